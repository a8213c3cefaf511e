/*
 * Checks that a bone updater moves a character's hang points to the pose the baked bone tracks
 * give for the instance's current frame. The fixture builds a small scene, sets the playback
 * fields by hand and replaces asset loading with a queue. A test puts track bytes in m_Files, adds
 * an updater, answers its request with Flush, then calls Step to pick a frame and run the host
 * once. The resulting poses are compared with Expected, which works them out again from the set-up
 * numbers. The updater's bone cache is static and shared between updaters, so TearDown resets it.
 */
#include "keldra/anim/AnimationBatching.h"
#include "keldra/anim/AnimationInstancing.h"
#include "keldra/anim/AnimationInstancingAotMgr.h"
#include "keldra/anim/AnimationManager.h"
#include "keldra/anim/BakedAnimationFile.h"
#include "support/HostFixture.h"

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>
#include <map>

namespace Keldra::ObjectSystem
{
namespace
{

using Platform::SceneObject;

// Used for both the clip's totalFrame and the length of every track, so the two agree. The last
// index is 9, and Expected can only blend frames below it.
constexpr int k_Frames = 10;

/// Track `bone` of 10 frames at 30 fps: frame i at `origin` + i * `step`, turned i * `degrees`
/// about `axis`.
AnimationBoneInfo Track(const std::string& bone, glm::vec3 origin, glm::vec3 step, float degrees,
                        glm::vec3 axis)
{
    AnimationBoneInfo track{bone, {}};
    for (int i = 0; i < k_Frames; ++i)
    {
        const float fi = static_cast<float>(i);
        // For m_Hand at i = 3 this gives time 0.1, position (0,0,1) + 3 * (1,2,0) = (3,6,1) and a
        // turn of 60 degrees about z. The axis need not be unit length; m_Head passes (1,1,0).
        track.frameInfoList.push_back({fi / 30.0f, origin + fi * step,
                                       glm::angleAxis(glm::radians(fi * degrees), glm::normalize(axis))});
    }
    return track;
}

std::vector<std::uint8_t> TrackFile(std::vector<BakedDataWriter::TrackEntry> entries)
{
    BakedDataWriter writer;
    writer.BoneTrackFile(entries);
    return writer.Take();
}

/// Playback state set by hand: no start-up path.
class ManualInstance : public AnimationInstancing
{
protected:
    void Start() override {}
};

class BoneUpdaterTest : public Testing::HostTest
{
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        AnimationInstancingAotMgr& mgr = AnimationInstancingAotMgr::CreateInstance();
        // Requests are only queued, so a test can look at the state while a load is still pending
        // and decide when it ends.
        mgr.SetLoadTextAssetFunc(
            [this](const std::string& address, AnimationInstancingAotMgr::LoadTextAssetCallback callback)
            { m_Queued.emplace_back(address, std::move(callback)); });
        m_Hand = Track("v_hand", {0.0f, 0.0f, 1.0f}, {1.0f, 2.0f, 0.0f}, 20.0f, {0.0f, 0.0f, 1.0f});
        m_Head = Track("v_head", {0.0f, 3.0f, 0.0f}, {0.0f, 0.5f, -1.0f}, -15.0f, {1.0f, 1.0f, 0.0f});
        m_Weapon = Track("v_weapon", {1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.25f}, 40.0f, {0.0f, 1.0f, 0.0f});

        AnimationInfo clip;
        clip.animationName = "run";
        clip.totalFrame = k_Frames;
        clip.fps = 30;
        // The instance sits on an object of its own, apart from the character, so a test can
        // destroy it and leave the hang points and the updater in place.
        m_Instance = &Platform::Scene().CreateObject("instance").AddComponent<ManualInstance>();
        m_Instance->prototypeName = "hero";
        // A list holding exactly one clip: index 0 is the only valid currentAniIndex, and the last
        // test uses -1 and 5 as invalid ones.
        m_Instance->aniInfo = std::make_shared<const std::vector<AnimationInfo>>(1, clip);
        m_Instance->currentAniIndex = 0;

