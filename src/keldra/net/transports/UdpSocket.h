#pragma once
/// @file UdpSocket.h
/// @brief One remote end point of `UdpNet`: its processor chain over the transport's shared
/// datagram socket. Each chunk that leaves the send chain is one datagram to the end point.
///
/// Valid chains are [Parse] (each datagram carrying whole frames) and [Parse, KCP]; a stream
/// layer such as Pike directly over lossy, reordering datagrams desynchronises on the first
/// loss.
///
/// Threads: `Send` from the caller; `Receive` from the io thread (at most
/// `k_MaxQueuedDatagrams` waiting, more are dropped); the chain on the network thread.

#include "keldra/net/NetKCPProcessor.h"
#include "keldra/net/NetSocket.h"
#include "keldra/net/detail/RingQueue.h"
#include "keldra/net/transports/UdpDatagramSocket.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace Keldra::Net
{

class UDPSocket : public NetSocket, public IProcessorChunkPool
{
public:
    static constexpr std::size_t k_MaxQueuedDatagrams = 1024;
    static constexpr std::size_t k_ChunkCacheCapacity = 256;

    UDPSocket();
    ~UDPSocket() override;

    /// Stores the values and builds the chain (errors of a processor propagate).
    void Init(std::shared_ptr<Detail::UdpDatagramSocket> socket, std::int64_t id,
              std::function<void()> closeCallBack, const Detail::udp::endpoint& remotePoint);
    /// Queues a copy of the bytes for the chain. False when the data or the socket is missing.
    bool Send(const std::uint8_t* data, std::int32_t offset, std::int32_t length);
    /// Queues a copy of a received datagram. False when it was dropped (queue full).
    bool Receive(const std::uint8_t* data, std::int32_t offset, std::int32_t length);

    const Detail::udp::endpoint& RemotePoint() const noexcept { return m_RemotePoint; }
    /// Datagrams dropped because the receive queue was full.
    std::uint64_t DroppedDatagrams() const noexcept { return m_Dropped.load(); }
    /// Sends that failed at the socket.
    std::uint64_t FailedSends() const noexcept { return m_FailedSends.load(); }

    ProcessorBufferPtr TakeProcessorChunk() override;
    void ReturnProcessorChunk(ProcessorBufferPtr chunk) override;
    std::int32_t GetProcessorSendCacheCount() const override;
    std::int32_t GetProcessorReceiveCacheCount() const override;

private:
    std::shared_ptr<Detail::UdpDatagramSocket> m_Socket;
    Detail::udp::endpoint m_RemotePoint;
    std::function<void()> m_CloseCallBack; // stored, not called
    Detail::LockedQueue<ProcessorBufferPtr> m_ProcessorBufferCacheList;
    std::atomic<std::uint64_t> m_Dropped{0};
    std::atomic<std::uint64_t> m_FailedSends{0};
};

} // namespace Keldra::Net
