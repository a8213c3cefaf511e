/*
 * Keeps a growing array of bounding spheres and lends its storage to a culling-service group, so
 * each change of storage or count is passed on to that group. Both constructors go through Create,
 * which obtains the service group, and Configure, which sets camera and distance bands and enables
 * it; Reuse runs Configure again after Park. State changes come back through one handler that adds
 * the id and calls the owner's callback. Without a service the sphere bookkeeping still works and
 * the service calls are skipped.
 */
#include "keldra/rendering/instancing/GPUInstancingCullingGroup.h"

#include "keldra/platform/Host.h"
#include "keldra/rendering/instancing/InstancingLog.h"

#include <utility>

namespace Keldra::Rendering
{

GPUInstancingCullingGroup::GPUInstancingCullingGroup(const Platform::Render::Camera* targetCamera,
                                                     CullingStateChangedCallback callback,
                                                     std::span<const float> lodDistance, int id)
    : m_ID(id), m_LODDistance(lodDistance.begin(), lodDistance.end())
{
    // The array must have its size before Create, which registers its address and capacity.
    m_BoundingSpheres.resize(k_DefaultCapacity);
    Create(targetCamera);
    // Set only after Create, so the handler's check for an empty callback drops an event that
    // arrives during setup.
    m_Callback = std::move(callback);
}

GPUInstancingCullingGroup::GPUInstancingCullingGroup(const Platform::Render::Camera* targetCamera,
                                                     CullingStateChangedCallback callback,
                                                     std::vector<BoundingSphere> boundingSpheres,
                                                     std::span<const float> lodDistance, int id)
    : m_ID(id), m_BoundingSpheres(std::move(boundingSpheres)),
      m_UsedBoundingSphereCount(static_cast<int>(m_BoundingSpheres.size())),
      m_LODDistance(lodDistance.begin(), lodDistance.end())
{
    Create(targetCamera);
    m_Callback = std::move(callback);
}

GPUInstancingCullingGroup::~GPUInstancingCullingGroup()
{
    Dispose();
}

void GPUInstancingCullingGroup::Create(const Platform::Render::Camera* targetCamera)
{
    if (Platform::Host* host = Platform::Host::TryCurrent())
    {
        m_Service = host->Share<Platform::Culling::ICullingService>();
    }
    if (m_Service != nullptr)
    {
        m_CullingGroup = m_Service->CreateGroup();
        m_CullingGroup->SetBoundingSpheres(m_BoundingSpheres.data(), Capacity());
        m_CullingGroup->SetBoundingSphereCount(m_UsedBoundingSphereCount);
        // The handler captures this, so the object must stay at its address while the group
        // exists. It reads the id at delivery, so after Reuse events carry the new one.
        m_CullingGroup->SetStateChangedHandler(
            [this](const CullingGroupEvent& event)
            {
                if (m_Callback && !m_Parked) // the rest of a pass parked during its delivery
                {
                    m_Callback(m_ID, event);
                }
            });
    }
    Configure(targetCamera);
}

void GPUInstancingCullingGroup::Configure(const Platform::Render::Camera* targetCamera)
{
    if (m_CullingGroup != nullptr)
    {
        m_CullingGroup->SetTargetCamera(targetCamera);
        m_CullingGroup->SetDistanceReferencePoint(targetCamera);
        // Empty clears thresholds a reused group had (none is what a new group starts with).
        m_CullingGroup->SetBoundingDistances(m_LODDistance);
        m_CullingGroup->SetEnabled(true);
    }
    // Set even without a service, where SetEnabled returns early and only Park clears the flag
    // again.
    m_Enabled = true;
}

void GPUInstancingCullingGroup::Park()
{
    m_UsedBoundingSphereCount = 0;
    // Raised before the service calls below, so an event they might cause is already dropped. The
    // callback itself is kept for Reuse.
    m_Parked = true;
    if (m_CullingGroup != nullptr)
    {
        m_CullingGroup->SetBoundingSphereCount(0);
        m_CullingGroup->SetEnabled(false);
        m_CullingGroup->SetTargetCamera(nullptr);
        m_CullingGroup->SetDistanceReferencePoint(nullptr);
    }
    m_Enabled = false;
}

void GPUInstancingCullingGroup::Reuse(const Platform::Render::Camera* targetCamera,
                                      std::span<const float> lodDistance, int id)
{
    m_ID = id;
    m_Parked = false;
    // Assigning into the existing vector keeps its capacity, so thresholds of no greater number
    // need no allocation.
    m_LODDistance.assign(lodDistance.begin(), lodDistance.end());
    m_UsedBoundingSphereCount = 0;
    if (m_CullingGroup != nullptr)
    {
        m_CullingGroup->SetBoundingSphereCount(0); // every slot that enters again starts fresh
    }
    Configure(targetCamera);
}

std::span<BoundingSphere> GPUInstancingCullingGroup::ResizeBoundingSpheres(int count)
{
    count = count > 0 ? count : 0;
    if (count > Capacity())
    {
        // Grows to exactly the requested count, without doubling: capacity 128 and count 200 give
        // 200, and the next AddBoundingSphere makes it 400. Resizing may move the storage, so the
        // service gets the new address before the larger count.
        m_BoundingSpheres.resize(static_cast<std::size_t>(count));
        if (m_CullingGroup != nullptr)
        {
            m_CullingGroup->SetBoundingSpheres(m_BoundingSpheres.data(), count);
        }
    }
    m_UsedBoundingSphereCount = count;
    if (m_CullingGroup != nullptr)
    {
        m_CullingGroup->SetBoundingSphereCount(count);
    }
    // The slots may still hold spheres from earlier use, so the caller has to fill in each one.
    // The span is valid only until the array grows again.
    return {m_BoundingSpheres.data(), static_cast<std::size_t>(count)};
}

void GPUInstancingCullingGroup::SetEnabled(bool enabled)
{
    if (m_CullingGroup == nullptr || enabled == m_Enabled)
    {
        return;
    }
    m_Enabled = enabled;
    m_CullingGroup->SetEnabled(enabled);
}

int GPUInstancingCullingGroup::AddBoundingSphere(const glm::vec3& position, float radius)
{
    if (m_UsedBoundingSphereCount >= Capacity())
    {
        // A given array of length 0 grows to the default capacity instead of staying empty.
        const int capacity = Capacity() == 0 ? k_DefaultCapacity : Capacity() * 2;
        m_BoundingSpheres.resize(static_cast<std::size_t>(capacity));
        if (m_CullingGroup != nullptr)
        {
            m_CullingGroup->SetBoundingSpheres(m_BoundingSpheres.data(), capacity);
        }
    }
    // The sphere is stored before the count includes its slot. The returned index holds until an
    // EraseSwapBack moves that sphere.
    m_BoundingSpheres[static_cast<std::size_t>(m_UsedBoundingSphereCount)] = BoundingSphere{position, radius};
    ++m_UsedBoundingSphereCount;
    if (m_CullingGroup != nullptr)
    {
        m_CullingGroup->SetBoundingSphereCount(m_UsedBoundingSphereCount);
    }
    return m_UsedBoundingSphereCount - 1;
}

void GPUInstancingCullingGroup::LogInvalidUpdateIndex(int index) const
{
    Detail::LogError("[GPUInstancingCullingGroup](UpdateBoundingSphereInternal)Invalid index:[{0}][{1}]",
                     index, m_UsedBoundingSphereCount);
}

void GPUInstancingCullingGroup::EraseSwapBack(int index)
{
    if (index < 0 || index >= m_UsedBoundingSphereCount)
    {
        Detail::LogError("[GPUInstancingCullingGroup](EraseSwapBackInternal)Invalid index:[{0}][{1}]", index,
                         m_UsedBoundingSphereCount);
        return;
    }
    if (m_CullingGroup != nullptr)
    {
        // The service moves its own state for the last sphere, and the lines below make the same
        // move in the array. With 5 spheres, erasing index 1 puts sphere 4 into slot 1 and leaves
        // 4; erasing the last index merely copies it onto itself.
        m_CullingGroup->EraseSwapBack(index);
    }
    --m_UsedBoundingSphereCount;
    m_BoundingSpheres[static_cast<std::size_t>(index)] =
        m_BoundingSpheres[static_cast<std::size_t>(m_UsedBoundingSphereCount)];
}

bool GPUInstancingCullingGroup::IsVisible(int index) const
{
    if (index < 0 || index >= m_UsedBoundingSphereCount)
    {
        Detail::LogError("[GPUInstancingCullingGroup](IsVisible)Invalid index:[{0}][{1}]", index,
                         m_UsedBoundingSphereCount);
        return false;
    }
    return m_CullingGroup != nullptr && m_CullingGroup->IsVisible(index);
}

int GPUInstancingCullingGroup::GetDistance(int index) const
{
    if (index < 0 || index >= m_UsedBoundingSphereCount)
    {
        Detail::LogError("[GPUInstancingCullingGroup](GetDistance)Invalid index:[{0}][{1}]", index,
                         m_UsedBoundingSphereCount);
        return -1;
    }
    // Without a service the answer is band 0, which callers can tell apart from the -1 of an
    // invalid index.
    return m_CullingGroup != nullptr ? m_CullingGroup->GetDistance(index) : 0;
}

void GPUInstancingCullingGroup::RefreshTargetCamera(const Platform::Render::Camera* camera)
{
    // The camera is not remembered here, so without a service group the call has no effect.
    if (m_CullingGroup != nullptr)
    {
        m_CullingGroup->SetTargetCamera(camera);
        m_CullingGroup->SetDistanceReferencePoint(camera);
    }
}

void GPUInstancingCullingGroup::Dispose()
{
    // The group goes before the service that created it, the same order in which the members would
    // be destroyed. The spheres stay, and later calls find a null group and skip the service.
    m_CullingGroup.reset();
    m_Service.reset();
}

} // namespace Keldra::Rendering
