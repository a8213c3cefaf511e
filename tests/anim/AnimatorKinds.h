#pragma once
// The animator kinds of the shared behaviour table: each builds its back end with the same clips
// and says what its wrapper answers where the kinds differ.
//
//   idle    looping, 1 s
//   attack  once, 0.5 s, event "hit" at 0.2 s ("h", 1.5, 7)
//   run     looping, 0.8 s, root motion 2 units per second (z for 3D back ends, y for 2D)

#include "keldra/anim/AnimationInstancing.h"
#include "keldra/anim/AnimationInstancingAotMgr.h"
#include "keldra/anim/AnimationManager.h"
#include "keldra/anim/AnimatorBase.h"
#include "keldra/anim/BakedAnimationFile.h"
#include "keldra/anim/InstancingAnimator.h"
#include "keldra/anim/SpineAnimator.h"
#include "keldra/anim/VeyraAnimator.h"
#include "keldra/platform/animators/SkeletalAnimator.h"
#include "keldra/platform/animators/Skeleton2D.h"
#include "keldra/platform/render/Render.h"
#include "keldra/platform/render/SceneRenderers.h"
#include "keldra/platform/scene/Scene.h"

#include <cmath>
#include <glm/gtc/quaternion.hpp>
#include <map>
#include <memory>
#include <ostream>
#include <span>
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

// --- crowd instancing -------------------------------------------------------------------------

/// A baked prototype "hero" with the three clips at 30 fps (one bone, one small bone texture).
inline std::vector<std::uint8_t> HeroBakedFile()
{
    std::vector<AnimationInfo> clips(3);
    clips[0].animationName = "idle";
    clips[0].totalFrame = 31; // a loop wraps by totalFrame - 1: 1 s
    clips[0].fps = 30;
    clips[0].wrapMode = WrapMode::Loop;
    clips[1].animationName = "attack";
    clips[1].totalFrame = 16;
    clips[1].fps = 30;
    clips[1].animationIndex = 31;
    clips[1].wrapMode = WrapMode::Once;
    clips[1].eventList = {{"hit", 7, 1.5f, "h", "", 0.2f}};
    clips[2].animationName = "run";
    clips[2].totalFrame = 25;
    clips[2].fps = 30;
    clips[2].animationIndex = 47;
    clips[2].wrapMode = WrapMode::Loop;
    clips[2].rootMotion = true;
    clips[2].velocity.assign(25, glm::vec3(0.0f, 0.0f, 2.0f));
    clips[2].angularVelocity.assign(25, glm::vec3(0.0f));
    BakedDataWriter writer;
    writer.AnimationInfoList(clips);
    writer.ExtraBones(nullptr);
    BakedBoneTextureSection section;
    section.blockWidth = 4;
    section.blockHeight = 1;
    const std::vector<std::uint8_t> pixels(8 * 8, 0); // the section refers to them until written
    section.textures.push_back({8, 1, pixels});
    writer.BoneTextureSection(section);
    return writer.Take();
}

struct InstancingKind
{
    static constexpr const char* k_Name = "Instancing";
    static constexpr NullAnswers k_Null{false, -1.0f, -1.0f, true, glm::quat(0.0f, 0.0f, 0.0f, 0.0f), 1.0f};
    static constexpr LiveAnswers k_Live{false, -1.0f, -1.0f, false,
                                        1.0f,  1.0f,  true,  glm::vec3(0.0f, 0.0f, 0.1f)};

    static std::unique_ptr<AnimatorBase> MakeNull(AnimatorBase::EventDelegate receiver)
    {
        auto animator = std::make_unique<InstancingAnimator>();
        animator->InitAnimator(nullptr, std::move(receiver), nullptr);
        return animator;
    }

    /// The hero: an instance of prototype "hero" with a skinned body on bone "hand", hang points by
    /// name for the animator, the manager answering the baked file at once.
    class Rig
    {
    public:
        Rig(Platform::SceneObject& hero, AnimatorBase::EventDelegate receiver,
            std::map<std::string, Platform::SceneObject*, std::less<>> hangPoints = {})
            : hangPoints(std::move(hangPoints))
        {
            namespace R = Platform::Render;
            AnimationInstancingAotMgr& mgr = AnimationInstancingAotMgr::CreateInstance();
            mgr.SetLoadTextAssetFunc(
                [](const std::string& address, AnimationInstancingAotMgr::LoadTextAssetCallback callback)
                {
                    if (address == "ani_tex_hero")
                        callback(HeroBakedFile());
                    else
                        callback(std::nullopt);
                });
            R::IRender& render = Platform::Service<R::IRender>();
            R::MeshDesc mesh;
            mesh.name = "body";
            mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
            mesh.subMeshes.resize(1);
            mesh.subMeshes[0].indices = {0, 1, 2};
            Platform::SceneObject& hand = Platform::Scene().CreateObject("hand", &hero);
            Platform::SceneObject& body = Platform::Scene().CreateObject("body", &hero);
            auto& skinned = body.AddComponent<R::SkinnedMeshRendererComponent>();
            skinned.sharedMesh = render.CreateMesh(mesh);
            skinned.sharedBindPoses = {glm::mat4(1.0f)};
            skinned.bones = {hand.Weak()};
            skinned.sharedMaterials = {render.CreateMaterial("hero", "Crowd/Skinned")};
            instance = &hero.AddComponent<AnimationInstancing>();
            instance->prototypeName = "hero";
            m_Animator.InitAnimator(instance, std::move(receiver),
                                    [this](std::string_view name) -> Platform::SceneObject*
                                    {
                                        const auto found = this->hangPoints.find(name);
                                        return found != this->hangPoints.end() ? found->second : nullptr;
                                    });
        }
        ~Rig()
        {
            AnimationInstancingAotMgr::DestroyInstance();
            AnimationManager::DestroyInstance();
        }
        Rig(const Rig&) = delete;
        Rig& operator=(const Rig&) = delete;

        InstancingAnimator& Animator() { return m_Animator; }
        /// One frame as the manager runs it: root motion (when applied), then the advance.
        void Step(float dt)
        {
            if (instance->applyRootMotion)
                instance->UpdateRootMotion(dt);
            instance->UpdateAnimation(dt);
        }
        float PlayTime() const
        {
            const AnimationInfo* clip = instance->GetCurrentAnimationInfo();
            return clip != nullptr ? instance->curFrame / static_cast<float>(clip->fps) : 0.0f;
        }
        float BlendProgress() const { return instance->transitionProgress; }

        int engineEvents = 0;
        AnimationInstancing* instance = nullptr;
        std::map<std::string, Platform::SceneObject*, std::less<>> hangPoints;

    private:
        InstancingAnimator m_Animator;
    };
};

} // namespace Keldra::ObjectSystem::AnimatorTesting
