/*
 * Plays animation clips as states, one current state per layer plus a next one during a cross
 * fade, and derives root motion from the base layer. Everything hangs on the controller: until one
 * is set there are no layers, so the play and fade calls return without effect. Those calls only
 * write play positions; the timed update then moves them, queues the clip events passed over,
 * finishes fades and calls the listeners last, when every layer has moved. A state is an index
 * into the controller's clip list, which all layers share.
 */
#include "keldra/platform/animators/SkeletalAnimator.h"

#include "keldra/platform/animators/ClipEvents.h"
#include "keldra/platform/engine/FrameLoop.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <glm/common.hpp>

namespace Keldra::Platform
{

// Accepts the bare state name or the full path, such as "run" or "Base Layer.run". A short hash of
// 0 means no state, so such an info matches no name.
bool AnimatorStateInfo::IsName(std::string_view name) const
{
    const std::int32_t hash = SkeletalAnimator::StringToHash(name);
    return shortNameHash != 0 && (hash == shortNameHash || hash == fullPathHash);
}

SkeletalAnimator::SkeletalAnimator() = default;
SkeletalAnimator::~SkeletalAnimator() = default;

namespace
{

constexpr std::uint32_t k_HashBasis = 2166136261u;

// One FNV-1a pass that can be resumed: feeding "a" and then "b" gives the same hash as feeding
// "ab". The arithmetic is unsigned, so overflow wraps instead of being undefined.
std::uint32_t HashAppend(std::uint32_t hash, std::string_view text) noexcept
{
    for (const char c : text)
    {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

/// `StringToHash(LayerName(layer) + "." + name)` without building the string.
std::int32_t FullPathHash(int layer, std::string_view name) noexcept
{
    // The pieces hashed here must stay in step with LayerName, or IsName stops matching full
    // paths. Layer 1 with "run" hashes "Layer 1.run".
    std::uint32_t hash = k_HashBasis;
    if (layer == 0)
    {
        hash = HashAppend(hash, "Base Layer");
    }
    else
    {
        char digits[16];
        const auto end = std::to_chars(digits, digits + sizeof digits, layer).ptr;
        hash = HashAppend(HashAppend(hash, "Layer "),
                          std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }
    return static_cast<std::int32_t>(HashAppend(HashAppend(hash, "."), name));
}

} // namespace

std::int32_t SkeletalAnimator::StringToHash(std::string_view name) noexcept
{
    return static_cast<std::int32_t>(HashAppend(k_HashBasis, name));
}

std::string SkeletalAnimator::LayerName(int layer)
{
    return layer == 0 ? std::string("Base Layer") : "Layer " + std::to_string(layer);
}

// Returns null for index -1, for a missing controller and for an empty slot in the list, so
// callers need one check only. The pointer is borrowed from the controller.
const AnimationClip* SkeletalAnimator::Clip(int index) const
{
    if (m_Controller == nullptr || index < 0 ||
        index >= static_cast<int>(m_Controller->animationClips.size()))
    {
        return nullptr;
    }
    return m_Controller->animationClips[static_cast<std::size_t>(index)].get();
}

// The first clip with the name wins when several share it; -1 means no such state.
int SkeletalAnimator::FindState(std::string_view name) const
{
    if (m_Controller == nullptr)
    {
        return -1;
    }
    const auto& clips = m_Controller->animationClips;
    for (std::size_t i = 0; i < clips.size(); ++i)
    {
        if (clips[i] != nullptr && clips[i]->name == name)
        {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The changing calls treat a negative layer as the base layer, while the const overload below
// answers null for it. Play with layer -1 thus acts on layer 0, but GetCurrentStateInfo(-1) is
// empty.
SkeletalAnimator::Layer* SkeletalAnimator::LayerAt(int layer)
{
    if (layer < 0)
    {
        layer = 0;
    }
    return layer < layerCount() ? &m_Layers[static_cast<std::size_t>(layer)] : nullptr;
}

const SkeletalAnimator::Layer* SkeletalAnimator::LayerAt(int layer) const
{
    return layer >= 0 && layer < layerCount() ? &m_Layers[static_cast<std::size_t>(layer)] : nullptr;
}

void SkeletalAnimator::SetController(std::shared_ptr<const AnimatorController> controller)
{
    m_Controller = std::move(controller);
    m_Layers.clear();
    // Queued events hold raw pointers into the old controller's clips, so they go with it. This
    // also ends a dispatch loop that is running in Update.
    m_Pending.clear();
    if (m_Controller == nullptr)
    {
        return;
    }
    int initial = m_Controller->defaultState.empty() ? -1 : FindState(m_Controller->defaultState);
    // Falls back to the first non-null clip when the default state is unnamed or not found; with
    // no clip at all the layers start at -1, which plays nothing.
    for (std::size_t i = 0; initial < 0 && i < m_Controller->animationClips.size(); ++i)
    {
        if (m_Controller->animationClips[i] != nullptr)
        {
            initial = static_cast<int>(i);
        }
    }
    m_Layers.resize(static_cast<std::size_t>(std::max(m_Controller->layerCount, 0)));
    for (std::size_t i = 0; i < m_Layers.size(); ++i)
    {
        m_Layers[i].weight = i == 0 ? 1.0f : 0.0f;
        m_Layers[i].current = {initial, 0.0f, initial >= 0};
    }
}

// The base layer keeps its weight of 1. Update does not read weights, so a layer at weight 0 still
// advances and queues its events.
void SkeletalAnimator::SetLayerWeight(int layer, float weight)
{
    if (layer > 0 && layer < layerCount())
    {
        m_Layers[static_cast<std::size_t>(layer)].weight = weight;
    }
}

float SkeletalAnimator::GetLayerWeight(int layer) const
{
    const Layer* l = LayerAt(layer);
    return l != nullptr ? l->weight : 0.0f;
}

bool SkeletalAnimator::HasState(int layer, std::int32_t stateHash) const
{
    if (LayerAt(layer) == nullptr)
    {
        return false;
    }
    // The controller needs no null check here, since layers exist only while one is set. Only
    // short name hashes are compared, not full path hashes.
    for (const auto& clip : m_Controller->animationClips)
    {
        if (clip != nullptr && StringToHash(clip->name) == stateHash)
        {
            return true;
        }
    }
    return false;
}

void SkeletalAnimator::Begin(Layer& layer, int clip, float time, float duration, float transitionTime)
{
    time = std::max(time, 0.0f);
    // A zero, negative or NaN duration cuts straight to the clip. This keeps transitionDuration
    // above zero during every transition, which the divisions in Update and GetTransitionInfo rely
    // on.
    if (!(duration > 0.0f))
    {
        layer.current = {clip, time, true};
        layer.next = {};
        layer.inTransition = false;
        layer.transitionDuration = 0.0f;
        layer.transitionTime = 0.0f;
        return;
    }
    // A fade begun during another replaces the incoming state and restarts the blend, while the
    // current state plays on.
    layer.next = {clip, time, true};
    layer.inTransition = true;
    layer.transitionDuration = duration;
    // The start point is a fraction of the fade: 0.25 of a 0.5 s fade starts it 0.125 s in.
    layer.transitionTime = std::clamp(transitionTime, 0.0f, 1.0f) * duration;
}

void SkeletalAnimator::Play(std::string_view stateName, int layer, float normalizedTime)
{
    Layer* l = LayerAt(layer);
    const int clip = FindState(stateName);
    if (l == nullptr || clip < 0)
    {
        return;
    }
    // Time is given as a fraction of the clip: 0.5 in a 2 s clip starts at 1 s. Playing the state
    // that already runs restarts it.
    Begin(*l, clip, normalizedTime * Clip(clip)->length, 0.0f, 0.0f);
}

void SkeletalAnimator::CrossFadeInFixedTime(std::string_view stateName, float fixedTransitionDuration,
                                            int layer, float fixedTimeOffset, float normalizedTransitionTime)
{
    Layer* l = LayerAt(layer);
    const int clip = FindState(stateName);
    if (l == nullptr || clip < 0)
    {
        return;
    }
    // Offset and duration are in seconds here, but the transition time is still a fraction of the
    // fade.
    Begin(*l, clip, fixedTimeOffset, fixedTransitionDuration, normalizedTransitionTime);
}

void SkeletalAnimator::CrossFade(std::string_view stateName, float normalizedTransitionDuration, int layer,
                                 float normalizedTimeOffset, float normalizedTransitionTime)
{
    Layer* l = LayerAt(layer);
    const int clip = FindState(stateName);
    if (l == nullptr || clip < 0)
    {
        return;
    }
    // The fade length is a fraction of the outgoing clip, the offset a fraction of the incoming
    // one. Leaving a 2 s clip with 0.25 fades for 0.5 s; with no current clip the length is 0 and
    // the change is a cut.
    const AnimationClip* from = Clip(l->current.clip);
    const float fromLength = from != nullptr ? from->length : 0.0f;
    Begin(*l, clip, normalizedTimeOffset * Clip(clip)->length, normalizedTransitionDuration * fromLength,
          normalizedTransitionTime);
}

AnimatorStateInfo SkeletalAnimator::StateInfo(int layer, const StatePlay& play) const
{
    const AnimationClip* clip = Clip(play.clip);
    if (clip == nullptr)
    {
        return {};
    }
    AnimatorStateInfo info;
    info.length = clip->length;
    info.loop = clip->loop;
    // Not wrapped for loops: 3 s into a 2 s clip gives 1.5, one full pass and a half. A clip
    // without length counts as finished.
    info.normalizedTime = clip->length > 0.0f ? play.time / clip->length : 1.0f;
    info.shortNameHash = StringToHash(clip->name);
    info.fullPathHash = FullPathHash(layer, clip->name);
    return info;
}

AnimatorStateInfo SkeletalAnimator::GetCurrentStateInfo(int layer) const
{
    const Layer* l = LayerAt(layer);
    return l != nullptr ? StateInfo(layer, l->current) : AnimatorStateInfo{};
}

AnimatorStateInfo SkeletalAnimator::GetNextStateInfo(int layer) const
{
    const Layer* l = LayerAt(layer);
    return l != nullptr && l->inTransition ? StateInfo(layer, l->next) : AnimatorStateInfo{};
}

bool SkeletalAnimator::IsInTransition(int layer) const
{
    const Layer* l = LayerAt(layer);
    return l != nullptr && l->inTransition;
}

AnimatorTransitionInfo SkeletalAnimator::GetTransitionInfo(int layer) const
{
    const Layer* l = LayerAt(layer);
    if (l == nullptr || !l->inTransition)
    {
        return {};
    }
    return {l->transitionDuration, std::min(l->transitionTime / l->transitionDuration, 1.0f)};
}

std::size_t SkeletalAnimator::GetCurrentClipInfoCount(int layer) const
{
    const Layer* l = LayerAt(layer);
    // The incoming clip of a fade is not counted, in line with GetCurrentClipInfo.
    return l != nullptr && Clip(l->current.clip) != nullptr ? 1 : 0;
}

void SkeletalAnimator::GetCurrentClipInfo(int layer, std::vector<AnimatorClipInfo>& out) const
{
    out.clear();
    const Layer* l = LayerAt(layer);
    if (l != nullptr)
    {
        if (const AnimationClip* clip = Clip(l->current.clip))
        {
            out.push_back({clip, 1.0f});
        }
    }
}

void SkeletalAnimator::Advance(StatePlay& play, float delta)
{
    const AnimationClip* clip = Clip(play.clip);
    if (clip == nullptr)
    {
        return;
    }
    const float from = play.time;
    // Negative speed plays backwards but stops at 0, even for a looping clip.
    float to = std::max(from + delta, 0.0f);
    if (!clip->loop)
    {
        to = std::min(to, clip->length);
    }
    // Events fire only going forward. In a looping 1 s clip, moving from 0.8 to 1.2 queues events
    // at 0.9 and 0.1 but not one at 0.5.
    if (to >= from)
    {
        Detail::ForEachEventPassed(
            clip->events, [](const ClipEvent& e) { return e.time; }, from, to, clip->length, clip->loop,
            play.fresh,
            [&](const ClipEvent& e) {
                m_Pending.push_back({clip, &e});
            });
    }
    play.time = to;
    // From now on an event exactly at the start of a step is left out, because the previous step
    // already reported it.
    play.fresh = false;
}

void SkeletalAnimator::Update(float deltaTime)
{
    if (m_Controller == nullptr)
    {
        return;
    }
    const float delta = deltaTime * m_Speed;
    m_Pending.clear();
    for (std::size_t i = 0; i < m_Layers.size(); ++i)
    {
        Layer& layer = m_Layers[i];
        glm::vec3 velocity{0.0f};
        if (const AnimationClip* clip = Clip(layer.current.clip))
        {
            velocity = clip->rootVelocity;
        }
        Advance(layer.current, delta);
        if (layer.inTransition)
        {
            Advance(layer.next, delta);
            // The fade moves forward even when the clips play backwards, so it still ends at
            // negative speed.
            layer.transitionTime += std::abs(delta);
            const float w = std::min(layer.transitionTime / layer.transitionDuration, 1.0f);
            if (const AnimationClip* next = Clip(layer.next.clip))
            {
                velocity = glm::mix(velocity, next->rootVelocity, w);
            }
            if (w >= 1.0f)
            {
                // The next state was advanced above before it takes over, so its time carries on
                // and its starting event is not queued twice.
                layer.current = layer.next;
                layer.next = {};
                layer.inTransition = false;
                layer.transitionDuration = 0.0f;
                layer.transitionTime = 0.0f;
            }
        }
        if (i == 0)
        {
            // Only the base layer moves the root. The position is accumulated even when root
            // motion is not applied to the object.
            m_DeltaPosition = m_RootRotation * (velocity * delta);
            m_RootPosition += m_DeltaPosition;
            if (m_ApplyRootMotion)
            {
                Object().SetPosition(Object().Position() + m_DeltaPosition);
            }
        }
    }
    if (m_Pending.empty())
    {
        return;
    }
    // Listeners may change the animator (even its controller): the clips stay alive meanwhile.
    const std::shared_ptr<const AnimatorController> keep = m_Controller;
    const std::size_t count = m_Pending.size();
    // The size is checked again on each turn because a listener may call SetController, which
    // empties the queue and drops the remaining events.
    for (std::size_t i = 0; i < count && i < m_Pending.size(); ++i)
    {
        // Copied, since a listener that changes the queue would leave a reference dangling.
        const PendingEvent pending = m_Pending[i];
        m_Listeners.Invoke(*pending.clip, *pending.event);
    }
}

void SkeletalAnimator::Update()
{
    // This mode freezes time, events and root motion together. The overload taking a delta ignores
    // the culling mode.
    if (m_CullingMode == AnimatorCullingMode::CullCompletely)
    {
        return;
    }
    Update(static_cast<float>(Service<IFrameLoop>().Time().deltaTime));
}

// Parameters are only stored and read back; they start no state change here. An unset float reads
// as 0 and an unset bool as false.
void SkeletalAnimator::SetFloat(std::string_view name, float value)
{
    if (auto it = m_Floats.find(name); it != m_Floats.end())
    {
        it->second = value;
        return;
    }
    m_Floats.emplace(std::string(name), value);
}

void SkeletalAnimator::SetBool(std::string_view name, bool value)
{
    if (auto it = m_Bools.find(name); it != m_Bools.end())
    {
        it->second = value;
        return;
    }
    m_Bools.emplace(std::string(name), value);
}

float SkeletalAnimator::GetFloat(std::string_view name) const
{
    auto it = m_Floats.find(name);
    return it != m_Floats.end() ? it->second : 0.0f;
}

bool SkeletalAnimator::GetBool(std::string_view name) const
{
    auto it = m_Bools.find(name);
    return it != m_Bools.end() && it->second;
}

SkeletalAnimator::EventListenerId SkeletalAnimator::AddEventListener(EventListener listener)
{
    // Each event is a separate Invoke, so a listener added while one event is handled already
    // receives the next event of the same Update.
    return m_Listeners.Add(std::move(listener));
}

void SkeletalAnimator::RemoveEventListener(EventListenerId id)
{
    m_Listeners.Remove(id);
}

} // namespace Keldra::Platform
