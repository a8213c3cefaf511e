// TCPNet and TCPSocket against the real test server on 127.0.0.1 (in-process, ephemeral port).

#include "keldra/net/transports/TCPNet.h"

#include "TcpTestSupport.h"
#include "keldra/net/transports/TCPSocket.h"

#include <cerrno>
#include <cstdlib>
#include <random>

namespace Keldra::Net::Testing
{
namespace
{

using Tools::ServerScript;
using Tools::TestGameServer;
using Tools::TestServerOptions;

// Fixture for the tests that run a live server and transport. Each test picks the chain with
// `UseChain` before `StartNet`, starts a server if it needs one to get its port, then connects.
// What the transport delivers goes to `m_Recorder`, and tests wait on that recorder instead of
// sleeping.
class TcpTest : public NetTest
{
protected:
    void TearDown() override
    {
        // Null when the test has already dropped the transport itself. A test that only called
        // `Destroy` gets a second call here, so `Destroy` has to accept being repeated.
        if (m_Net)
        {
            m_Net->Destroy();
            m_Net.reset();
        }
        // The server goes after the transport, so its shutdown cannot reach the recorder as one
        // more disconnect.
        m_Server.reset();
        NetTest::TearDown();
    }

    TCPNet& StartNet()
    {
        m_Net = std::make_unique<TCPNet>();
        // Installed before `Start`, so no notice can come while there is nobody to take it.
        m_Net->SetOnAddMessageCallBack(m_Recorder.Callback());
        m_Net->Start();
        return *m_Net;
    }

    std::uint16_t StartServer(TestServerOptions options)
    {
        m_Server = std::make_unique<TestGameServer>(std::move(options));
        return m_Server->Start();
    }

    /// Connects and waits for the connect notice that reaches the game (after the seed with Pike).
    std::int64_t ConnectAndWait(std::uint16_t port)
    {
        const std::int64_t id = m_Net->ConnectServer("127.0.0.1", port);
        // The predicate ignores the events and asks the transport, because a connect notice alone
        // may precede the seed. This is an EXPECT since the function returns a value: on a timeout
        // the failure is recorded and the test goes on with the id.
        EXPECT_TRUE(
            m_Recorder.WaitFor([&](const std::vector<Event>&)
                               { return m_Net->IsConnected(id) && m_Net->IsEncryptionCompleted(id); }))
            << "no connection";
        return id;
    }

    void SendMessage(std::int64_t id, std::int32_t protocolID, std::span<const std::uint8_t> body)
    {
        auto message = MakeMessage(protocolID, body);
        m_Net->Send(*message, id);
    }

