// The KCP processor under the parse processor, two ends over an in-memory lossy link driven by
// a manual clock: every message arrives exactly once and in order.

#include "keldra/net/NetKCPProcessor.h"

#include "UdpTestSupport.h"
#include "keldra/net/kcp/Kcp.h"
#include "keldra/platform/clock/ManualClock.h"

#include <deque>
#include <random>

namespace Keldra::Net::Testing
{
namespace
{

/// One end of the link: a socket with the [Parse, KCP] chain.
class LinkEnd : public NetSocket, public IProcessorChunkPool
{
public:
    LinkEnd(std::int64_t id, std::function<void(Bytes)> wire) : m_Wire(std::move(wire))
    {
        m_SocketID = id;
        // No seed handshake runs on this link, so encryption is marked complete up front.
        SetEncryptionCompleted(true);
        BuildProcessorChain();
        NetProcessorContainer& c = ProcessorContainer();
        // The bytes are copied out before the chunk goes back to the cache: the next taker
        // overwrites its Data, while the datagram may still be in flight.
        c.ProcessorSendEndCallBack = [this](const ProcessorBufferPtr& chunk)
        {
            m_Wire(Bytes(chunk->View().begin(), chunk->View().end()));
            ReturnProcessorChunk(chunk);
        };
        c.ProcessorReceiveEndCallBack = [this](const ProcessorBufferPtr& chunk)
        { ReturnProcessorChunk(chunk); };
        // The body is copied first because the buffer is given up to NetBuffer::Push on the next
        // line.
        c.OneMessageParseCompletedCallBack =
            [this](std::int64_t, std::int32_t, std::unique_ptr<NetBuffer> buffer)
        {
            const auto body = buffer->UnreadBody();
            received.emplace_back(body.begin(), body.end());
            NetBuffer::Push(std::move(buffer));
        };
    }

    // The cast holds only while NetKCPProcessor is last in the type list, as the fixture's SetUp
    // leaves it before an end is built.
    NetKCPProcessor& Kcp() { return *static_cast<NetKCPProcessor*>(ProcessorContainer().LastProcessor()); }

    void SendFrame(const Bytes& frame)
    {
        ProcessorBufferPtr chunk = TakeProcessorChunk();
        chunk->Data = frame;
        chunk->Length = static_cast<std::int32_t>(frame.size());
        ProcessorContainer().Send(chunk);
    }
    void Deliver(const Bytes& datagram)
    {
        ProcessorBufferPtr chunk = TakeProcessorChunk();
        chunk->Data = datagram;
        chunk->Length = static_cast<std::int32_t>(datagram.size());
        ProcessorContainer().Receive(chunk);
    }
    void Step()
    {
        ProcessorContainer().ProcessorSend();
        ProcessorContainer().ProcessorReceive();
        ProcessorContainer().ProcessorUpdate();
    }

    // Reuses the chunk returned last and counts only the misses in `allocated`, which
    // SteadyFlowReusesChunks compares. Offset and Length are reset but Data keeps its old bytes,
    // so a caller must set both Data and Length, as SendFrame and Deliver do.
    ProcessorBufferPtr TakeProcessorChunk() override
    {
        if (m_Cache.empty())
        {
            ++allocated;
            return std::make_shared<ProcessorBuffer>();
        }
        ProcessorBufferPtr chunk = std::move(m_Cache.back());
        m_Cache.pop_back();
        chunk->Offset = 0;
        chunk->Length = 0;
        return chunk;
    }
    void ReturnProcessorChunk(ProcessorBufferPtr chunk) override { m_Cache.push_back(std::move(chunk)); }

    std::vector<Bytes> received;
    std::size_t allocated = 0;

private:
    std::function<void(Bytes)> m_Wire;
    std::vector<ProcessorBufferPtr> m_Cache;
};

// Link conditions for both directions: loss and duplicate are chances from 0 to 1 per datagram,
// the delays are milliseconds of link time. With delays of 0 to 120, a datagram sent at 0 with
// delay 120 is overtaken by one sent at 10 with delay 0.
struct LinkCase
{
    const char* name;
    double loss;
    double duplicate;
    std::int64_t minDelay;
    std::int64_t maxDelay; ///< a range wider than the send spacing reorders
};

/// Two ends and the datagrams in flight between them.
class Link
{
public:
    /// Installs the link's clock on the current host: both ends' processors take it.
    explicit Link(const LinkCase& c) : m_Case(c), m_Random(1234)
    {
        // The clock has to be installed before the ends are made, since their processors take it
        // from the host. The wires capture `this`, so a Link must stay where it was built.
        Platform::Host::Current().Set<Platform::IClock>(m_Clock);
        a = std::make_unique<LinkEnd>(1, [this](Bytes d) { Put(std::move(d), m_ToB); });
        b = std::make_unique<LinkEnd>(2, [this](Bytes d) { Put(std::move(d), m_ToA); });
    }

