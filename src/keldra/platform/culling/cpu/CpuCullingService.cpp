#include "keldra/platform/culling/cpu/CpuCullingService.h"

#include "keldra/platform/culling/cpu/CullingKernel.h"
#include "keldra/platform/engine/FrameLoop.h"
#include "keldra/platform/render/Camera.h"

#include <algorithm>
#include <array>

namespace Keldra::Platform::Culling
{

// ---- group ----

CpuCullingGroup::CpuCullingGroup(CpuCullingService& service) : m_Service(&service) {}

CpuCullingGroup::~CpuCullingGroup()
{
    if (m_DestroyedFlag != nullptr)
    {
        *m_DestroyedFlag = true;
    }
    Dispose();
}

void CpuCullingGroup::Dispose() noexcept
{
    if (m_Service != nullptr)
    {
        m_Service->Remove(this);
        m_Service = nullptr;
    }
}

void CpuCullingGroup::SetBoundingSpheres(BoundingSphere* spheres, int capacity)
{
    m_Spheres = spheres;
    m_Capacity = spheres != nullptr ? std::max(0, capacity) : 0;
    const auto size = static_cast<std::size_t>(m_Capacity);
    // Growing here keeps every evaluation allocation-free; states of [0, count) carry over.
    m_State.resize(size, 0u);
    m_Changed.resize(size);
    m_Previous.resize(size);
    m_Count = std::min(m_Count, m_Capacity);
}

void CpuCullingGroup::SetBoundingSphereCount(int count)
{
    const int clamped = std::clamp(count, 0, m_Capacity);
    if (clamped > m_Count)
    {
        std::fill(m_State.begin() + m_Count, m_State.begin() + clamped, 0u);
    }
    m_Count = clamped;
}

void CpuCullingGroup::SetStateChangedHandler(StateChangedHandler handler)
{
    if (m_Delivering)
    {
        m_PendingHandler = std::move(handler);
        m_HandlerPending = true;
        return;
    }
    m_Handler = std::move(handler);
}

void CpuCullingGroup::SetDistanceReferencePoint(const Render::Camera* camera) noexcept
{
    m_ReferenceCamera = camera;
    m_HasReferencePoint = false;
}

void CpuCullingGroup::SetDistanceReferencePoint(const glm::vec3& point) noexcept
{
    m_ReferenceCamera = nullptr;
    m_ReferencePoint = point;
    m_HasReferencePoint = true;
}

void CpuCullingGroup::SetBoundingDistances(std::span<const float> distances)
{
    m_ThresholdsSq.clear();
    for (float d : distances)
    {
        const float clamped = d > 0.0f ? d : 0.0f; // also maps NaN to 0
        m_ThresholdsSq.push_back(clamped * clamped);
    }
    // Kept ascending, so that a band number k always means "beyond the k nearest thresholds".
    std::sort(m_ThresholdsSq.begin(), m_ThresholdsSq.end());
}

void CpuCullingGroup::EraseSwapBack(int index) noexcept
{
    if (index < 0 || index >= m_Count)
    {
        return;
    }
    const auto last = static_cast<std::size_t>(m_Count - 1);
    const auto at = static_cast<std::size_t>(index);
    m_State[at] = m_State[last];
    --m_Count;
}

bool CpuCullingGroup::IsVisible(int index) const noexcept
{
    return index >= 0 && index < m_Count && (m_State[static_cast<std::size_t>(index)] & k_VisibleBit) != 0;
}

int CpuCullingGroup::GetDistance(int index) const noexcept
{
    if (index < 0 || index >= m_Count)
    {
        return -1;
    }
    return static_cast<int>(m_State[static_cast<std::size_t>(index)] >> 1);
}

void CpuCullingGroup::Evaluate()
{
    m_Events.clear();
    const std::array<Render::Plane, 6> planes = Render::CalculateFrustumPlanes(*m_TargetCamera);
    float packed[24];
    for (std::size_t p = 0; p < planes.size(); ++p)
    {
        packed[p * 4 + 0] = planes[p].normal.x;
        packed[p * 4 + 1] = planes[p].normal.y;
        packed[p * 4 + 2] = planes[p].normal.z;
        packed[p * 4 + 3] = planes[p].distance;
    }
    Detail::KernelInput in;
    in.spheres = m_Spheres;
    in.count = m_Count;
    in.planes = packed;
    glm::vec3 reference = m_ReferencePoint;
    bool hasReference = m_HasReferencePoint;
    if (m_ReferenceCamera != nullptr)
    {
        reference = m_ReferenceCamera->position;
        hasReference = true;
    }
    in.reference[0] = reference.x;
    in.reference[1] = reference.y;
    in.reference[2] = reference.z;
    if (hasReference)
    {
        in.thresholdsSq = m_ThresholdsSq.data();
        in.thresholdCount = static_cast<int>(m_ThresholdsSq.size());
    }
    const int changes = Detail::EvaluateSpheres(in, m_State.data(), m_Changed.data(), m_Previous.data());

    for (int c = 0; c < changes; ++c)
    {
        const auto at = static_cast<std::size_t>(c);
        const std::uint32_t now = m_State[m_Changed[at]];
        const std::uint32_t before = m_Previous[at];
        CullingGroupEvent& e = m_Events.emplace_back();
        e.index = static_cast<int>(m_Changed[at]);
        e.isVisible = (now & k_VisibleBit) != 0;
        e.wasVisible = (before & k_VisibleBit) != 0;
        e.hasBecomeVisible = e.isVisible && !e.wasVisible;
        e.hasBecomeInvisible = !e.isVisible && e.wasVisible;
        e.currentDistance = static_cast<int>(now >> 1);
        e.previousDistance = static_cast<int>(before >> 1);
    }
}

void CpuCullingGroup::Deliver()
{
    if (m_Events.empty() || !m_Handler)
    {
        return;
    }
    bool destroyed = false;
    m_DestroyedFlag = &destroyed;
    m_Delivering = true;
    // By index: the events were all collected before the first handler call.
    for (std::size_t i = 0; i < m_Events.size(); ++i)
    {
        const CullingGroupEvent e = m_Events[i];
        m_Handler(e);
        if (destroyed)
        {
            return; // the handler destroyed this group
        }
        if (m_Service == nullptr)
        {
            break; // disposed by the handler: no more events
        }
    }
    m_Delivering = false;
    m_DestroyedFlag = nullptr;
    if (m_HandlerPending)
    {
        m_Handler = std::move(m_PendingHandler);
        m_PendingHandler = nullptr;
        m_HandlerPending = false;
    }
}

// ---- service ----

CpuCullingService::~CpuCullingService()
{
    DetachFromFrameLoop();
    for (CpuCullingGroup* group : m_Groups)
    {
        group->m_Service = nullptr;
    }
}

std::unique_ptr<ICullingGroup> CpuCullingService::CreateGroup()
{
    std::unique_ptr<CpuCullingGroup> group(new CpuCullingGroup(*this));
    m_Groups.push_back(group.get());
    return group;
}

void CpuCullingService::Remove(CpuCullingGroup* group) noexcept
{
    if (const auto it = std::find(m_Groups.begin(), m_Groups.end(), group); it != m_Groups.end())
    {
        m_Groups.erase(it);
    }
    std::replace(m_Pass.begin(), m_Pass.end(), group, static_cast<CpuCullingGroup*>(nullptr));
}

void CpuCullingService::EvaluateAll()
{
    if (m_Evaluating)
    {
        return; // a handler asked for a nested evaluation
    }
    m_Evaluating = true;
    m_Pass.assign(m_Groups.begin(), m_Groups.end());
    for (std::size_t i = 0; i < m_Pass.size(); ++i)
    {
        CpuCullingGroup* group = m_Pass[i];
        if (group == nullptr || !group->m_Enabled)
        {
            continue;
        }
        if (group->m_TargetCamera == nullptr || group->m_Spheres == nullptr)
        {
            continue;
        }
        group->Evaluate();
        group->Deliver();
    }
    m_Pass.clear();
    m_Evaluating = false;
}

void CpuCullingService::AttachToFrameLoop(const std::shared_ptr<IFrameLoop>& loop)
{
    DetachFromFrameLoop();
    if (!loop)
    {
        return;
    }
    m_FrameLoop = loop;
    m_FrameCallback = loop->AddFrameCallback(FramePhase::EndOfFrame, [this] { EvaluateAll(); });
}

void CpuCullingService::DetachFromFrameLoop() noexcept
{
    if (const std::shared_ptr<IFrameLoop> loop = m_FrameLoop.lock())
    {
        loop->RemoveFrameCallback(m_FrameCallback);
    }
    m_FrameLoop.reset();
}

std::shared_ptr<CpuCullingService> InstallCullingService(Host& host, bool evaluateEachFrame)
{
    auto service = std::make_shared<CpuCullingService>();
    if (evaluateEachFrame)
    {
        service->AttachToFrameLoop(host.Share<IFrameLoop>());
    }
    host.Set<ICullingService>(service);
    return service;
}

} // namespace Keldra::Platform::Culling
