#pragma once
/// @file NetHeader.h
/// @brief The frame header codec that precedes every message body on the wire.

#include <cstdint>
#include <span>

namespace Keldra::Net
{

/// Header codec. Implementations are stateless and may be used from any thread.
class INetHeaderBase
{
public:
    virtual ~INetHeaderBase() = default;

    /// Header bytes for a frame. The span refers to storage of the calling thread that the
    /// thread's next call overwrites.
    virtual std::span<const std::uint8_t> PackHeader(std::int32_t protocolID, std::int32_t bodyLength) = 0;
    /// Writes the header for a frame into `destination` (`GetHeaderLength()` bytes).
    virtual void WriteHeader(std::uint8_t* destination, std::int32_t protocolID, std::int32_t bodyLength) const = 0;
    virtual std::int32_t GetProtocolID(std::span<const std::uint8_t> headBuffer) const = 0;
    virtual std::int32_t GetHeaderLength() const = 0;
    /// Body length announced by a header; negative when the frame-length field is below the
    /// header length. Computed in 64 bits, so no field value overflows.
    virtual std::int64_t GetBodyLength(std::span<const std::uint8_t> headBuffer) const = 0;
};

/// The 6-byte header: int32 big-endian frame length (body + 6), then uint16 big-endian protocol id.
class NetHeader42 final : public INetHeaderBase
{
public:
    static constexpr std::int32_t k_HeaderLength = 6;

    std::span<const std::uint8_t> PackHeader(std::int32_t protocolID, std::int32_t bodyLength) override;
    void WriteHeader(std::uint8_t* destination, std::int32_t protocolID, std::int32_t bodyLength) const override;
    std::int32_t GetProtocolID(std::span<const std::uint8_t> headBuffer) const override;
    std::int32_t GetHeaderLength() const override { return k_HeaderLength; }
    std::int64_t GetBodyLength(std::span<const std::uint8_t> headBuffer) const override;
    std::int32_t GetBodyLengthOffset() const { return 0; }
    std::int32_t GetProtocolIDOffset() const { return 4; }
};

} // namespace Keldra::Net
