/*
 * Plays named animations on numbered tracks and reports the events they pass. Setting an animation
 * puts a new entry in the track's slot, with the replaced entry kept behind it for mixing. Each
 * frame the component scales the delta time and hands it to the playback state, which moves all
 * tracks first and calls the handlers afterwards. Root motion is worked out on request from the
 * current entry's play time.
 */
#include "keldra/platform/animators/Skeleton2D.h"

#include "keldra/platform/animators/ClipEvents.h"
#include "keldra/platform/engine/FrameLoop.h"

#include <algorithm>
#include <cmath>

namespace Keldra::Platform::Skeleton2D
{

const Animation* SkeletonData::FindAnimation(std::string_view name) const
{
    for (const auto& animation : animations)
    {
        if (animation != nullptr && animation->name == name)
        {
            return animation.get();
        }
    }
    return nullptr;
}

// Shares ownership, so an entry set from the result keeps its animation alive after the data is
// replaced.
std::shared_ptr<const Animation> SkeletonData::FindAnimationShared(std::string_view name) const
{
    for (const auto& animation : animations)
    {
        if (animation != nullptr && animation->name == name)
        {
            return animation;
        }
    }
    return nullptr;
}

float TrackEntry::AnimationTime() const
{
    if (animation == nullptr || !(animation->duration > 0.0f))
    {
        return 0.0f;
    }
    if (loop)
    {
        // Track time 2.5 in an animation of 1 second gives 0.5; exactly 1.0 gives 0, the start of
        // the next pass.
        return std::fmod(trackTime, animation->duration);
    }
    return std::min(trackTime, animation->duration);
}

bool TrackEntry::IsComplete() const
{
    return !loop && animation != nullptr && trackTime >= animation->duration;
}

PlaybackState::EventHandlerId PlaybackState::SubscribeEvent(EventHandler handler)
{
    return m_EventHandlers.Add(std::move(handler));
}

void PlaybackState::UnsubscribeEvent(EventHandlerId id)
{
    m_EventHandlers.Remove(id);
}

TrackEntry* PlaybackState::SetAnimation(int track, std::string_view animationName, bool loop)
{
    if (track < 0 || m_Data == nullptr)
    {
        return nullptr;
    }
    std::shared_ptr<const Animation> animation = m_Data->FindAnimationShared(animationName);
    if (animation == nullptr)
    {
        return nullptr;
    }
    if (static_cast<std::size_t>(track) >= m_Tracks.size())
    {
        // Skipped tracks get null slots, which is why readers of the slots check for null.
        m_Tracks.resize(static_cast<std::size_t>(track) + 1);
    }
    auto entry = std::make_shared<TrackEntry>();
    entry->animation = std::move(animation);
    entry->trackIndex = track;
    entry->loop = loop;
    std::shared_ptr<TrackEntry>& slot = m_Tracks[static_cast<std::size_t>(track)];
    if (slot != nullptr)
    {
        // Without this reset, repeated changes would build an ever longer chain of old entries.
        slot->m_MixingFrom.reset(); // one mix at a time: the older one ends here
        entry->m_MixingFrom = std::move(slot);
    }
    slot = std::move(entry);
    // The mix duration starts at 0, so a caller that wants a mix sets it on the returned entry
    // before the next update, which would otherwise drop the old entry.
    return slot.get();
}

TrackEntry* PlaybackState::GetCurrent(int track) const
{
    if (track < 0 || static_cast<std::size_t>(track) >= m_Tracks.size())
    {
        return nullptr;
    }
    return m_Tracks[static_cast<std::size_t>(track)].get();
}

void PlaybackState::ClearTracks()
{
    m_Tracks.clear();
}

// Handlers run after the track loop because they may call SetAnimation, which can resize the track
// vector being iterated.
void PlaybackState::Update(float deltaTime)
{
    m_Pending.clear();
    for (const auto& entry : m_Tracks)
    {
        if (entry == nullptr || entry->animation == nullptr)
        {
            continue;
        }
        const Animation& animation = *entry->animation;
        const float from = entry->trackTime;
        float to = std::max(from + deltaTime, 0.0f);
        if (!entry->loop)
        {
            // From 0.9 with a step of 0.3 and a duration of 1, a non-looping entry stops at 1.0
            // while a looping one goes on to 1.2.
            to = std::min(to, std::max(animation.duration, 0.0f));
        }
        // Moving backwards changes the time but fires no events.
        if (to >= from)
        {
            for (const auto& timeline : animation.timelines)
            {
                if (const auto* events = dynamic_cast<const EventTimeline*>(timeline.get()))
                {
                    Detail::ForEachEventPassed(
                        events->events, [](const Event& e) { return e.time; }, from, to, animation.duration,
                        entry->loop, entry->m_Fresh,
                        [&](const Event& e) {
                            m_Pending.push_back({entry, &e});
                        });
                }
            }
        }
        entry->trackTime = to;
        entry->m_Fresh = false;
        if (entry->m_MixingFrom != nullptr)
        {
            // The outgoing entry keeps moving but fires no events; its time is not clamped here,
            // as AnimationTime limits or wraps it when read.
            entry->m_MixingFrom->trackTime += deltaTime;
            // The absolute value lets a mix finish during backward play too.
            entry->mixTime += std::abs(deltaTime);
            if (entry->mixTime >= entry->mixDuration)
            {
                entry->m_MixingFrom.reset();
            }
        }
    }
    // Handlers may replace entries: the pending ones (and their animations) stay alive meanwhile.
    for (std::size_t i = 0; i < m_Pending.size(); ++i)
    {
        // The copy holds its own reference to the entry, even if a handler causes the pending list
        // to be cleared.
        const PendingEvent pending = m_Pending[i];
        m_EventHandlers.Invoke(*pending.entry, *pending.event);
    }
    m_Pending.clear();
}

void PlaybackState::Emit(TrackEntry& entry, const Event& event)
{
    m_EventHandlers.Invoke(entry, event);
}

void SkeletonPlayer::SetSkeletonData(std::shared_ptr<const SkeletonData> data)
{
    // Entries own their animations, so replacing the data alone would leave the old ones playing.
    m_State.ClearTracks();
    m_State.SetData(std::move(data));
}

void SkeletonPlayer::Update()
{
    // The time scale is left to Advance; applying it here as well would count it twice.
    Advance(static_cast<float>(Service<IFrameLoop>().Time().deltaTime));
}

glm::vec2 RootMotion::GetRemainingRootMotion(int track) const
{
    const SkeletonPlayer* player = Object().GetComponent<SkeletonPlayer>();
    const TrackEntry* entry = player != nullptr ? player->state().GetCurrent(track) : nullptr;
    if (entry == nullptr || entry->animation == nullptr || !(entry->animation->duration > 0.0f))
    {
        return glm::vec2(0.0f);
    }
    for (const auto& timeline : entry->animation->timelines)
    {
        if (const auto* root = dynamic_cast<const RootTranslateTimeline*>(timeline.get()))
        {
            // At 0.5 of 2 seconds, 0.75 is left, so a translation of (4, 0) yields (3, 0). A
            // looping entry reports the rest of its current pass.
            const float left = 1.0f - entry->AnimationTime() / entry->animation->duration;
            return root->translation * left;
        }
    }
    return glm::vec2(0.0f);
}

} // namespace Keldra::Platform::Skeleton2D
