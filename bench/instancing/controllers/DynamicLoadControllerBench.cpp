// Chunk-loaded controller: adding and removing a chunk of 1k grids × 3 data, camera rendering
// with 2k loaded cells (results mapped by index, beside results matched by box centre against
// every cell), and a streaming soak whose memory must reach a plateau.
#include "ControllerBenchWorld.h"
#include "keldra/rendering/instancing/DynamicLoadInstancingController.h"
#include "keldra/rendering/instancing/ScenerySynth.h"
#include "support/AllocCounter.h"

#include <benchmark/benchmark.h>
#include <string>

namespace
{

using namespace Keldra;
using Rendering::DynamicLoadInstancingController;
using Rendering::InstancingChunkData;

struct StreamWorld
{
    Bench::ControllerBenchWorld world{3};
    DynamicLoadInstancingController controller;
    StreamWorld() { controller.Enable(&world.camera); }

    /// Tiles of `grids` grids with one datum per prototype.
    std::vector<std::shared_ptr<InstancingChunkData>> Tiles(int tilesX, int tilesZ, int gridsPerSide,
                                                            float tileSize)
    {
        Rendering::SceneryParams params;
        params.prototypes = world.Roots();
        params.gridSpacing = tileSize / static_cast<float>(gridsPerSide);
        params.unitsPerGrid = 2;
        return Rendering::MakeSceneryTiles(params, tilesX, tilesZ, tileSize);
    }
};

void BM_ChunkAddRemove1kGrids3Data(benchmark::State& state)
{
    StreamWorld w;
    auto chunks = w.Tiles(2, 1, 32, 64.0f); // 1024 grids × 3 data each
    const bool warm = state.range(0) != 0;
    if (warm)
    {
        w.controller.AddInstancingChunkData(chunks[1]); // its prototypes keep the slots alive
    }
    {
        Bench::AllocationScope allocations(state);
        for (auto _ : state)
        {
            w.controller.AddInstancingChunkData(chunks[0]);
            w.controller.RemoveInstancingChunkData(chunks[0]);
            w.world.host.AdvanceTime(1.1);
            w.controller.Update(); // recycles the cell id
        }
    }
    state.counters["grids"] = static_cast<double>(chunks[0]->gridList.size());
    state.counters["per_op"] =
        benchmark::Counter(2.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ChunkAddRemove1kGrids3Data)->Arg(0)->Arg(1)->ArgName("slotsWarm")->Unit(benchmark::kMicrosecond);

/// 2k loaded cells, all in front of the camera.
struct ManyCells : StreamWorld
{
    std::vector<std::shared_ptr<InstancingChunkData>> chunks = Tiles(50, 40, 2, 16.0f);

    ManyCells()
    {
        world.camera.position = glm::vec3(400.0f, 300.0f, -200.0f);
        world.camera.fieldOfView = 120.0f;
        controller.SetLODDistance(std::vector<float>{20.0f, 2000.0f}); // the frustum reaches every cell
        for (const auto& chunk : chunks)
        {
            controller.AddInstancingChunkData(chunk);
        }
    }
};

void BM_CameraRendering2kCells_IndexMapping(benchmark::State& state)
{
    ManyCells w;
    {
        Bench::AllocationScope allocations(state);
        for (auto _ : state)
        {
            w.controller.RecalculateEnabledInstanceBoundsCullingGroup(&w.world.camera);
            w.controller.BeginCameraRendering({}, &w.world.camera, false);
        }
    }
    state.counters["cells"] = w.controller.CellSlotCount();
    state.counters["enabled"] = static_cast<double>(w.controller.EnabledCells().size());
}
BENCHMARK(BM_CameraRendering2kCells_IndexMapping)->Unit(benchmark::kMicrosecond);

/// The same frame with results matched by box centre: every job entry is matched against every cell
/// slot by box centre (squared distance below 9.9999994e-11, the last match wins).
void BM_CameraRendering2kCells_CentreMatching(benchmark::State& state)
{
    ManyCells w;
    const int slots = w.controller.CellSlotCount();
    std::vector<glm::vec3> entries;
    for (int id = 0; id < slots; ++id)
    {
        entries.push_back(w.controller.Cell(id)->bounds.center);
    }
    std::vector<int> matched(entries.size(), -1);
    for (auto _ : state)
    {
        w.controller.RecalculateEnabledInstanceBoundsCullingGroup(&w.world.camera);
        w.controller.BeginCameraRendering({}, &w.world.camera, false);
        for (std::size_t i = 0; i < entries.size(); ++i)
        {
            int match = -1;
            for (int id = 0; id < slots; ++id)
            {
                const Rendering::InstanceBoundsCullingGroup* cell = w.controller.Cell(id);
                if (cell == nullptr)
                {
                    continue;
                }
                const glm::vec3 d = cell->bounds.center - entries[i];
                if (d.x * d.x + d.y * d.y + d.z * d.z < 9.9999994e-11f)
                {
                    match = id;
                }
            }
            matched[i] = match;
        }
        benchmark::DoNotOptimize(matched.data());
    }
    state.counters["cells"] = slots;
}
BENCHMARK(BM_CameraRendering2kCells_CentreMatching)->Unit(benchmark::kMicrosecond);

/// Streaming soak: 10 chunks added and 10 removed per frame at 60 frames a second while the camera
/// moves, in four windows of 60 frames. Removed cell ids wait 1 s before reuse, so cell slots grow
/// during the first second and then stay; render-group slots stay at the prototype count.
/// Reports cell slots and allocations per window. With `reserved`, `ReserveChunks` makes room for
/// the loaded chunks first, so even the first window streams without allocating.
void BM_StreamingSoak60Frames(benchmark::State& state)
{
    const bool reserved = state.range(0) != 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        StreamWorld w;
        auto chunks = w.Tiles(40, 4, 8, 16.0f); // 160 chunks
        if (reserved)
        {
            w.controller.ReserveChunks(50, static_cast<int>(chunks[0]->gridList.size()));
        }
        std::size_t next = 0;
        std::vector<std::shared_ptr<InstancingChunkData>> loaded;
        for (int i = 0; i < 40; ++i)
        {
            w.controller.AddInstancingChunkData(chunks[next]);
            loaded.push_back(chunks[next++ % chunks.size()]);
        }
        state.ResumeTiming();
        for (int window = 0; window < 4; ++window)
        {
            const std::uint64_t before = Bench::AllocationCount();
            for (int frame = 0; frame < 60; ++frame)
            {
                for (int k = 0; k < 10; ++k)
                {
                    w.controller.RemoveInstancingChunkData(loaded.front());
                    loaded.erase(loaded.begin());
                    const auto& chunk = chunks[next++ % chunks.size()];
                    w.controller.AddInstancingChunkData(chunk);
                    loaded.push_back(chunk);
                }
                w.world.host.StepFrame(Bench::BenchHost::k_FrameSeconds);
                w.world.camera.position.x = static_cast<float>(window * 60 + frame) * 2.0f;
                w.controller.Update();
                w.controller.RecalculateEnabledInstanceBoundsCullingGroup(&w.world.camera);
                w.controller.BeginCameraRendering({}, &w.world.camera, true);
                w.world.host.culling->EvaluateAll();
            }
            const std::string suffix = "@" + std::to_string((window + 1) * 60);
            state.counters["cellSlots" + suffix] = w.controller.CellSlotCount();
            state.counters["allocs/frame" + suffix] =
                static_cast<double>(Bench::AllocationCount() - before) / 60.0;
        }
        state.counters["renderSlots"] = w.controller.RenderGroupSlotCount();
    }
}
BENCHMARK(BM_StreamingSoak60Frames)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("reserved")
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

} // namespace
