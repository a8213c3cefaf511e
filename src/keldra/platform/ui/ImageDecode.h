#pragma once
/// @file ImageDecode.h
/// @brief Decoding of downloaded image bytes into RGBA pixels (PNG, through libpng).
///
/// The bytes are outside input: the header's size is checked against a limit before any pixel
/// memory is taken, and every libpng failure comes back as an error text (nothing is half-filled).
///
/// Threads: any thread (no shared state).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace Keldra::Platform::UI
{

struct DecodedImage
{
    int width = 0;
    int height = 0;
    /// RGBA, 4 bytes per pixel, rows bottom-up (as textures take them).
    std::vector<std::byte> pixels;
};

struct ImageDecodeResult
{
    bool ok = false;
    DecodedImage image;
    std::string error; ///< why decoding failed; empty on success
};

/// True when `bytes` start with the PNG signature.
bool IsPng(std::span<const std::byte> bytes) noexcept;

/// Decodes a PNG; refuses other formats and images wider or taller than `maxSide`.
ImageDecodeResult DecodeImage(std::span<const std::byte> bytes, int maxSide);

} // namespace Keldra::Platform::UI
