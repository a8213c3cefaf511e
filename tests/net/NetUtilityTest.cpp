/*
 * Covers the small helpers under the network layer: telling addresses from host names, the default
 * settings, float and clock arithmetic, little-endian writes into byte arrays, and the chunked
 * byte queue CircularBuffer. Most tests call the helper directly without a fixture; the one that
 * replaces the host's clock uses NetTest, because it needs a host.
 */
#include "NetTestSupport.h"

#include "keldra/net/CircularBuffer.h"
#include "keldra/net/NetHeader.h"
#include "keldra/net/NetUtility.h"
#include "keldra/platform/clock/ManualClock.h"

#include <numeric>
#include <stdexcept>

namespace Keldra::Net::Testing
{
namespace
{

using Bytes = std::vector<std::uint8_t>;

// In this table a text is an address only if it splits at the dots into exactly four or six parts
// that are all numbers. Five parts, an empty part as in "1..2.3" or a blank one make it a domain
// name.
TEST(NetUtilityTest, AddressTextClassification)
{
    struct Case
    {
        const char* text;
        bool domain;
    };
    const Case cases[] = {
        {"10.0.0.1", false}, {"a.b.c.d", true},      {"10.0.0", true},      {"1.2.3.4.5.6", false},
        {"1.2.3.4.5", true}, {"game.example", true}, {"10.0. .1", true},    {"", true},
        {"1..2.3", true},    {"١.٢.٣.٤", true} /* non-ASCII digits are not numbers */,
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(NetUtility::IsDomainName(c.text), c.domain) << c.text;
    }
    EXPECT_FALSE(NetUtility::IsNumber(""));
    EXPECT_FALSE(NetUtility::IsNumber("   "));
    EXPECT_FALSE(NetUtility::IsNumber("12a"));
    EXPECT_TRUE(NetUtility::IsNumber("0123"));
}

// Runs without a fixture and reads the live settings, so it holds only while other tests put back
// what they change, as NetTest::TearDown does.
TEST(NetSettingTest, Defaults)
{
    EXPECT_EQ(NetSetting::s_ProtocolType, NetProtocolType::TCP);
    EXPECT_EQ(NetSetting::s_NetThreadFPS, 60);
    EXPECT_EQ(NetSetting::s_NetBufferPoolMaxCount, 32);
    EXPECT_FALSE(NetSetting::s_IsSendPing);
    EXPECT_EQ(NetSetting::s_PingStep, 0.0f);
    EXPECT_EQ(NetSetting::s_MsgProcessTimeSlice, 0.0f);
    EXPECT_EQ(NetSetting::s_MaxFrameLength, 16 * 1024 * 1024);
    EXPECT_FALSE(NetSetting::s_PikeGeniusNumber.has_value());
    EXPECT_EQ(NetSetting::Header().GetHeaderLength(), 6); // unset header: the 6-byte codec
}

TEST(NetUtilityTest, ResolverAcceptsNumericAndLocalNames)
{
    EXPECT_TRUE(NetUtility::IsIPOrDomainName("127.0.0.1"));
    EXPECT_TRUE(NetUtility::IsIPOrDomainName("localhost"));
    // The .invalid ending is reserved and never registered, so the lookup is expected to fail on
    // any network.
    EXPECT_FALSE(NetUtility::IsIPOrDomainName("no-such-host.invalid"));
}

TEST(NetUtilityTest, MathHelpers)
{
    // Negative input wraps upwards: -30 becomes 330, where a plain remainder would stay at -30.
    EXPECT_FLOAT_EQ(NetUtility::Repeat(-30.0f, 360.0f), 330.0f);
    EXPECT_FLOAT_EQ(NetUtility::Repeat(720.5f, 360.0f), 0.5f);
    EXPECT_FLOAT_EQ(NetUtility::Repeat(90.0f, 360.0f), 90.0f);
    EXPECT_EQ(NetUtility::CeilToInt(1.01f), 2);
    EXPECT_EQ(NetUtility::CeilToInt(-1.5f), -1);
    // 1e20 does not fit into 32 bits, and a bare cast would be undefined, so the result stops at
    // the largest int.
    EXPECT_EQ(NetUtility::CeilToInt(1e20f), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(NetUtility::Clamp(5, 0, 3), 3);
    EXPECT_FLOAT_EQ(NetUtility::Clamp(-1.0f, 0.0f, 1.0f), 0.0f);
    const std::int64_t ms = NetUtility::Trick();
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 24LL * 3600 * 1000);
}

class NetUtilityClockTest : public NetTest
{
};

/// The local time of day comes from the host's clock: 23:59:58.750 UTC at +02:00 is 01:59:58.750.
TEST_F(NetUtilityClockTest, TrickIsTheLocalTimeOfDayOnTheHostsClock)
{
    auto clock = std::make_shared<Platform::ManualClock>();
    clock->SetUtcUnixMillis(1'704'153'598'750); // 2024-01-01T23:59:58.750Z
    clock->SetUtcOffsetMinutes(120);
    Host().Set<Platform::IClock>(clock);
    // The offset carries the time past midnight and the day is dropped: 119 minutes and 58.750
    // seconds are 7198750 ms.
    EXPECT_EQ(NetUtility::Trick(), ((1LL * 60 + 59) * 60 + 58) * 1000 + 750);
}

TEST(NetUtilityTest, ByteArrayExtensionStoresLittleEndian)
{
    Bytes b(6, 0);
    ByteArrayExtension::WriteTo(b, 1, std::uint32_t{0x01020304});
    ByteArrayExtension::WriteTo(b, 5, std::uint8_t{0xEE});
    EXPECT_EQ(b, (Bytes{0, 4, 3, 2, 1, 0xEE}));
    // -2 is 0xFFFFFFFE, stored lowest byte first. It covers indexes 0 to 3, so the 1 at index 4
    // survives from the first write.
    ByteArrayExtension::WriteTo(b, 0, std::int32_t{-2});
    EXPECT_EQ(b, (Bytes{0xFE, 0xFF, 0xFF, 0xFF, 1, 0xEE}));
    // Four bytes from index 3 would end at 7, past the array's 6.
    EXPECT_THROW(ByteArrayExtension::WriteTo(b, 3, std::uint32_t{1}), std::out_of_range);
}

// Values count up and wrap after 255, so misplaced or swapped bytes show in a comparison.
Bytes Sequence(std::size_t n, std::uint8_t start = 0)
{
    Bytes b(n);
    std::iota(b.begin(), b.end(), start);
    return b;
}

TEST(CircularBufferTest, KeepsOrderAcrossChunks)
{
    CircularBuffer stream;
    EXPECT_EQ(stream.Length(), 0);
    const Bytes data = Sequence(5000, 3);
    stream.Write(data, 0, 1000);
    stream.Write(data, 1000, 4000);
    EXPECT_EQ(stream.Length(), 5000);
    // Chunks hold 2048 bytes: 5000 = 2048 + 2048 + 904, hence three.
    EXPECT_EQ(stream.ChunkCount(), 3u);
    Bytes out(5000);
    EXPECT_EQ(stream.Read(out, 0, 3), 3);
    EXPECT_EQ(stream.Read(out, 3, 4997), 4997);
    EXPECT_EQ(out, data);
    EXPECT_EQ(stream.Length(), 0);
    EXPECT_EQ(stream.Read(out, 0, 10), 0);
}

// Reading exactly to the end of a chunk must leave one chunk with both indexes at 0; the small
// write afterwards shows that the queue is still usable.
TEST(CircularBufferTest, DrainAtChunkBoundaryStartsOver)
{
    CircularBuffer stream;
    const Bytes data = Sequence(2048);
    Bytes out(2048);
    stream.Write(data, 0, 2048);
    EXPECT_EQ(stream.Read(out, 0, 2048), 2048);
    EXPECT_EQ(stream.Length(), 0);
    EXPECT_EQ(stream.ChunkCount(), 1u);
    EXPECT_EQ(stream.FirstIndex(), 0);
    EXPECT_EQ(stream.LastIndex(), 0);
    stream.Write(data, 100, 10);
    EXPECT_EQ(stream.Length(), 10);
    EXPECT_EQ(stream.Read(out, 0, 10), 10);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 10), Bytes(data.begin() + 100, data.begin() + 110));
}

TEST(CircularBufferTest, ReadLimitedToLengthAndTooSmallDestinationThrows)
{
    CircularBuffer stream;
    const Bytes data = Sequence(5);
    stream.Write(data, 0, 5);
    Bytes out(8);
    EXPECT_EQ(stream.Read(out, 1, 7), 5);
    try
    {
        // The stream is empty by now, yet the call throws: 4 + 5 = 9 exceeds the destination's 8
        // bytes, and that is checked before the count is limited to what is stored.
        stream.Read(out, 4, 5);
        FAIL() << "expected an error";
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_STREQ(e.what(), "bufferList length < coutn, buffer length: 8 4 5");
    }
}

} // namespace
} // namespace Keldra::Net::Testing
