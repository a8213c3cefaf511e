/*
 * Tracks which bounding spheres a camera sees and how far away they are, and reports changes to
 * each group's handler. EvaluateAll passes over the registered groups: each one packs its camera
 * planes and thresholds for the kernel, turns the changed slots into events and delivers them
 * before the next group runs. Each slot has one state word, holding the visible bit and, above the
 * lowest bit, the distance band. A group's m_Service pointer marks it as attached, and both
 * Dispose and the service's destructor clear it.
 */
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
    Dispose(); // a handler running now sees the destruction through m_Delivery
}

void CpuCullingGroup::Dispose() noexcept
{
    // Clearing the pointer makes a second call do nothing, and also tells a delivery in progress
    // that the group is gone.
    if (m_Service != nullptr)
    {
        m_Service->Remove(this);
        m_Service = nullptr;
    }
}

void CpuCullingGroup::SetBoundingSpheres(BoundingSphere* spheres, int capacity)
{
    m_Spheres = spheres;
    // A null array forces the capacity to 0, and with it the count, so no index passes the range
    // checks.
    m_Capacity = spheres != nullptr ? std::max(0, capacity) : 0;
    const auto size = static_cast<std::size_t>(m_Capacity);
    // Growing here keeps every evaluation allocation-free; states of [0, count) carry over.
    m_State.resize(size, 0u);
    m_Changed.resize(size);
    m_Previous.resize(size);
    if (!m_Delivery.Delivering()) // the events being handed out stay where they are
    {
        m_Events.reserve(size);
    }
    // The count only shrinks here. With count 10, a new capacity of 4 leaves 4, while a larger
    // capacity adds no spheres until SetBoundingSphereCount is called.
    m_Count = std::min(m_Count, m_Capacity);
}

void CpuCullingGroup::SetBoundingSphereCount(int count)
{
    const int clamped = std::clamp(count, 0, m_Capacity);
    if (clamped > m_Count)
    {
        // Slots past the count keep old state words. Going from 8 spheres to 5 and back to 8 must
        // clear slots 5 to 7, or they would be compared with the state of earlier spheres.
        std::fill(m_State.begin() + m_Count, m_State.begin() + clamped, 0u);
    }
    m_Count = clamped;
}

void CpuCullingGroup::SetStateChangedHandler(StateChangedHandler handler)
{
    m_Delivery.SetHandler(std::move(handler));
}

void CpuCullingGroup::SetDistanceReferencePoint(const Render::Camera* camera) noexcept
{
    // The camera and the fixed point exclude each other, so each overload resets the other source.
    // A null camera therefore leaves no reference at all. The pointer is kept and read at each
    // evaluation, so the camera must outlive its use here.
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
        // Clamping comes before squaring, since -5 would otherwise become 25. Distances 20, -5 and
        // 10 end up as 0, 100 and 400.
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
    // With count 5 and index 1, the state of slot 4 moves to slot 1 and the count becomes 4. The
    // caller's array needs the same move, or the next pass compares a sphere with another one's
    // state.
    m_State[at] = m_State[last];
    --m_Count;
}

bool CpuCullingGroup::IsVisible(int index) const noexcept
{
    return index >= 0 && index < m_Count &&
           (m_State[static_cast<std::size_t>(index)] & Detail::k_VisibleBit) != 0;
}

int CpuCullingGroup::GetDistance(int index) const noexcept
{
    if (index < 0 || index >= m_Count)
    {
        return -1;
    }
    // A state word of 5 means band 2, because the lowest bit is not part of the band.
    return static_cast<int>(m_State[static_cast<std::size_t>(index)] >> 1);
}

// Needs a target camera and a sphere array, which EvaluateAll checks first. Handlers are not
// called here, only the event list is filled.
void CpuCullingGroup::Evaluate()
{
    m_Events.clear();
    const std::array<Render::Plane, 6> planes = Render::CalculateFrustumPlanes(*m_TargetCamera);
    float packed[24];
    for (std::size_t p = 0; p < planes.size(); ++p)
    {
        // Each plane takes four consecutive floats, the normal and then the distance, so plane 2
        // starts at packed[8].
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
        // The position is read anew on each pass, so the bands follow a moving camera.
        reference = m_ReferenceCamera->position;
        hasReference = true;
    }
    in.reference[0] = reference.x;
    in.reference[1] = reference.y;
    in.reference[2] = reference.z;
    // Thresholds are passed on only when there is a point to measure from.
    if (hasReference)
    {
        in.thresholdsSq = m_ThresholdsSq.data();
        in.thresholdCount = static_cast<int>(m_ThresholdsSq.size());
    }
    // The kernel writes the new states in place. For each change, m_Changed holds the slot and
    // m_Previous, at the same position, its old state, from which the events are built.
    const int changes = Detail::EvaluateSpheres(in, m_State.data(), m_Changed.data(), m_Previous.data());
    if (m_Events.capacity() < static_cast<std::size_t>(changes))
    {
        // A capacity set while events were handed out is reserved here instead.
        m_Events.reserve(static_cast<std::size_t>(m_Capacity));
    }

    for (int c = 0; c < changes; ++c)
    {
        const auto at = static_cast<std::size_t>(c);
        m_Events.push_back(
            Detail::StateChange(static_cast<int>(m_Changed[at]), m_State[m_Changed[at]], m_Previous[at]));
    }
}

void CpuCullingGroup::Deliver()
{
    m_Delivery.Deliver(m_Events, [this] { return m_Service == nullptr; });
}

// ---- service ----

CpuCullingService::~CpuCullingService()
{
    // The attached callback holds a plain pointer to this service, so it has to go before the
    // groups and the service do.
    DetachFromFrameLoop();
    for (CpuCullingGroup* group : m_Groups.Groups())
    {
        // A group that outlives the service then skips Remove in its own Dispose, instead of
        // calling into a destroyed object.
        group->m_Service = nullptr;
    }
}

std::unique_ptr<ICullingGroup> CpuCullingService::CreateGroup()
{
    std::unique_ptr<CpuCullingGroup> group(new CpuCullingGroup(*this));
    // The list holds a plain pointer while the caller owns the group. The group's destructor takes
    // it off the list through Dispose.
    m_Groups.Add(group.get());
    return group;
}

void CpuCullingService::Remove(CpuCullingGroup* group) noexcept
{
    m_Groups.Remove(group);
}

void CpuCullingService::EvaluateAll()
{
    m_Groups.Pass(
        [](CpuCullingGroup& group)
        {
            // A skipped group keeps its states, so once it is evaluated again its spheres are
            // compared with those from before the pause.
            if (!group.m_Enabled || group.m_TargetCamera == nullptr || group.m_Spheres == nullptr)
            {
                return;
            }
            // All states of the group are updated before its handler runs, so IsVisible and
            // GetDistance called from the handler already give the new values.
            group.Evaluate();
            group.Deliver();
        });
}

void CpuCullingService::AttachToFrameLoop(const std::shared_ptr<IFrameLoop>& loop)
{
    m_Groups.AttachToFrameLoop(loop, [this] { EvaluateAll(); });
}

void CpuCullingService::DetachFromFrameLoop() noexcept
{
    m_Groups.DetachFromFrameLoop();
}

std::shared_ptr<CpuCullingService> InstallCullingService(Host& host, bool evaluateEachFrame)
{
    return Detail::Install(host, std::make_shared<CpuCullingService>(), evaluateEachFrame);
}

} // namespace Keldra::Platform::Culling
