#pragma once
/// @file InstancingGrid.h
/// @brief A grid of static instances: culled, LOD-switched and faded as one piece.

#include "keldra/rendering/instancing/InstancingLODInfo.h"

#include <glm/vec3.hpp>
#include <vector>

namespace Keldra::Rendering
{

/// The instances of one prototype inside a grid.
struct InstancingGridData
{
    /// Index into the chunk's `prototypeList`.
    int prototypeIndex = 0;
    /// The instances; the first d of them are drawn at a level of density d. Must not be resized
    /// while the grid is in a controller: the controller's recorders point at these units.
    std::vector<InstancingRenderUnit> renderUnitList;

    // Runtime state.
    /// The controller's render-group slot of the prototype.
    int indexInRenderGroupList = 0;
    /// The units are in the common group.
    bool isVisible = false;
};

/// A grid of chunk data: one culling sphere, a list of grid data and the runtime LOD state.
struct InstancingGrid
{
    static constexpr int k_NumBitsLODFadeoutLODLevel = 4;
    static constexpr int k_LODFadeoutLODMask = 240;
    static constexpr int k_LODFadeinLODMask = 15;
    /// Highest level a nibble can hold (level + 1 must fit in 4 bits).
    static constexpr int k_MaxStoredLOD = 14;

    glm::vec3 position{0.0f};
    float radius = 0.0f;
    std::vector<InstancingGridData> gridDataList;

    // Runtime state.
    bool isDestroyed = false;
    /// Fade progress in [0, 1] while fading; -1 otherwise.
    float lodFadeValue = -1.0f;
    /// Position in the controller's fading list; -1 when not fading.
    int indexInLODFadingList = -1;
    /// Bits 0-3: common or fade-in level + 1; bits 4-7: fade-out level + 1; 0 = none.
    int m_LODInfo = 0;

    bool IsLODFading() const noexcept { return indexInLODFadingList >= 0; }

    // Levels above k_MaxStoredLOD are clamped so a large band cannot spill into the other
    // nibble; every band at or beyond the last drawn level behaves the same.
    void SetCommonLOD(int lod) noexcept { m_LODInfo = Stored(lod) + 1; }
    void SetFadeinLOD(int lod) noexcept { m_LODInfo = Stored(lod) + 1; }
    int GetCommonLOD() const noexcept { return (m_LODInfo & k_LODFadeinLODMask) - 1; }
    int GetFadeinLOD() const noexcept { return (m_LODInfo & k_LODFadeinLODMask) - 1; }
    void SetFadeoutLOD(int lod) noexcept { m_LODInfo = (Stored(lod) + 1) << k_NumBitsLODFadeoutLODLevel; }
    int GetFadeoutLOD() const noexcept { return ((m_LODInfo >> k_NumBitsLODFadeoutLODLevel) & 15) - 1; }
    void SetLOD(int fadeinLOD, int fadeoutLOD) noexcept
    {
        m_LODInfo = (Stored(fadeinLOD) + 1) | ((Stored(fadeoutLOD) + 1) << k_NumBitsLODFadeoutLODLevel);
    }
    void ClearFadeinLOD() noexcept { m_LODInfo &= k_LODFadeoutLODMask; }
    void ClearFadeoutLOD() noexcept { m_LODInfo &= k_LODFadeinLODMask; }
    void ClearLOD() noexcept { m_LODInfo = 0; }

    /// F: the low nibble (fade-in or common level + 1).
    int FadeinNibble() const noexcept { return m_LODInfo & k_LODFadeinLODMask; }
    /// O: the high nibble (fade-out level + 1).
    int FadeoutNibble() const noexcept { return (m_LODInfo >> k_NumBitsLODFadeoutLODLevel) & 15; }

private:
    static int Stored(int lod) noexcept
    {
        return lod > k_MaxStoredLOD ? k_MaxStoredLOD : (lod < -1 ? -1 : lod);
    }
};

} // namespace Keldra::Rendering
