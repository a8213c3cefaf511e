#pragma once
/// @file Skeleton2D.h
/// @brief The 2D skeletal-animation runtime: skeleton data with animations and their timelines,
/// a playback state of tracks, the skeleton component that advances it, and root motion.
///
/// A stand-in with simple real behaviour and no poses: a track plays one entry; its track time
/// advances by dt x the component's time scale; a looping entry wraps (its track time counts on),
/// a non-looping one stops at the animation's end; an entry set over another mixes from it for
/// its mix duration; the events of an animation's event timelines fire when play time passes
/// their time (once per pass).
///
/// Threads: main thread only.

#include "keldra/platform/animators/CallbackList.h"
#include "keldra/platform/scene/Scene.h"

#include <cstdint>
#include <functional>
#include <glm/gtc/quaternion.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Keldra::Platform::Skeleton2D
{

/// The definition an event refers to.
struct EventData
{
    std::string name;
};

/// An event of an event timeline.
struct Event
{
    EventData data;
    float time = 0.0f; ///< seconds into the animation
    std::int32_t intValue = 0;
    float floatValue = 0.0f;
    std::string stringValue;
};

/// A timeline of an animation.
class Timeline
{
public:
    virtual ~Timeline() = default;
};

/// Events at their times.
class EventTimeline final : public Timeline
{
public:
    explicit EventTimeline(std::vector<Event> events) : events(std::move(events)) {}
    std::vector<Event> events;
};

/// The root bone's translation over the whole animation, spread evenly over its duration.
class RootTranslateTimeline final : public Timeline
{
public:
    explicit RootTranslateTimeline(glm::vec2 translation) : translation(translation) {}
    glm::vec2 translation;
};

struct Animation
{
    std::string name;
    float duration = 0.0f; ///< seconds
    std::vector<std::shared_ptr<const Timeline>> timelines;
};

struct SkeletonData
{
    std::vector<std::shared_ptr<const Animation>> animations;
    /// The first animation of that name, or null.
    const Animation* FindAnimation(std::string_view name) const;
    std::shared_ptr<const Animation> FindAnimationShared(std::string_view name) const;
};

/// One animation playing on a track.
class TrackEntry
{
public:
    std::shared_ptr<const Animation> animation; ///< null for an empty entry
    int trackIndex = 0;
    bool loop = false;
    float trackTime = 0.0f;   ///< seconds played (counts on past the end while looping)
    float alpha = 1.0f;       ///< weight of this entry over the tracks below it
    float mixTime = 0.0f;     ///< seconds into the mix from the entry it replaced
    float mixDuration = 0.0f; ///< seconds the mix lasts

    /// The entry this one mixes from, or null (the mix is over or there was none).
    const TrackEntry* MixingFrom() const { return m_MixingFrom.get(); }
    /// Play time within the animation: wrapped while looping, at most the duration otherwise.
    float AnimationTime() const;
    /// A non-looping entry that reached its end.
    bool IsComplete() const;

private:
    friend class PlaybackState;
    std::shared_ptr<TrackEntry> m_MixingFrom;
    bool m_Fresh = true; ///< not advanced yet: events at time 0 fire
};

/// The tracks of a skeleton and their entries.
class PlaybackState
{
public:
    using EventHandler = std::function<void(TrackEntry& entry, const Event& event)>;
    using EventHandlerId = CallbackList<TrackEntry&, const Event&>::Id;

    PlaybackState() = default;
    PlaybackState(const PlaybackState&) = delete;
    PlaybackState& operator=(const PlaybackState&) = delete;

    /// The animations entries are set from (`SetAnimation` finds names in it).
    void SetData(std::shared_ptr<const SkeletonData> data) { m_Data = std::move(data); }
    const std::shared_ptr<const SkeletonData>& Data() const { return m_Data; }

    /// The event notification; handlers may set animations and (un)subscribe while called.
    EventHandlerId SubscribeEvent(EventHandler handler);
    void UnsubscribeEvent(EventHandlerId id);
    std::size_t EventHandlerCount() const { return m_EventHandlers.Count(); }

    /// A new entry of the named animation on `track` (0 or more), replacing the current one, which
    /// the new entry mixes from. Null, and nothing changes, for an unknown name or a negative
    /// track. The entry stays valid while it is a current entry.
    TrackEntry* SetAnimation(int track, std::string_view animationName, bool loop);
    /// The current entry of `track`, or null.
    TrackEntry* GetCurrent(int track) const;
    /// Removes every entry.
    void ClearTracks();

    /// Advances every track by `deltaTime` seconds, then fires the events passed over.
    void Update(float deltaTime);

    /// Test hook: delivers `event` for `entry` as an event timeline would.
    void Emit(TrackEntry& entry, const Event& event);

private:
    struct PendingEvent
    {
        std::shared_ptr<TrackEntry> entry;
        const Event* event;
    };

    std::shared_ptr<const SkeletonData> m_Data;
    std::vector<std::shared_ptr<TrackEntry>> m_Tracks;
    CallbackList<TrackEntry&, const Event&> m_EventHandlers;
    std::vector<PendingEvent> m_Pending;
};

/// The skeleton component of a 2D character: its data and playback state, advanced each frame by
/// the scaled delta time x `timeScale`.
class SkeletonPlayer : public Component
{
public:
    SkeletonPlayer() = default;
    explicit SkeletonPlayer(std::shared_ptr<const SkeletonData> data) { SetSkeletonData(std::move(data)); }

    PlaybackState& state() { return m_State; }
    const PlaybackState& state() const { return m_State; }
    const std::shared_ptr<const SkeletonData>& skeletonData() const { return m_State.Data(); }
    /// Sets the data and clears the tracks.
    void SetSkeletonData(std::shared_ptr<const SkeletonData> data);

    float timeScale() const { return m_TimeScale; }
    void SetTimeScale(float scale) { m_TimeScale = scale; }

    /// The owner's world position and rotation.
    glm::vec3 Position() const { return Object().Position(); }
    glm::quat Rotation() const { return Object().Rotation(); }

    /// Advances the state by `deltaTime` x `timeScale` (what each frame does).
    void Advance(float deltaTime) { m_State.Update(deltaTime * m_TimeScale); }

protected:
    void Update() override;

private:
    PlaybackState m_State;
    float m_TimeScale = 1.0f;
};

/// Root motion of the skeleton on the same object: the root bone's translation that the current
/// animation of a track has yet to play.
class RootMotion : public Component
{
public:
    /// The translation of the current entry's animation on `track` from its play time to its end
    /// (zero without entry, animation, root translation or skeleton).
    glm::vec2 GetRemainingRootMotion(int track = 0) const;
};

} // namespace Keldra::Platform::Skeleton2D
