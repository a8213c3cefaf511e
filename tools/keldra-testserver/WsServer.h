#pragma once
/// @file WsServer.h
/// @brief The test game server over WebSocket (ws, or wss with a given certificate): the same
/// seed packet and frames as over TCP, carried in binary WebSocket messages.
///
/// A handshake on another path than the configured one gets HTTP 404. After the handshake the
/// seed packet (Pike on) is the first binary message; frames from the client are parsed across
/// message boundaries and answered by the script.
///
/// Threads: one accept thread and one thread per connection; `Start`/`Stop` from the owner;
/// statistics from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Keldra::Tools
{

enum class WsScript : std::uint8_t
{
    Echo,   ///< answer each frame with the same id and body
    Close,  ///< after `closeAfter` answered frames, a close handshake with `closeCode`
    Drop,   ///< after `closeAfter` answered frames, drop the TCP connection without a close frame
    Silent, ///< read and count frames, never answer
};

struct WsServerOptions
{
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    std::string path = "/";
    std::optional<std::uint32_t> pikeKey;
    std::uint32_t seed = 0x01020304;
    WsScript script = WsScript::Echo;
    std::int64_t closeAfter = 0;
    std::uint16_t closeCode = 1000;
    /// Largest outgoing WebSocket message; answers are cut into messages of this size (0: one
    /// message per answer).
    std::size_t maxMessage = 0;
    /// wss when both are set (PEM files).
    std::string certificateFile;
    std::string privateKeyFile;
    std::function<void(const std::string&)> log;
};

class WsTestServer
{
public:
    explicit WsTestServer(WsServerOptions options);
    ~WsTestServer();
    WsTestServer(const WsTestServer&) = delete;
    WsTestServer& operator=(const WsTestServer&) = delete;

    /// Listens and starts accepting; returns the port. Throws on errors.
    std::uint16_t Start();
    /// Stops accepting, drops every connection, joins the threads. Idempotent.
    void Stop();
    std::uint16_t Port() const noexcept { return m_Port; }

    std::uint64_t ConnectionCount() const noexcept { return m_Connections.load(); }
    std::uint64_t FramesReceived() const noexcept { return m_FramesReceived.load(); }
    /// Sizes of the WebSocket messages received, in order, over all connections.
    std::vector<std::size_t> MessageSizes() const;
    /// Codes of the close frames the clients sent, in order (0: a close frame without a code).
    std::vector<std::uint16_t> CloseCodesReceived() const;

    struct Impl;

private:
    WsServerOptions m_Options;
    std::unique_ptr<Impl> m_Impl;
    std::uint16_t m_Port = 0;
    std::atomic<std::uint64_t> m_Connections{0};
    std::atomic<std::uint64_t> m_FramesReceived{0};
    mutable std::mutex m_SizesLock;
    std::vector<std::size_t> m_MessageSizes;
    std::vector<std::uint16_t> m_CloseCodes;

    friend struct Impl;
};

} // namespace Keldra::Tools
