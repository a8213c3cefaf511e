// The engine animator and the 2D skeletal runtime as the animators see them: clips that end and
// loop, cross-fades and mixes over their time, events at their times once per pass.
#include "keldra/platform/animators/CallbackList.h"
#include "keldra/platform/animators/SkeletalAnimator.h"
#include "keldra/platform/animators/Skeleton2D.h"
#include "support/HostFixture.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace Keldra::Platform
{
namespace
{

class AnimatorBackendTest : public Testing::HostTest
{
protected:
    // A frame run by RunFrames lasts 0.1 s; tests that call Update or Advance themselves choose
    // their own steps.
    void Configure(HeadlessHostOptions& options) override { options.fixedDeltaTime = 0.1; }

    SceneObject& Character() { return Scene().CreateObject("hero"); }
};

// Three clips the tests can tell apart: idle loops over 1 s with events at 0 and 0.5, attack plays
// its 0.5 s once with an event at 0.2, and run loops over 0.8 s and moves 2 units a second along
// z. attack leaves loop at its default.
std::shared_ptr<const AnimatorController> Controller(int layers = 1)
{
    auto idle = std::make_shared<AnimationClip>();
    idle->name = "idle";
    idle->length = 1.0f;
    idle->loop = true;
    idle->events = {{0.0f, "start", "", 0.0f, 0}, {0.5f, "mid", "m", 0.5f, 5}};
    auto attack = std::make_shared<AnimationClip>();
    attack->name = "attack";
    attack->length = 0.5f;
    attack->events = {{0.2f, "hit", "h", 1.5f, 7}};
    auto run = std::make_shared<AnimationClip>();
    run->name = "run";
    run->length = 0.8f;
    run->loop = true;
    run->rootVelocity = {0.0f, 0.0f, 2.0f};
    auto controller = std::make_shared<AnimatorController>();
    // The null entry makes the animator step over an empty clip slot; idle comes first, so it is
    // the state a new controller starts in.
    controller->animationClips = {idle, nullptr, attack, run};
    controller->layerCount = layers;
    return controller;
}

TEST_F(AnimatorBackendTest, SkeletalStatesLoopOrStopAtTheirEnd)
{
    auto& animator = Character().AddComponent<SkeletalAnimator>();
    EXPECT_EQ(animator.GetCurrentClipInfoCount(0), 0u); // no controller, no state
    animator.SetController(Controller());
    EXPECT_TRUE(animator.GetCurrentStateInfo(0).IsName("idle")); // the first clip that exists
    EXPECT_TRUE(animator.GetCurrentStateInfo(0).IsName("Base Layer.idle"));

    animator.SetSpeed(2.0f);
    // 3 x 0.2 s at speed 2 is 1.2 s of a 1 s clip.
    for (int i = 0; i < 3; ++i)
    {
        animator.Update(0.2f);
    }
    AnimatorStateInfo idle = animator.GetCurrentStateInfo(0);
    EXPECT_TRUE(idle.loop);
    EXPECT_NEAR(idle.normalizedTime, 1.2f, 1e-5f); // a looping state counts on past 1
    EXPECT_EQ(idle.length, 1.0f);

    animator.Play("attack");
    // 0.2 s at speed 2 is 0.4 s of attack's 0.5 s, so 0.8; the two updates after it run past the
    // end.
    animator.Update(0.2f);
    EXPECT_NEAR(animator.GetCurrentStateInfo(0).normalizedTime, 0.8f, 1e-5f);
    animator.Update(0.2f);
    animator.Update(0.2f);
    const AnimatorStateInfo attack = animator.GetCurrentStateInfo(0);
    EXPECT_FALSE(attack.loop);
    EXPECT_EQ(attack.normalizedTime, 1.0f); // stopped at its end
    EXPECT_EQ(attack.shortNameHash, SkeletalAnimator::StringToHash("attack"));

    std::vector<AnimatorClipInfo> clips;
    animator.GetCurrentClipInfo(0, clips);
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].clip->name, "attack");

    animator.Play("nothing"); // unknown states and layers change nothing
    animator.Play("idle", 3);
    EXPECT_TRUE(animator.GetCurrentStateInfo(0).IsName("attack"));
}

