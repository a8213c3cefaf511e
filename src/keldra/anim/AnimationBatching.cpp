/*
 * Gathers animated instances into fixed-capacity packages and draws them in batches. AddMeshVertex
 * finds or builds a shared cache for a mesh and, inside it, a block for an ordered material list.
 * PrepareRenderData walks the registered instances, updates them and appends their matrices and
 * animation parameters to the block's package for the bone texture in use, or to a keyword group
 * within that package. Render then draws the packages and resets their counts, so the two calls
 * belong together as a pair, in that order. Material copies belong to the caches and end with
 * them.
 */
#include "keldra/anim/AnimationBatching.h"

#include "keldra/anim/AnimationInstancing.h"
#include "keldra/anim/AnimationInstancingAotMgr.h"
#include "keldra/anim/AnimationNameHash.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <glm/gtc/quaternion.hpp>

namespace Keldra::ObjectSystem
{

namespace Render = Platform::Render;

namespace
{

/// Asks for every cache line of [address, address + bytes); never faults, whatever the address.
inline void PrefetchRange(const void* address, std::size_t bytes) noexcept
{
    constexpr std::uintptr_t k_Line = 64;
    const auto begin = reinterpret_cast<std::uintptr_t>(address);
    for (std::uintptr_t line = begin & ~(k_Line - 1); line < begin + bytes; line += k_Line)
    {
        __builtin_prefetch(reinterpret_cast<const void*>(line));
    }
}

} // namespace

// Builds a bit mask, so order and duplicates do not matter: the first known keyword gives 1, the
// second 2, both together 3. Unknown keywords add nothing, and 0 means that none was known.
std::uint32_t MaterialEffectKeywordId(std::span<const std::string> keywords) noexcept
{
    std::uint32_t id = 0;
    for (const std::string& keyword : keywords)
    {
        if (keyword == k_RoleBattleEffectKeyword)
        {
            id |= 1u;
        }
        else if (keyword == k_DissolveOnKeyword)
        {
            id |= 2u;
        }
    }
    return id;
}

// Shifts the prototype's hash left by the low five bits of the renderer's hash, then sign-extends
// the 32-bit result. Hashes 1 and 33 give 1 << 1 = 2; hashes 1 and 31 give -2147483648. The mask
// keeps the shift below 32, where it is defined. Renderer names whose hashes share those five bits
// get the same code, so the code is no unique key.
std::int64_t GetNameCode(std::string_view prototypeName, std::string_view rendererName) noexcept
{
    const auto prototype = static_cast<std::uint32_t>(AnimationNameHash(prototypeName));
    const auto shift = static_cast<std::uint32_t>(AnimationNameHash(rendererName)) & 31u;
    return static_cast<std::int64_t>(static_cast<std::int32_t>(prototype << shift));
}

AnimationBatcher::AnimationBatcher(AnimationInstancingAotMgr& owner) : m_Owner(owner)
{
    m_AniInstancingList.reserve(1000);
    m_Streams.reserve(8);
    // Resized rather than reserved, because spheres are written by index and the doubling in
    // AddInstance needs a size other than zero to start from.
    m_BoundingSphere.resize(5000);
}

AnimationBatcher::~AnimationBatcher()
{
    // Destroys the material copies now, even if some level of detail still holds a cache.
    Clear();
}

// Matches on all four values, so the same renderer under another alias or parent code gets a cache
// of its own. The search is linear over the pool and gives null when nothing matches.
std::shared_ptr<VertexCache> AnimationBatcher::FindVertexCache(const std::string& prototype,
                                                               const std::string& renderer,
                                                               const std::string& alias,
                                                               std::int64_t parentCode) const
{
    for (const auto& cache : m_VertexCachePool)
    {
        if (cache->assetPrototypeName == prototype && cache->rendererName == renderer &&
            cache->alias == alias && cache->parentCode == parentCode)
        {
            return cache;
        }
    }
    return nullptr;
}

// Reshapes every block of the cache to the number of bone textures behind the new index. Going
// from three textures to one destroys the material copies of slots 1 and 2 and points the
// materials of slot 0 at the new texture; going the other way fills the new slots with fresh
// packages.
void AnimationBatcher::SetCacheBoneTextureIndex(VertexCache& cache, int index)
{
    cache.boneTextureIndex = index;
    const int slots = PackageCount(cache);
    Render::IRender& render = m_Owner.Render();
    for (const auto& block : cache.blocks)
    {
        // Slots past the new count go with their material copies.
        for (std::size_t t = static_cast<std::size_t>(slots); t < block->packageList.size(); ++t)
        {
            for (InstancingPackage& package : block->packageList[t])
            {
                for (const Render::MaterialHandle material : package.material)
                {
                    if (material)
                    {
                        render.DestroyMaterial(material);
                    }
                }
                for (auto& [id, groups] : package.materialEffectRenderGroupMap)
                {
                    for (MaterialEffectRenderGroup& group : groups)
                    {
                        for (const Render::MaterialHandle material : group.materials)
                        {
                            if (material)
                            {
                                render.DestroyMaterial(material);
                            }
                        }
                    }
                }
            }
        }
        // The copies must be destroyed before this: shrinking the list only drops the handles, and
        // the cache could no longer reach them for its own clean-up.
        block->packageList.resize(static_cast<std::size_t>(slots));
        // Kept at the same length as packageList, because both are indexed by the same slot.
        block->runtimePackageIndex.assign(static_cast<std::size_t>(slots), 0);
        for (int t = 0; t < slots; ++t)
        {
            auto& packages = block->packageList[static_cast<std::size_t>(t)];
            if (packages.empty())
            {
                // Uses the block's key, the renderer materials the block was made for, so a new
                // slot draws with the same materials as its neighbours.
                packages.push_back(CreatePackage(cache, block->key, t));
                continue;
            }
            for (InstancingPackage& package : packages)
            {
                PreparePackageMaterial(package, cache, t);
            }
        }
    }
}

// Gives at least 1, so a block has slot 0 even when its bone texture is not known yet.
// SetCacheBoneTextureIndex corrects the number once the texture is there.
int AnimationBatcher::PackageCount(const VertexCache& cache) const
{
    const auto* entry = m_Owner.FindTexture(cache.boneTextureIndex);
    return entry == nullptr || entry->boneTexture.empty() ? 1 : static_cast<int>(entry->boneTexture.size());
}

// Copies each material, because the bone texture and instancing switch are set per package and
// must not reach the renderer's own materials. The cache that holds the package has to destroy the
// copies.
InstancingPackage AnimationBatcher::CreatePackage(const VertexCache& cache,
                                                  const std::vector<Render::MaterialHandle>& materials,
                                                  int slot)
{
    Render::IRender& render = m_Owner.Render();
    InstancingPackage package;
    // A mesh without information or sub-meshes still counts as one sub-mesh, so the package has at
    // least one material position.
    const Render::MeshInfo* info = render.GetMeshInfo(cache.mesh);
    package.subMeshCount = info != nullptr ? std::max<int>(1, static_cast<int>(info->subMeshes.size())) : 1;
    for (int s = 0; s < package.subMeshCount; ++s)
    {
        Render::MaterialHandle copy;
        // A missing or dead material leaves a null handle at its position, which keeps index s in
        // step with the sub-mesh number.
        if (s < static_cast<int>(materials.size()) && render.IsAlive(materials[static_cast<std::size_t>(s)]))
        {
            copy = render.CopyMaterial(materials[static_cast<std::size_t>(s)]);
            render.SetInstancing(copy, m_Owner.UseInstancing());
        }
        package.material.push_back(copy); // null: that sub-mesh is not drawn
    }
    // The arrays get their full length here and are not grown later. A package size of 0 or less
    // still gives room for one instance.
    const auto capacity = static_cast<std::size_t>(std::max(1, m_Owner.InstancingPackageSize()));
    package.worldMatrix.assign(capacity, glm::mat4(1.0f));
    package.animParams.assign(capacity, glm::vec4(0.0f));
    PreparePackageMaterial(package, cache, slot);
    return package;
}

// Points the materials at the bone texture of one slot and passes on its size and block size. All
// lookups come before the first write, so a false result means that no material was changed. Null
// materials are skipped and do not make it fail.
bool AnimationBatcher::SetBoneTextureProperties(std::span<const Render::MaterialHandle> materials,
                                                const VertexCache& cache, int slot)
{
    const auto* entry = m_Owner.FindTexture(cache.boneTextureIndex);
    if (entry == nullptr || slot < 0 || slot >= static_cast<int>(entry->boneTexture.size()))
    {
        return false;
    }
    Render::IRender& render = m_Owner.Render();
    const Render::TextureHandle texture = entry->boneTexture[static_cast<std::size_t>(slot)];
    const Render::TextureInfo* info = render.GetTextureInfo(texture);
    if (info == nullptr)
    {
        return false;
    }
    for (const Render::MaterialHandle material : materials)
    {
        if (!material)
        {
            continue;
        }
        render.SetTexture(material, AnimationInstancingAotMgr::BoneTextureId(), texture);
        render.SetInt(material, AnimationInstancingAotMgr::BoneTextureWidthId(), info->width);
        render.SetInt(material, AnimationInstancingAotMgr::BoneTextureHeightId(), info->height);
        render.SetInt(material, AnimationInstancingAotMgr::BoneTextureBlockWidthId(), entry->blockWidth);
        render.SetInt(material, AnimationInstancingAotMgr::BoneTextureBlockHeightId(), entry->blockHeight);
    }
    return true;
}

void AnimationBatcher::PreparePackageMaterial(InstancingPackage& package, const VertexCache& cache, int slot)
{
    if (!SetBoneTextureProperties(package.material, cache, slot))
    {
        // The effect groups would fail on the same lookup, so they are left uninitialized and
        // tried again later.
        return;
    }
    for (auto& [id, groups] : package.materialEffectRenderGroupMap)
    {
        for (MaterialEffectRenderGroup& group : groups)
        {
            PreparePackageMaterialEffectRenderGroupMaterial(group, cache, slot);
        }
    }
}

void AnimationBatcher::PreparePackageMaterialEffectRenderGroupMaterial(MaterialEffectRenderGroup& group,
                                                                       const VertexCache& cache, int slot)
{
    // The flag is set only after success. A group made before its texture exists is therefore
    // retried whenever PrepareMaterialEffectData adds an instance to it, while an initialized
    // group costs one test.
    if (!group.isMaterialInitialized && SetBoneTextureProperties(group.materials, cache, slot))
    {
        group.isMaterialInitialized = true;
    }
}

// Makes one package per slot up front, so the prepare methods find a package at index 0 of every
// slot. The block is shared: the cache keeps it for drawing, and the caller stores it in its level
// of detail.
std::shared_ptr<MaterialBlock>
AnimationBatcher::CreateBlock(VertexCache& cache, const std::vector<Render::MaterialHandle>& materials)
{
    auto block = std::make_shared<MaterialBlock>();
    block->key = materials;
    const int slots = PackageCount(cache);
    block->packageList.resize(static_cast<std::size_t>(slots));
    block->runtimePackageIndex.assign(static_cast<std::size_t>(slots), 0);
    for (int t = 0; t < slots; ++t)
    {
        block->packageList[static_cast<std::size_t>(t)].push_back(CreatePackage(cache, materials, t));
    }
    cache.blocks.push_back(block);
    return block;
}

void AnimationBatcher::AddMeshVertex(const std::string& prototypeName, LodInfo& lod,
                                     std::span<const AnimatedRendererDesc> renderers,
                                     const std::string& alias, std::span<const std::string> bones,
                                     std::span<const glm::mat4> bindPose, std::int64_t parentCode)
{
    // Both lists get one position per renderer and start as null. A skipped renderer keeps its
    // nulls, which the prepare methods pass over, so position i still refers to renderer i.
    lod.vertexCacheList.assign(renderers.size(), nullptr);
    lod.materialBlockList.assign(renderers.size(), nullptr);
    for (std::size_t i = 0; i < renderers.size(); ++i)
    {
        const AnimatedRendererDesc& renderer = renderers[i];
        if (m_Owner.Render().GetMeshInfo(renderer.mesh) == nullptr)
        {
            continue; // no mesh: an empty position
        }
        // Keyed by the names themselves: renderers whose name codes collide keep their own meshes.
        std::shared_ptr<VertexCache> cache = FindVertexCache(prototypeName, renderer.name, alias, parentCode);
        // A cache whose mesh has since been destroyed cannot be drawn, so it leaves the pool and a
        // new one takes its place. When nothing was found, cache is null and the erase below
        // removes nothing.
        if (cache == nullptr || m_Owner.Render().GetMeshInfo(cache->mesh) == nullptr)
        {
            std::erase(m_VertexCachePool, cache);
            cache = std::make_shared<VertexCache>();
            cache->assetPrototypeName = prototypeName;
            cache->rendererName = renderer.name;
            cache->alias = alias;
            cache->parentCode = parentCode;
            cache->nameCode =
                GetNameCode(prototypeName, renderer.name) + (alias.empty() ? 0 : AnimationNameHash(alias));
            cache->mesh = renderer.mesh;
            cache->materials = renderer.materials;
            cache->boneTextureIndex = m_Owner.FindTextureIndex(prototypeName);
            cache->render = m_Owner.SharedRender();
            // Must be filled before the rigid binding below, which reads the bone's bind pose from
            // this cache.
            cache->bindPose.assign(bindPose.begin(), bindPose.end());
            m_VertexCachePool.push_back(cache);
            // Done only for a new cache. A reused one already went through this step, and binding
            // it again would transform its vertices a second time.
            if (renderer.rigid && !bones.empty())
            {
                BindRigidToParentBone(*cache, renderer.parentName, bones);
            }
        }
        // The ordered material list: [A, B] and [B, A] are different blocks.
        std::shared_ptr<MaterialBlock> block;
        for (const auto& candidate : cache->blocks)
        {
            if (candidate->key == renderer.materials)
            {
                block = candidate;
                break;
            }
        }
        if (block == nullptr)
        {
            // Renderers that share a mesh but not a material list share the cache and differ only
            // in the block.
            block = CreateBlock(*cache, renderer.materials);
        }
        lod.vertexCacheList[i] = cache;
        lod.materialBlockList[i] = block;
    }
}

// Registers an instance and stores its sphere. The list holds weak references, so it does not keep
// the instance alive. Duplicates are not looked for: an instance added twice is updated and drawn
// twice, so callers add it once.
void AnimationBatcher::AddInstance(AnimationInstancing& instance)
{
    if (m_UsedBoundingSphereCount >= m_BoundingSphere.size())
    {
        // Doubling keeps growth rare: 5000 entries become 10000 when instance 5001 arrives.
        m_BoundingSphere.resize(m_BoundingSphere.size() * 2);
    }
    m_BoundingSphere[m_UsedBoundingSphereCount++] =
        glm::vec4(instance.boundingSphere.center, instance.boundingSphere.radius);
    instance.visible = true;
    m_AniInstancingList.push_back(instance.WeakAs<AnimationInstancing>());
}

bool AnimationBatcher::RemoveInstance(const AnimationInstancing* instance)
{
    // Compares addresses of living instances only, so an entry whose instance has gone is not
    // matched, even if its old address has been used again.
    const auto found =
        std::find_if(m_AniInstancingList.begin(), m_AniInstancingList.end(),
                     [instance](const auto& item) { return item.IsAlive() && item.Get() == instance; });
    if (found == m_AniInstancingList.end())
    {
        return false;
    }
    if (m_Walking)
    {
        // Positions stay put during the walk; the blank goes when it ends.
        found->Reset();
        ++m_BlankedDuringWalk;
    }
    else
    {
        // The spheres are not moved along with the list. The next PrepareRenderData writes the
        // sphere of each instance it processes at its new position.
        m_AniInstancingList.erase(found);
    }
    if (m_UsedBoundingSphereCount > 0)
    {
        --m_UsedBoundingSphereCount;
    }
    return true;
}

// Updates the registered instances and files the visible ones for drawing. The walk runs from the
// last position to the first, so an instance that a callback appends lies behind it and waits for
// the next call. Callbacks may also remove instances or clear the list, which is why positions are
// kept fixed and checked again.
void AnimationBatcher::PrepareRenderData()
{
    Render::Camera* camera = m_Owner.CameraTransform();
    const glm::vec3 cameraPosition = camera != nullptr ? camera->position : glm::vec3(0.0f);
    const float dt = m_Owner.DeltaTime();
    // From here on RemoveInstance blanks entries instead of erasing them, which would shift
    // positions that are still to be visited.
    m_Walking = true;
    for (std::size_t n = m_AniInstancingList.size(); n-- > 0;)
    {
        if (n >= m_AniInstancingList.size())
        {
            continue; // the list was cleared by a callback
        }
        PrefetchAhead(n);
        AnimationInstancing* instance = m_AniInstancingList[n].Get();
        if (instance == nullptr)
        {
            // An entry equal to an empty reference was blanked by RemoveInstance, which has
            // already lowered the sphere count. One that merely points to a dead instance has not
            // been counted yet, so it is handled below.
            if (m_AniInstancingList[n] == Platform::WeakRef<AnimationInstancing>{})
            {
                continue; // blanked by a removal during this walk
            }
            // The component is gone without leaving the list.
            m_AniInstancingList[n].Reset();
            ++m_BlankedDuringWalk;
            if (m_UsedBoundingSphereCount > 0)
            {
                --m_UsedBoundingSphereCount;
            }
            continue;
        }
        // An instance takes part if it has a current animation, or if it is a mesh whose parent is
        // alive, since the parent then supplies the bone texture.
        const bool processed =
            instance->IsInitialized() && (instance->currentAniIndex >= 0 ||
                                          (instance->IsMeshRender() && instance->parentInstance.IsAlive()));
        if (!processed)
        {
            continue;
        }
        if (instance->applyRootMotion)
        {
            instance->UpdateRootMotion(dt);
        }
        // The raw pointer may dangle once this returns. The test below therefore checks the list
        // size and the weak reference first and touches the instance only when both still agree.
        instance->UpdateAnimation(dt);
        // Event receivers may have destroyed or removed it.
        if (n >= m_AniInstancingList.size() || m_AniInstancingList[n].Get() != instance ||
            !instance->IsInitialized())
        {
            continue;
        }
        // Read after root motion and animation, so movement made by them or by their event
        // receivers is drawn in this same pass.
        const glm::mat4 world = instance->Object().LocalToWorldMatrix();
        instance->boundingSphere.center = glm::vec3(world[3]);
        // A list that has outgrown the array makes it at least double, or larger if n needs it.
        if (n >= m_BoundingSphere.size())
        {
            m_BoundingSphere.resize(std::max(n + 1, m_BoundingSphere.size() * 2));
        }
        m_BoundingSphere[n] = glm::vec4(instance->boundingSphere.center, instance->boundingSphere.radius);
        // Tested after the sphere was written, so hidden instances keep a current sphere as well.
        if (!instance->visible)
        {
            continue;
        }
        instance->UpdateLod(cameraPosition, dt);
        if (instance->lodLevel < 0 || instance->lodLevel >= static_cast<int>(instance->lodInfo.size()))
        {
            continue;
        }
        const AnimationInstancing* parent = instance->parentInstance.Get();
        // An attached instance takes the slot of its parent's bone texture, and its own slot only
        // when it has no living parent.
        const int t = parent != nullptr ? parent->aniTextureIndex : instance->aniTextureIndex;
        const glm::vec4 params = instance->AnimParams();
        const LodInfo& lod = instance->lodInfo[static_cast<std::size_t>(instance->lodLevel)];
        // Keywords none of which is in the table have no group: such an instance is plain data.
        // Without instancing the groups are never drawn, so effects are drawn as plain data too.
        const std::uint32_t keywordId = instance->GetKeywordID();
        // Keyword instances go to groups with material copies of their own, because enabling a
        // keyword on the package's material would change every plain instance in it.
        if (keywordId != 0 && m_Owner.UseInstancing())
        {
            PrepareMaterialEffectData(*instance, world, keywordId, lod, t, params);
        }
        else
        {
            PreparePlainData(world, lod, t, params);
        }
    }
    m_Walking = false;
    if (m_BlankedDuringWalk > 0)
    {
        // One pass at the end removes the blanks and keeps the order of the rest.
        std::erase_if(m_AniInstancingList, [](const auto& item) { return !item.IsAlive(); });
        m_BlankedDuringWalk = 0;
    }
}

void AnimationBatcher::PrefetchAhead(std::size_t n) const noexcept
{
    // Every instance, its liveness record, its scene object, its level's lists and its attached
    // objects are separate allocations far apart, so the walk would wait on memory at each of them
    // in turn. Three stages, six, three and one positions ahead, each reading only what the stage
    // before it brought in: the instance and its liveness record (by address: it may be gone); the
    // level's record, the scene object and the attachment list; the level's cache and block lists
    // and the attached objects. The instance is read only once `Get()` says it lives.
    const std::size_t size = m_AniInstancingList.size();
    // The walk counts down, so a position ahead is a lower index: at n = 10 the stages touch
    // entries 4, 7 and 9. The first test of each stage keeps the unsigned subtraction from
    // wrapping near the end of the walk.
    if (n >= 6 && n - 6 < size)
    {
        const auto& ref = m_AniInstancingList[n - 6];
        __builtin_prefetch(ref.LifeAddress());
        PrefetchRange(ref.TargetAddress(), sizeof(AnimationInstancing));
    }
    if (n >= 3 && n - 3 < size)
    {
        // Asked again in each stage, because an instance can die between two steps of the walk.
        if (const AnimationInstancing* instance = m_AniInstancingList[n - 3].Get())
        {
            PrefetchRange(&instance->Object(), sizeof(Platform::SceneObject));
            instance->PrefetchAttachmentList();
            const int level = instance->lodLevel;
            // The level may lie outside the list, a case PrepareRenderData also allows for, so it
            // is checked before an address is formed from it.
            if (level >= 0 && level < static_cast<int>(instance->lodInfo.size()))
            {
                PrefetchRange(&instance->lodInfo[static_cast<std::size_t>(level)], sizeof(LodInfo));
            }
        }
    }
    if (n >= 1 && n - 1 < size)
    {
        if (const AnimationInstancing* instance = m_AniInstancingList[n - 1].Get())
        {
            instance->PrefetchAttachedObjects();
            const int level = instance->lodLevel;
            if (level >= 0 && level < static_cast<int>(instance->lodInfo.size()))
            {
                const LodInfo& lod = instance->lodInfo[static_cast<std::size_t>(level)];
                PrefetchRange(lod.vertexCacheList.data(),
                              lod.vertexCacheList.size() * sizeof(lod.vertexCacheList[0]));
                PrefetchRange(lod.materialBlockList.data(),
                              lod.materialBlockList.size() * sizeof(lod.materialBlockList[0]));
            }
        }
    }
}

// Appends one instance to the current package of each renderer in the level. The slot t picks the
// package list, and runtimePackageIndex remembers which package of that list is being filled, so
// full packages are not searched again.
void AnimationBatcher::PreparePlainData(const glm::mat4& world, const LodInfo& lod, int t,
                                        const glm::vec4& params)
{
    const int size = m_Owner.InstancingPackageSize();
    for (std::size_t i = 0; i < lod.vertexCacheList.size() && i < lod.materialBlockList.size(); ++i)
    {
        VertexCache* cache = lod.vertexCacheList[i].get();
        MaterialBlock* block = lod.materialBlockList[i].get();
        // Detached caches are no longer drawn, and an instance without a valid texture slot has no
        // package to go to.
        if (cache == nullptr || block == nullptr || cache->detached || t < 0 ||
            t >= static_cast<int>(block->packageList.size()))
        {
            continue;
        }
        auto& packages = block->packageList[static_cast<std::size_t>(t)];
        int& k = block->runtimePackageIndex[static_cast<std::size_t>(t)];
        if (k < static_cast<int>(packages.size()))
        {
            const InstancingPackage& current = packages[static_cast<std::size_t>(k)];
            // The lower of both limits counts: a package made for 100 instances takes 50 once the
            // size is lowered to 50, and still 100 when it is raised to 200.
            if (current.instancingCount >= std::min(current.Capacity(), std::max(1, size)))
            {
                ++k;
            }
        }
        // With a size of 100, instance 101 moves k to 1 and adds a second package if there is none
        // yet. Adding may move the whole list in memory, so the package is looked up afresh below.
        if (k >= static_cast<int>(packages.size()))
        {
            packages.push_back(CreatePackage(*cache, cache->materials, t));
            k = static_cast<int>(packages.size()) - 1;
        }
        InstancingPackage& package = packages[static_cast<std::size_t>(k)];
        // One index serves both arrays, so a matrix and its animation parameters stay paired.
        const auto at = static_cast<std::size_t>(package.instancingCount++);
        package.worldMatrix[at] = world;
        package.animParams[at] = params;
    }
}

// Files an instance under its keyword id inside the package that plain data is currently filling.
// Groups have their own arrays and counts, so a package that is full of plain instances still
// takes effect instances, and k is not moved on here.
void AnimationBatcher::PrepareMaterialEffectData(const AnimationInstancing& instance, const glm::mat4& world,
                                                 std::uint32_t keywordId, const LodInfo& lod, int t,
                                                 const glm::vec4& params)
{
    Render::IRender& render = m_Owner.Render();
    const int size = std::max(1, m_Owner.InstancingPackageSize());
    for (std::size_t i = 0; i < lod.vertexCacheList.size() && i < lod.materialBlockList.size(); ++i)
    {
        VertexCache* cache = lod.vertexCacheList[i].get();
        MaterialBlock* block = lod.materialBlockList[i].get();
        if (cache == nullptr || block == nullptr || cache->detached || t < 0 ||
            t >= static_cast<int>(block->packageList.size()))
        {
            continue;
        }
        auto& packages = block->packageList[static_cast<std::size_t>(t)];
        const int k = block->runtimePackageIndex[static_cast<std::size_t>(t)];
        if (k < 0 || k >= static_cast<int>(packages.size()))
        {
            continue;
        }
        InstancingPackage& package = packages[static_cast<std::size_t>(k)];
        auto list = std::find_if(package.materialEffectRenderGroupMap.begin(),
                                 package.materialEffectRenderGroupMap.end(),
                                 [keywordId](const auto& item) { return item.first == keywordId; });
        if (list == package.materialEffectRenderGroupMap.end())
        {
            package.materialEffectRenderGroupMap.emplace_back(keywordId,
                                                              std::vector<MaterialEffectRenderGroup>{});
            // Adding may reallocate the vector and leave the old iterator invalid, so it is taken
            // again from the end.
            list = package.materialEffectRenderGroupMap.end() - 1;
        }
        auto& groups = list->second;
        // Takes the first group with room. At a size of 100, the 101st instance with the same
        // keyword id opens a second group under that id.
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [size](const MaterialEffectRenderGroup& g)
                                  { return g.instancingCount < std::min(g.Capacity(), size); });
        if (group == groups.end())
        {
            MaterialEffectRenderGroup made;
            // Copies the package's copies rather than the renderer's materials. A null or dead one
            // gives a null at the same position, so the sub-mesh numbers still fit.
            for (const Render::MaterialHandle material : package.material)
            {
                Render::MaterialHandle copy;
                if (material && render.IsAlive(material))
                {
                    copy = render.CopyMaterial(material);
                    render.SetInstancing(copy, m_Owner.UseInstancing());
                }
                made.materials.push_back(copy);
            }
            made.worldMatrixArray.assign(static_cast<std::size_t>(size), glm::mat4(1.0f));
            made.animParamsArray.assign(static_cast<std::size_t>(size), glm::vec4(0.0f));
            groups.push_back(std::move(made));
            group = groups.end() - 1;
        }
        for (const Render::MaterialHandle material : group->materials)
        {
            if (!material)
            {
                continue;
            }
            for (const auto& [keyword, count] : instance.currentEnableKeyWordMap)
            {
                // The materials are shared by the whole group and kept between passes, so the
                // keyword is usually on already and only the first instance has to enable it.
                if (!render.IsKeywordEnabled(material, keyword))
                {
                    render.EnableKeyword(material, keyword);
                }
            }
        }
        PreparePackageMaterialEffectRenderGroupMaterial(*group, *cache, t);
        // Lets DrawPackage see that there is work even when the package holds no plain instance.
        ++package.materialEffectInstancingCount;
        const auto s = static_cast<std::size_t>(group->instancingCount++);
        const auto capacity = static_cast<std::size_t>(group->Capacity());
        // Finds the value stored under an id in a vector of pairs, or appends a default one. The
        // reference it returns is valid only until the next entry is added to the same vector.
        const auto entry = [](auto& map, int id) -> auto&
        {
            auto found =
                std::find_if(map.begin(), map.end(), [id](const auto& item) { return item.first == id; });
            if (found == map.end())
            {
                map.emplace_back(id,
                                 typename std::remove_reference_t<decltype(map)>::value_type::second_type{});
                found = map.end() - 1;
            }
            return found->second;
        };
        for (const auto& [id, value] : instance.materialEffectFloatDataMap)
        {
            auto& values = entry(group->materialFloatData, id);
            // The array is as long as the group's capacity and zero where nothing was written. If
            // the third instance is the first to carry this property, s is 2 and entries 0 and 1
            // stay 0.
            values.resize(capacity, 0.0f);
            values[s] = value;
        }
        for (const auto& [id, value] : instance.materialEffectVector4DataMap)
        {
            auto& values = entry(group->materialVector4Data, id);
            values.resize(capacity, glm::vec4(0.0f));
            values[s] = value;
        }
        // Ints, like the textures below, have one value per group, so the last instance added
        // decides for all of them.
        for (const auto& [id, value] : instance.materialEffectIntDataMap)
        {
            entry(group->materialIntData, id) = value;
        }
        for (const auto& [id, value] : instance.materialEffectTexturesDataMap)
        {
            entry(group->materialTextureData, id) = value;
        }
        group->worldMatrixArray[s] = world;
        group->animParamsArray[s] = params;
    }
}

