/*
 * Encodes and decodes the six-byte frame header: the writer adds the header length to the body
 * length and the reader subtracts it again.
 */
#include "keldra/net/NetHeader.h"

#include "keldra/core/Bytes.h"

#include <array>

namespace Keldra::Net
{

std::span<const std::uint8_t> NetHeader42::PackHeader(std::int32_t protocolID, std::int32_t bodyLength)
{
    thread_local std::array<std::uint8_t, k_HeaderLength> s_Packed{};
    WriteHeader(s_Packed.data(), protocolID, bodyLength);
    return s_Packed;
}

void NetHeader42::WriteHeader(std::uint8_t* destination, std::int32_t protocolID,
                              std::int32_t bodyLength) const
{
    // A 10-byte body is announced as 16, stored as 00 00 00 10.
    const auto frameLength =
        static_cast<std::uint32_t>(bodyLength) + static_cast<std::uint32_t>(k_HeaderLength);
    Core::StoreBE<std::uint32_t>(destination + GetBodyLengthOffset(), frameLength);
    // Just the low 16 bits travel, so id -1 reads back as 65535.
    Core::StoreBE<std::uint16_t>(destination + GetProtocolIDOffset(), static_cast<std::uint16_t>(protocolID));
}

std::int32_t NetHeader42::GetProtocolID(std::span<const std::uint8_t> headBuffer) const
{
    if (headBuffer.size() < static_cast<std::size_t>(k_HeaderLength))
    {
        return 0;
    }
    return Core::LoadBE<std::uint16_t>(headBuffer.data() + GetProtocolIDOffset());
}

std::int64_t NetHeader42::GetBodyLength(std::span<const std::uint8_t> headBuffer) const
{
    // Too short a header yields 0, the same as an empty body, so callers need six bytes first.
    if (headBuffer.size() < static_cast<std::size_t>(k_HeaderLength))
    {
        return 0;
    }
    // Read as signed, so a field of 0x80000000 or above gives a negative length.
    const auto frameLength =
        static_cast<std::int32_t>(Core::LoadBE<std::uint32_t>(headBuffer.data() + GetBodyLengthOffset()));
    return std::int64_t{frameLength} - k_HeaderLength;
}

} // namespace Keldra::Net
