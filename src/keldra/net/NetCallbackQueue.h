#pragma once
/// @file NetCallbackQueue.h
/// @brief The queue through which network-side code hands actions to the main thread.
///
/// Threads: `Post` from any thread; `Tick` on the main thread (once per frame, by the manager).

#include "keldra/net/detail/RingQueue.h"

#include <cstddef>
#include <functional>

namespace Keldra::Net
{

class NetCallbackQueue
{
public:
    using Action = std::function<void()>;

    static NetCallbackQueue& Instance();

    void Post(Action action);
    /// Runs actions until the queue is empty, including ones posted meanwhile; skips empty
    /// actions; an action's error is logged and the next one runs.
    void Tick();
    std::size_t Count() const { return m_CallbackQueue.Count(); }
    /// Drops every queued action (tests, shutdown).
    void Clear() { m_CallbackQueue.Clear(); }

private:
    Detail::LockedQueue<Action> m_CallbackQueue;
};

} // namespace Keldra::Net
