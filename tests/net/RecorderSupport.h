#pragma once
// The notice recorder of the transport tests: collects what a transport hands over, from any
// thread, and waits for it while pumping the main-thread callback queue.

#include "keldra/net/NetBuffer.h"
#include "keldra/net/NetCallbackQueue.h"
#include "keldra/net/NetSocket.h"
#include "support/Wait.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace Keldra::Net::Testing
{

/// One delivered notice or message.
struct Event
{
    std::int64_t socketID = 0;
    std::int32_t protocolID = 0;
    std::vector<std::uint8_t> body; ///< message body; for a disconnect notice the 4 code bytes
    bool hasBuffer = false;

    std::int32_t ErrorCode() const
    {
        return body.size() >= 4 ? static_cast<std::int32_t>((std::uint32_t(body[0]) << 24) |
                                                            (std::uint32_t(body[1]) << 16) |
                                                            (std::uint32_t(body[2]) << 8) | body[3])
                                : 0;
    }
};

/// Collects what a transport hands over, from any thread.
class Recorder
{
public:
    NetMessageCallback Callback()
    {
        return [this](std::int64_t socketID, std::int32_t protocolID, std::unique_ptr<NetBuffer> buffer)
        {
            Event e;
            e.socketID = socketID;
            e.protocolID = protocolID;
            e.hasBuffer = buffer != nullptr;
            if (buffer)
            {
                const auto body = buffer->UnreadBody();
                e.body.assign(body.begin(), body.end());
                NetBuffer::Push(std::move(buffer));
            }
            if (m_Sealed.load(std::memory_order_acquire))
            {
                m_Late.fetch_add(1, std::memory_order_acq_rel);
            }
            std::lock_guard lock(m_Lock);
            m_Events.push_back(std::move(e));
            m_Changed.notify_all();
        };
    }

    /// Waits (pumping the main-thread callback queue) until `done(events)` holds. Gives up once
    /// `quiet` passes without a new event: a stream that stops short fails within seconds, a
    /// long one that keeps arriving is not cut off.
    bool WaitFor(const std::function<bool(const std::vector<Event>&)>& done,
                 std::chrono::milliseconds quiet = Keldra::Testing::k_WaitLimit)
    {
        std::vector<Event> seen;
        Keldra::Testing::Deadline deadline(quiet);
        for (;;)
        {
            NetCallbackQueue::Instance().Tick();
            {
                // Only new events are copied: the predicate runs every few milliseconds.
                std::lock_guard lock(m_Lock);
                if (m_Events.size() < seen.size())
                {
                    seen.clear();
                }
                if (m_Events.size() > seen.size())
                {
                    seen.insert(seen.end(), m_Events.begin() + static_cast<std::ptrdiff_t>(seen.size()),
                                m_Events.end());
                    deadline = Keldra::Testing::Deadline(quiet);
                }
            }
            const bool late = deadline.Passed();
            // The predicate may call into the transport: run it without the lock.
            if (done(seen))
            {
                return true;
            }
            if (late)
            {
                return false;
            }
            std::unique_lock lock(m_Lock);
            m_Changed.wait_for(lock, std::chrono::milliseconds(2));
        }
    }

    bool WaitForCount(std::int32_t protocolID, std::size_t count,
                      std::chrono::milliseconds quiet = Keldra::Testing::k_WaitLimit)
    {
        return WaitFor([&](const std::vector<Event>& events) { return Count(events, protocolID) >= count; },
                       quiet);
    }

    static std::size_t Count(const std::vector<Event>& events, std::int32_t protocolID)
    {
        std::size_t n = 0;
        for (const Event& e : events)
        {
            n += e.protocolID == protocolID ? 1 : 0;
        }
        return n;
    }

    /// From now on every hand-over is counted as late (it came after the producer was done).
    void Seal() { m_Sealed.store(true, std::memory_order_release); }
    std::size_t LateCount() const { return m_Late.load(std::memory_order_acquire); }

    void Clear()
    {
        std::lock_guard lock(m_Lock);
        m_Events.clear();
    }

    std::vector<Event> Events()
    {
        std::lock_guard lock(m_Lock);
        return m_Events;
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::vector<Event> m_Events;
    std::atomic<bool> m_Sealed{false};
    std::atomic<std::size_t> m_Late{0};
};

} // namespace Keldra::Net::Testing
