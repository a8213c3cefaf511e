#pragma once
/// @file AnimationInstancing.h
/// @brief The component on every character drawn by GPU animation instancing: gathers and hides
/// its renderers per LOD level (the manager draws instead), loads the prototype's baked clips,
/// plays them (wrap modes, cross-fade to the previous clip, clip events), computes root motion,
/// picks the LOD level by camera distance and carries attachments along a bone by reading bone
/// matrices from the bone texture on the CPU. It also holds the instance's material-effect state
/// (shader keywords and per-instance material values) that batching draws.
///
/// The scene object owns the component. The manager's list, parents and attachments refer to it
/// through weak handles; `Destroy` (run at the component's destruction) unregisters it, detaches
/// it from its parent and detaches its own attachments.
///
/// Threads: main thread only.

#include "keldra/anim/AnimationBatching.h"
#include "keldra/anim/AnimationData.h"
#include "keldra/platform/scene/Scene.h"

#include <cstdint>
#include <functional>
#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Keldra::Platform
{
class SkeletalAnimator;
}

namespace Keldra::ObjectSystem
{

/// The receiver of clip events: clip name, then the event's `function`, `stringParameter`,
/// `floatParameter` and `intParameter`.
using AnimationEventDelegate =
    std::function<void(const std::string& clipName, const std::string& function,
                       const std::string& stringParameter, float floatParameter, int intParameter)>;

struct InstanceAnimationInfo;

class alignas(64) AnimationInstancing : public Platform::Component
{
public:
    static constexpr std::string_view k_BattleIdleAnimationName = "idle_battle";
    /// Seconds between LOD decisions.
    static constexpr float k_LodCalculateFrequency = 0.5f;

    /// Where an attached scene object sits relative to its bone.
    struct BindData
    {
        int boneIndex = -1;
        glm::vec3 toModelSpaceOffset{0.0f};
        glm::quat toModelSpaceRotation{1.0f, 0.0f, 0.0f, 0.0f};
    };

    struct BoundingSphere
    {
        glm::vec3 center{0.0f};
        float radius = 1.0f;
    };

    using CompletionCallback = std::function<void(bool success)>;
    using InitializeCallbackFunc = std::function<void()>;

    AnimationInstancing();
    ~AnimationInstancing() override;

    // --- per-frame state, first in the object -------------------------------------------------
    // Laid out for the crowd walk: with the component base, what `UpdateAnimation` reads fills the
    // first two cache lines; what the manager's step adds, then root motion, follow in the next two.

    const AnimationInfo* m_CurrentClip = nullptr; ///< aniInfo[currentAniIndex] or null
    float curFrame = 0.0f;
    float m_SpeedParameter = 1.0f; ///< 0 paused; the sign is the ping-pong direction
    float playSpeed = 1.0f;        ///< set by game code and the animator; 0 while disabled
    int m_WrapMode = 0;
    int m_EventIndex = -1;
    bool m_IsInTransition = false;
    bool applyRootMotion = false;
    bool visible = false;

protected:
    bool m_IsInitialized = false;

public:
    // What hangs on the instance (weak handles), checked every frame.
    std::vector<Platform::WeakRef<AnimationInstancing>> m_ListAttachment;
    std::vector<std::pair<Platform::WeakRef<Platform::SceneObject>, BindData>> m_AttachMap;

    int currentAniIndex = -1;
    int aniTextureIndex = 0;
    int lodLevel = 0;
    float m_LodFrequencyCount = 0.0f;
    std::vector<LodInfo> lodInfo;
    std::shared_ptr<const std::vector<AnimationInfo>> aniInfo;
    Platform::WeakRef<AnimationInstancing> parentInstance;
    BoundingSphere boundingSphere;

protected:
    bool m_IsMeshRender = false;

private:
    std::uint32_t m_KeywordId = 0;

public:
    glm::vec3 rootPosition{0.0f};
    glm::quat rootRotation{0.0f, 0.0f, 0.0f, 0.0f};
    glm::vec3 deltaPosition{0.0f};
    glm::quat deltaRotation{0.0f, 0.0f, 0.0f, 0.0f};
    float transitionProgress = 0.0f;
    float m_TransitionTimer = 0.0f;
    float m_TransitionDuration = 0.0f;
    float preAniFrame = 0.0f;
    int preAniIndex = -1;
    int layer = 0;

    // --- configuration (set on the template or by game code) ----------------------------------

    std::string prototypeName;
    bool receiveShadow = false;
    bool needMeshFilter = false; ///< without a LOD group: batch the mesh renderers too
    int bonePerVertex = 4;

    /// Receives clip events (may play, destroy or create instances).
    AnimationEventDelegate eventDelegate;
    /// Called once the baked data is applied and the first clip started.
    InitializeCallbackFunc InitializeCallback;

    // --- playback -----------------------------------------------------------------------------

