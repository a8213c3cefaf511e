/*
 * Drives animation instancing through a headless host and compares its playback state,
 * attachments, caches and recorded draws with values worked out by hand. A test bakes clips into
 * an in-memory file, builds a character or weapon in the scene, and steps a frame so that the new
 * component starts and loads that file. It then either advances the instance directly or lets the
 * manager walk and draw the instances. Baking must come before the frame that starts the
 * character, because the loader answers at once from the stored files. Clock, manager and renderer
 * are shared through the fixture and set up per test.
 */
#include "keldra/anim/AnimationInstancing.h"
#include "keldra/anim/AnimationInstancingAotMgr.h"
#include "keldra/anim/AnimationManager.h"
#include "keldra/anim/AnimationNameHash.h"
#include "keldra/anim/BakedAnimationFile.h"
#include "keldra/platform/animators/SkeletalAnimator.h"
#include "keldra/platform/clock/ManualClock.h"
#include "keldra/platform/render/RendererComponent.h"
#include "keldra/platform/render/SceneRenderers.h"
#include "keldra/platform/render/headless/HeadlessRender.h"
#include "support/HostFixture.h"

#include <functional>
#include <glm/gtc/packing.hpp>
#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>
#include <map>

namespace Keldra::ObjectSystem
{
namespace
{

namespace Render = Platform::Render;
using Platform::SceneObject;

// One clip to bake. With the defaults it advances exactly one frame per 0.125 s step and lasts 10
// / 8 = 1.25 s. Leaving velocity empty bakes the clip without root motion.
struct Clip
{
    std::string name;
    int frames = 10;
    int fps = 8;
    WrapMode wrap = WrapMode::Loop;
    std::vector<AnimationEvent> events{};
    std::vector<glm::vec3> velocity{};
    std::vector<glm::vec3> angularVelocity{};
};

// Bake's default bone count and the length of the chain Character builds. The two have to agree,
// since a bone's place in the list is also its place in the texture block.
constexpr int k_Bones = 3;

/// Builds characters on the host's scene and baked files the loader answers at once. Bone b of
/// global frame f is a translation by (f, b, 0): positions read back from the texture are exact.
class Playback : public Testing::HostTest
{
protected:
    // Sharing the clock with the host is what lets Frame move time by hand. The member initialiser
    // has already made it when the base class asks for options.
    void Configure(Platform::HeadlessHostOptions& options) override { options.clock = m_Clock; }
    void SetUp() override
    {
        // The base set-up comes first because Host() is queried for the renderer below.
        HostTest::SetUp();
        m_Mgr = &AnimationInstancingAotMgr::CreateInstance();
        // The tests read draws, materials and destruction records that the plain render interface
        // does not declare, hence the cast and the fatal check on it.
        m_Render = dynamic_cast<Render::HeadlessRender*>(Host().Find<Render::IRender>());
        ASSERT_NE(m_Render, nullptr);
        // The callback runs before the loader returns, so a character's load completes inside the
        // frame that starts it and one Frame is enough to initialise it. The lambda reads m_Files
        // at load time, so files baked after SetUp are found too.
        m_Mgr->SetLoadTextAssetFunc(
            [this](const std::string& address, AnimationInstancingAotMgr::LoadTextAssetCallback callback)
            {
                const auto found = m_Files.find(address);
                if (found == m_Files.end())
                    callback(std::nullopt);
                else
                    callback(found->second);
            });
        Render::MeshDesc mesh;
        mesh.name = "body";
        // A triangle 0.5 wide and 2 high. The bounding sphere test depends on the top vertex at y
        // = 2.
        mesh.vertices = {{-0.25f, 0, 0}, {0.25f, 0, 0}, {0, 2, 0}};
        mesh.subMeshes.resize(1);
        mesh.subMeshes[0].indices = {0, 1, 2};
        m_Mesh = m_Render->CreateMesh(mesh);
        Render::MeshDesc sword;
        sword.name = "sword";
        sword.vertices = {{0, 0, 0}, {0, 0, 1}, {0, 0.1f, 0}};
        sword.subMeshes.resize(1);
        sword.subMeshes[0].indices = {0, 1, 2};
        m_Sword = m_Render->CreateMesh(sword);
        m_Material = m_Render->CreateMaterial("skin", "Crowd/Skinned");
        RunFrames(1);
    }
    void TearDown() override
    {
        // The manager and its loader lambda go while the fixture and the host are still alive; the
        // lambda captures this fixture, and the manager has been drawing through the host's
        // renderer.
        AnimationInstancingAotMgr::DestroyInstance();
        AnimationManager::DestroyInstance();
        HostTest::TearDown();
    }

    /// Writes "ani_tex_" + `prototype`: the clips in this order (start frames one after another),
    /// one texture of every global frame.
    void Bake(const std::string& prototype, const std::vector<Clip>& clips,
              const ExtraBoneInfo* extra = nullptr, int bones = k_Bones, int textureCount = 1)
    {
        std::vector<AnimationInfo> infos;
        int start = 0;
        for (const Clip& c : clips)
        {
            AnimationInfo info;
            info.animationName = c.name;
            info.totalFrame = c.frames;
            info.fps = c.fps;
            info.wrapMode = c.wrap;
            // The clip's first global frame, not its place in the list. For clips of 6 and 5
            // frames the values are 0 and 6, and a frame within a clip is added to this to reach
            // the texture.
            info.animationIndex = start;
            info.eventList = c.events;
            // Root motion is flagged from the linear velocity alone, so a test that wants turning
            // must supply velocity entries as well.
            info.rootMotion = !c.velocity.empty();
            info.velocity = c.velocity;
            info.angularVelocity = c.angularVelocity;
            infos.push_back(info);
            // A negative frame count is stored as given but takes up no texture space.
            start += std::max(c.frames, 0);
        }
        // Even if no clip has frames, one block is written so that the texture never has zero
        // width.
        const int frames = std::max(start, 1);
        BakedBoneTextureSection section;
        // Four texels for each bone, one row high: the frames lie side by side along x. With three
        // bones a block is 12 texels wide, and 11 frames make a texture 132 wide.
        section.blockWidth = 4 * bones;
        section.blockHeight = 1;
        const int width = section.blockWidth * frames;
        // Eight bytes per texel: four channels of one 16-bit half float each.
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * 8, 0);
        const auto put = [&](int x, const glm::vec4& rgba)
        {
            for (int c = 0; c < 4; ++c)
            {
                // The half float is split into low byte, then high byte. Whole numbers up to 2048
                // survive the packing unchanged, which is why the frame and bone numbers used as
                // translations can be read back exactly.
                const std::uint16_t h = glm::packHalf1x16(rgba[c]);
                pixels[static_cast<std::size_t>(x) * 8 + static_cast<std::size_t>(c) * 2] =
                    static_cast<std::uint8_t>(h & 0xff);
                pixels[static_cast<std::size_t>(x) * 8 + static_cast<std::size_t>(c) * 2 + 1] =
                    static_cast<std::uint8_t>(h >> 8);
            }
        };
        for (int f = 0; f < frames; ++f)
            for (int b = 0; b < bones; ++b)
            {
                // Example with three bones: frame 7, bone 2 starts at texel 7 * 12 + 4 * 2 = 92.
                // The three rows of the matrix go to 92, 93 and 94, and 95 stays zero.
                const int x = f * section.blockWidth + 4 * b;
                if (m_Skin)
                {
                    // glm stores columns first, so each texel gathers one row across the four
                    // columns, with the translation component in its alpha channel.
                    const glm::mat4 m = m_Skin(f, b);
                    for (int row = 0; row < 3; ++row)
                        put(x + row, {m[0][row], m[1][row], m[2][row], m[3][row]});
                    continue;
                }
                put(x, {1, 0, 0, static_cast<float>(f)});
                put(x + 1, {0, 1, 0, static_cast<float>(b)});
                put(x + 2, {0, 0, 1, 0});
            }
        // Every texture gets the same pixels. A count above one serves to give the entry several
        // texture slots, not different poses.
        for (int t = 0; t < textureCount; ++t)
            section.textures.push_back({width, 1, pixels});
        BakedDataWriter writer;
        writer.AnimationInfoList(infos);
        writer.ExtraBones(extra);
        writer.BoneTextureSection(section);
        // Baking the same prototype again replaces the file for loads that happen afterwards.
        m_Files["ani_tex_" + prototype] = writer.Take();
    }

