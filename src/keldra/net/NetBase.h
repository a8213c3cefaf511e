#pragma once
/// @file NetBase.h
/// @brief The transport interface the manager uses, and the base that owns the network thread.
///
/// Life cycle: construct, set the callbacks, then `Start()` the network thread. `Destroy()`
/// closes every connection, stops the thread and returns only once no tick runs any more. A
/// derived transport calls `Destroy()` in its own destructor, before its members go.
///
/// Threads: the network thread runs `SendPing`, `ProcessorSend`, `ProcessorReceive` and `Tick`
/// once per tick, in that order; each step's errors are caught and logged. The callbacks are set
/// before `Start()`.

#include "keldra/net/NetSocket.h"
#include "keldra/platform/clock/Clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace Keldra::Net
{

class NetBuffer;

using NetConnectedCallback = std::function<void(std::int64_t socketID)>;
using NetSocketErrorCallback = std::function<void(std::int64_t socketID, std::int32_t errorCode)>;
using NetPingCallback = std::function<void()>;

/// What the manager needs of a transport.
class INetBase
{
public:
    virtual ~INetBase() = default;

    virtual const NetConnectedCallback& GetOnConnectedCallback() const = 0;
    virtual void SetOnConnectedCallback(NetConnectedCallback callback) = 0;
    virtual const NetMessageCallback& GetOnDispatchCallback() const = 0;
    virtual void SetOnDispatchCallback(NetMessageCallback callback) = 0;
    virtual const NetSocketErrorCallback& GetOnDisconnectCallback() const = 0;
    virtual void SetOnDisconnectCallback(NetSocketErrorCallback callback) = 0;
    virtual const NetSocketErrorCallback& GetOnErrorCallback() const = 0;
    virtual void SetOnErrorCallback(NetSocketErrorCallback callback) = 0;

    /// Opens a connection; returns its socket id.
    virtual std::int64_t ConnectServer(const std::string& ip, std::int32_t port) = 0;
    virtual std::int64_t ConnectServer(const std::string& url) = 0;
    virtual std::int32_t Send(NetBuffer& buffer, std::int64_t socketID) = 0;
    virtual std::int32_t Broadcast(NetBuffer& buffer, std::int64_t unIncludeSocketID) = 0;
    virtual void Close(std::int64_t socketID) = 0;
    virtual void CloseAll() = 0;
    virtual void Destroy() = 0;
};

/// Tick timing of the network thread: `interval` ms per tick, never re-based, so a thread that
/// fell behind runs ticks back to back until it has caught up. Times are the clock's steady time
/// (`IClock::Steady`).
class NetTickSchedule
{
public:
    using TimePoint = std::chrono::nanoseconds;

    /// 1000 / fps by integer division; 0 when fps is 0 or less.
    static std::int32_t IntervalFor(std::int32_t fps) noexcept { return fps > 0 ? 1000 / fps : 0; }

    NetTickSchedule(std::int32_t intervalMs, TimePoint start) noexcept : m_Interval(intervalMs), m_Next(start)
    {
    }

    /// After a tick: moves the next tick time on by one interval and returns how long to sleep
    /// from `now` (whole milliseconds, truncated; zero when the next tick is due).
    std::chrono::milliseconds Advance(TimePoint now) noexcept
    {
        m_Next += std::chrono::milliseconds(m_Interval);
        if (m_Next > now)
        {
            return std::chrono::duration_cast<std::chrono::milliseconds>(m_Next - now);
        }
        return std::chrono::milliseconds(0);
    }
    /// How long a sleep from `now` may last: up to the next tick, and at most one interval plus
    /// the millisecond `Advance` truncates away. A real clock never reaches that bound (a tick
    /// starts at most 1 ms early); a clock that stands still, such as a test's manual clock, is
    /// held to it and so keeps ticking at about the real rate.
    std::chrono::nanoseconds SleepFrom(TimePoint now) const noexcept
    {
        const std::chrono::nanoseconds left = m_Next > now ? m_Next - now : std::chrono::nanoseconds(0);
        return std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(m_Interval + 1));
    }
    TimePoint Next() const noexcept { return m_Next; }
    std::int32_t Interval() const noexcept { return m_Interval; }

private:
    std::int32_t m_Interval;
    TimePoint m_Next;
};

