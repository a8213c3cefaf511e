#pragma once
/// @file InstancingAnimator.h
/// @brief `AnimatorBase` over a crowd instance (`AnimationInstancing`), with hang-point
/// attachments counted per bone.
///
/// Cross-fades ignore layers, offsets and transition times; freezing sets the instance's play
/// speed (0, then 1) and leaves `isFreezing` alone. Without an instance (or once it is gone) the
/// operations do nothing and answer the defaults.
/// Threads: main thread only.

#include "keldra/anim/AnimationInstancing.h"
#include "keldra/anim/AnimatorBase.h"
#include "keldra/platform/scene/WeakRef.h"

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Keldra::ObjectSystem
{

class InstancingAnimator : public AnimatorBase
{
public:
    /// The game's hang point of a name (null: none).
    using GetHangPointFunc = std::function<Platform::SceneObject*(std::string_view name)>;
    using AttachmentMap = std::map<std::string, std::string, std::less<>>;

    /// Bone name -> bind name, attached to every instancing character once its data is applied
    /// (set by the game code; empty: none).
    static AttachmentMap k_CommonAttachmentList;

    InstancingAnimator();
    ~InstancingAnimator() override;

    /// Stores the receiver (here and on the instance) and the hang-point function, has the
    /// instance attach `k_CommonAttachmentList` once its data is applied, and initialises it.
    void InitAnimator(AnimationInstancing* animator, EventDelegate eventDelegate,
                      GetHangPointFunc getHangPointFunc);

    bool applyRootMotion() const override;
    void SetApplyRootMotion(bool value) override;
    glm::vec3 rootPosition() const override;
    void SetRootPosition(const glm::vec3& value) override;
    glm::quat rootRotation() const override;
    void SetRootRotation(const glm::quat& value) override;
    glm::vec3 deltaPosition() const override;
    glm::quat deltaRotation() const override;
    /// The instance's play speed.
    float speed() const override;
    void SetSpeed(float value) override;

    /// Forgets the attach counts, destroys the instance's playback state and forgets it.
    void Destroy() override;
    /// Cross-fades the instance over `fixedTransitionDuration` seconds.
    void CrossFadeInFixedTime(std::string_view stateName, float fixedTransitionDuration, int layer,
                              float fixedTimeOffset, float normalizedTransitionTime) override;
    /// Cross-fades the instance over `normalizedTransitionDuration` taken as seconds.
    void CrossFade(std::string_view stateName, float normalizedTransitionDuration, int layer,
                   float normalizedTimeOffset, float normalizedTransitionTime) override;
    /// True when the instance's last requested clip has the name's hash.
    bool IsPlayingAnimation(std::string_view aniName, int layer) const override;
    bool ContainAnimation(std::string_view, int) const override { return true; }
    /// Play speed 0.
    void Freeze() override;
    /// Play speed 1 (not the speed before `Freeze`).
    void UnFreeze() override;
    Platform::Component* GetCore() const override;

    /// Seconds of the named clip; 0 without instance.
    float GetAnimLength(std::string_view anim) const;

    /// Attaches the hang point of `bindName` to bone `boneName` of the instance and counts the
    /// bone's attachments (also without an instance, which is logged).
    void Attach(std::string_view boneName, std::string_view bindName);
    /// Each name as bone and bind name.
    void Attach(std::string_view boneName) { Attach(boneName, boneName); }
    void Attach(std::span<const std::string> boneNames);
    /// Each key as bone name, its value as bind name.
    void Attach(const AttachmentMap& boneToBind);
    /// Counts one attachment of `boneName` off; the last one detaches what `Attach` attached there.
    void DeAttach(std::string_view boneName);
    void DeAttach(std::span<const std::string> boneNames);
    /// Detaches `object` from the instance directly (the counts stay).
    void DeAttach(std::string_view boneName, Platform::SceneObject* object);

    /// Attachments counted for `boneName` (0: none).
    int AttachCount(std::string_view boneName) const;

private:
    struct BoneAttachment
    {
        int count = 0;
        /// The hang points `Attach` attached for this bone (found through their bind names).
        std::vector<Platform::WeakRef<Platform::SceneObject>> objects;
    };

    AnimationInstancing* Instance() const { return m_Animator.Get(); }
    void OnInitialized();

    Platform::WeakRef<AnimationInstancing> m_Animator;
    GetHangPointFunc m_GetHangPointFunc;
    std::map<std::string, BoneAttachment, std::less<>> m_BindEffectBoneMap;
    /// Shared with the instance's initialised callback, which may outlive this animator.
    std::shared_ptr<InstancingAnimator*> m_Self;
};

} // namespace Keldra::ObjectSystem
