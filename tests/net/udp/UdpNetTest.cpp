// Plain UDP against a raw peer on loopback: one datagram per frame, whole large datagrams,
// unregistered senders dropped, notices as documented.

#include "keldra/net/transports/UdpNet.h"

#include "UdpTestSupport.h"
#include "keldra/net/transports/UdpSocket.h"

#include <thread>

namespace Keldra::Net::Testing
{
namespace
{

class UdpNetTest : public NetTest
{
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        UseParseChain();
        net = std::make_unique<UdpNet>();
        net->SetOnAddMessageCallBack(recorder.Callback());
        net->Start();
    }
    void TearDown() override
    {
        net.reset();
        NetTest::TearDown();
    }

    Recorder recorder;
    std::unique_ptr<UdpNet> net;
};

TEST_F(UdpNetTest, FramesTravelAsWholeDatagrams)
{
    RawPeer peer;
    const std::int64_t id = net->ConnectServer("127.0.0.1", peer.Port());
    EXPECT_EQ(id, UdpNet::EndPointHash(0x7f000001u, peer.Port()));
    ASSERT_TRUE(recorder.WaitForCount(NetProtocal::k_PT_CONNECT, 1));
    const Event connect = recorder.Events().front();
    EXPECT_EQ(connect.socketID, id);
    EXPECT_TRUE(connect.hasBuffer);
    EXPECT_TRUE(connect.body.empty());

    const Bytes small = MakeFrame(7, SequencedBody(1, 10));
    const Bytes large = MakeFrame(8, SequencedBody(2, 30'000));
    EXPECT_EQ(net->SendBytes(small, id), 0);
    EXPECT_EQ(net->SendBytes(large, id), 0);
    EXPECT_EQ(peer.Receive(), small);
    EXPECT_EQ(peer.Receive(), large);

    // Back from the peer: a datagram larger than any small receive area arrives intact, and
    // two frames in one datagram are two messages.
    Bytes two = MakeFrame(20, SequencedBody(3, 50'000));
    const Bytes second = MakeFrame(21, SequencedBody(4, 5));
    two.insert(two.end(), second.begin(), second.end());
    peer.Reply(two);
    ASSERT_TRUE(recorder.WaitForCount(21, 1));
    const auto events = recorder.Events();
    ASSERT_EQ(Recorder::Count(events, 20), 1u);
    for (const Event& e : events)
    {
        if (e.protocolID == 20)
        {
            EXPECT_EQ(e.body, SequencedBody(3, 50'000));
        }
    }
}

TEST_F(UdpNetTest, UnregisteredSendersAreDropped)
{
    RawPeer peer;
    RawPeer stranger;
    const std::int64_t id = net->ConnectServer("127.0.0.1", peer.Port());
    ASSERT_TRUE(recorder.WaitForCount(NetProtocal::k_PT_CONNECT, 1));
    ASSERT_EQ(net->SendBytes(MakeFrame(7, SequencedBody(1, 4)), id), 0);
    ASSERT_TRUE(peer.Receive());
    const std::uint16_t clientPort = peer.LastSender();
    for (int i = 0; i < 50; ++i)
    {
        stranger.SendTo(clientPort, MakeFrame(30, SequencedBody(static_cast<std::uint32_t>(i), 8)));
    }
    // The peer's frame reaches the client's one datagram socket after the stranger's, and the io
    // thread takes datagrams in order: once it is delivered, the stranger's have been handled.
    peer.Reply(MakeFrame(31, SequencedBody(9, 8)));
    ASSERT_TRUE(recorder.WaitForCount(31, 1));
    const auto events = recorder.Events();
    EXPECT_EQ(Recorder::Count(events, 30), 0u);
    EXPECT_EQ(Recorder::Count(events, NetProtocal::k_PT_CONNECT), 1u);
}

TEST_F(UdpNetTest, RepeatedConnectKeepsOneSocketAndAddsEndPoints)
{
    RawPeer first;
    RawPeer second;
    const std::int64_t a = net->ConnectServer("127.0.0.1", first.Port());
    const std::uint16_t local = net->LocalPort();
    const std::int64_t b = net->ConnectServer("127.0.0.1", second.Port());
    EXPECT_EQ(net->LocalPort(), local);
    EXPECT_EQ(net->ConnectServer("127.0.0.1", first.Port()), a); // no second notice
    ASSERT_TRUE(recorder.WaitForCount(NetProtocal::k_PT_CONNECT, 2));
    net->SendBytes(MakeFrame(7, SequencedBody(1, 4)), a);
    net->SendBytes(MakeFrame(7, SequencedBody(2, 4)), b);
    EXPECT_TRUE(first.Receive());
    EXPECT_TRUE(second.Receive());
    // Connect notices are posted inside ConnectServer: the count is final once it returned.
    EXPECT_EQ(Recorder::Count(recorder.Events(), NetProtocal::k_PT_CONNECT), 2u);
}

TEST_F(UdpNetTest, CloseAndCloseAllNotices)
{
    EXPECT_EQ(net->SendBytes(MakeFrame(7, {}), 1), -1); // no socket yet
    RawPeer first;
    RawPeer second;
    const std::int64_t a = net->ConnectServer("127.0.0.1", first.Port());
    net->ConnectServer("127.0.0.1", second.Port());
    net->Close(a);
    net->Close(a); // unknown now: no notice
    net->CloseAll();
    // Close and CloseAll post their notices inside the call.
    std::vector<Event> disconnects;
    for (const Event& e : recorder.Events())
    {
        if (e.protocolID == NetProtocal::k_PT_DISCONNECT)
        {
            disconnects.push_back(e);
        }
    }
    ASSERT_EQ(disconnects.size(), 2u);
    EXPECT_EQ(disconnects[0].socketID, a);
    EXPECT_EQ(disconnects[0].ErrorCode(), 0);
    EXPECT_EQ(disconnects[1].socketID, 0);
    EXPECT_EQ(disconnects[1].ErrorCode(), 0);
    EXPECT_EQ(net->SendBytes(MakeFrame(7, {}), a), -1);
}

TEST_F(UdpNetTest, CreatSessionIdCountsInTheUpperHalf)
{
    EXPECT_EQ(net->CreatSessionID(), std::int64_t{0});
    EXPECT_EQ(net->CreatSessionID(), std::int64_t{1} << 32);
}

} // namespace
} // namespace Keldra::Net::Testing
