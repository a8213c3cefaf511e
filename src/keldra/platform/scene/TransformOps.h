#pragma once
/// @file TransformOps.h
/// @brief Orientation helpers on scene objects, in the engine's conventions.
///
/// Left-handed world: an object looks along its local +Z, +Y is up, right = cross(up, forward).
/// Euler angles are degrees applied about Z, then X, then Y. Main thread only.

#include "keldra/platform/scene/Scene.h"

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

namespace Keldra::Platform
{

glm::vec3 Forward(const SceneObject& object);
glm::vec3 Right(const SceneObject& object);
glm::vec3 Up(const SceneObject& object);

/// The rotation that looks along `direction` with `up` as near to up as possible. A zero
/// direction gives identity; a direction parallel to `up` takes the shortest turn from +Z.
glm::quat LookRotation(const glm::vec3& direction, const glm::vec3& up = {0.0f, 1.0f, 0.0f});

/// The rotation for Euler angles in degrees (Z, then X, then Y).
glm::quat EulerRotation(const glm::vec3& degrees);

/// Turns `object` so its forward points at the world point `target`. When the target is (nearly)
/// at the object's position the rotation is kept.
void LookAt(SceneObject& object, const glm::vec3& target, const glm::vec3& worldUp = {0.0f, 1.0f, 0.0f});

/// Rotates `object` by Euler angles (degrees) in its own axes.
void RotateSelf(SceneObject& object, const glm::vec3& eulerDegrees);

/// Rotates `object` by `degrees` about its own `localAxis` (a unit vector).
void RotateAboutOwnAxis(SceneObject& object, const glm::vec3& localAxis, float degrees);

} // namespace Keldra::Platform