// Draws one sub-mesh of a group in a single instanced call. An empty group, or one with no
// material for this sub-mesh, draws nothing.
void AnimationBatcher::DrawGroup(const VertexCache& cache, MaterialEffectRenderGroup& group, int subMesh)
{
    if (group.instancingCount == 0 || subMesh >= static_cast<int>(group.materials.size()) ||
        !group.materials[static_cast<std::size_t>(subMesh)])
    {
        return;
    }
    const auto count = static_cast<std::size_t>(group.instancingCount);
    // Per-instance values travel as instance streams of exactly `count`; ints and textures are one
    // value per group and go on the group's block.
    group.propertyBlock.Clear();
    for (const auto& [id, value] : group.materialIntData)
    {
        group.propertyBlock.SetInt(id, value);
    }
    for (const auto& [id, texture] : group.materialTextureData)
    {
        group.propertyBlock.SetTexture(id, texture);
    }
    // The vector is a member so that its memory is reused from call to call. Its streams only
    // point into the group's arrays, which must stay unchanged until the draw call below has
    // returned.
    m_Streams.clear();
    m_Streams.push_back(
        Render::InstanceStream::Vectors(AnimationInstancingAotMgr::AnimParamsId(),
                                        std::span<const glm::vec4>(group.animParamsArray.data(), count)));
    for (const auto& [id, values] : group.materialFloatData)
    {
        // The array was sized to the group's capacity when its first value was stored, so count
        // entries exist even if only one instance set the property.
        m_Streams.push_back(Render::InstanceStream::Floats(id, std::span<const float>(values.data(), count)));
    }
    for (const auto& [id, values] : group.materialVector4Data)
    {
        m_Streams.push_back(
            Render::InstanceStream::Vectors(id, std::span<const glm::vec4>(values.data(), count)));
    }
    Render::DrawInstancedCall call;
    call.mesh = cache.mesh;
    call.subMeshIndex = subMesh;
    call.material = group.materials[static_cast<std::size_t>(subMesh)];
    call.matrices = std::span<const glm::mat4>(group.worldMatrixArray.data(), count);
    call.count = group.instancingCount;
    call.properties = &group.propertyBlock;
    call.instanceStreams = m_Streams;
    call.castShadows = cache.shadowCastingMode;
    call.receiveShadows = cache.receiveShadow;
    call.layer = cache.layer;
    m_Owner.Render().DrawMeshInstanced(call);
}

