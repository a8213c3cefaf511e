/*
 * Checks the Pike keystream generator and the chain step that encrypts with it. The first half
 * compares Pike with pinned values and with a slow reference generator written out here. The
 * second half plays the server: it sends a seed packet, then bytes encrypted with its own context,
 * and watches what the client socket parses, sends and reports. Both sides must consume the
 * keystream byte for byte in the same order, so contexts are kept between calls.
 */
#include "NetTestSupport.h"

#include "keldra/net/NetCallbackQueue.h"
#include "keldra/net/NetParseProcessor.h"
#include "keldra/net/NetPikeEncryptionProcessor.h"
#include "keldra/net/NetProtocal.h"
#include "keldra/net/Pike.h"

#include <cstdio>
#include <random>
#include <string>

namespace Keldra::Net::Testing
{
namespace
{

using Bytes = std::vector<std::uint8_t>;

// ---- a plainly written reference generator, straight from the algorithm's description --------

struct RefGenerator
{
    // A ring of the last 64 words; index is the newest one, and dis1 and dis2 say how far back the
    // two summands lie.
    std::uint32_t buffer[64];
    int dis1, dis2, index, carry;
};

struct RefContext
{
    RefGenerator g[3];
    std::uint8_t block[4096];
    // Position of the next unused byte in block; 4096 means the block is used up. RefInit has to
    // run before the first read, because the default 0 would point into a block that was never
    // filled.
    int index = 0;
};

// Shifts right by one and puts the XOR of bits 0, 1, 2, 4, 6 and 31 into the top bit. For 1 the
// XOR is 1, which gives 0x80000000. Zero stays zero for good.
std::uint32_t RefLinearity(std::uint32_t k)
{
    const std::uint32_t b = ((k >> 0) & 1) ^ ((k >> 1) & 1) ^ ((k >> 2) & 1) ^ ((k >> 4) & 1) ^ ((k >> 6) & 1) ^
                            ((k >> 31) & 1);
    return (k >> 1) | (b << 31);
}

void RefInit(RefContext& ctx, std::uint32_t genius, std::uint32_t seed)
{
    // One mixed word yields three different start values: s itself, t with neighbouring bits
    // swapped, and u with the two halves of each byte swapped and then all bits inverted.
    const std::uint32_t s = seed ^ genius;
    const std::uint32_t t = ((s >> 1) & 0x55555555u) | ((s << 1) & 0xAAAAAAAAu);
    const std::uint32_t u = ~(((s >> 4) & 0x0F0F0F0Fu) | ((s << 4) & 0xF0F0F0F0u));
    const std::uint32_t sd[3] = {RefLinearity(s), RefLinearity(t), RefLinearity(u)};
    const int lags[3][2] = {{55, 24}, {57, 7}, {58, 19}};
    for (int n = 0; n < 3; ++n)
    {
        std::uint32_t w = sd[n];
        for (int j = 0; j < 64; ++j)
        {
            // 32 single-bit shifts replace the whole word before it is stored. w is not reset
            // between slots, so each slot continues from the one before.
            for (int r = 0; r < 32; ++r)
            {
                w = RefLinearity(w);
            }
            ctx.g[n].buffer[j] = w;
        }
        ctx.g[n].dis1 = lags[n][0];
        ctx.g[n].dis2 = lags[n][1];
        // RefClock advances before it writes, so starting at 63 makes slot 0 the first to be
        // replaced.
        ctx.g[n].index = 63;
        ctx.g[n].carry = 0;
    }
    // Marks the block as used up, so the first byte requested triggers RefGenerate.
    ctx.index = 4096;
}

void RefClock(RefGenerator& g)
{
    const int i = (g.index + 1) & 63;
    g.index = i;
    // The mask wraps negative positions: for i = 0 and a lag of 55, -55 & 63 is 9. Neither lag is
    // 0 or a multiple of 64, so both summands are read from slots other than the one being
    // overwritten.
    const std::uint32_t a = g.buffer[(i - g.dis1) & 63];
    const std::uint32_t b = g.buffer[(i - g.dis2) & 63];
    g.buffer[i] = a + b;
    // Unsigned addition wraps, and a sum smaller than a summand reveals it: 0xFFFFFFFF + 2 gives
    // 1, so the carry is 1.
    g.carry = (g.buffer[i] < a || g.buffer[i] < b) ? 1 : 0;
}

void RefGenerate(RefContext& ctx)
{
    for (int w = 0; w < 1024; ++w)
    {
        // The carries are copied before any generator moves. RefClock changes them, and all three
        // decisions for this word must rest on the same values.
        const int c[3] = {ctx.g[0].carry, ctx.g[1].carry, ctx.g[2].carry};
        const int n = c[0] + c[1] + c[2];
        for (int k = 0; k < 3; ++k)
        {
            // Generators whose carry agrees with the majority step. With carries 1, 0, 1 the first
            // and third move while the second keeps its word and its carry; with three equal
            // carries all move.
            if (n == 0 || n == 3 || (n == 2 && c[k] == 1) || (n == 1 && c[k] == 0))
            {
                RefClock(ctx.g[k]);
            }
        }
        const std::uint32_t out =
            ctx.g[0].buffer[ctx.g[0].index] ^ ctx.g[1].buffer[ctx.g[1].index] ^ ctx.g[2].buffer[ctx.g[2].index];
        // Each word is laid down lowest byte first, and 1024 words fill the 4096-byte block.
        for (int b = 0; b < 4; ++b)
        {
            ctx.block[4 * w + b] = static_cast<std::uint8_t>(out >> (8 * b));
        }
    }
    ctx.index = 0;
}

Bytes RefKeystream(std::uint32_t genius, std::uint32_t seed, std::size_t count)
{
    RefContext ctx;
    RefInit(ctx, genius, seed);
    Bytes out;
    while (out.size() < count)
    {
        if (ctx.index == 4096)
        {
            RefGenerate(ctx);
        }
        out.push_back(ctx.block[ctx.index++]);
    }
    return out;
}

// Encode combines data and keystream by XOR, so encoding zeros returns the bare keystream for
// comparison with the reference.
Bytes Keystream(std::uint32_t genius, std::uint32_t seed, std::size_t count)
{
    Pike pike(genius);
    auto ctx = std::make_unique<PKContext>();
    pike.Init(seed, *ctx);
    Bytes zeros(count, 0);
    Pike::Encode(*ctx, zeros.data(), 0, static_cast<std::int32_t>(zeros.size()));
    return zeros;
}

std::string Hex(std::span<const std::uint8_t> bytes)
{
    std::string s;
    char tmp[3];
    for (std::uint8_t b : bytes)
    {
        std::snprintf(tmp, sizeof tmp, "%02x", b);
        s += tmp;
    }
    return s;
}

TEST(PikeTest, LinearityVectors)
{
    EXPECT_EQ(Pike::Linearity(1), 0x80000000u);
    // The top bit is used twice: it moves down to bit 30 and also feeds the new bit 31, giving
    // 0xC0000000.
    EXPECT_EQ(Pike::Linearity(0x80000000u), 0xC0000000u);
    EXPECT_EQ(Pike::Linearity(0), 0u);
    EXPECT_EQ(Pike::Linearity(0xFFFFFFFFu), 0x7FFFFFFFu);
}

TEST(PikeTest, KeyScheduleVector)
{
    Pike pike(0);
    auto ctx = std::make_unique<PKContext>();
    pike.Init(0x12345678u, *ctx);
    // With a constant of 0 the mixed word is the seed itself. Its shift gives 0x091A2B3C. The
    // bit-swapped word 0x2138A9B4 shifts to 0x109C54DA, and the inverted word 0xDEBC9A78 shifts to
    // 0x6F5E4D3C with the top bit added, giving 0xEF5E4D3C.
    EXPECT_EQ(ctx->addikey[0].sd, 0x091A2B3Cu);
    EXPECT_EQ(ctx->addikey[1].sd, 0x109C54DAu);
    EXPECT_EQ(ctx->addikey[2].sd, 0xEF5E4D3Cu);
    EXPECT_EQ(ctx->addikey[0].buffer[0], 0xB2DC2A2Eu);
    EXPECT_EQ(ctx->index, 4096);
    EXPECT_EQ(ctx->addikey[1].dis1, 57);
    EXPECT_EQ(ctx->addikey[1].dis2, 7);
}

TEST(PikeTest, KeystreamMatchesPinnedVectors)
{
    struct Case
    {
        std::uint32_t genius, seed;
        const char* first16;
        const char* at4096;
    };
    const Case cases[] = {
        {0x00000000u, 0x12345678u, "ff5cc80c27426402f48213fc7b81089f", "3c316508"},
        {0x5A5A5A5Au, 0x12345678u, "f0ff986493336ddefc5b92c09851a6ce", "b775d070"},
        {0xDEADBEEFu, 0xFFFFFFFEu, "cd19a48e68c4d615498db57c25d89a54", "2befb54f"},
    };
    for (const Case& c : cases)
    {
        // 4100 bytes reach four bytes into the second block, so the values also pin the change
        // from one block to the next.
        const Bytes ks = Keystream(c.genius, c.seed, 4100);
        EXPECT_EQ(Hex(std::span(ks).first(16)), c.first16) << std::hex << c.genius;
        EXPECT_EQ(Hex(std::span(ks).subspan(4096, 4)), c.at4096) << std::hex << c.genius;
    }
    // s = 0 is the degenerate key: one word repeating.
    const Bytes weak = Keystream(0x13572468u, 0x13572468u, 8192 + 8);
    for (std::size_t i = 0; i < weak.size(); i += 4)
    {
        ASSERT_EQ(Hex(std::span(weak).subspan(i, 4)), "43bd0b6a") << i;
    }
}

TEST(PikeTest, FastGeneratorMatchesReferenceOverManyBlocks)
{
    // A fixed start value makes the random inputs the same on every run, so a mismatch can be
    // repeated.
    std::mt19937 rng(1234);
    for (int round = 0; round < 4; ++round)
    {
        const std::uint32_t genius = rng();
        const std::uint32_t seed = rng();
        // Nine full blocks and part of a tenth, so the end of the data does not fall on a block
        // edge.
        const std::size_t count = 4096 * 9 + 123;
        EXPECT_EQ(Keystream(genius, seed, count), RefKeystream(genius, seed, count)) << round;
    }
}

TEST(PikeTest, ChunkedEncodeEqualsWholeAndSameSeedRestores)
{
    Bytes plain(20000);
    std::mt19937 rng(7);
    for (auto& b : plain)
    {
        b = static_cast<std::uint8_t>(rng());
    }
    Pike pike(0xCAFEF00Du);
    auto whole = std::make_unique<PKContext>();
    auto pieces = std::make_unique<PKContext>();
    auto decoder = std::make_unique<PKContext>();
    pike.Init(99, *whole);
    pike.Init(99, *pieces);
    pike.Init(99, *decoder);

    Bytes a = plain;
    Pike::Encode(*whole, a.data(), 0, static_cast<std::int32_t>(a.size()));
    Bytes b = plain;
    std::int32_t offset = 0;
    // The first four sizes add up to 25, and 4079 more ends at 4104, so that call runs across the
    // edge at 4096. Small sizes around 8 leave later calls starting at uneven positions. The
    // offset only selects the data; the keystream position lives in the context.
    for (std::int32_t step : {1, 7, 8, 9, 4079, 4096, 1, 3000})
    {
        Pike::Encode(*pieces, b.data(), offset, step);
        offset += step;
    }
    Pike::Encode(*pieces, b.data(), offset, static_cast<std::int32_t>(b.size()) - offset);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, plain);
    // Encoding again with a fresh context of the same seed undoes the first pass, so there is no
    // separate decode function to test.
    Pike::Encode(*decoder, a.data(), 0, static_cast<std::int32_t>(a.size()));
    EXPECT_EQ(a, plain);
    Pike::Encode(*decoder, nullptr, 0, 10); // absent buffer: nothing
}

// Without Init the data must come back as it was, also past the 4096-byte block edges that 10000
// bytes cross.
TEST(PikeTest, UninitialisedContextPassesDataUnchanged)
{
    auto ctx = std::make_unique<PKContext>();
    Bytes data(10000, 0x5C);
    Pike::Encode(*ctx, data);
    EXPECT_EQ(data, Bytes(10000, 0x5C));
}

TEST(PikeTest, ApplySignatureOnlyOnce)
{
    Pike pike(0x1111u);
    pike.ApplySignature(0); // must not spin
    pike.ApplySignature(0x0F0F);
    auto mixed = std::make_unique<PKContext>();
    pike.Init(5, *mixed);
    Pike plain(0x1111u);
    auto ref = std::make_unique<PKContext>();
    plain.Init(5, *ref);
    // Both contexts use the same constant and seed, so equal sd values show that neither signature
    // call changed the outcome.
    EXPECT_EQ(mixed->sd, ref->sd); // signature 0 was applied (0 ^ default = default); later ones ignored
}

// ---- the encryption processor ----------------------------------------------------------------

class PikeProcessorTest : public NetTest
{
protected:
    static constexpr std::uint32_t k_Genius = 0x5A5A5A5Au;
    static constexpr std::uint32_t k_Seed = 0x12345678u;

