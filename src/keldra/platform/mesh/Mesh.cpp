/*
 * Replaces and derives the arrays of a triangle mesh while keeping them consistent: one normal per
 * vertex, whole triangles, and indices below the vertex count. Vertices go in first, because
 * SetNormals and SetTriangles check their input against the current vertex count. Setting
 * positions or triangles does not compute normals, so RecalculateNormals comes after both, as in
 * Box.
 */
#include "keldra/platform/mesh/Mesh.h"

#include <algorithm>
#include <glm/geometric.hpp>

namespace Keldra::Platform
{

void Mesh::SetVertices(std::span<const glm::vec3> vertices)
{
    // With an unchanged count the triangles stay valid and are kept; the normals also stay, still
    // describing the old positions until they are set or recalculated.
    if (vertices.size() != m_Vertices.size())
    {
        m_Normals.assign(vertices.size(), glm::vec3(0.0f));
        const bool fits = std::all_of(m_Triangles.begin(), m_Triangles.end(),
                                      [n = vertices.size()](std::uint32_t i) { return i < n; });
        if (!fits)
        {
            // One index out of range drops the whole list, since RecalculateNormals uses the
            // indices without checking them.
            m_Triangles.clear();
        }
    }
    m_Vertices.assign(vertices.begin(), vertices.end());
    RecalculateBounds();
    ++m_Version;
}

bool Mesh::SetNormals(std::span<const glm::vec3> normals)
{
    if (normals.size() != m_Vertices.size())
    {
        return false;
    }
    m_Normals.assign(normals.begin(), normals.end());
    ++m_Version;
    return true;
}

void Mesh::RecalculateNormals()
{
    m_Normals.assign(m_Vertices.size(), glm::vec3(0.0f));
    for (std::size_t t = 0; t + 2 < m_Triangles.size(); t += 3)
    {
        const std::uint32_t a = m_Triangles[t];
        const std::uint32_t b = m_Triangles[t + 1];
        const std::uint32_t c = m_Triangles[t + 2];
        // Twice the area times the unit normal: larger faces weigh more.
        const glm::vec3 n = glm::cross(m_Vertices[b] - m_Vertices[a], m_Vertices[c] - m_Vertices[a]);
        m_Normals[a] += n;
        m_Normals[b] += n;
        m_Normals[c] += n;
    }
    for (glm::vec3& n : m_Normals)
    {
        const float len2 = glm::dot(n, n);
        // The test is on the squared length, so a sum shorter than about 1e-10 becomes zero
        // instead of being divided by almost nothing.
        n = len2 > 1e-20f ? n / std::sqrt(len2) : glm::vec3(0.0f);
    }
    ++m_Version;
}

bool Mesh::SetTriangles(std::span<const std::uint32_t> indices)
{
    // An empty list passes both tests and clears the triangles.
    if (indices.size() % 3 != 0 || !std::all_of(indices.begin(), indices.end(),
                                                [n = m_Vertices.size()](std::uint32_t i) { return i < n; }))
    {
        return false;
    }
    m_Triangles.assign(indices.begin(), indices.end());
    ++m_Version;
    return true;
}

void Mesh::RecalculateBounds()
{
    if (m_Vertices.empty())
    {
        m_Bounds = {};
        return;
    }
    // Starting from a real vertex keeps the origin out of the box when the mesh lies away from it.
    glm::vec3 lo = m_Vertices.front();
    glm::vec3 hi = lo;
    for (const glm::vec3& v : m_Vertices)
    {
        lo = glm::min(lo, v);
        hi = glm::max(hi, v);
    }
    m_Bounds = {lo, hi};
}

Mesh Mesh::Box(const glm::vec3& min, const glm::vec3& max, int cells)
{
    // At least one cell is needed, as the positions below are divided by this number.
    cells = std::max(cells, 1);
    std::vector<glm::vec3> vertices;
    std::vector<std::uint32_t> triangles;
    const int side = cells + 1;
    // Each face: a fixed axis at min or max, and two running axes (u, v) ordered so the winding
    // faces outwards in a left-handed frame (clockwise seen from outside).
    struct Face
    {
        int fixed, u, v;
        bool atMax;
    };
    const Face faces[6] = {{0, 2, 1, true},  {0, 1, 2, false}, {1, 0, 2, true},
                           {1, 2, 0, false}, {2, 1, 0, true},  {2, 0, 1, false}};
    for (const Face& f : faces)
    {
        // Index of this face's first vertex. With 2 cells a face has 3 x 3 = 9 vertices, so the
        // bases are 0, 9, 18 and so on.
        const auto base = static_cast<std::uint32_t>(vertices.size());
        for (int j = 0; j < side; ++j)
        {
            for (int i = 0; i < side; ++i)
            {
                glm::vec3 p;
                p[f.fixed] = f.atMax ? max[f.fixed] : min[f.fixed];
                p[f.u] = min[f.u] + (max[f.u] - min[f.u]) * static_cast<float>(i) / static_cast<float>(cells);
                p[f.v] = min[f.v] + (max[f.v] - min[f.v]) * static_cast<float>(j) / static_cast<float>(cells);
                vertices.push_back(p);
            }
        }
        for (int j = 0; j < cells; ++j)
        {
            for (int i = 0; i < cells; ++i)
            {
                const auto i0 = base + static_cast<std::uint32_t>(j * side + i);
                const auto i1 = i0 + 1;
                const auto i2 = i0 + static_cast<std::uint32_t>(side);
                const auto i3 = i2 + 1;
                // Both triangles have the normal direction v × u. For the first face u is z and v
                // is y, and y × z is +x, which points outwards. With 2 cells the first cell gives
                // 0, 3, 1 and 1, 3, 4.
                triangles.insert(triangles.end(), {i0, i2, i1, i1, i2, i3});
            }
        }
    }
    Mesh mesh;
    mesh.name = "Box";
    mesh.SetVertices(vertices);
    mesh.SetTriangles(triangles);
    mesh.RecalculateNormals();
    return mesh;
}

} // namespace Keldra::Platform
