#pragma once
/// @file CallbackList.h
/// @brief A multicast callback without arguments whose handlers are added and removed by handle.
///
/// Threads: `Add`, `Remove` and `Invoke*` are safe from any thread. The list is copy-on-write:
/// an invocation runs over the handlers present when it began; handlers added or removed meanwhile
/// take effect from the next invocation.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace Keldra::Core
{

class CallbackList
{
public:
    using Handler = std::function<void()>;
    using Handle = std::uint64_t;

    /// Adds a handler; returns its handle (never 0).
    Handle Add(Handler handler);
    /// Removes a handler; false when the handle is unknown (already removed).
    bool Remove(Handle handle);
    bool Empty() const;
    std::size_t Count() const;
    void Clear();

    /// Calls every handler in the order they were added. An exception stops the invocation and
    /// propagates.
    void Invoke() const;
    /// Calls every handler; an exception of one is written to the engine log as an exception
    /// entry naming `where`, and the next handler runs.
    void InvokeGuarded(std::string_view where) const noexcept;

private:
    struct Entry
    {
        Handle handle;
        Handler handler;
    };
    using List = std::vector<Entry>;
    std::shared_ptr<const List> Snapshot() const;

    mutable std::mutex m_Mutex;
    std::shared_ptr<const List> m_List;
    Handle m_Next = 1;
};

} // namespace Keldra::Core
