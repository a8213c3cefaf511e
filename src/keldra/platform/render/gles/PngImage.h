#pragma once
/// @file PngImage.h
/// @brief 8-bit RGBA images written to and read from PNG files (libpng).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace Keldra::Platform::Render
{

/// An 8-bit RGBA image, rows top-down.
struct RgbaImage
{
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels; ///< width × height × 4 bytes

    const std::uint8_t* At(int x, int y) const noexcept
    {
        return pixels.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x) * 4u;
    }
};

/// Writes `image` as an RGBA PNG; false with `error` filled when the file cannot be written.
bool WritePng(const std::filesystem::path& path, const RgbaImage& image, std::string& error);

/// Reads a PNG of any colour type into 8-bit RGBA; false with `error` filled when it cannot.
bool ReadPng(const std::filesystem::path& path, RgbaImage& image, std::string& error);

} // namespace Keldra::Platform::Render
