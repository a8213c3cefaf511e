#pragma once
/// @file NetCallbackList.h
/// @brief A list of callbacks with removable handles, safe to change from inside a call.
///
/// Registering appends; `Remove(handle)` removes that entry. `Invoke` walks a snapshot taken
/// when it starts, and every entry in it stays alive until the walk ends, so a callback may
/// register or remove entries (itself included) while it runs; entries added meanwhile are called
/// from the next `Invoke` on. Changing the list allocates; calling it does not.
///
/// Threads: every operation from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace Keldra::Net
{

/// Identifies one registered callback. 0 is never handed out.
struct CallbackHandle
{
    std::uint64_t value = 0;

    explicit operator bool() const noexcept { return value != 0; }
    friend bool operator==(CallbackHandle, CallbackHandle) = default;
};

template <class Signature> class NetCallbackList;

template <class R, class... Args> class NetCallbackList<R(Args...)>
{
public:
    using Function = std::function<R(Args...)>;

    /// Appends `function`; an empty one is not added (the handle is then 0).
    CallbackHandle Add(Function function)
    {
        if (!function)
        {
            return {};
        }
        auto entry = std::make_shared<const Entry>(Entry{NextHandle(), std::move(function)});
        std::lock_guard lock(m_Lock);
        auto next = std::make_shared<List>(*m_Entries);
        next->push_back(entry);
        m_Entries = std::move(next);
        return entry->handle;
    }

    /// Removes the entry; false when the handle is not (or no longer) registered.
    bool Remove(CallbackHandle handle)
    {
        std::lock_guard lock(m_Lock);
        for (std::size_t i = m_Entries->size(); i-- > 0;)
        {
            if ((*m_Entries)[i]->handle == handle)
            {
                auto next = std::make_shared<List>(*m_Entries);
                next->erase(next->begin() + static_cast<std::ptrdiff_t>(i));
                m_Entries = std::move(next);
                return true;
            }
        }
        return false;
    }

    void Clear()
    {
        std::lock_guard lock(m_Lock);
        m_Entries = std::make_shared<List>();
    }

    bool Empty() const { return Snapshot()->empty(); }
    std::size_t Count() const { return Snapshot()->size(); }

    /// Calls every entry in registration order.
    template <class... CallArgs> void Invoke(CallArgs&&... args) const
    {
        const std::shared_ptr<const List> entries = Snapshot();
        for (const auto& entry : *entries)
        {
            entry->function(args...);
        }
    }

    /// Calls every entry; returns the last one's result (a default value when there is none).
    template <class... CallArgs> R InvokeLast(CallArgs&&... args) const
    {
        const std::shared_ptr<const List> entries = Snapshot();
        R result{};
        for (const auto& entry : *entries)
        {
            result = entry->function(args...);
        }
        return result;
    }

private:
    struct Entry
    {
        CallbackHandle handle;
        Function function;
    };
    using List = std::vector<std::shared_ptr<const Entry>>;

    static CallbackHandle NextHandle()
    {
        static std::atomic<std::uint64_t> s_Next{1};
        return CallbackHandle{s_Next.fetch_add(1, std::memory_order_relaxed)};
    }

    std::shared_ptr<const List> Snapshot() const
    {
        std::lock_guard lock(m_Lock);
        return m_Entries;
    }

    mutable std::mutex m_Lock;
    std::shared_ptr<const List> m_Entries = std::make_shared<List>();
};

} // namespace Keldra::Net
