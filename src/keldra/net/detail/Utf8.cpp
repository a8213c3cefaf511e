/*
 * Turns bytes into valid UTF-8 text. DecodeUtf8 walks the input, asks ValidSequence for the length
 * of the sequence at each position, and either copies that many bytes or writes one replacement
 * character and skips ahead.
 */
#include "keldra/net/detail/Utf8.h"

namespace Keldra::Net::Detail
{
namespace
{

// Length of the valid sequence starting at bytes[i], or 0 when it is invalid.
std::size_t ValidSequence(std::span<const std::uint8_t> bytes, std::size_t i)
{
    const std::uint8_t b0 = bytes[i];
    const std::size_t rest = bytes.size() - i;
    // Checks the bound before reading, so a sequence cut off by the end of input counts as
    // invalid.
    auto cont = [&](std::size_t k) { return k < rest && (bytes[i + k] & 0xC0) == 0x80; };
    if (b0 < 0x80)
    {
        return 1;
    }
    // C0 and C1 could only start overlong forms of ASCII, so they fall through to 0.
    if (b0 >= 0xC2 && b0 <= 0xDF)
    {
        return cont(1) ? 2 : 0;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF)
    {
        if (!cont(1) || !cont(2))
        {
            return 0;
        }
        const std::uint8_t b1 = bytes[i + 1];
        if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 >= 0xA0))
        {
            return 0; // overlong or surrogate
        }
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4)
    {
        if (!cont(1) || !cont(2) || !cont(3))
        {
            return 0;
        }
        const std::uint8_t b1 = bytes[i + 1];
        // Rejects overlong forms below U+10000 and values above U+10FFFF.
        if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 >= 0x90))
        {
            return 0;
        }
        return 4;
    }
    return 0;
}

} // namespace

std::string DecodeUtf8(std::span<const std::uint8_t> bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size())
    {
        const std::size_t n = ValidSequence(bytes, i);
        if (n == 0)
        {
            out += "\xEF\xBF\xBD";
            // Skip the lead byte and any continuation bytes of the broken sequence.
            ++i;
            // E2 82 41 gives one replacement: 82 is skipped with its lead byte, and 41 is then
            // decoded as "A".
            while (i < bytes.size() && (bytes[i] & 0xC0) == 0x80 && ValidSequence(bytes, i) == 0)
            {
                ++i;
            }
            continue;
        }
        out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
        i += n;
    }
    return out;
}

} // namespace Keldra::Net::Detail
