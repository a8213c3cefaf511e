#pragma once
/// @file InstancingCullingTypes.h
/// @brief Culling cells and queued culling events of the grid controllers.

#include "keldra/platform/render/RenderTypes.h"
#include "keldra/rendering/instancing/GPUInstancingCullingGroup.h"
#include "keldra/rendering/instancing/InstancingGrid.h"

#include <limits>
#include <memory>
#include <vector>

namespace Keldra::Rendering
{

/// A culling event waiting in a controller's queue.
struct GPUInstancingCullingEvent
{
    int cullingGroupIndex = 0;
    CullingGroupEvent cullingGroupEvent;
};

/// The x/z range covered by grid positions; empty (inverted) at start.
struct RangeData
{
    float minX = std::numeric_limits<float>::max();
    float maxX = -std::numeric_limits<float>::max();
    float minZ = std::numeric_limits<float>::max();
    float maxZ = -std::numeric_limits<float>::max();

    void Grow(const glm::vec3& p) noexcept
    {
        minX = p.x < minX ? p.x : minX;
        maxX = p.x > maxX ? p.x : maxX;
        minZ = p.z < minZ ? p.z : minZ;
        maxZ = p.z > maxZ ? p.z : maxZ;
    }
};

/// One culling cell: a culling group with one sphere per grid (a grid's position in
/// `runtimeGridList` is its sphere index), the cell's box and its delayed-disable time.
struct InstanceBoundsCullingGroup
{
    std::unique_ptr<GPUInstancingCullingGroup> cullingGroup;
    /// Engine time at which to disable the culling group; -1 when none.
    float disableTime = -1.0f;
    Platform::Render::Bounds bounds;
    /// Grids of the cell in the order they were added (not owned).
    std::vector<InstancingGrid*> runtimeGridList;
    float minX = std::numeric_limits<float>::max();
    float maxX = -std::numeric_limits<float>::max();
    float minY = std::numeric_limits<float>::max();
    float maxY = -std::numeric_limits<float>::max();
    float minZ = std::numeric_limits<float>::max();
    float maxZ = -std::numeric_limits<float>::max();

    /// Grows the min/max with a grid position.
    void Grow(const glm::vec3& p) noexcept
    {
        minX = p.x < minX ? p.x : minX;
        maxX = p.x > maxX ? p.x : maxX;
        minY = p.y < minY ? p.y : minY;
        maxY = p.y > maxY ? p.y : maxY;
        minZ = p.z < minZ ? p.z : minZ;
        maxZ = p.z > maxZ ? p.z : maxZ;
    }
};

} // namespace Keldra::Rendering