TEST_F(AnimatorBackendTest, SkeletalCrossFadeBlendsOverItsTime)
{
    auto& animator = Character().AddComponent<SkeletalAnimator>();
    animator.SetController(Controller());
    // Times are in seconds: a fade of 0.2 on layer 0, with attack entered 0.1 into its clip and
    // the fade itself starting from 0.
    animator.CrossFadeInFixedTime("attack", 0.2f, 0, 0.1f, 0.0f);
    ASSERT_TRUE(animator.IsInTransition(0));
    EXPECT_TRUE(animator.GetCurrentStateInfo(0).IsName("idle"));
    EXPECT_TRUE(animator.GetNextStateInfo(0).IsName("attack"));
    EXPECT_NEAR(animator.GetNextStateInfo(0).normalizedTime, 0.2f, 1e-5f); // 0.1 s offset of 0.5 s
    EXPECT_EQ(animator.GetTransitionInfo(0).normalizedTime, 0.0f);

    animator.Update(0.1f);
    EXPECT_TRUE(animator.IsInTransition(0));
    EXPECT_NEAR(animator.GetTransitionInfo(0).normalizedTime, 0.5f, 1e-5f);
    // Ends the fade at 0.2 s. Attack ran all through it: 0.1 + 0.2 = 0.3 s of 0.5 s, which is 0.6.
    animator.Update(0.1f);
    EXPECT_FALSE(animator.IsInTransition(0));
    EXPECT_TRUE(animator.GetCurrentStateInfo(0).IsName("attack")); // the next state became current
    EXPECT_NEAR(animator.GetCurrentStateInfo(0).normalizedTime, 0.6f, 1e-5f);
    EXPECT_EQ(animator.GetNextStateInfo(0).shortNameHash, 0);

    // In lengths: 0.5 of the current state (attack, 0.5 s) = 0.25 s, started half way through.
    animator.CrossFade("run", 0.5f, -1, 0.5f, 0.5f);
    EXPECT_NEAR(animator.GetTransitionInfo(0).duration, 0.25f, 1e-6f);
    EXPECT_NEAR(animator.GetTransitionInfo(0).normalizedTime, 0.5f, 1e-6f);
    EXPECT_NEAR(animator.GetNextStateInfo(0).normalizedTime, 0.5f, 1e-6f);
    // Half of the 0.25 s fade was already over, so the remaining 0.125 s completes it.
    animator.Update(0.125f);
    EXPECT_TRUE(animator.GetCurrentStateInfo(0).IsName("run"));

    animator.CrossFadeInFixedTime("idle", 0.0f); // no duration: at once
    EXPECT_FALSE(animator.IsInTransition(0));
    EXPECT_TRUE(animator.GetCurrentStateInfo(0).IsName("idle"));
}

