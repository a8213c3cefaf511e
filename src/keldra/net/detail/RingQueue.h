#pragma once
/// @file RingQueue.h
/// @brief A growable FIFO ring that never shrinks, so steady-state pushes and pops do not
/// allocate; and a locked variant that keeps arrival order across producer threads.

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace Keldra::Net::Detail
{

template <class T> class RingQueue
{
public:
    explicit RingQueue(std::size_t capacity = 16) : m_Slots(RoundUp(capacity)) {}

    void Push(T value)
    {
        if (m_Count == m_Slots.size())
        {
            Grow();
        }
        m_Slots[(m_Head + m_Count) & (m_Slots.size() - 1)] = std::move(value);
        ++m_Count;
    }
    bool TryPop(T& out)
    {
        if (m_Count == 0)
        {
            return false;
        }
        out = std::move(m_Slots[m_Head]);
        m_Slots[m_Head] = T();
        m_Head = (m_Head + 1) & (m_Slots.size() - 1);
        --m_Count;
        return true;
    }
    T& Front() { return m_Slots[m_Head]; }
    void PopFront()
    {
        T discard;
        TryPop(discard);
    }
    std::size_t Count() const noexcept { return m_Count; }
    bool Empty() const noexcept { return m_Count == 0; }
    void Clear()
    {
        T discard;
        while (TryPop(discard))
        {
        }
    }

private:
    static std::size_t RoundUp(std::size_t n)
    {
        std::size_t c = 4;
        while (c < n)
        {
            c *= 2;
        }
        return c;
    }
    void Grow()
    {
        std::vector<T> next(m_Slots.size() * 2);
        for (std::size_t i = 0; i < m_Count; ++i)
        {
            next[i] = std::move(m_Slots[(m_Head + i) & (m_Slots.size() - 1)]);
        }
        m_Slots = std::move(next);
        m_Head = 0;
    }

    std::vector<T> m_Slots;
    std::size_t m_Head = 0;
    std::size_t m_Count = 0;
};

/// FIFO under one mutex: one global order for every producer.
template <class T> class LockedQueue
{
public:
    void Push(T value)
    {
        std::lock_guard lock(m_Mutex);
        m_Ring.Push(std::move(value));
    }
    bool TryPop(T& out)
    {
        std::lock_guard lock(m_Mutex);
        return m_Ring.TryPop(out);
    }
    std::size_t Count() const
    {
        std::lock_guard lock(m_Mutex);
        return m_Ring.Count();
    }
    void Clear()
    {
        RingQueue<T> drained;
        {
            std::lock_guard lock(m_Mutex);
            std::swap(drained, m_Ring);
        }
    }

private:
    mutable std::mutex m_Mutex;
    RingQueue<T> m_Ring;
};

} // namespace Keldra::Net::Detail
