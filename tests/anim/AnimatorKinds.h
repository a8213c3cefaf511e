#pragma once
// The animator kinds of the shared behaviour table: each builds its back end with the same clips
// and says what its wrapper answers where the kinds differ.
//
//   idle    looping, 1 s
//   attack  once, 0.5 s, event "hit" at 0.2 s ("h", 1.5, 7)
//   run     looping, 0.8 s, root motion 2 units per second (z for 3D back ends, y for 2D)

#include "keldra/anim/AnimatorBase.h"
#include "keldra/anim/SpineAnimator.h"
#include "keldra/anim/VeyraAnimator.h"
#include "keldra/platform/animators/SkeletalAnimator.h"
#include "keldra/platform/animators/Skeleton2D.h"
#include "keldra/platform/scene/Scene.h"

#include <cmath>
#include <glm/gtc/quaternion.hpp>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace Keldra::ObjectSystem::AnimatorTesting
{

/// One call of the event receiver.
struct ReceivedEvent
{
    std::string aniName;
    std::string functionName;
    std::string stringParam;
    float floatParam;
    std::int32_t intParam;
    bool operator==(const ReceivedEvent&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const ReceivedEvent& e)
    {
        return out << "(" << e.aniName << ", " << e.functionName << ", " << e.stringParam << ", "
                   << e.floatParam << ", " << e.intParam << ")";
    }
};

inline AnimatorBase::EventDelegate Recorder(std::vector<ReceivedEvent>& calls)
{
    return [&calls](std::string_view a, std::string_view f, std::string_view s, float x, std::int32_t i) {
        calls.push_back({std::string(a), std::string(f), std::string(s), x, i});
    };
}

/// What a wrapper without back end answers, where the kinds differ.
struct NullAnswers
{
    bool freezeSetsFreezing;
    float layerWeight0;
    float layerWeight1;
    bool containsAnything;
    glm::quat deltaRotation;
    float speedAfterSet2; ///< `speed` after `SetSpeed(2)`
};

/// What a wrapper over a back end answers, where the kinds differ.
struct LiveAnswers
{
    bool namesClips;                ///< `GetCurrentAnimationName` names the playing clip
    float idleTimeAfter1_25;        ///< `GetCurrentAnimTime` 1.25 s into idle
    float idleTotalTime;            ///< `GetCurrentAnimTotalTime` in idle
    bool frozenWrapperFlag;         ///< `isFreezing` after `Freeze`
    float speedAfterUnfreeze;       ///< `speed` after speed 2, `Freeze`, `UnFreeze`
    float backEndRateAfterUnfreeze; ///< play seconds per second then
    bool eventsReachReceiver;       ///< the back end's clip events reach the wrapper's receiver
    glm::vec3 deltaPositionRun;     ///< `deltaPosition` after one 0.05 s step of run with root motion
};

// --- engine animator --------------------------------------------------------------------------

struct VeyraKind
{
    static constexpr const char* k_Name = "Veyra";
    static constexpr NullAnswers k_Null{false, 1.0f, 0.0f, false, glm::quat(0.0f, 0.0f, 0.0f, 0.0f), 1.0f};
    static constexpr LiveAnswers k_Live{true, 0.25f, 1.0f,  true,
                                        2.0f, 2.0f,  false, glm::vec3(0.0f, 0.0f, 0.1f)};

    static std::unique_ptr<AnimatorBase> MakeNull(AnimatorBase::EventDelegate)
    {
        auto animator = std::make_unique<VeyraAnimator>();
        animator->InitAnimator(nullptr);
        return animator;
    }

    class Rig
    {
    public:
        Rig(Platform::SceneObject& hero, AnimatorBase::EventDelegate)
        {
            auto idle = std::make_shared<Platform::AnimationClip>();
            *idle = {"idle", 1.0f, true, {}, glm::vec3(0.0f)};
            auto attack = std::make_shared<Platform::AnimationClip>();
            *attack = {"attack", 0.5f, false, {{0.2f, "hit", "h", 1.5f, 7}}, glm::vec3(0.0f)};
            auto run = std::make_shared<Platform::AnimationClip>();
            *run = {"run", 0.8f, true, {}, glm::vec3(0.0f, 0.0f, 2.0f)};
            auto controller = std::make_shared<Platform::AnimatorController>();
            controller->animationClips = {idle, attack, run};
            controller->layerCount = 2;
            m_Engine = &hero.AddComponent<Platform::SkeletalAnimator>();
            m_Engine->SetController(controller);
            m_Engine->SetEnabled(false); // advanced by hand
            m_Engine->AddEventListener([this](const Platform::AnimationClip&, const Platform::ClipEvent&)
                                       { ++engineEvents; });
            m_Animator.InitAnimator(m_Engine);
        }
        AnimatorBase& Animator() { return m_Animator; }
        void Step(float dt) { m_Engine->Update(dt); }
        /// Seconds into the current state (the next one while cross-fading).
        float PlayTime() const
        {
            const auto info = m_Engine->IsInTransition(0) ? m_Engine->GetNextStateInfo(0)
                                                          : m_Engine->GetCurrentStateInfo(0);
            return info.normalizedTime * info.length;
        }
        float BlendProgress() const
        {
            return m_Engine->IsInTransition(0) ? m_Engine->GetTransitionInfo(0).normalizedTime : 1.0f;
        }
        int engineEvents = 0;

    private:
        Platform::SkeletalAnimator* m_Engine = nullptr;
        VeyraAnimator m_Animator;
    };
};

// --- 2D skeletal runtime ----------------------------------------------------------------------

struct SpineKind
{
    static constexpr const char* k_Name = "Spine";
    static constexpr NullAnswers k_Null{true, 0.0f, 0.0f, false, glm::quat(1.0f, 0.0f, 0.0f, 0.0f), 2.0f};
    // Root motion here is what the track has yet to play: 0.75 s of 0.8 s at 2 units per second.
    static constexpr LiveAnswers k_Live{true, 1.25f, 1.0f, true,
                                        2.0f, 1.0f,  true, glm::vec3(0.0f, 1.5f, 0.0f)};

    static std::unique_ptr<AnimatorBase> MakeNull(AnimatorBase::EventDelegate receiver)
    {
        auto animator = std::make_unique<SpineAnimator>();
        animator->InitSpineAnimator(nullptr, std::move(receiver));
        return animator;
    }

    class Rig
    {
    public:
        Rig(Platform::SceneObject& hero, AnimatorBase::EventDelegate receiver)
        {
            namespace S = Platform::Skeleton2D;
            auto idle = std::make_shared<S::Animation>();
            *idle = {"idle", 1.0f, {}};
            auto attack = std::make_shared<S::Animation>();
            *attack = {
                "attack",
                0.5f,
                {std::make_shared<S::EventTimeline>(std::vector<S::Event>{{{"hit"}, 0.2f, 7, 1.5f, "h"}})}};
            auto run = std::make_shared<S::Animation>();
            *run = {"run", 0.8f, {std::make_shared<S::RootTranslateTimeline>(glm::vec2(0.0f, 1.6f))}};
            auto data = std::make_shared<S::SkeletonData>();
            data->animations = {idle, attack, run};
            m_Player = &hero.AddComponent<S::SkeletonPlayer>(data);
            m_Player->SetEnabled(false); // advanced by hand
            hero.AddComponent<S::RootMotion>();
            m_Player->state().SetAnimation(0, "idle", true);
            m_Animator.InitSpineAnimator(m_Player, std::move(receiver));
        }
        AnimatorBase& Animator() { return m_Animator; }
        void Step(float dt) { m_Player->Advance(dt); }
        float PlayTime() const { return m_Player->state().GetCurrent(0)->trackTime; }
        float BlendProgress() const
        {
            const auto* entry = m_Player->state().GetCurrent(0);
            return entry->MixingFrom() != nullptr ? entry->mixTime / entry->mixDuration : 1.0f;
        }
        int engineEvents = 0;

    private:
        Platform::Skeleton2D::SkeletonPlayer* m_Player = nullptr;
        SpineAnimator m_Animator;
    };
};

} // namespace Keldra::ObjectSystem::AnimatorTesting
