#pragma once
/// @file CallbackList.h
/// @brief A list of callbacks with removable handles, safe to change while it is being called.
///
/// Threads: main thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace Keldra::Platform
{

/// Callbacks called in the order added. A callback added during `Invoke` is first called by the
/// next `Invoke`; one removed during `Invoke` is not called after its removal.
template <class... Args> class CallbackList
{
public:
    using Id = std::uint64_t; ///< 0 is never a valid handle

    Id Add(std::function<void(Args...)> callback)
    {
        const Id id = ++m_LastId;
        // While the list is being called its entries stay where they are (a running callback lives
        // in one of them); new ones wait until the outermost call ends.
        (m_Depth == 0 ? m_Entries : m_Added).push_back({id, std::move(callback), false});
        return id;
    }

    /// Removes the callback of `id`; false when there is none.
    bool Remove(Id id)
    {
        for (auto* list : {&m_Entries, &m_Added})
        {
            for (auto& entry : *list)
            {
                if (entry.id == id && !entry.removed)
                {
                    entry.removed = true;
                    ++m_Removed;
                    Compact();
                    return true;
                }
            }
        }
        return false;
    }

    std::size_t Count() const { return m_Entries.size() + m_Added.size() - m_Removed; }

    void Invoke(Args... args)
    {
        ++m_Depth;
        for (std::size_t i = 0; i < m_Entries.size(); ++i)
        {
            if (!m_Entries[i].removed)
            {
                m_Entries[i].callback(args...);
            }
        }
        --m_Depth;
        Compact();
    }

private:
    struct Entry
    {
        Id id;
        std::function<void(Args...)> callback;
        bool removed;
    };

    void Compact()
    {
        if (m_Depth != 0)
        {
            return;
        }
        if (m_Removed != 0)
        {
            std::erase_if(m_Entries, [](const Entry& e) { return e.removed; });
            std::erase_if(m_Added, [](const Entry& e) { return e.removed; });
            m_Removed = 0;
        }
        for (auto& entry : m_Added)
        {
            m_Entries.push_back(std::move(entry));
        }
        m_Added.clear();
    }

    std::vector<Entry> m_Entries;
    std::vector<Entry> m_Added;
    Id m_LastId = 0;
    std::size_t m_Removed = 0;
    int m_Depth = 0;
};

} // namespace Keldra::Platform
