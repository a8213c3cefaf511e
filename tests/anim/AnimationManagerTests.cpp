/*
 * Checks how baked animation files and bone tracks are loaded, shared, counted and freed by
 * prototype name. A fake loader takes the place of the asset system: it records the requested
 * addresses and either queues the callbacks or answers inside the request, so a test decides when
 * and in which order answers arrive. The fixture drives a manual clock, which makes the two-minute
 * release delay exact. The managers and the bone track cache are process-wide and have to be reset
 * after a test, before the host goes down. Track sampling is checked at the end on a hand-made
 * track, without the fixture.
 */
#include "keldra/anim/AnimationInstancingAotMgr.h"
#include "keldra/anim/AnimationManager.h"
#include "keldra/anim/AnimationNameHash.h"
#include "keldra/anim/BakedAnimationFile.h"
#include "keldra/platform/clock/ManualClock.h"
#include "support/HostFixture.h"

#include <cmath>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>
#include <map>

namespace Keldra::ObjectSystem
{
namespace
{

/// A baked file of one clip `clip` and one 8x1 RGBAHalf texture (block 4x1).
std::vector<std::uint8_t> BakedFile(const std::string& clip = "walk")
{
    AnimationInfo info;
    info.animationName = clip;
    info.totalFrame = 2;
    info.fps = 30;
    BakedDataWriter writer;
    writer.AnimationInfoList(std::span(&info, 1));
    writer.ExtraBones(nullptr);
    BakedBoneTextureSection section;
    section.blockWidth = 4;
    section.blockHeight = 1;
    // 8 pixels of four 16-bit channels, 8 bytes a pixel: 64 bytes, which has to agree with the 8 x
    // 1 size given below.
    const std::vector<std::uint8_t> pixels(8 * 8, 0);
    section.textures.push_back({8, 1, pixels});
    writer.BoneTextureSection(section);
    return writer.Take();
}

/// The game's asset loader: answers from `files` on `Flush` (or at once when immediate).
struct FakeLoader
{
    // Keyed by the whole address, prefix included, such as ani_tex_soldier; an address that is
    // absent is answered with nullopt.
    std::map<std::string, std::vector<std::uint8_t>> files;
    std::vector<std::pair<std::string, AnimationInstancingAotMgr::LoadTextAssetCallback>> queued;
    std::vector<std::string> asked;
    bool immediate = false;

