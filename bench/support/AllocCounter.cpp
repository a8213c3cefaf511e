/*
 * Replaces the global operator new and delete so that each allocation made through them adds one
 * to a single process-wide atomic counter, which AllocationCount reads back. The plain forms go
 * through CountedAlloc and the aligned ones through CountedAlignedAlloc. Both take their memory
 * from the C heap, which is why every delete form can hand its pointer straight to std::free.
 * Direct calls to malloc are not counted.
 */
#include "support/AllocCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace
{
std::atomic<std::uint64_t> g_Allocations{0};

void* CountedAlloc(std::size_t size)
{
    // Relaxed order is enough, since the counter is a bare tally that publishes no other memory.
    // An attempt that then fails is counted too.
    g_Allocations.fetch_add(1, std::memory_order_relaxed);
    if (size == 0)
    {
        // malloc(0) may return null, which would be mistaken below for exhausted memory and throw.
        size = 1;
    }
    if (void* p = std::malloc(size))
    {
        return p;
    }
    throw std::bad_alloc();
}

void* CountedAlignedAlloc(std::size_t size, std::align_val_t align)
{
    g_Allocations.fetch_add(1, std::memory_order_relaxed);
    const auto a = static_cast<std::size_t>(align);
    // aligned_alloc is given a multiple of the alignment: size 100 at alignment 64 becomes 163 /
    // 64 * 64 = 128. Size 0 rounds to 0, so one whole alignment unit is requested instead.
    const std::size_t rounded = (size + a - 1) / a * a;
    if (void* p = std::aligned_alloc(a, rounded == 0 ? a : rounded))
    {
        return p;
    }
    throw std::bad_alloc();
}
} // namespace

namespace Keldra::Bench
{
std::uint64_t AllocationCount() noexcept { return g_Allocations.load(std::memory_order_relaxed); }
} // namespace Keldra::Bench

void* operator new(std::size_t size) { return CountedAlloc(size); }
void* operator new[](std::size_t size) { return CountedAlloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        // A bad_alloc leaving this noexcept function would terminate the program, so it is caught
        // and becomes the null that nothrow callers test for.
        return CountedAlloc(size);
    }
    catch (...)
    {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return CountedAlloc(size);
    }
    catch (...)
    {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t align) { return CountedAlignedAlloc(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return CountedAlignedAlloc(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
