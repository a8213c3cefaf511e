// The UDP and KCP test servers answer the client transports on loopback.

#include "keldra-testserver/UdpServers.h"

#include "UdpTestSupport.h"
#include "keldra/net/NetPikeEncryptionProcessor.h"
#include "keldra/net/transports/ReliableConnectUdpNet.h"
#include "keldra/net/transports/UdpNet.h"

namespace Keldra::Net::Testing
{
namespace
{

// Runs the UDP and KCP test servers against the client transports directly, with no manager in
// between. Each test starts a server, connects a transport to the port it returned, sends numbered
// bodies and reads the answers from the shared recorder. The UDP test tolerates loss, while the
// KCP tests demand every answer in order.
class UdpServersTest : public NetTest
{
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        UseParseChain();
    }
    Recorder recorder;
};

TEST_F(UdpServersTest, UdpServerAnswersEachFrame)
{
    Tools::UdpServerOptions options;
    // Answers come back under 99 although the frames go out as 7, so a count of 99 can only be
    // replies.
    options.replyProtocolId = 99;
    Tools::UdpTestServer server(options);
    const std::uint16_t port = server.Start();
    UdpNet net;
    net.SetOnAddMessageCallBack(recorder.Callback());
    net.Start();
    const std::int64_t id = net.ConnectServer("127.0.0.1", port);
    for (std::uint32_t i = 0; i < 20; ++i)
    {
        net.SendBytes(MakeFrame(7, SequencedBody(i, 100)), id);
    }
    // Loopback UDP under load may still drop; most answers must arrive, each intact.
    ASSERT_TRUE(recorder.WaitForCount(99, 15));
    for (const Event& e : recorder.Events())
    {
        if (e.protocolID == 99)
        {
            // The expected body is rebuilt from the number in the answer's first four bytes, so
            // gaps and reordering do not matter, but a changed byte does.
            EXPECT_EQ(e.body, SequencedBody(SequenceOf(e.body), 100));
        }
    }
}

class KcpServerTest : public UdpServersTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(KcpServerTest, AnswersOverTheHandshakeAndKcp)
{
    Tools::UdpServerOptions options;
    if (GetParam())
    {
        options.pikeKey = 0x5eed1234;
        NetSetting::s_PikeGeniusNumber = 0x5eed1234;
        // Appends to the list UseParseChain reset in SetUp, giving parse then Pike; server and
        // client get the same key value, set before either starts.
        NetSetting::s_ProcessorTypelist->push_back(ProcessorType::Of<NetPikeEncryptionProcessor>());
    }
    Tools::KcpTestServer server(options);
    const std::uint16_t port = server.Start();
    ReliableConnectUdpNet net;
    net.SetOnAddMessageCallBack(recorder.Callback());
    net.Start();
    const std::int64_t id = net.ConnectServer("127.0.0.1", port);
    ASSERT_TRUE(recorder.WaitForCount(NetProtocal::k_PT_CONNECT, 1));
    for (std::uint32_t i = 0; i < 100; ++i)
    {
        ASSERT_EQ(net.SendBytes(MakeFrame(7, SequencedBody(i, 1024)), id), 0);
    }
    ASSERT_TRUE(recorder.WaitForCount(7, 100));
    std::uint32_t next = 0;
    for (const Event& e : recorder.Events())
    {
        // The connect notice shares the recorder, so only protocol 7 advances the expected number.
        if (e.protocolID == 7)
        {
            EXPECT_EQ(SequenceOf(e.body), next++);
        }
    }
    EXPECT_EQ(server.ConnectionCount(), 1u);
    // Equals the number of SendBytes calls: neither handshake datagrams nor KCP resends may count
    // as frames.
    EXPECT_EQ(server.FramesReceived(), 100u);
}

INSTANTIATE_TEST_SUITE_P(Pike, KcpServerTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "pike" : "plain"); });

} // namespace
} // namespace Keldra::Net::Testing
