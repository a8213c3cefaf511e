// The instancing step of the demo game: generated grass and forest chunks written to and loaded
// back from chunk-data files and streamed in and out around the camera, a few hundred dynamic units
// moving around, and a camera flying through it all for the frame count, with the culling service,
// the job system (frustum job) and the render facility.
#include "DemoSteps.h"

// The step needs the instancing controllers; without them it reports itself skipped.
#if __has_include("keldra/rendering/instancing/DynamicInstancingController.h")
#if __has_include("keldra/rendering/instancing/ScenerySynth.h")
#if __has_include("keldra/rendering/instancing/InstancingChunkDataFile.h")
#define KELDRA_DEMO_HAS_INSTANCING 1
#endif
#endif
#endif

#if KELDRA_DEMO_HAS_INSTANCING

#include "keldra/platform/clock/Clock.h"
#include "keldra/platform/culling/CullingService.h"
#include "keldra/platform/engine/FrameLoop.h"
#include "keldra/platform/engine/Log.h"
#include "keldra/platform/render/Camera.h"
#include "keldra/platform/render/Render.h"
#include "keldra/platform/render/RenderComponents.h"
#include "keldra/platform/scene/Scene.h"
#include "keldra/rendering/instancing/DynamicInstancingController.h"
#if __has_include("keldra/rendering/instancing/DynamicLoadInstancingController.h")
#include "keldra/rendering/instancing/DynamicLoadInstancingController.h"
// Without this macro the chunks are still generated, saved and read back, but no controller
// streams or draws them; only the dynamic units then move and render.
#define KELDRA_DEMO_HAS_STREAMING 1
#endif
#include "keldra/rendering/instancing/InstancingChunkDataFile.h"
#include "keldra/rendering/instancing/ScenerySynth.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <glm/gtc/quaternion.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Keldra::Demo
{
namespace
{

namespace Render = Platform::Render;

// The field is a square of this side in x and z. Divided by `k_Tiles` it gives 256 / 4 = 64 m
// tiles, so each scenery kind is asked for 4 x 4 = 16 of them.
constexpr float k_WorldSize = 256.0f;
constexpr int k_Tiles = 4;
/// Chunks stream in when their centre comes this close to the camera (x/z), and out beyond the
/// second distance.
constexpr float k_StreamInDistance = 110.0f;
// Must stay above `k_StreamInDistance`. The 30 m between them is hysteresis: a chunk at 120 m
// keeps whatever state it has, so a camera near a border does not add and remove it over and over.
constexpr float k_StreamOutDistance = 140.0f;
/// Metres per second of engine time (one frame is 1/60 s); slow enough that a LOD cross-fade
/// (0.3 s) ends before the camera crosses another distance band.
constexpr float k_CameraSpeed = 40.0f;

/// Steady time of the host's clock.
std::chrono::nanoseconds Now()
{
    return Platform::Clock().Steady();
}

double MsSince(std::chrono::nanoseconds start)
{
    return std::chrono::duration<double, std::milli>(Now() - start).count();
}

/// A source object: a root with a LOD group of `levels` levels, each one child with its own mesh
/// and material.
struct DemoPrototype
{
    // The three parts of a level point at each other, and the LOD group points at the renderer, so
    // a `Level` must keep its address once built.
    struct Level
    {
        Render::RenderObject object;
        Render::Renderer renderer;
        Render::MeshFilter filter;
    };
    Render::RenderObject root;
    Render::LodGroup lodGroup;
    // Held by pointer so that growing the vector does not move a level the root and the LOD group
    // already refer to.
    std::vector<std::unique_ptr<Level>> levels;
    std::vector<Render::MeshHandle> meshes;
    std::vector<Render::MaterialHandle> materials;

    // Builds each level as a child of the root with a one-triangle mesh, 1 m wide and 1 m high,
    // and a material of its own. The root, its children and the LOD group refer to each other by
    // address, so a prototype must not be copied or moved afterwards; the owners hold it through
    // `unique_ptr`.
    DemoPrototype(Render::IRender& render, const std::string& name, int levelCount, int layer = 0)
    {
        root.name = name;
        root.layer = layer;
        for (int i = 0; i < levelCount; ++i)
        {
            auto level = std::make_unique<Level>();
            level->object.name = name + "_LOD" + std::to_string(i);
            level->object.layer = layer;
            Render::MeshDesc desc;
            desc.name = level->object.name;
            desc.vertices = {{-0.5f, 0.0f, 0.0f}, {0.5f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}};
            Render::SubMeshDesc sub;
            sub.indices = {0, 1, 2};
            desc.subMeshes.push_back(sub);
            const Render::MeshHandle mesh = render.CreateMesh(std::move(desc));
            const Render::MaterialHandle material = render.CreateMaterial(level->object.name, "Lit");
            // The levels are meant for instanced draws, so the flag is set on the material before
            // any controller sees the prototype.
            render.SetInstancing(material, true);
            level->filter.sharedMesh = mesh;
            level->renderer.name = level->object.name;
            level->renderer.owner = &level->object;
            level->renderer.sharedMaterials = {material};
            level->object.renderer = &level->renderer;
            level->object.meshFilter = &level->filter;
            root.AddChild(level->object);
            Render::LodLevel lod;
            lod.renderers.push_back(&level->renderer);
            lodGroup.lods.push_back(lod);
            meshes.push_back(mesh);
            materials.push_back(material);
            levels.push_back(std::move(level));
        }
        root.lodGroup = &lodGroup;
    }

    // Gives the meshes and materials back to the renderer. The lists are emptied, so a second call
    // destroys nothing twice. Call it only after the controllers that draw this prototype are
    // gone.
    void Release(Render::IRender& render)
    {
        for (const Render::MeshHandle mesh : meshes)
        {
            render.DestroyMesh(mesh);
        }
        for (const Render::MaterialHandle material : materials)
        {
            render.DestroyMaterial(material);
        }
        meshes.clear();
        materials.clear();
    }
};

/// Small deterministic generator for unit placement.
class Random
{
public:
    // An xorshift state of zero would stay zero for good. The added 1 keeps seed 0 usable, which
    // would otherwise produce exactly that state.
    explicit Random(std::uint64_t seed) : m_State(seed * 0x9E3779B97F4A7C15ull + 1) {}
    // One xorshift step, then the top 24 bits scaled by 2^24. A float holds 24-bit integers
    // exactly, so the result lies in [0, 1) and does not round up to 1.
    float Next01()
    {
        m_State ^= m_State << 13;
        m_State ^= m_State >> 7;
        m_State ^= m_State << 17;
        return static_cast<float>(m_State >> 40) / static_cast<float>(1ull << 24);
    }
    float Range(float low, float high) { return low + (high - low) * Next01(); }

private:
    std::uint64_t m_State;
};

// One unit on a circular path around `centre`. Its place is computed from the elapsed engine time
// and these constants, so nothing here changes after `BuildUnits`.
struct Walker
{
    // The number the dynamic controller gave the instance; negative means there is none.
    int id = -1;
    glm::vec2 centre{0.0f};
    float radius = 1.0f;
    float speed = 1.0f; // radians per second
    float phase = 0.0f;
};

// A chunk read back from its file. `centre` is the mean x/z of its grid positions, and `loaded`
// mirrors whether the streaming controller currently has the chunk.
struct StreamedChunk
{
    std::shared_ptr<Rendering::InstancingChunkData> chunk;
    glm::vec2 centre{0.0f};
    bool loaded = false;
};

class InstancingScene;
// Not an owner: the component belongs to the scene object it was added to. `OnDestroy` and
// `StopInstancingStep` clear it so that it does not outlive the component.
InstancingScene* g_Scene = nullptr;

// Runs the flight one frame at a time. `Update` moves camera and units, streams chunks and
// schedules the frustum job, `LateUpdate` draws, and `EndOfFrame` evaluates culling and stores the
// frame's record. All three share `m_Frame` and do nothing once the result is no longer `Running`;
// `Close` undoes what `Start` set up.
class InstancingScene final : public Platform::Component
{
public:
    InstancingScene(const DemoSettings& settings, InstancingResult& result)
        : m_Frames(settings.frames), m_UnitCount(settings.dynamicUnits),
          m_SceneryInstances(settings.sceneryInstances), m_SceneryDirectory(settings.sceneryDirectory),
          m_Result(result)
    {
    }

    // Takes down everything `Start` set up and may be called repeatedly: `Fail`, `OnDestroy` and
    // `StopInstancingStep` all come here. The order matters: first the callback, then the
    // controllers, then the chunks and prototypes they were given.
    void Close()
    {
        if (!m_Open)
        {
            return;
        }
        m_Open = false;
        if (m_EndOfFrame != 0)
        {
            // The callback captures `this`, so it has to go before the members it uses.
            Platform::Service<Platform::IFrameLoop>().RemoveFrameCallback(m_EndOfFrame);
            m_EndOfFrame = 0;
        }
        // The controllers were given pointers to the prototype roots, so they are dropped before
        // the meshes and materials of those prototypes are destroyed.
        m_Controller.reset();
#if KELDRA_DEMO_HAS_STREAMING
        m_Scenery.reset(); // waits for a running frustum job
#endif
        m_Chunks.clear();
        Render::IRender& render = Platform::Service<Render::IRender>();
        for (auto* prototype : {m_Grass.get(), m_Tree.get(), m_Walker.get(), m_Cart.get()})
        {
            if (prototype != nullptr)
            {
                prototype->Release(render);
            }
        }
        // The renderer holds the address of a member here, which would dangle after this
        // component. A main camera that someone else has set meanwhile is left alone.
        if (render.MainCamera() == &m_Camera)
        {
            render.SetMainCamera(nullptr);
        }
        // Give the engine's culling pass back to the frame loop.
        if (auto* culling = Platform::Host::Current().Find<Platform::Culling::ICullingService>())
        {
            if (auto loop = Platform::Host::Current().Share<Platform::IFrameLoop>())
            {
                culling->AttachToFrameLoop(loop);
            }
        }
        // A finished flight is already `Done` or `Failed`, and `Fail` sets its state before
        // closing, so only an interrupted flight is still `Running` here.
        if (m_Result.state == StepState::Running)
        {
            m_Result.state = StepState::Failed;
            m_Result.detail = "stopped after " + std::to_string(m_Result.frames.size()) + " of " +
                              std::to_string(m_Frames) + " frames";
        }
    }

protected:
    void Start() override
    {
        m_Result.state = StepState::Running;
        auto* render = Platform::Host::Current().Find<Render::IRender>();
        auto* culling = Platform::Host::Current().Find<Platform::Culling::ICullingService>();
        if (render == nullptr || culling == nullptr)
        {
            // `m_Open` is still false, so the `Close` inside `Fail` returns at once: nothing has
            // been set up yet.
            Fail("the host has no render facility or culling service");
            return;
        }
        // Set before the first change to the renderer, so that a failure further down is cleaned
        // up by `Close`.
        m_Open = true;
        m_Render = render;
        // The per-frame records are the only growth of a frame: room for them up front.
        m_Result.frames.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(m_Frames, k_ReservedFrames)));
        m_Camera.name = "DemoCamera";
        m_Camera.farClipPlane = 400.0f;
        render->SetMainCamera(&m_Camera);
        // Puts the camera at its first position before `BuildScenery` hands it to the streaming
        // controller.
        PlaceCamera(0);

        // The layers the chunk-loaded controller culls by name.
        for (const auto& [layer, name] :
             {std::pair{8, "Foliage"}, std::pair{9, "TreeTrunk"}, std::pair{10, "Grass"}})
        {
            // A layer is named only when no layer has that name yet. The prototypes then ask for
            // their layer by name, so an existing one with another number is used as it is.
            if (render->LayerByName(name) < 0)
            {
                render->SetLayerName(layer, name);
            }
        }
        m_Grass = std::make_unique<DemoPrototype>(*render, "Grass", 2, render->LayerByName("Grass"));
        m_Tree = std::make_unique<DemoPrototype>(*render, "Tree", 2, render->LayerByName("TreeTrunk"));
        m_Walker = std::make_unique<DemoPrototype>(*render, "Walker", 2);
        m_Cart = std::make_unique<DemoPrototype>(*render, "Cart", 2);
        // On false, `BuildScenery` and `BuildUnits` have already called `Fail`, which closed the
        // scene. Returning here keeps a culling service from being detached and a callback from
        // being registered after that.
        if (!BuildScenery())
        {
            return;
        }
        if (!BuildUnits())
        {
            return;
        }
        // The culling pass runs after drawing, here, so its cost can be measured.
        culling->DetachFromFrameLoop();
        // Registered last, when everything the callback touches exists. Until then the id stays 0,
        // which `Close` reads as no callback.
        m_EndOfFrame = Platform::Service<Platform::IFrameLoop>().AddFrameCallback(
            Platform::FramePhase::EndOfFrame, [this] { EndOfFrame(); });
    }

    void Update() override
    {
        if (!m_Open || m_Result.state != StepState::Running)
        {
            return;
        }
        // The number of stored records is the index of the current frame. Time comes from it at
        // 1/60 s a frame, not from the clock, so a slow run flies the same path as a fast one:
        // frame 90 is always 1.5 s and 60 m along.
        PlaceCamera(m_Result.frames.size());
        const float seconds = static_cast<float>(m_Result.frames.size()) / 60.0f;
        const auto start = Now();
        std::uint64_t allocations = DemoScenario::AllocationCount();
        for (const Walker& w : m_Walkers)
        {
            // The angle is taken from the total time instead of being added up per frame, so the
            // circles gather no rounding drift.
            const float a = w.phase + w.speed * seconds;
            m_Controller->SetPosition(w.id, glm::vec3(w.centre.x + w.radius * std::cos(a), 0.0f,
                                                      w.centre.y + w.radius * std::sin(a)));
        }
        m_Controller->Update();
#if KELDRA_DEMO_HAS_STREAMING
        // Streaming comes before the controller's own update, so a chunk added in this frame is
        // already there when the controller updates.
        Stream();
        m_Scenery->Update();
#endif
        // The record is filled in three methods, so it is cleared once here, after the timed work
        // and before the first value goes in.
        m_Frame = InstancingFrame{};
        m_Frame.updateMs = MsSince(start);
        FrameCost& cost = DemoScenario::CurrentFrameCost();
        cost.scenery += m_Frame.updateMs;
        cost.AddAllocations(FrameStage::Scenery, allocations);
#if KELDRA_DEMO_HAS_STREAMING
        // The frustum job over the cells runs on the job system until the camera's rendering.
        const auto schedule = Now();
        // The baseline is read again so that allocations made while scheduling are charged to
        // culling and not to the scenery work above.
        allocations = DemoScenario::AllocationCount();
        m_Scenery->RecalculateEnabledInstanceBoundsCullingGroup(&m_Camera);
        // This is the time spent scheduling on the calling thread, not the running time of the
        // job.
        m_Frame.cullingMs = MsSince(schedule);
        cost.culling += m_Frame.cullingMs;
        cost.AddAllocations(FrameStage::Culling, allocations);
#endif
    }

    void LateUpdate() override
    {
        if (!m_Open || m_Result.state != StepState::Running)
        {
            return;
        }
        // The renderer's counters are read before and after the two draw calls. The difference
        // holds only this step's draws, whatever else has been drawn before.
        const Render::RenderStats before = m_Render->Stats();
        const auto start = Now();
        const std::uint64_t allocations = DemoScenario::AllocationCount();
        const Rendering::RenderContext context{&Platform::Service<Render::IRender>()};
        m_Controller->BeginCameraRendering(context, &m_Camera, true);
#if KELDRA_DEMO_HAS_STREAMING
        m_Scenery->BeginCameraRendering(context, &m_Camera, true);
        // Read after `BeginCameraRendering`, which is where the frustum job started in `Update`
        // has to be finished.
        m_Frame.visibleCells = static_cast<int>(m_Scenery->EnabledCells().size());
        m_Frame.sceneryInstances = m_Scenery->InstanceCount();
#endif
        m_Frame.drawMs = MsSince(start);
        DemoScenario::CurrentFrameCost().scenery += m_Frame.drawMs;
        DemoScenario::CurrentFrameCost().AddAllocations(FrameStage::Scenery, allocations);
        const Render::RenderStats drawn = m_Render->Stats() - before;
        m_Frame.drawCalls = drawn.instancedDraws;
        m_Frame.instances = drawn.instances;
        m_Frame.visibleUnits = m_Controller->InstanceCount();
    }

    void OnDestroy() override
    {
        Close();
        // `StopInstancingStep` may already have cleared the pointer, or a newer scene may have
        // taken its place; only this scene's own entry is removed.
        if (g_Scene == this)
        {
            g_Scene = nullptr;
        }
    }

private:
    // Closes the frame: evaluates the culling groups, stores the record and, after the last frame,
    // checks the controllers' books. Storing the record also advances the frame index that
    // `Update` reads next.
    void EndOfFrame()
    {
        if (!m_Open || m_Result.state != StepState::Running)
        {
            return;
        }
        const auto start = Now();
        const std::uint64_t allocations = DemoScenario::AllocationCount();
        Platform::Service<Platform::Culling::ICullingService>().EvaluateAll();
        const double evaluate = MsSince(start);
        // Added, not assigned, because `Update` has already put the scheduling time of the frustum
        // job in here.
        m_Frame.cullingMs += evaluate;
        DemoScenario::CurrentFrameCost().culling += evaluate;
        DemoScenario::CurrentFrameCost().AddAllocations(FrameStage::Culling, allocations);
        m_Result.frames.push_back(m_Frame);
        // Once enough records exist the state leaves `Running`, which stops all three per-frame
        // methods. The controllers stay alive until `Close`.
        if (m_Result.frames.size() >= m_Frames)
        {
            m_Result.bookkeeping = m_Controller->ValidateBookkeeping();
#if KELDRA_DEMO_HAS_STREAMING
            for (std::string& problem : m_Scenery->ValidateBookkeeping())
            {
                m_Result.bookkeeping.push_back("scenery: " + std::move(problem));
            }
#endif
            // One reported problem from either controller is enough to fail a flight that drew all
            // its frames.
            m_Result.state = m_Result.bookkeeping.empty() ? StepState::Done : StepState::Failed;
            if (!m_Result.bookkeeping.empty())
            {
                m_Result.detail = "bookkeeping check failed";
            }
        }
    }

    /// Flies along the field's diagonal at 12 m and `k_CameraSpeed`, looking ahead and slightly
    /// down, and turns back at either end.
    void PlaceCamera(std::size_t frame)
    {
        const glm::vec3 from(16.0f, 12.0f, 16.0f);
        const glm::vec3 to(k_WorldSize - 16.0f, 12.0f, k_WorldSize - 16.0f);
        const float length = glm::length(to - from);
        // The path from (16, 16) to (240, 240) is about 316.8 m, and the modulus covers there and
        // back. Frame 600 is 400 m along, beyond the far end, so the next lines turn it into 633.6
        // - 400 = 233.6 m from the start, flying back.
        float along = std::fmod(static_cast<float>(frame) * k_CameraSpeed / 60.0f, 2.0f * length);
        const bool back = along > length;
        along = back ? 2.0f * length - along : along;
        m_Camera.position = from + (to - from) * (along / length);
        const glm::vec3 heading = back ? from - to : to - from;
        // The angle is measured from +z towards +x: 45 degrees on the way out and -135 on the way
        // back. The 15 degree pitch on the right is applied first, in the camera's own frame, so
        // it tilts the view down in both directions.
        const float yaw = std::atan2(heading.x, heading.z);
        m_Camera.rotation = glm::angleAxis(yaw, glm::vec3(0.0f, 1.0f, 0.0f)) *
                            glm::angleAxis(glm::radians(15.0f), glm::vec3(1.0f, 0.0f, 0.0f));
    }

    // Generates the tiles, saves each one and keeps the copy read back from the file, so what is
    // streamed later has been through the file format. Returns false only after `Fail`, when the
    // scene is already closed.
    bool BuildScenery()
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
        if (m_SceneryInstances)
        {
            // The same field at another density: the forest keeps its 60 trees per tile (fewer
            // when the whole count is smaller), the grass takes the rest in whole units per grid
            // and the forest what remains, so the count is met to within one tree per tile.
            const std::uint64_t tiles = static_cast<std::uint64_t>(k_Tiles) * k_Tiles;
            // With 64 m tiles and 8 m spacing this is 8 x 8 = 64 grids per tile, or 1024 in the
            // whole field.
            const auto gridsPerTile = static_cast<std::uint64_t>(std::ceil(tile / grass.gridSpacing) *
                                                                 std::ceil(tile / grass.gridSpacing));
            const std::uint64_t wanted = *m_SceneryInstances;
            const std::uint64_t trees = std::min<std::uint64_t>(wanted, tiles * 60);
            // For 100000 wanted, 960 are kept for trees and 99040 / 1024 gives 96 units per grid,
            // which is 98304 of grass.
            const std::uint64_t perGrid = (wanted - trees) / (tiles * gridsPerTile);
            grass.unitsPerGrid = static_cast<int>(perGrid);
            // The remainder goes to the trees: 100000 - 98304 = 1696, or 106 per tile. A request
            // for only 100 leaves no grass and 6 trees per tile, 96 in all.
            forest.count = static_cast<int>((wanted - perGrid * tiles * gridsPerTile) / tiles);
        }

        std::vector<std::shared_ptr<Rendering::InstancingChunkData>> generated =
            Rendering::MakeSceneryTiles(grass, k_Tiles, k_Tiles, tile);
        for (auto& chunk : Rendering::MakeSceneryTiles(forest, k_Tiles, k_Tiles, tile))
        {
            generated.push_back(std::move(chunk));
        }

        std::error_code ec;
        const std::filesystem::path directory(m_SceneryDirectory);
        std::filesystem::create_directories(directory, ec);
        if (ec)
        {
            Fail("cannot create the scenery directory: " + ec.message());
            return false;
        }
        auto resolve = [this](std::string_view name) -> const Render::RenderObject*
        {
            // The file refers to a prototype by its root's name, and this finds the live object
            // again. An unknown name gives null, and the two names must differ for the lookup to
            // be unambiguous.
            for (const auto* prototype : {m_Grass.get(), m_Tree.get()})
            {
                if (prototype->root.name == name)
                {
                    return &prototype->root;
                }
            }
            return nullptr;
        };
        for (const auto& chunk : generated)
        {
            const std::filesystem::path file = directory / (chunk->name + ".kicd");
            if (!Rendering::InstancingChunkDataLoader::SaveFile(file, *chunk))
            {
                Fail("cannot write chunk data " + file.string());
                return false;
            }
            m_Result.sceneryFileBytes += std::filesystem::file_size(file, ec);
            Rendering::InstancingChunkDataLoadResult loaded =
                Rendering::InstancingChunkDataLoader::LoadFile(file, resolve);
            if (!loaded)
            {
                Fail("chunk data refused: " + loaded.error);
                return false;
            }
            StreamedChunk streamed;
            for (const auto& grid : loaded.chunk->gridList)
            {
                ++m_Result.sceneryGrids;
                streamed.centre += glm::vec2(grid.position.x, grid.position.z);
                for (const auto& data : grid.gridDataList)
                {
                    m_Result.sceneryUnits += data.renderUnitList.size();
                }
            }
            // A chunk without grids keeps its centre at the origin instead of being divided by
            // zero.
            if (!loaded.chunk->gridList.empty())
            {
                streamed.centre /= static_cast<float>(loaded.chunk->gridList.size());
            }
            streamed.chunk = std::move(loaded.chunk);
            m_Chunks.push_back(std::move(streamed));
        }
        m_Result.sceneryChunks = static_cast<int>(m_Chunks.size());
#if KELDRA_DEMO_HAS_STREAMING
        m_Scenery = std::make_unique<Rendering::DynamicLoadInstancingController>();
        // The distances at which the levels change, one per level of the two-level prototypes.
        const float distances[] = {40.0f, 90.0f};
        if (!m_Scenery->SetLODDistance(distances))
        {
            Fail("the chunk-loaded controller refused the LOD distances");
            return false;
        }
        m_Scenery->Enable(&m_Camera);
        // Room for every chunk of the field at once: streaming then allocates no cells, culling
        // groups or chunk records during the flight.
        std::size_t gridsPerChunk = 0;
        for (const StreamedChunk& c : m_Chunks)
        {
            // The reservation takes one grid count for all chunks, so it has to be that of the
            // largest.
            gridsPerChunk = std::max(gridsPerChunk, c.chunk->gridList.size());
        }
        m_Scenery->ReserveChunks(static_cast<int>(m_Chunks.size()), static_cast<int>(gridsPerChunk));
        m_Result.sceneryDrawn = true;
        m_Result.sceneryDetail = "streamed in within " +
                                 std::to_string(static_cast<int>(k_StreamInDistance)) + " m, out beyond " +
                                 std::to_string(static_cast<int>(k_StreamOutDistance)) + " m";
#else
        m_Result.sceneryDrawn = false;
        m_Result.sceneryDetail = "chunk-loaded controller not available";
#endif
        return true;
    }

