// Byte-exact wire format, configuration limits and refusal of malformed input.

#include "KcpLink.h"
#include "keldra/net/kcp/Kcp.h"

#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace
{

using Keldra::Net::Kcp;
using Bytes = std::vector<std::uint8_t>;

// Builds a segment from its fields, little-endian, the way a peer puts it on the wire.
Bytes Segment(std::uint32_t conv, std::uint8_t cmd, std::uint8_t frg, std::uint16_t wnd, std::uint32_t ts,
              std::uint32_t sn, std::uint32_t una, const std::string& data = {},
              std::optional<std::uint32_t> lenOverride = std::nullopt)
{
    // An override makes the len field claim something other than the bytes that follow, which is
    // how the malformed cases are built.
    const std::uint32_t len = lenOverride.value_or(static_cast<std::uint32_t>(data.size()));
    Bytes b;
    auto put32 = [&](std::uint32_t v)
    {
        // Emits the low byte first: 0x11223344 becomes 44 33 22 11.
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put32(conv);
    b.push_back(cmd);
    b.push_back(frg);
    b.push_back(static_cast<std::uint8_t>(wnd));
    b.push_back(static_cast<std::uint8_t>(wnd >> 8));
    put32(ts);
    put32(sn);
    put32(una);
    put32(len);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// The first argument is taken by value, so the caller's segment stays unchanged and can be reused
// in further cases.
Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The span points into the string and owns nothing. For a literal, the temporary string lives
// until the end of the full expression, so the span is good for that one call.
std::span<const std::uint8_t> AsBytes(const std::string& s)
{
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Capture
{
    // Holds a copy of each datagram, as the span handed to the callback is not kept. The callback
    // stores `this`, so a Capture must stay in place and outlive the engine that uses it.
    std::vector<Bytes> m_Out;
    Kcp::Output Fn()
    {
        return [this](std::span<const std::uint8_t> d) { m_Out.emplace_back(d.begin(), d.end()); };
    }
};

// The engine adjusts two of these values: interval 0 becomes 10 ms and the receive window becomes
// 128. MTU 470 less the 24-byte header leaves 446 bytes of payload per segment.
// ConfigurationLimits checks all three.
void UseProcessorConfig(Kcp& k)
{
    k.NoDelay(1, 0, 2, 1);
    k.WndSize(64, 64);
    k.SetMtu(470);
}

TEST(KcpWire, PushSegmentMatchesHandEncodedBytes)
{
    Capture cap;
    Kcp k(0x11223344, cap.Fn());
    UseProcessorConfig(k);
    ASSERT_EQ(k.Send(AsBytes("hello")), 0);
    // The first Update flushes at once, and the time passed to it ends up in the ts field: 1000 is
    // 0x3E8, written as E8 03 00 00.
    k.Update(1000);

    const Bytes expected = {0x44, 0x33, 0x22, 0x11, // conv
                            0x51,                   // cmd push (81)
                            0x00,                   // frg
                            0x80, 0x00,             // wnd: 128 free receive slots
                            0xE8, 0x03, 0x00, 0x00, // ts 1000
                            0x00, 0x00, 0x00, 0x00, // sn 0
                            0x00, 0x00, 0x00, 0x00, // una 0
                            0x05, 0x00, 0x00, 0x00, // len 5
                            'h',  'e',  'l',  'l',  'o'};
    ASSERT_EQ(cap.m_Out.size(), 1u);
    EXPECT_EQ(cap.m_Out[0], expected);
}

TEST(KcpWire, ReceivedPushIsAcknowledgedWithItsTimestampAndUna)
{
    Capture cap;
    Kcp k(0x11223344, cap.Fn());
    UseProcessorConfig(k);
    // Each byte of the timestamp is different, so an echo with the wrong byte order would show.
    // The window of 32 differs from the initial 128, so RemoteWindow proves it was taken from this
    // segment.
    ASSERT_EQ(k.Input(Segment(0x11223344, 81, 0, 32, 0x01020304, 0, 0, "abc")), 0);
    k.Update(2000);

    const Bytes expected = {0x44, 0x33, 0x22, 0x11, // conv
                            0x52,                   // cmd ack (82)
                            0x00,                   // frg
                            0x7F, 0x00,             // wnd: 127, one message waits to be read
                            0x04, 0x03, 0x02, 0x01, // ts echoed from the push
                            0x00, 0x00, 0x00, 0x00, // sn acknowledged
                            0x01, 0x00, 0x00, 0x00, // una: next expected sn
                            0x00, 0x00, 0x00, 0x00};
    ASSERT_EQ(cap.m_Out.size(), 1u);
    EXPECT_EQ(cap.m_Out[0], expected);
    EXPECT_EQ(k.RemoteWindow(), 32u);

    // The buffer is larger than the message; the return value, not the buffer size, says how many
    // bytes are valid.
    Bytes buf(8);
    ASSERT_EQ(k.Receive(buf), 3);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 3), "abc");
}

TEST(KcpWire, LargeMessageIsFragmentedWithDescendingFrg)
{
    Capture cap;
    Kcp k(7, cap.Fn());
    // As in KCP's own nodelay call, a fourth argument of 1 turns congestion control off, so the
    // three fragments can leave in a single flush.
    k.NoDelay(1, 10, 2, 1);
    // 50 less the 24-byte header is 26. A full segment fills the datagram, and 60 bytes split into
    // 26 + 26 + 8.
    ASSERT_EQ(k.SetMtu(50), 0); // mss 26: one push per datagram
    std::string msg(60, 'x');
    ASSERT_EQ(k.Send(AsBytes(msg)), 0);
    k.Update(5);

    ASSERT_EQ(cap.m_Out.size(), 3u);
    const std::uint32_t lens[] = {26, 26, 8};
    for (std::uint32_t i = 0; i < 3; ++i)
    {
        const auto segs = Keldra::Testing::SplitSegments(cap.m_Out[i]);
        ASSERT_EQ(segs.size(), 1u);
        EXPECT_EQ(segs[0].m_Cmd, 81);
        // frg counts the fragments still to follow: 2, 1, 0. The last one carries 0, which marks
        // the end of the message, while sn rises as usual.
        EXPECT_EQ(segs[0].m_Frg, 2 - i);
        EXPECT_EQ(segs[0].m_Sn, i);
        EXPECT_EQ(segs[0].m_Len, lens[i]);
        EXPECT_EQ(cap.m_Out[i].size(), 24 + lens[i]);
    }

    // The same three segments in reverse order reassemble into the message.
    Capture peerOut;
    Kcp peer(7, peerOut.Fn());
    // Segment 2 arrives first and has to wait for 1 and 0. PeekSize must stay at -1 until sn 0
    // closes the gap; then the whole 60 bytes become readable in one go.
    for (int i = 2; i >= 0; --i)
    {
        EXPECT_EQ(peer.PeekSize(), -1);
        ASSERT_EQ(peer.Input(cap.m_Out[static_cast<std::size_t>(i)]), 0);
    }
    ASSERT_EQ(peer.PeekSize(), 60);
    Bytes buf(60);
    ASSERT_EQ(peer.Receive(buf), 60);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), msg);
}

