#pragma once
/// @file ReliableConnectUdpNet.h
/// @brief Connections over UDP opened and closed by a small typed-datagram handshake, carrying
/// messages through KCP (`NetProtocolType::KCP`). Connects and accepts.
///
/// Datagrams (first byte the type; multi-byte fields little-endian; conversation ids u32, the
/// error i32); one of another type or another length is ignored:
///
///     SYN      1 | sender conv                          (5 bytes)
///     SYN_ACK  2 | acceptor conv | connector conv       (9 bytes)
///     SYN_ACK2 3 | connector conv | acceptor conv       (9 bytes)
///     FIN      4 | sender conv | receiver conv | error  (13 bytes)
///     FIN_ACK  5 | sender conv | FIN sender conv | error (13 bytes)
///     MSG      6 | sender conv | receiver conv | KCP datagram (at least 9 bytes)
///
/// Peers are checked: every datagram for a connection must come from that connection's remote
/// address; `SYN_ACK` is taken only by a connecting connection this side opened (or a connected
/// one with the same remote id); `MSG` only from the connection's remote conversation.
///
/// Events: the four event properties (`OnConnectedCallback` for connected and accepted,
/// `onDispatchCallback`, `onDisconnectCallback`, `onErrorCallback`) run on the main thread through
/// `NetCallbackQueue`. Besides, like TCP, connect notices (protocol id 1, no buffer), disconnect
/// notices (protocol id 2, the code) and messages go to `OnAddMessageCallBack`: disconnect 0 on a
/// close, the peer's code on its `FIN`, 101 on a connect time-out, 103 on a socket error.
///
/// Ids: a local conversation id is random in 1 .. 2^31 − 1 (unique among the connections); a
/// connection id is (++generator) << 32 | local conversation id, the generator starting at 1.
///
/// Threads: datagrams on the transport's io thread; `Tick` and the chains on the network
/// thread; `Init`, `ConnectServer`, `Send`, `Close` on the caller's thread.

#include "keldra/net/NetBase.h"
#include "keldra/net/NetProtocal.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace boost::asio::ip
{
class udp;
template <typename InternetProtocol> class basic_endpoint;
} // namespace boost::asio::ip

namespace Keldra::Net
{

namespace Detail
{
using UdpEndpoint = boost::asio::ip::basic_endpoint<boost::asio::ip::udp>;
class NetIo;
class UdpDatagramSocket;
} // namespace Detail

class UDPConnection;

class ReliableConnectUdpNet : public NetBase
{
public:
    enum class ProtocolType : std::uint8_t
    {
        SYN = 1,
        SYN_ACK = 2,
        SYN_ACK2 = 3,
        FIN = 4,
        FIN_ACK = 5,
        MSG = 6,
    };

    static constexpr std::int64_t k_ConnectTimeOut = 10000;
    static constexpr std::int32_t k_OneM = 1048576;
    static constexpr std::size_t k_MsgHeaderLength = 9;

    /// Starts the io thread. The handshake timers read the host's clock, taken here.
    ReliableConnectUdpNet();
    ~ReliableConnectUdpNet() override;

    /// Creates the socket: bound to (`ip`, `port`) with 64 MiB buffers when `ip` is given,
    /// otherwise to 0.0.0.0:`port`. 0, or 103 (`k_KcpSocketError`) on an error.
    std::int32_t Init(const std::string& ip, std::int32_t port);
    /// Opens a connection to the numeric IPv4 address `ip`; returns its id. Initialises an
    /// ephemeral socket first when needed. Throws `NetError` for an invalid address or port.
    std::int64_t ConnectServer(const std::string& ip, std::int32_t port) override;
    using NetBase::ConnectServer;
    /// Queues the whole frame on the connection. 105 for an unknown id, else 0.
    std::int32_t Send(NetBuffer& buffer, std::int64_t connectionID) override;
    /// Raw frame bytes; same results as `Send`.
    std::int32_t SendBytes(std::span<const std::uint8_t> frame, std::int64_t connectionID);
    /// `Send` to every connected accepted connection except the given id. Returns 0.
    std::int32_t Broadcast(NetBuffer& buffer, std::int64_t unIncludeconnectionID) override;
    void Close(std::int64_t id) override;
    void CloseAll() override;

    void ProcessorSend() override;
    void ProcessorReceive() override;
    /// Each connection's `Tick` (snapshot), then the waiting-connection time-out check.
    void Tick() override;

    bool IsConnected(std::int64_t connectionID) const override;
    std::shared_ptr<UDPConnection> GetConnection(std::int64_t connectionID) const;
    std::size_t ConnectionCount() const;
    std::size_t WaitingCount() const;
    /// The bound local port (0 before `Init`).
    std::uint16_t LocalPort() const;

