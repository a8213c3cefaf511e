/*
 * Drives a socket's processor chain with hand-made chunks and checks what comes out at both ends.
 * MakeSocket stores a processor list in NetSetting and builds a RecordingSocket from it, whose
 * callbacks fill the lists sent, givenBack and messages. A test hands chunks to the container with
 * Send or Receive, then calls ProcessorSend or ProcessorReceive to run them through the chain, and
 * looks at the lists after that. Small processors defined here stand in where a test needs a
 * visible order, several outputs, an unfinished step or a failing Init.
 */
#include "NetTestSupport.h"
#include "keldra/net/NetParseProcessor.h"
#include "keldra/net/NetPikeEncryptionProcessor.h"
#include "keldra/net/NetProtocal.h"
#include "support/Wait.h"

#include <limits>
#include <thread>

namespace Keldra::Net::Testing
{
namespace
{

using Bytes = std::vector<std::uint8_t>;

/// Appends its tag to every chunk's trace, so the order of processors is visible.
std::vector<std::string>* g_Trace = nullptr;

template <char Tag> class TagProcessor : public NetProcessor
{
public:
    void Send(const ProcessorBufferPtr& chunk) override
    {
        g_Trace->push_back(std::string("send ") + Tag);
        // The base class passes the chunk on to the next processor; without this call the trace
        // would end at the first tag.
        NetProcessor::Send(chunk);
    }
    void Receive(const ProcessorBufferPtr& chunk) override
    {
        g_Trace->push_back(std::string("recv ") + Tag);
        NetProcessor::Receive(chunk);
    }
    void Tick() override { g_Trace->push_back(std::string("tick ") + Tag); }
};

/// Turns each outgoing chunk into two packets (first half, second half), as a framing layer may.
class SplitProcessor : public NetProcessor
{
public:
    void Send(const ProcessorBufferPtr& chunk) override
    {
        const std::int32_t half = chunk->Length / 2;
        auto second = std::make_shared<ProcessorBuffer>();
        // The second half is copied while Length still covers the whole chunk; cutting Length
        // first would shrink View() and lose those bytes. Five bytes give half = 2, so two bytes
        // leave first and three follow.
        second->Data.assign(chunk->View().begin() + half, chunk->View().end());
        second->Length = chunk->Length - half;
        chunk->Length = half;
        EmitSend(chunk);
        EmitSend(second);
        // The base Send is not called here, so the step has to report its own completion;
        // otherwise the container logs it as unfinished, as it does for LazyProcessor.
        SetSendProcessState(ProcessState::ProcessCompleted);
    }
};

/// Forgets to complete its steps.
class LazyProcessor : public NetProcessor
{
public:
    void Send(const ProcessorBufferPtr&) override {}
};

// Makes Build fail while the chain is being set up: a processor refuses its configuration by
// throwing NetError from Init.
class ThrowingInitProcessor : public NetProcessor
{
public:
    void Init(NetSocket*, NetProcessorContainer*) override { throw NetError("init failed"); }
};

// Gives each test an empty trace and a mixing constant. The base SetUp saves NetSetting, so it has
// to run before anything is changed here, and the base TearDown restores it.
class NetProcessorTest : public NetTest
{
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        g_Trace = &trace;
        // The encryption processor's Init throws while this constant is unset, so a chain
        // containing it could not be built.
        NetSetting::s_PikeGeniusNumber = 0x01020304u;
    }
    void TearDown() override
    {
        // The vector dies with the fixture, so the global must not keep pointing at it.
        g_Trace = nullptr;
        NetTest::TearDown();
    }

    std::shared_ptr<RecordingSocket> MakeSocket(std::vector<ProcessorType> types)
    {
        // Build takes the processors from NetSetting, so the list has to be stored first.
        NetSetting::s_ProcessorTypelist = std::move(types);
        auto s = std::make_shared<RecordingSocket>(3);
        s->Build();
        return s;
    }
    std::shared_ptr<RecordingSocket> ParseSocket() { return MakeSocket({ProcessorType::Of<NetParseProcessor>()}); }