#if KELDRA_DEMO_HAS_STREAMING
    /// Adds the chunks the camera came near and removes the ones it left behind.
    void Stream()
    {
        // Height is left out: the camera stays at 12 m and the distances are meant on the ground
        // plane.
        const glm::vec2 camera(m_Camera.position.x, m_Camera.position.z);
        int loaded = 0;
        for (StreamedChunk& c : m_Chunks)
        {
            const float distance = glm::length(c.centre - camera);
            if (!c.loaded && distance < k_StreamInDistance)
            {
                m_Scenery->AddInstancingChunkData(c.chunk);
                ++DemoScenario::CurrentFrameCost().chunksStreamed;
                // The flag changes together with the controller call. It is the only thing that
                // keeps a chunk from being added twice or removed without having been added.
                c.loaded = true;
                ++m_Result.chunksStreamedIn;
            }
            else if (c.loaded && distance > k_StreamOutDistance)
            {
                m_Scenery->RemoveInstancingChunkData(c.chunk);
                ++DemoScenario::CurrentFrameCost().chunksStreamed;
                c.loaded = false;
                ++m_Result.chunksStreamedOut;
            }
            // Counted after the change above, so the peak includes chunks that came in during this
            // very frame.
            loaded += c.loaded ? 1 : 0;
        }
        m_Result.peakLoadedChunks = std::max(m_Result.peakLoadedChunks, loaded);
    }
