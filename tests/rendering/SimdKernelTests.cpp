// The vector paths of the two culling kernels (AVX2 or the x86-64 baseline, NEON on aarch64:
// whichever this build and processor run) against their scalar paths, word for word, on random
// input, values exactly on a plane or a band threshold, and non-finite coordinates.
#include "keldra/platform/culling/cpu/CullingKernel.h"
#include "keldra/platform/render/Camera.h"
#include "keldra/rendering/instancing/FrustumCullingJob.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <vector>

namespace Keldra::Rendering
{
namespace
{

namespace Culling = Platform::Culling;
using Culling::BoundingSphere;

constexpr float k_Inf = std::numeric_limits<float>::infinity();
constexpr float k_NaN = std::numeric_limits<float>::quiet_NaN();

std::array<float, 24> CameraPlanes()
{
    Platform::Render::Camera camera;
    camera.position = {3.0f, 1.0f, -2.0f};
    camera.rotation = glm::angleAxis(0.7f, glm::normalize(glm::vec3(0.2f, 1.0f, 0.1f)));
    camera.farClipPlane = 120.0f;
    std::array<float, 24> packed{};
    const auto planes = Platform::Render::CalculateFrustumPlanes(camera);
    for (std::size_t p = 0; p < 6; ++p)
    {
        packed[p * 4] = planes[p].normal.x;
        packed[p * 4 + 1] = planes[p].normal.y;
        packed[p * 4 + 2] = planes[p].normal.z;
        packed[p * 4 + 3] = planes[p].distance;
    }
    return packed;
}

// Inward planes of the box [-10, 10]^3: sums on these are exact, so boundary cases are exact too.
constexpr std::array<float, 24> k_BoxPlanes = {1, 0,  0, 10, -1, 0, 0, 10, 0, 1, 0,  10,
                                               0, -1, 0, 10, 0,  0, 1, 10, 0, 0, -1, 10};

struct SphereRun
{
    std::vector<std::uint32_t> state, changed, previous;
    int changes = 0;
};

SphereRun RunSpheres(bool vector, const Culling::Detail::KernelInput& in, std::vector<std::uint32_t> state)
{
    SphereRun run;
    run.changed.assign(static_cast<std::size_t>(in.count), 0xFFFFu);
    run.previous.assign(static_cast<std::size_t>(in.count), 0xFFFFu);
    run.changes =
        vector ? Culling::Detail::EvaluateSpheres(in, state.data(), run.changed.data(), run.previous.data())
               : Culling::Detail::EvaluateSpheresScalar(in, state.data(), run.changed.data(),
                                                        run.previous.data());
    run.changed.resize(static_cast<std::size_t>(run.changes));
    run.previous.resize(static_cast<std::size_t>(run.changes));
    run.state = std::move(state);
    return run;
}

// Random spheres with exact boundary cases mixed in: touching a plane from outside (sum 0),
// a hair beyond it, centre distance exactly on a threshold, NaN and infinite coordinates.
std::vector<BoundingSphere> TestSpheres(int count, std::mt19937& rng)
{
    std::uniform_real_distribution<float> coord(-150.0f, 150.0f);
    std::uniform_real_distribution<float> radius(0.0f, 10.0f);
    const BoundingSphere special[] = {
        {{-12.0f, 0.0f, 0.0f}, 2.0f},  {{-12.0f, 0.0f, 0.0f}, 1.9999999f}, {{0.0f, 0.0f, 10.0f}, 0.0f},
        {{0.0f, 10.0f, 0.0f}, 0.0f},   {{0.0f, 0.0f, 30.0f}, 0.0f},        {{0.0f, 60.0f, 0.0f}, 1.0f},
        {{k_NaN, 0.0f, 0.0f}, 1.0f},   {{0.0f, 0.0f, 0.0f}, k_NaN},        {{k_Inf, 0.0f, 0.0f}, 1.0f},
        {{0.0f, -k_Inf, 0.0f}, k_Inf}, {{0.0f, 0.0f, 0.0f}, -1.0f},        {{1e30f, 1e30f, 1e30f}, 1e30f},
    };
    std::vector<BoundingSphere> spheres(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < spheres.size(); ++i)
    {
        spheres[i] = i % 5 == 2 ? special[(i / 5) % std::size(special)]
                                : BoundingSphere{{coord(rng), coord(rng), coord(rng)}, radius(rng)};
    }
    return spheres;
}

TEST(SimdKernelTest, SpherePassVectorPathMatchesScalarPath)
{
    SCOPED_TRACE(std::string("vector path: ") + Culling::Detail::KernelPath());
    const std::array<float, 24> cameraPlanes = CameraPlanes();
    // Squared thresholds 10², 30², 60²: spheres above sit exactly on them.
    const float thresholdsSq[] = {100.0f, 900.0f, 3600.0f};
    std::mt19937 rng(2024);
    for (const float* planes : {cameraPlanes.data(), k_BoxPlanes.data()})
    {
        for (int count : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 1003})
        {
            SCOPED_TRACE("count " + std::to_string(count));
            const std::vector<BoundingSphere> spheres = TestSpheres(count, rng);
            Culling::Detail::KernelInput in;
            in.spheres = spheres.data();
            in.count = count;
            in.planes = planes;
            in.thresholdsSq = thresholdsSq;
            in.thresholdCount = 3;
            // Three passes from the same start words: from zero, then with the reference moved
            // (changes carry non-zero previous words), then unchanged (no changes).
            std::vector<std::uint32_t> state(spheres.size(), 0u);
            for (const float dx : {0.0f, 25.0f, 25.0f})
            {
                in.reference[0] = dx;
                const SphereRun scalar = RunSpheres(false, in, state);
                const SphereRun vector = RunSpheres(true, in, state);
                ASSERT_EQ(vector.state, scalar.state);
                ASSERT_EQ(vector.changed, scalar.changed);
                ASSERT_EQ(vector.previous, scalar.previous);
                state = scalar.state;
            }
        }
    }
    // Boundary rules the paths share: touching a plane is visible, a centre exactly on a threshold
    // is in the farther band, NaN is invisible and in band 0.
    Culling::Detail::KernelInput in;
    const std::vector<BoundingSphere> cases = {{{-12.0f, 0.0f, 0.0f}, 2.0f},
                                               {{-12.0f, 0.0f, 0.0f}, 1.9999999f},
                                               {{0.0f, 0.0f, 10.0f}, 0.0f},
                                               {{k_NaN, 0.0f, 0.0f}, 1.0f}};
    in.spheres = cases.data();
    in.count = static_cast<int>(cases.size());
    in.planes = k_BoxPlanes.data();
    in.thresholdsSq = thresholdsSq;
    in.thresholdCount = 3;
    const SphereRun vector = RunSpheres(true, in, std::vector<std::uint32_t>(cases.size(), 0u));
    const std::vector<std::uint32_t> expected = {Culling::Detail::StateWord(true, 1),
                                                 Culling::Detail::StateWord(false, 1),
                                                 Culling::Detail::StateWord(true, 1), 0u};
    EXPECT_EQ(vector.state, expected);
}

TEST(SimdKernelTest, FrustumRangeVectorPathMatchesScalarPath)
{
    SCOPED_TRACE(std::string("vector path: ") + FrustumCullingJob::VectorPath());
    const std::array<float, 24> cameraPlanes = CameraPlanes();
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> coord(-150.0f, 150.0f);
    std::uniform_real_distribution<float> extent(0.0f, 20.0f);
    // Exact cases against the box planes: touching (sum 0), a hair outside, non-finite values.
    const glm::vec3 specialCentres[] = {{-12.0f, 0.0f, 0.0f}, {-12.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 15.0f},
                                        {k_NaN, 0.0f, 0.0f},  {k_Inf, 0.0f, 0.0f},  {0.0f, 0.0f, 0.0f}};
    const glm::vec3 specialExtents[] = {{2.0f, 0.0f, 0.0f}, {1.9999999f, 0.0f, 0.0f}, {0.0f, 0.0f, 5.0f},
                                        {1.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f},       {k_Inf, 0.0f, 0.0f}};
    for (const float* planes : {cameraPlanes.data(), k_BoxPlanes.data()})
    {
        FrustumCullingJob job;
        for (std::size_t k = 0; k < 6; ++k)
        {
            job.frustumPlanes[k] = {planes[k * 4], planes[k * 4 + 1], planes[k * 4 + 2], planes[k * 4 + 3]};
        }
        const int n = 1013;
        job.Resize(n);
        for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i)
        {
            if (i % 7 == 3)
            {
                job.positions[i] = specialCentres[(i / 7) % std::size(specialCentres)];
                job.extends[i] = specialExtents[(i / 7) % std::size(specialExtents)];
            }
            else
            {
                job.positions[i] = {coord(rng), coord(rng), coord(rng)};
                job.extends[i] = {extent(rng), extent(rng), extent(rng)};
            }
        }
        // Whole, misaligned and short ranges, as job batches cut them.
        for (const auto& [begin, end] : {std::pair{0, n}, std::pair{3, 3}, std::pair{5, 12},
                                         std::pair{1, 1000}, std::pair{n - 9, n}, std::pair{8, 16}})
        {
            SCOPED_TRACE("range " + std::to_string(begin) + ".." + std::to_string(end));
            std::fill(job.results.begin(), job.results.end(), std::uint8_t{7});
            job.ExecuteRangeScalar(begin, end);
            const std::vector<std::uint8_t> scalar = job.results;
            std::fill(job.results.begin(), job.results.end(), std::uint8_t{7});
            job.ExecuteRange(begin, end);
            ASSERT_EQ(job.results, scalar); // elements outside the range stay untouched in both
        }
    }
}

} // namespace
} // namespace Keldra::Rendering
