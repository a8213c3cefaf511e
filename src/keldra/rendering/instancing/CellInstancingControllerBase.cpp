/*
 * Keeps a sparse table of culling cells, switches their culling groups on and off from the results
 * of a frustum job, and feeds queued culling events to the grid state machine in limited portions.
 * ScheduleFrustumJob copies the cell bounds into the job's own arrays; ApplyFrustumJob later waits
 * for the job and turns each result into an enabled cell or, on request, a delayed disable that
 * ProcessDelayedDisable carries out. Cell serials let cells come and go between those two calls.
 * Slots, disable flags and serials are parallel arrays indexed by cell id and must change size
 * together.
 */
#include "keldra/rendering/instancing/CellInstancingControllerBase.h"

#include "keldra/rendering/instancing/InstancingLog.h"

#include <algorithm>

namespace Keldra::Rendering
{

// ---- event queue -----------------------------------------------------------------------------

void CullingEventQueue::Push(const GPUInstancingCullingEvent& event)
{
    // A full ring, or one without storage yet, grows before the write. Capacity starts at 1024 and
    // doubles, so it stays a power of two, which the masks with size - 1 rely on: in a ring of
    // 1024, position 1023 + 1 masks to 0.
    if (static_cast<std::size_t>(m_Size) == m_Items.size())
    {
        const std::size_t capacity = m_Items.empty() ? 1024 : m_Items.size() * 2;
        std::vector<GPUInstancingCullingEvent> grown(capacity);
        // Copying through At unrolls the ring, so the oldest event lands in slot 0 and the head
        // can restart there. A plain copy of the storage would keep the old wrap point and break
        // the order under the larger mask.
        for (int i = 0; i < m_Size; ++i)
        {
            grown[static_cast<std::size_t>(i)] = At(i);
        }
        m_Items.swap(grown);
        m_Head = 0;
    }
    m_Items[(m_Head + static_cast<std::size_t>(m_Size)) & (m_Items.size() - 1)] = event;
    ++m_Size;
}

// The queue must not be empty: nothing is checked here, and ProcessQueuedEvents tests Empty before
// each call.
GPUInstancingCullingEvent CullingEventQueue::Pop() noexcept
{
    const GPUInstancingCullingEvent event = m_Items[m_Head];
    m_Head = (m_Head + 1) & (m_Items.size() - 1);
    --m_Size;
    return event;
}

// ---- controller ------------------------------------------------------------------------------

CellInstancingControllerBase::CellInstancingControllerBase() = default;

CellInstancingControllerBase::~CellInstancingControllerBase()
{
    // The job works on arrays held in this object, so it has to finish before the members are
    // destroyed.
    CompleteFrustumJob();
}

bool CellInstancingControllerBase::SetLODDistance(std::span<const float> lodDistance)
{
    if (!CheckLODDistanceValid(lodDistance))
    {
        return false;
    }
    m_LODDistance.assign(lodDistance.begin(), lodDistance.end());
    return true;
}

bool CellInstancingControllerBase::SetLODDensity(std::span<const int> lodDensity)
{
    // Densities are checked against the distances in force now, so when both change, the distances
    // have to be set first.
    if (!CheckLODDensityValid(m_LODDistance, lodDensity))
    {
        return false;
    }
    SetLODDensityValues(std::vector<int>(lodDensity.begin(), lodDensity.end()));
    return true;
}

const InstanceBoundsCullingGroup* CellInstancingControllerBase::Cell(int id) const noexcept
{
    return id >= 0 && id < CellSlotCount()
               ? m_InstanceBoundsCullingGroupList[static_cast<std::size_t>(id)].get()
               : nullptr;
}

InstanceBoundsCullingGroup* CellInstancingControllerBase::CellAt(int id) noexcept
{
    return id >= 0 && id < CellSlotCount()
               ? m_InstanceBoundsCullingGroupList[static_cast<std::size_t>(id)].get()
               : nullptr;
}

bool CellInstancingControllerBase::IsWaitingForDisable(int id) const noexcept
{
    return id >= 0 && id < static_cast<int>(m_DelayDisableFlags.size()) &&
           m_DelayDisableFlags[static_cast<std::size_t>(id)] != 0;
}

void CellInstancingControllerBase::RefreshAllCullingGroupByCamera(const Platform::Render::Camera* camera)
{
    for (auto& cell : m_InstanceBoundsCullingGroupList)
    {
        if (cell != nullptr && cell->cullingGroup != nullptr)
        {
            cell->cullingGroup->RefreshTargetCamera(camera);
        }
    }
}

const Platform::Render::RenderObject*
CellInstancingControllerBase::GetGrassPrototypeInfo(const InstancingGrid* grid) const
{
    if (grid == nullptr || grid->gridDataList.empty())
    {
        return nullptr;
    }
    const GPUInstancingRenderGroup* group = CommonGroup(grid->gridDataList.front().indexInRenderGroupList);
    return group != nullptr ? group->Asset() : nullptr;
}

// Overwrites the planes the job reads, so it has to run before the job is scheduled, as
// ScheduleFrustumJob does.
void CellInstancingControllerBase::CalculateFrustumPlanes(Platform::Render::Camera& camera)
{
    glm::vec4 planes[6];
    // With the default distances 20 and 45 the helper gets 45; an empty list gives 0.
    Detail::CalculateCellFrustumPlanes(camera, m_LODDistance.empty() ? 0.0f : m_LODDistance.back(), planes);
    std::copy(std::begin(planes), std::end(planes), m_FrustumCullingJob.frustumPlanes.begin());
}

// ---- cells -----------------------------------------------------------------------------------

void CellInstancingControllerBase::PlaceCell(int id, std::unique_ptr<InstanceBoundsCullingGroup> cell)
{
    // The id must not be negative, since the cast would turn it into a huge index.
    const auto at = static_cast<std::size_t>(id);
    if (at >= m_InstanceBoundsCullingGroupList.size())
    {
        m_InstanceBoundsCullingGroupList.resize(at + 1);
        m_DelayDisableFlags.resize(at + 1, 0);
        m_CellSerials.resize(at + 1, 0);
    }
    m_InstanceBoundsCullingGroupList[at] = std::move(cell);
    m_DelayDisableFlags[at] = 0;
    // A new serial for each placement makes job results recorded for an earlier cell at this id
    // fail the comparison in ApplyFrustumJob. The counter starts at 1, which leaves 0 to mark a
    // slot without a cell.
    m_CellSerials[at] = m_NextCellSerial++;
}

std::unique_ptr<InstanceBoundsCullingGroup> CellInstancingControllerBase::TakeCell(int id, bool disposeGroup)
{
    if (CellAt(id) == nullptr)
    {
        return nullptr;
    }
    const auto at = static_cast<std::size_t>(id);
    std::unique_ptr<InstanceBoundsCullingGroup> cell = std::move(m_InstanceBoundsCullingGroupList[at]);
    m_CellSerials[at] = 0;
    m_DelayDisableFlags[at] = 0; // its stale entry in the set is dropped at the next pass
    auto& enabled = m_EnabledInstanceBoundsCullingGroupList;
    // The enabled list holds bare ids, so an id left behind would make a later cell in the same
    // slot look enabled.
    enabled.erase(std::remove(enabled.begin(), enabled.end(), id), enabled.end());
    if (cell->cullingGroup != nullptr)
    {
        if (disposeGroup)
        {
            cell->cullingGroup->Dispose();
        }
        else
        {
            cell->cullingGroup->Park();
        }
    }
    return cell;
}

void CellInstancingControllerBase::ClearCullingData()
{
    // This also clears the running flag, so a later ApplyFrustumJob returns at once instead of
    // applying results for cells that no longer exist.
    CompleteFrustumJob();
    for (auto& cell : m_InstanceBoundsCullingGroupList)
    {
        if (cell != nullptr && cell->cullingGroup != nullptr)
        {
            cell->cullingGroup->Dispose();
        }
    }
    m_InstanceBoundsCullingGroupList.clear();
    m_EnabledInstanceBoundsCullingGroupList.clear();
    m_DelayDisableInstanceBoundsCullingGroups.clear();
    m_DelayDisableFlags.clear();
    m_CellSerials.clear();
}

// The id is appended without a search for duplicates; ApplyFrustumJob empties the list first and
// visits each scheduled cell once. Clearing the flag cancels a pending disable, while the id
// itself stays in the waiting list until ProcessDelayedDisable drops it.
void CellInstancingControllerBase::EnableCell(int id)
{
    InstanceBoundsCullingGroup* cell = CellAt(id);
    if (cell == nullptr)
    {
        return;
    }
    if (!cell->cullingGroup->Enabled())
    {
        cell->cullingGroup->SetEnabled(true);
    }
    m_EnabledInstanceBoundsCullingGroupList.push_back(id);
    m_DelayDisableFlags[static_cast<std::size_t>(id)] = 0;
    cell->disableTime = -1.0f;
}

// The flag keeps the first deadline: a cell found outside at time 10.0 is due at 11.0, even if
// another false result arrives at 10.5.
void CellInstancingControllerBase::DelayDisableCell(int id, double now)
{
    InstanceBoundsCullingGroup* cell = CellAt(id);
    if (cell == nullptr || !cell->cullingGroup->Enabled() ||
        m_DelayDisableFlags[static_cast<std::size_t>(id)] != 0)
    {
        return;
    }
    m_DelayDisableFlags[static_cast<std::size_t>(id)] = 1;
    m_DelayDisableInstanceBoundsCullingGroups.push_back(id);
    cell->disableTime = static_cast<float>(now + k_DelayDisableInstanceBoundsCullingGroupTime);
}

void CellInstancingControllerBase::ProcessDelayedDisable()
{
    auto& waiting = m_DelayDisableInstanceBoundsCullingGroups;
    if (waiting.empty())
    {
        return;
    }
    const double now = Detail::EngineTime();
    std::size_t kept = 0;
    // Compacts the list in place. The write position never passes the read position, so no unread
    // id is overwritten: of 4, 7 and 9 with only 7 due, 4 and 9 remain in order.
    for (const int id : waiting)
    {
        InstanceBoundsCullingGroup* cell = CellAt(id);
        if (cell == nullptr || m_DelayDisableFlags[static_cast<std::size_t>(id)] == 0)
        {
            continue; // removed, or re-enabled since
        }
        if (now >= cell->disableTime)
        {
            m_DelayDisableFlags[static_cast<std::size_t>(id)] = 0;
            cell->cullingGroup->SetEnabled(false);
            cell->disableTime = -1.0f;
            continue;
        }
        waiting[kept++] = id;
    }
    waiting.resize(kept);
}

// ---- frustum job -----------------------------------------------------------------------------

bool CellInstancingControllerBase::ScheduleFrustumJob(Platform::Render::Camera& camera)
{
    int count = 0;
    for (const auto& cell : m_InstanceBoundsCullingGroupList)
    {
        count += cell != nullptr ? 1 : 0;
    }
    if (count == 0)
    {
        return false;
    }
    // No earlier job may still be running from here on, because the planes and arrays it uses are
    // rewritten.
    CalculateFrustumPlanes(camera);
    // The arrays keep their capacity from frame to frame: no allocation in steady state.
    m_FrustumCullingJob.positions.resize(static_cast<std::size_t>(count));
    m_FrustumCullingJob.extends.resize(static_cast<std::size_t>(count));
    // Unlike the resizes above, assign also zeroes old values, so an entry the job does not write
    // counts as outside.
    m_FrustumCullingJob.results.assign(static_cast<std::size_t>(count), 0);
    m_FrustumJobCellIds.resize(static_cast<std::size_t>(count));
    m_FrustumJobCellSerials.resize(static_cast<std::size_t>(count));
    std::size_t i = 0;
    // Empty slots are skipped, so job entries are packed: with cells at ids 0 and 2, entries 0 and
    // 1 carry those ids.
    for (std::size_t id = 0; id < m_InstanceBoundsCullingGroupList.size(); ++id)
    {
        const InstanceBoundsCullingGroup* cell = m_InstanceBoundsCullingGroupList[id].get();
        if (cell == nullptr)
        {
            continue;
        }
        m_FrustumCullingJob.positions[i] = cell->bounds.center;
        m_FrustumCullingJob.extends[i] = cell->bounds.extents;
        m_FrustumJobCellIds[i] = static_cast<int>(id);
        m_FrustumJobCellSerials[i] = m_CellSerials[id];
        ++i;
    }
    m_IsFrustumCullingJobRunning = true;
    if (Platform::Jobs::IJobScheduler* scheduler = Detail::JobScheduler())
    {
        m_FrustumCullingJobHandle = m_FrustumCullingJob.Schedule(*scheduler, k_FrustumJobInnerBatch);
    }
    else
    {
        // Without a scheduler the job runs right here. The running flag stays set, so
        // ApplyFrustumJob picks up the results in the same way.
        m_FrustumCullingJob.ExecuteRange(0, count);
    }
    return true;
}

void CellInstancingControllerBase::CompleteFrustumJob()
{
    if (!m_IsFrustumCullingJobRunning)
    {
        return;
    }
    // Cleared before the wait, so a job that throws still leaves the controller idle. The
    // exception is logged and goes no further, which the destructor depends on.
    m_IsFrustumCullingJobRunning = false;
    try
    {
        m_FrustumCullingJobHandle.Complete();
    }
    catch (...)
    {
        Detail::LogError("[InstanceController](FrustumCullingJob)job failed");
    }
    m_FrustumCullingJobHandle = Platform::Jobs::JobHandle();
}

void CellInstancingControllerBase::ApplyFrustumJob(bool disableOnFalse)
{
    if (!m_IsFrustumCullingJobRunning)
    {
        return;
    }
    CompleteFrustumJob();
    m_EnabledInstanceBoundsCullingGroupList.clear();
    const double now = Detail::EngineTime();
    const int count = m_FrustumCullingJob.Count();
    for (int i = 0; i < count; ++i)
    {
        const auto at = static_cast<std::size_t>(i);
        const int id = m_FrustumJobCellIds[at];
        // CellAt comes first because it also checks the id's range, which the serial lookup needs.
        if (CellAt(id) == nullptr ||
            m_CellSerials[static_cast<std::size_t>(id)] != m_FrustumJobCellSerials[at])
        {
            continue; // the cell went away while the job ran
        }
        if (m_FrustumCullingJob.results[at] != 0)
        {
            EnableCell(id);
        }
        else if (disableOnFalse)
        {
            DelayDisableCell(id, now);
        }
    }
}

// ---- events ----------------------------------------------------------------------------------

void CellInstancingControllerBase::ProcessCellEvent(const GPUInstancingCullingEvent& event, bool withLODFade)
{
    InstanceBoundsCullingGroup* cell = CellAt(event.cullingGroupIndex);
    if (cell == nullptr)
    {
        return;
    }
    const int index = event.cullingGroupEvent.index;
    if (index < 0 || index >= static_cast<int>(cell->runtimeGridList.size()))
    {
        ReportInvalidSphereIndex(event);
        return;
    }
    ProcessCullingGroupEvent(event.cullingGroupEvent, *cell->runtimeGridList[static_cast<std::size_t>(index)],
                             withLODFade);
}

void CellInstancingControllerBase::ProcessQueuedEvents(int divisor, bool drain)
{
    if (m_CullingGroupEventQueue.Empty())
    {
        return;
    }
    const int present = m_CullingGroupEventQueue.Size();
    int n = present;
    if (!drain)
    {
        // With new events, 5000 queued and divisor 2 give 2500; 600 queued give 300, raised to the
        // default minimum of 1000, and the loop then stops at 600. Frames without new events reuse
        // the stored number, so a backlog drains at a steady rate rather than in ever smaller
        // shares.
        n = m_HasNewCullingEventPerFrame ? (divisor != 0 ? present / divisor : 0)
                                         : m_LastFrameProcessedCullingEventCount;
        n = std::max(n, m_MinCullingEventProcessPerFrame);
        m_LastFrameProcessedCullingEventCount = n;
    }
    const bool fade = ShouldCrossFade();
    // The bound by the starting size leaves events pushed during handling for the next pass, even
    // when draining.
    for (int done = 0; done < n && done < present && !m_CullingGroupEventQueue.Empty(); ++done)
    {
        const GPUInstancingCullingEvent event = m_CullingGroupEventQueue.Pop();
        // Called before the cell lookup, so it also runs for events whose cell has gone.
        OnEventDequeued(event.cullingGroupIndex);
        ProcessCellEvent(event, fade);
    }
}

// ---- drawing ---------------------------------------------------------------------------------

void CellInstancingControllerBase::DrawForMainCamera(const Platform::Render::Camera* camera)
{
    m_InstanceCount = 0;
    if (!DebugDrawMeshInstanced)
    {
        m_InstanceCount = DrawRenderGroups(camera);
        return;
    }
    // The debug draw adds nothing to the instance count, which stays 0.
    for (int pass = 0; pass < 2; ++pass)
    {
        for (int slot = 0; slot < RenderGroupSlotCount(); ++slot)
        {
            GPUInstancingRenderGroup* group = pass == 0 ? CommonGroup(slot) : FadeGroup(slot);
            if (group != nullptr)
            {
                group->DrawMeshInstanced(camera, DebugLayer, DebugShadowCastingMode, DebugReceiveShadows,
                                         DebugLightProbeUsage);
            }
        }
    }
}

} // namespace Keldra::Rendering
