#pragma once
/// @file WebSocketNet.h
/// @brief The WebSocket transport (`NetProtocolType::WebSocket`): the same frames and chain as
/// TCP, carried in binary WebSocket messages (ws:// and wss://).
///
/// Ids start at 1. Notices go to `OnAddMessageCallBack`: connect (protocol id 1, no buffer) when
/// the connection opened; disconnect (protocol id 2, the code): 201 when opening failed, 0 after
/// the game's `Close`, the close code after the peer or the network closed it (1006: dropped
/// without a close frame). A connect that `CloseAll` abandoned and that opens late is closed
/// without any notice. Logs show URLs with user information and query redacted.
///
/// Threads: public operations on the caller's thread; client events on the transport's io
/// thread; the chains and the removal of ended sockets on its network thread. `Destroy` stops
/// both threads; no event runs afterwards.

#include "keldra/net/NetBase.h"
#include "keldra/net/transports/WebSocketClient.h"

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

class WSSocket;

class WSNet : public NetBase
{
public:
    /// Starts the io thread.
    explicit WSNet(WebSocketClientOptions options = {});
    ~WSNet() override;

    /// `ConnectServer` with the URL "{ip}:{port}"; `ip` carries the scheme.
    std::int64_t ConnectServer(const std::string& ip, std::int32_t port) override;
    /// −1 (logged) for an empty URL; otherwise the new id (a failure arrives as notice 201).
    std::int64_t ConnectServer(const std::string& url) override;
    std::int32_t Send(NetBuffer& buffer, std::int64_t socketID) override;
    bool SendBytes(std::span<const std::uint8_t> frame, std::int64_t socketID);
    std::int32_t Broadcast(NetBuffer& buffer, std::int64_t unIncludeSocketID) override;
    void Close(std::int64_t socketID) override;
    void CloseAll() override;
    void ProcessorSend() override;
    void ProcessorReceive() override;
    /// Send and receive passes between ticks, when a socket announced work.
    void ProcessPendingWork() override;
    void Tick() override;

    std::shared_ptr<WSSocket> GetSocket(std::int64_t socketID) const;
    bool IsConnected(std::int64_t socketID) const override;
    bool IsEncryptionCompleted(std::int64_t socketID) const override;
    std::int32_t GetSocketProcessorSendCacheCount(std::int64_t socketID) const override;
    std::int32_t GetSocketProcessorReceiveCacheCount(std::int64_t socketID) const override;
    std::size_t ConnectingCount() const;
    std::size_t SocketCount() const;

protected:
    void StopIo() override;

private:
    struct Attempt;

    void OnOpened(const std::shared_ptr<Attempt>& attempt);
    void OnClientError(const std::shared_ptr<Attempt>& attempt, const std::string& message);
    void Snapshot();

    WebSocketClientOptions m_Options;
    std::unique_ptr<Detail::NetIo> m_Io;

    mutable std::mutex m_ConnectingLock;
    std::map<IWebSocketClient*, std::shared_ptr<Attempt>> m_ConnectingSocketMap;
    std::vector<std::weak_ptr<IWebSocketClient>> m_Clients; // every live client, under m_ConnectingLock

    mutable std::shared_mutex m_SocketMapLock;
    std::map<std::int64_t, std::shared_ptr<WSSocket>> m_SocketMap;

    std::vector<std::int64_t> m_DelSocketIDList;      // network thread
    std::vector<std::shared_ptr<WSSocket>> m_Sockets; // network thread
    std::mutex m_IdLock;
    std::int64_t m_AutoGenerateSocketID = 0;
};

} // namespace Keldra::Net
