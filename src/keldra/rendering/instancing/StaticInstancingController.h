#pragma once
/// @file StaticInstancingController.h
/// @brief GPU instancing of a fixed set of chunk data handed over before enabling: square culling
/// cells over the grids, one culling group per cell, a frustum job that switches cells on and off,
/// and the grid state machine fed by the cells' culling events.

#include "keldra/rendering/instancing/CellInstancingControllerBase.h"
#include "keldra/rendering/instancing/InstancingChunkData.h"

#include <glm/vec2.hpp>
#include <memory>
#include <unordered_map>
#include <vector>

namespace Keldra::Rendering
{

/// Draws the chunks of `instanceChunkDataList`.
///
/// Calling order: fill `instanceChunkDataList`, optionally set LOD distances, densities, fade time
/// and callback, `Enable(camera)`; each frame `Update()`,
/// `RecalculateEnabledInstanceBoundsCullingGroup(camera)` and `BeginCameraRendering` per camera.
///
/// Lifetime: the controller shares ownership of the chunks in `instanceChunkDataList`; their grid
/// and unit arrays must not be resized while the controller is enabled (cells and recorders point
/// into them). `Disable`/`Destroy` release everything and empty the list.
///
/// Cells: size = last LOD distance × 2/3; a cell's box spans its grids' centres only, while each
/// grid's sphere is ten times its radius, so a grid near the frustum edge in a cell judged outside
/// is not evaluated until the cell comes back (the 1 s delayed disabling softens this).
///
/// Threads: main thread (see the base for the frustum job).
class StaticInstancingController : public CellInstancingControllerBase
{
public:
    static constexpr int k_MinCullingEventProcessPerFrame = 1000;
    /// Most candidate cells a build lays out; beyond it the build is refused with an error.
    static constexpr long long k_MaxCandidateCellCount = 4LL * 1024 * 1024;

    /// Shared by every static controller.
    static bool IsInstancingUseCrossFade;

    StaticInstancingController();
    ~StaticInstancingController() override;

    std::vector<std::shared_ptr<InstancingChunkData>> instanceChunkDataList;
    /// A change while a main camera exists requests a rebuild.
    bool useLightProbes = false;

    void SetMinCullingEventProcessPerFrame(int value) noexcept
    {
        m_MinCullingEventProcessPerFrame =
            value > k_MinCullingEventProcessPerFrame ? value : k_MinCullingEventProcessPerFrame;
    }
    bool IsGrassDynamicLoadFraming() const noexcept { return true; }
    void SetIsGrassDynamicLoadFraming(bool) noexcept {}

    virtual void Enable(Platform::Render::Camera* targetCamera);
    virtual void Disable() { ClearAll(); }
    virtual void Destroy() { ClearAll(); }
    virtual void Update();

    /// Builds render groups (first time) and cells from the chunk list with the current LOD
    /// distances. Without render groups yet it always runs the first-time steps.
    virtual void BuildInstanceRuntimeData(Platform::Render::Camera* camera, bool firstTimeInit);
    /// Schedules the frustum job over the cells (nothing without camera, cells or LOD distances, or
    /// while a job runs).
    void RecalculateEnabledInstanceBoundsCullingGroup(Platform::Render::Camera* camera);
    /// Applies a finished job; draws when `isMainCamera`.
    void BeginCameraRendering(const RenderContext& context, const Platform::Render::Camera* camera,
                              bool isMainCamera);

    /// Nothing is destroyed in this controller; the result is always empty.
    std::vector<glm::vec3> DestroyGrassCircle(glm::vec2 center, float radius,
                                              std::vector<const Platform::Render::RenderObject*>& prototypes);
    std::vector<glm::vec3> DestroyGrassSector(glm::vec2 center, glm::vec2 front, float radius, float angle,
                                              std::vector<const Platform::Render::RenderObject*>& prototypes);
    std::vector<glm::vec3> DestroyGrassBox(glm::vec2 center, glm::vec2 front, float length, float width,
                                           std::vector<const Platform::Render::RenderObject*>& prototypes);
    void UpdateCustomValue(int coord, float customValue) noexcept
    {
        (void)coord;
        (void)customValue;
    }
    /// Always null: this controller keeps no coordinate index.
    const std::unordered_map<int, std::vector<InstancingGrid*>>* Coord2GridListMap() const noexcept
    {
        return nullptr;
    }

    const RangeData& Range() const noexcept { return m_RangeData; }
    bool IsRebuildPending() const noexcept { return m_ShouldRebuildInstanceRuntimeData; }

protected:
    std::string_view ControllerName() const override { return "StaticInstancingController"; }
    float GridSphereRadius(const InstancingGrid& grid) const override { return grid.radius * 10.0f; }
    bool ShouldCrossFade() override { return lodFadeTime > 0.0f && IsInstancingUseCrossFade; }

    void OnCullingGroupStateChanged(int cullingGroupIndex, const CullingGroupEvent& event);
    void ClearAll();

private:
    void BuildFirstTime();

    RangeData m_RangeData;
    bool m_ShouldRebuildInstanceRuntimeData = false;
    bool m_LastUseLightProbes = false;
    bool m_LastUseCustomValue = false;
    bool m_HasRenderGroups = false;
};

} // namespace Keldra::Rendering
