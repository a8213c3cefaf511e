// TCPSocket on an in-memory stream pair, stepped by the test: chunking, the seed handshake and
// the close paths, with exact results (nothing runs between the steps).

#include "StreamPairSupport.h"
#include "TcpTestSupport.h"

#include <cerrno>

namespace Keldra::Net::Testing
{
namespace
{

using Bytes = StreamPair::Bytes;

/// Records the length of every outgoing chunk it sees, then hands it on.
class ChunkRecordingProcessor : public NetProcessor
{
public:
    static inline std::vector<std::int32_t> s_Lengths; // the test thread runs the chain
    void Send(const ProcessorBufferPtr& chunk) override
    {
        s_Lengths.push_back(chunk->Length);
        NetProcessor::Send(chunk);
    }
};

class TcpStreamTest : public NetTest
{
protected:
    void UseChunkRecordingChain()
    {
        NetSetting::s_ProcessorTypelist = std::vector<ProcessorType>{
            ProcessorType::Of<NetParseProcessor>(), ProcessorType::Of<ChunkRecordingProcessor>()};
        ChunkRecordingProcessor::s_Lengths.clear();
    }

    /// The protocol ids of the events, connect notices included.
    static std::vector<std::int32_t> Order(const std::vector<Event>& events)
    {
        std::vector<std::int32_t> order;
        for (const Event& e : events)
        {
            order.push_back(e.protocolID);
        }
        return order;
    }
};

TEST_F(TcpStreamTest, OutgoingFramesAreCutInto1024ByteChunks)
{
    UseChunkRecordingChain();
    StreamPair pair;
    struct Case
    {
        std::int32_t length;
        std::vector<std::int32_t> chunks;
    };
    const std::vector<Case> cases = {{2500, {1024, 1024, 452}}, {2048, {1024, 1024}}, {0, {0}}, {1, {1}}};
    std::size_t written = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.length);
        ChunkRecordingProcessor::s_Lengths.clear();
        const Bytes bytes(static_cast<std::size_t>(c.length), 0x5a);
        ASSERT_TRUE(pair.Send(bytes));
        pair.Step();
        EXPECT_EQ(ChunkRecordingProcessor::s_Lengths, c.chunks) << "no extra chunk follows";
        written += bytes.size();
        EXPECT_EQ(pair.PeerReceived().size(), written);
        EXPECT_EQ(pair.Socket().PendingWriteCount(), 0U);
    }
}

/// Frames sent while the newest chunk still waits for the chain join it; a frame that does not
/// fit starts a new chunk.
TEST_F(TcpStreamTest, SmallFramesQueuedTogetherShareAChunk)
{
    UseChunkRecordingChain();
    StreamPair pair;
    const Bytes small(100, 0x11);
    const Bytes large(900, 0x22);
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_TRUE(pair.Send(small));
    }
    ASSERT_TRUE(pair.Send(large));
    pair.Step();
    EXPECT_EQ(ChunkRecordingProcessor::s_Lengths, (std::vector<std::int32_t>{300, 900}));
    EXPECT_EQ(pair.PeerReceived().size(), 1200U);
}

TEST_F(TcpStreamTest, DataSentBeforeTheSeedLeavesEncryptedAfterIt)
{
    UseChain(true);
    StreamPair pair;
    pair.Step();
    EXPECT_FALSE(pair.Socket().IsEncryptionCompleted());
    const Bytes first = Frame(21, std::vector<std::uint8_t>{9, 8, 7});
    const Bytes second = Frame(22, Bytes(3000, 6));
    ASSERT_TRUE(pair.Send(first));
    ASSERT_TRUE(pair.Send(second));
    pair.Step();
    EXPECT_TRUE(pair.PeerReceived().empty()) << "nothing leaves before the seed";

    pair.PeerSendSeed(k_TestPikeKey, 0x01020304);
    pair.Step();
    EXPECT_TRUE(pair.Socket().IsEncryptionCompleted());
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(pair.PeerReceived(), both) << "the held frames leave encrypted once the seed is in";

    pair.PeerWrite(both); // the server's echo
    pair.Step();
    const std::vector<Event> events = pair.Notices().Events();
    // The early connect notice, then the one after the seed, then the echoes.
    EXPECT_EQ(Order(events),
              (std::vector<std::int32_t>{NetProtocal::k_PT_CONNECT, NetProtocal::k_PT_CONNECT, 21, 22}));
    ASSERT_EQ(events.size(), 4U);
    EXPECT_EQ(events[2].body, (Bytes{9, 8, 7}));
    EXPECT_EQ(events[3].body, Bytes(3000, 6));
}

