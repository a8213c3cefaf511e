/*
 * Splits two per-element computations into index ranges for a job scheduler: moving objects to
 * ray-cast heights, and searching for the nearest opposing element. Both take the same path:
 * Schedule compares the array lengths, then hands the scheduler a lambda that captures the job by
 * pointer and calls Execute for each index in its range. Execute does no bounds checks of its own,
 * so it depends on the length check made before scheduling.
 */
#include "keldra/ui/UiJobs.h"

#include "keldra/platform/engine/Log.h"
#include "keldra/platform/scene/Scene.h"

#include <cmath>
#include <limits>
#include <string>

namespace Keldra::Core::AOT
{

void SetRaycastPositionJob::Execute(int index, Platform::SceneObject& transform) const
{
    const RaycastHit& hit = recast[static_cast<std::size_t>(index)];
    if (hit.colliderInstanceID != 0)
    {
        // Only the height changes: an object at (2, 9, 5) whose hit point is at height 3 ends at
        // (2, 3, 5).
        glm::vec3 position = transform.Position();
        position.y = hit.point.y;
        transform.SetPosition(position);
    }
}

std::optional<Platform::Jobs::JobHandle>
SetRaycastPositionJob::Schedule(Platform::Jobs::IJobScheduler& scheduler,
                                std::span<Platform::SceneObject* const> transforms, int innerBatch)
{
    if (recast.size() != transforms.size())
    {
        Platform::EngineLog().Error("[SetRaycastPositionJob](Schedule) recast has " +
                                    std::to_string(recast.size()) + " results for " +
                                    std::to_string(transforms.size()) + " transforms; not scheduled");
        return std::nullopt;
    }
    // The lambda reads this view through the job pointer, so scheduling the same job object again
    // before the first run has finished would swap the transforms under the running ranges.
    m_Transforms = transforms;
    return scheduler.ScheduleParallelFor(static_cast<int>(transforms.size()), innerBatch,
                                         [this](int begin, int end)
                                         {
                                             for (int i = begin; i < end; ++i)
                                             {
                                                 // A null entry is skipped but still uses up its
                                                 // index, which keeps transforms and hits paired by
                                                 // position.
                                                 if (Platform::SceneObject* transform =
                                                         m_Transforms[static_cast<std::size_t>(i)])
                                                 {
                                                     Execute(i, *transform);
                                                 }
                                             }
                                         });
}

void FindMinDistanceJob::Execute(int index) const
{
    const auto i = static_cast<std::size_t>(index);
    const std::int32_t kind = flagArray[i];
    const bool isA = kind == k_KindA;
    const bool isB = kind == k_KindB || kind == k_KindBAlt;
    // Set before the kind test so that ignored kinds also write a result; otherwise resultArray
    // would keep a value from an earlier run.
    std::int32_t result = 0;
    if (isA || isB)
    {
        const glm::vec3 p = posArray[i];
        const float radius = radiusArray[i];
        float best = std::numeric_limits<float>::infinity();
        const std::size_t n = posArray.size();
        const std::int32_t* flags = flagArray.data();
        const glm::vec3* positions = posArray.data();
        for (std::size_t j = 0; j < n; ++j)
        {
            const std::int32_t other = flags[j];
            const bool opposed = isA ? (other == k_KindB || other == k_KindBAlt) : other == k_KindA;
            if (!opposed || j == i)
            {
                continue;
            }
            const glm::vec3 d = positions[j] - p;
            const float distance = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
            // Both comparisons are strict, so a radius of zero or less matches nothing. With
            // radius 5 and opposing elements 2, 5 and 7 at distances 6, 3 and 3, element 2 is out
            // of range, 5 is taken and 7 does not replace it.
            if (distance < best && distance < radius)
            {
                result = static_cast<std::int32_t>(j);
                best = distance;
            }
        }
    }
    resultArray[i] = result;
}

bool FindMinDistanceJob::LengthsMatch() const
{
    const std::size_t n = posArray.size();
    // posArray sets the job's length; the other arrays are indexed with the same i, so a shorter
    // one would be read or written past its end.
    return flagArray.size() == n && radiusArray.size() == n && resultArray.size() == n;
}

std::optional<Platform::Jobs::JobHandle>
FindMinDistanceJob::Schedule(Platform::Jobs::IJobScheduler& scheduler, int innerBatch) const
{
    if (!LengthsMatch())
    {
        Platform::EngineLog().Error(
            "[FindMinDistanceJob](Schedule) array lengths differ (pos " + std::to_string(posArray.size()) +
            ", flag " + std::to_string(flagArray.size()) + ", radius " + std::to_string(radiusArray.size()) +
            ", result " + std::to_string(resultArray.size()) + "); not scheduled");
        return std::nullopt;
    }
    return scheduler.ScheduleParallelFor(static_cast<int>(posArray.size()), innerBatch,
                                         [this](int begin, int end)
                                         {
                                             for (int i = begin; i < end; ++i)
                                             {
                                                 Execute(i);
                                             }
                                         });
}

} // namespace Keldra::Core::AOT
