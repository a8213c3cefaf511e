#pragma once
/// @file UdpServers.h
/// @brief The test game server over plain UDP and over reliable UDP with KCP.
///
/// - `UdpTestServer`: every datagram holds whole frames; each frame is answered to its sender
///   (echo: same id and body, or `replyProtocolId`), one datagram per frame.
/// - `KcpTestServer`: accepts connections with the reliable-UDP handshake (the client transport
///   in accepting mode), then KCP with conversation id 37 and the fixed configuration; each frame
///   is answered on its connection. The chain is [Parse, KCP], or with a Pike key
///   [Parse, server Pike, KCP]: the seed packet (4 bytes, then the big-endian seed) opens each
///   connection's stream and both directions are keyed from it.
///
/// Threads: each server runs its own threads; `Start`/`Stop` from the owner; statistics from
/// any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace Keldra::Net
{
class ReliableConnectUdpNet;
}

namespace Keldra::Tools
{

struct UdpServerOptions
{
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    /// KCP only: the Pike mixing constant (none: plain frames) and the seed of every connection.
    std::optional<std::uint32_t> pikeKey;
    std::uint32_t seed = 0x01020304;
    /// Answer with this id instead of the frame's own.
    std::optional<std::int32_t> replyProtocolId;
    std::function<void(const std::string&)> log;
};

class UdpTestServer
{
public:
    explicit UdpTestServer(UdpServerOptions options);
    ~UdpTestServer();
    UdpTestServer(const UdpTestServer&) = delete;
    UdpTestServer& operator=(const UdpTestServer&) = delete;

    /// Binds and starts answering; returns the port. Throws `std::runtime_error` on errors.
    std::uint16_t Start();
    void Stop();
    std::uint16_t Port() const noexcept { return m_Port; }
    std::uint64_t FramesReceived() const noexcept { return m_FramesReceived.load(); }

private:
    void Run();

    UdpServerOptions m_Options;
    int m_Fd = -1;
    std::uint16_t m_Port = 0;
    std::thread m_Thread;
    std::atomic<bool> m_Stopping{false};
    std::atomic<std::uint64_t> m_FramesReceived{0};
};

class KcpTestServer
{
public:
    explicit KcpTestServer(UdpServerOptions options);
    ~KcpTestServer();
    KcpTestServer(const KcpTestServer&) = delete;
    KcpTestServer& operator=(const KcpTestServer&) = delete;

    std::uint16_t Start();
    void Stop();
    std::uint16_t Port() const noexcept { return m_Port; }
    std::uint64_t ConnectionCount() const noexcept { return m_Connections.load(); }
    std::uint64_t FramesReceived() const noexcept { return m_FramesReceived.load(); }

private:
    UdpServerOptions m_Options;
    std::unique_ptr<Net::ReliableConnectUdpNet> m_Net;
    std::uint16_t m_Port = 0;
    std::atomic<std::uint64_t> m_Connections{0};
    std::atomic<std::uint64_t> m_FramesReceived{0};
};

} // namespace Keldra::Tools
