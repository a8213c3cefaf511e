// The crowd step of the demo game: characters of two baked prototypes, drawn by GPU animation
// instancing, that walk by root motion, idle and cross-fade at random, carry an attachment on a
// bone and fire footstep events.
#include "DemoSteps.h"

#if __has_include("keldra/anim/AnimationInstancing.h")
// Set when the instancing header can be found. Otherwise the #else branch at the end supplies the
// same two entry points, and the step reports itself as skipped.
#define KELDRA_DEMO_HAS_CROWD 1
#endif

#if KELDRA_DEMO_HAS_CROWD

#include "CrowdPrototypes.h"
#include "keldra/anim/AnimationBatching.h"
#include "keldra/anim/AnimationInstancing.h"
#include "keldra/anim/AnimationInstancingAotMgr.h"
#include "keldra/anim/BakedAnimationFile.h"
#include "keldra/platform/clock/Clock.h"
#include "keldra/platform/engine/Log.h"
#include "keldra/platform/render/Render.h"
#include "keldra/platform/render/SceneRenderers.h"
#include "keldra/platform/scene/Scene.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <glm/gtc/matrix_transform.hpp>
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
using ObjectSystem::AnimationInstancing;
using ObjectSystem::AnimationInstancingAotMgr;

/// The characters walk within the scenery's field, turning back towards its middle at the edge.
constexpr float k_FieldSize = 256.0f;
// Used twice: characters start at least this far inside the field, and Turn steers them back once
// they are closer than this to an edge.
constexpr float k_FieldMargin = 16.0f;
constexpr float k_CrossFadeSeconds = 0.3f;
/// Largest baked file the loader reads.
constexpr std::uintmax_t k_MaxAssetBytes = 64u << 20;
/// Frames whose draw figures are reserved at the start.
constexpr std::uint64_t k_ReservedFrames = 1u << 20;

std::chrono::nanoseconds Now()
{
    return Platform::Clock().Steady();
}

double MsSince(std::chrono::nanoseconds start)
{
    return std::chrono::duration<double, std::milli>(Now() - start).count();
}

/// Small deterministic generator (the crowd's choices are the same in every run).
class Random
{
public:
    // The shifts in Next01 would keep a zero state at zero for good, so 1 is added: seed 0 starts
    // from state 1.
    explicit Random(std::uint64_t seed) : m_State(seed * 0x9E3779B97F4A7C15ull + 1) {}
    float Next01()
    {
        m_State ^= m_State << 13;
        m_State ^= m_State >> 7;
        m_State ^= m_State << 17;
        // Takes the top 24 bits and divides by 2^24. A float holds 24-bit integers exactly, so the
        // result can be 0 but stays below 1.
        return static_cast<float>(m_State >> 40) / static_cast<float>(1ull << 24);
    }
    float Range(float low, float high) { return low + (high - low) * Next01(); }

private:
    std::uint64_t m_State;
};

/// Reads baked file `address` from `directory`; nothing for a name that is not a plain file name,
/// a missing file or one over the size limit.
std::optional<std::vector<std::uint8_t>> ReadAsset(const std::string& directory, const std::string& address)
{
    if (address.empty() || address.find('/') != std::string::npos ||
        address.find('\\') != std::string::npos || address == "." || address == "..")
    {
        return std::nullopt;
    }
    const std::string path = directory + "/" + address;
    // Opened at the end so that tellg gives the size, which is checked against the limit before
    // memory is allocated for it.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
    {
        return std::nullopt;
    }
    const std::streamoff size = in.tellg();
    if (size < 0 || static_cast<std::uintmax_t>(size) > k_MaxAssetBytes)
    {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.seekg(0);
    // A short read counts as a failure, so the caller gets the whole file or nothing. An empty
    // file gives an empty vector, not nullopt.
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size))
    {
        return std::nullopt;
    }
    return bytes;
}