    // Declared first and so destroyed last: the transport holds a callback into it and must be
    // gone before it.
    Recorder m_Recorder;
    std::unique_ptr<TestGameServer> m_Server;
    std::unique_ptr<TCPNet> m_Net;
};

TEST_F(TcpTest, EchoRoundTripWithAndWithoutPike)
{
    // Both rounds share one fixture, so each builds its own server and transport and clears them
    // at the end.
    for (const bool pike : {false, true})
    {
        SCOPED_TRACE(pike ? "pike" : "plain");
        UseChain(pike);
        const std::uint16_t port = StartServer(ServerOptions(pike));
        StartNet();
        const std::int64_t id = ConnectAndWait(port);
        // Holds in the second round too, because the ids start again with the new transport.
        EXPECT_EQ(id, 1) << "the first connection has id 1";
        const std::vector<std::uint8_t> body = {1, 2, 3, 0xff};
        SendMessage(id, 7, body);
        ASSERT_TRUE(m_Recorder.WaitForCount(7, 1));
        const std::vector<Event> events = m_Recorder.Events();
        // Without Pike the connect notice comes from the transport at once; with Pike the early
        // one is delivered too (the manager drops it), and the one after the seed follows.
        EXPECT_GE(Recorder::Count(events, NetProtocal::k_PT_CONNECT), 1U);
        for (const Event& e : events)
        {
            if (e.protocolID == 7)
            {
                EXPECT_EQ(e.socketID, id);
                EXPECT_EQ(e.body, body);
            }
        }
        m_Net->Destroy();
        m_Net.reset();
        m_Server.reset();
        // Cleared only once the transport is gone; a late notice from this round would otherwise
        // count in the next.
        m_Recorder.Clear();
    }
}

/// Received bytes and queued sends wake the network thread: at one tick a second, an echo
/// arrives within at most one tick boundary (a tick-only thread needs two: send, then receive).
TEST_F(TcpTest, AnnouncedWorkRunsBetweenTicks)
{
    UseChain(true);
    // One tick a second makes a wait for the tick visible in the count; at a high rate the test
    // would prove nothing.
    NetSetting::s_NetThreadFPS = 1;
    NetSetting::s_NetThreadWakeOnWork = true;
    const std::uint16_t port = StartServer(ServerOptions(true));
    StartNet();
    const std::int64_t id = m_Net->ConnectServer("127.0.0.1", port);
    ASSERT_TRUE(
        m_Recorder.WaitFor([&](const std::vector<Event>&) { return m_Net->IsEncryptionCompleted(id); }));
    // Read after the handshake, so only ticks spent on the echo count. With 3 here, a count of 4
    // after the echo passes and 5 fails.
    const std::uint64_t ticks = m_Net->TickCount();
    SendMessage(id, 7, std::vector<std::uint8_t>{1, 2});
    ASSERT_TRUE(m_Recorder.WaitForCount(7, 1));
    EXPECT_LE(m_Net->TickCount() - ticks, 1u);
}

TEST_F(TcpTest, RefusedPortReports201WithoutConnectNotice)
{
    UseChain(true);
    StartNet();
    const std::int64_t id = m_Net->ConnectServer("127.0.0.1", ClosedPort());
    ASSERT_TRUE(m_Recorder.WaitForCount(NetProtocal::k_PT_DISCONNECT, 1));
    EXPECT_FALSE(m_Net->IsConnected(id));
    m_Net->Destroy(); // its threads are joined: what has not arrived does not come
    const std::vector<Event> events = m_Recorder.Events();
    // Exactly one event in total: this is what rules out a connect notice as well as a second
    // disconnect.
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].socketID, id);
    EXPECT_EQ(events[0].ErrorCode(), NetErrorCode::k_TcpConnectFail);
    EXPECT_TRUE(ErrorContains("[TCPNet](ConnectServerCallBack)socked: "));
}

TEST_F(TcpTest, InvalidAddressRaisesAndUsesNoId)
{
    UseChain(false);
    const std::uint16_t port = StartServer(ServerOptions(false));
    StartNet();
    // An octet of 300 is out of range for IPv4, so the text is no valid address. The throw reaches
    // the caller directly instead of coming as a notice.
    EXPECT_THROW(m_Net->ConnectServer("300.1.2.3", port), NetAddressError);
    EXPECT_THROW(m_Net->ConnectServer("not a host name at all", port), NetAddressError);
    // Had either failed call taken an id, this connection would get 2 or 3.
    EXPECT_EQ(ConnectAndWait(port), 1);
}

TEST_F(TcpTest, CloseDuringConnectReports201)
{
    UseChain(false);
    StartNet();
    // A non-routable address keeps the connect pending until it is closed.
    const std::int64_t id = m_Net->ConnectServer("10.255.255.1", 9);
    // No wait before this: the close has to meet a connect that is still pending.
    m_Net->Close(id);
    ASSERT_TRUE(m_Recorder.WaitForCount(NetProtocal::k_PT_DISCONNECT, 1));
    const std::vector<Event> events = m_Recorder.Events();
    // A pending connect that is closed counts as a failed one; closing an established connection
    // gives `k_Default` instead.
    EXPECT_EQ(events.back().ErrorCode(), NetErrorCode::k_TcpConnectFail);
    EXPECT_EQ(Recorder::Count(events, NetProtocal::k_PT_CONNECT), 0U);
}

