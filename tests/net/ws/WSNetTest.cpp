// The WebSocket transport: chunking against a stand-in client, then ws and wss end to end
// against the in-process Beast test server on loopback.

#include "../udp/UdpTestSupport.h"
#include "TestCertificates.h"
#include "keldra-testserver/WsServer.h"
#include "keldra/net/ClientNetManager.h"
#include "keldra/net/transports/NetFactory.h"
#include "keldra/net/NetPikeEncryptionProcessor.h"
#include "keldra/net/transports/WebSocketClient.h"
#include "keldra/net/transports/WebSocketNet.h"
#include "keldra/net/transports/WebSocketSocket.h"
#include "support/Wait.h"

#include <poll.h>
#include <sys/socket.h>
#include <thread>

namespace Keldra::Net::Testing
{
namespace
{

constexpr std::uint32_t k_PikeKey = 0x5eed1234;

/// Stands in for the client where only the socket's cutting is under test.
class FakeClient : public IWebSocketClient
{
public:
    void ConnectAsync() override {}
    void CloseAsync() override {}
    void Abort() override {}
    void SendBinary(std::span<const std::uint8_t> message) override
    {
        sent.emplace_back(message.begin(), message.end());
    }
    bool IsOpen() const override { return true; }
    std::size_t PendingWrites() const override { return 0; }

    std::vector<Bytes> sent;
};

/// Records the length of every chunk that enters the chain from the wire.
class ChunkLengthProcessor : public NetProcessor
{
public:
    static inline std::vector<std::int32_t> s_Lengths;
    void Receive(const ProcessorBufferPtr& chunk) override
    {
        s_Lengths.push_back(chunk->Length);
        NetProcessor::Receive(chunk);
    }
};

class WSSocketTest : public NetTest
{
};

TEST_F(WSSocketTest, CutsOutgoingFramesAndIncomingMessages)
{
    NetSetting::s_ProcessorTypelist = std::vector<ProcessorType>{ProcessorType::Of<NetParseProcessor>(),
                                                                 ProcessorType::Of<ChunkLengthProcessor>()};
    ChunkLengthProcessor::s_Lengths.clear();
    auto client = std::make_shared<FakeClient>();
    auto socket = std::make_shared<WSSocket>();
    socket->Init(client, 1);
    Recorder recorder;
    socket->OnAddMessageCallBack = recorder.Callback();

    // Out: a 3000-byte frame leaves as messages of 1024, 1024 and 952 bytes.
    const Bytes frame = MakeFrame(7, SequencedBody(1, 3000 - 6));
    ASSERT_TRUE(socket->Send(frame.data(), static_cast<std::int32_t>(frame.size())));
    socket->ProcessorSend();
    ASSERT_EQ(client->sent.size(), 3u);
    EXPECT_EQ(client->sent[0].size(), 1024u);
    EXPECT_EQ(client->sent[1].size(), 1024u);
    EXPECT_EQ(client->sent[2].size(), 952u);
    Bytes joined;
    for (const Bytes& m : client->sent)
    {
        joined.insert(joined.end(), m.begin(), m.end());
    }
    EXPECT_EQ(joined, frame);

    // In: a 5000-byte message enters as 2048, 2048, 904; frames split across messages are
    // still two messages.
    const Bytes big = MakeFrame(8, SequencedBody(2, 5000 - 6));
    socket->HandleReceive(big);
    socket->ProcessorReceive();
    EXPECT_EQ(ChunkLengthProcessor::s_Lengths, (std::vector<std::int32_t>{2048, 2048, 904}));
    Bytes two = MakeFrame(9, SequencedBody(3, 10));
    const Bytes second = MakeFrame(10, SequencedBody(4, 20));
    two.insert(two.end(), second.begin(), second.end());
    socket->HandleReceive(std::span<const std::uint8_t>(two).first(7));
    socket->HandleReceive(std::span<const std::uint8_t>(two).subspan(7));
    socket->ProcessorReceive();
    const auto events = recorder.Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].body, SequencedBody(2, 5000 - 6));
    EXPECT_EQ(events[1].protocolID, 9);
    EXPECT_EQ(events[2].body, SequencedBody(4, 20));

    // The end: messages first, then one notice with the close code, nothing after.
    socket->HandleReceive(MakeFrame(11, SequencedBody(5, 4)));
    socket->OnDisconnected(4000);
    socket->HandleReceive(MakeFrame(12, SequencedBody(6, 4)));
    socket->ProcessorReceive();
    const auto after = recorder.Events();
    ASSERT_EQ(after.size(), 5u);
    EXPECT_EQ(after[3].protocolID, 11);
    EXPECT_EQ(after[4].protocolID, NetProtocal::k_PT_DISCONNECT);
    EXPECT_EQ(after[4].ErrorCode(), 4000);
}

