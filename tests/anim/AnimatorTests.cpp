// The animators: one behaviour table over every kind (with and without back end), then what each
// kind does on its own.
#include "AnimatorKinds.h"
#include "support/HostFixture.h"

#include <gtest/gtest.h>

namespace Keldra::ObjectSystem
{
namespace
{

using AnimatorTesting::ReceivedEvent;

// Each TYPED_TEST below runs once per kind. The expected values come from the kind's k_Null or
// k_Live table, so a behaviour that differs between kinds belongs in those tables and not in a
// branch here.
template <class Kind> class AnimatorKindTest : public Keldra::Testing::HostTest
{
protected:
    // The host's fixed step has the same length as one step of Play.
    void Configure(Platform::HeadlessHostOptions& options) override { options.fixedDeltaTime = 0.05; }

    // Makes a new object on each call, so a test calls it once and reaches the same hero through
    // its rig afterwards.
    Platform::SceneObject& Hero() { return Platform::Scene().CreateObject("hero"); }
    /// Steps of 0.05 s (frame-driven kinds advance frame by frame).
    static void Play(typename Kind::Rig& rig, float seconds)
    {
        // Rounded, not truncated: a quotient that lands just below a whole number would lose a
        // step. 1.25 s gives 25 steps, 0.15 s gives 3.
        const int steps = static_cast<int>(std::lround(seconds / 0.05f));
        for (int i = 0; i < steps; ++i)
        {
            rig.Step(0.05f);
        }
    }

    // Recorder keeps a reference to this vector. As a fixture member it outlives the rig, which is
    // a local of the test body.
    std::vector<ReceivedEvent> m_Calls;
};

using AnimatorKinds =
    ::testing::Types<AnimatorTesting::VeyraKind, AnimatorTesting::SpineKind, AnimatorTesting::InstancingKind>;

// GoogleTest calls GetName for each type of the list, so results read "Veyra", "Spine" or
// "Instancing" instead of an index.
struct KindNames
{
    template <class T> static std::string GetName(int) { return T::k_Name; }
};
TYPED_TEST_SUITE(AnimatorKindTest, AnimatorKinds, KindNames);

// Compares component by component and exactly. That also works for the all-zero quaternion two
// kinds answer without a back end, but q and -q count as different although they are the same
// rotation.
void ExpectQuat(const glm::quat& actual, const glm::quat& expected, const char* what)
{
    EXPECT_EQ(actual.w, expected.w) << what;
    EXPECT_EQ(actual.x, expected.x) << what;
    EXPECT_EQ(actual.y, expected.y) << what;
    EXPECT_EQ(actual.z, expected.z) << what;
}

// Calls the whole AnimatorBase interface on a wrapper initialised with a null back end. Setters
// must leave no trace in the getters, except where the kind's NullAnswers says otherwise, and no
// call may crash.
TYPED_TEST(AnimatorKindTest, WithoutBackEndEveryOperationAnswersItsDefault)
{
    const AnimatorTesting::NullAnswers& expect = TypeParam::k_Null;
    std::unique_ptr<AnimatorBase> animator = TypeParam::MakeNull(AnimatorTesting::Recorder(this->m_Calls));
    AnimatorBase& a = *animator;

    a.SetApplyRootMotion(true);
    EXPECT_FALSE(a.applyRootMotion());
    a.SetRootPosition({1.0f, 2.0f, 3.0f});
    EXPECT_EQ(a.rootPosition(), glm::vec3(0.0f));
    a.SetRootRotation(glm::quat(0.0f, 1.0f, 0.0f, 0.0f));
    ExpectQuat(a.rootRotation(), glm::quat(1.0f, 0.0f, 0.0f, 0.0f), "rootRotation");
    EXPECT_EQ(a.deltaPosition(), glm::vec3(0.0f));
    ExpectQuat(a.deltaRotation(), expect.deltaRotation, "deltaRotation");
    // Spine keeps the 2 in the wrapper itself; the other two kinds go on answering 1.
    a.SetSpeed(2.0f);
    EXPECT_EQ(a.speed(), expect.speedAfterSet2);
    // Setting the flag directly works for each kind, unlike Freeze further down, whose effect on
    // the flag depends on the kind.
    a.SetIsFreezing(true);
    EXPECT_TRUE(a.isFreezing());
    // Cleared again so that the check after Freeze sees only what Freeze itself does to the flag.
    a.SetIsFreezing(false);
    a.Rebind();
    // The wrapper stays usable after Destroy: the remaining queries run on it and must still
    // answer their defaults.
    a.Destroy();
    EXPECT_EQ(a.InitAnimationEventsInfo(), nullptr);
    EXPECT_EQ(a.InitAnimationClipsInfo(), nullptr);
    a.CrossFadeInFixedTime("idle", 0.2f, 0, 0.0f, 0.0f);
    a.CrossFade("idle", 0.2f, 0, 0.0f, 0.0f);
    EXPECT_EQ(a.GetCurrentAnimationName(0), "");
    // Both times answer -1 when there is nothing to ask, while the normalized offset time below
    // answers 0.
    EXPECT_EQ(a.GetCurrentAnimTime(), -1.0f);
    EXPECT_EQ(a.GetCurrentAnimTotalTime(), -1.0f);
    EXPECT_FALSE(a.IsPlayingAnimation("idle", 0));
    // Instancing answers true for any name here, because without an instance it has no clip list
    // to deny it; the others answer false.
    EXPECT_EQ(a.ContainAnimation("idle", 0), expect.containsAnything);
    // The 0.5 must not come back from any kind: layers 0 and 1 answer 1 and 0 for Veyra, 0 and 0
    // for Spine, -1 and -1 for Instancing.
    a.SetLayerWeight(1, 0.5f);
    EXPECT_EQ(a.GetLayerWeight(0), expect.layerWeight0);
    EXPECT_EQ(a.GetLayerWeight(1), expect.layerWeight1);
    EXPECT_EQ(a.GetCurrentAnimNormalOffsetTime("idle", 0), 0.0f);
    a.SetParam("blend", 0.5f);
    a.SetParam("armed", true);
    EXPECT_EQ(a.GetFloat("blend"), 0.0f);
    EXPECT_FALSE(a.GetBool("armed"));
    a.Freeze();
    EXPECT_EQ(a.isFreezing(), expect.freezeSetsFreezing);
    a.UnFreeze();
    EXPECT_FALSE(a.isFreezing());
    EXPECT_EQ(a.GetCore(), nullptr);
    a.Advance(0.1f);
    EXPECT_TRUE(this->m_Calls.empty());
}

// Runs one rig through a hard cut, a timed blend and a loop past its end. The three parts share
// the rig, so each starts from the clip the one before left playing.
TYPED_TEST(AnimatorKindTest, PlaysCrossFadesAndTellsWhatIsPlaying)
{
    const AnimatorTesting::LiveAnswers& expect = TypeParam::k_Live;
    typename TypeParam::Rig rig(this->Hero(), AnimatorTesting::Recorder(this->m_Calls));
    AnimatorBase& a = rig.Animator();
    EXPECT_NE(a.GetCore(), nullptr);
    EXPECT_TRUE(a.ContainAnimation("attack", 0));

    // With a duration of 0 there is no blend: the new clip must count as playing at once, before
    // any step, and idle must not.
    a.CrossFadeInFixedTime("attack", 0.0f, 0, 0.0f, 0.0f);
    EXPECT_TRUE(a.IsPlayingAnimation("attack", 0));
    EXPECT_FALSE(a.IsPlayingAnimation("idle", 0));
    EXPECT_EQ(a.GetCurrentAnimationName(0), expect.namesClips ? "attack" : "");

    // A cross-fade of 0.3 s: under way at once, half way after 0.15 s, over after 0.3 s.
    a.CrossFadeInFixedTime("run", 0.3f, 0, 0.0f, 0.0f);
    // The target of a cross-fade counts as playing from its first moment, although its share of
    // the blend is still 0.
    EXPECT_TRUE(a.IsPlayingAnimation("run", 0));
    EXPECT_NEAR(rig.BlendProgress(), 0.0f, 1e-6f);
    this->Play(rig, 0.15f);
    // Three steps of 0.05 s out of 0.3 s make 0.5. The tolerance leaves room for the rounding of
    // the summed steps.
    EXPECT_NEAR(rig.BlendProgress(), 0.5f, 1e-3f);
    this->Play(rig, 0.15f);
    // Once the blend is over, the Veyra and Spine rigs answer 1 because no transition or mixing
    // entry is left; the Instancing rig reads the progress stored in the instance.
    EXPECT_NEAR(rig.BlendProgress(), 1.0f, 1e-6f);
    EXPECT_TRUE(a.IsPlayingAnimation("run", 0));
    // Asked only after the blend has ended, since the Veyra wrapper still names the outgoing clip
    // during a transition.
    EXPECT_EQ(a.GetCurrentAnimationName(0), expect.namesClips ? "run" : "");

    a.CrossFade("idle", 0.0f, 0, 0.0f, 0.0f);
    this->Play(rig, 1.25f);
    // The same 1.25 s of a 1 s loop reads differently by kind: Veyra drops the finished pass and
    // answers 0.25, Spine answers the track time 1.25, Instancing answers -1.
    EXPECT_NEAR(a.GetCurrentAnimTime(), expect.idleTimeAfter1_25, 1e-3f);
    EXPECT_NEAR(a.GetCurrentAnimTotalTime(), expect.idleTotalTime, 1e-6f);
}

// Measures play time as differences around each stretch, so the starting point of a kind does not
// matter. The stretches add up to at most 0.4 s of the 1 s idle loop, so no wrap disturbs a
// difference.
TYPED_TEST(AnimatorKindTest, SpeedScalesPlayAndFreezingStopsIt)
{
    const AnimatorTesting::LiveAnswers& expect = TypeParam::k_Live;
    typename TypeParam::Rig rig(this->Hero(), AnimatorTesting::Recorder(this->m_Calls));
    AnimatorBase& a = rig.Animator();
    a.CrossFade("idle", 0.0f, 0, 0.0f, 0.0f);
    a.SetSpeed(2.0f);
    EXPECT_EQ(a.speed(), 2.0f);
    float before = rig.PlayTime();
    this->Play(rig, 0.1f);
    // Two steps of 0.05 s at speed 2 advance the clip by 0.2 s; for Instancing that is 6 frames at
    // 30 fps.
    EXPECT_NEAR(rig.PlayTime() - before, 0.2f, 1e-4f);

    a.Freeze();
    EXPECT_EQ(a.speed(), 0.0f);
    // The speed reads 0 for each kind, but Instancing does not raise the flag, so isFreezing alone
    // does not tell that play has stopped.
    EXPECT_EQ(a.isFreezing(), expect.frozenWrapperFlag);
    before = rig.PlayTime();
    this->Play(rig, 0.2f);
    // Compared exactly: a frozen back end must not move at all, not even by a rounding error.
    EXPECT_EQ(rig.PlayTime(), before);

    a.UnFreeze();
    EXPECT_FALSE(a.isFreezing());
    EXPECT_EQ(a.speed(), expect.speedAfterUnfreeze);
    before = rig.PlayTime();
    this->Play(rig, 0.1f);
    // The reported speed and the real rate are checked apart. Veyra resumes at 2 and plays 0.2 s
    // here; Spine reports 2 but plays 0.1 s; Instancing reports 1 and plays 0.1 s.
    EXPECT_NEAR(rig.PlayTime() - before, 0.1f * expect.backEndRateAfterUnfreeze, 1e-4f);
}

// Stops once before the event at 0.2 s and once after it, at 0.45 s, so that both an early and a
// repeated delivery would show.
TYPED_TEST(AnimatorKindTest, ClipEventsReachTheOneReceiverOnce)
{
    const AnimatorTesting::LiveAnswers& expect = TypeParam::k_Live;
    typename TypeParam::Rig rig(this->Hero(), AnimatorTesting::Recorder(this->m_Calls));
    AnimatorBase& a = rig.Animator();
    a.CrossFadeInFixedTime("attack", 0.0f, 0, 0.0f, 0.0f);
    this->Play(rig, 0.15f);
    EXPECT_TRUE(this->m_Calls.empty()); // not yet at 0.2 s
    this->Play(rig, 0.3f);              // past the event, before the clip's end
    const std::vector<ReceivedEvent> hit{{"attack", "hit", "h", 1.5f, 7}};
    if (expect.eventsReachReceiver)
    {
        EXPECT_EQ(this->m_Calls, hit);
    }
    else
    {
        EXPECT_TRUE(this->m_Calls.empty());
        // Only the Veyra rig adds an engine listener and counts here. Its constructor ignores the
        // receiver, so m_Calls has to stay empty.
        EXPECT_EQ(rig.engineEvents, 1); // the engine delivers them to the character's scripts
    }
}

// Takes a single step and reads the delta after it. For Veyra and Instancing that is 2 units per
// second times 0.05 s, or 0.1 on z; Spine answers on y.
TYPED_TEST(AnimatorKindTest, RootMotionDeltasComeFromTheBackEnd)
{
    const AnimatorTesting::LiveAnswers& expect = TypeParam::k_Live;
    typename TypeParam::Rig rig(this->Hero(), AnimatorTesting::Recorder(this->m_Calls));
    AnimatorBase& a = rig.Animator();
    // Has to come before the step: the Instancing rig runs UpdateRootMotion only while root motion
    // is applied.
    a.SetApplyRootMotion(true);
    EXPECT_TRUE(a.applyRootMotion());
    a.CrossFadeInFixedTime("run", 0.0f, 0, 0.0f, 0.0f);
    rig.Step(0.05f);
    const glm::vec3 delta = a.deltaPosition();
    EXPECT_NEAR(delta.x, expect.deltaPositionRun.x, 1e-4f);
    EXPECT_NEAR(delta.y, expect.deltaPositionRun.y, 1e-4f);
    EXPECT_NEAR(delta.z, expect.deltaPositionRun.z, 1e-4f);
}

} // namespace
} // namespace Keldra::ObjectSystem