TEST(KcpWire, WindowAskAndTellSegments)
{
    Capture cap;
    Kcp k(0xA1B2C3D4, cap.Fn());
    k.NoDelay(1, 10, 2, 1);
    // A peer with a closed window: we may not send and must probe after 7 s.
    ASSERT_EQ(k.Input(Segment(0xA1B2C3D4, 84, 0, 0, 0, 0, 0)), 0);
    ASSERT_EQ(k.Send(AsBytes("q")), 0);
    // The steps match the 10 ms interval. The last silent call is at 6990, which pins the probe to
    // 7000 and not a step earlier.
    for (std::uint32_t t = 0; t < 7000; t += 10)
        k.Update(t);
    EXPECT_TRUE(cap.m_Out.empty());
    k.Update(7000);
    const Bytes ask = {0xD4, 0xC3, 0xB2, 0xA1,  // conv
                       0x53,                    // cmd window ask (83)
                       0x00,                    // frg
                       0x80, 0x00,              // wnd 128
                       0x00, 0x00, 0x00, 0x00,  // ts
                       0x00, 0x00, 0x00, 0x00,  // sn
                       0x00, 0x00, 0x00, 0x00,  // una
                       0x00, 0x00, 0x00, 0x00}; // len
    ASSERT_EQ(cap.m_Out.size(), 1u);
    EXPECT_EQ(cap.m_Out[0], ask);

    // Asked for our window, we tell it on the next flush.
    cap.m_Out.clear();
    // This ask also carries wnd 0, so the peer's window stays closed and "q" still may not leave.
    // That is why exactly one segment, the tell, is expected below.
    ASSERT_EQ(k.Input(Segment(0xA1B2C3D4, 83, 0, 0, 0, 0, 0)), 0);
    // 20 ms after the last Update is more than the 10 ms interval, so a flush is due.
    k.Update(7020);
    ASSERT_EQ(cap.m_Out.size(), 1u);
    const auto segs = Keldra::Testing::SplitSegments(cap.m_Out[0]);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].m_Cmd, 84);
    EXPECT_EQ(segs[0].m_Wnd, 128);
    EXPECT_EQ(cap.m_Out[0].size(), 24u);
}

