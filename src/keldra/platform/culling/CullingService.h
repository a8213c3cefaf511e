#pragma once
/// @file CullingService.h
/// @brief The culling-group service: visibility and distance bands of bounding spheres, reported as
/// state-change events.
///
/// A `CullingGroup` reads spheres from an array its user owns and shares with it (`SetBoundingSpheres`);
/// moving a sphere is a plain store into that array. Once per frame, after drawing,
/// `CullingService::EvaluateAll` evaluates every enabled group in creation order:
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
/// Scripted mode replaces the geometry with states the test sets (`SetScriptedState`); events,
/// order and state handling are the same.
///
/// Threads: main thread only. Groups must be destroyed before their service (a group left over
/// when the service goes away is detached and does nothing more).

#include "keldra/platform/Host.h"

#include <array>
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

class CullingService;

/// One culling-group instance. Created by `CullingService::CreateGroup`; destroying it disposes it.
class CullingGroup
{
public:
    ~CullingGroup();
    CullingGroup(const CullingGroup&) = delete;
    CullingGroup& operator=(const CullingGroup&) = delete;

    /// Shares the caller's sphere array of `capacity` elements (read at every evaluation). The
    /// count is clamped to the new capacity.
    void SetBoundingSpheres(BoundingSphere* spheres, int capacity);
    /// Spheres [0, count) take part; count is clamped to [0, capacity]. Slots entering the range
    /// start invisible in band 0.
    void SetBoundingSphereCount(int count);
    int BoundingSphereCount() const noexcept { return m_Count; }

    /// Replaces the handler (a handler may replace itself: the new one takes over after the
    /// current delivery).
    void SetStateChangedHandler(StateChangedHandler handler);

    /// The camera whose frustum decides visibility; null stops evaluation (no events).
    void SetTargetCamera(const Render::Camera* camera) noexcept { m_TargetCamera = camera; }
    const Render::Camera* TargetCamera() const noexcept { return m_TargetCamera; }
    /// Distances are measured from this camera's position at evaluation time (null: none).
    void SetDistanceReferencePoint(const Render::Camera* camera) noexcept;
    /// Distances are measured from a fixed point.
    void SetDistanceReferencePoint(const glm::vec3& point) noexcept;
    /// Band thresholds (copied and sorted ascending; negative values count as 0).
    void SetBoundingDistances(std::span<const float> distances);

    void SetEnabled(bool enabled) noexcept { m_Enabled = enabled; }
    bool Enabled() const noexcept { return m_Enabled; }

    /// Moves the state of the last slot into `index` and shrinks the count by one (the caller moves
    /// the sphere itself). Ignored for an index outside [0, count).
    void EraseSwapBack(int index) noexcept;

    /// Visibility at the last evaluation; false outside [0, count).
    bool IsVisible(int index) const noexcept;
    /// Band at the last evaluation; -1 outside [0, count).
    int GetDistance(int index) const noexcept;

    /// Scripted mode: evaluations take states from `SetScriptedState` instead of the geometry
    /// (and need no camera).
    void SetScripted(bool scripted) noexcept { m_Scripted = scripted; }
    bool Scripted() const noexcept { return m_Scripted; }
    /// The state sphere `index` reports at the next evaluations in scripted mode. Ignored outside
    /// [0, capacity).
    void SetScriptedState(int index, bool visible, int band);

    /// Detaches the group from its service: it is never evaluated again. Idempotent.
    void Dispose() noexcept;
    bool Disposed() const noexcept { return m_Service == nullptr; }

private:
    friend class CullingService;
    explicit CullingGroup(CullingService& service);
    void Evaluate();
    void Deliver();

    // State word per slot: band << 1 | visible.
    static constexpr std::uint32_t k_VisibleBit = 1u;

    CullingService* m_Service;
    BoundingSphere* m_Spheres = nullptr;
    int m_Capacity = 0;
    int m_Count = 0;
    std::vector<std::uint32_t> m_State;         // per slot, [0, capacity)
    std::vector<std::uint32_t> m_ScriptedState; // scripted target states
    std::vector<float> m_ThresholdsSq;          // squared, ascending as given
    std::vector<std::uint32_t> m_Changed;       // kernel output: changed indices
    std::vector<std::uint32_t> m_Previous;      // kernel output: their previous words
    std::vector<CullingGroupEvent> m_Events;    // collected during a pass
    StateChangedHandler m_Handler;
    StateChangedHandler m_PendingHandler;
    bool m_HandlerPending = false;
    bool m_Delivering = false;
    const Render::Camera* m_TargetCamera = nullptr;
    const Render::Camera* m_ReferenceCamera = nullptr;
    glm::vec3 m_ReferencePoint{0.0f};
    bool m_HasReferencePoint = false;
    bool m_Enabled = true;
    bool m_Scripted = false;
    bool* m_DestroyedFlag = nullptr; // set while delivering, so a handler may destroy the group
};

/// Owns the evaluation order of its groups.
class CullingService
{
public:
    static constexpr Facility k_Facility = Facility::Culling;

    CullingService() = default;
    ~CullingService();
    CullingService(const CullingService&) = delete;
    CullingService& operator=(const CullingService&) = delete;

    std::unique_ptr<CullingGroup> CreateGroup();

    /// Evaluates every enabled group with a target camera (or in scripted mode), in creation order,
    /// and delivers each group's events after its pass. Call once per frame after drawing.
    void EvaluateAll();

    int GroupCount() const noexcept { return static_cast<int>(m_Groups.size()); }

    /// Runs `EvaluateAll` at the end of every frame of `loop` (after the rendering hooks registered
    /// before this call), until `DetachFromFrameLoop` or destruction. Attaching again replaces the
    /// previous attachment.
    void AttachToFrameLoop(const std::shared_ptr<IFrameLoop>& loop);
    void DetachFromFrameLoop() noexcept;

private:
    friend class CullingGroup;
    void Remove(CullingGroup* group) noexcept;

    std::vector<CullingGroup*> m_Groups; // creation order
    std::vector<CullingGroup*> m_Pass;   // snapshot for one EvaluateAll
    bool m_Evaluating = false;
    std::weak_ptr<IFrameLoop> m_FrameLoop; // may go away first (then there is nothing to detach)
    std::uint64_t m_FrameCallback = 0;
};

/// Installs a culling service on `host` (replacing any) and returns it. When the host has a frame
/// loop and `evaluateEachFrame` is set, the service evaluates at the end of every frame.
std::shared_ptr<CullingService> InstallCullingService(Host& host, bool evaluateEachFrame = true);

} // namespace Keldra::Platform::Culling
