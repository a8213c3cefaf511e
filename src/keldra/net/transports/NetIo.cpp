/*
 * Runs an Asio context on its own thread or, in stepped mode, inside `Poll`. A work guard keeps
 * `run()` from returning while idle; `Stop` drops it, so the thread ends once its work is done.
 * The stored thread id decides whether `RunAndWait` calls the action inline or posts it and
 * blocks.
 */
#include "keldra/net/transports/NetIo.h"

#include "keldra/core/Logger.h"

#include <exception>
#include <future>
#include <pthread.h>
#include <string>

namespace Keldra::Net::Detail
{

using Core::AOT::Logger;

NetIo::NetIo() = default;

NetIo::~NetIo()
{
    Stop();
}

void NetIo::Start()
{
    if (m_Thread.joinable())
    {
        return;
    }
    // The guard must exist before the thread starts: with nothing queued, `run()` would return at
    // once.
    m_Guard.emplace(asio::make_work_guard(m_Context));
    m_Running.store(true, std::memory_order_release);
    m_Thread = std::thread([this] { Run(); });
    m_ThreadId.store(m_Thread.get_id(), std::memory_order_release);
}

void NetIo::StartStepped()
{
    if (m_Thread.joinable() || IsRunning())
    {
        return;
    }
    m_Guard.emplace(asio::make_work_guard(m_Context));
    m_ThreadId.store(std::this_thread::get_id(), std::memory_order_release);
    m_Running.store(true, std::memory_order_release);
}

std::size_t NetIo::Poll()
{
    if (m_Thread.joinable() || !IsIoThread())
    {
        return 0; // a thread of its own runs the handlers
    }
    try
    {
        return m_Context.poll();
    }
    catch (const std::exception& e)
    {
        Logger::LogError(std::string("[NetIo](Run)Handler Error:") + e.what());
    }
    catch (...)
    {
        Logger::LogError("[NetIo](Run)Handler Error: unknown exception");
    }
    return 1;
}

void NetIo::Run() noexcept
{
    ::pthread_setname_np(::pthread_self(), "keldra-io"); // for debuggers and profilers
    // A handler's exception leaves `run()` without stopping the context, so the next pass resumes
    // with the remaining handlers; a normal return ends the thread.
    for (;;)
    {
        try
        {
            m_Context.run();
            return;
        }
        catch (const std::exception& e)
        {
            Logger::LogError(std::string("[NetIo](Run)Handler Error:") + e.what());
        }
        catch (...)
        {
            Logger::LogError("[NetIo](Run)Handler Error: unknown exception");
        }
    }
}

void NetIo::Stop()
{
    m_Running.store(false, std::memory_order_release);
    m_Guard.reset();
    if (m_Thread.joinable())
    {
        // A thread cannot join itself, so a call from a handler detaches it instead.
        if (IsIoThread())
        {
            m_Thread.detach();
            return;
        }
        m_Thread.join();
    }
}

bool NetIo::RunAndWait(const std::function<void()>& action)
{
    // Posting and then waiting here would block the very thread that has to run the action.
    if (IsIoThread())
    {
        action();
        return true;
    }
    if (!IsRunning())
    {
        return false;
    }
    std::promise<void> done;
    std::future<void> result = done.get_future();
    asio::post(m_Context,
               [&action, &done]
               {
                   try
                   {
                       action();
                       done.set_value();
                   }
                   catch (...)
                   {
                       done.set_exception(std::current_exception());
                   }
               });
    // Blocking here keeps the captured references valid, and rethrows the action's exception to
    // the caller.
    result.get();
    return true;
}

} // namespace Keldra::Net::Detail
