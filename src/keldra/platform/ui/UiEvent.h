#pragma once
/// @file UiEvent.h
/// @brief A UI callback list (button clicks, slider changes) with removable handles.
///
/// Listeners added or removed while the list is being invoked take effect from the next
/// invocation; a listener removed during an invocation is not called by it if it has not run yet.
///
/// Threads: main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Keldra::Platform::UI
{

template <class... Args> class UiEvent
{
public:
    using Listener = std::function<void(Args...)>;
    using Handle = std::uint64_t;

    /// Adds a listener (an empty one is ignored: handle 0).
    Handle AddListener(Listener listener)
    {
        if (!listener)
        {
            return 0;
        }
        const Handle handle = m_Next++;
        m_Entries.push_back(std::make_shared<Entry>(Entry{handle, std::move(listener), true}));
        return handle;
    }

    bool RemoveListener(Handle handle)
    {
        for (auto it = m_Entries.begin(); it != m_Entries.end(); ++it)
        {
            if ((*it)->handle == handle)
            {
                (*it)->live = false;
                m_Entries.erase(it);
                return true;
            }
        }
        return false;
    }

    void RemoveAllListeners()
    {
        for (auto& entry : m_Entries)
        {
            entry->live = false;
        }
        m_Entries.clear();
    }

    std::size_t ListenerCount() const { return m_Entries.size(); }

    /// Calls the listeners in the order added. An exception of a listener propagates.
    void Invoke(Args... args) const
    {
        const auto snapshot = m_Entries;
        for (const auto& entry : snapshot)
        {
            if (entry->live)
            {
                entry->listener(args...);
            }
        }
    }

private:
    struct Entry
    {
        Handle handle;
        Listener listener;
        bool live;
    };
    std::vector<std::shared_ptr<Entry>> m_Entries;
    Handle m_Next = 1;
};

} // namespace Keldra::Platform::UI
