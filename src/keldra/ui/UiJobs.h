#pragma once
/// @file UiJobs.h
/// @brief Data-parallel jobs over large sets of scene objects: dropping objects onto ray-cast hits
/// (`SetRaycastPositionJob`) and finding each object's nearest opposing object within a radius
/// (`FindMinDistanceJob`).
///
/// Each execution reads the shared inputs and writes only its own element, so the ranges run on
/// the job workers without locks. `Schedule` checks that every array has the job's length before
/// anything is scheduled: on a mismatch it logs an engine error and returns no handle. The job
/// object and the arrays must outlive the returned handle (the body keeps a pointer to the job).
///
/// Threads: schedule and complete on the main thread; `Execute` runs on workers.

#include "keldra/platform/jobs/JobScheduler.h"

#include <cstdint>
#include <glm/vec3.hpp>
#include <optional>
#include <span>

namespace Keldra::Platform
{
class SceneObject;
}

namespace Keldra::Core::AOT
{

/// One ray-cast result: the hit point and the collider hit (0: nothing hit).
struct RaycastHit
{
    glm::vec3 point{0.0f};
    std::int32_t colliderInstanceID = 0;
};

/// Sets the world height of transform i to `recast[i]`'s hit point (x and z kept); a miss leaves
/// the transform alone.
///
/// The transforms must be distinct and none may be an ancestor of another (a world position is
/// computed from the parent's, which another execution may be writing).
struct SetRaycastPositionJob
{
    SetRaycastPositionJob() = default;
    explicit SetRaycastPositionJob(std::span<const RaycastHit> hits) : recast(hits) {}

    std::span<const RaycastHit> recast;

    void Execute(int index, Platform::SceneObject& transform) const;

    /// Schedules one execution per transform; no handle (error logged) when `recast` and
    /// `transforms` differ in length.
    std::optional<Platform::Jobs::JobHandle> Schedule(Platform::Jobs::IJobScheduler& scheduler,
                                                      std::span<Platform::SceneObject* const> transforms,
                                                      int innerBatch);

private:
    std::span<Platform::SceneObject* const> m_Transforms;
};

/// For element i: the index of the nearest element j ≠ i whose kind opposes i's (kind 3 against
/// 4 or 401, 4 or 401 against 3) and whose distance is below `radiusArray[i]` (ties keep the lower
/// j). "No match" is 0, the same value as a match with element 0: callers rely on it.
struct FindMinDistanceJob
{
    static constexpr std::int32_t k_KindA = 3;
    static constexpr std::int32_t k_KindB = 4;
    static constexpr std::int32_t k_KindBAlt = 401;

    std::span<const glm::vec3> posArray;
    std::span<const std::int32_t> flagArray; ///< kind per element; 0 = ignored
    std::span<const float> radiusArray;
    std::span<std::int32_t> resultArray;

    void Execute(int index) const;

    /// True when every array has the same length.
    bool LengthsMatch() const;

    /// Schedules one execution per element; no handle (error logged) when the array lengths differ.
    std::optional<Platform::Jobs::JobHandle> Schedule(Platform::Jobs::IJobScheduler& scheduler,
                                                      int innerBatch) const;
};

} // namespace Keldra::Core::AOT
