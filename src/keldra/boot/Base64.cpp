/*
 * Converts between bytes and padded Base64 text: encoding is handed to OpenSSL, while decoding
 * goes digit by digit through a lookup table so that malformed or non-canonical text raises an
 * error.
 */
#include "keldra/boot/Base64.h"

#include <array>
#include <openssl/evp.h>

namespace Keldra::Core::Base64
{
namespace
{

// Maps a byte value to its 6-bit digit, or to -1 outside the alphabet. '=' also maps to -1, so
// padding in the middle of a text is rejected as an invalid character.
constexpr std::array<std::int8_t, 256> MakeTable()
{
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
    {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}

constexpr auto k_Table = MakeTable();

} // namespace

std::string Encode(std::span<const std::uint8_t> data)
{
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    if (data.empty())
    {
        return out;
    }
    // EVP_EncodeBlock also writes a terminating NUL, which lands on the string's own terminator
    // just past size().
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                        static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

Bytes Decode(std::string_view text)
{
    if (text.size() % 4 != 0)
    {
        throw FormatError("Base64 text length is not a multiple of 4");
    }
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=')
    {
        padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    }
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    const std::size_t body = text.size() - padding;
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (std::size_t i = 0; i < body; ++i)
    {
        const std::int8_t value = k_Table[static_cast<unsigned char>(text[i])];
        if (value < 0)
        {
            throw FormatError("invalid character in Base64 text");
        }
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8)
        {
            bits -= 8;
            // For "TQ==" the digits 19 and 16 give 1232 in 12 bits; shifting by 4 yields 77 ('M')
            // and leaves four zero bits. "TR==" leaves 1 there and is rejected below.
            out.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xFF));
        }
    }
    // Leftover bits of the last group must be zero (canonical encoding).
    if (bits > 0 && (accumulator & ((1u << bits) - 1)) != 0)
    {
        throw FormatError("non-canonical Base64 padding");
    }
    return out;
}

} // namespace Keldra::Core::Base64