TEST(WebSocketUrlTest, ParsesAndRedacts)
{
    const WebSocketUrl a = WebSocketUrl::Parse("ws://example.org/game?x=1");
    EXPECT_FALSE(a.secure);
    EXPECT_EQ(a.host, "example.org");
    EXPECT_EQ(a.port, 80);
    EXPECT_EQ(a.target, "/game?x=1");
    const WebSocketUrl b = WebSocketUrl::Parse("WSS://u:p@10.0.0.1:8443");
    EXPECT_TRUE(b.secure);
    EXPECT_EQ(b.host, "10.0.0.1");
    EXPECT_EQ(b.port, 8443);
    EXPECT_EQ(b.target, "/");
    for (const char* bad : {"http://x/", "ws://", "ws://host:99999/", "ws://host:12a/", "nonsense"})
    {
        EXPECT_THROW(WebSocketUrl::Parse(bad), NetError) << bad;
    }
    EXPECT_EQ(RedactUrl("wss://user:secret@host:9/p/q?token=abc#frag"), "wss://***@host:9/p/q?***#***");
    EXPECT_EQ(RedactUrl("ws://host"), "ws://host/");
}

class WSNetTest : public NetTest
{
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        UseParseChain();
    }
    void TearDown() override
    {
        net.reset();
        if (server)
        {
            server->Stop();
        }
        NetTest::TearDown();
    }

    std::uint16_t StartServer(Tools::WsServerOptions options)
    {
        server = std::make_unique<Tools::WsTestServer>(std::move(options));
        return server->Start();
    }
    void MakeNet(WebSocketClientOptions options = {})
    {
        net = std::make_unique<WSNet>(std::move(options));
        net->SetOnAddMessageCallBack(recorder.Callback());
        net->Start();
    }
    std::int32_t DisconnectCode()
    {
        EXPECT_TRUE(recorder.WaitForCount(NetProtocal::k_PT_DISCONNECT, 1));
        for (const Event& e : recorder.Events())
        {
            if (e.protocolID == NetProtocal::k_PT_DISCONNECT)
            {
                return e.ErrorCode();
            }
        }
        return -1;
    }

    Recorder recorder;
    std::unique_ptr<Tools::WsTestServer> server;
    std::unique_ptr<WSNet> net;
};

TEST_F(WSNetTest, EchoesFramesWithPike)
{
    NetSetting::s_ProcessorTypelist->push_back(ProcessorType::Of<NetPikeEncryptionProcessor>());
    NetSetting::s_PikeGeniusNumber = k_PikeKey;
    Tools::WsServerOptions options;
    options.pikeKey = k_PikeKey;
    options.maxMessage = 700; // answers split across messages
    const std::uint16_t port = StartServer(options);
    MakeNet();
    const std::int64_t id = net->ConnectServer("ws://127.0.0.1", port);
    EXPECT_EQ(id, 1);
    ASSERT_TRUE(recorder.WaitForCount(NetProtocal::k_PT_CONNECT, 1));
    for (std::uint32_t i = 0; i < 50; ++i)
    {
        ASSERT_TRUE(net->SendBytes(MakeFrame(20, SequencedBody(i, 10 + i * 150)), id));
    }
    ASSERT_TRUE(recorder.WaitForCount(20, 50));
    std::uint32_t next = 0;
    for (const Event& e : recorder.Events())
    {
        if (e.protocolID == 20)
        {
            EXPECT_EQ(e.body, SequencedBody(next, 10 + next * 150));
            ++next;
        }
    }
    EXPECT_TRUE(std::ranges::all_of(server->MessageSizes(), [](std::size_t n) { return n <= 1024; }));

    net->Close(id);
    EXPECT_EQ(DisconnectCode(), 0);
    EXPECT_TRUE(recorder.WaitFor([&](const auto&) { return net->SocketCount() == 0; }));
    // The game's close is a normal closure for the peer.
    ASSERT_TRUE(Keldra::Testing::WaitUntil([&] { return !server->CloseCodesReceived().empty(); }))
        << "the server received no close frame";
    EXPECT_EQ(server->CloseCodesReceived(), std::vector<std::uint16_t>{1000});
}

/// Received messages and queued sends wake the network thread: at one tick a second, an echo
/// arrives within at most one tick boundary (a tick-only thread needs two).
TEST_F(WSNetTest, AnnouncedWorkRunsBetweenTicks)
{
    NetSetting::s_NetThreadFPS = 1;
    NetSetting::s_NetThreadWakeOnWork = true;
    const std::uint16_t port = StartServer(Tools::WsServerOptions{});
    MakeNet();
    const std::int64_t id = net->ConnectServer("ws://127.0.0.1", port);
    ASSERT_TRUE(recorder.WaitForCount(NetProtocal::k_PT_CONNECT, 1));
    const std::uint64_t ticks = net->TickCount();
    ASSERT_TRUE(net->SendBytes(MakeFrame(20, SequencedBody(1, 40)), id));
    ASSERT_TRUE(recorder.WaitForCount(20, 1));
    EXPECT_LE(net->TickCount() - ticks, 1u);
}