/// Meshes, materials and bind poses of one prototype, shared by its characters.
struct PrototypeAssets
{
    // Points into the constant k_Prototypes table, so it stays valid for the whole run.
    const Crowd::Prototype* prototype = nullptr;
    std::array<Render::MeshHandle, 2> meshes{}; ///< LOD 0 (a box per bone), LOD 1 (a triangle per bone)
    Render::MaterialHandle material{};
    // Indexed by bone number, in the same order as the renderer's bones and the bone index stored
    // in the vertices.
    std::vector<glm::mat4> bindPoses; ///< inverse bind world matrix per skinned bone
    int clips = 0;
};

/// The box a bone carries in the detailed mesh: centre offset from the bone and half extents,
/// scaled by the prototype's height where they run along the body.
struct BonePart
{
    glm::vec3 centre;
    glm::vec3 half;
};

BonePart PartOf(int bone, float height)
{
    switch (bone)
    {
    case 1: // hips
        return {{0.0f, 0.08f * height, 0.0f}, {0.16f, 0.1f * height, 0.1f}};
    case 2: // spine
        return {{0.0f, 0.18f * height, 0.0f}, {0.19f, 0.2f * height, 0.11f}};
    case 3: // head
        return {{0.0f, 0.12f * height, 0.0f}, {0.1f, 0.12f * height, 0.1f}};
    case 4: // legs
    case 5:
        return {{0.0f, -0.47f * height, 0.0f}, {0.07f, 0.47f * height, 0.07f}};
    default: // hands
        return {{0.0f, -0.04f * height, 0.0f}, {0.05f, 0.06f * height, 0.05f}};
    }
}

// Sums the local offsets up the parent chain until the root's parent of -1. Plain addition is
// enough because the bind pose has no rotations. The head is at (0.95 + 0.3 + 0.4) * height, which
// is 1.815 for a height of 1.1.
glm::vec3 BindWorldPosition(int bone, float height)
{
    glm::vec3 at(0.0f);
    for (int b = bone; b >= 0; b = Crowd::k_BoneParents[static_cast<std::size_t>(b)])
    {
        at += Crowd::BindPosition(b, height);
    }
    return at;
}

