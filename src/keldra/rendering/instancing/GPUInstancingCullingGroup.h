#pragma once
/// @file GPUInstancingCullingGroup.h
/// @brief One culling-group service instance with a bounding-sphere array shared with it; its
/// state changes are forwarded to a controller callback tagged with the group's id.

#include "keldra/platform/culling/CullingService.h"

#include <functional>
#include <glm/vec3.hpp>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace Keldra::Platform::Render
{
class Camera;
}

namespace Keldra::Rendering
{

using BoundingSphere = Platform::Culling::BoundingSphere;
using CullingGroupEvent = Platform::Culling::CullingGroupEvent;

/// Receives (group id, event) for every state change of a sphere of the group.
using CullingStateChangedCallback =
    std::function<void(int cullingGroupIndex, const CullingGroupEvent& event)>;

/// Spheres live in one contiguous array read by the culling service at each evaluation, so moving
/// an instance is a plain store. Capacity doubles (128, 256, ...).
///
/// Bands are measured from the camera's position to the sphere centre; a distance exactly on a
/// threshold belongs to the farther band (the culling service's rule).
///
/// A null camera is accepted: the service instance then has no target or reference point and
/// reports nothing until `RefreshTargetCamera` gives it one. Without a culling service on the host
/// the group keeps its spheres but reports nothing.
///
/// Threads: main thread only. Events arrive on the main thread during the service's evaluation.
class GPUInstancingCullingGroup
{
public:
    static constexpr int k_DefaultCapacity = 128;

    /// Own sphere array of capacity 128, count 0. An empty `lodDistance` means none.
    GPUInstancingCullingGroup(const Platform::Render::Camera* targetCamera,
                              CullingStateChangedCallback callback, std::span<const float> lodDistance,
                              int id);
    /// `boundingSpheres` becomes the shared storage; count = its length.
    GPUInstancingCullingGroup(const Platform::Render::Camera* targetCamera,
                              CullingStateChangedCallback callback,
                              std::vector<BoundingSphere> boundingSpheres, std::span<const float> lodDistance,
                              int id);
    ~GPUInstancingCullingGroup();
    GPUInstancingCullingGroup(const GPUInstancingCullingGroup&) = delete;
    GPUInstancingCullingGroup& operator=(const GPUInstancingCullingGroup&) = delete;

    bool Enabled() const noexcept { return m_Enabled; }
    /// Nothing after `Dispose` or when unchanged; otherwise enables or disables the service instance.
    void SetEnabled(bool enabled);

    /// Appends a sphere and returns its index.
    int AddBoundingSphere(const glm::vec3& position, float radius);
    /// Rewrites a sphere's centre and, when given, its radius. No service call.
    void UpdateBoundingSphere(int index, const glm::vec3& position,
                              std::optional<float> radius = std::nullopt)
    {
        if (index < 0 || index >= m_UsedBoundingSphereCount) [[unlikely]]
        {
            LogInvalidUpdateIndex(index);
            return;
        }
        BoundingSphere& sphere = m_BoundingSpheres[static_cast<std::size_t>(index)];
        sphere.position = position;
        if (radius.has_value())
        {
            sphere.radius = *radius;
        }
    }
    /// Removes a sphere by moving the last one (and its service state) into its slot. The caller
    /// moves its own per-sphere bookkeeping the same way.
    void EraseSwapBack(int index);
    /// The service's visibility of sphere `index`; false (error logged) outside [0, count).
    bool IsVisible(int index) const;
    /// The service's band of sphere `index`; -1 (error logged) outside [0, count).
    int GetDistance(int index) const;
    /// New target camera and distance reference point (null: no events).
    void RefreshTargetCamera(const Platform::Render::Camera* camera);
    /// Releases the service instance. Idempotent.
    void Dispose();

    /// Puts the group aside for reuse: no spheres, disabled, no camera, no more events (not even
    /// the rest of a pass being delivered); the service instance and every capacity are kept. A
    /// group must not be parked and reused within one delivery of its events.
    void Park();
    /// Takes a parked group back into use as if newly created with `targetCamera`, `lodDistance`
    /// and `id`: enabled, no spheres, every slot's state fresh. No allocation while the capacities
    /// suffice.
    void Reuse(const Platform::Render::Camera* targetCamera, std::span<const float> lodDistance, int id);
    /// Sets the sphere count to `count` (capacity grown to at least `count`, never shrunk; the slots
    /// that enter start invisible in band 0) and returns the spheres to fill in.
    std::span<BoundingSphere> ResizeBoundingSpheres(int count);

    int ID() const noexcept { return m_ID; }
    int BoundingSphereCount() const noexcept { return m_UsedBoundingSphereCount; }
    int Capacity() const noexcept { return static_cast<int>(m_BoundingSpheres.size()); }
    std::span<const BoundingSphere> BoundingSpheres() const noexcept
    {
        return {m_BoundingSpheres.data(), static_cast<std::size_t>(m_UsedBoundingSphereCount)};
    }
    /// The service instance (null after Dispose or without a service). For tests and scripting.
    Platform::Culling::ICullingGroup* ServiceGroup() const noexcept { return m_CullingGroup.get(); }

private:
    void Create(const Platform::Render::Camera* targetCamera);
    void Configure(const Platform::Render::Camera* targetCamera);
    void LogInvalidUpdateIndex(int index) const;

    int m_ID;
    bool m_Enabled = false;
    std::shared_ptr<Platform::Culling::ICullingService> m_Service; // outlives m_CullingGroup
    std::unique_ptr<Platform::Culling::ICullingGroup> m_CullingGroup;
    CullingStateChangedCallback m_Callback;
    std::vector<BoundingSphere> m_BoundingSpheres; // size() is the capacity
    int m_UsedBoundingSphereCount = 0;
    bool m_Parked = false; // between Park and Reuse: events are dropped
    std::vector<float> m_LODDistance;
};

} // namespace Keldra::Rendering
