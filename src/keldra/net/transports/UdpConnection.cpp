/*
 * Runs one peer's connection over a shared datagram socket, from handshake through framed traffic
 * to close. Each handshake step sends its datagram and arms a due time; `Tick` runs the current
 * state's step again once that time passes, and reaching Connected or an end state disarms it.
 * Outgoing frames enter the processor chain through `Send` and leave through `SendMsg`; incoming
 * payloads enter through `OnReceive` and leave through `DeliverMessage`. State changes and notices
 * share `m_Lock`, which is not recursive, so a notice handler must not call back into a locking
 * method on the same thread.
 */
#include "keldra/net/transports/UdpConnection.h"

#include "keldra/core/Bytes.h"
#include "keldra/core/Logger.h"
#include "keldra/net/NetBuffer.h"
#include "keldra/net/NetProtocal.h"
#include "keldra/net/transports/ReliableConnectUdpNet.h"

#include <array>
#include <cstring>

namespace Keldra::Net
{

using Core::AOT::Logger;
using Type = ReliableConnectUdpNet::ProtocolType;

UDPConnection::UDPConnection(std::int64_t id, std::uint32_t localConvID,
                             std::shared_ptr<Detail::UdpDatagramSocket> socket,
                             const Detail::udp::endpoint& remoteEndPoint, ReliableConnectUdpNet* net)
    : m_Net(net), m_Socket(std::move(socket)), m_RemoteAddress(remoteEndPoint),
      m_LocalConversationID(localConvID)
{
    // The id is set before the chain is initialised, because `Init` receives `this`.
    m_SocketID = id;
    m_CreateTime = Now();
    SetEncryptionCompleted(true);
    auto container = std::make_unique<NetProcessorContainer>();
    container->Init(this, m_Net->ProcessorList());
    m_ProcessorContainer = std::move(container);
    NetProcessorContainer& c = *m_ProcessorContainer;
    // Bytes are counted as the chain emits them, so the `MSG` header is not included, and a chunk
    // that `SendMsg` drops still counts. The chunk goes back to the pool only after `SendMsg` has
    // returned, since the datagram is built from its view.
    c.ProcessorSendEndCallBack = [this](const ProcessorBufferPtr& chunk)
    {
        s_TotalSendBytes.fetch_add(chunk->Length, std::memory_order_relaxed);
        SendMsg(chunk);
        ReturnProcessorChunk(chunk);
    };
    c.ProcessorReceiveEndCallBack = [this](const ProcessorBufferPtr& chunk) { ReturnProcessorChunk(chunk); };
    c.OneMessageParseCompletedCallBack =
        [this](std::int64_t socketID, std::int32_t protocolID, std::unique_ptr<NetBuffer> buffer)
    {
        // Counts parsed message bytes rather than datagram bytes, so this total and the send total
        // measure different layers. The length is read before the buffer is moved away; a null
        // buffer adds 0.
        s_TotalReceiveBytes.fetch_add(buffer ? buffer->Length() : 0, std::memory_order_relaxed);
        DeliverMessage(socketID, protocolID, std::move(buffer));
    };
}

UDPConnection::~UDPConnection() = default;

std::int64_t UDPConnection::Now() const
{
    return m_Net->Now();
}

void UDPConnection::InitConnect(std::uint32_t localConvID)
{
    (void)localConvID; // fixed at construction: the maps are keyed by it
    // The type must be set before the first datagram, because `Tick` uses it to choose between
    // repeating `Connect` and `SYN_ACK`.
    m_ConnectionType = EConnectionType::Connect;
    Connect();
}

void UDPConnection::InitAccept(std::uint32_t localConvID, std::uint32_t remoteConvID)
{
    (void)localConvID; // fixed at construction: the maps are keyed by it
    // Stored first because `SYN_ACK` writes this id into its datagram.
    m_RemoteConversationID.store(remoteConvID);
    m_ConnectionType = EConnectionType::Accept;
    SYN_ACK();
}

bool UDPConnection::SendControl(std::span<const std::uint8_t> datagram)
{
    // A missing socket is reported like a failed send, so callers end the connection with the
    // socket error.
    return m_Socket && m_Socket->SendTo(m_RemoteAddress, datagram) == 0;
}

void UDPConnection::Connect()
{
    std::lock_guard lock(m_Lock);
    const std::int64_t now = Now();
    // The limit runs from construction, not from the latest attempt, so repeats cannot extend it.
    if (now >= m_CreateTime + ReliableConnectUdpNet::k_ConnectTimeOut)
    {
        OnErrorLocked(NetErrorCode::k_KcpConnectTimeOut);
        return;
    }
    m_CurrentState.store(EConnectionState::Connecting);
    // One type byte, then the local id in little-endian order: id 0x01020304 travels as 04 03 02
    // 01.
    std::array<std::uint8_t, 5> syn{static_cast<std::uint8_t>(Type::SYN)};
    Core::StoreLE<std::uint32_t>(&syn[1], m_LocalConversationID);
    if (!SendControl(syn))
    {
        OnErrorLocked(NetErrorCode::k_KcpSocketError);
        return;
    }
    // Armed while the lock is still held, so a reply handled on another thread disarms the timer
    // afterwards instead of having its `k_Never` overwritten here.
    m_NextUpdateTime.store(now + k_RetransmitInterval);
}

void UDPConnection::SYN_ACK()
{
    std::lock_guard lock(m_Lock);
    const std::int64_t now = Now();
    if (now >= m_CreateTime + ReliableConnectUdpNet::k_ConnectTimeOut)
    {
        OnErrorLocked(NetErrorCode::k_KcpConnectTimeOut);
        return;
    }
    m_CurrentState.store(EConnectionState::Connecting);
    std::array<std::uint8_t, 9> synAck{static_cast<std::uint8_t>(Type::SYN_ACK)};
    Core::StoreLE<std::uint32_t>(&synAck[1], m_LocalConversationID);
    // Bytes 5 to 8 carry the peer's own id back to it, after the local id in bytes 1 to 4.
    Core::StoreLE<std::uint32_t>(&synAck[5], m_RemoteConversationID.load());
    if (!SendControl(synAck))
    {
        OnErrorLocked(NetErrorCode::k_KcpSocketError);
        return;
    }
    m_NextUpdateTime.store(now + k_RetransmitInterval);
}

void UDPConnection::OnSYN_ACK(std::uint32_t remoteConvID)
{
    std::lock_guard lock(m_Lock);
    if (m_IsReleased.load())
    {
        return;
    }
    // The answer goes out before the state check, so a repeated `SYN_ACK` on a connected socket is
    // answered again. Without that, a lost `SYN_ACK2` would leave the peer repeating until its
    // time-out.
    std::array<std::uint8_t, 9> synAck2{static_cast<std::uint8_t>(Type::SYN_ACK2)};
    Core::StoreLE<std::uint32_t>(&synAck2[1], m_LocalConversationID);
    Core::StoreLE<std::uint32_t>(&synAck2[5], remoteConvID);
    if (!SendControl(synAck2))
    {
        OnErrorLocked(NetErrorCode::k_KcpSocketError);
        return;
    }
    if (m_CurrentState.load() != EConnectionState::Connected)
    {
        // The remote id is stored before the state becomes Connected, so a sender that sees
        // Connected also reads the right id for its `MSG` header.
        m_RemoteConversationID.store(remoteConvID);
        m_CurrentState.store(EConnectionState::Connected);
        m_NextUpdateTime.store(k_Never);
        m_Net->OnConnected(m_SocketID);
    }
}

void UDPConnection::OnSYN_ACK2()
{
    std::lock_guard lock(m_Lock);
    // Only the first `SYN_ACK2` in Connecting passes, so duplicates raise no second accept notice.
    if (m_IsReleased.load() || m_CurrentState.load() != EConnectionState::Connecting)
    {
        return;
    }
    m_CurrentState.store(EConnectionState::Connected);
    m_NextUpdateTime.store(k_Never);
    m_Net->OnAccepted(m_SocketID);
}

void UDPConnection::Close()
{
    std::unique_lock lock(m_Lock);
    const EConnectionState state = m_CurrentState.load();
    if (state == EConnectionState::Closed || state == EConnectionState::Error || m_IsReleased.load())
    {
        return;
    }
    const std::int64_t now = Now();
    // Only the call that leaves Connected starts the close clock; later calls find Closeing and
    // keep the original time. With prompt ticks, a close at 0 sends `FIN` at 0, 300 and so on to
    // 9900 ms, and the pass at 10200 ms exceeds 10000 and ends it.
    if (state == EConnectionState::Connected)
    {
        m_CloseTime = now;
        m_CloseStarted = true;
    }
    // A connection that never reached Connected has no close clock, so it ends here without
    // sending a `FIN`.
    if (!m_CloseStarted || now >= m_CloseTime + k_CloseTimeOut)
    {
        OnClosedLocked(NetErrorCode::k_Default);
        lock.unlock();
        m_Net->RemoveConnection(m_SocketID);
        return;
    }
    m_CurrentState.store(EConnectionState::Closeing);
    std::array<std::uint8_t, 13> fin{static_cast<std::uint8_t>(Type::FIN)};
    Core::StoreLE<std::uint32_t>(&fin[1], m_LocalConversationID);
    Core::StoreLE<std::uint32_t>(&fin[5], m_RemoteConversationID.load());
    Core::StoreLE<std::uint32_t>(&fin[9], 0);
    if (!SendControl(fin))
    {
        OnErrorLocked(NetErrorCode::k_KcpSocketError);
        return;
    }
    m_NextUpdateTime.store(now + k_RetransmitInterval);
}

void UDPConnection::Close(std::int32_t)
{
    // The error code is dropped; a close that runs to its end reports `k_Default`.
    Close();
}

bool UDPConnection::IsClosing() const
{
    const EConnectionState state = m_CurrentState.load();
    return state == EConnectionState::Closeing || state == EConnectionState::Closed ||
           state == EConnectionState::Error;
}

void UDPConnection::OnClosed(std::int32_t errorCode)
{
    std::lock_guard lock(m_Lock);
    OnClosedLocked(errorCode);
}

// Caller holds `m_Lock`. The first end state wins: a later close or error gets false and raises no
// notice, and `k_Never` stops further repeats.
bool UDPConnection::EndLocked(EConnectionState final)
{
    const EConnectionState state = m_CurrentState.load();
    if (state == EConnectionState::Closed || state == EConnectionState::Error)
    {
        return false;
    }
    m_CurrentState.store(final);
    m_NextUpdateTime.store(k_Never);
    return true;
}

// Unlike the error path, this only gives the notice; removing the connection from the transport is
// left to the caller, as `Close` does.
void UDPConnection::OnClosedLocked(std::int32_t errorCode)
{
    if (EndLocked(EConnectionState::Closed))
    {
        m_Net->OnClosed(m_SocketID, errorCode);
    }
}

void UDPConnection::OnError(std::int32_t errorCode)
{
    std::lock_guard lock(m_Lock);
    OnErrorLocked(errorCode);
}

void UDPConnection::OnErrorLocked(std::int32_t errorCode)
{
    if (EndLocked(EConnectionState::Error))
    {
        m_Net->OnError(m_SocketID, errorCode);
        m_Net->RemoveConnection(m_SocketID);
    }
}

bool UDPConnection::Send(const std::uint8_t* data, std::int32_t offset, std::int32_t length)
{
    // Closeing does not count as connected, so new frames are refused as soon as a close starts,
    // while `OnReceive` still accepts data in that state.
    if (m_IsReleased.load() || !IsConnected())
    {
        return false;
    }
    if (data == nullptr || length <= 0)
    {
        // Empty input on a live connection succeeds without queuing anything.
        return true;
    }
    ProcessorBufferPtr chunk = TakeProcessorChunk();
    chunk->Data.assign(data + offset, data + offset + length);
    chunk->Length = length;
    m_ProcessorContainer->Send(std::move(chunk));
    return true;
}

void UDPConnection::OnReceive(std::span<const std::uint8_t> payload)
{
    const EConnectionState state = m_CurrentState.load();
    if (m_IsReleased.load() || (state != EConnectionState::Connected && state != EConnectionState::Closeing))
    {
        return;
    }
    // The limit is checked before a chunk is taken, so a dropped datagram costs no pool entry.
    if (payload.empty() || m_ProcessorContainer->ReceiveQueueCount() >= k_MaxQueuedDatagrams)
    {
        return;
    }
    ProcessorBufferPtr chunk = TakeProcessorChunk();
    chunk->Data.assign(payload.begin(), payload.end());
    chunk->Length = static_cast<std::int32_t>(payload.size());
    m_ProcessorContainer->Receive(std::move(chunk));
}

void UDPConnection::SendMsg(const ProcessorBufferPtr& chunk)
{
    if (m_IsReleased.load() || !m_Socket)
    {
        return;
    }
    std::array<std::uint8_t, ReliableConnectUdpNet::k_MsgHeaderLength> head{
        static_cast<std::uint8_t>(Type::MSG)};
    Core::StoreLE<std::uint32_t>(&head[1], m_LocalConversationID);
    Core::StoreLE<std::uint32_t>(&head[5], m_RemoteConversationID.load());
    m_Socket->SendTo(m_RemoteAddress, head, chunk->View());
}

void UDPConnection::DeliverMessage(std::int64_t, std::int32_t protocolID, std::unique_ptr<NetBuffer> buffer)
{
    // The state is checked and the message dispatched under one lock, so an end on another thread
    // cannot slip its notice in between. A message that arrives too late has its buffer given to
    // `NetBuffer::Push` instead.
    std::lock_guard lock(m_Lock);
    const EConnectionState state = m_CurrentState.load();
    if (m_IsReleased.load() || (state != EConnectionState::Connected && state != EConnectionState::Closeing))
    {
        NetBuffer::Push(std::move(buffer));
        return;
    }
    m_Net->OnDispatch(m_SocketID, protocolID, std::move(buffer));
}

void UDPConnection::Tick()
{
    // The base tick runs on every call, even when the connection is released or no repeat is due.
    NetSocket::Tick();
    const std::int64_t now = Now();
    if (m_IsReleased.load() || now < m_NextUpdateTime.load())
    {
        return;
    }
    // Disarmed before the step runs, because the step arms the next repeat itself; clearing it
    // afterwards would erase that time and stop the repeats.
    m_NextUpdateTime.store(k_Never);
    switch (m_CurrentState.load())
    {
    case EConnectionState::Closeing:
        Close();
        break;
    case EConnectionState::Connecting:
        if (IsAccepter())
        {
            SYN_ACK();
        }
        else
        {
            Connect();
        }
        break;
    default:
        break;
    }
}

ProcessorBufferPtr UDPConnection::TakeProcessorChunk()
{
    ProcessorBufferPtr chunk;
    // An empty cache yields a new chunk. `Data` keeps its old contents, so the taker must fill it
    // and set `Length`.
    if (!m_ChunkCache.TryPop(chunk) || !chunk)
    {
        chunk = std::make_shared<ProcessorBuffer>();
    }
    chunk->Offset = 0;
    chunk->Length = 0;
    return chunk;
}

void UDPConnection::ReturnProcessorChunk(ProcessorBufferPtr chunk)
{
    // Above the capacity the chunk is simply let go. Count and push are separate steps, so
    // simultaneous returns can pass the limit slightly.
    if (chunk && m_ChunkCache.Count() < k_ChunkCacheCapacity)
    {
        m_ChunkCache.Push(std::move(chunk));
    }
}

} // namespace Keldra::Net
