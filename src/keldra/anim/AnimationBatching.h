#pragma once
/// @file AnimationBatching.h
/// @brief Instanced draw batching of animated instances: one vertex cache per distinct mesh, one
/// material block per (cache, ordered material list), packages of instances per bone-texture
/// slot, one instanced draw per package and sub-mesh with the per-instance "_AnimParams" stream.
///
/// Instances with material effects (known shader keywords plus per-instance material values) are
/// drawn in groups of their package keyed by their keyword id.
/// Threads: main thread only.

#include "keldra/anim/AnimationData.h"
#include "keldra/platform/render/PropertyBlock.h"
#include "keldra/platform/render/Render.h"
#include "keldra/platform/render/RendererComponent.h"
#include "keldra/platform/render/SceneRenderers.h"
#include "keldra/platform/scene/WeakRef.h"

#include <cstdint>
#include <glm/glm.hpp>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Keldra::ObjectSystem
{

struct MaterialBlock;
struct VertexCache;

/// One LOD level of an instance: its renderers (skinned ones, then mesh renderers with the mesh
/// filter of each renderer's own object, parallel) and, one position per renderer in that order,
/// the vertex caches and material blocks batching fills it from (null: an empty position).
struct LodInfo
{
    int lodLevel = 0;
    std::vector<Platform::WeakRef<Platform::Render::SkinnedMeshRendererComponent>> skinnedMeshRenderer;
    std::vector<Platform::WeakRef<Platform::Render::RendererComponent>> meshRenderer;
    std::vector<Platform::WeakRef<Platform::Render::MeshFilterComponent>>
        meshFilter; ///< parallel to meshRenderer
    std::vector<std::shared_ptr<VertexCache>> vertexCacheList;
    std::vector<std::shared_ptr<MaterialBlock>> materialBlockList;
};

/// The keyword table of material effects: a keyword's bit in the keyword id.
inline constexpr std::string_view k_RoleBattleEffectKeyword = "_ROLE_BATTLE_EFFECT"; ///< id 1
inline constexpr std::string_view k_DissolveOnKeyword = "_DISSOLVE_ON";              ///< id 2

/// The OR of the ids of the keywords found in the table; 0 when none is known.
std::uint32_t MaterialEffectKeywordId(std::span<const std::string> keywords) noexcept;

/// Per-instance material values of an instance with material effects, by shader property id.
struct MaterialEffectValues
{
    std::vector<std::pair<int, float>> floats;
    std::vector<std::pair<int, glm::vec4>> vectors;
    std::vector<std::pair<int, int>> ints;
    std::vector<std::pair<int, Platform::Render::TextureHandle>> textures;
};

class AnimationInstancing;

/// A renderer of a character as batching sees it.
struct AnimatedRendererDesc
{
    std::string name; ///< the renderer's object name
    Platform::Render::MeshHandle mesh;
    std::vector<Platform::Render::MaterialHandle> materials; ///< one per sub-mesh
    bool rigid = false;       ///< a mesh renderer (not skinned): bound to its parent's bone
    std::string parentName{}; ///< the name of the renderer's parent object (rigid only)
};

/// Instances of one package that share a keyword id, with their material values; its arrays keep
/// the capacity they were made with.
struct MaterialEffectRenderGroup
{
    int instancingCount = 0;
    Platform::Render::PropertyBlock propertyBlock;
    std::vector<glm::mat4> worldMatrixArray;
    std::vector<Platform::Render::MaterialHandle> materials; ///< copies of the package's materials
    std::vector<glm::vec4> animParamsArray;
    std::vector<std::pair<int, Platform::Render::TextureHandle>> materialTextureData; ///< one per group
    std::vector<std::pair<int, std::vector<float>>> materialFloatData;                ///< per instance
    std::vector<std::pair<int, int>> materialIntData;                                 ///< one per group
    std::vector<std::pair<int, std::vector<glm::vec4>>> materialVector4Data;          ///< per instance
    bool isMaterialInitialized = false; ///< the bone-texture properties are set on `materials`
    int Capacity() const noexcept { return static_cast<int>(worldMatrixArray.size()); }
};

/// Instances of one slot drawn together; its arrays keep their own capacity.
struct InstancingPackage
{
    std::vector<Platform::Render::MaterialHandle> material;
    int subMeshCount = 1;
    int instancingCount = 0;
    int materialEffectInstancingCount = 0;
    std::vector<glm::mat4> worldMatrix;
    std::vector<glm::vec4> animParams;
    /// Keyword id -> groups, in the order first used (the draw order).
    std::vector<std::pair<std::uint32_t, std::vector<MaterialEffectRenderGroup>>>
        materialEffectRenderGroupMap;
    int Capacity() const noexcept { return static_cast<int>(worldMatrix.size()); }
};

struct MaterialBlock
{
    std::vector<Platform::Render::MaterialHandle> key;       ///< the ordered materials
    std::vector<std::vector<InstancingPackage>> packageList; ///< per slot
    std::vector<int> runtimePackageIndex;                    ///< per slot
};

struct VertexCache
{
    VertexCache() = default;
    VertexCache(const VertexCache&) = delete;
    VertexCache& operator=(const VertexCache&) = delete;
    /// Destroys the material copies still held (a cache detached at a scene change goes with its
    /// last holder).
    ~VertexCache();
    void DestroyResources();

    std::shared_ptr<Platform::Render::IRender> render;
    std::string assetPrototypeName;
    std::string rendererName;
    std::string alias;
    std::int64_t parentCode = 0; ///< the code of the cache of the instance an attachment hangs on
    std::int64_t nameCode = 0;   ///< GetNameCode: kept for callers; the pool is keyed by the names
    Platform::Render::MeshHandle mesh;
    std::vector<Platform::Render::MaterialHandle> materials;
    std::vector<std::shared_ptr<MaterialBlock>> blocks; ///< insertion order = draw order
    int boneTextureIndex = -1;
    std::vector<glm::mat4> bindPose; ///< of the prototype's merged bone list
    bool ownsMeshInstance = false;   ///< `mesh` is this cache's own copy, destroyed with it
    Platform::Render::ShadowCastingMode shadowCastingMode = Platform::Render::ShadowCastingMode::On;
    bool receiveShadow = true;
    int layer = 0;
    bool detached = false; ///< dropped from the pool; holders may still write, nothing draws it
};

/// `GetNameCode`: the prototype hash shifted by the low 5 bits of the renderer hash, widened.
std::int64_t GetNameCode(std::string_view prototypeName, std::string_view rendererName) noexcept;

class AnimationInstancingAotMgr;

/// The batching state of the manager.
class AnimationBatcher
{
public:
    explicit AnimationBatcher(AnimationInstancingAotMgr& owner);
    ~AnimationBatcher();

    /// Caches and blocks for every renderer of one LOD level, stored into `lod`. A new cache gets
    /// `bindPose` when given; a new rigid cache whose parent's name hash matches one of `bones`
    /// is bound to that bone (the first match) on its own mesh copy. `parentCode` keys the caches
    /// of an attachment by the cache of the instance it hangs on (0: none).
    void AddMeshVertex(const std::string& prototypeName, LodInfo& lod,
                       std::span<const AnimatedRendererDesc> renderers, const std::string& alias = {},
                       std::span<const std::string> bones = {}, std::span<const glm::mat4> bindPose = {},
                       std::int64_t parentCode = 0);
    /// The cache of (prototype, renderer, alias, parent code), or null.
    std::shared_ptr<VertexCache> FindVertexCache(const std::string& prototype, const std::string& renderer,
                                                 const std::string& alias = {},
                                                 std::int64_t parentCode = 0) const;
    /// Gives `cache` bone texture entry `index` (-1: none). Its blocks get one slot per texture of
    /// the entry (packages made and their materials prepared for new slots; slots past the count
    /// are dropped) and the materials of the slots kept are prepared for the entry.
    void SetCacheBoneTextureIndex(VertexCache& cache, int index);

    /// Registration after a successful initialisation: the instance's sphere is stored, it is
    /// marked visible and appended. The list holds weak handles: a destroyed component is
    /// dropped at the next preparation.
    void AddInstance(AnimationInstancing& instance);
    /// Removes the first entry of `instance`; false when it is not listed. During the preparation
    /// walk the entry is blanked and the list compacted after the walk, so positions stay put.
    bool RemoveInstance(const AnimationInstancing* instance);
    std::size_t InstanceCount() const noexcept { return m_AniInstancingList.size() - m_BlankedDuringWalk; }

    void PrepareRenderData();
    void Render();

    /// Rigid binding: `attachment` gets its own copy of `sharedMesh` moved into the bind space of
    /// bone `boneIndex` of `parent` (positions and normals), weights (1, -0.1, -0.1, -0.1)
    /// in the float vertex colours and the bone index in UV channel 1. A copy it owned before is
    /// destroyed. False (nothing changes) for a bone out of range or a mesh without a CPU copy.
    bool BindAttachment(const VertexCache& parent, VertexCache& attachment,
                        Platform::Render::MeshHandle sharedMesh, int boneIndex);

    void ReleasePrototypeScopedData(const std::string& prototypeName);
    /// Scene change: caches leave the pool and are detached; their resources go with their last holder.
    void DropPool();
    void Clear();
    void OnTextureSlotRemoved(int removedIndex);

    std::size_t PoolSize() const noexcept { return m_VertexCachePool.size(); }
    const std::vector<std::shared_ptr<VertexCache>>& Pool() const noexcept { return m_VertexCachePool; }
    std::size_t BoundingSphereCount() const noexcept { return m_UsedBoundingSphereCount; }

private:
    std::shared_ptr<MaterialBlock>
    CreateBlock(VertexCache& cache, const std::vector<Platform::Render::MaterialHandle>& materials);
    InstancingPackage CreatePackage(const VertexCache& cache,
                                    const std::vector<Platform::Render::MaterialHandle>& materials, int slot);
    void BindRigidToParentBone(VertexCache& cache, const std::string& parentName,
                               std::span<const std::string> bones);
    void PreparePackageMaterial(InstancingPackage& package, const VertexCache& cache, int slot);
    void PreparePackageMaterialEffectRenderGroupMaterial(MaterialEffectRenderGroup& group,
                                                         const VertexCache& cache, int slot);
    bool SetBoneTextureProperties(std::span<const Platform::Render::MaterialHandle> materials,
                                  const VertexCache& cache, int slot);
    void PrefetchAhead(std::size_t n) const noexcept;
    void PreparePlainData(const glm::mat4& world, const LodInfo& lod, int slot, const glm::vec4& params);
    void PrepareMaterialEffectData(const AnimationInstancing& instance, const glm::mat4& world,
                                   std::uint32_t keywordId, const LodInfo& lod, int slot,
                                   const glm::vec4& params);
    void DrawGroup(const VertexCache& cache, MaterialEffectRenderGroup& group, int subMesh);
    int PackageCount(const VertexCache& cache) const;
    void DestroyCacheResources(VertexCache& cache);
    void DrawPackage(const VertexCache& cache, InstancingPackage& package);

    AnimationInstancingAotMgr& m_Owner;
    std::vector<Platform::WeakRef<AnimationInstancing>> m_AniInstancingList;
    bool m_Walking = false;
    std::size_t m_BlankedDuringWalk = 0; ///< entries removed during the walk, compacted after it
    std::vector<std::shared_ptr<VertexCache>> m_VertexCachePool;
    std::vector<glm::vec4> m_BoundingSphere;
    std::size_t m_UsedBoundingSphereCount = 0;
    Platform::Render::PropertyBlock m_PropertyBlock;
    std::vector<Platform::Render::InstanceStream> m_Streams; ///< reused by every group draw
};

} // namespace Keldra::ObjectSystem