        // hero (moved and turned) > v_root (offset and tilted) ; hero > bip > v_hand ; hero > v_head
        m_Character = &Platform::Scene().CreateObject("hero");
        m_Character->SetLocalPosition({10.0f, 0.0f, -2.0f});
        m_Character->SetLocalRotation(m_CharacterRotation);
        SceneObject& root = Platform::Scene().CreateObject("v_root", m_Character);
        root.SetLocalPosition({0.0f, 1.0f, 0.0f});
        root.SetLocalRotation(m_RootRotation);
        SceneObject& bip = Platform::Scene().CreateObject("bip", m_Character);
        Platform::Scene().CreateObject("v_hand", &bip);
        Platform::Scene().CreateObject("v_head", m_Character);
        Platform::Scene().CreateObject("v_weapon", &root);
        Platform::Scene().CreateObject("v_hand", m_Character); // a second of the name: the first wins
    }
    void TearDown() override
    {
        // Loads still waiting are dropped unanswered before the managers go. The cache reset makes
        // the next test request the file for "hero" again instead of meeting this test's entry.
        m_Queued.clear();
        AnimationInstancingAotMgr::DestroyInstance();
        AnimationManager::DestroyInstance();
        AnimationInstancingBoneUpdater::ResetCache();
        HostTest::TearDown();
    }

    void Flush()
    {
        // The queue is moved out before any callback runs, so a request made from inside a
        // callback lands in m_Queued for the next Flush and cannot disturb this loop.
        auto pending = std::move(m_Queued);
        m_Queued.clear();
        for (auto& [address, callback] : pending)
        {
            const auto found = m_Files.find(address);
            // An address without bytes in m_Files is answered with nullopt, which is how a test
            // plays a missing file.
            if (found == m_Files.end())
                callback(std::nullopt);
            else
                callback(found->second);
        }
    }

    AnimationInstancingBoneUpdater& AddUpdater()
    {
        // The updater gets a weak handle, so it does not keep the instance alive.
        return m_Character->AddComponent<AnimationInstancingBoneUpdater>(
            m_Instance->WeakAs<const AnimationInstancing>());
    }
    // Looks the object up by path on each call and dereferences the result unchecked, so it must
    // not be called once that object has been destroyed.
    SceneObject& Hand() const { return *m_Character->FindChild("bip/v_hand"); }
    SceneObject& Head() const { return *m_Character->FindChild("v_head"); }
    SceneObject& Weapon() const { return *m_Character->FindChild("v_root/v_weapon"); }

    void Step(float frame)
    {
        // The frame is set before the host runs, so the updater samples it in that same run. Needs
        // a live m_Instance.
        m_Instance->curFrame = frame;
        RunFrames(1);
    }

