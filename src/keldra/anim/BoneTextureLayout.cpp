/*
 * Finds where a bone's matrix for a frame is stored in a texture and decodes it on the CPU.
 * ReadBoneMatrix gets the first pixel from BoneTexelAddress, checks it against the texture size
 * and the data, then converts three pixels into matrix rows, using HalfToFloat for the half
 * format. The functions keep no state and report bad input as an empty optional.
 */
#include "keldra/anim/BoneTextureLayout.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace Keldra::ObjectSystem
{

std::optional<BoneTexel> BoneTexelAddress(int textureWidth, int blockWidth, int blockHeight, int frame,
                                          int bone) noexcept
{
    if (blockWidth < 4 || blockHeight <= 0 || textureWidth < blockWidth || frame < 0 || bone < 0)
    {
        return std::nullopt;
    }
    const int blocksPerRow = textureWidth / blockWidth;
    const int bonesPerRow = blockWidth / 4;
    const int row = frame / blocksPerRow;
    // With a 64-pixel texture and 16 x 8 blocks there are 4 blocks per row and 4 bones per block
    // row. Frame 5, bone 6 is then in block row 1, at x = 16 * 1 + 4 * 2 = 24 and y = 8 + 1 = 9.
    // The 64-bit arithmetic lets the range check below see a result too large for int.
    const std::int64_t x = static_cast<std::int64_t>(blockWidth) * (frame - row * blocksPerRow) +
                           4 * static_cast<std::int64_t>(bone % bonesPerRow);
    const std::int64_t y = static_cast<std::int64_t>(row) * blockHeight + bone / bonesPerRow;
    if (x > INT32_MAX || y > INT32_MAX)
    {
        return std::nullopt;
    }
    return BoneTexel{static_cast<int>(x), static_cast<int>(y)};
}

float HalfToFloat(std::uint16_t half) noexcept
{
    const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
    const std::uint32_t exponent = (half >> 10) & 0x1fu;
    std::uint32_t mantissa = half & 0x3ffu;
    std::uint32_t bits = 0;
    if (exponent == 0)
    {
        if (mantissa == 0)
        {
            bits = sign;
        }
        else
        {
            // Subnormal: normalise.
            int e = -1;
            // Shifts until the leading one reaches bit 10, the implicit bit of a normal number.
            // For 0x0001 that takes 10 shifts, so e ends at 9 and the exponent field is 103, which
            // is 2^-24.
            do
            {
                ++e;
                mantissa <<= 1;
            } while ((mantissa & 0x400u) == 0);
            bits = sign | (static_cast<std::uint32_t>(127 - 15 - e) << 23) | ((mantissa & 0x3ffu) << 13);
        }
    }
    else if (exponent == 0x1f)
    {
        bits = sign | 0x7f800000u | (mantissa << 13);
    }
    else
    {
        // Rebiases the exponent from 15 to 127: 0xC000 has exponent 16, which becomes 128 and
        // gives -2.0.
        bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
    }
    return std::bit_cast<float>(bits);
}

std::optional<glm::mat4> ReadBoneMatrix(const BoneTextureView& texture, int frame, int bone) noexcept
{
    const auto texel = BoneTexelAddress(texture.width, texture.blockWidth, texture.blockHeight, frame, bone);
    if (!texel || texel->x + 2 >= texture.width || texel->y >= texture.height)
    {
        return std::nullopt;
    }
    const std::size_t bpp = texture.format == BoneTexelFormat::Half ? 8 : 4;
    const std::size_t first = (static_cast<std::size_t>(texel->y) * static_cast<std::size_t>(texture.width) +
                               static_cast<std::size_t>(texel->x)) *
                              bpp;
    // The view's width and height do not prove that pixels is long enough, so the byte range is
    // checked too.
    if (first + 3 * bpp > texture.pixels.size())
    {
        return std::nullopt;
    }
    // Starting from identity supplies row 3, which the texture does not store.
    glm::mat4 m(1.0f);
    for (int row = 0; row < 3; ++row)
    {
        const std::byte* pixel = texture.pixels.data() + first + static_cast<std::size_t>(row) * bpp;
        for (int column = 0; column < 4; ++column)
        {
            float value = 0.0f;
            if (texture.format == BoneTexelFormat::Half)
            {
                const auto lo = static_cast<std::uint16_t>(pixel[2 * column]);
                const auto hi = static_cast<std::uint16_t>(pixel[2 * column + 1]);
                value = HalfToFloat(static_cast<std::uint16_t>(lo | (hi << 8)));
            }
            else
            {
                value = static_cast<float>(static_cast<std::uint8_t>(pixel[column])) / 255.0f;
            }
            m[column][row] = value; // glm: m[column][row]
        }
    }
    return m;
}

} // namespace Keldra::ObjectSystem