TEST(KcpWire, SeveralSegmentsInOneDatagram)
{
    // A peer's datagram carrying an ack for our sn 0 followed by two pushes.
    Capture cap;
    Kcp k(5, cap.Fn());
    k.NoDelay(1, 10, 0, 1);
    ASSERT_EQ(k.Send(AsBytes("out")), 0);
    k.Update(100);
    ASSERT_EQ(k.WaitSnd(), 1u);
    // The ack names sn 0 and echoes its timestamp, 100; una 1 in all three segments says the same
    // once more. The pushes have their own numbering, 0 and 1, since each direction counts
    // separately.
    const Bytes dgram = Cat(Cat(Segment(5, 82, 0, 128, 100, 0, 1), Segment(5, 81, 0, 128, 90, 0, 1, "one")),
                            Segment(5, 81, 0, 128, 90, 1, 1, "two"));
    ASSERT_EQ(k.Input(dgram), 0);
    EXPECT_EQ(k.WaitSnd(), 0u);
    Bytes buf(16);
    // Outside stream mode message boundaries are kept: one Receive returns one message even though
    // both came in the same datagram and would fit the buffer together.
    ASSERT_EQ(k.Receive(buf), 3);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 3), "one");
    ASSERT_EQ(k.Receive(buf), 3);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 3), "two");
    EXPECT_EQ(k.Receive(buf), Kcp::k_ErrNoMessage);
}

TEST(KcpWire, AcknowledgementsArePackedUpToTheMtu)
{
    Capture cap;
    Kcp k(37, cap.Fn());
    UseProcessorConfig(k); // MTU 470: 19 acks of 24 bytes fit, a 20th does not
    Bytes dgram;
    // Thirty pushes of 25 bytes make a 750-byte datagram. Our MTU limits what we send, not what
    // Input accepts.
    for (std::uint32_t sn = 0; sn < 30; ++sn)
        dgram = Cat(dgram, Segment(37, 81, 0, 128, 1000 + sn, sn, 0, "p"));
    ASSERT_EQ(k.Input(dgram), 0);
    k.Update(2000);
    ASSERT_EQ(cap.m_Out.size(), 2u);
    // 19 * 24 = 456 fits into 470, while 20 * 24 = 480 does not; the remaining 11 acks go into a
    // second datagram.
    EXPECT_EQ(cap.m_Out[0].size(), 19u * 24);
    EXPECT_EQ(cap.m_Out[1].size(), 11u * 24);
    // Runs on across both datagrams, so the acks must come in order of arrival with none missing
    // or repeated. una is 30 even in the first ack, because all pushes were taken in before the
    // flush.
    std::uint32_t sn = 0;
    for (const Bytes& d : cap.m_Out)
        for (const auto& s : Keldra::Testing::SplitSegments(d))
        {
            EXPECT_EQ(s.m_Cmd, 82);
            EXPECT_EQ(s.m_Sn, sn);
            EXPECT_EQ(s.m_Ts, 1000 + sn);
            EXPECT_EQ(s.m_Una, 30u);
            ++sn;
        }
    EXPECT_EQ(sn, 30u);
}

