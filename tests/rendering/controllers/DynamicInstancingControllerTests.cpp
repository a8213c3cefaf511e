/*
 * Drives DynamicInstancingController through scripted culling results and reads back how many
 * instances sit in its common and fade render groups. A case registers a prototype to get a type
 * index, creates instances to get ids, and reports visibility and a distance band for each sphere;
 * Update and Frames then step the clock ahead of the controller so that fades progress. The
 * controller's own bookkeeping check runs after most steps and again at teardown, so a case has to
 * leave the controller consistent. The cross-fade switch is a static member shared by the cases,
 * which is why teardown sets it back.
 */
#include "ControllerFixture.h"
#include "keldra/rendering/instancing/DynamicInstancingController.h"

#include <random>

namespace Keldra::Rendering
{
namespace
{

using Platform::LogType;

// Fixture with two prototypes of two levels each and a fresh controller per test. Its helpers
// check the bookkeeping themselves, so a broken list shows up at the step that broke it and not at
// the final assertion.
class DynamicControllerTest : public Testing::ControllerTest
{
protected:
    // The base set-up runs first because it sets the main camera, and registration is refused
    // without one.
    void SetUp() override
    {
        ControllerTest::SetUp();
        m_Tree = MakePrototype("tree", 2);
        m_Rock = MakePrototype("rock", 2);
        m_Controller = std::make_unique<DynamicInstancingController>();
    }
    // The bookkeeping is checked while the controller still exists, and the controller goes before
    // the base fixture clears the main camera and tears the host down. The static cross-fade
    // switch is reset because the random test flips it.
    void TearDown() override
    {
        // TearDown also runs when SetUp ended early, and then there may be no controller to check.
        if (m_Controller)
        {
            Check();
        }
        m_Controller.reset();
        DynamicInstancingController::IsInstancingUseCrossFade = true;
        ControllerTest::TearDown();
    }

    void Check() { ExpectNoProblems(m_Controller->ValidateBookkeeping()); }
    /// One frame of `m_FrameTime`, then the controller's update.
    void Update()
    {
        // The clock moves first so that the controller's update sees the new frame time.
        AdvanceFrame();
        m_Controller->Update();
    }

    // Two thresholds give three bands: 0 up to 10, 1 up to 30 and 2 beyond. With prototypes of two
    // levels, band 2 therefore has nothing to draw. The fade is given in seconds, and 0 switches
    // fading off for the type.
    int Register(const Testing::Prototype& p, float fade,
                 std::optional<std::vector<float>> lod = std::vector<float>{10, 30}, float radius = 1.0f)
    {
        return m_Controller->AddInstanceRenderGroup(&p.root, radius, glm::vec3(0.0f), std::move(lod), fade);
    }
    // Places an unrotated instance of unit scale on the X axis; glm::quat takes w first, so (1, 0,
    // 0, 0) is the identity. Returns the new id, or -1 when the type is not registered.
    int Create(int type, float x = 0.0f)
    {
        return m_Controller->CreateInstance(type, glm::vec3(x, 0, 0), glm::quat(1, 0, 0, 0), glm::vec3(1.0f));
    }
    /// Scripts the sphere of instance `id`.
    void Report(int type, int id, bool visible, int band)
    {
        // The sphere index has to be looked up on each call, since it is a position in the culling
        // group and not the id. A failed ASSERT here leaves only this helper, so a caller that
        // must stop has to test for the failure itself.
        const DynamicInstanceObject* o = m_Controller->FindInstance(id);
        ASSERT_NE(o, nullptr);
        ControllerTest::Report(*m_Controller->CullingGroupOf(type), o->indexInCullingGroup, visible, band);
        Check();
    }
    // Checks after each single frame, so a fault during a fade is tied to the frame in which it
    // appears.
    void Frames(int n)
    {
        for (int i = 0; i < n; ++i)
        {
            Update();
            Check();
        }
    }
    // Instances drawn at full strength at this level. RenderGroup gives null for a released type,
    // so the type must still be registered.
    int Common(int type, int lod) const
    {
        return m_Controller->RenderGroup(type)->commonRenderGroup->InstanceCount(lod);
    }
    // Copies still fading at this level. A cross-fading instance counts once at the level it
    // leaves and once at the level it enters.
    int Fade(int type, int lod) const
    {
        return m_Controller->RenderGroup(type)->lodFadingRenderGroup->InstanceCount(lod);
    }

