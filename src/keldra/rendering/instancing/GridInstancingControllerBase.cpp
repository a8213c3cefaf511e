/*
 * Turns culling events into moves of a grid's render units between the common and fade groups of
 * their slots. ProcessCullingGroupEvent chooses a step from visibility, band change and whether a
 * fade is already running, and the step changes group, recorder and unit words together through
 * LODMembership. Steps that start a fade put the grid on a shared fading list. UpdateLODFade has
 * to be called each frame to advance that list, and FinishFade then moves faded-in units to the
 * common group. Slots must exist before an event can place units.
 */
#include "keldra/rendering/instancing/GridInstancingControllerBase.h"

#include "keldra/platform/Host.h"
#include "keldra/platform/engine/FrameLoop.h"
#include "keldra/rendering/instancing/InstancingControllerSupport.h"
#include "keldra/rendering/instancing/InstancingLODMembership.h"
#include "keldra/rendering/instancing/InstancingLog.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <string>

namespace Keldra::Rendering
{

namespace
{
constexpr int k_InitialFadingCapacity = 256;

// Bands beyond the highest storable level all behave the same (nothing is drawn there).
int ClampBand(int band) noexcept
{
    // Limits the upper end alone. Two bands at or above the cap come out equal, so the cur != prev
    // tests in ProcessCullingGroupEvent see no change and start no fade between them.
    return std::min(band, InstancingGrid::k_MaxStoredLOD);
}
} // namespace

GridInstancingControllerBase::GridInstancingControllerBase()
    : m_LODFadingGridList(k_InitialFadingCapacity), m_FinishedFadePositions(k_InitialFadingCapacity)
{
}

GridInstancingControllerBase::~GridInstancingControllerBase() = default;

// ---- validation ------------------------------------------------------------------------------

bool GridInstancingControllerBase::CheckLODDistanceValid(std::span<const float> lodDistance)
{
    if (lodDistance.empty())
    {
        Detail::LogError("[InstanceController](CheckLODDistanceValid)LODDistance Null");
        return false;
    }
    // Distances must not decrease, but equal neighbours pass: {10, 20, 20} is accepted, while {10,
    // 30, 20} fails at index 2 and logs 20. A single entry has nothing to compare with and passes.
    for (std::size_t i = 1; i < lodDistance.size(); ++i)
    {
        if (lodDistance[i] < lodDistance[i - 1])
        {
            Detail::LogError("[InstanceController](CheckLODDistanceValid)Invalid LODDistance:[{0}]",
                             lodDistance[i]);
            return false;
        }
    }
    return true;
}

// Compares just the two lengths; the density values themselves are not examined. Negative entries
// therefore pass here and are turned into 0 later by Density.
bool GridInstancingControllerBase::CheckLODDensityValid(std::span<const float> lodDistance,
                                                        std::span<const int> lodDensity)
{
    if (lodDensity.empty())
    {
        Detail::LogError("[InstanceController](CheckLODDensityValid)lodDensity Null");
        return false;
    }
    if (lodDistance.empty())
    {
        Detail::LogError("[InstanceController](CheckLODDensityValid)LODDistance Null");
        return false;
    }
    if (lodDistance.size() != lodDensity.size())
    {
        Detail::LogError("[InstanceController](CheckLODDensityValid)LODDistance Length not Equal lodDensity "
                         "Length:[{0}][{1}]",
                         lodDistance.size(), lodDensity.size());
        return false;
    }
    return true;
}

int GridInstancingControllerBase::GetLODDensity(int lod) const
{
    if (!m_LODDensity.empty() && lod >= 0 && lod < static_cast<int>(m_LODDensity.size()))
    {
        return m_LODDensity[static_cast<std::size_t>(lod)];
    }
    return 1;
}

// Clamps the result of the virtual GetLODDensity, so an override that returns a negative number is
// covered too. With densities {4, -1}, level 0 gives 4, level 1 gives 0, and level 2, being past
// the end, gives 1.
int GridInstancingControllerBase::Density(int lod) const
{
    return std::max(GetLODDensity(lod), 0);
}

// ---- slots -----------------------------------------------------------------------------------

int GridInstancingControllerBase::AddRenderGroupSlot(std::unique_ptr<GPUInstancingRenderGroup> common,
                                                     std::unique_ptr<GPUInstancingRenderGroup> fade)
{
    // The slot number is the list length before the push. A null group still takes an entry, which
    // keeps the two group lists and the two recorder lists parallel, so one slot number indexes
    // all four.
    const int slot = static_cast<int>(m_GPUInstancingRenderGroupList.size());
    // Level counts are read before the pointers are moved into the lists; after the moves both
    // parameters are null and would give 0 levels.
    const int commonLevels = common != nullptr ? common->MaxLODLevel() : 0;
    const int fadeLevels = fade != nullptr ? fade->MaxLODLevel() : 0;
    if (common != nullptr)
    {
        common->ID = slot;
    }
    if (fade != nullptr)
    {
        fade->ID = slot;
    }
    m_GPUInstancingRenderGroupList.push_back(std::move(common));
    m_GPUInstancingLODFadeRenderGroupList.push_back(std::move(fade));
    // The number is passed to the inner vector's constructor, which creates that many empty
    // recorders, one per level. It is not stored as an element.
    m_RenderGroupIndexRecordList.emplace_back(static_cast<std::size_t>(commonLevels));
    m_LODFadeRenderGroupIndexRecordList.emplace_back(static_cast<std::size_t>(fadeLevels));
    return slot;
}

// Unlike AddRenderGroupSlot, this leaves the slot count alone, so other slot numbers stay valid.
// For a slot out of range nothing changes, and the groups passed in are destroyed along with the
// parameters.
void GridInstancingControllerBase::SetRenderGroupSlot(int slot,
                                                      std::unique_ptr<GPUInstancingRenderGroup> common,
                                                      std::unique_ptr<GPUInstancingRenderGroup> fade)
{
    if (slot < 0 || slot >= RenderGroupSlotCount())
    {
        return;
    }
    const auto at = static_cast<std::size_t>(slot);
    const int commonLevels = common != nullptr ? common->MaxLODLevel() : 0;
    const int fadeLevels = fade != nullptr ? fade->MaxLODLevel() : 0;
    if (common != nullptr)
    {
        common->ID = slot;
    }
    if (fade != nullptr)
    {
        fade->ID = slot;
    }
    // The assignment destroys the slot's old group. A unit still in it would keep a word naming a
    // position that the fresh, empty recorder below does not have.
    m_GPUInstancingRenderGroupList[at] = std::move(common);
    m_GPUInstancingLODFadeRenderGroupList[at] = std::move(fade);
    m_RenderGroupIndexRecordList[at] = std::vector<IndexRecorder>(static_cast<std::size_t>(commonLevels));
    m_LODFadeRenderGroupIndexRecordList[at] =
        std::vector<IndexRecorder>(static_cast<std::size_t>(fadeLevels));
}

// Groups and recorders are emptied together because their counts must match level by level, as
// ValidateBookkeeping checks.
void GridInstancingControllerBase::ClearRenderGroups(bool destroy)
{
    for (auto* list : {&m_GPUInstancingRenderGroupList, &m_GPUInstancingLODFadeRenderGroupList})
    {
        for (auto& group : *list)
        {
            if (group != nullptr)
            {
                group->Clear(destroy);
            }
        }
    }
    for (auto* records : {&m_RenderGroupIndexRecordList, &m_LODFadeRenderGroupIndexRecordList})
    {
        for (auto& perLevel : *records)
        {
            for (IndexRecorder& recorder : perLevel)
            {
                recorder.Clear();
            }
        }
    }
    // The grids belong to the caller and live on after this call, so their list position and fade
    // value are reset while the list still holds the pointers. Clearing the list first would leave
    // them with positions that no longer exist.
    for (InstancingGrid* grid : m_LODFadingGridList)
    {
        grid->indexInLODFadingList = -1;
        grid->lodFadeValue = -1.0f;
    }
    m_LODFadingGridList.Clear();
    m_FinishedFadePositions.Clear();
    // Without destroy, the slots stay and the numbers held in indexInRenderGroupList remain
    // usable. With destroy, all four lists become empty together, RenderGroupSlotCount drops to 0
    // and the next slot added is number 0 again.
    if (destroy)
    {
        m_GPUInstancingRenderGroupList.clear();
        m_GPUInstancingLODFadeRenderGroupList.clear();
        m_RenderGroupIndexRecordList.clear();
        m_LODFadeRenderGroupIndexRecordList.clear();
    }
}

// Returns null both for a slot out of range and for a slot that holds no common group, so callers
// need a single null test. The controller keeps ownership of the group.
GPUInstancingRenderGroup* GridInstancingControllerBase::CommonGroup(int slot) const
{
    return slot >= 0 && slot < RenderGroupSlotCount()
               ? m_GPUInstancingRenderGroupList[static_cast<std::size_t>(slot)].get()
               : nullptr;
}

GPUInstancingRenderGroup* GridInstancingControllerBase::FadeGroup(int slot) const
{
    return slot >= 0 && slot < RenderGroupSlotCount()
               ? m_GPUInstancingLODFadeRenderGroupList[static_cast<std::size_t>(slot)].get()
               : nullptr;
}

bool GridInstancingControllerBase::CommonHasLevel(int slot, int lod) const
{
    const GPUInstancingRenderGroup* group = CommonGroup(slot);
    return group != nullptr && group->HasLevel(lod);
}

bool GridInstancingControllerBase::FadeHasLevel(int slot, int lod) const
{
    const GPUInstancingRenderGroup* group = FadeGroup(slot);
    return group != nullptr && group->HasLevel(lod);
}

// An exception from the callback is logged and replaced by 1, the same value as without a
// callback. Otherwise it would escape from the middle of an event or a fade update.
float GridInstancingControllerBase::GetCustomValue(const InstancingGrid& grid) const
{
    if (!getCustomValueByPositionCallback)
    {
        return 1.0f;
    }
    try
    {
        return getCustomValueByPositionCallback(grid.position);
    }
    catch (const std::exception& e)
    {
        Detail::LogError("[InstanceController](GetCustomValue)callback failed:[{0}]", e.what());
    }
    catch (...)
    {
        Detail::LogError("[InstanceController](GetCustomValue)callback failed");
    }
    return 1.0f;
}

// ---- unit operations -------------------------------------------------------------------------

using GridMembership = LODMembership<InstancingRenderUnit>;

namespace
{
/// The recorders of a slot out of range: none (its group is null, so they are never indexed).
std::vector<GridInstancingControllerBase::IndexRecorder>& NoRecorders()
{
    // Static, so the returned reference stays valid after the call. CommonRecorders and
    // FadeRecorders share this one vector, so nothing may ever be put into it.
    static std::vector<GridInstancingControllerBase::IndexRecorder> none;
    return none;
}
} // namespace

std::vector<GridInstancingControllerBase::IndexRecorder>&
GridInstancingControllerBase::CommonRecorders(int slot)
{
    return slot >= 0 && slot < RenderGroupSlotCount()
               ? m_RenderGroupIndexRecordList[static_cast<std::size_t>(slot)]
               : NoRecorders();
}

std::vector<GridInstancingControllerBase::IndexRecorder>&
GridInstancingControllerBase::FadeRecorders(int slot)
{
    return slot >= 0 && slot < RenderGroupSlotCount()
               ? m_LODFadeRenderGroupIndexRecordList[static_cast<std::size_t>(slot)]
               : NoRecorders();
}

// Passes the group and the recorders of the same slot, so that both gain the unit at the same
// position. The callers first make sure that the group has the level.
void GridInstancingControllerBase::AddToCommon(int slot, InstancingRenderUnit& unit, int lod,
                                               float customValue)
{
    GridMembership::Add(CommonGroup(slot), CommonRecorders(slot), unit, lod, GridMembership::Part::Common,
                        customValue);
}

void GridInstancingControllerBase::AddToFade(int slot, InstancingRenderUnit& unit, int lod, float customValue,
                                             bool fadein)
{
    GridMembership::Add(FadeGroup(slot), FadeRecorders(slot), unit, lod,
                        fadein ? GridMembership::Part::Fadein : GridMembership::Part::Fadeout, customValue);
}

// The number of copies is limited by the units the datum really has: density 3 with 2 units adds
// 2. Units are taken from the front of the list, so the same ones are chosen each time for a given
// density.
void GridInstancingControllerBase::AddDensityToFade(InstancingGridData& gridData, int lod, int density,
                                                    float customValue, bool fadein)
{
    const int slot = gridData.indexInRenderGroupList;
    if (!FadeHasLevel(slot, lod))
    {
        return;
    }
    const int n = std::min(density, static_cast<int>(gridData.renderUnitList.size()));
    for (int k = 0; k < n; ++k)
    {
        AddToFade(slot, gridData.renderUnitList[static_cast<std::size_t>(k)], lod, customValue, fadein);
    }
}

// No instance moves here. Fade-in and fade-out copies of a level share one group and one recorder,
// so it is enough to change which of the unit's two words names the existing entry.
void GridInstancingControllerBase::TurnFade(InstancingGridData& gridData, bool toFadein)
{
    for (InstancingRenderUnit& unit : gridData.renderUnitList)
    {
        if (toFadein && unit.lodInfo.IsInFadeoutRenderGroup())
        {
            unit.lodInfo.ExchangeFadeoutToFadein();
        }
        else if (!toFadein && unit.lodInfo.IsInFadeinRenderGroup())
        {
            unit.lodInfo.ExchangeFadeinToFadeout();
        }
    }
}

void GridInstancingControllerBase::RemoveFromCommon(int slot, InstancingRenderUnit& unit)
{
    GridMembership::RemoveCommon(CommonGroup(slot), CommonRecorders(slot), unit);
}

void GridInstancingControllerBase::RemoveFromFadein(int slot, InstancingRenderUnit& unit)
{
    RemoveFromFade(slot, unit, true);
}

void GridInstancingControllerBase::RemoveFromFadeout(int slot, InstancingRenderUnit& unit)
{
    RemoveFromFade(slot, unit, false);
}

// During a cross-fade a unit can be in the fade group twice, once per part. The flag selects which
// of its two words is followed to the entry, so the other copy stays where it is.
void GridInstancingControllerBase::RemoveFromFade(int slot, InstancingRenderUnit& unit, bool fadein)
{
    GridMembership::RemoveFade(FadeGroup(slot), FadeRecorders(slot), unit, fadein);
}

// Tests each unit because a visible datum may have fewer units drawn than it owns: with density 1
// and 4 units, three of them are in no common group. Callers first check isVisible, since for an
// invisible datum the same word may name a fade-in entry.
void GridInstancingControllerBase::HideGridData(InstancingGridData& gridData)
{
    for (InstancingRenderUnit& unit : gridData.renderUnitList)
    {
        if (unit.lodInfo.IsInCommonRenderGroup())
        {
            RemoveFromCommon(gridData.indexInRenderGroupList, unit);
        }
    }
    gridData.isVisible = false;
}

void GridInstancingControllerBase::SetRuntimeGridDataInvisible(GPUInstancingRenderGroup& group,
                                                               InstancingGridData& gridData, int level,
                                                               bool checkLODSame)
{
    (void)group;
    (void)level;
    (void)checkLODSame;
    // An invisible datum has no units in the common group, and its words may belong to a running
    // fade-in, so they must be left alone.
    if (!gridData.isVisible)
    {
        return;
    }
    // Every unit leaves at its own level: a datum whose level differs from the caller's view
    // must not keep units in the group.
    HideGridData(gridData);
}

// ---- fading list -----------------------------------------------------------------------------

void GridInstancingControllerBase::AddToFadingList(InstancingGrid& grid)
{
    // The returned position is kept in the grid so that LeaveFadingList can find it without a
    // search. The grid must not be on the list already, or it would be entered twice with just the
    // later position recorded; the callers run only when no fade is in progress.
    grid.indexInLODFadingList = m_LODFadingGridList.Add(&grid);
}

// Can also be called for a grid that is not on the list. The stored position is used only if that
// entry really is this grid; in either case the fade value and position are reset to -1.
void GridInstancingControllerBase::LeaveFadingList(InstancingGrid& grid)
{
    const int position = grid.indexInLODFadingList;
    if (position >= 0 && position < m_LODFadingGridList.Size() && m_LODFadingGridList[position] == &grid)
    {
        // The last entry fills the gap, so its grid must learn its new position. With A, B, C on
        // the list, removing A puts C at 0, and C's stored position changes from 2 to 0.
        if (InstancingGrid* moved = m_LODFadingGridList.EraseSwapBack(position))
        {
            moved->indexInLODFadingList = position;
        }
    }
    grid.lodFadeValue = -1.0f;
    grid.indexInLODFadingList = -1;
}

// ---- event dispatch --------------------------------------------------------------------------

void GridInstancingControllerBase::ProcessCullingGroupEvent(const CullingGroupEvent& event,
                                                            InstancingGrid& grid, bool withLODFade)
{
    if (grid.isDestroyed)
    {
        return;
    }
    if (!withLODFade)
    {
        // Goes through the virtual method, so a subclass that overrides the non-fade step is used
        // here. The same-band case at the end of this method calls NonFadeStep directly instead.
        ProcessCullingGroupEventWithoutLODFade(event, grid);
        return;
    }
    const int cur = ClampBand(event.currentDistance);
    const int prev = ClampBand(event.previousDistance);
    const bool fading = grid.IsLODFading();
    // A fade needs a band change. A visible grid going from band 0 to 1 cross-fades, or adjusts
    // the fade that is already running.
    if (event.isVisible && event.wasVisible && cur != prev)
    {
        fading ? ChangeLODWhenFading(grid, prev, cur) : NormalChangeLOD(grid, prev, cur);
    }
    else if (event.isVisible && !event.wasVisible && cur != prev)
    {
        fading ? FadeinWhenFading(grid, cur) : NormalFade(grid, cur, true);
    }
    else if (!event.isVisible && event.wasVisible && cur != prev)
    {
        // Fading out uses the previous band, since that is the level to fade away from; the
        // current band is the one the grid has already left for.
        fading ? FadeoutWhenFading(grid, prev) : NormalFade(grid, prev, false);
    }
    else if (event.isVisible || event.wasVisible)
    {
        // Reached when the band stayed the same but the grid is or was visible, so it is shown or
        // hidden at once without a fade. An event that is invisible before and after does nothing,
        // even if its band changed.
        NonFadeStep(grid, event.isVisible, event.wasVisible, cur, prev);
    }
}

void GridInstancingControllerBase::ProcessCullingGroupEventWithoutLODFade(const CullingGroupEvent& event,
                                                                          InstancingGrid& grid)
{
    NonFadeStep(grid, event.isVisible, event.wasVisible, ClampBand(event.currentDistance),
                ClampBand(event.previousDistance));
}

void GridInstancingControllerBase::NonFadeStep(InstancingGrid& grid, bool isVisible, bool wasVisible, int cur,
                                               int prev)
{
    (void)wasVisible; // the datum's own flag decides (an invisible datum returns early)
    // Must come before the loop below, which sets isVisible. RemoveFromLODFadeRenderGroup reads
    // that flag to decide whether a unit's shared word is a fade-in entry that has to be removed.
    if (grid.IsLODFading())
    {
        RemoveFromLODFadeRenderGroup(grid);
    }
    if (!isVisible)
    {
        grid.ClearLOD();
    }
    const float customValue = GetCustomValue(grid);
    const int density = Density(cur);
    for (InstancingGridData& gridData : grid.gridDataList)
    {
        const int slot = gridData.indexInRenderGroupList;
        GPUInstancingRenderGroup* group = CommonGroup(slot);
        if (group == nullptr)
        {
            continue;
        }
        // A slot may have fewer levels than the grid has bands. With 2 levels and cur = 2, this
        // datum is hidden, while data in other slots of the same grid can still be drawn.
        if (!isVisible || !group->HasLevel(cur))
        {
            SetRuntimeGridDataInvisible(*group, gridData, prev, true);
        }
        else if (!gridData.isVisible)
        {
            gridData.isVisible = true;
            grid.SetCommonLOD(cur);
            const int n = std::min(density, static_cast<int>(gridData.renderUnitList.size()));
            for (int k = 0; k < n; ++k)
            {
                AddToCommon(slot, gridData.renderUnitList[static_cast<std::size_t>(k)], cur, customValue);
            }
        }
        else
        {
            // Move the drawn units to the new level, keeping their number.
            grid.SetCommonLOD(cur);
            // The density of the new level is not applied on this path: if 3 units were drawn at
            // level 0, the same 3 are drawn at level 1. Units already at cur are skipped, so
            // repeating an event for the same band changes nothing.
            for (InstancingRenderUnit& unit : gridData.renderUnitList)
            {
                if (unit.lodInfo.IsInCommonRenderGroup() && unit.lodInfo.GetLODInCommonRenderGroup() != cur)
                {
                    RemoveFromCommon(slot, unit);
                    AddToCommon(slot, unit, cur, customValue);
                }
            }
        }
    }
}

// Used for a grid that is not fading. Common units leave before fade copies are added because a
// unit has one word for both its common and its fade-in entry, and adding first would lose the way
// back to the common one.
void GridInstancingControllerBase::NormalFade(InstancingGrid& grid, int lod, bool fadein)
{
    const float customValue = GetCustomValue(grid);
    const int density = Density(lod);
    for (InstancingGridData& gridData : grid.gridDataList)
    {
        if (gridData.isVisible)
        {
            HideGridData(gridData); // its units would otherwise stay in the common group
        }
        AddDensityToFade(gridData, lod, density, customValue, fadein);
    }
    if (fadein)
    {
        grid.SetFadeinLOD(lod);
    }
    else
    {
        grid.SetFadeoutLOD(lod);
    }
    // Progress runs from 0 to 1 for both directions; the nibble set above tells whether it means
    // fading in or out.
    grid.lodFadeValue = 0.0f;
    AddToFadingList(grid);
}

// Cross-fades from prev to cur by placing two sets of copies in the fade group, at two levels. A
// unit can be in both at once because fade-in and fade-out have separate words.
void GridInstancingControllerBase::NormalChangeLOD(InstancingGrid& grid, int prev, int cur)
{
    const float customValue = GetCustomValue(grid);
    const int densityPrev = Density(prev);
    const int densityCur = Density(cur);
    for (InstancingGridData& gridData : grid.gridDataList)
    {
        if (gridData.isVisible)
        {
            HideGridData(gridData); // invisible whenever it was visible, even with nothing to remove
        }
        const int slot = gridData.indexInRenderGroupList;
        const bool hasPrev = FadeHasLevel(slot, prev);
        const bool hasCur = FadeHasLevel(slot, cur);
        const int count = static_cast<int>(gridData.renderUnitList.size());
        // Each level uses its own density. With 4 units, 3 at prev and 1 at cur, unit 0 gets both
        // copies, units 1 and 2 only fade out, and unit 3 is not placed at all.
        for (int k = 0; k < count; ++k)
        {
            InstancingRenderUnit& unit = gridData.renderUnitList[static_cast<std::size_t>(k)];
            if (hasPrev && k < densityPrev)
            {
                AddToFade(slot, unit, prev, customValue, false);
            }
            if (hasCur && k < densityCur)
            {
                AddToFade(slot, unit, cur, customValue, true);
            }
        }
    }
    // The first argument is the level fading in and the second the one fading out. Going from 0 to
    // 1 gives F = 2 and O = 1, because a nibble stores level + 1 and keeps 0 for none.
    grid.SetLOD(cur, prev);
    grid.lodFadeValue = 0.0f;
    AddToFadingList(grid);
}

// Handles a grid that becomes visible again while it is still fading out. It stays on the fading
// list throughout, so it is not added again.
void GridInstancingControllerBase::FadeinWhenFading(InstancingGrid& grid, int cur)
{
    const int f = grid.FadeinNibble();
    const int o = grid.FadeoutNibble();
    // Only a pure fade-out can be turned into a fade-in. In other states the event is logged and
    // the grid, its units and its fade value stay as they are.
    if (!(f == 0 && o != 0))
    {
        Detail::LogError(
            "[InstanceController](ProcessLODFadeinWhenFading)Impossible Situation:[{0}][{1}][{2}]", o - 1,
            cur, f - 1);
        return;
    }
    if (cur == o - 1)
    {
        // The fading-out copies turn around.
        for (InstancingGridData& gridData : grid.gridDataList)
        {
            TurnFade(gridData, true);
        }
    }
    else
    {
        const float customValue = GetCustomValue(grid);
        const int density = Density(cur);
        // The grid returns at another level, so its fade-out copies are removed and new fade-in
        // copies are placed at cur, with that level's density.
        for (InstancingGridData& gridData : grid.gridDataList)
        {
            for (InstancingRenderUnit& unit : gridData.renderUnitList)
            {
                if (unit.lodInfo.IsInFadeoutRenderGroup())
                {
                    RemoveFromFadeout(gridData.indexInRenderGroupList, unit);
                }
            }
            AddDensityToFade(gridData, cur, density, customValue, true);
        }
    }
    grid.SetFadeinLOD(cur);
    // Mirrors the progress so the new fade continues from the point reached: a fade-out at 0.25
    // goes on as a fade-in at 0.75. The lower limit keeps the value from going negative if
    // progress had passed 1.
    grid.lodFadeValue = std::max(1.0f - grid.lodFadeValue, 0.0f);
}

void GridInstancingControllerBase::FadeoutWhenFading(InstancingGrid& grid, int prev)
{
    const int f = grid.FadeinNibble();
    const int o = grid.FadeoutNibble();
    // In a cross-fade the old level is already on its way out, so dropping the new one is enough.
    // From 1 to 2 (F = 3, O = 2), the fade-in copies at level 2 go and level 1 finishes fading
    // out.
    if (f != 0 && o != 0)
    {
        RemoveFromLODFadeinRenderGroup(grid); // the fade-out part continues
        return;
    }
    if (f != 0)
    {
        // If the level fading in is the one the event leaves, its copies can be turned around in
        // place. Otherwise they are at the wrong level and are replaced by fade-out copies at
        // prev.
        if (f - 1 == prev)
        {
            for (InstancingGridData& gridData : grid.gridDataList)
            {
                TurnFade(gridData, false);
            }
        }
        else
        {
            const float customValue = GetCustomValue(grid);
            const int density = Density(prev);
            for (InstancingGridData& gridData : grid.gridDataList)
            {
                for (InstancingRenderUnit& unit : gridData.renderUnitList)
                {
                    if (unit.lodInfo.IsInFadeinRenderGroup())
                    {
                        RemoveFromFadein(gridData.indexInRenderGroupList, unit);
                    }
                }
                AddDensityToFade(gridData, prev, density, customValue, false);
            }
        }
        grid.SetFadeoutLOD(prev);
        return;
    }
    if (o != 0)
    {
        Detail::LogError("[InstanceController](ProcessLODFadeoutWhenFading)Impossible Situation:[{0}][{1}]",
                         o - 1, prev);
    }
}

void GridInstancingControllerBase::RemoveFromLODFadeinRenderGroup(InstancingGrid& grid)
{
    const int f = grid.FadeinNibble();
    const int o = grid.FadeoutNibble();
    if (f == 0)
    {
        const std::string format = "[" + std::string(ControllerName()) +
                                   "](RemoveFromLODFadeinRenderGroup)Invalid previousFadeinLOD:[{0}]";
        Detail::LogError(format, f - 1);
        return;
    }
    for (InstancingGridData& gridData : grid.gridDataList)
    {
        for (InstancingRenderUnit& unit : gridData.renderUnitList)
        {
            if (unit.lodInfo.IsInFadeinRenderGroup())
            {
                RemoveFromFadein(gridData.indexInRenderGroupList, unit);
            }
        }
    }
    // With a fade-out still running, the grid must stay on the list, or UpdateLODFade would no
    // longer advance it and its fade-out copies would never be removed.
    if (o == 0)
    {
        LeaveFadingList(grid);
    }
    grid.ClearFadeinLOD();
}

void GridInstancingControllerBase::ChangeLODWhenFading(InstancingGrid& grid, int prev, int cur)
{
    const int f = grid.FadeinNibble();
    const int o = grid.FadeoutNibble();
    if (f != 0 && o != 0)
    {
        // Only an exact reversal is handled during a cross-fade. While going from 0 to 1 (F = 2, O
        // = 1), an event from 1 to 0 matches, the units swap their two words, and progress 0.4
        // becomes 0.6. Other changes are logged and leave the running fade as it was.
        if (f - 1 == prev && o - 1 == cur)
        {
            // The running cross-fade reverses.
            for (InstancingGridData& gridData : grid.gridDataList)
            {
                for (InstancingRenderUnit& unit : gridData.renderUnitList)
                {
                    unit.lodInfo.ExchangeFadeinAndFadeout();
                }
            }
            grid.lodFadeValue = std::max(1.0f - grid.lodFadeValue, 0.0f);
        }
        else
        {
            Detail::LogError("[InstanceController](ProcessLODFadeChangeLODWhenFading)Not Support "
                             "Situation:[{0}][{1}][{2}][{3}]",
                             o - 1, f - 1, prev, cur);
            return;
        }
    }
    else if (f != 0)
    {
        // A level mismatch is an error only if some datum has that level in its fade group and so
        // may have copies there. If none has it, the fade-in placed no units, and the change can
        // go ahead.
        if (f - 1 != prev)
        {
            for (const InstancingGridData& gridData : grid.gridDataList)
            {
                if (FadeHasLevel(gridData.indexInRenderGroupList, f - 1))
                {
                    Detail::LogError("[InstanceController](ProcessLODFadeChangeLODWhenFading)Impossible "
                                     "Situation:[{0}][{1}]",
                                     f - 1, prev);
                    return;
                }
            }
        }
        const float customValue = GetCustomValue(grid);
        const int density = Density(cur);
        for (InstancingGridData& gridData : grid.gridDataList)
        {
            // The fade-in copies must become fade-out copies before the new ones are added,
            // because the copies at cur need the same fade-in word of each unit.
            if (FadeHasLevel(gridData.indexInRenderGroupList, f - 1))
            {
                TurnFade(gridData, false);
            }
            AddDensityToFade(gridData, cur, density, customValue, true);
        }
    }
    else if (o != 0)
    {
        Detail::LogError("[InstanceController](ProcessLODFadeChangeLODWhenFading)Impossible Situation:[{0}]",
                         o - 1);
        return;
    }
    grid.SetLOD(cur, prev);
}

void GridInstancingControllerBase::RemoveFromLODFadeRenderGroup(InstancingGrid& grid)
{
    for (InstancingGridData& gridData : grid.gridDataList)
    {
        const int slot = gridData.indexInRenderGroupList;
        for (InstancingRenderUnit& unit : gridData.renderUnitList)
        {
            if (unit.lodInfo.IsInFadeoutRenderGroup())
            {
                RemoveFromFadeout(slot, unit);
            }
            // A visible datum's word names an entry in the common group, so it is not followed
            // into the fade group. Such units stay drawn; only their fade-out copies are removed.
            if (!gridData.isVisible && unit.lodInfo.IsInFadeinRenderGroup())
            {
                RemoveFromFadein(slot, unit);
            }
        }
    }
    LeaveFadingList(grid);
    grid.ClearLOD();
}

void GridInstancingControllerBase::ReleaseGrid(InstancingGrid& grid)
{
    for (InstancingGridData& gridData : grid.gridDataList)
    {
        if (gridData.isVisible)
        {
            HideGridData(gridData);
        }
    }
    // Runs after the data have been hidden. With isVisible now false everywhere in the grid, the
    // fade-in check in RemoveFromLODFadeRenderGroup applies to all units, and the grid also leaves
    // the fading list.
    RemoveFromLODFadeRenderGroup(grid);
}

// ---- fades -----------------------------------------------------------------------------------

void GridInstancingControllerBase::UpdateLODFade()
{
    // With no slots or no fading grids there is nothing to advance, and the frame time is not even
    // read.
    if (m_GPUInstancingLODFadeRenderGroupList.empty() || m_LODFadingGridList.Empty())
    {
        return;
    }
    const float step = LODFadeStep::Step(Detail::FrameDeltaTime(), lodFadeTime);
    // The first callback advances a grid and only reports whether it has finished. It must not
    // take the grid off the list itself, because LeaveFadingList would move the last grid into
    // position i during the walk. Settling is left to the second callback.
    LODFadeStep::Run(
        m_FinishedFadePositions, m_LODFadingGridList.Size(),
        [&](int i)
        {
            InstancingGrid& grid = *m_LODFadingGridList[i];
            const float v = LODFadeStep::Advance(grid.lodFadeValue, step);
            grid.lodFadeValue = v;
            const bool fadein = grid.FadeinNibble() != 0;
            const bool fadeout = grid.FadeoutNibble() != 0;
            for (InstancingGridData& gridData : grid.gridDataList)
            {
                GPUInstancingRenderGroup* group = FadeGroup(gridData.indexInRenderGroupList);
                if (group == nullptr)
                {
                    continue;
                }
                for (const InstancingRenderUnit& unit : gridData.renderUnitList)
                {
                    // Fade-in values are written only for data that are not visible. For a visible
                    // datum the shared word is a position in the common group, and using it here
                    // would change some other unit's fade value.
                    LODFadeStep::WriteFadeValues(*group, unit.lodInfo, v, fadein && !gridData.isVisible,
                                                 fadeout);
                }
            }
            return v >= 1.0f;
        },
        [&](int position) { FinishFade(*m_LODFadingGridList[position]); });
}

// Ends a fade in either direction. Both kinds of fade copies are removed first; then, if a level
// was fading in, its units are added to the common group. Removal has to come first because the
// common entry overwrites the word that locates the fade-in entry.
void GridInstancingControllerBase::FinishFade(InstancingGrid& grid)
{
    const float customValue = GetCustomValue(grid);
    const int f = grid.FadeinNibble();
    const int density = f != 0 ? Density(f - 1) : 0;
    for (InstancingGridData& gridData : grid.gridDataList)
    {
        const int slot = gridData.indexInRenderGroupList;
        for (InstancingRenderUnit& unit : gridData.renderUnitList)
        {
            if (unit.lodInfo.IsInFadeoutRenderGroup())
            {
                RemoveFromFadeout(slot, unit);
            }
            if (!gridData.isVisible && unit.lodInfo.IsInFadeinRenderGroup())
            {
                RemoveFromFadein(slot, unit);
            }
        }
        // After a pure fade-out f is 0, so nothing is added and the units end up in no group. The
        // same happens to a datum that is not visible and whose common group lacks the level.
        if (f != 0 && CommonHasLevel(slot, f - 1))
        {
            if (gridData.isVisible)
            {
                HideGridData(gridData);
            }
            gridData.isVisible = true;
            const int n = std::min(density, static_cast<int>(gridData.renderUnitList.size()));
            for (int k = 0; k < n; ++k)
            {
                AddToCommon(slot, gridData.renderUnitList[static_cast<std::size_t>(k)], f - 1, customValue);
            }
        }
    }
    LeaveFadingList(grid);
    // Keeps the fade-in nibble and clears the fade-out one, which is the settled state. After a
    // cross-fade from 0 to 1, f is 2, so the grid rests at level 1; after a fade-out it becomes 0,
    // hidden.
    grid.m_LODInfo = f;
}

// ---- drawing and checks ----------------------------------------------------------------------

int GridInstancingControllerBase::DrawRenderGroups(const Platform::Render::Camera* camera)
{
    int drawn = 0;
    for (auto* list : {&m_GPUInstancingRenderGroupList, &m_GPUInstancingLODFadeRenderGroupList})
    {
        for (auto& group : *list)
        {
            // Either group of a slot may be null, so each is checked by itself and adds nothing to
            // the count when absent.
            if (group != nullptr)
            {
                drawn += group->DrawMeshInstanced(camera);
            }
        }
    }
    return drawn;
}

std::vector<std::string> GridInstancingControllerBase::ValidateBookkeeping() const
{
    std::vector<std::string> problems;
    auto report = [&problems](std::string text) { problems.push_back(std::move(text)); };
    for (int slot = 0; slot < RenderGroupSlotCount(); ++slot)
    {
        for (const bool fade : {false, true})
        {
            const GPUInstancingRenderGroup* group = fade ? FadeGroup(slot) : CommonGroup(slot);
            const auto& recorders = (fade ? m_LODFadeRenderGroupIndexRecordList
                                          : m_RenderGroupIndexRecordList)[static_cast<std::size_t>(slot)];
            const std::string where = std::string(fade ? "fade" : "common") + " slot " + std::to_string(slot);
            const int levels = group != nullptr ? group->MaxLODLevel() : 0;
            // On a mismatch the slot is reported once and skipped, since the level loop would
            // index recorders that may not exist. A null group counts as 0 levels, so that loop
            // never dereferences it.
            if (static_cast<int>(recorders.size()) != levels)
            {
                report(where + ": recorder levels " + std::to_string(recorders.size()) + " != group levels " +
                       std::to_string(levels));
                continue;
            }
            for (int lod = 0; lod < levels; ++lod)
            {
                const IndexRecorder& recorder = recorders[static_cast<std::size_t>(lod)];
                const std::string at = where + " level " + std::to_string(lod);
                if (recorder.Size() != group->InstanceCount(lod))
                {
                    report(at + ": recorder size " + std::to_string(recorder.Size()) + " != group count " +
                           std::to_string(group->InstanceCount(lod)));
                }
                // This word holds the level with position 0, so the position of each entry can
                // simply be merged in with OR below.
                const std::uint32_t expectedBase = InstancingLODInfo::MakeWord(lod, 0);
                for (int p = 0; p < recorder.Size(); ++p)
                {
                    const InstancingRenderUnit* unit = recorder[p];
                    const std::uint32_t expected = expectedBase | static_cast<std::uint32_t>(p);
                    // An entry in the fade recorder may belong to either part, so a match with
                    // either word is accepted. In the common recorder only the common/fade-in word
                    // can point back.
                    const bool ok = unit != nullptr && (unit->lodInfo.m_CommonOrFadeinInfo == expected ||
                                                        (fade && unit->lodInfo.m_FadeoutInfo == expected));
                    if (!ok)
                    {
                        report(at + ": entry " + std::to_string(p) + " does not point back to its position");
                    }
                }
            }
        }
    }
    // Checks what LeaveFadingList relies on: a grid with a wrong position would not be found there
    // and would stay on the list.
    for (int i = 0; i < m_LODFadingGridList.Size(); ++i)
    {
        if (m_LODFadingGridList[i]->indexInLODFadingList != i)
        {
            report("fading grid " + std::to_string(i) + " records position " +
                   std::to_string(m_LODFadingGridList[i]->indexInLODFadingList));
        }
    }
    return problems;
}

} // namespace Keldra::Rendering
