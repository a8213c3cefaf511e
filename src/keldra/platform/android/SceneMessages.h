#pragma once
/// @file SceneMessages.h
/// @brief Messages the Java side sends to named scene objects (object name, method, one text).
///
/// Java code (the publisher SDK, a native method of the JNI bridge, the simulated SDK) posts a
/// message from any thread. The queue hands it to the main thread: the first post into an empty
/// queue posts one delivery task to the current host's frame loop, and every message waiting then
/// is delivered at the start of the next frame. The target is looked up by name at delivery (the
/// first active object of that name); each of its components that is a `ISceneMessageReceiver`
/// is offered the message until one accepts it. An unknown object or method is an engine-log
/// warning and the message is dropped; an exception escaping a receiver is written to the engine
/// log and the next message is delivered as usual.
///
/// Threads: `Post` and `PendingCount` from any thread; `DeliverPending` and `SendNow` on the main
/// thread. Slots of delivered messages are kept and reused, so a steady flow allocates nothing
/// once the strings have grown to their size.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Keldra::Platform
{

class ISceneMessageReceiver
{
public:
    virtual ~ISceneMessageReceiver() = default;
    /// Handles `method` with its text (null for a Java null). False: this object has no such method.
    virtual bool ReceiveSceneMessage(std::string_view method, const std::optional<std::string>& text) = 0;
};

class SceneMessageQueue
{
public:
    struct Message
    {
        std::string object;
        std::string method;
        std::optional<std::string> text;
    };

    SceneMessageQueue() = default;
    SceneMessageQueue(const SceneMessageQueue&) = delete;
    SceneMessageQueue& operator=(const SceneMessageQueue&) = delete;

    /// Queues a message for the main thread. Any thread.
    void Post(std::string_view object, std::string_view method, std::optional<std::string_view> text);

    /// Delivers every message queued so far, in order; returns how many were taken. Messages posted
    /// while delivering wait for the next call. Main thread.
    std::size_t DeliverPending();

    /// Delivers one message at once. False when no object or method took it. Main thread.
    bool SendNow(std::string_view object, std::string_view method, const std::optional<std::string>& text);

    std::size_t PendingCount() const;

private:
    static bool Deliver(const Message& message);

    mutable std::mutex m_Mutex;
    std::vector<Message> m_Pending; // slots [0, m_PendingCount) are live; the rest keep their storage
    std::size_t m_PendingCount = 0;
    bool m_DeliveryPosted = false;
    std::vector<Message> m_Delivering; // main thread only
    bool m_InDelivery = false;         // main thread only
};

} // namespace Keldra::Platform
