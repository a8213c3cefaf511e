// The grid state machine: event throughput, the per-frame fade update and settling.
#include "BenchHost.h"
#include "BenchScene.h"
#include "keldra/rendering/instancing/GridInstancingControllerBase.h"
#include "support/AllocCounter.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <vector>

namespace
{

using namespace Keldra;
using Rendering::CullingGroupEvent;
using Rendering::GPUInstancingRenderGroup;
using Rendering::InstancingGrid;

class BenchController final : public Rendering::GridInstancingControllerBase
{
public:
    explicit BenchController(const std::vector<const Platform::Render::RenderObject*>& prototypes)
    {
        for (const auto* p : prototypes)
        {
            AddRenderGroupSlot(std::make_unique<GPUInstancingRenderGroup>(p, false),
                               std::make_unique<GPUInstancingRenderGroup>(p, true));
        }
    }

protected:
    std::string_view ControllerName() const override { return "StaticInstancingController"; }
};

struct GridWorld
{
    Bench::BenchHost host;
    Bench::BenchPrototype a{*host.render, 2};
    Bench::BenchPrototype b{*host.render, 2};
    Bench::BenchPrototype c{*host.render, 2};
    BenchController controller{{&a.root, &b.root, &c.root}};
    std::vector<InstancingGrid> grids;

    explicit GridWorld(int count, std::vector<int> density)
    {
        controller.SetLODDensityValues(std::move(density));
        grids.resize(static_cast<std::size_t>(count));
        for (int g = 0; g < count; ++g)
        {
            InstancingGrid& grid = grids[static_cast<std::size_t>(g)];
            grid.position = glm::vec3(static_cast<float>(g), 0.0f, 0.0f);
            grid.gridDataList.resize(3);
            for (int d = 0; d < 3; ++d)
            {
                grid.gridDataList[static_cast<std::size_t>(d)].indexInRenderGroupList = d;
                grid.gridDataList[static_cast<std::size_t>(d)].renderUnitList.resize(8);
            }
        }
    }

    void SendAll(bool visible, bool was, int cur, int prev, bool fade)
    {
        CullingGroupEvent e;
        e.isVisible = visible;
        e.wasVisible = was;
        e.currentDistance = cur;
        e.previousDistance = prev;
        for (InstancingGrid& grid : grids)
        {
            controller.ProcessCullingGroupEvent(e, grid, fade);
        }
    }
};

// 10k events per frame; each frame moves every grid one step round the cycle
// settled at 0 -> cross-fade 0->1 -> hidden at once (visibility-only) -> settled at 0.
// range(0): units drawn per grid datum at level 0 (level 1 draws half as many, at least 1).
void BM_GridEvents10k(benchmark::State& state)
{
    const int density = static_cast<int>(state.range(0));
    GridWorld world(10'000, {density, std::max(1, density / 2)});
    world.SendAll(true, false, 0, 0, true); // settled at 0
    int phase = 0;
    Bench::AllocationScope allocations(state);
    for (auto _ : state)
    {
        switch (phase)
        {
        case 0:
            world.SendAll(true, true, 1, 0, true);
            break; // X(0->1)
        case 1:
            world.SendAll(false, true, 1, 1, true);
            break; // hidden
        default:
            world.SendAll(true, false, 0, 0, true);
            break; // settled at 0
        }
        phase = (phase + 1) % 3;
    }
    state.counters["time/event"] = Bench::PerElement(10'000.0);
}
BENCHMARK(BM_GridEvents10k)->Arg(1)->Arg(8)->ArgName("density")->Unit(benchmark::kMillisecond);

// 10k events per frame without fade: every grid's 24 drawn units move between levels 0 and 1.
void BM_GridEventsNoFade10k(benchmark::State& state)
{
    GridWorld world(10'000, {8, 8});
    world.SendAll(true, false, 0, 0, false);
    bool up = true;
    for (auto _ : state)
    {
        world.SendAll(true, true, up ? 1 : 0, up ? 0 : 1, false);
        up = !up;
    }
    state.counters["time/event"] = Bench::PerElement(10'000.0);
}
BENCHMARK(BM_GridEventsNoFade10k)->Unit(benchmark::kMillisecond);

// 2k cross-fading grids x 24 units (24 fading out and 24 fading in each), one fade update per frame.
void BM_GridFadeUpdate2k(benchmark::State& state)
{
    GridWorld world(2'000, {8, 8});
    world.controller.lodFadeTime = 1.0e9f; // never finishes
    world.SendAll(true, false, 0, 0, true);
    world.SendAll(true, true, 1, 0, true);
    {
        Bench::AllocationScope allocations(state);
        for (auto _ : state)
        {
            world.controller.UpdateLODFade();
        }
    }
    state.counters["fading"] = world.controller.LODFadingGridCount();
}
BENCHMARK(BM_GridFadeUpdate2k)->Unit(benchmark::kMicrosecond);

// 1k grids finishing a cross-fade in one frame (fade-out and fade-in units leave, the common
// group receives the new level's units).
void BM_GridSettle1k(benchmark::State& state)
{
    const int density = static_cast<int>(state.range(0));
    GridWorld world(1'000, {density, std::max(1, density / 2)});
    world.SendAll(true, false, 0, 0, true);
    bool up = true;
    for (auto _ : state)
    {
        state.PauseTiming();
        world.controller.lodFadeTime = 0.3f;
        world.SendAll(true, true, up ? 1 : 0, up ? 0 : 1, true);
        world.controller.lodFadeTime = 0.0f; // the next update finishes every fade
        up = !up;
        state.ResumeTiming();
        world.controller.UpdateLODFade();
    }
}
BENCHMARK(BM_GridSettle1k)->Arg(1)->Arg(8)->ArgName("density")->Unit(benchmark::kMicrosecond);

} // namespace