/// How the stream ends, and what the game sees: messages that came before the end, then one
/// disconnect notice with the end's code, then nothing.
TEST_F(TcpStreamTest, EndsOfTheStream)
{
    struct Case
    {
        const char* name;
        bool pike;
        std::function<void(StreamPair&)> end;
        std::vector<std::int32_t> order;
        std::int32_t code;
    };
    const Bytes frames = []
    {
        Bytes out = Frame(11, std::vector<std::uint8_t>{1});
        const Bytes second = Frame(12, std::vector<std::uint8_t>{2, 2});
        out.insert(out.end(), second.begin(), second.end());
        return out;
    }();
    const std::vector<Case> cases = {
        {"FIN after two frames: both delivered, then 203",
         true,
         [&](StreamPair& p)
         {
             p.PeerWrite(frames);
             p.PeerClose();
         },
         {11, 12, NetProtocal::k_PT_DISCONNECT},
         NetErrorCode::k_TcpReceiveZeroBytes},
        {"reset after two frames: both delivered, then the socket error",
         true,
         [&](StreamPair& p)
         {
             p.PeerWrite(frames);
             p.PeerReset();
         },
         {11, 12, NetProtocal::k_PT_DISCONNECT},
         ECONNRESET},
        {"frame length above the cap: 202, the frame is not delivered",
         true,
         [](StreamPair& p)
         {
             NetSetting::s_MaxFrameLength = 64 * 1024;
             const std::uint32_t length = 64 * 1024 + 1 + 6;
             p.PeerWrite(
                 Bytes{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                       static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0, 5});
         },
         {NetProtocal::k_PT_DISCONNECT},
         NetErrorCode::k_TcpDisconnect},
        {"the game closes: one 0 notice, however often",
         false,
         [](StreamPair& p)
         {
             p.Socket().Close(NetErrorCode::k_Default);
             p.Socket().Close(NetErrorCode::k_Default);
             p.Socket().CloseSocketAsync();
         },
         {NetProtocal::k_PT_DISCONNECT},
         NetErrorCode::k_Default},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        UseChain(c.pike);
        StreamPair pair;
        if (c.pike)
        {
            pair.PeerSendSeed(k_TestPikeKey, 77);
        }
        pair.Step();
        pair.Notices().Clear(); // the connect notices
        c.end(pair);
        pair.Step();
        const std::vector<Event> events = pair.Notices().Events();
        EXPECT_EQ(Order(events), c.order);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().ErrorCode(), c.code);
        EXPECT_TRUE(pair.Socket().IsClosing());
        pair.Step();
        EXPECT_EQ(pair.Notices().Events().size(), events.size()) << "nothing after the disconnect notice";
    }
}

/// Fail-after-n: the peer takes one frame and then no more; the next write fails and ends the
/// connection with 202 after what had arrived.
TEST_F(TcpStreamTest, AWriteThatFailsEndsTheConnectionWith202)
{
    UseChain(false);
    StreamPair pair;
    const Bytes first = Frame(7, std::vector<std::uint8_t>{1, 2, 3});
    pair.FailAfter(first.size());
    ASSERT_TRUE(pair.Send(first));
    pair.Step();
    EXPECT_EQ(pair.PeerReceived(), first);
    pair.PeerWrite(Frame(8, std::vector<std::uint8_t>{4}));
    ASSERT_TRUE(pair.Send(Frame(9, std::vector<std::uint8_t>{5})));
    pair.Step();
    const std::vector<Event> events = pair.Notices().Events();
    ASSERT_EQ(Order(events),
              (std::vector<std::int32_t>{NetProtocal::k_PT_CONNECT, 8, NetProtocal::k_PT_DISCONNECT}));
    EXPECT_EQ(events.back().ErrorCode(), NetErrorCode::k_TcpDisconnect);
    EXPECT_FALSE(pair.Send(Frame(10, std::vector<std::uint8_t>{6}))) << "a closed socket takes nothing";
}

} // namespace
} // namespace Keldra::Net::Testing
