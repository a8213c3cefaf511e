// Two engines over an in-memory link: exactly-once in-order delivery under loss,
// duplication and reordering; fragmentation; window probing; fast resend; dead links.

#include "KcpLink.h"
#include "keldra/net/kcp/Kcp.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace
{

using Keldra::Net::Kcp;
using Keldra::Testing::DrainMessages;
using Keldra::Testing::KcpPair;
using Keldra::Testing::LinkOptions;
using Keldra::Testing::MakeMessage;
using Keldra::Testing::SplitSegments;
using Bytes = std::vector<std::uint8_t>;

// Drives pairs of Kcp engines through simulated time and checks what comes out of the receiving
// side. The usual path is Send on one engine, then repeated Step calls, which move the manual
// clock, hand over the datagrams that are due and update both engines, with DrainMessages emptying
// the receive queue after a step. Link filters, set before the traffic they watch, count segments
// or drop a chosen one. Randomness comes from fixed seeds, and the waiting loops are bounded by
// simulated time or by steps, so a stalled transfer ends in a failed check and not in a hang.
enum class Config
{
    Processor, // nodelay(1, 0, 2, 1), windows 64/64, MTU 470
    Default,   // normal mode, congestion control on
    Fast,      // nodelay(1, 10, 2, 0): no-delay with congestion control
};

struct LinkCase
{
    const char* m_Name;
    double m_Loss;
    double m_Duplicate;
    std::uint32_t m_MinDelay;
    std::uint32_t m_MaxDelay;
    // Set on both engines. Message boundaries are not compared in this mode, only the joined
    // bytes.
    bool m_Stream;
    Config m_Config;
};

// Config::Default matches neither branch, so the engines keep the settings they were constructed
// with.
void Configure(KcpPair& pair, Config config)
{
    if (config == Config::Processor)
        pair.UseProcessorConfig();
    else if (config == Config::Fast)
        for (Kcp* k : {&pair.m_A, &pair.m_B})
            k->NoDelay(1, 10, 2, 0);
}

// Sends `count` messages of random size each way at once and checks both sides receive
// exactly what was sent, in order, with nothing extra even after the link goes quiet.
void RunExchange(const LinkCase& c, std::uint32_t seed)
{
    SCOPED_TRACE(c.m_Name);
    LinkOptions opt{c.m_Loss, c.m_Duplicate, c.m_MinDelay, c.m_MaxDelay, seed};
    LinkOptions back = opt;
    // A separate seed keeps the two directions from drawing the same losses and delays: seed 1
    // gives 1001 for the way back.
    back.m_Seed = seed + 1000;
    KcpPair pair(37, opt, back);
    Configure(pair, c.m_Config);
    pair.m_A.SetStreamMode(c.m_Stream);
    pair.m_B.SetStreamMode(c.m_Stream);

    constexpr std::uint32_t count = 400;
    std::mt19937 rng(seed);
    std::vector<Bytes> sentA, sentB;
    for (std::uint32_t i = 0; i < count; ++i)
    {
        // The draw is 1 to 2500, but MakeMessage raises anything shorter to 8 bytes. At 446
        // payload bytes per segment, the longest message needs 6 fragments, so single-segment and
        // fragmented messages are mixed.
        sentA.push_back(MakeMessage(i, 1 + rng() % 2500));
        // The index offset makes B's payloads differ from A's at the same position, so data
        // turning up on the wrong side cannot compare equal.
        sentB.push_back(MakeMessage(i + 7, 1 + rng() % 2500));
    }

    Bytes streamA, streamB, gotStreamA, gotStreamB;
    for (const Bytes& m : sentA)
        streamA.insert(streamA.end(), m.begin(), m.end());
    for (const Bytes& m : sentB)
        streamB.insert(streamB.end(), m.begin(), m.end());

    std::vector<Bytes> gotA, gotB; // gotB: what B received from A
    std::size_t nextA = 0, nextB = 0;
    // The comparisons use >= so that surplus data also ends the loop; the equality checks at the
    // end then report it.
    auto done = [&]
    {
        return c.m_Stream ? gotStreamB.size() >= streamA.size() && gotStreamA.size() >= streamB.size()
                          : gotB.size() >= count && gotA.size() >= count;
    };
    auto drain = [&]
    {
        std::vector<Bytes> tmpA, tmpB;
        DrainMessages(pair.m_A, tmpA);
        DrainMessages(pair.m_B, tmpB);
        // Both arms of the conditional must have the same type: push_back returns void, so the
        // iterator from insert is cast to void.
        for (Bytes& m : tmpA)
            c.m_Stream ? (void)gotStreamA.insert(gotStreamA.end(), m.begin(), m.end())
                       : gotA.push_back(std::move(m));
        for (Bytes& m : tmpB)
            c.m_Stream ? (void)gotStreamB.insert(gotStreamB.end(), m.begin(), m.end())
                       : gotB.push_back(std::move(m));
    };

    const std::uint32_t limit = 600000; // simulated ms
    while (!done() && pair.m_Now < limit)
    {
        // Like an application: keep a bounded amount queued.
        while (nextA < count && pair.m_A.WaitSnd() < 2 * pair.m_A.SendWindow())
            ASSERT_EQ(pair.m_A.Send(sentA[nextA++]), 0);
        // The bound is tested before each Send, so the last message accepted may exceed it by its
        // own fragments. With a send window of 64, queueing pauses once 128 or more are waiting.
        while (nextB < count && pair.m_B.WaitSnd() < 2 * pair.m_B.SendWindow())
            ASSERT_EQ(pair.m_B.Send(sentB[nextB++]), 0);
        pair.Step(5);
        drain();
    }
    // Stops this case before the quiet period; comparing incomplete data would add only noise.
    ASSERT_TRUE(done()) << "delivery incomplete after " << pair.m_Now << " ms";
    // 600 further steps, 3 s of simulated time. The longest delay in the cases is 150 ms, so
    // duplicates and resends still in flight land here and would show up as extra messages, and
    // the last acks get back to their senders.
    for (std::uint32_t t = 0; t < 3000; t += 5)
    {
        pair.Step(5);
        drain();
    }
    if (c.m_Stream)
    {
        EXPECT_EQ(gotStreamB, streamA);
        EXPECT_EQ(gotStreamA, streamB);
    }
    else
    {
        EXPECT_EQ(gotB, sentA);
        EXPECT_EQ(gotA, sentB);
    }
    // Zero means that nothing is left queued or unacknowledged, which needs the acks to have
    // arrived as well as the data.
    EXPECT_EQ(pair.m_A.WaitSnd(), 0u);
    EXPECT_EQ(pair.m_B.WaitSnd(), 0u);
    // Input must accept each datagram the link delivered, including duplicates and segments that
    // arrive after a resend already filled their place.
    for (int r : pair.m_InputResultsA)
        ASSERT_EQ(r, 0);
    for (int r : pair.m_InputResultsB)
        ASSERT_EQ(r, 0);
}

TEST(KcpTransfer, EveryMessageArrivesOnceInOrder)
{
    // A delay range is what causes reordering: with 20 to 60 ms, a datagram sent at 0 may arrive
    // at 60, while one sent at 5 arrives at 25.
    const LinkCase cases[] = {
        {"clean, reordering delay", 0.0, 0.0, 20, 60, false, Config::Processor},
        {"1% loss", 0.01, 0.0, 20, 60, false, Config::Processor},
        {"10% loss", 0.10, 0.0, 20, 60, false, Config::Processor},
        {"30% loss, 10% duplicates, wide reordering", 0.30, 0.10, 1, 150, false, Config::Processor},
        {"50% duplicates", 0.0, 0.50, 0, 40, false, Config::Processor},
        {"10% loss, default mode", 0.10, 0.0, 20, 60, false, Config::Default},
        {"10% loss, congestion control", 0.10, 0.05, 20, 60, false, Config::Fast},
        {"stream, 10% loss, duplicates", 0.10, 0.20, 20, 60, true, Config::Processor},
        {"stream, default mode, 5% loss", 0.05, 0.0, 5, 30, true, Config::Default},
    };
    std::uint32_t seed = 1;
    // A failed ASSERT returns from RunExchange only, so the remaining cases still run. Each case
    // has its own seed, which makes a failure repeatable.
    for (const LinkCase& c : cases)
        RunExchange(c, seed++);
}

TEST(KcpTransfer, LargestMessageIsReassembledOverALossyLink)
{
    // 127 fragments of 446 bytes: beyond the 64-segment window of the configuration,
    // which the engine raises to 128 so that the message can be reassembled at all.
    KcpPair pair(37, {0.10, 0.05, 10, 40, 3}, {0.10, 0.05, 10, 40, 4});
    pair.UseProcessorConfig();
    const Bytes big = MakeMessage(1, 127 * 446);
    // Queued behind the large message, it must come out second although it needs only one segment.
    const Bytes small = MakeMessage(2, 10);
    ASSERT_EQ(pair.m_A.Send(big), 0);
    ASSERT_EQ(pair.m_A.Send(small), 0);
    std::vector<Bytes> got;
    while (got.size() < 2 && pair.m_Now < 120000)
    {
        pair.Step(10);
        DrainMessages(pair.m_B, got);
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], big);
    EXPECT_EQ(got[1], small);
}