TEST_F(AnimatorBackendTest, SkeletalEventsFireAtTheirTimesOncePerPass)
{
    auto& animator = Character().AddComponent<SkeletalAnimator>();
    animator.SetController(Controller());
    std::vector<std::string> fired;
    animator.AddEventListener([&](const AnimationClip& clip, const ClipEvent& e)
                              { fired.push_back(clip.name + ":" + e.functionName); });
    // idle (1 s, looping): "start" at 0, "mid" at 0.5
    const std::vector<std::pair<float, std::vector<std::string>>> steps = {
        {0.25f, {"idle:start"}},                                      // a new state fires its time-0 events
        {0.25f, {"idle:mid"}},                                        // 0.5 reached
        {0.25f, {}},                                                  //
        {0.25f, {"idle:start"}},                                      // the wrap to the next pass
        {2.0f, {"idle:mid", "idle:start", "idle:mid", "idle:start"}}, // two more passes
    };
    // Play time goes 0.25, 0.5, 0.75, 1, 3. A step reports the events after its old time up to and
    // including its new one, so the last step, from 1 to 3, gives mid at 1.5, start at 2, mid at
    // 2.5 and start at 3. These steps are exact in binary floating point, which keeps the boundary
    // cases from depending on rounding.
    for (const auto& [dt, expected] : steps)
    {
        fired.clear();
        animator.Update(dt);
        EXPECT_EQ(fired, expected) << "after " << dt;
    }

    animator.Play("attack"); // non-looping: once, never again at its end
    // 5 x 0.15 = 0.75 s, past the 0.5 s end. The hit at 0.2 falls in the second step, and the clip
    // resting at its end must not report it again.
    for (int i = 0; i < 5; ++i)
    {
        animator.Update(0.15f);
    }
    EXPECT_EQ(fired.back(), "attack:hit");
    EXPECT_EQ(std::count(fired.begin(), fired.end(), "attack:hit"), 1);

    // During a cross-fade the next state's events fire too.
    animator.Play("run");
    // The run clip has no events, so whatever is reported comes from attack. After 0.3 s the 0.4 s
    // fade is still going, while attack has passed its hit at 0.2.
    animator.CrossFadeInFixedTime("attack", 0.4f, 0, 0.0f, 0.0f);
    fired.clear();
    animator.Update(0.3f);
    EXPECT_EQ(fired, std::vector<std::string>{"attack:hit"});
}

TEST_F(AnimatorBackendTest, SkeletalListenersAreRemovedByHandleEvenWhileCalled)
{
    auto& animator = Character().AddComponent<SkeletalAnimator>();
    animator.SetController(Controller());
    int first = 0;
    int second = 0;
    SkeletalAnimator::EventListenerId firstId = 0;
    // The listener captures firstId by reference, because the handle is known once
    // AddEventListener has returned; that is why it is declared beforehand.
    firstId = animator.AddEventListener(
        [&](const AnimationClip&, const ClipEvent&)
        {
            ++first;
            animator.RemoveEventListener(firstId); // removes itself while it runs
        });
    const auto secondId =
        animator.AddEventListener([&](const AnimationClip&, const ClipEvent&) { ++second; });
    animator.Update(0.6f); // start and mid
    // The first listener heard start and was gone before mid; removing it must not make the second
    // one miss an event.
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    animator.RemoveEventListener(secondId);
    // Runs from 0.6 to 1.6 s, across start at 1 and mid at 1.5, so an unchanged count shows the
    // removal worked.
    animator.Update(1.0f);
    EXPECT_EQ(second, 2);
}