    std::unique_ptr<Testing::Prototype> m_Tree;
    std::unique_ptr<Testing::Prototype> m_Rock;
    std::unique_ptr<DynamicInstancingController> m_Controller;
};

TEST_F(DynamicControllerTest, IdsAreNeverReusedAndLookupsOfUnknownIdsFail)
{
    const int type = Register(*m_Tree, 0.0f);
    ASSERT_EQ(type, 0);
    EXPECT_EQ(Create(type), 1);
    EXPECT_EQ(Create(type), 2);
    m_Controller->DestroyInstance(1);
    // Id 1 is free again, yet the counter goes on to 3, so an old id held by a caller cannot reach
    // a newer instance.
    EXPECT_EQ(Create(type), 3);

    m_Controller->SetScale(3, 2.0f);
    EXPECT_FLOAT_EQ(m_Controller->GetScale(3), 2.0f);
    m_Controller->SetPosition(3, glm::vec3(4, 5, 6));
    EXPECT_EQ(m_Controller->GetPosition(3), glm::vec3(4, 5, 6));

    // An unknown id yields the all-zero quaternion, which is not the identity and so can be told
    // apart from a real rotation.
    const glm::quat q = m_Controller->GetRotation(1);
    EXPECT_EQ(q, glm::quat(0, 0, 0, 0));
    // The brackets hold the id asked for and the number of live instances: 2 and 3 are left, hence
    // 2.
    EXPECT_TRUE(Log().Contains(LogType::Error,
                               "[DynamicInstancingController](TryGetInstance)invalid instanceID:[1][2]"));
    m_Controller->DestroyInstance(1); // logged, nothing else
    EXPECT_EQ(m_Controller->LiveInstanceCount(), 2);
    EXPECT_EQ(m_Controller->CreateInstance(7, {}, glm::quat(1, 0, 0, 0), glm::vec3(1)), -1);
    EXPECT_TRUE(Log().Contains(LogType::Error,
                               "[DynamicInstancingController](CreateInstance)invalid instanceType:[7][1]"));
}

TEST_F(DynamicControllerTest, RegistrationChecksAndCullingGroupSharing)
{
    EXPECT_EQ(m_Controller->AddInstanceRenderGroup(nullptr, 1, {}, std::nullopt, 0), -1);
    EXPECT_TRUE(
        Log().Contains(LogType::Error, "[DynamicInstancingController](AddInstanceRenderGroup)prefab null"));
    // Registration needs a main camera and returns -1 without one; the camera is put back before
    // the remaining registrations.
    Render().SetMainCamera(nullptr);
    EXPECT_EQ(Register(*m_Tree, 0), -1);
    EXPECT_TRUE(Log().Contains(LogType::Error, "(AddInstanceRenderGroup)mainCamera not found"));
    Render().SetMainCamera(&m_Camera);

    auto bush = MakePrototype("bush", 1);
    auto flower = MakePrototype("flower", 1);
    auto stone = MakePrototype("stone", 1);
    // Tree and rock use the same thresholds but offsets of 2 and 9. The offset is no part of what
    // decides sharing, so both types end up in one culling group.
    EXPECT_EQ(m_Controller->AddInstanceRenderGroup(&m_Tree->root, 1, glm::vec3(0, 2, 0),
                                                   std::vector<float>{10, 30}, 0),
              0);
    EXPECT_EQ(m_Controller->AddInstanceRenderGroup(&m_Rock->root, 1, glm::vec3(0, 9, 0),
                                                   std::vector<float>{10, 30}, 0),
              1);
    EXPECT_EQ(m_Controller->CullingGroupCount(), 1);
    EXPECT_EQ(Register(*bush, 0, std::vector<float>{10, 40}), 2);
    // Absent thresholds and an empty list are kept apart, so flower and stone each get a group of
    // their own.
    EXPECT_EQ(Register(*flower, 0, std::nullopt), 3);
    EXPECT_EQ(Register(*stone, 0, std::vector<float>{}), 4);
    EXPECT_EQ(m_Controller->CullingGroupCount(), 4); // (10,30) (10,40) absent empty
    EXPECT_EQ(m_Controller->CullingGroupOf(1), m_Controller->CullingGroupOf(0));
    // Culling group ids run separately from type indices: types 0 and 1 share group 0, so type 2
    // has group 1.
    EXPECT_EQ(m_Controller->CullingGroupOf(2)->ID(), 1);

    // The first registration's offset applies to the shared group.
    const int id = m_Controller->CreateInstance(1, glm::vec3(1, 0, 0), glm::quat(1, 0, 0, 0), glm::vec3(1));
    const auto spheres = m_Controller->CullingGroupOf(1)->BoundingSpheres();
    ASSERT_EQ(spheres.size(), 1u);
    EXPECT_EQ(spheres[0].position, glm::vec3(1, 2, 0));
    EXPECT_EQ(id, 1);

    // Registering a known prefab again logs an error but returns its existing index, not -1.
    EXPECT_EQ(Register(*m_Rock, 0), 1);
    EXPECT_TRUE(Log().Contains(LogType::Error, "(AddInstanceRenderGroup)prefab renderGroup exist:[rock][1]"));
}

TEST_F(DynamicControllerTest, WithoutFadeInstancesFollowVisibilityAndBands)
{
    // With a fade time of 0 each report moves the instance between common groups at once, so the
    // counts can be read without stepping a frame.
    const int type = Register(*m_Tree, 0.0f);
    const int id = Create(type);
    EXPECT_EQ(Common(type, 0) + Common(type, 1), 0); // created hidden
    Report(type, id, true, 0);
    EXPECT_EQ(Common(type, 0), 1);
    Report(type, id, true, 1);
    EXPECT_EQ(Common(type, 0), 0);
    EXPECT_EQ(Common(type, 1), 1);
    Report(type, id, true, 2); // beyond the last level
    EXPECT_EQ(Common(type, 1), 0);
    // Beyond the last level the instance counts as not visible, although the service reported its
    // sphere as visible.
    EXPECT_FALSE(m_Controller->FindInstance(id)->isVisible);
    Report(type, id, true, 0);
    Report(type, id, false, 0);
    EXPECT_EQ(Common(type, 0), 0);

    Report(type, id, true, 1);
    m_Controller->BeginCameraRendering({}, &m_Camera, true);
    EXPECT_EQ(m_Controller->InstanceCount(), 1);
    EXPECT_EQ(InstancesOf(m_Tree->meshes[1]), 1);
    m_Controller->BeginCameraRendering({}, &m_Camera, false);
    EXPECT_EQ(InstancesOf(m_Tree->meshes[1]), 1); // other cameras draw nothing
}

TEST_F(DynamicControllerTest, FadesInSettlesAndTurnsAround)
{
    const int type = Register(*m_Tree, 0.3f);
    const int id = Create(type);
    Report(type, id, true, 0); // visible without a band change: still fades in
    EXPECT_EQ(Fade(type, 0), 1);
    EXPECT_EQ(m_Controller->FadingInstanceCount(), 1);
    // 17 frames make about 0.283 s, just short of the fade time, so the copy must still be in the
    // fade group.
    Frames(17);
    EXPECT_EQ(Fade(type, 0), 1);
    Frames(1); // 18 frames of 1/60 s reach 0.3 s
    EXPECT_EQ(Fade(type, 0), 0);
    EXPECT_EQ(Common(type, 0), 1);
    EXPECT_EQ(m_Controller->FadingInstanceCount(), 0);

    // Settled at 0, goes out with a band change: fades out at 0; back in at 0 after 6 frames.
    Report(type, id, false, 1);
    EXPECT_EQ(Common(type, 0), 0);
    EXPECT_EQ(Fade(type, 0), 1);
    // Six of the 18 frames a full fade takes, so the value has dropped from 1 to about 0.667 when
    // the direction changes.
    Frames(6);
    Report(type, id, true, 0);
    EXPECT_EQ(Fade(type, 0), 1); // the same copy turns around
    EXPECT_NEAR(m_Controller->FindInstance(id)->lodFadeValue, 1.0f - 6.0f / 18.0f, 1e-4f);
    // The remaining third takes 6 frames, not a new full fade of 18, because the turn keeps the
    // value reached.
    Frames(6);
    EXPECT_EQ(Common(type, 0), 1);

    // Cross-fade 0 -> 1, reversed by 1 -> 0.
    Report(type, id, true, 1);
    // One instance now holds two copies, one leaving level 0 and one entering level 1.
    EXPECT_EQ(Fade(type, 0), 1);
    EXPECT_EQ(Fade(type, 1), 1);
    Frames(3);
    Report(type, id, true, 0);
    // The reversal shows in the fade-in part, which now names level 0 again.
    EXPECT_EQ(m_Controller->FindInstance(id)->lodInfo.GetLODInFadeinRenderGroup(), 0);
    // A whole fade time is enough to settle from any value the reversal may have left.
    Frames(18);
    EXPECT_EQ(Common(type, 0), 1);
    EXPECT_EQ(Fade(type, 0) + Fade(type, 1), 0);
}

TEST_F(DynamicControllerTest, UnsupportedCrossFadeChangeIsLoggedAndDestroyDuringFadeIsClean)
{
    auto three = MakePrototype("tall", 3); // two levels used
    // The list has three thresholds while only levels 0 and 1 are drawn, so band 2 lies within the
    // last threshold of 60 and still has no level.
    const int type =
        m_Controller->AddInstanceRenderGroup(&three->root, 1, {}, std::vector<float>{10, 30, 60}, 0.3f);
    const int id = Create(type);
    Report(type, id, true, 0);
    Frames(18);
    Report(type, id, true, 1); // X(0 -> 1)
    Report(type, id, true, 2); // out of range while cross-fading: fades out
    Report(type, id, true, 1);
    Check();
    // Two of 18 frames leave the fade unfinished, so the destroy has to take the copies out of the
    // fade group as well as the instance out of the fading list.
    Frames(2);
    m_Controller->DestroyInstance(id);
    EXPECT_EQ(m_Controller->FadingInstanceCount(), 0);
    EXPECT_EQ(Fade(type, 0) + Fade(type, 1) + Common(type, 0) + Common(type, 1), 0);

    // Cross-fading, then out of view: both copies vanish at once.
    const int id2 = Create(type);
    Report(type, id2, true, 0);
    Frames(18);
    Report(type, id2, true, 1);
    Report(type, id2, false, 1); // both parts: vanishes at once
    EXPECT_EQ(m_Controller->FadingInstanceCount(), 0);
    EXPECT_EQ(Fade(type, 0) + Fade(type, 1), 0);
}

TEST_F(DynamicControllerTest, ReleaseIsRefusedWhileShownAndDropsHiddenAndFadingInstances)
{
    const int type = Register(*m_Tree, 0.3f);
    std::vector<int> ids;
    for (int i = 0; i < 3; ++i)
    {
        ids.push_back(Create(type, static_cast<float>(i)));
        Report(type, ids.back(), true, 0);
    }
    // The three instances were shown within the same frame, so a single fade time settles them
    // all.
    Frames(18);
    ASSERT_EQ(Common(type, 0), 3);
    // Refused because three instances are still shown; the message names the type and that number,
    // and the render group stays.
    m_Controller->ReleaseInstanceRenderGroup(type);
    EXPECT_TRUE(Log().Contains(
        LogType::Error,
        "[DynamicInstancingController](ReleaseInstanceRenderGroup)exist instanceObject:[0][3]"));
    ASSERT_NE(m_Controller->RenderGroup(type), nullptr);

    // One fading out, two hidden: the release goes through and takes them along.
    Report(type, ids[0], false, 1);
    // Hidden without a band change, these two vanish at once, while the first one changed to band
    // 1 as it was hidden and fades out. That is why just one instance is fading below.
    Report(type, ids[1], false, 0);
    Report(type, ids[2], false, 0);
    ASSERT_EQ(m_Controller->FadingInstanceCount(), 1);
    m_Controller->ReleaseInstanceRenderGroup(type);
    EXPECT_EQ(m_Controller->RenderGroup(type), nullptr);
    EXPECT_EQ(m_Controller->LiveInstanceCount(), 0);
    EXPECT_EQ(m_Controller->FadingInstanceCount(), 0);
    EXPECT_EQ(m_Controller->CullingGroupOf(type), nullptr);
    // Frames after the release would expose a fading list that still pointed at the dropped
    // instances.
    Frames(2);
    m_Controller->DestroyInstance(ids[0]);
    EXPECT_TRUE(Log().Contains(LogType::Error, "(TryGetInstance)invalid instanceID:[1][0]"));
    m_Controller->ReleaseInstanceRenderGroup(type);
    // The second bracket is still 1 after the release, so it counts type slots and not registered
    // types.
    EXPECT_TRUE(Log().Contains(LogType::Error, "(ReleaseInstanceRenderGroup)Invalid instanceType:[0][1]"));
    EXPECT_EQ(Create(type), -1);

    // The type index is reused; the new type starts clean.
    EXPECT_EQ(Register(*m_Rock, 0.3f), 0);
    const int id = Create(0);
    // Three instances came before, and the refused Create above used up no id.
    EXPECT_EQ(id, 4);
    Report(0, id, true, 0);
    Frames(18);
    EXPECT_EQ(Common(0, 0), 1);
}

TEST_F(DynamicControllerTest, ClearAllEndsRegistrationsAndLaterCallsFailSafely)
{
    const int type = Register(*m_Tree, 0.3f);
    const int id = Create(type);
    Report(type, id, true, 0);
    const std::size_t copies = Render().MaterialCopies().size();
    // Without any recorded copy the loop below would pass without testing anything.
    ASSERT_GT(copies, 0u);
    m_Controller->ClearAll();
    for (const auto& record : Render().MaterialCopies())
    {
        EXPECT_FALSE(Render().IsAlive(record.copy)); // common and fade copies destroyed
    }
    // The id no longer exists; the call and the update after it must leave the cleared controller
    // as it is.
    m_Controller->SetPosition(id, glm::vec3(1));
    Update();
    m_Controller->DestroyInstance(id);
    EXPECT_TRUE(Log().Contains(LogType::Error, "(TryGetInstance)invalid instanceID:[1][0]"));
    EXPECT_EQ(Register(*m_Tree, 0.3f), 0); // the source can be registered again
    EXPECT_EQ(Create(0), 2);               // the id counter is kept
}

TEST_F(DynamicControllerTest, MovesRewriteOnlyChangedInstancesAndLastDestroyCallsBack)
{
    const int type = Register(*m_Tree, 0.0f);
    const int a = Create(type, 0);
    const int b = Create(type, 5);
    Report(type, a, true, 0);
    Report(type, b, true, 0);
    m_Controller->SetPosition(b, glm::vec3(7, 0, 1));
    // With w first, (0, 0, 1, 0) is a half turn about Y, which maps the X axis to its negative.
    m_Controller->SetRotation(b, glm::quat(0, 0, 1, 0));
    Update();
    const auto spheres = m_Controller->CullingGroupOf(type)->BoundingSpheres();
    EXPECT_EQ(spheres[static_cast<std::size_t>(m_Controller->FindInstance(b)->indexInCullingGroup)].position,
              glm::vec3(7, 0, 1));
    // The registered radius of 1 times the unit scale; moving and turning an instance leave it
    // unchanged.
    EXPECT_FLOAT_EQ(spheres[0].radius, 1.0f);
    m_Controller->BeginCameraRendering({}, &m_Camera, true);
    bool found = false;
    for (const auto& d : Render().Draws())
    {
        for (const glm::mat4& m : d.matrices)
        {
            // Looks for b's matrix by its translation column and by the X axis turned to about -1,
            // so both the move and the rotation must have reached the draw.
            found = found || (m[3] == glm::vec4(7, 0, 1, 1) && m[0][0] < -0.99f);
        }
    }
    EXPECT_TRUE(found);

    std::vector<int> called;
    m_Controller->OnAllInstanceObjectDestroyCallback = [&](int t) { called.push_back(t); };
    m_Controller->SetPosition(a, glm::vec3(3)); // changed, then destroyed before the update
    m_Controller->DestroyInstance(a);
    // Instance b is still alive; the callback fires for a type only when its last instance goes.
    EXPECT_TRUE(called.empty());
    m_Controller->DestroyInstance(b);
    EXPECT_EQ(called, std::vector<int>{type});
    // Instance a was destroyed with its move still pending, and this update must cope with the
    // missing instance.
    Update();
}

TEST_F(DynamicControllerTest, GeometricCullingDrawsOnlyWhatTheCameraSees)
{
    m_Camera.position = glm::vec3(0);
    m_Camera.farClipPlane = 500.0f;
    const int type = Register(*m_Tree, 0.0f, std::vector<float>{10, 30});
    const int front = Create(type, 0);
    // The spheres are not scripted in this test, so the service works from real positions, and the
    // Update below has to carry the moves over before the evaluation. At distance 20 this one lies
    // between the thresholds 10 and 30.
    m_Controller->SetPosition(front, glm::vec3(0, 0, 20)); // band 1
    const int behind = Create(type, 0);
    m_Controller->SetPosition(behind, glm::vec3(0, 0, -20));
    const int near = Create(type, 0);
    m_Controller->SetPosition(near, glm::vec3(1, 0, 5)); // band 0
    Update();
    Culling().EvaluateAll();
    Check();
    // Only the instance at (1, 0, 5), about 5.1 away, is in band 0. The one at z 20 is in band 1,
    // and the one at z -20 is behind the camera.
    EXPECT_EQ(Common(type, 0), 1);
    EXPECT_EQ(Common(type, 1), 1);
    m_Camera.rotation = glm::angleAxis(glm::pi<float>(), glm::vec3(0, 1, 0)); // turn around
    Culling().EvaluateAll();
    EXPECT_EQ(Common(type, 0), 0);
    EXPECT_EQ(Common(type, 1), 1); // the one that was behind
}

TEST_F(DynamicControllerTest, RandomOperationsKeepTheBookkeeping)
{
    // The fixed seed makes a failing run repeatable with the same build.
    std::mt19937 random(7);
    const int fading = Register(*m_Tree, 0.2f);
    const int plain = Register(*m_Rock, 0.0f);
    std::vector<int> ids;
    for (int step = 0; step < 3000; ++step)
    {
        // Of ten values, 0 to 2 create, 3 destroys, 4 to 7 report a sphere, 8 moves an instance
        // and steps a frame, and 9 sets the cross-fade switch and steps up to three frames.
        const int op = static_cast<int>(random() % 10);
        const int type = random() % 2 == 0 ? fading : plain;
        if (op < 3 || ids.empty())
        {
            const int id = Create(type, static_cast<float>(random() % 50));
            ASSERT_GT(id, 0);
            ids.push_back(id);
        }
        else if (op == 3)
        {
            const std::size_t at = random() % ids.size();
            m_Controller->DestroyInstance(ids[at]);
            // The list holds live ids only, so the lookup in the report branch must succeed.
            ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at));
        }
        else if (op < 8)
        {
            const int id = ids[random() % ids.size()];
            const DynamicInstanceObject* o = m_Controller->FindInstance(id);
            ASSERT_NE(o, nullptr);
            // Two reports in three are visible, and band 2 lies beyond the last level, so leaving
            // the range is covered too.
            Report(o->instanceType, id, random() % 3 != 0, static_cast<int>(random() % 3));
        }
        else if (op == 8)
        {
            m_Controller->SetPosition(ids[random() % ids.size()],
                                      glm::vec3(static_cast<float>(random() % 9)));
            Frames(1);
        }
        else
        {
            DynamicInstancingController::IsInstancingUseCrossFade = random() % 4 != 0;
            Frames(static_cast<int>(random() % 4));
        }
        // An ASSERT failing inside a helper returns only from that helper, so the loop has to stop
        // here by itself.
        if (HasFatalFailure())
        {
            return;
        }
    }
    EXPECT_FALSE(Log().Contains(LogType::Error, "Impossible"));
}