    /// The world pose a hang point takes at `frame`, worked out from the scene's set-up.
    AnimationInstancingBoneUpdater::Pose Expected(const AnimationBoneInfo& track, float frame) const
    {
        // Tracks are relative to v_root, whatever the hang point's own parent is. With this set-up
        // v_root stands at (10,1,-2), and m_Hand's frame 0 at (0,0,1) lands near (10.866, 0.5,
        // -2).
        const glm::mat4 rootToWorld = glm::translate(glm::mat4(1.0f), glm::vec3(10.0f, 0.0f, -2.0f)) *
                                      glm::mat4_cast(m_CharacterRotation) *
                                      glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 1.0f, 0.0f)) *
                                      glm::mat4_cast(m_RootRotation);
        const glm::quat rootRotation = m_CharacterRotation * m_RootRotation;
        // Frame 4.75 gives i = 4 and w = 0.75, a quarter of frame 4 and three quarters of frame 5.
        // Frame i + 1 must exist, so the argument has to stay below 9.
        const int i = static_cast<int>(frame);
        const float w = frame - static_cast<float>(i);
        const BoneFrameInfo& a = track.frameInfoList[static_cast<std::size_t>(i)];
        const BoneFrameInfo& b = track.frameInfoList[static_cast<std::size_t>(i) + 1];
        const glm::vec3 pA(rootToWorld * glm::vec4(a.localPosition, 1.0f));
        const glm::vec3 pB(rootToWorld * glm::vec4(b.localPosition, 1.0f));
        const glm::quat qA = rootRotation * a.localRotation;
        glm::quat qB = rootRotation * b.localRotation;
        // q and -q are the same rotation; flipping one onto the other's side makes the blend take
        // the short way round.
        if (glm::dot(qA, qB) < 0.0f)
            qB = -qB;
        return {pA + (pB - pA) * w, glm::normalize(qA * (1.0f - w) + qB * w)};
    }

    static void ExpectAt(const SceneObject& object, const AnimationInstancingBoneUpdater::Pose& pose)
    {
        const glm::vec3 p = object.Position();
        EXPECT_NEAR(p.x, pose.position.x, 1e-4f) << object.Name();
        EXPECT_NEAR(p.y, pose.position.y, 1e-4f) << object.Name();
        EXPECT_NEAR(p.z, pose.position.z, 1e-4f) << object.Name();
        // The absolute value accepts either sign of the quaternion, since both mean the same
        // rotation.
        EXPECT_NEAR(std::abs(glm::dot(object.Rotation(), pose.rotation)), 1.0f, 1e-5f) << object.Name();
    }

    const glm::quat m_CharacterRotation = glm::angleAxis(glm::radians(90.0f), glm::vec3(0.0f, 1.0f, 0.0f));
    const glm::quat m_RootRotation = glm::angleAxis(glm::radians(30.0f), glm::vec3(1.0f, 0.0f, 0.0f));
    AnimationInstancing* m_Instance = nullptr;
    SceneObject* m_Character = nullptr;
    AnimationBoneInfo m_Hand;
    AnimationBoneInfo m_Head;
    AnimationBoneInfo m_Weapon; ///< under v_root
    std::map<std::string, std::vector<std::uint8_t>> m_Files;
    std::vector<std::pair<std::string, AnimationInstancingAotMgr::LoadTextAssetCallback>> m_Queued;
};

TEST_F(BoneUpdaterTest, HangPointsFollowTheSampledTracksFrameByFrame)
{
    m_Files["ani_bone_hero"] = TrackFile({{"hero", 0, {m_Hand, m_Head, m_Weapon}}});
    AnimationInstancingBoneUpdater& updater = AddUpdater();
    // Counted while the track file is still pending, so the hang points come from the character's
    // hierarchy and not from the tracks. "bip" and the second "v_hand" are left out.
    EXPECT_EQ(updater.HangPointCount(), 4u); // v_root, v_hand, v_head, v_weapon
    EXPECT_EQ(updater.HangPoint("v_hand"), &Hand());
    // A second character of the prototype shares the entry that is still loading.
    SceneObject& other = Platform::Scene().CreateObject("other");
    other.AddComponent<AnimationInstancingBoneUpdater>(m_Instance->WeakAs<const AnimationInstancing>());
    // Two updaters, one request: the second joined the pending entry.
    ASSERT_EQ(m_Queued.size(), 1u);
    EXPECT_EQ(m_Queued[0].first, "ani_bone_hero");

    // Still loading: nothing moves.
    Step(0.5f);
    EXPECT_EQ(Hand().Position(), glm::vec3(10.0f, 0.0f, -2.0f));
    Flush();

    // Covers blends, a whole frame with weight 0 (8.0), and 8.5, which uses the last pair of
    // frames, 8 and 9.
    for (const float frame : {0.5f, 1.25f, 4.75f, 8.0f, 8.5f})
    {
        SCOPED_TRACE(frame);
        Step(frame);
        ExpectAt(Hand(), Expected(m_Hand, frame));
        ExpectAt(Head(), Expected(m_Head, frame));
        ExpectAt(Weapon(), Expected(m_Weapon, frame));
        EXPECT_FLOAT_EQ(updater.PlayTime(), frame / 30.0f);
    }
    // The clip's last frame: the play time restarts and the hang points stay.
    const glm::vec3 held = Hand().Position();
    Step(static_cast<float>(k_Frames - 1));
    EXPECT_EQ(updater.PlayTime(), 0.0f);
    EXPECT_EQ(Hand().Position(), held);
    // The other "v_hand" was never a hang point, and no error was logged.
    EXPECT_EQ(m_Character->Child(3).Name(), "v_hand");
    // Child 3 follows v_root, bip and v_head in creation order. It still stands at the character's
    // own position, since it was created without an offset.
    EXPECT_EQ(m_Character->Child(3).Position(), glm::vec3(10.0f, 0.0f, -2.0f));
    EXPECT_EQ(Log().Count(Platform::LogType::Error), 0u);
}

