#pragma once
/// @file GridInstancingControllerBase.h
/// @brief The per-grid LOD state machine shared by the static and chunk-loaded controllers:
/// culling events move a grid's render units between the common and fade render groups, and
/// running fades advance every frame by the host frame loop's delta time.

#include "keldra/core/collections/DynamicArray.h"
#include "keldra/rendering/instancing/GPUInstancingCullingGroup.h"
#include "keldra/rendering/instancing/GPUInstancingRenderGroup.h"
#include "keldra/rendering/instancing/InstancingGrid.h"

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Keldra::Rendering
{

/// Grid states (from `m_LODInfo` F = low nibble, O = high nibble, and the fading flag):
/// Hidden (F = O = 0), settled at L (F = L + 1, not fading), fading in at L, fading out at L
/// (O = L + 1), cross-fading L -> M (F = M + 1, O = L + 1). A level at or beyond a slot's
/// `MaxLODLevel` is a valid state but places no units.
///
/// Units are always located through their own membership words, never through the band an event
/// claims they came from; a grid datum's `isVisible` says whether its units' common/fade-in word
/// names the common group (visible) or the fade-in part of the fade group (not visible).
///
/// Ownership: subclasses create the render groups (`AddRenderGroupSlot`). Grids are owned by the
/// caller's chunk data; the recorders point at their render units, so a grid's `gridDataList` and
/// `renderUnitList` must not be resized while the grid is in this controller, and a grid must
/// leave (`ReleaseGrid`) before its chunk goes away.
///
/// Threads: main thread only.
class GridInstancingControllerBase
{
public:
    using CustomValueCallback = std::function<float(const glm::vec3& position)>;
    using IndexRecorder = Core::Collection::AOT::DynamicArray<InstancingRenderUnit*>;

    GridInstancingControllerBase();
    virtual ~GridInstancingControllerBase();
    GridInstancingControllerBase(const GridInstancingControllerBase&) = delete;
    GridInstancingControllerBase& operator=(const GridInstancingControllerBase&) = delete;

    /// Fade duration in seconds; a value of 0 or below ends every running fade at the next update.
    float lodFadeTime = 0.3f;
    /// Position -> custom value of a grid (1 without a callback).
    CustomValueCallback getCustomValueByPositionCallback;

    // ---- validation (texts shared by every grid controller) ----
    static bool CheckLODDistanceValid(std::span<const float> lodDistance);
    static bool CheckLODDensityValid(std::span<const float> lodDistance, std::span<const int> lodDensity);

    /// Units drawn per grid datum at `lod`: the density entry when set and `lod` is below its
    /// length (negative entries count as 0), else 1.
    virtual int GetLODDensity(int lod) const;
    void SetLODDensityValues(std::vector<int> density) { m_LODDensity = std::move(density); }

    // ---- the state machine ----
    /// Runs one culling event for `grid` with or without cross-fading. A destroyed grid ignores it.
    void ProcessCullingGroupEvent(const CullingGroupEvent& event, InstancingGrid& grid, bool withLODFade);
    /// The non-fade step for the event's visibility and bands.
    virtual void ProcessCullingGroupEventWithoutLODFade(const CullingGroupEvent& event, InstancingGrid& grid);
    /// Advances every running fade by one frame and settles the finished ones.
    void UpdateLODFade();
    /// Drops all fade membership of `grid` and takes it off the fading list.
    void RemoveFromLODFadeRenderGroup(InstancingGrid& grid);
    /// Removes every unit of `gridData` that is in the common group (each at its own level) and
    /// clears `isVisible`. `level` and `checkLODSame` are diagnostics for subclasses.
    virtual void SetRuntimeGridDataInvisible(GPUInstancingRenderGroup& group, InstancingGridData& gridData,
                                             int level, bool checkLODSame);
    /// Takes every unit of `grid` out of every group and resets its runtime state (the grid may
    /// then be released by its owner).
    void ReleaseGrid(InstancingGrid& grid);

    /// Draws every common group, then every fade group, in slot order; returns the instances drawn.
    int DrawRenderGroups(const Platform::Render::Camera* camera);

    /// Diagnostic: every recorder entry's word points back to its own position and level, group
    /// counts equal recorder sizes, fading grids know their list position. Returns one line per
    /// problem (empty when consistent). Walks everything: for tests and debug checks only.
    std::vector<std::string> ValidateBookkeeping() const;

    // ---- inspection ----
    int RenderGroupSlotCount() const noexcept
    {
        return static_cast<int>(m_GPUInstancingRenderGroupList.size());
    }
    GPUInstancingRenderGroup* CommonGroup(int slot) const;
    GPUInstancingRenderGroup* FadeGroup(int slot) const;
    int LODFadingGridCount() const noexcept { return m_LODFadingGridList.Size(); }

protected:
    /// The controller's name in the texts that differ per controller.
    virtual std::string_view ControllerName() const = 0;
    /// Radius of a grid's culling sphere.
    virtual float GridSphereRadius(const InstancingGrid& grid) const { return grid.radius; }

    /// Adds a render-group slot (common and fade group) with an empty recorder per level; returns
    /// the slot number. The fade group may be a group built without fade.
    int AddRenderGroupSlot(std::unique_ptr<GPUInstancingRenderGroup> common,
                           std::unique_ptr<GPUInstancingRenderGroup> fade);
    /// Replaces the groups of an existing slot (null groups release it) with fresh, empty
    /// recorders. No unit may still be in the slot's old groups.
    void SetRenderGroupSlot(int slot, std::unique_ptr<GPUInstancingRenderGroup> common,
                            std::unique_ptr<GPUInstancingRenderGroup> fade);
    /// Empties every group and recorder and the fading list; with `destroy`, drops the groups.
    void ClearRenderGroups(bool destroy);

    float GetCustomValue(const InstancingGrid& grid) const;

    std::vector<std::unique_ptr<GPUInstancingRenderGroup>> m_GPUInstancingRenderGroupList;
    std::vector<std::unique_ptr<GPUInstancingRenderGroup>> m_GPUInstancingLODFadeRenderGroupList;
    /// [slot][level] units in the common group, in group order.
    std::vector<std::vector<IndexRecorder>> m_RenderGroupIndexRecordList;
    /// [slot][level] units in the fade group (fade-in and fade-out together), in group order.
    std::vector<std::vector<IndexRecorder>> m_LODFadeRenderGroupIndexRecordList;
    Core::Collection::AOT::DynamicArray<InstancingGrid*> m_LODFadingGridList;
    std::vector<int> m_LODDensity;

private:
    // Unit operations; every one keeps the recorder in step with its group.
    void AddToCommon(int slot, InstancingRenderUnit& unit, int lod, float customValue);
    void AddToFade(int slot, InstancingRenderUnit& unit, int lod, float customValue, bool fadein);
    /// Adds the first `density` units of a datum to the fade-in or fade-out group at `lod`
    /// (nothing when the datum's fade group has no such level).
    void AddDensityToFade(InstancingGridData& gridData, int lod, int density, float customValue, bool fadein);
    /// Moves a datum's fade-out copies to fade-in (`toFadein`) or its fade-in copies to fade-out.
    void TurnFade(InstancingGridData& gridData, bool toFadein);
    void RemoveFromCommon(int slot, InstancingRenderUnit& unit);
    void RemoveFromFadein(int slot, InstancingRenderUnit& unit);
    void RemoveFromFadeout(int slot, InstancingRenderUnit& unit);
    void RemoveFromFade(int slot, InstancingRenderUnit& unit, bool fadein);
    /// Removes every common member of a visible datum (each at its own level) and marks it invisible.
    void HideGridData(InstancingGridData& gridData);

    /// The recorders of a slot (an empty list for a slot out of range).
    std::vector<IndexRecorder>& CommonRecorders(int slot);
    std::vector<IndexRecorder>& FadeRecorders(int slot);
    bool CommonHasLevel(int slot, int lod) const;
    bool FadeHasLevel(int slot, int lod) const;
    int Density(int lod) const;

    void NonFadeStep(InstancingGrid& grid, bool isVisible, bool wasVisible, int cur, int prev);
    /// A grid starts fading in (or out) at `lod` from rest.
    void NormalFade(InstancingGrid& grid, int lod, bool fadein);
    void NormalChangeLOD(InstancingGrid& grid, int prev, int cur);
    void FadeinWhenFading(InstancingGrid& grid, int cur);
    void FadeoutWhenFading(InstancingGrid& grid, int prev);
    void ChangeLODWhenFading(InstancingGrid& grid, int prev, int cur);
    void RemoveFromLODFadeinRenderGroup(InstancingGrid& grid);
    void FinishFade(InstancingGrid& grid);
    void AddToFadingList(InstancingGrid& grid);
    void LeaveFadingList(InstancingGrid& grid);

    Core::Collection::AOT::DynamicArray<int>
        m_FinishedFadePositions; // per controller: callbacks may re-enter
};

} // namespace Keldra::Rendering
