#pragma once
/// @file RingQueue.h
/// @brief A growable FIFO ring that never shrinks, so steady-state pushes and pops do not
/// allocate; and a locked variant that keeps arrival order across producer threads.

#include <atomic>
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
    /// The newest element; the queue must not be empty.
    T& Back() { return m_Slots[(m_Head + m_Count - 1) & (m_Slots.size() - 1)]; }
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

/// FIFO under one mutex: one global order for every producer. `IsEmpty` reads a mirrored count
/// without the lock (a push that happened before is seen).
template <class T> class LockedQueue
{
public:
    void Push(T value)
    {
        std::lock_guard lock(m_Mutex);
        m_Ring.Push(std::move(value));
        m_Size.store(m_Ring.Count(), std::memory_order_release);
    }
    bool TryPop(T& out)
    {
        std::lock_guard lock(m_Mutex);
        const bool popped = m_Ring.TryPop(out);
        m_Size.store(m_Ring.Count(), std::memory_order_release);
        return popped;
    }
    std::size_t Count() const
    {
        std::lock_guard lock(m_Mutex);
        return m_Ring.Count();
    }
    bool IsEmpty() const noexcept { return m_Size.load(std::memory_order_acquire) == 0; }
    /// Moves every element, in order, behind those of `out` under one lock. Swaps the rings
    /// when `out` is empty, so neither allocates once both have grown.
    void DrainInto(RingQueue<T>& out)
    {
        if (IsEmpty())
        {
            return;
        }
        std::lock_guard lock(m_Mutex);
        if (out.Empty())
        {
            std::swap(out, m_Ring);
        }
        else
        {
            T value;
            while (m_Ring.TryPop(value))
            {
                out.Push(std::move(value));
            }
        }
        m_Size.store(0, std::memory_order_release);
    }
    /// Calls `visit(newest)` under the lock; false without a call when the queue is empty.
    template <class F> bool VisitBack(F&& visit)
    {
        std::lock_guard lock(m_Mutex);
        if (m_Ring.Empty())
        {
            return false;
        }
        return visit(m_Ring.Back());
    }
    void Clear()
    {
        RingQueue<T> drained;
        {
            std::lock_guard lock(m_Mutex);
            std::swap(drained, m_Ring);
            m_Size.store(0, std::memory_order_release);
        }
    }

private:
    mutable std::mutex m_Mutex;
    RingQueue<T> m_Ring;
    std::atomic<std::size_t> m_Size{0};
};

} // namespace Keldra::Net::Detail