TEST_F(AnimatorBackendTest, SkeletalLayersParametersRootMotionAndFrames)
{
    SceneObject& hero = Character();
    auto& animator = hero.AddComponent<SkeletalAnimator>();
    animator.SetController(Controller(2));
    EXPECT_EQ(animator.layerCount(), 2);
    animator.SetLayerWeight(0, 0.25f); // the base layer stays 1
    animator.SetLayerWeight(1, 0.5f);
    animator.SetLayerWeight(2, 0.5f);
    EXPECT_EQ(animator.GetLayerWeight(0), 1.0f);
    EXPECT_EQ(animator.GetLayerWeight(1), 0.5f);
    EXPECT_EQ(animator.GetLayerWeight(2), 0.0f);
    EXPECT_TRUE(animator.HasState(1, SkeletalAnimator::StringToHash("run")));
    EXPECT_FALSE(animator.HasState(2, SkeletalAnimator::StringToHash("run")));
    EXPECT_FALSE(animator.HasState(0, SkeletalAnimator::StringToHash("walk")));
    EXPECT_TRUE(animator.GetCurrentStateInfo(1).IsName("Layer 1.idle"));

    animator.SetFloat("blend", 0.75f);
    animator.SetBool("armed", true);
    EXPECT_EQ(animator.GetFloat("blend"), 0.75f);
    EXPECT_TRUE(animator.GetBool("armed"));
    EXPECT_EQ(animator.GetFloat("unset"), 0.0f);

    animator.Play("run");
    animator.SetApplyRootMotion(true);
    // 0.5 s x 2 units a second = 1 along z. deltaPosition holds the movement of this update, and
    // with root motion applied the object moves by the same amount.
    animator.Update(0.5f);
    EXPECT_NEAR(animator.deltaPosition().z, 1.0f, 1e-6f);
    EXPECT_NEAR(hero.Position().z, 1.0f, 1e-6f);

    // Frames advance it by their delta time x speed, not while culled completely or disabled.
    const float before = animator.GetCurrentStateInfo(0).normalizedTime;
    RunFrames(2);
    const float afterFrames = animator.GetCurrentStateInfo(0).normalizedTime;
    EXPECT_GT(afterFrames, before);
    animator.SetCullingMode(AnimatorCullingMode::CullCompletely);
    RunFrames(2);
    EXPECT_EQ(animator.GetCurrentStateInfo(0).normalizedTime, afterFrames);
    // Culling is turned back off so that the next check depends on the disabled state alone.
    animator.SetCullingMode(AnimatorCullingMode::AlwaysAnimate);
    animator.SetEnabled(false);
    RunFrames(2);
    EXPECT_EQ(animator.GetCurrentStateInfo(0).normalizedTime, afterFrames);
}

// --- 2D skeletal runtime -------------------------------------------------------------------------

using Skeleton2D::Event;
using Skeleton2D::PlaybackState;
using Skeleton2D::SkeletonPlayer;
using Skeleton2D::TrackEntry;

// The walk animation carries a root movement of (4, 2) over its 1 s and has step events at 0 and
// 0.5; jump lasts 0.5 s with one event at 0.25 and no root movement, which the root motion test
// relies on. The type is written with its namespace because this function bears the same name.
std::shared_ptr<const Skeleton2D::SkeletonData> SkeletonData()
{
    auto walk = std::make_shared<Skeleton2D::Animation>();
    walk->name = "walk";
    walk->duration = 1.0f;
    walk->timelines = {std::make_shared<Skeleton2D::RootTranslateTimeline>(glm::vec2(4.0f, 2.0f)),
                       std::make_shared<Skeleton2D::EventTimeline>(std::vector<Event>{
                           {{"key"}, 0.0f, 1, 0.0f, "step_l"}, {{"key"}, 0.5f, 2, 0.0f, "step_r"}})};
    auto jump = std::make_shared<Skeleton2D::Animation>();
    jump->name = "jump";
    jump->duration = 0.5f;
    jump->timelines = {std::make_shared<Skeleton2D::EventTimeline>(
        std::vector<Event>{{{"sound"}, 0.25f, 0, 0.5f, "whoosh"}})};
    auto data = std::make_shared<Skeleton2D::SkeletonData>();
    data->animations = {walk, jump};
    return data;
}

