#pragma once
/// @file TestGameServer.h
/// @brief A scripted game server on TCP for client developers and tests.
///
/// Every connection opens with the 8-byte seed packet (4 arbitrary bytes, then the seed as a
/// big-endian int32) when Pike is on; both directions are then keyed from that seed with the
/// configured mixing constant. Frames are `[int32 BE length = body + 6][u16 BE id][body]`.
/// Frames from the client are answered by the script.
///
/// Threads: the server runs on its own io thread; `Start`/`Stop` from the owner's thread;
/// statistics from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Keldra::Tools
{

enum class ServerScript : std::uint8_t
{
    Echo,         ///< answer each frame with the same id and body
    EchoChangeId, ///< answer with `replyProtocolId` (or id + 1 when unset) and the same body
    Silent,       ///< read, never answer
    Reset,        ///< after `closeAfter` answered frames (0: at once on the first), reset (RST)
    Oversize,     ///< answer each frame with a header announcing `oversizeLength` bytes
};

struct TestServerOptions
{
    std::string host = "127.0.0.1";
    std::uint16_t port = 0; ///< 0: an ephemeral port
    /// Pike mixing constant; none: no seed packet, plain frames.
    std::optional<std::uint32_t> pikeKey;
    /// Seed of every connection; none: a random one per connection.
    std::optional<std::uint32_t> seed;
    ServerScript script = ServerScript::Echo;
    std::optional<std::int32_t> replyProtocolId;
    /// Close the connection (FIN) after this many answered frames; −1: never. With `Reset`, the
    /// number of frames answered before the reset.
    std::int64_t closeAfter = -1;
    /// Write the seed and frames in segments of random size (1 .. `maxSegment`), or cycling
    /// through `segments` when given.
    bool split = false;
    std::size_t maxSegment = 3000;
    std::vector<std::size_t> segments;
    /// Answers are written once this many are queued (several frames per segment).
    std::size_t batch = 1;
    /// Frames sent to every new connection right after the seed (server → client stream).
    std::uint64_t floodCount = 0;
    std::size_t floodBodySize = 64;
    std::int32_t floodProtocolId = 9;
    /// Largest frame accepted from a client; a larger length field resets the connection.
    std::int64_t maxFrameLength = 16 * 1024 * 1024;
    std::int64_t oversizeLength = 0x7fffffff;
    /// SO_RCVBUF of accepted sockets (0: system default) and a pause before each read: a slow
    /// reader.
    int receiveBufferBytes = 0;
    int readDelayMs = 0;
    /// Pause between accepting a connection and sending its seed packet.
    int seedDelayMs = 0;
    /// Random generator seed for split sizes and seeds.
    std::uint32_t randomSeed = 12345;
    /// Log lines (connections, frames, closes); unset: silent.
    std::function<void(const std::string&)> log;
};

class TestGameServer
{
public:
    explicit TestGameServer(TestServerOptions options);
    ~TestGameServer();
    TestGameServer(const TestGameServer&) = delete;
    TestGameServer& operator=(const TestGameServer&) = delete;

    /// Listens and starts the io thread. Returns the bound port. Throws on bind errors.
    std::uint16_t Start();
    /// Closes the listener and every connection, joins the io thread. Idempotent.
    void Stop();
    std::uint16_t Port() const noexcept { return m_Port; }

    std::uint64_t ConnectionCount() const noexcept { return m_Connections.load(); }
    std::uint64_t FramesReceived() const noexcept { return m_FramesReceived.load(); }
    std::uint64_t FramesSent() const noexcept { return m_FramesSent.load(); }
    std::uint64_t BytesReceived() const noexcept { return m_BytesReceived.load(); }

    /// Builds one frame: header then body (unencrypted).
    static std::vector<std::uint8_t> MakeFrame(std::int32_t protocolId, std::span<const std::uint8_t> body);

    struct Impl;

private:
    TestServerOptions m_Options;
    std::unique_ptr<Impl> m_Impl;
    std::uint16_t m_Port = 0;
    std::atomic<std::uint64_t> m_Connections{0};
    std::atomic<std::uint64_t> m_FramesReceived{0};
    std::atomic<std::uint64_t> m_FramesSent{0};
    std::atomic<std::uint64_t> m_BytesReceived{0};

    friend class Session;
};

/// Parses a script name: echo, echo-id, silent, reset, oversize.
std::optional<ServerScript> ParseServerScript(const std::string& name);

} // namespace Keldra::Tools