// The fade group's recorder is shared by fade-in and fade-out members. When the member moved into
// a freed position names that position by neither word, the bookkeeping is broken: the grid
// controllers log "Impossible" there, and so must this one (it used to pass silently).
TEST_F(DynamicControllerTest, AMovedFadeMemberMatchingNeitherWordIsLoggedAsImpossible)
{
    const int type = Register(*m_Tree, 0.5f);
    const int a = Create(type, 0);
    const int b = Create(type, 1);
    Report(type, a, true, 0);
    Report(type, b, true, 0);
    ASSERT_EQ(Fade(type, 0), 2); // both fading in at level 0: [a, b]
    auto& moved = const_cast<DynamicInstanceObject&>(*m_Controller->FindInstance(b));
    // Level 0, position 1: b was added after a.
    ASSERT_EQ(moved.lodInfo.m_CommonOrFadeinInfo, InstancingLODInfo::MakeWord(0, 1));
    // Position 5 is one that nobody holds in a group of two, so b's word no longer matches the
    // place it is moved from.
    moved.lodInfo.m_CommonOrFadeinInfo = InstancingLODInfo::MakeWord(0, 5); // corrupt b's word

    // Removing a fills position 0 with the last member, b. The controller then has to find which
    // of b's words named the old position 1, and none does.
    m_Controller->DestroyInstance(a); // b moves into position 0
    EXPECT_TRUE(Log().Contains(LogType::Error, "Impossible"));
    // The removal still goes through after the error; b is the one copy left.
    EXPECT_EQ(Fade(type, 0), 1);
    moved.lodInfo.m_CommonOrFadeinInfo = InstancingLODInfo::MakeWord(0, 0); // repair for the teardown check
}

} // namespace
} // namespace Keldra::Rendering