    // Choices for Character. The level count is read only when lodGroup is set, and extraBones may
    // repeat a name to create several transforms that match it.
    struct Options
    {
        int renderers = 2;
        bool lodGroup = false;
        int lodLevels = 3;
        glm::vec3 position{0.0f};
        std::vector<std::string> extraBones{};
    };

    /// A character: "bone0" > "bone1" > "bone2" and `renderers` skinned bodies sharing those bones,
    /// optionally under a LOD group (every level the same renderers) and with extra transforms.
    AnimationInstancing& Character(const std::string& prototype, const Options& options)
    {
        SceneObject& root = Platform::Scene().CreateObject(prototype);
        root.SetLocalPosition(options.position);
        SceneObject* parent = &root;
        std::vector<Platform::WeakRef<SceneObject>> bones;
        for (int b = 0; b < k_Bones; ++b)
        {
            // Each new bone becomes the parent of the next, giving a chain rather than siblings.
            // The bones keep their default local transforms, so the poses the tests expect come
            // from the texture and not from the scene.
            parent = &Platform::Scene().CreateObject("bone" + std::to_string(b), parent);
            bones.push_back(parent->Weak());
        }
        for (const std::string& name : options.extraBones)
            Platform::Scene().CreateObject(name, &root);
        std::vector<Platform::WeakRef<Platform::Component>> lod;
        for (int r = 0; r < options.renderers; ++r)
        {
            SceneObject& body = Platform::Scene().CreateObject("body" + std::to_string(r), &root);
            auto& skinned = body.AddComponent<Render::SkinnedMeshRendererComponent>();
            skinned.sharedMesh = m_Mesh;
            skinned.bones = bones;
            // One bind pose per bone, in the order of the bones list. Bone b moves by (0, -b, 0),
            // whose inverse lifts an attachment by b; with the baked translation (f, b, 0) an
            // object on bone1 therefore ends at y = 1 + 1 = 2.
            for (int b = 0; b < k_Bones; ++b)
                skinned.sharedBindPoses.push_back(
                    glm::translate(glm::mat4(1.0f), glm::vec3(0, -static_cast<float>(b), 0)));
            skinned.sharedMaterials = {m_Material};
            lod.push_back(skinned.Weak());
        }
        if (options.lodGroup)
        {
            auto& group = root.AddComponent<Render::LodGroupComponent>();
            // Screen heights fall with the level: 0.5, 0.25, then about 0.167. All levels list the
            // same renderers, so a level's number is the thing to check, not its meshes.
            for (int l = 0; l < options.lodLevels; ++l)
                group.lods.push_back({0.5f / static_cast<float>(l + 1), lod});
        }
        auto& instance = root.AddComponent<AnimationInstancing>();
        // The component starts in the next frame, so the name is in place by then, and a test can
        // still change fields such as bonePerVertex or applyRootMotion before calling Frame.
        instance.prototypeName = prototype;
        return instance;
    }

    /// A rigid attachment: one mesh renderer (with its mesh filter) on a child of its root.
    AnimationInstancing& Weapon(const std::string& prototype)
    {
        SceneObject& root = Platform::Scene().CreateObject(prototype);
        SceneObject& blade = Platform::Scene().CreateObject("blade", &root);
        blade.AddComponent<Render::RendererComponent>(m_Sword,
                                                      std::vector<Render::MaterialHandle>{m_Material});
        blade.AddComponent<Render::MeshFilterComponent>(m_Sword);
        auto& instance = root.AddComponent<AnimationInstancing>();
        instance.prototypeName = prototype;
        // The sword has no skinned renderer and no test bakes clips for it, so it goes through the
        // mesh filter path and takes its animation data from the instance it is attached to.
        instance.needMeshFilter = true;
        return instance;
    }

    /// One frame of 0.125 s: the scene (Start initialises new instances), then the manager.
    void Frame(bool manager = true)
    {
        // 0.125 has an exact binary form, so frame sums built from it can be compared with
        // EXPECT_EQ.
        m_Clock->Advance(std::chrono::milliseconds(125));
        RunFrames(1);
        // Passing false leaves the walk and the drawing out. The instances are then started but
        // not advanced by the manager, and a test can set curFrame and step them itself.
        if (manager)
            m_Mgr->Update();
    }

