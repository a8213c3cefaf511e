// Per-frame cost of deformer stacks on a 10k-vertex box (6 faces of 41 x 41 vertices, 19,200
// triangles). The floor is one plain pass that copies the vertices into the mesh; every stack
// figure includes the write-back, normals and bounds.
#include "keldra/meshmodify/MeshModifyDeformers.h"
#include "keldra/meshmodify/MeshModifyFFD.h"
#include "keldra/meshmodify/MeshModifyMgr.h"
#include "keldra/meshmodify/MeshModifyPath.h"
#include "keldra/platform/engine/headless/HeadlessFrameLoop.h"
#include "keldra/platform/headless/HeadlessHost.h"
#include "keldra/platform/mesh/Mesh.h"
#include "support/AllocCounter.h"

#include <benchmark/benchmark.h>
#include <cmath>

namespace
{

using namespace Keldra;
using namespace Keldra::Rendering;

constexpr int k_Cells = 40; // 6 * 41 * 41 = 10,086 vertices

struct Bench
{
    Bench()
    {
        Platform::HeadlessHostOptions options;
        options.console = false;
        options.recordDraws = false;
        options.fixedDeltaTime = 1.0 / 60.0;
        host = Platform::CreateHeadlessHost(options);
        scope = std::make_unique<Platform::ScopedHost>(*host);
        root = &Platform::Scene().CreateObject("root");
        mesh = std::make_shared<Platform::Mesh>(Platform::Mesh::Box({-1, -1, -1}, {1, 1, 1}, k_Cells));
        root->AddComponent<Platform::MeshFilterComponent>(mesh);
        start = mesh->Vertices();
    }

    /// Bend + twist + transform + 2×2×2 lattice, managed.
    MeshModifyMgr& FourStages(bool caching)
    {
        mgr = &root->AddComponent<MeshModifyMgr>();
        mgr->useBeterMod = caching;
        bend = &root->AddComponent<MeshModifyBend>();
        bend->angle = 60.0f;
        bend->dirction = 20.0f;
        twist = &root->AddComponent<MeshModifyTwist>();
        twist->angle = 45.0f;
        twist->axis = Axis::y;
        xf = &root->AddComponent<MeshModifyTransform>();
        xf->scale = {1.1f, 0.9f, 1.0f};
        xf->rotation = {0.0f, 10.0f, 0.0f};
        ffd = &root->AddComponent<MeshModifyFFD2x2x2>();
        Step(); // Start, placement
        ffd->helperpoint6 += glm::vec3(0.3f, 0.2f, 0.1f);
        Step();
        return *mgr;
    }

    void Step() { Platform::HeadlessLoop(*host)->Step(); }

