// One frame of a demo-like scene at 1280x720, drawn by the counting device (the baseline: nothing
// but Keldra's own CPU work) and by the OpenGL ES device on Mesa's software rasterizer, in the same
// run. The scene is the demo player's: grass and forest chunks streamed in and out around a camera
// flying the field's diagonal, both with two LOD levels and cross-fades, plus 300 units moving on
// circles through the dynamic controller.
//
// Every benchmark iteration is one frame of the host's frame loop, so the wall time per iteration
// is the whole frame (the GLES frame ends with glFinish, as a present waits for the frame; no
// readback). Counters, per frame in milliseconds:
//   keldra_ms   controllers, streaming, culling, batching and draw submission (the scene's hooks);
//   submit_ms   the part of keldra_ms spent in the camera-rendering calls (batching plus draws);
//   keldra_share keldra_ms / frame time;
// and per frame: draws, instances, state changes; program variants compiled by the device.
//
// The camera's round trip is 950 frames; both runs step the same 1900 frames after one untimed
// warm-up frame. llvmpipe uses LP_NUM_THREADS rasterizer threads (4 unless set).

#include "keldra/platform/Host.h"
#include "keldra/platform/culling/CullingService.h"
#include "keldra/platform/engine/FrameLoop.h"
#include "keldra/platform/engine/headless/HeadlessFrameLoop.h"
#include "keldra/platform/headless/HeadlessHost.h"
#include "keldra/platform/render/Camera.h"
#include "keldra/platform/render/Render.h"
#include "keldra/platform/render/RenderComponents.h"
#include "keldra/rendering/instancing/DynamicInstancingController.h"
#include "keldra/rendering/instancing/DynamicLoadInstancingController.h"
#include "keldra/rendering/instancing/ScenerySynth.h"
#include "support/AllocCounter.h"

#if KELDRA_BENCH_HAS_GLES
#include "keldra/platform/render/gles/GlesRender.h"
#endif

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <glm/gtc/quaternion.hpp>
#include <memory>
#include <string>
#include <vector>