#endif

    // Creates the two unit types and then the units. The controller is initialised and enabled
    // before the first group is added, and a refusal of either a type or an instance ends the
    // step.
    bool BuildUnits()
    {
        m_Controller = std::make_unique<Rendering::DynamicInstancingController>();
        m_Controller->Init();
        m_Controller->Enable();
        const int walker = m_Controller->AddInstanceRenderGroup(
            &m_Walker->root, 1.0f, glm::vec3(0.0f, 1.0f, 0.0f), std::vector<float>{30.0f, 80.0f}, 0.3f);
        const int cart = m_Controller->AddInstanceRenderGroup(
            &m_Cart->root, 2.0f, glm::vec3(0.0f, 1.0f, 0.0f), std::vector<float>{40.0f, 120.0f}, 0.3f);
        if (walker < 0 || cart < 0)
        {
            Fail("the dynamic controller refused a unit type");
            return false;
        }
        m_Result.dynamicTypes = m_Controller->InstanceTypeCount();
        // A fixed seed makes repeated runs of one build place the same units. An extra draw from
        // `random` shifts every value after it.
        Random random(42);
        for (int i = 0; i < m_UnitCount; ++i)
        {
            Walker w;
            w.centre = glm::vec2(random.Range(0.0f, k_WorldSize), random.Range(0.0f, k_WorldSize));
            w.radius = random.Range(2.0f, 12.0f);
            w.speed = random.Range(0.2f, 1.5f);
            w.phase = random.Range(0.0f, 6.2831853f);
            // Every fourth unit, starting with the first, is a cart: 400 units give 100 carts and
            // 300 walkers. The starting point ignores `phase`, which does no harm because `Update`
            // sets the position before the first draw.
            w.id = m_Controller->CreateInstance(i % 4 == 0 ? cart : walker,
                                                glm::vec3(w.centre.x + w.radius, 0.0f, w.centre.y),
                                                glm::quat(1.0f, 0.0f, 0.0f, 0.0f), glm::vec3(1.0f));
            if (w.id < 0)
            {
                Fail("the dynamic controller refused an instance");
                return false;
            }
            m_Walkers.push_back(w);
        }
        m_Result.dynamicUnits = m_Controller->LiveInstanceCount();
        return true;
    }

    // Records the failure and closes at once. The state is set first so that `Close` does not
    // replace `detail` with its own. Callers must return straight away, since the controllers,
    // chunks and callback are gone afterwards.
    void Fail(std::string detail)
    {
        m_Result.state = StepState::Failed;
        m_Result.detail = std::move(detail);
        Platform::EngineLog().Error("[DemoInstancing] " + m_Result.detail);
        Close();
    }

    /// Frames whose records are reserved at the start.
    static constexpr std::uint64_t k_ReservedFrames = 1u << 20;

    std::uint64_t m_Frames;
    int m_UnitCount;
    std::optional<std::uint64_t> m_SceneryInstances;
    std::string m_SceneryDirectory;
    // Owned by the caller and written until the scene is closed, so it has to outlive this
    // component.
    InstancingResult& m_Result;
    Render::Camera m_Camera;
    Render::IRender* m_Render = nullptr; // the host's facility, found at start
    // The prototypes are declared before the controllers. Members are destroyed in reverse order,
    // so the controllers go first even without `Close`.
    std::unique_ptr<DemoPrototype> m_Grass;
    std::unique_ptr<DemoPrototype> m_Tree;
    std::unique_ptr<DemoPrototype> m_Walker;
    std::unique_ptr<DemoPrototype> m_Cart;
    std::vector<StreamedChunk> m_Chunks;
    std::unique_ptr<Rendering::DynamicInstancingController> m_Controller;
