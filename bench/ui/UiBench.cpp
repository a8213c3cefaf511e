// The stable-vertex mesh's per-frame upload of 16,384 quads (65,536 vertices of 24 bytes) beside a
// plain copy of the same bytes, growth from 4,096 to 65,536 slots, and the proximity job over
// 10,000 elements (1e8 pairs) on one core and on all cores through the job system; the outline
// effect on a 1,000-glyph text (6,000 vertices to 60,000) beside a plain copy of 60,000 vertices.
#include "keldra/platform/headless/Backends.h"
#include "keldra/platform/headless/HeadlessHost.h"
#include "keldra/platform/render/Render.h"
#include "keldra/ui/KDUIBaseMeshUseStableVertsList.h"
#include "keldra/ui/UiJobs.h"
#include "keldra/ui/UiWidgets.h"
#include "support/AllocCounter.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <random>

namespace
{

using namespace Keldra;
using namespace Keldra::Platform::Render;

struct LineVertex
{
    glm::vec3 Pos{0.0f};
    std::uint32_t color = 0;
    glm::vec2 uv{0.0f};
};
static_assert(sizeof(LineVertex) == 24);

/// Readable, so the headless device keeps the vertex buffer as bytes and every upload writes them.
class LineMesh : public Core::AOT::KDUIBaseMeshUseStableVertsList<LineVertex>
{
public:
    LineMesh() { SetMeshReadable(true); }
    MaterialHandle material;
    void CreateOneMeshInSubClass() override { DoCreateOneMesh(material, "Default", 0, "lines", 1.0f); }
};

struct Host
{
    Host()
    {
        Platform::HeadlessHostOptions options;
        options.console = false;
        options.recordDraws = false;
        host = Platform::CreateHeadlessHost(options);
        scope = std::make_unique<Platform::ScopedHost>(*host);
    }
    std::unique_ptr<Platform::Host> host;
    std::unique_ptr<Platform::ScopedHost> scope;
};

constexpr int k_Verts = 65536;

void FillQuads(std::vector<LineVertex>& verts, float t)
{
    for (std::size_t v = 0; v < verts.size(); ++v)
    {
        verts[v].Pos = {float(v & 255) + t, float(v >> 8), 0.0f};
        verts[v].color = 0xffffffffu;
        verts[v].uv = {float(v & 1), float((v >> 1) & 1)};
    }
}

// Baseline: one memcpy of the 16k quads' vertex bytes into a destination of the same size.
void BM_PlainCopyOfVertexBytes(benchmark::State& state)
{
    std::vector<LineVertex> source(k_Verts);
    FillQuads(source, 0.0f);
    std::vector<std::byte> target(source.size() * sizeof(LineVertex));
    for (auto _ : state)
    {
        std::memcpy(target.data(), source.data(), target.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(target.size()));
}
BENCHMARK(BM_PlainCopyOfVertexBytes)->Unit(benchmark::kMicrosecond);

// The per-frame upload of all 65,536 slots through the render facility's dynamic vertex buffer.
void BM_StableMeshUpload16kQuads(benchmark::State& state)
{
    Host host;
    LineMesh mesh;
    mesh.material = Platform::Service<IRender>().CreateMaterial("line", "Unlit/Line");
    mesh.SetVertexDescriptors(VertexLayout{{{VertexAttribute::Position, VertexFormat::Float32, 3},
                                            {VertexAttribute::Color, VertexFormat::UNorm8, 4},
                                            {VertexAttribute::UV0, VertexFormat::Float32, 2}}});
    mesh.InitMesh();
    while (mesh.VertCount() < k_Verts)
    {
        mesh.AllocateMore();
    }
    FillQuads(mesh.GetVertexDataArray(), 0.0f);
    mesh.SetVertexDataToMesh(k_Verts);
    {
        Keldra::Bench::AllocationScope allocations(state);
        for (auto _ : state)
        {
            mesh.SetVertexDataToMesh(k_Verts);
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * k_Verts *
                            static_cast<std::int64_t>(sizeof(LineVertex)));
}
BENCHMARK(BM_StableMeshUpload16kQuads)->Unit(benchmark::kMicrosecond);

// Growth from the default 4,096 slots to 65,536 (four doublings, the mesh rebuilt each time).
void BM_StableMeshGrowTo65536(benchmark::State& state)
{
    Host host;
    const MaterialHandle material = Platform::Service<IRender>().CreateMaterial("line", "Unlit/Line");
    for (auto _ : state)
    {
        state.PauseTiming();
        auto mesh = std::make_unique<LineMesh>();
        mesh->material = material;
        mesh->SetVertexDescriptors(VertexLayout{{{VertexAttribute::Position, VertexFormat::Float32, 3},
                                                 {VertexAttribute::Color, VertexFormat::UNorm8, 4},
                                                 {VertexAttribute::UV0, VertexFormat::Float32, 2}}});
        mesh->InitMesh();
        state.ResumeTiming();
        while (mesh->VertCount() < k_Verts)
        {
            mesh->AllocateMore();
        }
        state.PauseTiming();
        mesh.reset();
        host.host->Get<Platform::IScene>(); // objects are freed at the end of a frame; none runs here
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StableMeshGrowTo65536)->Unit(benchmark::kMillisecond);

struct ProximitySet
{
    explicit ProximitySet(int n)
        : pos(static_cast<std::size_t>(n)), kind(pos.size()), radius(pos.size()), result(pos.size())
    {
        std::mt19937 random(7);
        std::uniform_real_distribution<float> coord(0.0f, 500.0f);
        std::uniform_real_distribution<float> r(5.0f, 60.0f);
        const std::int32_t kinds[] = {3, 3, 4, 4, 401, 0};
        for (std::size_t i = 0; i < pos.size(); ++i)
        {
            pos[i] = {coord(random), 0.0f, coord(random)};
            kind[i] = kinds[random() % 6];
            radius[i] = r(random);
        }
    }
    Core::AOT::FindMinDistanceJob Job() { return {pos, kind, radius, result}; }
    std::vector<glm::vec3> pos;
    std::vector<std::int32_t> kind;
    std::vector<float> radius;
    std::vector<std::int32_t> result;
};

// "ns/pair" is an inverted rate over units of 1e9 pairs: the library prints it with an "s" unit,
// and its value is nanoseconds per pair.
void RunProximity(benchmark::State& state, Platform::Jobs::IJobScheduler& scheduler)
{
    const int n = static_cast<int>(state.range(0));
    ProximitySet set(n);
    const auto job = set.Job();
    for (auto _ : state)
    {
        auto handle = job.Schedule(scheduler, 64);
        handle->Complete();
        benchmark::DoNotOptimize(set.result.data());
    }
    const double pairs = double(n) * double(n);
    state.counters["ns/pair"] = benchmark::Counter(pairs * static_cast<double>(state.iterations()) * 1e-9,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["threads"] = scheduler.Concurrency();
}

// Baseline for the pair loop: the bare distance of every pair summed, with no kind or radius test.
void BM_BarePairDistances(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    ProximitySet set(n);
    for (auto _ : state)
    {
        float sum = 0.0f;
        for (int i = 0; i < n; ++i)
        {
            const glm::vec3 p = set.pos[static_cast<std::size_t>(i)];
            for (int j = 0; j < n; ++j)
            {
                const glm::vec3 d = set.pos[static_cast<std::size_t>(j)] - p;
                sum += std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    const double pairs = double(n) * double(n);
    state.counters["ns/pair"] = benchmark::Counter(pairs * static_cast<double>(state.iterations()) * 1e-9,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BarePairDistances)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_FindMinDistanceOneCore(benchmark::State& state)
{
    Host host;
    auto scheduler = Platform::Jobs::CreateJobScheduler(Platform::Jobs::JobBackend::Tbb, 1);
    RunProximity(state, *scheduler);
}
BENCHMARK(BM_FindMinDistanceOneCore)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_FindMinDistanceAllCores(benchmark::State& state)
{
    Host host;
    auto scheduler = Platform::Jobs::CreateJobScheduler(Platform::Jobs::JobBackend::Tbb, 0);
    RunProximity(state, *scheduler);
}
BENCHMARK(BM_FindMinDistanceAllCores)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

constexpr int k_GlyphVerts = 6000;

std::vector<Platform::UI::UiVertex> Glyphs()
{
    std::vector<Platform::UI::UiVertex> verts(k_GlyphVerts);
    for (std::size_t v = 0; v < verts.size(); ++v)
    {
        verts[v].position = {float(v % 600), float(v / 600), 0.0f};
        verts[v].color = {255, 255, 255, static_cast<std::uint8_t>(v)};
    }
    return verts;
}

// Baseline: copying the effect's output size (60,000 vertices) once.
void BM_PlainCopyOf60kUiVertices(benchmark::State& state)
{
    std::vector<Platform::UI::UiVertex> source(k_GlyphVerts * 10);
    std::vector<Platform::UI::UiVertex> target(source.size());
    for (auto _ : state)
    {
        std::copy(source.begin(), source.end(), target.begin());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PlainCopyOf60kUiVertices)->Unit(benchmark::kMicrosecond);

// The effect on a rebuilt 1,000-glyph text: read the stream, shadow and eight outlines, replace.
void BM_OutlineAndShadow1000Glyphs(benchmark::State& state)
{
    Host host;
    auto& effect = Platform::Service<Platform::IScene>()
                       .CreateObject("label")
                       .AddComponent<Core::AOT::OutlineAndShadowAOT>();
    const auto glyphs = Glyphs();
    Platform::UI::VertexHelper vh;
    vh.AddUIVertexTriangleStream(glyphs);
    effect.ModifyMesh(vh); // warm-up: the shared list and the helper reach their sizes
    {
        Keldra::Bench::AllocationScope allocations(state);
        for (auto _ : state)
        {
            vh.Clear();
            vh.AddUIVertexTriangleStream(glyphs);
            effect.ModifyMesh(vh);
            benchmark::DoNotOptimize(vh.Stream().data());
        }
    }
}
BENCHMARK(BM_OutlineAndShadow1000Glyphs)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
