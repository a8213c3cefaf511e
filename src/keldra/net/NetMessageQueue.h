#pragma once
/// @file NetMessageQueue.h
/// @brief Hands messages and notices from the transport's threads to the main thread.
///
/// `AddMessage` (any thread) takes a free `NetMessage` under the pool's lock, fills it without a
/// lock and appends it under the queue's lock; the two locks are never held together.
/// `ProcessMassage` (main thread) moves every queued message over under the queue's lock,
/// dispatches the oldest ones without a lock until the time slice is used up, and returns the
/// dispatched messages to the pool under the pool's lock. Steady state allocates nothing. With
/// nothing queued, `ProcessMassage` takes no lock.

#include "keldra/net/NetSocket.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace Keldra::Net
{

class NetBuffer;

/// One queued message. Owns its buffer.
struct NetMessage
{
    NetMessage* previous = nullptr; ///< the older neighbour
    NetMessage* next = nullptr;     ///< the newer neighbour
    std::int64_t socketID = 0;
    std::int32_t protocolID = 0;
    std::unique_ptr<NetBuffer> netBuffer;

    NetMessage();
    ~NetMessage();
    void Init(std::int64_t socket, std::int32_t protocol, std::unique_ptr<NetBuffer> buffer) noexcept;
    /// Clears the values (and returns an unclaimed buffer to the pool).
    void Destory() noexcept;
};

/// First-in-first-out list of messages; `m_FirstMessage` is the newest end. Owns nothing: the
/// owner deletes the nodes (`DeleteAll`).
class MessageLinkedQueue
{
public:
    MessageLinkedQueue() = default;
    MessageLinkedQueue(const MessageLinkedQueue&) = delete;
    MessageLinkedQueue& operator=(const MessageLinkedQueue&) = delete;

    bool IsEmpty() const noexcept { return m_FirstMessage == nullptr || m_LastMessage == nullptr; }
    std::int32_t Count() const noexcept { return m_Count; }

    /// Adds at the newest end; null is ignored.
    void Enqueue(NetMessage* message) noexcept;
    /// Moves all of `other`'s messages (newer ones) behind the newest end, in order, and leaves
    /// `other` empty.
    void Enqueue(MessageLinkedQueue& other) noexcept;
    /// Removes the oldest message; null when empty.
    NetMessage* Dequeue() noexcept;
    void Clear() noexcept;
    /// Deletes every node and empties the list.
    void DeleteAll() noexcept;

private:
    NetMessage* m_FirstMessage = nullptr;
    NetMessage* m_LastMessage = nullptr;
    std::int32_t m_Count = 0;
};

class NetMessageQueue
{
public:
    /// The dispatch routine; it takes the buffer (none for a notice without one).
    using Dispatch =
        std::function<void(std::int64_t socketID, std::int32_t protocolID, std::unique_ptr<NetBuffer>)>;
    /// The time slice is measured with the host's clock (`Platform::CurrentClock`).
    explicit NetMessageQueue(Dispatch dispatch);
    /// Deletes every message still queued or pooled, and their buffers.
    ~NetMessageQueue();
    NetMessageQueue(const NetMessageQueue&) = delete;
    NetMessageQueue& operator=(const NetMessageQueue&) = delete;

    /// Any thread.
    void AddMessage(std::int64_t socketID, std::int32_t protocolID, std::unique_ptr<NetBuffer> netBuffer);
    /// Any thread: appends every entry in order, taking one lock of each kind for the batch.
    /// The entries' buffers are taken.
    void AddMessages(std::span<NetMessageEntry> messages);
    /// Main thread. Dispatches the oldest messages until `NetSetting::s_MsgProcessTimeSlice`
    /// seconds have passed (one message with a slice of 0). A dispatch error is logged; that
    /// message and its buffer are deleted, not pooled, and do not count as the one message of a
    /// zero slice.
    void ProcessMassage();
    void Tick() { ProcessMassage(); }

    /// Free messages in the pool.
    std::int32_t GetMessageCacheCount() const;
    /// Messages waiting for dispatch (both queues). Main thread.
    std::int32_t PendingCount() const;

private:
    Dispatch m_Dispatch;                               // read per message by the main thread
    alignas(64) mutable std::mutex m_MessageQueueLock; // producers write it: kept off m_Dispatch's line
    MessageLinkedQueue m_MessageQueue;
    alignas(64) std::atomic<std::int32_t> m_QueuedCount{0}; // m_MessageQueue.Count(), read without the lock
    mutable std::mutex m_MessagePoolLock;
    MessageLinkedQueue m_MessagePool;
    MessageLinkedQueue m_MainThreadMessageQueue;
    MessageLinkedQueue m_MainThreadMessagePool;
};

} // namespace Keldra::Net
