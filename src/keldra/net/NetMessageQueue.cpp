/*
 * Moves messages from producer threads to the thread that runs ProcessMassage by relinking list
 * nodes rather than copying them. A node travels from the shared pool into a local batch, on to
 * the shared queue, then to the main thread's own queue, and after dispatch back through the main
 * thread's pool to the shared one. The two main-thread lists have no lock, so only that thread may
 * touch them. m_QueuedCount mirrors the shared queue's length and is written under that queue's
 * lock.
 */
#include "keldra/net/NetMessageQueue.h"

#include "keldra/core/Logger.h"
#include "keldra/net/NetBuffer.h"
#include "keldra/net/NetSetting.h"
#include "keldra/platform/clock/Clock.h"

#include <exception>
#include <string>

namespace Keldra::Net
{

using Core::AOT::Logger;

NetMessage::NetMessage() = default;
NetMessage::~NetMessage() = default;

void NetMessage::Init(std::int64_t socket, std::int32_t protocol, std::unique_ptr<NetBuffer> buffer) noexcept
{
    socketID = socket;
    protocolID = protocol;
    netBuffer = std::move(buffer);
}

void NetMessage::Destory() noexcept
{
    socketID = 0;
    protocolID = 0;
    // ProcessMassage moves the buffer into the dispatch call, so after it one is left here only
    // when m_Dispatch is empty.
    if (netBuffer)
    {
        NetBuffer::Push(std::move(netBuffer));
    }
}

void MessageLinkedQueue::Enqueue(NetMessage* message) noexcept
{
    if (message == nullptr)
    {
        return;
    }
    // Both links are overwritten, so the node must not be in another list at this point.
    message->next = nullptr;
    message->previous = m_FirstMessage;
    if (m_FirstMessage != nullptr)
    {
        m_FirstMessage->next = message;
    }
    m_FirstMessage = message;
    if (m_LastMessage == nullptr)
    {
        m_LastMessage = message;
    }
    ++m_Count;
}

// Splices in constant time, whatever the lengths. With 1, 2 here and 3, 4 in other, node 2 gets
// next = 3, node 3 gets previous = 2, m_FirstMessage becomes 4 and the count 4.
void MessageLinkedQueue::Enqueue(MessageLinkedQueue& other) noexcept
{
    if (&other == this || other.IsEmpty())
    {
        return;
    }
    if (IsEmpty())
    {
        m_FirstMessage = other.m_FirstMessage;
        m_LastMessage = other.m_LastMessage;
    }
    else
    {
        m_FirstMessage->next = other.m_LastMessage;
        other.m_LastMessage->previous = m_FirstMessage;
        m_FirstMessage = other.m_FirstMessage;
    }
    m_Count += other.m_Count;
    // The nodes now belong to this list. Clear only forgets them; deleting them here would destroy
    // messages just taken over.
    other.Clear();
}

NetMessage* MessageLinkedQueue::Dequeue() noexcept
{
    if (IsEmpty())
    {
        return nullptr;
    }
    NetMessage* oldest = m_LastMessage;
    m_LastMessage = oldest->next;
    if (m_LastMessage != nullptr)
    {
        m_LastMessage->previous = nullptr;
    }
    else
    {
        // The last node has left, so both ends must be null again, or the next Enqueue would link
        // to a node that is gone.
        m_FirstMessage = nullptr;
    }
    oldest->next = nullptr;
    oldest->previous = nullptr;
    --m_Count;
    return oldest;
}

// Frees nothing: nodes that no other list has taken over by now are leaked.
void MessageLinkedQueue::Clear() noexcept
{
    m_FirstMessage = nullptr;
    m_LastMessage = nullptr;
    m_Count = 0;
}

void MessageLinkedQueue::DeleteAll() noexcept
{
    while (NetMessage* message = Dequeue())
    {
        delete message;
    }
    Clear();
}

NetMessageQueue::NetMessageQueue(Dispatch dispatch) : m_Dispatch(std::move(dispatch)) {}

// Each shared list is emptied under its own lock, one after the other. The main-thread lists are
// emptied without one, so no ProcessMassage may still be running.
NetMessageQueue::~NetMessageQueue()
{
    {
        std::lock_guard lock(m_MessageQueueLock);
        m_MessageQueue.DeleteAll();
    }
    {
        std::lock_guard lock(m_MessagePoolLock);
        m_MessagePool.DeleteAll();
    }
    m_MainThreadMessageQueue.DeleteAll();
    m_MainThreadMessagePool.DeleteAll();
}

void NetMessageQueue::AddMessage(std::int64_t socketID, std::int32_t protocolID,
                                 std::unique_ptr<NetBuffer> netBuffer)
{
    // A local entry is enough, because AddMessages moves the buffer out before it returns.
    NetMessageEntry entry{socketID, protocolID, std::move(netBuffer)};
    AddMessages(std::span<NetMessageEntry>(&entry, 1));
}

void NetMessageQueue::AddMessages(std::span<NetMessageEntry> messages)
{
    if (messages.empty())
    {
        return;
    }
    MessageLinkedQueue batch;
    {
        std::lock_guard lock(m_MessagePoolLock);
        for (NetMessageEntry& entry : messages)
        {
            NetMessage* message = m_MessagePool.Dequeue();
            if (message == nullptr)
            {
                break;
            }
            message->Init(entry.socketID, entry.protocolID, std::move(entry.buffer));
            batch.Enqueue(message);
        }
    }
    // batch.Count() is the number of entries served from the pool. With 5 entries and 3 free
    // nodes, entries 0 to 2 are already filled, and i starts at 3 to allocate for 3 and 4, outside
    // both locks.
    for (std::size_t i = static_cast<std::size_t>(batch.Count()); i < messages.size(); ++i)
    {
        auto* message = new NetMessage();
        message->Init(messages[i].socketID, messages[i].protocolID, std::move(messages[i].buffer));
        batch.Enqueue(message);
    }
    std::lock_guard lock(m_MessageQueueLock);
    m_MessageQueue.Enqueue(batch);
    m_QueuedCount.store(m_MessageQueue.Count(), std::memory_order_release);
}

void NetMessageQueue::ProcessMassage()
{
    // The count only decides whether the lock is worth taking; a message queued just after this
    // read is picked up by the next call.
    if (m_QueuedCount.load(std::memory_order_acquire) > 0)
    {
        std::lock_guard lock(m_MessageQueueLock);
        // Messages left from an earlier slice are older and stay in front, so the order of arrival
        // holds.
        m_MainThreadMessageQueue.Enqueue(m_MessageQueue);
        m_QueuedCount.store(0, std::memory_order_release);
    }
    if (m_MainThreadMessageQueue.IsEmpty())
    {
        return; // the main pool is empty too: it is handed back at the end of every call
    }
    const double slice = static_cast<double>(NetSetting::s_MsgProcessTimeSlice);
    // A slice of zero or less always ends after one message: no clock reading is needed.
    const bool timed = slice > 0.0;
    const Platform::IClock& clock = Platform::CurrentClock();
    const double t0 = timed ? clock.SteadySeconds() : 0.0;
    // The clock is read after a message, so at least one is handled and a slow one can overrun the
    // slice. With a slice of 0.005 and 0.002 per message, the third ends at 0.006 and stops the
    // loop; the rest wait in m_MainThreadMessageQueue.
    while (NetMessage* message = m_MainThreadMessageQueue.Dequeue())
    {
        bool failed = false;
        try
        {
            if (m_Dispatch)
            {
                // No lock is held here, so the handler may add messages itself; they land in the
                // shared queue and wait for the next call.
                m_Dispatch(message->socketID, message->protocolID, std::move(message->netBuffer));
            }
        }
        catch (const std::exception& e)
        {
            failed = true;
            Logger::LogError(std::string("[NetMessageQueue](ProcessMassage)Dispatch Error:") + e.what());
        }
        catch (...)
        {
            failed = true;
            Logger::LogError("[NetMessageQueue](ProcessMassage)Dispatch Error: unknown exception");
        }
        if (failed)
        {
            message->netBuffer.reset();
            delete message;
            // A dropped message is not the one message a zero slice allows.
            if (timed && clock.SteadySeconds() - t0 >= slice)
            {
                break;
            }
            continue;
        }
        message->Destory();
        m_MainThreadMessagePool.Enqueue(message);
        if (!timed || clock.SteadySeconds() - t0 >= slice)
        {
            break;
        }
    }
    // Empty when each dispatch of this call failed, and then the pool lock is not needed.
    if (!m_MainThreadMessagePool.IsEmpty())
    {
        std::lock_guard lock(m_MessagePoolLock);
        m_MessagePool.Enqueue(m_MainThreadMessagePool);
    }
}

std::int32_t NetMessageQueue::GetMessageCacheCount() const
{
    std::lock_guard lock(m_MessagePoolLock);
    return m_MessagePool.Count();
}

std::int32_t NetMessageQueue::PendingCount() const
{
    std::lock_guard lock(m_MessageQueueLock);
    // The second count is changed without a lock by the main thread, which is why only that thread
    // may call this.
    return m_MessageQueue.Count() + m_MainThreadMessageQueue.Count();
}

} // namespace Keldra::Net
