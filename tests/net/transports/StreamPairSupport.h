#pragma once
// A TCP socket on an in-memory stream pair, stepped by the test: the chain, the seed handshake
// and the close paths without a server, a network thread or waiting.
//
// The pair is a Unix-domain stream socket pair: no network, and every byte one end writes is
// readable on the other at once. The socket's io context runs in stepped mode, so the test
// thread is the io thread and the network thread in turn (`Step`) and plays the server on the
// peer end. Once `Step` returns, every handler and pass that could run has run: what has not
// arrived by then does not come.

#include "../RecorderSupport.h"
#include "keldra/net/NetBuffer.h"
#include "keldra/net/Pike.h"
#include "keldra/net/transports/NetIo.h"
#include "keldra/net/transports/TCPSocket.h"

#include <cerrno>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <span>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace Keldra::Net::Testing
{

class StreamPair
{
public:
    using Bytes = std::vector<std::uint8_t>;

    /// A connected socket with the chain of `NetSetting::s_ProcessorTypelist`, its notices and
    /// messages going to `Notices()`; the connect notice is delivered as the transport does.
    explicit StreamPair(std::int64_t socketID = 1)
    {
        int fds[2] = {-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        m_Own = fds[0];
        m_Peer = fds[1];
        m_Io.StartStepped();
        TCPSocket::tcp::socket stream(m_Io.Context());
        stream.assign(TCPSocket::tcp::v4(), fds[0]);
        m_Socket = std::make_shared<TCPSocket>(m_Io, std::move(stream));
        m_Socket->Init(socketID);
        m_Socket->OnAddMessageCallBack = m_Recorder.Callback();
        m_Socket->OnConnected();
        m_Socket->BeginReceive();
    }
    ~StreamPair()
    {
        m_Socket->CloseNow();
        m_Io.Poll(); // the aborted operations finish
        m_Socket.reset();
        if (m_Peer >= 0)
        {
            ::close(m_Peer);
        }
    }
    StreamPair(const StreamPair&) = delete;
    StreamPair& operator=(const StreamPair&) = delete;

    TCPSocket& Socket() { return *m_Socket; }
    Recorder& Notices() { return m_Recorder; }

    /// Runs io handlers and the socket's receive and send passes, in turn, until a round does
    /// nothing more.
    void Step()
    {
        for (int round = 0; round < 1000; ++round)
        {
            std::size_t ran = m_Io.Poll();
            DrainPeer();
            m_Socket->ProcessorReceive();
            m_Socket->ProcessorSend();
            ran += m_Io.Poll();
            if (ran == 0)
            {
                return;
            }
        }
        ADD_FAILURE() << "the socket kept working after 1000 steps";
    }

    /// Sends bytes as the socket's own `Send` does (frames in, chunks to the chain).
    bool Send(std::span<const std::uint8_t> bytes)
    {
        return m_Socket->Send(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    }

    // The peer (server) end.

    /// Writes to the socket; with a seed sent (`PeerSendSeed`), encrypted as the server does.
    void PeerWrite(std::span<const std::uint8_t> bytes)
    {
        Bytes out(bytes.begin(), bytes.end());
        if (m_Pike)
        {
            Pike::Encode(m_PeerSend, out);
        }
        std::size_t done = 0;
        while (done < out.size())
        {
            const ssize_t n = ::send(m_Peer, out.data() + done, out.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << "the peer could not write: " << errno;
            done += static_cast<std::size_t>(n);
        }
    }
    /// The 8-byte seed packet; later bytes both ways are keyed from `seed` with `geniusNumber`.
    void PeerSendSeed(std::uint32_t geniusNumber, std::uint32_t seed)
    {
        const std::uint8_t packet[8] = {0x4b,
                                        0x45,
                                        0x4c,
                                        0x44,
                                        static_cast<std::uint8_t>(seed >> 24),
                                        static_cast<std::uint8_t>(seed >> 16),
                                        static_cast<std::uint8_t>(seed >> 8),
                                        static_cast<std::uint8_t>(seed)};
        PeerWrite(packet);
        m_Pike = std::make_unique<Pike>(geniusNumber);
        m_Pike->Init(seed, m_PeerSend);
        m_Pike->Init(seed, m_PeerReceive);
        m_Decrypted = m_Received.size(); // bytes before the seed stay as they came
    }
    /// Everything the socket has written so far (decrypted after the seed).
    Bytes PeerReceived()
    {
        DrainPeer();
        return m_Received;
    }
    /// Ends the peer's writing side (FIN): the socket reads the end of the stream.
    void PeerClose() { ::shutdown(m_Peer, SHUT_WR); }
    /// Closes the peer end with bytes in flight: the socket's read fails with ECONNRESET.
    void PeerReset()
    {
        // A byte left unread in the peer's queue makes the close a reset (as data in flight does
        // on TCP); it is written past the socket, on its descriptor.
        const std::uint8_t inFlight = 0;
        ASSERT_EQ(::send(m_Own, &inFlight, 1, MSG_NOSIGNAL), 1);
        ::close(m_Peer);
        m_Peer = -1;
    }
    /// Fail-after-n: the peer takes `n` more bytes, then stops reading (its reading side shut
    /// down), so the socket's next write fails.
    void FailAfter(std::size_t n) { m_FailAt = m_Received.size() + n; }

private:
    void DrainPeer()
    {
        if (m_Peer < 0)
        {
            return;
        }
        std::uint8_t buffer[65536];
        for (;;)
        {
            std::size_t want = sizeof(buffer);
            if (m_FailAt && *m_FailAt >= m_Received.size())
            {
                want = std::min(want, *m_FailAt - m_Received.size());
            }
            if (want == 0)
            {
                if (!m_ReadShut)
                {
                    ::shutdown(m_Peer, SHUT_RD);
                    m_ReadShut = true;
                }
                break;
            }
            const ssize_t n = ::recv(m_Peer, buffer, want, 0);
            if (n <= 0)
            {
                break;
            }
            m_Received.insert(m_Received.end(), buffer, buffer + n);
        }
        if (m_Pike && m_Decrypted < m_Received.size())
        {
            Pike::Encode(m_PeerReceive, std::span<std::uint8_t>(m_Received).subspan(m_Decrypted));
            m_Decrypted = m_Received.size();
        }
    }

    Detail::NetIo m_Io;
    std::shared_ptr<TCPSocket> m_Socket;
    Recorder m_Recorder;
    int m_Own = -1; // the socket's descriptor (owned by it)
    int m_Peer = -1;
    Bytes m_Received;
    std::size_t m_Decrypted = 0;
    std::unique_ptr<Pike> m_Pike;
    PKContext m_PeerSend;
    PKContext m_PeerReceive;
    std::optional<std::size_t> m_FailAt;
    bool m_ReadShut = false;
};

} // namespace Keldra::Net::Testing
