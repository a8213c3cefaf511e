#pragma once
/// @file MeshModify.h
/// @brief The deformer base component, the record passed along a deformer stack, and the
/// geometric helpers the deformers share.
///
/// Vertex arrays travel as shared read-only arrays: a stage that changes nothing hands its input
/// on without copying, and a cached stage hands on the array it made last time. The record
/// itself (`ModifyData`) is a value: a stage's cache is never shared with the record that flows
/// on. Coordinates are the mesh's local coordinates; angles are degrees. Main thread only.

#include "keldra/platform/scene/Scene.h"

#include <cstdint>
#include <glm/vec3.hpp>
#include <memory>
#include <span>
#include <vector>

namespace Keldra::Rendering
{

enum class Axis : std::int32_t
{
    x = 0,
    y = 1,
    z = 2,
};

using Vertices = std::vector<glm::vec3>;
using SharedVertices = std::shared_ptr<const Vertices>;

struct MeshSize
{
    glm::vec3 min{0.0f};
    glm::vec3 max{0.0f};
    glm::vec3 length{0.0f};
};

/// The record passed along the stack.
struct ModifyData
{
    SharedVertices vertexs;
    bool isOldVertex = false;                   ///< the same array as in the previous frame
    Platform::SceneObject* transform = nullptr; ///< the mesh holder
};

/// Degrees to radians in single precision.
inline constexpr float k_Deg2Rad = 3.14159265358979323846f / 180.0f;

/// Squared-difference equality used by change detection.
bool NearlyEqual(const glm::vec3& a, const glm::vec3& b) noexcept;
/// True when `angle` (degrees) is a whole multiple of 360.
bool IsWholeTurn(float angle) noexcept;

class MeshModify : public Platform::Component
{
public:
    ModifyData modifyData;  ///< the cached output
    bool isOldData = false; ///< parameters unchanged since the previous frame

    /// Deforms `vectors`; the base returns them unchanged.
    virtual SharedVertices ModifyEffect(const SharedVertices& vectors, Platform::SceneObject* transform);
    /// Compares the parameters with the remembered copies and sets `isOldData`.
    virtual void GetBoolOldData() {}

    /// The caching step: reuses the cached output when neither the input nor the parameters
    /// changed, else computes. The returned record carries the incoming transform.
    ModifyData ModifyEffect(const ModifyData& input);

    /// Forces the next caching step to compute.
    void InvalidateCache() noexcept { m_FirstEvaluation = true; }

    // --- geometric helpers ----------------------------------------------------------------------

    /// Component-wise box of `vectors`; a zero box when empty.
    static MeshSize GetMeshSize(std::span<const glm::vec3> vectors) noexcept;
    /// `v` on `axis` normalised to the box and limited to 0..1; 0 for a flat box or another axis.
    static float GetTonMeshSize(const MeshSize& meshSize, const glm::vec3& v, Axis axis) noexcept;
    static glm::vec3 GetTonMeshSize(const MeshSize& meshSize, const glm::vec3& v) noexcept;

    /// `v` rotated by `angle` degrees about `axis` (whole turns return `v`; another axis: zero).
    static glm::vec3 RotationVector(const glm::vec3& v, float angle, Axis axis) noexcept;
    /// Every vertex rotated; whole turns return `vectors` itself.
    static SharedVertices RotationVector(const SharedVertices& vectors, float angle, Axis axis);
    /// About x, then y, then z by the components of `angles`; a zero vector returns `vectors`.
    static SharedVertices RotationVector(const SharedVertices& vectors, const glm::vec3& angles);
    /// In-place forms of the two above (for scratch arrays).
    static void RotateInPlace(std::span<glm::vec3> vectors, float angle, Axis axis) noexcept;
    static void RotateInPlace(std::span<glm::vec3> vectors, const glm::vec3& angles) noexcept;

    /// The Bézier point at `t` (limited to 0..1) of the control points, by de Casteljau; the zero
    /// vector without points.
    static glm::vec3 GetPointOnBizerCurve(std::span<const glm::vec3> vectors, float t) noexcept;
    /// The same, using `work` (overwritten) as the scratch.
    static glm::vec3 BizerInPlace(std::span<glm::vec3> work, float t) noexcept;

protected:
    /// An output array of `count` vertices: this stage's scratch when no one else holds it,
    /// else a new one.
    std::shared_ptr<Vertices> AcquireOutput(std::size_t count);

    bool m_FirstEvaluation = true;

private:
    std::shared_ptr<Vertices> m_Scratch;
};

} // namespace Keldra::Rendering