    // Created with the fixture and shared with the host, which keeps it valid for both whichever
    // lets go first.
    std::shared_ptr<Platform::ManualClock> m_Clock = std::make_shared<Platform::ManualClock>();
    AnimationInstancingAotMgr* m_Mgr = nullptr;
    /// The skin matrix `Bake` writes for (global frame, bone); unset: a move by (frame, bone, 0).
    std::function<glm::mat4(int, int)> m_Skin;
    // Found through the host and not owned here; it must not be used once the host has been torn
    // down.
    Render::HeadlessRender* m_Render = nullptr;
    Render::MeshHandle m_Mesh, m_Sword;
    Render::MaterialHandle m_Material;
    // Baked bytes by load address. An address that is missing makes the loader answer with no
    // data, which stands for a failed load.
    std::map<std::string, std::vector<std::uint8_t>> m_Files;
};

// The idle clip is baked second, so starting it shows a choice by name and not just the first clip
// of the file. The animator is added after the instancing component but before the frame that
// starts it, in time to be found and disabled.
TEST_F(Playback, StartHidesTheRenderersDisablesTheAnimatorAndStartsIdleBattle)
{
    Bake("hero", {{"run", 8}, {"idle_battle", 12}});
    AnimationInstancing& hero = Character("hero", {});
    auto& animator = hero.Object().AddComponent<Platform::SkeletalAnimator>();
    Frame(false);
    ASSERT_TRUE(hero.IsInitialized());
    EXPECT_TRUE(hero.IsPlaying());
    EXPECT_FALSE(animator.IsEnabled());
    EXPECT_EQ(hero.Animator(), &animator);
    ASSERT_NE(hero.GetCurrentAnimationInfo(), nullptr);
    EXPECT_EQ(hero.GetCurrentAnimationInfo()->animationName, "idle_battle");
    EXPECT_EQ(hero.lodInfo.size(), 1u);
    for (const auto& r : hero.lodInfo[0].skinnedMeshRenderer)
        EXPECT_FALSE(r->IsEnabled());
    EXPECT_EQ(hero.AllTransformsName(), (std::vector<std::string>{"bone0", "bone1", "bone2"}));
    EXPECT_EQ(m_Mgr->Batcher().InstanceCount(), 1u);
    EXPECT_EQ(AnimationManager::Instance().UserCount("hero"), 1);
    // Drawn by the manager: one instanced draw per body.
    const std::size_t before = m_Render->Draws().size();
    m_Mgr->Update();
    // Two bodies give two draws, and with one instance of the prototype each draw has a count of
    // 1.
    ASSERT_EQ(m_Render->Draws().size() - before, 2u);
    EXPECT_EQ(m_Render->Draws().back().count, 1);
    EXPECT_EQ(Log().Count(Platform::LogType::Error), 0u);
}

// Runs one step per wrap mode from a frame chosen so that the step passes the end of the clip,
// then checks the frame, the pause flag and the signed speed together.
TEST_F(Playback, WrapModesMoveTheFrameAsTabled)
{
    struct Case
    {
        WrapMode wrap;
        int frames;
        int fps; // × 0.125 s: frames advanced per step
        float from;
        float expected;
        bool paused;
        float speedSign;
    };
    // Frames per step are fps * 0.125, so 16 gives 2 and 8 gives 1. Loop: 29.5 + 2 = 31.5, less 30
    // is 1.5. Once, Default and ClampForever: 8.5 + 2 = 10.5 is held at the last frame, 9.
    // PingPong: 9.5 + 1 = 10.5 is half a frame past 10 and folds back to 9.5 with the direction
    // reversed.
    const Case cases[] = {
        {WrapMode::Loop, 31, 16, 29.5f, 1.5f, false, 1.0f}, // wraps by 30, not 31
        {WrapMode::Once, 10, 16, 8.5f, 9.0f, true, 0.0f},
        {WrapMode::Default, 10, 16, 8.5f, 9.0f, true, 0.0f},
        {WrapMode::PingPong, 11, 8, 9.5f, 9.5f, false, -1.0f},
        {WrapMode::ClampForever, 10, 16, 8.5f, 9.0f, false, 1.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.wrap));
        // A separate prototype per mode keeps a clip loaded for an earlier case from being reused
        // for this one.
        const std::string prototype = "p" + std::to_string(static_cast<int>(c.wrap));
        Bake(prototype, {{"clip", c.frames, c.fps, c.wrap}});
        AnimationInstancing& instance = Character(prototype, {});
        Frame(false);
        instance.PlayAnimation("clip");
        // Set after the clip is chosen, so the step measured below begins exactly here.
        instance.curFrame = c.from;
        instance.UpdateAnimation(0.125f);
        EXPECT_EQ(instance.curFrame, c.expected);
        EXPECT_EQ(instance.IsPause(), c.paused);
        EXPECT_EQ(instance.SpeedParameter(), c.speedSign);
        if (c.paused)
        {
            // Resume restores the speed; the next frame pauses at the end again.
            instance.Resume();
            EXPECT_FALSE(instance.IsPause());
            // From frame 9 the two-frame step would reach 11, so the clip is held at 9 and paused
            // once more.
            instance.UpdateAnimation(0.125f);
            EXPECT_EQ(instance.curFrame, c.expected);
            EXPECT_TRUE(instance.IsPause());
        }
    }
}

// Follows a 0.2 s fade in two halves, then checks that names without a clip leave the running clip
// alone.
TEST_F(Playback, CrossFadeBlendsOverItsDurationThenForgetsThePreviousClip)
{
    Bake("hero", {{"idle_battle", 40, 30}, {"run", 40, 30}});
    AnimationInstancing& hero = Character("hero", {});
    Frame(false);
    hero.curFrame = 6.4f;
    const int run = hero.FindAnimationInfo("run");
    const int idle = hero.FindAnimationInfo("idle_battle");
    hero.CrossFade("run", 0.2f);
    EXPECT_EQ(hero.currentAniIndex, run);
    EXPECT_EQ(hero.preAniIndex, idle);
    // The outgoing clip is held at a whole frame: 6.4 becomes 6. The shader vector's y then
    // carries that frame plus the clip's first global frame.
    EXPECT_EQ(hero.preAniFrame, 6.0f);
    EXPECT_EQ(hero.transitionProgress, 0.0f);
    EXPECT_EQ(hero.AnimParams().y, 6.0f + static_cast<float>(hero.GetPreAnimationInfo()->animationIndex));
    hero.UpdateAnimation(0.1f);
    // 0.1 / 0.2 gives half. The exact comparison works because 0.2f is precisely twice 0.1f.
    EXPECT_EQ(hero.transitionProgress, 0.5f);
    EXPECT_TRUE(hero.IsInTransition());
    hero.UpdateAnimation(0.1f);
    EXPECT_EQ(hero.transitionProgress, 1.0f);
    EXPECT_FALSE(hero.IsInTransition());
    EXPECT_EQ(hero.preAniIndex, -1);
    // With no outgoing clip left, the vector's y is -1, a value that no global frame can have.
    EXPECT_EQ(hero.AnimParams().y, -1.0f);

    // A name that is not a clip starts nothing, whatever negative position the search gives.
    std::vector<std::string> unknown;
    // Collects one name for which the search returns exactly -1 and then one with a lower result.
    // Code that tests for -1 alone would accept the second as a clip. The loop ends only when both
    // kinds have turned up, so it relies on clip names that leave room for each.
    for (int i = 0; unknown.size() < 2; ++i)
    {
        const std::string name = "missing" + std::to_string(i);
        const int found = hero.FindAnimationInfo(name);
        if ((unknown.empty() && found == -1) || (!unknown.empty() && found < -1))
            unknown.push_back(name);
    }
    hero.curFrame = 3.0f;
    for (const std::string& name : unknown)
    {
        hero.CrossFade(name, 0.2f);
        hero.PlayAnimation(name);
        EXPECT_EQ(hero.currentAniIndex, run) << name;
        EXPECT_EQ(hero.curFrame, 3.0f) << name;
        EXPECT_FALSE(hero.IsInTransition()) << name;
    }
    // The requested name is remembered even though nothing was started, so this name may differ
    // from that of the clip actually playing.
    EXPECT_EQ(hero.CurrentAnimationName(), unknown.back());
}

// Two events share the time 0.2 and one lies at 0.5. Within the shared time the later entry of the
// list fires first, which gives land, step, shout.
TEST_F(Playback, EventsFireOncePerCycleLastCollectedFirst)
{
    const std::vector<AnimationEvent> events = {{"step", 1, 0.5f, "left", "", 0.2f},
                                                {"land", 2, 1.5f, "", "", 0.2f},
                                                {"shout", 3, 0.0f, "hey", "", 0.5f}};
    Bake("hero", {{"idle_battle", 24, 30, WrapMode::Loop, events}});
    AnimationInstancing& hero = Character("hero", {});
    Frame(false);
    std::vector<std::string> fired;
    hero.eventDelegate = [&](const std::string& clip, const std::string& function, const std::string& text,
                             float value, int number)
    {
        // The number is cut to three characters, so 0.500000 is compared as 0.5.
        fired.push_back(clip + ":" + function + ":" + text + ":" + std::to_string(number) + ":" +
                        std::to_string(value).substr(0, 3));
    };
    // 3 frames per 0.1 s: now = 0.1, 0.2, ... (the clip wraps after 23 frames, 0.7667 s).
    for (int step = 0; step < 7; ++step)
        hero.UpdateAnimation(0.1f);
    EXPECT_EQ(fired, (std::vector<std::string>{"idle_battle:land::2:1.5", "idle_battle:step:left:1:0.5",
                                               "idle_battle:shout:hey:3:0.0"}));
    // Over the wrap the cursor starts again: the next cycle fires each event once more.
    fired.clear();
    // Seven steps left the clip at frame 21. The first step here reaches 24, which wraps by 23 to
    // 1, and seven more end at 22, so these eight steps cover one new cycle without a second wrap.
    for (int step = 0; step < 8; ++step)
        hero.UpdateAnimation(0.1f);
    EXPECT_EQ(fired.size(), 3u);
}

