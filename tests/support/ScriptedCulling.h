#pragma once
/// @file ScriptedCulling.h
/// @brief A culling service for tests whose groups can be scripted: a scripted group takes its
/// states from `SetScriptedState` instead of the geometry (and needs no camera); events, their
/// order and the state handling are those of the CPU backend, which evaluates unscripted groups.

#include "keldra/platform/culling/CullingService.h"
#include "keldra/platform/culling/cpu/CpuCullingService.h"
#include "keldra/platform/culling/cpu/CullingGroupSupport.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Keldra::Testing
{

class ScriptedCullingService;

class ScriptedCullingGroup final : public Platform::Culling::ICullingGroup
{
public:
    using BoundingSphere = Platform::Culling::BoundingSphere;
    using StateChangedHandler = Platform::Culling::StateChangedHandler;

    ~ScriptedCullingGroup() override;
    ScriptedCullingGroup(const ScriptedCullingGroup&) = delete;
    ScriptedCullingGroup& operator=(const ScriptedCullingGroup&) = delete;

    /// Scripted mode: evaluations take states from `SetScriptedState`; entering it keeps the states
    /// of the last geometric evaluation. Leaving it goes back to the geometric states of before.
    void SetScripted(bool scripted) noexcept;
    bool Scripted() const noexcept { return m_Scripted; }
    /// The state sphere `index` reports at the next evaluations in scripted mode. Ignored outside
    /// [0, capacity).
    void SetScriptedState(int index, bool visible, int band);

    void SetBoundingSpheres(BoundingSphere* spheres, int capacity) override;
    void SetBoundingSphereCount(int count) override;
    int BoundingSphereCount() const noexcept override { return m_Geometry->BoundingSphereCount(); }
    void SetStateChangedHandler(StateChangedHandler handler) override;
    void SetTargetCamera(const Platform::Render::Camera* camera) noexcept override;
    const Platform::Render::Camera* TargetCamera() const noexcept override
    {
        return m_Geometry->TargetCamera();
    }
    void SetDistanceReferencePoint(const Platform::Render::Camera* camera) noexcept override;
    void SetDistanceReferencePoint(const glm::vec3& point) noexcept override;
    void SetBoundingDistances(std::span<const float> distances) override;
    void SetEnabled(bool enabled) noexcept override;
    bool Enabled() const noexcept override { return m_Enabled; }
    void EraseSwapBack(int index) noexcept override;
    bool IsVisible(int index) const noexcept override;
    int GetDistance(int index) const noexcept override;
    void Dispose() noexcept override;
    bool Disposed() const noexcept override { return m_Service == nullptr; }

private:
    friend class ScriptedCullingService;
    explicit ScriptedCullingGroup(ScriptedCullingService& service);
    void Evaluate();
    void EvaluateScripted();

    ScriptedCullingService* m_Service;
    // Unscripted groups are evaluated by a CPU service of their own (held by the pass while it
    // evaluates, so a handler may destroy this group).
    std::shared_ptr<Platform::Culling::CpuCullingService> m_Cpu;
    std::unique_ptr<Platform::Culling::ICullingGroup> m_Geometry;
    bool m_Enabled = true;
    bool m_Scripted = false;
    int m_Capacity = 0;
    std::vector<std::uint32_t> m_State;         // scripted mode: state words, band << 1 | visible
    std::vector<std::uint32_t> m_ScriptedState; // target words, [0, capacity)
    std::vector<Platform::Culling::CullingGroupEvent> m_Events;
    Platform::Culling::Detail::EventDelivery m_Delivery; // scripted mode's events
};

class ScriptedCullingService final : public Platform::Culling::ICullingService
{
public:
    ScriptedCullingService() = default;
    ~ScriptedCullingService() override;
    ScriptedCullingService(const ScriptedCullingService&) = delete;
    ScriptedCullingService& operator=(const ScriptedCullingService&) = delete;

    std::unique_ptr<Platform::Culling::ICullingGroup> CreateGroup() override;
    /// Every enabled group in creation order: scripted groups from their scripts, the others from
    /// their geometry (when they have a target camera and spheres).
    void EvaluateAll() override;
    int GroupCount() const noexcept override { return m_Groups.Count(); }
    void AttachToFrameLoop(const std::shared_ptr<Platform::IFrameLoop>& loop) override;
    void DetachFromFrameLoop() noexcept override;

private:
    friend class ScriptedCullingGroup;
    void Remove(ScriptedCullingGroup* group) noexcept;

    Platform::Culling::Detail::GroupList<ScriptedCullingGroup> m_Groups;
};

/// Installs a scripted culling service on `host` (replacing any) and returns it. When the host has
/// a frame loop and `evaluateEachFrame` is set, the service evaluates at the end of every frame.
std::shared_ptr<ScriptedCullingService> InstallScriptedCullingService(Platform::Host& host,
                                                                      bool evaluateEachFrame = true);

/// `group` as the scripted double's group (aborts the test when it is another implementation).
ScriptedCullingGroup& Scripted(Platform::Culling::ICullingGroup* group);

} // namespace Keldra::Testing
