/*
 * Turns one source object into batched instanced draws. The constructor fixes the flags and the
 * batch size N, then Build reads the object's renderers into mesh and material lists per level.
 * AddMatrix, AddCustomValue and EraseSwapBack keep matrices, custom values and fade values as
 * parallel arrays, so one index finds all three through index / N and index % N. Both
 * DrawMeshInstanced overloads hand a lambda to DrawLevels, which walks the batches and calls it
 * for each mesh and material. Fade value blocks come from a pool shared by all groups and go back
 * to it when their batch empties.
 */
#include "keldra/rendering/instancing/GPUInstancingRenderGroup.h"

#include "keldra/platform/render/ShaderProperty.h"
#include "keldra/rendering/instancing/InstancingLog.h"

#include <algorithm>
#include <utility>

namespace Keldra::Rendering
{

using namespace Platform::Render;

// Shared by every group. Only the normal draw reads this switch; the debug draw takes its shadow
// mode from the caller.
bool GPUInstancingRenderGroup::IsInstancingShadowCastingModeOn = true;
bool GPUInstancingRenderGroup::EnableDebugLitShader = false;
MaterialHandle GPUInstancingRenderGroup::s_DebugMaterial{};

// The function-local static delays the lookup until the first call, so no shader property is
// looked up during static initialisation, and later calls return the stored id.
int GPUInstancingRenderGroup::ShaderPropertyLODFadeValue()
{
    static const int id = ShaderPropertyId("_LODFadeValue");
    return id;
}

int GPUInstancingRenderGroup::ShaderPropertyCustomValue()
{
    static const int id = ShaderPropertyId("_CustomValue");
    return id;
}

LODFadeValuePool& GPUInstancingRenderGroup::ObjectPool()
{
    static LODFadeValuePool pool;
    return pool;
}

// Touches only the static state. Groups that are still alive keep their levels and the fade values
// they hold.
void GPUInstancingRenderGroup::ResetForTests()
{
    IsInstancingShadowCastingModeOn = true;
    EnableDebugLitShader = false;
    s_DebugMaterial = {};
    ObjectPool().ResetForTests();
}

GPUInstancingRenderGroup::GPUInstancingRenderGroup(const RenderObject* go, bool lodFade, bool useLightProbes,
                                                   int maxDrawMeshInstancedCount, bool isGrass,
                                                   bool useCustomValue, bool forceOffShader)
{
    (void)useLightProbes; // per-instance light probes are never used
    // Returning here leaves m_Levels empty, so HasLevel is false for any lod, the count getters
    // return 0 and the draws have nothing to walk. Calls that index a level without a check must
    // not be made on such a group.
    if (go == nullptr)
    {
        Detail::LogError("[GPUInstancingGroup](GPUInstancingGroup)go null");
        return;
    }
    // Without a current host m_Render stays empty. The group can still store instances, but
    // material copies come out null and are left out, and both draws return early.
    if (Platform::Host* host = Platform::Host::TryCurrent())
    {
        m_Render = host->Share<IRender>();
    }
    // The source object is kept as a plain pointer and is not owned. The flags below have to be
    // set before Build runs, because BuildLevel reads them to decide whether to copy materials and
    // enable the fade keyword.
    m_Asset = go;
    m_LODFade = lodFade;
    m_IsGrass = isGrass;
    m_UseCustomValue = useCustomValue;
    // Only a grass group without fade uses the source materials directly. Other groups change
    // their materials (instancing on, and the keyword for fade), so they work on copies to leave
    // the source's materials as they were.
    m_OwnsMaterials = lodFade || !isGrass;

    // A batch size below 1 would divide by zero; a fade batch cannot exceed its value array.
    if (maxDrawMeshInstancedCount < 1)
    {
        Detail::LogError("[GPUInstancingGroup](GPUInstancingGroup)Invalid maxDrawMeshInstancedCount:[{0}]",
                         maxDrawMeshInstancedCount);
        maxDrawMeshInstancedCount = k_DefaultMaxDrawMeshInstancedCount;
    }
    // The limits run in sequence on the same variable, so a value replaced by one check is still
    // tested by the next. A fade group asked for 0 first gets the default and is then compared
    // with the fade capacity and the engine limit.
    if (lodFade && maxDrawMeshInstancedCount > LODFadeValue::k_Capacity)
    {
        Detail::LogError("[GPUInstancingGroup](GPUInstancingGroup)Invalid maxDrawMeshInstancedCount:[{0}]",
                         maxDrawMeshInstancedCount);
        maxDrawMeshInstancedCount = LODFadeValue::k_Capacity;
    }
    if (maxDrawMeshInstancedCount > k_MaxInstancesPerDraw)
    {
        Detail::LogError("[GPUInstancingGroup](GPUInstancingGroup)Invalid maxDrawMeshInstancedCount:[{0}]",
                         maxDrawMeshInstancedCount);
        maxDrawMeshInstancedCount = k_MaxInstancesPerDraw; // the engine's limit per instanced draw
    }
    // N must stay fixed once instances exist: index / N and index % N would point to other slots
    // if it changed, and the batch arrays are allocated with N slots.
    m_MaxDrawMeshInstancedCount = maxDrawMeshInstancedCount;
    // One block serves the whole group, since the custom values themselves travel as instance
    // streams and not in the block.
    if (m_UseCustomValue)
    {
        m_MaterialPropertyBlock = std::make_unique<PropertyBlock>();
    }
    Build(*go, forceOffShader);
}

// Materials already destroyed by Clear(true) are not destroyed twice, because
// DestroyOwnedMaterials empties the lists it has walked.
GPUInstancingRenderGroup::~GPUInstancingRenderGroup()
{
    for (Level& level : m_Levels)
    {
        ReleaseFadeValues(level);
    }
    DestroyOwnedMaterials();
}

void GPUInstancingRenderGroup::Build(const RenderObject& go, bool forceOffShader)
{
    // Without a LOD group, all renderers found under the object form a single level 0.
    if (go.lodGroup == nullptr)
    {
        m_Levels.resize(1);
        m_Levels[0].layer = go.layer;
        BuildLevel(m_Levels[0], GetRenderersInChildren(go), forceOffShader);
        return;
    }
    // Room is made for at most two levels. With three LODs, count is 2, levels 0 and 1 are built,
    // and the loop reaches lod 2 only to log the warning and stop.
    const int count = std::min(2, go.lodGroup->LodCount());
    m_Levels.resize(static_cast<std::size_t>(count));
    for (int lod = 0; lod < go.lodGroup->LodCount(); ++lod)
    {
        if (lod >= 2)
        {
            Detail::LogWarning(
                "[GPUInstancingGroup](GPUInstancingGroup)LOD >= 2, Not Support Yet, gameObject:[{0}]",
                go.name);
            break;
        }
        Level& level = m_Levels[static_cast<std::size_t>(lod)];
        level.layer = go.layer;
        const std::vector<Renderer*>& renderers = go.lodGroup->lods[static_cast<std::size_t>(lod)].renderers;
        // The level stays in m_Levels with empty lists, so later levels keep their numbers.
        // Instances can still be added to it, but DrawLevels skips it.
        if (renderers.empty())
        {
            Detail::LogError("[GPUInstancingGroup](GPUInstancingGroup)LOD Renderer null, gameObject:[{0}]",
                             go.name);
            continue;
        }
        BuildLevel(level, renderers, forceOffShader);
    }
}

// Works in two passes: the first checks the renderers and collects their meshes, the second copies
// materials and fills the level. On failure it returns false with the level's lists still empty,
// which DrawLevels treats as nothing to draw. Build ignores the result, so one failed level does
// not stop the next.
bool GPUInstancingRenderGroup::BuildLevel(Level& level, const std::vector<Renderer*>& renderers,
                                          bool forceOffShader)
{
    // Validate every renderer before copying anything, so a failed level leaves no copies behind.
    std::vector<MeshHandle> meshes;
    meshes.reserve(renderers.size());
    for (const Renderer* renderer : renderers)
    {
        if (renderer == nullptr || renderer->sharedMaterials.empty() || renderer->SharedMaterial().IsNull())
        {
            const std::string_view name = renderer != nullptr && renderer->owner != nullptr
                                              ? std::string_view(renderer->owner->name)
                                              : "null";
            Detail::LogError(
                "[GPUInstancingGroup](AddGPUInstancingDrawInfo)MeshRenderer not found, gameObject:[{0}]",
                name);
            return false;
        }
        // The mesh is looked up from the renderer's owner, so a renderer without an owner fails
        // here as if it had no mesh filter.
        const MeshFilter* filter =
            renderer->owner != nullptr ? FindMeshFilterInChildren(*renderer->owner) : nullptr;
        if (filter == nullptr || filter->sharedMesh.IsNull())
        {
            Detail::LogError(
                "[GPUInstancingGroup](AddGPUInstancingDrawInfo)MeshFilter not found, gameObject:[{0}]",
                renderer->owner != nullptr ? std::string_view(renderer->owner->name) : "null");
            return false;
        }
        for (const MaterialHandle material : renderer->sharedMaterials)
        {
            if (material.IsNull())
            {
                Detail::LogError(
                    "[GPUInstancingGroup](AddGPUInstancingDrawInfo)material null, renderer:[{0}]",
                    renderer->name);
                return false;
            }
        }
        // Reached once per accepted renderer, so meshes[k] belongs to renderers[k] in the second
        // pass.
        meshes.push_back(filter->sharedMesh);
    }

    IRender* render = m_Render.get();
    for (std::size_t k = 0; k < renderers.size(); ++k)
    {
        const Renderer& renderer = *renderers[k];
        std::vector<MaterialHandle> materials;
        materials.reserve(renderer.sharedMaterials.size());
        for (const MaterialHandle source : renderer.sharedMaterials)
        {
            if (!m_OwnsMaterials)
            {
                materials.push_back(source);
                continue;
            }
            const MaterialHandle copy = render != nullptr ? render->CopyMaterial(source) : MaterialHandle{};
            if (copy.IsNull())
            {
                continue; // no render facility or a stale source: nothing to draw with
            }
            if (m_LODFade)
            {
                render->EnableKeyword(copy, k_LODFadeKeyWord);
            }
            render->SetInstancing(copy, true);
            materials.push_back(copy);
        }
        // Shadow and probe settings are stored per level, not per renderer. With several renderers
        // in a level, the last one's settings are kept.
        level.shadowCastingMode = forceOffShader ? ShadowCastingMode::Off : renderer.shadowCastingMode;
        level.lightProbeUsage = renderer.lightProbeUsage;
        // Both lists grow by one entry per renderer. DrawLevels relies on this to pair meshList[k]
        // with materialList[k], and skips a level whose sizes differ.
        level.materialList.push_back(std::move(materials));
        level.meshList.push_back(meshes[k]);
    }
    return true;
}

// Grows the level until batchIndex exists and returns that batch. The returned reference must not
// be kept across another call, since push_back may move the Batch objects; the arrays they own
// stay in place.
GPUInstancingRenderGroup::Batch& GPUInstancingRenderGroup::EnsureBatch(Level& level, int batchIndex)
{
    const int n = m_MaxDrawMeshInstancedCount;
    while (static_cast<int>(level.matrixList.size()) <= batchIndex)
    {
        Batch batch;
        batch.matrices = std::make_unique<glm::mat4[]>(static_cast<std::size_t>(n));
        if (m_UseCustomValue)
        {
            batch.customValues = std::make_unique<float[]>(static_cast<std::size_t>(n));
        }
        level.matrixList.push_back(std::move(batch));
    }
    return level.matrixList[static_cast<std::size_t>(batchIndex)];
}

int GPUInstancingRenderGroup::AddMatrix(const glm::mat4& matrix, int lod)
{
    Level& level = m_Levels[static_cast<std::size_t>(lod)];
    const int n = m_MaxDrawMeshInstancedCount;
    // Batches fill in order, so the new index is the level's count.
    const int index = level.instanceCount;
    // With N = 500, the instance at index 500 goes to batch 1, position 0, and the one at index
    // 499 to batch 0, position 499.
    const int b = index / n;
    const int position = index % n;
    Batch& batch = EnsureBatch(level, b);
    batch.matrices[static_cast<std::size_t>(position)] = matrix;
    ++batch.count;
    if (m_LODFade)
    {
        // One block per batch, created once and reused across fade episodes.
        while (static_cast<int>(level.propertyBlocks.size()) <= b)
        {
            level.propertyBlocks.push_back(std::make_unique<PropertyBlock>());
        }
        // A fade value per non-empty batch: append when the list does not reach this batch.
        while (static_cast<int>(level.fadeValues.size()) <= b)
        {
            // A pooled block may hold values from an earlier use. That does no harm because the
            // slot for each appended instance is set to 0 below before it counts as filled.
            level.fadeValues.push_back(ObjectPool().Get());
        }
        LODFadeValue& fade = *level.fadeValues[static_cast<std::size_t>(b)];
        fade.lodFadeValueList[static_cast<std::size_t>(fade.currentCount)] = 0.0f;
        ++fade.currentCount;
    }
    // Raised last, since index, batch and position above were all derived from the old count. The
    // returned value is one more than the index that the update and erase methods expect.
    ++level.instanceCount;
    return index + 1;
}

// The slot comes from customCount, not from an index passed in. It matches the matrix slot only if
// exactly one custom value is added for each AddMatrix on the same level.
void GPUInstancingRenderGroup::AddCustomValue(float value, int lod)
{
    if (!m_UseCustomValue)
    {
        return;
    }
    Level& level = m_Levels[static_cast<std::size_t>(lod)];
    const int n = m_MaxDrawMeshInstancedCount;
    const int index = level.customCount;
    Batch& batch = EnsureBatch(level, index / n);
    batch.customValues[static_cast<std::size_t>(index % n)] = value;
    ++batch.customCount;
    ++level.customCount;
}

// Neither lod nor index is checked, and the result is true whenever the call returns. The slot
// must have been filled by AddMatrix before.
bool GPUInstancingRenderGroup::UpdateMatrix(const glm::mat4& matrix, int index, int lod)
{
    Level& level = m_Levels[static_cast<std::size_t>(lod)];
    const int n = m_MaxDrawMeshInstancedCount;
    level.matrixList[static_cast<std::size_t>(index / n)].matrices[static_cast<std::size_t>(index % n)] =
        matrix;
    return true;
}

bool GPUInstancingRenderGroup::UpdateCustomValue(float value, int index, int lod)
{
    if (!m_UseCustomValue || !HasLevel(lod))
    {
        return false;
    }
    Level& level = m_Levels[static_cast<std::size_t>(lod)];
    const int n = m_MaxDrawMeshInstancedCount;
    level.matrixList[static_cast<std::size_t>(index / n)].customValues[static_cast<std::size_t>(index % n)] =
        value;
    return true;
}

bool GPUInstancingRenderGroup::UpdateLODFadeValue(int index, float value, int lod)
{
    if (!m_LODFade)
    {
        return false;
    }
    Level& level = m_Levels[static_cast<std::size_t>(lod)];
    const int n = m_MaxDrawMeshInstancedCount;
    LODFadeValue& fade = *level.fadeValues[static_cast<std::size_t>(index / n)];
    // Until this flag is set, the batch is drawn without a fade stream. Once set, the stream
    // carries the whole batch, including the zeros of instances that were never updated, and this
    // class clears the flag only when the batch is emptied.
    fade.updated = true;
    fade.lodFadeValueList[static_cast<std::size_t>(index % n)] = value;
    return true;
}

// Fills the hole with the level's last instance, so the cost does not depend on the count. With N
// = 500 and 501 instances, erasing index 3 copies batch 1, position 0 into batch 0, position 3 and
// leaves batch 1 empty. The instance that had index 500 now has index 3, so a caller that stores
// indices must update its record. The level must hold at least one instance.
bool GPUInstancingRenderGroup::EraseSwapBack(int index, int lod)
{
    Level& level = m_Levels[static_cast<std::size_t>(lod)];
    const int n = m_MaxDrawMeshInstancedCount;
    const auto targetBatch = static_cast<std::size_t>(index / n);
    const auto targetPos = static_cast<std::size_t>(index % n);
    const int last = level.instanceCount - 1;
    Batch& source = level.matrixList[static_cast<std::size_t>(last / n)];
    const auto sourcePos = static_cast<std::size_t>(last % n);
    level.matrixList[targetBatch].matrices[targetPos] = source.matrices[sourcePos];
    // The count drops on the batch that held the last instance, not on the target batch, which
    // stays full unless both are the same. An emptied batch remains in matrixList for reuse.
    --source.count;
    --level.instanceCount;
    // Custom values have their own count, so the last one is found from customCount. While the two
    // counts agree, it belongs to the same instance as the matrix moved above.
    if (m_UseCustomValue && level.customCount > 0)
    {
        const int lastCustom = level.customCount - 1;
        Batch& customSource = level.matrixList[static_cast<std::size_t>(lastCustom / n)];
        level.matrixList[targetBatch].customValues[targetPos] =
            customSource.customValues[static_cast<std::size_t>(lastCustom % n)];
        --customSource.customCount;
        --level.customCount;
    }
    if (m_LODFade && !level.fadeValues.empty())
    {
        // Fade blocks exist only for non-empty batches, so the last block holds the last
        // instance's value at currentCount - 1. The value is copied before its slot is zeroed.
        // When the erased instance is itself the last one, the copy lands on its own slot and is
        // then cleared.
        std::unique_ptr<LODFadeValue>& lastFade = level.fadeValues.back();
        const auto c = static_cast<std::size_t>(lastFade->currentCount);
        level.fadeValues[targetBatch]->lodFadeValueList[targetPos] = lastFade->lodFadeValueList[c - 1];
        lastFade->lodFadeValueList[c - 1] = 0.0f;
        --lastFade->currentCount;
        if (lastFade->currentCount == 0)
        {
            lastFade->updated = false;
            // Ownership is taken out before pop_back, which would otherwise destroy the block
            // instead of letting it return to the pool. lastFade refers to the removed element and
            // must not be used afterwards.
            std::unique_ptr<LODFadeValue> empty = std::move(lastFade);
            level.fadeValues.pop_back();
            ObjectPool().Release(std::move(empty));
        }
    }
    return true;
}

void GPUInstancingRenderGroup::SwapLOD(int lod1, int lod2)
{
    std::swap(m_Levels[static_cast<std::size_t>(lod1)].matrixList,
              m_Levels[static_cast<std::size_t>(lod2)].matrixList);
}

// Resets the flag and count before returning each block, so the next user starts with an empty
// block not marked as updated. The list is then cleared because its pointers have been moved from.
void GPUInstancingRenderGroup::ReleaseFadeValues(Level& level)
{
    for (std::unique_ptr<LODFadeValue>& fade : level.fadeValues)
    {
        fade->updated = false;
        fade->currentCount = 0;
        ObjectPool().Release(std::move(fade));
    }
    level.fadeValues.clear();
}

// Does nothing for a group that uses the source's own materials, since destroying those would
// affect other users. Otherwise both lists are emptied together, which keeps their sizes equal and
// makes a second call harmless.
void GPUInstancingRenderGroup::DestroyOwnedMaterials()
{
    if (!m_OwnsMaterials)
    {
        return;
    }
    for (Level& level : m_Levels)
    {
        if (m_Render != nullptr)
        {
            for (const std::vector<MaterialHandle>& materials : level.materialList)
            {
                for (const MaterialHandle material : materials)
                {
                    m_Render->DestroyMaterial(material);
                }
            }
        }
        level.materialList.clear();
        level.meshList.clear();
    }
}

void GPUInstancingRenderGroup::Clear(bool destroy)
{
    for (Level& level : m_Levels)
    {
        // Only the counters are reset. Old matrices remain in their slots but are unreachable to
        // drawing, and AddMatrix overwrites them from index 0 on.
        for (Batch& batch : level.matrixList)
        {
            batch.count = 0;
            batch.customCount = 0;
        }
        level.instanceCount = 0;
        level.customCount = 0;
        if (m_LODFade)
        {
            ReleaseFadeValues(level);
        }
    }
    if (destroy)
    {
        DestroyOwnedMaterials();
    }
}

// Calls drawOne once per batch, mesh and material. With N = 500, 501 instances and two meshes with
// one and two materials, that is 2 batches times 3 materials, so 6 calls. The spans passed on
// point into the batch and into a local array, so drawOne must use them before it returns.
template <class DrawOne> void GPUInstancingRenderGroup::DrawLevels(bool withFade, DrawOne&& drawOne)
{
    for (Level& level : m_Levels)
    {
        if (level.instanceCount == 0 || level.meshList.empty() ||
            level.materialList.size() != level.meshList.size())
        {
            continue;
        }
        for (std::size_t j = 0; j < level.matrixList.size(); ++j)
        {
            Batch& batch = level.matrixList[j];
            // Batches emptied by EraseSwapBack or Clear stay allocated, so they can appear here
            // with nothing to draw.
            if (batch.count <= 0)
            {
                continue;
            }
            const auto count = static_cast<std::size_t>(batch.count);
            // Per-instance values go as instance streams of the batch's count; the batch's block
            // (fade groups) carries the uniform values, of which there are none today.
            InstanceStream streams[2];
            std::size_t streamCount = 0;
            const PropertyBlock* block = nullptr;
            if (withFade && m_LODFade && j < level.fadeValues.size())
            {
                const LODFadeValue& fade = *level.fadeValues[j];
                // A batch with no fade written yet gets neither the stream nor its block.
                if (fade.currentCount > 0 && fade.updated)
                {
                    block = level.propertyBlocks[j].get();
                    streams[streamCount++] =
                        InstanceStream::Floats(ShaderPropertyLODFadeValue(),
                                               std::span<const float>(fade.lodFadeValueList).first(count));
                }
            }
            if (m_UseCustomValue)
            {
                // A draw takes one block, so the group's shared block is used only when the fade
                // part has not already chosen the batch's own.
                if (block == nullptr)
                {
                    block = m_MaterialPropertyBlock.get();
                }
                streams[streamCount++] = InstanceStream::Floats(
                    ShaderPropertyCustomValue(), std::span<const float>(batch.customValues.get(), count));
            }
            const std::span<const InstanceStream> instanceStreams(streams, streamCount);
            const std::span<const glm::mat4> matrices(batch.matrices.get(), count);
            for (std::size_t k = 0; k < level.meshList.size(); ++k)
            {
                const MeshHandle mesh = level.meshList[k];
                if (mesh.IsNull())
                {
                    continue;
                }
                const std::vector<MaterialHandle>& materials = level.materialList[k];
                // The position in the material list doubles as the submesh index given to drawOne.
                for (std::size_t t = 0; t < materials.size(); ++t)
                {
                    if (!materials[t].IsNull())
                    {
                        drawOne(level, mesh, static_cast<int>(t), materials[t], matrices, block,
                                instanceStreams);
                    }
                }
            }
        }
    }
}

int GPUInstancingRenderGroup::DrawMeshInstanced(const Camera* camera)
{
    IRender* render = m_Render.get();
    int drawn = 0;
    if (render == nullptr)
    {
        return 0;
    }
    DrawLevels(true,
               [&](const Level& level, MeshHandle mesh, int subMesh, MaterialHandle material,
                   std::span<const glm::mat4> matrices, const PropertyBlock* block,
                   std::span<const InstanceStream> streams)
               {
                   DrawInstancedCall call;
                   call.mesh = mesh;
                   call.subMeshIndex = subMesh;
                   call.material = material;
                   call.matrices = matrices;
                   call.count = static_cast<int>(matrices.size());
                   call.properties = block;
                   call.instanceStreams = streams;
                   call.castShadows =
                       IsInstancingShadowCastingModeOn ? level.shadowCastingMode : ShadowCastingMode::Off;
                   call.receiveShadows = true;
                   call.layer = level.layer;
                   call.camera = camera;
                   // The probe usage stored in the level is not applied here; the normal draw
                   // turns light probes off.
                   call.lightProbeUsage = LightProbeUsage::Off;
                   render->DrawMeshInstanced(call);
               });
    // Counts each instance once, however many meshes and materials it is drawn with: 501 instances
    // drawn in 6 calls give 501. Levels without a usable draw description are left out, as in
    // DrawLevels.
    for (const Level& level : m_Levels)
    {
        if (!level.meshList.empty() && level.materialList.size() == level.meshList.size())
        {
            drawn += level.instanceCount;
        }
    }
    return drawn;
}

void GPUInstancingRenderGroup::DrawMeshInstanced(const Camera* camera, int layer,
                                                 ShadowCastingMode shadowCastingMode, bool receiveShadows,
                                                 LightProbeUsage lightProbeUsage)
{
    (void)layer; // the level's layer is used
    IRender* render = m_Render.get();
    if (render == nullptr)
    {
        return;
    }
    // Decided once before the walk, so one pass uses either the debug material throughout or the
    // level's materials throughout.
    const bool debugMaterial = EnableDebugLitShader && !s_DebugMaterial.IsNull();
    // Passing false leaves the fade stream out even in a fade group. Custom values are still sent.
    DrawLevels(false,
               [&](const Level& level, MeshHandle mesh, int subMesh, MaterialHandle material,
                   std::span<const glm::mat4> matrices, const PropertyBlock* block,
                   std::span<const InstanceStream> streams)
               {
                   DrawInstancedCall call;
                   call.mesh = mesh;
                   call.subMeshIndex = subMesh;
                   call.material = debugMaterial ? s_DebugMaterial : material;
                   call.matrices = matrices;
                   call.count = static_cast<int>(matrices.size());
                   call.properties = block;
                   call.instanceStreams = streams;
                   call.castShadows = shadowCastingMode;
                   call.receiveShadows = receiveShadows;
                   call.layer = level.layer;
                   call.camera = camera;
                   call.lightProbeUsage = lightProbeUsage;
                   render->DrawMeshInstanced(call);
               });
}

int GPUInstancingRenderGroup::InstanceCount(int lod) const noexcept
{
    return HasLevel(lod) ? m_Levels[static_cast<std::size_t>(lod)].instanceCount : 0;
}

// Counts allocated batches, including empty ones, so it does not fall after EraseSwapBack or
// Clear.
int GPUInstancingRenderGroup::BatchCount(int lod) const noexcept
{
    return HasLevel(lod) ? static_cast<int>(m_Levels[static_cast<std::size_t>(lod)].matrixList.size()) : 0;
}

int GPUInstancingRenderGroup::PropertyBlockCount(int lod) const noexcept
{
    return HasLevel(lod) ? static_cast<int>(m_Levels[static_cast<std::size_t>(lod)].propertyBlocks.size())
                         : 0;
}

// Unlike BatchCount this shrinks, because a fade block leaves the list as soon as its batch is
// empty.
int GPUInstancingRenderGroup::FadeValueCount(int lod) const noexcept
{
    return HasLevel(lod) ? static_cast<int>(m_Levels[static_cast<std::size_t>(lod)].fadeValues.size()) : 0;
}

int GPUInstancingRenderGroup::MeshCount(int lod) const noexcept
{
    return HasLevel(lod) ? static_cast<int>(m_Levels[static_cast<std::size_t>(lod)].meshList.size()) : 0;
}

// The reference points into the batch's own array, so it survives the addition of further batches,
// but EraseSwapBack or UpdateMatrix can change the matrix behind it.
const glm::mat4& GPUInstancingRenderGroup::Matrix(int index, int lod) const
{
    const Level& level = m_Levels[static_cast<std::size_t>(lod)];
    const int n = m_MaxDrawMeshInstancedCount;
    return level.matrixList[static_cast<std::size_t>(index / n)]
        .matrices[static_cast<std::size_t>(index % n)];
}

// Valid only in a fade group. Otherwise fadeValues is empty and the access is out of range.
float GPUInstancingRenderGroup::FadeValue(int index, int lod) const
{
    const Level& level = m_Levels[static_cast<std::size_t>(lod)];
    const int n = m_MaxDrawMeshInstancedCount;
    return level.fadeValues[static_cast<std::size_t>(index / n)]
        ->lodFadeValueList[static_cast<std::size_t>(index % n)];
}

// Valid only with custom values on, since other groups never allocate the customValues array.
float GPUInstancingRenderGroup::CustomValue(int index, int lod) const
{
    const Level& level = m_Levels[static_cast<std::size_t>(lod)];
    const int n = m_MaxDrawMeshInstancedCount;
    return level.matrixList[static_cast<std::size_t>(index / n)]
        .customValues[static_cast<std::size_t>(index % n)];
}

} // namespace Keldra::Rendering