TEST(KcpTransfer, TwoHundredFiftySixFragmentsFitTheFragmentByte)
{
    // frg counts the fragments still to come in one byte: 255 down to 0 is 256 fragments. A wide
    // window leaves the fragment byte as the only limit.
    KcpPair pair(37, {0.05, 0.0, 5, 20, 5}, {0.05, 0.0, 5, 20, 6});
    for (Kcp* k : {&pair.m_A, &pair.m_B})
    {
        k->NoDelay(1, 10, 2, 1);
        // Twice the 256 fragments of the message, so neither window limits it.
        k->WndSize(512, 512);
    }
    // Read from the engine so that the message fills exactly 256 fragments whatever the MTU is.
    const std::size_t mss = pair.m_A.Mss();
    const Bytes big = MakeMessage(1, 256 * mss);
    ASSERT_EQ(pair.m_A.Send(big), 0);
    // One byte more would need a 257th fragment, which the fragment byte cannot number.
    EXPECT_EQ(pair.m_A.Send(Bytes(256 * mss + 1)), Kcp::k_ErrTooLarge);
    std::vector<Bytes> got;
    while (got.empty() && pair.m_Now < 60000)
    {
        pair.Step(10);
        DrainMessages(pair.m_B, got);
    }
    ASSERT_EQ(got.size(), 1u) << "after " << pair.m_Now << " simulated ms";
    EXPECT_EQ(got[0], big);
}

