#pragma once
/// @file WebSocketClient.h
/// @brief The WebSocket client the WebSocket transport uses: our own small adapter over
/// Boost.Beast, for `ws://` and `wss://` URLs.
///
/// - Connect: resolve (IPv4) → TCP connect → for wss a TLS handshake (certificate chain and host
///   name verified, SNI set) → WebSocket handshake. A failure at any step, or a close before the
///   connection opened, raises exactly one error event.
/// - Messages go out binary, one write in flight, the others queued in order. Incoming text and
///   binary messages both raise the message event. An incoming message above the size cap closes
///   the connection with 1009.
/// - Close: after the connection opened, exactly one close event: the peer's code, 1005 when its
///   close frame carried none, 1006 when the link dropped without a close frame.
///
/// Threads: `ConnectAsync`, `CloseAsync`, `SendBinary`, `IsOpen` from any thread; every event
/// on the io thread of the `NetIo` given at creation. Set the handlers before `ConnectAsync`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Keldra::Net
{

namespace Detail
{
class NetIo;
}

/// A parsed ws/wss URL. `Parse` throws `NetError` for anything else.
struct WebSocketUrl
{
    bool secure = false;
    std::string host;
    std::uint16_t port = 0;
    std::string target = "/"; ///< path and query

    static WebSocketUrl Parse(const std::string& url);
};

/// The URL for logs: scheme://host:port/path, with user information, query and fragment
/// replaced by "***" (they can carry credentials). Text that is not a URL gives "<invalid url>".
std::string RedactUrl(const std::string& url);

struct WebSocketClientOptions
{
    /// Largest incoming message; a larger one closes the connection with 1009.
    std::size_t maxMessageSize = 16 * 1024 * 1024;
    /// Extra trust anchors (PEM file) for wss, besides the system store. Empty: none.
    std::string extraCaFile;
    /// Time allowed for each connect step (resolve, TCP, TLS, WebSocket handshake).
    std::chrono::milliseconds stepTimeout{10000};
};

class IWebSocketClient
{
public:
    static constexpr std::int32_t k_CloseNoStatus = 1005;
    static constexpr std::int32_t k_CloseAbnormal = 1006;
    static constexpr std::int32_t k_CloseTooBig = 1009;

    virtual ~IWebSocketClient() = default;

    std::function<void()> OnOpened;
    std::function<void(const std::string& message)> OnError;
    std::function<void(std::int32_t closeCode)> OnClosed;
    std::function<void(std::span<const std::uint8_t> payload)> OnMessage;

    virtual void ConnectAsync() = 0;
    /// Open: a close handshake with 1000. Connecting: cancels (an error event follows).
    virtual void CloseAsync() = 0;
    /// Closes the connection at once, without a close handshake and without any further event
    /// (transport shutdown).
    virtual void Abort() = 0;
    /// Queues one binary message; the bytes are copied (into a pooled buffer). Any thread.
    virtual void SendBinary(std::span<const std::uint8_t> message) = 0;
    virtual bool IsOpen() const = 0;
    /// Messages queued or being written.
    virtual std::size_t PendingWrites() const = 0;
};

/// Creates a client for `url` (throws `NetError` for a URL that is not ws/wss).
std::shared_ptr<IWebSocketClient> CreateWebSocketClient(Detail::NetIo& io, const std::string& url,
                                                        const WebSocketClientOptions& options);

} // namespace Keldra::Net