// Both events are due at time 0 and b, the later entry, goes first. Its receiver switches to
// another clip, so a belongs to a clip that no longer plays and must not fire.
TEST_F(Playback, AReceiverThatChangesTheClipStopsTheFiring)
{
    const std::vector<AnimationEvent> events = {{"a", 0, 0, "", "", 0.0f}, {"b", 0, 0, "", "", 0.0f}};
    Bake("hero", {{"idle_battle", 24, 30, WrapMode::Once, events}, {"run", 24, 30}});
    AnimationInstancing& hero = Character("hero", {});
    Frame(false);
    std::vector<std::string> fired;
    hero.eventDelegate = [&](const std::string&, const std::string& function, const std::string&, float, int)
    {
        fired.push_back(function);
        hero.PlayAnimation("run");
    };
    hero.UpdateAnimation(0.01f);
    EXPECT_EQ(fired, (std::vector<std::string>{"b"}));
    EXPECT_EQ(hero.GetCurrentAnimationInfo()->animationName, "run");
    EXPECT_TRUE(static_cast<bool>(hero.eventDelegate)); // the receiver stays installed
}

// Two clips have the indices 0 and 1. Index 2, equal to the count, is refused with an error, while
// 3 and -1 are refused without one. The current clip stays in all three cases.
TEST_F(Playback, PlayingTheClipCountLogsAndAnythingBeyondIsIgnored)
{
    Bake("hero", {{"idle_battle", 10}, {"run", 10}});
    AnimationInstancing& hero = Character("hero", {});
    Frame(false);
    const int current = hero.currentAniIndex;
    Log().Clear();
    hero.PlayAnimation(2);
    EXPECT_EQ(Log().Texts(Platform::LogType::Error),
              (std::vector<std::string>{"The requested animation index is out of the count. index:2"}));
    hero.PlayAnimation(3);
    hero.PlayAnimation(-1);
    EXPECT_EQ(Log().Count(Platform::LogType::Error), 1u);
    EXPECT_EQ(hero.currentAniIndex, current);
}

// The steps lie at squared distances of 50 and 500, about 7.1 and 22.4 units. A character with two
// levels stays at level 1 beyond the second step, because there is no level 2 to choose.
TEST_F(Playback, LodLevelsFollowTheSquaredCameraDistance)
{
    Bake("hero", {{"idle_battle", 10}});
    AnimationInstancing& three = Character("hero", {.lodGroup = true, .lodLevels = 3});
    AnimationInstancing& two = Character("hero", {.lodGroup = true, .lodLevels = 2});
    Frame(false);
    ASSERT_EQ(three.lodInfo.size(), 3u);
    ASSERT_EQ(two.lodInfo.size(), 2u);
    const struct
    {
        float d2;
        int three;
        int two;
    } cases[] = {{49.9f, 0, 0}, {50.0f, 1, 1}, {499.0f, 1, 1}, {500.0f, 2, 1}};
    for (const auto& c : cases)
    {
        // Both characters stand at the origin, so the root of the case value gives that squared
        // distance. Passing 0.6 s makes every call long enough to decide at once.
        const glm::vec3 camera(std::sqrt(c.d2), 0, 0);
        three.UpdateLod(camera, 0.6f);
        two.UpdateLod(camera, 0.6f);
        EXPECT_EQ(three.lodLevel, c.three) << c.d2;
        EXPECT_EQ(two.lodLevel, c.two) << c.d2;
    }
    // Decisions wait for more than 0.5 s.
    three.UpdateLod(glm::vec3(0.0f), 0.25f);
    // Two quarters add up to exactly 0.5 s, which is not yet more than 0.5, so level 2 stays
    // despite the camera being on the character. The next 0.125 s passes the limit and level 0 is
    // chosen.
    three.UpdateLod(glm::vec3(0.0f), 0.25f);
    EXPECT_EQ(three.lodLevel, 2);
    three.UpdateLod(glm::vec3(0.0f), 0.125f);
    EXPECT_EQ(three.lodLevel, 0);
    // Every level's renderers are hidden.
    for (const LodInfo& level : three.lodInfo)
        for (const auto& r : level.skinnedMeshRenderer)
            EXPECT_FALSE(r->IsEnabled());
}

// The quality setting is taken when an instance starts, which is why it is changed before each
// Frame. It acts as an upper limit: the instance asking for 1 keeps 1 under a setting of 2.
// Instances that started earlier are not compared again afterwards.
TEST_F(Playback, SkinWeightsQualityCapsBonesPerVertex)
{
    Bake("hero", {{"idle_battle", 10}});
    m_Render->SetSkinWeights(Render::SkinWeights::TwoBones);
    AnimationInstancing& two = Character("hero", {});
    AnimationInstancing& one = Character("hero", {});
    one.bonePerVertex = 1;
    Frame(false);
    EXPECT_EQ(two.bonePerVertex, 2);
    EXPECT_EQ(one.bonePerVertex, 1);
    m_Render->SetSkinWeights(Render::SkinWeights::OneBone);
    AnimationInstancing& single = Character("hero", {});
    Frame(false);
    m_Render->SetSkinWeights(Render::SkinWeights::FourBones);
    AnimationInstancing& four = Character("hero", {});
    Frame(false);
    EXPECT_EQ(single.bonePerVertex, 1);
    EXPECT_EQ(four.bonePerVertex, 4);
}

