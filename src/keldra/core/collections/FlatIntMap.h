#pragma once
/// @file FlatIntMap.h
/// @brief An open-addressing hash map from `int` to a movable value: one flat array of
/// power-of-two size, Fibonacci hashing (64-bit multiply, bits 32 and up), linear probing and
/// backward-shift erase (no tombstones). A lookup touches one or two cache lines and never
/// allocates.
///
/// Inserting may move every value (the table grows at 3/4 load), so callers keep no pointer to
/// a value across an insertion.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace Keldra::Core::Collection
{

template <class V> class FlatIntMap
{
public:
    std::size_t Size() const noexcept { return m_Size; }
    bool Empty() const noexcept { return m_Size == 0; }

    /// Sizes the table for `count` entries without growing (allocates at most once, here).
    void Reserve(std::size_t count)
    {
        std::size_t capacity = 16;
        while (capacity * 3 < count * 4)
        {
            capacity *= 2;
        }
        while (m_Slots.size() < capacity)
        {
            Grow();
        }
    }

    /// The value of `key`, or null.
    V* Find(int key) noexcept
    {
        if (m_Size == 0)
        {
            return nullptr;
        }
        for (std::size_t i = Home(key);; i = (i + 1) & m_Mask)
        {
            Slot& slot = m_Slots[i];
            if (!slot.used)
            {
                return nullptr;
            }
            if (slot.key == key)
            {
                return &slot.value;
            }
        }
    }
    const V* Find(int key) const noexcept { return const_cast<FlatIntMap*>(this)->Find(key); }

    /// The value of `key`, inserted value-initialised when absent.
    V& operator[](int key)
    {
        if (V* found = Find(key))
        {
            return *found;
        }
        if ((m_Size + 1) * 4 > m_Slots.size() * 3)
        {
            Grow();
        }
        std::size_t i = Home(key);
        while (m_Slots[i].used)
        {
            i = (i + 1) & m_Mask;
        }
        m_Slots[i].used = true;
        m_Slots[i].key = key;
        m_Slots[i].value = V();
        ++m_Size;
        return m_Slots[i].value;
    }

    /// Removes `key`; false when it was absent.
    bool Erase(int key) noexcept
    {
        if (m_Size == 0)
        {
            return false;
        }
        for (std::size_t i = Home(key);; i = (i + 1) & m_Mask)
        {
            if (!m_Slots[i].used)
            {
                return false;
            }
            if (m_Slots[i].key == key)
            {
                EraseAt(i);
                return true;
            }
        }
    }

    /// Calls `visit(key, value)` for every entry, in no particular order.
    template <class F> void ForEach(F&& visit)
    {
        for (Slot& slot : m_Slots)
        {
            if (slot.used)
            {
                visit(slot.key, slot.value);
            }
        }
    }

    /// Moves out and removes every entry `pick(key)` selects, handing each to `take(key, value)`.
    template <class Pick, class Take> void ExtractIf(Pick&& pick, Take&& take)
    {
        std::vector<int> keys;
        ForEach(
            [&](int key, V&)
            {
                if (pick(key))
                {
                    keys.push_back(key);
                }
            });
        for (const int key : keys)
        {
            V* value = Find(key);
            take(key, *value);
            Erase(key);
        }
    }

    void Clear() noexcept
    {
        for (Slot& slot : m_Slots)
        {
            if (slot.used)
            {
                slot.used = false;
                slot.value = V();
            }
        }
        m_Size = 0;
    }

private:
    struct Slot
    {
        int key = 0;
        bool used = false;
        V value{};
    };

    std::size_t Home(int key) const noexcept
    {
        return static_cast<std::size_t>(
                   (static_cast<std::uint64_t>(static_cast<std::uint32_t>(key)) * 0x9E3779B97F4A7C15ull) >> 32) &
               m_Mask;
    }

    void Grow()
    {
        std::vector<Slot> old = std::move(m_Slots);
        const std::size_t capacity = old.empty() ? 16 : old.size() * 2;
        m_Slots = std::vector<Slot>(capacity);
        m_Mask = capacity - 1;
        m_Size = 0;
        for (Slot& slot : old)
        {
            if (slot.used)
            {
                std::size_t i = Home(slot.key);
                while (m_Slots[i].used)
                {
                    i = (i + 1) & m_Mask;
                }
                m_Slots[i].used = true;
                m_Slots[i].key = slot.key;
                m_Slots[i].value = std::move(slot.value);
                ++m_Size;
            }
        }
    }

    /// Backward-shift deletion: later entries of the probe run move up, so no tombstone stays.
    void EraseAt(std::size_t hole) noexcept
    {
        std::size_t next = (hole + 1) & m_Mask;
        while (m_Slots[next].used)
        {
            const std::size_t home = Home(m_Slots[next].key);
            // The entry may fill the hole when its home does not lie in (hole, next].
            const bool movable = ((next - home) & m_Mask) >= ((next - hole) & m_Mask);
            if (movable)
            {
                m_Slots[hole].key = m_Slots[next].key;
                m_Slots[hole].value = std::move(m_Slots[next].value);
                hole = next;
            }
            next = (next + 1) & m_Mask;
        }
        m_Slots[hole].used = false;
        m_Slots[hole].value = V();
        --m_Size;
    }

    std::vector<Slot> m_Slots;
    std::size_t m_Mask = 0;
    std::size_t m_Size = 0;
};

} // namespace Keldra::Core::Collection
