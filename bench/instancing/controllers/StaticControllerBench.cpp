// Static controller: build of 100k grids in ~2k cells, one frame with 2k cells and 1000 events
// (job, result application, event pass, fades; no draw), and the draw of 100k instances.
#include "ControllerBenchWorld.h"
#include "keldra/rendering/instancing/ScenerySynth.h"
#include "keldra/rendering/instancing/StaticInstancingController.h"
#include "support/AllocCounter.h"

#include <benchmark/benchmark.h>
#include <vector>

namespace
{

using namespace Keldra;
using Rendering::CullingGroupEvent;

// The using-declaration gives the inherited event handler public access, so the benchmarks can
// feed culling events straight to the controller.
class BenchStaticController final : public Rendering::StaticInstancingController
{
public:
    using StaticInstancingController::OnCullingGroupStateChanged;
};

struct StaticWorld
{
    // Declared before the controller so that it is destroyed after it: the controller is handed a
    // pointer to this world's camera.
    Bench::ControllerBenchWorld world{1};
    BenchStaticController controller;

    StaticWorld()
    {
        // 1340 m square at 4.24 m spacing: 316 × 316 ≈ 100k grids; cells of 30 m: ≈ 2k.
        Rendering::SceneryParams params;
        params.prototypes = world.Roots();
        params.size = glm::vec2(1340.0f);
        params.gridSpacing = 1340.0f / 316.0f;
        params.unitsPerGrid = 2;
        // The data goes in before Enable, because the frame and draw benchmarks read the cells
        // right after construction without a build call of their own.
        controller.instanceChunkDataList.push_back(
            std::make_shared<Rendering::InstancingChunkData>(Rendering::MakeScenery(params)));
        world.camera.position = glm::vec3(670.0f, 5.0f, 0.0f);
        controller.Enable(&world.camera);
    }
};

void BM_StaticBuild100kGrids(benchmark::State& state)
{
    StaticWorld w;
    for (auto _ : state)
    {
        // The scenery is generated once outside the loop, so only the build over the same grids is
        // timed; the argument 0 or 1 becomes the flag.
        w.controller.BuildInstanceRuntimeData(&w.world.camera, state.range(0) != 0);
    }
    state.counters["cells"] = w.controller.CellSlotCount();
    state.counters["grids"] = static_cast<double>(w.controller.instanceChunkDataList[0]->gridList.size());
}
BENCHMARK(BM_StaticBuild100kGrids)->Arg(0)->Arg(1)->ArgName("firstTime")->Unit(benchmark::kMillisecond);

void BM_StaticFrame2kCells1000Events(benchmark::State& state)
{
    StaticWorld w;
    auto& controller = w.controller;
    controller.SetMaxCullingEventProcessFrames(2); // queued, 1000 handled per update
    // Enable every cell once so that event handling sees live groups.
    const int cells = controller.CellSlotCount();
    // Consistent event streams: each grid alternates between hidden and shown, and its band
    // between 0 and 1, as the culling service would report them.
    struct GridState
    {
        bool visible = false;
        int band = 0;
    };
    std::vector<std::vector<GridState>> states(static_cast<std::size_t>(cells));
    for (int c = 0; c < cells; ++c)
    {
        states[static_cast<std::size_t>(c)].resize(controller.Cell(c)->runtimeGridList.size());
    }
    int cell = 0;
    int grid = 0;
    // The cell and grid cursors live outside the lambda, so each call carries on where the last
    // one stopped and wraps after the last cell. A grid's first event goes from hidden, band 0 to
    // shown, band 1, and its second goes back.
    auto feed = [&]
    {
        for (int k = 0; k < 1000; ++k)
        {
            auto& list = states[static_cast<std::size_t>(cell)];
            GridState& s = list[static_cast<std::size_t>(grid)];
            CullingGroupEvent event;
            event.index = grid;
            // The old state must be copied before the flip below, or the event would report no
            // change.
            event.wasVisible = s.visible;
            event.previousDistance = s.band;
            s.visible = !s.visible;
            s.band = 1 - s.band;
            event.isVisible = s.visible;
            event.currentDistance = s.band;
            controller.OnCullingGroupStateChanged(cell, event);
            if (++grid >= static_cast<int>(list.size()))
            {
                grid = 0;
                cell = (cell + 1) % cells;
            }
        }
    };
    // 400 calls of 1000 events over about 100k grids give each grid about four events, which is
    // two rounds of shown and hidden.
    for (int i = 0; i < 400; ++i) // every cell is fed twice: groups and lists reach their sizes
    {
        feed();
        w.world.host.StepFrame(Bench::BenchHost::k_FrameSeconds);
        controller.Update();
        controller.RecalculateEnabledInstanceBoundsCullingGroup(&w.world.camera);
        controller.BeginCameraRendering({}, &w.world.camera, false);
    }
    {
        Bench::AllocationScope allocations(state);
        for (auto _ : state)
        {
            // Making and queueing the events stays off the clock, but the allocation scope remains
            // open during the pause.
            state.PauseTiming();
            feed();
            w.world.host.StepFrame(Bench::BenchHost::k_FrameSeconds); // engine time moves on
            state.ResumeTiming();
            controller.Update();
            controller.RecalculateEnabledInstanceBoundsCullingGroup(&w.world.camera);
            controller.BeginCameraRendering({}, &w.world.camera, false);
        }
    }
    state.counters["cells"] = cells;
    // Sampled once after the last iteration, so it is not an average over the run.
    state.counters["fading"] = controller.LODFadingGridCount();
}
BENCHMARK(BM_StaticFrame2kCells1000Events)->Unit(benchmark::kMicrosecond);

void BM_StaticDraw100kInstances(benchmark::State& state)
{
    StaticWorld w;
    auto& controller = w.controller;
    // Set before the events below, so no fade length is in force when the grids become visible.
    controller.lodFadeTime = 0.0f;
    for (int cell = 0; cell < controller.CellSlotCount(); ++cell)
    {
        const int grids = static_cast<int>(controller.Cell(cell)->runtimeGridList.size());
        for (int g = 0; g < grids; ++g)
        {
            CullingGroupEvent event;
            event.index = g;
            event.isVisible = true;
            // Unlike the frame benchmark, this one neither sets up queueing nor calls Update
            // before the timed draws.
            controller.OnCullingGroupStateChanged(cell, event);
        }
    }
    {
        Bench::AllocationScope allocations(state);
        for (auto _ : state)
        {
            // Passing true includes the draw that the frame benchmark leaves out with false.
            controller.BeginCameraRendering({}, &w.world.camera, true);
        }
    }
    state.counters["instances"] = controller.InstanceCount();
    // The host's draw total is divided by the iterations: 5000 draws in 1000 iterations show as 5.
    state.counters["draws/iter"] =
        benchmark::Counter(static_cast<double>(w.world.host.render->Counters().instancedDraws),
                           benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StaticDraw100kInstances)->Unit(benchmark::kMicrosecond);

} // namespace
