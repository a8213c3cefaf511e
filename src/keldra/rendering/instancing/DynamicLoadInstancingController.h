#pragma once
/// @file DynamicLoadInstancingController.h
/// @brief GPU instancing of chunk data streamed in and out while the world is explored: one cell
/// per chunk, render groups shared by prototype in recycled slots, culling-group ids recycled
/// after a delay.

#include "keldra/rendering/instancing/CellInstancingControllerBase.h"
#include "keldra/rendering/instancing/InstancingChunkData.h"

#include <cstdint>
#include <glm/vec2.hpp>
#include <memory>
#include <unordered_map>
#include <vector>

namespace Keldra::Rendering
{

/// The controller's record of one loaded chunk.
struct InstancingChunkInfo
{
    int boundsCullingGroupID = -1;
    /// The common groups of the slots the chunk uses, in slot order (parallel to `renderGroupSlots`).
    std::vector<GPUInstancingRenderGroup*> renderGroups;
    std::vector<int> renderGroupSlots;
};

/// Draws chunks added and removed at any time.
///
/// Framing (`IsGrassDynamicLoadFraming`, on by default): on, the frustum job switches cells on and
/// off, events may be spread over frames and cross-fading is allowed; off, every cell is on, every
/// event is handled at once without fading, and each camera's rendering starts with an engine
/// culling pass restricted to the "Foliage", "TreeTrunk" and "Grass" layers.
///
/// Lifetime: the controller shares ownership of every loaded chunk until it is removed (or
/// `ClearAll`). A chunk's grid and unit arrays must not be resized while it is loaded, and a chunk
/// is loaded in one controller at a time. Grids leave with clean runtime state (`isDestroyed`
/// kept), and are reset again when added, so a chunk can be added again after a removal, a
/// rebuild or a clear.
///
/// Without a main camera, cells are created without one and stay silent; they take the main camera
/// at the first `Update` after one exists.
///
/// Threads: main thread (see the base for the frustum job). Adding or removing chunks while the job
/// runs never touches the job's arrays.
class DynamicLoadInstancingController : public CellInstancingControllerBase
{
public:
    static constexpr int k_MinCullingEventProcessPerFrame = 512;
    static constexpr float k_DelayRecycleCullingGroupIDTime = 1.0f;

    /// Shared by every chunk-loaded controller.
    static bool IsInstancingUseCrossFade;

    DynamicLoadInstancingController();
    ~DynamicLoadInstancingController() override;

    /// Layer numbers of "Foliage", "TreeTrunk" and "Grass" (-1 when absent) and their mask,
    /// looked up when the controller is created.
    int k_Fogliage = -1;
    int k_TreeTrunk = -1;
    int k_GrassLayer = -1;
    std::uint32_t k_CullingMask = 0;

    /// A reference for the caller; not read.
    const Platform::Render::RenderObject* streamingLoaderGo = nullptr;
    /// Not filled by this controller; emptied by `ClearAll`.
    std::vector<std::shared_ptr<InstancingChunkData>> instanceChunkDataList;

    void SetMinCullingEventProcessPerFrame(int value) noexcept
    {
        m_MinCullingEventProcessPerFrame =
            value > k_MinCullingEventProcessPerFrame ? value : k_MinCullingEventProcessPerFrame;
    }
    bool IsGrassDynamicLoadFraming() const noexcept { return m_IsGrassDynamicLoadFraming; }
    /// Stores the flag; every existing cell's culling group is enabled exactly when framing is off.
    void SetIsGrassDynamicLoadFraming(bool framing);

    virtual void Enable(Platform::Render::Camera* targetCamera);
    virtual void Disable() { ClearAll(); }
    virtual void Destroy() { ClearAll(); }
    virtual void Update();
    virtual void RebuildInstancingData();
    virtual void ClearAll();

    void AddInstancingChunkData(const std::shared_ptr<InstancingChunkData>& instancingChunkData,
                                bool ignoreErrorLog = false);
    void RemoveInstancingChunkData(const std::shared_ptr<InstancingChunkData>& instancingChunkData,
                                   bool ignoreErrorLog = false);

    /// Makes room for `chunkCount` chunks loaded at once, of up to `gridsPerChunk` grids and
    /// `prototypesPerChunk` prototypes each: pooled cells with their culling groups, chunk records,
    /// lookup buckets and cell lists. Streaming within that then allocates nothing for cells or
    /// records; only render groups grow, with the instances they draw. Without it the pool fills as
    /// chunks are removed, so streaming stops allocating once the peak number of loaded chunks has
    /// been reached once.
    void ReserveChunks(int chunkCount, int gridsPerChunk, int prototypesPerChunk = 4);

    /// Schedules the frustum job over the existing cells; true when scheduled.
    bool RecalculateEnabledInstanceBoundsCullingGroup(Platform::Render::Camera* camera);
    /// Culling pass without framing, then the job's results, then drawing for the main camera.
    void BeginCameraRendering(const RenderContext& context, const Platform::Render::Camera* camera,
                              bool isMainCamera);