TEST_F(TcpTest, GameCloseGivesOneZeroNoticeAndTheSocketGoesAtTheNextTick)
{
    UseChain(true);
    const std::uint16_t port = StartServer(ServerOptions(true));
    StartNet();
    const std::int64_t id = ConnectAndWait(port);
    m_Net->Close(id);
    m_Net->Close(id); // still in the map until the tick: closing twice gives no second notice
    ASSERT_TRUE(m_Recorder.WaitFor([&](const std::vector<Event>&) { return !m_Net->IsConnected(id); }));
    // Checked without a further wait: once the id no longer counts as connected, the socket must
    // have left the map too.
    EXPECT_EQ(m_Net->SocketCount(), 0U);
    // Unlike the second close above, this one finds no socket, so it logs an error and still adds
    // no notice.
    m_Net->Close(id);
    EXPECT_TRUE(ErrorContains("[TCPNet](Close)Socket is not found, socket ID: 1"));
    auto message = MakeMessage(7, std::vector<std::uint8_t>{1});
    m_Net->Send(*message, id);
    EXPECT_TRUE(ErrorContains("[TCPNet](Send)Socket is not found, socket ID: 1"));
    m_Net->Destroy(); // its threads are joined: what has not arrived does not come
    const std::vector<Event> events = m_Recorder.Events();
    // One notice for the whole life of the socket, counting the three closes, the failed send and
    // `Destroy`.
    ASSERT_EQ(Recorder::Count(events, NetProtocal::k_PT_DISCONNECT), 1U);
    EXPECT_EQ(events.back().protocolID, NetProtocal::k_PT_DISCONNECT);
    EXPECT_EQ(events.back().ErrorCode(), NetErrorCode::k_Default);
}

TEST_F(TcpTest, ServerEndsTheConnection)
{
    struct Case
    {
        const char* name;
        ServerScript script;
        std::int64_t closeAfter;
        // How many of the two messages, 11 and 12, are expected ahead of the notice; for the reset
        // case this is only an upper limit.
        std::size_t messagesBefore;
        std::int32_t code;
    };
    const std::vector<Case> cases = {
        {"FIN after two frames: both delivered, then 203", ServerScript::Echo, 2, 2,
         NetErrorCode::k_TcpReceiveZeroBytes},
        {"reset after one frame: the socket error", ServerScript::Reset, 1, 1, ECONNRESET},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        UseChain(true);
        TestServerOptions options = ServerOptions(true);
        options.script = c.script;
        options.closeAfter = c.closeAfter;
        options.batch = 2; // the frames and the close arrive together
        const std::uint16_t port = StartServer(options);
        StartNet();
        const std::int64_t id = ConnectAndWait(port);
        SendMessage(id, 11, std::vector<std::uint8_t>{1});
        SendMessage(id, 12, std::vector<std::uint8_t>{2, 2});
        ASSERT_TRUE(m_Recorder.WaitForCount(NetProtocal::k_PT_DISCONNECT, 1));
        ASSERT_TRUE(m_Recorder.WaitFor([&](const std::vector<Event>&) { return m_Net->SocketCount() == 0; }));
        m_Net->Destroy(); // its threads are joined: what has not arrived does not come
        std::vector<Event> events = m_Recorder.Events();
        std::vector<std::int32_t> order;
        for (const Event& e : events)
        {
            // Connect notices are left out because their number may vary with Pike; the order of
            // the rest is what matters.
            if (e.protocolID != NetProtocal::k_PT_CONNECT)
            {
                order.push_back(e.protocolID);
            }
        }
        std::vector<std::int32_t> expected = {11, 12};
        // Keeps the first `messagesBefore` ids: the FIN case expects 11, 12, disconnect, and the
        // reset case 11, disconnect.
        expected.resize(c.messagesBefore);
        expected.push_back(NetProtocal::k_PT_DISCONNECT);
        if (c.script == ServerScript::Reset)
        {
            // A reset may discard frames still in flight; what arrives comes before the notice.
            ASSERT_FALSE(order.empty());
            EXPECT_EQ(order.back(), NetProtocal::k_PT_DISCONNECT);
            // For the reset case both a lone disconnect and 11 followed by disconnect pass.
            EXPECT_LE(order.size(), expected.size());
        }
        else
        {
            EXPECT_EQ(order, expected);
        }
        // The code is either one of the transport's own or, for the reset, the plain errno value.
        EXPECT_EQ(events.back().ErrorCode(), c.code);
        EXPECT_EQ(events.back().socketID, id);
        m_Net.reset();
        m_Server.reset();
        m_Recorder.Clear();
    }
}

