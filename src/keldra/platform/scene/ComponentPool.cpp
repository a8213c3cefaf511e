// Allocation of components from size-class pools.
#include "keldra/platform/scene/Scene.h"

#include <array>
#include <cstddef>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#define KELDRA_COMPONENT_POOL 0 // the sanitizer's own allocator finds use after free
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELDRA_COMPONENT_POOL 0
#endif
#endif
#ifndef KELDRA_COMPONENT_POOL
// With 0, Pooled is false for every size and all four operators forward to the global ones.
#define KELDRA_COMPONENT_POOL 1
#endif

namespace Keldra::Platform
{
namespace
{

constexpr std::size_t k_BlockAlign = 64;
constexpr std::size_t k_ClassCount = 8; // 64, 128, ..., 512 bytes
constexpr std::size_t k_SlabBytes = 64 * 1024;

/// Free lists and the open slab of each size class. Slabs are kept for the life of the process:
/// freed blocks go back to their class's free list.
class ComponentPool
{
public:
    static ComponentPool& Instance()
    {
        // Never destroyed: components may be freed during static destruction.
        static ComponentPool* pool = new ComponentPool;
        return *pool;
    }

    // Rounds up to whole 64-byte units, minus one: 1 to 64 bytes give class 0, 65 gives 1, 512
    // gives 7, and 513 gives 8, which Pooled rejects. Size 0 would wrap around, so Pooled tests
    // for it first.
    static std::size_t ClassOf(std::size_t size) { return (size + k_BlockAlign - 1) / k_BlockAlign - 1; }

    void* Allocate(std::size_t sizeClass)
    {
        std::lock_guard lock(m_Mutex);
        Class& c = m_Classes[sizeClass];
        if (c.free != nullptr)
        {
            // Freed blocks are reused before the slab is cut further, the latest freed first.
            FreeBlock* block = c.free;
            c.free = block->next;
            return block;
        }
        const std::size_t blockBytes = (sizeClass + 1) * k_BlockAlign;
        // A tail too small for a block is left unused: class 2 cuts 341 blocks of 192 bytes from a
        // slab and leaves 64 bytes.
        if (c.next == nullptr || c.next + blockBytes > c.end)
        {
            // If this throws, the class is unchanged and its free list still intact.
            c.next = static_cast<char*>(::operator new (k_SlabBytes, std::align_val_t{k_BlockAlign}));
            c.end = c.next + k_SlabBytes;
        }
        void* block = c.next;
        c.next += blockBytes;
        return block;
    }

    void Free(void* block, std::size_t sizeClass) noexcept
    {
        std::lock_guard lock(m_Mutex);
        Class& c = m_Classes[sizeClass];
        // The link is stored inside the freed block itself, so the list needs no memory of its
        // own; the smallest block, 64 bytes, has room for it.
        c.free = ::new (block) FreeBlock{c.free};
    }

private:
    struct FreeBlock
    {
        FreeBlock* next;
    };
    struct Class
    {
        FreeBlock* free = nullptr;
        char* next = nullptr; // the open slab's unused part
        char* end = nullptr;
    };

    std::mutex m_Mutex;
    std::array<Class, k_ClassCount> m_Classes{};
};

bool Pooled(std::size_t size)
{
    return KELDRA_COMPONENT_POOL != 0 && size != 0 && ComponentPool::ClassOf(size) < k_ClassCount;
}

} // namespace

void* Component::operator new(std::size_t size)
{
    if (!Pooled(size))
    {
        return ::operator new(size);
    }
    return ComponentPool::Instance().Allocate(ComponentPool::ClassOf(size));
}

void* Component::operator new(std::size_t size, std::align_val_t alignment)
{
    // Blocks are aligned to 64 bytes and no more, so stricter requests go to the global operator.
    if (static_cast<std::size_t>(alignment) > k_BlockAlign || !Pooled(size))
    {
        return ::operator new(size, alignment);
    }
    return ComponentPool::Instance().Allocate(ComponentPool::ClassOf(size));
}

// `size` must equal the size given to operator new, since it alone picks the free list. Deleting
// through a Component pointer meets this because the virtual destructor supplies the size of the
// actual type.
void Component::operator delete(void* block, std::size_t size) noexcept
{
    if (block == nullptr)
    {
        return;
    }
    if (!Pooled(size))
    {
        ::operator delete(block, size);
        return;
    }
    ComponentPool::Instance().Free(block, ComponentPool::ClassOf(size));
}

void Component::operator delete(void* block, std::size_t size, std::align_val_t alignment) noexcept
{
    if (block == nullptr)
    {
        return;
    }
    // Must stay the same test as in the aligned operator new, or a block would be returned to the
    // wrong allocator.
    if (static_cast<std::size_t>(alignment) > k_BlockAlign || !Pooled(size))
    {
        ::operator delete(block, size, alignment);
        return;
    }
    ComponentPool::Instance().Free(block, ComponentPool::ClassOf(size));
}

} // namespace Keldra::Platform