    std::unique_ptr<Platform::Host> host;
    std::unique_ptr<Platform::ScopedHost> scope;
    Platform::SceneObject* root = nullptr;
    std::shared_ptr<Platform::Mesh> mesh;
    std::vector<glm::vec3> start;
    MeshModifyMgr* mgr = nullptr;
    MeshModifyBend* bend = nullptr;
    MeshModifyTwist* twist = nullptr;
    MeshModifyTransform* xf = nullptr;
    MeshModifyFFD2x2x2* ffd = nullptr;
};

void SetCounters(benchmark::State& state)
{
    state.counters["vertices"] = 6.0 * (k_Cells + 1) * (k_Cells + 1);
}

/// The floor: copy the start vertices into the mesh, nothing else.
void BM_CopyPass(benchmark::State& state)
{
    Bench b;
    Keldra::Bench::AllocationScope allocs(state);
    for (auto _ : state)
    {
        b.mesh->SetVertices(b.start);
        benchmark::DoNotOptimize(b.mesh->Vertices().data());
    }
    SetCounters(state);
}

/// The floor plus normals and bounds: what the manager adds after the stack.
void BM_CopyPassWithNormals(benchmark::State& state)
{
    Bench b;
    Keldra::Bench::AllocationScope allocs(state);
    for (auto _ : state)
    {
        b.mesh->SetVertices(b.start);
        b.mesh->RecalculateNormals();
        benchmark::DoNotOptimize(b.mesh->Normals().data());
    }
    SetCounters(state);
}

/// Four stages, caching off: every stage every frame.
void BM_FourStages_NoCache(benchmark::State& state)
{
    Bench b;
    MeshModifyMgr& mgr = b.FourStages(false);
    Keldra::Bench::AllocationScope allocs(state);
    for (auto _ : state)
    {
        mgr.UpdateMesh();
        benchmark::DoNotOptimize(b.mesh->Normals().data());
    }
    SetCounters(state);
}

/// Four stages, caching on, nothing changes: only write-back and normals.
void BM_FourStages_CacheUnchanged(benchmark::State& state)
{
    Bench b;
    MeshModifyMgr& mgr = b.FourStages(true);
    Keldra::Bench::AllocationScope allocs(state);
    for (auto _ : state)
    {
        mgr.UpdateMesh();
        benchmark::DoNotOptimize(b.mesh->Normals().data());
    }
    SetCounters(state);
}

/// Four stages, caching on, the last stage's lattice moves every frame: three stages cached.
void BM_FourStages_CacheLastChanges(benchmark::State& state)
{
    Bench b;
    MeshModifyMgr& mgr = b.FourStages(true);
    Keldra::Bench::AllocationScope allocs(state);
    float phase = 0.0f;
    for (auto _ : state)
    {
        phase += 0.01f;
        b.ffd->helperpoint6.y = 1.2f + 0.1f * std::sin(phase);
        mgr.UpdateMesh();
        benchmark::DoNotOptimize(b.mesh->Normals().data());
    }
    SetCounters(state);
}

/// Four stages, caching on, the first stage's angle changes every frame: all recompute.
void BM_FourStages_CacheFirstChanges(benchmark::State& state)
{
    Bench b;
    MeshModifyMgr& mgr = b.FourStages(true);
    Keldra::Bench::AllocationScope allocs(state);
    float phase = 0.0f;
    for (auto _ : state)
    {
        phase += 0.01f;
        b.bend->angle = 60.0f + 10.0f * std::sin(phase);
        mgr.UpdateMesh();
        benchmark::DoNotOptimize(b.mesh->Normals().data());
    }
    SetCounters(state);
}

/// A 4×4×4 Bézier lattice alone (no manager, no normals).
void BM_FFDCustom4x4x4(benchmark::State& state)
{
    Bench b;
    auto& ffd = b.root->AddComponent<MeshModifyFFDCustom>();
    ffd.ffdCount = {4, 4, 4};
    const SharedVertices in = std::make_shared<const Vertices>(b.start);
    ffd.ModifyEffect(in, b.root);
    ffd.Helper(1, 2, 1)->SetLocalPosition(ffd.Helper(1, 2, 1)->LocalPosition() + glm::vec3(0.0f, 0.5f, 0.0f));
    Keldra::Bench::AllocationScope allocs(state);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(ffd.ModifyEffect(in, b.root).get());
    }
    SetCounters(state);
}

/// The mesh laid along a three-point path (no manager, no normals).
void BM_PathForm(benchmark::State& state)
{
    Bench b;
    Platform::SceneObject& lineObject = Platform::Scene().CreateObject("line");
    for (const glm::vec3& p : {glm::vec3(0, 0, -1), glm::vec3(1, 0, 0), glm::vec3(0, 1, 1)})
    {
        Platform::Scene().CreateObject("p", &lineObject).SetPosition(p);
    }
    auto& line = lineObject.AddComponent<MeshModifyLine>();
    line.RebuildCurve();
    auto& form = Platform::Scene().CreateObject("form").AddComponent<MeshModifyPathForm>();
    form.path = line.WeakAs<MeshModifyLine>();
    form.twist = 90.0f;
    form.radiuByCurve = true;
    b.Step();
    const SharedVertices in = std::make_shared<const Vertices>(b.start);
    Keldra::Bench::AllocationScope allocs(state);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(form.ModifyEffect(in, b.root).get());
    }
    SetCounters(state);
}

BENCHMARK(BM_CopyPass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyPassWithNormals)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FourStages_NoCache)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FourStages_CacheUnchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FourStages_CacheLastChanges)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FourStages_CacheFirstChanges)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FFDCustom4x4x4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PathForm)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