/// A mesh skinned to `bones`, each vertex weighted fully to its bone (weights in the float
/// colours, the bone index in UV channel 1, as the instancing shader reads them): a lit box per
/// bone when `boxes`, else one upright triangle per bone (the far level).
Render::MeshHandle MakeSkinnedMesh(Render::IRender& render, const std::string& name, float height,
                                   std::initializer_list<int> bones, bool boxes)
{
    Render::MeshDesc desc;
    desc.name = name;
    Render::SubMeshDesc sub;
    // Appends to the four vertex arrays together, so they keep equal lengths and one index
    // addresses the same vertex in each of them.
    const auto add = [&](int bone, const glm::vec3& position, const glm::vec3& normal)
    {
        desc.vertices.push_back(position);
        desc.normals.push_back(normal);
        desc.colors.emplace_back(1.0f, 0.0f, 0.0f, 0.0f);
        desc.uvs[1].emplace_back(static_cast<float>(bone), 0.0f, 0.0f, 0.0f);
    };
    for (const int bone : bones)
    {
        const glm::vec3 at = BindWorldPosition(bone, height);
        const BonePart part = PartOf(bone, height);
        if (!boxes)
        {
            // Indices count from the start of the whole mesh, so each bone's triangle is offset by
            // the vertices already added.
            const auto first = static_cast<std::uint32_t>(desc.vertices.size());
            const glm::vec3 centre = at + part.centre;
            add(bone, centre + glm::vec3(-part.half.x, -part.half.y, 0.0f), {0.0f, 0.0f, -1.0f});
            add(bone, centre + glm::vec3(part.half.x, -part.half.y, 0.0f), {0.0f, 0.0f, -1.0f});
            add(bone, centre + glm::vec3(0.0f, part.half.y, 0.0f), {0.0f, 0.0f, -1.0f});
            // The triangle is listed in both windings, so back-face culling does not hide it from
            // either side. Three vertices serve both.
            sub.indices.insert(sub.indices.end(), {first, first + 1, first + 2, first, first + 2, first + 1});
            continue;
        }
        const glm::vec3 centre = at + part.centre;
        // Six faces of four vertices each, outward normals, both windings kept consistent.
        for (int axis = 0; axis < 3; ++axis)
        {
            for (const float side : {-1.0f, 1.0f})
            {
                glm::vec3 normal(0.0f);
                normal[axis] = side;
                // Taking the next two axes in cyclic order makes u cross v point along +axis (for
                // axis 0, y cross z is x). The winding choice below relies on this.
                const int u = (axis + 1) % 3;
                const int v = (axis + 2) % 3;
                const auto first = static_cast<std::uint32_t>(desc.vertices.size());
                for (const glm::vec2 corner :
                     {glm::vec2(-1, -1), glm::vec2(1, -1), glm::vec2(1, 1), glm::vec2(-1, 1)})
                {
                    // The normal has one non-zero component, so this product moves the centre out
                    // to the face along that axis and leaves the other two for the corner offsets.
                    glm::vec3 p = centre + normal * part.half;
                    p[u] += corner.x * part.half[u];
                    p[v] += corner.y * part.half[v];
                    add(bone, p, normal);
                }
                // Seen from outside, the corners run counter-clockwise on the positive side and
                // clockwise on the negative one, so the negative side swaps its indices. A box
                // comes to 24 vertices and 36 indices.
                if (side > 0.0f)
                {
                    sub.indices.insert(sub.indices.end(),
                                       {first, first + 1, first + 2, first, first + 2, first + 3});
                }
                else
                {
                    sub.indices.insert(sub.indices.end(),
                                       {first, first + 2, first + 1, first, first + 3, first + 2});
                }
            }
        }
    }
    desc.subMeshes.push_back(std::move(sub));
    return render.CreateMesh(std::move(desc));
}

class CrowdScene;
// The running crowd, if there is one. The pointer does not own it; StopCrowdStep and OnDestroy
// both reset it.
CrowdScene* g_Crowd = nullptr;

// Runs the crowd as a scene component. Start loads the shared assets and creates the characters,
// Update chooses clips, LateUpdate plays and draws them, and Finish records the verdict once the
// flight ends. Close releases everything and can be reached from StopCrowdStep or from the
// component's own destruction. Figures go straight into the caller's CrowdResult, which has to
// outlive the component.
class CrowdScene final : public Platform::Component
{
public:
    CrowdScene(const DemoSettings& settings, CrowdResult& result)
        : m_Count(settings.crowd), m_Frames(settings.frames), m_Directory(settings.crowdDirectory),
          m_Result(result)
    {
    }

