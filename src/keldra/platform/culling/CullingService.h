#pragma once
/// @file CullingService.h
/// @brief The culling-group facility: visibility and distance bands of bounding spheres, reported as
/// state-change events.
///
/// A culling group reads spheres from an array its user owns and shares with it
/// (`SetBoundingSpheres`); moving a sphere is a plain store into that array. Once per frame, after
/// drawing, `ICullingService::EvaluateAll` evaluates every enabled group in creation order:
///
/// - visible: the sphere intersects the target camera's frustum, dot(n, c) + d >= -r for all six
///   planes (the far plane from the camera's far clip at evaluation time);
/// - band: measured from the distance reference point to the sphere's centre (the radius plays no
///   part); band k is [t(k-1), t(k)) for ascending thresholds t, so a distance exactly equal to a
///   threshold belongs to the farther band; beyond the last threshold the band is the number of
///   thresholds. With no thresholds, or no reference point, every sphere is in band 0.
///
/// A sphere whose visibility or band differs from its stored state yields one event, and its
/// state is updated; an unchanged sphere yields none. Each group's events are delivered to its
/// handler right after that group's pass, in ascending index order. Slots that enter [0, count)
/// start invisible in band 0. A group without a target camera is not evaluated; a disabled group
/// is skipped and keeps its state.
///
/// Backends: `culling/cpu/CpuCullingService.h` (the CPU kernel); tests script states through the
/// double in tests/support.
///
/// Threads: main thread only. Groups must be destroyed before their service (a group left over
/// when the service goes away is detached and does nothing more).

#include "keldra/platform/Host.h"

#include <cstdint>
#include <functional>
#include <glm/vec3.hpp>
#include <memory>
#include <span>
#include <vector>

namespace Keldra::Platform
{
class IFrameLoop;
}

namespace Keldra::Platform::Render
{
class Camera;
}

namespace Keldra::Platform::Culling
{

/// Centre and radius, 16 bytes in this order (x, y, z, radius).
struct BoundingSphere
{
    glm::vec3 position{0.0f};
    float radius = 0.0f;
};
static_assert(sizeof(BoundingSphere) == 16, "bounding spheres are four packed floats");

struct CullingGroupEvent
{
    int index = 0;
    bool isVisible = false;
    bool wasVisible = false;
    bool hasBecomeVisible = false;
    bool hasBecomeInvisible = false;
    int currentDistance = 0;  ///< band now
    int previousDistance = 0; ///< band at the previous evaluation
};

using StateChangedHandler = std::function<void(const CullingGroupEvent&)>;

/// One culling-group instance. Created by `ICullingService::CreateGroup`; destroying it disposes it.
class ICullingGroup
{
public:
    virtual ~ICullingGroup() = default;

    /// Shares the caller's sphere array of `capacity` elements (read at every evaluation). The
    /// count is clamped to the new capacity.
    virtual void SetBoundingSpheres(BoundingSphere* spheres, int capacity) = 0;
    /// Spheres [0, count) take part; count is clamped to [0, capacity]. Slots entering the range
    /// start invisible in band 0.
    virtual void SetBoundingSphereCount(int count) = 0;
    virtual int BoundingSphereCount() const noexcept = 0;

    /// Replaces the handler (a handler may replace itself: the new one takes over after the
    /// current delivery).
    virtual void SetStateChangedHandler(StateChangedHandler handler) = 0;

    /// The camera whose frustum decides visibility; null stops evaluation (no events).
    virtual void SetTargetCamera(const Render::Camera* camera) noexcept = 0;
    virtual const Render::Camera* TargetCamera() const noexcept = 0;
    /// Distances are measured from this camera's position at evaluation time (null: none).
    virtual void SetDistanceReferencePoint(const Render::Camera* camera) noexcept = 0;
    /// Distances are measured from a fixed point.
    virtual void SetDistanceReferencePoint(const glm::vec3& point) noexcept = 0;
    /// Band thresholds (copied and sorted ascending; negative values count as 0).
    virtual void SetBoundingDistances(std::span<const float> distances) = 0;

    virtual void SetEnabled(bool enabled) noexcept = 0;
    virtual bool Enabled() const noexcept = 0;

    /// Moves the state of the last slot into `index` and shrinks the count by one (the caller moves
    /// the sphere itself). Ignored for an index outside [0, count).
    virtual void EraseSwapBack(int index) noexcept = 0;

    /// Visibility at the last evaluation; false outside [0, count).
    virtual bool IsVisible(int index) const noexcept = 0;
    /// Band at the last evaluation; -1 outside [0, count).
    virtual int GetDistance(int index) const noexcept = 0;

    /// Detaches the group from its service: it is never evaluated again. Idempotent.
    virtual void Dispose() noexcept = 0;
    virtual bool Disposed() const noexcept = 0;
};

/// The culling facility: owns the evaluation order of its groups.
class ICullingService
{
public:
    static constexpr Facility k_Facility = Facility::Culling;
    virtual ~ICullingService() = default;

    virtual std::unique_ptr<ICullingGroup> CreateGroup() = 0;

    /// Evaluates every enabled group with a target camera, in creation order, and delivers each
    /// group's events after its pass. Call once per frame after drawing.
    virtual void EvaluateAll() = 0;

    virtual int GroupCount() const noexcept = 0;

    /// Runs `EvaluateAll` at the end of every frame of `loop` (after the rendering hooks registered
    /// before this call), until `DetachFromFrameLoop` or destruction. Attaching again replaces the
    /// previous attachment.
    virtual void AttachToFrameLoop(const std::shared_ptr<IFrameLoop>& loop) = 0;
    virtual void DetachFromFrameLoop() noexcept = 0;
};

} // namespace Keldra::Platform::Culling