TEST_F(AnimatorBackendTest, TracksLoopOrEndAndUnknownNamesGiveNoEntry)
{
    auto& player = Character().AddComponent<SkeletonPlayer>(SkeletonData());
    PlaybackState& state = player.state();
    EXPECT_EQ(state.SetAnimation(0, "swim", true), nullptr);
    EXPECT_EQ(state.SetAnimation(-1, "walk", true), nullptr);
    EXPECT_EQ(state.GetCurrent(0), nullptr);

    TrackEntry* walk = state.SetAnimation(0, "walk", true);
    ASSERT_NE(walk, nullptr);
    EXPECT_EQ(state.GetCurrent(0), walk);
    player.SetTimeScale(2.0f);
    // 0.7 s x 2 = 1.4 s; in the second pass of a 1 s animation that is 0.4.
    player.Advance(0.7f);
    EXPECT_NEAR(walk->trackTime, 1.4f, 1e-5f); // counts on while looping
    EXPECT_NEAR(walk->AnimationTime(), 0.4f, 1e-5f);
    EXPECT_FALSE(walk->IsComplete());

    TrackEntry* jump = state.SetAnimation(2, "jump", false);
    ASSERT_NE(jump, nullptr);
    EXPECT_EQ(state.GetCurrent(1), nullptr);
    // 2 s of play against a 0.5 s animation: the time is held at the end, so an exact comparison
    // holds.
    player.Advance(1.0f);
    EXPECT_EQ(jump->trackTime, 0.5f); // stopped at its end
    EXPECT_TRUE(jump->IsComplete());
    EXPECT_EQ(state.GetCurrent(2)->animation->name, "jump");
}

TEST_F(AnimatorBackendTest, AnEntryMixesFromTheOneItReplacedForItsMixDuration)
{
    auto& player = Character().AddComponent<SkeletonPlayer>(SkeletonData());
    TrackEntry* walk = player.state().SetAnimation(0, "walk", true);
    ASSERT_NE(walk, nullptr);
    player.Advance(0.3f);
    TrackEntry* jump = player.state().SetAnimation(0, "jump", true);
    // Set after the entry was made: the link to the replaced entry exists from SetAnimation on,
    // and the duration takes effect as the player advances.
    jump->mixDuration = 0.2f;
    ASSERT_NE(jump->MixingFrom(), nullptr);
    EXPECT_EQ(jump->MixingFrom()->animation->name, "walk");
    player.Advance(0.1f);
    ASSERT_NE(jump->MixingFrom(), nullptr);
    EXPECT_NEAR(jump->MixingFrom()->trackTime, 0.4f, 1e-6f); // the old entry plays on while mixing
    EXPECT_NEAR(jump->mixTime, 0.1f, 1e-6f);
    // Now mixTime reaches 0.2, the mix duration, and the old entry is let go.
    player.Advance(0.1f);
    EXPECT_EQ(jump->MixingFrom(), nullptr);

    // A mix that starts at its end is over at the first advance.
    TrackEntry* walkAgain = player.state().SetAnimation(0, "walk", true);
    walkAgain->mixDuration = 0.3f;
    walkAgain->mixTime = 0.3f;
    player.Advance(0.01f);
    EXPECT_EQ(walkAgain->MixingFrom(), nullptr);
}

TEST_F(AnimatorBackendTest, TrackEventsFireAtTheirTimesAndHandlersMayReplaceEntries)
{
    SceneObject& hero = Character();
    auto& player = hero.AddComponent<SkeletonPlayer>(SkeletonData());
    std::vector<std::string> fired;
    // The handler finishes with entry before it replaces the animation and does not touch it
    // afterwards, since the reference may no longer be valid.
    const auto id = player.state().SubscribeEvent(
        [&](TrackEntry& entry, const Event& e)
        {
            fired.push_back(entry.animation->name + ":" + e.stringValue);
            if (e.stringValue == "step_r")
            {
                player.state().SetAnimation(0, "jump", false); // frees the entry being reported
            }
        });
    player.state().SetAnimation(0, "walk", true);
    player.Advance(0.25f);
    EXPECT_EQ(fired, std::vector<std::string>{"walk:step_l"});
    player.Advance(0.25f);
    EXPECT_EQ(fired.back(), "walk:step_r");
    EXPECT_EQ(player.state().GetCurrent(0)->animation->name, "jump");
    // Plays jump through its end: one whoosh at 0.25 and nothing more from the replaced walk,
    // hence three events in all.
    player.Advance(1.0f);
    EXPECT_EQ(fired.back(), "jump:whoosh");
    EXPECT_EQ(fired.size(), 3u);

    // Frames advance by delta time x time scale (0.1 s frames here).
    player.state().SetAnimation(0, "walk", true);
    fired.clear();
    player.SetTimeScale(0.5f);
    // Ten frames would land on 0.5 itself, where rounding could decide whether step_r fires; the
    // eleventh puts it clearly past. The handler then starts jump, whose event at 0.25 stays out
    // of reach.
    RunFrames(11); // 0.55 s of play: step_l at 0, step_r at 0.5
    EXPECT_EQ(fired, (std::vector<std::string>{"walk:step_l", "walk:step_r"}));

    player.state().UnsubscribeEvent(id);
    EXPECT_EQ(player.state().EventHandlerCount(), 0u);
    fired.clear();
    TrackEntry* entry = player.state().GetCurrent(0);
    // Emits directly, so an empty list means that no handler is left and not that no event was
    // due.
    player.state().Emit(*entry, Event{{"key"}, 0.0f, 0, 0.0f, "x"});
    EXPECT_TRUE(fired.empty());
}

