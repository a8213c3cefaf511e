/*
 * Walks a byte span front to back with one cursor, m_Position, and turns the bytes into numbers,
 * flags, strings and views. Each read has Need confirm that enough bytes remain before the cursor
 * moves, so it cannot pass the end of the span. Callers must read fields in file order, since a
 * failed read throws and no method winds the cursor back.
 */
#include "keldra/anim/BakedDataReader.h"

#include <bit>
#include <cstring>

namespace Keldra::ObjectSystem
{

BakedFormatError::BakedFormatError(const std::string& what, std::size_t offset)
    : std::runtime_error(what + " at byte " + std::to_string(offset)), m_Reason(what), m_Offset(offset)
{
}

void BakedDataReader::Fail(const std::string& reason) const
{
    throw BakedFormatError(reason, m_Position);
}

void BakedDataReader::FailAt(const std::string& reason, std::size_t offset) const
{
    throw BakedFormatError(reason, offset);
}

// Compares with Remaining instead of adding length to m_Position, because that sum could wrap for
// a huge length and slip through.
void BakedDataReader::Need(std::size_t length, const char* what) const
{
    if (length > Remaining())
    {
        Fail(std::string("short read: ") + what + " needs " + std::to_string(length) + " bytes, " +
             std::to_string(Remaining()) + " remain");
    }
}

std::int32_t BakedDataReader::ReadInt32(const char* what)
{
    Need(4, what);
    const std::uint8_t* p = m_Bytes.data() + m_Position;
    // Built byte by byte, so the result does not depend on the host's byte order or on alignment:
    // 2C 01 00 00 gives 0x12C, or 300.
    const std::uint32_t value = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                (static_cast<std::uint32_t>(p[2]) << 16) |
                                (static_cast<std::uint32_t>(p[3]) << 24);
    m_Position += 4;
    return static_cast<std::int32_t>(value);
}

float BakedDataReader::ReadFloat(const char* what)
{
    return std::bit_cast<float>(static_cast<std::uint32_t>(ReadInt32(what)));
}

bool BakedDataReader::ReadBool(const char* what)
{
    Need(1, what);
    return m_Bytes[m_Position++] != 0;
}

std::string BakedDataReader::ReadString(const char* what)
{
    const std::size_t start = m_Position;
    std::uint32_t length = 0;
    for (int group = 0;; ++group)
    {
        if (group == 5)
        {
            FailAt(std::string(what) + ": string length prefix longer than 5 bytes", start);
        }
        Need(1, what);
        const std::uint8_t byte = m_Bytes[m_Position++];
        // The fifth byte supplies bits 28 to 31, so it must end the prefix; its bits 4 to 6 would
        // be shifted out of the 32-bit length.
        if (group == 4 && (byte & 0x80) != 0)
        {
            FailAt(std::string(what) + ": string length prefix longer than 5 bytes", start);
        }
        if (group == 4 && (byte & 0x70) != 0)
        {
            // Bits beyond 32 or a negative int32 length.
            FailAt(std::string(what) + ": string length out of range", start);
        }
        // Low groups come first: bytes AC 02 give 0x2C | (2 << 7) = 300.
        length |= static_cast<std::uint32_t>(byte & 0x7f) << (7 * group);
        if ((byte & 0x80) == 0)
        {
            break;
        }
    }
    // Bit 3 of a fifth byte passes both masks above and lands in bit 31, so it is caught here.
    if (length > 0x7fffffffu)
    {
        FailAt(std::string(what) + ": negative string length", start);
    }
    Need(length, what);
    std::string text(reinterpret_cast<const char*>(m_Bytes.data() + m_Position), length);
    m_Position += length;
    return text;
}

std::int32_t BakedDataReader::ReadCount(const char* what, std::size_t elementBytes)
{
    const std::size_t start = m_Position;
    const std::int32_t count = ReadInt32(what);
    if (count < 0)
    {
        FailAt(std::string(what) + " is negative (" + std::to_string(count) + ")", start);
    }
    // Dividing avoids a product that could overflow: with 10 bytes left and 4-byte elements, a
    // count of 2 passes and 3 fails. An elementBytes of 0 skips the check.
    if (elementBytes != 0 && static_cast<std::uint64_t>(count) > Remaining() / elementBytes)
    {
        FailAt("short read: " + std::string(what) + " " + std::to_string(count) + " needs at least " +
                   std::to_string(static_cast<std::uint64_t>(count) * elementBytes) + " bytes, " +
                   std::to_string(Remaining()) + " remain",
               start);
    }
    return count;
}

// The returned view points into the span given to the constructor, so that memory must outlive it.
std::span<const std::uint8_t> BakedDataReader::ReadBytes(std::size_t length, const char* what)
{
    Need(length, what);
    const auto bytes = m_Bytes.subspan(m_Position, length);
    m_Position += length;
    return bytes;
}

void BakedDataReader::Skip(std::size_t length, const char* what)
{
    Need(length, what);
    m_Position += length;
}

} // namespace Keldra::ObjectSystem
