#pragma once
/// @file RendererComponent.h
/// @brief The scene component that ties a scene object to what is drawn: a mesh, one material per
/// sub-mesh and the draw settings, drawn at the object's world transform.

#include "keldra/platform/render/Render.h"
#include "keldra/platform/render/RenderComponents.h"
#include "keldra/platform/scene/Scene.h"

#include <vector>

namespace Keldra::Platform::Render
{

/// Sits on a scene object. `Draw` issues one single draw per sub-mesh that has a material, with
/// the object's local-to-world matrix, while the component is active and enabled. `RenderView`
/// gives the render-side parts (`RenderObject`, `Renderer`, `MeshFilter`) with the object's name,
/// layer and activity, so the instancing frameworks can take a scene object as their source.
/// The component neither owns nor destroys the mesh and materials. Main thread only.
class RendererComponent : public Component
{
public:
    MeshHandle mesh;
    std::vector<MaterialHandle> materials; ///< one per sub-mesh; entries may be null
    ShadowCastingMode castShadows = ShadowCastingMode::On;
    bool receiveShadows = true;
    LightProbeUsage lightProbeUsage = LightProbeUsage::BlendProbes;
    int layer = 0;

    RendererComponent() = default;
    RendererComponent(MeshHandle mesh, std::vector<MaterialHandle> materials);

    /// The mesh's bounds at the object's transform (centre at the object when the mesh is unknown).
    Bounds WorldBounds(const IRender& render) const;

    /// The draws issued.
    int Draw(IRender& render, const Camera* camera = nullptr) const;

    /// The render-side parts, refreshed from the object and the fields above. Valid until the
    /// next call or the component's destruction.
    const RenderObject& RenderView();

private:
    RenderObject m_Object;
    Renderer m_Renderer;
    MeshFilter m_Filter;
};

} // namespace Keldra::Platform::Render
