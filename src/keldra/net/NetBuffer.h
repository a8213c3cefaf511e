#pragma once
/// @file NetBuffer.h
/// @brief One network message: header area plus body, typed writers and readers, and the
/// process-wide buffer pool.
///
/// Integers are big-endian, floating-point values little-endian. `m_ReadIndex` and
/// `m_WriteIndex` are positions of the last consumed and the last written byte.
///
/// Threads: a buffer is used by one thread at a time. `Pop` and `Push` may be called from any
/// thread; each thread keeps up to 32 pooled buffers of its own and trades them with the shared
/// pool 16 at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace google::protobuf
{
class MessageLite;
}

namespace Keldra::Net
{

class MemoryStream;
template <class T> class PooledMessage;

class NetBuffer
{
public:
    static constexpr std::int32_t k_DefaultSize = 2048;

    /// Ids −1, capacity 2048, indices at the end of the header area.
    NetBuffer();
    NetBuffer(const NetBuffer&) = delete;
    NetBuffer& operator=(const NetBuffer&) = delete;

    // Pool

    /// A buffer from the pool, or a new one; `Reset()` applied. Keeps its previous ids.
    static std::unique_ptr<NetBuffer> Pop();
    /// Returns a buffer to the pool; null is ignored; dropped when the shared pool plus the
    /// calling thread's cache hold `NetSetting::s_NetBufferPoolMaxCount`.
    static void Push(std::unique_ptr<NetBuffer> buffer);
    /// Buffers in the shared pool and the calling thread's cache.
    static std::int32_t PoolCount();
    /// Empties the shared pool and the calling thread's cache (tests).
    static void ClearPool();

    // Framing

    void Reset() noexcept;
    void FlushBeforeSend(std::int32_t protocolID) noexcept
    {
        Reset();
        m_ProtocolID = protocolID;
    }
    void SetProtocolID(std::int32_t protocolID, std::int32_t subProtocolID) noexcept
    {
        m_ProtocolID = protocolID;
        m_SnapShotID = subProtocolID;
    }
    /// Writes the header into bytes 0 .. header length − 1. The body length in the header is
    /// every byte written after the header area, whether or not some were read.
    void PackMessage() noexcept;

    std::int32_t ProtocolID() const noexcept { return m_ProtocolID; }
    std::int32_t SnapShotID() const noexcept { return m_SnapShotID; }
    std::int32_t Length() const noexcept { return m_WriteIndex + 1; }
    std::int32_t BodyLength() const noexcept { return m_WriteIndex - m_ReadIndex; }
    std::int32_t BodyReadStartIndex() const noexcept { return m_ReadIndex + 1; }
    std::int32_t BodyWriteStartIndex() const noexcept { return m_WriteIndex + 1; }
    std::int32_t ReadIndex() const noexcept { return m_ReadIndex; }
    std::int32_t WriteIndex() const noexcept { return m_WriteIndex; }
    std::int32_t Capacity() const noexcept { return m_Capacity; }
    std::uint8_t* MessageBuffer() noexcept { return m_Buffer.get(); }
    const std::uint8_t* MessageBuffer() const noexcept { return m_Buffer.get(); }
    /// The whole storage (capacity bytes).
    std::span<std::uint8_t> GetBuffer() noexcept { return {m_Buffer.get(), static_cast<std::size_t>(m_Capacity)}; }
    /// The frame to transmit: bytes 0 .. Length − 1.
    std::span<const std::uint8_t> Frame() const noexcept
    {
        return {m_Buffer.get(), static_cast<std::size_t>(Length())};
    }
    /// The unread body bytes.
    std::span<const std::uint8_t> UnreadBody() const noexcept
    {
        return {m_Buffer.get() + BodyReadStartIndex(), static_cast<std::size_t>(BodyLength())};
    }

    /// Ensures room for `count` more bytes, growing in 2048-byte steps. False (with an error
    /// logged) when the capacity would pass the 32-bit range.
    bool CheckAndAllocateMore(std::int64_t count);

    // Writers

