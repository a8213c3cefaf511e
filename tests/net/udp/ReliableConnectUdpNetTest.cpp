// The reliable-UDP handshake against a raw scripted peer on loopback, with a manual clock and
// ticks driven by the test; then two transports exchanging messages through KCP.

#include "keldra/net/transports/ReliableConnectUdpNet.h"

#include "UdpTestSupport.h"
#include "keldra/net/NetKCPProcessor.h"
#include "keldra/net/NetPikeEncryptionProcessor.h"
#include "keldra/net/transports/UdpConnection.h"

#include <thread>

namespace Keldra::Net::Testing
{
namespace
{

constexpr std::uint8_t k_SYN = 1, k_SYN_ACK = 2, k_SYN_ACK2 = 3, k_FIN = 4, k_FIN_ACK = 5, k_MSG = 6;

class ReliableConnectUdpNetTest : public NetTest
{
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        UseParseChain();
        clock.Install(Host());
        net = std::make_unique<ReliableConnectUdpNet>();
        net->SetOnAddMessageCallBack(recorder.Callback());
    }
    void TearDown() override
    {
        net.reset();
        NetTest::TearDown();
    }

    /// Returns once the client has handled every datagram sent to it before: a FIN for a
    /// conversation that does not exist (local id 0 is never used) is answered at once and
    /// changes nothing, and datagrams to the client's one socket are handled in order. The
    /// client's own sends go straight to the descriptor, so whatever it sent before its answer
    /// is queued at its receiver by then.
    void Settle()
    {
        RawPeer marker;
        marker.SendTo(net->LocalPort(), Datagram(k_FIN, {1, 0, 0}));
        EXPECT_EQ(marker.Receive(), Datagram(k_FIN_ACK, {0, 1, 0})) << "waited for the answer to the marker";
    }

    /// Connects to `peer` and completes the handshake as the acceptor with conversation `s`.
    std::int64_t ConnectTo(RawPeer& peer, std::uint32_t s, std::uint32_t& c)
    {
        const std::int64_t id = net->ConnectServer("127.0.0.1", peer.Port());
        const auto syn = peer.Receive();
        EXPECT_TRUE(syn && syn->size() == 5 && (*syn)[0] == k_SYN);
        c = syn ? GetU32(*syn, 1) : 0;
        peer.Reply(Datagram(k_SYN_ACK, {s, c}));
        EXPECT_EQ(peer.Receive(), Datagram(k_SYN_ACK2, {c, s}));
        EXPECT_TRUE(recorder.WaitForCount(NetProtocal::k_PT_CONNECT, 1));
        return id;
    }