    /// Plays the clip of that name (ignored for an unknown name or before `Initialize`).
    void PlayAnimation(std::string_view name);
    /// Plays clip position `animationIndex`; the clip count logs an error, other positions out of
    /// range and a looping clip that is already current are ignored.
    void PlayAnimation(int animationIndex);
    /// Plays the clip and blends from the previous one over `duration` seconds (none when <= 0).
    /// An unknown name starts nothing.
    void CrossFade(std::string_view animationName, float duration);
    void CrossFade(int animationIndex, float duration);
    void Pause();
    void Resume();
    void Stop();
    bool IsPlaying() const noexcept;
    bool IsReady() const noexcept { return aniInfo != nullptr; }
    bool IsPause() const noexcept { return m_SpeedParameter == 0.0f; }
    bool IsLoop() const noexcept { return m_WrapMode == static_cast<int>(WrapMode::Loop); }
    WrapMode Mode() const noexcept { return static_cast<WrapMode>(m_WrapMode); }
    void SetMode(WrapMode mode) noexcept { m_WrapMode = static_cast<int>(mode); }
    /// Seconds of the named clip (0 when unknown, before `Initialize`, or at fps <= 0). Does not
    /// change the current animation name.
    float GetAnimLength(std::string_view name) const;
    int GetAnimationCount() const noexcept;
    const AnimationInfo* GetCurrentAnimationInfo() const noexcept;
    const AnimationInfo* GetPreAnimationInfo() const noexcept;
    /// Position of the clip of that name / name hash in `aniInfo`, or negative.
    int FindAnimationInfo(std::string_view name) const;
    int FindAnimationInfo(int hash) const;
    const std::string& CurrentAnimationName() const noexcept { return m_CurrentAnimationName; }
    void SetCurrentAnimationName(std::string name) { m_CurrentAnimationName = std::move(name); }
    bool IsInitialized() const noexcept { return m_IsInitialized; }
    bool IsMeshRender() const noexcept { return m_IsMeshRender; }
    float SpeedParameter() const noexcept { return m_SpeedParameter; }
    bool IsInTransition() const noexcept { return m_IsInTransition; }
    int EventIndex() const noexcept { return m_EventIndex; }

    // --- set-up -------------------------------------------------------------------------------

    /// Once: gathers the LOD levels and hides their renderers, sizes the bounding sphere and
    /// registers with the manager (which starts `InitializeAnimation`).
    void Initialize();
    /// Requests the prototype's data (or registers a mesh-only instance) and starts the first clip;
    /// `completion` tells whether the instance may be registered.
    void InitializeAnimation(bool useShadow, CompletionCallback completion);
    /// Stores the clips and extra bones, merges the bones and registers the meshes.
    void Prepare(std::shared_ptr<const std::vector<AnimationInfo>> clipList,
                 std::shared_ptr<const ExtraBoneInfo> extraBoneInfo);
    /// Unregisters from the manager and the prototype, detaches from the parent and detaches the
    /// attachments, clears the material-effect state (the int values are kept) and the receiver.
    void Destroy();

    // --- per frame (called by the manager) ----------------------------------------------------

    /// Advances by the frame loop's scaled delta time.
    void UpdateAnimation();
    /// Advances by `deltaTime` seconds: frame, wrap, attached instances, layer follow, events,
    /// attached objects.
    void UpdateAnimation(float deltaTime);
    void UpdateLod(const glm::vec3& cameraPosition);
    void UpdateLod(const glm::vec3& cameraPosition, float deltaTime);
    /// Root motion of this frame into `rootPosition`, `rootRotation`, `deltaPosition` and
    /// `deltaRotation` (the instance is not moved).
    void UpdateRootMotion(float deltaTime);
    void FireAnimatorMove() {}

    // --- attachments --------------------------------------------------------------------------

    /// Hangs `attachment` (a rigid instance) on bone `boneName`: its mesh renderers are bound to
    /// the bone and drawn with this instance's animation.
    void Attach(std::string_view boneName, AnimationInstancing& attachment);
    void Deattach(AnimationInstancing& attachment);
    /// Moves `attachment` along bone `boneName` every frame (bone matrices read on the CPU).
    void Attach(std::string_view boneName, Platform::SceneObject* attachment);
    void DeAttach(Platform::SceneObject* attachment);
    std::size_t AttachedObjectCount() const noexcept { return m_AttachMap.size(); }
    /// Prefetch hints for a walk over many instances: the attached-object list, then (once it
    /// has arrived) the first attached objects' liveness records and objects. Reads nothing
    /// through them.
    void PrefetchAttachmentList() const noexcept
    {
        if (!m_AttachMap.empty())
        {
            __builtin_prefetch(m_AttachMap.data());
        }
    }
    void PrefetchAttachedObjects() const noexcept
    {
        const std::size_t count = m_AttachMap.size() < 2 ? m_AttachMap.size() : 2;
        for (std::size_t i = 0; i < count; ++i)
        {
            __builtin_prefetch(m_AttachMap[i].first.LifeAddress());
            __builtin_prefetch(m_AttachMap[i].first.TargetAddress());
        }
    }
    std::size_t AttachedInstanceCount() const noexcept { return m_ListAttachment.size(); }

    // --- material effects ---------------------------------------------------------------------

