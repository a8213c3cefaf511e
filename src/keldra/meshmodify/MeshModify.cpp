/*
 * Caches a modifier's vertex output and supplies geometry helpers: bounds, relative position,
 * rotation and curve points. The ModifyData overload of ModifyEffect either keeps the cached
 * vertices or calls the SharedVertices overload, and records the choice in isOldVertex, so that a
 * modifier fed the result can decide likewise. AcquireOutput recycles one scratch buffer while
 * nobody else holds it. The in-place helpers overwrite their input, and the RotationVector
 * overloads return their result instead.
 */
#include "keldra/meshmodify/MeshModify.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <glm/common.hpp>
#include <glm/geometric.hpp>

namespace Keldra::Rendering
{

bool NearlyEqual(const glm::vec3& a, const glm::vec3& b) noexcept
{
    const glm::vec3 d = a - b;
    // Compares squared lengths, so points less than 1e-5 apart count as equal.
    return glm::dot(d, d) < 1e-10f;
}

bool IsWholeTurn(float angle) noexcept
{
    // The test is exact: 0, 360 and -720 pass, 359.99 does not.
    return std::fmod(angle, 360.0f) == 0.0f;
}

SharedVertices MeshModify::ModifyEffect(const SharedVertices& vectors, Platform::SceneObject* transform)
{
    (void)transform;
    return vectors;
}

ModifyData MeshModify::ModifyEffect(const ModifyData& input)
{
    GetBoolOldData();
    const bool first = m_FirstEvaluation;
    m_FirstEvaluation = false;
    // Reuse needs unchanged input, isOldData, an earlier evaluation and a stored result. If one is
    // lacking, the vertices are computed again and marked as new, which makes a modifier fed with
    // them recompute too.
    if (input.isOldVertex && isOldData && !first && modifyData.vertexs != nullptr)
    {
        modifyData.isOldVertex = true;
    }
    else
    {
        modifyData.vertexs = ModifyEffect(input.vertexs, input.transform);
        modifyData.isOldVertex = false;
    }
    modifyData.transform = input.transform;
    return modifyData;
}

std::shared_ptr<Vertices> MeshModify::AcquireOutput(std::size_t count)
{
    // Holders we know of: the scratch itself and, when it is the cached output, the cache.
    const long known = (m_Scratch != nullptr && modifyData.vertexs == m_Scratch) ? 2 : 1;
    // With the scratch also cached, a count of 2 is expected; a third holder, such as a kept
    // earlier result, forces a new buffer so that its vertices are not overwritten.
    if (m_Scratch == nullptr || m_Scratch.use_count() > known)
    {
        m_Scratch = std::make_shared<Vertices>();
    }
    // A reused buffer keeps its old values, so the caller must write every element.
    m_Scratch->resize(count);
    return m_Scratch;
}

MeshSize MeshModify::GetMeshSize(std::span<const glm::vec3> vectors) noexcept
{
    MeshSize size;
    if (vectors.empty())
    {
        return size;
    }
    // Starting from the first vertex keeps the origin out of the bounds: x values 2 to 5 give
    // length 3, not 5.
    size.min = vectors.front();
    size.max = vectors.front();
    for (const glm::vec3& v : vectors)
    {
        size.min = glm::min(size.min, v);
        size.max = glm::max(size.max, v);
    }
    size.length = size.max - size.min;
    return size;
}

float MeshModify::GetTonMeshSize(const MeshSize& meshSize, const glm::vec3& v, Axis axis) noexcept
{
    const int i = static_cast<int>(axis);
    if (i < 0 || i > 2)
    {
        return 0.0f;
    }
    const float lo = meshSize.min[i];
    const float hi = meshSize.max[i];
    // A mesh flat along this axis would divide by zero below.
    if (lo == hi)
    {
        return 0.0f;
    }
    // With bounds 2 and 6, a coordinate of 5 gives 3 / 4 = 0.75; coordinates outside the bounds
    // are limited to 0 or 1.
    return std::clamp((v[i] - lo) / (hi - lo), 0.0f, 1.0f);
}

glm::vec3 MeshModify::GetTonMeshSize(const MeshSize& meshSize, const glm::vec3& v) noexcept
{
    return {GetTonMeshSize(meshSize, v, Axis::x), GetTonMeshSize(meshSize, v, Axis::y),
            GetTonMeshSize(meshSize, v, Axis::z)};
}

namespace
{

inline glm::vec3 Rotate(const glm::vec3& v, float c, float s, Axis axis) noexcept
{
    switch (axis)
    {
    case Axis::x:
        return {v.x, v.y * c + v.z * s, v.z * c - v.y * s};
    case Axis::y:
        return {v.x * c + v.z * s, v.y, v.z * c - v.x * s};
    case Axis::z:
        return {v.x * c - v.y * s, v.x * s + v.y * c, v.z};
    }
    return glm::vec3(0.0f);
}

} // namespace

glm::vec3 MeshModify::RotationVector(const glm::vec3& v, float angle, Axis axis) noexcept
{
    if (IsWholeTurn(angle))
    {
        return v;
    }
    const float r = angle * k_Deg2Rad;
    return Rotate(v, std::cos(r), std::sin(r), axis);
}

void MeshModify::RotateInPlace(std::span<glm::vec3> vectors, float angle, Axis axis) noexcept
{
    if (IsWholeTurn(angle))
    {
        return;
    }
    const float r = angle * k_Deg2Rad;
    const float c = std::cos(r);
    const float s = std::sin(r);
    for (glm::vec3& v : vectors)
    {
        v = Rotate(v, c, s, axis);
    }
}

void MeshModify::RotateInPlace(std::span<glm::vec3> vectors, const glm::vec3& angles) noexcept
{
    if (glm::dot(angles, angles) < 1e-10f)
    {
        return;
    }
    // The order x, y, z is part of the result, because rotations about different axes do not
    // commute.
    RotateInPlace(vectors, angles.x, Axis::x);
    RotateInPlace(vectors, angles.y, Axis::y);
    RotateInPlace(vectors, angles.z, Axis::z);
}

SharedVertices MeshModify::RotationVector(const SharedVertices& vectors, float angle, Axis axis)
{
    if (vectors == nullptr || IsWholeTurn(angle))
    {
        return vectors;
    }
    auto out = std::make_shared<Vertices>(*vectors);
    RotateInPlace(*out, angle, axis);
    return out;
}

SharedVertices MeshModify::RotationVector(const SharedVertices& vectors, const glm::vec3& angles)
{
    // Without a turn the caller gets the same shared vertices, not a copy. Angles of (360, 0, 0)
    // pass this test and yield an unchanged copy.
    if (vectors == nullptr || glm::dot(angles, angles) < 1e-10f)
    {
        return vectors;
    }
    auto out = std::make_shared<Vertices>(*vectors);
    RotateInPlace(*out, angles);
    return out;
}

glm::vec3 MeshModify::BizerInPlace(std::span<glm::vec3> work, float t) noexcept
{
    if (work.empty())
    {
        return glm::vec3(0.0f);
    }
    t = std::clamp(t, 0.0f, 1.0f);
    for (std::size_t n = work.size(); n > 1; --n)
    {
        for (std::size_t i = 0; i + 1 < n; ++i)
        {
            // Each round blends neighbours and leaves one value fewer: 0, 2, 8 at t = 0.5 become
            // 1, 5 and then 3. Going upwards matters, since work[i + 1] must still hold the
            // previous round's value.
            work[i] = work[i] + (work[i + 1] - work[i]) * t;
        }
    }
    return work[0];
}

glm::vec3 MeshModify::GetPointOnBizerCurve(std::span<const glm::vec3> vectors, float t) noexcept
{
    constexpr std::size_t k_Inline = 32;
    // The solver overwrites its points, so it gets a copy, which for up to 32 points needs no heap
    // allocation.
    if (vectors.size() <= k_Inline)
    {
        std::array<glm::vec3, k_Inline> work;
        std::copy(vectors.begin(), vectors.end(), work.begin());
        return BizerInPlace(std::span<glm::vec3>(work.data(), vectors.size()), t);
    }
    std::vector<glm::vec3> work(vectors.begin(), vectors.end());
    return BizerInPlace(work, t);
}

} // namespace Keldra::Rendering