// Frame 3.5 lies half way between entries 3 and 4, so both velocities are blended evenly before
// being multiplied by the time step. The results go to the instance's own root fields; the scene
// object stays where it was.
TEST_F(Playback, RootMotionTurnsAndMovesByTheInterpolatedVelocities)
{
    std::vector<glm::vec3> velocity(10, glm::vec3(0, 0, 2));
    velocity[4] = glm::vec3(0, 0, 4);
    std::vector<glm::vec3> angular(10, glm::vec3(0));
    angular[3] = glm::vec3(0, 80, 0);
    angular[4] = glm::vec3(0, 160, 0);
    Bake("hero", {{"idle_battle", 10, 8, WrapMode::Loop, {}, velocity, angular}});
    AnimationInstancing& hero = Character("hero", {.position = {1, 0, 0}});
    hero.applyRootMotion = true;
    Frame(false);
    hero.curFrame = 3.5f;
    hero.UpdateRootMotion(0.5f);
    // Angular: lerp(80, 160, 0.5) = 120 deg/s × 0.5 s = 60 deg about y.
    const glm::quat turn = glm::angleAxis(glm::radians(60.0f), glm::vec3(0, 1, 0));
    // A quaternion and its negative are the same rotation, so the absolute dot product is compared
    // with 1.
    EXPECT_NEAR(glm::abs(glm::dot(hero.deltaRotation, turn)), 1.0f, 1e-6f);
    EXPECT_NEAR(glm::abs(glm::dot(hero.rootRotation, turn)), 1.0f, 1e-6f);
    // Velocity lerp(2, 4, 0.5) = 3 along z × 0.5 s, turned by 60 deg.
    const glm::vec3 step = turn * glm::vec3(0, 0, 1.5f);
    EXPECT_NEAR(glm::length(hero.deltaPosition - step), 0.0f, 1e-5f);
    EXPECT_NEAR(glm::length(hero.rootPosition - (glm::vec3(1, 0, 0) + step)), 0.0f, 1e-5f);
    EXPECT_EQ(hero.Object().Position(), glm::vec3(1, 0, 0)); // not moved
    // All three axes: about z, then x, then y.
    std::vector<glm::vec3> turns(10, glm::vec3(20, 40, 60));
    Bake("spin", {{"idle_battle", 10, 8, WrapMode::Loop, {}, velocity, turns}});
    AnimationInstancing& spin = Character("spin", {});
    Frame(false);
    spin.curFrame = 1.0f;
    spin.UpdateRootMotion(0.5f);
    // Half a second of (20, 40, 60) degrees per second gives 10 about x, 20 about y and 30 about
    // z. The rightmost factor applies first, so the order of these products is part of what is
    // checked.
    const glm::quat zxy = glm::angleAxis(glm::radians(20.0f), glm::vec3(0, 1, 0)) *
                          glm::angleAxis(glm::radians(10.0f), glm::vec3(1, 0, 0)) *
                          glm::angleAxis(glm::radians(30.0f), glm::vec3(0, 0, 1));
    EXPECT_NEAR(glm::abs(glm::dot(spin.deltaRotation, zxy)), 1.0f, 1e-6f);
    // At the last frame there is no next velocity: nothing changes.
    hero.curFrame = 9.0f;
    const glm::vec3 held = hero.rootPosition;
    hero.UpdateRootMotion(0.5f);
    EXPECT_EQ(hero.rootPosition, held);
}

// The last clip ends where the texture ends, so blending towards the next frame from there must
// not read past it. With clips of 6 and 5 frames the last global frame is 10.
TEST_F(Playback, AnAttachedObjectFollowsItsBoneUpToTheLastFrameOfTheLastClip)
{
    Bake("hero", {{"idle_battle", 6}, {"run", 5}});
    AnimationInstancing& hero = Character("hero", {});
    SceneObject& hat = Platform::Scene().CreateObject("hat");
    Frame(false);
    Log().Clear();
    hero.Attach("nothing", &hat); // no such bone: silently nothing
    hero.Attach("bone1", nullptr);
    EXPECT_EQ(Log().Texts(Platform::LogType::Error), (std::vector<std::string>{"attachment is null."}));
    hero.Attach("bone1", &hat);
    hero.Attach("bone1", &hat); // already attached
    EXPECT_EQ(hero.AttachedObjectCount(), 1u);
    // Bind pose of bone1 is a move by (0, -1, 0): the hat sits 1 up in the bone's space.
    hero.PlayAnimation("run");
    const int start = hero.GetCurrentAnimationInfo()->animationIndex;
    hero.curFrame = 2.5f;
    hero.UpdateAnimation(0.0f);
    // The run clip starts at global frame 6, so the expected x is 6 + 2.5 = 8.5, half way between
    // the translations of frames 8 and 9. The expected y of 2 is the baked 1 plus the bind pose's
    // 1.
    EXPECT_NEAR(glm::length(hat.Position() - glm::vec3(static_cast<float>(start) + 2.5f, 2, 0)), 0.0f, 1e-5f);
    // The last frame of the last clip: the next frame read stays on it (the texture ends there).
    hero.curFrame = 4.0f;
    hero.UpdateAnimation(0.0f);
    EXPECT_NEAR(glm::length(hat.Position() - glm::vec3(static_cast<float>(start) + 4.0f, 2, 0)), 0.0f, 1e-5f);
    // Paused: the frame stays, the hat still follows a moving character.
    hero.Pause();
    hero.Object().SetPosition({0, 0, 10});
    // A full time step is passed while paused, so an unchanged curFrame shows the pause and the
    // new z shows that the attachment is still placed.
    hero.UpdateAnimation(0.125f);
    EXPECT_EQ(hero.curFrame, 4.0f);
    EXPECT_NEAR(glm::length(hat.Position() - glm::vec3(static_cast<float>(start) + 4.0f, 2, 10)), 0.0f,
                1e-5f);
    // Layer follow runs while paused too.
    hero.Object().SetLayer(7);
    hero.UpdateAnimation(0.125f);
    EXPECT_EQ(hero.layer, 7);
    EXPECT_EQ(hero.lodInfo[0].vertexCacheList[0]->layer, 7);
    // The object tells of a change at once: no update needed in between.
    hero.Object().SetLayer(9);
    EXPECT_EQ(hero.layer, 9);
    EXPECT_EQ(hero.lodInfo[0].vertexCacheList[0]->layer, 9);
    // A destroyed hat is skipped; DeAttach forgets it.
    Platform::Scene().Destroy(hat);
    Frame();
    hero.DeAttach(nullptr);
    EXPECT_EQ(hero.AttachedObjectCount(), 0u);
}