    // May be called twice: StopCrowdStep calls it, and OnDestroy calls it again later. m_Open lets
    // the second call return without destroying anything again.
    void Close()
    {
        if (!m_Open)
        {
            return;
        }
        m_Open = false;
        // Must come before the characters are destroyed, since it asks their components for
        // readiness and clip counts.
        Finish();
        Platform::IScene& scene = Platform::Scene();
        for (Character& c : m_Characters)
        {
            // The sword was created without a parent, apart from the character's hierarchy, so it
            // is destroyed separately.
            if (c.sword != nullptr)
            {
                scene.Destroy(*c.sword);
            }
            scene.Destroy(*c.object);
        }
        m_Characters.clear();
        // The manager's caches hold copies of the materials: they go with it, before the meshes.
        AnimationInstancingAotMgr::DestroyInstance();
        if (m_Render != nullptr)
        {
            for (PrototypeAssets& assets : m_Assets)
            {
                for (const Render::MeshHandle mesh : assets.meshes)
                {
                    m_Render->DestroyMesh(mesh);
                }
                m_Render->DestroyMaterial(assets.material);
            }
        }
        m_Assets.clear();
        if (m_Result.state == StepState::Running)
        {
            m_Result.state = StepState::Failed;
            m_Result.detail = "stopped before the flight ended";
        }
    }

protected:
    // Checks what the crowd needs, then builds the assets and the characters. A failed check
    // leaves the state at Failed, which makes Update and LateUpdate return at once.
    void Start() override
    {
        m_Render = Platform::Host::Current().Find<Render::IRender>();
        if (m_Render == nullptr)
        {
            Fail("the host has no render facility");
            return;
        }
        // Set before the remaining checks, so Close still does its clean-up when one of them
        // fails. Without a render facility nothing has been created, and it stays false.
        m_Open = true;
        m_Result.state = StepState::Running;
        // Without the baked files every character would only log its failed load.
        for (const Crowd::Prototype& prototype : Crowd::k_Prototypes)
        {
            // With an error code passed in, the file test reports a missing directory as false
            // instead of throwing.
            std::error_code ec;
            const std::filesystem::path file =
                std::filesystem::path(m_Directory) /
                (std::string(ObjectSystem::k_BakedAnimationAddressPrefix) + std::string(prototype.name));
            if (!std::filesystem::is_regular_file(file, ec))
            {
                Fail("no baked prototype " + file.string() + " (build target keldra_demo)");
                return;
            }
        }
        AnimationInstancingAotMgr* manager = AnimationInstancingAotMgr::Instance();
        if (manager == nullptr)
        {
            manager = &AnimationInstancingAotMgr::CreateInstance();
        }
        m_Manager = manager;
        // The lambda holds its own copy of the directory and so does not depend on this component.
        // It calls done before it returns, with nullopt when the file could not be read.
        manager->SetLoadTextAssetFunc(
            [directory = m_Directory](const std::string& address,
                                      const AnimationInstancingAotMgr::LoadTextAssetCallback& done)
            { done(ReadAsset(directory, address)); });
        for (const Crowd::Prototype& prototype : Crowd::k_Prototypes)
        {
            m_Result.prototypes.emplace_back(prototype.name);
            PrototypeAssets assets;
            assets.prototype = &prototype;
            const std::string name(prototype.name);
            // Both levels cover bones 1 to 6. Root (0) has no shape, and the right hand (7) is not
            // among the skinned bones.
            assets.meshes[0] =
                MakeSkinnedMesh(*m_Render, name + "_LOD0", prototype.height, {1, 2, 3, 4, 5, 6}, true);
            assets.meshes[1] =
                MakeSkinnedMesh(*m_Render, name + "_LOD1", prototype.height, {1, 2, 3, 4, 5, 6}, false);
            assets.material = m_Render->CreateMaterial(name, "AnimationInstancing");
            m_Render->SetInstancing(assets.material, true);
            // Root is included although no vertex uses it, because vertices refer to these
            // matrices by bone number; leaving it out would shift the others by one.
            for (int b = 0; b < Crowd::k_SkinnedBones; ++b)
            {
                glm::vec3 at(0.0f);
                for (int p = b; p >= 0; p = Crowd::k_BoneParents[static_cast<std::size_t>(p)])
                {
                    at += Crowd::BindPosition(p, prototype.height);
                }
                // The bind pose is a pure translation, so its inverse is the translation by the
                // negated position and no matrix inversion is needed.
                assets.bindPoses.push_back(glm::translate(glm::mat4(1.0f), -at));
            }
            // Characters keep pointers to these elements, so the vector has to be complete before
            // the first AddCharacter call. Growing it afterwards could move the elements and leave
            // those pointers dangling.
            m_Assets.push_back(std::move(assets));
        }
        m_Characters.reserve(static_cast<std::size_t>(m_Count));
        // Reserved up front so that recording a frame's figures does not allocate while
        // allocations are being counted. The cap of 1,048,576 entries limits the memory for very
        // long runs.
        m_Result.batches.reserve(static_cast<std::size_t>(std::min(m_Frames, k_ReservedFrames)));
        m_Result.instances.reserve(static_cast<std::size_t>(std::min(m_Frames, k_ReservedFrames)));
        for (int i = 0; i < m_Count; ++i)
        {
            // Prototypes alternate: even indices become DemoKnight and odd ones DemoPeasant.
            AddCharacter(i, m_Assets[static_cast<std::size_t>(i) % m_Assets.size()]);
        }
        m_Result.characters = static_cast<int>(m_Characters.size());
    }