class NetBase : public INetBase
{
public:
    NetBase();
    ~NetBase() override;
    NetBase(const NetBase&) = delete;
    NetBase& operator=(const NetBase&) = delete;

    /// Starts the network thread (once); it paces its ticks with the host's clock, taken here.
    /// Main thread, after construction.
    void Start();
    bool IsStarted() const noexcept { return m_Started.load(std::memory_order_acquire); }
    /// Ticks run so far (statistics and tests).
    std::uint64_t TickCount() const noexcept { return m_TickCount.load(std::memory_order_acquire); }
    std::int32_t ThreadFrameInterval() const noexcept { return m_ThreadFrameInterval; }

    const NetConnectedCallback& GetOnConnectedCallback() const override { return m_OnConnectedCallback; }
    void SetOnConnectedCallback(NetConnectedCallback callback) override { m_OnConnectedCallback = std::move(callback); }
    const NetMessageCallback& GetOnDispatchCallback() const override { return m_OnDispatchCallback; }
    void SetOnDispatchCallback(NetMessageCallback callback) override { m_OnDispatchCallback = std::move(callback); }
    const NetSocketErrorCallback& GetOnDisconnectCallback() const override { return m_OnDisconnectCallback; }
    void SetOnDisconnectCallback(NetSocketErrorCallback callback) override
    {
        m_OnDisconnectCallback = std::move(callback);
    }
    const NetSocketErrorCallback& GetOnErrorCallback() const override { return m_OnErrorCallback; }
    void SetOnErrorCallback(NetSocketErrorCallback callback) override { m_OnErrorCallback = std::move(callback); }
    /// Set by the manager to its message queue; every transport delivers through it.
    virtual const NetMessageCallback& GetOnAddMessageCallBack() const { return m_OnAddMessageCallBack; }
    virtual void SetOnAddMessageCallBack(NetMessageCallback callback) { m_OnAddMessageCallBack = std::move(callback); }
    /// Optional, set by the manager: several messages at once, in order. Unset, transports hand
    /// each message to `OnAddMessageCallBack`.
    virtual const NetMessageBatchCallback& GetOnAddMessagesCallBack() const { return m_OnAddMessagesCallBack; }
    virtual void SetOnAddMessagesCallBack(NetMessageBatchCallback callback)
    {
        m_OnAddMessagesCallBack = std::move(callback);
    }
    /// Set by the manager to its ping routine; called once per network tick.
    virtual const NetPingCallback& GetOnSendPingCallBack() const { return m_OnSendPingCallBack; }
    virtual void SetOnSendPingCallBack(NetPingCallback callback) { m_OnSendPingCallBack = std::move(callback); }

    std::int64_t ConnectServer(const std::string& ip, std::int32_t port) override = 0;
    /// Base: raises `NetError` "[INetBase](ConnectServer)not support url to connect server.".
    std::int64_t ConnectServer(const std::string& url) override;
    std::int32_t Send(NetBuffer& buffer, std::int64_t socketID) override = 0;
    std::int32_t Broadcast(NetBuffer& buffer, std::int64_t unIncludeSocketID) override = 0;
    /// The transport's work once per network tick.
    virtual void Tick() = 0;
    void Close(std::int64_t socketID) override = 0;
    void CloseAll() override = 0;
    /// Marks destruction, `CloseAll()`, stops the network thread, then `StopIo()`. Called on the
    /// network thread itself (from the ping routine) the join is deferred to the destructor.
    void Destroy() override;

    virtual void ProcessorReceive() {}
    virtual void ProcessorSend() {}
    /// Network thread, between ticks when work was announced (`WakeNetworkThread`): the send and
    /// receive passes of the sockets, without the tick's other duties. Base: nothing.
    virtual void ProcessPendingWork() {}
    /// Announces waiting work (bytes received, chunks queued): with
    /// `NetSetting::s_NetThreadWakeOnWork` the sleeping network thread runs
    /// `ProcessPendingWork` at once instead of at its next tick. Any thread; cheap when a pass is
    /// already pending.
    void WakeNetworkThread() noexcept;
    virtual bool IsConnected(std::int64_t socketID) const;
    virtual bool IsEncryptionCompleted(std::int64_t socketID) const;
    /// Calls `OnSendPingCallBack` when set.
    virtual void SendPing();