    void SetUp() override
    {
        NetTest::SetUp();
        // The constant and the list have to be in place before Build, because the processors are
        // created and initialised there.
        NetSetting::s_PikeGeniusNumber = k_Genius;
        NetSetting::s_ProcessorTypelist = std::vector<ProcessorType>{ProcessorType::Of<NetParseProcessor>(),
                                                                    ProcessorType::Of<NetPikeEncryptionProcessor>()};
        socket = std::make_shared<RecordingSocket>(5);
        socket->Build();
        // The encryption step is last in the list and so sits next to the wire. The pointer only
        // borrows the processor; the socket's chain owns it.
        pike = dynamic_cast<NetPikeEncryptionProcessor*>(socket->ProcessorContainer().LastProcessor());
        ASSERT_NE(pike, nullptr);
    }

    // The last four of the eight bytes are k_Seed, highest byte first.
    static Bytes SeedPacket() { return {0xAA, 0xBB, 0xCC, 0xDD, 0x12, 0x34, 0x56, 0x78}; }

    /// Frames as the server sends them: encrypted with its own send keystream.
    Bytes ServerBytes(const Bytes& plain)
    {
        // The context is created once and then kept, so each call continues the keystream where
        // the last one ended. Results must therefore be received in the order they were made.
        if (!server)
        {
            server = std::make_unique<PKContext>();
            Pike(k_Genius).Init(k_Seed, *server);
        }
        Bytes out = plain;
        Pike::Encode(*server, out);
        return out;
    }