    /// The game side of the crowd: each character, when its time is up, picks another clip at
    /// random and cross-fades to it (a walk also picks a heading).
    void Update() override
    {
        if (!m_Open || m_Result.state != StepState::Running)
        {
            return;
        }
        // The crowd has no end of its own. It runs for as long as the instancing step does and
        // takes its verdict in the first Update that finds that step no longer running.
        const StepState flight = DemoScenario::Results().instancing.state;
        if (flight != StepState::Running)
        {
            Finish();
            return;
        }
        const auto start = Now();
        const std::uint64_t allocations = DemoScenario::AllocationCount();
        const float dt = m_Manager->DeltaTime();
        // Most characters only count down: their components are not touched.
        for (Character& c : m_Characters)
        {
            c.timer -= dt;
            // A character whose data is not ready keeps its expired timer, so it chooses a clip in
            // the first Update after it becomes ready.
            if (c.timer > 0.0f || !c.anim->IsReady())
            {
                continue;
            }
            c.timer = m_Random.Range(2.0f, 6.0f);
            const float pick = m_Random.Next01();
            // Half of the picks are the walk, three in ten the idle clip and two in ten the
            // prototype's third clip: 0.6 gives idle, 0.85 the third.
            const std::string_view next = pick < 0.5f   ? Crowd::k_WalkClip
                                          : pick < 0.8f ? Crowd::k_IdleClip
                                                        : c.assets->prototype->third;
            // Done before the check for an unchanged clip, so a walker that picks the walk again
            // still takes a new heading, without a cross-fade.
            if (next == Crowd::k_WalkClip)
            {
                Turn(c);
            }
            const ObjectSystem::AnimationInfo* current = c.anim->GetCurrentAnimationInfo();
            if (current != nullptr && current->animationName == next)
            {
                continue;
            }
            c.anim->CrossFade(next, k_CrossFadeSeconds);
            // Switches as the fade begins, not when it ends. Root motion therefore applies from
            // the first frame of a fade into the walk and stops at once on a fade out of it.
            c.walking = next == Crowd::k_WalkClip;
            ++m_Result.crossFades;
        }
        DemoScenario::CurrentFrameCost().playback += MsSince(start);
        DemoScenario::CurrentFrameCost().AddAllocations(FrameStage::Playback, allocations);
    }

