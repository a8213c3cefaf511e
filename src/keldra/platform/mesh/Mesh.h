#pragma once
/// @file Mesh.h
/// @brief A CPU-side triangle mesh that code deforms every frame: positions, normals, triangles,
/// bounds, and a hook that hands the finished mesh to the renderer.
///
/// The mesh owns its arrays. `Apply()` reports a finished change to the upload hook (for
/// example one that refreshes a render-facility mesh); the mesh never talks to the renderer
/// itself. Threads: main thread only.

#include "keldra/platform/scene/Scene.h"

#include <cstdint>
#include <functional>
#include <glm/vec3.hpp>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace Keldra::Platform
{

/// An axis-aligned box by corners (both zero for a mesh without vertices).
struct MeshBounds
{
    glm::vec3 min{0.0f};
    glm::vec3 max{0.0f};

    glm::vec3 Center() const noexcept { return (min + max) * 0.5f; }
    glm::vec3 Size() const noexcept { return max - min; }
    friend bool operator==(const MeshBounds&, const MeshBounds&) = default;
};

class Mesh
{
public:
    using UploadHook = std::function<void(const Mesh&)>;

    std::string name;

    const std::vector<glm::vec3>& Vertices() const noexcept { return m_Vertices; }
    /// Copies the positions into `out` (read-back).
    void GetVertices(std::vector<glm::vec3>& out) const { out.assign(m_Vertices.begin(), m_Vertices.end()); }
    /// Replaces the positions and recomputes the bounds. A new vertex count resets the normals to
    /// zero and drops a triangle list that would index past the new vertices.
    void SetVertices(std::span<const glm::vec3> vertices);

    const std::vector<glm::vec3>& Normals() const noexcept { return m_Normals; }
    /// Replaces the normals; false (nothing changes) unless there is one per vertex.
    bool SetNormals(std::span<const glm::vec3> normals);
    /// Area-weighted face normals summed per vertex and normalised; a vertex on no triangle of
    /// non-zero area gets the zero vector.
    void RecalculateNormals();

    const std::vector<std::uint32_t>& Triangles() const noexcept { return m_Triangles; }
    /// Replaces the triangle list; false (nothing changes) unless its length is a multiple of
    /// three and every index is below the vertex count.
    bool SetTriangles(std::span<const std::uint32_t> indices);

    const MeshBounds& Bounds() const noexcept { return m_Bounds; }
    void RecalculateBounds();

    int VertexCount() const noexcept { return static_cast<int>(m_Vertices.size()); }

    /// Bumped by every change; an uploader can skip unchanged meshes.
    std::uint64_t Version() const noexcept { return m_Version; }

    void SetUploadHook(UploadHook hook) { m_Upload = std::move(hook); }
    /// Ends a change: calls the upload hook (when set) with this mesh.
    void Apply() const
    {
        if (m_Upload)
        {
            m_Upload(*this);
        }
    }

    /// A grid box spanning `min`..`max` with `cells` subdivisions per axis on each face
    /// (faces do not share vertices), normals computed.
    static Mesh Box(const glm::vec3& min, const glm::vec3& max, int cells);

private:
    std::vector<glm::vec3> m_Vertices;
    std::vector<glm::vec3> m_Normals;
    std::vector<std::uint32_t> m_Triangles;
    MeshBounds m_Bounds;
    std::uint64_t m_Version = 0;
    UploadHook m_Upload;
};

/// The scene component that holds an object's mesh (shared: several deformers or renderers may
/// look at one mesh).
class MeshFilterComponent : public Component
{
public:
    MeshFilterComponent() = default;
    explicit MeshFilterComponent(std::shared_ptr<Mesh> m) : mesh(std::move(m)) {}

    std::shared_ptr<Mesh> mesh;
};

/// The part of a trail renderer that motion code touches: how long the trail lasts, in seconds.
class TrailRenderer : public Component
{
public:
    float time = 5.0f;
};

} // namespace Keldra::Platform