struct PeerEndCase
{
    const char* name;
    Tools::WsScript script;
    std::uint16_t closeCode;
    std::int32_t expected;
};

class WSNetPeerEndTest : public WSNetTest, public ::testing::WithParamInterface<PeerEndCase>
{
};

TEST_P(WSNetPeerEndTest, ReportsHowThePeerEnded)
{
    Tools::WsServerOptions options;
    options.script = GetParam().script;
    options.closeCode = GetParam().closeCode;
    options.closeAfter = 1;
    const std::uint16_t port = StartServer(options);
    MakeNet();
    const std::int64_t id = net->ConnectServer("ws://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_TRUE(recorder.WaitForCount(NetProtocal::k_PT_CONNECT, 1));
    ASSERT_TRUE(net->SendBytes(MakeFrame(30, SequencedBody(1, 100)), id));
    EXPECT_EQ(DisconnectCode(), GetParam().expected);
    // The answer sent before the end was delivered first.
    const auto events = recorder.Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].protocolID, 30);
    EXPECT_TRUE(recorder.WaitFor([&](const auto&) { return net->SocketCount() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Ends, WSNetPeerEndTest,
                         ::testing::Values(PeerEndCase{"close1000", Tools::WsScript::Close, 1000, 1000},
                                           PeerEndCase{"close4000", Tools::WsScript::Close, 4000, 4000},
                                           PeerEndCase{"closeWithoutCode", Tools::WsScript::Close, 0, 1005},
                                           PeerEndCase{"drop", Tools::WsScript::Drop, 0, 1006}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WSNetTest, EmptyUrlCreatesNothing)
{
    MakeNet();
    EXPECT_EQ(net->ConnectServer(std::string()), -1);
    EXPECT_EQ(net->ConnectingCount(), 0u);
    EXPECT_TRUE(ErrorContains("[WSNet](ConnectServer) url is null."));
    net->Destroy(); // its threads are joined: what has not arrived does not come
    EXPECT_TRUE(recorder.Events().empty());
}

TEST_F(WSNetTest, FailedHandshakeIs201AndTheLogHidesCredentials)
{
    const std::uint16_t port = StartServer({});
    MakeNet();
    const std::string url = "ws://player:hunter2@127.0.0.1:" + std::to_string(port) + "/wrong?token=abc123";
    net->ConnectServer(url);
    EXPECT_EQ(DisconnectCode(), NetErrorCode::k_TcpConnectFail);
    const std::string redacted = "ws://***@127.0.0.1:" + std::to_string(port) + "/wrong?***";
    EXPECT_TRUE(ErrorContains("[WSNet](ConnectServer)Try to connect IP Fail:" + redacted + ", Socket ID:1"));
    EXPECT_FALSE(Log().Contains(Platform::LogType::Error, "hunter2"));
    EXPECT_FALSE(Log().Contains(Platform::LogType::Error, "abc123"));
    // A bad URL fails at once, with 201 as well.
    net->ConnectServer(std::string("http://127.0.0.1/"));
    EXPECT_TRUE(recorder.WaitForCount(NetProtocal::k_PT_DISCONNECT, 2));
    EXPECT_TRUE(ErrorContains("[WSNet](ConnectServer)Connect server failed, exception:"));
}

TEST_F(WSNetTest, CloseWhileOpeningEndsWithOne201)
{
    // A listener that accepts and never answers the handshake.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof(address);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    MakeNet();
    const std::int64_t id = net->ConnectServer("ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    // Opening: the connection is accepted and the client's upgrade request has arrived.
    pollfd waitFor{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&waitFor, 1, 5000), 1) << "waited for the client's connection";
    const int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    waitFor = pollfd{accepted, POLLIN, 0};
    ASSERT_EQ(::poll(&waitFor, 1, 5000), 1) << "waited for the client's upgrade request";
    EXPECT_EQ(net->ConnectingCount(), 1u);
    net->Close(id);
    EXPECT_EQ(DisconnectCode(), NetErrorCode::k_TcpConnectFail);
    EXPECT_EQ(net->ConnectingCount(), 0u);
    net->Destroy(); // its threads are joined: what has not arrived does not come
    EXPECT_EQ(recorder.Events().size(), 1u);
    ::close(accepted);
    ::close(listener);
}

TEST_F(WSNetTest, OversizedMessageClosesWith1009)
{
    const std::uint16_t port = StartServer({});
    WebSocketClientOptions options;
    options.maxMessageSize = 4096;
    MakeNet(options);
    const std::int64_t id = net->ConnectServer("ws://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(recorder.WaitForCount(NetProtocal::k_PT_CONNECT, 1));
    ASSERT_TRUE(net->SendBytes(MakeFrame(5, SequencedBody(1, 10'000)), id)); // echoed as one message
    EXPECT_EQ(DisconnectCode(), IWebSocketClient::k_CloseTooBig);
}

class WSNetTlsTest : public WSNetTest
{
protected:
    void SetUp() override
    {
        WSNetTest::SetUp();
        certificates = TestCertificates::Create(Temp().Path(), "localhost");
        Tools::WsServerOptions options;
        options.certificateFile = certificates.certFile.string();
        options.privateKeyFile = certificates.keyFile.string();
        port = StartServer(options);
    }

    TestCertificates certificates;
    std::uint16_t port = 0;
};

TEST_F(WSNetTlsTest, TrustedCertificateAndNameConnect)
{
    WebSocketClientOptions options;
    options.extraCaFile = certificates.caFile.string();
    MakeNet(options);
    const std::int64_t id = net->ConnectServer("wss://localhost:" + std::to_string(port));
    ASSERT_TRUE(recorder.WaitForCount(NetProtocal::k_PT_CONNECT, 1));
    ASSERT_TRUE(net->SendBytes(MakeFrame(40, SequencedBody(7, 3000)), id));
    ASSERT_TRUE(recorder.WaitForCount(40, 1));
    EXPECT_EQ(recorder.Events().back().body, SequencedBody(7, 3000));
}

TEST_F(WSNetTlsTest, UntrustedIssuerOrWrongNameIsRefused)
{
    struct Case
    {
        std::string caFile;
        std::string host;
    };
    for (const Case& c : {Case{certificates.otherCaFile.string(), "localhost"},
                          Case{certificates.caFile.string(), "127.0.0.1"}})
    {
        WebSocketClientOptions options;
        options.extraCaFile = c.caFile;
        net.reset();
        recorder.Clear();
        MakeNet(options);
        net->ConnectServer("wss://" + c.host + ":" + std::to_string(port));
        EXPECT_EQ(DisconnectCode(), NetErrorCode::k_TcpConnectFail) << c.host;
        EXPECT_EQ(Recorder::Count(recorder.Events(), NetProtocal::k_PT_CONNECT), 0u);
        EXPECT_TRUE(ErrorContains("certificate verify failed")) << c.host;
    }
}

} // namespace
} // namespace Keldra::Net::Testing

namespace Keldra::Net::Testing
{
namespace
{

TEST_F(WSNetTest, GameCodeExchangesMessagesThroughTheManager)
{
    if (!NetFactory::CreatNetProtocol(NetProtocolType::WebSocket))
    {
        GTEST_SKIP() << "the factory does not create this transport in this build";
    }
    const NetProtocolType type = NetSetting::s_ProtocolType;
    const float slice = NetSetting::s_MsgProcessTimeSlice;
    NetSetting::s_ProtocolType = NetProtocolType::WebSocket;
    NetSetting::s_MsgProcessTimeSlice = 1000;
    const std::uint16_t port = StartServer({});
    {
        // Declared before the manager: its destruction may still dispatch to the callbacks.
        std::vector<std::int64_t> connected;
        std::vector<Bytes> answers;
        ClientNetManager manager;
        manager.Init();
        manager.RegisterConnect([&](std::int64_t id) { connected.push_back(id); });
        manager.Register(7,
                         [&](NetBuffer& buffer)
                         {
                             const auto body = buffer.UnreadBody();
                             answers.emplace_back(body.begin(), body.end());
                         });
        const std::int64_t id = manager.Connect("ws://127.0.0.1:" + std::to_string(port) + "/");
        auto tick = [&] { manager.Tick(); };
        ASSERT_TRUE(Eventually([&] { return !connected.empty(); }, Keldra::Testing::k_WaitLimit, tick))
            << "waited for the connect callback";
        for (std::uint32_t i = 0; i < 5; ++i)
        {
            NetBuffer* buffer = manager.GetSendBuffer(7);
            buffer->WriteByteArray(SequencedBody(i, 2000));
            manager.Send(*buffer, id);
        }
        ASSERT_TRUE(Eventually([&] { return answers.size() >= 5; }, Keldra::Testing::k_WaitLimit, tick))
            << "waited for five answers";
        ASSERT_EQ(answers.size(), 5u);
        for (std::uint32_t i = 0; i < 5; ++i)
        {
            EXPECT_EQ(answers[i], SequencedBody(i, 2000));
        }
        manager.Destroy();
    }
    NetSetting::s_ProtocolType = type;
    NetSetting::s_MsgProcessTimeSlice = slice;
}

} // namespace
} // namespace Keldra::Net::Testing
