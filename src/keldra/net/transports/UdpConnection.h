#pragma once
/// @file UdpConnection.h
/// @brief One connection of the reliable UDP transport: its handshake state machine, and its
/// processor chain ([Parse, KCP] or [Parse, Pike, KCP]) whose datagrams travel in `MSG`.
///
/// Handshake datagrams are sent while holding the shared socket's send lock; `SYN`, `SYN_ACK`
/// and `FIN` repeat every 300 ms until the state changes; an unanswered connect ends with error
/// 101 and an unanswered close with a close event (0), each after 10 s.
///
/// Notices: a connection delivers its connect notice before any message, and no message after
/// its disconnect notice (both, and messages, are delivered under the connection lock).
///
/// Threads: handshake input on the io thread; `Tick`, `ProcessorSend`, `ProcessorReceive` on the
/// network thread; `Send`, `Close` on the caller's thread. State changes happen under the
/// connection lock; the lock is never taken while a transport map lock is held.

#include "keldra/net/NetKCPProcessor.h"
#include "keldra/net/NetSocket.h"
#include "keldra/net/detail/RingQueue.h"
#include "keldra/net/transports/UdpDatagramSocket.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

namespace Keldra::Net
{

class ReliableConnectUdpNet;

enum class EConnectionType : std::int32_t
{
    Connect = 0,
    Accept = 1,
};

enum class EConnectionState : std::int32_t
{
    None = 0,
    Connecting = 1,
    Connected = 2,
    Closeing = 3,
    Closed = 4,
    Error = 5,
};

class UDPConnection : public NetSocket, public IProcessorChunkPool
{
public:
    static constexpr std::int64_t k_CloseTimeOut = 10000;
    /// Kept for reference; no receive time-out is applied (the application ping detects a dead
    /// peer).
    static constexpr std::int64_t k_RecvTimeOut = 60000;
    static constexpr std::int64_t k_RetransmitInterval = 300;
    static constexpr std::int64_t k_Never = std::numeric_limits<std::int64_t>::max();
    /// Received datagrams waiting for the network thread; more are dropped (KCP resends them).
    static constexpr std::size_t k_MaxQueuedDatagrams = 1024;
    static constexpr std::size_t k_ChunkCacheCapacity = 256;

    /// Builds the chain (errors of a processor propagate). `net` outlives the connection's use.
    UDPConnection(std::int64_t id, std::uint32_t localConvID,
                  std::shared_ptr<Detail::UdpDatagramSocket> socket,
                  const Detail::udp::endpoint& remoteEndPoint, ReliableConnectUdpNet* net);
    ~UDPConnection() override;

    std::int64_t ID() const noexcept { return m_SocketID; }
    std::uint32_t LocalConversationID() const noexcept { return m_LocalConversationID; }
    std::uint32_t RemoteConversationID() const noexcept { return m_RemoteConversationID.load(); }
    const Detail::udp::endpoint& RemoteAddress() const noexcept { return m_RemoteAddress; }
    std::int64_t CreateTime() const noexcept { return m_CreateTime; }
    EConnectionState State() const noexcept { return m_CurrentState.load(); }
    EConnectionType ConnectionType() const noexcept { return m_ConnectionType.load(); }
    bool IsConnected() const noexcept { return State() == EConnectionState::Connected; }
    bool IsAccepter() const noexcept { return m_ConnectionType == EConnectionType::Accept; }
    bool IsReleased() const noexcept { return m_IsReleased.load(); }

    void InitConnect(std::uint32_t localConvID);
    void InitAccept(std::uint32_t localConvID, std::uint32_t remoteConvID);
    void Connect();
    void SYN_ACK();
    void OnSYN_ACK(std::uint32_t remoteConvID);
    void OnSYN_ACK2();
    /// Starts closing (`FIN`, repeated) or, when never connected or timed out, ends at once.
    void Close();
    /// From inside the chain (a frame over the length cap): same as `Close()`.
    void Close(std::int32_t errorCode) override;
    bool IsClosing() const override;
    void OnClosed(std::int32_t errorCode);
    void OnError(std::int32_t errorCode);
    void Release() noexcept { m_IsReleased.store(true); }

    /// Queues a frame for the chain. True when not released and connected.
    bool Send(const std::uint8_t* data, std::int32_t offset, std::int32_t length);
    /// Io thread: the payload of a `MSG` from the peer, queued for the chain.
    void OnReceive(std::span<const std::uint8_t> payload);
    void Tick() override;

    ProcessorBufferPtr TakeProcessorChunk() override;
    void ReturnProcessorChunk(ProcessorBufferPtr chunk) override;

private:
    std::int64_t Now() const;
    /// Sends a handshake datagram; false on a send error.
    bool SendControl(std::span<const std::uint8_t> datagram);
    void SendMsg(const ProcessorBufferPtr& chunk);
    void DeliverMessage(std::int64_t socketID, std::int32_t protocolID, std::unique_ptr<NetBuffer> buffer);
    void OnErrorLocked(std::int32_t errorCode);
    void OnClosedLocked(std::int32_t errorCode);
    /// Moves to `final` (Closed or Error) unless already ended; true when it did.
    bool EndLocked(EConnectionState final);

    ReliableConnectUdpNet* m_Net;
    std::shared_ptr<Detail::UdpDatagramSocket> m_Socket;
    Detail::udp::endpoint m_RemoteAddress;
    std::uint32_t m_LocalConversationID = 0;
    std::atomic<std::uint32_t> m_RemoteConversationID{0};
    std::int64_t m_CreateTime = 0;
    std::atomic<EConnectionType> m_ConnectionType{EConnectionType::Connect};

    mutable std::mutex m_Lock;
    std::atomic<EConnectionState> m_CurrentState{EConnectionState::None};
    std::atomic<bool> m_IsReleased{false};
    bool m_CloseStarted = false;  // under m_Lock
    std::int64_t m_CloseTime = 0; // under m_Lock
    std::atomic<std::int64_t> m_NextUpdateTime{k_Never};

    Detail::LockedQueue<ProcessorBufferPtr> m_ChunkCache;
};

} // namespace Keldra::Net
