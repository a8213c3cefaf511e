#pragma once
/// @file Camera.h
/// @brief Cameras: a pose and a perspective projection, their frustum planes and culling parameters.
///
/// Conventions (the engine's): left-handed world, the camera looks along its local +Z with +Y up;
/// the field of view is vertical, in degrees. Frustum planes have unit normals that point into the
/// frustum, in the order left, right, bottom, top, near, far; the far plane sits at the camera's
/// current far clip distance, so a caller that changes it for one computation gets planes for
/// that distance.

#include "keldra/platform/render/RenderTypes.h"

#include <array>
#include <cstdint>
#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <string>

namespace Keldra::Platform::Render
{

/// A camera is a plain value owned by its user; the render facility refers to it by address
/// (the main camera, draws aimed at one camera), so keep it alive while it is referenced.
/// Main thread only.
class Camera
{
public:
    std::string name;
    glm::vec3 position{0.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f}; ///< identity: looking along +Z
    float fieldOfView = 60.0f;                  ///< vertical, degrees
    float aspect = 16.0f / 9.0f;                ///< width / height
    float nearClipPlane = 0.3f;
    float farClipPlane = 1000.0f;
    std::uint32_t cullingMask = 0xFFFFFFFFu; ///< layers the camera renders
    bool enabled = true;

    float FarClip() const noexcept { return farClipPlane; }
    void SetFarClip(float far) noexcept { farClipPlane = far; }

    glm::vec3 Forward() const noexcept;
    glm::vec3 Up() const noexcept;
    glm::vec3 Right() const noexcept;

    /// World to camera space (left-handed, looking along +Z).
    glm::mat4 ViewMatrix() const noexcept;
    /// Perspective projection with clip depth in [-w, w], from the current near and far clip.
    glm::mat4 ProjectionMatrix() const noexcept;

    /// The parameters of an engine culling pass for this camera; false (and `out` untouched) when
    /// the camera cannot render: disabled, or a degenerate projection (field of view or aspect
    /// not positive, near not positive, far not beyond near).
    bool GetCullingParameters(CullingParameters& out) const noexcept;
};

/// Frustum planes of `camera` (order and orientation in the file comment).
std::array<Plane, 6> CalculateFrustumPlanes(const Camera& camera) noexcept;

/// Frustum planes of a combined projection × view matrix (Gribb-Hartmann, normalised, inward).
std::array<Plane, 6> CalculateFrustumPlanes(const glm::mat4& projectionTimesView) noexcept;

} // namespace Keldra::Platform::Render
