/*
 * Measures four stages of baked animation on a headless host: reading the file, reading one bone,
 * filling and drawing a crowd, and moving hang points. Each stage has a floor or baseline doing
 * the bare memory or maths work, so a figure is best read against its partner. The file and bone
 * benchmarks share one file built in memory, while the crowd and hang-point ones build their own
 * scene before the timed loop. Every fixture holds an `AnimHost`, which owns the host and creates
 * and destroys the single manager, so fixtures must not overlap in time.
 */
#include "keldra/anim/AnimationBatching.h"
#include "keldra/anim/AnimationInstancing.h"
#include "keldra/anim/AnimationInstancingAotMgr.h"
#include "keldra/anim/AnimationManager.h"
#include "keldra/anim/BakedAnimationFile.h"
#include "keldra/platform/engine/headless/HeadlessFrameLoop.h"
#include "keldra/platform/headless/HeadlessHost.h"
#include "support/AllocCounter.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

using namespace Keldra;
using namespace Keldra::ObjectSystem;
namespace Render = Keldra::Platform::Render;

/// An instance whose playback state the benchmark sets: initialised without the start-up path.
class PresetInstance : public AnimationInstancing
{
public:
    // Set by hand because the empty `Start` below does no initialising. The benchmark must fill
    // `aniInfo`, `currentAniIndex` and `curFrame` itself before anything plays the instance.
    PresetInstance() { m_IsInitialized = true; }

protected:
    // Replaces the base class's start-up, so frames run by the loop cannot load or choose a clip
    // over the preset fields.
    void Start() override {}
};

/// 50 clips with 2 events each and two 1024x1024 RGBAHalf textures (16 MiB of pixels); block
/// 64x2 (16 bones per row, 32 bones).
const std::vector<std::uint8_t>& BigFile()
{
    // Built once, on the first call, and then shared by reference for the rest of the program. The
    // benchmarks call this before their timed loop, so the build is never part of a figure.
    static const std::vector<std::uint8_t> s_File = []
    {
        std::vector<AnimationInfo> clips(50);
        for (int i = 0; i < 50; ++i)
        {
            clips[static_cast<std::size_t>(i)].animationName = "clip_" + std::to_string(i);
            clips[static_cast<std::size_t>(i)].totalFrame = 30;
            clips[static_cast<std::size_t>(i)].fps = 30;
            // Frame numbers restart in each texture: clip 24 starts at 720 in texture 0, clip 25
            // at 0 in texture 1 and clip 26 at 30. Each texture thus holds 25 x 30 = 750 frames,
            // the range the bone query cycles through.
            clips[static_cast<std::size_t>(i)].animationIndex = 30 * (i % 25);
            clips[static_cast<std::size_t>(i)].textureIndex = i / 25;
            clips[static_cast<std::size_t>(i)].eventList = {{"OnHit", 1, 0.5f, "a", "b", 0.1f},
                                                            {"OnStep", 2, 0.25f, "c", "d", 0.2f}};
        }
        BakedDataWriter writer;
        writer.AnimationInfoList(clips);
        // A null argument still goes through the writer, as the readers expect this section
        // between the clips and the textures.
        writer.ExtraBones(nullptr);
        // Eight bytes per pixel (four half floats), so 8 MiB for each texture.
        std::vector<std::uint8_t> pixels(1024 * 1024 * 8);
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = static_cast<std::uint8_t>(i * 131 >> 3);
        BakedBoneTextureSection section;
        section.blockWidth = 64;
        section.blockHeight = 2;
        // Both textures carry the same pixels. The plain bone load relies on the last texture's
        // pixels ending the file, so nothing may be written after this section without changing
        // its address.
        section.textures = {{1024, 1024, pixels}, {1024, 1024, pixels}};
        writer.BoneTextureSection(section);
        return writer.Take();
    }();
    return s_File;
}

