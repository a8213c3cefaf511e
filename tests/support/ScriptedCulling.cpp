/*
 * Implements culling groups that switch between computed and scripted visibility. Each group owns
 * a private CPU service with one geometry group, which holds the spheres, count, cameras and
 * distances in both modes. In scripted mode an evaluation compares m_State, the last reported
 * words, with m_ScriptedState, the wanted ones, and delivers the differences as events. The
 * service keeps raw pointers to groups that callers own, so a group removes itself on disposal and
 * the service cuts the link if it dies first.
 */
#include "support/ScriptedCulling.h"

#include "keldra/platform/engine/FrameLoop.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace Keldra::Testing
{
using Platform::Culling::Detail::k_VisibleBit;
using Platform::Culling::Detail::StateWord;

// ---- group ----

ScriptedCullingGroup::ScriptedCullingGroup(ScriptedCullingService& service)
    : m_Service(&service), m_Cpu(std::make_shared<Platform::Culling::CpuCullingService>()),
      m_Geometry(m_Cpu->CreateGroup())
{
}

ScriptedCullingGroup::~ScriptedCullingGroup()
{
    Dispose(); // a handler running now sees the destruction through m_Delivery
}

void ScriptedCullingGroup::Dispose() noexcept
{
    // A null m_Service is also the disposed mark, so a second call, such as the destructor's after
    // an explicit Dispose, skips the removal.
    if (m_Service != nullptr)
    {
        m_Service->Remove(this);
        m_Service = nullptr;
    }
    m_Geometry->Dispose();
}

void ScriptedCullingGroup::SetScripted(bool scripted) noexcept
{
    if (scripted && !m_Scripted)
    {
        // m_State is not kept up to date in geometric mode, so the current results are copied in.
        // The first scripted evaluation then reports just the differences from what was last seen.
        // A slot without a script holds 0, meaning hidden in band 0.
        const int count = m_Geometry->BoundingSphereCount();
        for (int i = 0; i < count; ++i)
        {
            m_State[static_cast<std::size_t>(i)] =
                StateWord(m_Geometry->IsVisible(i), m_Geometry->GetDistance(i));
        }
    }
    m_Scripted = scripted;
}

void ScriptedCullingGroup::SetScriptedState(int index, bool visible, int band)
{
    // The limit is the capacity, not the count. A script for a slot beyond the count is accepted,
    // but SetBoundingSphereCount clears it when that slot enters.
    if (index < 0 || index >= m_Capacity)
    {
        return;
    }
    // The band sits above the visible bit: visible in band 2 is 2 << 1 | 1 = 5. Negative bands
    // become 0.
    m_ScriptedState[static_cast<std::size_t>(index)] = StateWord(visible, std::max(0, band));
}

void ScriptedCullingGroup::SetBoundingSpheres(BoundingSphere* spheres, int capacity)
{
    m_Geometry->SetBoundingSpheres(spheres, capacity);
    m_Capacity = spheres != nullptr ? std::max(0, capacity) : 0;
    // Resizing keeps the words of slots that remain within the capacity, so new sphere data does
    // not reset their states or scripts; added slots start at 0.
    m_State.resize(static_cast<std::size_t>(m_Capacity), 0u);
    m_ScriptedState.resize(static_cast<std::size_t>(m_Capacity), 0u);
}

void ScriptedCullingGroup::SetBoundingSphereCount(int count)
{
    const int before = m_Geometry->BoundingSphereCount();
    m_Geometry->SetBoundingSphereCount(count);
    // The count is read back, so the clearing follows what the geometry group holds. Going from 3
    // to 5 clears slots 3 and 4; shrinking clears nothing until the slots enter again.
    const int after = m_Geometry->BoundingSphereCount();
    if (after > before)
    {
        // A slot that enters starts fresh, script included (it belongs to the slot's new sphere).
        std::fill(m_State.begin() + before, m_State.begin() + after, 0u);
        std::fill(m_ScriptedState.begin() + before, m_ScriptedState.begin() + after, 0u);
    }
}

void ScriptedCullingGroup::SetStateChangedHandler(StateChangedHandler handler)
{
    // When SetHandler returns false the geometry group keeps its old handler for now;
    // EvaluateScripted passes the new one on once Deliver reports HandlerReplaced.
    if (m_Delivery.SetHandler(handler))
    {
        m_Geometry->SetStateChangedHandler(std::move(handler));
    }
}

void ScriptedCullingGroup::SetTargetCamera(const Platform::Render::Camera* camera) noexcept
{
    m_Geometry->SetTargetCamera(camera);
}

void ScriptedCullingGroup::SetDistanceReferencePoint(const Platform::Render::Camera* camera) noexcept
{
    m_Geometry->SetDistanceReferencePoint(camera);
}

void ScriptedCullingGroup::SetDistanceReferencePoint(const glm::vec3& point) noexcept
{
    m_Geometry->SetDistanceReferencePoint(point);
}

void ScriptedCullingGroup::SetBoundingDistances(std::span<const float> distances)
{
    m_Geometry->SetBoundingDistances(distances);
}

void ScriptedCullingGroup::SetEnabled(bool enabled) noexcept
{
    m_Enabled = enabled;
    m_Geometry->SetEnabled(enabled);
}

void ScriptedCullingGroup::EraseSwapBack(int index) noexcept
{
    const int count = m_Geometry->BoundingSphereCount();
    if (index >= 0 && index < count)
    {
        // Both words must move before the geometry group erases, because its count still locates
        // the last slot here. Erasing index 1 of 4 copies slot 3 over slot 1, the same move the
        // geometry makes with its sphere.
        const auto last = static_cast<std::size_t>(count - 1);
        const auto at = static_cast<std::size_t>(index);
        m_State[at] = m_State[last];
        m_ScriptedState[at] = m_ScriptedState[last];
    }
    m_Geometry->EraseSwapBack(index);
}

bool ScriptedCullingGroup::IsVisible(int index) const noexcept
{
    if (!m_Scripted)
    {
        return m_Geometry->IsVisible(index);
    }
    // Reads the last evaluated word, so a new script does not show until the next evaluation.
    return index >= 0 && index < BoundingSphereCount() &&
           (m_State[static_cast<std::size_t>(index)] & k_VisibleBit) != 0;
}

int ScriptedCullingGroup::GetDistance(int index) const noexcept
{
    if (!m_Scripted)
    {
        return m_Geometry->GetDistance(index);
    }
    if (index < 0 || index >= BoundingSphereCount())
    {
        return -1;
    }
    // The shift drops the visible bit: word 5 gives band 2.
    return static_cast<int>(m_State[static_cast<std::size_t>(index)] >> 1);
}

void ScriptedCullingGroup::Evaluate()
{
    if (!m_Scripted)
    {
        const std::shared_ptr<Platform::Culling::CpuCullingService> cpu =
            m_Cpu; // a handler may end this group
        // No member may be used after this call, since a handler may have destroyed the group.
        cpu->EvaluateAll();
        return;
    }
    EvaluateScripted();
}

void ScriptedCullingGroup::EvaluateScripted()
{
    m_Events.clear();
    const int count = BoundingSphereCount();
    for (int i = 0; i < count; ++i)
    {
        const auto at = static_cast<std::size_t>(i);
        const std::uint32_t before = m_State[at];
        const std::uint32_t now = m_ScriptedState[at];
        if (now == before)
        {
            continue;
        }
        // All words are updated before the first event goes out, so a handler that queries another
        // sphere already gets its new state. A change from 0 to 5 yields one event; the next
        // evaluation finds equal words and yields none.
        m_State[at] = now;
        m_Events.push_back(Platform::Culling::Detail::StateChange(i, now, before));
    }
    using End = Platform::Culling::Detail::EventDelivery::End;
    // The callback lets the delivery notice that a handler disposed the group. Members are touched
    // afterwards just for HandlerReplaced.
    if (m_Delivery.Deliver(m_Events, [this] { return m_Service == nullptr; }) == End::HandlerReplaced)
    {
        m_Geometry->SetStateChangedHandler(m_Delivery.Handler());
    }
}

// ---- service ----

ScriptedCullingService::~ScriptedCullingService()
{
    DetachFromFrameLoop();
    for (ScriptedCullingGroup* group : m_Groups.Groups())
    {
        // Clearing the pointer keeps a group that outlives the service from calling Remove on a
        // destroyed object.
        group->m_Service = nullptr;
        group->m_Geometry->Dispose();
    }
}

std::unique_ptr<Platform::Culling::ICullingGroup> ScriptedCullingService::CreateGroup()
{
    std::unique_ptr<ScriptedCullingGroup> group(new ScriptedCullingGroup(*this));
    // The list does not own the group; its entry lasts until the group's Dispose removes it.
    m_Groups.Add(group.get());
    return group;
}

void ScriptedCullingService::Remove(ScriptedCullingGroup* group) noexcept
{
    m_Groups.Remove(group);
}

void ScriptedCullingService::EvaluateAll()
{
    m_Groups.Pass(
        [](ScriptedCullingGroup& group)
        {
            // The flag is read when the pass reaches the group, so a handler can still disable one
            // that comes later.
            if (group.m_Enabled)
            {
                group.Evaluate();
            }
        });
}

void ScriptedCullingService::AttachToFrameLoop(const std::shared_ptr<Platform::IFrameLoop>& loop)
{
    m_Groups.AttachToFrameLoop(loop, [this] { EvaluateAll(); });
}

void ScriptedCullingService::DetachFromFrameLoop() noexcept
{
    m_Groups.DetachFromFrameLoop();
}

std::shared_ptr<ScriptedCullingService> InstallScriptedCullingService(Platform::Host& host,
                                                                      bool evaluateEachFrame)
{
    return Platform::Culling::Detail::Install(host, std::make_shared<ScriptedCullingService>(),
                                              evaluateEachFrame);
}

ScriptedCullingGroup& Scripted(Platform::Culling::ICullingGroup* group)
{
    auto* scripted = dynamic_cast<ScriptedCullingGroup*>(group);
    // A null group also ends here, since dynamic_cast returns null for it.
    if (scripted == nullptr)
    {
        std::fprintf(stderr, "Scripted: the culling group is not the scripted test double's\n");
        std::abort();
    }
    return *scripted;
}

} // namespace Keldra::Testing
