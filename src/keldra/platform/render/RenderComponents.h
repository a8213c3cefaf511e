#pragma once
/// @file RenderComponents.h
/// @brief Render-side parts of scene objects: renderers, mesh filters, LOD groups, and the object
/// tree the instancing frameworks read them from.
///
/// These are plain data owned by whoever builds the scene (a scene object, a test fixture); the
/// render facility never owns or frees them. Pointers between them are non-owning and may be null
/// where the engine allows it (a LOD entry, a material slot). Main thread only.

#include "keldra/platform/render/RenderTypes.h"

#include <string>
#include <vector>

namespace Keldra::Platform::Render
{

struct RenderObject;

enum class RendererKind : std::uint8_t
{
    Mesh,        ///< draws the mesh of the object's mesh filter
    SkinnedMesh, ///< draws its own `sharedMesh`
};

struct Renderer
{
    std::string name;              ///< the renderer's own name
    RenderObject* owner = nullptr; ///< the object it sits on (its name is the object name)
    RendererKind kind = RendererKind::Mesh;
    std::vector<MaterialHandle> sharedMaterials; ///< one per sub-mesh; entries may be null
    MeshHandle sharedMesh;                       ///< skinned renderers only
    ShadowCastingMode shadowCastingMode = ShadowCastingMode::On;
    bool receiveShadows = true;
    LightProbeUsage lightProbeUsage = LightProbeUsage::BlendProbes;
    bool enabled = true;
    Bounds bounds; ///< world-space bounds

    /// The first material slot, or null when there is none.
    MaterialHandle SharedMaterial() const noexcept
    {
        return sharedMaterials.empty() ? MaterialHandle{} : sharedMaterials.front();
    }
};

struct MeshFilter
{
    MeshHandle sharedMesh; ///< may be null
};

/// One level of a LOD group.
struct LodLevel
{
    float screenRelativeTransitionHeight = 0.0f;
    std::vector<Renderer*> renderers; ///< entries may be null
};

struct LodGroup
{
    std::vector<LodLevel> lods;
    bool enabled = true;

    int LodCount() const noexcept { return static_cast<int>(lods.size()); }
};

/// A node of a renderable object tree: the parts of a scene object that rendering code reads.
struct RenderObject
{
    std::string name;
    int layer = 0;
    bool active = true;
    Renderer* renderer = nullptr;     ///< may be null
    MeshFilter* meshFilter = nullptr; ///< may be null
    LodGroup* lodGroup = nullptr;     ///< may be null
    RenderObject* parent = nullptr;
    std::vector<RenderObject*> children;

    /// Appends `child` and sets its parent.
    void AddChild(RenderObject& child)
    {
        child.parent = this;
        children.push_back(&child);
    }
};

/// Every renderer of `root` and its descendants, depth-first, each object before its children.
std::vector<Renderer*> GetRenderersInChildren(const RenderObject& root);

/// The first mesh filter on `root` or below it (same order), or null.
MeshFilter* FindMeshFilterInChildren(const RenderObject& root);

} // namespace Keldra::Platform::Render
