#pragma once
/// @file CullingGroupSupport.h
/// @brief The parts of a culling service that do not depend on where states come from: state words
/// and their events, handing one pass's events to a group's handler, and the service's group list
/// with its pass and end-of-frame evaluation. The CPU backend is built from them, and so are test
/// doubles that take states from elsewhere.

#include "keldra/platform/culling/CullingService.h"
#include "keldra/platform/culling/cpu/CullingKernel.h"
#include "keldra/platform/engine/FrameLoop.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace Keldra::Platform::Culling::Detail
{

/// The event of sphere `index`, whose state word (`StateWord`) went from `before` to `now`.
inline CullingGroupEvent StateChange(int index, std::uint32_t now, std::uint32_t before) noexcept
{
    CullingGroupEvent e;
    e.index = index;
    e.isVisible = (now & k_VisibleBit) != 0;
    e.wasVisible = (before & k_VisibleBit) != 0;
    e.hasBecomeVisible = e.isVisible && !e.wasVisible;
    e.hasBecomeInvisible = !e.isVisible && e.wasVisible;
    e.currentDistance = static_cast<int>(now >> 1);
    e.previousDistance = static_cast<int>(before >> 1);
    return e;
}

/// A group's state-changed handler and the delivery of its events. A handler may set another
/// handler (it takes over once the pass's events are delivered), dispose the group (no more events
/// of the pass) or destroy it (the delivery touches nothing of it afterwards). A member of the
/// group, so that destroying the group is seen.
class EventDelivery
{
public:
    enum class End
    {
        Destroyed,       ///< a handler destroyed the group
        Delivered,       ///< every event delivered, or the group disposed on the way
        HandlerReplaced, ///< as Delivered, and a handler set during the pass is now the handler
    };

    EventDelivery() = default;
    EventDelivery(const EventDelivery&) = delete;
    EventDelivery& operator=(const EventDelivery&) = delete;
    ~EventDelivery()
    {
        if (m_DestroyedFlag != nullptr)
        {
            *m_DestroyedFlag = true;
        }
    }

    /// Sets the handler, or keeps it for after the pass when called during one; true when set now.
    bool SetHandler(StateChangedHandler handler)
    {
        if (m_Delivering)
        {
            m_PendingHandler = std::move(handler);
            m_HandlerPending = true;
            return false;
        }
        m_Handler = std::move(handler);
        return true;
    }

    const StateChangedHandler& Handler() const noexcept { return m_Handler; }
    /// True while a pass's events are being handed out.
    bool Delivering() const noexcept { return m_Delivering; }

    /// Hands `events` in order to the handler; `disposed()` is asked after each and ends the pass
    /// when it holds. The events are all collected before the first handler call.
    template <class Disposed> End Deliver(std::span<const CullingGroupEvent> events, Disposed&& disposed)
    {
        if (events.empty() || !m_Handler)
        {
            return End::Delivered;
        }
        bool destroyed = false;
        m_DestroyedFlag = &destroyed;
        m_Delivering = true;
        for (std::size_t i = 0; i < events.size(); ++i)
        {
            const CullingGroupEvent e = events[i];
            m_Handler(e);
            if (destroyed)
            {
                return End::Destroyed;
            }
            if (disposed())
            {
                break;
            }
        }
        m_Delivering = false;
        m_DestroyedFlag = nullptr;
        if (!m_HandlerPending)
        {
            return End::Delivered;
        }
        m_Handler = std::exchange(m_PendingHandler, nullptr);
        m_HandlerPending = false;
        return End::HandlerReplaced;
    }

private:
    StateChangedHandler m_Handler;
    StateChangedHandler m_PendingHandler;
    bool m_HandlerPending = false;
    bool m_Delivering = false;
    bool* m_DestroyedFlag = nullptr; // set while delivering
};

/// A service's groups in creation order, the pass over them and its end-of-frame evaluation.
template <class Group> class GroupList
{
public:
    GroupList() = default;
    GroupList(const GroupList&) = delete;
    GroupList& operator=(const GroupList&) = delete;
    ~GroupList() { DetachFromFrameLoop(); }

    void Add(Group* group)
    {
        m_Groups.push_back(group);
        m_Pass.reserve(m_Groups.capacity()); // a pass's snapshot never allocates
    }

    /// Takes `group` out of the list and out of a running pass.
    void Remove(Group* group) noexcept
    {
        if (const auto it = std::find(m_Groups.begin(), m_Groups.end(), group); it != m_Groups.end())
        {
            m_Groups.erase(it);
        }
        std::replace(m_Pass.begin(), m_Pass.end(), group, static_cast<Group*>(nullptr));
    }

    const std::vector<Group*>& Groups() const noexcept { return m_Groups; }
    int Count() const noexcept { return static_cast<int>(m_Groups.size()); }

    /// Calls `evaluate` on every group of the list as it stands now, in creation order, passing over
    /// groups removed meanwhile. A call from inside a pass (a handler asking for a nested
    /// evaluation) does nothing.
    template <class Evaluate> void Pass(Evaluate&& evaluate)
    {
        if (m_Evaluating)
        {
            return;
        }
        m_Evaluating = true;
        m_Pass.assign(m_Groups.begin(), m_Groups.end());
        for (std::size_t i = 0; i < m_Pass.size(); ++i)
        {
            if (Group* group = m_Pass[i]; group != nullptr)
            {
                evaluate(*group);
            }
        }
        m_Pass.clear();
        m_Evaluating = false;
    }

    /// Runs `evaluateAll` at the end of every frame of `loop` (replacing an earlier attachment).
    void AttachToFrameLoop(const std::shared_ptr<IFrameLoop>& loop, std::function<void()> evaluateAll)
    {
        DetachFromFrameLoop();
        if (!loop)
        {
            return;
        }
        m_FrameLoop = loop;
        m_FrameCallback = loop->AddFrameCallback(FramePhase::EndOfFrame, std::move(evaluateAll));
    }

    void DetachFromFrameLoop() noexcept
    {
        if (const std::shared_ptr<IFrameLoop> loop = m_FrameLoop.lock())
        {
            loop->RemoveFrameCallback(m_FrameCallback);
        }
        m_FrameLoop.reset();
    }

private:
    std::vector<Group*> m_Groups; // creation order
    std::vector<Group*> m_Pass;   // snapshot for one pass
    bool m_Evaluating = false;
    std::weak_ptr<IFrameLoop> m_FrameLoop; // may go away first (then there is nothing to detach)
    FrameCallbackId m_FrameCallback{};
};

/// Installs `service` on `host` as its culling service (replacing any). When the host has a frame
/// loop and `evaluateEachFrame` is set, the service evaluates at the end of every frame.
template <class Service>
std::shared_ptr<Service> Install(Host& host, std::shared_ptr<Service> service, bool evaluateEachFrame)
{
    if (evaluateEachFrame)
    {
        service->AttachToFrameLoop(host.Share<IFrameLoop>());
    }
    host.Set<ICullingService>(service);
    return service;
}

} // namespace Keldra::Platform::Culling::Detail
