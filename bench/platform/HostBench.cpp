// The frame loop and scene in steady state: time per frame and allocations per frame, side by
// side with a plain loop of virtual calls over the same number of components.
#include "keldra/platform/engine/headless/HeadlessFrameLoop.h"
#include "keldra/platform/headless/HeadlessHost.h"
#include "keldra/platform/scene/Scene.h"
#include "support/AllocCounter.h"

#include <benchmark/benchmark.h>
#include <memory>
#include <vector>

namespace
{

using namespace Keldra::Platform;

class Ticker final : public Component
{
public:
    std::uint64_t ticks = 0;

protected:
    void Update() override { ++ticks; }
    void LateUpdate() override { ++ticks; }
};

struct PlainBase
{
    virtual ~PlainBase() = default;
    virtual void Update() = 0;
    virtual void LateUpdate() = 0;
};

struct PlainTicker final : PlainBase
{
    std::uint64_t ticks = 0;
    void Update() override { ++ticks; }
    void LateUpdate() override { ++ticks; }
};

HeadlessHostOptions QuietOptions()
{
    HeadlessHostOptions options;
    options.console = false;
    options.fixedDeltaTime = 1.0 / 30.0;
    return options;
}

/// One frame: N components (Update + LateUpdate) in a two-level tree, 8 frame callbacks,
/// 16 routines resuming every frame and 4 small tasks posted per frame.
void BM_HeadlessFrame(benchmark::State& state)
{
    auto host = CreateHeadlessHost(QuietOptions());
    ScopedHost scope(*host);
    IScene& scene = host->Get<IScene>();
    HeadlessFrameLoop& loop = *HeadlessLoop(*host);
    const auto count = static_cast<int>(state.range(0));
    SceneObject* group = nullptr;
    for (int i = 0; i < count; ++i)
    {
        if (i % 16 == 0)
        {
            group = &scene.CreateObject("group");
        }
        scene.CreateObject("ticker", group).AddComponent<Ticker>();
    }
    std::uint64_t sink = 0;
    for (int i = 0; i < 8; ++i)
    {
        loop.AddFrameCallback(FramePhase::EndOfFrame, [&sink] { ++sink; });
    }
    for (int i = 0; i < 16; ++i)
    {
        loop.StartRoutine(
            [&sink]
            {
                ++sink;
                return RoutineWait::NextFrame();
            });
    }
    const auto frame = [&]
    {
        for (int i = 0; i < 4; ++i)
        {
            loop.Post([&sink] { ++sink; });
        }
        loop.Step();
    };
    for (int i = 0; i < 4; ++i)
    {
        frame(); // warm-up: Start runs, reusable buffers reach their size
    }
    {
        Keldra::Bench::AllocationScope allocations(state);
        for (auto _ : state)
        {
            frame();
        }
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_HeadlessFrame)->Arg(100)->Arg(1000)->Arg(10000);

/// Baseline: the same component calls as a bare loop over a vector.
void BM_PlainVirtualLoop(benchmark::State& state)
{
    std::vector<std::unique_ptr<PlainBase>> components;
    for (int i = 0; i < state.range(0); ++i)
    {
        components.push_back(std::make_unique<PlainTicker>());
    }
    {
        Keldra::Bench::AllocationScope allocations(state);
        for (auto _ : state)
        {
            for (auto& c : components)
            {
                c->Update();
            }
            for (auto& c : components)
            {
                c->LateUpdate();
            }
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlainVirtualLoop)->Arg(100)->Arg(1000)->Arg(10000);

/// 64 small tasks posted and run by the next frame.
void BM_Post64AndRunFrame(benchmark::State& state)
{
    auto host = CreateHeadlessHost(QuietOptions());
    HeadlessFrameLoop& loop = *HeadlessLoop(*host);
    std::uint64_t sink = 0;
    for (int i = 0; i < 4; ++i)
    {
        for (int t = 0; t < 64; ++t)
        {
            loop.Post([&sink] { ++sink; });
        }
        loop.Step();
    }
    {
        Keldra::Bench::AllocationScope allocations(state);
        for (auto _ : state)
        {
            for (int t = 0; t < 64; ++t)
            {
                loop.Post([&sink] { ++sink; });
            }
            loop.Step();
        }
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_Post64AndRunFrame);

} // namespace
