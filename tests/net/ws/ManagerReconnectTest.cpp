// ClientNetManager over every transport: Connect, Close, Connect to the same server. Lives with
// the WebSocket tests because this area links the test servers of all four transports.

#include "../udp/UdpTestSupport.h"
#include "keldra-testserver/ExtraTransports.h"
#include "keldra-testserver/TestGameServer.h"
#include "keldra/net/ClientNetManager.h"
#include "keldra/net/NetBase.h"
#include "keldra/net/transports/NetFactory.h"

#include <string>
#include <vector>

namespace Keldra::Net::Testing
{
namespace
{

// Connects, closes and reconnects a ClientNetManager to the same server over TCP, UDP, KCP and
// WebSocket, and checks the exact list of notices game code sees. Each case names a transport;
// SetUp puts it in NetSetting, StartServer starts the matching server and stores its port, and
// Connect uses that port. Callbacks append text to m_Events while Pump ticks the manager, so every
// step waits for its notice before the next begins. One test closes by id, the other with
// CloseAll.
struct ReconnectCase
{
    const char* name;
    NetProtocolType type;
};

class ManagerReconnectTest : public NetTest, public ::testing::WithParamInterface<ReconnectCase>
{
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        UseParseChain();
        NetSetting::s_MsgProcessTimeSlice = 1000;
        NetSetting::s_ProtocolType = GetParam().type;
    }
    void TearDown() override
    {
        // Destroy can still dispatch notices into m_Events, so it runs while the fixture is intact
        // and before the server is taken down.
        m_Manager.Destroy();
        // Null for TCP, and also when the test was skipped before StartServer.
        if (m_Extra)
        {
            m_Extra->Stop();
        }
        m_Tcp.reset();
        NetTest::TearDown();
    }

    /// Starts the server of the case's transport.
    void StartServer()
    {
        Tools::TestServerOptions common;
        // TCP has its own server class; the other three share StartExtraServer, so exactly one of
        // m_Tcp and m_Extra is set.
        if (GetParam().type == NetProtocolType::TCP)
        {
            m_Tcp = std::make_unique<Tools::TestGameServer>(common);
            m_Port = m_Tcp->Start();
            return;
        }
        Tools::ExtraTransportOptions extra;
        // Whatever is neither UDP nor KCP falls through to Ws, so a new transport in the case list
        // needs its own branch here.
        extra.mode = GetParam().type == NetProtocolType::UDP   ? Tools::ExtraTransportOptions::Mode::Udp
                     : GetParam().type == NetProtocolType::KCP ? Tools::ExtraTransportOptions::Mode::Kcp
                                                               : Tools::ExtraTransportOptions::Mode::Ws;
        m_Extra = Tools::StartExtraServer(extra, common);
        m_Port = m_Extra->Port();
    }

    // Needs the port from StartServer. WebSocket takes a URL, while the others take host and port;
    // repeated calls reach the same end point.
    std::int64_t Connect()
    {
        if (GetParam().type == NetProtocolType::WebSocket)
        {
            return m_Manager.Connect("ws://127.0.0.1:" + std::to_string(m_Port) + "/");
        }
        return m_Manager.Connect("127.0.0.1", m_Port);
    }

    /// Ticks the manager until `done` holds; false after a few seconds.
    bool Pump(const std::function<bool()>& done)
    {
        return Eventually(done, Keldra::Testing::k_WaitLimit, [this] { m_Manager.Tick(); });
    }

