#pragma once
/// @file SceneRenderers.h
/// @brief Renderer components of scene objects beyond `RendererComponent` (the mesh renderer): the
/// skinned mesh renderer, the mesh filter and the LOD group.
///
/// Like `RendererComponent`, they neither own nor destroy the meshes and materials they name.
/// Bones and LOD entries are weak handles: a destroyed bone or renderer reads as null.
/// Threads: main thread only.

#include "keldra/platform/render/Render.h"
#include "keldra/platform/render/RenderTypes.h"
#include "keldra/platform/scene/Scene.h"

#include <glm/mat4x4.hpp>
#include <vector>

namespace Keldra::Platform::Render
{

/// The box that encloses `local` placed by `matrix` (the eight corners transformed).
Bounds TransformBounds(const Bounds& local, const glm::mat4& matrix) noexcept;

/// The world bounds of `mesh` drawn at `object`'s transform; none (centre at the object,
/// zero extents) when the mesh is unknown.
Bounds MeshWorldBounds(const IRender& render, MeshHandle mesh, const SceneObject& object);

/// A mesh deformed by bones: the shared mesh with its bind poses (one inverse bind matrix per
/// bone, in bone order), the bones as scene objects and one material per sub-mesh.
class SkinnedMeshRendererComponent : public Component
{
public:
    MeshHandle sharedMesh;
    std::vector<glm::mat4> sharedBindPoses; ///< the shared mesh's bind poses
    std::vector<WeakRef<SceneObject>> bones;
    std::vector<MaterialHandle> sharedMaterials; ///< one per sub-mesh; entries may be null
    ShadowCastingMode shadowCastingMode = ShadowCastingMode::On;
    bool receiveShadows = true;

    /// The mesh's bounds at the object's transform.
    Bounds WorldBounds(const IRender& render) const { return MeshWorldBounds(render, sharedMesh, Object()); }
};

/// The mesh a `RendererComponent` on the same object draws when it is batched by its mesh filter.
class MeshFilterComponent : public Component
{
public:
    MeshFilterComponent() = default;
    explicit MeshFilterComponent(MeshHandle mesh) : sharedMesh(mesh) {}
    MeshHandle sharedMesh; ///< may be null
};

/// Levels of detail of a character: each level lists its renderers (`RendererComponent` or
/// `SkinnedMeshRendererComponent`; other components and gone ones are neither).
class LodGroupComponent : public Component
{
public:
    struct Lod
    {
        float screenRelativeTransitionHeight = 0.0f;
        std::vector<WeakRef<Component>> renderers;
    };
    std::vector<Lod> lods;

    int LodCount() const noexcept { return static_cast<int>(lods.size()); }
};

} // namespace Keldra::Platform::Render
