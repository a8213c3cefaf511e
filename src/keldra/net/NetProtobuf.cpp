/*
 * Encodes protobuf messages into a MemoryStream or a NetBuffer, decodes them back, and keeps the
 * set of message types barred from pooled decoding. Reads from a NetBuffer end in the
 * range-checked Deserialize, which reports failure by throwing, whereas WriteProtobuf logs an
 * error and returns. The set is shared by all threads under one reader/writer lock.
 */
#include "keldra/net/NetProtobuf.h"

#include "keldra/core/Logger.h"
#include "keldra/net/MemoryStream.h"

#include <fmt/format.h>

#include <limits>
#include <shared_mutex>
#include <unordered_set>

namespace Keldra::Net
{

std::atomic<bool> FastDeserializeRegistry::s_EnableFastDeserialize{true};

namespace
{
struct DisabledSet
{
    std::shared_mutex mutex;
    std::unordered_set<std::type_index> types;
};

DisabledSet& Disabled()
{
    static DisabledSet s_Set;
    return s_Set;
}

// One stream per thread, so encoding needs no lock. The next Serialize without a stream argument
// on the same thread overwrites the bytes an earlier call returned.
MemoryStream& ThreadStream()
{
    thread_local MemoryStream s_TempStream;
    return s_TempStream;
}
} // namespace

void FastDeserializeRegistry::Disable(const std::type_info& type)
{
    DisabledSet& set = Disabled();
    std::unique_lock lock(set.mutex);
    set.types.insert(std::type_index(type));
}

void FastDeserializeRegistry::Enable(const std::type_info& type)
{
    DisabledSet& set = Disabled();
    std::unique_lock lock(set.mutex);
    set.types.erase(std::type_index(type));
}

void FastDeserializeRegistry::ClearAll()
{
    DisabledSet& set = Disabled();
    std::unique_lock lock(set.mutex);
    set.types.clear();
}

bool FastDeserializeRegistry::TryUseFastDeserialize(const std::type_info& type)
{
    if (!s_EnableFastDeserialize.load(std::memory_order_relaxed))
    {
        return false;
    }
    DisabledSet& set = Disabled();
    std::shared_lock lock(set.mutex);
    // The set holds exclusions, so a type never passed to Disable is allowed.
    return set.types.find(std::type_index(type)) == set.types.end();
}

MemoryStream& NetUtility::Serialize(const google::protobuf::MessageLite& message)
{
    return Serialize(message, ThreadStream());
}

MemoryStream& NetUtility::Serialize(const google::protobuf::MessageLite& message, MemoryStream& stream)
{
    stream.Clear();
    const std::size_t size = message.ByteSizeLong();
    // ByteSizeLong also caches the nested sizes that the serializer reuses, so the message must
    // not change between the two calls.
    std::uint8_t* out = stream.Append(size);
    message.SerializeWithCachedSizesToArray(out);
    stream.Rewind();
    return stream;
}

void NetUtility::Deserialize(google::protobuf::MessageLite& message, const std::uint8_t* buffer, std::int32_t offset,
                             std::int32_t count)
{
    // A null buffer is accepted only with a count of 0, which parses as an empty message.
    if (count < 0 || offset < 0 || (buffer == nullptr && count > 0))
    {
        throw NetProtobufError(fmt::format("[NetUtility](Deserialize)Invalid range, offset: {} count: {}", offset, count));
    }
    if (!message.ParseFromArray(buffer == nullptr ? nullptr : buffer + offset, count))
    {
        throw NetProtobufError(
            fmt::format("[NetUtility](Deserialize)Failed to decode {}, count: {}", message.GetTypeName(), count));
    }
}

void NetBuffer::WriteProtobuf(const google::protobuf::MessageLite* message)
{
    if (message == nullptr)
    {
        return;
    }
    const std::size_t size = message->ByteSizeLong();
    if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) ||
        !CheckAndAllocateMore(static_cast<std::int64_t>(size)))
    {
        Core::AOT::Logger::LogError(fmt::format("[NetBuffer](WriteProtobuf)Message too large: {} bytes", size));
        return;
    }
    // m_WriteIndex is the last written byte: at 41, a 10-byte message fills 42 to 51 and the index
    // becomes 51.
    message->SerializeWithCachedSizesToArray(m_Buffer.get() + m_WriteIndex + 1);
    m_WriteIndex += static_cast<std::int32_t>(size);
}

void NetBuffer::ReadProtobuf(google::protobuf::MessageLite& message)
{
    NetUtility::Deserialize(message, m_Buffer.get(), BodyReadStartIndex(), BodyLength());
    // Reached only when decoding succeeded; a throw leaves the read index where it was.
    m_ReadIndex = m_WriteIndex;
}

} // namespace Keldra::Net
