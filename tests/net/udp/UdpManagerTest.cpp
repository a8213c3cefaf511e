// Game code over UDP and KCP through ClientNetManager against the test servers.

#include "UdpTestSupport.h"
#include "keldra-testserver/UdpServers.h"
#include "keldra/net/ClientNetManager.h"
#include "keldra/net/NetBase.h"
#include "keldra/net/transports/NetFactory.h"

#include <thread>

namespace Keldra::Net::Testing
{
namespace
{

// Sends ten messages through a ClientNetManager to a local echoing server, once over UDP and once
// over KCP. SetUp stores the transport in the static NetSetting before Init runs, and the body
// starts the matching server on a port the server reports. Connect and message callbacks fill the
// fixture's vectors while Pump ticks the manager. Each stage therefore waits on those vectors, and
// sending begins only after the connect callback has arrived.
class UdpManagerTest : public NetTest, public ::testing::WithParamInterface<NetProtocolType>
{
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        UseParseChain();
        NetSetting::s_MsgProcessTimeSlice = 1000;
        NetSetting::s_ProtocolType = GetParam();
    }
    std::vector<std::int64_t> m_Connected;
    std::vector<Bytes> m_Answers;

    void TearDown() override
    {
        manager.Destroy();
        NetTest::TearDown();
    }

    // Callbacks run only as the manager is ticked, so the wait itself drives Tick; false means
    // `done` did not hold within k_WaitLimit.
    bool Pump(const std::function<bool()>& done)
    {
        return Eventually(done, Keldra::Testing::k_WaitLimit, [this] { manager.Tick(); });
    }

    // Declared after the vectors its callbacks write to, so it is destructed before them.
    ClientNetManager manager;
};

TEST_P(UdpManagerTest, GameCodeExchangesMessages)
{
    // The created transport is only a probe and is dropped at once; skipping here happens before a
    // server is started.
    if (!NetFactory::CreatNetProtocol(GetParam()))
    {
        GTEST_SKIP() << "the factory does not create this transport in this build";
    }
    std::unique_ptr<Tools::UdpTestServer> udp;
    std::unique_ptr<Tools::KcpTestServer> kcp;
    std::uint16_t port = 0;
    if (GetParam() == NetProtocolType::UDP)
    {
        udp = std::make_unique<Tools::UdpTestServer>(Tools::UdpServerOptions{});
        port = udp->Start();
    }
    else
    {
        kcp = std::make_unique<Tools::KcpTestServer>(Tools::UdpServerOptions{});
        port = kcp->Start();
    }
    manager.Init();
    // The manager's callbacks capture these; they live in the fixture because TearDown's
    // Destroy still dispatches answers that arrive after the test body has finished.
    auto& connected = m_Connected;
    auto& answers = m_Answers;
    manager.RegisterConnect([&](std::int64_t id) { connected.push_back(id); });
    manager.Register(7,
                     [&](NetBuffer& buffer)
                     {
                         const auto body = buffer.UnreadBody();
                         answers.emplace_back(body.begin(), body.end());
                     });
    const std::int64_t id = manager.Connect("127.0.0.1", port);
    ASSERT_TRUE(Pump([&] { return !connected.empty(); }));
    EXPECT_EQ(connected.front(), id);
    for (std::uint32_t i = 0; i < 10; ++i)
    {
        NetBuffer* buffer = manager.GetSendBuffer(7);
        ASSERT_NE(buffer, nullptr);
        // The body carries its index: for i = 3 it starts 0, 0, 0, 3, and byte 4 is 3 * 31 + 4 =
        // 97.
        buffer->WriteByteArray(SequencedBody(i, 64));
        manager.Send(*buffer, id);
    }
    // Plain UDP may drop on a loaded machine; KCP delivers all, in order.
    const std::size_t want = GetParam() == NetProtocolType::KCP ? 10 : 8;
    ASSERT_TRUE(Pump([&] { return answers.size() >= want; }));
    if (GetParam() == NetProtocolType::KCP)
    {
        // Comparing by position needs complete, ordered delivery, so UDP is left out; the wait
        // above guarantees that indexes 0 to 9 exist.
        for (std::uint32_t i = 0; i < 10; ++i)
        {
            EXPECT_EQ(answers[i], SequencedBody(i, 64));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, UdpManagerTest,
                         ::testing::Values(NetProtocolType::UDP, NetProtocolType::KCP),
                         [](const auto& info)
                         { return std::string(info.param == NetProtocolType::UDP ? "udp" : "kcp"); });

} // namespace
} // namespace Keldra::Net::Testing
