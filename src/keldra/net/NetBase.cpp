/*
 * Runs a transport's work on one background thread at a steady tick rate, with early passes when
 * work is announced. Start launches the loop in ThreadUpdate, which calls virtual steps that a
 * derived transport fills in; messages leave through Forward or ForwardMessages to the callbacks.
 * The loop ends on either m_DestroyFlag or the stop source, and m_ThreadId singles out calls made
 * on the network thread, which cannot join itself.
 */
#include "keldra/net/NetBase.h"

#include "keldra/net/NetBuffer.h"

#include "keldra/core/Logger.h"
#include "keldra/net/NetProtocal.h"
#include "keldra/net/NetSetting.h"

#include <exception>
#include <pthread.h>
#include <string>

namespace Keldra::Net
{

using Core::AOT::Logger;

NetBase::NetBase() = default;

// Stops only the thread: CloseAll and StopIo are virtual, and the derived part that implements
// them is already gone here. After a completed Destroy there is nothing left to join.
NetBase::~NetBase()
{
    if (IsNetworkThread())
    {
        // Destroyed by its own thread: it cannot be joined; it ends on its own.
        m_StopSource.request_stop();
        m_ThreadForUpdate.detach();
        return;
    }
    StopThread();
}

void NetBase::Start()
{
    std::lock_guard lock(m_ThreadMutex);
    // m_Started is not set back after a stop, so a second call does nothing, and neither does one
    // after Destroy.
    if (m_Started.load(std::memory_order_acquire) || m_DestroyFlag.load(std::memory_order_acquire) == 1)
    {
        return;
    }
    // A rate of 30 gives 1000 / 30 = 33 ms. The loop reads this value and m_Clock without a lock,
    // so both are set before the thread is created.
    m_ThreadFrameInterval = NetTickSchedule::IntervalFor(NetSetting::s_NetThreadFPS);
    m_WakeOnWork.store(NetSetting::s_NetThreadWakeOnWork, std::memory_order_release);
    m_StopSource = std::stop_source();
    m_Clock = Platform::ShareCurrentClock();
    m_ThreadForUpdate = std::thread([this, stop = m_StopSource.get_token()] { ThreadUpdate(stop); });
    m_ThreadId.store(m_ThreadForUpdate.get_id(), std::memory_order_release);
    m_Started.store(true, std::memory_order_release);
}

// Keeps one failing step from skipping the rest of the tick; an exception that left the thread
// function would end the process through std::terminate.
template <class F> void NetBase::RunStep(const char* name, F&& step) noexcept
{
    try
    {
        step();
    }
    catch (const std::exception& e)
    {
        Logger::LogError(std::string("[NetBase](ThreadUpdate)") + name + " Error:" + e.what());
    }
    catch (...)
    {
        Logger::LogError(std::string("[NetBase](ThreadUpdate)") + name + " Error: unknown exception");
    }
}

void NetBase::ThreadUpdate(std::stop_token stop)
{
    // Known before the first step runs, so a step that calls Destroy is recognised.
    m_ThreadId.store(std::this_thread::get_id(), std::memory_order_release);
    ::pthread_setname_np(::pthread_self(), "keldra-net"); // for debuggers and profilers
    const Platform::IClock& clock = *m_Clock;
    NetTickSchedule schedule(m_ThreadFrameInterval, clock.Steady());
    auto running = [&] { return m_DestroyFlag.load(std::memory_order_acquire) != 1 && !stop.stop_requested(); };
    while (running())
    {
        // Cleared before the passes, not after: work announced while they run sets the flag again
        // and cuts the next sleep short.
        m_WorkPending.store(false, std::memory_order_release); // this tick's passes take it
        RunStep("SendPing", [this] { SendPing(); });
        RunStep("ProcessorSend", [this] { ProcessorSend(); });
        RunStep("ProcessorReceive", [this] { ProcessorReceive(); });
        RunStep("Tick", [this] { Tick(); });
        m_TickCount.fetch_add(1, std::memory_order_acq_rel);
        const NetTickSchedule::TimePoint sleepStart = clock.Steady();
        // Advance truncates to whole milliseconds, so with 0.5 ms left it gives 0 and the next
        // tick starts at once. A late thread also continues here until it has caught up.
        if (schedule.Advance(sleepStart).count() <= 0)
        {
            continue;
        }
        // Sleep until the next tick; announced work meanwhile gets its passes at once. A wait is
        // bounded (SleepFrom) and a pass under a clock that stood still (a test's manual clock)
        // ends the sleep, so such a clock cannot hold the ticks back.
        while (running())
        {
            bool woken = false;
            const std::chrono::nanoseconds wait = schedule.SleepFrom(clock.Steady());
            {
                std::unique_lock lock(m_SleepMutex);
                // Returns the predicate's value, so false means that time ran out or a stop came
                // with no work pending. The lock ends with this block, so WakeNetworkThread is not
                // held up while ProcessPendingWork runs.
                woken = m_SleepCondition.wait_for(
                    lock, stop, wait, [this] { return m_WorkPending.load(std::memory_order_acquire); });
            }
            if (!woken || !running())
            {
                break;
            }
            m_WorkPending.store(false, std::memory_order_release);
            RunStep("ProcessPendingWork", [this] { ProcessPendingWork(); });
            const NetTickSchedule::TimePoint now = clock.Steady();
            if (now >= schedule.Next() || now == sleepStart)
            {
                break;
            }
        }
    }
}

void NetBase::WakeNetworkThread() noexcept
{
    // The plain load spares a write when a wake is already pending; the exchange lets just one of
    // several racing callers go on to notify. m_WakeOnWork is false until Start, so earlier calls
    // do nothing.
    if (!m_WakeOnWork.load(std::memory_order_relaxed) || m_WorkPending.load(std::memory_order_acquire) ||
        m_WorkPending.exchange(true, std::memory_order_acq_rel))
    {
        return;
    }
    {
        // Orders the flag against a waiter between its check and its wait.
        std::lock_guard lock(m_SleepMutex);
    }
    m_SleepCondition.notify_one();
}

bool NetBase::IsNetworkThread() const noexcept
{
    return m_ThreadId.load(std::memory_order_acquire) == std::this_thread::get_id();
}

void NetBase::StopThread()
{
    if (IsNetworkThread())
    {
        // Cannot join itself: ask the loop to end after this tick; the join happens later.
        m_StopSource.request_stop();
        return;
    }
    // Serialises with Start and with other stoppers, so only one of them joins; the rest then find
    // the thread no longer joinable.
    std::lock_guard lock(m_ThreadMutex);
    m_StopSource.request_stop();
    if (m_ThreadForUpdate.joinable())
    {
        m_ThreadForUpdate.join();
    }
}

void NetBase::Destroy()
{
    // The exchange picks one caller to run CloseAll and StopIo; a later caller from another thread
    // still waits for the join in StopThread.
    const bool first = m_DestroyFlag.exchange(1, std::memory_order_acq_rel) != 1;
    if (first)
    {
        try
        {
            CloseAll();
        }
        catch (const std::exception& e)
        {
            Logger::LogError(std::string("[NetBase](Destroy)CloseAll Error:") + e.what());
        }
    }
    if (IsNetworkThread())
    {
        Logger::LogWarning("[NetBase](Destroy)Called on the network thread; the thread stops after this tick");
        StopThread();
        return;
    }
    StopThread();
    if (first)
    {
        try
        {
            StopIo();
        }
        catch (const std::exception& e)
        {
            Logger::LogError(std::string("[NetBase](Destroy)StopIo Error:") + e.what());
        }
    }
}

std::int64_t NetBase::ConnectServer(const std::string&)
{
    throw NetError("[INetBase](ConnectServer)not support url to connect server.");
}

bool NetBase::IsConnected(std::int64_t) const { return false; }
bool NetBase::IsEncryptionCompleted(std::int64_t) const { return true; }

void NetBase::SendPing()
{
    if (m_OnSendPingCallBack)
    {
        m_OnSendPingCallBack();
    }
}

void NetBase::Forward(std::int64_t socketID, std::int32_t protocolID, std::unique_ptr<NetBuffer> buffer)
{
    if (m_OnAddMessageCallBack)
    {
        m_OnAddMessageCallBack(socketID, protocolID, std::move(buffer));
    }
    else
    {
        NetBuffer::Push(std::move(buffer));
    }
}

void NetBase::ForwardMessages(std::span<NetMessageEntry> messages)
{
    if (m_OnAddMessagesCallBack)
    {
        m_OnAddMessagesCallBack(messages);
        return;
    }
    for (NetMessageEntry& entry : messages)
    {
        Forward(entry.socketID, entry.protocolID, std::move(entry.buffer));
    }
}

// The notice is an ordinary pooled buffer whose body is the four big-endian bytes of errorCode, so
// 5 becomes 00 00 00 05. The protocol id travels as an argument, not in the body.
void NetBase::PostDisconnect(std::int64_t socketID, std::int32_t errorCode)
{
    std::unique_ptr<NetBuffer> buffer = NetBuffer::Pop();
    buffer->WriteInt(errorCode);
    Forward(socketID, NetProtocal::k_PT_DISCONNECT, std::move(buffer));
}

void NetBase::SetSocketOption(std::int64_t, SocketOptionLevel, SocketOptionName, bool) {}
void NetBase::SetSocketOption(std::int64_t, SocketOptionLevel, SocketOptionName, std::span<const std::uint8_t>) {}
void NetBase::SetSocketOption(std::int64_t, SocketOptionLevel, SocketOptionName, std::int32_t) {}
void NetBase::SetSocketOption(std::int64_t, SocketOptionLevel, SocketOptionName, const SocketOptionValue&) {}
// Without an override nothing is looked up: the value is a default one, the span overload leaves
// the caller's bytes untouched, and the vector is empty whatever length was asked for.
SocketOptionValue NetBase::GetSocketOption(std::int64_t, SocketOptionLevel, SocketOptionName) { return {}; }
void NetBase::GetSocketOption(std::int64_t, SocketOptionLevel, SocketOptionName, std::span<std::uint8_t>) {}
std::vector<std::uint8_t> NetBase::GetSocketOption(std::int64_t, SocketOptionLevel, SocketOptionName, std::int32_t)
{
    return {};
}
std::int32_t NetBase::GetSocketProcessorSendCacheCount(std::int64_t) const { return 0; }
std::int32_t NetBase::GetSocketProcessorReceiveCacheCount(std::int64_t) const { return 0; }

} // namespace Keldra::Net