    /// The manager's frame: playback of every character (clips, cross-fades, events, root motion,
    /// attachments) with the fill of its packages, then the draws; the root motion is applied to
    /// the characters in between.
    void LateUpdate() override
    {
        if (!m_Open || m_Result.state != StepState::Running)
        {
            return;
        }
        const auto start = Now();
        std::uint64_t allocations = DemoScenario::AllocationCount();
        ObjectSystem::AnimationBatcher& batcher = m_Manager->Batcher();
        // Has to run before the loop below, which reads the root motion that this playback leaves
        // in the components.
        batcher.PrepareRenderData();
        for (Character& c : m_Characters)
        {
            if (!c.walking)
            {
                continue; // only the walk has root motion
            }
            const glm::vec3 step = c.anim->deltaPosition;
            if (step.x == 0.0f && step.y == 0.0f && step.z == 0.0f)
            {
                continue; // no root motion this frame
            }
            // Characters are root objects: their local transform is their world transform (the
            // world setters would invert the scene root's matrix for each of them).
            Platform::SceneObject& object = *c.object;
            object.SetLocalPosition(object.LocalPosition() + step);
            object.SetLocalRotation(c.anim->rootRotation);
            m_Result.metresWalked += static_cast<double>(glm::length(step));
            // Cleared once applied, so the same step cannot be added again in a later frame.
            c.anim->deltaPosition = glm::vec3(0.0f);
        }
        FrameCost& cost = DemoScenario::CurrentFrameCost();
        cost.playback += MsSince(start);
        cost.AddAllocations(FrameStage::Playback, allocations);
        // Counted afresh, so that the batching stage is not charged with the allocations of
        // playback.
        allocations = DemoScenario::AllocationCount();
        const Render::RenderStats before = m_Render->Stats();
        const auto draw = Now();
        batcher.Render();
        cost.batching += MsSince(draw);
        cost.AddAllocations(FrameStage::Batching, allocations);
        // The difference between the two readings leaves out whatever was drawn before the crowd
        // this frame.
        const Render::RenderStats drawn = m_Render->Stats() - before;
        // Recording stops when the reserved space is full, because a push beyond it would
        // reallocate in the middle of a measured run. Later frames are still drawn, but their
        // figures are dropped.
        if (m_Result.batches.size() < m_Result.batches.capacity())
        {
            m_Result.batches.push_back(static_cast<std::uint32_t>(drawn.instancedDraws));
            m_Result.instances.push_back(static_cast<std::uint32_t>(drawn.instances));
        }
    }

    void OnDestroy() override
    {
        Close();
        // Compared first, so that destroying this component does not clear a pointer that has
        // since been set to another one.
        if (g_Crowd == this)
        {
            g_Crowd = nullptr;
        }
    }

private:
    // One character's handles and game state. The scene owns the objects, so these raw pointers
    // hold until Close destroys them and empties the list.
    struct Character
    {
        Platform::SceneObject* object = nullptr;
        AnimationInstancing* anim = nullptr;
        Platform::SceneObject* sword = nullptr;
        const PrototypeAssets* assets = nullptr;
        float timer = 0.0f;
        bool walking = false; ///< the current clip is the walk
    };

