#pragma once
/// @file NetIo.h
/// @brief One Asio io_context with its own thread: the socket completion thread of a transport.
///
/// `Start()` runs the context on a new thread, kept alive by a work guard. `Stop()` drops the
/// guard and joins the thread once every queued handler has run (the owner closes its sockets
/// first, so their pending operations finish as aborted); the context itself lives until the
/// `NetIo` is destroyed, so socket objects may be released after `Stop()`.
///
/// Threads: `Start`/`Stop` from the owner's thread; `Post` from any thread.
///
/// Stepped mode (tests): `StartStepped()` starts no thread; handlers run only inside `Poll()`,
/// on the thread that started it, which counts as the io thread. A test can so play the io and
/// the network thread of a socket in turn, one step at a time.

#include "keldra/net/transports/Asio.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <new>
#include <optional>
#include <thread>

namespace Keldra::Net::Detail
{

namespace asio = Net::asio;

/// Storage for the few operations an owner keeps in flight at once (a posted kick, a write and a
/// read, and the inner operations a composed one starts), so operations that recur every tick or
/// every completion allocate nothing. A handler while every slot is taken, or a larger one, uses
/// the heap.
template <std::size_t Slots, std::size_t SlotSize> class BasicHandlerMemory
{
public:
    BasicHandlerMemory() = default;
    BasicHandlerMemory(const BasicHandlerMemory&) = delete;
    BasicHandlerMemory& operator=(const BasicHandlerMemory&) = delete;

    void* Allocate(std::size_t size)
    {
        if (size <= SlotSize)
        {
            for (std::size_t i = 0; i < Slots; ++i)
            {
                bool expected = false;
                if (m_InUse[i].compare_exchange_strong(expected, true, std::memory_order_acq_rel))
                {
                    return m_Slots[i].bytes;
                }
            }
        }
        return ::operator new(size);
    }
    void Deallocate(void* pointer) noexcept
    {
        for (std::size_t i = 0; i < Slots; ++i)
        {
            if (pointer == m_Slots[i].bytes)
            {
                m_InUse[i].store(false, std::memory_order_release);
                return;
            }
        }
        ::operator delete(pointer);
    }

private:
    struct Slot
    {
        alignas(std::max_align_t) unsigned char bytes[SlotSize];
    };
    Slot m_Slots[Slots];
    std::atomic<bool> m_InUse[Slots]{};
};

/// A kick, a write and a read of a plain socket.
using HandlerMemory = BasicHandlerMemory<3, 256>;

template <class T, class Memory = HandlerMemory> class HandlerAllocator
{
public:
    using value_type = T;

    explicit HandlerAllocator(Memory& memory) noexcept : m_Memory(&memory) {}
    template <class U>
    HandlerAllocator(const HandlerAllocator<U, Memory>& other) noexcept : m_Memory(other.m_Memory)
    {
    }

    T* allocate(std::size_t n) { return static_cast<T*>(m_Memory->Allocate(sizeof(T) * n)); }
    void deallocate(T* pointer, std::size_t) noexcept { m_Memory->Deallocate(pointer); }
    template <class U> bool operator==(const HandlerAllocator<U, Memory>& other) const noexcept
    {
        return m_Memory == other.m_Memory;
    }
    template <class U> bool operator!=(const HandlerAllocator<U, Memory>& other) const noexcept
    {
        return m_Memory != other.m_Memory;
    }

private:
    template <class, class> friend class HandlerAllocator;
    Memory* m_Memory;
};

/// A handler whose operation memory comes from `memory`.
template <class Handler, class Memory = HandlerMemory> class MemoryBoundHandler
{
public:
    using allocator_type = HandlerAllocator<Handler, Memory>;

    MemoryBoundHandler(Memory& memory, Handler handler) : m_Memory(&memory), m_Handler(std::move(handler)) {}
    allocator_type get_allocator() const noexcept { return allocator_type(*m_Memory); }
    template <class... Args> void operator()(Args&&... args) { m_Handler(std::forward<Args>(args)...); }

private:
    Memory* m_Memory;
    Handler m_Handler;
};

class NetIo
{
public:
    NetIo();
    ~NetIo();
    NetIo(const NetIo&) = delete;
    NetIo& operator=(const NetIo&) = delete;

    void Start();
    /// Stepped mode: no thread; the caller's thread is the io thread and runs `Poll()`.
    void StartStepped();
    /// Stepped mode: runs the handlers that are ready, without blocking; how many ran.
    std::size_t Poll();
    /// Lets the queue drain, then joins the thread. Idempotent.
    void Stop();

    asio::io_context& Context() noexcept { return m_Context; }
    bool IsRunning() const noexcept { return m_Running.load(std::memory_order_acquire); }
    bool IsIoThread() const noexcept
    {
        return std::this_thread::get_id() == m_ThreadId.load(std::memory_order_acquire);
    }

    /// Runs `action` on the io thread; false (and nothing runs) once stopped.
    template <class F> bool Post(F&& action)
    {
        if (!IsRunning())
        {
            return false;
        }
        asio::post(m_Context, std::forward<F>(action));
        return true;
    }

    /// Same, with the operation's memory from `memory`.
    template <class Memory, class F> bool Post(Memory& memory, F&& action)
    {
        if (!IsRunning())
        {
            return false;
        }
        asio::post(m_Context, MemoryBoundHandler<std::decay_t<F>, Memory>(memory, std::forward<F>(action)));
        return true;
    }

    /// Runs `action` on the io thread and waits for it (inline when called on it). False when the
    /// io thread is not running.
    bool RunAndWait(const std::function<void()>& action);

private:
    void Run() noexcept;

    asio::io_context m_Context{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_Guard;
    std::thread m_Thread;
    std::atomic<std::thread::id> m_ThreadId{};
    std::atomic<bool> m_Running{false};
};

} // namespace Keldra::Net::Detail