namespace Keldra::Bench
{
namespace
{

namespace Render = Platform::Render;
using SteadyClock = std::chrono::steady_clock;

constexpr int k_Width = 1280;
constexpr int k_Height = 720;
constexpr float k_WorldSize = 256.0f;
constexpr int k_Tiles = 4;
// The gap between the two distances is hysteresis: a chunk 125 m away keeps whatever state it has,
// so a camera hovering near one limit does not load and unload it every frame.
constexpr float k_StreamInDistance = 110.0f;
constexpr float k_StreamOutDistance = 140.0f;
constexpr float k_CameraSpeed = 40.0f;
constexpr int k_Units = 300;
constexpr int k_Frames = 1900;

double MsSince(SteadyClock::time_point start)
{
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

/// A root with a LOD group of two levels, each one child with its own triangle mesh and material.
struct Prototype
{
    // Each level is allocated on its own because the renderer, the object, the root and the LOD
    // group keep raw pointers into it; those must hold when the vector of levels grows.
    struct Level
    {
        Render::RenderObject object;
        Render::Renderer renderer;
        Render::MeshFilter filter;
    };
    Render::RenderObject root;
    Render::LodGroup lodGroup;
    std::vector<std::unique_ptr<Level>> levels;

    Prototype(Render::IRender& render, const std::string& name, int layer)
    {
        root.name = name;
        root.layer = layer;
        for (int i = 0; i < 2; ++i)
        {
            auto level = std::make_unique<Level>();
            level->object.name = name + "_LOD" + std::to_string(i);
            level->object.layer = layer;
            Render::MeshDesc desc;
            desc.name = level->object.name;
            desc.vertices = {{-0.5f, 0.0f, 0.0f}, {0.5f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}};
            desc.subMeshes.push_back({{0, 1, 2}, false, {}});
            const Render::MaterialHandle material = render.CreateMaterial(level->object.name, "Lit");
            // Instancing is switched on here for every material, before the prototype is handed to
            // a controller.
            render.SetInstancing(material, true);
            level->filter.sharedMesh = render.CreateMesh(std::move(desc));
            level->renderer.name = level->object.name;
            level->renderer.owner = &level->object;
            level->renderer.sharedMaterials = {material};
            level->object.renderer = &level->renderer;
            level->object.meshFilter = &level->filter;
            root.AddChild(level->object);
            Render::LodLevel lod;
            lod.renderers.push_back(&level->renderer);
            lodGroup.lods.push_back(lod);
            // The move comes last because it leaves the local pointer null. The level itself stays
            // where it is, so the addresses taken above remain valid.
            levels.push_back(std::move(level));
        }
        root.lodGroup = &lodGroup;
    }
};

// Xorshift generator with a fixed start, so a given seed yields the same sequence in every run.
// The state must not be zero, since shifts and xors would keep it there; an even seed such as 42
// gives an even product plus 1, which is odd and so non-zero.
class Random
{
public:
    explicit Random(std::uint64_t seed) : m_State(seed * 0x9E3779B97F4A7C15ull + 1) {}
    float Range(float low, float high)
    {
        m_State ^= m_State << 13;
        m_State ^= m_State >> 7;
        m_State ^= m_State << 17;
        // The top 24 bits fit a float exactly, and dividing them by 2^24 gives a fraction below 1.
        // With top bits of 2^23 the fraction is 0.5, so a range of 2 to 12 yields 7.
        return low + (high - low) * static_cast<float>(m_State >> 40) / static_cast<float>(1ull << 24);
    }

private:
    std::uint64_t m_State;
};

/// The scene, run by the host's frame loop through callbacks of the update, late-update and
/// end-of-frame phases.
class DemoScene
{
public:
    // Builds everything before registering the callbacks, so no phase can run on a half-built
    // scene. Layer names are set before the prototypes look them up, and the camera is placed
    // before the scenery controller is enabled with it.
    explicit DemoScene(Platform::Host& host)
        : m_Render(host.Get<Render::IRender>()), m_Loop(host.Get<Platform::IFrameLoop>()),
          m_Culling(host.Get<Platform::Culling::ICullingService>())
    {
        m_Camera.name = "BenchCamera";
        m_Camera.farClipPlane = 400.0f;
        m_Render.SetMainCamera(&m_Camera);
        for (const auto& [layer, name] :
             {std::pair{8, "Foliage"}, std::pair{9, "TreeTrunk"}, std::pair{10, "Grass"}})
        {
            m_Render.SetLayerName(layer, name);
        }
        m_Grass = std::make_unique<Prototype>(m_Render, "Grass", m_Render.LayerByName("Grass"));
        m_Tree = std::make_unique<Prototype>(m_Render, "Tree", m_Render.LayerByName("TreeTrunk"));
        m_Walker = std::make_unique<Prototype>(m_Render, "Walker", 0);
        m_Cart = std::make_unique<Prototype>(m_Render, "Cart", 0);
        PlaceCamera();
        BuildScenery();
        BuildUnits();
        // The scene evaluates culling itself in its end-of-frame callback, which puts that cost
        // under the keldraMs timer.
        m_Culling.DetachFromFrameLoop();
        m_Callbacks[0] = m_Loop.AddFrameCallback(Platform::FramePhase::Update, [this] { Update(); });
        m_Callbacks[1] = m_Loop.AddFrameCallback(Platform::FramePhase::LateUpdate, [this] { LateUpdate(); });
        m_Callbacks[2] = m_Loop.AddFrameCallback(Platform::FramePhase::EndOfFrame, [this] { EndOfFrame(); });
    }
    ~DemoScene()
    {
        // The callbacks capture this, so they go first. The controllers follow while the
        // prototypes and the camera they were given still exist, and the render service then drops
        // its pointer to the camera, which dies with the scene.
        for (const Platform::FrameCallbackId id : m_Callbacks)
        {
            m_Loop.RemoveFrameCallback(id);
        }
        m_Units.reset();
        m_Scenery.reset();
        m_Render.SetMainCamera(nullptr);
    }
    DemoScene(const DemoScene&) = delete;
    DemoScene& operator=(const DemoScene&) = delete;

    // Running totals in milliseconds. All three phases add to keldraMs, while submitMs receives
    // only the late-update part, which is therefore contained in keldraMs. The caller zeroes both
    // after warm-up but leaves the frame number alone, because it also drives the camera and the
    // units.
    double keldraMs = 0.0;
    double submitMs = 0.0;
    std::uint64_t frames = 0;

private:
    // One moving unit, walker or cart alike: the circle it follows on the ground plane, and the
    // controller's instance id, which is -1 until the instance is created. Speed is in radians per
    // second and phase is the angle at frame 0.
    struct Walker
    {
        int id = -1;
        glm::vec2 centre{0.0f};
        float radius = 1.0f;
        float speed = 1.0f;
        float phase = 0.0f;
    };
    struct Chunk
    {
        std::shared_ptr<Rendering::InstancingChunkData> data;
        glm::vec2 centre{0.0f};
        // Mirrors whether the data is currently added to the scenery controller, so each add is
        // paired with at most one remove.
        bool loaded = false;
    };

    // Makes grass and forest tiles of 256 / 4 = 64 m a side and keeps them all as chunks, none of
    // them loaded yet; Update decides which ones the controller holds.
    void BuildScenery()
    {
        const float tile = k_WorldSize / static_cast<float>(k_Tiles);
        Rendering::SceneryParams grass;
        grass.kind = Rendering::SceneryKind::GrassField;
        grass.name = "grass";
        grass.prototypes = {&m_Grass->root};
        grass.size = glm::vec2(tile);
        grass.gridSpacing = 8.0f;
        grass.unitsPerGrid = 16;
        grass.seed = 7;
        Rendering::SceneryParams forest;
        forest.kind = Rendering::SceneryKind::Forest;
        forest.name = "forest";
        forest.prototypes = {&m_Tree->root};
        forest.size = glm::vec2(tile);
        forest.count = 60;
        forest.seed = 11;
        for (const Rendering::SceneryParams* params : {&grass, &forest})
        {
            for (auto& data : Rendering::MakeSceneryTiles(*params, k_Tiles, k_Tiles, tile))
            {
                Chunk chunk;
                for (const auto& grid : data->gridList)
                {
                    chunk.centre += glm::vec2(grid.position.x, grid.position.z);
                }
                // The centre is the mean grid position on the ground plane. A tile without grids
                // keeps (0, 0) instead of dividing by zero.
                if (!data->gridList.empty())
                {
                    chunk.centre /= static_cast<float>(data->gridList.size());
                }
                // Moved only after the grids have been read, since the centre is computed from the
                // same data.
                chunk.data = std::move(data);
                m_Chunks.push_back(std::move(chunk));
            }
        }
        m_Scenery = std::make_unique<Rendering::DynamicLoadInstancingController>();
        const float distances[] = {40.0f, 90.0f};
        m_Scenery->SetLODDistance(distances);
        m_Scenery->Enable(&m_Camera);
    }

    // Registers the two prototypes as render groups first, because creating an instance needs its
    // group's id. The fixed seed gives both devices the same units on the same circles.
    void BuildUnits()
    {
        m_Units = std::make_unique<Rendering::DynamicInstancingController>();
        m_Units->Init();
        m_Units->Enable();
        const int walker = m_Units->AddInstanceRenderGroup(&m_Walker->root, 1.0f, glm::vec3(0.0f, 1.0f, 0.0f),
                                                           std::vector<float>{30.0f, 80.0f}, 0.3f);
        const int cart = m_Units->AddInstanceRenderGroup(&m_Cart->root, 2.0f, glm::vec3(0.0f, 1.0f, 0.0f),
                                                         std::vector<float>{40.0f, 120.0f}, 0.3f);
        Random random(42);
        for (int i = 0; i < k_Units; ++i)
        {
            Walker w;
            w.centre = glm::vec2(random.Range(0.0f, k_WorldSize), random.Range(0.0f, k_WorldSize));
            w.radius = random.Range(2.0f, 12.0f);
            w.speed = random.Range(0.2f, 1.5f);
            w.phase = random.Range(0.0f, 6.2831853f);
            // Every fourth unit is a cart, so 300 units make 75 carts and 225 walkers. The
            // position given here is the circle's point at angle 0; Update replaces it with the
            // point for the unit's own phase.
            w.id = m_Units->CreateInstance(i % 4 == 0 ? cart : walker,
                                           glm::vec3(w.centre.x + w.radius, 0.0f, w.centre.y),
                                           glm::quat(1.0f, 0.0f, 0.0f, 0.0f), glm::vec3(1.0f));
            m_Walkers.push_back(w);
        }
    }

    /// The demo's flight: the field's diagonal at 12 m, looking ahead and 15 degrees down, turning
    /// back at either end.
    void PlaceCamera()
    {
        const glm::vec3 from(16.0f, 12.0f, 16.0f);
        const glm::vec3 to(k_WorldSize - 16.0f, 12.0f, k_WorldSize - 16.0f);
        const float length = glm::length(to - from);
        // The pose comes from the frame number, not from a clock, so a slow device sees the same
        // views as a fast one. Distance wraps at twice the path length and the second half is
        // mirrored. The path is about 316.8 m long: frame 600 gives 400 m, which is past the far
        // end, so the camera is on its way back at 633.6 - 400 = 233.6 m from the start.
        float along = std::fmod(static_cast<float>(frames) * k_CameraSpeed / 60.0f, 2.0f * length);
        const bool back = along > length;
        along = back ? 2.0f * length - along : along;
        m_Camera.position = from + (to - from) * (along / length);
        const glm::vec3 heading = back ? from - to : to - from;
        // Pitch is applied first and yaw second, so the tilt stays about the camera's own sideways
        // axis. The yaw is measured from +Z, giving 45 degrees on the way out and -135 on the way
        // back; a positive angle about X tips +Z downwards.
        m_Camera.rotation = glm::angleAxis(std::atan2(heading.x, heading.z), glm::vec3(0.0f, 1.0f, 0.0f)) *
                            glm::angleAxis(glm::radians(15.0f), glm::vec3(1.0f, 0.0f, 0.0f));
    }

    // Moves the camera first, because streaming and the culling bounds below depend on its
    // position. Unit positions are written before their controller updates, and chunks are added
    // or removed before the scenery controller does, so each update works on this frame's data.
    void Update()
    {
        const auto start = SteadyClock::now();
        PlaceCamera();
        const float seconds = static_cast<float>(frames) / 60.0f;
        for (const Walker& w : m_Walkers)
        {
            // Angle at the frame's simulated time of 1/60 s per frame: phase 1 and speed 0.5 at
            // frame 60 give 1.5 radians. Computing it afresh from the frame number avoids
            // accumulating rounding errors.
            const float a = w.phase + w.speed * seconds;
            m_Units->SetPosition(w.id, glm::vec3(w.centre.x + w.radius * std::cos(a), 0.0f,
                                                 w.centre.y + w.radius * std::sin(a)));
        }
        m_Units->Update();
        const glm::vec2 camera(m_Camera.position.x, m_Camera.position.z);
        for (Chunk& c : m_Chunks)
        {
            // Measured on the ground plane to the chunk's centre, so the camera's height of 12 m
            // plays no part.
            const float distance = glm::length(c.centre - camera);
            if (!c.loaded && distance < k_StreamInDistance)
            {
                m_Scenery->AddInstancingChunkData(c.data);
                c.loaded = true;
            }
            else if (c.loaded && distance > k_StreamOutDistance)
            {
                m_Scenery->RemoveInstancingChunkData(c.data);
                c.loaded = false;
            }
        }
        m_Scenery->Update();
        m_Scenery->RecalculateEnabledInstanceBoundsCullingGroup(&m_Camera);
        keldraMs += MsSince(start);
    }

    // Submits both controllers' draws for the camera pose that Update set. The interval is
    // measured once and added to both totals, so the submit time is an exact part of keldraMs.
    void LateUpdate()
    {
        const auto start = SteadyClock::now();
        const Rendering::RenderContext context{&m_Render};
        m_Units->BeginCameraRendering(context, &m_Camera, true);
        m_Scenery->BeginCameraRendering(context, &m_Camera, true);
        const double ms = MsSince(start);
        submitMs += ms;
        keldraMs += ms;
    }

    void EndOfFrame()
    {
        const auto start = SteadyClock::now();
        m_Culling.EvaluateAll();
        keldraMs += MsSince(start);
        // Advanced last, so that all phases of one step share a frame number. It also counts
        // completed steps, which the caller uses as the divisor for its averages.
        ++frames;
    }

    // References into the host, which must outlive the scene; the destructor still calls through
    // them.
    Render::IRender& m_Render;
    Platform::IFrameLoop& m_Loop;
    Platform::Culling::ICullingService& m_Culling;
    Render::Camera m_Camera;
    // Declared before the controllers, so these are destroyed after them: the controllers were
    // given pointers to the prototypes' roots.
    std::unique_ptr<Prototype> m_Grass, m_Tree, m_Walker, m_Cart;
    std::vector<Chunk> m_Chunks;
    std::vector<Walker> m_Walkers;
    std::unique_ptr<Rendering::DynamicLoadInstancingController> m_Scenery;
    std::unique_ptr<Rendering::DynamicInstancingController> m_Units;
    Platform::FrameCallbackId m_Callbacks[3] = {};
};

// Runs one benchmark on a host of its own: installs the requested render backend, steps one
// warm-up frame, times the loop, then turns the scene's totals and the device's statistics into
// counters.
void RunDemoFrames(benchmark::State& state, Platform::Backend backend)
{
    Platform::HeadlessHostOptions options;
    options.console = false;
    options.fixedDeltaTime = 1.0 / 60.0;
    options.screen.width = k_Width;
    options.screen.height = k_Height;
    options.backends = {backend};
    auto host = Platform::CreateHeadlessHost(options);
    const Platform::ScopedHost scope(*host);
    Render::IRender* render = host->Find<Render::IRender>();
    // Accepts only the requested kind of device: pixels must be drawn exactly when GLES was asked
    // for. If GLES was requested but the device present draws none, false differs from true and
    // the benchmark is skipped, rather than reporting another device's numbers under its name.
    if (render == nullptr || render->Caps().drawsPixels != (backend == Platform::Backend::RenderGles))
    {
        state.SkipWithError("the backend could not be installed");
        return;
    }
    Platform::HeadlessFrameLoop& loop = *Platform::HeadlessLoop(*host);
    {
        DemoScene scene(*host);
        loop.Step(); // untimed: chunk loads of the start position, first program compiles
        // Drops the warm-up frame's time, which would otherwise be averaged into the timed frames.
        scene.keldraMs = 0.0;
        scene.submitMs = 0.0;
        // The device's statistics keep running from the warm-up on, so the timed frames are
        // obtained as a difference from this snapshot; the frame number is handled the same way.
        const Render::RenderStats before = render->Stats();
        const std::uint64_t framesBefore = scene.frames;
        const auto start = SteadyClock::now();
        {
            // Confined to this block so that allocations are counted for the stepping alone, not
            // for filling the counters below.
            const AllocationScope allocations(state);
            for (auto _ : state)
            {
                loop.Step();
            }
        }
        const double wallMs = MsSince(start);
        const Render::RenderStats drawn = render->Stats() - before;
        const auto n = static_cast<double>(scene.frames - framesBefore);
        // Divides by the frames actually completed. The counters carry no rate or averaging flags,
        // so the library reports these values as they are.
        auto perFrame = [n](double value) { return benchmark::Counter(value / n); };
        state.counters["frame_ms"] = perFrame(wallMs);
        state.counters["keldra_ms"] = perFrame(scene.keldraMs);
        state.counters["submit_ms"] = perFrame(scene.submitMs);
        // A ratio of two totals, which needs no division by frames: 1900 ms out of 9500 ms gives
        // 0.2.
        state.counters["keldra_share"] = benchmark::Counter(scene.keldraMs / wallMs);
        state.counters["draws"] = perFrame(static_cast<double>(drawn.Draws()));
        state.counters["instances"] = perFrame(static_cast<double>(drawn.instances));
        state.counters["state_changes"] = perFrame(static_cast<double>(drawn.stateChanges));
        // Taken from the full statistics, not the difference, because the first compiles happen in
        // the untimed warm-up frame and would be missing.
        state.counters["variants"] = benchmark::Counter(static_cast<double>(render->Stats().shaderVariants));
#if KELDRA_BENCH_HAS_GLES
        // The cast yields null for the counting device, so this counter appears only in the GLES
        // run.
        if (auto* gles = dynamic_cast<Render::GlesRender*>(render))
        {
            state.counters["programs"] = benchmark::Counter(gles->DeviceStats().programsCompiled);
        }
#endif
    }
}

void BM_DemoFrame_Counting(benchmark::State& state)
{
    RunDemoFrames(state, Platform::Backend::RenderCounting);
}
// The fixed iteration count makes both benchmarks fly the same path. Real time is used because CPU
// time of the main thread would leave out work done on rasterizer threads.
BENCHMARK(BM_DemoFrame_Counting)->Iterations(k_Frames)->Unit(benchmark::kMillisecond)->UseRealTime();

#if KELDRA_BENCH_HAS_GLES
// The variable is set before the host, and with it the device, is created. The last argument of 0
// keeps a value already present in the environment.
void BM_DemoFrame_Gles(benchmark::State& state)
{
    // The rasterizer's threads, read when the first context is made.
    setenv("LP_NUM_THREADS", "4", 0);
    RunDemoFrames(state, Platform::Backend::RenderGles);
}
BENCHMARK(BM_DemoFrame_Gles)->Iterations(k_Frames)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

} // namespace
} // namespace Keldra::Bench