// Draws what one package has gathered, sub-mesh by sub-mesh, and then empties it. Arrays and
// material copies stay for the next pass, so a steady number of instances needs no new allocation
// here.
void AnimationBatcher::DrawPackage(const VertexCache& cache, InstancingPackage& package)
{
    if (package.instancingCount == 0 && package.materialEffectInstancingCount == 0)
    {
        return;
    }
    Render::IRender& render = m_Owner.Render();
    const int count = package.instancingCount;
    for (int s = 0; s < package.subMeshCount; ++s)
    {
        // A null material skips the plain instances of this sub-mesh. The groups below check their
        // own materials.
        const Render::MaterialHandle material = s < static_cast<int>(package.material.size())
                                                    ? package.material[static_cast<std::size_t>(s)]
                                                    : Render::MaterialHandle{};
        if (m_Owner.UseInstancing())
        {
            if (material && count > 0)
            {
                // The call refers to this local through a span, so it has to live until
                // DrawMeshInstanced returns.
                const Render::InstanceStream stream = Render::InstanceStream::Vectors(
                    AnimationInstancingAotMgr::AnimParamsId(),
                    std::span<const glm::vec4>(package.animParams.data(), static_cast<std::size_t>(count)));
                Render::DrawInstancedCall call;
                call.mesh = cache.mesh;
                call.subMeshIndex = s;
                call.material = material;
                call.matrices =
                    std::span<const glm::mat4>(package.worldMatrix.data(), static_cast<std::size_t>(count));
                call.count = count;
                call.properties = &m_PropertyBlock;
                call.instanceStreams = std::span(&stream, 1);
                call.castShadows = cache.shadowCastingMode;
                call.receiveShadows = cache.receiveShadow;
                call.layer = cache.layer;
                render.DrawMeshInstanced(call);
            }
            for (auto& [id, groups] : package.materialEffectRenderGroupMap)
            {
                for (MaterialEffectRenderGroup& group : groups)
                {
                    DrawGroup(cache, group, s);
                }
            }
        }
        else if (material)
        {
            // Plain draws on layer 0: every instance the package holds (one at package size 1).
            for (int i = 0; i < count; ++i)
            {
                // There are no instance streams on this path, so the parameters go onto the
                // material itself, right before each draw.
                render.SetVector(material, AnimationInstancingAotMgr::AnimParamsId(),
                                 package.animParams[static_cast<std::size_t>(i)]);
                Render::DrawMeshCall call;
                call.mesh = cache.mesh;
                call.subMeshIndex = s;
                call.material = material;
                call.matrix = package.worldMatrix[static_cast<std::size_t>(i)];
                render.DrawMesh(call);
            }
        }
    }
    package.instancingCount = 0;
    package.materialEffectInstancingCount = 0;
    for (auto& [id, groups] : package.materialEffectRenderGroupMap)
    {
        for (MaterialEffectRenderGroup& group : groups)
        {
            // Ints are kept; the per-instance arrays are zeroed and textures forgotten.
            group.instancingCount = 0;
            group.propertyBlock.Clear();
            for (auto& [property, values] : group.materialFloatData)
            {
                // Otherwise an instance that lacks the property in the next pass would inherit the
                // value of the one that had its position before.
                std::fill(values.begin(), values.end(), 0.0f);
            }
            for (auto& [property, values] : group.materialVector4Data)
            {
                std::fill(values.begin(), values.end(), glm::vec4(0.0f));
            }
            group.materialTextureData.clear();
        }
    }
}

