/*
 * Sorts the grids of the chunk list into square x/z cells and gives each occupied cell its own
 * culling group, whose events decide how the grids are shown. BuildInstanceRuntimeData first makes
 * one render group slot per distinct prototype, then lays out the cells, which start switched off.
 * The frustum job switches cells on and off, and their events reach OnCullingGroupStateChanged,
 * which handles them at once or queues them for Update. Changing useLightProbes or useCustomValue
 * only sets a flag; the next Update clears everything and builds again from the same chunks.
 */
#include "keldra/rendering/instancing/StaticInstancingController.h"

#include "keldra/rendering/instancing/InstancingLog.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Keldra::Rendering
{

// Takes effect only together with a positive lodFadeTime, see ShouldCrossFade.
bool StaticInstancingController::IsInstancingUseCrossFade = true;

namespace
{
// One NaN or infinite component is enough to reject a position, since converting such a value to
// an integer cell index would be undefined.
bool Finite(const glm::vec3& p) noexcept
{
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}
} // namespace

StaticInstancingController::StaticInstancingController() = default;

StaticInstancingController::~StaticInstancingController()
{
    // The culling groups' callbacks capture this object, so the groups are released while it still
    // exists.
    ClearCullingData();
}

void StaticInstancingController::Enable(Platform::Render::Camera* targetCamera)
{
    DebugMainCamera = false;
    // Recording the current flags keeps the first Update from taking them for a change and asking
    // for a rebuild.
    m_LastUseLightProbes = useLightProbes;
    m_LastUseCustomValue = useCustomValue;
    BuildInstanceRuntimeData(targetCamera, true);
}

// Makes the render group slots and writes into every grid data entry the slot it draws through.
// The caller has checked that the chunk list isn't empty, which the front() call relies on.
void StaticInstancingController::BuildFirstTime()
{
    ClearRenderGroups(true);
    std::unordered_map<const Platform::Render::RenderObject*, int> slots;
    // The first entry decides for all chunks; a null first entry counts as not grass.
    const bool isGrass = instanceChunkDataList.front() != nullptr && instanceChunkDataList.front()->isGrass;
    bool reported = false;
    for (const auto& chunk : instanceChunkDataList)
    {
        if (chunk == nullptr)
        {
            continue;
        }
        for (const Platform::Render::RenderObject* prototype : chunk->prototypeList)
        {
            // Chunks that share a prototype pointer share its slot.
            if (slots.find(prototype) != slots.end())
            {
                continue;
            }
            // A null prototype gives groups without levels: its data place nothing.
            auto common = std::make_unique<GPUInstancingRenderGroup>(
                prototype, false, false, GPUInstancingRenderGroup::k_DefaultMaxDrawMeshInstancedCount,
                isGrass, useCustomValue, false);
            // The pair differs only in this second argument, which is fixed at build time from
            // lodFadeTime.
            auto fade = std::make_unique<GPUInstancingRenderGroup>(
                prototype, lodFadeTime > 0.0f, false,
                GPUInstancingRenderGroup::k_DefaultMaxDrawMeshInstancedCount, isGrass, useCustomValue, false);
            slots.emplace(prototype, AddRenderGroupSlot(std::move(common), std::move(fade)));
        }
        for (InstancingGrid& grid : chunk->gridList)
        {
            // The range is grown only in this step, so a build without the first-time steps lays
            // out its cells from the range collected earlier.
            m_RangeData.Grow(grid.position);
            for (InstancingGridData& data : grid.gridDataList)
            {
                const int index = data.prototypeIndex;
                if (index < 0 || index >= static_cast<int>(chunk->prototypeList.size()))
                {
                    // With -1 the entry belongs to no render group. The error is logged once per
                    // build, however many entries are affected.
                    data.indexInRenderGroupList = -1;
                    if (!reported)
                    {
                        Detail::LogError("[StaticInstancingController](BuildInstanceRuntimeData)Invalid "
                                         "prototypeIndex:[{0}][{1}]",
                                         chunk->name, index);
                        reported = true;
                    }
                    continue;
                }
                // The lookup always finds an entry, because the loop above has added all
                // prototypes of this chunk.
                data.indexInRenderGroupList = slots[chunk->prototypeList[static_cast<std::size_t>(index)]];
            }
        }
    }
    m_HasRenderGroups = true;
}

void StaticInstancingController::BuildInstanceRuntimeData(Platform::Render::Camera* camera,
                                                          bool firstTimeInit)
{
    if (instanceChunkDataList.empty())
    {
        return;
    }
    // The job works on the cells, so it has to end before they are dropped below.
    CompleteFrustumJob();
    if (!m_HasRenderGroups)
    {
        firstTimeInit = true; // nothing to empty yet
    }
    // Slots must survive this call when the first-time steps are skipped, because the grid data
    // keep their slot indexes.
    ClearRenderGroups(false);
    m_CullingGroupEventQueue.Clear();
    if (firstTimeInit)
    {
        BuildFirstTime();
    }
    // From here on, an early return leaves render groups but no cells, so nothing gets culling
    // events.
    ClearCullingData();

    const float last = m_LODDistance.empty() ? 0.0f : m_LODDistance.back();
    const double s = static_cast<double>(last) * 2.0 / 3.0;
    // The negated test also catches NaN. Without LOD distances s is 0 and the build stops here; a
    // last distance of 90 gives cells of side 60.
    if (!(s > 0.0) || !std::isfinite(s))
    {
        Detail::LogError("[StaticInstancingController](BuildInstanceRuntimeData)Invalid cell size:[{0}]",
                         static_cast<float>(s));
        return;
    }
    if (!(m_RangeData.minX <= m_RangeData.maxX) || !(m_RangeData.minZ <= m_RangeData.maxZ))
    {
        return; // no grid position seen
    }
    // Column and row counts as integers: adding s to a huge coordinate can leave it unchanged.
    const double x0 = static_cast<double>(m_RangeData.minX) - s;
    // The lattice starts one cell before the smallest position. With s = 60 and x from 0 to 100,
    // x0 is -60 and nxd is floor(220 / 60) + 1 = 4; x = 0 falls in column 1 and x = 100 in column
    // 2.
    const double z0 = static_cast<double>(m_RangeData.minZ) - s;
    const double nxd = std::floor((static_cast<double>(m_RangeData.maxX) + s - x0) / s) + 1.0;
    const double nzd = std::floor((static_cast<double>(m_RangeData.maxZ) + s - z0) / s) + 1.0;
    // The limit counts the whole lattice, empty cells included: 2048 × 2048 just passes, 2049 ×
    // 2048 is refused.
    if (!(nxd * nzd <= static_cast<double>(k_MaxCandidateCellCount)))
    {
        Detail::LogError("[StaticInstancingController](BuildInstanceRuntimeData)Too many cells:[{0}][{1}]",
                         static_cast<long long>(std::min(nxd, 9e18)),
                         static_cast<long long>(std::min(nzd, 9e18)));
        return;
    }
    const auto nx = static_cast<long long>(nxd);
    const auto nz = static_cast<long long>(nzd);

    std::unordered_map<long long, int> candidateToCell;
    std::vector<std::unique_ptr<InstanceBoundsCullingGroup>> cells;
    bool reportedPosition = false;
    for (const auto& chunk : instanceChunkDataList)
    {
        if (chunk == nullptr)
        {
            continue;
        }
        for (InstancingGrid& grid : chunk->gridList)
        {
            // Grids start hidden and unfaded, as the new culling groups have reported nothing yet.
            // This comes before the position check so that rejected grids are reset too.
            grid.isDestroyed = false;
            grid.m_LODInfo = 0;
            grid.lodFadeValue = -1.0f;
            grid.indexInLODFadingList = -1;
            for (InstancingGridData& data : grid.gridDataList)
            {
                data.isVisible = false;
                if (data.indexInRenderGroupList >= RenderGroupSlotCount())
                {
                    data.indexInRenderGroupList = -1;
                }
                for (InstancingRenderUnit& unit : data.renderUnitList)
                {
                    unit.lodInfo.Clear();
                }
            }
            if (!Finite(grid.position))
            {
                if (!reportedPosition)
                {
                    Detail::LogError(
                        "[StaticInstancingController](BuildInstanceRuntimeData)Invalid grid position:[{0}]",
                        chunk->name);
                    reportedPosition = true;
                }
                // A grid without a finite position joins no cell and so has no sphere to be culled
                // by.
                continue;
            }
            const auto ix = std::clamp(
                static_cast<long long>((static_cast<double>(grid.position.x) - x0) / s), 0LL, nx - 1);
            const auto iz = std::clamp(
                static_cast<long long>((static_cast<double>(grid.position.z) - z0) / s), 0LL, nz - 1);
            // Unique per column and row because iz stays below nz: with nz = 4, column 2 and row 1
            // give 9.
            const long long key = iz + nz * ix;
            // Only occupied cells are created. The size is read before the push, so it is the
            // index the new cell will get.
            auto [it, added] = candidateToCell.try_emplace(key, static_cast<int>(cells.size()));
            if (added)
            {
                cells.push_back(std::make_unique<InstanceBoundsCullingGroup>());
            }
            InstanceBoundsCullingGroup& cell = *cells[static_cast<std::size_t>(it->second)];
            cell.Grow(grid.position);
            cell.runtimeGridList.push_back(&grid);
        }
    }

    for (std::size_t j = 0; j < cells.size(); ++j)
    {
        InstanceBoundsCullingGroup& cell = *cells[j];
        const glm::vec3 lo(cell.minX, cell.minY, cell.minZ);
        const glm::vec3 hi(cell.maxX, cell.maxY, cell.maxZ);
        cell.bounds.center = (lo + hi) * 0.5f;
        // Each axis is at least 1 wide, so a cell with a single grid still has a box with extents
        // of 0.5.
        cell.bounds.extents = glm::max(hi - lo, glm::vec3(1.0f)) * 0.5f;
        std::vector<BoundingSphere> spheres;
        spheres.reserve(cell.runtimeGridList.size());
        for (const InstancingGrid* grid : cell.runtimeGridList)
        {
            // Spheres follow the order of runtimeGridList, so a sphere's index is also its grid's
            // index in the cell.
            spheres.push_back(BoundingSphere{grid->position, GridSphereRadius(*grid)});
        }
        // The same number serves as the culling group's id and the cell's slot, which ties an
        // event back to its cell.
        const int id = static_cast<int>(j);
        cell.cullingGroup = std::make_unique<GPUInstancingCullingGroup>(
            camera,
            [this](int index, const CullingGroupEvent& event) { OnCullingGroupStateChanged(index, event); },
            std::move(spheres), m_LODDistance, id);
        // Off until the frustum job finds the cell in view.
        cell.cullingGroup->SetEnabled(false);
        PlaceCell(id, std::move(cells[j]));
    }
}

void StaticInstancingController::RecalculateEnabledInstanceBoundsCullingGroup(
    Platform::Render::Camera* camera)
{
    if (camera == nullptr || CellSlotCount() == 0 || m_IsFrustumCullingJobRunning || m_LODDistance.empty() ||
        !ShouldRecalculateEnabledInstanceBoundsCullingGroup())
    {
        return;
    }
    ScheduleFrustumJob(*camera);
}

void StaticInstancingController::BeginCameraRendering(const RenderContext& context,
                                                      const Platform::Render::Camera* camera,
                                                      bool isMainCamera)
{
    (void)context;
    // Done for any camera and before drawing, so the main camera's draw sees the applied result.
    ApplyFrustumJob(true);
    if (RenderGroupSlotCount() > 0 && isMainCamera)
    {
        DrawForMainCamera(camera);
    }
}

void StaticInstancingController::OnCullingGroupStateChanged(int cullingGroupIndex,
                                                            const CullingGroupEvent& event)
{
    if (m_LODDistance.empty())
    {
        return;
    }
    const GPUInstancingCullingEvent queued{cullingGroupIndex, event};
    // With a limit of one frame or less there is nothing to spread, so the event is handled at
    // once.
    if (m_MaxCullingEventProcessFrames > 1)
    {
        m_CullingGroupEventQueue.Push(queued);
        m_HasNewCullingEventPerFrame = true;
        return;
    }
    // Older queued events first, so a grid never sees its events out of order.
    ProcessQueuedEvents(0, true);
    ProcessCellEvent(queued, ShouldCrossFade());
}

void StaticInstancingController::Update()
{
    // Runs in the Update after the one that noticed the change.
    if (m_ShouldRebuildInstanceRuntimeData)
    {
        ClearAll();
        Platform::Render::Camera* camera = Detail::MainCamera();
        BuildInstanceRuntimeData(camera, true);
        RecalculateEnabledInstanceBoundsCullingGroup(camera);
        // Reset only after ClearAll, which would otherwise empty the chunk list that the build
        // needs.
        m_ShouldRebuildInstanceRuntimeData = false;
    }
    ProcessDelayedDisable();
    ProcessQueuedEvents(m_MaxCullingEventProcessFrames, false);
    m_HasNewCullingEventPerFrame = false;
    UpdateLODFade();
    if (useLightProbes != m_LastUseLightProbes)
    {
        m_LastUseLightProbes = useLightProbes;
        if (Detail::MainCamera() != nullptr)
        {
            m_ShouldRebuildInstanceRuntimeData = true;
        }
    }
    if (useCustomValue != m_LastUseCustomValue)
    {
        // The new value is recorded even without a main camera, so such a change requests no
        // rebuild later. Render groups receive this flag when constructed, hence the full rebuild.
        m_LastUseCustomValue = useCustomValue;
        if (Detail::MainCamera() != nullptr)
        {
            m_ShouldRebuildInstanceRuntimeData = true;
        }
    }
}

void StaticInstancingController::ClearAll()
{
    ClearCullingData();
    ClearRenderGroups(true);
    m_HasRenderGroups = false;
    // During a rebuild the chunks stay, as Update builds from them right afterwards.
    if (!m_ShouldRebuildInstanceRuntimeData)
    {
        instanceChunkDataList.clear();
    }
    m_CullingGroupEventQueue.Clear();
}

// Like the two below, leaves the prototype list untouched.
std::vector<glm::vec3>
StaticInstancingController::DestroyGrassCircle(glm::vec2, float,
                                               std::vector<const Platform::Render::RenderObject*>&)
{
    return {};
}

std::vector<glm::vec3>
StaticInstancingController::DestroyGrassSector(glm::vec2, glm::vec2, float, float,
                                               std::vector<const Platform::Render::RenderObject*>&)
{
    return {};
}

std::vector<glm::vec3>
StaticInstancingController::DestroyGrassBox(glm::vec2, glm::vec2, float, float,
                                            std::vector<const Platform::Render::RenderObject*>&)
{
    return {};
}

} // namespace Keldra::Rendering
