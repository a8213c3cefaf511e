/*
 * Checks how protobuf messages travel through NetBuffer and NetUtility: written straight into a
 * frame or through a serialization stream, then read back by value or into a pooled instance.
 * Expected bytes come from protobuf's own SerializeAsString. The pool and the fast-deserialize
 * registry are shared by the whole process, so the fixture resets the registry after each test.
 */
#include "NetTestSupport.h"

#include "TestMessages.pb.h"
#include "keldra/net/MemoryStream.h"
#include "keldra/net/NetProtobuf.h"

#include <thread>

namespace Keldra::Net::Testing
{
namespace
{

using keldra::test::Chat;
using keldra::test::PlayerMove;

// Fills scalar, text and repeated fields, so that data left over in a reused instance would show
// up.
PlayerMove SampleMove()
{
    PlayerMove m;
    m.set_player_id(42);
    m.set_x(1.5f);
    m.set_y(-7.25f);
    m.set_name("旅人");
    for (int i = 0; i < 20; ++i)
    {
        m.add_path(i * 1000);
    }
    return m;
}

class NetProtobufTest : public NetTest
{
protected:
    void TearDown() override
    {
        // Tests switch types and the global flag off; leaving that in place would change which
        // path later tests decode through.
        FastDeserializeRegistry::ClearAll();
        FastDeserializeRegistry::s_EnableFastDeserialize = true;
        NetTest::TearDown();
    }
};

TEST_F(NetProtobufTest, WriteProtobufMatchesSerializerBytesAndRoundTrips)
{
    const PlayerMove move = SampleMove();
    NetBuffer b;
    b.FlushBeforeSend(300);
    b.WriteInt(7);
    b.WriteProtobuf(move);
    const std::string expected = move.SerializeAsString();
    // Skips the 6-byte header and the 4 bytes of WriteInt; what remains must be the message alone,
    // with no length prefix.
    const auto body = b.Frame().subspan(6 + 4);
    EXPECT_EQ(std::string(body.begin(), body.end()), expected);

    // The stream path gives the same bytes.
    NetBuffer viaStream;
    viaStream.WriteStream(NetUtility::Serialize(move));
    EXPECT_EQ(std::string(viaStream.UnreadBody().begin(), viaStream.UnreadBody().end()), expected);

    // The int has to be read first: the message carries no length of its own, so ReadProtobuf
    // takes the whole rest of the body.
    EXPECT_EQ(b.ReadInt(), 7);
    const PlayerMove back = b.ReadProtobuf<PlayerMove>();
    EXPECT_EQ(back.SerializeAsString(), expected);
    EXPECT_EQ(b.BodyLength(), 0);

    // A null message writes nothing and is not an error.
    b.WriteProtobuf(nullptr);
    EXPECT_EQ(b.BodyLength(), 0);
}

TEST_F(NetProtobufTest, DecodeFailureRaisesAndKeepsReadIndex)
{
    NetBuffer b;
    // 0x0A is the tag of field 1 with a length, and FF 01 is the varint 127 + (1 << 7) = 255, but
    // no bytes follow.
    b.WriteByteArray(std::vector<std::uint8_t>{0x0A, 0xFF, 0x01}); // field 1 LEN with a length past the end
    const std::int32_t before = b.ReadIndex();
    EXPECT_THROW(b.ReadProtobuf<Chat>(), NetProtobufError);
    // The index stays put on failure, so the pooled read below starts from the same broken bytes.
    EXPECT_EQ(b.ReadIndex(), before);
    EXPECT_THROW(b.ReadProtobufPooled<Chat>(), NetProtobufError);
    EXPECT_EQ(b.ReadIndex(), before);
    EXPECT_EQ(MessagePool<Chat>::Instance().Count() > 0, true); // the failed instance went back
}

TEST_F(NetProtobufTest, PooledDecodingReusesInstances)
{
    const PlayerMove move = SampleMove();
    const std::string bytes = move.SerializeAsString();
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());

    PlayerMove* first = nullptr;
    {
        // The inner scope matters: leaving it returns the instance to the pool before the next
        // decode asks for one.
        PooledMessage<PlayerMove> a = NetUtility::Deserialize<PlayerMove>(data, 0, static_cast<std::int32_t>(bytes.size()));
        ASSERT_TRUE(a.IsPooled());
        EXPECT_EQ(a->name(), "旅人");
        first = a.get();
    }
    PlayerMove other;
    // Only the id is set, so a path or name in the decoded result could come only from the earlier
    // message.
    other.set_player_id(1);
    const std::string small = other.SerializeAsString();
    PooledMessage<PlayerMove> b = NetUtility::Deserialize<PlayerMove>(
        reinterpret_cast<const std::uint8_t*>(small.data()), 0, static_cast<std::int32_t>(small.size()));
    EXPECT_EQ(b.get(), first); // the same instance, cleared before it was filled again
    EXPECT_EQ(b->player_id(), 1);
    EXPECT_EQ(b->path_size(), 0);
    EXPECT_EQ(b->name(), "");

    FastDeserializeRegistry::Disable<PlayerMove>();
    // With the type disabled, decoding still works but yields an instance that does not belong to
    // the pool.
    PooledMessage<PlayerMove> c = NetUtility::Deserialize<PlayerMove>(data, 0, static_cast<std::int32_t>(bytes.size()));
    EXPECT_FALSE(c.IsPooled());
    EXPECT_EQ(c->player_id(), 42);
    FastDeserializeRegistry::Enable<PlayerMove>();
    EXPECT_TRUE(FastDeserializeRegistry::TryUseFastDeserialize<PlayerMove>());
    // The global switch wins over the type's own setting, which was enabled just above.
    FastDeserializeRegistry::s_EnableFastDeserialize = false;
    EXPECT_FALSE(FastDeserializeRegistry::TryUseFastDeserialize<PlayerMove>());
}

TEST_F(NetProtobufTest, ReadProtobufPooledConsumesBody)
{
    Chat chat;
    chat.set_channel(-3);
    chat.set_text("hi");
    NetBuffer b;
    b.WriteProtobuf(chat);
    PooledMessage<Chat> back = b.ReadProtobufPooled<Chat>();
    EXPECT_EQ(back->channel(), -3);
    EXPECT_EQ(back->text(), "hi");
    EXPECT_EQ(b.BodyLength(), 0);
}

TEST_F(NetProtobufTest, SerializationStreamIsPerThread)
{
    Chat a;
    a.set_text(std::string(100, 'a'));
    MemoryStream& mine = NetUtility::Serialize(a);
    const std::string expected = a.SerializeAsString();
    // The thread is joined before the check, so its Serialize call has finished. With one shared
    // stream, its shorter text would have replaced the bytes behind mine.
    std::thread([] {
        Chat b;
        b.set_text("other thread");
        NetUtility::Serialize(b);
    }).join();
    EXPECT_EQ(std::string(mine.Bytes().begin(), mine.Bytes().end()), expected);
    const Chat back = NetUtility::Deserialize<Chat>(mine);
    EXPECT_EQ(back.text(), a.text());
}

} // namespace
} // namespace Keldra::Net::Testing