// Draws every package in the pool, including the empty ones, which DrawPackage leaves at once.
// Packages made for a peak are kept: 250 instances at a size of 100 leave three, and 80 instances
// later fill only the first.
void AnimationBatcher::Render()
{
    for (const auto& cache : m_VertexCachePool)
    {
        for (const auto& block : cache->blocks)
        {
            for (std::size_t t = 0; t < block->packageList.size(); ++t)
            {
                for (InstancingPackage& package : block->packageList[t])
                {
                    DrawPackage(*cache, package);
                }
                // The counts are back at zero, so filling starts again at the first package.
                block->runtimePackageIndex[t] = 0;
            }
        }
    }
}

VertexCache::~VertexCache()
{
    DestroyResources();
}

// Destroys the material copies and the cache's own mesh. It can run more than once: the first run
// empties the block list and gives up the mesh, so the destructor finds nothing left after an
// explicit call. Without a render the handles are only forgotten.
void VertexCache::DestroyResources()
{
    for (const auto& block : blocks)
    {
        for (auto& packages : block->packageList)
        {
            for (InstancingPackage& package : packages)
            {
                for (Render::MaterialHandle& material : package.material)
                {
                    if (material && render != nullptr)
                    {
                        render->DestroyMaterial(material);
                    }
                    // Levels of detail may still hold this block, so the handle is cleared and
                    // they cannot reach a destroyed material through it.
                    material = {};
                }
                for (auto& [id, groups] : package.materialEffectRenderGroupMap)
                {
                    for (MaterialEffectRenderGroup& group : groups)
                    {
                        for (Render::MaterialHandle& material : group.materials)
                        {
                            if (material && render != nullptr)
                            {
                                render->DestroyMaterial(material);
                            }
                            material = {};
                        }
                    }
                }
                package.materialEffectRenderGroupMap.clear();
                package.instancingCount = 0;
                package.materialEffectInstancingCount = 0;
            }
        }
    }
    blocks.clear();
    // Only a copy made by BindAttachment is destroyed. A mesh taken from the renderer is shared
    // and stays alive.
    if (ownsMeshInstance && render != nullptr && mesh)
    {
        render->DestroyMesh(mesh);
        mesh = {};
    }
    ownsMeshInstance = false;
    // Holders that still have the cache keep a valid object, and this flag makes the prepare
    // methods skip it.
    detached = true;
}