TEST_F(TcpTest, FrameLengthAboveTheCapEndsWith202)
{
    UseChain(true);
    NetSetting::s_MaxFrameLength = 64 * 1024;
    TestServerOptions options = ServerOptions(true);
    options.script = ServerScript::Oversize;
    // One byte over the cap of 65536, the smallest length that must be refused.
    options.oversizeLength = 64 * 1024 + 1;
    const std::uint16_t port = StartServer(options);
    StartNet();
    const std::int64_t id = ConnectAndWait(port);
    SendMessage(id, 5, std::vector<std::uint8_t>{1});
    ASSERT_TRUE(m_Recorder.WaitForCount(NetProtocal::k_PT_DISCONNECT, 1));
    const std::vector<Event> events = m_Recorder.Events();
    EXPECT_EQ(events.back().ErrorCode(), NetErrorCode::k_TcpDisconnect);
    // Nothing with the id that was sent may reach the game, neither an echo nor a part of the
    // refused frame.
    EXPECT_EQ(Recorder::Count(events, 5), 0U);
    ASSERT_TRUE(m_Recorder.WaitFor([&](const std::vector<Event>&) { return m_Net->SocketCount() == 0; }));
}

/// Messages of random sizes (0 .. 64 KiB) both ways; the server writes the seed and its frames in
/// segments of random size. The count is sized for a few seconds under the sanitizers on two
/// cores; KELDRA_TCP_STRESS_COUNT raises it (100000 for the full run).
TEST_F(TcpTest, RandomSizedMessagesArriveCompleteAndInOrder)
{
    std::size_t count = 4000;
    if (const char* env = std::getenv("KELDRA_TCP_STRESS_COUNT"))
    {
        // The default stands only while the variable is unset.
        count = static_cast<std::size_t>(std::strtoull(env, nullptr, 10));
    }
    UseChain(true);
    NetSetting::s_NetThreadFPS = 1000;
    TestServerOptions options = ServerOptions(true);
    options.split = true;
    options.maxSegment = 5000;
    const std::uint16_t port = StartServer(options);
    StartNet();
    const std::int64_t id = ConnectAndWait(port);

    // A fixed seed, so a failing run can be repeated with the same sizes and bytes.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> kind(0, 9);
    std::vector<std::vector<std::uint8_t>> sent;
    sent.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
    {
        // Mostly small bodies, some large: the sizes cover 0 .. 64 KiB.
        const int k = kind(random);
        // Six in ten bodies have 0 to 199 bytes, three in ten up to 4095, one in ten up to 65536.
        // The modulus is 65537 so that exactly 64 KiB can occur, and size 0 covers a frame without
        // a body.
        const std::size_t size = k < 6 ? random() % 200 : (k < 9 ? random() % 4096 : random() % 65537);
        std::vector<std::uint8_t> body(size);
        for (std::uint8_t& b : body)
        {
            b = static_cast<std::uint8_t>(random());
        }
        // Ids run from 100 to 1099 and then repeat: message 1000 has id 100 again. Starting at 100
        // lets the loops below tell these messages from notices by the id alone.
        auto message = MakeMessage(static_cast<std::int32_t>(100 + i % 1000), body);
        m_Net->Send(*message, id);
        sent.push_back(std::move(body));
    }
    // Fails a few seconds after the stream stops short, whatever the count.
    std::size_t received = 0;
    ASSERT_TRUE(m_Recorder.WaitFor(
        [&](const std::vector<Event>& events)
        {
            // Counted afresh on each call, since the predicate gets the whole event list. The
            // variable lives outside the lambda so that the failure text can show how far the
            // stream came.
            received = 0;
            for (const Event& e : events)
            {
                received += e.protocolID >= 100 ? 1 : 0;
            }
            return received >= count;
        }))
        << "messages received: " << received << " of " << count;
    std::size_t next = 0;
    for (const Event& e : m_Recorder.Events())
    {
        if (e.protocolID < 100)
        {
            continue;
        }
        // Stops a surplus message before it would index past the end of `sent`.
        ASSERT_LT(next, count);
        // The position in the stream must match the id: if message 5 were lost, 106 would stand
        // where 105 is expected. Where ids repeat, the body comparison tells the messages apart.
        ASSERT_EQ(e.protocolID, static_cast<std::int32_t>(100 + next % 1000)) << "message " << next;
        ASSERT_EQ(e.body, sent[next]) << "message " << next;
        ++next;
    }
    EXPECT_EQ(next, count);
    EXPECT_EQ(Recorder::Count(m_Recorder.Events(), NetProtocal::k_PT_DISCONNECT), 0U);
}

