#pragma once
/// @file DynamicArray.h
/// @brief A growable array that exposes its backing storage.
///
/// `DynamicArray<T>` keeps `Size()` elements at indices 0..Size()-1 of a backing
/// store of `Capacity()` slots. The store itself is visible: `ToArray()` is a span
/// over all `Capacity()` slots, and the indexer is checked against the capacity,
/// not the size, so callers may write slots past the size and then `Resize`.
/// Removal does not clear slots past the size: they keep their old values (an
/// element that owns a resource keeps it alive until the slot is overwritten).
///
/// Element type: default-constructible and copy-assignable. Removal copies elements
/// down (the vacated slots keep their old values); only growth moves them. Indices and sizes are `int`, as in
/// the rest of the framework.
///
/// Errors: a negative capacity, a negative size, a negative index or an indexer
/// position at or past the capacity throws `std::out_of_range`; the swap-back
/// removal logs an invalid index instead and returns a default value.
///
/// Threads: none; one owner at a time.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace Keldra::Core::Collection::AOT
{

namespace Detail
{
/// Writes "[<owner>](EraseSwapBack)invalid index:[<index>][<size>]" to the engine log as an error.
void LogInvalidSwapBackIndex(const char* owner, long long index, long long size) noexcept;
[[noreturn]] void ThrowOutOfRange(const char* what);
} // namespace Detail

template <class T> class DynamicArray
{
public:
    static constexpr int k_DefaultCapacity = 32;

    /// Capacity 32, size 0.
    DynamicArray() : DynamicArray(k_DefaultCapacity) {}

    /// Capacity `capacity` (slots default-constructed), size 0. Throws std::out_of_range when negative.
    explicit DynamicArray(int capacity)
    {
        if (capacity < 0)
        {
            Detail::ThrowOutOfRange("DynamicArray: negative capacity");
        }
        m_Array = Allocate(capacity);
        m_Capacity = capacity;
    }

    DynamicArray(const DynamicArray& other) : DynamicArray(other.m_Capacity)
    {
        std::copy(other.m_Array.get(), other.m_Array.get() + other.m_Capacity, m_Array.get());
        m_Size = other.m_Size;
    }
    DynamicArray& operator=(const DynamicArray& other)
    {
        if (this != &other)
        {
            DynamicArray copy(other);
            swap(copy);
        }
        return *this;
    }
    /// A moved-from array is empty with capacity 0.
    DynamicArray(DynamicArray&& other) noexcept
        : m_Array(std::move(other.m_Array)), m_Size(std::exchange(other.m_Size, 0)),
          m_Capacity(std::exchange(other.m_Capacity, 0))
    {
    }
    DynamicArray& operator=(DynamicArray&& other) noexcept
    {
        DynamicArray moved(std::move(other));
        swap(moved);
        return *this;
    }
    ~DynamicArray() = default;

    void swap(DynamicArray& other) noexcept
    {
        std::swap(m_Array, other.m_Array);
        std::swap(m_Size, other.m_Size);
        std::swap(m_Capacity, other.m_Capacity);
    }

    /// Number of elements in use.
    int Size() const noexcept { return m_Size; }
    /// Number of slots in the backing store.
    int Capacity() const noexcept { return m_Capacity; }
    bool Empty() const noexcept { return m_Size == 0; }

    /// Size 0; the slots keep their values.
    void Clear() noexcept { m_Size = 0; }

    /// Appends a copy of `value` and returns its index (the old size). Grows the store to twice
    /// its capacity (8 when it has none) when it is full. `value` may refer into this array.
    int Add(const T& value)
    {
        if (m_Size >= m_Capacity)
        {
            T copy(value); // `value` may live in the store about to be replaced
            Grow();
            m_Array[static_cast<std::size_t>(m_Size)] = std::move(copy);
        }
        else
        {
            m_Array[static_cast<std::size_t>(m_Size)] = value;
        }
        return m_Size++;
    }
    int Add(T&& value)
    {
        if (m_Size >= m_Capacity)
        {
            T moved(std::move(value));
            Grow();
            m_Array[static_cast<std::size_t>(m_Size)] = std::move(moved);
        }
        else
        {
            m_Array[static_cast<std::size_t>(m_Size)] = std::move(value);
        }
        return m_Size++;
    }

    /// Reserves size + other's size (keeping content), then appends other's elements in order.
    void AddRange(std::span<const T> other)
    {
        if (other.empty())
        {
            return;
        }
        const auto count = static_cast<int>(other.size());
        if (count > m_Capacity - m_Size)
        {
            // Copy first: `other` may view this array's own store.
            DynamicArray<T> copy(count);
            std::copy(other.begin(), other.end(), copy.m_Array.get());
            Reserve(m_Size + count, true);
            std::move(copy.m_Array.get(), copy.m_Array.get() + count, m_Array.get() + m_Size);
        }
        else
        {
            std::copy(other.begin(), other.end(), m_Array.get() + m_Size);
        }
        m_Size += count;
    }
    void AddRange(const DynamicArray& other)
    {
        AddRange(std::span<const T>(other.m_Array.get(), other.m_Size));
    }

    bool Contains(const T& item) const { return IndexOf(item) != -1; }

    /// Adds `item` unless an equal element is present.
    void AddIfNotExist(const T& item)
    {
        if (!Contains(item))
        {
            Add(item);
        }
    }

    /// Removes the first element equal to `item`; false when there is none.
    bool Remove(const T& item)
    {
        const int index = IndexOf(item);
        if (index < 0)
        {
            return false;
        }
        RemoveAt(index);
        return true;
    }

    /// Removes the element at `index`, shifting the following ones down. Throws std::out_of_range
    /// unless 0 <= index < Size().
    void RemoveAt(int index)
    {
        if (index < 0 || index >= m_Size)
        {
            Detail::ThrowOutOfRange("DynamicArray::RemoveAt: index out of range");
        }
        T* data = m_Array.get();
        std::copy(data + index + 1, data + m_Size, data + index);
        --m_Size;
    }

    /// Removes `count` elements from `index`. Valid when index >= 0, count >= 0, index < Size()
    /// and index + count <= Size(); otherwise throws std::out_of_range.
    void RemoveRange(int index, int count)
    {
        if (index < 0 || count < 0 || index >= m_Size || count > m_Size - index)
        {
            Detail::ThrowOutOfRange("DynamicArray::RemoveRange: argument out of range");
        }
        T* data = m_Array.get();
        std::copy(data + index + count, data + m_Size, data + index);
        m_Size -= count;
    }

    /// The first index from `startIndex` to Size()-1 whose element satisfies `match`, or -1.
    /// `count` is accepted for symmetry and not used: the search always runs to the end.
    /// Throws std::out_of_range for a negative `startIndex`.
    template <class Match> int FindIndex(int startIndex, int count, Match&& match) const
    {
        (void)count;
        if (startIndex < 0)
        {
            Detail::ThrowOutOfRange("DynamicArray::FindIndex: negative start index");
        }
        for (int i = startIndex; i < m_Size; ++i)
        {
            if (match(m_Array[static_cast<std::size_t>(i)]))
            {
                return i;
            }
        }
        return -1;
    }

    /// The first index in [index, index + count) (stopping at Size()) holding an element equal to
    /// `item`; -1 when count <= 0, index >= Size() or none matches. Throws std::out_of_range for a
    /// negative `index`.
    int IndexOf(const T& item, int index, int count) const
    {
        if (count <= 0 || index >= m_Size)
        {
            return -1;
        }
        if (index < 0)
        {
            Detail::ThrowOutOfRange("DynamicArray::IndexOf: negative index");
        }
        const int end = count > m_Size - index ? m_Size : index + count;
        for (int i = index; i < end; ++i)
        {
            if (m_Array[static_cast<std::size_t>(i)] == item)
            {
                return i;
            }
        }
        return -1;
    }
    int IndexOf(const T& item, int index) const { return IndexOf(item, index, m_Size - index); }
    int IndexOf(const T& item) const { return IndexOf(item, 0, m_Size); }

    /// Reserve(newSize, keepContent), then size = newSize. Throws std::out_of_range when negative.
    void Resize(int newSize, bool keepContent)
    {
        if (newSize < 0)
        {
            Detail::ThrowOutOfRange("DynamicArray::Resize: negative size");
        }
        Reserve(newSize, keepContent);
        m_Size = newSize;
    }

    /// Nothing when Capacity() >= newCapacity; otherwise a new store of exactly `newCapacity`
    /// default slots, with the old slots moved over when `keepContent`. The size is unchanged.
    void Reserve(int newCapacity, bool keepContent)
    {
        if (m_Capacity >= newCapacity)
        {
            return;
        }
        auto next = Allocate(newCapacity, m_Array.get(), keepContent ? m_Capacity : 0);
        m_Array = std::move(next);
        m_Capacity = newCapacity;
    }

    /// The slot at `index`, checked against the capacity only. Throws std::out_of_range when
    /// index < 0 or index >= Capacity().
    T& operator[](int index)
    {
        CheckSlot(index);
        return m_Array[static_cast<std::size_t>(index)];
    }
    const T& operator[](int index) const
    {
        CheckSlot(index);
        return m_Array[static_cast<std::size_t>(index)];
    }

    /// The backing store itself: all Capacity() slots, not a copy. Invalidated by growth.
    std::span<T> ToArray() noexcept { return {m_Array.get(), static_cast<std::size_t>(m_Capacity)}; }
    std::span<const T> ToArray() const noexcept
    {
        return {m_Array.get(), static_cast<std::size_t>(m_Capacity)};
    }
    operator std::span<T>() noexcept { return ToArray(); }
    operator std::span<const T>() const noexcept { return ToArray(); }

    /// Pointer to slot 0 (null when the capacity is 0).
    T* Data() noexcept { return m_Array.get(); }
    const T* Data() const noexcept { return m_Array.get(); }

    /// Iteration over the elements in use, [0, Size()).
    T* begin() noexcept { return m_Array.get(); }
    T* end() noexcept { return m_Array.get() + m_Size; }
    const T* begin() const noexcept { return m_Array.get(); }
    const T* end() const noexcept { return m_Array.get() + m_Size; }

    /// Unordered removal: moves the last element into `index` and returns it (a copy), or returns
    /// a default T when `index` was the last position. An index outside [0, Size()) logs
    /// "[DynamicArrayExtensions](EraseSwapBack)invalid index:[i][size]" and returns a default T.
    T EraseSwapBack(int index)
    {
        if (index < 0 || index >= m_Size)
        {
            Detail::LogInvalidSwapBackIndex("DynamicArrayExtensions", index, m_Size);
            return T();
        }
        --m_Size;
        if (index != m_Size)
        {
            T* data = m_Array.get();
            data[index] = data[m_Size];
            return data[index];
        }
        return T();
    }

private:
    // Types copied as bytes live in malloc'd storage: growth copies the old slots with one memcpy
    // and value-initialises only the new ones, so no slot is written twice.
    static constexpr bool k_ByteCopy = std::is_trivially_copyable_v<T> &&
                                       std::is_trivially_destructible_v<T> &&
                                       alignof(T) <= alignof(std::max_align_t);
    struct Deleter
    {
        void operator()(T* slots) const noexcept
        {
            if constexpr (k_ByteCopy)
            {
                std::free(slots);
            }
            else
            {
                delete[] slots;
            }
        }
    };
    using Storage = std::unique_ptr<T[], Deleter>;

    /// A store of `capacity` slots: the first `keepCount` copied from `keep`, the rest default.
    static Storage Allocate(int capacity, const T* keep = nullptr, int keepCount = 0)
    {
        if (capacity == 0)
        {
            return nullptr;
        }
        const auto slots = static_cast<std::size_t>(capacity);
        const auto kept = static_cast<std::size_t>(keepCount);
        if constexpr (k_ByteCopy)
        {
            void* raw = std::malloc(slots * sizeof(T));
            if (raw == nullptr)
            {
                throw std::bad_alloc();
            }
            T* data = static_cast<T*>(raw);
            if (kept > 0)
            {
                std::memcpy(raw, static_cast<const void*>(keep), kept * sizeof(T));
            }
            for (std::size_t i = kept; i < slots; ++i)
            {
                ::new (static_cast<void*>(data + i)) T();
            }
            return Storage(data);
        }
        else
        {
            Storage data(new T[slots]());
            std::move(keep, keep + kept, data.get());
            return data;
        }
    }

    void Grow() { Reserve(m_Capacity == 0 ? 8 : m_Capacity * 2, true); }

    void CheckSlot(int index) const
    {
        if (index < 0 || index >= m_Capacity) [[unlikely]]
        {
            Detail::ThrowOutOfRange("DynamicArray: index out of range");
        }
    }

    Storage m_Array;
    int m_Size = 0;
    int m_Capacity = 0;
};

/// Free-function form of `DynamicArray<T>::EraseSwapBack`.
template <class T> T EraseSwapBack(DynamicArray<T>& array, int index)
{
    return array.EraseSwapBack(index);
}

} // namespace Keldra::Core::Collection::AOT
