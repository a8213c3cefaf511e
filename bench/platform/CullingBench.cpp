// Culling-group service against a naive scalar loop over the same spheres, with bands and change
// detection; "ns/sphere" is the figure to read.

#include "keldra/platform/culling/cpu/CpuCullingService.h"
#include "keldra/platform/render/Camera.h"
#include "support/AllocCounter.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <random>
#include <vector>

namespace
{

using namespace Keldra::Platform;

// Times one culling pass per iteration over a reproducible cloud of spheres, once through the
// service and once through a hand-written loop. Both build the same Scene from the argument pair
// and, when the stride is not zero, shift some spheres with the timer paused before each pass.
// Each side remembers the previous visibility and band of a sphere and emits an event only when
// one of them differs. These thresholds are shared, so both sides sort distances into the same
// four bands.
constexpr float k_Thresholds[] = {20.0f, 50.0f, 100.0f};

struct Scene
{
    Render::Camera camera;
    std::vector<Culling::BoundingSphere> spheres;

    // The fixed seed gives both benchmarks identical spheres. Heights are scaled to a tenth, so
    // the cloud spans 400 units in x and z but only 40 in y, and part of it lies beyond the far
    // plane at 150.
    explicit Scene(int count) : spheres(static_cast<std::size_t>(count))
    {
        camera.farClipPlane = 150.0f;
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> coord(-200.0f, 200.0f);
        for (Culling::BoundingSphere& s : spheres)
        {
            s = {{coord(rng), coord(rng) * 0.1f, coord(rng)}, 2.0f};
        }
    }

    // Moves every `stride`-th sphere a little, so a share of them changes band or visibility.
    void Jitter(int frame, int stride)
    {
        // With stride 100, frame 3 moves spheres 3, 103, 203 and so on by +3 in z. The stride must
        // be positive because it is used as a divisor; callers skip the call for 0.
        const float step = (frame & 1) != 0 ? 3.0f : -3.0f;
        for (std::size_t i = static_cast<std::size_t>(frame % stride); i < spheres.size();
             i += static_cast<std::size_t>(stride))
        {
            spheres[i].position.z += step;
        }
    }
};

void SetPerSphere(benchmark::State& state, int count)
{
    // The flags multiply by the iteration count, divide by the time and invert, which leaves
    // seconds per sphere: 100,000 spheres in 200 us print as 2n.
    state.counters["ns/sphere"] =
        benchmark::Counter(static_cast<double>(count),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The service: SoA state, eight spheres at a time, events only for changes.
void BM_CullingService(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    const int stride = static_cast<int>(state.range(1)); // 0: nothing moves
    // Declared before the service and the group, so the spheres and camera they are pointed at
    // outlive them.
    Scene scene(count);
    Culling::CpuCullingService service;
    std::unique_ptr<Culling::ICullingGroup> group = service.CreateGroup();
    group->SetBoundingSpheres(scene.spheres.data(), count);
    group->SetBoundingSphereCount(count);
    group->SetTargetCamera(&scene.camera);
    group->SetDistanceReferencePoint(&scene.camera);
    group->SetBoundingDistances(k_Thresholds);
    std::uint64_t events = 0;
    // Not an event count: odd indices add 2 and even ones 1, so the handler has to read the event
    // and its work cannot be optimised away.
    group->SetStateChangedHandler([&events](const Culling::CullingGroupEvent& e)
                                  { events += static_cast<std::uint64_t>(e.index & 1) + 1; });
    // The first pass reports the initial states; running it here keeps that burst out of the timed
    // frames.
    service.EvaluateAll();
    for (int warm = 0; warm < 4 && stride > 0; ++warm)
    {
        scene.Jitter(warm, stride);
        service.EvaluateAll();
    }
    int frame = 0;
    {
        Keldra::Bench::AllocationScope allocs(state);
        for (auto _ : state)
        {
            if (stride > 0)
            {
                state.PauseTiming();
                scene.Jitter(frame++, stride);
                state.ResumeTiming();
            }
            service.EvaluateAll();
        }
    }
    benchmark::DoNotOptimize(events);
    SetPerSphere(state, count);
}

// A straightforward loop: per-sphere early-exit plane tests, a square root and a threshold walk,
// state kept as structs, events pushed into a vector.
void BM_NaiveScalarLoop(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    const int stride = static_cast<int>(state.range(1));
    Scene scene(count);
    struct SphereState
    {
        bool visible = false;
        int band = 0;
    };
    std::vector<SphereState> states(static_cast<std::size_t>(count));
    std::vector<Culling::CullingGroupEvent> events;
    int frame = 0;
    for (auto _ : state)
    {
        if (stride > 0)
        {
            state.PauseTiming();
            scene.Jitter(frame++, stride);
            state.ResumeTiming();
        }
        events.clear();
        const std::array<Render::Plane, 6> planes = Render::CalculateFrustumPlanes(scene.camera);
        const glm::vec3 ref = scene.camera.position;
        for (int i = 0; i < count; ++i)
        {
            const Culling::BoundingSphere& s = scene.spheres[static_cast<std::size_t>(i)];
            bool visible = true;
            for (const Render::Plane& p : planes)
            {
                // A sphere is culled only when it lies wholly behind a plane: with radius 2, a
                // centre at -1.5 still counts as visible and one at -2.5 does not.
                if (p.GetDistanceToPoint(s.position) < -s.radius)
                {
                    visible = false;
                    break;
                }
            }
            const glm::vec3 d = s.position - ref;
            const float distance = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
            int band = 0;
            // Counts the thresholds reached, with equality going to the farther band: 19.9 gives
            // 0, 20 gives 1, 60 gives 2, and 100 or more gives 3.
            while (band < 3 && distance >= k_Thresholds[band])
            {
                ++band;
            }
            SphereState& st = states[static_cast<std::size_t>(i)];
            if (st.visible != visible || st.band != band)
            {
                // Built before `st` is overwritten, because the event carries both the old and the
                // new visibility and band.
                events.push_back(
                    {i, visible, st.visible, visible && !st.visible, !visible && st.visible, band, st.band});
                st = {visible, band};
            }
        }
        benchmark::DoNotOptimize(events.data());
    }
    SetPerSphere(state, count);
}

void Args(benchmark::internal::Benchmark* b)
{
    for (int count : {100'000, 1'000'000})
    {
        // The stride of 0 also tells both benchmarks to leave out the pause and resume of the
        // timer.
        b->Args({count, 0});   // steady: no changes
        b->Args({count, 100}); // 1 % of the spheres move each frame
    }
    b->ArgNames({"spheres", "moveStride"});
}

BENCHMARK(BM_CullingService)->Apply(Args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NaiveScalarLoop)->Apply(Args)->Unit(benchmark::kMicrosecond);

} // namespace
