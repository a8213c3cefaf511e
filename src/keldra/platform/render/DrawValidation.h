#pragma once
/// @file DrawValidation.h
/// @brief The draw checks every render backend applies (same refusals, same error texts) and the
/// binding-change count behind `RenderStats::stateChanges`.

#include "keldra/platform/render/Render.h"
#include "keldra/platform/render/RenderStore.h"

#include <string_view>

namespace Keldra::Platform::Render
{

enum class DrawCheck : std::uint8_t
{
    Accepted,
    Skipped, ///< a count of 0: nothing drawn, nothing logged
    Refused, ///< the fault is logged
};

namespace Detail
{
/// Logs why (mesh, sub-mesh, material) cannot be drawn by `what`.
void LogTargetFault(const RenderStore& store, MeshHandle mesh, int subMesh, MaterialHandle material,
                    std::string_view what);
void LogCountFault(const DrawInstancedCall& call);
/// True when the streams are acceptable; logs the first fault otherwise.
bool CheckStreams(const RenderCaps& caps, const DrawInstancedCall& call);

/// The material of an acceptable (mesh, sub-mesh, material), or null (the fault is logged).
inline const StoredMaterial* CheckTarget(const RenderStore& store, MeshHandle mesh, int subMesh,
                                         MaterialHandle material, std::string_view what)
{
    const StoredMesh* m = store.Mesh(mesh);
    const StoredMaterial* mat = store.Material(material);
    if (m != nullptr && subMesh >= 0 && subMesh < m->info.SubMeshCount() && mat != nullptr)
    {
        return mat;
    }
    LogTargetFault(store, mesh, subMesh, material, what);
    return nullptr;
}
} // namespace Detail

/// Checks an instanced draw in order: count, mesh, sub-mesh, material, then instance streams.
/// Returns the draw's material when accepted, else null with `check` saying why.
inline const StoredMaterial* CheckInstancedDraw(const RenderStore& store, const RenderCaps& caps,
                                                const DrawInstancedCall& call, DrawCheck& check)
{
    check = DrawCheck::Refused;
    if (call.count == 0)
    {
        check = DrawCheck::Skipped;
        return nullptr;
    }
    if (call.count < 0 || call.count > caps.maxInstancesPerDraw ||
        static_cast<std::size_t>(call.count) > call.matrices.size())
    {
        Detail::LogCountFault(call);
        return nullptr;
    }
    const StoredMaterial* material =
        Detail::CheckTarget(store, call.mesh, call.subMeshIndex, call.material, "DrawMeshInstanced");
    if (material == nullptr || (!call.instanceStreams.empty() && !Detail::CheckStreams(caps, call)))
    {
        return nullptr;
    }
    check = DrawCheck::Accepted;
    return material;
}

/// Checks a single draw (mesh, sub-mesh, material); returns its material, or null when refused.
inline const StoredMaterial* CheckMeshDraw(const RenderStore& store, const DrawMeshCall& call)
{
    return Detail::CheckTarget(store, call.mesh, call.subMeshIndex, call.material, "DrawMesh");
}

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
