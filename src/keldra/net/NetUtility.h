#pragma once
/// @file NetUtility.h
/// @brief Buffer-level helpers: Protocol Buffers wrappers, math helpers, address tests.
///
/// Threads: every helper may be called from any thread. The serialization stream is per thread.

#include <cstdint>
#include <span>
#include <string_view>

namespace google::protobuf
{
class MessageLite;
}

namespace Keldra::Net
{

class MemoryStream;
template <class T> class PooledMessage;

class NetUtility
{
public:
    // Protocol Buffers (templates defined in "keldra/net/NetProtobuf.h")

    /// Clears the calling thread's stream, serializes `message` into it, rewinds it, returns it.
    static MemoryStream& Serialize(const google::protobuf::MessageLite& message);
    /// Same into `stream`.
    static MemoryStream& Serialize(const google::protobuf::MessageLite& message, MemoryStream& stream);
    /// Decodes `count` bytes from `offset` into `message`; throws `NetProtobufError` on failure.
    static void Deserialize(google::protobuf::MessageLite& message, const std::uint8_t* buffer, std::int32_t offset,
                            std::int32_t count);
    /// Decodes a `T`, through the type's pool of reusable instances when fast decoding is allowed
    /// for it (`FastDeserializeRegistry`), else into a fresh instance.
    template <class T>
    static PooledMessage<T> Deserialize(const std::uint8_t* buffer, std::int32_t offset, std::int32_t count);
    template <class T> static PooledMessage<T> Deserialize(std::span<const std::uint8_t> bytes);
    /// Rewinds `source` and decodes a `T` from all of it.
    template <class T> static T Deserialize(MemoryStream& source);
    /// A pooled instance of `T` filled from the bytes.
    template <class T> static PooledMessage<T> FastDeserialize(const std::uint8_t* buffer, std::int32_t count);

    // Math

    /// t − floor(t / length) × length, clamped to 0 … length.
    static float Repeat(float t, float length) noexcept;
    static float Clamp(float value, float min, float max) noexcept
    {
        return value < min ? min : (value > max ? max : value);
    }
    static std::int32_t Clamp(std::int32_t value, std::int32_t min, std::int32_t max) noexcept
    {
        return value < min ? min : (value > max ? max : value);
    }
    /// Ceiling as int32; out-of-range values saturate, NaN gives 0.
    static std::int32_t CeilToInt(float f) noexcept;

    // Text and addresses

    /// False for empty or all-blank text; otherwise true when every character is an ASCII digit.
    static bool IsNumber(std::string_view s) noexcept;
    /// Splits at "."; a part count other than 4 or 6 is a domain name; otherwise a domain name
    /// unless every part is a number.
    static bool IsDomainName(std::string_view name);
    /// True when the system resolver returns at least one IPv4 address for `name`. Blocks.
    static bool IsIPOrDomainName(std::string_view name);
    /// Local time of day in milliseconds, on the host's clock.
    static std::int64_t Trick();
};

/// Little-endian stores into a byte array.
struct ByteArrayExtension
{
    static void WriteTo(std::span<std::uint8_t> bytes, std::int32_t offset, std::uint8_t value);
    static void WriteTo(std::span<std::uint8_t> bytes, std::int32_t offset, std::uint32_t value);
    static void WriteTo(std::span<std::uint8_t> bytes, std::int32_t offset, std::int32_t value);
};

} // namespace Keldra::Net
