#pragma once
// Shared pieces of the UDP and KCP tests: a notice recorder, a raw scripted datagram peer on
// loopback, frame helpers, and the host's manual clock in milliseconds.

#include "../NetTestSupport.h"
#include "../RecorderSupport.h"
#include "keldra/net/NetBuffer.h"
#include "keldra/net/NetCallbackQueue.h"
#include "keldra/net/NetParseProcessor.h"
#include "keldra/net/NetProtocal.h"
#include "keldra/net/NetSetting.h"
#include "keldra/platform/clock/ManualClock.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <span>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace Keldra::Net::Testing
{

using Bytes = std::vector<std::uint8_t>;

/// The host's clock in milliseconds, moved by the test: `Install` puts it on a host before the
/// transports under test take their clock.
class ManualMs
{
public:
    void Install(Platform::Host& host) { host.Set<Platform::IClock>(m_Clock); }
    /// Moves steady time forward to `now` ms.
    void Set(std::int64_t now) { m_Clock->AdvanceTo(std::chrono::milliseconds(now)); }
    void Advance(std::int64_t by) { m_Clock->Advance(std::chrono::milliseconds(by)); }
    std::int64_t Now() const { return m_Clock->SteadyMilliseconds(); }

private:
    std::shared_ptr<Platform::ManualClock> m_Clock = std::make_shared<Platform::ManualClock>();
};

/// A raw IPv4 datagram socket on 127.0.0.1 with an ephemeral port.
class RawPeer
{
public:
    RawPeer()
    {
        m_Fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        ::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_Port = ntohs(address.sin_port);
    }
    ~RawPeer() { ::close(m_Fd); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    std::uint16_t Port() const { return m_Port; }

    void SendTo(std::uint16_t port, std::span<const std::uint8_t> bytes)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        ::sendto(m_Fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    /// Replies to whoever sent the last datagram.
    void Reply(std::span<const std::uint8_t> bytes) { SendTo(m_LastSender, bytes); }

    /// The next datagram within `timeout`, or none.
    std::optional<Bytes> Receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000))
    {
        timeval tv{};
        tv.tv_sec = static_cast<long>(timeout.count() / 1000);
        tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
        ::setsockopt(m_Fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        Bytes data(65536);
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        const ssize_t n =
            ::recvfrom(m_Fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0)
        {
            return std::nullopt;
        }
        m_LastSender = ntohs(from.sin_port);
        data.resize(static_cast<std::size_t>(n));
        return data;
    }
    /// A datagram already queued, without waiting.
    std::optional<Bytes> TryReceive()
    {
        Bytes data(65536);
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        const ssize_t n = ::recvfrom(m_Fd, data.data(), data.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0)
        {
            return std::nullopt;
        }
        m_LastSender = ntohs(from.sin_port);
        data.resize(static_cast<std::size_t>(n));
        return data;
    }
    std::uint16_t LastSender() const { return m_LastSender; }

private:
    int m_Fd = -1;
    std::uint16_t m_Port = 0;
    std::uint16_t m_LastSender = 0;
};

inline std::uint32_t GetU32(const Bytes& b, std::size_t at)
{
    return std::uint32_t(b[at]) | (std::uint32_t(b[at + 1]) << 8) | (std::uint32_t(b[at + 2]) << 16) |
           (std::uint32_t(b[at + 3]) << 24);
}

/// A datagram: the type byte, then each value as u32 little-endian.
inline Bytes Datagram(std::uint8_t type, std::initializer_list<std::uint32_t> values)
{
    Bytes out{type};
    for (const std::uint32_t v : values)
    {
        for (int i = 0; i < 4; ++i)
        {
            out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    }
    return out;
}

/// A packed frame: protocol id, then the body.
inline Bytes MakeFrame(std::int32_t protocolID, std::span<const std::uint8_t> body)
{
    NetBuffer buffer;
    buffer.FlushBeforeSend(protocolID);
    buffer.WriteByteArray(body);
    buffer.PackMessage();
    const auto frame = buffer.Frame();
    return Bytes(frame.begin(), frame.end());
}

/// A body of `size` bytes starting with the big-endian sequence number.
inline Bytes SequencedBody(std::uint32_t sequence, std::size_t size)
{
    Bytes body(std::max<std::size_t>(size, 4));
    body[0] = static_cast<std::uint8_t>(sequence >> 24);
    body[1] = static_cast<std::uint8_t>(sequence >> 16);
    body[2] = static_cast<std::uint8_t>(sequence >> 8);
    body[3] = static_cast<std::uint8_t>(sequence);
    for (std::size_t i = 4; i < body.size(); ++i)
    {
        body[i] = static_cast<std::uint8_t>(sequence * 31 + i);
    }
    return body;
}

inline std::uint32_t SequenceOf(const Bytes& body)
{
    return (std::uint32_t(body[0]) << 24) | (std::uint32_t(body[1]) << 16) | (std::uint32_t(body[2]) << 8) |
           body[3];
}

inline void UseParseChain()
{
    NetSetting::s_ProcessorTypelist = std::vector<ProcessorType>{ProcessorType::Of<NetParseProcessor>()};
}

} // namespace Keldra::Net::Testing