namespace Keldra::ObjectSystem
{
namespace
{

using AnimatorTesting::ReceivedEvent;
using AnimatorTesting::Recorder;

// Fixture for the tests of a single kind, Veyra or Spine. It leaves the host options alone, and
// the tests move time themselves by Advance or RunFrames.
class AnimatorTest : public Keldra::Testing::HostTest
{
protected:
    Platform::SceneObject& Hero() { return Platform::Scene().CreateObject("hero"); }
    std::vector<ReceivedEvent> m_Calls;
};

/// One step of a freeze table: the operation, then the wrapper's speed, the back end's speed
/// (engine speed or time scale) and `isFreezing`.
struct FreezeStep
{
    // Unscoped, so that a table row can write S::Freeze without naming the enum.
    enum Op
    {
        SetSpeed,
        Freeze,
        UnFreeze
    } op;
    // Read for SetSpeed only; the rows for Freeze and UnFreeze put 0 here.
    float value;
    float speed;
    float backEnd;
    bool freezing;
};

// Runs the rows in order on one animator, so each row starts from the state the row before left,
// and inserting or moving one changes what the later ones must expect. backEnd is a callable
// because each kind reads its real speed from a different object.
void RunFreezeTable(AnimatorBase& a, const std::function<float()>& backEnd,
                    const std::vector<FreezeStep>& table)
{
    for (std::size_t i = 0; i < table.size(); ++i)
    {
        const FreezeStep& step = table[i];
        switch (step.op)
        {
        case FreezeStep::SetSpeed:
            a.SetSpeed(step.value);
            break;
        case FreezeStep::Freeze:
            a.Freeze();
            break;
        case FreezeStep::UnFreeze:
            a.UnFreeze();
            break;
        }
        // Exact comparison fits because speeds are only stored and restored, not computed. The
        // step number in a failure counts from 0.
        EXPECT_EQ(a.speed(), step.speed) << "step " << i;
        EXPECT_EQ(backEnd(), step.backEnd) << "step " << i;
        EXPECT_EQ(a.isFreezing(), step.freezing) << "step " << i;
    }
}

// The first four rows show that a speed set while frozen becomes the one restored: 1.5, frozen, 2
// kept aside, then 2. The rest show that 3 survives two freezes and that an extra UnFreeze changes
// nothing.
TEST_F(AnimatorTest, VeyraFreezeKeepsTheSpeedToRestoreOnceEvenWhenFrozenTwice)
{
    AnimatorTesting::VeyraKind::Rig rig(Hero(), nullptr);
    // The cast is unchecked, so the type must be the one this kind's Rig passed to InitAnimator.
    auto* engine = static_cast<Platform::SkeletalAnimator*>(rig.Animator().GetCore());
    using S = FreezeStep;
    RunFreezeTable(
        rig.Animator(), [engine] { return engine->speed(); },
        {
            {S::SetSpeed, 1.5f, 1.5f, 1.5f, false},
            {S::Freeze, 0, 0.0f, 0.0f, true},
            {S::SetSpeed, 2.0f, 0.0f, 0.0f, true}, // frozen: kept for later, the engine stays still
            {S::UnFreeze, 0, 2.0f, 2.0f, false},
            {S::SetSpeed, 3.0f, 3.0f, 3.0f, false},
            {S::Freeze, 0, 0.0f, 0.0f, true},
            {S::Freeze, 0, 0.0f, 0.0f, true}, // a second freeze must not keep 0 as the speed
            {S::UnFreeze, 0, 3.0f, 3.0f, false},
            {S::UnFreeze, 0, 3.0f, 3.0f, false},
        });
}

// Here the wrapper's speed and the time scale can drift apart. After a SetSpeed while frozen,
// UnFreeze leaves the speed at 0 with the time scale at 1; after a plain freeze from 2, the speed
// reads 2 again while the time scale is 1.
TEST_F(AnimatorTest, SpineFreezeSetsTheTimeScaleToZeroAndUnfreezeToOne)
{
    AnimatorTesting::SpineKind::Rig rig(Hero(), nullptr);
    auto* player = static_cast<Platform::Skeleton2D::SkeletonPlayer*>(rig.Animator().GetCore());
    using S = FreezeStep;
    RunFreezeTable(rig.Animator(), [player] { return player->timeScale(); },
                   {
                       {S::SetSpeed, 1.5f, 1.5f, 1.5f, false},
                       {S::Freeze, 0, 0.0f, 0.0f, true},
                       {S::SetSpeed, 2.0f, 0.0f, 0.0f, true}, // frozen: the stored speed becomes 0
                       {S::UnFreeze, 0, 0.0f, 1.0f, false},
                       {S::SetSpeed, 2.0f, 2.0f, 2.0f, false},
                       {S::Freeze, 0, 0.0f, 0.0f, true},
                       {S::Freeze, 0, 0.0f, 0.0f, true},
                       {S::UnFreeze, 0, 2.0f, 1.0f, false}, // the time scale is 1, whatever the speed
                   });
}

// One rig goes through all the checks in turn, so later parts rely on earlier ones: the transition
// to run starts from the finished attack, and layer 1 is still untouched when the weights are
// tested.
TEST_F(AnimatorTest, VeyraMapsEveryQueryOntoTheEngineAnimator)
{
    AnimatorTesting::VeyraKind::Rig rig(Hero(), nullptr);
    VeyraAnimator& a = static_cast<VeyraAnimator&>(rig.Animator());
    auto* engine = static_cast<Platform::SkeletalAnimator*>(a.GetCore());

    // Clip lengths: null clips skipped, the first of a name wins.
    auto controller = std::make_shared<Platform::AnimatorController>(*engine->controller());
    // A second clip named "idle" with another length. If it replaced the first one, the length
    // below would be 9 instead of 1.
    auto other = std::make_shared<Platform::AnimationClip>();
    other->name = "idle";
    other->length = 9.0f;
    controller->animationClips.push_back(nullptr);
    controller->animationClips.push_back(other);
    engine->SetController(controller);
    const std::unique_ptr<AnimationClipInfo> clips = a.InitAnimationClipsInfo();
    ASSERT_NE(clips, nullptr);
    // Five entries in the controller give three in the map: the null clip and the second "idle"
    // add none.
    EXPECT_EQ(clips->animationClipDataMap.size(), 3u);
    EXPECT_EQ(clips->animationClipDataMap.at("idle").length, 1.0f);
    EXPECT_EQ(clips->animationClipDataMap.at("attack").length, 0.5f);
    EXPECT_EQ(a.InitAnimationEventsInfo(), nullptr);

    // Play time: a looping state drops whole passes; a finished one stays at its length.
    a.CrossFade("idle", 0.0f, 0, 0.0f, 0.0f);
    // Advancing through the wrapper moves the engine animator even though the rig disabled the
    // component.
    a.Advance(2.25f);
    EXPECT_NEAR(a.GetCurrentAnimTime(), 0.25f, 1e-5f);
    // The normalized time keeps the whole passes: 2.25 s of a 1 s clip is 2.25 here, against 0.25
    // s of play time. For a clip that is not playing the answer is 0.
    EXPECT_NEAR(a.GetCurrentAnimNormalOffsetTime("idle", 0), 2.25f, 1e-5f);
    EXPECT_EQ(a.GetCurrentAnimNormalOffsetTime("run", 0), 0.0f);
    a.CrossFade("attack", 0.0f, 0, 0.0f, 0.0f);
    a.Advance(2.0f);
    // The attack clip lasts 0.5 s and does not loop, so after 2 s its time is held at 0.5.
    EXPECT_EQ(a.GetCurrentAnimTime(), 0.5f);

    // In transition the next state answers.
    a.CrossFadeInFixedTime("run", 0.2f, 0, 0.4f, 0.0f);
    EXPECT_EQ(a.GetCurrentAnimTotalTime(), 0.8f);
    EXPECT_TRUE(a.IsPlayingAnimation("run", 0));
    // The offset is in seconds: 0.4 s into the 0.8 s run clip is 0.5 normalized.
    EXPECT_NEAR(a.GetCurrentAnimNormalOffsetTime("run", 0), 0.5f, 1e-6f);
    // The name is the exception during a transition: it still comes from the current state, not
    // from the next one.
    EXPECT_EQ(a.GetCurrentAnimationName(0), "attack");

    // Layers: a layer of weight 0 plays nothing; weights only for layers that exist.
    EXPECT_FALSE(a.IsPlayingAnimation("idle", 1));
    a.SetLayerWeight(1, 0.5f);
    // The controller has two layers, so 2 and -1 are out of range and setting them must change
    // nothing.
    a.SetLayerWeight(2, 0.5f);
    a.SetLayerWeight(-1, 0.5f);
    EXPECT_EQ(a.GetLayerWeight(1), 0.5f);
    EXPECT_EQ(a.GetLayerWeight(2), 0.0f);
    // The cross-fades above all went to layer 0, so layer 1 is still in idle; its weight of 0
    // alone had made the first answer false.
    EXPECT_TRUE(a.IsPlayingAnimation("idle", 1));
    EXPECT_TRUE(a.ContainAnimation("run", 1));
    EXPECT_FALSE(a.ContainAnimation("swim", 0));

    a.SetParam("blend", 0.25f);
    a.SetParam("armed", true);
    EXPECT_EQ(engine->GetFloat("blend"), 0.25f);
    EXPECT_EQ(a.GetFloat("blend"), 0.25f);
    EXPECT_TRUE(a.GetBool("armed"));

    a.SetRootPosition({1.0f, 2.0f, 3.0f});
    EXPECT_EQ(engine->rootPosition(), glm::vec3(1.0f, 2.0f, 3.0f));
    // For Veyra, Destroy only stops the engine animator through its culling mode and keeps hold of
    // it, which is why Rebind can switch it on again.
    a.Destroy();
    EXPECT_EQ(engine->cullingMode(), Platform::AnimatorCullingMode::CullCompletely);
    a.Rebind();
    EXPECT_EQ(engine->cullingMode(), Platform::AnimatorCullingMode::AlwaysAnimate);
}

// The back end may go away while the wrapper lives on. The wrapper has to notice and fall back to
// the answers it gives without a back end, such as weight 1 for layer 0 and 0 for the others.
TEST_F(AnimatorTest, VeyraAnswersTheDefaultsOnceTheEngineAnimatorIsGone)
{
    Platform::SceneObject& hero = Hero();
    AnimatorTesting::VeyraKind::Rig rig(hero, nullptr);
    AnimatorBase& a = rig.Animator();
    a.CrossFade("run", 0.0f, 0, 0.0f, 0.0f);
    EXPECT_TRUE(a.IsPlayingAnimation("run", 0));
    Platform::Scene().Destroy(hero);
    // Lets a frame pass after Destroy before asking. From here on only the wrapper may be used:
    // the rig's own pointer to the engine animator is a raw one.
    RunFrames(1);
    EXPECT_EQ(a.GetCore(), nullptr);
    EXPECT_FALSE(a.IsPlayingAnimation("run", 0));
    EXPECT_EQ(a.GetCurrentAnimTime(), -1.0f);
    EXPECT_EQ(a.GetLayerWeight(0), 1.0f);
    EXPECT_EQ(a.GetLayerWeight(1), 0.0f);
    a.Advance(0.1f);
}

// Spreads the "key" events of walk over two event timelines, with a root timeline between them and
// a "sound" event among them, so a reader that stops at the first timeline or skips the name
// filter gives a wrong list. The clip still has no "key" event at all.
std::shared_ptr<Platform::Skeleton2D::SkeletonData> EventfulSkeleton()
{
    namespace S = Platform::Skeleton2D;
    auto walk = std::make_shared<S::Animation>();
    *walk = {"walk",
             1.0f,
             {std::make_shared<S::EventTimeline>(std::vector<S::Event>{{{"key"}, 0.25f, 1, 0.5f, "step_l"},
                                                                       {{"sound"}, 0.3f, 0, 0.0f, "tap"},
                                                                       {{"key"}, 0.75f, 2, 0.0f, "step_r"}}),
              std::make_shared<S::RootTranslateTimeline>(glm::vec2(1.0f, 0.0f)),
              std::make_shared<S::EventTimeline>(std::vector<S::Event>{{{"key"}, 0.9f, 3, 0.0f, "land"}})}};
    auto still = std::make_shared<S::Animation>();
    *still = {"still",
              0.5f,
              {std::make_shared<S::EventTimeline>(std::vector<S::Event>{{{"fx"}, 0.1f, 0, 0.0f, "glow"}})}};
    auto data = std::make_shared<S::SkeletonData>();
    data->animations = {walk, still};
    return data;
}

TEST_F(AnimatorTest, SpineListsOnlyKeyEventsAndReportsEventsInOrder)
{
    namespace S = Platform::Skeleton2D;
    Platform::SceneObject& hero = Hero();
    auto& player = hero.AddComponent<S::SkeletonPlayer>(EventfulSkeleton());
    SpineAnimator a;
    a.InitSpineAnimator(&player, Recorder(m_Calls));
    RunFrames(1);

    const std::unique_ptr<AnimationEventInfo> info = a.InitAnimationEventsInfo();
    ASSERT_NE(info, nullptr);
    // The frame loop's time is narrowed to float in the same way as the stamp, so the two can be
    // compared exactly.
    EXPECT_EQ(info->timeStamp, static_cast<float>(Platform::Service<Platform::IFrameLoop>().Time().time));
    ASSERT_EQ(info->animationEventMap.size(), 2u);
    const auto& walk = info->animationEventMap.at("walk");
    // walk holds four events; "tap" is dropped because its definition is "sound". The other three
    // keep the order of the timelines and of the events within them.
    ASSERT_EQ(walk.size(), 3u); // every event timeline, "key" events only
    const std::vector<std::tuple<std::string, float, int>> expected = {
        {"step_l", 0.25f, 1}, {"step_r", 0.75f, 2}, {"land", 0.9f, 3}};
    for (std::size_t i = 0; i < walk.size(); ++i)
    {
        EXPECT_EQ(walk[i].eventName, std::get<0>(expected[i]));
        EXPECT_EQ(walk[i].time, std::get<1>(expected[i]));
        EXPECT_EQ(walk[i].intParam, std::get<2>(expected[i]));
    }
    // A clip without "key" events still gets an entry, with an empty list, so a lookup by clip
    // name succeeds.
    EXPECT_TRUE(info->animationEventMap.at("still").empty());

    // The receiver gets (clip, definition name, string, float, int) of every event, "key" or not.
    a.CrossFade("walk", 0.1f, -3, 0.0f, 0.0f);
    // A negative layer such as the -3 above lands on track 0.
    S::TrackEntry* entry = player.state().GetCurrent(0);
    ASSERT_NE(entry, nullptr);
    // Emit hands the event over directly, without moving time. Its values are not those in the
    // skeleton data, so the receiver must get them from the emitted event.
    player.state().Emit(*entry, S::Event{{"sound"}, 0.4f, -9, 2.5f, "boom"});
    EXPECT_EQ(m_Calls, (std::vector<ReceivedEvent>{{"walk", "sound", "boom", 2.5f, -9}}));

    // After Destroy nothing reaches the receiver.
    a.Destroy();
    player.state().Emit(*entry, S::Event{{"key"}, 0.0f, 0, 0.0f, "x"});
    EXPECT_EQ(m_Calls.size(), 1u);
    // The handler is really removed from the player, not just left there doing nothing.
    EXPECT_EQ(player.state().EventHandlerCount(), 0u);
}

// Follows the arguments of CrossFade onto the player's tracks, then play time, events and root
// motion. The wrapper lives in an inner scope so that the end of the test can look at the player
// without it.
TEST_F(AnimatorTest, SpineCrossFadeLoopsOnTrackOfTheLayerWithTheMixGiven)
{
    namespace S = Platform::Skeleton2D;
    Platform::SceneObject& hero = Hero();
    auto& player = hero.AddComponent<S::SkeletonPlayer>(EventfulSkeleton());
    // Keeps frames from moving the player; only the Advance calls below do.
    player.SetEnabled(false);
    {
        SpineAnimator a;
        a.InitSpineAnimator(&player, Recorder(m_Calls));
        EXPECT_FALSE(a.applyRootMotion()); // no root-motion component yet
        a.CrossFadeInFixedTime("walk", 0.3f, -2, 0.7f, 0.1f);
        S::TrackEntry* walk = player.state().GetCurrent(0);
        ASSERT_NE(walk, nullptr);
        EXPECT_TRUE(walk->loop);
        EXPECT_EQ(walk->mixDuration, 0.3f);
        // The last argument is used as it stands for the time already mixed, 0.1 of the 0.3 s.
        EXPECT_EQ(walk->mixTime, 0.1f);
        EXPECT_EQ(walk->trackTime, 0.0f); // the offset is not used

        a.CrossFade("still", 0.2f, 2, 0.0f, 0.0f);
        EXPECT_EQ(a.GetCurrentAnimationName(2), "still");
        EXPECT_TRUE(a.IsPlayingAnimation("still", 2));
        // Track 0 goes on playing walk while track 2 plays still: a cross-fade replaces only what
        // is on its own track.
        EXPECT_TRUE(a.IsPlayingAnimation("walk", -1));
        a.CrossFade("swim", 0.2f, 0, 0.0f, 0.0f); // unknown: ignored
        EXPECT_EQ(a.GetCurrentAnimationName(0), "walk");

        a.SetLayerWeight(2, 0.25f);
        EXPECT_EQ(player.state().GetCurrent(2)->alpha, 0.25f);
        EXPECT_EQ(a.GetLayerWeight(2), 0.25f);
        // Nothing plays on track 1, and an empty track has weight 0.
        EXPECT_EQ(a.GetLayerWeight(1), 0.0f);

        player.Advance(1.5f);
        // walk fires at 0.25, 0.3, 0.75 and 0.9, then at 1.25 and 1.3; still, 0.5 s long, fires at
        // 0.1, 0.6 and 1.1. Both tracks report to the same receiver.
        EXPECT_EQ(m_Calls.size(), 9u);           // walk: 4 events, then 2 of the next pass; still: 3 passes
        EXPECT_EQ(a.GetCurrentAnimTime(), 1.5f); // track time, counting on while looping
        EXPECT_EQ(a.GetCurrentAnimTotalTime(), 1.0f);

        // Root motion appears once the component is there; the root follows the object.
        hero.AddComponent<S::RootMotion>();
        hero.SetPosition({10.0f, 0.0f, 0.0f});
        EXPECT_TRUE(a.applyRootMotion());
        // At 1.5 s the 1 s walk loop has 0.5 s left, and at 1 unit per second 0.5 units are still
        // to be played. Added to the object's x of 10, that makes the root position 10.5.
        EXPECT_NEAR(a.deltaPosition().x, 0.5f, 1e-6f);
        EXPECT_NEAR(a.rootPosition().x, 10.5f, 1e-6f);
        ExpectQuat(a.deltaRotation(), glm::quat(1.0f, 0.0f, 0.0f, 0.0f), "deltaRotation");
    }
    // The wrapper is gone: its subscription went with it.
    EXPECT_EQ(player.state().EventHandlerCount(), 0u);
    player.Advance(1.0f);
    // walk passes more events in this second, so a subscription left behind would raise the count
    // above 9.
    EXPECT_EQ(m_Calls.size(), 9u);
}

} // namespace
} // namespace Keldra::ObjectSystem

