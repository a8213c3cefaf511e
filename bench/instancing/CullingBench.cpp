// Culling service evaluation (visibility, bands, change detection) beside a naive scalar loop,
// and the frustum job over cell boxes on one core and on the oneTBB backend.
#include "BenchHost.h"
#include "keldra/platform/culling/cpu/CullingKernel.h"
#include "keldra/platform/headless/Backends.h"
#include "keldra/platform/render/Camera.h"
#include "keldra/rendering/instancing/FrustumCullingJob.h"
#include "keldra/rendering/instancing/GPUInstancingCullingGroup.h"
#include "support/AllocCounter.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <random>
#include <vector>

namespace
{

using namespace Keldra;
using Rendering::BoundingSphere;
using Rendering::CullingGroupEvent;

// The seed is fixed, so the same n gives the same spheres in each benchmark of a build and their
// times can be compared. Centres lie within 300 units in x and z but only 30 in y, a flat slab.
std::vector<BoundingSphere> RandomSpheres(int n)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<float> coord(-300.0f, 300.0f);
    std::uniform_real_distribution<float> radius(0.5f, 5.0f);
    std::vector<BoundingSphere> spheres(static_cast<std::size_t>(n));
    for (BoundingSphere& s : spheres)
    {
        s.position = {coord(random), coord(random) * 0.1f, coord(random)};
        s.radius = radius(random);
    }
    return spheres;
}

// Ascending band limits: three values make four bands, and in the scalar loop a distance of 100 or
// more is band 3.
const float k_Distances[] = {20.0f, 45.0f, 100.0f};

// The camera moves back and forth by a few units each frame, so some spheres change band or
// visibility every evaluation (the events go to a counting callback).
void BM_CullingServiceEvaluate(benchmark::State& state)
{
    Bench::BenchHost host;
    const int n = static_cast<int>(state.range(0));
    Platform::Render::Camera camera;
    camera.farClipPlane = 400.0f;
    long long events = 0;
    // The callback captures `events` by reference and the group is given the camera's address, so
    // both are declared before the group and outlive it. The host comes first of all, so its
    // services are still installed when the group is destroyed.
    Rendering::GPUInstancingCullingGroup group(
        &camera, [&events](int, const CullingGroupEvent&) { ++events; }, RandomSpheres(n), k_Distances, 0);
    // The first evaluation runs outside the timed loop, which then measures only the changes
    // caused by the small camera moves.
    host.culling->EvaluateAll();
    bool flip = false;
    {
        // The inner block ends this scope right after the loop, before the counters below are
        // written.
        Bench::AllocationScope allocations(state);
        for (auto _ : state)
        {
            flip = !flip;
            camera.position.x = flip ? 3.0f : 0.0f;
            host.culling->EvaluateAll();
        }
    }
    // The inverted rate is the time divided by iterations times n: 200 us per iteration over
    // 100,000 spheres shows as 2 ns.
    state.counters["time/sphere"] = Bench::PerElement(static_cast<double>(n));
    state.counters["events/frame"] =
        benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CullingServiceEvaluate)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