    // Builds one character: a root object, its bone hierarchy, one skinned body per detail level,
    // the instancing component and a sword. The instancing component's settings and callbacks are
    // filled in here, while its baked data arrives later.
    void AddCharacter(int index, const PrototypeAssets& assets)
    {
        Platform::IScene& scene = Platform::Scene();
        const std::string name = std::string(assets.prototype->name) + "_" + std::to_string(index);
        Platform::SceneObject& root = scene.CreateObject(name);
        root.SetPosition(glm::vec3(m_Random.Range(k_FieldMargin, k_FieldSize - k_FieldMargin), 0.0f,
                                   m_Random.Range(k_FieldMargin, k_FieldSize - k_FieldMargin)));
        root.SetRotation(glm::angleAxis(m_Random.Range(0.0f, 6.2831853f), glm::vec3(0.0f, 1.0f, 0.0f)));
        std::array<Platform::SceneObject*, Crowd::k_BoneCount> bones{};
        // The table lists parents before their children, so the parent's object already exists
        // when a bone needs it. The bone with parent -1 hangs from the character's root object.
        for (int b = 0; b < Crowd::k_BoneCount; ++b)
        {
            const int parent = Crowd::k_BoneParents[static_cast<std::size_t>(b)];
            Platform::SceneObject& bone =
                scene.CreateObject(std::string(Crowd::k_BoneNames[static_cast<std::size_t>(b)]),
                                   parent < 0 ? &root : bones[static_cast<std::size_t>(parent)]);
            bone.SetLocalPosition(Crowd::BindPosition(b, assets.prototype->height));
            bones[static_cast<std::size_t>(b)] = &bone;
        }
        auto& lods = root.AddComponent<Render::LodGroupComponent>();
        for (std::size_t level = 0; level < assets.meshes.size(); ++level)
        {
            Platform::SceneObject& body = scene.CreateObject("Body_LOD" + std::to_string(level), &root);
            auto& skinned = body.AddComponent<Render::SkinnedMeshRendererComponent>();
            skinned.sharedMesh = assets.meshes[level];
            skinned.sharedBindPoses = assets.bindPoses;
            skinned.sharedMaterials = {assets.material};
            for (int b = 0; b < Crowd::k_SkinnedBones; ++b)
            {
                // Pushed in the same order as the bind poses, bones 0 to 6, so that entry i of
                // both lists means the same bone.
                skinned.bones.push_back(bones[static_cast<std::size_t>(b)]->Weak());
            }
            Render::LodGroupComponent::Lod lod;
            lod.renderers.push_back(skinned.WeakAs<Platform::Component>());
            // Levels go in from detailed to coarse: the boxes first, then the triangles.
            lods.lods.push_back(std::move(lod));
        }
        auto& anim = root.AddComponent<AnimationInstancing>();
        anim.prototypeName = std::string(assets.prototype->name);
        anim.applyRootMotion = true;
        const bool walking = m_Random.Next01() < 0.5f;
        anim.SetCurrentAnimationName(std::string(walking ? Crowd::k_WalkClip : Crowd::k_IdleClip));
        // Counts what playback fires. Footsteps are included in the event total as well as in
        // their own.
        anim.eventDelegate =
            [this](const std::string&, const std::string& function, const std::string&, float, int)
        {
            ++m_Result.events;
            if (function == Crowd::k_FootstepEvent)
            {
                ++m_Result.footsteps;
            }
        };
        Character c;
        c.object = &root;
        c.anim = &anim;
        c.assets = &assets;
        // Random first delays spread the clip changes out, so the characters do not all switch in
        // the same frame.
        c.timer = m_Random.Range(0.5f, 4.0f);
        c.walking = walking;
        // The attachment: a sword that follows the right hand once the baked data is applied.
        c.sword = &scene.CreateObject("Sword_" + std::to_string(index));
        // Runs later, when either object may already be gone, so it holds weak handles and does
        // nothing if one of them no longer resolves.
        anim.InitializeCallback = [this, weak = anim.WeakAs<AnimationInstancing>(), sword = c.sword->Weak()]
        {
            AnimationInstancing* target = weak.Get();
            Platform::SceneObject* attachment = sword.Get();
            if (target == nullptr || attachment == nullptr)
            {
                return;
            }
            target->Attach(Crowd::k_AttachBone, attachment);
            // Adds the count the component reports rather than a fixed 1, so an attach that leaves
            // nothing attached is not counted as a success.
            m_Result.attachments += static_cast<int>(target->AttachedObjectCount());
        };
        m_Characters.push_back(c);
    }

    /// A new heading: anywhere, or back towards the middle near the field's edge.
    void Turn(Character& c)
    {
        const glm::vec3 at = c.object->LocalPosition();
        float yaw = m_Random.Range(0.0f, 6.2831853f);
        if (at.x < k_FieldMargin || at.z < k_FieldMargin || at.x > k_FieldSize - k_FieldMargin ||
            at.z > k_FieldSize - k_FieldMargin)
        {
            const glm::vec3 middle(k_FieldSize * 0.5f, 0.0f, k_FieldSize * 0.5f);
            // The walk moves along +z, and a yaw about y turns +z to (sin, 0, cos), hence atan2
            // with x first. At (5, 0, 128) the differences are 123 and 0, giving a quarter turn,
            // which faces +x. The random part varies this by up to about 29 degrees either way.
            yaw = std::atan2(middle.x - at.x, middle.z - at.z) + m_Random.Range(-0.5f, 0.5f);
        }
        c.object->SetLocalRotation(glm::angleAxis(yaw, glm::vec3(0.0f, 1.0f, 0.0f)));
    }

