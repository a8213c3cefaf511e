/*
 * Drives a SkeletonPlayer through the AnimatorBase interface and forwards its animation events to
 * the stored delegate. InitSpineAnimator keeps weak references to the player and its RootMotion
 * and subscribes to the player's state; Destroy and the destructor end that subscription. Playback
 * queries and layer weights go through Current, which picks the track entry for a layer. Speed is
 * held both here and as the player's time scale, with the freezing flag overriding what speed
 * reports.
 */
#include "keldra/anim/SpineAnimator.h"

#include <algorithm>

namespace Keldra::ObjectSystem
{

using Platform::Skeleton2D::RootMotion;
using Platform::Skeleton2D::SkeletonPlayer;
using Platform::Skeleton2D::TrackEntry;

// The subscribed lambda captures a raw this, so the subscription must end before the object does.
SpineAnimator::~SpineAnimator()
{
    Unsubscribe();
}

// A null player replaces only the delegate; an earlier player stays attached and its events then
// go to the new delegate.
void SpineAnimator::InitSpineAnimator(SkeletonPlayer* animator, EventDelegate eventDelegate)
{
    m_EventDelegate = std::move(eventDelegate);
    if (animator == nullptr)
    {
        return;
    }
    // Must run before m_Animator changes, because Unsubscribe reaches the old player through it.
    // It also keeps a second initialisation with the same player from delivering each event twice.
    Unsubscribe();
    m_Animator = animator->WeakAs<SkeletonPlayer>();
    RootMotion* rootMotion = animator->Object().GetComponent<RootMotion>();
    m_RootMotion = rootMotion != nullptr ? rootMotion->WeakAs<RootMotion>() : Platform::WeakRef<RootMotion>{};
    m_Subscription = animator->state().SubscribeEvent(
        [this](TrackEntry& entry, const Platform::Skeleton2D::Event& event) { OnEvent(entry, event); });
}

// An id of 0 means not subscribed, which makes repeated calls harmless. If the player is already
// gone, only the id is cleared.
void SpineAnimator::Unsubscribe()
{
    if (m_Subscription != 0)
    {
        if (SkeletonPlayer* a = Animator())
        {
            a->state().UnsubscribeEvent(m_Subscription);
        }
        m_Subscription = 0;
    }
}

void SpineAnimator::OnEvent(TrackEntry& entry, const Platform::Skeleton2D::Event& event)
{
    if (m_EventDelegate)
    {
        // The conditional below binds a reference, so the fallback name needs storage that
        // outlives the expression.
        static const std::string k_NoName;
        const std::string& clip = entry.animation != nullptr ? entry.animation->name : k_NoName;
        m_EventDelegate(clip, event.data.name, event.stringValue, event.floatValue, event.intValue);
    }
}

// Negative layers map to track 0, so -1 and 0 select the same entry. The result is null without a
// player or when the state has no current entry there.
TrackEntry* SpineAnimator::Current(int layer) const
{
    const SkeletonPlayer* a = Animator();
    return a != nullptr ? a->state().GetCurrent(std::max(0, layer)) : nullptr;
}

// The answer is whether the player's object has a RootMotion, not a stored setting. A missing or
// expired reference is looked up again and cached, so a component added after initialisation is
// found here. deltaPosition does no lookup of its own and uses whatever reference is cached.
bool SpineAnimator::applyRootMotion() const
{
    const SkeletonPlayer* a = Animator();
    if (a == nullptr)
    {
        return false;
    }
    if (!m_RootMotion)
    {
        RootMotion* rootMotion = a->Object().GetComponent<RootMotion>();
        m_RootMotion =
            rootMotion != nullptr ? rootMotion->WeakAs<RootMotion>() : Platform::WeakRef<RootMotion>{};
    }
    return static_cast<bool>(m_RootMotion);
}

// Adds the root motion still remaining to the player's current position: a player at x = 3 with
// 0.5 remaining reports 3.5.
glm::vec3 SpineAnimator::rootPosition() const
{
    const SkeletonPlayer* a = Animator();
    return a != nullptr ? a->Position() + deltaPosition() : AnimatorBase::rootPosition();
}

glm::quat SpineAnimator::rootRotation() const
{
    const SkeletonPlayer* a = Animator();
    return a != nullptr ? a->Rotation() : AnimatorBase::rootRotation();
}

// Root motion is two-dimensional and read from the default layer only, so z stays 0.
glm::vec3 SpineAnimator::deltaPosition() const
{
    const RootMotion* rootMotion = m_RootMotion.Get();
    if (rootMotion == nullptr)
    {
        return glm::vec3(0.0f);
    }
    const glm::vec2 remaining = rootMotion->GetRemainingRootMotion(k_DefaultLayer);
    m_DeltaPosition = glm::vec3(remaining.x, remaining.y, 0.0f);
    return m_DeltaPosition;
}

float SpineAnimator::speed() const
{
    return isFreezing() ? 0.0f : m_Speed;
}

// While frozen, the requested value is replaced by 0 and not remembered, so a speed change cannot
// restart a frozen player.
void SpineAnimator::SetSpeed(float value)
{
    if (isFreezing())
    {
        value = 0.0f;
    }
    m_Speed = value;
    if (SkeletonPlayer* a = Animator())
    {
        a->SetTimeScale(value);
    }
}

// Only event delivery stops. The player reference stays, so queries and cross-fades still reach
// the player.
void SpineAnimator::Destroy()
{
    m_EventDelegate = nullptr;
    Unsubscribe();
}

// Returns null without a player, but a player without skeleton data yields an info object with an
// empty map. Every non-null animation is offered to the map even when it has no matching events,
// so an empty list means the clip exists without them.
std::unique_ptr<AnimationEventInfo> SpineAnimator::InitAnimationEventsInfo()
{
    const SkeletonPlayer* a = Animator();
    if (a == nullptr)
    {
        return nullptr;
    }
    auto info = std::make_unique<AnimationEventInfo>();
    if (const auto& data = a->skeletonData())
    {
        for (const auto& animation : data->animations)
        {
            if (animation == nullptr)
            {
                continue;
            }
            std::vector<AnimationEventData> events;
            for (const auto& timeline : animation->timelines)
            {
                // An animation's timelines can be of several kinds; the cast yields null for those
                // that hold no events.
                const auto* eventTimeline =
                    dynamic_cast<const Platform::Skeleton2D::EventTimeline*>(timeline.get());
                if (eventTimeline == nullptr)
                {
                    continue;
                }
                for (const auto& event : eventTimeline->events)
                {
                    // Only events with this name are collected; their string value, time and
                    // integer value fill the record. They stay in timeline order and are not
                    // sorted by time across several event timelines.
                    if (event.data.name == k_EventFunctionName)
                    {
                        events.push_back({event.stringValue, event.time, event.intValue});
                    }
                }
            }
            info->animationEventMap.emplace(animation->name, std::move(events)); // the first of a name wins
        }
    }
    info->timeStamp = AnimatorGameTime();
    return info;
}

void SpineAnimator::CrossFadeInFixedTime(std::string_view stateName, float fixedTransitionDuration, int layer,
                                         float, float normalizedTransitionTime)
{
    SkeletonPlayer* a = Animator();
    if (a == nullptr)
    {
        return;
    }
    // The mix values belong to the entry that SetAnimation returns, so they can be set only after
    // the switch; a null entry leaves nothing to configure.
    if (TrackEntry* entry = a->state().SetAnimation(std::max(0, layer), stateName, true))
    {
        entry->mixTime = normalizedTransitionTime;
        entry->mixDuration = fixedTransitionDuration;
    }
}

// The normalized duration is used as a fixed one without scaling: 0.25 becomes a mixDuration of
// 0.25 whatever the clip's length. The offset is passed on but ignored there.
void SpineAnimator::CrossFade(std::string_view stateName, float normalizedTransitionDuration, int layer,
                              float normalizedTimeOffset, float normalizedTransitionTime)
{
    CrossFadeInFixedTime(stateName, normalizedTransitionDuration, layer, normalizedTimeOffset,
                         normalizedTransitionTime);
}

// The view refers to the animation's own name, so copy it if it must outlast the skeleton data.
std::string_view SpineAnimator::GetCurrentAnimationName(int layer) const
{
    const TrackEntry* entry = Current(layer);
    return entry != nullptr && entry->animation != nullptr ? std::string_view(entry->animation->name)
                                                           : std::string_view();
}

// Returns -1 when nothing plays, which keeps that case apart from a clip at time 0. The track time
// is returned as it is, not wrapped to the clip's duration.
float SpineAnimator::GetCurrentAnimTime() const
{
    const TrackEntry* entry = Current(k_DefaultLayer);
    return entry != nullptr && entry->animation != nullptr ? entry->trackTime : -1.0f;
}

float SpineAnimator::GetCurrentAnimTotalTime() const
{
    const TrackEntry* entry = Current(k_DefaultLayer);
    return entry != nullptr && entry->animation != nullptr ? entry->animation->duration : -1.0f;
}

bool SpineAnimator::IsPlayingAnimation(std::string_view aniName, int layer) const
{
    const TrackEntry* entry = Current(layer);
    return entry != nullptr && entry->animation != nullptr && entry->animation->name == aniName;
}

bool SpineAnimator::ContainAnimation(std::string_view animName, int) const
{
    const SkeletonPlayer* a = Animator();
    return a != nullptr && a->skeletonData() != nullptr &&
           a->skeletonData()->FindAnimation(animName) != nullptr;
}

// The weight is stored in the layer's current entry, so it is dropped when the layer is empty and
// is not carried over here to an entry started later.
void SpineAnimator::SetLayerWeight(int layer, float weight)
{
    if (TrackEntry* entry = Current(layer))
    {
        entry->alpha = weight;
    }
}

float SpineAnimator::GetLayerWeight(int layer) const
{
    const TrackEntry* entry = Current(layer);
    return entry != nullptr ? entry->alpha : 0.0f;
}

// m_Speed keeps its value; speed reports 0 because of the flag, while the time scale stops the
// player itself.
void SpineAnimator::Freeze()
{
    SetIsFreezing(true);
    if (SkeletonPlayer* a = Animator())
    {
        a->SetTimeScale(0.0f);
    }
}

void SpineAnimator::UnFreeze()
{
    SetIsFreezing(false);
    if (SkeletonPlayer* a = Animator())
    {
        a->SetTimeScale(1.0f);
    }
}

Platform::Component* SpineAnimator::GetCore() const
{
    return Animator();
}

} // namespace Keldra::ObjectSystem