    /// Grass destruction: this controller keeps no spatial index of grids, so no grid is a
    /// candidate and nothing is destroyed; the result is always empty.
    std::vector<glm::vec3> DestroyGrassCircle(glm::vec2 center, float radius,
                                              std::vector<const Platform::Render::RenderObject*>& prototypes);
    std::vector<glm::vec3> DestroyGrassSector(glm::vec2 center, glm::vec2 front, float radius, float angle,
                                              std::vector<const Platform::Render::RenderObject*>& prototypes);
    std::vector<glm::vec3> DestroyGrassBox(glm::vec2 center, glm::vec2 front, float length, float width,
                                           std::vector<const Platform::Render::RenderObject*>& prototypes);
    /// The shape tests of grass destruction, on the grid's sphere as a disk in the x/z plane.
    static bool IsGridInCircle(const InstancingGrid& grid, glm::vec2 center, float radius) noexcept;
    static bool IsGridInSector(const InstancingGrid& grid, glm::vec2 center, glm::vec2 front, float radius,
                               float angle) noexcept;
    static bool IsGridInBox(const InstancingGrid& grid, glm::vec2 center, glm::vec2 front, float length,
                            float width) noexcept;

    /// Warns for a negative level, then removes every unit of the datum that is in the common group.
    void SetRuntimeGridDataInvisible(GPUInstancingRenderGroup& group, InstancingGridData& gridData, int level,
                                     bool checkLODSame) override;

    void UpdateCustomValue(int coord, float customValue) noexcept
    {
        (void)coord;
        (void)customValue;
    }
    const std::unordered_map<int, std::vector<InstancingGrid*>>* Coord2GridListMap() const noexcept
    {
        return nullptr;
    }

    // ---- inspection ----
    int LoadedChunkCount() const noexcept { return static_cast<int>(m_LoadedChunkOrder.size()); }
    const InstancingChunkInfo* ChunkInfo(const InstancingChunkData* chunk) const;
    std::span<const int> ReusableRenderGroupIDs() const noexcept { return m_ReusableRenderGroupIDList; }
    std::span<const int> ReusableCullingGroupIDs() const noexcept { return m_ReusableCullingGroupIDList; }
    std::span<const int> DelayReusableCullingGroupIDs() const noexcept
    {
        return m_DelayReusableCullingGroupIDList;
    }
    int QueuedEventCountOf(int cullingGroupID) const noexcept;
    /// Cells of removed chunks waiting for the next chunks (their culling groups parked).
    int PooledCellCount() const noexcept { return static_cast<int>(m_CellPool.size()); }

protected:
    std::string_view ControllerName() const override { return "DynamicLoadInstancingController"; }
    bool ShouldCrossFade() override;
    void ReportInvalidSphereIndex(const GPUInstancingCullingEvent& event) override;
    void OnEventDequeued(int cullingGroupIndex) override;

    void OnCullingGroupStateChanged(int cullingGroupIndex, const CullingGroupEvent& event);

    /// New render groups get shadow casting forced off (for subclasses).
    bool m_ForceOffShader = false;

private:
    struct LoadedChunk
    {
        std::shared_ptr<InstancingChunkData> chunk;
        InstancingChunkInfo info;
    };

    using ChunkMap = std::unordered_map<const InstancingChunkData*, std::unique_ptr<LoadedChunk>>;

    /// A pooled cell for `gridCount` grids (the smallest whose culling group holds them, else the
    /// largest), or null when the pool is empty.
    std::unique_ptr<InstanceBoundsCullingGroup> TakePooledCell(int gridCount);
    void ParkCell(std::unique_ptr<InstanceBoundsCullingGroup> cell);
    int AllocateRenderGroupSlot(const Platform::Render::RenderObject* prototype);
    void ReleaseRenderGroupSlot(int slot);
    int AllocateCullingGroupID();
    void RecycleCullingGroupIDs();
    static void ResetGrids(InstancingChunkData& chunk) noexcept;

    bool m_IsGrassDynamicLoadFraming = true;
    bool m_LastShouldCrossFadeValue = false;
    std::uint64_t m_LastGetShouldCrossFadeFrame = 0;
    bool m_HasCellsWithoutCamera = false;

    /// Per slot, the chunk infos of the loaded chunks that use it.
    std::vector<std::vector<InstancingChunkInfo*>> m_RenderGroup2ChunkInfosMap;
    std::unordered_map<const Platform::Render::RenderObject*, int> m_PrototypeSlots;
    ChunkMap m_InstancingChunkData2ChunkInfoMap;
    /// Map nodes of removed chunks, each with its record emptied (capacities kept): a chunk that
    /// streams in takes one instead of allocating.
    std::vector<ChunkMap::node_type> m_ChunkNodePool;
    /// Cells of removed chunks with their culling groups parked (sphere and state arrays kept).
    std::vector<std::unique_ptr<InstanceBoundsCullingGroup>> m_CellPool;
    /// Loaded chunks in the order they were added.
    std::vector<LoadedChunk*> m_LoadedChunkOrder;
    std::vector<int> m_ReusableRenderGroupIDList;
    std::vector<int> m_ReusableCullingGroupIDList;
    std::vector<int> m_CullingGroupIDToCullingEventCountList;
    std::vector<int> m_DelayReusableCullingGroupIDList;
    double m_DelayReusableCullingGroupIDTimer = 0.0;
};

} // namespace Keldra::Rendering
