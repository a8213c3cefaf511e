// ClientNetManager and NetMessageQueue: dispatch rules, callbacks, pings, and the whole client
// stack against the real test server on loopback.

#include "keldra/net/ClientNetManager.h"

#include "TcpTestSupport.h"
#include "keldra/net/IcmpPinger.h"
#include "keldra/net/NetBase.h"
#include "keldra/net/NetMessageQueue.h"
#include "keldra/net/NetRecorder.h"
#include "keldra/platform/app/Reachability.h"
#include "keldra/platform/clock/ManualClock.h"
#include "support/Wait.h"

#include <stdexcept>

namespace Keldra::Net::Testing
{
namespace
{

using Tools::ServerScript;
using Tools::TestGameServer;
using Tools::TestServerOptions;

// ---------------------------------------------------------------------------------------------
// NetMessageQueue

struct Dispatched
{
    // The ids are enough to check order and routing; the buffer itself goes on to the pool.
    std::int64_t socketID;
    std::int32_t protocolID;
};

class MessageQueueTest : public NetTest
{
};

TEST_F(MessageQueueTest, TimeSliceZeroDispatchesOneMessagePerCallOldestFirst)
{
    NetSetting::s_MsgProcessTimeSlice = 0;
    std::vector<Dispatched> seen;
    NetMessageQueue queue(
        [&](std::int64_t socketID, std::int32_t protocolID, std::unique_ptr<NetBuffer> buffer)
        {
            seen.push_back({socketID, protocolID});
            // The dispatch receives ownership of the buffer. Handing it to Push returns it to the
            // pool that Pop draws from.
            NetBuffer::Push(std::move(buffer));
        });
    for (std::int32_t id = 10; id < 13; ++id)
    {
        queue.AddMessage(1, id, NetBuffer::Pop());
    }
    for (std::size_t round = 1; round <= 3; ++round)
    {
        queue.ProcessMassage();
        ASSERT_EQ(seen.size(), round);
        // The ids start at 10, so round 1 must deliver 10, round 2 must deliver 11 and round 3
        // must deliver 12.
        EXPECT_EQ(seen.back().protocolID, static_cast<std::int32_t>(9 + round));
    }
    // A call on an empty queue dispatches nothing.
    queue.ProcessMassage();
    EXPECT_EQ(seen.size(), 3U);
    EXPECT_EQ(queue.GetMessageCacheCount(), 3) << "dispatched messages return to the pool";

    // Leftovers stay ahead of newer messages; a large slice drains everything.
    queue.AddMessage(1, 20, NetBuffer::Pop());
    queue.AddMessage(1, 21, NetBuffer::Pop());
    // Still a zero slice: this call takes 20 and leaves 21 waiting, and 22 is then added behind
    // it.
    queue.ProcessMassage();
    queue.AddMessage(1, 22, NetBuffer::Pop());
    NetSetting::s_MsgProcessTimeSlice = 1000;
    queue.ProcessMassage();
    ASSERT_EQ(seen.size(), 6U);
    // Index 3 holds 20 from the call with the zero slice; the last call delivers the older 21
    // before 22.
    EXPECT_EQ(seen[4].protocolID, 21);
    EXPECT_EQ(seen[5].protocolID, 22);
}

/// A slice ends once the host's clock shows it used up: here every dispatch takes 1 ms, so a
/// 2.5 ms slice dispatches three messages (the clock reads 1, 2, 3 ms after the start). Batches
/// keep their order behind single messages.
TEST_F(MessageQueueTest, SliceEndsWhenItsTimeIsUsedUp)
{
    // The slice is given in seconds.
    NetSetting::s_MsgProcessTimeSlice = 0.0025f;
    auto clock = std::make_shared<Platform::ManualClock>();
    // With a manual clock the number of dispatches per slice is exact and does not depend on the
    // speed of the machine.
    Host().Set<Platform::IClock>(clock);
    std::vector<std::int32_t> seen;
    NetMessageQueue queue(
        [&](std::int64_t, std::int32_t protocolID, std::unique_ptr<NetBuffer> buffer)
        {
            seen.push_back(protocolID);
            NetBuffer::Push(std::move(buffer));
            // Time moves only here, inside the dispatch.
            clock->Advance(std::chrono::milliseconds(1));
        });
    queue.AddMessage(1, 1, NetBuffer::Pop());
    std::vector<NetMessageEntry> batch;
    for (std::int32_t id = 2; id <= 6; ++id)
    {
        batch.push_back(NetMessageEntry{1, id, NetBuffer::Pop()});
    }
    // The batch lands behind the single message already queued: 1 + 5 = 6 pending.
    queue.AddMessages(batch);
    EXPECT_EQ(queue.PendingCount(), 6);
    queue.ProcessMassage();
    // After two dispatches the clock reads 2 ms, which is under 2.5; after the third it reads 3 ms
    // and the call stops. The other three wait for the next call, which has a fresh slice.
    EXPECT_EQ(seen, (std::vector<std::int32_t>{1, 2, 3}));
    queue.ProcessMassage();
    EXPECT_EQ(seen, (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(queue.GetMessageCacheCount(), 6);
}

TEST_F(MessageQueueTest, AFailingDispatchIsLoggedAndItsMessageIsNotPooled)
{
    NetSetting::s_MsgProcessTimeSlice = 1000;
    std::vector<std::int32_t> seen;
    NetMessageQueue queue(
        [&](std::int64_t, std::int32_t protocolID, std::unique_ptr<NetBuffer> buffer)
        {
            // Recorded before the throw, so the failing id appears in the list as well.
            seen.push_back(protocolID);
            if (protocolID == 2)
            {
                // The handler owns the buffer at this point, so unwinding frees it. It never gets
                // to Push.
                throw std::runtime_error("handler broke");
            }
            NetBuffer::Push(std::move(buffer));
        });
    for (std::int32_t id = 1; id <= 3; ++id)
    {
        queue.AddMessage(1, id, NetBuffer::Pop());
    }
    queue.ProcessMassage();
    EXPECT_EQ(seen, (std::vector<std::int32_t>{1, 2, 3}));
    EXPECT_TRUE(ErrorContains("handler broke"));
    // Messages 1 and 3 went back to the pool; the one whose dispatch threw did not.
    EXPECT_EQ(queue.GetMessageCacheCount(), 2);
    // Messages still queued when the queue goes are freed with it (the leak checker sees this).
    queue.AddMessage(1, 4, NetBuffer::Pop());
}

/// With a zero slice a throwing dispatch is dropped and the next message still runs in the same
/// call: the dropped one is not the one message the slice allows.
TEST_F(MessageQueueTest, AFailingDispatchDoesNotUseUpAZeroSlice)
{
    NetSetting::s_MsgProcessTimeSlice = 0;
    std::vector<std::int32_t> seen;
    NetMessageQueue queue(
        [&](std::int64_t, std::int32_t protocolID, std::unique_ptr<NetBuffer> buffer)
        {
            seen.push_back(protocolID);
            if (protocolID == 1)
            {
                throw std::runtime_error("handler broke");
            }
            NetBuffer::Push(std::move(buffer));
        });
    for (std::int32_t id = 1; id <= 3; ++id)
    {
        queue.AddMessage(1, id, NetBuffer::Pop());
    }
    queue.ProcessMassage();
    EXPECT_EQ(seen, (std::vector<std::int32_t>{1, 2})) << "the good message follows in the same call";
    // One error for one failing message: the retry loop must not dispatch the same message again.
    EXPECT_EQ(ErrorCount(), 1U);
    EXPECT_TRUE(ErrorContains("[NetMessageQueue](ProcessMassage)Dispatch Error:handler broke"));
    // Message 1 failed and 2 used up the slice, so 3 remains for the next call.
    EXPECT_EQ(queue.PendingCount(), 1) << "the slice still ends after one good message";
    queue.ProcessMassage();
    EXPECT_EQ(seen, (std::vector<std::int32_t>{1, 2, 3}));
}

TEST_F(MessageQueueTest, ProducersOnOtherThreadsKeepTheirOrder)
{
    NetSetting::s_MsgProcessTimeSlice = 1000;
    constexpr int k_PerThread = 20000;
    // Starts at -1 so that the first id, 0, already counts as rising. There is one entry per
    // producer, indexed by the socket id that the producer uses as its own number.
    std::vector<std::int32_t> last(2, -1);
    bool ordered = true;
    std::size_t count = 0;
    NetMessageQueue queue(
        [&](std::int64_t socketID, std::int32_t protocolID, std::unique_ptr<NetBuffer> buffer)
        {
            // No atomics are needed for these variables: the dispatch runs inside ProcessMassage,
            // which this test calls on its own thread alone. Order is promised per producer, not
            // between the two.
            ordered = ordered && protocolID > last[static_cast<std::size_t>(socketID)];
            last[static_cast<std::size_t>(socketID)] = protocolID;
            ++count;
            NetBuffer::Push(std::move(buffer));
        });
    std::vector<std::thread> producers;
    for (std::int64_t t = 0; t < 2; ++t)
    {
        // `t` is captured by value because the loop changes it while earlier threads may still be
        // starting.
        producers.emplace_back(
            [&queue, t]
            {
                for (std::int32_t i = 0; i < k_PerThread; ++i)
                {
                    // No buffer is needed here, since only the ids are checked.
                    queue.AddMessage(t, i, nullptr);
                }
            });
    }
    // The queue is drained while the producers are still adding, so adding and taking really
    // overlap.
    const bool all = Keldra::Testing::WaitUntil([&] { return count >= 2U * k_PerThread; },
                                                [&] { queue.ProcessMassage(); });
    // Joined before the assertion: a failing ASSERT_TRUE returns from the test, and destroying
    // joinable threads would terminate the process.
    for (auto& p : producers)
    {
        p.join();
    }
    ASSERT_TRUE(all) << "messages handed over: " << count << " of " << 2 * k_PerThread;
    EXPECT_TRUE(ordered);
}

// ---------------------------------------------------------------------------------------------
// ClientNetManager

/// An ICMP pinger the test finishes by hand.
class FakePinger : public IIcmpPinger
{
public:
    // Owned by the test and shared by the fakes it hands out, so the test can still look at it
    // after the manager has destroyed a pinger. It must outlive them all.
    struct Shared
    {
        std::vector<std::string> targets;
        // Plain pointers to the fakes that exist now. The constructor adds an entry and the
        // destructor removes it, so an empty list proves that the manager let go of its pinger.
        std::vector<FakePinger*> live;
    };
    explicit FakePinger(Shared& shared) : m_Shared(shared) { m_Shared.live.push_back(this); }
    ~FakePinger() override { std::erase(m_Shared.live, this); }
    // Just notes the target. The round stays open until the test calls Finish.
    void Start(const std::string& ipv4) override { m_Shared.targets.push_back(ipv4); }
    bool IsDone() const override { return m_Time.has_value(); }
    std::int32_t TimeMs() const override { return m_Time.value_or(-1); }
    void Finish(std::int32_t ms) { m_Time = ms; }

private:
    Shared& m_Shared;
    // Empty while the round is open; IsDone and TimeMs both derive from it, so they cannot
    // disagree.
    std::optional<std::int32_t> m_Time;
};

/// Destroys the manager (and so its transport) before the test's locals that its callbacks use.
class DestroyAtExit
{
public:
    explicit DestroyAtExit(ClientNetManager& manager) : m_Manager(manager) {}
    // TearDown calls Destroy again later, which is allowed: a second call does nothing harmful, as
    // UseBeforeInitAndAfterDestroyIsHarmless checks.
    ~DestroyAtExit() { m_Manager.Destroy(); }
    DestroyAtExit(const DestroyAtExit&) = delete;
    DestroyAtExit& operator=(const DestroyAtExit&) = delete;

private:
    ClientNetManager& m_Manager;
};

class ManagerTest : public NetTest
{
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        // These settings are static and outlive the test, so they are saved here and put back in
        // TearDown; otherwise the next test would inherit them.
        m_IsSendPing = NetSetting::s_IsSendPing;
        m_PingStep = NetSetting::s_PingStep;
        NetSetting::s_MsgProcessTimeSlice = 1000; // drain the queue every Tick
        // Created but not initialised. Each test calls Init itself, which leaves room to test use
        // before Init and to change the host's clock or reachability first.
        m_Manager = std::make_unique<ClientNetManager>();
    }
    void TearDown() override
    {
        // The client goes down before the server, so no manager callback is left to report the
        // server's own shutdown.
        m_Manager->Destroy();
        m_Manager.reset();
        m_Server.reset();
        NetSetting::s_IsSendPing = m_IsSendPing;
        NetSetting::s_PingStep = m_PingStep;
        NetRecorder::OpenRecorder(false);
        NetTest::TearDown();
    }

    std::uint16_t StartServer(TestServerOptions options)
    {
        m_Server = std::make_unique<TestGameServer>(std::move(options));
        return m_Server->Start();
    }

    /// Ticks the manager until `done` holds.
    bool Pump(const std::function<bool()>& done,
              std::chrono::milliseconds timeout = Keldra::Testing::k_WaitLimit)
    {
        // The manager is ticked on the test's thread between checks of the condition. Queued
        // messages are handled in Tick, so without it no callback would bring `done` about.
        return Eventually(done, timeout, [this] { m_Manager->Tick(); });
    }

    std::unique_ptr<ClientNetManager> m_Manager;
    std::unique_ptr<TestGameServer> m_Server;

private:
    bool m_IsSendPing = false;
    float m_PingStep = 0;
};

TEST_F(ManagerTest, HandlerOrUnsafeThenDispatchRouting)
{
    m_Manager->Init();
    std::vector<std::string> calls;
    EXPECT_TRUE(m_Manager->Register(10, [&](NetBuffer& b)
                                    { calls.push_back("handler " + std::to_string(b.ReadInt())); }));
    // A second handler for an id that is already taken is refused and returns false.
    EXPECT_FALSE(m_Manager->Register(10, [&](NetBuffer&) { calls.push_back("second handler"); }))
        << "the first handler is kept";
    m_Manager->RegisterUnsafeDispatch(
        [&](std::int32_t id, const std::uint8_t* body, std::int32_t length)
        {
            // WriteInt(42) fills four body bytes, high byte first, so the 42 is in body[3].
            calls.push_back("unsafe " + std::to_string(id) + " " + std::to_string(length) + " " +
                            std::to_string(body[3]));
        });
    m_Manager->RegisterDispatch(
        [&](std::int32_t id, NetBuffer& b)
        { calls.push_back("dispatch " + std::to_string(id) + " " + std::to_string(b.ReadInt())); });
    // Id 10 has a handler and goes there alone. Id 11 has none, so it goes to the unsafe dispatch
    // first and then to the normal one.
    for (const std::int32_t id : {10, 11})
    {
        NetBuffer buffer;
        // Prepares the buffer for the given id; the integer written next is the body that the
        // callbacks read.
        buffer.FlushBeforeSend(id);
        buffer.WriteInt(42);
        m_Manager->InvokeRegisterCallBack(1, id, &buffer);
    }
    NetBuffer notice;
    notice.WriteInt(0);
    // The notice carries an int as its body, the disconnect code. The connect message below comes
    // with no buffer at all.
    m_Manager->InvokeRegisterCallBack(5, NetProtocal::k_PT_DISCONNECT, &notice);
    m_Manager->InvokeRegisterCallBack(5, NetProtocal::k_PT_CONNECT, nullptr);
    EXPECT_EQ(calls, (std::vector<std::string>{"handler 42", "unsafe 11 4 42", "dispatch 11 42"}))
        << "ids 1 and 2 never reach the game's dispatch";
}

TEST_F(ManagerTest, CallbacksMayChangeTheirListsWhileTheyRun)
{
    m_Manager->Init();
    std::vector<std::string> calls;
    CallbackHandle self;
    // The handle is known only once RegisterDispatch has returned, so the lambda captures `self`
    // by reference and reads it when it runs.
    self = m_Manager->RegisterDispatch(
        [&](std::int32_t, NetBuffer&)
        {
            calls.push_back("once");
            // The callback removes itself and adds another during the round. The round goes on
            // with the list as it was: "stays" still runs, and "later" has its first turn in the
            // next round.
            EXPECT_TRUE(m_Manager->UnRegisterDispatch(self));
            m_Manager->RegisterDispatch([&](std::int32_t, NetBuffer&) { calls.push_back("later"); });
        });
    m_Manager->RegisterDispatch([&](std::int32_t, NetBuffer&) { calls.push_back("stays"); });
    EXPECT_TRUE(m_Manager->Register(12,
                                    [&](NetBuffer&)
                                    {
                                        // The line after this call still uses the lambda's
                                        // captures, so the manager must keep the running handler
                                        // alive until it returns.
                                        m_Manager->UnRegister(
                                            12); // destroys the map's copy of this handler while it runs
                                        calls.push_back("handler gone");
                                    }));
    for (const std::int32_t id : {11, 11, 12, 12})
    {
        NetBuffer buffer;
        buffer.FlushBeforeSend(id);
        m_Manager->InvokeRegisterCallBack(1, id, &buffer);
    }
    // First 11: once, stays. Second 11: stays, later. First 12: the handler alone, which removes
    // itself. Second 12 finds no handler and falls through to stays, later.
    EXPECT_EQ(calls, (std::vector<std::string>{"once", "stays", "stays", "later", "handler gone", "stays",
                                               "later"}));
}

TEST_F(ManagerTest, UseBeforeInitAndAfterDestroyIsHarmless)
{
    DestroyAtExit destroyFirst(*m_Manager);
    // Before Init, Connect returns -1 and logs an error, and GetSendBuffer gives null, so callers
    // must check its result.
    EXPECT_EQ(m_Manager->Connect("127.0.0.1", 1), -1);
    EXPECT_TRUE(ErrorContains("[ClientNetManager](Connect) Not initialised"));
    EXPECT_EQ(m_Manager->GetSendBuffer(7), nullptr);
    NetBuffer buffer;
    m_Manager->Send(buffer);
    m_Manager->Tick();
    EXPECT_EQ(m_Manager->Net(), nullptr);

    m_Manager->Init();
    int disconnects = 0;
    m_Manager->RegisterDisconnect([&](std::int64_t, std::int32_t) { ++disconnects; });
    UseChain(false);
    m_Manager->Connect("127.0.0.1", ClosedPort());
    // Destroy follows the connect at once, while the attempt may still be under way.
    m_Manager->Destroy();
    m_Manager->Tick();
    m_Manager->Destroy();
    EXPECT_FALSE(m_Manager->IsInit());
    // Whether the refused connection is reported before Destroy depends on timing, so none and one
    // are both accepted.
    EXPECT_LE(disconnects, 1);
}

TEST_F(ManagerTest, UnknownTransportTypeFailsTheConnect)
{
    m_Manager->Init();
    // A value outside the known transport types: no transport is created, so Net() stays null
    // after the connect.
    NetSetting::s_ProtocolType = static_cast<NetProtocolType>(9);
    DestroyAtExit destroyFirst(*m_Manager);
    EXPECT_EQ(m_Manager->Connect("127.0.0.1", 1), -1);
    EXPECT_EQ(m_Manager->Net(), nullptr);
}

TEST_F(ManagerTest, NoNetworkReports201ForSocketMinusOne)
{
    // Set before the connect, which asks the host for reachability and gives up without opening a
    // socket.
    Host().Get<Platform::IReachability>().SetReachability(Platform::NetworkReachability::NotReachable);
    UseChain(false);
    m_Manager->Init();
    std::vector<std::pair<std::int64_t, std::int32_t>> disconnects;
    m_Manager->RegisterDisconnect([&](std::int64_t id, std::int32_t code)
                                  { disconnects.emplace_back(id, code); });
    DestroyAtExit destroyFirst(*m_Manager);
    EXPECT_EQ(m_Manager->Connect("127.0.0.1", 1), -1);
    EXPECT_TRUE(ErrorContains("[ClientNetManager](Connect) Connect Failed! No Net"));
    // The failure is not only returned but also queued as a disconnect, so it takes a Tick to
    // arrive. It carries -1, since no socket id was ever given out.
    ASSERT_TRUE(Pump([&] { return !disconnects.empty(); }));
    EXPECT_EQ(disconnects[0], std::make_pair(std::int64_t{-1}, NetErrorCode::k_TcpConnectFail));
}

TEST_F(ManagerTest, WholeStackOverTcpWithPike)
{
    UseChain(true);
    TestServerOptions options = ServerOptions(true);
    // The server closes the connection after the third message, which produces the disconnect
    // event expected at the end.
    options.closeAfter = 3;
    const std::uint16_t port = StartServer(options);
    // The recorder is static as well; TearDown switches it off again.
    NetRecorder::OpenRecorder(true);
    m_Manager->Init();
    std::vector<std::int64_t> connects;
    std::vector<std::string> events;
    m_Manager->RegisterConnect(
        [&](std::int64_t id)
        {
            connects.push_back(id);
            EXPECT_TRUE(m_Manager->Net()->IsEncryptionCompleted(id)) << "connect actions wait for the seed";
        });
    m_Manager->RegisterDisconnect(
        [&](std::int64_t id, std::int32_t code)
        { events.push_back("disconnect " + std::to_string(id) + " " + std::to_string(code)); });
    m_Manager->Register(7,
                        [&](NetBuffer& b)
                        {
                            // The body must come back as the two bytes written below. Its first
                            // byte is the running number, so the events also show the order.
                            const auto body = b.UnreadBody();
                            events.push_back("recv 7 " + std::to_string(body.size()) + " " +
                                             std::to_string(body[0]));
                        });
    DestroyAtExit destroyFirst(*m_Manager);
    const std::int64_t id = m_Manager->Connect("127.0.0.1", port);
    EXPECT_EQ(id, 1);
    ASSERT_TRUE(Pump([&] { return !connects.empty(); }));
    EXPECT_EQ(m_Manager->CurrentSocketID(), id);

    for (std::uint8_t i = 1; i <= 3; ++i)
    {
        NetBuffer* buffer = m_Manager->GetSendBuffer(7);
        ASSERT_NE(buffer, nullptr);
        buffer->WriteUByte(i);
        buffer->WriteUByte(2);
        m_Manager->Send(*buffer); // −1: the current socket; the buffer is reusable at once
    }
    // Waits for three echoes and the disconnect. The list compared next proves that the echoes are
    // delivered before the close is reported.
    ASSERT_TRUE(Pump([&] { return events.size() == 4; }));
    EXPECT_EQ(events,
              (std::vector<std::string>{"recv 7 2 1", "recv 7 2 2", "recv 7 2 3", "disconnect 1 203"}));
    EXPECT_EQ(connects, std::vector<std::int64_t>{1}) << "connect actions run once per socket";
    EXPECT_EQ(m_Manager->CurrentSocketID(), id) << "a disconnect leaves the current socket";
    // Two lookups, one for each direction: three messages with id 7 went out and three came back.
    EXPECT_EQ(NetRecorder::GetProtoInfo(true).at(7).count, 3);
    EXPECT_EQ(NetRecorder::GetProtoInfo(false).at(7).count, 3);
    EXPECT_GT(m_Manager->GetMessageCacheCount(), 0);

    // A new connection on the same transport gets the next id.
    const std::int64_t second = m_Manager->Connect("127.0.0.1", port);
    EXPECT_EQ(second, 2);
    ASSERT_TRUE(Pump([&] { return connects.size() == 2; }));
    // The old socket stayed current after its disconnect; it is the new connection that replaces
    // it.
    EXPECT_EQ(m_Manager->CurrentSocketID(), second);
}

TEST_F(ManagerTest, InitAgainWithALiveTransportFeedsTheNewQueue)
{
    UseChain(false);
    const std::uint16_t port = StartServer(ServerOptions(false));
    m_Manager->Init();
    std::int64_t connected = -1;
    m_Manager->RegisterConnect([&](std::int64_t id) { connected = id; });
    DestroyAtExit destroyFirst(*m_Manager);
    m_Manager->Connect("127.0.0.1", port);
    ASSERT_TRUE(Pump([&] { return connected > 0; }));
    m_Manager->Init(); // drops handlers, keeps lists and the transport
    int received = 0;
    // Registered after the second Init, because Init drops the handlers. If the transport still
    // fed the old queue, the echo would never get here and the wait would time out.
    m_Manager->Register(8, [&](NetBuffer&) { ++received; });
    NetBuffer* buffer = m_Manager->GetSendBuffer(8);
    buffer->WriteInt(1);
    m_Manager->Send(*buffer);
    ASSERT_TRUE(Pump([&] { return received == 1; }));
}

TEST_F(ManagerTest, ApplicationPingIsThrottledByThePingStep)
{
    auto clock = std::make_shared<Platform::ManualClock>();
    // Replaced before Init and Connect, so that the ping timing runs on the manual clock from the
    // start.
    Host().Set<Platform::IClock>(clock);
    UseChain(false);
    const std::uint16_t port = StartServer(ServerOptions(false));
    NetSetting::s_IsSendPing = true;
    NetSetting::s_PingStep = 1000;
    // A fast network thread, about 5 ms per tick, keeps the waits for network ticks short.
    NetSetting::s_NetThreadFPS = 200;
    m_Manager->Init();
    NetBuffer ping;
    ping.FlushBeforeSend(50);
    ping.WriteInt(5);
    // The buffer is packed once here, and the callback returns the same buffer for each ping. The
    // network thread reads it, so it must stay alive until the manager is destroyed.
    ping.PackMessage();
    // Atomic because the callback runs on the network thread while the test reads the count.
    std::atomic<int> pingCalls{0};
    m_Manager->RegisterPingBuffer(
        [&]
        {
            ++pingCalls;
            return &ping;
        });
    int echoes = 0;
    double rtt = -1;
    m_Manager->Register(50,
                        [&](NetBuffer&)
                        {
                            ++echoes;
                            // Read inside the handler, to show that the round-trip time is already
                            // up to date when the echo is dispatched.
                            rtt = m_Manager->GetRTT();
                        });
    std::int64_t connected = -1;
    m_Manager->RegisterConnect([&](std::int64_t id) { connected = id; });
    DestroyAtExit destroyFirst(*m_Manager);
    m_Manager->Connect("127.0.0.1", port);
    ASSERT_TRUE(Pump([&] { return connected > 0; }));
    clock->Advance(std::chrono::milliseconds(1000)); // the first ping went while not yet connected
    ASSERT_TRUE(Pump([&] { return echoes == 1; }));
    EXPECT_EQ(rtt, 0.0) << "the clock did not move since the ping left";
    // Taken as a baseline, since the number of calls up to the first echo also includes the one
    // made before the connection stood.
    const int callsAfterFirst = pingCalls.load();
    // Every network tick runs the ping routine first: once three more ticks have run, it has
    // seen the clock where it stands.
    auto ticksPass = [&]
    {
        const std::uint64_t from = m_Manager->Net()->TickCount();
        return Pump([&] { return m_Manager->Net()->TickCount() >= from + 3; });
    };
    // Lets the network thread settle at the current time before the clock moves, so the step is
    // measured from the ping already sent.
    ASSERT_TRUE(ticksPass()) << "waited for three network ticks";
    // 999 ms is one short of the step of 1000, and the single millisecond added later completes
    // it. Together they pin the limit from both sides.
    clock->Advance(std::chrono::milliseconds(999));
    ASSERT_TRUE(ticksPass()) << "waited for three network ticks";
    // Would deliver an echo if one had arrived, so the unchanged count below means something.
    m_Manager->Tick();
    EXPECT_EQ(echoes, 1);
    EXPECT_EQ(pingCalls.load(), callsAfterFirst) << "no ping before the step has passed";
    clock->Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(Pump([&] { return echoes == 2; }));
    EXPECT_EQ(pingCalls.load(), callsAfterFirst + 1);
}

TEST_F(ManagerTest, IcmpRoundsReportUnansweredPingsAsMinusOne)
{
    auto clock = std::make_shared<Platform::ManualClock>();
    Host().Set<Platform::IClock>(clock);
    UseChain(false);
    NetSetting::s_IsSendPing = true;
    NetSetting::s_PingStep = 1000;
    FakePinger::Shared pingers;
    m_Manager->SetPingerFactory([&] { return std::make_unique<FakePinger>(pingers); });
    m_Manager->Init();
    NetBuffer ping;
    // An empty buffer is enough here: the connection never stands, and the callback only has to
    // exist for the ping routine to run.
    m_Manager->RegisterPingBuffer([&] { return &ping; });
    std::vector<std::int32_t> results;
    m_Manager->RegisterPingIcmp([&](std::int32_t ms) { results.push_back(ms); });
    m_Manager->StartPingIcmp("127.0.0.1");
    // A transport is needed for the network thread that times the application pings.
    DestroyAtExit destroyFirst(*m_Manager);
    m_Manager->Connect("127.0.0.1", ClosedPort());
    // The first round starts without moving the clock.
    ASSERT_TRUE(Pump([&] { return pingers.targets.size() == 1; }));
    EXPECT_EQ(pingers.targets[0], "127.0.0.1");
    clock->Advance(std::chrono::milliseconds(1000));
    ASSERT_TRUE(Pump([&] { return pingers.targets.size() == 2; }));
    // The second round closes the first: its pinger never finished, so -1 is reported before the
    // next target is started.
    EXPECT_EQ(results, std::vector<std::int32_t>{-1}) << "the first ping had no answer by the next round";
    // The unanswered pinger has been destroyed, so the one left belongs to the second round.
    ASSERT_EQ(pingers.live.size(), 1U);
    // This time the answer comes within the round and is reported without any further move of the
    // clock.
    pingers.live[0]->Finish(12);
    ASSERT_TRUE(Pump([&] { return results.size() == 2; }));
    EXPECT_EQ(results.back(), 12);
    m_Manager->StopPingIcmp();
    // Stopping also destroys the pinger of the current round, not just the timing.
    EXPECT_TRUE(pingers.live.empty());
}

TEST_F(ManagerTest, IcmpTargetThatDoesNotResolveIsLogged)
{
    NetSetting::s_IsSendPing = true;
    NetSetting::s_PingStep = 1000;
    UseChain(false);
    FakePinger::Shared pingers;
    m_Manager->SetPingerFactory([&] { return std::make_unique<FakePinger>(pingers); });
    m_Manager->Init();
    NetBuffer ping;
    m_Manager->RegisterPingBuffer([&] { return &ping; });
    // The .invalid top-level domain is reserved, so this name is never meant to resolve.
    m_Manager->StartPingIcmp("no-such-host.invalid");
    DestroyAtExit destroyFirst(*m_Manager);
    m_Manager->Connect("127.0.0.1", ClosedPort());
    ASSERT_TRUE(Pump([&] { return Log().Contains(Platform::LogType::Error, "[ping] "); }));
    // A failed lookup must end before the pinger: Start expects an IPv4 address, not a host name.
    EXPECT_TRUE(pingers.targets.empty());
}

TEST(IcmpPingerTest, ARoundFinishesWithATimeOrMinusOne)
{
    // Unprivileged ICMP may be off and raw sockets need privileges: either way the round ends.
    IcmpPinger pinger(std::chrono::milliseconds(500));
    pinger.Start("127.0.0.1");
    ASSERT_TRUE(Eventually([&] { return pinger.IsDone(); })) << "waited for the round to 127.0.0.1 to end";
    // A time of 0 or more is a real answer and -1 means none came, so this holds with or without
    // the right to send ICMP.
    EXPECT_GE(pinger.TimeMs(), -1);
    IcmpPinger invalid;
    // A target that is no address must still end the round, and then -1 is the one acceptable
    // result. Otherwise a caller polling IsDone would wait for ever.
    invalid.Start("not an address");
    ASSERT_TRUE(Eventually([&] { return invalid.IsDone(); }))
        << "waited for the round to an invalid address to end";
    EXPECT_EQ(invalid.TimeMs(), -1);
}

} // namespace
} // namespace Keldra::Net::Testing
