#pragma once
/// @file TCPNet.h
/// @brief The TCP transport: client connections over IPv4, each a `TCPSocket` with its own
/// processor chain.
///
/// Threads: public operations from the main thread (`ConnectServer` resolves names there, and
/// blocks while it does); connect, receive and send completions on the transport's io thread;
/// the chains, write kick-off and removal of closed sockets on its network thread (`Tick`).
/// `Destroy` closes everything, stops and joins both threads; no completion runs afterwards.
///
/// Ids start at 1 and grow by one per `ConnectServer` that got as far as taking an id.

#include "keldra/net/NetBase.h"
#include "keldra/net/NetProtocal.h"

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace Keldra::Net
{

namespace Detail
{
class NetIo;
}

class TCPSocket;

/// The address given to `ConnectServer` is neither a resolvable name nor a valid IPv4 address.
class NetAddressError : public NetError
{
public:
    using NetError::NetError;
};

class TCPNet : public NetBase
{
public:
    /// Starts the io thread; the network thread starts with `Start()`.
    TCPNet();
    ~TCPNet() override;

    /// Resolves `ip` (a name: its first IPv4 address; otherwise a numeric IPv4 address) and starts
    /// connecting. Returns the new socket id; a failure to connect arrives later as a disconnect
    /// notice with 201. Throws `NetAddressError` for an address that is neither (no id used).
    std::int64_t ConnectServer(const std::string& ip, std::int32_t port) override;
    using NetBase::ConnectServer;
    /// Queues the whole frame (`Frame()`) on the socket; the bytes are copied. Returns 0.
    std::int32_t Send(NetBuffer& buffer, std::int64_t socketID) override;
    /// Queues raw bytes on the socket (they are copied). False when it is unknown or not
    /// connected.
    bool SendBytes(std::span<const std::uint8_t> bytes, std::int64_t socketID);
    std::int32_t Broadcast(NetBuffer& buffer, std::int64_t unIncludeSocketID) override;
    void Tick() override;
    /// The send and receive passes of every socket (no removal): work announced between ticks.
    void ProcessPendingWork() override;
    void Close(std::int64_t socketID) override;
    void CloseAll() override;

    std::shared_ptr<TCPSocket> GetSocket(std::int64_t socketID) const;
    bool IsConnected(std::int64_t socketID) const override;
    bool IsEncryptionCompleted(std::int64_t socketID) const override;
    /// Established sockets (including closing ones not yet removed).
    std::size_t SocketCount() const;
    /// Connects in progress.
    std::size_t ConnectingCount() const;

    using NetBase::GetSocketOption;
    using NetBase::SetSocketOption;
    void SetSocketOption(std::int64_t socketID, SocketOptionLevel level, SocketOptionName name,
                         bool value) override;
    void SetSocketOption(std::int64_t socketID, SocketOptionLevel level, SocketOptionName name,
                         std::span<const std::uint8_t> value) override;
    void SetSocketOption(std::int64_t socketID, SocketOptionLevel level, SocketOptionName name,
                         std::int32_t value) override;
    void SetSocketOption(std::int64_t socketID, SocketOptionLevel level, SocketOptionName name,
                         const SocketOptionValue& value) override;
    SocketOptionValue GetSocketOption(std::int64_t socketID, SocketOptionLevel level,
                                      SocketOptionName name) override;
    void GetSocketOption(std::int64_t socketID, SocketOptionLevel level, SocketOptionName name,
                         std::span<std::uint8_t> optionValue) override;
    std::vector<std::uint8_t> GetSocketOption(std::int64_t socketID, SocketOptionLevel level,
                                              SocketOptionName name, std::int32_t optionLength) override;
    std::int32_t GetSocketProcessorSendCacheCount(std::int64_t socketID) const override;
    std::int32_t GetSocketProcessorReceiveCacheCount(std::int64_t socketID) const override;

protected:
    void StopIo() override;

private:
    struct Connecting;

    void OnConnectCompleted(std::int64_t socketID, const std::shared_ptr<Connecting>& connecting,
                            const boost::system::error_code& error);
    /// Send and receive passes of every socket; with `tick` also the socket's tick and the
    /// marking of closed sockets for removal.
    void RunSocketPasses(bool tick);

    std::unique_ptr<Detail::NetIo> m_Io;

    mutable std::mutex m_ConnectingLock;
    std::map<std::int64_t, std::shared_ptr<Connecting>> m_ConnectingSocketMap;

    mutable std::shared_mutex m_ReadWriteLockObject;
    std::map<std::int64_t, std::shared_ptr<TCPSocket>> m_SocketMap;

    std::vector<std::int64_t> m_DelSocketIDList;
    std::vector<std::shared_ptr<TCPSocket>> m_TickSockets;
    std::mutex m_IdLock;
    std::int64_t m_AutoGenerateSocketID = 0;
};

} // namespace Keldra::Net
