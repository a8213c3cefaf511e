// Crowd playback against the cost it saves: CPU skinning of every character from the same baked
// bone matrices. Figures read per character or instance (counter "per_inst", seconds per item).

#include "keldra/anim/AnimationInstancing.h"
#include "keldra/anim/AnimationInstancingAotMgr.h"
#include "keldra/anim/AnimationManager.h"
#include "keldra/anim/BakedAnimationFile.h"
#include "keldra/anim/BoneTextureLayout.h"
#include "keldra/platform/engine/headless/HeadlessFrameLoop.h"
#include "keldra/platform/headless/HeadlessHost.h"
#include "keldra/platform/render/SceneRenderers.h"
#include "support/AllocCounter.h"

#include <array>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/packing.hpp>
#include <glm/gtc/quaternion.hpp>
#include <memory>
#include <string>
#include <vector>

namespace
{

using namespace Keldra;
using namespace Keldra::ObjectSystem;

constexpr int k_Bones = 32;
constexpr int k_BlockWidth = 64; // 16 bones per pixel row
constexpr int k_BlockHeight = 2;
constexpr int k_TextureWidth = 1024;
constexpr int k_ClipFrames = 30;
constexpr int k_Clips = 4;
constexpr int k_MeshVertices = 1000;

/// Seconds per instance: `n` instances handled per iteration. Call it after the allocation scope
/// has closed (the counter's first insertion allocates).
void PerInstance(benchmark::State& state, std::int64_t n)
{
    state.counters["per_inst"] =
        benchmark::Counter(static_cast<double>(state.iterations() * n),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

/// The skin matrix of bone `b` at global frame `f`: a rotation about a tilted axis and a
/// translation, both moving with the frame, so the half-float pixels hold varied values.
glm::mat4 SkinMatrix(int f, int b)
{
    const float t = static_cast<float>(f) * 0.1f + static_cast<float>(b) * 0.37f;
    const glm::vec3 axis = glm::normalize(glm::vec3(0.3f + 0.01f * static_cast<float>(b), 1.0f, 0.2f));
    glm::mat4 m = glm::mat4_cast(glm::angleAxis(0.5f * std::sin(t), axis));
    m[3] =
        glm::vec4(0.05f * static_cast<float>(b), 0.1f * std::cos(t), 0.02f * static_cast<float>(f % 7), 1.0f);
    return m;
}

/// What the clips of a variant of the "hero" file carry beyond plain Loop clips.
enum class HeroClips
{
    Plain,      ///< no events, no root motion
    Events,     ///< two events per clip (at 0.2 s and 0.6 s)
    RootMotion, ///< velocities and angular velocities for every frame
};

/// The "hero" prototype's baked animation file: 4 Loop clips of 30 frames at 30 fps (the first
/// "idle_battle") in one RGBAHalf texture of 32 bones per frame, written as the bake tool does.
std::vector<std::uint8_t> BakeHero(HeroClips variant)
{
    std::vector<AnimationInfo> clips(k_Clips);
    for (int c = 0; c < k_Clips; ++c)
    {
        AnimationInfo& clip = clips[static_cast<std::size_t>(c)];
        clip.animationName = c == 0 ? "idle_battle" : "clip_" + std::to_string(c);
        clip.totalFrame = k_ClipFrames;
        clip.fps = 30;
        clip.animationIndex = k_ClipFrames * c;
        clip.textureIndex = 0;
        clip.wrapMode = WrapMode::Loop;
        if (variant == HeroClips::Events)
        {
            clip.eventList = {{"OnStep", 1, 0.5f, "left", "", 0.2f}, {"OnStep", 2, 0.5f, "right", "", 0.6f}};
        }
        if (variant == HeroClips::RootMotion)
        {
            clip.rootMotion = true;
            for (int f = 0; f < k_ClipFrames; ++f)
            {
                const float t = static_cast<float>(f) / static_cast<float>(k_ClipFrames);
                clip.velocity.emplace_back(0.1f * t, 0.0f, 1.5f + t);
                clip.angularVelocity.emplace_back(0.0f, 20.0f * t, 0.0f);
            }
        }
    }
    const int frames = k_ClipFrames * k_Clips;
    const int blocksPerRow = k_TextureWidth / k_BlockWidth;
    const int height = (frames + blocksPerRow - 1) / blocksPerRow * k_BlockHeight;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(k_TextureWidth) * height * 8, 0);
    for (int f = 0; f < frames; ++f)
    {
        for (int b = 0; b < k_Bones; ++b)
        {
            const glm::mat4 skin = SkinMatrix(f, b);
            const auto texel = BoneTexelAddress(k_TextureWidth, k_BlockWidth, k_BlockHeight, f, b);
            for (int row = 0; row < 3; ++row)
            {
                std::uint8_t* pixel = pixels.data() + (static_cast<std::size_t>(texel->y) * k_TextureWidth +
                                                       static_cast<std::size_t>(texel->x + row)) *
                                                          8;
                for (int column = 0; column < 4; ++column)
                {
                    const auto h = static_cast<std::uint16_t>(glm::packHalf1x16(skin[column][row]));
                    pixel[2 * column] = static_cast<std::uint8_t>(h & 0xff);
                    pixel[2 * column + 1] = static_cast<std::uint8_t>(h >> 8);
                }
            }
        }
    }
    BakedDataWriter writer;
    writer.AnimationInfoList(clips);
    writer.ExtraBones(nullptr);
    BakedBoneTextureSection section;
    section.blockWidth = k_BlockWidth;
    section.blockHeight = k_BlockHeight;
    section.textures = {{k_TextureWidth, height, pixels}};
    writer.BoneTextureSection(section);
    return writer.Take();
}

const std::vector<std::uint8_t>& HeroFile(HeroClips variant)
{
    static const std::vector<std::uint8_t> s_Files[3] = {
        BakeHero(HeroClips::Plain), BakeHero(HeroClips::Events), BakeHero(HeroClips::RootMotion)};
    return s_Files[static_cast<int>(variant)];
}

/// A skinned vertex: position, normal, four bone indices and weights (summing to 1).
struct SkinVertex
{
    glm::vec3 position;
    glm::vec3 normal;
    std::array<std::uint8_t, 4> bones;
    glm::vec4 weights;
};

struct SkinnedVertex
{
    glm::vec3 position;
    glm::vec3 normal;
};

std::vector<SkinVertex> CharacterMesh()
{
    std::vector<SkinVertex> mesh(k_MeshVertices);
    std::uint32_t seed = 12345;
    const auto next = [&seed]
    {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
    };
    for (int i = 0; i < k_MeshVertices; ++i)
    {
        SkinVertex& v = mesh[static_cast<std::size_t>(i)];
        v.position = glm::vec3(next(), next() + 1.0f, next());
        v.normal = glm::normalize(glm::vec3(next(), next(), next()) + glm::vec3(0.0f, 0.0f, 0.01f));
        for (int k = 0; k < 4; ++k)
            v.bones[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>((i * 7 + k * 5) % k_Bones);
        v.weights = glm::vec4(0.55f, 0.25f, 0.15f, 0.05f);
    }
    return mesh;
}

/// The bone palette of global frame `frame`, through the product's CPU decode of the pixels.
void DecodePalette(const BoneTextureView& view, int frame, std::span<glm::mat4, k_Bones> palette)
{
    for (int b = 0; b < k_Bones; ++b)
        palette[static_cast<std::size_t>(b)] = *ReadBoneMatrix(view, frame, b);
}

/// Linear blend skinning: the weighted sum of the four bone matrices applied to position and normal.
void SkinMesh(std::span<const glm::mat4, k_Bones> palette, std::span<const SkinVertex> in,
              std::span<SkinnedVertex> out)
{
    for (std::size_t i = 0; i < in.size(); ++i)
    {
        const SkinVertex& v = in[i];
        const glm::mat4 m = palette[v.bones[0]] * v.weights.x + palette[v.bones[1]] * v.weights.y +
                            palette[v.bones[2]] * v.weights.z + palette[v.bones[3]] * v.weights.w;
        out[i].position = glm::vec3(m * glm::vec4(v.position, 1.0f));
        out[i].normal = glm::mat3(m) * v.normal;
    }
}

/// The prototype imported into the manager's store (the counting device keeps the CPU copy).
struct SkinningFixture
{
    SkinningFixture()
    {
        Platform::HeadlessHostOptions options;
        options.console = false;
        options.recordDraws = false;
        host = Platform::CreateHeadlessHost(options);
        scope = std::make_unique<Platform::ScopedHost>(*host);
        mgr = &AnimationInstancingAotMgr::CreateInstance();
        BakedDataReader reader(HeroFile(HeroClips::Plain));
        clips = ReadAnimationInfoList(reader);
        ReadExtraBoneInfo(reader);
        textureIndex = mgr->ImportAnimationTexture("hero", reader);
    }
    ~SkinningFixture() { AnimationInstancingAotMgr::DestroyInstance(); }
    /// Character `c`'s global frame: its clip's start plus its own frame in the clip.
    int FrameOf(std::int64_t c) const
    {
        const AnimationInfo& clip = clips[static_cast<std::size_t>(c % k_Clips)];
        return clip.animationIndex + static_cast<int>((c * 7) % clip.totalFrame);
    }

    std::unique_ptr<Platform::Host> host;
    std::unique_ptr<Platform::ScopedHost> scope;
    AnimationInstancingAotMgr* mgr = nullptr;
    std::vector<AnimationInfo> clips;
    int textureIndex = -1;
    std::vector<SkinVertex> mesh = CharacterMesh();
};

// Baseline, part one: each character's bone palette (32 bones) decoded from the bone texture's
// pixels through the store, as a CPU-skinned crowd would need every frame.
void BM_CpuSkin_Palette(benchmark::State& state)
{
    SkinningFixture fixture;
    const std::int64_t characters = state.range(0);
    std::array<glm::mat4, k_Bones> palette{};
    {
        Bench::AllocationScope allocations(state);
        for (auto _ : state)
        {
            for (std::int64_t c = 0; c < characters; ++c)
            {
                const auto view = fixture.mgr->BoneTexture(fixture.textureIndex, 0);
                DecodePalette(*view, fixture.FrameOf(c), palette);
                benchmark::DoNotOptimize(palette.data());
            }
        }
    }
    PerInstance(state, characters);
}
BENCHMARK(BM_CpuSkin_Palette)->Arg(10000)->Unit(benchmark::kMillisecond);

// Baseline: the cost the baked path saves. Per character the palette decode above, then its
// 1000-vertex mesh (4 weights, positions and normals) skinned into one reused output buffer
// (cache-warm: a lower bound of a real CPU-skinned crowd, which also uploads the vertices).
void BM_CpuSkin_Character(benchmark::State& state)
{
    SkinningFixture fixture;
    const std::int64_t characters = state.range(0);
    std::array<glm::mat4, k_Bones> palette{};
    std::vector<SkinnedVertex> out(fixture.mesh.size());
    {
        Bench::AllocationScope allocations(state);
        for (auto _ : state)
        {
            for (std::int64_t c = 0; c < characters; ++c)
            {
                const auto view = fixture.mgr->BoneTexture(fixture.textureIndex, 0);
                DecodePalette(*view, fixture.FrameOf(c), palette);
                SkinMesh(palette, fixture.mesh, out);
                benchmark::DoNotOptimize(out.data());
            }
        }
    }
    PerInstance(state, characters);
}
BENCHMARK(BM_CpuSkin_Character)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace

namespace
{

// The floor of a playback step: the Loop advance (frame += speed × dt × fps, wrap, clamp) of
// every instance over a packed array, with nothing else an instance does.
void BM_Playback_AdvanceFloor(benchmark::State& state)
{
    struct Playhead
    {
        float curFrame;
        float speed;
        float fps;
        float last;
    };
    const auto count = static_cast<std::size_t>(state.range(0));
    std::vector<Playhead> heads(count);
    for (std::size_t i = 0; i < count; ++i)
        heads[i] = {static_cast<float>(i % k_ClipFrames), 1.0f, 30.0f, static_cast<float>(k_ClipFrames - 1)};
    const float dt = 1.0f / 60.0f;
    {
        Bench::AllocationScope allocations(state);
        for (auto _ : state)
        {
            for (Playhead& head : heads)
            {
                float frame = head.curFrame + head.speed * dt * head.fps;
                if (frame > head.last)
                    frame -= head.last;
                head.curFrame = frame < 0.0f ? 0.0f : (frame > head.last ? head.last : frame);
            }
            benchmark::DoNotOptimize(heads.data());
        }
    }
    PerInstance(state, state.range(0));
}
BENCHMARK(BM_Playback_AdvanceFloor)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

} // namespace

namespace
{

namespace Render = Keldra::Platform::Render;

/// Where the characters sit: at the scene's root, as the manager's `CreateInstance(template)` places
/// them, or under group objects of 1000 (a level more for every world read). Crowds above 10k are
/// grouped (as the first figures were taken).
enum class Placement
{
    Root,
    Grouped,
};
constexpr int k_GroupSize = 1000;
constexpr int k_MaxRootCrowd = 10000;

/// What each character is made of: the "hero" of two bones and one skinned body, or the demo
/// player's character (eight bones, two LOD levels of one skinned body each under a LOD group,
/// a sword object attached to "hand" once the data is applied).
enum class Shape
{
    TwoBones,
    DemoCharacter,
};

/// The demo character's skeleton: names and parents (-1: the character's root object).
constexpr std::array<const char*, 8> k_DemoBones = {"root", "spine", "chest", "neck",
                                                    "head", "arm",   "hand",  "leg"};
constexpr std::array<int, 8> k_DemoBoneParents = {-1, 0, 1, 2, 3, 2, 5, 0};

/// `count` characters of the "hero" prototype in the host scene, loaded through the game's path (asset hook,
/// prototype record, the component's `Start`, the first clip "idle_battle") in one frame. Each is an object
/// with the instancing component, a "root" bone with a "hand" under it and a "body" with the skinned renderer
/// of those two bones; frames are spread over the clip.
struct PlaybackCrowd
{
    PlaybackCrowd(int count, HeroClips variant, bool rootMotion = false,
                  Placement placement = Placement::Root, Shape shape = Shape::TwoBones)
    {
        if (count > k_MaxRootCrowd)
            placement = Placement::Grouped;
        AnimationManager::DestroyInstance();
        Platform::HeadlessHostOptions options;
        options.console = false;
        options.recordDraws = false;
        options.fixedDeltaTime = 1.0 / 60.0;
        host = Platform::CreateHeadlessHost(options);
        scope = std::make_unique<Platform::ScopedHost>(*host);
        loop = Platform::HeadlessLoop(*host);
        mgr = &AnimationInstancingAotMgr::CreateInstance();
        const std::vector<std::uint8_t>* file = &HeroFile(variant);
        mgr->SetLoadTextAssetFunc(
            [file](const std::string&, AnimationInstancingAotMgr::LoadTextAssetCallback done)
            { done(*file); });
        Render::IRender& render = mgr->Render();
        Render::MeshDesc desc;
        desc.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
        desc.subMeshes.resize(1);
        desc.subMeshes[0].indices = {0, 1, 2};
        mesh = render.CreateMesh(desc);
        material = render.CreateMaterial("hero", "Crowd/Skinned");
        const glm::mat4 handBind = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, -1.0f, 0.0f));
        instances.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
        {
            if (placement == Placement::Grouped && i % k_GroupSize == 0)
                groups.push_back(&Platform::Scene().CreateObject("crowd"));
            Platform::SceneObject& character =
                Platform::Scene().CreateObject("hero", groups.empty() ? nullptr : groups.back());
            character.SetLocalPosition(
                {static_cast<float>(i % 100) * 1.5f, 0.0f, static_cast<float>(i / 100) * 1.5f});
            if (shape == Shape::DemoCharacter)
            {
                AddDemoCharacter(character, handBind, rootMotion);
                continue;
            }
            Platform::SceneObject& root = Platform::Scene().CreateObject("root", &character);
            Platform::SceneObject& hand = Platform::Scene().CreateObject("hand", &root);
            Platform::SceneObject& body = Platform::Scene().CreateObject("body", &character);
            auto& skin = body.AddComponent<Render::SkinnedMeshRendererComponent>();
            skin.sharedMesh = mesh;
            skin.sharedMaterials = {material};
            skin.sharedBindPoses = {glm::mat4(1.0f), handBind};
            skin.bones = {root.Weak(), hand.Weak()};
            auto& instance = character.AddComponent<AnimationInstancing>();
            instance.prototypeName = "hero";
            instance.applyRootMotion = rootMotion;
            instances.push_back(&instance);
        }
        loop->RunFrames(1);
        for (std::size_t i = 0; i < instances.size(); ++i)
            instances[i]->curFrame = static_cast<float>(i % (k_ClipFrames - 1));
        if (shape == Shape::DemoCharacter)
        {
            for (std::size_t i = 0; i < instances.size(); ++i)
                instances[i]->Attach("hand", &Platform::Scene().CreateObject("sword", GroupOf(i)));
        }
    }
    /// The demo player's character on `character` (see `Shape::DemoCharacter`).
    void AddDemoCharacter(Platform::SceneObject& character, const glm::mat4& bind, bool rootMotion)
    {
        std::array<Platform::SceneObject*, k_DemoBones.size()> bones{};
        for (std::size_t b = 0; b < k_DemoBones.size(); ++b)
        {
            const int parent = k_DemoBoneParents[b];
            bones[b] = &Platform::Scene().CreateObject(
                k_DemoBones[b], parent < 0 ? &character : bones[static_cast<std::size_t>(parent)]);
            bones[b]->SetLocalPosition({0.0f, 0.2f, 0.0f});
        }
        auto& lods = character.AddComponent<Render::LodGroupComponent>();
        for (int level = 0; level < 2; ++level)
        {
            Platform::SceneObject& body =
                Platform::Scene().CreateObject(level == 0 ? "Body_LOD0" : "Body_LOD1", &character);
            auto& skin = body.AddComponent<Render::SkinnedMeshRendererComponent>();
            skin.sharedMesh = mesh;
            skin.sharedMaterials = {material};
            const std::size_t count = level == 0 ? bones.size() : 2;
            for (std::size_t b = 0; b < count; ++b)
            {
                skin.bones.push_back(bones[b]->Weak());
                skin.sharedBindPoses.push_back(b == 0 ? glm::mat4(1.0f) : bind);
            }
            Render::LodGroupComponent::Lod lod;
            lod.renderers.push_back(skin.WeakAs<Platform::Component>());
            lods.lods.push_back(std::move(lod));
        }
        auto& instance = character.AddComponent<AnimationInstancing>();
        instance.prototypeName = "hero";
        instance.applyRootMotion = rootMotion;
        instances.push_back(&instance);
    }
    ~PlaybackCrowd()
    {
        AnimationInstancingAotMgr::DestroyInstance();
        AnimationManager::DestroyInstance();
    }
    bool AllPlaying() const
    {
        for (const AnimationInstancing* instance : instances)
            if (instance->currentAniIndex < 0)
                return false;
        return true;
    }

    std::unique_ptr<Platform::Host> host;
    std::unique_ptr<Platform::ScopedHost> scope;
    Platform::HeadlessFrameLoop* loop = nullptr;
    AnimationInstancingAotMgr* mgr = nullptr;
    Render::MeshHandle mesh;
    Render::MaterialHandle material;
    std::vector<AnimationInstancing*> instances;
    std::vector<Platform::SceneObject*> groups; ///< empty: the characters are roots
    /// The object attached objects go under: the group of character `i`, or the root.
    Platform::SceneObject* GroupOf(std::size_t i) const
    {
        return groups.empty() ? nullptr : groups[i / static_cast<std::size_t>(k_GroupSize)];
    }
};

constexpr float k_FrameSeconds = 1.0f / 60.0f;

/// One frame of playback for every instance, as the manager's walk does it (root motion first
/// when the instance applies it), without LOD and batching.
void Advance(PlaybackCrowd& crowd)
{
    for (AnimationInstancing* instance : crowd.instances)
    {
        if (instance->applyRootMotion)
            instance->UpdateRootMotion(k_FrameSeconds);
        instance->UpdateAnimation(k_FrameSeconds);
    }
}

void RunPlayback(benchmark::State& state, PlaybackCrowd& crowd)
{
    if (!crowd.AllPlaying())
    {
        state.SkipWithError("an instance did not start its first clip");
        return;
    }
    Advance(crowd); // warm: the event cursor and caches settle
    {
        Bench::AllocationScope allocations(state);
        for (auto _ : state)
        {
            Advance(crowd);
            benchmark::ClobberMemory();
        }
    }
    PerInstance(state, static_cast<std::int64_t>(crowd.instances.size()));
}

// UpdateAnimation of every instance on a Loop clip without events (the 100k figure).
void BM_Playback_UpdateAnimation(benchmark::State& state)
{
    PlaybackCrowd crowd(static_cast<int>(state.range(0)), HeroClips::Plain);
    RunPlayback(state, crowd);
}
BENCHMARK(BM_Playback_UpdateAnimation)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Root motion before the advance, on clips that carry it.
void BM_Playback_RootMotion(benchmark::State& state)
{
    PlaybackCrowd crowd(static_cast<int>(state.range(0)), HeroClips::RootMotion, true,
                        state.range(1) != 0 ? Placement::Grouped : Placement::Root);
    Advance(crowd);
    if (!(glm::length(crowd.instances[0]->deltaPosition) > 0.0f))
    {
        state.SkipWithError("no root motion");
        return;
    }
    RunPlayback(state, crowd);
}
BENCHMARK(BM_Playback_RootMotion)
    ->ArgNames({"", "grouped"})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMicrosecond);

// Clips with two events each, fired to a receiver that counts them.
void BM_Playback_Events(benchmark::State& state)
{
    PlaybackCrowd crowd(static_cast<int>(state.range(0)), HeroClips::Events);
    std::uint64_t fired = 0;
    for (AnimationInstancing* instance : crowd.instances)
        instance->eventDelegate = [&fired](const std::string&, const std::string&, const std::string&, float,
                                           int) { ++fired; };
    RunPlayback(state, crowd);
    state.counters["events/iter"] =
        benchmark::Counter(static_cast<double>(fired), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Playback_Events)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Every instance in a cross-fade from "idle_battle" to "clip_1" (long enough to last the run).
void BM_Playback_CrossFade(benchmark::State& state)
{
    PlaybackCrowd crowd(static_cast<int>(state.range(0)), HeroClips::Plain);
    for (AnimationInstancing* instance : crowd.instances)
        instance->CrossFade("clip_1", 1.0e6f);
    if (!crowd.instances[0]->IsInTransition())
    {
        state.SkipWithError("no cross-fade");
        return;
    }
    RunPlayback(state, crowd);
}
BENCHMARK(BM_Playback_CrossFade)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The manager's whole per-frame crowd step: playback, LOD, package fill and draws.
void BM_Playback_ManagerUpdate(benchmark::State& state)
{
    PlaybackCrowd crowd(static_cast<int>(state.range(0)), HeroClips::Plain);
    if (!crowd.AllPlaying())
    {
        state.SkipWithError("an instance did not start its first clip");
        return;
    }
    const float before = crowd.instances[0]->curFrame;
    crowd.mgr->Update();
    if (crowd.instances[0]->curFrame == before)
    {
        state.SkipWithError("the manager's step did not advance the instances");
        return;
    }
    {
        Bench::AllocationScope allocations(state);
        for (auto _ : state)
            crowd.mgr->Update();
    }
    PerInstance(state, state.range(0));
}
BENCHMARK(BM_Playback_ManagerUpdate)->Arg(10000)->Unit(benchmark::kMicrosecond);

/// Writes one byte per cache line of 64 MiB: the caches hold none of the crowd afterwards, as in a
/// game frame, where the scenery, culling and the rest of the frame run between two crowd steps.
void EvictCaches()
{
    static std::vector<std::uint8_t> s_Buffer(std::size_t{64} << 20, 1);
    for (std::size_t i = 0; i < s_Buffer.size(); i += 64)
        s_Buffer[i] = static_cast<std::uint8_t>(s_Buffer[i] + 1);
    benchmark::DoNotOptimize(s_Buffer.data());
}

// The manager's whole step on the demo player's characters (eight bones, two LOD levels, a sword
// on "hand", root motion), with the caches emptied between frames (evict:1) or not (evict:0).
void BM_Playback_ManagerUpdateDemoCharacter(benchmark::State& state)
{
    PlaybackCrowd crowd(static_cast<int>(state.range(0)), HeroClips::RootMotion, true, Placement::Root,
                        Shape::DemoCharacter);
    if (!crowd.AllPlaying() || crowd.instances.back()->AttachedObjectCount() != 1 ||
        crowd.instances.back()->lodInfo.size() != 2)
    {
        state.SkipWithError("a character did not start its clip, take its sword or get two LOD levels");
        return;
    }
    const bool evict = state.range(1) != 0;
    for (int f = 0; f < 2 * k_ClipFrames * 2; ++f)
        crowd.mgr->Update();
    {
        Bench::AllocationScope allocations(state);
        for (auto _ : state)
        {
            if (evict)
            {
                state.PauseTiming();
                EvictCaches();
                state.ResumeTiming();
            }
            crowd.mgr->Update();
        }
    }
    PerInstance(state, state.range(0));
}
BENCHMARK(BM_Playback_ManagerUpdateDemoCharacter)
    ->ArgNames({"", "evict"})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMicrosecond);

// Playback of characters that each carry one scene object on their "hand" bone, the bone-matrix
// cache warm (every clip frame read once before the measurement).
void BM_Playback_AttachedWarm(benchmark::State& state)
{
    PlaybackCrowd crowd(static_cast<int>(state.range(0)), HeroClips::Plain);
    for (std::size_t i = 0; i < crowd.instances.size(); ++i)
        crowd.instances[i]->Attach("hand", &Platform::Scene().CreateObject("sword", crowd.GroupOf(i)));
    if (crowd.instances.back()->AttachedObjectCount() != 1)
    {
        state.SkipWithError("the attachment was refused");
        return;
    }
    for (int f = 0; f < 2 * k_ClipFrames * 2; ++f)
        Advance(crowd);
    RunPlayback(state, crowd);
}
BENCHMARK(BM_Playback_AttachedWarm)->Arg(10000)->Unit(benchmark::kMicrosecond);

// One character with one attached object whose two bone reads (this frame and the next) miss the
// shared cache every frame: the cache is emptied before each advance. Compare with the warm
// figure of the same character (cold:0); the difference over 2 is one miss.
void BM_Playback_AttachedColdMiss(benchmark::State& state)
{
    PlaybackCrowd crowd(1, HeroClips::Plain);
    crowd.instances[0]->Attach("hand", &Platform::Scene().CreateObject("sword", crowd.GroupOf(0)));
    if (crowd.instances[0]->AttachedObjectCount() != 1)
    {
        state.SkipWithError("the attachment was refused");
        return;
    }
    const auto record = AnimationManager::Instance().FindLoaded("hero");
    auto& cache = *record->boneMatrix4x4Cache;
    cache.Reserve(64);
    const bool cold = state.range(0) != 0;
    for (int f = 0; f < 2 * k_ClipFrames * 2; ++f)
        Advance(crowd);
    {
        Bench::AllocationScope allocations(state);
        for (auto _ : state)
        {
            if (cold)
                cache.Clear();
            Advance(crowd);
        }
    }
    PerInstance(state, 1);
}
BENCHMARK(BM_Playback_AttachedColdMiss)->ArgName("cold")->Arg(0)->Arg(1);

} // namespace
