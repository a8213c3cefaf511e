/*
 * Turns bytes that may not stand in a URL into "%XX" and names request outcomes for display. The
 * encoder tests each byte on its own, so a multi-byte UTF-8 character becomes several escapes, and
 * an existing "%20" passes through without being encoded twice.
 */
#include "keldra/platform/http/Http.h"

namespace Keldra::Platform
{
namespace
{

bool IsIllegalUrlByte(unsigned char c) noexcept
{
    if (c <= 0x20 || c >= 0x7F)
    {
        return true;
    }
    switch (c)
    {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
        return true;
    default:
        return false;
    }
}

} // namespace

std::string EncodeIllegalUrlBytes(std::string_view url)
{
    static constexpr char k_Hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(url.size());
    for (const char ch : url)
    {
        // Where char is signed, a byte such as 0xC3 would be negative and index outside k_Hex. As
        // unsigned, its halves 12 and 3 give "%C3".
        const auto c = static_cast<unsigned char>(ch);
        if (IsIllegalUrlByte(c))
        {
            out.push_back('%');
            out.push_back(k_Hex[c >> 4]);
            out.push_back(k_Hex[c & 0x0F]);
        }
        else
        {
            out.push_back(ch);
        }
    }
    return out;
}

std::string_view ToString(HttpResult result) noexcept
{
    switch (result)
    {
    case HttpResult::InProgress:
        return "InProgress";
    case HttpResult::Success:
        return "Success";
    case HttpResult::ConnectionError:
        return "ConnectionError";
    case HttpResult::ProtocolError:
        return "ProtocolError";
    case HttpResult::DataProcessingError:
        return "DataProcessingError";
    }
    // Reached only by a value cast from outside the enumerators.
    return "Unknown";
}

} // namespace Keldra::Platform