    // The installed function holds this loader's address, so the loader must outlive the instance;
    // the fixture destroys the instance in TearDown, before its own members go.
    void Install(AnimationInstancingAotMgr& mgr)
    {
        mgr.SetLoadTextAssetFunc(
            [this](const std::string& address, AnimationInstancingAotMgr::LoadTextAssetCallback callback)
            {
                asked.push_back(address);
                if (immediate)
                    Answer(address, callback);
                else
                    queued.emplace_back(address, std::move(callback));
            });
    }
    // The file is looked up when the answer is given, not when it was asked for, so a test may add
    // or replace files while a request waits.
    void Answer(const std::string& address, const AnimationInstancingAotMgr::LoadTextAssetCallback& callback)
    {
        const auto found = files.find(address);
        if (found == files.end())
            callback(std::nullopt);
        else
            callback(found->second);
    }
    void Flush()
    {
        // Taken out of the member first: a callback may start another request, which then joins a
        // new queue instead of growing the vector being walked.
        auto pending = std::move(queued);
        queued.clear();
        for (auto& [address, callback] : pending)
            Answer(address, callback);
    }
};

class AnimationManagerTest : public Testing::HostTest
{
protected:
    void Configure(Platform::HeadlessHostOptions& options) override { options.clock = m_Clock; }
    void SetUp() override
    {
        HostTest::SetUp();
        m_Mgr = &AnimationInstancingAotMgr::CreateInstance();
        m_Loader.Install(*m_Mgr);
        RunFrames(1);
    }
    // Drops the process-wide state while the host is still up, so that no loaded prototype, user
    // count or cached track reaches the next test.
    void TearDown() override
    {
        AnimationInstancingAotMgr::DestroyInstance();
        AnimationManager::DestroyInstance();
        AnimationInstancingBoneUpdater::ResetCache();
        HostTest::TearDown();
    }
    // Moves the clock, then runs a frame, because Now() reads the loop's time and not the clock
    // itself.
    void Advance(double seconds)
    {
        m_Clock->Advance(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
        RunFrames(1);
    }
    double Now() { return Loop().Time().unscaledTime; }
    AnimationManager& Manager() { return AnimationManager::Instance(); }

    std::shared_ptr<Platform::ManualClock> m_Clock = std::make_shared<Platform::ManualClock>();
    AnimationInstancingAotMgr* m_Mgr = nullptr;
    FakeLoader m_Loader;
};

TEST_F(AnimationManagerTest, ConcurrentRequestsShareOneFetchAndOneRecord)
{
    m_Loader.files["ani_tex_soldier"] = BakedFile();
    std::vector<std::shared_ptr<InstanceAnimationInfo>> got;
    Manager().FindAnimationInfo("soldier", [&](auto record) { got.push_back(record); });
    Manager().FindAnimationInfo("soldier", [&](auto record) { got.push_back(record); });
    EXPECT_TRUE(got.empty());
    m_Loader.Flush();
    ASSERT_EQ(got.size(), 2u);
    ASSERT_NE(got[0], nullptr);
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(m_Loader.asked, std::vector<std::string>{"ani_tex_soldier"});
    EXPECT_EQ(got[0]->boneTextureIndex, 0);
    EXPECT_EQ(got[0]->listAniInfo->at(0).animationName, "walk");
    EXPECT_EQ(got[0]->extraBoneInfo, nullptr);
    EXPECT_EQ(m_Mgr->TextureListCount(), 1);
    // Loaded: answered at once.
    Manager().FindAnimationInfo("soldier", [&](auto record) { got.push_back(record); });
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(m_Loader.asked.size(), 1u);
}

TEST_F(AnimationManagerTest, MissingOrMalformedFilesAnswerNothingAndLeaveNoEntry)
{
    auto truncated = BakedFile();
    // Three bytes off the end damage the texture section, which is written last, while the clip
    // list before it is whole. A partly readable file must still count as a failed load.
    truncated.resize(truncated.size() - 3);
    m_Loader.files["ani_tex_cut"] = truncated;
    m_Loader.immediate = true; // the completion runs inside the request
    for (const std::string name : {"absent", "cut"})
    {
        int answers = 0;
        Manager().FindAnimationInfo(name,
                                    [&](auto record)
                                    {
                                        ++answers;
                                        EXPECT_EQ(record, nullptr);
                                    });
        EXPECT_EQ(answers, 1) << name;
        // A failed load is not remembered, which is what lets the retry below fetch the address
        // again.
        EXPECT_EQ(Manager().FindLoaded(name), nullptr);
    }
    EXPECT_EQ(m_Mgr->TextureListCount(), 0);
    // Once the file is fixed, the same name loads whole.
    m_Loader.files["ani_tex_cut"] = BakedFile();
    std::shared_ptr<InstanceAnimationInfo> record;
    Manager().FindAnimationInfo("cut", [&](auto r) { record = r; });
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->boneTextureIndex, 0);
    EXPECT_EQ(m_Mgr->FindTexture(0)->boneTexture.size(), 1u);
}

TEST_F(AnimationManagerTest, NamesWhoseHashesCollideKeepTheirOwnRecords)
{
    // Two prototype names with one name hash (found by search): each keeps its own clips and
    // texture entry, and freeing one leaves the other.
    const std::string a = "proto_317878";
    const std::string b = "proto_2239484";
    // The premise of the test: with another hash function these names would no longer collide, and
    // the rest would pass without showing anything.
    ASSERT_EQ(AnimationNameHash(a), AnimationNameHash(b));
    m_Loader.immediate = true;
    m_Loader.files["ani_tex_" + a] = BakedFile("run");
    m_Loader.files["ani_tex_" + b] = BakedFile("swim");
    std::shared_ptr<InstanceAnimationInfo> ra, rb;
    Manager().FindAnimationInfo(a, [&](auto r) { ra = r; });
    Manager().FindAnimationInfo(b, [&](auto r) { rb = r; });
    ASSERT_TRUE(ra && rb);
    EXPECT_NE(ra, rb);
    EXPECT_EQ(ra->listAniInfo->at(0).animationName, "run");
    EXPECT_EQ(rb->listAniInfo->at(0).animationName, "swim");
    EXPECT_EQ(m_Mgr->TextureListCount(), 2);
    // A register and unregister pair leaves b with no users and a pending release, the state a
    // forced release needs.
    Manager().RegisterAnimationInstancingUser(b);
    Manager().UnregisterAnimationInstancingUser(b);
    EXPECT_TRUE(Manager().ForceReleasePrototypeResources(b));
    EXPECT_EQ(Manager().FindLoaded(a), ra);
    EXPECT_EQ(Manager().FindLoaded(b), nullptr);
    ASSERT_EQ(m_Mgr->TextureListCount(), 1);
    EXPECT_EQ(m_Mgr->FindTexture(0)->name, a);
}

TEST_F(AnimationManagerTest, UsersDelayTheReleaseByTwoMinutesAndReRegisteringCancelsIt)
{
    m_Loader.immediate = true;
    m_Loader.files["ani_tex_a"] = BakedFile();
    m_Loader.files["ani_tex_b"] = BakedFile();
    std::shared_ptr<InstanceAnimationInfo> a, b;
    Manager().FindAnimationInfo("a", [&](auto r) { a = r; });
    Manager().FindAnimationInfo("b", [&](auto r) { b = r; });
    // Acquired once before the bone file exists and once after, so that the release below has a's
    // bone tracks to drop as well as its clips and texture.
    AnimationInstancingBoneUpdater::AcquireBoneTracks("a");
    m_Loader.files["ani_bone_a"] = {0, 0, 0, 0};
    AnimationInstancingBoneUpdater::AcquireBoneTracks("a");

    Manager().RegisterAnimationInstancingUser("a");
    Manager().RegisterAnimationInstancingUser("a");
    Manager().UnregisterAnimationInstancingUser("a");
    EXPECT_EQ(Manager().UserCount("a"), 1);
    // 2 - 1 = 1 user is left, so no deadline starts; the next unregister takes the count to 0 and
    // starts it.
    EXPECT_FALSE(Manager().PendingReleaseDeadline("a"));
    Manager().UnregisterAnimationInstancingUser("a");
    EXPECT_EQ(Manager().UserCount("a"), 0);
    ASSERT_TRUE(Manager().PendingReleaseDeadline("a"));
    // An exact comparison works because no frame runs between the unregister and Now().
    EXPECT_EQ(*Manager().PendingReleaseDeadline("a"), Now() + 120.0);
    Manager().RegisterAnimationInstancingUser("a");
    EXPECT_FALSE(Manager().PendingReleaseDeadline("a"));
    Manager().UnregisterAnimationInstancingUser("a");

    Advance(119.0);
    Manager().ProcessPendingPrototypeReleases();
    EXPECT_NE(Manager().FindLoaded("a"), nullptr);
    // 119 + 1 = 120 s, exactly the deadline: the release happens on reaching it, not after passing
    // it.
    Advance(1.0);
    Manager().ProcessPendingPrototypeReleases();
    EXPECT_EQ(Manager().FindLoaded("a"), nullptr);
    EXPECT_FALSE(Manager().PendingReleaseDeadline("a"));
    EXPECT_FALSE(AnimationInstancingBoneUpdater::HasCachedBoneData("a"));
    // a's texture entry went; b's index moved down to 0, and a late holder of a's lists keeps them.
    EXPECT_EQ(m_Mgr->TextureListCount(), 1);
    EXPECT_EQ(m_Mgr->FindTexture(0)->name, "b");
    EXPECT_EQ(b->boneTextureIndex, 0);
    EXPECT_EQ(a->listAniInfo->size(), 1u);
}

// Unlike the test above, the release pass is not called here by name; Update on the instance has
// to reach it.
TEST_F(AnimationManagerTest, TheFrameOperationRunsTheReleasePass)
{
    m_Loader.immediate = true;
    m_Loader.files["ani_tex_a"] = BakedFile();
    Manager().FindAnimationInfo("a", nullptr);
    Manager().RegisterAnimationInstancingUser("a");
    Manager().UnregisterAnimationInstancingUser("a");
    m_Mgr->Update(); // the first check: the deadline is two minutes away
    EXPECT_NE(Manager().FindLoaded("a"), nullptr);
    Advance(120.0);
    m_Mgr->Update();
    EXPECT_EQ(Manager().FindLoaded("a"), nullptr);
    EXPECT_EQ(m_Mgr->TextureListCount(), 0);
}

TEST_F(AnimationManagerTest, ForceReleaseFreesOnlyPendingPrototypes)
{
    m_Loader.immediate = true;
    m_Loader.files["ani_tex_a"] = BakedFile();
    Manager().FindAnimationInfo("a", nullptr);
    // Loaded and without users, but not registered so far, so no release was scheduled and there
    // is nothing to force.
    EXPECT_FALSE(Manager().ForceReleasePrototypeResources("a")); // not pending
    EXPECT_FALSE(Manager().ForceReleaseAllPrototypeResources());
    Manager().RegisterAnimationInstancingUser("a");
    Manager().UnregisterAnimationInstancingUser("a");
    EXPECT_TRUE(Manager().ForceReleasePrototypeResources("a"));
    EXPECT_EQ(Manager().FindLoaded("a"), nullptr);
    EXPECT_EQ(m_Mgr->TextureListCount(), 0);

    m_Loader.files["ani_tex_b"] = BakedFile();
    // The prototype a was freed above, so this fetches it again; both end up loaded and pending.
    for (const std::string name : {"a", "b"})
    {
        Manager().FindAnimationInfo(name, nullptr);
        Manager().RegisterAnimationInstancingUser(name);
        Manager().UnregisterAnimationInstancingUser(name);
    }
    EXPECT_EQ(m_Mgr->TextureListCount(), 2);
    EXPECT_TRUE(Manager().ForceReleaseAllPrototypeResources());
    EXPECT_EQ(Manager().LoadedCount(), 0u);
    EXPECT_EQ(m_Mgr->TextureListCount(), 0);
    EXPECT_FALSE(Manager().PendingReleaseDeadline("b"));
}

TEST_F(AnimationManagerTest, ALateEmptyAnswerRemovesOnlyItsOwnBoneTrackEntry)
{
    const auto first = AnimationInstancingBoneUpdater::AcquireBoneTracks("a"); // deferred, no file yet
    AnimationInstancingBoneUpdater::ReleaseCachedBoneDataForPrototype("a");
    const auto second = AnimationInstancingBoneUpdater::AcquireBoneTracks("a");
    EXPECT_NE(first, second);
    BakedDataWriter writer;
    const BakedDataWriter::TrackEntry entry{"a", 0, {AnimationBoneInfo{"v_hand", {{}, {}}}}};
    writer.BoneTrackFile(std::span(&entry, 1));
    // The first request is answered with nothing, the second with the file.
    auto queued = std::move(m_Loader.queued);
    m_Loader.queued.clear();
    ASSERT_EQ(queued.size(), 2u);
    // This answer belongs to the released entry; removing by name alone would drop the second
    // request's entry too.
    queued[0].second(std::nullopt);
    EXPECT_TRUE(AnimationInstancingBoneUpdater::HasCachedBoneData("a"));
    EXPECT_EQ(AnimationInstancingBoneUpdater::AcquireBoneTracks("a"), second);
    queued[1].second(writer.Data());
    // The tracks arrive in the object handed out before the answer, so a holder sees them without
    // acquiring again.
    ASSERT_EQ(second->count(0), 1u);
    EXPECT_EQ(second->at(0).at(0).boneName, "v_hand");
}

TEST(BoneTrackSample, InterpolatesBetweenFramesAndSkipsTheLastAndEqualTimesStayDefined)
{
    AnimationBoneInfo track;
    for (int f = 0; f < 10; ++f)
    {
        // Key f sits at f / 30 s with x = f and a turn of 10 x f degrees, so a sampled pose can be
        // read straight back as a frame number.
        track.frameInfoList.push_back({static_cast<float>(f) / 30.0f,
                                       {static_cast<float>(f), 0, 0},
                                       glm::angleAxis(glm::radians(10.0f * f), glm::vec3(0, 1, 0))});
    }
    const glm::mat4 root = glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, 5));
    // glm's constructor takes w first, so this is the identity rotation.
    const glm::quat noTurn(1, 0, 0, 0);
    // Halfway between keys 8 and 9: x = 8.5 and 85 degrees; the root matrix adds its z of 5.
    const auto half = AnimationInstancingBoneUpdater::Sample(track, 8.5f, root, noTurn);
    ASSERT_TRUE(half);
    EXPECT_NEAR(half->position.x, 8.5f, 1e-4);
    EXPECT_NEAR(half->position.z, 5.0f, 1e-6);
    EXPECT_NEAR(glm::degrees(glm::angle(half->rotation)), 85.0f, 1e-2);
    // Sampling needs a following key: frame 9 is the last of ten and has none, and a negative
    // frame has no key at all.
    EXPECT_FALSE(AnimationInstancingBoneUpdater::Sample(track, 9.0f, root, noTurn));
    EXPECT_FALSE(AnimationInstancingBoneUpdater::Sample(track, -1.0f, root, noTurn));

    // Keys 4 and 5 at one time: before it A, at it A (NaN weight), never a NaN position.
    track.frameInfoList[5].time = track.frameInfoList[4].time;
    for (const float frame : {4.0f, 4.5f})
    {
        const auto pose = AnimationInstancingBoneUpdater::Sample(track, frame, root, noTurn);
        ASSERT_TRUE(pose);
        EXPECT_FALSE(std::isnan(pose->position.x));
        EXPECT_FALSE(std::isnan(pose->rotation.w));
    }
    EXPECT_EQ(AnimationInstancingBoneUpdater::Sample(track, 4.0f, root, noTurn)->position.x, 4.0f);
}

} // namespace
} // namespace Keldra::ObjectSystem