    void WriteUByte(std::uint8_t value);
    void WriteByte(std::int8_t value);
    void WriteBool(bool value);
    /// The low 8 bits of the code unit.
    void WriteChar(char16_t value);
    void WriteShort(std::int16_t value);
    void WriteUShort(std::uint16_t value);
    void WriteInt(std::int32_t value);
    void WriteUInt(std::uint32_t value);
    void WriteInt64(std::int64_t value);
    void WriteUInt64(std::uint64_t value);
    void WriteFloat(float value);
    void WriteDouble(double value);
    /// u16 byte count + UTF-8 bytes. A text over 65535 bytes is refused: error logged, nothing
    /// written, false returned.
    bool WriteString(std::string_view utf8);
    /// u16 count of UTF-16 code units + the units, each little-endian. Refuses more than 65535 units.
    bool WriteStringQuick(std::u16string_view text);
    /// int32 length + bytes; an empty span writes only the length 0.
    void WriteBytes(std::span<const std::uint8_t> bytes);
    void WriteBytes(const std::vector<std::uint8_t>& bytes) { WriteBytes(std::span<const std::uint8_t>(bytes)); }
    void WriteBytes(const std::optional<std::vector<std::uint8_t>>& bytes);
    /// Raw bytes without length.
    void WriteByteArray(std::span<const std::uint8_t> bytes);
    void WriteByteArray(const std::uint8_t* bytes, std::int32_t offset, std::int32_t count);
    void QuickWriteByteArray(const void* pointer, std::int32_t length);
    /// Every byte of the stream (from its start), raw.
    void WriteStream(const MemoryStream& stream);
    /// Protocol Buffers encoding of the message, without length prefix; nothing for null.
    void WriteProtobuf(const google::protobuf::MessageLite* message);
    void WriteProtobuf(const google::protobuf::MessageLite& message) { WriteProtobuf(&message); }
    void WritePosAngle(float x, float y, float z, float angle);
    void WriteIntDegree(std::int32_t degree);

    // Readers: on too few bytes they log, return 0 / false / "" and leave the read index alone.

    std::uint8_t ReadUByte();
    std::int8_t ReadByte();
    bool ReadBool();
    char16_t ReadChar();
    std::int16_t ReadShort();
    std::uint16_t ReadUShort();
    std::int32_t ReadInt();
    std::uint32_t ReadUInt();
    std::int64_t ReadInt64();
    std::uint64_t ReadUInt64();
    float ReadFloat();
    double ReadDouble();
    /// Invalid UTF-8 sequences come back as U+FFFD.
    std::string ReadString();
    std::u16string ReadStringQuick();
    /// Absent for a length of 0, a negative one, or one beyond the rest (the length is consumed).
    std::optional<std::vector<std::uint8_t>> ReadBytes();
    /// Every unread byte.
    std::vector<std::uint8_t> ReadByteArray();
    void ReadPosAngle(float& x, float& y, float& z, float& angle);
    std::int32_t ReadIntDegree();

    /// Decodes the rest of the body into `message` and consumes it. Throws `NetProtobufError`
    /// when the bytes do not decode (the read index then stays).
    void ReadProtobuf(google::protobuf::MessageLite& message);
    /// Decodes the rest of the body as a `T` (include "keldra/net/NetProtobuf.h").
    template <class T> T ReadProtobuf();
    /// Same through the per-type pool of reusable instances when fast decoding is allowed for T.
    template <class T> PooledMessage<T> ReadProtobufPooled();

private:
    enum class ReadOp : std::uint8_t;
    bool CanRead(std::int32_t count, ReadOp op) const;
    std::uint8_t* WritePointer(std::int32_t count);

    std::unique_ptr<std::uint8_t[]> m_Buffer;
    std::int32_t m_Capacity = 0;
    std::int32_t m_ReadIndex = 0;
    std::int32_t m_WriteIndex = 0;
    std::int32_t m_ProtocolID = -1;
    std::int32_t m_SnapShotID = -1;
};

} // namespace Keldra::Net
