/*
 * Derives directions, view and projection matrices from a camera's pose and lens, and frustum
 * planes from the product of the two matrices. Nothing is cached, so a changed field shows in the
 * next call. The matrix methods do not check their input; GetCullingParameters does.
 */
#include "keldra/platform/render/Camera.h"

#include <cmath>
#include <glm/ext/matrix_clip_space.hpp>
#include <glm/ext/matrix_transform.hpp>
#include <glm/trigonometric.hpp>

namespace Keldra::Platform::Render
{

glm::vec3 Camera::Forward() const noexcept
{
    return rotation * glm::vec3(0.0f, 0.0f, 1.0f);
}
glm::vec3 Camera::Up() const noexcept
{
    return rotation * glm::vec3(0.0f, 1.0f, 0.0f);
}
glm::vec3 Camera::Right() const noexcept
{
    return rotation * glm::vec3(1.0f, 0.0f, 0.0f);
}

glm::mat4 Camera::ViewMatrix() const noexcept
{
    return glm::lookAtLH(position, position + Forward(), Up());
}

glm::mat4 Camera::ProjectionMatrix() const noexcept
{
    return glm::perspectiveLH_NO(glm::radians(fieldOfView), aspect, nearClipPlane, farClipPlane);
}

bool Camera::GetCullingParameters(CullingParameters& out) const noexcept
{
    // Comparisons with NaN are false, so a NaN lens value is refused too.
    const bool usable = enabled && fieldOfView > 0.0f && fieldOfView < 180.0f && aspect > 0.0f &&
                        nearClipPlane > 0.0f && farClipPlane > nearClipPlane && std::isfinite(farClipPlane);
    if (!usable)
    {
        return false;
    }
    // Stores this camera's address, so the camera must outlive the use of `out`.
    out.camera = this;
    out.cullingMask = cullingMask;
    return true;
}

std::array<Plane, 6> CalculateFrustumPlanes(const glm::mat4& m) noexcept
{
    // Rows of the matrix (glm is column-major: m[column][row]).
    const auto row = [&m](int r) { return glm::vec4(m[0][r], m[1][r], m[2][r], m[3][r]); };
    const glm::vec4 r0 = row(0);
    const glm::vec4 r1 = row(1);
    const glm::vec4 r2 = row(2);
    const glm::vec4 r3 = row(3);
    // A point is inside when -w <= x <= w, so x + w >= 0 gives the left plane, r3 + r0. The near
    // plane r3 + r2 relies on the [-w, w] depth of ProjectionMatrix.
    const std::array<glm::vec4, 6> raw = {r3 + r0, r3 - r0, r3 + r1, r3 - r1, r3 + r2, r3 - r2};

    std::array<Plane, 6> planes{};
    for (std::size_t i = 0; i < raw.size(); ++i)
    {
        const glm::vec3 n(raw[i]);
        const float length = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
        // Normal and distance share one scale, which keeps the plane in place; a zero normal
        // yields an all-zero plane.
        const float inv = length > 0.0f ? 1.0f / length : 0.0f;
        planes[i].normal = n * inv;
        planes[i].distance = raw[i].w * inv;
    }
    return planes;
}

std::array<Plane, 6> CalculateFrustumPlanes(const Camera& camera) noexcept
{
    return CalculateFrustumPlanes(camera.ProjectionMatrix() * camera.ViewMatrix());
}

} // namespace Keldra::Platform::Render
