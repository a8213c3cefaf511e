#pragma once
/// @file BoneTextureLayout.h
/// @brief Where a bone's matrix of a frame lies in a bone texture, and its CPU read.
///
/// A frame takes one block of blockWidth × blockHeight pixels; blocks fill the texture row by row.
/// In a block each bone takes 4 adjacent pixels; pixels 0..2 hold matrix rows 0..2 with r, g, b, a
/// as columns 0..3 (column 3 the translation); row 3 is (0, 0, 0, 1).

#include <cstddef>
#include <glm/glm.hpp>
#include <optional>
#include <span>

namespace Keldra::ObjectSystem
{

struct BoneTexel
{
    int x = 0;
    int y = 0;
    friend bool operator==(const BoneTexel&, const BoneTexel&) = default;
};

/// The first pixel of bone `bone` in global frame `frame`; none when the block sizes cannot hold
/// a bone (block width below 4, texture narrower than a block, block height not positive) or the
/// frame or bone is negative.
std::optional<BoneTexel> BoneTexelAddress(int textureWidth, int blockWidth, int blockHeight, int frame,
                                          int bone) noexcept;

enum class BoneTexelFormat
{
    Half,  ///< RGBA of binary16, 8 bytes per pixel
    Unorm8 ///< RGBA of 8-bit unorm, 4 bytes per pixel
};

/// A bone texture's pixels as the CPU read sees them.
struct BoneTextureView
{
    std::span<const std::byte> pixels; ///< row 0 first
    int width = 0;
    int height = 0;
    BoneTexelFormat format = BoneTexelFormat::Half;
    int blockWidth = 0;
    int blockHeight = 0;
};

/// The matrix of bone `bone` in global frame `frame`, decoded as the vertex shader reads it;
/// none when the address is invalid or the three pixels lie outside the texture or its data.
std::optional<glm::mat4> ReadBoneMatrix(const BoneTextureView& texture, int frame, int bone) noexcept;

/// binary16 to float (subnormals, infinities and NaN included).
float HalfToFloat(std::uint16_t half) noexcept;

} // namespace Keldra::ObjectSystem
