/*
 * Checks the arithmetic that instancing rests on: sine and cosine tables in whole degrees, 2D
 * distance and overlap tests, box culling against planes, and packed level words. The tests share
 * no state; each builds its own input and compares it with values worked out by hand or by an
 * independent formula. The last two compare raw words as well as getters, which pins the bit
 * layout: a level is stored plus one in four bits, so that zero can mean no level.
 */
#include "keldra/rendering/instancing/FrustumCullingJob.h"
#include "keldra/rendering/instancing/InstancingGrid.h"
#include "keldra/rendering/instancing/InstancingLODInfo.h"
#include "keldra/rendering/instancing/MathUtility.h"

#include <cmath>
#include <gtest/gtest.h>

namespace Keldra::Rendering
{
namespace
{

TEST(MathUtilityTest, TablesHoldExactQuadrantsAndWrapAnyAngle)
{
    // The quadrant values are compared exactly, because code that multiplies by them expects a
    // true 0 or 1. A sine computed from a rounded pi would give a tiny non-zero value at 180
    // degrees.
    EXPECT_EQ(MathUtility::FastSin(90), 1.0f);
    EXPECT_EQ(MathUtility::FastSin(450), 1.0f);
    EXPECT_EQ(MathUtility::FastCos(360), 1.0f);
    EXPECT_EQ(MathUtility::FastCos(0), 1.0f);
    EXPECT_EQ(MathUtility::FastCos(90), 0.0f);
    EXPECT_EQ(MathUtility::FastSin(180), 0.0f);
    EXPECT_EQ(MathUtility::FastSin(270), -1.0f);
    // Negative angles wrap instead of reading before the table.
    EXPECT_EQ(MathUtility::FastSin(-90), -1.0f);
    EXPECT_EQ(MathUtility::FastCos(-720), 1.0f);
    // Steps of 7 from -400 reach 797, so the loop passes through the wrap on both sides of the
    // table and meets many angles off the quadrants.
    for (int k = -400; k < 800; k += 7)
    {
        const double r = k * 3.14159265358979323846 / 180.0;
        EXPECT_NEAR(MathUtility::FastSin(k), std::sin(r), 1e-6) << k;
        EXPECT_NEAR(MathUtility::FastCos(k), std::cos(r), 1e-6) << k;
    }
}

TEST(MathUtilityTest, SegmentPointDistanceClampsAndSurvivesZeroSegment)
{
    const glm::vec2 x0(1.0f, 1.0f);
    // The second argument is the vector from start to end, not the end point, so the segment runs
    // from (1, 1) to (5, 1). For (7, 5) the nearest point is that end: 2 * 2 + 4 * 4 = 20.
    const glm::vec2 u(4.0f, 0.0f);
    EXPECT_FLOAT_EQ(MathUtility::SegmentPointSqrDistance(x0, u, {3.0f, 3.0f}), 4.0f);  // beside the middle
    EXPECT_FLOAT_EQ(MathUtility::SegmentPointSqrDistance(x0, u, {-2.0f, 1.0f}), 9.0f); // before the start
    EXPECT_FLOAT_EQ(MathUtility::SegmentPointSqrDistance(x0, u, {7.0f, 5.0f}), 20.0f); // past the end
    // With zero length the segment is just its start, and the result is the plain squared distance
    // 3 * 3 + 4 * 4 = 25.
    EXPECT_FLOAT_EQ(MathUtility::SegmentPointSqrDistance(x0, {0.0f, 0.0f}, {4.0f, 5.0f}), 25.0f);
}

TEST(MathUtilityTest, DiskSectorAndBoxTable)
{
    // Sector: apex at the origin, axis +x, half angle 30 degrees, radius 10.
    const float cosT = MathUtility::FastCos(30);
    const float sinT = MathUtility::FastSin(30);
    const glm::vec2 a(0.0f), u(1.0f, 0.0f);
    struct Case
    {
        const char* name;
        glm::vec2 c;
        float r;
        bool expected;
    };
    // A point on the upper edge at distance 5, pushed out along the edge's normal.
    const glm::vec2 edgePoint(5.0f * cosT, 5.0f * sinT);
    // The unit normal points out of the sector, so the factors 0.9 and 1.1 below are the exact
    // distances from the edge to the disk's centre, on either side of the radius 1.
    const glm::vec2 edgeNormal(-sinT, cosT);
    const Case sectorCases[] = {
        {"centre inside the angle", {5.0f, 0.0f}, 0.5f, true},
        {"inside the angle but beyond l + r", {12.0f, 0.0f}, 1.0f, false},
        {"touches only the straight edge", edgePoint + edgeNormal * 0.9f, 1.0f, true},
        {"misses the straight edge", edgePoint + edgeNormal * 1.1f, 1.0f, false},
        {"behind the apex", {-3.0f, 0.0f}, 1.0f, false},
        {"behind the apex, touching it", {-0.5f, 0.0f}, 1.0f, true},
    };
    for (const Case& c : sectorCases)
    {
        EXPECT_EQ(MathUtility::Is2DDiskSectorIntersect(a, u, cosT, sinT, 10.0f, c.c, c.r, c.r * c.r),
                  c.expected)
            << c.name;
    }

    // Box: centre (10, 10), axis rotated 90 degrees, half length 4 (along y), half width 2 (along x).
    const glm::vec2 bc(10.0f, 10.0f), bu(0.0f, 1.0f);
    const Case boxCases[] = {
        {"centre inside", {10.0f, 10.0f}, 0.1f, true},
        {"beyond the length", {10.0f, 15.5f}, 1.0f, false},
        {"touching the width side", {12.9f, 10.0f}, 1.0f, true},
        {"corner region within the radius", {12.6f, 14.6f}, 1.0f, true},   // corner (12, 14): 0.72 <= 1
        {"corner region outside the radius", {12.8f, 14.8f}, 1.0f, false}, // 1.28 > 1
    };
    for (const Case& c : boxCases)
    {
        EXPECT_EQ(MathUtility::Is2DDiskOBBIntersect(bc, bu, 4.0f, 2.0f, c.c, c.r * c.r), c.expected)
            << c.name;
    }
}

TEST(MathUtilityTest, MatrixToPositionReadsTheTranslationColumn)
{
    glm::mat4 m(1.0f);
    m[3] = glm::vec4(7.0f, -2.0f, 3.5f, 1.0f);
    const glm::vec3 p = MathUtility::MatrixToPosition(m);
    EXPECT_EQ(p, glm::vec3(7.0f, -2.0f, 3.5f));
}

TEST(FrustumCullingJobTest, StraddlingBoxesCountAsInside)
{
    FrustumCullingJob job;
    // Plane x >= 0 six times over: the test reduces to one plane.
    for (auto& p : job.frustumPlanes)
    {
        p = glm::vec4(1.0f, 0.0f, 0.0f, 0.0f);
    }
    // The two lists assigned below must keep this length of 5, with one half extent for each
    // position.
    job.Resize(5);
    // 1 behind with half extent 2 (inside), 0.5 (outside), in front, touching exactly (inside),
    // and a box whose other extents are large (irrelevant to this plane).
    job.positions = {{-1.0f, 0.0f, 0.0f},
                     {-1.0f, 0.0f, 0.0f},
                     {3.0f, 0.0f, 0.0f},
                     {-1.0f, 0.0f, 0.0f},
                     {-1.5f, 9.0f, 9.0f}};
    job.extends = {
        {2.0f, 0.0f, 0.0f}, {0.5f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {1.0f, 5.0f, 5.0f}};
    for (int i = 0; i < job.Count(); ++i)
    {
        job.Execute(i);
    }
    // A box is inside when x plus its half extent along the normal is at least 0: -1 + 2 = 1, -1 +
    // 0.5 = -0.5, 3 + 0 = 3, -1 + 1 = 0 and -1.5 + 1 = -0.5.
    const std::vector<std::uint8_t> expected = {1, 0, 1, 1, 0};
    EXPECT_EQ(job.results, expected);
    // Overwrites the results with a value that is neither 0 nor 1, so that the output of Execute
    // cannot pass for that of ExecuteRange.
    std::fill(job.results.begin(), job.results.end(), std::uint8_t{7});
    job.ExecuteRange(0, job.Count());
    EXPECT_EQ(job.results, expected);
}

TEST(FrustumCullingJobTest, RangeAndSingleElementAgreeOnABoxFrustum)
{
    FrustumCullingJob job;
    // Inward planes of the box [-10, 10]^3.
    job.frustumPlanes = {glm::vec4(1, 0, 0, 10),  glm::vec4(-1, 0, 0, 10), glm::vec4(0, 1, 0, 10),
                         glm::vec4(0, -1, 0, 10), glm::vec4(0, 0, 1, 10),  glm::vec4(0, 0, -1, 10)};
    const int n = 2000;
    job.Resize(n);
    for (int i = 0; i < n; ++i)
    {
        const float t = static_cast<float>(i);
        job.positions[static_cast<std::size_t>(i)] = {std::fmod(t * 1.37f, 40.0f) - 20.0f,
                                                      std::fmod(t * 2.11f, 40.0f) - 20.0f,
                                                      std::fmod(t * 0.73f, 40.0f) - 20.0f};
        job.extends[static_cast<std::size_t>(i)] = glm::vec3(std::fmod(t, 5.0f));
    }
    job.ExecuteRange(0, n);
    // Copied because the single-element calls below write into the same results.
    const std::vector<std::uint8_t> ranged = job.results;
    int inside = 0;
    for (int i = 0; i < n; ++i)
    {
        job.Execute(i);
        const glm::vec3 c = job.positions[static_cast<std::size_t>(i)];
        const glm::vec3 e = job.extends[static_cast<std::size_t>(i)];
        // For planes along the axes, the six tests reduce to this formula per axis. A box centred
        // at 12 with half extent 3 still reaches to 9 and counts as inside.
        const bool expected =
            std::fabs(c.x) - e.x <= 10.0f && std::fabs(c.y) - e.y <= 10.0f && std::fabs(c.z) - e.z <= 10.0f;
        EXPECT_EQ(job.results[static_cast<std::size_t>(i)], expected ? 1 : 0) << i;
        inside += expected ? 1 : 0;
    }
    EXPECT_EQ(ranged, job.results);
    // Makes sure that the sample holds both outcomes; otherwise a constant answer could match the
    // formula.
    EXPECT_GT(inside, 0);
    EXPECT_LT(inside, n);
}

TEST(InstancingLODInfoTest, WordsAndExchanges)
{
    InstancingLODInfo info;
    EXPECT_FALSE(info.IsInCommonRenderGroup());
    info.SetLODAndIndexInCommonRenderGroup(1, 5);
    // The top four bits hold level + 1 and the lower 28 bits the index, so level 1 at index 5 is 2
    // in the top bits and 5 below.
    EXPECT_EQ(info.m_CommonOrFadeinInfo, (2u << 28) | 5u);
    EXPECT_TRUE(info.IsInCommonRenderGroup());
    EXPECT_TRUE(info.IsInFadeinRenderGroup()); // the same word
    EXPECT_EQ(info.GetLODInCommonRenderGroup(), 1);
    EXPECT_EQ(info.GetIndexInCommonRenderGroup(), 5);

    // Level 14 uses the top bit: the shift must be unsigned.
    info.SetLODAndIndexInFadeoutRenderGroup(14, InstancingLODInfo::k_IndexMask);
    EXPECT_EQ(info.GetLODInFadeoutRenderGroup(), 14);
    EXPECT_EQ(info.GetIndexInFadeoutRenderGroup(), 0x0FFFFFFF);

    info.m_FadeoutInfo = (1u << 28) | 2u;
    info.m_CommonOrFadeinInfo = (2u << 28) | 7u;
    info.ExchangeFadeinAndFadeout();
    EXPECT_EQ(info.m_FadeoutInfo, (2u << 28) | 7u);
    EXPECT_EQ(info.m_CommonOrFadeinInfo, (1u << 28) | 2u);
    // A one-way move: the fade-in word replaces the fade-out word, whose old content is lost, and
    // the source becomes 0. The units must have left that old membership before.
    info.ExchangeFadeinToFadeout();
    EXPECT_EQ(info.m_FadeoutInfo, (1u << 28) | 2u);
    EXPECT_EQ(info.m_CommonOrFadeinInfo, 0u);
    info.ExchangeFadeoutToFadein();
    EXPECT_EQ(info.m_CommonOrFadeinInfo, (1u << 28) | 2u);
    EXPECT_EQ(info.m_FadeoutInfo, 0u);
    info.Clear();
    EXPECT_FALSE(info.IsInFadeoutRenderGroup());
    EXPECT_FALSE(info.IsInCommonRenderGroup());
}

TEST(InstancingGridTest, LODNibblesOverwriteAndClamp)
{
    InstancingGrid grid;
    grid.SetLOD(1, 0);
    // Low nibble 1 + 1 = 2 for the fade-in level, high nibble 0 + 1 = 1 for the fade-out level,
    // together 18.
    EXPECT_EQ(grid.m_LODInfo, 2 | (1 << 4));
    EXPECT_EQ(grid.GetFadeinLOD(), 1);
    EXPECT_EQ(grid.GetFadeoutLOD(), 0);
    grid.ClearFadeinLOD();
    EXPECT_EQ(grid.m_LODInfo, 1 << 4);
    grid.SetLOD(1, 0);
    grid.ClearFadeoutLOD();
    EXPECT_EQ(grid.m_LODInfo, 2);
    grid.SetFadeoutLOD(3); // overwrites the whole word
    EXPECT_EQ(grid.m_LODInfo, 4 << 4);
    EXPECT_EQ(grid.GetCommonLOD(), -1);
    grid.SetCommonLOD(0);
    EXPECT_EQ(grid.m_LODInfo, 1);
    // A band of 20 must not spill into the fade-out nibble.
    grid.SetCommonLOD(20);
    // Stored as it is, 20 + 1 = 21 is 0x15, which would leave 5 in the low nibble and a false 1 in
    // the fade-out nibble. Clamping to 14 stores 15, the largest value that fits.
    EXPECT_EQ(grid.FadeoutNibble(), 0);
    EXPECT_EQ(grid.GetCommonLOD(), InstancingGrid::k_MaxStoredLOD);
    grid.SetLOD(20, 20);
    EXPECT_EQ(grid.GetFadeinLOD(), 14);
    EXPECT_EQ(grid.GetFadeoutLOD(), 14);
    // Filled nibbles alone do not make a grid count as fading, so setting the levels does not
    // start a fade.
    EXPECT_FALSE(grid.IsLODFading());
}

} // namespace
} // namespace Keldra::Rendering
