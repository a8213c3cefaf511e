#pragma once
/// @file Pike.h
/// @brief The Pike keystream: three additive lagged-Fibonacci generators with carry-controlled
/// clocking, combined by exclusive or; applied to data by XOR (encryption = decryption).
///
/// This is obfuscation, not security: both directions use the same keystream, the seed travels
/// in clear and there is no integrity check. It is kept because the servers speak it.
///
/// Threads: a context is used by one thread at a time.

#include <array>
#include <cstdint>
#include <span>

namespace Keldra::Net
{

/// One additive generator: `buffer[index]` is the newest word.
struct PKAddikey
{
    std::uint32_t sd = 0;
    std::int32_t dis1 = 0;
    std::int32_t dis2 = 0;
    std::int32_t index = 0;
    std::int32_t carry = 0;
    std::array<std::uint32_t, 64> buffer{};
};

/// One keystream state. A new context yields zero bytes (data passes unchanged) until `Init`.
struct PKContext
{
    static constexpr std::int32_t k_BlockSize = 4096;

    std::uint32_t sd = 0;
    std::int32_t index = 0;
    std::array<PKAddikey, 3> addikey{};
    std::array<std::uint8_t, k_BlockSize> buffer{};
};

class Pike
{
public:
    /// `geniusNumber`: the mixing constant shared with the server (configuration, never logged).
    explicit Pike(std::uint32_t geniusNumber) noexcept
        : m_GENIUSNUMBER(geniusNumber), m_DefaultGeniusNumber(geniusNumber)
    {
    }

    /// One step of the 32-bit shift register.
    static std::uint32_t Linearity(std::uint32_t key) noexcept
    {
        const std::uint32_t b = (key ^ (key >> 1) ^ (key >> 2) ^ (key >> 4) ^ (key >> 6) ^ (key >> 31)) & 1u;
        return (key >> 1) | (b << 31);
    }
    /// Clocks one generator once.
    static void AddikeyNext(PKAddikey& addikey) noexcept;
    /// Fills the context's 4096-byte keystream block and rewinds it.
    static void Generate(PKContext& ctx) noexcept;
    /// Key schedule: derives the three generators of `ctx` from the seed.
    void Init(std::uint32_t sd, PKContext& ctx) const noexcept;
    /// XORs `len` bytes of `buffer` from `offset` with the keystream, in place. Nothing for null.
    static void Encode(PKContext& ctx, std::uint8_t* buffer, std::int32_t offset, std::int32_t len) noexcept;
    static void Encode(PKContext& ctx, std::span<std::uint8_t> bytes) noexcept
    {
        Encode(ctx, bytes.data(), 0, static_cast<std::int32_t>(bytes.size()));
    }
    /// Once only: replaces the mixing constant by `signature` XOR the configured constant.
    void ApplySignature(std::uint32_t signature) noexcept;

private:
    std::uint32_t m_GENIUSNUMBER;
    std::uint32_t m_DefaultGeniusNumber;
    bool m_SignatureApplied = false;
};

} // namespace Keldra::Net