    /// The flight is over: the last frame's figures and the verdict.
    void Finish()
    {
        if (m_Result.state != StepState::Running)
        {
            return;
        }
        int ready = 0;
        m_Result.clipsPlaying = 0;
        for (const Character& c : m_Characters)
        {
            ready += c.anim->IsReady() ? 1 : 0;
            // Counts characters that have a current clip and are not paused; a negative index
            // means no clip.
            m_Result.clipsPlaying += c.anim->currentAniIndex >= 0 && !c.anim->IsPause() ? 1 : 0;
        }
        // Adds up the clips per prototype, not per character: the first ready character of a
        // prototype supplies the count and the search stops there. A prototype without a ready
        // character adds nothing.
        for (const PrototypeAssets& assets : m_Assets)
        {
            for (const Character& c : m_Characters)
            {
                if (c.assets == &assets && c.anim->IsReady())
                {
                    m_Result.clips += c.anim->GetAnimationCount();
                    break;
                }
            }
        }
        // One character without baked data is enough to fail the step. With 100 characters and 98
        // ready, the detail reports 2.
        if (ready < static_cast<int>(m_Characters.size()))
        {
            Fail(std::to_string(static_cast<int>(m_Characters.size()) - ready) +
                 " characters have no baked data (looked in " + m_Directory + ")");
            return;
        }
        m_Result.state = StepState::Done;
    }

    // Records the reason and logs it. It releases nothing; that is left to Close.
    void Fail(std::string detail)
    {
        m_Result.state = StepState::Failed;
        m_Result.detail = std::move(detail);
        Platform::EngineLog().Error("[DemoCrowd] " + m_Result.detail);
    }

    int m_Count;
    std::uint64_t m_Frames;
    std::string m_Directory;
    CrowdResult& m_Result;
    Render::IRender* m_Render = nullptr;
    AnimationInstancingAotMgr* m_Manager = nullptr;
    std::vector<PrototypeAssets> m_Assets;
    std::vector<Character> m_Characters;
    // The fixed seed makes the starting places, timers and clip picks draw from the same number
    // sequence in each run.
    Random m_Random{2000};
    // True from the point where Start has found the renderer until Close, whatever the step's
    // state is.
    bool m_Open = false;
};

} // namespace

// Creates the crowd's component, or marks the step as skipped when there are no characters or no
// frames to run. The result is held by reference and written to until the crowd is closed.
void StartCrowdStep(const DemoSettings& settings, CrowdResult& result)
{
    if (settings.crowd <= 0 || settings.frames == 0)
    {
        result.state = StepState::Skipped;
        result.detail = settings.crowd <= 0 ? "no characters asked for" : "no frames asked for";
        return;
    }
    result.state = StepState::Running; // until the scene's first frame
    auto& object = Platform::Scene().CreateObject("DemoCrowd");
    g_Crowd = &object.AddComponent<CrowdScene>(settings, result);
}

// Closes the crowd while the scene can still be used. The component's later OnDestroy then finds
// it closed and does nothing more.
void StopCrowdStep(CrowdResult& result)
{
    if (g_Crowd != nullptr)
    {
        g_Crowd->Close();
        g_Crowd = nullptr;
    }
    // Still Running here means that the component's Start did not get to run: Close turns an
    // opened crowd's Running into a verdict, but returns early for one that was not opened.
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

void StartCrowdStep(const DemoSettings&, CrowdResult& result)
{
    result.state = StepState::Skipped;
    result.detail = "not available (the per-character playback is not part of this build)";
}

// Nothing was started, so there is nothing to release and the result stays Skipped.
void StopCrowdStep(CrowdResult&) {}

} // namespace Keldra::Demo

#endif