namespace Keldra::ObjectSystem
{
namespace
{

using AnimatorTesting::InstancingKind;

// Fixture for the Instancing kind, where attachments are counted by bone name in the wrapper and
// the objects themselves hang on the instance. Many tests check both numbers, because they can
// differ.
class InstancingAnimatorTest : public Keldra::Testing::HostTest
{
protected:
    void TearDown() override
    {
        // The list is static and read by each animator that is initialised, so entries left here
        // would hang on the characters of later tests.
        InstancingAnimator::k_CommonAttachmentList.clear();
        HostTest::TearDown();
    }
    Platform::SceneObject& Object(const std::string& name, Platform::SceneObject* parent = nullptr)
    {
        return Platform::Scene().CreateObject(name, parent);
    }
};

// The wrapper counts requests per bone, the instance holds the object once. Two attaches give a
// count of 2 with 1 object; the first detach only lowers the count, the second takes the object
// off.
TEST_F(InstancingAnimatorTest, OneBoneAttachedTwiceStaysUntilDetachedTwice)
{
    Platform::SceneObject& hero = Object("hero");
    Platform::SceneObject& sword = Object("hand");
    InstancingKind::Rig rig(hero, nullptr, {{"hand", &sword}});
    InstancingAnimator& a = rig.Animator();

    a.Attach(std::string_view("hand"));
    a.Attach(std::vector<std::string>{"hand"});
    EXPECT_EQ(a.AttachCount("hand"), 2);
    EXPECT_EQ(rig.instance->AttachedObjectCount(), 1u);
    a.DeAttach(std::string_view("hand"));
    EXPECT_EQ(a.AttachCount("hand"), 1);
    EXPECT_EQ(rig.instance->AttachedObjectCount(), 1u); // still attached
    a.DeAttach(std::vector<std::string>{"hand"});
    EXPECT_EQ(a.AttachCount("hand"), 0);
    EXPECT_EQ(rig.instance->AttachedObjectCount(), 0u);
    a.DeAttach(std::string_view("hand")); // no count: nothing, no error
    EXPECT_EQ(Log().Count(Platform::LogType::Error), 0u);

    // In the form with two names the second one is looked up among the hang points. When that
    // finds nothing, the bone's count must stay at 0.
    a.Attach("hand", "nowhere"); // no hang point: not counted
    EXPECT_EQ(a.AttachCount("hand"), 0);
}

// The count goes by the bone name, but the object to take off is the one found through the bind
// name. Both names have a hang point here, so a lookup by "hand" would pick the wrong object and
// leave fx_sword attached.
TEST_F(InstancingAnimatorTest, DetachReachesTheObjectAttachedThroughTheBindName)
{
    Platform::SceneObject& hero = Object("hero");
    Platform::SceneObject& handPoint = Object("hand");
    Platform::SceneObject& swordFx = Object("fx_sword");
    InstancingKind::Rig rig(hero, nullptr, {{"hand", &handPoint}, {"fx_sword", &swordFx}});
    InstancingAnimator& a = rig.Animator();

    a.Attach(InstancingAnimator::AttachmentMap{{"hand", "fx_sword"}});
    EXPECT_EQ(rig.instance->AttachedObjectCount(), 1u);
    a.DeAttach(std::string_view("hand"));
    EXPECT_EQ(rig.instance->AttachedObjectCount(), 0u); // fx_sword, not the hang point named "hand"

    // The direct form detaches the object and leaves the counts.
    a.Attach("hand", "fx_sword");
    a.DeAttach("hand", &swordFx);
    EXPECT_EQ(rig.instance->AttachedObjectCount(), 0u);
    // The bone still counts 1 with no object on it: a caller that detaches an object directly does
    // not give back the count taken by Attach.
    EXPECT_EQ(a.AttachCount("hand"), 1);
}

// With no instance the attach cannot happen, but it is counted and an error names the character.
// The name is that of the object above the hang point that carries AnimationInstancing: v_hand
// sits under bip under soldier, while v_loose has no such object and gives an empty name.
TEST_F(InstancingAnimatorTest, WithoutInstanceAttachCountsAndLogsTheCharacter)
{
    Platform::SceneObject& other = Object("soldier");
    other.AddComponent<AnimationInstancing>(); // never initialised
    Platform::SceneObject& point = Object("v_hand", &Object("bip", &other));
    Platform::SceneObject& loose = Object("v_loose");
    InstancingAnimator a;
    a.InitAnimator(nullptr, nullptr,
                   [&](std::string_view name) {
                       return name == "v_hand" ? &point : name == "v_loose" ? &loose : nullptr;
                   });
    a.Attach(std::string_view("v_hand"));
    a.Attach(std::string_view("v_loose"));
    EXPECT_EQ(a.AttachCount("v_hand"), 1); // counted even without an instance
    EXPECT_EQ(a.AttachCount("v_loose"), 1);
    EXPECT_EQ(Log().Texts(Platform::LogType::Error),
              (std::vector<std::string>{"[InstancingAnimator] m_Animator==null:soldier",
                                        "[InstancingAnimator] m_Animator==null:"}));
    // Detaching lowers the count again without an instance, so calls in pairs stay balanced.
    a.DeAttach(std::string_view("v_hand"));
    EXPECT_EQ(a.AttachCount("v_hand"), 0);
    EXPECT_EQ(a.GetAnimLength("idle"), 0.0f);
}

TEST_F(InstancingAnimatorTest, CrossFadeTakesTheDurationWhateverTheLayer)
{
    InstancingKind::Rig rig(Object("hero"), nullptr);
    InstancingAnimator& a = rig.Animator();
    // A hard cut first, so that the next cross-fade has a clip to blend from.
    a.CrossFade("idle", 0.0f, 0, 0.0f, 0.0f);
    a.CrossFade("run", 0.3f, 5, 0.7f, 0.9f);
    EXPECT_TRUE(rig.instance->IsInTransition());
    EXPECT_EQ(rig.instance->m_TransitionDuration, 0.3f);
    // The last argument, 0.9, does not move the start of the blend: the progress begins at 0 and
    // reaches 0.5 after 0.15 s of 0.3 s.
    EXPECT_EQ(rig.instance->transitionProgress, 0.0f);
    EXPECT_EQ(rig.instance->curFrame, 0.0f); // the offset is not used
    rig.Step(0.15f);
    EXPECT_NEAR(rig.instance->transitionProgress, 0.5f, 1e-5f);
    rig.Step(0.15f);
    EXPECT_EQ(rig.instance->transitionProgress, 1.0f);
    EXPECT_FALSE(rig.instance->IsInTransition());

    a.CrossFadeInFixedTime("attack", 0.2f, -1, 0.1f, 0.5f);
    EXPECT_EQ(rig.instance->m_TransitionDuration, 0.2f);
    // This kind has no layers of its own, so layer 7 gives the same answer as the layer used for
    // the cross-fade.
    EXPECT_TRUE(a.IsPlayingAnimation("attack", 7));
    a.CrossFade("swim", 0.2f, 0, 0.0f, 0.0f); // unknown: the clip stays
    EXPECT_EQ(rig.instance->GetCurrentAnimationInfo()->animationName, "attack");
    // The length counts all 16 frames, 16 / 30 or about 0.533 s, and not the 15 steps between
    // them, which would be 0.5 s.
    EXPECT_NEAR(a.GetAnimLength("attack"), 16.0f / 30.0f, 1e-6f);
}

// Nothing is kept aside on Freeze, so a caller that wants its former speed back has to set it
// again after UnFreeze. The flag stays false all the way through.
TEST_F(InstancingAnimatorTest, FreezeSetsThePlaySpeedAndUnfreezeSetsItToOne)
{
    InstancingKind::Rig rig(Object("hero"), nullptr);
    InstancingAnimator& a = rig.Animator();
    a.SetSpeed(2.0f);
    EXPECT_EQ(rig.instance->playSpeed, 2.0f);
    a.Freeze();
    EXPECT_EQ(rig.instance->playSpeed, 0.0f);
    EXPECT_FALSE(a.isFreezing());
    a.Freeze();
    a.UnFreeze();
    EXPECT_EQ(rig.instance->playSpeed, 1.0f); // not the 2 before: as the game code expects it
    EXPECT_FALSE(a.isFreezing());
}

TEST_F(InstancingAnimatorTest, CommonAttachmentsHangOnceTheDataIsAppliedAndDestroyForgetsAll)
{
    Platform::SceneObject& hero = Object("hero");
    Platform::SceneObject& fx = Object("fx_aura");
    // Must be filled before the rig is built: the rig's loader answers at once, so the common
    // attachments already hang when its constructor returns.
    InstancingAnimator::k_CommonAttachmentList = {{"hand", "fx_aura"}};
    std::vector<ReceivedEvent> calls;
    InstancingKind::Rig rig(hero, Recorder(calls), {{"fx_aura", &fx}});
    InstancingAnimator& a = rig.Animator();
    EXPECT_EQ(a.AttachCount("hand"), 1);
    EXPECT_EQ(rig.instance->AttachedObjectCount(), 1u);
    EXPECT_EQ(a.GetCore(), rig.instance);

    // The receiver was handed to the instance.
    ASSERT_TRUE(static_cast<bool>(rig.instance->eventDelegate));
    // Calls the delegate directly, without playing a clip, to show that the instance holds the
    // very receiver given to the rig.
    rig.instance->eventDelegate("attack", "hit", "h", 1.5f, 7);
    EXPECT_EQ(calls, (std::vector<ReceivedEvent>{{"attack", "hit", "h", 1.5f, 7}}));

    a.Destroy();
    EXPECT_EQ(a.AttachCount("hand"), 0);
    EXPECT_EQ(a.GetCore(), nullptr);
    // Destroy resets the instance as well as the wrapper, but the component itself stays on the
    // hero, so it can still be asked here.
    EXPECT_FALSE(rig.instance->IsInitialized());
    a.CrossFade("idle", 0.1f, 0, 0.0f, 0.0f); // nothing without an instance
}

// Holds the animator in an inner scope and lets it die while the instance still waits for its
// data. A callback that kept using the animator would then reach a destroyed object.
TEST_F(InstancingAnimatorTest, AnAnimatorGoneBeforeItsInstanceLeavesNoCallbackBehind)
{
    Platform::SceneObject& hero = Object("hero");
    InstancingAnimator::k_CommonAttachmentList = {{"hand", "hand"}};
    {
        InstancingAnimator a;
        auto& instance = hero.AddComponent<AnimationInstancing>();
        // The manager has to exist before InitAnimator, but gets no load function, so the callback
        // stays pending on the instance.
        AnimationInstancingAotMgr::CreateInstance(); // no loader: the data never arrives here
        a.InitAnimator(&instance, nullptr, [](std::string_view) { return nullptr; });
        ASSERT_TRUE(static_cast<bool>(instance.InitializeCallback));
    }
    hero.GetComponent<AnimationInstancing>()->InitializeCallback(); // the animator is gone: nothing
    // No Rig is used here, and its destructor is what removes the two managers in the other tests,
    // so they are destroyed by hand.
    AnimationInstancingAotMgr::DestroyInstance();
    AnimationManager::DestroyInstance();
}

} // namespace
} // namespace Keldra::ObjectSystem