TEST(KcpWire, ConfigurationLimits)
{
    Kcp k(1, [](std::span<const std::uint8_t>) {});
    EXPECT_EQ(k.Mtu(), 1400u);
    EXPECT_EQ(k.Mss(), 1376u);
    EXPECT_EQ(k.ReceiveWindow(), 128u);
    EXPECT_EQ(k.Interval(), 100u);

    UseProcessorConfig(k);
    EXPECT_EQ(k.Interval(), 10u) << "interval 0 is clamped to 10 ms";
    EXPECT_EQ(k.SendWindow(), 64u);
    EXPECT_EQ(k.ReceiveWindow(), 128u) << "receive window raised to 128";
    EXPECT_EQ(k.Mss(), 446u);

    // As in KCP, a negative argument leaves that setting as it is, so these calls change the
    // interval alone. It is held between 10 and 5000 ms.
    k.NoDelay(-1, 100000, -1, -1);
    EXPECT_EQ(k.Interval(), 5000u);
    k.NoDelay(-1, 20, -1, -1);
    EXPECT_EQ(k.Interval(), 20u);
    // A window of 0 leaves the send window at 64, while 1000 lies above the minimum of 128 and is
    // taken as given.
    k.WndSize(0, 1000);
    EXPECT_EQ(k.SendWindow(), 64u);
    EXPECT_EQ(k.ReceiveWindow(), 1000u);

    // 50 is the smallest MTU accepted. A refused value leaves the old one in force.
    EXPECT_EQ(k.SetMtu(49), Kcp::k_ErrBadMtu);
    EXPECT_EQ(k.Mtu(), 470u);

    EXPECT_EQ(k.Check(0), 0u) << "before the first update";
    k.Update(1000);
    // Check tells when Update should next be called. Right after an update with a 20 ms interval,
    // that must lie in the future but no more than 20 ms away.
    const std::uint32_t next = k.Check(1000);
    EXPECT_GT(next, 1000u);
    EXPECT_LE(next, 1020u);
}

TEST(KcpWire, MessagesBeyondTheReceiveWindowAreRefused)
{
    Kcp k(1, [](std::span<const std::uint8_t>) {});
    UseProcessorConfig(k);
    // 127 * 446 = 56642 bytes give exactly 127 fragments; one byte more needs a 128th. A message
    // must take fewer fragments than the receive window of 128, so the second is refused.
    Bytes fits(127 * 446), tooBig(127 * 446 + 1);
    EXPECT_EQ(k.Send(fits), 0);
    EXPECT_EQ(k.Send(tooBig), Kcp::k_ErrTooLarge);
    // The count is still that of the first message: a refused Send queues none of its fragments.
    EXPECT_EQ(k.WaitSnd(), 127u);
    // Stream mode has no message to reassemble and so no such limit.
    k.SetStreamMode(true);
    EXPECT_EQ(k.Send(tooBig), 0);
}

struct Malformed
{
    // Shown by SCOPED_TRACE, so a failure in the loop names its case.
    const char* m_Name;
    Bytes m_Datagram;
    int m_Expected;
};