    // The transport's own event properties.
    const NetConnectedCallback& GetOnConnectedCallback() const override { return m_Events->onConnected; }
    void SetOnConnectedCallback(NetConnectedCallback callback) override
    {
        m_Events->onConnected = std::move(callback);
    }
    const NetMessageCallback& GetOnDispatchCallback() const override { return m_Events->onDispatch; }
    void SetOnDispatchCallback(NetMessageCallback callback) override
    {
        m_Events->onDispatch = std::move(callback);
    }
    const NetSocketErrorCallback& GetOnDisconnectCallback() const override { return m_Events->onDisconnect; }
    void SetOnDisconnectCallback(NetSocketErrorCallback callback) override
    {
        m_Events->onDisconnect = std::move(callback);
    }
    const NetSocketErrorCallback& GetOnErrorCallback() const override { return m_Events->onError; }
    void SetOnErrorCallback(NetSocketErrorCallback callback) override
    {
        m_Events->onError = std::move(callback);
    }

    // Called by connections.
    void OnAccepted(std::int64_t id);
    void OnConnected(std::int64_t id);
    void OnDispatch(std::int64_t id, std::int32_t protocolID, std::unique_ptr<NetBuffer> buffer);
    void OnClosed(std::int64_t id, std::int32_t errorCode);
    void OnError(std::int64_t id, std::int32_t errorCode);
    void RemoveConnection(std::int64_t id);
    /// The handshake timers' time: the host clock's steady milliseconds.
    std::int64_t Now() const { return m_Clock->SteadyMilliseconds(); }

    /// The chain of each connection: `NetSetting::s_ProcessorTypelist` ending with
    /// `NetKCPProcessor` (appended when absent). Throws `NetError` when a processor sits below
    /// it.
    static std::vector<ProcessorType> ConnectionProcessorList();
    /// Same from `list` instead of the process-wide setting.
    static std::vector<ProcessorType>
    ConnectionProcessorList(const std::optional<std::vector<ProcessorType>>& list);
    /// Gives this transport's connections their own processor list (a server beside a client in
    /// one process). Before the first connection; none: `NetSetting::s_ProcessorTypelist`.
    void SetProcessorTypeList(std::optional<std::vector<ProcessorType>> list)
    {
        m_ProcessorTypeList = std::move(list);
    }
    /// The chain for a new connection of this transport.
    std::vector<ProcessorType> ProcessorList() const
    {
        return m_ProcessorTypeList ? ConnectionProcessorList(m_ProcessorTypeList) : ConnectionProcessorList();
    }

protected:
    void StopIo() override;

private:
    struct EventCallbacks
    {
        NetConnectedCallback onConnected;
        NetMessageCallback onDispatch;
        NetSocketErrorCallback onDisconnect;
        NetSocketErrorCallback onError;
    };
    using ConnectionPtr = std::shared_ptr<UDPConnection>;

    /// Posts the game-side end event (`onDisconnect` or `onError`) and forwards the disconnect
    /// notice.
    void PostEnd(NetSocketErrorCallback EventCallbacks::*event, std::int64_t id, std::int32_t errorCode);

    void ProcessReceiveData(const Detail::UdpEndpoint& sender, std::span<const std::uint8_t> data);
    std::uint32_t CreateLocalConversationID(); // under m_MapLock
    std::int64_t CreateConnectionId(std::uint32_t localConvID);
    ConnectionPtr FindByLocal(std::uint32_t localConvID) const;
    void RemoveFromMaps(const ConnectionPtr& connection); // under m_MapLock
    void SendFinAck(const Detail::UdpEndpoint& to, std::uint32_t local, std::uint32_t remote,
                    std::int32_t errorCode);
    void CheckWaitingConnections();

    std::shared_ptr<const Platform::IClock> m_Clock;
    std::optional<std::vector<ProcessorType>> m_ProcessorTypeList;
    std::shared_ptr<EventCallbacks> m_Events;
    std::unique_ptr<Detail::NetIo> m_Io;

    mutable std::mutex m_SocketLock;
    std::shared_ptr<Detail::UdpDatagramSocket> m_Socket; // under m_SocketLock
    bool m_IsInit = false;                               // under m_SocketLock

    std::mutex m_LockObj;
    std::int64_t m_ConnectionIdGenerater = 1;

    mutable std::mutex m_MapLock;
    std::unordered_map<std::uint32_t, ConnectionPtr> m_LocalConvID2Connections;
    std::unordered_map<std::int64_t, ConnectionPtr> m_ID2Connections;
    std::int64_t m_ConnectKeyGenerater = 0;
    std::map<std::pair<std::uint64_t, std::uint32_t>, std::int64_t> m_Address2ConnectKeyDict;
    std::map<std::int64_t, ConnectionPtr> m_WaitingConnections;
    std::mt19937 m_Random;

    std::vector<ConnectionPtr> m_SafeForeachList; // network thread
    std::vector<std::int64_t> m_BeRemoveWaitingIDList;
};

} // namespace Keldra::Net