void AnimationBatcher::BindRigidToParentBone(VertexCache& cache, const std::string& parentName,
                                             std::span<const std::string> bones)
{
    // Bones are matched by name hash and the first match wins. If no bone fits, the cache keeps
    // the renderer's shared mesh.
    const std::int32_t parentHash = AnimationNameHash(parentName);
    for (std::size_t b = 0; b < bones.size(); ++b)
    {
        if (AnimationNameHash(bones[b]) == parentHash)
        {
            // The cache is both parent and attachment: its bind pose places the vertices, and its
            // mesh is replaced by the bound copy.
            BindAttachment(cache, cache, cache.mesh, static_cast<int>(b));
            return;
        }
    }
}

// Makes a copy of the mesh that follows a single bone. The vertices move from the bone's space
// into that of the bind pose, and each one then carries the bone's index. On a false result the
// attachment is left as it was.
bool AnimationBatcher::BindAttachment(const VertexCache& parent, VertexCache& attachment,
                                      Render::MeshHandle sharedMesh, int boneIndex)
{
    Render::IRender& render = m_Owner.Render();
    const Render::MeshData* data = render.GetMesh(sharedMesh);
    if (data == nullptr || boneIndex < 0 || boneIndex >= static_cast<int>(parent.bindPose.size()))
    {
        return false;
    }
    // The inverse of the bind pose is the bone's placement in mesh space. If it only moves by (0,
    // 1, 0), vertex (1, 0, 0) lands at (1, 1, 0). Position and rotation are taken from it, while
    // any scale is left out.
    const glm::mat4 m = glm::inverse(parent.bindPose[static_cast<std::size_t>(boneIndex)]);
    const glm::vec3 p(m[3]);
    const glm::vec3 forward(m[2]);
    const glm::vec3 up(m[1]);
    // A zero axis cannot be normalized, so such a pose falls back to no rotation.
    const glm::quat q = glm::length(forward) > 0.0f ? glm::quatLookAtLH(glm::normalize(forward), up)
                                                    : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    Render::MeshDesc desc = data->desc;
    for (glm::vec3& v : desc.vertices)
    {
        v = p + q * v;
    }
    for (glm::vec3& n : desc.normals)
    {
        // Normals are directions, so they are rotated but not moved.
        n = q * n;
    }
    const std::size_t count = desc.vertices.size();
    // Replaces any vertex colours of the source mesh with the same value for each vertex: 1 in the
    // first component and negative values in the others.
    desc.colors.assign(count, glm::vec4(1.0f, -0.1f, -0.1f, -0.1f));
    std::vector<glm::vec4>& bones = desc.uvs[1];
    // Texture coordinates the mesh already has in this set keep their y, z and w, because only x
    // is overwritten with the bone index.
    bones.resize(count, glm::vec4(0.0f));
    for (glm::vec4& b : bones)
    {
        b.x = static_cast<float>(boneIndex);
    }
    // The new mesh is created before the old copy is destroyed, so a failure here leaves a working
    // attachment behind.
    const Render::MeshHandle copy = render.CreateMesh(std::move(desc));
    if (!copy)
    {
        return false;
    }
    if (attachment.ownsMeshInstance && attachment.mesh)
    {
        render.DestroyMesh(attachment.mesh); // the copy of an earlier binding
    }
    attachment.mesh = copy;
    attachment.ownsMeshInstance = true;
    // DestroyResources needs this to destroy the copy, and the attachment may not have had a
    // render before.
    attachment.render = m_Owner.SharedRender();
    return true;
}

