#pragma once
/// @file UdpNet.h
/// @brief Plain UDP (`NetProtocolType::UDP`): one IPv4 datagram socket, a `UDPSocket` with its own
/// chain per remote end point registered by `ConnectServer`.
///
/// Peers are checked: datagrams from an end point that `ConnectServer` did not register are
/// dropped. A repeated `ConnectServer` keeps the one socket and adds the end point.
///
/// Socket ids: the end-point hash, int32(ipv4 ^ (port << 16 | port)) widened to int64.
/// Notices: connect = an empty pooled buffer with protocol id 1 (posted by `ConnectServer`);
/// disconnect = a pooled buffer holding the code with protocol id 2; `CloseAll` posts one, for
/// socket id 0. Every message and notice goes to `OnAddMessageCallBack`.
///
/// Threads: public operations on the caller's thread; datagrams on the io thread; the chains
/// (send and receive) on the network thread.

#include "keldra/net/NetBase.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Keldra::Net
{

namespace Detail
{
class NetIo;
class UdpDatagramSocket;
} // namespace Detail

class UDPSocket;

class UdpNet : public NetBase
{
public:
    /// Starts the io thread.
    UdpNet();
    ~UdpNet() override;

    /// Registers (`ip`, `port`) (a numeric IPv4 address), creating the socket (bound to
    /// 0.0.0.0:0) on the first call; returns the end point's socket id. Socket errors are logged
    /// ("[UDPNetManager](ConnectServer)StartClientError:"). Throws `NetError` for an invalid
    /// address.
    std::int64_t ConnectServer(const std::string& ip, std::int32_t port) override;
    using NetBase::ConnectServer;
    /// −1 without a socket; otherwise queues the whole frame on the end point. Returns 0.
    std::int32_t Send(NetBuffer& buffer, std::int64_t sessionID) override;
    std::int32_t SendBytes(std::span<const std::uint8_t> frame, std::int64_t sessionID);
    std::int32_t Broadcast(NetBuffer& buffer, std::int64_t unIncludeSocketID) override;
    void Close(std::int64_t socketID) override;
    void CloseAll() override;
    void ProcessorSend() override;
    void ProcessorReceive() override;
    void Tick() override;

    std::shared_ptr<UDPSocket> GetSocket(std::int64_t socketID) const;
    bool IsConnected(std::int64_t socketID) const override;
    std::int32_t GetSocketProcessorSendCacheCount(std::int64_t socketID) const override;
    std::int32_t GetSocketProcessorReceiveCacheCount(std::int64_t socketID) const override;
    /// (counter + 1) << 32; kept for callers, not used for socket ids.
    std::int64_t CreatSessionID();
    /// The bound local port (0 without a socket).
    std::uint16_t LocalPort() const;

    /// The end-point hash used as socket id.
    static std::int64_t EndPointHash(std::uint32_t ipv4, std::uint16_t port) noexcept;

protected:
    void StopIo() override;

private:
    void OnDatagram(std::uint64_t senderKey, std::uint32_t ipv4, std::uint16_t port,
                    std::span<const std::uint8_t> datagram);
    void PostConnect(std::int64_t socketID);
    void Snapshot();

    std::unique_ptr<Detail::NetIo> m_Io;
    mutable std::mutex m_SocketLock;
    std::shared_ptr<Detail::UdpDatagramSocket> m_Socket; // under m_SocketLock
    mutable std::mutex m_MapLock;
    std::map<std::int64_t, std::shared_ptr<UDPSocket>> m_SocketDict;
    std::mutex m_IdLock;
    std::int64_t m_AutoGenerateSocketID = -1;
    std::vector<std::shared_ptr<UDPSocket>> m_TickSockets; // network thread
};

} // namespace Keldra::Net
