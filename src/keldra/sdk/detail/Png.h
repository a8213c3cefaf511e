#pragma once
/// @file Png.h
/// @brief A PNG writer for screenshots: 8-bit RGB, filter 0, stored (uncompressed) deflate blocks.

#include <cstdint>
#include <span>
#include <vector>

namespace quorsdk::Detail
{

/// PNG bytes of a `width` × `height` RGB image (`rgb` holds rows top first, 3 bytes a pixel).
/// Empty for a size of zero or a pixel array of the wrong length.
std::vector<std::uint8_t> EncodePngRgb24(int width, int height, std::span<const std::uint8_t> rgb);

} // namespace quorsdk::Detail
