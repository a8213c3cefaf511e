/*
 * Drives an AnimationInstancing through the AnimatorBase interface and keeps a per-bone count of
 * the hang points attached to it. InitAnimator must come first, because the other methods reach
 * the instance through the weak reference it stores, and Attach needs its hang-point function.
 * Once the instance reports that it is initialised, the common attachment list goes through the
 * same Attach path as later calls. Attach and DeAttach share m_BindEffectBoneMap, which records
 * what to detach when a bone's count falls to zero.
 */
#include "keldra/anim/InstancingAnimator.h"

#include "keldra/anim/AnimationNameHash.h"
#include "keldra/core/Logger.h"

#include <algorithm>

namespace Keldra::ObjectSystem
{

InstancingAnimator::AttachmentMap InstancingAnimator::k_CommonAttachmentList;

InstancingAnimator::InstancingAnimator() : m_Self(std::make_shared<InstancingAnimator*>(this)) {}

// Clears the shared pointer so that a callback still held by the instance finds no animator to
// call.
InstancingAnimator::~InstancingAnimator()
{
    *m_Self = nullptr;
}

// A null animator still replaces both stored functions, then drops the current instance without
// initialising anything.
void InstancingAnimator::InitAnimator(AnimationInstancing* animator, EventDelegate eventDelegate,
                                      GetHangPointFunc getHangPointFunc)
{
    m_EventDelegate = std::move(eventDelegate);
    m_GetHangPointFunc = std::move(getHangPointFunc);
    if (animator == nullptr)
    {
        m_Animator.Reset();
        return;
    }
    animator->eventDelegate = m_EventDelegate;
    // The instance reference must be stored before Initialize, since the callback may run inside
    // that call and OnInitialized attaches through Instance.
    m_Animator = animator->WeakAs<AnimationInstancing>();
    std::weak_ptr<InstancingAnimator*> self = m_Self;
    // Captures a weak pointer instead of this, so the callback neither keeps the animator's shared
    // state alive nor calls into a destroyed animator.
    animator->InitializeCallback = [self]
    {
        if (auto alive = self.lock(); alive != nullptr && *alive != nullptr)
        {
            (*alive)->OnInitialized();
        }
    };
    animator->Initialize();
}

// Each run attaches the whole list again and so raises its counts again.
void InstancingAnimator::OnInitialized()
{
    if (!k_CommonAttachmentList.empty())
    {
        Attach(k_CommonAttachmentList);
    }
}

bool InstancingAnimator::applyRootMotion() const
{
    const AnimationInstancing* i = Instance();
    return i != nullptr ? i->applyRootMotion : AnimatorBase::applyRootMotion();
}

// Without an instance the value is dropped, not kept for a later InitAnimator; the other setters
// here do the same.
void InstancingAnimator::SetApplyRootMotion(bool value)
{
    if (AnimationInstancing* i = Instance())
    {
        i->applyRootMotion = value;
    }
}

glm::vec3 InstancingAnimator::rootPosition() const
{
    const AnimationInstancing* i = Instance();
    return i != nullptr ? i->rootPosition : AnimatorBase::rootPosition();
}

void InstancingAnimator::SetRootPosition(const glm::vec3& value)
{
    if (AnimationInstancing* i = Instance())
    {
        i->rootPosition = value;
    }
}

glm::quat InstancingAnimator::rootRotation() const
{
    const AnimationInstancing* i = Instance();
    return i != nullptr ? i->rootRotation : AnimatorBase::rootRotation();
}

void InstancingAnimator::SetRootRotation(const glm::quat& value)
{
    if (AnimationInstancing* i = Instance())
    {
        i->rootRotation = value;
    }
}

glm::vec3 InstancingAnimator::deltaPosition() const
{
    const AnimationInstancing* i = Instance();
    return i != nullptr ? i->deltaPosition : AnimatorBase::deltaPosition();
}

glm::quat InstancingAnimator::deltaRotation() const
{
    const AnimationInstancing* i = Instance();
    return i != nullptr ? i->deltaRotation : AnimatorBase::deltaRotation();
}

float InstancingAnimator::speed() const
{
    const AnimationInstancing* i = Instance();
    return i != nullptr ? i->playSpeed : AnimatorBase::speed();
}

void InstancingAnimator::SetSpeed(float value)
{
    if (AnimationInstancing* i = Instance())
    {
        i->playSpeed = value;
    }
}

// The instance is destroyed before the reference is reset, because Instance reads that reference.
// With the map cleared, a later DeAttach by bone name finds no entry and does nothing.
void InstancingAnimator::Destroy()
{
    m_BindEffectBoneMap.clear();
    if (AnimationInstancing* i = Instance())
    {
        i->Destroy();
    }
    m_Animator.Reset();
}

void InstancingAnimator::CrossFadeInFixedTime(std::string_view stateName, float fixedTransitionDuration, int,
                                              float, float)
{
    if (AnimationInstancing* i = Instance())
    {
        i->CrossFade(stateName, fixedTransitionDuration);
    }
}

// The duration is passed on unscaled, so 0.25 means the same here as in CrossFadeInFixedTime and
// is not a fraction of the clip length.
void InstancingAnimator::CrossFade(std::string_view stateName, float normalizedTransitionDuration, int, float,
                                   float)
{
    if (AnimationInstancing* i = Instance())
    {
        i->CrossFade(stateName, normalizedTransitionDuration);
    }
}

// Compares hashes, not text, so two names that share a hash count as the same clip.
bool InstancingAnimator::IsPlayingAnimation(std::string_view aniName, int) const
{
    const AnimationInstancing* i = Instance();
    return i != nullptr && AnimationNameHash(i->CurrentAnimationName()) == AnimationNameHash(aniName);
}

// Nothing here blocks SetSpeed during a freeze: a SetSpeed(2) writes 2 to the instance at once.
void InstancingAnimator::Freeze()
{
    if (AnimationInstancing* i = Instance())
    {
        i->playSpeed = 0.0f;
    }
}

void InstancingAnimator::UnFreeze()
{
    if (AnimationInstancing* i = Instance())
    {
        i->playSpeed = 1.0f;
    }
}

Platform::Component* InstancingAnimator::GetCore() const
{
    return Instance();
}

float InstancingAnimator::GetAnimLength(std::string_view anim) const
{
    const AnimationInstancing* i = Instance();
    return i != nullptr ? i->GetAnimLength(anim) : 0.0f;
}

// Resolves the hang point first, so a bind name without one changes no count. Two attachments to
// one bone under different bind names give a count of 2 and two stored objects; the first DeAttach
// only lowers the count to 1, and the second detaches both.
void InstancingAnimator::Attach(std::string_view boneName, std::string_view bindName)
{
    Platform::SceneObject* hangPoint = m_GetHangPointFunc ? m_GetHangPointFunc(bindName) : nullptr;
    if (hangPoint == nullptr)
    {
        return;
    }
    // The map's transparent comparison allows lookup by string_view; a std::string key is built
    // only for a new bone.
    auto it = m_BindEffectBoneMap.find(boneName);
    if (it == m_BindEffectBoneMap.end())
    {
        it = m_BindEffectBoneMap.emplace(std::string(boneName), BoneAttachment{}).first;
    }
    BoneAttachment& bone = it->second;
    ++bone.count;
    AnimationInstancing* instance = Instance();
    if (instance == nullptr)
    {
        // The owner is looked up, on the hang point and then its parents, only to name the
        // character in the log. The count raised above stays, so a matching DeAttach still
        // balances it.
        const AnimationInstancing* owner = hangPoint->GetComponent<AnimationInstancing>();
        if (owner == nullptr)
        {
            owner = hangPoint->GetComponentInParent<AnimationInstancing>();
        }
        const std::string_view ownerName =
            owner != nullptr ? std::string_view(owner->Object().Name()) : std::string_view();
        Core::AOT::Logger::LogErrorFormat("[InstancingAnimator] m_Animator==null:{0}", ownerName);
        return;
    }
    instance->Attach(boneName, hangPoint);
    const Platform::WeakRef<Platform::SceneObject> handle = hangPoint->Weak();
    // A hang point attached twice to the same bone is stored once but counted twice, so the last
    // DeAttach detaches it a single time.
    if (std::find(bone.objects.begin(), bone.objects.end(), handle) == bone.objects.end())
    {
        bone.objects.push_back(handle);
    }
}

void InstancingAnimator::Attach(std::span<const std::string> boneNames)
{
    for (const std::string& name : boneNames)
    {
        Attach(name, name);
    }
}

void InstancingAnimator::Attach(const AttachmentMap& boneToBind)
{
    for (const auto& [bone, bind] : boneToBind)
    {
        Attach(bone, bind);
    }
}

// An unknown bone is ignored without a log entry. The entry is removed when the count reaches
// zero, so a further call for that bone also ends at the lookup.
void InstancingAnimator::DeAttach(std::string_view boneName)
{
    auto it = m_BindEffectBoneMap.find(boneName);
    if (it == m_BindEffectBoneMap.end())
    {
        return;
    }
    const int count = it->second.count - 1;
    if (count < 0)
    {
        Core::AOT::Logger::LogError(
            {"[InstancingAnimator] DeAttach Error,", boneName, " have Repeat DeAttach"});
        return;
    }
    it->second.count = count;
    if (count != 0)
    {
        return;
    }
    // The objects this bone's attachments hung on it (found through their bind names), not the
    // hang point named like the bone.
    const std::vector<Platform::WeakRef<Platform::SceneObject>> objects = std::move(it->second.objects);
    // The objects were moved out first because erasing destroys the entry. Erasing before the
    // instance check lets the count reach zero even when the instance is gone.
    m_BindEffectBoneMap.erase(it);
    AnimationInstancing* instance = Instance();
    if (instance == nullptr)
    {
        return;
    }
    for (const auto& object : objects)
    {
        // The references are weak, so a hang point destroyed since it was attached comes back null
        // and is skipped.
        if (Platform::SceneObject* o = object.Get())
        {
            instance->DeAttach(o);
        }
    }
}

void InstancingAnimator::DeAttach(std::span<const std::string> boneNames)
{
    for (const std::string& name : boneNames)
    {
        DeAttach(name);
    }
}

// The bone name is unused and the map is untouched, so an object recorded by Attach stays listed
// and is passed to the instance again when the bone's last DeAttach runs.
void InstancingAnimator::DeAttach(std::string_view, Platform::SceneObject* object)
{
    AnimationInstancing* instance = Instance();
    if (instance != nullptr && object != nullptr)
    {
        instance->DeAttach(object);
    }
}

int InstancingAnimator::AttachCount(std::string_view boneName) const
{
    auto it = m_BindEffectBoneMap.find(boneName);
    return it != m_BindEffectBoneMap.end() ? it->second.count : 0;
}

} // namespace Keldra::ObjectSystem
