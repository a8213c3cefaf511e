/*
 * Builds the whole-degree sine and cosine tables once during static initialisation and answers 2D
 * disk overlap questions. The shape tests move the disk centre into the shape's own axes and
 * compare squared distances; the sector test ends in the point-to-segment distance.
 */
#include "keldra/rendering/instancing/MathUtility.h"

#include <algorithm>
#include <cmath>
#include <glm/geometric.hpp>
#include <numbers>

namespace Keldra::Rendering
{

namespace
{
// Quadrant angles are forced to exact values: the float results of std::sin/std::cos there are
// off by a few ulps, and callers compare against 0 and 1.
std::array<float, 360> BuildTable(bool sine)
{
    std::array<float, 360> table{};
    for (int k = 0; k < 360; ++k)
    {
        const int phase = sine ? k : k + 90; // cos(k) = sin(k + 90)
        const int wrapped = phase % 360;
        if (wrapped % 90 == 0)
        {
            constexpr float quadrant[4] = {0.0f, 1.0f, 0.0f, -1.0f};
            table[static_cast<std::size_t>(k)] = quadrant[wrapped / 90];
            continue;
        }
        const double radians = static_cast<double>(k) * std::numbers::pi / 180.0;
        table[static_cast<std::size_t>(k)] = static_cast<float>(sine ? std::sin(radians) : std::cos(radians));
    }
    return table;
}
} // namespace

// Filled at run time, so a static initialiser in another source file may run earlier and read
// zeros.
const std::array<float, 360> MathUtility::k_SinQueryMap = BuildTable(true);
const std::array<float, 360> MathUtility::k_CosQueryMap = BuildTable(false);

float MathUtility::SegmentPointSqrDistance(glm::vec2 x0, glm::vec2 u, glm::vec2 x) noexcept
{
    const glm::vec2 d = x - x0;
    const float uu = glm::dot(u, u);
    if (uu == 0.0f)
    {
        return glm::dot(d, d);
    }
    // Clamping keeps the nearest point on the segment: a projection past either end uses that end.
    const float t = std::clamp(glm::dot(u, d) / uu, 0.0f, 1.0f);
    const glm::vec2 e = x - (x0 + t * u);
    return glm::dot(e, e);
}

bool MathUtility::Is2DDiskSectorIntersect(glm::vec2 a, glm::vec2 u, float cosTheta, float sinTheta, float l,
                                          glm::vec2 c, float r, float squardR) noexcept
{
    const glm::vec2 d = c - a;
    const float d2 = glm::dot(d, d);
    const float reach = l + r;
    if (d2 > reach * reach)
    {
        return false;
    }
    const float px = glm::dot(u, d);
    // Compares cosines without an arccosine: for u = (1, 0), d = (3, 4) and cosTheta = 0.5, 3 > 5
    // * 0.5, so the centre is inside the angle. The reach check above must come first, as this one
    // ignores distance.
    if (px > std::sqrt(d2) * cosTheta)
    {
        return true; // centre inside the opening angle
    }
    // The absolute value mirrors the centre onto one side of the axis, so testing one straight
    // edge covers both.
    const float py = std::fabs(u.x * d.y - u.y * d.x);
    return squardR >=
           SegmentPointSqrDistance(glm::vec2(0.0f), glm::vec2(cosTheta * l, sinTheta * l), {px, py});
}

bool MathUtility::Is2DDiskOBBIntersect(glm::vec2 c, glm::vec2 u, float halfLength, float halfWidth,
                                       glm::vec2 p, float squardR) noexcept
{
    const glm::vec2 v = p - c;
    // How far the centre lies outside along each axis, 0 when within: half sizes 2 and 1 with a
    // centre at (5, 0.5) give 3 and 0, a touch from squardR 9 up.
    const float dx = std::max(std::fabs(glm::dot(u, v)) - halfLength, 0.0f);
    const float dy = std::max(std::fabs(u.x * v.y - u.y * v.x) - halfWidth, 0.0f);
    return squardR >= dx * dx + dy * dy;
}

} // namespace Keldra::Rendering
