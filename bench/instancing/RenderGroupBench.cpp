// Render groups: instance add/erase, the draw of 100k instances with the counting device, fade
// writes, and a steady fade loop that must allocate nothing.
#include "BenchHost.h"
#include "BenchScene.h"
#include "keldra/rendering/instancing/GPUInstancingRenderGroup.h"
#include "support/AllocCounter.h"

#include <benchmark/benchmark.h>
#include <vector>

namespace
{

using namespace Keldra;
using Rendering::GPUInstancingRenderGroup;

glm::mat4 At(float x)
{
    glm::mat4 m(1.0f);
    m[3] = glm::vec4(x, 0.0f, 0.0f, 1.0f);
    return m;
}

// One add and one swap-back erase per iteration on a level holding 10k instances.
void BM_RenderGroupAddErase(benchmark::State& state)
{
    Bench::BenchHost host;
    Bench::BenchPrototype proto(*host.render, 1);
    GPUInstancingRenderGroup group(&proto.root, state.range(0) != 0);
    const int steady = 10'000;
    for (int i = 0; i < steady; ++i)
    {
        group.AddMatrix(At(static_cast<float>(i)), 0);
    }
    unsigned index = 0;
    const glm::mat4 m = At(1.0f);
    {
        Bench::AllocationScope allocations(state);
        for (auto _ : state)
        {
            group.AddMatrix(m, 0);
            index = (index * 1664525u + 1013904223u);
            group.EraseSwapBack(static_cast<int>(index % static_cast<unsigned>(steady)), 0);
        }
    }
    state.counters["time/op"] = Bench::PerElement(2.0);
}
BENCHMARK(BM_RenderGroupAddErase)->Arg(0)->Arg(1)->ArgName("fade")->Iterations(1'000'000);

// Baseline: the same pattern on a plain vector of matrices.
void BM_VectorAddEraseBaseline(benchmark::State& state)
{
    std::vector<glm::mat4> v(10'000, At(0.0f));
    v.reserve(20'000);
    unsigned index = 0;
    const glm::mat4 m = At(1.0f);
    for (auto _ : state)
    {
        v.push_back(m);
        index = (index * 1664525u + 1013904223u);
        v[index % 10'000u] = v.back();
        v.pop_back();
        benchmark::DoNotOptimize(v.data());
    }
    state.counters["time/op"] = Bench::PerElement(2.0);
}
BENCHMARK(BM_VectorAddEraseBaseline)->Iterations(1'000'000);

// 100k instances = 200 batches x 1 mesh x 2 materials = 400 instanced draws.
void BM_RenderGroupDraw100k(benchmark::State& state)
{
    Bench::BenchHost host;
    Bench::BenchPrototype proto(*host.render, 1);
    GPUInstancingRenderGroup group(&proto.root, state.range(0) != 0);
    for (int i = 0; i < 100'000; ++i)
    {
        group.AddMatrix(At(static_cast<float>(i)), 0);
        group.UpdateLODFadeValue(i, 0.5f, 0);
    }
    Platform::Render::Camera camera;
    int drawn = group.DrawMeshInstanced(&camera); // warm-up: property blocks reach their size
    host.render->ClearRecords();
    {
        Bench::AllocationScope allocations(state);
        for (auto _ : state)
        {
            drawn = group.DrawMeshInstanced(&camera);
            benchmark::DoNotOptimize(drawn);
        }
    }
    state.counters["draws/frame"] = benchmark::Counter(
        static_cast<double>(host.render->Counters().instancedDraws), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RenderGroupDraw100k)->Arg(0)->Arg(1)->ArgName("fade")->Unit(benchmark::kMicrosecond);

// 10k fade writes per frame.
void BM_RenderGroupFadeWrites10k(benchmark::State& state)
{
    Bench::BenchHost host;
    Bench::BenchPrototype proto(*host.render, 1);
    GPUInstancingRenderGroup group(&proto.root, true);
    for (int i = 0; i < 10'000; ++i)
    {
        group.AddMatrix(At(static_cast<float>(i)), 0);
    }
    float v = 0.0f;
    for (auto _ : state)
    {
        v = v >= 1.0f ? 0.0f : v + 0.01f;
        for (int i = 0; i < 10'000; ++i)
        {
            group.UpdateLODFadeValue(i, v, 0);
        }
        benchmark::ClobberMemory();
    }
    state.counters["time/write"] = Bench::PerElement(10'000.0);
}
BENCHMARK(BM_RenderGroupFadeWrites10k)->Unit(benchmark::kMicrosecond);

// A steady fade loop: every frame 500 instances fade in at level 1 and 500 leave, the fade values
// are written and the group is drawn. Fade values cycle through the pool and blocks are reused,
// so after warm-up nothing is allocated.
void BM_RenderGroupSteadyFadeLoop(benchmark::State& state)
{
    Bench::BenchHost host;
    Bench::BenchPrototype proto(*host.render, 2);
    GPUInstancingRenderGroup group(&proto.root, true);
    Platform::Render::Camera camera;
    auto frame = [&](float v)
    {
        for (int i = 0; i < 1500; ++i)
        {
            group.AddMatrix(At(static_cast<float>(i)), 1);
        }
        for (int i = 0; i < group.InstanceCount(1); ++i)
        {
            group.UpdateLODFadeValue(i, v, 1);
        }
        group.DrawMeshInstanced(&camera);
        while (group.InstanceCount(1) > 0)
        {
            group.EraseSwapBack(0, 1);
        }
    };
    frame(0.0f); // warm-up: batches, blocks and the pool reach their size
    float v = 0.0f;
    {
        Bench::AllocationScope allocations(state);
        for (auto _ : state)
        {
            v = v >= 1.0f ? 0.0f : v + 0.05f;
            frame(v);
        }
    }
}
BENCHMARK(BM_RenderGroupSteadyFadeLoop)->Unit(benchmark::kMicrosecond);

} // namespace
