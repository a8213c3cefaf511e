#pragma once
/// @file AnimationInstancingAotMgr.h
/// @brief The crowd-animation manager: bone-texture store per prototype, settings, the
/// asset-loading hook and the per-frame order.
///
/// Threads: main thread only.

#include "keldra/anim/BakedDataReader.h"
#include "keldra/anim/BoneTextureLayout.h"
#include "keldra/platform/render/Render.h"
#include "keldra/platform/render/ShaderProperty.h"
#include "keldra/platform/scene/Scene.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Keldra::ObjectSystem
{

class AnimationBatcher;
class AnimationInstancing;

class AnimationInstancingAotMgr
{
public:
    static constexpr int k_InstancingSizePerPackage = 200;
    static constexpr double k_PendingPrototypeReleaseCheckIntervalSeconds = 60.0;
    static constexpr int k_BattleEffectKeywordKey = 1;
    static constexpr bool k_UseCulling = false;

    /// The bone textures of one prototype.
    struct AnimationTexture
    {
        std::string name;
        std::vector<Platform::Render::TextureHandle> boneTexture; ///< indexed by a clip's textureIndex
        std::int32_t blockWidth = 0;
        std::int32_t blockHeight = 0;
    };

    /// Receives an asset's bytes, or nothing when it is not available.
    using LoadTextAssetCallback = std::function<void(std::optional<std::vector<std::uint8_t>>)>;
    /// The game's asset loader: address and completion (which may run inside the call).
    using LoadTextAssetFunc = std::function<void(const std::string& address, LoadTextAssetCallback callback)>;
    /// Told the index of a removed bone-texture entry (holders above it move down by one).
    using TextureSlotRemovedHandler = std::function<void(int removedIndex)>;
    using HandlerId = std::uint64_t;

    /// Shader property ids, interned once.
    static int AnimParamsId();
    static int BoneTextureId();
    static int BoneTextureWidthId();
    static int BoneTextureHeightId();
    static int BoneTextureBlockWidthId();
    static int BoneTextureBlockHeightId();

    /// Creates the manager on the current host (its render facility and frame loop) and makes it
    /// `Instance()`; an existing instance is reset first.
    static AnimationInstancingAotMgr& CreateInstance();
    /// A live copy of `source` through the host's scene, placed at the origin with identity
    /// rotation. Throws std::logic_error when the host has no scene facility.
    Platform::SceneObject& CreateInstance(const Platform::SceneTemplate& source);
    /// Resets the instance, if any, and clears `Instance()`.
    static void DestroyInstance();
    static AnimationInstancingAotMgr* Instance() noexcept;

    ~AnimationInstancingAotMgr();
    AnimationInstancingAotMgr(const AnimationInstancingAotMgr&) = delete;
    AnimationInstancingAotMgr& operator=(const AnimationInstancingAotMgr&) = delete;

    int InstancingPackageSize() const noexcept { return m_InstancingPackageSize; }
    /// Stores any value.
    void SetInstancingPackageSize(int size) noexcept { m_InstancingPackageSize = size; }
    bool UseInstancing() const noexcept { return m_UseInstancing; }
    /// Also sets the package size: 200 when on, 1 when off.
    void SetUseInstancing(bool use) noexcept;
    bool IsDestroyed() const noexcept { return m_IsDestroyed; }
    /// Shadow casting requested for instances added from now on.
    bool UseShadow = true;

    void SetLoadTextAssetFunc(LoadTextAssetFunc func);
    /// Calls the loader; without one, or once destroyed, answers nothing at once. A null
    /// callback is replaced by one that ignores the answer.
    void LoadTextAssetAsync(const std::string& path, LoadTextAssetCallback callback);

    /// Bone texture index of prototype `name`, with `reader` at the bone-texture section. A
    /// prototype already imported keeps its index and the section is read past. Throws
    /// `BakedFormatError` for a malformed section and `std::runtime_error` when the render
    /// facility refuses a texture; a failed import leaves no entry and no texture behind.
    int ImportAnimationTexture(const std::string& name, BakedDataReader& reader);

    const AnimationTexture* FindTexture(int index) const noexcept;
    const AnimationTexture* FindTexture(std::string_view name) const noexcept;
    /// Position of the entry named `name`, or -1.
    int FindTextureIndex(std::string_view name) const noexcept;
    int GetCurTextureListLastIdx() const noexcept
    {
        return static_cast<int>(m_AnimationTextureList.size()) - 1;
    }
    int TextureListCount() const noexcept { return static_cast<int>(m_AnimationTextureList.size()); }

    /// Destroys entry `index` if its name is `expectedName` and shifts every holder above it.
    void RemoveAnimationTextureAt(int index, std::string_view expectedName);

    /// Holders of bone texture indices (vertex caches, instances, prototype records) keep their
    /// indices in step through these.
    HandlerId AddTextureSlotRemovedHandler(TextureSlotRemovedHandler handler);
    void RemoveTextureSlotRemovedHandler(HandlerId id);

    /// The CPU view of slot `slot` of entry `textureIndex` (none: no such texture, or no CPU copy).
    std::optional<BoneTextureView> BoneTexture(int textureIndex, int slot) const;
    /// Bone `bone` of global frame `frame` from slot `slot` of entry `textureIndex`, decoded as
    /// the vertex shader does; none for anything out of range or unusable block sizes.
    std::optional<glm::mat4> ReadBoneMatrix(int textureIndex, int slot, int frame, int bone) const;

    /// Registers `instance`: asks it to initialise its animation with `UseShadow`; on success its
    /// bounding sphere is stored and it joins the per-frame list, on failure an error is logged
    /// and it stays out. An exception from the instance is logged and disables the component.
    void AddInstance(AnimationInstancing& instance);
    void RemoveInstance(AnimationInstancing& instance);

    /// The per-frame operation: the delayed-release check (at most once per 60 s of unscaled
    /// time; the first call always runs it), then preparation and draws.
    void Update();
    void LateUpdate() {}
    void FixedUpdate() {}
    void Restart() {}
    bool WantsAutoUpdate() const noexcept { return true; }
    void BeforeChangeScene(int prevSceneType, int nextSceneType);
    void AfterChangeScene(int prevSceneType, int nextSceneType)
    {
        (void)prevSceneType;
        (void)nextSceneType;
    }

    /// Number of delayed-release checks run so far, and the unscaled time of the last.
    std::uint64_t PendingReleaseCheckCount() const noexcept { return m_PendingReleaseCheckCount; }
    double LastPendingPrototypeReleaseCheckUnscaledTime() const noexcept
    {
        return m_LastPendingPrototypeReleaseCheckUnscaledTime;
    }

    /// Marks the manager destroyed, clears instances and caches and destroys every bone texture.
    void OnReset();
    void Clear();

    /// The camera LOD distances are measured from: the main camera at creation, else the current one.
    Platform::Render::Camera* CameraTransform() const noexcept
    {
        return m_CameraTransform != nullptr ? m_CameraTransform : m_Render->MainCamera();
    }
    /// The frame loop's scaled delta time of this frame (0 without a frame loop).
    float DeltaTime() const;

    /// The render facility the textures live in.
    Platform::Render::IRender& Render() const noexcept { return *m_Render; }
    const std::shared_ptr<Platform::Render::IRender>& SharedRender() const noexcept { return m_Render; }
    /// The batching half: caches, packages, the instance list, preparation and draws.
    AnimationBatcher& Batcher() noexcept { return *m_Batcher; }
    /// The texture format chosen for bone textures on this device.
    Platform::Render::TextureFormat BoneTextureFormat() const noexcept { return m_BoneTextureFormat; }

private:
    AnimationInstancingAotMgr(std::shared_ptr<Platform::Render::IRender> render);
    void Initialize();
    void DestroyEntry(AnimationTexture& entry);

    std::shared_ptr<Platform::Render::IRender> m_Render;
    std::unique_ptr<AnimationBatcher> m_Batcher;
    Platform::Render::TextureFormat m_BoneTextureFormat = Platform::Render::TextureFormat::RGBAHalf;
    std::vector<AnimationTexture> m_AnimationTextureList;
    int m_InstancingPackageSize = k_InstancingSizePerPackage;
    bool m_UseInstancing = true;
    bool m_IsDestroyed = false;
    double m_LastPendingPrototypeReleaseCheckUnscaledTime = -std::numeric_limits<double>::infinity();
    std::uint64_t m_PendingReleaseCheckCount = 0;
    LoadTextAssetFunc m_LoadTextAssetCallback;
    Platform::Render::Camera* m_CameraTransform = nullptr;

    struct SlotHandler
    {
        HandlerId id;
        TextureSlotRemovedHandler handler;
    };
    std::vector<SlotHandler> m_SlotHandlers;
    HandlerId m_NextHandlerId = 1;
};

} // namespace Keldra::ObjectSystem
