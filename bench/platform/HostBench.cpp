// The frame loop and scene in steady state: time per frame and allocations per frame, side by
// side with a plain loop of virtual calls over the same number of components.
#include "OpaqueTicker.h"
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

/// A component with no per-frame hook (a marker, a renderer's data holder).
class Idle final : public Component
{
public:
    std::uint64_t awakes = 0;

protected:
    void Awake() override { ++awakes; }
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
    options.recordDraws = false; // a recording render keeps a marker per frame, growing its list
    return options;
}

/// What the frame benchmarks keep besides the components: 8 frame callbacks, 16 routines
/// resuming every frame and 4 small tasks posted per frame.
struct FrameLoad
{
    explicit FrameLoad(HeadlessFrameLoop& loop) : loop(loop)
    {
        for (int i = 0; i < 8; ++i)
        {
            loop.AddFrameCallback(FramePhase::EndOfFrame, [this] { ++sink; });
        }
        for (int i = 0; i < 16; ++i)
        {
            loop.StartRoutine(
                [this]
                {
                    ++sink;
                    return RoutineWait::NextFrame();
                });
        }
    }
    void Frame()
    {
        for (int i = 0; i < 4; ++i)
        {
            loop.Post([this] { ++sink; });
        }
        loop.Step();
    }
    /// Warm-up, then the measured frames.
    void Run(benchmark::State& state)
    {
        for (int i = 0; i < 4; ++i)
        {
            Frame(); // Start runs, reusable buffers reach their size
        }
        {
            Keldra::Bench::AllocationScope allocations(state);
            for (auto _ : state)
            {
                Frame();
            }
        }
        benchmark::DoNotOptimize(sink);
    }

    HeadlessFrameLoop& loop;
    std::uint64_t sink = 0;
};

/// One frame: N components (Update + LateUpdate) in a two-level tree (groups of 16), plus the
/// frame load above.
void BM_HeadlessFrame(benchmark::State& state)
{
    auto host = CreateHeadlessHost(QuietOptions());
    ScopedHost scope(*host);
    IScene& scene = host->Get<IScene>();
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
    FrameLoad load(*HeadlessLoop(*host));
    load.Run(state);
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_HeadlessFrame)->Arg(100)->Arg(1000)->Arg(10000);

/// One frame of a scene of N components of which M update (Update + LateUpdate), spread evenly
/// through the same two-level tree. The others cost nothing per frame: a third override neither
/// hook, a third are disabled and a third sit under inactive groups.
void BM_HeadlessFrameSparse(benchmark::State& state)
{
    auto host = CreateHeadlessHost(QuietOptions());
    ScopedHost scope(*host);
    IScene& scene = host->Get<IScene>();
    const auto count = static_cast<int>(state.range(0));
    const auto updating = static_cast<int>(state.range(1));
    const int every = count / updating;
    SceneObject* group = nullptr;
    SceneObject* sleepingGroup = nullptr;
    int idle = 0;
    for (int i = 0; i < count; ++i)
    {
        if (i % 16 == 0)
        {
            group = &scene.CreateObject("group");
            sleepingGroup = &scene.CreateObject("sleeping");
            sleepingGroup->SetActive(false);
        }
        if (i % every == 0)
        {
            scene.CreateObject("ticker", group).AddComponent<Ticker>();
            continue;
        }
        switch (idle++ % 3)
        {
        case 0:
            scene.CreateObject("idle", group).AddComponent<Idle>();
            break;
        case 1:
            scene.CreateObject("disabled", group).AddComponent<Ticker>().SetEnabled(false);
            break;
        default:
            scene.CreateObject("asleep", sleepingGroup).AddComponent<Ticker>();
            break;
        }
    }
    FrameLoad load(*HeadlessLoop(*host));
    load.Run(state);
    state.SetItemsProcessed(state.iterations() * updating);
}
BENCHMARK(BM_HeadlessFrameSparse)->Args({10000, 1000});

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

/// Baseline with real virtual calls: the loop cannot see the components' type (the compiler
/// resolves and inlines the calls of the loop above, whose types are all in this file).
void BM_VirtualCallLoop(benchmark::State& state)
{
    std::vector<std::unique_ptr<Keldra::Bench::OpaqueBase>> components;
    for (int i = 0; i < state.range(0); ++i)
    {
        components.push_back(Keldra::Bench::MakeOpaqueTicker());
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
BENCHMARK(BM_VirtualCallLoop)->Arg(100)->Arg(1000)->Arg(10000);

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