    std::vector<std::string> trace;
};

TEST_F(NetProcessorTest, SendRunsFirstToLastAndReceiveLastToFirst)
{
    auto s = MakeSocket({ProcessorType::Of<TagProcessor<'A'>>(), ProcessorType::Of<TagProcessor<'B'>>(),
                         ProcessorType::Of<TagProcessor<'C'>>()});
    s->ProcessorContainer().Send(MakeChunk(Bytes{1}));
    EXPECT_EQ(s->ProcessorContainer().ProcessorSend(), 1);
    s->ProcessorContainer().Receive(MakeChunk(Bytes{2}));
    s->ProcessorReceive();
    s->Tick();
    EXPECT_EQ(trace, (std::vector<std::string>{"send A", "send B", "send C", "recv C", "recv B", "recv A", "tick A",
                                               "tick B", "tick C"}));
    EXPECT_EQ(s->sent, (std::vector<Bytes>{{1}}));
    // Nothing consumed the received chunk: it is given back after the front of the chain.
    ASSERT_EQ(s->givenBack.size(), 1u);
    // The step state is back at NotStarted once the chunk is through, ready for the next one.
    EXPECT_EQ(s->ProcessorContainer().FirstProcessor()->SendProcessState(), ProcessState::NotStarted);
}

// Receive runs from last to first, so this order decrypts incoming bytes before they are parsed
// and encrypts outgoing frames as the last step.
TEST_F(NetProcessorTest, ParseThenPikeOrderWithRealProcessors)
{
    auto s = MakeSocket({ProcessorType::Of<NetParseProcessor>(), ProcessorType::Of<NetPikeEncryptionProcessor>()});
    NetProcessorContainer& c = s->ProcessorContainer();
    ASSERT_EQ(c.ProcessorCount(), 2u);
    EXPECT_NE(dynamic_cast<NetParseProcessor*>(c.FirstProcessor()), nullptr);
    EXPECT_NE(dynamic_cast<NetPikeEncryptionProcessor*>(c.LastProcessor()), nullptr);
    EXPECT_EQ(c.FirstProcessor()->NextProcessor(), c.LastProcessor());
    EXPECT_EQ(c.LastProcessor()->PreProcessor(), c.FirstProcessor());
    // RecordingSocket::Build sets this flag to true before it builds the chain, so false here
    // means that building a chain with the encryption processor cleared it.
    EXPECT_FALSE(s->IsEncryptionCompleted());
}

TEST_F(NetProcessorTest, ChunkingTable)
{
    const Bytes f1 = Frame(100, Bytes{1, 2, 3});
    // Parentheses matter: this is a body of ten bytes of value 9, while braces would list the two
    // values 10 and 9.
    const Bytes f2 = Frame(200, Bytes(10, 9));
    Bytes both = f1;
    both.insert(both.end(), f2.begin(), f2.end()); // 9 + 16 = 25 bytes

    struct Case
    {
        const char* name;
        std::vector<std::size_t> cuts; // chunk sizes
        std::vector<std::size_t> messagesAfterChunk;
        std::vector<std::size_t> givenBackAfterChunk;
    };
    // The expected counts follow from the frame edges at 9 and 25 and the second header's end at
    // 15. With cuts {9, 4, 6, 6} the first chunk is a whole frame. The second brings 4 of 6 header
    // bytes and is held; the third completes the header, which frees the second; the fourth
    // completes the body and frees the rest. With {12, 13} the first chunk yields a message but is
    // held for its 3 unread header bytes.
    const Case cases[] = {
        {"two frames in one chunk", {25}, {2}, {1}},
        {"header split", {3, 22}, {0, 2}, {0, 2}},
        {"second frame over three chunks", {9, 4, 6, 6}, {1, 1, 1, 2}, {1, 1, 2, 4}},
        {"byte by byte", std::vector<std::size_t>(25, 1), {}, {}},
        {"chunk ends mid-body", {12, 13}, {1, 2}, {0, 2}},
    };
    for (const Case& c : cases)
    {
        auto s = ParseSocket();
        std::size_t pos = 0;
        for (std::size_t i = 0; i < c.cuts.size(); ++i)
        {
            const Bytes part(both.begin() + static_cast<std::ptrdiff_t>(pos),
                             both.begin() + static_cast<std::ptrdiff_t>(pos + c.cuts[i]));
            pos += c.cuts[i];
            // The payload starts at offset 3 inside the buffer, so a parser that read from index 0
            // instead of Offset would fail here.
            s->ProcessorContainer().Receive(MakeChunk(part, 3));
            s->ProcessorReceive();
            // The byte-by-byte case leaves its per-chunk lists empty and is checked by its final
            // totals alone.
            if (!c.messagesAfterChunk.empty())
            {
                EXPECT_EQ(s->messages.size(), c.messagesAfterChunk[i]) << c.name << " chunk " << i;
                EXPECT_EQ(s->givenBack.size(), c.givenBackAfterChunk[i]) << c.name << " chunk " << i;
            }
        }
        ASSERT_EQ(s->messages.size(), 2u) << c.name;
        EXPECT_EQ(s->givenBack.size(), c.cuts.size()) << c.name;
        EXPECT_EQ(s->messages[0]->ProtocolID(), 100);
        EXPECT_EQ(s->messages[0]->SnapShotID(), -1);
        EXPECT_EQ(s->messages[0]->ReadByteArray(), (Bytes{1, 2, 3}));
        EXPECT_EQ(s->messages[1]->ProtocolID(), 200);
        EXPECT_EQ(s->messages[1]->SnapShotID(), -1);
        EXPECT_EQ(s->messages[1]->ReadByteArray(), Bytes(10, 9));
    }
}

TEST_F(NetProcessorTest, EachChunkIsGivenBackWhenItsLastByteIsCopied)
{
    auto s = ParseSocket();
    const Bytes f = Frame(5, Bytes(10, 1)); // 16 bytes
    // Chunks: [0,4) header part, [4,10) rest of header + 4 body bytes, [10,16) rest.
    const ProcessorBufferPtr a = MakeChunk(Bytes(f.begin(), f.begin() + 4));
    const ProcessorBufferPtr b = MakeChunk(Bytes(f.begin() + 4, f.begin() + 10));
    const ProcessorBufferPtr c = MakeChunk(Bytes(f.begin() + 10, f.end()));
    s->ProcessorContainer().Receive(a);
    s->ProcessorReceive();
    EXPECT_TRUE(s->givenBack.empty());
    s->ProcessorContainer().Receive(b);
    s->ProcessorReceive();
    // The header completes inside b: a is used up, b is still held.
    ASSERT_EQ(s->givenBack.size(), 1u);
    EXPECT_EQ(s->givenBack[0], a);
    s->ProcessorContainer().Receive(c);
    s->ProcessorReceive();
    // The body needs 10 bytes: the last 4 of b and all 6 of c. Both are used up by the same read,
    // and b must come back before c.
    ASSERT_EQ(s->givenBack.size(), 3u);
    EXPECT_EQ(s->givenBack[1], b);
    EXPECT_EQ(s->givenBack[2], c);
    EXPECT_EQ(s->messages.size(), 1u);
}

// A length field counts the 6 header bytes too, so 6 means an empty body. Smaller and negative
// values are handled the same way: the header is consumed, a message with no body is delivered,
// and parsing goes on at the next byte. The valid frame appended behind each header proves that
// the stream stays aligned and the connection stays open.
TEST_F(NetProcessorTest, LengthFieldEdgeCases)
{
    struct Case
    {
        const char* name;
        std::int32_t lengthField;
    };
    const Case cases[] = {
        {"exactly the header", 6},
        {"below the header", 3},
        {"zero", 0},
        {"negative", -1},
        {"INT32_MIN", std::numeric_limits<std::int32_t>::min()},
    };
    for (const Case& c : cases)
    {
        auto s = ParseSocket();
        const auto len = static_cast<std::uint32_t>(c.lengthField);
        // The length is big-endian on the wire. The unsigned copy keeps the bit pattern of
        // negative values, so -1 becomes FF FF FF FF.
        Bytes bytes{static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                    static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len), 0xFF, 0xFE};
        const Bytes next = Frame(7, Bytes{4});
        bytes.insert(bytes.end(), next.begin(), next.end());
        s->ProcessorContainer().Receive(MakeChunk(bytes));
        s->ProcessorReceive();
        ASSERT_EQ(s->messages.size(), 2u) << c.name;
        EXPECT_EQ(s->messages[0]->ProtocolID(), 0xFFFE) << c.name; // unsigned id
        EXPECT_EQ(s->messages[0]->BodyLength(), 0) << c.name;
        EXPECT_EQ(s->messages[1]->ProtocolID(), 7) << c.name;
        EXPECT_TRUE(s->closes.empty()) << c.name;
    }
}

