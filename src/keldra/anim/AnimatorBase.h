#pragma once
/// @file AnimatorBase.h
/// @brief The one interface game code drives every animated character through, whatever plays
/// it (crowd instancing, the engine's skeletal animator, the 2D skeletal runtime), and the event
/// and clip description records.
///
/// Each implementation maps the operations onto its back end and answers a fixed default where
/// the back end has no such notion; the base class gives the defaults.
/// Threads: main thread only.

#include "keldra/anim/AnimationInstancing.h"

#include <cstdint>
#include <functional>
#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Keldra::Platform
{
class Component;
}

namespace Keldra::ObjectSystem
{

/// An event of a clip as the game reads it ahead of playback.
struct AnimationEventData
{
    std::string eventName;
    float time = 0.0f; ///< seconds
    std::int32_t intParam = 0;
};

/// Events by clip name, with the game time the record was built at.
struct AnimationEventInfo
{
    std::unordered_map<std::string, std::vector<AnimationEventData>> animationEventMap;
    float timeStamp = 0.0f;
};

struct AnimatorEventInfo
{
    std::unordered_map<std::int32_t, AnimationEventInfo> animatorAnimationEventMap;
};

struct AnimationClipData
{
    float length = 0.0f; ///< seconds
};

/// Clip lengths by clip name.
struct AnimationClipInfo
{
    std::unordered_map<std::string, AnimationClipData> animationClipDataMap;
};

class AnimatorBase
{
public:
    /// The event receiver: (clip name, event name, string, float and int parameter). The views
    /// are valid during the call only.
    using EventDelegate =
        std::function<void(std::string_view aniName, std::string_view functionName,
                           std::string_view stringParam, float floatParam, std::int32_t intParam)>;

    AnimatorBase() = default;
    AnimatorBase(const AnimatorBase&) = delete;
    AnimatorBase& operator=(const AnimatorBase&) = delete;
    virtual ~AnimatorBase() = default;

    // Properties (stored values in the base; `deltaPosition` zero, `deltaRotation` all zero).
    virtual bool applyRootMotion() const { return m_ApplyRootMotion; }
    virtual void SetApplyRootMotion(bool value) { m_ApplyRootMotion = value; }
    virtual glm::vec3 rootPosition() const { return m_RootPosition; }
    virtual void SetRootPosition(const glm::vec3& value) { m_RootPosition = value; }
    virtual glm::quat rootRotation() const { return m_RootRotation; }
    virtual void SetRootRotation(const glm::quat& value) { m_RootRotation = value; }
    virtual glm::vec3 deltaPosition() const { return glm::vec3(0.0f); }
    virtual glm::quat deltaRotation() const { return glm::quat(0.0f, 0.0f, 0.0f, 0.0f); }
    virtual float speed() const { return m_Speed; }
    virtual void SetSpeed(float value) { m_Speed = value; }
    virtual bool isFreezing() const { return m_IsFreezing; }
    virtual void SetIsFreezing(bool value) { m_IsFreezing = value; }

    virtual void Rebind() {}
    virtual void Destroy() {}
    /// The events of every clip; null when the back end has none to tell.
    virtual std::unique_ptr<AnimationEventInfo> InitAnimationEventsInfo() { return nullptr; }
    /// The length of every clip; null when the back end has none to tell.
    virtual std::unique_ptr<AnimationClipInfo> InitAnimationClipsInfo() { return nullptr; }
    virtual void CrossFadeInFixedTime(std::string_view stateName, float fixedTransitionDuration, int layer,
                                      float fixedTimeOffset, float normalizedTransitionTime);
    virtual void CrossFade(std::string_view stateName, float normalizedTransitionDuration, int layer,
                           float normalizedTimeOffset, float normalizedTransitionTime);
    /// The name of the clip playing on `layer` (valid while the back end keeps its clips).
    virtual std::string_view GetCurrentAnimationName(int layer) const;
    virtual float GetCurrentAnimTime() const { return -1.0f; }
    virtual float GetCurrentAnimTotalTime() const { return -1.0f; }
    virtual bool IsPlayingAnimation(std::string_view aniName, int layer) const;
    virtual bool ContainAnimation(std::string_view animName, int layer) const;
    virtual void SetLayerWeight(int layer, float weight);
    virtual float GetLayerWeight(int layer) const;
    virtual float GetCurrentAnimNormalOffsetTime(std::string_view targetAniName, int layer) const;
    virtual void SetParam(std::string_view name, float value);
    virtual void SetParam(std::string_view name, bool value);
    virtual float GetFloat(std::string_view name) const;
    virtual bool GetBool(std::string_view name) const;
    virtual void Freeze() { SetIsFreezing(true); }
    virtual void UnFreeze() { SetIsFreezing(false); }
    /// The wrapped back end, or null.
    virtual Platform::Component* GetCore() const { return nullptr; }
    /// Advances the back end by `time` seconds where it is advanced by hand.
    virtual void Advance(float time);

protected:
    EventDelegate m_EventDelegate;

private:
    bool m_ApplyRootMotion = false;
    glm::vec3 m_RootPosition{0.0f};
    glm::quat m_RootRotation{1.0f, 0.0f, 0.0f, 0.0f};
    float m_Speed = 1.0f;
    bool m_IsFreezing = false;
};

/// Game time (scaled seconds since start-up) from the host's frame loop; 0 without one.
float AnimatorGameTime();

} // namespace Keldra::ObjectSystem
