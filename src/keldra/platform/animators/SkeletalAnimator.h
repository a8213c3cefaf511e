#pragma once
/// @file SkeletalAnimator.h
/// @brief The engine's skeletal animator component: a character animated by the engine itself.
///
/// A stand-in with simple real behaviour and no poses: the states of a layer are the clips of its
/// controller (a state is named after its clip); play time advances by dt x `speed`; a looping
/// state wraps, a non-looping one stops at its end (normalised time 1); a cross-fade plays the
/// next state beside the current one for its duration, then the next state becomes the current
/// one; clip events fire when play time passes their time (once per pass, also for the next state
/// of a cross-fade); the root moves by the current clip's root velocity.
///
/// Threads: main thread only.

#include "keldra/platform/animators/CallbackList.h"
#include "keldra/platform/scene/Scene.h"

#include <cstdint>
#include <functional>
#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Keldra::Platform
{

/// An event of a clip: at `time` seconds the engine calls `functionName` with the parameters.
struct ClipEvent
{
    float time = 0.0f;
    std::string functionName;
    std::string stringParameter;
    float floatParameter = 0.0f;
    std::int32_t intParameter = 0;
};

/// A clip of the engine animator.
struct AnimationClip
{
    std::string name;
    float length = 0.0f; ///< seconds
    bool loop = false;
    std::vector<ClipEvent> events;
    glm::vec3 rootVelocity{0.0f}; ///< root motion, units per second of play time
};

/// The states of an animator: every clip is a state on every layer. Entries of
/// `animationClips` may be null (a clip that failed to load); they are no states.
struct AnimatorController
{
    std::vector<std::shared_ptr<const AnimationClip>> animationClips;
    int layerCount = 1;
    std::string defaultState; ///< state every layer starts in; empty: the first clip
};

enum class AnimatorCullingMode
{
    AlwaysAnimate,
    CullCompletely, ///< not animated while unseen (headless: never seen, so not advanced per frame)
};

/// A state as the animator reports it.
struct AnimatorStateInfo
{
    float normalizedTime = 0.0f; ///< play time / length; counts on past 1 for a looping state
    float length = 0.0f;
    bool loop = false;
    std::int32_t shortNameHash = 0; ///< `StringToHash` of the state's name
    std::int32_t fullPathHash = 0;  ///< `StringToHash` of "<layer name>.<state name>"
    /// True when `name` is the state's name or its full path.
    bool IsName(std::string_view name) const;
};

/// A cross-fade under way: its duration in seconds and how far it is (0..1).
struct AnimatorTransitionInfo
{
    float duration = 0.0f;
    float normalizedTime = 0.0f;
};

/// A clip the current state of a layer plays, with its weight.
struct AnimatorClipInfo
{
    const AnimationClip* clip = nullptr;
    float weight = 0.0f;
};

/// The engine animator on a character's object. Crowd instancing disables it (`SetEnabled(false)`)
/// when it draws the character itself. While enabled (and not culled completely) it advances by
/// each frame's scaled delta time; `Update(dt)` advances it by hand.
class SkeletalAnimator : public Component
{
public:
    using EventListener = std::function<void(const AnimationClip& clip, const ClipEvent& event)>;
    using EventListenerId = CallbackList<const AnimationClip&, const ClipEvent&>::Id;

    SkeletalAnimator();
    ~SkeletalAnimator() override;

    /// The engine's name hash of state and parameter names (FNV-1a over the UTF-8 bytes).
    static std::int32_t StringToHash(std::string_view name) noexcept;
    /// The name of layer `layer` in full paths: "Base Layer", then "Layer 1", "Layer 2", ...
    static std::string LayerName(int layer);

    // --- controller and layers -----------------------------------------------------------------

    const std::shared_ptr<const AnimatorController>& controller() const { return m_Controller; }
    /// Sets the states; every layer enters the default state at time 0, weights are reset
    /// (base layer 1, others 0) and parameters kept.
    void SetController(std::shared_ptr<const AnimatorController> controller);
    /// The controller's layer count; 0 without controller.
    int layerCount() const { return static_cast<int>(m_Layers.size()); }
    /// Layers other than the base layer; the base layer's weight is always 1.
    void SetLayerWeight(int layer, float weight);
    /// 0 for a layer that does not exist.
    float GetLayerWeight(int layer) const;
    bool HasState(int layer, std::int32_t stateHash) const;

    // --- playback -------------------------------------------------------------------------------

    /// Switches `layer` (negative: the base layer) to the state at once, at `normalizedTime`.
    /// An unknown state or layer changes nothing.
    void Play(std::string_view stateName, int layer = -1, float normalizedTime = 0.0f);
    /// Cross-fades `layer` (negative: the base layer) to the state over `fixedTransitionDuration`
    /// seconds; the state starts at `fixedTimeOffset` seconds and the cross-fade at
    /// `normalizedTransitionTime` (0..1) of its duration. A duration of 0 switches at once. A
    /// cross-fade under way is replaced. An unknown state or layer changes nothing.
    void CrossFadeInFixedTime(std::string_view stateName, float fixedTransitionDuration, int layer = -1,
                              float fixedTimeOffset = 0.0f, float normalizedTransitionTime = 0.0f);
    /// As `CrossFadeInFixedTime`, with the duration in lengths of the current state and the
    /// offset in lengths of the new state.
    void CrossFade(std::string_view stateName, float normalizedTransitionDuration, int layer = -1,
                   float normalizedTimeOffset = 0.0f, float normalizedTransitionTime = 0.0f);

    /// The state a layer is in (all zero without one).
    AnimatorStateInfo GetCurrentStateInfo(int layer) const;
    /// The state a layer cross-fades to (all zero when it is not in transition).
    AnimatorStateInfo GetNextStateInfo(int layer) const;
    bool IsInTransition(int layer) const;
    /// The layer's cross-fade (all zero when it is not in transition).
    AnimatorTransitionInfo GetTransitionInfo(int layer) const;
    /// The clips of the layer's current state (one, with weight 1; none without a state).
    std::size_t GetCurrentClipInfoCount(int layer) const;
    /// Fills `out` with the clips of the layer's current state (`out` keeps its capacity).
    void GetCurrentClipInfo(int layer, std::vector<AnimatorClipInfo>& out) const;

    /// Advances every layer by `deltaTime` x `speed` seconds, then fires the events passed over.
    void Update(float deltaTime);

    // --- speed, culling, root motion ------------------------------------------------------------

    float speed() const { return m_Speed; }
    void SetSpeed(float speed) { m_Speed = speed; }
    AnimatorCullingMode cullingMode() const { return m_CullingMode; }
    void SetCullingMode(AnimatorCullingMode mode) { m_CullingMode = mode; }

    bool applyRootMotion() const { return m_ApplyRootMotion; }
    /// With root motion applied, each advance moves the object by `deltaPosition` too.
    void SetApplyRootMotion(bool apply) { m_ApplyRootMotion = apply; }
    const glm::vec3& rootPosition() const { return m_RootPosition; }
    void SetRootPosition(const glm::vec3& position) { m_RootPosition = position; }
    const glm::quat& rootRotation() const { return m_RootRotation; }
    void SetRootRotation(const glm::quat& rotation) { m_RootRotation = rotation; }
    /// Root motion of the last advance (blended towards the next state during a cross-fade).
    const glm::vec3& deltaPosition() const { return m_DeltaPosition; }
    const glm::quat& deltaRotation() const { return m_DeltaRotation; }

    // --- parameters -----------------------------------------------------------------------------

    void SetFloat(std::string_view name, float value);
    void SetBool(std::string_view name, bool value);
    /// 0 / false for a parameter never set.
    float GetFloat(std::string_view name) const;
    bool GetBool(std::string_view name) const;

    // --- events ---------------------------------------------------------------------------------

    /// The engine's event delivery to the character's scripts: called for every event fired.
    EventListenerId AddEventListener(EventListener listener);
    void RemoveEventListener(EventListenerId id);

protected:
    /// The frame's advance by the scaled delta time (not while culled completely).
    void Update() override;

private:
    struct StatePlay
    {
        int clip = -1;      ///< index into the controller's clips, -1 none
        float time = 0.0f;  ///< play time in seconds (a looping state counts on past its length)
        bool fresh = false; ///< not advanced since it began: events at its start time fire
    };
    struct Layer
    {
        StatePlay current;
        StatePlay next;
        bool inTransition = false;
        float transitionDuration = 0.0f;
        float transitionTime = 0.0f;
        float weight = 0.0f;
    };
    struct PendingEvent
    {
        const AnimationClip* clip;
        const ClipEvent* event;
    };

    const AnimationClip* Clip(int index) const;
    int FindState(std::string_view name) const;
    Layer* LayerAt(int layer);
    const Layer* LayerAt(int layer) const;
    AnimatorStateInfo StateInfo(int layer, const StatePlay& play) const;
    void Advance(StatePlay& play, float delta);
    void Begin(Layer& layer, int clip, float time, float duration, float transitionTime);

    std::shared_ptr<const AnimatorController> m_Controller;
    std::vector<Layer> m_Layers;
    std::map<std::string, float, std::less<>> m_Floats;
    std::map<std::string, bool, std::less<>> m_Bools;
    CallbackList<const AnimationClip&, const ClipEvent&> m_Listeners;
    std::vector<PendingEvent> m_Pending;
    float m_Speed = 1.0f;
    AnimatorCullingMode m_CullingMode = AnimatorCullingMode::AlwaysAnimate;
    bool m_ApplyRootMotion = false;
    glm::vec3 m_RootPosition{0.0f};
    glm::quat m_RootRotation{1.0f, 0.0f, 0.0f, 0.0f};
    glm::vec3 m_DeltaPosition{0.0f};
    glm::quat m_DeltaRotation{1.0f, 0.0f, 0.0f, 0.0f};
};

} // namespace Keldra::Platform