TEST_F(NetProcessorTest, FrameAboveTheLimitEndsTheConnection)
{
    NetSetting::s_MaxFrameLength = 1000;
    auto s = ParseSocket();
    // The limit covers the whole frame: 994 body bytes plus the 6-byte header make 1000, which is
    // still accepted.
    const Bytes ok = Frame(1, Bytes(994, 0)); // exactly the limit
    s->ProcessorContainer().Receive(MakeChunk(ok));
    s->ProcessorReceive();
    EXPECT_EQ(s->messages.size(), 1u);
    EXPECT_TRUE(s->closes.empty());

    // The length field reads 0x7FFFFFFF, or 2147483647. It has to be refused from the header
    // alone, since the body behind it is only three bytes long.
    Bytes huge{0x7F, 0xFF, 0xFF, 0xFF, 0x00, 0x09, 1, 2, 3};
    s->ProcessorContainer().Receive(MakeChunk(huge));
    s->ProcessorReceive();
    EXPECT_EQ(s->closes, (std::vector<std::int32_t>{NetErrorCode::k_TcpDisconnect}));
    EXPECT_TRUE(ErrorContains("[NetParseProcessor](Receive)Frame length 2147483647 exceeds the limit 1000"));
    EXPECT_EQ(s->givenBack.size(), 2u); // nothing is held for the bad peer
    auto* parse = dynamic_cast<NetParseProcessor*>(s->ProcessorContainer().FirstProcessor());
    // The parser's receive state is reset too, so no part of the refused frame stays behind.
    EXPECT_EQ(parse->ReceiveLength(), 0);
    // Later chunks are given back unread.
    s->ProcessorContainer().Receive(MakeChunk(Frame(2, Bytes{1})));
    s->ProcessorReceive();
    EXPECT_EQ(s->messages.size(), 1u);
    EXPECT_EQ(s->givenBack.size(), 3u);
}

