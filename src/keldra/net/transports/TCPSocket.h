#pragma once
/// @file TCPSocket.h
/// @brief One client TCP connection: its processor chain, chunk caches, and the Asio socket.
///
/// Outgoing frames are copied into 1024-byte chunks (`Send`, caller's thread), pass the chain on
/// the network thread and are written on the io thread in order, partial writes resuming where
/// they stopped. Received bytes arrive in 2048-byte chunks on the io thread and
/// are queued for the chain. Waiting chunks leave in one gathered write (at most 64 at a time),
/// so one write is in flight per socket. A small frame sent while the newest chunk still waits
/// for the chain joins that chunk (same byte stream, fewer chunks). The messages a receive pass
/// completes are handed over together. Received bytes, queued sends and the end of the
/// connection announce work (`OnWorkPending`), so the network thread need not wait for its tick. Every
/// operation on the Asio socket object runs on the io thread.
///
/// End of a connection: the io thread notes the error code and stops receiving; the network
/// thread, after the socket's next receive pass, delivers the disconnect notice. So the messages
/// the last bytes complete reach the game first, and only the network thread runs the chain.
///
/// Notices: a connect notice is delivered at most before the disconnect notice, never after it
/// (both are delivered under the close lock); a socket delivers one disconnect notice, and no
/// message after it.
///
/// Threads: `Send`, `Close`, options from the main thread; `ProcessorSend`, `ProcessorReceive`,
/// `Tick` on the network thread; `BeginReceive` and the completions on the io thread. Sockets are
/// owned by `std::shared_ptr`; every pending operation holds one.

#include "keldra/net/detail/RingQueue.h"
#include "keldra/net/transports/Asio.h"
#include "keldra/net/transports/NetIo.h"
#include "keldra/net/transports/StreamNoticeSocket.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>

namespace Keldra::Net
{

class TCPSocket : public StreamNoticeSocket
{
public:
    using tcp = asio::ip::tcp;

    static constexpr std::int32_t k_SendChunkSize = 1024;
    static constexpr std::int32_t k_ReceiveChunkSize = 2048;
    static constexpr std::size_t k_SendCacheCapacity = 20;
    static constexpr std::size_t k_ReceiveCacheCapacity = 50;

    /// Takes over a connected socket. `io` runs its completions and outlives it.
    TCPSocket(Detail::NetIo& io, tcp::socket socket);
    ~TCPSocket() override;

    /// Stores the id and builds the chain from `NetSetting::s_ProcessorTypelist` (errors of a
    /// processor propagate). Encryption counts as complete unless the chain says otherwise.
    void Init(std::int64_t socketID);

    /// Copies `length` bytes into chunks and queues them for the chain. False (nothing queued)
    /// when the socket is not connected or is closing. Any thread.
    bool Send(const std::uint8_t* bytes, std::int32_t length);

    /// Network thread: runs the send chain, then starts writing when chunks wait and no write is
    /// in progress.
    void ProcessorSend() override;
    /// Network thread: runs the receive chain; delivers the disconnect notice of a connection the
    /// io thread saw end, after the messages its last bytes completed.
    void ProcessorReceive() override;

    /// True from the connect until the connection ends or the socket is shut down.
    bool IsConnected() const noexcept { return m_Connected.load(std::memory_order_acquire); }
    /// True while a chunk is being written.
    bool IsSending() const noexcept { return m_IsSending.load(std::memory_order_acquire); }

    /// Io thread: starts the receive loop.
    void BeginReceive();
    /// Shuts the socket down on the io thread. Any thread.
    void CloseSocketAsync();
    /// Io thread: shuts down and closes the Asio socket now.
    void CloseNow() noexcept;

