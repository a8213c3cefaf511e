/*
 * Computes axis-aligned world boxes for meshes by sending a local box's corners through an
 * object's matrix.
 */
#include "keldra/platform/render/SceneRenderers.h"

#include <glm/common.hpp>

namespace Keldra::Platform::Render
{

Bounds TransformBounds(const Bounds& local, const glm::mat4& matrix) noexcept
{
    glm::vec3 lo(0.0f);
    glm::vec3 hi(0.0f);
    for (int corner = 0; corner < 8; ++corner)
    {
        // The low three bits of `corner` choose the x, y and z signs, so corner 5 gives (+1, -1,
        // +1).
        const glm::vec3 sign((corner & 1) != 0 ? 1.0f : -1.0f, (corner & 2) != 0 ? 1.0f : -1.0f,
                             (corner & 4) != 0 ? 1.0f : -1.0f);
        const glm::vec3 p = glm::vec3(matrix * glm::vec4(local.center + sign * local.extents, 1.0f));
        // Corner 0 seeds both limits, since starting from zero would stretch a distant box to the
        // origin.
        lo = corner == 0 ? p : glm::min(lo, p);
        hi = corner == 0 ? p : glm::max(hi, p);
    }
    return {(lo + hi) * 0.5f, (hi - lo) * 0.5f};
}

Bounds MeshWorldBounds(const IRender& render, MeshHandle mesh, const SceneObject& object)
{
    const MeshInfo* info = render.GetMeshInfo(mesh);
    if (info == nullptr)
    {
        return {object.Position(), glm::vec3(0.0f)};
    }
    return TransformBounds(info->bounds, object.LocalToWorldMatrix());
}

} // namespace Keldra::Platform::Render
