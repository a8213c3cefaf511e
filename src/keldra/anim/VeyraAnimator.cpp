/*
 * Forwards the AnimatorBase interface to a SkeletalAnimator held by weak reference, so calls look
 * the animator up afresh and have an answer ready for when it is gone. Playback queries read the
 * engine's state info for a layer, and several of them prefer the state being entered during a
 * transition. Speed is also kept here: m_Speed and the base class's freeze flag together decide
 * what the engine receives, so Freeze, SetSpeed and UnFreeze have to agree on both.
 */
#include "keldra/anim/VeyraAnimator.h"

#include <cmath>

namespace Keldra::ObjectSystem
{

using Platform::SkeletalAnimator;

// Swaps only the reference: m_Speed and the freeze flag carry over from an earlier animator, and
// the new one keeps its own speed until SetSpeed, Freeze or UnFreeze runs.
void VeyraAnimator::InitAnimator(SkeletalAnimator* animator)
{
    m_Animator =
        animator != nullptr ? animator->WeakAs<SkeletalAnimator>() : Platform::WeakRef<SkeletalAnimator>{};
}

bool VeyraAnimator::applyRootMotion() const
{
    const SkeletalAnimator* a = Animator();
    return a != nullptr ? a->applyRootMotion() : AnimatorBase::applyRootMotion();
}

void VeyraAnimator::SetApplyRootMotion(bool value)
{
    if (SkeletalAnimator* a = Animator())
    {
        a->SetApplyRootMotion(value);
    }
}

glm::vec3 VeyraAnimator::rootPosition() const
{
    const SkeletalAnimator* a = Animator();
    return a != nullptr ? a->rootPosition() : AnimatorBase::rootPosition();
}

void VeyraAnimator::SetRootPosition(const glm::vec3& value)
{
    if (SkeletalAnimator* a = Animator())
    {
        a->SetRootPosition(value);
    }
}

glm::quat VeyraAnimator::rootRotation() const
{
    const SkeletalAnimator* a = Animator();
    return a != nullptr ? a->rootRotation() : AnimatorBase::rootRotation();
}

void VeyraAnimator::SetRootRotation(const glm::quat& value)
{
    if (SkeletalAnimator* a = Animator())
    {
        a->SetRootRotation(value);
    }
}

glm::vec3 VeyraAnimator::deltaPosition() const
{
    const SkeletalAnimator* a = Animator();
    return a != nullptr ? a->deltaPosition() : AnimatorBase::deltaPosition();
}

glm::quat VeyraAnimator::deltaRotation() const
{
    const SkeletalAnimator* a = Animator();
    return a != nullptr ? a->deltaRotation() : AnimatorBase::deltaRotation();
}

float VeyraAnimator::speed() const
{
    return isFreezing() ? 0.0f : m_Speed;
}

// Without an animator the value is dropped and m_Speed stays as it was. While frozen it is stored
// but the engine gets 0: Freeze at speed 1.5, then SetSpeed(2), leaves speed() at 0, and UnFreeze
// resumes at 2.
void VeyraAnimator::SetSpeed(float value)
{
    SkeletalAnimator* a = Animator();
    if (a == nullptr)
    {
        return;
    }
    m_Speed = value;
    a->SetSpeed(isFreezing() ? 0.0f : value);
}

void VeyraAnimator::Rebind()
{
    if (SkeletalAnimator* a = Animator())
    {
        a->SetCullingMode(Platform::AnimatorCullingMode::AlwaysAnimate);
    }
}

// Keeps the reference, so a later Rebind can undo the culling on the same animator.
void VeyraAnimator::Destroy()
{
    if (SkeletalAnimator* a = Animator())
    {
        a->SetCullingMode(Platform::AnimatorCullingMode::CullCompletely);
    }
}

std::unique_ptr<AnimationClipInfo> VeyraAnimator::InitAnimationClipsInfo()
{
    const SkeletalAnimator* a = Animator();
    // Null means there was nothing to read; a controller without clips gives an empty map instead.
    if (a == nullptr || a->controller() == nullptr)
    {
        return nullptr;
    }
    auto info = std::make_unique<AnimationClipInfo>();
    for (const auto& clip : a->controller()->animationClips)
    {
        if (clip != nullptr)
        {
            info->animationClipDataMap.emplace(clip->name, AnimationClipData{clip->length}); // first wins
        }
    }
    return info;
}

void VeyraAnimator::CrossFadeInFixedTime(std::string_view stateName, float fixedTransitionDuration, int layer,
                                         float fixedTimeOffset, float normalizedTransitionTime)
{
    if (SkeletalAnimator* a = Animator())
    {
        a->CrossFadeInFixedTime(stateName, fixedTransitionDuration, layer, fixedTimeOffset,
                                normalizedTransitionTime);
    }
}

void VeyraAnimator::CrossFade(std::string_view stateName, float normalizedTransitionDuration, int layer,
                              float normalizedTimeOffset, float normalizedTransitionTime)
{
    if (SkeletalAnimator* a = Animator())
    {
        a->CrossFade(stateName, normalizedTransitionDuration, layer, normalizedTimeOffset,
                     normalizedTransitionTime);
    }
}

// Gives a name only when the layer lists exactly one clip; with none or several the answer is
// empty. The view points into the clip's own name, so copy it if it must outlive the clip.
std::string_view VeyraAnimator::GetCurrentAnimationName(int layer) const
{
    const SkeletalAnimator* a = Animator();
    if (a == nullptr)
    {
        return {};
    }
    a->GetCurrentClipInfo(layer, m_ClipInfo);
    if (m_ClipInfo.size() != 1 || m_ClipInfo[0].clip == nullptr)
    {
        return {};
    }
    return m_ClipInfo[0].clip->name;
}

float VeyraAnimator::GetCurrentAnimTime() const
{
    const SkeletalAnimator* a = Animator();
    if (a == nullptr)
    {
        return -1.0f;
    }
    const Platform::AnimatorStateInfo info = a->GetCurrentStateInfo(k_BaseLayer);
    float t = info.normalizedTime;
    // A looping state's normalized time keeps counting rounds, so only the fraction is kept: 2.25
    // at length 2 becomes 0.25 and gives 0.5. Exactly 1 is not wrapped and gives the full length.
    // Without looping, fmin cuts the overrun: 1.5 at length 2 would be 3 and becomes 2.
    if (t > 1.0f && info.loop)
    {
        t -= std::floor(t);
    }
    return std::fmin(info.length, t * info.length);
}

float VeyraAnimator::GetCurrentAnimTotalTime() const
{
    const SkeletalAnimator* a = Animator();
    if (a == nullptr)
    {
        return -1.0f;
    }
    // In a transition the length is that of the state being entered.
    return a->IsInTransition(k_BaseLayer) ? a->GetNextStateInfo(k_BaseLayer).length
                                          : a->GetCurrentStateInfo(k_BaseLayer).length;
}

bool VeyraAnimator::IsPlayingAnimation(std::string_view aniName, int layer) const
{
    const SkeletalAnimator* a = Animator();
    // A layer with weight 0 counts as not playing, whatever its state. Layer 0 passes this test
    // because GetLayerWeight answers 1 for it.
    if (a == nullptr || GetLayerWeight(layer) == 0.0f)
    {
        return false;
    }
    const Platform::AnimatorStateInfo info =
        a->IsInTransition(layer) ? a->GetNextStateInfo(layer) : a->GetCurrentStateInfo(layer);
    return info.shortNameHash == SkeletalAnimator::StringToHash(aniName);
}

bool VeyraAnimator::ContainAnimation(std::string_view animName, int layer) const
{
    const SkeletalAnimator* a = Animator();
    if (a == nullptr || a->controller() == nullptr)
    {
        return false;
    }
    return a->HasState(layer, SkeletalAnimator::StringToHash(animName));
}

void VeyraAnimator::SetLayerWeight(int layer, float weight)
{
    SkeletalAnimator* a = Animator();
    // Layers outside the range are ignored; with a layerCount of 3, layers 0 to 2 pass.
    if (a != nullptr && layer >= 0 && layer < a->layerCount())
    {
        a->SetLayerWeight(layer, weight);
    }
}

float VeyraAnimator::GetLayerWeight(int layer) const
{
    if (layer == k_BaseLayer)
    {
        return 1.0f;
    }
    const SkeletalAnimator* a = Animator();
    return a != nullptr ? a->GetLayerWeight(layer) : 0.0f;
}

float VeyraAnimator::GetCurrentAnimNormalOffsetTime(std::string_view targetAniName, int layer) const
{
    const SkeletalAnimator* a = Animator();
    if (a == nullptr)
    {
        return 0.0f;
    }
    const Platform::AnimatorStateInfo info =
        a->IsInTransition(layer) ? a->GetNextStateInfo(layer) : a->GetCurrentStateInfo(layer);
    // Not wrapped, unlike in GetCurrentAnimTime: a looping state in its third round can answer
    // 2.25. An answer of 0 stands both for the very start of the state and for another state being
    // active.
    return info.IsName(targetAniName) ? info.normalizedTime : 0.0f;
}

void VeyraAnimator::SetParam(std::string_view name, float value)
{
    if (SkeletalAnimator* a = Animator())
    {
        a->SetFloat(name, value);
    }
}

void VeyraAnimator::SetParam(std::string_view name, bool value)
{
    if (SkeletalAnimator* a = Animator())
    {
        a->SetBool(name, value);
    }
}

float VeyraAnimator::GetFloat(std::string_view name) const
{
    const SkeletalAnimator* a = Animator();
    return a != nullptr ? a->GetFloat(name) : 0.0f;
}

bool VeyraAnimator::GetBool(std::string_view name) const
{
    const SkeletalAnimator* a = Animator();
    return a != nullptr && a->GetBool(name);
}

void VeyraAnimator::Freeze()
{
    SkeletalAnimator* a = Animator();
    // A second freeze would keep the stopped speed (0) as the one to restore.
    if (a == nullptr || isFreezing())
    {
        return;
    }
    // Read before the engine is set to 0, as this is the value UnFreeze restores.
    m_Speed = a->speed();
    SetIsFreezing(true);
    a->SetSpeed(0.0f);
}

void VeyraAnimator::UnFreeze()
{
    SkeletalAnimator* a = Animator();
    if (a == nullptr)
    {
        return;
    }
    // The flag goes first: SetSpeed and speed() both consult isFreezing and would send 0 again
    // while it is still set.
    SetIsFreezing(false);
    SetSpeed(m_Speed);
    a->SetSpeed(speed());
}

Platform::Component* VeyraAnimator::GetCore() const
{
    return Animator();
}

void VeyraAnimator::Advance(float time)
{
    if (SkeletalAnimator* a = Animator())
    {
        a->Update(time);
    }
}

} // namespace Keldra::ObjectSystem
