// The --udp / --kcp / --ws modes of the test server: options and a running server per mode.

#include "keldra-testserver/ExtraTransports.h"

#include "../udp/UdpTestSupport.h"
#include "keldra/net/transports/ReliableConnectUdpNet.h"
#include "keldra/net/transports/WebSocketNet.h"

namespace Keldra::Net::Testing
{
namespace
{

using Tools::ExtraTransportOptions;

// Checks the option parser of the extra server modes, then runs KCP and WebSocket servers side by
// side and expects an echo from each. The parser calls share one options object, so later results
// depend on what earlier calls stored. The last test expects StartExtraServer to throw for
// settings the UDP mode cannot honour.
TEST(ExtraTransportOptionsTest, ParsesModesAndValues)
{
    ExtraTransportOptions options;
    std::string error;
    // The result matches the number of arguments taken: 0 for an option not handled here, 1 for a
    // bare flag, 2 for an option with its value, and -1 for a refusal.
    EXPECT_EQ(Tools::ParseExtraTransportOption("--port", "1", options, error), 0);
    EXPECT_EQ(Tools::ParseExtraTransportOption("--ws", nullptr, options, error), 1);
    EXPECT_EQ(options.mode, ExtraTransportOptions::Mode::Ws);
    EXPECT_EQ(Tools::ParseExtraTransportOption("--ws-path", "/game", options, error), 2);
    EXPECT_EQ(options.wsPath, "/game");
    EXPECT_EQ(Tools::ParseExtraTransportOption("--kcp", nullptr, options, error), -1); // one mode only
    // A path must begin with a slash.
    EXPECT_EQ(Tools::ParseExtraTransportOption("--ws-path", "game", options, error), -1);
    // This option needs a value, and null means the command line ended.
    EXPECT_EQ(Tools::ParseExtraTransportOption("--cert", nullptr, options, error), -1);
}

class ExtraServerTest : public NetTest
{
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        UseParseChain();
    }
    Recorder recorder;
};

TEST_F(ExtraServerTest, KcpAndWsModesEcho)
{
    Tools::TestServerOptions common;
    ExtraTransportOptions extra;
    extra.mode = ExtraTransportOptions::Mode::Kcp;
    auto kcp = Tools::StartExtraServer(extra, common);
    // The same options object is reused; the KCP server was already started from its earlier
    // state.
    extra.mode = ExtraTransportOptions::Mode::Ws;
    extra.wsPath = "/game";
    auto ws = Tools::StartExtraServer(extra, common);

    ReliableConnectUdpNet kcpNet;
    kcpNet.SetOnAddMessageCallBack(recorder.Callback());
    kcpNet.Start();
    WSNet wsNet;
    wsNet.SetOnAddMessageCallBack(recorder.Callback());
    wsNet.Start();
    const std::int64_t a = kcpNet.ConnectServer("127.0.0.1", kcp->Port());
    const std::int64_t b = wsNet.ConnectServer("ws://127.0.0.1:" + std::to_string(ws->Port()) + "/game");
    ASSERT_TRUE(recorder.WaitForCount(NetProtocal::k_PT_CONNECT, 2));
    kcpNet.SendBytes(MakeFrame(7, SequencedBody(1, 9)), a);
    wsNet.SendBytes(MakeFrame(8, SequencedBody(2, 9)), b);
    // The two transports deliver independently, so the wait asks for one of each echo and assumes
    // no order between them.
    ASSERT_TRUE(
        recorder.WaitFor([](const std::vector<Event>& events)
                         { return Recorder::Count(events, 7) == 1 && Recorder::Count(events, 8) == 1; }));
    // One frame was sent over KCP, so the connection setup must not appear in this count.
    EXPECT_NE(kcp->Summary().find("1 frames received"), std::string::npos);
    // The client goes first, so it is not still connected when its server stops.
    wsNet.Destroy();
    ws->Stop();
}

TEST_F(ExtraServerTest, RefusesOptionsAModeDoesNotSupport)
{
    Tools::TestServerOptions common;
    common.pikeKey = 1;
    ExtraTransportOptions extra;
    extra.mode = ExtraTransportOptions::Mode::Udp;
    EXPECT_THROW(Tools::StartExtraServer(extra, common), std::invalid_argument);
    // Clears the first cause, so the second throw can only come from the script.
    common.pikeKey.reset();
    common.script = Tools::ServerScript::Reset;
    EXPECT_THROW(Tools::StartExtraServer(extra, common), std::invalid_argument);
}

} // namespace
} // namespace Keldra::Net::Testing