// The same work written as the obvious scalar loop: six plane tests with early exit, a distance,
// a linear band search and a state compare per sphere.
void BM_NaiveScalarCulling(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const std::vector<BoundingSphere> spheres = RandomSpheres(n);
    Platform::Render::Camera camera;
    camera.farClipPlane = 400.0f;
    // A zero word means band 0 and hidden, so in the first pass a sphere raises an event if it is
    // visible or beyond band 0.
    std::vector<std::uint32_t> stored(static_cast<std::size_t>(n), 0);
    std::vector<CullingGroupEvent> events;
    // A sphere adds at most one event per pass, so room for n means push_back never reallocates in
    // the timed loop; clear() keeps the capacity.
    events.reserve(static_cast<std::size_t>(n));
    long long total = 0;
    bool flip = false;
    for (auto _ : state)
    {
        flip = !flip;
        camera.position.x = flip ? 3.0f : 0.0f;
        const auto planes = Platform::Render::CalculateFrustumPlanes(camera);
        const glm::vec3 eye = camera.position;
        events.clear();
        for (int i = 0; i < n; ++i)
        {
            const BoundingSphere& s = spheres[static_cast<std::size_t>(i)];
            bool visible = true;
            for (const auto& p : planes)
            {
                // A sphere is rejected only when it lies wholly behind a plane: with radius 2, a
                // signed distance of -1.5 still counts as visible and -2.5 does not.
                if (p.GetDistanceToPoint(s.position) < -s.radius)
                {
                    visible = false;
                    break;
                }
            }
            // The band is worked out for hidden spheres too, so a band change out of view also
            // counts as an event.
            const glm::vec3 d = s.position - eye;
            const float distance = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
            std::uint32_t band = 0;
            // The bound is tested first, which keeps the index inside the three limits. A distance
            // of 45 passes 20 and 45, stops at 100 and gives band 2.
            while (band < 3 && distance >= k_Distances[band])
            {
                ++band;
            }
            // Bit 0 holds visibility and the bits above it the band, so one compare detects a
            // change in either: band 2 and visible is 5.
            const std::uint32_t word = (band << 1) | (visible ? 1u : 0u);
            std::uint32_t& old = stored[static_cast<std::size_t>(i)];
            if (word != old)
            {
                CullingGroupEvent e;
                e.index = i;
                e.isVisible = visible;
                // The previous state is unpacked from `old`, a reference into `stored`, so this
                // must come before the new word is written there.
                e.wasVisible = (old & 1u) != 0;
                e.currentDistance = static_cast<int>(band);
                e.previousDistance = static_cast<int>(old >> 1);
                events.push_back(e);
                old = word;
            }
        }
        total += static_cast<long long>(events.size());
        benchmark::DoNotOptimize(events.data());
    }
    state.counters["time/sphere"] = Bench::PerElement(static_cast<double>(n));
    state.counters["events/frame"] =
        benchmark::Counter(static_cast<double>(total), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_NaiveScalarCulling)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

// The sphere pass alone, on the vector path this processor runs (range(1) = 1: AVX2, the x86-64
// baseline or NEON, named in the label) and on the scalar path (range(1) = 0), with the reference
// moving so that some words change each pass.
void BM_SphereKernel(benchmark::State& state)
{
    namespace Detail = Platform::Culling::Detail;
    const int n = static_cast<int>(state.range(0));
    const bool vector = state.range(1) != 0;
    const std::vector<BoundingSphere> spheres = RandomSpheres(n);
    Platform::Render::Camera camera;
    camera.farClipPlane = 400.0f;
    // Six planes of four floats each, the normal and then the distance. They are computed once, so
    // between passes only the reference point moves, not the frustum.
    float planes[24];
    const auto frustum = Platform::Render::CalculateFrustumPlanes(camera);
    for (std::size_t p = 0; p < 6; ++p)
    {
        planes[p * 4] = frustum[p].normal.x;
        planes[p * 4 + 1] = frustum[p].normal.y;
        planes[p * 4 + 2] = frustum[p].normal.z;
        planes[p * 4 + 3] = frustum[p].distance;
    }
    // Squares of the values in k_Distances, written out by hand; a change to one list has to be
    // made in the other.
    const float thresholdsSq[] = {20.0f * 20.0f, 45.0f * 45.0f, 100.0f * 100.0f};
    // `words` is not reset between passes, so each pass starts from the state the last one left.
    // The two output arrays have a slot for each sphere, enough even if all of them change.
    std::vector<std::uint32_t> words(spheres.size(), 0), changed(spheres.size()), previous(spheres.size());
    Detail::KernelInput in;
    in.spheres = spheres.data();
    in.count = n;
    in.planes = planes;
    in.thresholdsSq = thresholdsSq;
    in.thresholdCount = 3;
    long long changes = 0;
    bool flip = false;
    for (auto _ : state)
    {
        flip = !flip;
        in.reference[0] = flip ? 3.0f : 0.0f;
        // Both paths get the same input and buffers, so the two runs differ only in the kernel
        // called.
        changes += vector ? Detail::EvaluateSpheres(in, words.data(), changed.data(), previous.data())
                          : Detail::EvaluateSpheresScalar(in, words.data(), changed.data(), previous.data());
        benchmark::DoNotOptimize(words.data());
    }
    state.SetLabel(vector ? Detail::KernelPath() : "scalar");
    state.counters["time/sphere"] = Bench::PerElement(static_cast<double>(n));
    state.counters["changes/pass"] =
        benchmark::Counter(static_cast<double>(changes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SphereKernel)->Args({100'000, 0})->Args({100'000, 1})->Unit(benchmark::kMicrosecond);

// Fixed seed and camera, so the frustum job benchmarks below all test the same boxes. The far
// plane at 45 is short against centres spread up to 100 units out in x and z, which leaves many
// boxes outside.
Rendering::FrustumCullingJob MakeBoxJob(int n)
{
    Rendering::FrustumCullingJob job;
    Platform::Render::Camera camera;
    camera.farClipPlane = 45.0f;
    const auto planes = Platform::Render::CalculateFrustumPlanes(camera);
    for (std::size_t k = 0; k < 6; ++k)
    {
        job.frustumPlanes[k] = glm::vec4(planes[k].normal, planes[k].distance);
    }
    // Resize has to come before the loop below, which writes the arrays by index.
    job.Resize(n);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> coord(-100.0f, 100.0f);
    for (int i = 0; i < n; ++i)
    {
        job.positions[static_cast<std::size_t>(i)] = {coord(random), 0.0f, coord(random)};
        job.extends[static_cast<std::size_t>(i)] = {15.0f, 2.0f, 15.0f};
    }
    return job;
}

void BM_FrustumJobOneCore(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    Rendering::FrustumCullingJob job = MakeBoxJob(n);
    for (auto _ : state)
    {
        // One call covers the whole range without a scheduler, so no scheduling cost is included.
        job.ExecuteRange(0, n);
        benchmark::DoNotOptimize(job.results.data());
    }
    state.SetLabel(Rendering::FrustumCullingJob::VectorPath());
    state.counters["time/box"] = Bench::PerElement(static_cast<double>(n));
}
BENCHMARK(BM_FrustumJobOneCore)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// Per-element Execute with early exit, as a scalar baseline.
void BM_FrustumJobScalarExecute(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    Rendering::FrustumCullingJob job = MakeBoxJob(n);
    for (auto _ : state)
    {
        for (int i = 0; i < n; ++i)
        {
            job.Execute(i);
        }
        benchmark::DoNotOptimize(job.results.data());
    }
    state.counters["time/box"] = Bench::PerElement(static_cast<double>(n));
}
BENCHMARK(BM_FrustumJobScalarExecute)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// Scheduled on a job backend; range(1) = threads (0: all cores), inner batch 8 as the controllers use.
void BM_FrustumJobScheduled(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    // Created once, before the loop, so starting the backend is not part of the measured time.
    auto scheduler =
        Platform::Jobs::CreateJobScheduler(Platform::Jobs::JobBackend::Tbb, static_cast<int>(state.range(1)));
    Rendering::FrustumCullingJob job = MakeBoxJob(n);
    const int batch = static_cast<int>(state.range(2));
    for (auto _ : state)
    {
        Platform::Jobs::JobHandle handle = job.Schedule(*scheduler, batch);
        // The wait is needed before the results are read and before the same job is scheduled
        // again in the next iteration.
        handle.Complete();
        benchmark::DoNotOptimize(job.results.data());
    }
    // Reports the scheduler's own figure, since an argument of 0 does not tell how many threads
    // are used.
    state.counters["threads"] = scheduler->Concurrency();
    state.counters["time/box"] = Bench::PerElement(static_cast<double>(n));
}
// A batch of 8 splits 100,000 boxes into 12,500 pieces and one of 1024 into 98, which shows the
// cost of fine batches. Wall time is used because work done on other threads is missing from the
// main thread's CPU time.
BENCHMARK(BM_FrustumJobScheduled)
    ->Args({100'000, 1, 8})
    ->Args({100'000, 0, 8})
    ->Args({100'000, 0, 1024})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Moving a sphere is a plain store.
void BM_UpdateBoundingSphere(benchmark::State& state)
{
    Bench::BenchHost host;
    Platform::Render::Camera camera;
    // No callback is passed, as this benchmark never evaluates the culling service.
    Rendering::GPUInstancingCullingGroup group(&camera, nullptr, RandomSpheres(1'000'000), k_Distances, 0);
    const int n = group.BoundingSphereCount();
    for (auto _ : state)
    {
        for (int i = 0; i < n; ++i)
        {
            group.UpdateBoundingSphere(i, glm::vec3(static_cast<float>(i)));
        }
        // Makes the compiler treat the stored positions as read, so it cannot drop the writes.
        benchmark::ClobberMemory();
    }
    state.counters["time/update"] = Bench::PerElement(static_cast<double>(n));
}
BENCHMARK(BM_UpdateBoundingSphere)->Unit(benchmark::kMillisecond);

} // namespace