struct AnimHost
{
    // The order matters: the scope refers to the host, and the manager is created with both in
    // place. Teardown runs backwards, since the destructor body destroys the manager before the
    // members go, and `scope` goes before `host`.
    AnimHost()
    {
        Platform::HeadlessHostOptions options;
        options.console = false;
        options.recordDraws = false;
        host = Platform::CreateHeadlessHost(options);
        scope = std::make_unique<Platform::ScopedHost>(*host);
        mgr = &AnimationInstancingAotMgr::CreateInstance();
    }
    ~AnimHost() { AnimationInstancingAotMgr::DestroyInstance(); }
    std::unique_ptr<Platform::Host> host;
    std::unique_ptr<Platform::ScopedHost> scope;
    // Not owned: it points at the singleton and is valid until the destructor destroys that.
    AnimationInstancingAotMgr* mgr = nullptr;
};

// Baseline: one copy of the file's bytes into a fresh buffer.
void BM_BakedFile_PlainCopy(benchmark::State& state)
{
    const auto& file = BigFile();
    for (auto _ : state)
    {
        // The vector zeroes its bytes before the copy overwrites them, so this baseline includes
        // an allocation, a fill and a free as well as the copy.
        std::vector<std::uint8_t> copy(file.size());
        std::memcpy(copy.data(), file.data(), file.size());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_BakedFile_PlainCopy)->Unit(benchmark::kMillisecond);

// The reader alone: clips, extra bones and the texture section (pixels not copied).
void BM_BakedFile_Parse(benchmark::State& state)
{
    const auto& file = BigFile();
    for (auto _ : state)
    {
        auto parsed = ReadBakedAnimationFile(file, k_BoneTextureHalfBytesPerPixel);
        benchmark::DoNotOptimize(parsed.clips.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_BakedFile_Parse)->Unit(benchmark::kMillisecond);

// What the manager does per prototype: sections 1 and 2, then the import into the store (the
// counting device keeps the CPU copy the bone read needs), then the release.
void BM_BakedFile_ParseAndImport(benchmark::State& state)
{
    AnimHost env;
    const auto& file = BigFile();
    Bench::AllocationScope allocations(state);
    for (auto _ : state)
    {
        // The sections have no random access here: each call continues where the previous one left
        // the reader, so clips, extra bones and textures must be read in this order.
        BakedDataReader reader(file);
        auto clips = ReadAnimationInfoList(reader);
        auto extra = ReadExtraBoneInfo(reader);
        const int index = env.mgr->ImportAnimationTexture("big", reader);
        benchmark::DoNotOptimize(clips.data());
        benchmark::DoNotOptimize(extra.extraBone.data());
        // The removal is untimed and lets the next pass import "big" afresh instead of piling up
        // entries. `clips` and `extra` are destroyed at the end of the pass, after timing resumes,
        // so freeing them does count.
        state.PauseTiming();
        env.mgr->RemoveAnimationTextureAt(index, "big");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_BakedFile_ParseAndImport)->Unit(benchmark::kMillisecond);

// Baseline: load the same 48 bytes a bone read decodes, from a precomputed address.
void BM_BoneRead_PlainLoad(benchmark::State& state)
{
    const auto& file = BigFile();
    // Start of the second texture's pixels, counted back from the end of the file.
    const std::uint8_t* pixels = file.data() + file.size() - 1024 * 1024 * 8;
    std::uint32_t i = 0;
    for (auto _ : state)
    {
        float m[12];
        // Steps 128 bytes at a time and starts over after 4096 loads. The largest offset is 4095 x
        // 128 = 524160, so the loads stay near the front of the texture and the outer modulo only
        // guards the bound.
        std::memcpy(m, pixels + (static_cast<std::size_t>(i % 4096) * 128) % (1024 * 1024 * 8 - 64),
                    sizeof(m));
        benchmark::DoNotOptimize(m);
        ++i;
    }
}
BENCHMARK(BM_BoneRead_PlainLoad);

// The attachment bone read: store look-up, address and twelve half-float decodes.
void BM_BoneRead_Query(benchmark::State& state)
{
    AnimHost env;
    BakedDataReader reader(BigFile());
    // The results are dropped; both calls are needed to move the reader on to the texture section.
    ReadAnimationInfoList(reader);
    ReadExtraBoneInfo(reader);
    const int index = env.mgr->ImportAnimationTexture("big", reader);
    std::uint32_t i = 0;
    Bench::AllocationScope allocations(state);
    for (auto _ : state)
    {
        // Reads texture 1. The 750 frames are those its clips use, and the 32 bones fill a block
        // of 2 rows of 16. As 750 and 32 share the factor 2, the frame and bone pairs repeat after
        // 12000 reads.
        auto m = env.mgr->ReadBoneMatrix(index, 1, static_cast<int>(i % 750), static_cast<int>(i % 32));
        benchmark::DoNotOptimize(m);
        ++i;
    }
}
BENCHMARK(BM_BoneRead_Query);

} // namespace

namespace
{

/// `count` instances over 4 prototypes (one two-slot texture entry each, one mesh of one
/// sub-mesh), prepared and drawn once so packages exist.
struct Crowd
{
    explicit Crowd(int count)
    {
        Render::IRender& render = env.mgr->Render();
        Render::MeshDesc desc;
        desc.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
        desc.subMeshes.resize(1);
        desc.subMeshes[0].indices = {0, 1, 2};
        clips = std::make_shared<std::vector<AnimationInfo>>(1);
        (*clips)[0].animationIndex = 5;
        for (int p = 0; p < 4; ++p)
        {
            const std::string name = "proto" + std::to_string(p);
            BakedDataWriter writer;
            // This data holds the texture section alone, so the import can start at once, without
            // reading clips or extra bones first. The last integer, 64, is the length of the bytes
            // that follow.
            writer.Int32(1);
            writer.Int32(4);
            writer.Int32(1);
            writer.Int32(8);
            writer.Int32(1);
            writer.Int32(64);
            writer.Bytes(std::vector<std::uint8_t>(64, 0));
            BakedDataReader reader(writer.Data());
            env.mgr->ImportAnimationTexture(name, reader);
            renderers.push_back(
                {"body", render.CreateMesh(desc), {render.CreateMaterial(name, "Crowd/Skinned")}});
        }
        // `renderers` is complete before this loop, so the spans taken from it below are not
        // invalidated by growth. Instance 6 gets "proto2" and `renderers[2]`: the name and the
        // renderer must use the same `i % 4`.
        for (int i = 0; i < count; ++i)
        {
            auto* instance = &Platform::Scene().CreateObject("crowd").AddComponent<PresetInstance>();
            instance->prototypeName = "proto" + std::to_string(i % 4);
            instance->aniInfo = clips;
            instance->currentAniIndex = 0;
            instance->curFrame = static_cast<float>(i % 30);
            instance->Object().SetLocalPosition({static_cast<float>(i), 0, 0});
            // The entry must exist before `AddMeshVertex` receives `lodInfo[0]`, and the mesh is
            // registered before the instance joins the batcher.
            instance->lodInfo.resize(1);
            env.mgr->Batcher().AddMeshVertex(instance->prototypeName, instance->lodInfo[0],
                                             std::span(&renderers[static_cast<std::size_t>(i % 4)], 1));
            env.mgr->Batcher().AddInstance(*instance);
            instances.push_back(instance);
        }
        env.mgr->Update();
    }
    // Declared first, so it is destroyed last: the mesh and material handles in `renderers` are
    // released while the host still exists.
    AnimHost env;
    std::shared_ptr<std::vector<AnimationInfo>> clips;
    std::vector<AnimatedRendererDesc> renderers;
    std::vector<AnimationInstancing*> instances;
};

// The floor: copy every instance's matrix and parameter vector into a package-sized array.
void BM_Crowd_CopyFloor(benchmark::State& state)
{
    Crowd crowd(static_cast<int>(state.range(0)));
    std::vector<glm::mat4> matrices(200);
    std::vector<glm::vec4> params(200);
    Bench::AllocationScope allocations(state);
    for (auto _ : state)
    {
        std::size_t k = 0;
        // Counts down without letting the unsigned index pass below zero; an empty crowd skips the
        // loop.
        for (std::size_t n = crowd.instances.size(); n-- > 0;)
        {
            matrices[k] = crowd.instances[n]->Object().LocalToWorldMatrix();
            params[k] = glm::vec4(crowd.instances[n]->curFrame, -1, 0, 0);
            // Starts the array again after slot 199, so 10000 instances overwrite it 50 times and
            // the target stays small and cached.
            k = k + 1 == matrices.size() ? 0 : k + 1;
        }
        benchmark::DoNotOptimize(matrices.data());
        benchmark::DoNotOptimize(params.data());
    }
}
BENCHMARK(BM_Crowd_CopyFloor)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Preparation plus draws through the counting device.
void BM_Crowd_PrepareAndRender(benchmark::State& state)
{
    Crowd crowd(static_cast<int>(state.range(0)));
    Bench::AllocationScope allocations(state);
    for (auto _ : state)
    {
        // Preparation has to come first, as it fills what `Render` draws. The benchmark changes no
        // instance between passes, so every pass handles the same crowd.
        crowd.env.mgr->Batcher().PrepareRenderData();
        crowd.env.mgr->Batcher().Render();
    }
}
BENCHMARK(BM_Crowd_PrepareAndRender)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

} // namespace

namespace
{

constexpr int k_TrackCount = 8;
constexpr int k_TrackFrames = 30;

/// `count` characters of one prototype, each with a "v_root" and 8 hang points that follow 8
/// tracks of 30 frames, on a host whose frame loop runs the updaters.
struct Characters
{
    explicit Characters(int count)
    {
        BakedDataWriter::TrackEntry entry{"hero", 0, {}};
        for (int b = 0; b < k_TrackCount; ++b)
        {
            AnimationBoneInfo track{"v_point" + std::to_string(b), {}};
            for (int f = 0; f < k_TrackFrames; ++f)
            {
                const float t = static_cast<float>(f);
                // Each frame turns 3 degrees further and moves one unit along x: frame 10 has time
                // 1/3, x = 10 and 30 degrees. The bone number is the y position, which keeps the
                // tracks distinct.
                track.frameInfoList.push_back(
                    {t / 30.0f, glm::vec3(t, static_cast<float>(b), 0.5f),
                     glm::angleAxis(glm::radians(t * 3.0f), glm::vec3(0.0f, 0.0f, 1.0f))});
            }
            entry.bones.push_back(std::move(track));
        }
        // A copy, because `entry` is still to be written to the file; the sampling floor reads
        // these tracks directly.
        tracks = entry.bones;
        BakedDataWriter writer;
        writer.BoneTrackFile(std::span(&entry, 1));
        file = writer.Take();
        // Answers any requested name with the same file, before the load call returns. The lambda
        // keeps `this`, so the object must stay at its address while the manager can still load.
        env.mgr->SetLoadTextAssetFunc(
            [this](const std::string&, AnimationInstancingAotMgr::LoadTextAssetCallback callback)
            { callback(file); });
        clips = std::make_shared<std::vector<AnimationInfo>>(1);
        (*clips)[0].totalFrame = k_TrackFrames;
        for (int i = 0; i < count; ++i)
        {
            Platform::SceneObject& character = Platform::Scene().CreateObject("hero");
            auto* instance = &character.AddComponent<PresetInstance>();
            instance->prototypeName = "hero";
            instance->aniInfo = clips;
            instance->currentAniIndex = 0;
            character.SetLocalPosition({static_cast<float>(i), 0.0f, 0.0f});
            // The hang points carry the same "v_point" names as the tracks and sit under "v_root",
            // whose world transform the samples are relative to.
            Platform::SceneObject& root = Platform::Scene().CreateObject("v_root", &character);
            for (int b = 0; b < k_TrackCount; ++b)
                Platform::Scene().CreateObject("v_point" + std::to_string(b), &root);
            character.AddComponent<AnimationInstancingBoneUpdater>(
                instance->WeakAs<const AnimationInstancing>());
            instances.push_back(instance);
            roots.push_back(&root);
        }
        // Runs the components' first frames here, so their start-up and loading stay out of the
        // timed loops.
        Loop().RunFrames(2);
    }
    // The cache is static and would outlive this fixture. The body runs before `env` is destroyed,
    // so the cache is emptied while the manager and host still exist.
    ~Characters() { AnimationInstancingBoneUpdater::ResetCache(); }
    Platform::HeadlessFrameLoop& Loop() { return *Platform::HeadlessLoop(*env.host); }
    /// Moves every character to the next frame (wrapping before the clip's last).
    void Advance()
    {
        // From 0.5 in steps of 1.25 the last value is 26.75; the next would be 28, which is not
        // below the limit, so it returns to 0.5. The fractions cycle through .5, .75, .0 and .25,
        // giving samples both on and between keyframes.
        frame = frame + 1.25f < static_cast<float>(k_TrackFrames - 2) ? frame + 1.25f : 0.5f;
        for (const auto& instance : instances)
            instance->curFrame = frame;
    }

    AnimHost env;
    std::vector<std::uint8_t> file;
    std::vector<AnimationBoneInfo> tracks;
    std::shared_ptr<std::vector<AnimationInfo>> clips;
    std::vector<AnimationInstancing*> instances;
    std::vector<Platform::SceneObject*> roots;
    float frame = 0.5f;
};

// The floor: one frame of the loop with no updater, plus the sample of every track of every
// character into a pose array.
void BM_BoneUpdate_SampleFloor(benchmark::State& state)
{
    Characters characters(static_cast<int>(state.range(0)));
    // Done after the constructor's two frames, so the updaters have started as in the full
    // benchmark and only their per-frame work drops out.
    for (const auto& instance : characters.instances)
        instance->currentAniIndex = -1; // the updaters return at once
    std::vector<AnimationInstancingBoneUpdater::Pose> poses(characters.tracks.size());
    Bench::AllocationScope allocations(state);
    for (auto _ : state)
    {
        characters.Advance();
        characters.Loop().RunFrames(1);
        for (Platform::SceneObject* root : characters.roots)
        {
            const glm::mat4 rootToWorld = root->LocalToWorldMatrix();
            const glm::quat rootRotation = root->Rotation();
            // The result is dereferenced without a check, which relies on every track having
            // keyframes and on `Advance` keeping the frame within them.
            for (std::size_t b = 0; b < characters.tracks.size(); ++b)
                poses[b] = *AnimationInstancingBoneUpdater::Sample(characters.tracks[b], characters.frame,
                                                                   rootToWorld, rootRotation);
            benchmark::DoNotOptimize(poses.data());
        }
    }
}
BENCHMARK(BM_BoneUpdate_SampleFloor)->Arg(1000)->Unit(benchmark::kMicrosecond);

// One frame of the loop with every updater placing its 8 hang points.
void BM_BoneUpdate_Frame(benchmark::State& state)
{
    Characters characters(static_cast<int>(state.range(0)));
    Bench::AllocationScope allocations(state);
    for (auto _ : state)
    {
        // Must precede the loop's frame, so that the updaters see a new playback position and
        // cannot settle on an unchanged pose.
        characters.Advance();
        characters.Loop().RunFrames(1);
    }
}
BENCHMARK(BM_BoneUpdate_Frame)->Arg(1000)->Unit(benchmark::kMicrosecond);

} // namespace

// Supplies `main`, so it stands outside the namespaces and may appear only once in an executable.
// The benchmarks register themselves during static initialisation, before it runs.
BENCHMARK_MAIN();