// A chunk without bytes never reaches the point where its last byte is copied, so it needs its own
// path back to the owner.
TEST_F(NetProcessorTest, EmptyChunkIsGivenBackAtOnce)
{
    auto s = ParseSocket();
    auto empty = MakeChunk(Bytes{});
    s->ProcessorContainer().Receive(empty);
    s->ProcessorReceive();
    ASSERT_EQ(s->givenBack.size(), 1u);
    EXPECT_EQ(s->givenBack[0], empty);
    EXPECT_TRUE(s->messages.empty());
}

// A list that was never created and a created but empty one must act alike: Build logs an error
// but does not throw, sends go out unchanged, and received chunks return to their owner instead of
// piling up in the queue.
TEST_F(NetProcessorTest, EmptyChainLogsAndGivesReceivedChunksBack)
{
    for (bool created : {false, true})
    {
        // Both rounds expect the same error text, so the first round's entry must not satisfy the
        // second.
        Log().Clear();
        if (created)
        {
            NetSetting::s_ProcessorTypelist = std::vector<ProcessorType>{};
        }
        else
        {
            NetSetting::s_ProcessorTypelist.reset();
        }
        auto s = std::make_shared<RecordingSocket>(1);
        s->Build();
        EXPECT_TRUE(ErrorContains("[NetProcessorManager](Init)Init Processor Failed! We need at least one Processor"));
        for (int i = 0; i < 3; ++i)
        {
            s->ProcessorContainer().Receive(MakeChunk(Bytes{1, 2}));
        }
        s->ProcessorContainer().Send(MakeChunk(Bytes{5}));
        s->ProcessorReceive();
        s->ProcessorSend();
        EXPECT_EQ(s->givenBack.size(), 3u);
        EXPECT_EQ(s->sent, (std::vector<Bytes>{{5}}));
        EXPECT_EQ(s->ProcessorContainer().ReceiveQueueCount(), 0u);
    }
}

// The setting is an optional. Adding to an absent list logs an error and does not create one;
// after emplace() the same call appends.
TEST_F(NetProcessorTest, AddProcessorNeedsACreatedList)
{
    NetSetting::s_ProcessorTypelist.reset();
    NetSetting::AddProcessor(ProcessorType::Of<NetParseProcessor>());
    EXPECT_TRUE(ErrorContains("[NetSetting](AddProcessor) ProcessorClassTypeList Is Null!"));
    EXPECT_FALSE(NetSetting::s_ProcessorTypelist.has_value());
    NetSetting::s_ProcessorTypelist.emplace();
    NetSetting::AddProcessor(ProcessorType::Of<NetParseProcessor>());
    EXPECT_EQ(NetSetting::s_ProcessorTypelist->size(), 1u);
}