TEST_F(Playback, AnAttachedObjectTakesTheRotationOfTheWorldTimesItsBoneMatrix)
{
    // Rotating bones (as half floats), characters turned, with a uniform scale (the world rotation
    // times the bone's cached one), a non-uniform one, and under a turned, scaled group.
    m_Skin = [](int f, int b)
    {
        // The axis depends on the bone and the angle on the frame, so reading the wrong bone or
        // the wrong frame gives a visibly different rotation.
        const glm::vec3 axis = glm::normalize(glm::vec3(0.3f, 1.0f, 0.2f * static_cast<float>(b)));
        glm::mat4 m = glm::mat4_cast(glm::angleAxis(0.4f * static_cast<float>(f) - 1.3f, axis));
        m[3] = glm::vec4(0.1f * static_cast<float>(f), static_cast<float>(b), 0.0f, 1.0f);
        return m;
    };
    Bake("hero", {{"idle_battle", 6}, {"run", 5}});
    const glm::quat turn = glm::normalize(glm::quat(0.3f, -0.5f, 0.7f, 0.2f));
    SceneObject& group = Platform::Scene().CreateObject("group");
    group.SetLocalRotation(glm::normalize(glm::quat(-0.6f, 0.1f, 0.4f, 0.5f)));
    group.SetLocalScale(glm::vec3(0.5f));
    struct Case
    {
        glm::vec3 scale;
        bool grouped;
        float sign; // the same turn as -q
    };
    const std::vector<Case> cases = {{glm::vec3(2.0f), false, 1.0f},
                                     {glm::vec3(2.0f), false, -1.0f},
                                     {{1.0f, 2.0f, 1.0f}, false, 1.0f},
                                     {glm::vec3(1.5f), true, 1.0f},
                                     {glm::vec3(1.5f), true, -1.0f}};
    std::vector<std::pair<AnimationInstancing*, SceneObject*>> made;
    for (const Case& c : cases)
    {
        AnimationInstancing& hero = Character("hero", {.renderers = 1});
        if (c.grouped)
            hero.Object().SetParent(&group, false);
        // The local values are set after the parenting, so for the grouped cases they are relative
        // to the turned and scaled group.
        hero.Object().SetLocalPosition({1.0f, 2.0f, 3.0f});
        hero.Object().SetLocalRotation(c.sign * turn);
        hero.Object().SetLocalScale(c.scale);
        SceneObject& hat = Platform::Scene().CreateObject("hat");
        made.emplace_back(&hero, &hat);
    }
    Frame(false);
    // Dividing each column by its length removes the scale. Under a non-uniform scale the columns
    // need not stay at right angles, so the quaternion taken from them is normalised as well.
    const auto columns = [](const glm::mat4& m)
    {
        const auto unit = [](glm::vec3 v) { return v / glm::length(v); };
        return glm::normalize(
            glm::quat_cast(glm::mat3(unit(glm::vec3(m[0])), unit(glm::vec3(m[1])), unit(glm::vec3(m[2])))));
    };
    for (std::size_t k = 0; k < made.size(); ++k)
    {
        auto [hero, hat] = made[k];
        hero->Attach("bone2", hat);
        ASSERT_EQ(hero->AttachedObjectCount(), 1u);
        hero->PlayAnimation("run");
        hero->curFrame = 2.5f;
        hero->UpdateAnimation(0.0f);
        // Frame 2.5 of the clip reads its frames 2 and 3 with equal weight, which is where the 0.5
        // factors below come from.
        const int f0 = hero->GetCurrentAnimationInfo()->animationIndex + 2;
        const auto n0 = m_Mgr->ReadBoneMatrix(hero->boneTextureIndex, hero->aniTextureIndex, f0, 2);
        const auto n1 = m_Mgr->ReadBoneMatrix(hero->boneTextureIndex, hero->aniTextureIndex, f0 + 1, 2);
        ASSERT_TRUE(n0 && n1);
        const glm::mat4 L = hero->Object().LocalToWorldMatrix();
        // The product's columns taken apart, half way between the frames (the bind pose is a move).
        glm::quat a = columns(L * *n0);
        glm::quat b = columns(L * *n1);
        // Opposite signs would make the average cut across the long way round, so the second
        // quaternion is flipped into the half of the first.
        if (glm::dot(a, b) < 0.0f)
            b = -b;
        const glm::quat expected = glm::normalize(
            glm::quat(0.5f * (a.w + b.w), 0.5f * (a.x + b.x), 0.5f * (a.y + b.y), 0.5f * (a.z + b.z)));
        const glm::quat got = hat->Rotation();
        // Same sign too; within the half floats' departure from a pure rotation.
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(got[i], expected[i], 2e-3f) << "case " << k << " component " << i;
        // The position is blended after each frame's matrix has been applied to the offset,
        // separately from the rotation.
        const glm::vec4 offset(0.0f, 2.0f, 0.0f, 1.0f); // bone2's bind pose moves by (0, -2, 0)
        const glm::vec3 position = glm::mix(glm::vec3(L * *n0 * offset), glm::vec3(L * *n1 * offset), 0.5f);
        EXPECT_NEAR(glm::length(hat->Position() - position), 0.0f, 1e-4f) << "case " << k;
    }
}

// Three gaps in the data must each lead to no movement and no error: a bone without a bind pose, a
// texture entry that does not exist, and a slot beyond the entry's textures.
TEST_F(Playback, MissingBindPosesTextureEntriesAndSlotsAreSkippedQuietly)
{
    Bake("hero", {{"idle_battle", 6}});
    AnimationInstancing& hero = Character("hero", {.renderers = 1});
    auto* skinned = hero.Object().FindChild("body0")->GetComponent<Render::SkinnedMeshRendererComponent>();
    // Done before the first Frame, since the bone list is gathered when the instance starts. The
    // two bones that still have a bind pose remain usable.
    skinned->sharedBindPoses.resize(2); // bone2 has no bind pose
    SceneObject& hat = Platform::Scene().CreateObject("hat");
    SceneObject& cap = Platform::Scene().CreateObject("cap");
    Frame(false);
    EXPECT_EQ(hero.AllTransformsName(), (std::vector<std::string>{"bone0", "bone1"}));
    hero.Attach("bone2", &hat);
    EXPECT_EQ(hero.AttachedObjectCount(), 0u);
    hero.Attach("bone1", &cap);
    ASSERT_EQ(hero.AttachedObjectCount(), 1u);
    // A position that no baked frame would give, so any write to the cap during the loop shows up.
    cap.SetPosition({5, 5, 5});
    // 99 is an entry that was never loaded. The second pair keeps the real entry but asks for slot
    // 4, although the file was baked with one texture.
    for (const auto& [entry, slot] : {std::pair{99, 0}, std::pair{hero.boneTextureIndex, 4}})
    {
        const int entryBefore = hero.boneTextureIndex;
        hero.boneTextureIndex = entry;
        hero.aniTextureIndex = slot;
        hero.SetCurrentAnimationName("idle_battle");
        hero.UpdateAnimation(0.125f);
        EXPECT_EQ(cap.Position(), glm::vec3(5, 5, 5));
        // Restored on every pass, so the instance ends the test with the entry it loaded.
        hero.boneTextureIndex = entryBefore;
    }
    EXPECT_EQ(Log().Count(Platform::LogType::Error), 0u);
}

TEST_F(Playback, AttachedInstancesDrawWithTheirParentAndAreFreedWithIt)
{
    Bake("hero", {{"idle_battle", 6}, {"run", 5}});
    AnimationInstancing& hero = Character("hero", {});
    AnimationInstancing& sword = Weapon("sword");
    SceneObject& hat = Platform::Scene().CreateObject("hat");
    Frame(false);
    EXPECT_TRUE(sword.IsMeshRender());
    EXPECT_TRUE(
        Log().Contains(Platform::LogType::Error, "This is only a MeshRenderer, it has no animations."));
    Log().Clear();
    // Attaching an instance to an unknown bone logs an error, unlike attaching a plain scene
    // object, which is silent.
    hero.Attach("nothing", sword);
    EXPECT_EQ(Log().Texts(Platform::LogType::Error), (std::vector<std::string>{"Can't find the bone."}));
    hero.Attach("bone2", sword);
    hero.Attach("bone1", &hat);
    EXPECT_EQ(sword.parentInstance.Get(), &hero);
    ASSERT_EQ(sword.lodInfo[0].vertexCacheList.size(), 1u);
    const auto cache = sword.lodInfo[0].vertexCacheList[0];
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->alias, "bone2");
    EXPECT_EQ(cache->boneTextureIndex, hero.boneTextureIndex);
    EXPECT_TRUE(cache->ownsMeshInstance);
    // The sword follows the hero and draws with the hero's animation vector (as the hero was
    // when the sword came first in the backwards walk).
    hero.Object().SetPosition({3, 0, 0});
    // Read before the frame, because the walk reaches the sword before the hero has advanced.
    // Taking it afterwards would give the hero's next vector.
    const glm::vec4 heroParams = hero.AnimParams();
    const std::size_t before = m_Render->Draws().size();
    Frame();
    EXPECT_EQ(sword.Object().Position(), glm::vec3(3, 0, 0));
    bool swordDrawn = false;
    for (std::size_t d = before; d < m_Render->Draws().size(); ++d)
    {
        const auto& draw = m_Render->Draws()[d];
        // The cache has its own mesh instance, so the sword's draw is recognised by the cache's
        // mesh and not by the fixture's m_Sword.
        if (draw.mesh != cache->mesh)
            continue;
        swordDrawn = true;
        EXPECT_EQ(draw.properties.Vectors(AnimationInstancingAotMgr::AnimParamsId())[0], heroParams);
    }
    EXPECT_TRUE(swordDrawn);
    // The hero goes: the sword is detached (its cache loses the entry), nothing dangles.
    Platform::Scene().Destroy(hero.Object());
    Frame();
    EXPECT_FALSE(sword.parentInstance.IsAlive());
    EXPECT_FALSE(sword.visible);
    EXPECT_EQ(cache->boneTextureIndex, -1);
    // Further frames run with the sword alone and its parent gone, to show that the manager's walk
    // does not reach back to the destroyed hero.
    for (int i = 0; i < 3; ++i)
        Frame();
    EXPECT_EQ(m_Mgr->Batcher().InstanceCount(), 1u); // the sword
    EXPECT_EQ(AnimationManager::Instance().UserCount("hero"), 0);
}

