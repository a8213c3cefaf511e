// Render facility hot paths with the counting backend: instanced draws of reused buffers and a
// reused property block; "allocs/iter" must read 0.

#include "keldra/platform/render/ShaderProperty.h"
#include "keldra/platform/render/headless/HeadlessRender.h"
#include "support/AllocCounter.h"

#include <benchmark/benchmark.h>
#include <vector>

namespace
{

using namespace Keldra::Platform::Render;

// 100k instances in 200 batches of 500, each batch with its fade block refilled.
void BM_CountingDrawBatches(benchmark::State& state)
{
    HeadlessRender render(HeadlessRenderMode::Counting);
    const MeshHandle mesh = render.CreateMesh({});
    const MaterialHandle material = render.CreateMaterial("Grass", "Nature/Grass");
    const int fadeId = ShaderPropertyId("_LODFadeValue");
    std::vector<glm::mat4> matrices(500, glm::mat4(1.0f));
    std::vector<float> fades(500, 0.5f);
    PropertyBlock block;
    block.SetFloats(fadeId, fades); // first use sizes the block's storage

    DrawInstancedCall call;
    call.mesh = mesh;
    call.material = material;
    call.matrices = matrices;
    call.count = 500;
    call.properties = &block;
    {
        Keldra::Bench::AllocationScope allocs(state);
        for (auto _ : state)
        {
            for (int batch = 0; batch < 200; ++batch)
            {
                block.Clear();
                block.SetFloats(fadeId, fades);
                render.DrawMeshInstanced(call);
            }
        }
    }
    benchmark::DoNotOptimize(render.Counters().instances);
    state.counters["draws/s"] = benchmark::Counter(200.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CountingDrawBatches)->Unit(benchmark::kMicrosecond);

// The same 100k instances with the fade values as a per-instance stream (what the instancing
// groups send): nothing is copied into a block.
void BM_CountingDrawBatchesStreams(benchmark::State& state)
{
    HeadlessRender render(HeadlessRenderMode::Counting);
    const MeshHandle mesh = render.CreateMesh({});
    const MaterialHandle material = render.CreateMaterial("Grass", "Nature/Grass");
    std::vector<glm::mat4> matrices(500, glm::mat4(1.0f));
    std::vector<float> fades(500, 0.5f);
    const InstanceStream streams[] = {InstanceStream::Floats(ShaderPropertyId("_LODFadeValue"), fades)};

    DrawInstancedCall call;
    call.mesh = mesh;
    call.material = material;
    call.matrices = matrices;
    call.count = 500;
    call.instanceStreams = streams;
    {
        Keldra::Bench::AllocationScope allocs(state);
        for (auto _ : state)
        {
            for (int batch = 0; batch < 200; ++batch)
            {
                render.DrawMeshInstanced(call);
            }
        }
    }
    benchmark::DoNotOptimize(render.Stats().instances);
    state.counters["draws/s"] = benchmark::Counter(200.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CountingDrawBatchesStreams)->Unit(benchmark::kMicrosecond);

} // namespace