#if KELDRA_DEMO_HAS_STREAMING
    std::unique_ptr<Rendering::DynamicLoadInstancingController> m_Scenery;
#endif
    std::vector<Walker> m_Walkers;
    InstancingFrame m_Frame;
    Platform::FrameCallbackId m_EndOfFrame = 0;
    // True from the point where `Start` begins changing the renderer until `Close`.
    bool m_Open = false;
};

} // namespace

void StartInstancingStep(const DemoSettings& settings, InstancingResult& result)
{
    // The scene checks its count only after storing a record, so a request for zero frames would
    // still run one.
    if (settings.frames == 0)
    {
        result.state = StepState::Skipped;
        result.detail = "no frames asked for";
        return;
    }
    result.state = StepState::Running; // until the scene's first frame
    auto& object = Platform::Scene().CreateObject("DemoInstancing");
    g_Scene = &object.AddComponent<InstancingScene>(settings, result);
}

// Closes the scene but leaves its object in place. When that object is destroyed later,
// `OnDestroy` finds nothing left to close.
void StopInstancingStep(InstancingResult& result)
{
    if (g_Scene != nullptr)
    {
        g_Scene->Close();
        g_Scene = nullptr;
    }
    // Reached when the component's `Start` has not run yet: `Close` then returns early and leaves
    // the state from `StartInstancingStep` untouched.
    if (result.state == StepState::Running)
    {
        result.state = StepState::Failed;
        result.detail = "stopped before it finished";
    }
}

} // namespace Keldra::Demo

#else

namespace Keldra::Demo
{

// Same signatures as the real step, so callers need no check of their own and simply see a skipped
// result.
void StartInstancingStep(const DemoSettings&, InstancingResult& result)
{
    result.state = StepState::Skipped;
    result.detail = "not available (instancing controllers not part of this build)";
}

void StopInstancingStep(InstancingResult&) {}

} // namespace Keldra::Demo

#endif
