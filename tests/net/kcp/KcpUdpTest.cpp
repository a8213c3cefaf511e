// Two engines over real UDP sockets on 127.0.0.1, each on its own thread, with a share
// of datagrams dropped on the way out so that retransmission runs over the real path.

#include "KcpLink.h"
#include "keldra/net/kcp/Kcp.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using Keldra::Net::Kcp;
using Bytes = std::vector<std::uint8_t>;

// The steady clock does not jump when the wall time is set. Cut to 32 bits, the count wraps after
// about 49.7 days; the idle check below subtracts two readings, and unsigned subtraction stays
// right across one wrap.
std::uint32_t NowMs()
{
    using namespace std::chrono;
    return static_cast<std::uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

class UdpEndpoint
{
public:
    // Binding to port 0 lets the kernel pick a free port, so parallel runs do not collide;
    // getsockname then reads back the port that the other side has to send to.
    UdpEndpoint()
    {
        m_Fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        // The && chain stops at the first failing step and leaves m_Ok false. A constructor has no
        // return value, so the test must check Ok() before it uses the endpoint.
        m_Ok = m_Fd >= 0 && ::bind(m_Fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        socklen_t len = sizeof m_Local;
        m_Ok = m_Ok && ::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&m_Local), &len) == 0;
    }
    ~UdpEndpoint()
    {
        if (m_Fd >= 0)
            ::close(m_Fd);
    }
    // A copy would hold the same descriptor, and both destructors would close it.
    UdpEndpoint(const UdpEndpoint&) = delete;
    UdpEndpoint& operator=(const UdpEndpoint&) = delete;

    bool Ok() const { return m_Ok; }
    const sockaddr_in& Local() const { return m_Local; }

    void SendTo(const sockaddr_in& to, std::span<const std::uint8_t> d)
    {
        ::sendto(m_Fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    /// Waits up to `timeoutMs` and feeds every datagram that arrived from `peer` to `kcp`.
    void Pump(Kcp& kcp, const sockaddr_in& peer, int timeoutMs)
    {
        pollfd p{m_Fd, POLLIN, 0};
        // A timeout (0) and a poll error (-1) both end the call, so the caller still gets to its
        // Update in time.
        if (::poll(&p, 1, timeoutMs) <= 0)
            return;
        while (true)
        {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            // The socket itself is blocking. Without MSG_DONTWAIT the read after the last queued
            // datagram would hang here; with it, that read returns -1 and ends the loop. An empty
            // datagram gives n == 0 and is passed on like others.
            const ssize_t n = ::recvfrom(m_Fd, m_Rx.data(), m_Rx.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0)
                return;
            // Both addresses are in network byte order, so they compare without conversion.
            // Datagrams from another sender are read and dropped.
            if (from.sin_port == peer.sin_port && from.sin_addr.s_addr == peer.sin_addr.s_addr)
                kcp.Input(std::span<const std::uint8_t>(m_Rx.data(), static_cast<std::size_t>(n)));
        }
    }

private:
    int m_Fd = -1;
    bool m_Ok = false;
    sockaddr_in m_Local{};
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so recvfrom cannot cut a
    // datagram short.
    Bytes m_Rx = Bytes(65536);
};

TEST(KcpUdp, EchoOverLoopbackWithLoss)
{
    UdpEndpoint client, server;
    ASSERT_TRUE(client.Ok() && server.Ok());
    const sockaddr_in clientAddr = client.Local();
    const sockaddr_in serverAddr = server.Local();

    std::atomic<bool> stop{false};
    // The engine and its random generator live inside the thread, so neither needs a lock. The
    // thread shares with the test its stop flag, the server endpoint and the client address, which
    // are declared earlier and outlive it.
    std::thread echo(
        [&]
        {
            // A fixed seed repeats the sequence of draws; which datagram meets which draw still
            // depends on timing.
            std::mt19937 rng(77);
            Kcp kcp(37,
                    [&](std::span<const std::uint8_t> d)
                    {
                        if (rng() % 10 != 0) // 10 % loss on the way back
                            server.SendTo(clientAddr, d);
                    });
            kcp.NoDelay(1, 0, 2, 1);
            kcp.WndSize(64, 64);
            kcp.SetMtu(470);
            Bytes buf(1 << 17);
            while (!stop.load())
            {
                server.Pump(kcp, clientAddr, 1);
                // A negative result means no complete message is waiting. The 131072-byte buffer
                // leaves ample room for the messages here, which are asked for with sizes of 1 to
                // 6000.
                for (int n = kcp.Receive(buf); n >= 0; n = kcp.Receive(buf))
                    kcp.Send(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
                // Update comes after the echoes are queued, so a flush that falls due in this pass
                // can already carry them.
                kcp.Update(NowMs());
            }
        });

    // A failed assertion below still stops and joins the echo thread.
    struct StopEcho
    {
        // Declared after the thread and so destroyed before it: destroying a std::thread that is
        // still joinable would terminate the process. On the normal path the test has already
        // joined, hence the joinable() check.
        std::atomic<bool>& stop;
        std::thread& echo;
        ~StopEcho()
        {
            stop = true;
            if (echo.joinable())
                echo.join();
        }
    } stopEcho{stop, echo};

    std::mt19937 rng(78);
    Kcp kcp(37,
            [&](std::span<const std::uint8_t> d)
            {
                if (rng() % 10 != 0)
                    client.SendTo(serverAddr, d);
            });
    kcp.NoDelay(1, 0, 2, 1);
    kcp.WndSize(64, 64);
    kcp.SetMtu(470);

    constexpr std::uint32_t count = 200;
    std::vector<Bytes> sent, got;
    for (std::uint32_t i = 0; i < count; ++i)
        sent.push_back(Keldra::Testing::MakeMessage(i, 1 + (i * 997) % 6000));
    std::size_t next = 0;
    // Gives up once no echo has come back for 5 s.
    std::uint32_t lastEcho = NowMs();
    while (got.size() < count && NowMs() - lastEcho < 5000)
    {
        // Tops the engine up instead of queuing all 200 messages at once. WaitSnd counts segments,
        // and a 6000-byte message takes 14 of 446 bytes, so a send that starts at 127 may bring
        // the count to 141.
        while (next < count && kcp.WaitSnd() < 128)
            ASSERT_EQ(kcp.Send(sent[next++]), 0);
        client.Pump(kcp, serverAddr, 1);
        // The size before and after draining tells whether this pass brought an echo; if it did,
        // the 5 s limit starts again.
        const std::size_t before = got.size();
        Keldra::Testing::DrainMessages(kcp, got);
        if (got.size() != before)
            lastEcho = NowMs();
        kcp.Update(NowMs());
    }
    stop = true;
    // Joined before the assertions, so the server side is at rest when the results are compared.
    echo.join();
    ASSERT_EQ(got.size(), count) << "echoes stopped coming back";
    // Compares content and order: a lost, doubled or swapped message makes the two lists differ.
    EXPECT_EQ(got, sent);
}

} // namespace