    ClientNetManager m_Manager;
    std::vector<std::string> m_Events;

private:
    std::unique_ptr<Tools::TestGameServer> m_Tcp;
    std::unique_ptr<Tools::ExtraServer> m_Extra;
    std::uint16_t m_Port = 0;
};

/// Every Connect yields its connect callback, also when the transport gives the same id again
/// (UDP ids are end points), and the current socket follows it.
TEST_P(ManagerReconnectTest, ConnectCloseConnectAnnouncesBothConnections)
{
    // Only asks whether the factory can build this transport; the manager under test does not use
    // the object.
    if (!NetFactory::CreatNetProtocol(GetParam().type))
    {
        GTEST_SKIP() << "the factory does not create this transport in this build";
    }
    StartServer();
    m_Manager.Init();
    m_Manager.RegisterConnect([this](std::int64_t id)
                              { m_Events.push_back("connect " + std::to_string(id)); });
    m_Manager.RegisterDisconnect([this](std::int64_t id, std::int32_t)
                                 { m_Events.push_back("disconnect " + std::to_string(id)); });
    // Matching at the start of the text keeps the kinds apart: "disconnect 5" contains "connect "
    // but does not start with it, so it counts only as a disconnect.
    auto count = [this](std::string_view kind)
    {
        return std::count_if(m_Events.begin(), m_Events.end(),
                             [kind](const std::string& e) { return e.starts_with(kind); });
    };

    const std::int64_t first = Connect();
    ASSERT_TRUE(Pump([&] { return count("connect ") == 1; })) << "waited for the first connect";
    m_Manager.Close(first);
    // The disconnect must be seen before reconnecting; on UDP both connections have the same id,
    // so only the order of events tells them apart.
    ASSERT_TRUE(Pump([&] { return count("disconnect ") == 1; })) << "waited for the first disconnect";
    const std::int64_t second = Connect();
    ASSERT_TRUE(Pump([&] { return count("connect ") == 2; }))
        << "waited for the second connect; seen: " << ::testing::PrintToString(m_Events);
    // The late disconnect of the first connection must not have cleared or replaced the current
    // socket.
    EXPECT_EQ(m_Manager.CurrentSocketID(), second);
    m_Manager.Close(second);
    ASSERT_TRUE(Pump([&] { return count("disconnect ") == 2; })) << "waited for the second disconnect";
    // Destroy stops the transport's threads and dispatches what is still queued: nothing can
    // follow, so the list is complete. UDP's CloseAll adds its notice for socket 0.
    m_Events.push_back("destroy");
    // TearDown calls Destroy again on this manager, so a second call has to be harmless.
    m_Manager.Destroy();
    std::vector<std::string> expected = {
        "connect " + std::to_string(first), "disconnect " + std::to_string(first),
        "connect " + std::to_string(second), "disconnect " + std::to_string(second), "destroy"};
    // For UDP the list ends "destroy", "disconnect 0"; for the others "destroy" must be last,
    // since both of their connections were already closed.
    if (GetParam().type == NetProtocolType::UDP)
    {
        EXPECT_EQ(first, second) << "UDP ids are the end point's";
        expected.push_back("disconnect 0");
    }
    EXPECT_EQ(m_Events, expected);
}

/// The same after `CloseAll`, whose notice on UDP is one for socket 0 (every end point).
TEST_P(ManagerReconnectTest, ConnectCloseAllConnectAnnouncesBothConnections)
{
    if (!NetFactory::CreatNetProtocol(GetParam().type))
    {
        GTEST_SKIP() << "the factory does not create this transport in this build";
    }
    StartServer();
    m_Manager.Init();
    m_Manager.RegisterConnect([this](std::int64_t id)
                              { m_Events.push_back("connect " + std::to_string(id)); });
    m_Manager.RegisterDisconnect([this](std::int64_t id, std::int32_t)
                                 { m_Events.push_back("disconnect " + std::to_string(id)); });
    const std::int64_t first = Connect();
    // Here the total size marks the stage: 1, 2, then 3. The test is for equality, so a surplus
    // notice dispatched in the same tick would jump past the value and fail the wait.
    ASSERT_TRUE(Pump([&] { return m_Events.size() == 1; })) << "waited for the first connect";
    m_Manager.CloseAll();
    ASSERT_TRUE(Pump([&] { return m_Events.size() == 2; })) << "waited for the disconnect";
    const std::int64_t second = Connect();
    ASSERT_TRUE(Pump([&] { return m_Events.size() == 3; }))
        << "waited for the second connect; seen: " << ::testing::PrintToString(m_Events);
    EXPECT_EQ(m_Manager.CurrentSocketID(), second);
    // Apart from UDP, the transports report the id of the one connection that was open.
    const std::int64_t ended = GetParam().type == NetProtocolType::UDP ? 0 : first;
    // Compared before TearDown destroys the manager, so notices from shutdown are not part of this
    // list.
    EXPECT_EQ(m_Events, (std::vector<std::string>{"connect " + std::to_string(first),
                                                  "disconnect " + std::to_string(ended),
                                                  "connect " + std::to_string(second)}));
}

// The name becomes the test's suffix, as in ".../udp", so it must be unique and use only
// characters googletest accepts in names.
INSTANTIATE_TEST_SUITE_P(Transports, ManagerReconnectTest,
                         ::testing::Values(ReconnectCase{"tcp", NetProtocolType::TCP},
                                           ReconnectCase{"udp", NetProtocolType::UDP},
                                           ReconnectCase{"kcp", NetProtocolType::KCP},
                                           ReconnectCase{"ws", NetProtocolType::WebSocket}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace Keldra::Net::Testing