TEST_F(BoneUpdaterTest, GoneHangPointsRootOrInstanceAreSkipped)
{
    m_Files["ani_bone_hero"] = TrackFile({{"hero", 0, {m_Hand, m_Head}}});
    AnimationInstancingBoneUpdater& updater = AddUpdater();
    Flush();

    Platform::Scene().Destroy(Hand());
    RunFrames(1); // freed at the end of the frame
    EXPECT_EQ(updater.HangPoint("v_hand"), nullptr);
    Step(2.5f);
    ExpectAt(Head(), Expected(m_Head, 2.5f));
    EXPECT_EQ(Log().Count(Platform::LogType::Error), 0u);

    // Without its root nothing can be placed.
    Platform::Scene().Destroy(*m_Character->FindChild("v_root"));
    RunFrames(1);
    // Read after the frame that frees v_root, so only later movement would show as a difference.
    const glm::vec3 held = Head().Position();
    Step(6.0f);
    EXPECT_EQ(Head().Position(), held);

    // The instance went away before its updater.
    Platform::Scene().Destroy(m_Instance->Object());
    m_Instance = nullptr;
    // Runs frames directly because Step would dereference the m_Instance that was just cleared.
    RunFrames(2);
    EXPECT_EQ(Head().Position(), held);
}

TEST_F(BoneUpdaterTest, MissingTracksClipsOrHangPointsMoveNothing)
{
    const glm::vec3 start = Hand().Position();
    // No bone track file: the load removes its address, the updater keeps its empty entry.
    AnimationInstancingBoneUpdater& updater = AddUpdater();
    Flush();
    EXPECT_FALSE(AnimationInstancingBoneUpdater::HasCachedBoneData("hero"));
    Step(1.5f);
    EXPECT_EQ(Hand().Position(), start);
    EXPECT_EQ(updater.PlayTime(), 0.0f);
    // Removed so that the next AddUpdater leaves a single updater on the character and starts a
    // load of its own.
    Platform::Scene().Destroy(updater);
    RunFrames(1);

    // Tracks only under another key.
    m_Files["ani_bone_hero"] = TrackFile({{"hero", 7, {m_Hand}}});
    AddUpdater();
    Flush();
    EXPECT_TRUE(AnimationInstancingBoneUpdater::HasCachedBoneData("hero"));
    Step(1.5f);
    EXPECT_EQ(Hand().Position(), start);
    // "hero" is cached by now; without the reset the next updater would share that entry and not
    // ask for the changed file.
    AnimationInstancingBoneUpdater::ResetCache();
    Platform::Scene().Destroy(*m_Character->GetComponent<AnimationInstancingBoneUpdater>());
    RunFrames(1);

    // A track whose hang point the character lacks logs it and the others still apply; without
    // a current clip nothing moves.
    m_Files["ani_bone_hero"] =
        TrackFile({{"hero", 0, {Track("v_cape", {}, {1.0f, 0.0f, 0.0f}, 0.0f, {0, 1, 0}), m_Hand}}});
    AddUpdater();
    Flush();
    Step(1.5f);
    // Compares the whole error log, so it also shows that the missing file and the unmatched key
    // above logged no error.
    EXPECT_EQ(Log().Texts(Platform::LogType::Error),
              std::vector<std::string>{"[InstancingAnimator]找不到挂点 hero--v_cape"});
    ExpectAt(Hand(), Expected(m_Hand, 1.5f));
    const glm::vec3 held = Hand().Position();
    // The frame moves on to 3.5 while the clip index is invalid, so a hang point that still
    // followed its track would leave the held position.
    m_Instance->currentAniIndex = -1;
    Step(3.5f);
    EXPECT_EQ(Hand().Position(), held);
    m_Instance->currentAniIndex = 5; // beyond the clip list
    Step(3.5f);
    EXPECT_EQ(Hand().Position(), held);
}

} // namespace
} // namespace Keldra::ObjectSystem
