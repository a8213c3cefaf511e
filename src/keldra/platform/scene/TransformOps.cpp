/*
 * Builds rotations from directions or Euler angles and applies them to scene objects. Direction
 * queries and LookAt work with world rotation, while the two rotate functions change the local
 * rotation directly. LookRotation does the main work for LookAt and falls back to a shortest turn
 * when its up vector gives no sideways axis.
 */
#include "keldra/platform/scene/TransformOps.h"

#include <cmath>
#include <glm/geometric.hpp>
#include <glm/gtc/constants.hpp>
#include <glm/trigonometric.hpp>

namespace Keldra::Platform
{

namespace
{

/// The shortest turn that takes +Z to the unit vector `to`.
glm::quat FromForward(const glm::vec3& to)
{
    const glm::vec3 from(0.0f, 0.0f, 1.0f);
    const float c = glm::dot(from, to);
    // Near the opposite direction s below approaches zero and the cross product vanishes, so a
    // half turn about +Y is used instead.
    if (c < -0.999999f)
    {
        return glm::angleAxis(glm::pi<float>(), glm::vec3(0.0f, 1.0f, 0.0f));
    }
    const glm::vec3 axis = glm::cross(from, to);
    // Half-angle form without trigonometry: for +X, c is 0 and s about 1.414, giving w and y of
    // about 0.707, a quarter turn about +Y.
    const float s = std::sqrt((1.0f + c) * 2.0f);
    return glm::normalize(glm::quat(s * 0.5f, axis.x / s, axis.y / s, axis.z / s));
}

} // namespace

glm::vec3 Forward(const SceneObject& object)
{
    return object.Rotation() * glm::vec3(0.0f, 0.0f, 1.0f);
}

glm::vec3 Right(const SceneObject& object)
{
    return object.Rotation() * glm::vec3(1.0f, 0.0f, 0.0f);
}

glm::vec3 Up(const SceneObject& object)
{
    return object.Rotation() * glm::vec3(0.0f, 1.0f, 0.0f);
}

glm::quat LookRotation(const glm::vec3& direction, const glm::vec3& up)
{
    const float len2 = glm::dot(direction, direction);
    // Written as a negated comparison so that a NaN length also takes this branch.
    if (!(len2 > 1e-20f))
    {
        return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    }
    const glm::vec3 forward = direction / std::sqrt(len2);
    const glm::vec3 side = glm::cross(up, forward);
    if (glm::dot(side, side) < 1e-12f)
    {
        return FromForward(forward);
    }
    const glm::vec3 right = glm::normalize(side);
    const glm::vec3 trueUp = glm::cross(forward, right);
    glm::mat3 basis;
    // The columns are where local X, Y and Z end up, so they must be orthonormal before conversion
    // to a quaternion.
    basis[0] = right;
    basis[1] = trueUp;
    basis[2] = forward;
    return glm::normalize(glm::quat_cast(basis));
}

glm::quat EulerRotation(const glm::vec3& degrees)
{
    const glm::vec3 r = glm::radians(degrees);
    // The rightmost factor acts first. A yaw of 90 alone turns +Z to +X.
    return glm::angleAxis(r.y, glm::vec3(0.0f, 1.0f, 0.0f)) *
           glm::angleAxis(r.x, glm::vec3(1.0f, 0.0f, 0.0f)) *
           glm::angleAxis(r.z, glm::vec3(0.0f, 0.0f, 1.0f));
}

void LookAt(SceneObject& object, const glm::vec3& target, const glm::vec3& worldUp)
{
    const glm::vec3 direction = target - object.Position();
    // Without this check LookRotation could return identity and discard the current rotation.
    if (glm::dot(direction, direction) < 1e-10f)
    {
        return;
    }
    object.SetRotation(LookRotation(direction, worldUp));
}

void RotateSelf(SceneObject& object, const glm::vec3& eulerDegrees)
{
    // Multiplying on the right turns about the object's own axes; on the left it would use the
    // parent's.
    object.SetLocalRotation(glm::normalize(object.LocalRotation() * EulerRotation(eulerDegrees)));
}

void RotateAboutOwnAxis(SceneObject& object, const glm::vec3& localAxis, float degrees)
{
    object.SetLocalRotation(
        glm::normalize(object.LocalRotation() * glm::angleAxis(glm::radians(degrees), localAxis)));
}

} // namespace Keldra::Platform