    /// Runs 10 ms steps until `done` or `limitMs` of link time have passed.
    bool RunUntil(const std::function<bool()>& done, std::int64_t limitMs)
    {
        // `done` is checked before each step and once more after the last. A predicate that stays
        // false simply lets time pass: a limit of 500 runs 50 steps.
        const std::int64_t end = m_Now + limitMs;
        while (m_Now < end)
        {
            if (done())
            {
                return true;
            }
            // Time moves first, so datagrams due at the new time are delivered and then processed
            // in the same pass. Both deliveries precede both steps: what an end sends while
            // stepping arrives in the next pass at the earliest, even with delay 0.
            m_Now += 10;
            m_Clock->Advance(std::chrono::milliseconds(10));
            DeliverDue(m_ToA, *a);
            DeliverDue(m_ToB, *b);
            a->Step();
            b->Step();
        }
        return done();
    }

    std::unique_ptr<LinkEnd> a;
    std::unique_ptr<LinkEnd> b;
    std::int64_t m_Now = 0; ///< link time in ms; the clock's steady time follows it

private:
    std::shared_ptr<Platform::ManualClock> m_Clock = std::make_shared<Platform::ManualClock>();
    struct InFlight
    {
        std::int64_t due;
        Bytes data;
    };

    // Decides a datagram's fate when it is sent. Both directions draw from one generator with a
    // fixed seed, so the number and order of draws shape everything that follows. Each copy of a
    // duplicate draws its own delay.
    void Put(Bytes datagram, std::vector<InFlight>& queue)
    {
        std::uniform_real_distribution<double> chance(0.0, 1.0);
        std::uniform_int_distribution<std::int64_t> delay(m_Case.minDelay, m_Case.maxDelay);
        if (chance(m_Random) < m_Case.loss)
        {
            return;
        }
        const int copies = chance(m_Random) < m_Case.duplicate ? 2 : 1;
        for (int i = 0; i < copies; ++i)
        {
            queue.push_back({m_Now + delay(m_Random), datagram});
        }
    }

    void DeliverDue(std::vector<InFlight>& queue, LinkEnd& to)
    {
        // Due datagrams leave in their random due order: later-sent ones can overtake.
        std::stable_sort(queue.begin(), queue.end(),
                         [](const InFlight& x, const InFlight& y) { return x.due < y.due; });
        std::size_t n = 0;
        while (n < queue.size() && queue[n].due <= m_Now)
        {
            // Anything `to` sends in response goes into the opposite queue, so this one does not
            // change while it is being walked.
            to.Deliver(queue[n].data);
            ++n;
        }
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
    }

