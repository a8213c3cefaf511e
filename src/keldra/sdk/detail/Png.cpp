/*
 * Builds a complete PNG file in memory from packed RGB pixels. The pixels become scanlines, the
 * scanlines a zlib stream, and that stream the payload of one IDAT chunk between the header and
 * end chunks. `Chunk` frames each part with its length and checksum, and relies on `Crc32` and
 * `Put32` for both.
 */
#include "keldra/sdk/detail/Png.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace quorsdk::Detail
{
namespace
{

// Returns the raw CRC register: the caller does the final inversion, as `Chunk` does with its XOR.
// The table is built once, on first use.
std::uint32_t Crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0xFFFFFFFFU)
{
    static const auto table = []
    {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n)
        {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k)
            {
                c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1U) : c >> 1U;
            }
            t[n] = c;
        }
        return t;
    }();
    for (std::uint8_t b : bytes)
    {
        crc = table[(crc ^ b) & 0xFFU] ^ (crc >> 8U);
    }
    return crc;
}

// Most significant byte first, as PNG fields and the Adler-32 require: 0x01020304 becomes 01 02 03
// 04.
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    out.push_back(static_cast<std::uint8_t>(v >> 24U));
    out.push_back(static_cast<std::uint8_t>(v >> 16U));
    out.push_back(static_cast<std::uint8_t>(v >> 8U));
    out.push_back(static_cast<std::uint8_t>(v));
}

void Chunk(std::vector<std::uint8_t>& out, std::string_view type, std::span<const std::uint8_t> data)
{
    Put32(out, static_cast<std::uint32_t>(data.size()));
    // The checksum covers the type and the data but not the length, so the start is taken after
    // the length is written.
    const std::size_t start = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    Put32(out, Crc32(std::span<const std::uint8_t>(out.data() + start, out.size() - start)) ^ 0xFFFFFFFFU);
}

} // namespace

std::vector<std::uint8_t> EncodePngRgb24(int width, int height, std::span<const std::uint8_t> rgb)
{
    // The signs are tested before the casts, since a negative size would turn into a huge unsigned
    // one. A 2 × 2 image must bring exactly 12 bytes.
    if (width <= 0 || height <= 0 ||
        rgb.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3U)
    {
        return {};
    }
    const std::size_t stride = static_cast<std::size_t>(width) * 3U;

    // Raw scanlines: a filter byte (0) before each row.
    std::vector<std::uint8_t> raw;
    raw.reserve((stride + 1) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y)
    {
        raw.push_back(0);
        const auto row = rgb.subspan(static_cast<std::size_t>(y) * stride, stride);
        raw.insert(raw.end(), row.begin(), row.end());
    }

    // zlib stream of stored blocks (at most 65535 bytes each) and the Adler-32 of the raw bytes.
    std::vector<std::uint8_t> z{0x78, 0x01};
    std::size_t offset = 0;
    // Each stored block has a flag byte (1 on the last), the length and its complement, both low
    // byte first. With 70000 raw bytes the loop writes blocks of 65535 and 4465, the second
    // flagged.
    do
    {
        const std::size_t n = std::min<std::size_t>(65535, raw.size() - offset);
        const bool last = offset + n == raw.size();
        z.push_back(last ? 1 : 0);
        z.push_back(static_cast<std::uint8_t>(n));
        z.push_back(static_cast<std::uint8_t>(n >> 8U));
        // The casts keep only the low 16 bits of the complement: 4465 is 0x1171, stored as 71 11,
        // followed by 8E EE.
        z.push_back(static_cast<std::uint8_t>(~n));
        z.push_back(static_cast<std::uint8_t>(~n >> 8U));
        z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(offset),
                 raw.begin() + static_cast<std::ptrdiff_t>(offset + n));
        offset += n;
    } while (offset < raw.size());
    // Reducing at every step keeps both sums below 65536, so they fit the two halves of one word.
    // A single raw byte 5 gives a = 6, b = 6 and 0x00060006.
    std::uint32_t a = 1;
    std::uint32_t b = 0;
    for (std::uint8_t byte : raw)
    {
        a = (a + byte) % 65521U;
        b = (b + a) % 65521U;
    }
    Put32(z, (b << 16U) | a);

    std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> ihdr;
    Put32(ihdr, static_cast<std::uint32_t>(width));
    Put32(ihdr, static_cast<std::uint32_t>(height));
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0}); // 8-bit, RGB, deflate, filter 0, no interlace
    Chunk(png, "IHDR", ihdr);
    Chunk(png, "IDAT", z);
    Chunk(png, "IEND", {});
    return png;
}

} // namespace quorsdk::Detail