    void Receive(const Bytes& bytes)
    {
        socket->ProcessorContainer().Receive(MakeChunk(bytes));
        socket->ProcessorReceive();
    }

    std::shared_ptr<RecordingSocket> socket;
    NetPikeEncryptionProcessor* pike = nullptr;
    std::unique_ptr<PKContext> server;
};

TEST_F(PikeProcessorTest, SeedChunkPassesOnDecryptedAndOneConnectFollows)
{
    EXPECT_FALSE(socket->IsEncryptionCompleted());
    const Bytes frame = Frame(0x0102, Bytes(14, 0x33)); // 20 bytes
    Bytes first = SeedPacket();
    const Bytes encrypted = ServerBytes(frame);
    first.insert(first.end(), encrypted.begin(), encrypted.end());
    ASSERT_EQ(first.size(), 28u);

    // Watch the chunk as the parse step sees it.
    ProcessorBufferPtr chunk = MakeChunk(first);
    socket->ProcessorContainer().Receive(chunk);
    socket->ProcessorReceive();
    // The seed is skipped by moving Offset past its 8 bytes, and the 20 frame bytes are decrypted
    // in place in the same chunk, with no copy made.
    EXPECT_EQ(chunk->Offset, 8);
    EXPECT_EQ(chunk->Length, 20);
    EXPECT_EQ(Bytes(chunk->View().begin(), chunk->View().end()), frame);
    ASSERT_EQ(socket->messages.size(), 1u);
    EXPECT_EQ(socket->messages[0]->ProtocolID(), 0x0102);
    EXPECT_EQ(socket->givenBack.size(), 1u);

    // Completed in the same step, the notice before the message that followed the seed.
    EXPECT_TRUE(socket->IsEncryptionCompleted());
    EXPECT_EQ(socket->connects, 1);
    EXPECT_EQ(socket->connectsBeforeFirstMessage, 1);
    // Nothing waits in the callback queue: the connect notice was delivered directly during
    // ProcessorReceive.
    EXPECT_EQ(NetCallbackQueue::Instance().Count(), 0u);
    Receive(ServerBytes(Frame(0x0103, Bytes(2, 0x44))));
    EXPECT_EQ(socket->connects, 1);
    EXPECT_EQ(ErrorCount(), 0u);
}

TEST_F(PikeProcessorTest, SeedSplitOverChunksPassesEachOnEmpty)
{
    const Bytes seed = SeedPacket();
    // Five bytes include one byte of the seed value, so the step has to keep a partial seed
    // between chunks.
    Receive(Bytes(seed.begin(), seed.begin() + 5));
    EXPECT_FALSE(pike->IsSeedReceived());
    EXPECT_EQ(socket->givenBack.size(), 1u); // passed on empty, given back at once
    EXPECT_EQ(socket->givenBack[0]->Length, 0);
    Receive(Bytes(seed.begin() + 5, seed.end()));
    EXPECT_TRUE(pike->IsSeedReceived());
    EXPECT_EQ(socket->givenBack.size(), 2u);
    EXPECT_EQ(pike->ReceiveProcessState(), ProcessState::NotStarted);
    EXPECT_EQ(ErrorCount(), 0u); // no step left unfinished

    const Bytes frame = Frame(77, Bytes{1, 2, 3});
    Receive(ServerBytes(frame));
    ASSERT_EQ(socket->messages.size(), 1u);
    EXPECT_EQ(socket->messages[0]->ReadByteArray(), (Bytes{1, 2, 3}));
    // Runs anything still queued, so that a second connect notice would be counted here.
    NetCallbackQueue::Instance().Tick();
    EXPECT_EQ(socket->connects, 1);
}

TEST_F(PikeProcessorTest, SendsBeforeTheSeedAreHeldThenEncryptedInOrder)
{
    const Bytes a = Frame(10, Bytes(5, 1));
    const Bytes b = Frame(11, Bytes(3000, 2));
    socket->ProcessorContainer().Send(MakeChunk(a));
    socket->ProcessorContainer().Send(MakeChunk(b));
    socket->ProcessorSend();
    EXPECT_TRUE(socket->sent.empty());
    EXPECT_EQ(pike->HeldSendCount(), 2u);

    Receive(SeedPacket());
    // ProcessorSend was not called again: receiving the seed is what releases the held chunks, in
    // the order they were sent.
    ASSERT_EQ(socket->sent.size(), 2u);
    // The server decrypts the client's stream with its receive keystream from the same seed.
    auto serverReceive = std::make_unique<PKContext>();
    Pike(k_Genius).Init(k_Seed, *serverReceive);
    // The two packets are joined because the keystream runs on from one to the next; decrypting
    // each from the start would garble the second.
    Bytes wire = socket->sent[0];
    wire.insert(wire.end(), socket->sent[1].begin(), socket->sent[1].end());
    Pike::Encode(*serverReceive, wire);
    Bytes expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(wire, expected);

    const Bytes c = Frame(12, Bytes(4100, 3)); // crosses the 4096 block boundary of the send side
    socket->ProcessorContainer().Send(MakeChunk(c));
    socket->ProcessorSend();
    ASSERT_EQ(socket->sent.size(), 3u);
    Bytes third = socket->sent[2];
    Pike::Encode(*serverReceive, third);
    EXPECT_EQ(third, c);

    // The receive side is unaffected by how much was sent.
    const Bytes frame = Frame(13, Bytes{9});
    // These are the first bytes the server encrypts, so they start at keystream position 0. They
    // decode only if the client keeps a receive context apart from the one its sends have
    // advanced.
    Receive(ServerBytes(frame));
    ASSERT_EQ(socket->messages.size(), 1u);
    EXPECT_EQ(socket->messages[0]->ProtocolID(), 13);
}

TEST_F(PikeProcessorTest, HoldingTooMuchBeforeTheSeedEndsTheConnection)
{
    // The frame limit also caps the total size of the chunks held back: 60 + 40 = 100 is allowed,
    // 60 + 41 = 101 is not.
    NetSetting::s_MaxFrameLength = 100;
    struct Case
    {
        std::int32_t second; ///< the first chunk holds 60 bytes
        bool refused;
    };
    // Exactly the cap may be held; one byte more ends the connection.
    for (const Case c : {Case{40, false}, Case{41, true}, Case{60, true}})
    {
        SCOPED_TRACE(60 + c.second);
        // Otherwise an error logged by one case would still be found by the next.
        Log().Clear();
        auto s = std::make_shared<RecordingSocket>(6);
        s->Build();
        s->ProcessorContainer().Send(MakeChunk(Bytes(60, 1)));
        s->ProcessorContainer().Send(MakeChunk(Bytes(static_cast<std::size_t>(c.second), 2)));
        s->ProcessorSend();
        EXPECT_TRUE(s->sent.empty());
        if (c.refused)
        {
            EXPECT_EQ(s->closes, (std::vector<std::int32_t>{NetErrorCode::k_TcpDisconnect}));
            EXPECT_TRUE(ErrorContains("before the seed"));
            continue;
        }
        EXPECT_TRUE(s->closes.empty());
        EXPECT_FALSE(ErrorContains("before the seed"));
        // The held chunks leave once the seed is in.
        s->ProcessorContainer().Receive(MakeChunk(SeedPacket()));
        s->ProcessorReceive();
        ASSERT_EQ(s->sent.size(), 2u);
        // Encryption keeps the length, so the second chunk leaves with its 40 bytes.
        EXPECT_EQ(s->sent[1].size(), 40u);
    }
}

// The seed is still processed and encryption still completes on a closing socket; only the
// OnConnected call is left out.
TEST_F(PikeProcessorTest, ConnectNoticeDroppedWhenSocketIsClosing)
{
    socket->closing = true;
    Receive(SeedPacket());
    EXPECT_EQ(socket->connects, 0);
    EXPECT_TRUE(socket->IsEncryptionCompleted());
}

TEST_F(PikeProcessorTest, UnsetMixingConstantFailsTheChain)
{
    // SetUp has already built its own socket with the constant set, so only the new socket's Build
    // meets the missing value. Its error has to name the setting.
    NetSetting::s_PikeGeniusNumber.reset();
    auto s = std::make_shared<RecordingSocket>(8);
    try
    {
        s->Build();
        FAIL() << "expected NetError";
    }
    catch (const NetError& e)
    {
        EXPECT_NE(std::string(e.what()).find("s_PikeGeniusNumber"), std::string::npos);
    }
}

TEST_F(PikeProcessorTest, KeyMaterialIsNeverLogged)
{
    Receive(SeedPacket());
    Receive(ServerBytes(Frame(1, Bytes(100, 0))));
    NetCallbackQueue::Instance().Tick();
    for (const auto& entry : Log().Entries())
    {
        // The constant is searched for in hexadecimal here and in decimal below, after a seed and
        // an encrypted frame have gone through the chain.
        EXPECT_EQ(entry.text.find("5a5a5a5a"), std::string::npos) << entry.text;
        EXPECT_EQ(entry.text.find("1515870810"), std::string::npos) << entry.text;
    }
}

} // namespace
} // namespace Keldra::Net::Testing