void AnimationBatcher::DestroyCacheResources(VertexCache& cache)
{
    cache.DestroyResources();
}

// Removes the caches of one prototype under all aliases and parent codes. Their resources go at
// once, and anyone still holding such a cache finds it detached. An empty name is ignored.
void AnimationBatcher::ReleasePrototypeScopedData(const std::string& prototypeName)
{
    if (prototypeName.empty())
    {
        return;
    }
    std::erase_if(m_VertexCachePool,
                  [&](const std::shared_ptr<VertexCache>& cache)
                  {
                      if (cache->assetPrototypeName != prototypeName)
                      {
                          return false;
                      }
                      DestroyCacheResources(*cache);
                      return true;
                  });
}

void AnimationBatcher::DropPool()
{
    // Holders keep their caches, but nothing prepares or draws them any more; their material
    // copies go with the last holder.
    for (const auto& cache : m_VertexCachePool)
    {
        cache->detached = true;
    }
    // A cache that nobody else holds is destroyed right here, and its destructor frees the copies.
    // Clear differs in that it destroys the resources even while there are holders.
    m_VertexCachePool.clear();
}

void AnimationBatcher::Clear()
{
    // A callback may get here in the middle of a walk. PrepareRenderData compares its position
    // with the list size before each access, so it runs out without touching the emptied list.
    m_AniInstancingList.clear();
    m_BlankedDuringWalk = 0;
    m_UsedBoundingSphereCount = 0;
    for (const auto& cache : m_VertexCachePool)
    {
        DestroyCacheResources(*cache);
    }
    m_VertexCachePool.clear();
}

// Closes the gap that a removed texture entry leaves in the numbering. With index 2 removed, 3
// becomes 2 and 5 becomes 4, while 2 and below stay as they are. Only pooled caches and living
// registered instances are adjusted.
void AnimationBatcher::OnTextureSlotRemoved(int removedIndex)
{
    for (const auto& cache : m_VertexCachePool)
    {
        if (cache->boneTextureIndex > removedIndex)
        {
            --cache->boneTextureIndex;
        }
    }
    for (const auto& ref : m_AniInstancingList)
    {
        AnimationInstancing* instance = ref.Get();
        if (instance != nullptr && instance->boneTextureIndex > removedIndex)
        {
            --instance->boneTextureIndex;
        }
    }
}

} // namespace Keldra::ObjectSystem
