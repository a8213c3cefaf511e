#pragma once
/// @file DrawValidation.h
/// @brief The draw checks every render backend applies (same refusals, same error texts) and the
/// binding-change count behind `RenderStats::stateChanges`.

#include "keldra/platform/render/Render.h"
#include "keldra/platform/render/RenderStore.h"

namespace Keldra::Platform::Render
{

/// True when the instanced draw may go ahead. A refused draw logs its fault; a count of 0 is
/// neither accepted nor refused (`refused` stays false). Checks in order: count, mesh, sub-mesh,
/// material, then instance streams.
bool ValidateInstancedDraw(const RenderStore& store, const RenderCaps& caps, const DrawInstancedCall& call,
                           bool& refused);
/// True when the single draw may go ahead; a refusal logs its fault.
bool ValidateMeshDraw(const RenderStore& store, const DrawMeshCall& call);

/// Counts binding changes between consecutive draws of a frame.
class DrawStateTracker
{
public:
    /// Forgets the bindings (the next draw counts every binding).
    void Reset() noexcept { m_First = true; }
    /// The changes `next` makes: one each for a new shader variant, material and mesh.
    int Bind(ShaderVariantHandle variant, MaterialHandle material, MeshHandle mesh) noexcept
    {
        const int changes = m_First ? 3
                                    : (variant != m_Variant ? 1 : 0) + (material != m_Material ? 1 : 0) +
                                          (mesh != m_Mesh ? 1 : 0);
        m_First = false;
        m_Variant = variant;
        m_Material = material;
        m_Mesh = mesh;
        return changes;
    }

private:
    bool m_First = true;
    ShaderVariantHandle m_Variant;
    MaterialHandle m_Material;
    MeshHandle m_Mesh;
};

} // namespace Keldra::Platform::Render