TEST(KcpWire, MalformedDatagramsAreRefusedWithoutEffect)
{
    constexpr std::uint32_t conv = 37;
    const Bytes push = Segment(conv, 81, 0, 128, 0, 0, 0, "data");
    Bytes shortHeader = push;
    // One byte short of the 24-byte header.
    shortHeader.resize(23);
    // The last three cases start with a valid push. Input must check the whole datagram before it
    // applies any part, or that push would become readable although the call reports an error.
    const std::vector<Malformed> cases = {
        {"empty", {}, Kcp::k_ErrShortData},
        {"short header", shortHeader, Kcp::k_ErrShortData},
        {"len beyond data", Segment(conv, 81, 0, 128, 0, 0, 0, "data", 5), Kcp::k_ErrBadLength},
        {"huge len", Segment(conv, 81, 0, 128, 0, 0, 0, "data", 0xFFFFFFFF), Kcp::k_ErrBadLength},
        {"cmd 80", Segment(conv, 80, 0, 128, 0, 0, 0, "data"), Kcp::k_ErrBadCommand},
        {"cmd 85", Segment(conv, 85, 0, 128, 0, 0, 0, "data"), Kcp::k_ErrBadCommand},
        {"cmd 0", Segment(conv, 0, 0, 128, 0, 0, 0), Kcp::k_ErrBadCommand},
        {"other conversation", Segment(38, 81, 0, 128, 0, 0, 0, "data"), Kcp::k_ErrConvMismatch},
        {"good push then bad cmd", Cat(push, Segment(conv, 99, 0, 128, 0, 1, 0)), Kcp::k_ErrBadCommand},
        {"good push then other conv", Cat(push, Segment(36, 81, 0, 128, 0, 1, 0, "x")),
         Kcp::k_ErrConvMismatch},
        {"good push then truncated", Cat(push, Segment(conv, 81, 0, 128, 0, 1, 0, "xy", 3)),
         Kcp::k_ErrBadLength},
    };
    for (const Malformed& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        Capture cap;
        // A new engine for each case keeps the refusal counter at exactly 1 and stops one case
        // from affecting the next.
        Kcp k(conv, cap.Fn());
        EXPECT_EQ(k.Input(c.m_Datagram), c.m_Expected);
        EXPECT_EQ(k.GetStats().m_DatagramsRefused, 1u);
        EXPECT_EQ(k.PeekSize(), -1);
        EXPECT_EQ(k.RemoteWindow(), 128u);
        // An accepted push would be acknowledged by this flush, so silence shows that none was
        // recorded.
        k.Update(10);
        EXPECT_TRUE(cap.m_Out.empty()) << "nothing acknowledged";
    }

    // Trailing bytes too short for a header are padding, not an error.
    Capture cap;
    Kcp k(conv, cap.Fn());
    Bytes padded = push;
    // The 28-byte push is followed by 10 bytes, fewer than the 24 a header needs, so parsing stops
    // there and the push still counts.
    padded.resize(padded.size() + 10, 0xEE);
    EXPECT_EQ(k.Input(padded), 0);
    EXPECT_EQ(k.PeekSize(), 4);
}

TEST(KcpWire, RandomDatagramsNeverBreakTheEngine)
{
    // Well-framed segments with random fields: whatever a peer claims, the engine stays
    // consistent (the sanitizers watch) and never emits more than the MTU.
    Capture cap;
    Kcp k(37, cap.Fn());
    UseProcessorConfig(k);
    // A fixed seed makes a failure repeatable.
    std::mt19937 rng(12345);
    Bytes buf(1 << 16);
    for (int i = 0; i < 20000; ++i)
    {
        // Draws from 81 to 84, the four valid commands. With the right conversation and a true
        // length as well, Input must return 0 for each datagram.
        const auto cmd = static_cast<std::uint8_t>(81 + rng() % 4);
        const std::string data(rng() % 64, static_cast<char>(rng()));
        // sn stays below 300, near the start of the sequence, so pushes can fall inside the
        // window, beyond it or on numbers already received. ts and una may be any 32-bit value.
        const Bytes d = Segment(37, cmd, static_cast<std::uint8_t>(rng()), static_cast<std::uint16_t>(rng()),
                                static_cast<std::uint32_t>(rng()), static_cast<std::uint32_t>(rng() % 300),
                                static_cast<std::uint32_t>(rng()), data);
        EXPECT_EQ(k.Input(d), 0);
        // Drains the messages so the receive window opens again. Even 256 fragments of 63 bytes
        // are 16128 bytes, which fit the 65536-byte buffer.
        while (k.PeekSize() >= 0)
            ASSERT_GE(k.Receive(buf), 0);
        if (i % 16 == 0)
        {
            k.Send(AsBytes(data));
            // The loop counter serves as the clock: updates come 16 ms apart, more than the 10 ms
            // interval, so flushes keep happening.
            k.Update(static_cast<std::uint32_t>(i));
        }
        for (const Bytes& out : cap.m_Out)
            ASSERT_LE(out.size(), 470u);
        // Emptied each round, so the size check sees only new datagrams and the list does not grow
        // over 20000 rounds.
        cap.m_Out.clear();
    }
}

} // namespace
