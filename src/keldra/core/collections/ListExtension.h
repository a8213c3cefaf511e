#pragma once
/// @file ListExtension.h
/// @brief Constant-time unordered removal from a std::vector.

#include "keldra/core/collections/DynamicArray.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace Keldra::Core::Collection::AOT
{

struct ListExtension
{
    /// Removes the element at `index` by moving the last element into its place, and returns the
    /// moved element (a copy), or a default T when `index` was the last position (or the only
    /// element). An index outside [0, size) logs
    /// "[ListExtension](EraseSwapBack)invalid index:[i][count]" and returns a default T.
    /// Element order is not kept. Threads: none.
    template <class T, class Allocator> static T EraseSwapBack(std::vector<T, Allocator>& list, int index)
    {
        const auto count = static_cast<long long>(list.size());
        if (index < 0 || index >= count)
        {
            Detail::LogInvalidSwapBackIndex("ListExtension", index, count);
            return T();
        }
        if (count > 1)
        {
            const auto last = list.size() - 1;
            const auto at = static_cast<std::size_t>(index);
            if (at == last)
            {
                list.pop_back();
                return T();
            }
            list[at] = std::move(list[last]);
            list.pop_back();
            return list[at];
        }
        list.clear();
        return T();
    }
};

} // namespace Keldra::Core::Collection::AOT