TEST(KcpTransfer, ConversationMismatchDeliversNothing)
{
    std::vector<Bytes> wire;
    // The span does not own its bytes, so each datagram is copied to be fed to b later.
    Kcp a(37, [&](std::span<const std::uint8_t> d) { wire.emplace_back(d.begin(), d.end()); });
    Kcp b(38, [](std::span<const std::uint8_t>) {});
    ASSERT_EQ(a.Send(MakeMessage(0, 100)), 0);
    a.Update(0);
    ASSERT_FALSE(wire.empty());
    for (const Bytes& d : wire)
        EXPECT_EQ(b.Input(d), Kcp::k_ErrConvMismatch);
    // Even after an update there must be no complete message to read, which PeekSize reports as
    // -1.
    b.Update(10);
    EXPECT_EQ(b.PeekSize(), -1);
}

// The receiver stops reading, so its window closes. With `dropFirstTell` the window
// tell that announces the reopened window is lost, and only the sender's window probe
// (first after 7 s) can restart the flow.
void RunWindowProbe(bool dropFirstTell)
{
    SCOPED_TRACE(dropFirstTell ? "tell lost" : "tell delivered");
    KcpPair pair(37, {0, 0, 5, 5, 1}, {0, 0, 5, 5, 2});
    pair.UseProcessorConfig();
    int asks = 0;
    bool tellDropped = false;
    pair.m_AtoB.SetFilter(
        [&](std::span<const std::uint8_t> d, std::uint32_t)
        {
            // Counts the probes A sends; this filter only watches and drops nothing.
            for (const auto& s : SplitSegments(d))
                asks += s.m_Cmd == Kcp::k_CmdWindowAsk;
            return false;
        });
    pair.m_BtoA.SetFilter(
        [&](std::span<const std::uint8_t> d, std::uint32_t)
        {
            const auto segs = SplitSegments(d);
            // A tell with a zero window is the "still closed" answer to a probe and must pass.
            // Only the first one that reports free space, alone in its datagram, is dropped, so
            // the answer to a later probe gets through.
            if (dropFirstTell && !tellDropped && segs.size() == 1 && segs[0].m_Cmd == Kcp::k_CmdWindowTell &&
                segs[0].m_Wnd > 0)
            {
                tellDropped = true;
                return true;
            }
            return false;
        });

    constexpr std::uint32_t count = 300;
    std::vector<Bytes> sent;
    for (std::uint32_t i = 0; i < count; ++i)
    {
        // 40 bytes fit one segment, so message counts and segment counts agree in the checks
        // below.
        sent.push_back(MakeMessage(i, 40));
        ASSERT_EQ(pair.m_A.Send(sent.back()), 0);
    }
    // 128 messages fill B's queue; A sees a closed window and stalls.
    for (int i = 0; i < 200; ++i)
        pair.Step(10);
    EXPECT_EQ(pair.m_B.PeekSize(), 40);
    EXPECT_EQ(pair.m_A.RemoteWindow(), 0u);
    // B takes at most 128 of the 300 messages, so at least 172 must still be waiting at A.
    const std::uint32_t stalled = pair.m_A.WaitSnd();
    EXPECT_GE(stalled, count - 128);
    for (int i = 0; i < 800; ++i) // 8 s more: the probe is asked and answered "still closed"
        pair.Step(10);
    EXPECT_GE(asks, 1);
    EXPECT_EQ(pair.m_A.WaitSnd(), stalled);

    std::vector<Bytes> got;
    // Reading is what reopens B's window; until here nothing has been taken from its queue.
    DrainMessages(pair.m_B, got);
    EXPECT_EQ(got.size(), 128u);
    const std::uint32_t reopened = pair.m_Now;
    while (got.size() < count && pair.m_Now < reopened + 60000)
    {
        pair.Step(10);
        DrainMessages(pair.m_B, got);
    }
    ASSERT_EQ(got.size(), count);
    EXPECT_EQ(got, sent);
    const std::uint32_t took = pair.m_Now - reopened;
    if (dropFirstTell)
    {
        EXPECT_TRUE(tellDropped);
        EXPECT_GT(took, 1000u) << "recovered only through a probe";
    }
    else
    {
        EXPECT_LT(took, 1000u) << "the window tell restarts the flow at once";
    }
}