TEST_F(NetProcessorTest, OneChunkMayBecomeSeveralPackets)
{
    auto s = MakeSocket({ProcessorType::Of<TagProcessor<'A'>>(), ProcessorType::Of<SplitProcessor>(),
                         ProcessorType::Of<TagProcessor<'Z'>>()});
    s->ProcessorContainer().Send(MakeChunk(Bytes{1, 2, 3, 4, 5}));
    s->ProcessorSend();
    EXPECT_EQ(s->sent, (std::vector<Bytes>{{1, 2}, {3, 4, 5}}));
    // A sits before the split and sees one chunk; Z sits behind it and sees each half as a chunk
    // of its own.
    EXPECT_EQ(trace, (std::vector<std::string>{"send A", "send Z", "send Z"}));
}

TEST_F(NetProcessorTest, UnfinishedStepIsLoggedNotAwaited)
{
    auto s = MakeSocket({ProcessorType::Of<LazyProcessor>()});
    s->ProcessorContainer().Send(MakeChunk(Bytes{1}));
    s->ProcessorSend(); // returns: the network thread never waits on a step
    EXPECT_TRUE(ErrorContains("did not complete its step"));
    // A chunk that a step neither emits nor completes is dropped, and the state is reset so that
    // the next chunk can start.
    EXPECT_TRUE(s->sent.empty());
    EXPECT_EQ(s->ProcessorContainer().FirstProcessor()->SendProcessState(), ProcessState::NotStarted);
}

// An exception from a processor's Init must reach the caller of Build, so that a half-built chain
// is not taken for a working one.
TEST_F(NetProcessorTest, ProcessorInitErrorsPropagate)
{
    NetSetting::s_ProcessorTypelist =
        std::vector<ProcessorType>{ProcessorType::Of<NetParseProcessor>(), ProcessorType::Of<ThrowingInitProcessor>()};
    auto s = std::make_shared<RecordingSocket>(1);
    EXPECT_THROW(s->Build(), NetError);
}

TEST_F(NetProcessorTest, ReceiveQueueKeepsArrivalOrderAcrossProducerThreads)
{
    auto s = ParseSocket();
    // Producers hand chunks over one after another (as successive completions do, each on
    // whichever thread runs it); a shared sequence number fixes the arrival order.
    constexpr int k_Chunks = 4000;
    std::atomic<int> next{0};
    std::mutex handOver;
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
    {
        producers.emplace_back([&] {
            while (true)
            {
                // One lock covers reading the number, handing the chunk over and storing the next
                // number. If the hand-over were outside it, a thread holding number 5 could queue
                // its chunk before the thread holding 4, and the order check would fail for no
                // reason in the queue.
                std::lock_guard lock(handOver);
                const int i = next.load();
                if (i == k_Chunks)
                {
                    return;
                }
                Bytes body(4);
                // The number is stored high byte first: 300 becomes 1, 44. Two bytes are enough
                // for values up to 3999.
                body[0] = static_cast<std::uint8_t>(i >> 8);
                body[1] = static_cast<std::uint8_t>(i);
                s->ProcessorContainer().Receive(MakeChunk(Frame(9, body)));
                next.store(i + 1);
            }
        });
    }
    // Both lambdas run on the consumer thread, so messages is read and filled there without a
    // lock. The main thread looks at it only after consumer.join(). If the wait runs out, the
    // consumer still ends and the count check below reports the shortfall.
    const auto all = [&] { return s->messages.size() >= static_cast<std::size_t>(k_Chunks); };
    const auto drain = [&]
    {
        s->ProcessorReceive();
        std::this_thread::yield();
    };
    std::thread consumer([&] { Keldra::Testing::WaitUntil(all, drain); });
    for (auto& p : producers)
    {
        p.join();
    }
    consumer.join();
    ASSERT_EQ(s->messages.size(), static_cast<std::size_t>(k_Chunks)) << "messages parsed from the chunks";
    for (int i = 0; i < k_Chunks; ++i)
    {
        auto& m = s->messages[static_cast<std::size_t>(i)];
        ASSERT_EQ((m->ReadUByte() << 8) | m->ReadUByte(), i & 0xFFFF);
    }
}

} // namespace
} // namespace Keldra::Net::Testing