TEST_F(TcpTest, SlowReaderLosesNothing)
{
    UseChain(true);
    TestServerOptions options = ServerOptions(true);
    options.receiveBufferBytes = 4096;
    options.readDelayMs = 2;
    const std::uint16_t port = StartServer(options);
    StartNet();
    const std::int64_t id = ConnectAndWait(port);
    // Together with the server's small receive buffer and its delayed reads, this makes the sends
    // outrun what the kernel can hold.
    m_Net->SetSocketOption(id, SOL_SOCKET, SO_SNDBUF, 4096);
    const SocketOptionValue sndbuf = m_Net->GetSocketOption(id, SOL_SOCKET, SO_SNDBUF);
    ASSERT_TRUE(std::holds_alternative<std::int32_t>(sndbuf));
    // A limit, not an equality, because the kernel may adjust the requested size; Linux reports
    // twice the value set.
    EXPECT_LT(std::get<std::int32_t>(sndbuf), 64 * 1024);

    // 120 bodies of 16 KiB are about 1.9 MiB, far more than the small buffers take at once.
    constexpr std::size_t k_Count = 120;
    std::vector<std::uint8_t> body(16 * 1024);
    for (std::size_t i = 0; i < k_Count; ++i)
    {
        for (std::size_t b = 0; b < body.size(); ++b)
        {
            // The start value shifts by 31 per message, modulo 256: message 1 begins with 31,
            // message 9 with 23. No two of the 120 begin alike, so a lost, swapped or shifted
            // piece shows up as a wrong byte.
            body[b] = static_cast<std::uint8_t>(i * 31 + b);
        }
        SendMessage(id, 40, body);
    }
    ASSERT_TRUE(m_Recorder.WaitForCount(40, k_Count)) << "the slow reader stopped short of " << k_Count;
    std::size_t i = 0;
    for (const Event& e : m_Recorder.Events())
    {
        if (e.protocolID != 40)
        {
            continue;
        }
        ASSERT_EQ(e.body.size(), body.size());
        for (std::size_t b = 0; b < body.size(); ++b)
        {
            ASSERT_EQ(e.body[b], static_cast<std::uint8_t>(i * 31 + b)) << "message " << i << " byte " << b;
        }
        ++i;
    }
    EXPECT_GT(m_Net->GetSocketProcessorSendCacheCount(id), 0);
    std::shared_ptr<TCPSocket> socket = m_Net->GetSocket(id);
    ASSERT_TRUE(socket);
    // Shows that the case was really reached; without a partial write the checks above would pass
    // without testing the resumed send.
    EXPECT_GT(socket->PartialWriteCount(), 0U) << "the small buffers made the kernel take part of a write";
}

TEST_F(TcpTest, DestroyWithTrafficInFlightStopsCleanly)
{
    UseChain(true);
    TestServerOptions options = ServerOptions(true);
    options.floodCount = 20000;
    const std::uint16_t port = StartServer(options);
    StartNet();
    const std::int64_t id = m_Net->ConnectServer("127.0.0.1", port);
    // A second connection that is still connecting, so `Destroy` has to end both kinds at once.
    const std::int64_t pending = m_Net->ConnectServer("10.255.255.1", 9);
    for (int i = 0; i < 50; ++i)
    {
        SendMessage(id, 3, std::vector<std::uint8_t>(3000, 1));
    }
    // The test sends only id 3, so messages with id 9 come from the server itself and show that
    // its flood is under way.
    ASSERT_TRUE(m_Recorder.WaitForCount(9, 10));
    m_Net->Destroy();
    // Sealed only after `Destroy` has returned: deliveries while it runs are allowed, later ones
    // are not.
    m_Recorder.Seal(); // from here every hand-over counts as late
    EXPECT_EQ(m_Net->SocketCount(), 0U);
    EXPECT_EQ(m_Net->ConnectingCount(), 0U);
    // Deleting the transport ends whatever thread it might still have: a hand-over after
    // Destroy would have happened by then.
    m_Net.reset();
    // Gives a callback still waiting in the queue its chance to run, so that it would be counted
    // as late below.
    NetCallbackQueue::Instance().Tick();
    EXPECT_EQ(m_Recorder.LateCount(), 0U) << "nothing is delivered after Destroy";
    (void)pending;
}

} // namespace
} // namespace Keldra::Net::Testing
