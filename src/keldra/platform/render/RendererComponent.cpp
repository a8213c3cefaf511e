/*
 * Turns a component's mesh and material list into draw calls, one per sub-mesh, and exposes the
 * same fields as linked object, renderer and filter records. Both paths read the fields when
 * called, so a change shows only from the next call.
 */
#include "keldra/platform/render/RendererComponent.h"

#include "keldra/platform/render/SceneRenderers.h"

#include <algorithm>

namespace Keldra::Platform::Render
{

RendererComponent::RendererComponent(MeshHandle mesh_, std::vector<MaterialHandle> materials_)
    : mesh(mesh_), materials(std::move(materials_))
{
}

int RendererComponent::Draw(IRender& render, const Camera* camera) const
{
    if (!IsActiveAndEnabled() || mesh.IsNull())
    {
        return 0;
    }
    DrawMeshCall call;
    call.mesh = mesh;
    call.matrix = Object().LocalToWorldMatrix();
    call.castShadows = castShadows;
    call.receiveShadows = receiveShadows;
    call.layer = layer;
    call.camera = camera;
    // Sub-mesh s pairs with material s, and the shorter side sets the limit: with 3 sub-meshes and
    // materials {null, A}, only sub-mesh 1 is drawn and the result is 1.
    const int subMeshes = std::min(render.SubMeshCount(mesh), static_cast<int>(materials.size()));
    int drawn = 0;
    for (int s = 0; s < subMeshes; ++s)
    {
        const MaterialHandle material = materials[static_cast<std::size_t>(s)];
        if (material.IsNull())
        {
            continue;
        }
        call.subMeshIndex = s;
        call.material = material;
        render.DrawMesh(call);
        ++drawn;
    }
    return drawn;
}

Bounds RendererComponent::WorldBounds(const IRender& render) const
{
    return MeshWorldBounds(render, mesh, Object());
}

// Refills member records and returns a reference to one, so a later call overwrites what an
// earlier caller still holds. The records point at each other inside this component and must not
// outlive it.
const RenderObject& RendererComponent::RenderView()
{
    m_Object.name = Object().Name();
    m_Object.layer = layer;
    m_Object.active = Object().ActiveInHierarchy();
    m_Object.renderer = &m_Renderer;
    m_Object.meshFilter = &m_Filter;
    m_Renderer.name = Object().Name();
    m_Renderer.owner = &m_Object;
    m_Renderer.kind = RendererKind::Mesh;
    m_Renderer.sharedMaterials = materials;
    m_Renderer.shadowCastingMode = castShadows;
    m_Renderer.receiveShadows = receiveShadows;
    m_Renderer.lightProbeUsage = lightProbeUsage;
    m_Renderer.enabled = IsEnabled();
    m_Filter.sharedMesh = mesh;
    return m_Object;
}

} // namespace Keldra::Platform::Render
