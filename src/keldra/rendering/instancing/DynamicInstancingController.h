#pragma once
/// @file DynamicInstancingController.h
/// @brief GPU instancing of individually created, movable objects: types registered from source
/// objects, instances created, moved and destroyed by id, culled per instance and cross-faded
/// between LOD levels.

#include "keldra/core/collections/DynamicArray.h"
#include "keldra/core/collections/FlatIntMap.h"
#include "keldra/platform/render/RenderComponents.h"
#include "keldra/rendering/instancing/GPUInstancingCullingGroup.h"
#include "keldra/rendering/instancing/GPUInstancingRenderGroup.h"
#include "keldra/rendering/instancing/InstancingControllerSupport.h"
#include "keldra/rendering/instancing/InstancingLODInfo.h"

#include <cstdint>
#include <functional>
#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Keldra::Rendering
{

struct DynamicInstancingCullingGroup;

/// One instance. Objects are pooled by their controller (at most `k_MaxIdle` idle).
struct DynamicInstanceObject
{
    int instanceType = -1;
    /// Sphere index, and position in the culling group's `instanceObjectList`.
    int indexInCullingGroup = -1;
    /// Position in the controller's fading list; -1 when not fading.
    int indexInLODFadingList = -1;
    /// Fade progress in [0, 1].
    float lodFadeValue = 0.0f;
    InstancingLODInfo lodInfo;
    glm::mat4 matrix{1.0f};
    /// Counts as shown (in range and in view).
    bool isVisible = false;
    /// Transform changed since the last update.
    bool hasChanged = false;
    glm::vec3 m_Position{0.0f};
    glm::quat m_Rotation{1.0f, 0.0f, 0.0f, 0.0f};
    glm::vec3 m_Scale{1.0f};

    // Controller bookkeeping.
    int instanceID = 0;
    /// Position in the controller's list of changed instances; -1 when not listed.
    int indexInChangedList = -1;
    /// Position in the controller's dense list of live instances.
    int indexInLiveList = -1;

    /// matrix = translation · rotation · scale of the stored values.
    void RecalculateMatrix() noexcept;
    bool IsLODFading() const noexcept { return indexInLODFadingList >= 0; }
};

/// A culling group shared by the types registered with equal LOD distances and radius.
struct DynamicInstancingCullingGroup
{
    std::unique_ptr<GPUInstancingCullingGroup> cullingGroup;
    /// Sharing key: the LOD distances joined with "," (shortest round-trip form); none without
    /// distances (an absent key differs from an empty one).
    std::optional<std::string> lodDistanceString;
    float radius = 0.0f;
    glm::vec3 centerOffset{0.0f};
    /// Entry i owns sphere i.
    Core::Collection::AOT::DynamicArray<DynamicInstanceObject*> instanceObjectList;
};

/// One registered type: its render groups and index recorders.
struct DynamicInstancingRenderGroup
{
    using Recorder = Core::Collection::AOT::DynamicArray<DynamicInstanceObject*>;

    const Platform::Render::RenderObject* source = nullptr;
    int instanceCount = 0;
    float lodFadeTime = 0.0f;
    std::unique_ptr<GPUInstancingRenderGroup> commonRenderGroup;
    /// Null when `lodFadeTime` <= 0.
    std::unique_ptr<GPUInstancingRenderGroup> lodFadingRenderGroup;
    std::vector<Recorder> lodInstanceObjectList;
    std::vector<Recorder> lodFadingInstanceObjectList;
    /// Index into the controller's culling groups.
    int cullingGroupIndex = -1;

    int MaxLODLevel() const noexcept
    {
        return commonRenderGroup != nullptr ? commonRenderGroup->MaxLODLevel() : 0;
    }
};

/// Draws individually created, movable instances.
///
/// Ids run 1, 2, ... and are never reused; an id past INT32_MAX is refused. A moved instance's
/// matrix, sphere and group entries are rewritten once per `Update`, and only for the instances
/// that changed. Culling events are handled at once (no queue, no job).
///
/// Lifetime: source objects must outlive their registration. `ClearAll` (also `Disable` and
/// `Destroy`) ends every registration and instance; later calls with old types or ids fail with
/// the lookup messages.
///
/// Threads: main thread only.
class DynamicInstancingController
{
public:
    static bool IsInstancingUseCrossFade;
    static constexpr int k_MaxIdleInstanceObjects = 100;

    DynamicInstancingController();
    virtual ~DynamicInstancingController();
    DynamicInstancingController(const DynamicInstancingController&) = delete;
    DynamicInstancingController& operator=(const DynamicInstancingController&) = delete;

    Platform::Render::ShadowCastingMode DebugShadowCastingMode = Platform::Render::ShadowCastingMode::On;
    bool DebugReceiveShadows = true;
    Platform::Render::LightProbeUsage DebugLightProbeUsage = Platform::Render::LightProbeUsage::BlendProbes;
    int DebugLayer = 0;
    bool DebugDrawMeshInstanced = false;
    /// Stored only; each type has its own fade time.
    float LODFadeTime = 0.0f;
    bool DebugMainCamera = true;
    /// Called with the type when its last instance is destroyed.
    std::function<void(int instanceType)> OnAllInstanceObjectDestroyCallback;

    /// Instances drawn for the main camera in the last drawn frame.
    int InstanceCount() const noexcept { return m_InstanceCount; }

    void Init() {}
    virtual void Enable() {}
    virtual void Disable() { ClearAll(); }
    virtual void Destroy() { ClearAll(); }

    /// Registers `source`; returns its type or -1. `lodDistance` absent: no bands (one level).
    int AddInstanceRenderGroup(const Platform::Render::RenderObject* source, float radius,
                               const glm::vec3& centerOffset, std::optional<std::vector<float>> lodDistance,
                               float lodFadeTime,
                               int batchCount = GPUInstancingRenderGroup::k_DefaultMaxDrawMeshInstancedCount);
    /// Unregisters a type. Refused while a level of its common group holds instances; otherwise
    /// the type's remaining (hidden or fading) instances are destroyed with it, without callback.
    void ReleaseInstanceRenderGroup(int instanceType);

    /// Creates an instance; returns its id or -1.
    int CreateInstance(int instanceType, const glm::vec3& position, const glm::quat& rotation,
                       const glm::vec3& scale);
    void DestroyInstance(int instanceID);

    void SetPosition(int instanceID, const glm::vec3& position);
    void SetRotation(int instanceID, const glm::quat& rotation);
    /// Uniform scale.
    void SetScale(int instanceID, float scale);
    glm::vec3 GetPosition(int instanceID) const;
    /// (0, 0, 0, 0) for an unknown id.
    glm::quat GetRotation(int instanceID) const;
    /// The x component.
    float GetScale(int instanceID) const;

    /// Transforms of changed instances, then fades.
    virtual void Update();
    /// Draws for the main camera.
    void BeginCameraRendering(const RenderContext& context, const Platform::Render::Camera* camera,
                              bool isMainCamera);
    void ClearAll();

    // ---- inspection ----
    int InstanceTypeCount() const noexcept { return static_cast<int>(m_RenderGroupList.size()); }
    int CullingGroupCount() const noexcept { return static_cast<int>(m_CullingGroupList.size()); }
    int LiveInstanceCount() const noexcept { return static_cast<int>(m_LiveObjects.size()); }
    int FadingInstanceCount() const noexcept { return m_LODFadingInstanceObjectList.Size(); }
    int IdleInstanceObjectCount() const noexcept { return static_cast<int>(m_Pool.size()); }
    /// The type's record, or null for a released or unknown type.
    const DynamicInstancingRenderGroup* RenderGroup(int instanceType) const;
    /// The culling group of a type, or null.
    GPUInstancingCullingGroup* CullingGroupOf(int instanceType) const;
    /// The instance with `instanceID`, or null (no message).
    const DynamicInstanceObject* FindInstance(int instanceID) const;
    /// Diagnostic: recorders, words, sphere indices and lists agree. One line per problem.
    std::vector<std::string> ValidateBookkeeping() const;

private:
    static constexpr std::size_t k_InitialIdCapacity = 128; // ids held before the id map first grows

    DynamicInstanceObject* TryGetInstance(int instanceID) const;
    DynamicInstanceObject* FindInstanceObject(int instanceID) const noexcept;
    bool ValidType(int instanceType) const;
    void OnCullingEvent(int cullingGroupIndex, const CullingGroupEvent& event);
    void ProcessWithoutFade(DynamicInstancingRenderGroup& type, DynamicInstanceObject& object, bool inRange,
                            int cur);
    void ProcessWithFade(DynamicInstancingRenderGroup& type, DynamicInstanceObject& object, bool inRange,
                         int cur, int prev);

    void AddToCommon(DynamicInstancingRenderGroup& type, DynamicInstanceObject& object, int lod);
    void AddToFadein(DynamicInstancingRenderGroup& type, DynamicInstanceObject& object, int lod);
    void AddToFadeout(DynamicInstancingRenderGroup& type, DynamicInstanceObject& object, int lod);
    void RemoveFromCommon(DynamicInstancingRenderGroup& type, DynamicInstanceObject& object);
    void RemoveFromFade(DynamicInstancingRenderGroup& type, DynamicInstanceObject& object, bool fadein);
    void LeaveFadeGroup(DynamicInstancingRenderGroup& type, DynamicInstanceObject& object);
    void JoinFadingList(DynamicInstanceObject& object);

    void NormalFadein(DynamicInstancingRenderGroup& type, DynamicInstanceObject& object, int cur);
    void NormalFadeout(DynamicInstancingRenderGroup& type, DynamicInstanceObject& object, int prev);
    void NormalChange(DynamicInstancingRenderGroup& type, DynamicInstanceObject& object, int prev, int cur);
    void FadeinWhenFading(DynamicInstancingRenderGroup& type, DynamicInstanceObject& object, int cur);
    void FadeoutWhenFading(DynamicInstancingRenderGroup& type, DynamicInstanceObject& object);
    void ChangeWhenFading(DynamicInstancingRenderGroup& type, DynamicInstanceObject& object, int prev,
                          int cur);

    void UpdateTransforms();
    void UpdateLODFade();
    void MarkChanged(DynamicInstanceObject& object);
    void Unlist(DynamicInstanceObject& object);
    /// Takes the instance out of its culling group, groups and lists and pools it.
    void DropInstance(DynamicInstancingRenderGroup& type, DynamicInstanceObject& object);
    DynamicInstanceObject* TakeObject();
    void ReturnObject(std::unique_ptr<DynamicInstanceObject> object);

    std::unordered_map<const Platform::Render::RenderObject*, int> m_SourceMap;
    std::vector<std::unique_ptr<DynamicInstancingRenderGroup>> m_RenderGroupList;
    Core::Collection::FlatIntMap<DynamicInstanceObject*> m_InstanceID2Object; // id (> 0) -> object
    std::vector<int> m_InstanceType2CullingGroupList;
    Core::Collection::AOT::DynamicArray<DynamicInstanceObject*> m_LODFadingInstanceObjectList;
    std::vector<std::unique_ptr<DynamicInstancingCullingGroup>> m_CullingGroupList;
    std::int64_t m_InstanceIDCounter = 0;
    int m_InstanceCount = 0;

    std::vector<std::unique_ptr<DynamicInstanceObject>> m_LiveObjects;
    std::vector<DynamicInstanceObject*> m_ChangedInstanceList;
    std::vector<std::unique_ptr<DynamicInstanceObject>> m_Pool;
    Core::Collection::AOT::DynamicArray<int> m_FinishedFadePositions;
};

} // namespace Keldra::Rendering