// Two swords on the hero share a cache, while the one on the ogre has its own even though
// prototype and bone are the same. Without that split, detaching the ogre's sword would clear the
// texture entry of the hero's swords too.
TEST_F(Playback, AttachmentCachesAreKeptApartPerParentAndDetachResetsOnlyTheirOwn)
{
    Bake("hero", {{"idle_battle", 6}});
    // Two textures give the ogre's entry two slots, so the cache has to grow on attaching and
    // shrink on detaching.
    Bake("ogre", {{"idle_battle", 7}}, nullptr, k_Bones, 2);
    AnimationInstancing& hero = Character("hero", {});
    AnimationInstancing& ogre = Character("ogre", {});
    AnimationInstancing& first = Weapon("sword");
    AnimationInstancing& second = Weapon("sword");
    AnimationInstancing& third = Weapon("sword");
    Frame(false);
    hero.Attach("bone2", first);
    ogre.Attach("bone2", second);
    hero.Attach("bone2", third);
    const auto heroCache = first.lodInfo[0].vertexCacheList[0];
    const auto ogreCache = second.lodInfo[0].vertexCacheList[0];
    EXPECT_NE(heroCache, ogreCache); // same prototype and bone, other parent
    EXPECT_EQ(third.lodInfo[0].vertexCacheList[0], heroCache);
    EXPECT_EQ(heroCache->boneTextureIndex, hero.boneTextureIndex);
    EXPECT_EQ(ogreCache->boneTextureIndex, ogre.boneTextureIndex);
    EXPECT_NE(hero.boneTextureIndex, ogre.boneTextureIndex);
    // Rigid caches rebuilt to their parent's entry: one slot per texture, materials prepared.
    const auto* entry = m_Mgr->FindTexture(ogre.boneTextureIndex);
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(ogreCache->blocks[0]->packageList.size(), entry->boneTexture.size());
    const auto material = ogreCache->blocks[0]->packageList[0][0].material[0];
    EXPECT_EQ(m_Render->GetTexture(material, AnimationInstancingAotMgr::BoneTextureId()),
              entry->boneTexture[0]);
    // A clip change of the parent keeps the entry index of the attachment caches.
    hero.PlayAnimation(0);
    ogre.PlayAnimation(0);
    EXPECT_EQ(ogreCache->boneTextureIndex, ogre.boneTextureIndex);
    // Detaching the ogre's sword leaves the hero's swords alone; its dropped slots free their copies.
    const auto destroyedBefore = m_Render->MaterialDestructions().size();
    // Taken before detaching, since the list goes back to one package. The sword has one material,
    // so going from 2 slots to 1 destroys 2 - 1 = 1 material copy.
    const std::size_t slots = ogreCache->blocks[0]->packageList.size();
    ogre.Deattach(second);
    EXPECT_EQ(ogreCache->boneTextureIndex, -1);
    EXPECT_EQ(ogreCache->blocks[0]->packageList.size(), 1u);
    ASSERT_EQ(slots, 2u);
    EXPECT_EQ(m_Render->MaterialDestructions().size() - destroyedBefore, slots - 1);
    EXPECT_EQ(heroCache->boneTextureIndex, hero.boneTextureIndex);
    EXPECT_EQ(first.parentInstance.Get(), &hero);
}

// The manager's list changes in the middle of its own walk: an instance not yet reached and the
// one whose event is running are both removed, and a new character is created. The walk must
// neither touch the removed ones nor skip the survivors.
TEST_F(Playback, AReceiverMayDestroyAndCreateInstancesDuringTheManagersWalk)
{
    const std::vector<AnimationEvent> events = {{"hit", 0, 0, "", "", 0.0f}};
    Bake("hero", {{"idle_battle", 30, 8, WrapMode::Loop, events}});
    std::vector<AnimationInstancing*> crowd;
    for (int i = 0; i < 4; ++i)
        crowd.push_back(&Character("hero", {.position = {static_cast<float>(i), 0, 0}}));
    Frame(false);
    ASSERT_EQ(m_Mgr->Batcher().InstanceCount(), 4u);
    int calls = 0;
    // The last listed (walked first) destroys an earlier one and itself, and spawns one more.
    crowd[3]->eventDelegate = [&](const std::string&, const std::string&, const std::string&, float, int)
    {
        ++calls;
        crowd[1]->Destroy();
        crowd[3]->Destroy();
        // The new character has not started yet, so it is not counted or drawn until a later frame
        // runs.
        Character("hero", {});
    };
    const std::size_t before = m_Render->Draws().size();
    m_Mgr->Update();
    EXPECT_EQ(calls, 1);
    // Four less the two destroyed leaves crowd[0] and crowd[2]; the draw count of 2 below refers
    // to the same pair.
    EXPECT_EQ(m_Mgr->Batcher().InstanceCount(), 2u);
    ASSERT_EQ(m_Render->Draws().size() - before, 2u); // one per body
    EXPECT_EQ(m_Render->Draws().back().count, 2);     // the two instances left
    Frame();                                          // the new one starts
    EXPECT_EQ(m_Mgr->Batcher().InstanceCount(), 3u);
    Platform::Scene().Destroy(crowd[0]->Object());
    Frame();
    EXPECT_EQ(m_Mgr->Batcher().InstanceCount(), 2u);
}