    ManualMs clock;
    Recorder recorder;
    std::unique_ptr<ReliableConnectUdpNet> net;
};

TEST_F(ReliableConnectUdpNetTest, SilentPeerGetsSynEvery300msThenError101)
{
    RawPeer peer;
    std::vector<std::pair<std::int64_t, std::int32_t>> errors;
    net->SetOnErrorCallback([&](std::int64_t id, std::int32_t code) { errors.emplace_back(id, code); });
    const std::int64_t id = net->ConnectServer("127.0.0.1", peer.Port());

    std::vector<std::int64_t> synTimes;
    std::uint32_t conv = 0;
    for (std::int64_t t = 0; t <= 10'500; t += 50)
    {
        clock.Set(t);
        net->Tick();
        // The first SYN leaves from ConnectServer, the others from the tick. A due SYN is waited
        // for; one at any other tick would be queued by the next due one at the latest and show
        // as an extra entry.
        std::optional<Bytes> datagram;
        if (t < 10'000 && t % 300 == 0)
        {
            datagram = peer.Receive();
            EXPECT_TRUE(datagram) << "waited for the SYN due at " << t;
        }
        for (; datagram; datagram = peer.TryReceive())
        {
            ASSERT_EQ(datagram->size(), 5u);
            ASSERT_EQ((*datagram)[0], k_SYN);
            conv = GetU32(*datagram, 1);
            synTimes.push_back(t);
        }
    }
    std::vector<std::int64_t> expected;
    for (std::int64_t t = 0; t < 10'000; t += 300)
    {
        expected.push_back(t);
    }
    EXPECT_EQ(synTimes, expected);

    // Id layout: generator value (first is 2) above, the local conversation id below.
    EXPECT_EQ(id >> 32, 2);
    EXPECT_EQ(static_cast<std::uint32_t>(id), conv);
    EXPECT_GE(conv, 1u);
    EXPECT_LE(conv, 0x7fffffffu);

    ASSERT_TRUE(recorder.WaitForCount(NetProtocal::k_PT_DISCONNECT, 1));
    const Event notice = recorder.Events().back();
    EXPECT_EQ(notice.socketID, id);
    EXPECT_EQ(notice.ErrorCode(), NetErrorCode::k_KcpConnectTimeOut);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], std::make_pair(id, NetErrorCode::k_KcpConnectTimeOut));
    EXPECT_EQ(net->ConnectionCount(), 0u);
}

TEST_F(ReliableConnectUdpNetTest, ConnectsAndClosesWithThePeer)
{
    RawPeer peer;
    std::vector<std::int64_t> connected;
    std::vector<std::pair<std::int64_t, std::int32_t>> closed;
    net->SetOnConnectedCallback([&](std::int64_t id) { connected.push_back(id); });
    net->SetOnDisconnectCallback([&](std::int64_t id, std::int32_t code) { closed.emplace_back(id, code); });
    std::uint32_t c = 0;
    const std::int64_t id = ConnectTo(peer, 0x1234, c);
    EXPECT_TRUE(net->IsConnected(id));
    EXPECT_EQ(connected, std::vector<std::int64_t>{id});
    // A repeated SYN_ACK with the same ids is answered again, without a second notice.
    peer.Reply(Datagram(k_SYN_ACK, {0x1234, c}));
    EXPECT_EQ(peer.Receive(), Datagram(k_SYN_ACK2, {c, 0x1234}));

    clock.Set(1000);
    net->Close(id);
    EXPECT_EQ(peer.Receive(), Datagram(k_FIN, {c, 0x1234, 0}));
    clock.Set(1300);
    net->Tick();
    EXPECT_EQ(peer.Receive(), Datagram(k_FIN, {c, 0x1234, 0})); // repeated until answered
    peer.Reply(Datagram(k_FIN_ACK, {0x1234, c, 0}));
    ASSERT_TRUE(recorder.WaitForCount(NetProtocal::k_PT_DISCONNECT, 1));
    EXPECT_EQ(recorder.Events().back().ErrorCode(), 0);
    ASSERT_TRUE(recorder.WaitFor([&](const auto&) { return closed.size() == 1; }));
    EXPECT_EQ(closed[0], std::make_pair(id, 0));
    EXPECT_EQ(Recorder::Count(recorder.Events(), NetProtocal::k_PT_CONNECT), 1u);
}

TEST_F(ReliableConnectUdpNetTest, UnansweredCloseEndsAfterTenSeconds)
{
    RawPeer peer;
    std::uint32_t c = 0;
    const std::int64_t id = ConnectTo(peer, 77, c);
    clock.Set(100);
    net->Close(id);
    for (std::int64_t t = 100; t < 10'100; t += 300)
    {
        clock.Set(t);
        net->Tick();
    }
    EXPECT_EQ(Recorder::Count(recorder.Events(), NetProtocal::k_PT_DISCONNECT), 0u);
    // The last FIN left at 10 000; the time-out shows at the next retransmission time.
    clock.Set(10'299);
    net->Tick();
    EXPECT_EQ(Recorder::Count(recorder.Events(), NetProtocal::k_PT_DISCONNECT), 0u);
    clock.Set(10'300);
    net->Tick();
    ASSERT_TRUE(recorder.WaitForCount(NetProtocal::k_PT_DISCONNECT, 1));
    EXPECT_EQ(recorder.Events().back().ErrorCode(), 0);
    EXPECT_EQ(net->ConnectionCount(), 0u);
}

TEST_F(ReliableConnectUdpNetTest, PeerFinClosesWithItsCode)
{
    RawPeer peer;
    std::uint32_t c = 0;
    const std::int64_t id = ConnectTo(peer, 500, c);
    // Wrong remote id, then the wrong sender: both ignored, no FIN_ACK.
    peer.Reply(Datagram(k_FIN, {501, c, 9}));
    RawPeer stranger;
    stranger.SendTo(net->LocalPort(), Datagram(k_FIN, {500, c, 9}));
    Settle();
    EXPECT_FALSE(peer.TryReceive());
    EXPECT_FALSE(stranger.TryReceive());
    EXPECT_TRUE(net->IsConnected(id));

    peer.Reply(Datagram(k_FIN, {500, c, 9}));
    EXPECT_EQ(peer.Receive(), Datagram(k_FIN_ACK, {c, 500, 9}));
    ASSERT_TRUE(recorder.WaitForCount(NetProtocal::k_PT_DISCONNECT, 1));
    EXPECT_EQ(recorder.Events().back().ErrorCode(), 9);
    EXPECT_FALSE(net->IsConnected(id));
}

TEST_F(ReliableConnectUdpNetTest, HandshakeIgnoresWrongSendersAndLengths)
{
    RawPeer peer;
    RawPeer stranger;
    const std::int64_t id = net->ConnectServer("127.0.0.1", peer.Port());
    const auto syn = peer.Receive();
    ASSERT_TRUE(syn);
    const std::uint32_t c = GetU32(*syn, 1);
    const std::uint16_t port = peer.LastSender();

    // A third party cannot complete the handshake; wrong lengths and unknown types are ignored.
    stranger.SendTo(port, Datagram(k_SYN_ACK, {5, c}));
    Bytes tooLong = Datagram(k_SYN_ACK, {5, c});
    tooLong.push_back(0);
    peer.Reply(tooLong);
    peer.Reply(Bytes{k_SYN_ACK, 1, 2, 3});
    peer.Reply(Datagram(99, {5, c}));
    peer.Reply(Bytes{});
    Settle();
    EXPECT_FALSE(stranger.TryReceive());
    EXPECT_FALSE(peer.TryReceive());
    EXPECT_FALSE(net->IsConnected(id));

    peer.Reply(Datagram(k_SYN_ACK, {5, c}));
    EXPECT_EQ(peer.Receive(), Datagram(k_SYN_ACK2, {c, 5}));
    ASSERT_TRUE(Eventually([&] { return net->IsConnected(id); }));
    // A connected connection keeps its peer: a SYN_ACK with another acceptor id changes nothing.
    peer.Reply(Datagram(k_SYN_ACK, {6, c}));
    Settle();
    EXPECT_FALSE(peer.TryReceive());
    EXPECT_EQ(net->GetConnection(id)->RemoteConversationID(), 5u);
}

TEST_F(ReliableConnectUdpNetTest, CloseWhileConnectingReportsAtOnceWithoutFin)
{
    RawPeer peer;
    std::vector<std::pair<std::int64_t, std::int32_t>> closed;
    net->SetOnDisconnectCallback([&](std::int64_t id, std::int32_t code) { closed.emplace_back(id, code); });
    clock.Set(5000); // a clock far from zero must not matter
    const std::int64_t id = net->ConnectServer("127.0.0.1", peer.Port());
    ASSERT_TRUE(peer.Receive()); // the SYN
    net->Close(id);
    NetCallbackQueue::Instance().Tick();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0], std::make_pair(id, 0));
    EXPECT_FALSE(peer.TryReceive()) << "no FIN: Close would have sent it inside the call";
    EXPECT_EQ(net->ConnectionCount(), 0u);
}

TEST_F(ReliableConnectUdpNetTest, AcceptsOneConnectionPerPeerConversation)
{
    ASSERT_EQ(net->Init("127.0.0.1", 0), 0);
    RawPeer peer;
    const std::uint16_t port = net->LocalPort();
    peer.SendTo(port, Datagram(k_SYN, {900}));
    const auto synAck = peer.Receive();
    ASSERT_TRUE(synAck && synAck->size() == 9 && (*synAck)[0] == k_SYN_ACK);
    const std::uint32_t l = GetU32(*synAck, 1);
    EXPECT_EQ(GetU32(*synAck, 5), 900u);

    // A repeated SYN makes no second connection; the waiting one repeats its SYN_ACK on ticks.
    peer.SendTo(port, Datagram(k_SYN, {900}));
    Settle();
    EXPECT_FALSE(peer.TryReceive());
    EXPECT_EQ(net->ConnectionCount(), 1u);
    clock.Set(300);
    net->Tick();
    EXPECT_EQ(peer.Receive(), synAck);

    // SYN_ACK2 from another sender does not complete it; from the peer it does.
    RawPeer stranger;
    stranger.SendTo(port, Datagram(k_SYN_ACK2, {900, l}));
    // A SYN from another peer is answered at once, and it reaches the client's one socket after
    // the stranger's datagram: once its answer is in, the stranger's datagram has been handled.
    // (Its waiting connection times out silently at the last tick below.)
    RawPeer marker;
    marker.SendTo(port, Datagram(k_SYN, {901}));
    ASSERT_TRUE(marker.Receive()) << "waited for the answer to the marker's SYN";
    EXPECT_EQ(Recorder::Count(recorder.Events(), NetProtocal::k_PT_CONNECT), 0u);
    peer.SendTo(port, Datagram(k_SYN_ACK2, {900, l}));
    ASSERT_TRUE(recorder.WaitForCount(NetProtocal::k_PT_CONNECT, 1));
    const std::int64_t id = recorder.Events().back().socketID;
    EXPECT_EQ(static_cast<std::uint32_t>(id), l);

    // Completed just before the deadline, checked after it: kept (and no longer waiting).
    clock.Set(10'500);
    net->Tick();
    EXPECT_TRUE(net->IsConnected(id));
    EXPECT_EQ(net->WaitingCount(), 0u);
}

TEST_F(ReliableConnectUdpNetTest, WaitingConnectionTimesOutSilently)
{
    ASSERT_EQ(net->Init("127.0.0.1", 0), 0);
    RawPeer peer;
    peer.SendTo(net->LocalPort(), Datagram(k_SYN, {4}));
    ASSERT_TRUE(peer.Receive());
    ASSERT_TRUE(Eventually([&] { return net->WaitingCount() == 1; }));
    clock.Set(9'999);
    net->Tick();
    EXPECT_EQ(net->ConnectionCount(), 1u);
    clock.Set(10'000);
    net->Tick();
    EXPECT_EQ(net->ConnectionCount(), 0u);
    EXPECT_EQ(net->WaitingCount(), 0u);
    EXPECT_TRUE(recorder.Events().empty());
}

TEST_F(ReliableConnectUdpNetTest, FinForUnknownIdStillGetsFinAck)
{
    ASSERT_EQ(net->Init("127.0.0.1", 0), 0);
    RawPeer peer;
    peer.SendTo(net->LocalPort(), Datagram(k_FIN, {11, 22, 33}));
    EXPECT_EQ(peer.Receive(), Datagram(k_FIN_ACK, {22, 11, 33}));
}

TEST_F(ReliableConnectUdpNetTest, SendToUnknownIdIs105)
{
    const Bytes frame = MakeFrame(7, SequencedBody(1, 8));
    EXPECT_EQ(net->SendBytes(frame, 12345), NetErrorCode::k_KcpSessionNotExist);
}

TEST_F(ReliableConnectUdpNetTest, ChainRefusesProcessorsBelowKcp)
{
    NetSetting::s_ProcessorTypelist = std::vector<ProcessorType>{ProcessorType::Of<NetParseProcessor>()};
    auto list = ReliableConnectUdpNet::ConnectionProcessorList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.back().name, ProcessorType::Of<NetKCPProcessor>().name);
    NetSetting::s_ProcessorTypelist = std::vector<ProcessorType>{
        ProcessorType::Of<NetParseProcessor>(), ProcessorType::Of<NetKCPProcessor>(),
        ProcessorType::Of<NetPikeEncryptionProcessor>()};
    EXPECT_THROW(ReliableConnectUdpNet::ConnectionProcessorList(), NetError);
}

/// Two transports on real threads: the acceptor echoes every message back.
class ReliableConnectUdpNetPairTest : public NetTest
{
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        UseParseChain();
        server = std::make_unique<ReliableConnectUdpNet>();
        client = std::make_unique<ReliableConnectUdpNet>();
        ASSERT_EQ(server->Init("127.0.0.1", 0), 0);
        server->SetOnAddMessageCallBack(
            [this](std::int64_t id, std::int32_t protocolID, std::unique_ptr<NetBuffer> buffer)
            {
                if (protocolID != NetProtocal::k_PT_CONNECT && protocolID != NetProtocal::k_PT_DISCONNECT &&
                    buffer)
                {
                    ++serverReceived;
                    const auto body = buffer->UnreadBody();
                    server->SendBytes(MakeFrame(protocolID + 1, Bytes(body.begin(), body.end())), id);
                }
                NetBuffer::Push(std::move(buffer));
            });
        client->SetOnAddMessageCallBack(recorder.Callback());
        server->Start();
        client->Start();
    }
    void TearDown() override
    {
        // Both threads stop before either pointer changes: the server's callback reads `server`.
        client->Destroy();
        server->Destroy();
        client.reset();
        server.reset();
        NetTest::TearDown();
    }

    Recorder recorder;
    std::atomic<int> serverReceived{0};
    std::unique_ptr<ReliableConnectUdpNet> server;
    std::unique_ptr<ReliableConnectUdpNet> client;
};

TEST_F(ReliableConnectUdpNetPairTest, MessagesTravelThroughKcpBothWays)
{
    const std::int64_t id = client->ConnectServer("127.0.0.1", server->LocalPort());
    ASSERT_TRUE(recorder.WaitForCount(NetProtocal::k_PT_CONNECT, 1));
    constexpr std::uint32_t k_Count = 500;
    for (std::uint32_t i = 0; i < k_Count; ++i)
    {
        EXPECT_EQ(client->SendBytes(MakeFrame(10, SequencedBody(i, 16 + (i * 97) % 5000)), id), 0);
    }
    ASSERT_TRUE(recorder.WaitForCount(11, k_Count));
    std::uint32_t next = 0;
    for (const Event& e : recorder.Events())
    {
        if (e.protocolID == 11)
        {
            EXPECT_EQ(e.body, SequencedBody(next, 16 + (next * 97) % 5000));
            ++next;
        }
    }
    EXPECT_EQ(next, k_Count);
    EXPECT_EQ(serverReceived.load(), static_cast<int>(k_Count));

    client->Close(id);
    ASSERT_TRUE(recorder.WaitForCount(NetProtocal::k_PT_DISCONNECT, 1));
    EXPECT_EQ(recorder.Events().back().ErrorCode(), 0);
    EXPECT_TRUE(recorder.WaitFor([&](const auto&) { return server->ConnectionCount() == 0; }));
}

TEST_F(ReliableConnectUdpNetPairTest, MsgFromAnotherSenderIsDropped)
{
    const std::int64_t id = client->ConnectServer("127.0.0.1", server->LocalPort());
    ASSERT_TRUE(recorder.WaitForCount(NetProtocal::k_PT_CONNECT, 1));
    const auto connection = client->GetConnection(id);
    // A stranger that knows both conversation ids still cannot inject data.
    RawPeer stranger;
    Bytes forged = Datagram(k_MSG, {connection->RemoteConversationID(), connection->LocalConversationID()});
    forged.resize(forged.size() + 24 + 8, 0);
    stranger.SendTo(client->LocalPort(), forged);
    ASSERT_EQ(client->SendBytes(MakeFrame(10, SequencedBody(5, 8)), id), 0);
    ASSERT_TRUE(recorder.WaitForCount(11, 1));
    const auto& kcp = *static_cast<NetKCPProcessor*>(connection->ProcessorContainer().LastProcessor());
    EXPECT_EQ(kcp.RefusedDatagrams(), 0u); // the forged one never reached KCP
}

} // namespace
} // namespace Keldra::Net::Testing
