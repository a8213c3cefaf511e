/*
 * Loads and unloads chunks of instanced grids while chunks with the same prototype share one pair
 * of render groups. Adding a chunk turns prototype indices into shared slots, builds a culling
 * cell over the grids and records the chunk as a user of its slots. Removing it undoes this and
 * keeps the cell and record in pools for reuse. Visibility events arrive in
 * OnCullingGroupStateChanged, which handles them at once or queues them for Update. Grids, queued
 * events and chunk records refer to slots and cells by number, so a number may be reused only when
 * nothing still refers to it.
 */
#include "keldra/rendering/instancing/DynamicLoadInstancingController.h"

#include "keldra/platform/render/Render.h"
#include "keldra/rendering/instancing/InstancingLog.h"
#include "keldra/rendering/instancing/MathUtility.h"

#include <algorithm>
#include <cmath>

namespace Keldra::Rendering
{

// One flag for all controllers. ShouldCrossFade samples it at most once per frame, so a change
// made in mid-frame may take effect only in the next one.
bool DynamicLoadInstancingController::IsInstancingUseCrossFade = true;

DynamicLoadInstancingController::DynamicLoadInstancingController()
{
    m_MinCullingEventProcessPerFrame = 1000;
    const Platform::Render::IRender* render = Detail::RenderFacility();
    // Resolves a layer name and adds its bit to k_CullingMask. The mask has 32 bits, so only
    // layers 0 to 31 are accepted; layer 8, for example, adds 0x100. An unknown name, or no render
    // facility, gives -1 and leaves the mask unchanged.
    auto lookUp = [&](std::string_view name)
    {
        const int layer = render != nullptr ? render->LayerByName(name) : -1;
        if (layer >= 0 && layer < 32)
        {
            k_CullingMask |= 1u << layer;
            return layer;
        }
        Detail::LogWarning(
            "[DynamicLoadInstancingController](DynamicLoadInstancingController)layer not found:[{0}]", name);
        return -1;
    };
    k_Fogliage = lookUp("Foliage");
    k_TreeTrunk = lookUp("TreeTrunk");
    k_GrassLayer = lookUp("Grass");
}

DynamicLoadInstancingController::~DynamicLoadInstancingController()
{
    // Chunks are held by shared pointer and can outlive the controller, so their grids must be
    // reset before the groups they refer to are gone.
    ClearAll();
}

void DynamicLoadInstancingController::Enable(Platform::Render::Camera* targetCamera)
{
    (void)targetCamera; // chunks build themselves when added
    DebugMainCamera = false;
}

// The result points into a heap record that stays in place when the map rehashes. It describes
// this chunk only while the chunk is loaded, because a removed chunk's record is pooled and filled
// again for another one. Unknown chunks give null.
const InstancingChunkInfo* DynamicLoadInstancingController::ChunkInfo(const InstancingChunkData* chunk) const
{
    const auto found = m_InstancingChunkData2ChunkInfoMap.find(chunk);
    return found != m_InstancingChunkData2ChunkInfoMap.end() ? &found->second->info : nullptr;
}

int DynamicLoadInstancingController::QueuedEventCountOf(int cullingGroupID) const noexcept
{
    return cullingGroupID >= 0 &&
                   cullingGroupID < static_cast<int>(m_CullingGroupIDToCullingEventCountList.size())
               ? m_CullingGroupIDToCullingEventCountList[static_cast<std::size_t>(cullingGroupID)]
               : 0;
}

// Changes only the state stored in the grids and takes nothing out of a render group. On a loaded
// chunk, call it only after the instances have left their groups, since isVisible and m_LODInfo
// are what the removal relies on to find them.
void DynamicLoadInstancingController::ResetGrids(InstancingChunkData& chunk) noexcept
{
    for (InstancingGrid& grid : chunk.gridList)
    {
        grid.lodFadeValue = -1.0f;
        grid.indexInLODFadingList = -1;
        grid.m_LODInfo = 0;
        for (InstancingGridData& data : grid.gridDataList)
        {
            data.isVisible = false;
            for (InstancingRenderUnit& unit : data.renderUnitList)
            {
                unit.lodInfo.Clear();
            }
        }
    }
}

// ---- slots and ids ---------------------------------------------------------------------------

int DynamicLoadInstancingController::AllocateRenderGroupSlot(const Platform::Render::RenderObject* prototype)
{
    // A slot holds two groups for the same prototype: this one for grids at a settled level and
    // the one below for grids that are fading. They differ only in the second argument, which is
    // taken from lodFadeTime at the moment the slot is made.
    auto common = std::make_unique<GPUInstancingRenderGroup>(
        prototype, false, false, GPUInstancingRenderGroup::k_DefaultMaxDrawMeshInstancedCount, false,
        useCustomValue, m_ForceOffShader);
    auto fade = std::make_unique<GPUInstancingRenderGroup>(
        prototype, lodFadeTime > 0.0f, false, GPUInstancingRenderGroup::k_DefaultMaxDrawMeshInstancedCount,
        false, useCustomValue, m_ForceOffShader);
    int slot;
    if (!m_ReusableRenderGroupIDList.empty())
    {
        // A released slot keeps its place in m_RenderGroup2ChunkInfosMap, and its user list was
        // already empty on release, so nothing has to be resized here.
        slot = m_ReusableRenderGroupIDList.back();
        m_ReusableRenderGroupIDList.pop_back();
        SetRenderGroupSlot(slot, std::move(common), std::move(fade));
    }
    else
    {
        slot = AddRenderGroupSlot(std::move(common), std::move(fade));
        // The user lists are indexed by slot, so they must grow together with the slots. A new
        // slot 4 makes this list five long.
        m_RenderGroup2ChunkInfosMap.resize(static_cast<std::size_t>(slot) + 1);
    }
    m_PrototypeSlots[prototype] = slot;
    return slot;
}

// The key for m_PrototypeSlots is read from the common group, so the mapping has to go before the
// slot is set to null. The slot number is kept for reuse instead of being erased, because grids
// store slot numbers and those of the others must not shift.
void DynamicLoadInstancingController::ReleaseRenderGroupSlot(int slot)
{
    if (GPUInstancingRenderGroup* common = CommonGroup(slot))
    {
        m_PrototypeSlots.erase(common->Asset());
        common->Clear(true);
    }
    if (GPUInstancingRenderGroup* fade = FadeGroup(slot))
    {
        fade->Clear(true);
    }
    SetRenderGroupSlot(slot, nullptr, nullptr);
    m_ReusableRenderGroupIDList.push_back(slot);
}

// Reused ids come with an event count of 0, because RecycleCullingGroupIDs lets no others through.
// A fresh id is the current slot count, so the caller has to place its cell before asking for
// another. With 5 slots and nothing to reuse, it returns 5 and the count list becomes 6 long.
int DynamicLoadInstancingController::AllocateCullingGroupID()
{
    if (!m_ReusableCullingGroupIDList.empty())
    {
        const int id = m_ReusableCullingGroupIDList.back();
        m_ReusableCullingGroupIDList.pop_back();
        return id;
    }
    const int id = CellSlotCount();
    m_CullingGroupIDToCullingEventCountList.resize(static_cast<std::size_t>(id) + 1, 0);
    return id;
}

void DynamicLoadInstancingController::RecycleCullingGroupIDs()
{
    const double now = Detail::EngineTime();
    // The timer is shared by all waiting ids and not kept per id. An id removed just before the
    // interval ends can therefore be recycled almost at once, provided that it has no queued
    // events.
    if (now - m_DelayReusableCullingGroupIDTimer < k_DelayRecycleCullingGroupIDTime)
    {
        return;
    }
    m_DelayReusableCullingGroupIDTimer = now;
    auto& delayed = m_DelayReusableCullingGroupIDList;
    // Walking backwards means that erasing entry i shifts only entries that were already checked.
    for (std::size_t i = delayed.size(); i-- > 0;)
    {
        const int id = delayed[i];
        // A queued event knows its cell only by id. Reusing the id while events are pending would
        // apply the old chunk's events to the new chunk's grids.
        if (QueuedEventCountOf(id) == 0)
        {
            m_ReusableCullingGroupIDList.push_back(id);
            delayed.erase(delayed.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

// Picks the smallest pooled cell that holds gridCount spheres or, if none does, the largest one,
// which then has the least to grow. With capacities 8, 32 and 64, a request for 20 takes 32 and a
// request for 100 takes 64. An empty pool gives null and the caller makes a new cell.
std::unique_ptr<InstanceBoundsCullingGroup> DynamicLoadInstancingController::TakePooledCell(int gridCount)
{
    if (m_CellPool.empty())
    {
        return nullptr;
    }
    std::size_t best = 0;
    for (std::size_t i = 1; i < m_CellPool.size(); ++i)
    {
        const int capacity = m_CellPool[i]->cullingGroup->Capacity();
        const int bestCapacity = m_CellPool[best]->cullingGroup->Capacity();
        const bool fits = capacity >= gridCount;
        const bool bestFits = bestCapacity >= gridCount;
        if (fits ? (!bestFits || capacity < bestCapacity) : (!bestFits && capacity > bestCapacity))
        {
            best = i;
        }
    }
    std::unique_ptr<InstanceBoundsCullingGroup> cell = std::move(m_CellPool[best]);
    // The last entry fills the gap, so pool order is not kept. If the pick is itself the last
    // entry, this assigns an already empty pointer to itself and pop_back drops it.
    m_CellPool[best] = std::move(m_CellPool.back());
    m_CellPool.pop_back();
    return cell;
}

void DynamicLoadInstancingController::ParkCell(std::unique_ptr<InstanceBoundsCullingGroup> cell)
{
    // TakePooledCell and ReserveChunks use the culling group of every pooled cell without a check,
    // so a cell that has none must not enter the pool.
    if (cell == nullptr || cell->cullingGroup == nullptr)
    {
        return;
    }
    // Only the group and the grid list's storage carry over; the rest starts as in a new cell.
    std::unique_ptr<GPUInstancingCullingGroup> group = std::move(cell->cullingGroup);
    std::vector<InstancingGrid*> grids = std::move(cell->runtimeGridList);
    // The entries point into a chunk that may be freed soon after this. Clearing drops them but
    // keeps the vector's capacity for the next chunk.
    grids.clear();
    *cell = InstanceBoundsCullingGroup{};
    cell->cullingGroup = std::move(group);
    cell->runtimeGridList = std::move(grids);
    m_CellPool.push_back(std::move(cell));
}

// Prepares pools and arrays ahead of time so that later chunk loads need fewer allocations.
// Negative grid and prototype counts are treated as 0, and a chunk count of 0 or less does
// nothing.
void DynamicLoadInstancingController::ReserveChunks(int chunkCount, int gridsPerChunk, int prototypesPerChunk)
{
    if (chunkCount <= 0)
    {
        return;
    }
    const auto chunks = static_cast<std::size_t>(chunkCount);
    const auto grids = static_cast<std::size_t>(std::max(0, gridsPerChunk));
    const auto prototypes = static_cast<std::size_t>(std::max(0, prototypesPerChunk));
    // Removed ids wait before reuse, so ids run up to about twice the loaded chunks.
    const std::size_t ids = chunks * 2;

    m_CellPool.reserve(chunks);
    for (const auto& cell : m_CellPool)
    {
        cell->runtimeGridList.reserve(grids);
        // The resize up makes room for the spheres, and the second one returns the count to 0
        // because a parked cell covers no grids.
        cell->cullingGroup->ResizeBoundingSpheres(static_cast<int>(grids));
        cell->cullingGroup->ResizeBoundingSpheres(0);
    }
    // Loaded and pooled cells both count towards the target, so repeated calls do not pile up
    // cells. With 10 chunks wanted, 4 loaded and 3 pooled, three more are made.
    while (m_LoadedChunkOrder.size() + m_CellPool.size() < chunks)
    {
        auto cell = std::make_unique<InstanceBoundsCullingGroup>();
        cell->runtimeGridList.reserve(grids);
        // A pooled group starts with no camera and id -1; Reuse supplies both when a chunk takes
        // the cell. The callback is fixed here and captures this controller, so the group must not
        // outlive it.
        cell->cullingGroup = std::make_unique<GPUInstancingCullingGroup>(
            nullptr,
            [this](int index, const CullingGroupEvent& event) { OnCullingGroupStateChanged(index, event); },
            std::vector<BoundingSphere>(grids), m_LODDistance, -1);
        cell->cullingGroup->Park();
        m_CellPool.push_back(std::move(cell));
    }

    m_ChunkNodePool.reserve(chunks);
    m_InstancingChunkData2ChunkInfoMap.reserve(chunks);
    while (m_LoadedChunkOrder.size() + m_ChunkNodePool.size() < chunks)
    {
        auto loaded = std::make_unique<LoadedChunk>();
        loaded->info.renderGroups.reserve(prototypes);
        loaded->info.renderGroupSlots.reserve(prototypes);
        // A node is made by inserting under a key no chunk has (the record's own address, never
        // read through) and taking it straight out again.
        const auto* key = reinterpret_cast<const InstancingChunkData*>(loaded.get());
        const auto placed = m_InstancingChunkData2ChunkInfoMap.emplace(key, std::move(loaded)).first;
        m_ChunkNodePool.push_back(m_InstancingChunkData2ChunkInfoMap.extract(placed));
    }

    m_LoadedChunkOrder.reserve(chunks);
    m_DelayReusableCullingGroupIDList.reserve(ids);
    m_ReusableCullingGroupIDList.reserve(ids);
    m_CullingGroupIDToCullingEventCountList.reserve(ids);
    // Only slots that exist now get the room. Slots added later by AllocateRenderGroupSlot start
    // with an empty, unreserved list.
    for (auto& users : m_RenderGroup2ChunkInfosMap)
    {
        users.reserve(chunks);
    }
    m_InstanceBoundsCullingGroupList.reserve(ids);
    m_EnabledInstanceBoundsCullingGroupList.reserve(ids);
    m_DelayDisableInstanceBoundsCullingGroups.reserve(ids);
    m_DelayDisableFlags.reserve(ids);
    m_CellSerials.reserve(ids);
    m_FrustumJobCellIds.reserve(ids);
    m_FrustumJobCellSerials.reserve(ids);
    if (!m_IsFrustumCullingJobRunning) // the job reads its arrays while it runs
    {
        m_FrustumCullingJob.positions.reserve(ids);
        m_FrustumCullingJob.extends.reserve(ids);
        m_FrustumCullingJob.results.reserve(ids);
    }
}

// ---- chunks ----------------------------------------------------------------------------------

void DynamicLoadInstancingController::AddInstancingChunkData(
    const std::shared_ptr<InstancingChunkData>& instancingChunkData, bool ignoreErrorLog)
{
    if (instancingChunkData == nullptr)
    {
        if (!ignoreErrorLog)
        {
            Detail::LogError("[DynamicLoadInstancingController](AddInstancingChunkData)chunk null");
        }
        return;
    }
    InstancingChunkData& chunk = *instancingChunkData;
    // Chunks are told apart by address, so a copy with equal contents counts as a different chunk.
    // This check has to come before ResetGrids, which would otherwise wipe the state of a loaded
    // chunk while its instances are still in the shared groups.
    if (m_InstancingChunkData2ChunkInfoMap.find(&chunk) != m_InstancingChunkData2ChunkInfoMap.end())
    {
        if (!ignoreErrorLog)
        {
            Detail::LogError("[DynamicLoadInstancingController](AddInstancingChunkData)Repeat Add:[{0}]",
                             chunk.name);
        }
        return;
    }
    ResetGrids(chunk); // state left by another controller or an earlier load is not trusted

    // The record, its map node and the cell come from chunks removed earlier when there are any.
    ChunkMap::node_type node;
    std::unique_ptr<LoadedChunk> created;
    LoadedChunk* loaded = nullptr;
    if (!m_ChunkNodePool.empty())
    {
        node = std::move(m_ChunkNodePool.back());
        m_ChunkNodePool.pop_back();
        // An extracted map node allows its key to be changed, so the record moves to the new chunk
        // without an allocation and keeps its address.
        node.key() = &chunk;
        loaded = node.mapped().get();
    }
    else
    {
        created = std::make_unique<LoadedChunk>();
        loaded = created.get();
    }
    // This shared ownership keeps the grids alive while the cell holds raw pointers to them.
    loaded->chunk = instancingChunkData;
    InstancingChunkInfo& info = loaded->info;
    const int gridCount = static_cast<int>(chunk.gridList.size());
    std::unique_ptr<InstanceBoundsCullingGroup> cell = TakePooledCell(gridCount);
    if (cell == nullptr)
    {
        cell = std::make_unique<InstanceBoundsCullingGroup>();
    }
    cell->runtimeGridList.reserve(chunk.gridList.size());
    bool reported = false;
    for (InstancingGrid& grid : chunk.gridList)
    {
        // Position in runtimeGridList equals position in gridList, and the spheres below use the
        // same index. The pointers go into the vector's storage, so gridList must not be resized
        // while the chunk is loaded.
        cell->runtimeGridList.push_back(&grid);
        for (InstancingGridData& data : grid.gridDataList)
        {
            const int index = data.prototypeIndex;
            const Platform::Render::RenderObject* prototype =
                index >= 0 && index < static_cast<int>(chunk.prototypeList.size())
                    ? chunk.prototypeList[static_cast<std::size_t>(index)]
                    : nullptr;
            if (prototype == nullptr)
            {
                // A bad prototype index costs only this entry and the rest of the chunk still
                // loads. The error is logged once per chunk, so later bad entries are marked
                // without a message.
                data.indexInRenderGroupList = -1;
                if (!reported)
                {
                    Detail::LogError("[DynamicLoadInstancingController](AddInstancingChunkData)Invalid "
                                     "prototype:[{0}][{1}]",
                                     chunk.name, index);
                    reported = true;
                }
                continue;
            }
            const auto found = m_PrototypeSlots.find(prototype);
            const int slot =
                found != m_PrototypeSlots.end() ? found->second : AllocateRenderGroupSlot(prototype);
            data.indexInRenderGroupList = slot;
            // Each slot is listed once per chunk, so the chunk also appears only once among that
            // slot's users, however many grids share the prototype.
            if (std::find(info.renderGroupSlots.begin(), info.renderGroupSlots.end(), slot) ==
                info.renderGroupSlots.end())
            {
                info.renderGroupSlots.push_back(slot);
            }
        }
        // Only grid positions widen the cell bounds; the grid radius is not added.
        cell->Grow(grid.position);
    }
    if (!chunk.gridList.empty())
    {
        const glm::vec3 lo(cell->minX, cell->minY, cell->minZ);
        const glm::vec3 hi(cell->maxX, cell->maxY, cell->maxZ);
        cell->bounds.center = (lo + hi) * 0.5f;
        // Each axis is given a size of at least 1 so that flat chunks keep some volume. A span of
        // 40 by 0 by 20 gives extents of 20, 0.5 and 10.
        cell->bounds.extents = glm::max(hi - lo, glm::vec3(1.0f)) * 0.5f;
    }

    const int id = AllocateCullingGroupID();
    Platform::Render::Camera* camera = Detail::MainCamera();
    // Remembers that some cell was set up without a camera, so Update can assign one once a main
    // camera exists. The flag stays set even if later chunks do find a camera.
    m_HasCellsWithoutCamera = m_HasCellsWithoutCamera || camera == nullptr;
    if (cell->cullingGroup != nullptr)
    {
        cell->cullingGroup->Reuse(camera, m_LODDistance, id);
    }
    else
    {
        cell->cullingGroup = std::make_unique<GPUInstancingCullingGroup>(
            camera,
            [this](int index, const CullingGroupEvent& event) { OnCullingGroupStateChanged(index, event); },
            std::vector<BoundingSphere>(), m_LODDistance, id);
    }
    const std::span<BoundingSphere> spheres = cell->cullingGroup->ResizeBoundingSpheres(gridCount);
    for (std::size_t i = 0; i < spheres.size(); ++i)
    {
        spheres[i] = BoundingSphere{chunk.gridList[i].position, chunk.gridList[i].radius};
    }
    // The group reports visibility itself only while framing is off. The flag is applied here
    // because a pooled cell may have been parked under the other setting.
    cell->cullingGroup->SetEnabled(!m_IsGrassDynamicLoadFraming);
    PlaceCell(id, std::move(cell));
    info.boundsCullingGroupID = id;

    // Sorting gives an order that does not depend on how the grids are arranged. The loop below
    // then fills renderGroups so that entry i belongs to renderGroupSlots entry i.
    std::sort(info.renderGroupSlots.begin(), info.renderGroupSlots.end());
    for (const int slot : info.renderGroupSlots)
    {
        info.renderGroups.push_back(CommonGroup(slot));
        // The address stays valid because the record lives on the heap and only its owning pointer
        // moves into the map below.
        m_RenderGroup2ChunkInfosMap[static_cast<std::size_t>(slot)].push_back(&info);
    }
    m_LoadedChunkOrder.push_back(loaded);
    if (node)
    {
        m_InstancingChunkData2ChunkInfoMap.insert(std::move(node));
    }
    else
    {
        m_InstancingChunkData2ChunkInfoMap.emplace(&chunk, std::move(created));
    }
}

void DynamicLoadInstancingController::RemoveInstancingChunkData(
    const std::shared_ptr<InstancingChunkData>& instancingChunkData, bool ignoreErrorLog)
{
    const auto found = instancingChunkData != nullptr
                           ? m_InstancingChunkData2ChunkInfoMap.find(instancingChunkData.get())
                           : m_InstancingChunkData2ChunkInfoMap.end();
    if (found == m_InstancingChunkData2ChunkInfoMap.end())
    {
        if (!ignoreErrorLog)
        {
            Detail::LogError("[DynamicLoadInstancingController](RemoteInstancingChunkData)Not Added:[{0}]",
                             instancingChunkData != nullptr ? std::string_view(instancingChunkData->name)
                                                            : std::string_view());
        }
        return;
    }
    // Extracting the node instead of erasing it keeps the record alive for the rest of the
    // function and lets it go to the pool with its allocations.
    ChunkMap::node_type node = m_InstancingChunkData2ChunkInfoMap.extract(found);
    LoadedChunk* loaded = node.mapped().get();
    // Erasing in place keeps the load order of the other chunks, which RebuildInstancingData
    // follows when it adds them again.
    m_LoadedChunkOrder.erase(std::find(m_LoadedChunkOrder.begin(), m_LoadedChunkOrder.end(), loaded));
    InstancingChunkData& chunk = *loaded->chunk;
    const int id = loaded->info.boundsCullingGroupID;

    if (CellAt(id) == nullptr)
    {
        Detail::LogError("[DynamicLoadInstancingController](RemoteInstancingChunkData)"
                         "instanceBoundsCullingGroup Not found:[{0}]",
                         id);
        return;
    }
    ParkCell(TakeCell(id, false));
    // The id does not become reusable yet, because events for it may still be in the queue.
    m_DelayReusableCullingGroupIDList.push_back(id);

    for (InstancingGrid& grid : chunk.gridList)
    {
        if (!grid.isDestroyed)
        {
            // A fading grid has its instances in the fade groups and a settled one in the common
            // groups, so the two are taken out in different ways.
            if (grid.IsLODFading())
            {
                RemoveFromLODFadeRenderGroup(grid);
            }
            else
            {
                for (InstancingGridData& data : grid.gridDataList)
                {
                    if (GPUInstancingRenderGroup* group = CommonGroup(data.indexInRenderGroupList))
                    {
                        // The nibble stores the level plus one, with 0 for no level. A nibble of 2
                        // gives level 1, and 0 gives -1, which is logged if the data is still
                        // visible.
                        SetRuntimeGridDataInvisible(*group, data, grid.FadeinNibble() - 1, false);
                    }
                }
            }
        }
        ReleaseGrid(grid); // nothing of the chunk may stay in a shared group
    }
    // This has to follow the grid loop, which still looks up groups by slot. A slot is released
    // only when its last user leaves, so prototypes used by other loaded chunks keep their groups.
    for (const int slot : loaded->info.renderGroupSlots)
    {
        auto& users = m_RenderGroup2ChunkInfosMap[static_cast<std::size_t>(slot)];
        users.erase(std::remove(users.begin(), users.end(), &loaded->info), users.end());
        if (users.empty())
        {
            ReleaseRenderGroupSlot(slot);
        }
    }
    // Must wait until the instances are out, because the loop above reads the visibility and level
    // that this clears.
    ResetGrids(chunk);

    loaded->info.boundsCullingGroupID = -1;
    loaded->info.renderGroups.clear();
    loaded->info.renderGroupSlots.clear();
    loaded->chunk.reset(); // last: `chunk` is read up to here
    m_ChunkNodePool.push_back(std::move(node));
}

// Data that is already invisible returns early, so a repeated call removes nothing twice. A
// negative level is only logged and the removal still goes ahead.
void DynamicLoadInstancingController::SetRuntimeGridDataInvisible(GPUInstancingRenderGroup& group,
                                                                  InstancingGridData& gridData, int level,
                                                                  bool checkLODSame)
{
    if (!gridData.isVisible)
    {
        return;
    }
    if (level < 0)
    {
        Detail::LogWarning("[DynamicLoadInstancingController](SetRuntimeGridDataInvisible) "
                           "indexInRenderGroupList:{0} currentLODLevel is -1",
                           gridData.indexInRenderGroupList);
    }
    // Every unit leaves at its own level, so nothing stays behind in a shared group.
    GridInstancingControllerBase::SetRuntimeGridDataInvisible(group, gridData, level, checkLODSame);
}

void DynamicLoadInstancingController::RebuildInstancingData()
{
    // The shared pointers are copied first because ClearAll destroys the records that hold them;
    // without the copies a chunk with no other owner would be freed. Adding the chunks again in
    // the old order gives them new slots and ids.
    std::vector<std::shared_ptr<InstancingChunkData>> chunks;
    chunks.reserve(m_LoadedChunkOrder.size());
    for (const LoadedChunk* loaded : m_LoadedChunkOrder)
    {
        chunks.push_back(loaded->chunk);
    }
    ClearAll(); // every grid of every loaded chunk leaves with clean state
    for (const auto& chunk : chunks)
    {
        AddInstancingChunkData(chunk);
    }
}

void DynamicLoadInstancingController::ClearAll()
{
    ClearCullingData();
    ClearRenderGroups(true);
    instanceChunkDataList.clear();
    // The order list holds raw pointers to records owned by the map, so this loop must run before
    // the map is cleared. It also comes after the groups are emptied, when the grids' old state is
    // no longer needed.
    for (LoadedChunk* loaded : m_LoadedChunkOrder)
    {
        ResetGrids(*loaded->chunk);
    }
    // The queue and the per-id event counts further down have to be emptied together, or new ids
    // would start with counts left by old events.
    m_CullingGroupEventQueue.Clear();
    m_LoadedChunkOrder.clear();
    m_InstancingChunkData2ChunkInfoMap.clear();
    m_RenderGroup2ChunkInfosMap.clear();
    m_PrototypeSlots.clear();
    m_ReusableRenderGroupIDList.clear();
    m_ReusableCullingGroupIDList.clear();
    m_DelayReusableCullingGroupIDList.clear();
    m_CullingGroupIDToCullingEventCountList.clear();
    m_ChunkNodePool.clear();
    m_CellPool.clear();
    m_HasCellsWithoutCamera = false;
}

// Switches between two ways of finding visible grids. With framing on, the cells' own culling
// groups are disabled and events may be queued over several frames; with it off, the groups are
// enabled and events are handled directly. Cells placed later pick up the flag in
// AddInstancingChunkData.
void DynamicLoadInstancingController::SetIsGrassDynamicLoadFraming(bool framing)
{
    m_IsGrassDynamicLoadFraming = framing;
    for (auto& cell : m_InstanceBoundsCullingGroupList)
    {
        if (cell != nullptr)
        {
            cell->cullingGroup->SetEnabled(!framing);
        }
    }
}

// ---- events ----------------------------------------------------------------------------------

bool DynamicLoadInstancingController::ShouldCrossFade()
{
    const std::uint64_t frame = Detail::FrameNumber();
    // The static flag is sampled on the first call in a frame, so grids handled later in that
    // frame see the same sampled value.
    if (frame != m_LastGetShouldCrossFadeFrame)
    {
        m_LastGetShouldCrossFadeFrame = frame;
        if (lodFadeTime > 0.0f)
        {
            m_LastShouldCrossFadeValue = IsInstancingUseCrossFade;
        }
    }
    // A fade time set to 0 after a frame that cached true must not fade.
    return m_LastShouldCrossFadeValue && lodFadeTime > 0.0f && m_IsGrassDynamicLoadFraming;
}

void DynamicLoadInstancingController::OnCullingGroupStateChanged(int cullingGroupIndex,
                                                                 const CullingGroupEvent& event)
{
    // Without LOD distances there is no level to choose, so the event is dropped.
    if (m_LODDistance.empty())
    {
        return;
    }
    const GPUInstancingCullingEvent queued{cullingGroupIndex, event};
    // Queueing makes sense only when work is spread over at least two frames. With framing off
    // ShouldCrossFade returns false, so events handled directly in that mode change level without
    // a fade.
    if (m_MaxCullingEventProcessFrames < 2 || !m_IsGrassDynamicLoadFraming)
    {
        // Older queued events first, so a grid never sees its events out of order.
        ProcessQueuedEvents(1, true);
        ProcessCellEvent(queued, ShouldCrossFade());
        return;
    }
    // Events for an id without a cell are not queued, so the count of a removed id can only fall
    // and the id eventually becomes reusable. An id that has a cell also has an entry in the count
    // list.
    if (CellAt(cullingGroupIndex) != nullptr)
    {
        m_CullingGroupEventQueue.Push(queued);
        ++m_CullingGroupIDToCullingEventCountList[static_cast<std::size_t>(cullingGroupIndex)];
        m_HasNewCullingEventPerFrame = true;
    }
}

// Balances the increment made when an event is pushed and has to be called once for each event
// taken from the queue. If a call were missed, the count would never return to 0 and the id would
// never be recycled. Ids outside the list are ignored.
void DynamicLoadInstancingController::OnEventDequeued(int cullingGroupIndex)
{
    if (cullingGroupIndex >= 0 &&
        cullingGroupIndex < static_cast<int>(m_CullingGroupIDToCullingEventCountList.size()))
    {
        int& count = m_CullingGroupIDToCullingEventCountList[static_cast<std::size_t>(cullingGroupIndex)];
        if (count > 0)
        {
            --count;
        }
    }
}

void DynamicLoadInstancingController::ReportInvalidSphereIndex(const GPUInstancingCullingEvent& event)
{
    const CullingGroupEvent& e = event.cullingGroupEvent;
    Detail::LogError("[DynamicLoadInstancingController](ProcessCullingGroupEvent) Invalid "
                     "CullingEvent,[{0}][{1}][{2}][{3}][{4}][{5}][{6}][{7}]",
                     event.cullingGroupIndex, e.previousDistance, e.currentDistance, e.wasVisible,
                     e.isVisible, e.hasBecomeInvisible, e.hasBecomeVisible,
                     static_cast<unsigned long long>(Detail::FrameNumber()));
}

// ---- per frame -------------------------------------------------------------------------------

void DynamicLoadInstancingController::Update()
{
    // Retried each frame until a main camera exists. One refresh covers all cells, so the flag can
    // then be cleared.
    if (m_HasCellsWithoutCamera)
    {
        if (Platform::Render::Camera* camera = Detail::MainCamera())
        {
            RefreshAllCullingGroupByCamera(camera);
            m_HasCellsWithoutCamera = false;
        }
    }
    // Runs before the queue is worked on, so an id whose last event is handled in this frame is
    // freed by a later pass at the earliest.
    RecycleCullingGroupIDs();
    ProcessDelayedDisable();
    ProcessQueuedEvents(m_IsGrassDynamicLoadFraming ? m_MaxCullingEventProcessFrames : 1, false);
    m_HasNewCullingEventPerFrame = false;
    UpdateLODFade();
}

bool DynamicLoadInstancingController::RecalculateEnabledInstanceBoundsCullingGroup(
    Platform::Render::Camera* camera)
{
    // Only one job may run at a time, since it reads its arrays while running.
    // ShouldRecalculateEnabledInstanceBoundsCullingGroup comes last, so it is not called when an
    // earlier condition already rules the job out. The return value tells whether scheduling was
    // attempted and succeeded.
    if (camera == nullptr || CellSlotCount() == 0 || m_IsFrustumCullingJobRunning || m_LODDistance.empty() ||
        !ShouldRecalculateEnabledInstanceBoundsCullingGroup())
    {
        return false;
    }
    return ScheduleFrustumJob(*camera);
}

void DynamicLoadInstancingController::BeginCameraRendering(const RenderContext& context,
                                                           const Platform::Render::Camera* camera,
                                                           bool isMainCamera)
{
    // This extra cull runs for any camera passed in, not only the main one, and is limited to the
    // layers found in the constructor.
    if (!m_IsGrassDynamicLoadFraming && camera != nullptr)
    {
        Platform::Render::CullingParameters parameters;
        if (camera->GetCullingParameters(parameters))
        {
            parameters.cullingMask = k_CullingMask;
            // The caller's context is const, so a copy takes the fallback render facility when
            // none is set.
            RenderContext target = context;
            if (target.render == nullptr)
            {
                target.render = Detail::RenderFacility();
            }
            target.Cull(parameters);
        }
    }
    // Job results are applied before drawing, so the main camera draws with the newest cell
    // states.
    ApplyFrustumJob(m_IsGrassDynamicLoadFraming);
    if (isMainCamera)
    {
        DrawForMainCamera(camera);
    }
}

// ---- grass destruction -----------------------------------------------------------------------

namespace
{
// Returns a unit vector, or zero when the input is too short to give a direction, which avoids
// dividing by almost nothing. (3, 4) becomes (0.6, 0.8). A NaN length fails the comparison and
// also gives zero.
glm::vec2 Normalised(glm::vec2 v) noexcept
{
    const float length = std::sqrt(v.x * v.x + v.y * v.y);
    return length > 1e-5f ? v / length : glm::vec2(0.0f);
}
} // namespace

// Tests on the ground plane, so height plays no part. Squared values are compared to avoid a
// square root, and circles that merely touch do not count. With radii 2 and 3, a distance of 5
// fails (25 < 25) while 4.9 passes (24.01 < 25).
bool DynamicLoadInstancingController::IsGridInCircle(const InstancingGrid& grid, glm::vec2 center,
                                                     float radius) noexcept
{
    const glm::vec2 d = glm::vec2(grid.position.x, grid.position.z) - center;
    const float reach = grid.radius + radius;
    return d.x * d.x + d.y * d.y < reach * reach;
}

bool DynamicLoadInstancingController::IsGridInSector(const InstancingGrid& grid, glm::vec2 center,
                                                     glm::vec2 front, float radius, float angle) noexcept
{
    // The angle is the full opening, so half of it goes to each side of front. It is cut to a
    // whole number before halving: 91.7 becomes 91 and then 45. A non-finite angle counts as 0,
    // and the clamp keeps the conversion within the range of int.
    const int half = (std::isfinite(angle) ? static_cast<int>(std::clamp(angle, -1.0e6f, 1.0e6f)) : 0) / 2;
    return MathUtility::Is2DDiskSectorIntersect(
        center, Normalised(front), MathUtility::FastCos(half), MathUtility::FastSin(half), radius,
        glm::vec2(grid.position.x, grid.position.z), grid.radius, grid.radius * grid.radius);
}

bool DynamicLoadInstancingController::IsGridInBox(const InstancingGrid& grid, glm::vec2 center,
                                                  glm::vec2 front, float length, float width) noexcept
{
    // The center is the middle of the box, so half sizes are passed: a length of 6 and a width of
    // 2 become 3 and 1. As in the other shape tests, only x and z of the grid are used.
    return MathUtility::Is2DDiskOBBIntersect(center, Normalised(front), length * 0.5f, width * 0.5f,
                                             glm::vec2(grid.position.x, grid.position.z),
                                             grid.radius * grid.radius);
}

std::vector<glm::vec3>
DynamicLoadInstancingController::DestroyGrassCircle(glm::vec2, float,
                                                    std::vector<const Platform::Render::RenderObject*>&)
{
    return {};
}

std::vector<glm::vec3>
DynamicLoadInstancingController::DestroyGrassSector(glm::vec2, glm::vec2, float, float,
                                                    std::vector<const Platform::Render::RenderObject*>&)
{
    return {};
}

std::vector<glm::vec3>
DynamicLoadInstancingController::DestroyGrassBox(glm::vec2, glm::vec2, float, float,
                                                 std::vector<const Platform::Render::RenderObject*>&)
{
    return {};
}

} // namespace Keldra::Rendering