// Checks clips with nothing to advance, key packing, keywords, and what Destroy keeps and drops.
TEST_F(Playback, EdgeClipsAndQueriesAreSafe)
{
    // One clip has no frames and one has no speed. Either could lead to a division by zero in a
    // length or time calculation, and the event at time 0 in the second must stay silent.
    Bake("hero", {{"idle_battle", 10, 8},
                  {"empty", 0, 8, WrapMode::Loop},
                  {"still", 5, 0, WrapMode::Once, {{"e", 0, 0, "", "", 0.0f}}}});
    AnimationInstancing& hero = Character("hero", {});
    Frame(false);
    hero.SetCurrentAnimationName("idle_battle");
    // 10 frames / 8 fps = 1.25 s. A clip without speed and an unknown name both give 0.
    EXPECT_EQ(hero.GetAnimLength("idle_battle"), 1.25f);
    EXPECT_EQ(hero.GetAnimLength("still"), 0.0f); // fps 0
    EXPECT_EQ(hero.GetAnimLength("unknown"), 0.0f);
    EXPECT_EQ(hero.CurrentAnimationName(), "idle_battle");
    int fired = 0;
    hero.eventDelegate = [&](const std::string&, const std::string&, const std::string&, float, int)
    { ++fired; };
    for (const char* clip : {"empty", "still"})
    {
        hero.PlayAnimation(clip);
        for (int i = 0; i < 3; ++i)
            hero.UpdateAnimation(0.125f);
        EXPECT_EQ(hero.curFrame, 0.0f) << clip;
    }
    EXPECT_EQ(fired, 0);
    // The cache key keeps every field apart, and equals the packed value for valid fields.
    EXPECT_NE(AnimationInstancing::MakeCacheId(0, -1, 0), AnimationInstancing::MakeCacheId(1, -1, 0));
    // A -1 widened to 64 bits is all ones. If it were combined as it stands, it would cover the
    // first field and make 0 and 1 give the same key.
    EXPECT_NE(AnimationInstancing::MakeCacheId(0, 0, -1), AnimationInstancing::MakeCacheId(1, 0, -1));
    EXPECT_EQ(AnimationInstancing::MakeCacheId(3, 100, 7),
              (std::int64_t{3} << 48) | (std::int64_t{7} << 32) | 100);
    // Stop, keywords and material values.
    hero.Stop();
    EXPECT_EQ(hero.currentAniIndex, -1);
    EXPECT_FALSE(hero.IsPlaying());
    hero.EnableKeyword("_DISSOLVE_ON");
    hero.EnableKeyword("_DISSOLVE_ON");
    hero.EnableKeyword("_OUTLINE");
    hero.EnableKeyword("_ROLE_BATTLE_EFFECT");
    // The id is not a count of keywords: it is 3 with these three set and 2 when only the outline
    // keyword remains. Enabling the first one twice adds it to the string once, so a single
    // disable removes it.
    EXPECT_EQ(hero.GetKeywordID(), 3u);
    EXPECT_EQ(hero.GetKeywordString(), "_DISSOLVE_ON_OUTLINE_ROLE_BATTLE_EFFECT");
    hero.DisableKeyword("_ROLE_BATTLE_EFFECT");
    hero.DisableKeyword("_DISSOLVE_ON");
    EXPECT_EQ(hero.GetKeywordID(), 2u);
    hero.DisableKeyword("_DISSOLVE_ON");
    hero.DisableKeyword("_OUTLINE");
    EXPECT_FALSE(hero.HasKeyword());
    hero.SetMaterialValueByInt(5, 1);
    hero.SetMaterialValueByInt(5, 2);
    hero.SetMaterialValueByFloat(6, 0.5f);
    // Setting the same id again replaces its value, so one pair remains.
    EXPECT_EQ(hero.materialEffectIntDataMap, (std::vector<std::pair<int, int>>{{5, 2}}));
    hero.Destroy();
    EXPECT_FALSE(hero.IsInitialized());
    EXPECT_EQ(hero.materialEffectIntDataMap.size(), 1u); // ints are kept
    EXPECT_TRUE(hero.materialEffectFloatDataMap.empty());
    EXPECT_EQ(AnimationManager::Instance().UserCount("hero"), 0);
}

TEST_F(Playback, SetUpFailuresAndTheBoundingSphere)
{
    Bake("hero", {{"idle_battle", 10}});
    // Far from the origin: the box starts at the instance, so the radius is the character's size.
    AnimationInstancing& far = Character("hero", {.position = {100, 0, 0}});
    AnimationInstancing& unnamed = Character("", {});
    Frame(false);
    EXPECT_EQ(far.boundingSphere.radius, 2.5f); // the bodies reach from y -0.5 (the box) to 2
    EXPECT_TRUE(Log().Contains(Platform::LogType::Error,
                               "The prototype is NULL. Please select the prototype first."));
    EXPECT_EQ(unnamed.currentAniIndex, -1);
    // A load that completes without the manager fails: the instance is not registered.
    AnimationInstancing& late = Character("hero", {});
    Frame(false);
    // Destroy returns the instance to its uninitialised state, so that it can be initialised again
    // below without the manager.
    late.Destroy();
    // Starts as true so that a callback that never runs would fail the test too.
    bool result = true;
    // m_Mgr must not be used from here to the end of the test, which is why no Frame follows.
    // TearDown calls DestroyInstance a second time, so that call has to accept an instance that is
    // already gone.
    AnimationInstancingAotMgr::DestroyInstance();
    late.InitializeAnimation(true, [&](bool ok) { result = ok; });
    EXPECT_FALSE(result);
    // No LOD levels: the LOD choice does nothing.
    AnimationInstancing& bare = Platform::Scene().CreateObject("bare").AddComponent<AnimationInstancing>();
    // No frame runs after this component is added, so it is tested before its start with an empty
    // level list. The time of 1 s is long enough that waiting cannot explain the unchanged level.
    bare.lodInfo.clear();
    bare.UpdateLod(glm::vec3(100.0f), 1.0f);
    EXPECT_EQ(bare.lodLevel, 0);
}

// Disabling sets the speed to 0, hides the hero and deactivates the object of the attached sword;
// enabling must undo all three. The state is checked right after each call, without a frame in
// between.
TEST_F(Playback, DisablingStopsTheAttachedAndHidesTheInstance)
{
    Bake("hero", {{"idle_battle", 10}});
    AnimationInstancing& hero = Character("hero", {});
    AnimationInstancing& sword = Weapon("sword");
    Frame(false);
    hero.Attach("bone2", sword);
    hero.SetEnabled(false);
    EXPECT_EQ(hero.playSpeed, 0.0f);
    EXPECT_FALSE(hero.visible);
    EXPECT_FALSE(sword.Object().ActiveSelf());
    hero.SetEnabled(true);
    EXPECT_EQ(hero.playSpeed, 1.0f);
    EXPECT_TRUE(hero.visible);
    EXPECT_TRUE(sword.Object().ActiveSelf());
}

// The name list, the transform list and the bind poses share one index, the same one that selects
// a bone's texels. A missing transform must therefore keep an empty place, or every bone after it
// would read its neighbour's matrix.
TEST_F(Playback, ExtraBonesAppendTheirFirstMatchAndKeepPlacesInStep)
{
    ExtraBoneInfo extra;
    extra.extraBone = {"weapon_point", "ghost", "twin"};
    extra.extraBindPose = {glm::mat4(1.0f), glm::mat4(1.0f), glm::mat4(1.0f)};
    // Six bones are baked: the chain's three plus the three extra ones, which fill places 3 to 5
    // of each block.
    Bake("hero", {{"idle_battle", 10}}, &extra, 6);
    // There is no transform called ghost and there are two called twin, covering the missing and
    // the ambiguous name in one character.
    AnimationInstancing& hero = Character("hero", {.extraBones = {"weapon_point", "twin", "twin"}});
    Frame(false);
    const auto& names = hero.AllTransformsName();
    EXPECT_EQ(names, (std::vector<std::string>{"bone0", "bone1", "bone2", "weapon_point", "ghost", "twin"}));
    ASSERT_EQ(hero.AllTransforms().size(), 6u);
    EXPECT_FALSE(hero.AllTransforms()[4].IsAlive()); // no such transform: its place stays
    EXPECT_EQ(hero.lodInfo[0].vertexCacheList[0]->bindPose.size(), 6u);
    EXPECT_EQ(Log().Count(Platform::LogType::Warning), 2u); // none for "ghost", two for "twin"
}

} // namespace
} // namespace Keldra::ObjectSystem