TEST(KcpTransfer, ClosedWindowIsProbedAndReopened)
{
    RunWindowProbe(false);
    RunWindowProbe(true);
}

// Drops the first transmission of sn 0 and reports when it was sent again.
std::uint32_t ResendTimeOfLostSegment(int fastResend, std::uint64_t& fastResends)
{
    KcpPair pair(9, {0, 0, 5, 5, 1}, {0, 0, 5, 5, 2});
    // The third argument is the number of later acks that triggers a resend; 0 turns this off and
    // leaves only the time-out.
    for (Kcp* k : {&pair.m_A, &pair.m_B})
        k->NoDelay(0, 10, fastResend, 1);
    int sn0Seen = 0;
    std::uint32_t resentAt = 0;
    pair.m_AtoB.SetFilter(
        [&](std::span<const std::uint8_t> d, std::uint32_t now)
        {
            bool drop = false;
            for (const auto& s : SplitSegments(d))
                if (s.m_Cmd == Kcp::k_CmdPush && s.m_Sn == 0)
                {
                    ++sn0Seen;
                    // Only the first copy is lost, along with anything else in its datagram. The
                    // time of the second is recorded, and resentAt stays 0 if there never is one.
                    drop = sn0Seen == 1;
                    if (sn0Seen == 2)
                        resentAt = now;
                }
            return drop;
        });
    std::vector<Bytes> got;
    for (std::uint32_t i = 0; i < 8; ++i)
    {
        // EXPECT is used because the ASSERT macros return without a value and cannot be used in a
        // function that returns one. Sending one message per step puts later segments behind the
        // lost one, so that their acks can reveal the gap.
        EXPECT_EQ(pair.m_A.Send(MakeMessage(i, 100)), 0);
        pair.Step(10);
    }
    // Delivery is in order, so none of the eight messages can be read before sn 0 has been resent.
    while (got.size() < 8 && pair.m_Now < 5000)
    {
        pair.Step(10);
        DrainMessages(pair.m_B, got);
    }
    EXPECT_EQ(got.size(), 8u);
    fastResends = pair.m_A.GetStats().m_FastResends;
    return resentAt;
}

