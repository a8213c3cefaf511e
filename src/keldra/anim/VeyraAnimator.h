#pragma once
/// @file VeyraAnimator.h
/// @brief `AnimatorBase` over the engine's skeletal animator.
///
/// Every operation does nothing or answers the base default while no engine animator is set (or
/// after it was destroyed); `GetLayerWeight(0)` is 1 even then. Events go through the engine's
/// own delivery to the character's scripts, not through this wrapper.
/// Threads: main thread only.

#include "keldra/anim/AnimatorBase.h"
#include "keldra/platform/animators/SkeletalAnimator.h"
#include "keldra/platform/scene/WeakRef.h"

#include <vector>

namespace Keldra::ObjectSystem
{

class VeyraAnimator : public AnimatorBase
{
public:
    static constexpr int k_BaseLayer = 0;

    /// Wraps `animator` (null: none).
    void InitAnimator(Platform::SkeletalAnimator* animator);

    bool applyRootMotion() const override;
    void SetApplyRootMotion(bool value) override;
    glm::vec3 rootPosition() const override;
    void SetRootPosition(const glm::vec3& value) override;
    glm::quat rootRotation() const override;
    void SetRootRotation(const glm::quat& value) override;
    glm::vec3 deltaPosition() const override;
    glm::quat deltaRotation() const override;
    /// 0 while freezing, else the speed set last.
    float speed() const override;
    void SetSpeed(float value) override;

    /// The engine animator animates always again.
    void Rebind() override;
    /// The engine animator is culled completely.
    void Destroy() override;
    std::unique_ptr<AnimationClipInfo> InitAnimationClipsInfo() override;
    void CrossFadeInFixedTime(std::string_view stateName, float fixedTransitionDuration, int layer,
                              float fixedTimeOffset, float normalizedTransitionTime) override;
    void CrossFade(std::string_view stateName, float normalizedTransitionDuration, int layer,
                   float normalizedTimeOffset, float normalizedTransitionTime) override;
    std::string_view GetCurrentAnimationName(int layer) const override;
    float GetCurrentAnimTime() const override;
    float GetCurrentAnimTotalTime() const override;
    bool IsPlayingAnimation(std::string_view aniName, int layer) const override;
    bool ContainAnimation(std::string_view animName, int layer) const override;
    void SetLayerWeight(int layer, float weight) override;
    float GetLayerWeight(int layer) const override;
    float GetCurrentAnimNormalOffsetTime(std::string_view targetAniName, int layer) const override;
    void SetParam(std::string_view name, float value) override;
    void SetParam(std::string_view name, bool value) override;
    float GetFloat(std::string_view name) const override;
    bool GetBool(std::string_view name) const override;
    /// Keeps the engine animator's speed to restore and stops it; a second freeze does nothing.
    void Freeze() override;
    void UnFreeze() override;
    Platform::Component* GetCore() const override;
    /// The engine animator's manual advance.
    void Advance(float time) override;

private:
    Platform::SkeletalAnimator* Animator() const { return m_Animator.Get(); }

    Platform::WeakRef<Platform::SkeletalAnimator> m_Animator;
    float m_Speed = 1.0f;                                       ///< the speed to restore after freezing
    mutable std::vector<Platform::AnimatorClipInfo> m_ClipInfo; ///< scratch of GetCurrentAnimationName
};

} // namespace Keldra::ObjectSystem
