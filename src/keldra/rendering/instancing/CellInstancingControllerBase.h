#pragma once
/// @file CellInstancingControllerBase.h
/// @brief What the static and chunk-loaded controllers share on top of the grid state machine:
/// culling cells switched on and off by a frustum job, the delayed disabling of cells, the culling
/// event queue spread over frames, LOD settings, debug settings and drawing.

#include "keldra/platform/jobs/JobScheduler.h"
#include "keldra/platform/render/Camera.h"
#include "keldra/rendering/instancing/FrustumCullingJob.h"
#include "keldra/rendering/instancing/GridInstancingControllerBase.h"
#include "keldra/rendering/instancing/InstancingControllerSupport.h"
#include "keldra/rendering/instancing/InstancingCullingTypes.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace Keldra::Rendering
{

/// FIFO of queued culling events on one growing ring buffer (no allocation once it is large
/// enough).
class CullingEventQueue
{
public:
    int Size() const noexcept { return m_Size; }
    bool Empty() const noexcept { return m_Size == 0; }
    void Push(const GPUInstancingCullingEvent& event);
    GPUInstancingCullingEvent Pop() noexcept;
    /// The event at position `i` from the front.
    const GPUInstancingCullingEvent& At(int i) const noexcept
    {
        return m_Items[(m_Head + static_cast<std::size_t>(i)) & (m_Items.size() - 1)];
    }
    void Clear() noexcept
    {
        m_Head = 0;
        m_Size = 0;
    }

private:
    std::vector<GPUInstancingCullingEvent> m_Items;
    std::size_t m_Head = 0;
    int m_Size = 0;
};

/// Cells are kept by id (their position in `m_InstanceBoundsCullingGroupList`; an empty slot is
/// null); the enabled list and the delay-disable set hold ids, so a removed cell is never reached
/// through them.
///
/// The frustum job reads the job's own arrays, filled at scheduling from the existing cells; each
/// entry remembers its cell id and the cell's serial number, so results map back to cells by
/// index, and an entry whose cell has gone (or been replaced) is skipped.
///
/// Threads: main thread, plus the job between `RecalculateEnabledInstanceBoundsCullingGroup` and the
/// next `BeginCameraRendering` (or any build, clear or destruction, which wait for it).
class CellInstancingControllerBase : public GridInstancingControllerBase
{
public:
    static constexpr int k_MaxCullingEventProcessFrames = 10;
    static constexpr int k_MaxLOD = 1;
    static constexpr float k_HalfGridLength = 0.5f;
    static constexpr float k_DefaultLowLOD1 = 20.0f;
    static constexpr float k_DefaultLowLOD2 = 45.0f;
    static constexpr float k_DelayDisableInstanceBoundsCullingGroupTime = 1.0f;
    static constexpr int k_FrustumJobInnerBatch = 8;

    CellInstancingControllerBase();
    ~CellInstancingControllerBase() override;

    Platform::Render::ShadowCastingMode DebugShadowCastingMode = Platform::Render::ShadowCastingMode::On;
    bool DebugReceiveShadows = true;
    Platform::Render::LightProbeUsage DebugLightProbeUsage = Platform::Render::LightProbeUsage::BlendProbes;
    int DebugLayer = 0;
    bool DebugDrawMeshInstanced = false;
    bool DebugMainCamera = false;
    bool useCustomValue = false;

    /// Instances drawn for the main camera in the last drawn frame.
    int InstanceCount() const noexcept { return m_InstanceCount; }

    /// Validates and keeps a copy; a rejected array leaves the previous one. Applies to cells
    /// created afterwards.
    bool SetLODDistance(std::span<const float> lodDistance);
    bool SetLODDensity(std::span<const int> lodDensity);
    std::span<const float> LODDistance() const noexcept { return m_LODDistance; }

    int MaxCullingEventProcessFrames() const noexcept { return m_MaxCullingEventProcessFrames; }
    void SetMaxCullingEventProcessFrames(int value) noexcept
    {
        m_MaxCullingEventProcessFrames =
            value < k_MaxCullingEventProcessFrames ? value : k_MaxCullingEventProcessFrames;
    }
    int MinCullingEventProcessPerFrame() const noexcept { return m_MinCullingEventProcessPerFrame; }

    /// Default: the LOD distances are set.
    virtual bool ShouldRecalculateEnabledInstanceBoundsCullingGroup() const { return !m_LODDistance.empty(); }
    /// `RefreshTargetCamera(camera)` on the culling group of every existing cell.
    void RefreshAllCullingGroupByCamera(const Platform::Render::Camera* camera);
    /// The source object of the grid's first grid datum's slot, or null.
    const Platform::Render::RenderObject* GetGrassPrototypeInfo(const InstancingGrid* grid) const;

    // ---- inspection ----
    int CellSlotCount() const noexcept { return static_cast<int>(m_InstanceBoundsCullingGroupList.size()); }
    /// The cell with id `id`, or null for an empty slot or an id out of range.
    const InstanceBoundsCullingGroup* Cell(int id) const noexcept;
    int QueuedEventCount() const noexcept { return m_CullingGroupEventQueue.Size(); }
    std::span<const int> EnabledCells() const noexcept { return m_EnabledInstanceBoundsCullingGroupList; }
    bool IsWaitingForDisable(int id) const noexcept;
    bool IsFrustumCullingJobRunning() const noexcept { return m_IsFrustumCullingJobRunning; }
    int LastFrameProcessedCullingEventCount() const noexcept { return m_LastFrameProcessedCullingEventCount; }

protected:
    /// Six planes for the frustum job: the camera's far clip cut at the last LOD distance.
    virtual void CalculateFrustumPlanes(Platform::Render::Camera& camera);

    /// Handles one event for `cell` with or without fade (bounds-checked; silent for a grid index
    /// beyond the cell's grids unless `ReportInvalidSphereIndex` says otherwise).
    void ProcessCellEvent(const GPUInstancingCullingEvent& event, bool withLODFade);
    /// Called when an event's sphere index is beyond its cell's grids.
    virtual void ReportInvalidSphereIndex(const GPUInstancingCullingEvent& event) { (void)event; }
    /// Called for every event taken off the queue.
    virtual void OnEventDequeued(int cullingGroupIndex) { (void)cullingGroupIndex; }
    /// The fade decision of one batch of events.
    virtual bool ShouldCrossFade() = 0;

    /// One pass over the queue: n = size / divisor (0 for divisor 0) when new events arrived, else
    /// the last n; at least the minimum; only the events present at the start. `drain` takes all.
    void ProcessQueuedEvents(int divisor, bool drain);

    /// Schedules the job over the existing cells; false (nothing scheduled) without cells.
    bool ScheduleFrustumJob(Platform::Render::Camera& camera);
    /// Waits for a running job and applies its results; false results delay-disable enabled cells
    /// when `disableOnFalse`.
    void ApplyFrustumJob(bool disableOnFalse);
    /// Waits for a running job and drops its results.
    void CompleteFrustumJob();
    /// Disables the waiting cells whose time has come.
    void ProcessDelayedDisable();
    /// Draws every common group, then every fade group (or the debug draw), and counts.
    void DrawForMainCamera(const Platform::Render::Camera* camera);

    /// Puts `cell` at id `id` (growing the slot list), with a fresh serial number.
    void PlaceCell(int id, std::unique_ptr<InstanceBoundsCullingGroup> cell);
    /// Removes the cell at `id` (if any) from every list and disposes its culling group, or, without
    /// `disposeGroup`, parks it (for reuse by another cell).
    std::unique_ptr<InstanceBoundsCullingGroup> TakeCell(int id, bool disposeGroup = true);
    /// Waits for the job, disposes every cell and empties every cell list.
    void ClearCullingData();
    InstanceBoundsCullingGroup* CellAt(int id) noexcept;
    void EnableCell(int id);
    void DelayDisableCell(int id, double now);

    std::vector<float> m_LODDistance{k_DefaultLowLOD1, k_DefaultLowLOD2};
    int m_MaxCullingEventProcessFrames = 0;
    int m_MinCullingEventProcessPerFrame = 1000;
    std::vector<std::unique_ptr<InstanceBoundsCullingGroup>> m_InstanceBoundsCullingGroupList;
    std::vector<int> m_EnabledInstanceBoundsCullingGroupList;
    /// Ids waiting to be disabled; an id whose flag is clear is stale and dropped at the next pass.
    std::vector<int> m_DelayDisableInstanceBoundsCullingGroups;
    std::vector<std::uint8_t> m_DelayDisableFlags;
    std::vector<std::uint64_t> m_CellSerials;
    CullingEventQueue m_CullingGroupEventQueue;
    int m_LastFrameProcessedCullingEventCount = 0;
    bool m_HasNewCullingEventPerFrame = false;
    int m_InstanceCount = 0;

    FrustumCullingJob m_FrustumCullingJob;
    std::vector<int> m_FrustumJobCellIds;
    std::vector<std::uint64_t> m_FrustumJobCellSerials;
    Platform::Jobs::JobHandle m_FrustumCullingJobHandle;
    bool m_IsFrustumCullingJobRunning = false;

private:
    std::uint64_t m_NextCellSerial = 1;
};

} // namespace Keldra::Rendering
