/*
 * Checks the byte format, growth, error handling and pooling of NetBuffer, together with the
 * header that NetHeader42 packs in front of the body. A buffer begins with a 6-byte header: a
 * big-endian 4-byte total length that includes the header, then a 2-byte protocol id. Writers
 * append behind it, readers consume from a separate read index, and PackMessage fills in the
 * header before Frame is compared. Tables of cases hold lambdas, so one loop can drive many
 * writers or readers, each on a fresh buffer. Tests that look at logged errors or at the static
 * pool clear that shared state themselves.
 */
#include "NetTestSupport.h"

#include "keldra/net/NetHeader.h"
#include "keldra/net/NetUtility.h"

#include <cmath>
#include <functional>
#include <limits>
#include <thread>

namespace Keldra::Net::Testing
{
namespace
{

using Bytes = std::vector<std::uint8_t>;

// Copies what follows the header, so the result does not depend on the buffer's storage. Bytes
// already read would still be included, because the frame spans the whole written body.
Bytes Body(const NetBuffer& b)
{
    const auto frame = b.Frame();
    return Bytes(frame.begin() + NetHeader42::k_HeaderLength, frame.end());
}

class NetBufferTest : public NetTest
{
};

// The packed length is 6 because the header counts itself, and id -1 keeps only its low 16 bits on
// the wire, giving FF FF.
TEST_F(NetBufferTest, NewBufferPacksToEmptyFrameWithIdMinusOne)
{
    NetBuffer b;
    EXPECT_EQ(b.Length(), 6);
    EXPECT_EQ(b.BodyLength(), 0);
    EXPECT_EQ(b.ProtocolID(), -1);
    EXPECT_EQ(b.SnapShotID(), -1);
    EXPECT_EQ(b.Capacity(), 2048);
    b.PackMessage();
    EXPECT_EQ(Bytes(b.Frame().begin(), b.Frame().end()), (Bytes{0x00, 0x00, 0x00, 0x06, 0xFF, 0xFF}));
}

// Pins the exact bytes, since a round trip alone would still pass if reader and writer changed
// together. Integers are big-endian, while floats, doubles and the UTF-16 units of
// WriteStringQuick are little-endian.
TEST_F(NetBufferTest, WritersProduceWireBytes)
{
    struct Case
    {
        const char* name;
        std::function<void(NetBuffer&)> write;
        Bytes expected;
    };
    // String counts UTF-8 bytes in its 2-byte prefix, StringQuick counts UTF-16 units, and Bytes
    // has a 4-byte prefix. PosAngle stores x and z in tenths and y as a sign byte plus hundredths:
    // 1.5 is 0F, -2.5 is FF FA (250), 300 is 0B B8. IntDegree first wraps into 0 to 359; values
    // below 128 take one byte, larger ones two with the top bit set, so -30 becomes 330 and is
    // sent as 81 4A.
    const std::vector<Case> cases = {
        {"Int 258", [](NetBuffer& b) { b.WriteInt(258); }, {0x00, 0x00, 0x01, 0x02}},
        {"Float 1.0", [](NetBuffer& b) { b.WriteFloat(1.0f); }, {0x00, 0x00, 0x80, 0x3F}},
        {"Double 1.0", [](NetBuffer& b) { b.WriteDouble(1.0); }, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
        {"UByte", [](NetBuffer& b) { b.WriteUByte(0xAB); }, {0xAB}},
        {"Byte -1", [](NetBuffer& b) { b.WriteByte(-1); }, {0xFF}},
        {"Bool", [](NetBuffer& b) { b.WriteBool(true); b.WriteBool(false); }, {0x01, 0x00}},
        {"Char low 8 bits", [](NetBuffer& b) { b.WriteChar(u'\u4E2D'); }, {0x2D}},
        {"Short -2", [](NetBuffer& b) { b.WriteShort(-2); }, {0xFF, 0xFE}},
        {"UShort", [](NetBuffer& b) { b.WriteUShort(0xBEEF); }, {0xBE, 0xEF}},
        {"UInt", [](NetBuffer& b) { b.WriteUInt(0xDEADBEEF); }, {0xDE, 0xAD, 0xBE, 0xEF}},
        {"Int64", [](NetBuffer& b) { b.WriteInt64(0x0102030405060708); }, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"UInt64 max", [](NetBuffer& b) { b.WriteUInt64(~0ull); }, Bytes(8, 0xFF)},
        {"String empty", [](NetBuffer& b) { b.WriteString(""); }, {0x00, 0x00}},
        {"String UTF-8", [](NetBuffer& b) { b.WriteString("a\xE4\xB8\xAD"); }, {0x00, 0x04, 'a', 0xE4, 0xB8, 0xAD}},
        {"StringQuick", [](NetBuffer& b) { b.WriteStringQuick(u"a\u4E2D"); }, {0x00, 0x02, 'a', 0x00, 0x2D, 0x4E}},
        {"Bytes", [](NetBuffer& b) { b.WriteBytes(Bytes{9, 8}); }, {0, 0, 0, 2, 9, 8}},
        {"Bytes absent", [](NetBuffer& b) { b.WriteBytes(std::optional<Bytes>{}); }, {0, 0, 0, 0}},
        {"ByteArray slice", [](NetBuffer& b) { const Bytes src{1, 2, 3, 4}; b.WriteByteArray(src.data(), 1, 2); }, {2, 3}},
        {"PosAngle", [](NetBuffer& b) { b.WritePosAngle(1.5f, -2.5f, 300.0f, 90.0f); },
         {0x58, 0x0F, 0xFF, 0xFA, 0x0B, 0xB8, 0x5A}},
        {"IntDegree -30", [](NetBuffer& b) { b.WriteIntDegree(-30); }, {0x81, 0x4A}},
        {"IntDegree 100", [](NetBuffer& b) { b.WriteIntDegree(100); }, {0x64}},
        {"IntDegree 720+128", [](NetBuffer& b) { b.WriteIntDegree(848); }, {0x80, 0x80}},
        {"IntDegree INT_MIN", [](NetBuffer& b) { b.WriteIntDegree(std::numeric_limits<std::int32_t>::min()); },
         {0x80, 0xE8}}, // -2147483648 mod 360 = 232
    };
    for (const Case& c : cases)
    {
        NetBuffer b;
        c.write(b);
        EXPECT_EQ(Body(b), c.expected) << c.name;
    }
}

// Nothing on the wire marks a value's type, so the reads must follow the order of the writes
// exactly.
TEST_F(NetBufferTest, ValuesRoundTrip)
{
    NetBuffer b;
    b.WriteUByte(200);
    b.WriteByte(-100);
    b.WriteBool(true);
    // Only the low 8 bits of a char are sent, so a character above 0xFF would not come back.
    b.WriteChar(u'z');
    b.WriteShort(-12345);
    b.WriteUShort(65535);
    b.WriteInt(std::numeric_limits<std::int32_t>::min());
    b.WriteUInt(4000000000u);
    b.WriteInt64(-5);
    b.WriteUInt64(1ull << 63);
    b.WriteFloat(-3.25f);
    b.WriteDouble(6.02e23);
    b.WriteString("héllo");
    b.WriteStringQuick(u"\u4E2D\u6587");
    b.WriteBytes(Bytes{1, 2, 3});
    b.WriteBytes(Bytes{});
    b.WriteIntDegree(359);
    b.WriteIntDegree(-1);
    b.WriteByteArray(Bytes{7, 7});

    EXPECT_EQ(b.ReadUByte(), 200);
    EXPECT_EQ(b.ReadByte(), -100);
    EXPECT_TRUE(b.ReadBool());
    EXPECT_EQ(b.ReadChar(), u'z');
    EXPECT_EQ(b.ReadShort(), -12345);
    EXPECT_EQ(b.ReadUShort(), 65535);
    EXPECT_EQ(b.ReadInt(), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(b.ReadUInt(), 4000000000u);
    EXPECT_EQ(b.ReadInt64(), -5);
    EXPECT_EQ(b.ReadUInt64(), 1ull << 63);
    EXPECT_EQ(b.ReadFloat(), -3.25f);
    EXPECT_EQ(b.ReadDouble(), 6.02e23);
    EXPECT_EQ(b.ReadString(), "héllo");
    EXPECT_EQ(b.ReadStringQuick(), u"\u4E2D\u6587");
    EXPECT_EQ(b.ReadBytes(), (Bytes{1, 2, 3}));
    EXPECT_EQ(b.ReadBytes(), std::nullopt); // length 0 reads back as absent
    EXPECT_EQ(b.ReadIntDegree(), 359);
    EXPECT_EQ(b.ReadIntDegree(), 359);
    // WriteByteArray stores no length, so this read takes whatever is left and has to come last.
    EXPECT_EQ(b.ReadByteArray(), (Bytes{7, 7}));
    EXPECT_EQ(b.BodyLength(), 0);
    EXPECT_EQ(ErrorCount(), 0u);
}

// The first body byte holds two-bit width codes for x, y and z from the top down: 1, 2 and 3 stand
// for 1, 2 and 4 bytes. The sign byte of y comes on top of its width.
TEST_F(NetBufferTest, PosAngleRoundTripsAndKeepsWidths)
{
    struct Case
    {
        float x, y, z, angle;
        std::uint8_t flags;
        std::int32_t size;
    };
    // Second row: 7000 is 70000 tenths in 4 bytes, 400 is 40000 hundredths in 2 bytes plus sign, z
    // takes 1 byte, and -90 wraps to 270, whose ninth bit moves into flag bit 0 so the heading
    // still fits one byte. With the flags that is 1 + 4 + 3 + 1 + 1 = 10.
    const Case cases[] = {
        {1.5f, -2.5f, 300.0f, 90.0f, 0x58, 7},
        {7000.0f, 400.0f, 0.0f, -90.0f, 0xC0 | 0x20 | 0x04 | 0x01, 10}, // heading 270 sets bit 0
        {30.0f, 3.0f, 30.0f, 180.0f, 0x80 | 0x20 | 0x08, 9},
        {1.0f, 1000.0f, 1.0f, 0.0f, 0x40 | 0x30 | 0x04, 9},
        {0.0f, 0.0f, 0.0f, 0.0f, 0x54, 6},
        {6553.5f, 0.0f, 0.0f, 0.0f, 0x80 | 0x10 | 0x04, 7}, // 65535: the widest 2-byte field
        {6553.6f, 0.0f, 0.0f, 0.0f, 0xC0 | 0x10 | 0x04, 9}, // 65536: 4 bytes
        {25.5f, 0.0f, 25.6f, 0.0f, 0x40 | 0x10 | 0x08, 7},  // 255 in 1 byte, 256 in 2
    };
    for (const Case& c : cases)
    {
        NetBuffer b;
        b.WritePosAngle(c.x, c.y, c.z, c.angle);
        EXPECT_EQ(Body(b)[0], c.flags) << c.x;
        EXPECT_EQ(b.BodyLength(), c.size) << c.x;
        float x = 0, y = 0, z = 0, a = 0;
        b.ReadPosAngle(x, y, z, a);
        EXPECT_FLOAT_EQ(x, c.x);
        EXPECT_FLOAT_EQ(y, c.y);
        EXPECT_FLOAT_EQ(z, c.z);
        // The heading comes back wrapped, so -90 is compared as 270.
        EXPECT_FLOAT_EQ(a, NetUtility::Repeat(c.angle, 360.0f));
        EXPECT_EQ(b.BodyLength(), 0);
    }
}

// Converting NaN or an out-of-range float to an integer is undefined in C++, so such input needs
// handling before the cast. Only the size is checked here; the upper bound is the widest layout, 1
// + 4 + 5 + 4 + 1 = 15.
TEST_F(NetBufferTest, PosAngleSaturatesOutOfRangeInput)
{
    NetBuffer b;
    b.WritePosAngle(std::numeric_limits<float>::quiet_NaN(), 1e30f, -1e30f, std::numeric_limits<float>::infinity());
    EXPECT_GE(b.BodyLength(), 5);
    EXPECT_LE(b.BodyLength(), 15);
}

TEST_F(NetBufferTest, GrowthFollowsBlockRule)
{
    NetBuffer fits;
    // 2042 body bytes plus the 6-byte header fill the first 2048-byte block exactly.
    fits.WriteByteArray(Bytes(2042, 1));
    EXPECT_EQ(fits.Capacity(), 2048);
    fits.WriteUByte(2); // single byte at the end grows by exactly one block
    EXPECT_EQ(fits.Capacity(), 4096);

    NetBuffer grows;
    grows.WriteByteArray(Bytes(2043, 1));
    EXPECT_EQ(grows.Capacity(), 4096);
    grows.WriteByteArray(Bytes(5000, 2));
    EXPECT_EQ(grows.Capacity(), 8192); // 7049 needed → +2 blocks
    // Growing must carry the old content over: index 6 is the first body byte, and the second
    // array starts 2043 bytes later.
    EXPECT_EQ(grows.MessageBuffer()[6], 1);
    EXPECT_EQ(grows.MessageBuffer()[6 + 2043], 2);
}

// Each case supplies one byte less than the read needs. A failed read returns zero or empty,
// leaves the read index alone and logs once. Unsigned reads log under the signed reader's name,
// and ReadString fails already in its 2-byte count, hence the ReadShort prefix.
TEST_F(NetBufferTest, ShortReadsLogAndKeepReadIndex)
{
    struct Case
    {
        const char* prefix;
        std::int32_t available;
        std::function<void(NetBuffer&)> read;
    };
    const std::vector<Case> cases = {
        {"[NetBuffer](ReadByte)", 0, [](NetBuffer& b) { EXPECT_EQ(b.ReadUByte(), 0); }},
        {"[NetBuffer](ReadByte)", 0, [](NetBuffer& b) { EXPECT_EQ(b.ReadByte(), 0); }},
        {"[NetBuffer](ReadBool)", 0, [](NetBuffer& b) { EXPECT_FALSE(b.ReadBool()); }},
        {"[NetBuffer](ReadChar)", 0, [](NetBuffer& b) { EXPECT_EQ(b.ReadChar(), 0); }},
        {"[NetBuffer](ReadShort)", 1, [](NetBuffer& b) { EXPECT_EQ(b.ReadShort(), 0); }},
        {"[NetBuffer](ReadShort)", 1, [](NetBuffer& b) { EXPECT_EQ(b.ReadUShort(), 0); }},
        {"[NetBuffer](ReadInt32)", 3, [](NetBuffer& b) { EXPECT_EQ(b.ReadInt(), 0); }},
        {"[NetBuffer](ReadInt32)", 3, [](NetBuffer& b) { EXPECT_EQ(b.ReadUInt(), 0u); }},
        {"[NetBuffer](ReadLong)", 7, [](NetBuffer& b) { EXPECT_EQ(b.ReadInt64(), 0); }},
        {"[NetBuffer](ReadLong)", 7, [](NetBuffer& b) { EXPECT_EQ(b.ReadUInt64(), 0u); }},
        {"[NetBuffer](ReadFloat)", 3, [](NetBuffer& b) { EXPECT_EQ(b.ReadFloat(), 0.0f); }},
        {"[NetBuffer](ReadDouble)", 7, [](NetBuffer& b) { EXPECT_EQ(b.ReadDouble(), 0.0); }},
        {"[NetBuffer](ReadShort)", 1, [](NetBuffer& b) { EXPECT_EQ(b.ReadString(), ""); }},
    };
    for (const Case& c : cases)
    {
        // Exactly one error is expected per case, so those of the previous case must go first.
        Log().Clear();
        NetBuffer b;
        b.SetProtocolID(0x1A, 77);
        b.WriteByteArray(Bytes(static_cast<std::size_t>(c.available), 0x11));
        const std::int32_t before = b.ReadIndex();
        c.read(b);
        EXPECT_EQ(b.ReadIndex(), before) << c.prefix;
        const auto errors = Log().Texts(Platform::LogType::Error);
        ASSERT_EQ(errors.size(), 1u) << c.prefix;
        EXPECT_EQ(errors[0], std::string(c.prefix) + "数组越界 ProtocolID:001a SnapShotID:77");
    }
}

// The id is padded to at least four hex digits but not cut to them, so -1 shows all eight.
TEST_F(NetBufferTest, ReadErrorShowsNegativeIdAsUnsignedHex)
{
    NetBuffer b;
    b.ReadInt();
    EXPECT_TRUE(ErrorContains("[NetBuffer](ReadInt32)数组越界 ProtocolID:ffffffff SnapShotID:-1"));
}

TEST_F(NetBufferTest, StringAndBytesWithLengthBeyondTheRest)
{
    NetBuffer s;
    s.WriteUShort(10);
    s.WriteByteArray(Bytes{'a', 'b'});
    EXPECT_EQ(s.ReadString(), "");
    EXPECT_TRUE(ErrorContains("[NetBuffer](ReadString)数组越界"));
    EXPECT_EQ(s.BodyLength(), 2); // the count was consumed

    Log().Clear();
    NetBuffer q;
    // The count is in UTF-16 units: 3 units need 6 bytes and only 3 follow.
    q.WriteUShort(3);
    q.WriteByteArray(Bytes{'a', 0, 'b'});
    EXPECT_EQ(q.ReadStringQuick(), u"");
    EXPECT_EQ(q.BodyLength(), 3);

    Log().Clear();
    // Unlike the string readers, ReadBytes treats a zero, negative or too large length as absent
    // without logging. The 4 length bytes are consumed, the two after them stay.
    for (std::int32_t length : {0, -1, 100})
    {
        NetBuffer b;
        b.WriteInt(length);
        b.WriteByteArray(Bytes{1, 2});
        EXPECT_EQ(b.ReadBytes(), std::nullopt) << length;
        EXPECT_EQ(b.BodyLength(), 2) << length;
    }
    EXPECT_EQ(ErrorCount(), 0u);
}

TEST_F(NetBufferTest, InvalidUtf8ReadsAsReplacementCharacter)
{
    NetBuffer b;
    b.WriteUShort(3);
    b.WriteByteArray(Bytes{'a', 0xFF, 'b'});
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xBD escape.
    EXPECT_EQ(b.ReadString(), "a\xEF\xBF\xBD" "b");
}

// The 2-byte count limits a string to 65535 bytes. A longer one is refused before anything is
// written, not even the count, so the buffer stays usable.
TEST_F(NetBufferTest, OversizedStringIsRefused)
{
    NetBuffer b;
    const std::string big(70000, 'x');
    EXPECT_FALSE(b.WriteString(big));
    EXPECT_EQ(b.BodyLength(), 0);
    EXPECT_TRUE(ErrorContains("[NetBuffer](WriteString)"));
    EXPECT_TRUE(b.WriteString(std::string(65535, 'y')));
    EXPECT_EQ(b.ReadString().size(), 65535u);
}

TEST_F(NetBufferTest, PackMessageCountsEveryWrittenBodyByte)
{
    NetBuffer b;
    b.FlushBeforeSend(0xFFFF);
    b.WriteInt(1);
    b.WriteInt(2);
    b.ReadInt(); // inspected before sending: the header still covers the whole body
    b.PackMessage();
    EXPECT_EQ(Bytes(b.Frame().begin(), b.Frame().begin() + 6), (Bytes{0, 0, 0, 14, 0xFF, 0xFF}));
    NetHeader42 header;
    EXPECT_EQ(header.GetProtocolID(b.Frame()), 65535);
    EXPECT_EQ(header.GetBodyLength(b.Frame()), 8);
    // The length becomes 3 + 6 = 9, and the id is cut to its low 16 bits, 0x2345.
    const auto packed = header.PackHeader(0x12345, 3);
    EXPECT_EQ(Bytes(packed.begin(), packed.end()), (Bytes{0, 0, 0, 9, 0x23, 0x45}));
}

TEST_F(NetBufferTest, PackHeaderScratchIsPerThread)
{
    NetHeader42 header;
    const auto mine = header.PackHeader(1, 1);
    // Were the bytes behind the first result shared between threads, this call would change them
    // to length 106 and id 2. The join makes sure it has finished before the comparison.
    std::thread([&header] { header.PackHeader(2, 100); }).join();
    EXPECT_EQ(Bytes(mine.begin(), mine.end()), (Bytes{0, 0, 0, 7, 0, 1}));
}

// A reused buffer still carries its previous ids until new ones are set, and 3006 bytes have grown
// it to two blocks, which it keeps.
TEST_F(NetBufferTest, ResetKeepsIdsAndCapacity)
{
    NetBuffer b;
    b.SetProtocolID(9, 3);
    b.WriteByteArray(Bytes(3000, 0));
    b.Reset();
    EXPECT_EQ(b.Length(), 6);
    EXPECT_EQ(b.BodyLength(), 0);
    EXPECT_EQ(b.ProtocolID(), 9);
    EXPECT_EQ(b.SnapShotID(), 3);
    EXPECT_EQ(b.Capacity(), 4096);
}

TEST_F(NetBufferTest, PoolKeepsAtMostMaxCountAndReusesBuffers)
{
    // The pool is static, so buffers left by other tests would distort the counts.
    NetBuffer::ClearPool();
    NetSetting::s_NetBufferPoolMaxCount = 32;
    std::vector<std::unique_ptr<NetBuffer>> taken;
    for (int i = 0; i < 33; ++i)
    {
        taken.push_back(NetBuffer::Pop());
    }
    NetBuffer* first = taken[0].get();
    // 5006 bytes need three blocks, which gives the 6144 looked for below. This buffer is pushed
    // first, so it lands within the limit of 32.
    taken[0]->WriteByteArray(Bytes(5000, 0));
    for (auto& b : taken)
    {
        NetBuffer::Push(std::move(b));
    }
    EXPECT_EQ(NetBuffer::PoolCount(), 32); // the 33rd was dropped
    NetBuffer::Push(nullptr);
    EXPECT_EQ(NetBuffer::PoolCount(), 32);

    bool sawFirst = false;
    for (int i = 0; i < 32; ++i)
    {
        auto b = NetBuffer::Pop();
        EXPECT_EQ(b->Length(), 6);
        if (b.get() == first)
        {
            sawFirst = true;
            EXPECT_EQ(b->Capacity(), 6144); // a grown buffer keeps its size
        }
        // Holding on to each popped buffer keeps its address from being reused, so the comparison
        // with first stays meaningful.
        taken[static_cast<std::size_t>(i)] = std::move(b);
    }
    EXPECT_TRUE(sawFirst);
    NetBuffer::ClearPool();
}

TEST_F(NetBufferTest, PoolIsSafeAcrossThreads)
{
    NetBuffer::ClearPool();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([] {
            for (int i = 0; i < 2000; ++i)
            {
                auto b = NetBuffer::Pop();
                b->WriteInt(i);
                // If the pool handed one buffer to two threads at once, their values could mix and
                // this check could fail.
                EXPECT_EQ(b->ReadInt(), i);
                NetBuffer::Push(std::move(b));
            }
        });
    }
    for (auto& t : threads)
    {
        t.join();
    }
    EXPECT_LE(NetBuffer::PoolCount(), NetSetting::s_NetBufferPoolMaxCount);
    NetBuffer::ClearPool();
}

} // namespace
} // namespace Keldra::Net::Testing