TEST(KcpTransfer, FastResendBeatsTheRetransmissionTimeout)
{
    std::uint64_t fast = 0;
    const std::uint32_t withFast = ResendTimeOfLostSegment(2, fast);
    EXPECT_GE(fast, 1u);
    EXPECT_GT(withFast, 0u);
    // With 5 ms delays and 10 ms steps, sn 1 leaves at 20, reaches B in the step at 30 and its ack
    // reaches A at 40. The ack of sn 2 follows at 50, which allows the resend around then.
    EXPECT_LT(withFast, 80u) << "resent after two later acks, well before the 200 ms RTO";

    const std::uint32_t withoutFast = ResendTimeOfLostSegment(0, fast);
    EXPECT_EQ(fast, 0u);
    EXPECT_GE(withoutFast, 200u) << "only the time-out resends it";
}

TEST(KcpTransfer, UnansweredSegmentsMarkTheLinkDead)
{
    std::uint64_t sent = 0;
    // The output only counts datagrams and nothing is ever passed to Input, so no ack can arrive.
    Kcp k(1, [&](std::span<const std::uint8_t>) { ++sent; });
    k.NoDelay(2, 10, 0, 1);
    ASSERT_EQ(k.Send(MakeMessage(0, 10)), 0);
    std::uint32_t now = 0;
    while (!k.IsDead() && now < 120000)
    {
        k.Update(now);
        now += 10;
    }
    EXPECT_TRUE(k.IsDead());
    // The first transmission is not a resend, hence one fewer than the total sent.
    EXPECT_EQ(k.GetStats().m_TimeoutResends, Kcp::k_DeadLink - 1);
    EXPECT_EQ(sent, Kcp::k_DeadLink);
}

TEST(KcpTransfer, ClockWrapDoesNotStallDelivery)
{
    // The millisecond clock wraps every 49.7 days; timers must compare across the wrap.
    KcpPair pair(37, {0.10, 0.0, 10, 30, 5}, {0.10, 0.0, 10, 30, 6});
    pair.UseProcessorConfig();
    // Set before the first update so that the engines start near the end of the range. After 30
    // steps of 10 ms the clock reads 0xFFFFFFFF, and the next step brings it to 9.
    pair.m_Now = 0xFFFFFFFFu - 300;
    std::vector<Bytes> sent, got;
    for (std::uint32_t i = 0; i < 200; ++i)
    {
        sent.push_back(MakeMessage(i, 700));
        ASSERT_EQ(pair.m_A.Send(sent.back()), 0);
    }
    // Bounded by steps, because a limit on m_Now would already be exceeded before the wrap.
    for (int i = 0; i < 3000 && got.size() < sent.size(); ++i)
    {
        pair.Step(10);
        DrainMessages(pair.m_B, got);
    }
    EXPECT_LT(pair.m_Now, 60000u) << "the run crossed the wrap";
    EXPECT_EQ(got, sent);
}

TEST(KcpTransfer, EverySegmentCarriesUna)
{
    // After B has received A's first message, every segment B sends says so, including
    // the pushes of B's own data.
    KcpPair pair(37, {0, 0, 5, 5, 1}, {0, 0, 5, 5, 2});
    pair.UseProcessorConfig();
    std::vector<Keldra::Testing::WireSegment> fromB;
    pair.m_BtoA.SetFilter(
        [&](std::span<const std::uint8_t> d, std::uint32_t)
        {
            for (const auto& s : SplitSegments(d))
                fromB.push_back(s);
            return false;
        });
    // A must send first: una is the next sn expected, so it becomes 1 once sn 0 has arrived, and
    // it stays 1 because A sends nothing more.
    ASSERT_EQ(pair.m_A.Send(MakeMessage(0, 30)), 0);
    for (int i = 0; i < 5; ++i)
        pair.Step(10);
    ASSERT_EQ(pair.m_B.Send(MakeMessage(1, 30)), 0);
    for (int i = 0; i < 5; ++i)
        pair.Step(10);
    ASSERT_GE(fromB.size(), 2u);
    bool sawPush = false;
    for (const auto& s : fromB)
    {
        EXPECT_EQ(s.m_Una, 1u);
        sawPush |= s.m_Cmd == Kcp::k_CmdPush;
    }
    // Without a push among the segments, the loop would have checked only B's replies to A.
    EXPECT_TRUE(sawPush);
}

} // namespace
