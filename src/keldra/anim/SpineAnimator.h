#pragma once
/// @file SpineAnimator.h
/// @brief `AnimatorBase` over the 2D skeletal runtime's skeleton component.
///
/// Layers are tracks (a negative layer is track 0). Events of the skeleton's playback state go to
/// the receiver given at set-up. Freezing sets the time scale to 0 and unfreezing to 1, whatever
/// speed was set meanwhile.
/// Threads: main thread only.

#include "keldra/anim/AnimatorBase.h"
#include "keldra/platform/animators/Skeleton2D.h"
#include "keldra/platform/scene/WeakRef.h"

#include <string_view>

namespace Keldra::ObjectSystem
{

class SpineAnimator : public AnimatorBase
{
public:
    static constexpr int k_DefaultLayer = 0;
    /// Only events of this definition are listed by `InitAnimationEventsInfo`.
    static constexpr std::string_view k_EventFunctionName = "key";

    SpineAnimator() = default;
    ~SpineAnimator() override;

    /// Stores the receiver; with an animator, wraps it, takes its root motion (if any) and
    /// subscribes to its events (a second set-up replaces the first subscription).
    void InitSpineAnimator(Platform::Skeleton2D::SkeletonPlayer* animator, EventDelegate eventDelegate);

    /// True when the skeleton has a root-motion component (looked up again until found).
    bool applyRootMotion() const override;
    void SetApplyRootMotion(bool) override {}
    /// The skeleton's world position + `deltaPosition`.
    glm::vec3 rootPosition() const override;
    void SetRootPosition(const glm::vec3&) override {}
    glm::quat rootRotation() const override;
    void SetRootRotation(const glm::quat&) override {}
    /// The root motion track 0 has yet to play (x, y, 0); zero without root motion.
    glm::vec3 deltaPosition() const override;
    glm::quat deltaRotation() const override { return glm::quat(1.0f, 0.0f, 0.0f, 0.0f); }
    float speed() const override;
    /// While freezing the stored speed (and time scale) becomes 0.
    void SetSpeed(float value) override;

    /// Forgets the receiver and unsubscribes from the events.
    void Destroy() override;
    std::unique_ptr<AnimationEventInfo> InitAnimationEventsInfo() override;
    void CrossFadeInFixedTime(std::string_view stateName, float fixedTransitionDuration, int layer,
                              float fixedTimeOffset, float normalizedTransitionTime) override;
    void CrossFade(std::string_view stateName, float normalizedTransitionDuration, int layer,
                   float normalizedTimeOffset, float normalizedTransitionTime) override;
    std::string_view GetCurrentAnimationName(int layer) const override;
    float GetCurrentAnimTime() const override;
    float GetCurrentAnimTotalTime() const override;
    bool IsPlayingAnimation(std::string_view aniName, int layer) const override;
    bool ContainAnimation(std::string_view animName, int layer) const override;
    /// The alpha of the track's current entry.
    void SetLayerWeight(int layer, float weight) override;
    float GetLayerWeight(int layer) const override;
    float GetCurrentAnimNormalOffsetTime(std::string_view, int) const override { return 0.0f; }
    void Freeze() override;
    void UnFreeze() override;
    Platform::Component* GetCore() const override;

private:
    Platform::Skeleton2D::SkeletonPlayer* Animator() const { return m_Animator.Get(); }
    Platform::Skeleton2D::TrackEntry* Current(int layer) const;
    void OnEvent(Platform::Skeleton2D::TrackEntry& entry, const Platform::Skeleton2D::Event& event);
    void Unsubscribe();

    Platform::WeakRef<Platform::Skeleton2D::SkeletonPlayer> m_Animator;
    mutable Platform::WeakRef<Platform::Skeleton2D::RootMotion> m_RootMotion;
    mutable glm::vec3 m_DeltaPosition{0.0f};
    float m_Speed = 1.0f;
    Platform::Skeleton2D::PlaybackState::EventHandlerId m_Subscription = 0;
};

} // namespace Keldra::ObjectSystem