    LinkCase m_Case;
    std::mt19937 m_Random;
    std::vector<InFlight> m_ToA;
    std::vector<InFlight> m_ToB;
};

// Serves both TEST_F and TEST_P. GetParam is valid only in the TEST_P cases; the others build
// their own LinkCase.
class NetKCPProcessorTest : public NetTest, public ::testing::WithParamInterface<LinkCase>
{
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        NetSetting::s_ProcessorTypelist = std::vector<ProcessorType>{ProcessorType::Of<NetParseProcessor>(),
                                                                     ProcessorType::Of<NetKCPProcessor>()};
    }
};

TEST_F(NetKCPProcessorTest, UsesTheFixedConfiguration)
{
    LinkEnd end(1, [](Bytes) {});
    Net::Kcp& kcp = end.Kcp().Engine();
    EXPECT_EQ(kcp.Conv(), 37u);
    EXPECT_EQ(kcp.Mtu(), 470u);
    // The MTU less the 24-byte KCP segment header: 470 - 24 = 446.
    EXPECT_EQ(kcp.Mss(), 446u);
    EXPECT_EQ(kcp.SendWindow(), 64u);
    EXPECT_EQ(kcp.ReceiveWindow(), 128u); // raised by the engine so large messages reassemble
    EXPECT_EQ(kcp.Interval(), 10u);       // interval 0 is clamped
}

TEST_P(NetKCPProcessorTest, EveryMessageArrivesOnceInOrder)
{
    Link link(GetParam());
    constexpr std::uint32_t k_Count = 300;
    std::mt19937 sizes(7);
    std::uniform_int_distribution<std::size_t> size(4, 3000);
    // All 600 frames are handed over before the link takes its first step, so the send windows of
    // 64 segments are under pressure from the start.
    for (std::uint32_t i = 0; i < k_Count; ++i)
    {
        link.a->SendFrame(MakeFrame(7, SequencedBody(i, size(sizes))));
        link.b->SendFrame(MakeFrame(8, SequencedBody(i, 1024)));
    }
    ASSERT_TRUE(link.RunUntil(
        [&] { return link.a->received.size() >= k_Count && link.b->received.size() >= k_Count; }, 600'000))
        << "a got " << link.a->received.size() << ", b got " << link.b->received.size();
    // A little more time: nothing extra may turn up (duplicates).
    link.RunUntil([] { return false; }, 2000);
    // The wait above accepts `>=`, so exact equality here is what catches a message delivered
    // twice.
    ASSERT_EQ(link.b->received.size(), k_Count);
    ASSERT_EQ(link.a->received.size(), k_Count);
    // Reseeding replays the sizes used for sending. This works only while both loops draw exactly
    // one size per message, in the same order.
    sizes.seed(7);
    for (std::uint32_t i = 0; i < k_Count; ++i)
    {
        EXPECT_EQ(link.b->received[i], SequencedBody(i, size(sizes))) << i;
        EXPECT_EQ(SequenceOf(link.a->received[i]), i);
    }
    if (GetParam().loss > 0)
    {
        const Net::Kcp::Stats& stats = link.a->Kcp().Engine().GetStats();
        EXPECT_GT(stats.m_TimeoutResends + stats.m_FastResends, 0u); // the loss was real
    }
}

INSTANTIATE_TEST_SUITE_P(
    Links, NetKCPProcessorTest,
    ::testing::Values(LinkCase{"clean", 0.0, 0.0, 20, 20}, LinkCase{"loss1", 0.01, 0.0, 20, 60},
                      LinkCase{"loss10", 0.10, 0.0, 20, 60}, LinkCase{"duplicate", 0.0, 0.2, 20, 20},
                      LinkCase{"reorder", 0.0, 0.0, 0, 120}, LinkCase{"everything", 0.10, 0.1, 0, 120}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

TEST_F(NetKCPProcessorTest, LargeFrameCrossesAsSeveralMessages)
{
    Link link({"clean", 0.0, 0.0, 5, 5});
    // At 446 bytes a segment the body alone needs 449 segments, well beyond the receive window of
    // 128, yet it must come out as one message.
    const Bytes body = SequencedBody(42, 200'000); // more than one KCP message
    link.a->SendFrame(MakeFrame(9, body));
    ASSERT_TRUE(link.RunUntil([&] { return !link.b->received.empty(); }, 60'000));
    EXPECT_EQ(link.b->received.front(), body);
}

TEST_F(NetKCPProcessorTest, ForeignDatagramsChangeNothing)
{
    Link link({"clean", 0.0, 0.0, 5, 5});
    // Another conversation and plain garbage are refused, and the link still works.
    Bytes foreign(24 + 4, 0);
    // A well-formed push segment apart from its conversation: 38 instead of 37. Byte 20 starts the
    // little-endian length, 4, which matches the four bytes after the 24-byte header, so only the
    // conversation id is wrong.
    foreign[0] = 38;
    foreign[4] = Net::Kcp::k_CmdPush;
    foreign[20] = 4;
    link.b->Deliver(foreign);
    // Three bytes cannot hold even a segment header.
    link.b->Deliver(Bytes{1, 2, 3});
    link.a->SendFrame(MakeFrame(7, SequencedBody(1, 10)));
    ASSERT_TRUE(link.RunUntil([&] { return !link.b->received.empty(); }, 5000));
    EXPECT_EQ(link.b->Kcp().RefusedDatagrams(), 2u);
    EXPECT_EQ(SequenceOf(link.b->received.front()), 1u);
}

TEST_F(NetKCPProcessorTest, SteadyFlowReusesChunks)
{
    Link link({"clean", 0.0, 0.0, 10, 10});
    auto exchange = [&](std::uint32_t count)
    {
        // `received` keeps growing across rounds, so each round waits for its count on top of what
        // was there.
        const std::size_t before = link.b->received.size();
        for (std::uint32_t i = 0; i < count; ++i)
        {
            link.a->SendFrame(MakeFrame(7, SequencedBody(i, 1024)));
        }
        ASSERT_TRUE(link.RunUntil([&] { return link.b->received.size() >= before + count; }, 60'000));
        // Half a second of idle link time lets remaining traffic finish and chunks return to the
        // caches before they are counted.
        link.RunUntil([] { return false; }, 500);
    };
    exchange(200);
    // The first round fills the caches; an equal second round must then run without a single new
    // allocation at either end.
    const std::size_t warm = link.a->allocated + link.b->allocated;
    exchange(200);
    EXPECT_EQ(link.a->allocated + link.b->allocated, warm);
}

} // namespace
} // namespace Keldra::Net::Testing
