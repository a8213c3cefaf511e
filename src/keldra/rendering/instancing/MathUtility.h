#pragma once
/// @file MathUtility.h
/// @brief Table trigonometry by whole degrees and the 2D disk tests used by grass destruction.

#include <array>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace Keldra::Rendering
{

/// Threads: every member may be used from any thread (the tables are immutable after start-up).
class MathUtility
{
public:
    /// Entry k = sin(k degrees), k = 0..359; multiples of 90 degrees are exact (0, 1, -1).
    static const std::array<float, 360> k_SinQueryMap;
    /// Entry k = cos(k degrees).
    static const std::array<float, 360> k_CosQueryMap;

    /// sin of `angle` whole degrees. Any angle is accepted: negative ones wrap into 0..359.
    static float FastSin(int angle) noexcept { return k_SinQueryMap[Wrap(angle)]; }
    /// cos of `angle` whole degrees, negative angles wrapped like FastSin.
    static float FastCos(int angle) noexcept { return k_CosQueryMap[Wrap(angle)]; }

    /// Squared 2D distance from `x` to the segment x0 .. x0 + u. A zero-length `u` gives the
    /// squared distance to x0.
    static float SegmentPointSqrDistance(glm::vec2 x0, glm::vec2 u, glm::vec2 x) noexcept;

    /// Whether the disk (centre c, radius r, r² = squardR) touches the circular sector with apex a,
    /// unit axis u, half opening angle θ (its cosine and sine) and radius l.
    static bool Is2DDiskSectorIntersect(glm::vec2 a, glm::vec2 u, float cosTheta, float sinTheta, float l,
                                        glm::vec2 c, float r, float squardR) noexcept;

    /// Whether the disk (centre p, squared radius squardR) touches the rectangle with centre c,
    /// unit length axis u and the half sizes along u and across it.
    static bool Is2DDiskOBBIntersect(glm::vec2 c, glm::vec2 u, float halfLength, float halfWidth, glm::vec2 p,
                                     float squardR) noexcept;

    /// The translation of a column-major 4x4 transform (elements 12, 13, 14).
    static glm::vec3 MatrixToPosition(const glm::mat4& matrix) noexcept
    {
        return {matrix[3][0], matrix[3][1], matrix[3][2]};
    }

private:
    static std::size_t Wrap(int angle) noexcept
    {
        return static_cast<std::size_t>(((angle % 360) + 360) % 360);
    }
};

} // namespace Keldra::Rendering