TEST_F(AnimatorBackendTest, RootMotionIsWhatTheTrackHasYetToPlay)
{
    SceneObject& hero = Character();
    auto& player = hero.AddComponent<SkeletonPlayer>(SkeletonData());
    auto& rootMotion = hero.AddComponent<Skeleton2D::RootMotion>();
    EXPECT_EQ(rootMotion.GetRemainingRootMotion(0), glm::vec2(0.0f));
    player.state().SetAnimation(0, "walk", true);
    EXPECT_EQ(rootMotion.GetRemainingRootMotion(0), glm::vec2(4.0f, 2.0f));
    // 0.75 of the current pass is left: 0.75 x (4, 2) = (3, 1.5). Later passes of the loop are not
    // counted.
    player.Advance(1.25f); // looping: a quarter into the second pass
    EXPECT_NEAR(rootMotion.GetRemainingRootMotion(0).x, 3.0f, 1e-5f);
    EXPECT_NEAR(rootMotion.GetRemainingRootMotion(0).y, 1.5f, 1e-5f);
    player.state().SetAnimation(0, "jump", false); // no root translation
    EXPECT_EQ(rootMotion.GetRemainingRootMotion(0), glm::vec2(0.0f));
    EXPECT_EQ(rootMotion.GetRemainingRootMotion(3), glm::vec2(0.0f));
}

TEST(CallbackListTest, AddedDuringACallWaitsForTheNextRemovedIsNotCalled)
{
    CallbackList<int> list;
    std::vector<std::string> calls;
    // Declared ahead so the first callback can capture it by reference; the handle is filled in
    // before Invoke runs.
    CallbackList<int>::Id third = 0;
    list.Add(
        [&](int n)
        {
            calls.push_back("a" + std::to_string(n));
            // Restricted to the first call, so the second Invoke does not add another late
            // callback.
            if (n == 1)
            {
                list.Add([&](int m) { calls.push_back("late" + std::to_string(m)); });
                // The callback c comes after this one in the list, so it is removed before its
                // turn and must not run in the call under way.
                list.Remove(third);
            }
        });
    list.Add([&](int n) { calls.push_back("b" + std::to_string(n)); });
    third = list.Add([&](int n) { calls.push_back("c" + std::to_string(n)); });
    list.Invoke(1);
    EXPECT_EQ(calls, (std::vector<std::string>{"a1", "b1"}));
    calls.clear();
    list.Invoke(2);
    EXPECT_EQ(calls, (std::vector<std::string>{"a2", "b2", "late2"}));
    EXPECT_EQ(list.Count(), 3u);
    // A handle that was already removed and 0, the value third starts with, are both refused.
    EXPECT_FALSE(list.Remove(third));
    EXPECT_FALSE(list.Remove(0));
}

} // namespace
} // namespace Keldra::Platform
