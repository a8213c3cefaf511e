#pragma once
/// @file UdpDatagramSocket.h
/// @brief The one IPv4 datagram socket of a UDP transport: a receive loop on the io thread and
/// sends from any thread.
///
/// Receiving: each datagram lands whole in a 65536-byte area (no IPv4 datagram is larger, so
/// nothing is truncated) and is handed to the receive handler on the io thread; the bytes are
/// valid during the call only.
///
/// Sending: `SendTo` writes straight to the descriptor (`sendmsg`) while holding the send lock,
/// so no Asio operation on the socket object runs off the io thread. After `Close` sends fail.
///
/// Threads: `Open` before `StartReceive`, from the owner's thread; `SendTo`, `Close` from any
/// thread; the handler on the io thread. Owned by `std::shared_ptr`; the pending receive holds
/// one.

#include "keldra/net/transports/Asio.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace Keldra::Net::Detail
{

class NetIo;

namespace asio = Net::asio;
using udp = asio::ip::udp;

/// Exact key of an IPv4 end point: address in the upper 32 bits, port in the lower 16.
std::uint64_t EndpointKey(const udp::endpoint& endpoint) noexcept;

class UdpDatagramSocket : public std::enable_shared_from_this<UdpDatagramSocket>
{
public:
    static constexpr std::size_t k_ReceiveAreaSize = 65536;
    /// SO_SNDBUF / SO_RCVBUF asked for with `largeBuffers` (the system may grant less).
    static constexpr int k_LargeBufferBytes = 64 * 1048576;

    using Handler = std::function<void(const udp::endpoint& sender, std::span<const std::uint8_t> datagram)>;
    using ErrorHandler = std::function<void(const std::string& message)>;

    explicit UdpDatagramSocket(NetIo& io);
    ~UdpDatagramSocket();
    UdpDatagramSocket(const UdpDatagramSocket&) = delete;
    UdpDatagramSocket& operator=(const UdpDatagramSocket&) = delete;

    /// Opens an IPv4 socket bound to (`ip`, `port`); an empty `ip` binds 0.0.0.0. Throws
    /// `boost::system::system_error` on failure.
    void Open(const std::string& ip, std::uint16_t port, bool largeBuffers);
    /// Starts the receive loop on the io thread. `onError` reports a failed receive (the loop
    /// goes on unless the socket was closed).
    void StartReceive(Handler handler, ErrorHandler onError);
    /// Sends `head` followed by `body` as one datagram. Returns 0 or the `errno` of the failure
    /// (EBADF once closed).
    int SendTo(const udp::endpoint& to, std::span<const std::uint8_t> head,
               std::span<const std::uint8_t> body = {});
    /// Stops sending at once and closes the socket on the io thread. Idempotent.
    void Close();
    bool IsOpen() const;
    udp::endpoint LocalEndpoint() const { return m_LocalEndpoint; }

private:
    void BeginReceive();

    NetIo& m_Io;
    udp::socket m_Socket;
    udp::endpoint m_LocalEndpoint;
    udp::endpoint m_Sender;
    std::array<std::uint8_t, k_ReceiveAreaSize> m_ReceiveArea{};
    Handler m_Handler;
    ErrorHandler m_OnError;
    mutable std::mutex m_SendLock;
    int m_Descriptor = -1; // guarded by m_SendLock
};

} // namespace Keldra::Net::Detail