    /// Options are the platform's `setsockopt` levels and names; applied on the io thread while
    /// the caller waits. Nothing happens once the socket is closed.
    void SetSocketOption(SocketOptionLevel level, SocketOptionName name, bool value) override;
    void SetSocketOption(SocketOptionLevel level, SocketOptionName name,
                         std::span<const std::uint8_t> value) override;
    void SetSocketOption(SocketOptionLevel level, SocketOptionName name, std::int32_t value) override;
    void SetSocketOption(SocketOptionLevel level, SocketOptionName name,
                         const SocketOptionValue& value) override;
    /// An int32 option (`LingerOption` for SO_LINGER); empty when the call fails.
    SocketOptionValue GetSocketOption(SocketOptionLevel level, SocketOptionName name) override;
    void GetSocketOption(SocketOptionLevel level, SocketOptionName name,
                         std::span<std::uint8_t> optionValue) override;
    std::vector<std::uint8_t> GetSocketOption(SocketOptionLevel level, SocketOptionName name,
                                              std::int32_t optionLength) override;

    std::int32_t GetProcessorSendCacheCount() const override;
    std::int32_t GetProcessorReceiveCacheCount() const override;
    /// Chunks that passed the chain and wait to be written (head included).
    std::size_t PendingWriteCount() const;
    /// Writes that took fewer bytes than offered (statistics).
    std::uint64_t PartialWriteCount() const noexcept
    {
        return m_PartialWrites.load(std::memory_order_relaxed);
    }

private:
    static constexpr std::int32_t k_NoEnd = std::numeric_limits<std::int32_t>::min();

    std::shared_ptr<TCPSocket> Self();
    void KickSend();
    void BeginSend();
    void HandleSend(const boost::system::error_code& error, std::size_t bytes);
    void HandleReceive(const boost::system::error_code& error, std::size_t bytes);
    void EndConnection(std::int32_t errorCode);
    void DeliverMessage(std::int64_t socketID, std::int32_t protocolID, std::unique_ptr<NetBuffer> buffer);
    /// Network thread: hands the messages collected in a receive pass over at once.
    void FlushMessages();
    void ReturnCollected() noexcept;
    bool RawSetOption(int level, int name, const void* value, std::size_t size);
    bool RawGetOption(int level, int name, void* value, std::size_t& size);

    Detail::NetIo& m_Io;
    tcp::socket m_Socket;

    Detail::LockedQueue<ProcessorBufferPtr> m_SendBufferCacheList;
    mutable std::mutex m_SendBufferListLock;
    Detail::RingQueue<ProcessorBufferPtr> m_SendBufferList{k_SendCacheCapacity};
    std::atomic<bool> m_IsSending{false}; // written under m_SendBufferListLock
    // The write in flight: chunks taken from the head of m_SendBufferList, in order (io thread,
    // under m_SendBufferListLock). m_HeadWritten bytes of m_Writing[m_WritingPos] are written.
    static constexpr std::size_t k_MaxGather = 64;
    std::vector<ProcessorBufferPtr> m_Writing;
    std::size_t m_WritingPos = 0;
    std::int32_t m_HeadWritten = 0;
    std::array<asio::const_buffer, k_MaxGather> m_Gather{};
    std::size_t m_Offered = 0; // bytes of the write in flight
    std::atomic<std::uint64_t> m_PartialWrites{0};
    std::unique_ptr<Detail::HandlerMemory>
        m_KickMemory; // operation memory: the posted write kick-off, the write and the read

    Detail::LockedQueue<ProcessorBufferPtr> m_ReceiveBufferCacheList;
    Detail::LockedQueue<ProcessorBufferPtr> m_ReceiveBufferList;

    // Messages of the running receive pass (network thread only; capacity kept), handed over
    // in batches of at most k_HandOverBatch.
    static constexpr std::size_t k_HandOverBatch = 64;
    bool m_CollectMessages = false;
    std::vector<NetMessageEntry> m_Collected;

    std::atomic<bool> m_Connected{true};
    std::atomic<std::int32_t> m_PendingEnd{k_NoEnd};
};

} // namespace Keldra::Net
