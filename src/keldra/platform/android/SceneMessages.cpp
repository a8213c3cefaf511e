#include "keldra/platform/android/SceneMessages.h"

#include "keldra/platform/Host.h"
#include "keldra/platform/android/JavaBridge.h"
#include "keldra/platform/engine/FrameLoop.h"
#include "keldra/platform/engine/Guard.h"
#include "keldra/platform/engine/Log.h"
#include "keldra/platform/scene/Scene.h"

#include <string>

namespace Keldra::Platform
{
namespace
{

ILog* CurrentLog()
{
    Host* host = Host::TryCurrent();
    return host == nullptr ? nullptr : host->Find<ILog>();
}

void Warn(std::string_view what, std::string_view object, std::string_view method)
{
    if (ILog* log = CurrentLog())
    {
        std::string text("[SceneMessageQueue](Deliver) ");
        text.append(what).append(": ").append(object).append(".").append(method);
        log->Warning(text);
    }
}

// The delivery task captures nothing (so posting it allocates nothing): it delivers the queue of the
// Java bridge current when it runs, so a replaced or destroyed bridge is never touched. Messages of
// a bridge replaced while they waited stay in its queue.
void DeliverCurrentBridge()
{
    if (Host* host = Host::TryCurrent())
    {
        // Shared, so that a receiver replacing the bridge does not free the queue being walked.
        if (std::shared_ptr<IJavaBridge> bridge = host->Share<IJavaBridge>())
        {
            bridge->SceneMessages().DeliverPending();
        }
    }
}

// The first object active in the hierarchy with this name, roots first, depth first (as
// `IScene::Find`), walked without allocating.
SceneObject* FindActive(SceneObject& object, std::string_view name)
{
    if (!object.ActiveSelf())
    {
        return nullptr;
    }
    if (object.Name() == name)
    {
        return &object;
    }
    for (std::size_t i = 0; i < object.ChildCount(); ++i)
    {
        if (SceneObject* found = FindActive(object.Child(i), name))
        {
            return found;
        }
    }
    return nullptr;
}

SceneObject* FindActive(const IScene& scene, std::string_view name)
{
    for (std::size_t i = 0; i < scene.RootCount(); ++i)
    {
        if (SceneObject* found = FindActive(scene.Root(i), name))
        {
            return found;
        }
    }
    return nullptr;
}

} // namespace

void SceneMessageQueue::Post(std::string_view object, std::string_view method,
                             std::optional<std::string_view> text)
{
    bool postDelivery = false;
    {
        std::lock_guard lock(m_Mutex);
        if (m_PendingCount == m_Pending.size())
        {
            m_Pending.emplace_back();
        }
        Message& slot = m_Pending[m_PendingCount++];
        slot.object.assign(object);
        slot.method.assign(method);
        if (text)
        {
            if (slot.text)
            {
                slot.text->assign(*text);
            }
            else
            {
                slot.text.emplace(*text);
            }
        }
        else
        {
            slot.text.reset();
        }
        if (!m_DeliveryPosted)
        {
            m_DeliveryPosted = true;
            postDelivery = true;
        }
    }
    if (!postDelivery)
    {
        return;
    }
    Host* host = Host::TryCurrent();
    IFrameLoop* loop = host == nullptr ? nullptr : host->Find<IFrameLoop>();
    if (loop == nullptr)
    {
        std::lock_guard lock(m_Mutex);
        m_DeliveryPosted = false; // no frame loop: the messages wait for an explicit DeliverPending
        return;
    }
    loop->Post(&DeliverCurrentBridge);
}

std::size_t SceneMessageQueue::DeliverPending()
{
    if (m_InDelivery)
    {
        return 0; // a receiver asked for delivery: the outer walk delivers what is queued next time
    }
    std::size_t count = 0;
    {
        std::lock_guard lock(m_Mutex);
        m_DeliveryPosted = false;
        if (m_PendingCount == 0)
        {
            return 0;
        }
        // The live slots go to the main thread; the spare slots of the last batch take new posts.
        m_Delivering.swap(m_Pending);
        count = m_PendingCount;
        m_PendingCount = 0;
    }
    m_InDelivery = true;
    for (std::size_t i = 0; i < count; ++i)
    {
        Deliver(m_Delivering[i]);
    }
    m_InDelivery = false;
    return count;
}

bool SceneMessageQueue::SendNow(std::string_view object, std::string_view method,
                                const std::optional<std::string>& text)
{
    Message message{std::string(object), std::string(method), text};
    return Deliver(message);
}

std::size_t SceneMessageQueue::PendingCount() const
{
    std::lock_guard lock(m_Mutex);
    return m_PendingCount;
}

bool SceneMessageQueue::Deliver(const Message& message)
{
    Host* host = Host::TryCurrent();
    IScene* scene = host == nullptr ? nullptr : host->Find<IScene>();
    SceneObject* target = scene == nullptr ? nullptr : FindActive(*scene, message.object);
    if (target == nullptr)
    {
        Warn("no scene object", message.object, message.method);
        return false;
    }
    bool taken = false;
    auto offer = [&]
    {
        for (std::size_t i = 0; i < target->ComponentCount() && !taken; ++i)
        {
            if (auto* receiver = dynamic_cast<ISceneMessageReceiver*>(&target->ComponentAt(i)))
            {
                taken = receiver->ReceiveSceneMessage(message.method, message.text);
            }
        }
    };
    if (ILog* log = CurrentLog())
    {
        if (!Guarded(*log, "SceneMessageQueue.Deliver", offer))
        {
            return true; // the receiver took it and failed; the failure is logged
        }
    }
    else
    {
        try
        {
            offer();
        }
        catch (...)
        {
            return true;
        }
    }
    if (!taken)
    {
        Warn("no receiver for the method", message.object, message.method);
    }
    return taken;
}

} // namespace Keldra::Platform
