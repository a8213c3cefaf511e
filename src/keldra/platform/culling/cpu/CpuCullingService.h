#pragma once
/// @file CpuCullingService.h
/// @brief The culling facility on the CPU: an 8-wide branch-free kernel (AVX2 where the processor
/// has it) computes every sphere's state word; only changed spheres take a branch to emit an event.

#include "keldra/platform/culling/CullingService.h"
#include "keldra/platform/culling/cpu/CullingGroupSupport.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Keldra::Platform::Culling
{

class CpuCullingService;

class CpuCullingGroup final : public ICullingGroup
{
public:
    ~CpuCullingGroup() override;
    CpuCullingGroup(const CpuCullingGroup&) = delete;
    CpuCullingGroup& operator=(const CpuCullingGroup&) = delete;

    void SetBoundingSpheres(BoundingSphere* spheres, int capacity) override;
    void SetBoundingSphereCount(int count) override;
    int BoundingSphereCount() const noexcept override { return m_Count; }
    void SetStateChangedHandler(StateChangedHandler handler) override;
    void SetTargetCamera(const Render::Camera* camera) noexcept override { m_TargetCamera = camera; }
    const Render::Camera* TargetCamera() const noexcept override { return m_TargetCamera; }
    void SetDistanceReferencePoint(const Render::Camera* camera) noexcept override;
    void SetDistanceReferencePoint(const glm::vec3& point) noexcept override;
    void SetBoundingDistances(std::span<const float> distances) override;
    void SetEnabled(bool enabled) noexcept override { m_Enabled = enabled; }
    bool Enabled() const noexcept override { return m_Enabled; }
    void EraseSwapBack(int index) noexcept override;
    bool IsVisible(int index) const noexcept override;
    int GetDistance(int index) const noexcept override;
    void Dispose() noexcept override;
    bool Disposed() const noexcept override { return m_Service == nullptr; }

private:
    friend class CpuCullingService;
    explicit CpuCullingGroup(CpuCullingService& service);
    void Evaluate();
    void Deliver();

    CpuCullingService* m_Service;
    BoundingSphere* m_Spheres = nullptr;
    int m_Capacity = 0;
    int m_Count = 0;
    std::vector<std::uint32_t> m_State;      // per slot, [0, capacity)
    std::vector<float> m_ThresholdsSq;       // squared, ascending as given
    std::vector<std::uint32_t> m_Changed;    // kernel output: changed indices
    std::vector<std::uint32_t> m_Previous;   // kernel output: their previous words
    std::vector<CullingGroupEvent> m_Events; // collected during a pass
    Detail::EventDelivery m_Delivery;
    const Render::Camera* m_TargetCamera = nullptr;
    const Render::Camera* m_ReferenceCamera = nullptr;
    glm::vec3 m_ReferencePoint{0.0f};
    bool m_HasReferencePoint = false;
    bool m_Enabled = true;
};

class CpuCullingService final : public ICullingService
{
public:
    CpuCullingService() = default;
    ~CpuCullingService() override;
    CpuCullingService(const CpuCullingService&) = delete;
    CpuCullingService& operator=(const CpuCullingService&) = delete;

    std::unique_ptr<ICullingGroup> CreateGroup() override;
    void EvaluateAll() override;
    int GroupCount() const noexcept override { return m_Groups.Count(); }
    void AttachToFrameLoop(const std::shared_ptr<IFrameLoop>& loop) override;
    void DetachFromFrameLoop() noexcept override;

private:
    friend class CpuCullingGroup;
    void Remove(CpuCullingGroup* group) noexcept;

    Detail::GroupList<CpuCullingGroup> m_Groups;
};

/// Installs a CPU culling service on `host` (replacing any) and returns it. When the host has a
/// frame loop and `evaluateEachFrame` is set, the service evaluates at the end of every frame.
std::shared_ptr<CpuCullingService> InstallCullingService(Host& host, bool evaluateEachFrame = true);

} // namespace Keldra::Platform::Culling