    virtual void SetSocketOption(std::int64_t socketID, SocketOptionLevel level, SocketOptionName name, bool value);
    virtual void SetSocketOption(std::int64_t socketID, SocketOptionLevel level, SocketOptionName name,
                                 std::span<const std::uint8_t> value);
    virtual void SetSocketOption(std::int64_t socketID, SocketOptionLevel level, SocketOptionName name,
                                 std::int32_t value);
    virtual void SetSocketOption(std::int64_t socketID, SocketOptionLevel level, SocketOptionName name,
                                 const SocketOptionValue& value);
    virtual SocketOptionValue GetSocketOption(std::int64_t socketID, SocketOptionLevel level, SocketOptionName name);
    virtual void GetSocketOption(std::int64_t socketID, SocketOptionLevel level, SocketOptionName name,
                                 std::span<std::uint8_t> optionValue);
    virtual std::vector<std::uint8_t> GetSocketOption(std::int64_t socketID, SocketOptionLevel level,
                                                      SocketOptionName name, std::int32_t optionLength);
    virtual std::int32_t GetSocketProcessorSendCacheCount(std::int64_t socketID) const;
    virtual std::int32_t GetSocketProcessorReceiveCacheCount(std::int64_t socketID) const;

    bool IsDestroying() const noexcept { return m_DestroyFlag.load(std::memory_order_acquire) == 1; }

protected:
    /// Hands a message or notice to `OnAddMessageCallBack`; without one the buffer goes back to
    /// the pool. Any thread.
    void Forward(std::int64_t socketID, std::int32_t protocolID, std::unique_ptr<NetBuffer> buffer);
    /// Hands several messages over in order: through `OnAddMessagesCallBack` when set, else one
    /// by one through `Forward`.
    void ForwardMessages(std::span<NetMessageEntry> messages);
    /// Forwards a disconnect notice (protocol id 2) carrying `errorCode`.
    void PostDisconnect(std::int64_t socketID, std::int32_t errorCode);

    /// Stops the transport's io thread(s). Called by `Destroy` after the network thread has
    /// stopped. Base: nothing.
    virtual void StopIo() {}
    /// Stops and joins the network thread (detaches instead when called on it).
    void StopThread();
    bool IsNetworkThread() const noexcept;

    NetConnectedCallback m_OnConnectedCallback;
    NetMessageCallback m_OnDispatchCallback;
    NetSocketErrorCallback m_OnDisconnectCallback;
    NetSocketErrorCallback m_OnErrorCallback;
    NetMessageCallback m_OnAddMessageCallBack;
    NetMessageBatchCallback m_OnAddMessagesCallBack;
    NetPingCallback m_OnSendPingCallBack;

    std::int32_t m_ThreadFrameInterval = 0;
    std::atomic<std::int32_t> m_DestroyFlag{0};

private:
    void ThreadUpdate(std::stop_token stop);
    template <class F> void RunStep(const char* name, F&& step) noexcept;

    std::mutex m_ThreadMutex;
    std::stop_source m_StopSource; // made before the thread starts; the thread never touches m_ThreadForUpdate
    std::thread m_ThreadForUpdate;
    std::shared_ptr<const Platform::IClock> m_Clock; // set by Start before the thread runs
    std::atomic<std::thread::id> m_ThreadId{};
    std::atomic<bool> m_Started{false};
    std::atomic<std::uint64_t> m_TickCount{0};
    std::mutex m_SleepMutex;
    std::condition_variable_any m_SleepCondition;
    std::atomic<bool> m_WakeOnWork{false}; // NetSetting::s_NetThreadWakeOnWork at Start
    std::atomic<bool> m_WorkPending{false};
};

} // namespace Keldra::Net
