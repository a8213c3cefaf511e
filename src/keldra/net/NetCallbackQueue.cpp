/*
 * Runs closures handed over from other threads on the main thread: Tick drains the queue and keeps
 * a throwing action from stopping the rest.
 */
#include "keldra/net/NetCallbackQueue.h"

#include "keldra/core/Assert.h"
#include "keldra/core/Logger.h"

#include <exception>
#include <string>

namespace Keldra::Net
{

NetCallbackQueue& NetCallbackQueue::Instance()
{
    static NetCallbackQueue s_Instance;
    return s_Instance;
}

void NetCallbackQueue::Post(Action action) { m_CallbackQueue.Push(std::move(action)); }

void NetCallbackQueue::Tick()
{
    KELDRA_ASSERT_MAIN_THREAD();
    if (m_CallbackQueue.IsEmpty())
    {
        return;
    }
    Action action;
    while (m_CallbackQueue.TryPop(action))
    {
        // Calling an empty std::function would throw and be logged as a callback error.
        if (!action)
        {
            continue;
        }
        try
        {
            action();
        }
        catch (const std::exception& e)
        {
            Core::AOT::Logger::LogError(std::string("[NetCallbackQueue](Tick)Callback Error:") + e.what());
        }
        catch (...)
        {
            Core::AOT::Logger::LogError("[NetCallbackQueue](Tick)Callback Error: unknown exception");
        }
        // Releases the action's captures before the next pop.
        action = nullptr;
    }
}

} // namespace Keldra::Net
