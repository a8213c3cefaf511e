// Job system: one data-parallel pass (spheres against six planes, one byte per result) on the
// inline backend and on oneTBB with all cores; the ratio of the two is the speed-up. "allocs/iter"
// counts heap allocations per schedule-and-complete once the scheduler has warmed up (a frame's
// job should make none).

#include "keldra/platform/headless/Backends.h"
#include "keldra/platform/jobs/JobScheduler.h"
#include "keldra/platform/render/Camera.h"
#include "support/AllocCounter.h"

#include <benchmark/benchmark.h>
#include <random>
#include <vector>

namespace
{

using namespace Keldra::Platform;
using Jobs::JobBackend;

struct Work
{
    std::array<Render::Plane, 6> planes{};
    std::vector<glm::vec4> spheres;
    std::vector<std::uint8_t> results; // bytes: neighbours are written concurrently

    explicit Work(int count)
        : spheres(static_cast<std::size_t>(count)), results(static_cast<std::size_t>(count))
    {
        Render::Camera camera;
        planes = Render::CalculateFrustumPlanes(camera);
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> coord(-500.0f, 500.0f);
        for (glm::vec4& s : spheres)
        {
            s = {coord(rng), coord(rng), coord(rng), 1.0f};
        }
    }

    void Run(int begin, int end) noexcept
    {
        for (int i = begin; i < end; ++i)
        {
            const glm::vec4& s = spheres[static_cast<std::size_t>(i)];
            bool inside = true;
            for (const Render::Plane& p : planes)
            {
                inside &= p.normal.x * s.x + p.normal.y * s.y + p.normal.z * s.z + p.distance + s.w >= 0.0f;
            }
            results[static_cast<std::size_t>(i)] = inside ? 1 : 0;
        }
    }
};

void BM_ParallelFor(benchmark::State& state)
{
    const auto backend = static_cast<JobBackend>(state.range(0));
    const int count = static_cast<int>(state.range(1));
    const int batch = static_cast<int>(state.range(2));
    std::unique_ptr<Jobs::IJobScheduler> scheduler = Jobs::CreateJobScheduler(backend);
    Work work(count);
    const auto pass = [&]
    {
        Jobs::JobHandle handle =
            scheduler->ScheduleParallelFor(count, batch, [&work](int b, int e) { work.Run(b, e); });
        handle.Complete();
        benchmark::DoNotOptimize(work.results.data());
    };
    pass(); // warm-up: the scheduler's first job and the workers' task pools
    {
        Keldra::Bench::AllocationScope allocations(state);
        for (auto _ : state)
        {
            pass();
        }
    }
    state.counters["threads"] = scheduler->Concurrency();
    state.counters["ns/element"] =
        benchmark::Counter(static_cast<double>(count),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The fixed cost of scheduling and completing a tiny job.
void BM_ScheduleEmptyJob(benchmark::State& state)
{
    std::unique_ptr<Jobs::IJobScheduler> scheduler =
        Jobs::CreateJobScheduler(static_cast<JobBackend>(state.range(0)));
    const auto pass = [&]
    {
        Jobs::JobHandle handle = scheduler->ScheduleParallelFor(1, 1, [](int, int) {});
        handle.Complete();
    };
    pass(); // warm-up
    Keldra::Bench::AllocationScope allocations(state);
    for (auto _ : state)
    {
        pass();
    }
}

// A frame's pattern: the handle is dropped without an explicit Complete, and two jobs are out at
// once (a controller's culling job while another is still held).
void BM_ScheduleOverlappingJobs(benchmark::State& state)
{
    std::unique_ptr<Jobs::IJobScheduler> scheduler =
        Jobs::CreateJobScheduler(static_cast<JobBackend>(state.range(0)));
    std::vector<std::uint8_t> results(256);
    const auto body = [&results](int b, int e)
    {
        for (int i = b; i < e; ++i)
        {
            results[static_cast<std::size_t>(i)] = 1;
        }
    };
    Jobs::JobHandle held = scheduler->ScheduleParallelFor(256, 16, body);
    const auto pass = [&]
    {
        Jobs::JobHandle next = scheduler->ScheduleParallelFor(256, 16, body);
        held = std::move(next); // completes and gives back the previous job
    };
    pass(); // warm-up
    Keldra::Bench::AllocationScope allocations(state);
    for (auto _ : state)
    {
        pass();
        benchmark::DoNotOptimize(results.data());
    }
}

BENCHMARK(BM_ParallelFor)
    ->ArgNames({"tbb", "elements", "batch"})
    ->Args({static_cast<int>(JobBackend::Inline), 100'000, 1024})
    ->Args({static_cast<int>(JobBackend::Tbb), 100'000, 1024})
    ->Args({static_cast<int>(JobBackend::Inline), 1'000'000, 4096})
    ->Args({static_cast<int>(JobBackend::Tbb), 1'000'000, 4096})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_ScheduleEmptyJob)
    ->ArgName("tbb")
    ->Arg(static_cast<int>(JobBackend::Inline))
    ->Arg(static_cast<int>(JobBackend::Tbb))
    ->UseRealTime();
BENCHMARK(BM_ScheduleOverlappingJobs)
    ->ArgName("tbb")
    ->Arg(static_cast<int>(JobBackend::Inline))
    ->Arg(static_cast<int>(JobBackend::Tbb))
    ->UseRealTime();

} // namespace