    void EnableKeyword(std::string_view keyword);
    void DisableKeyword(std::string_view keyword);
    /// OR of the ids of the enabled keywords in the table (1 "_ROLE_BATTLE_EFFECT", 2 "_DISSOLVE_ON").
    std::uint32_t GetKeywordID() const noexcept { return m_KeywordId; }
    bool HasKeyword() const noexcept { return !currentEnableKeyWordMap.empty(); }
    /// The enabled keywords concatenated in the order first enabled.
    std::string GetKeywordString() const;
    void SetMaterialValueByFloat(int keyID, float value);
    void SetMaterialValueByVector4(int keyID, const glm::vec4& value);
    void SetMaterialValueByInt(int keyID, int value);
    void SetMaterialValueByTexture(int keyID, Platform::Render::TextureHandle texture);

    /// The render name code of a mesh (the prototype hash shifted by the renderer hash's low 5 bits).
    static std::int64_t GetNameCode(std::string_view prototypeName, std::string_view meshRenderName) noexcept;

    /// The key of the shared bone-matrix cache: frame in the low 32 bits, bone in bits 32..47,
    /// clip position in bits 48..63 (each masked, so no field spills into another).
    static std::int64_t MakeCacheId(int clipIndex, int frame, int bone) noexcept;

    /// x current global frame, y previous global frame or -1, z transition progress, w 0; an
    /// attachment takes its parent's.
    glm::vec4 AnimParams() const noexcept;

    // --- state read by batching, the animator and tests (the per-frame part is at the top) ---
    Platform::Render::ShadowCastingMode shadowCastingMode = Platform::Render::ShadowCastingMode::Off;
    int boneTextureIndex = 0;
    int m_PreAniTextureIndex = -1;

    /// keyword -> enable count, in the order first enabled.
    std::vector<std::pair<std::string, int>> currentEnableKeyWordMap;
    std::vector<std::pair<int, float>> materialEffectFloatDataMap;
    std::vector<std::pair<int, glm::vec4>> materialEffectVector4DataMap;
    std::vector<std::pair<int, int>> materialEffectIntDataMap;
    std::vector<std::pair<int, Platform::Render::TextureHandle>> materialEffectTexturesDataMap;

    /// The merged bone list (skinned renderers of LOD 0, then extra bones) and its names.
    const std::vector<Platform::WeakRef<Platform::SceneObject>>& AllTransforms() const noexcept
    {
        return m_AllTransforms;
    }
    const std::vector<std::string>& AllTransformsName() const noexcept { return m_AllTransformsName; }
    /// The engine animator on the object taken at `Start` (null: none or gone).
    Platform::SkeletalAnimator* Animator() const noexcept;

    /// Copies the shadow settings and layer into every vertex cache of every level (shared caches
    /// take the settings of the instance that applied them last).
    void ApplyRenderSettings() const;
    /// Layer follow: a changed layer is stored and set on every vertex cache of every level.
    void SetLayer(int objectLayer);

    /// Enabled: play speed 1, visible, attached instances' objects activated.
    void OnEnable();
    /// Disabled: play speed 0, hidden, attached instances' objects deactivated.
    void OnDisable();

protected:
    void Start() override;
    void OnBecameEnabled() override { OnEnable(); }
    void OnBecameDisabled() override { OnDisable(); }
    void OnLayerChanged() override;
    void OnDestroy() override;

private:
    void PlayAnimationByName(std::string_view name);
    void RefreshCurrentClip() noexcept;
    void AdvanceFrame(const AnimationInfo& clip, float deltaTime) noexcept;
    void FireEvents(const AnimationInfo& clip);
    void UpdateAttachments();
    void MergeBone(std::vector<glm::mat4>* bindPose);
    void CollectLods(Platform::Render::IRender* render);
    void CalcBoundingSphere(const Platform::Render::IRender& render);
    void RegisterMeshes(const std::string& prototype, const std::string& alias,
                        std::span<const std::string> bones, std::span<const glm::mat4> bindPose,
                        std::int64_t parentCode);
    void ApplyData(const InstanceAnimationInfo& data);
    void StartFirstClip();
    void DetachAttachmentCaches(AnimationInstancing& attachment);
    const BoneMatrixSample* ReadMatrixFromTex(int clipIndex, int frame, int bone);
    static std::int32_t NameHash(std::string_view name);

    std::string m_CurrentAnimationName;
    std::vector<const AnimationEvent*> m_CurrentEvent; ///< collected this frame; capacity reused
    std::shared_ptr<const ExtraBoneInfo> m_ExtraBoneInfo;
    std::shared_ptr<BoneMatrixCache> m_BoneMatrix4x4Cache;
    std::vector<Platform::WeakRef<Platform::SceneObject>> m_AllTransforms;
    std::vector<std::string> m_AllTransformsName;
    Platform::WeakRef<Platform::Component> m_Animator;
    std::int64_t m_SelfLod0RenderHashCode = 0;
    float m_CacheParameter = 1.0f;
    bool m_RegisteredPrototypeResources = false;
    bool m_SearchReady = false; ///< the clip list may be searched
    bool m_Firing = false;
    bool m_DropDelegate = false; ///< `Destroy` ran while events fired
    bool m_Destroyed = false;
};

} // namespace Keldra::ObjectSystem
