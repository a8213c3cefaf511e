/*
 * Renders tagged values as text, always by appending to the caller's string. AppendComposite scans
 * a format, cuts out each item and passes its specifier to AppendFormatted, which parses it and
 * picks a number helper or falls back to the plain text of AppendTo. AppendJoined skips the format
 * stage and calls AppendTo for each value. Bad formats are never reported as errors: the item or
 * the specifier simply loses its special meaning.
 */
#include "keldra/core/LogValue.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace Keldra::Core::AOT
{

namespace
{

// Widest width accepted in a "{n,width}" item; wider items are written as they stand.
constexpr int k_MaxAlignment = 100000;
// Most digits accepted after a format specifier letter.
constexpr int k_MaxPrecision = 99;

void AppendUnsignedDigits(std::string& out, unsigned long long value, int minDigits, bool hex, bool upper)
{
    // The longest result is 20 decimal digits (a 64-bit value) or 16 hexadecimal ones, so the
    // conversion cannot run out of room and its error code can be ignored.
    char buffer[24];
    // The base-10 overload takes the faster path.
    auto [end, ec] = hex ? std::to_chars(buffer, buffer + sizeof(buffer), value, 16)
                         : std::to_chars(buffer, buffer + sizeof(buffer), value);
    (void)ec;
    const auto length = static_cast<int>(end - buffer);
    // 42 with minDigits 4 becomes "0042". The -1 that means "none given" is below every length, so
    // it adds no zeros.
    if (minDigits > length)
    {
        out.append(static_cast<std::size_t>(minDigits - length), '0');
    }
    // to_chars writes hexadecimal letters in lower case.
    if (hex && upper)
    {
        for (char* p = buffer; p != end; ++p)
        {
            if (*p >= 'a' && *p <= 'f')
            {
                *p = static_cast<char>(*p - 'a' + 'A');
            }
        }
    }
    out.append(buffer, static_cast<std::size_t>(end - buffer));
}

void AppendSigned(std::string& out, long long value, int minDigits)
{
    if (value < 0)
    {
        // The sign goes out first and is not counted in minDigits: -5 with 3 digits gives "-005".
        out.push_back('-');
        // Negate in unsigned arithmetic so that the smallest value stays exact.
        AppendUnsignedDigits(out, 0ULL - static_cast<unsigned long long>(value), minDigits, false, false);
    }
    else
    {
        AppendUnsignedDigits(out, static_cast<unsigned long long>(value), minDigits, false, false);
    }
}

bool AppendNonFinite(std::string& out, double value)
{
    // Caught before to_chars, which would write its own spellings such as "nan" and "inf".
    if (std::isnan(value))
    {
        out += "NaN";
        return true;
    }
    if (std::isinf(value))
    {
        out += value < 0 ? "-Infinity" : "Infinity";
        return true;
    }
    return false;
}

// Shortest text that reads back to the same value; exponent written as "E+NN".
template <class F> void AppendShortest(std::string& out, F value)
{
    if (AppendNonFinite(out, static_cast<double>(value)))
    {
        return;
    }
    char buffer[64];
    // F stays float for floats because the shortest text depends on the type: 0.1f gives "0.1",
    // but widened to double it would give "0.10000000149011612".
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
    if (ec != std::errc())
    {
        return;
    }
    for (char* p = buffer; p != end; ++p)
    {
        if (*p == 'e')
        {
            *p = 'E';
        }
    }
    out.append(buffer, static_cast<std::size_t>(end - buffer));
}

void AppendFixed(std::string& out, double value, int decimals, bool grouped)
{
    if (AppendNonFinite(out, value))
    {
        return;
    }
    char buffer[400]; // a double in fixed notation has at most 309 integer digits
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, decimals);
    if (ec != std::errc())
    {
        // Reached when the digits do not fit: 1E+308 with 99 decimals needs 309 + 1 + 99 = 409
        // characters. The shortest text is then written, without grouping.
        AppendShortest(out, value);
        return;
    }
    if (!grouped)
    {
        out.append(buffer, static_cast<std::size_t>(end - buffer));
        return;
    }
    const char* p = buffer;
    if (*p == '-')
    {
        out.push_back('-');
        ++p;
    }
    const char* integerEnd = p;
    while (integerEnd != end && *integerEnd != '.')
    {
        ++integerEnd;
    }
    const auto digits = integerEnd - p;
    for (auto i = 0; i < digits; ++i)
    {
        // A comma goes before a digit when the number of integer digits still to come, this one
        // included, is a multiple of three. For "1234567.50" that is at i = 1 (6 left) and i = 4
        // (3 left), giving "1,234,567.50".
        if (i > 0 && (digits - i) % 3 == 0)
        {
            out.push_back(',');
        }
        out.push_back(p[i]);
    }
    // Copies the point and the decimals; with zero decimals there is nothing left to copy.
    out.append(integerEnd, static_cast<std::size_t>(end - integerEnd));
}

struct Spec
{
    char letter = 0; // 0: none
    int digits = -1; // -1: none given
    bool valid = false;
};

Spec ParseSpec(std::string_view text)
{
    Spec spec;
    if (text.empty())
    {
        // An empty specifier is valid but has no letter, which AppendFormatted treats as a request
        // for plain text.
        spec.valid = true;
        return spec;
    }
    spec.letter = text[0];
    if (text.size() > 1)
    {
        int digits = 0;
        for (char c : text.substr(1))
        {
            // Testing the number gathered so far stops a long run of digits before it can
            // overflow: "F123456" is rejected at the 4, when digits is 123. The check after the
            // loop catches a number that ends just past the limit, such as "F100".
            if (c < '0' || c > '9' || digits > k_MaxPrecision)
            {
                return spec; // unknown spec: rendered plainly
            }
            digits = digits * 10 + (c - '0');
        }
        if (digits > k_MaxPrecision)
        {
            return spec;
        }
        spec.digits = digits;
    }
    spec.valid = true;
    return spec;
}

bool IsFixedLetter(char c)
{
    return c == 'F' || c == 'f' || c == 'N' || c == 'n';
}

} // namespace

void LogValue::AppendTo(std::string& out, std::string_view nullText) const
{
    // m_Kind tells which union member was set, so each case may read only its own member.
    switch (m_Kind)
    {
    case Kind::Null:
        out += nullText;
        break;
    case Kind::Bool:
        out += m_Bool ? "True" : "False";
        break;
    case Kind::Signed:
        AppendSigned(out, m_Signed, 0);
        break;
    case Kind::Unsigned:
        AppendUnsignedDigits(out, m_Unsigned, 0, false, false);
        break;
    case Kind::Float:
        AppendShortest(out, m_Float);
        break;
    case Kind::Double:
        AppendShortest(out, m_Double);
        break;
    case Kind::Char:
        out.push_back(m_Char);
        break;
    case Kind::String:
        out.append(m_String.data, m_String.size);
        break;
    case Kind::Custom:
        m_Custom.append(out, m_Custom.object);
        break;
    }
}

void LogValue::AppendFormatted(std::string& out, std::string_view specText) const
{
    const Spec spec = ParseSpec(specText);
    if (!spec.valid || spec.letter == 0)
    {
        AppendTo(out);
        return;
    }
    const char letter = spec.letter;
    const bool decimal = letter == 'D' || letter == 'd';
    const bool hex = letter == 'X' || letter == 'x';
    switch (m_Kind)
    {
    case Kind::Signed:
        if (decimal)
        {
            AppendSigned(out, m_Signed, spec.digits);
            return;
        }
        if (hex)
        {
            // Two's complement in the width of the original type.
            unsigned long long bits = static_cast<unsigned long long>(m_Signed);
            // Widening a negative value fills the upper bytes with ones, and the mask removes
            // them: a one-byte -1 under "X" gives "FF", not sixteen F's. Eight-byte values skip
            // the mask, since shifting by 64 bits is undefined.
            if (m_Bytes < sizeof(bits))
            {
                bits &= (1ULL << (m_Bytes * 8U)) - 1ULL;
            }
            AppendUnsignedDigits(out, bits, spec.digits, true, letter == 'X');
            return;
        }
        if (IsFixedLetter(letter))
        {
            // Fixed notation without a digit count uses two decimals, so 5 under "F" gives "5.00".
            AppendFixed(out, static_cast<double>(m_Signed), spec.digits < 0 ? 2 : spec.digits,
                        letter == 'N' || letter == 'n');
            return;
        }
        break;
    case Kind::Unsigned:
        if (decimal || hex)
        {
            // No mask is needed here, because widening an unsigned value adds only zero bits.
            AppendUnsignedDigits(out, m_Unsigned, spec.digits, hex, letter == 'X');
            return;
        }
        if (IsFixedLetter(letter))
        {
            AppendFixed(out, static_cast<double>(m_Unsigned), spec.digits < 0 ? 2 : spec.digits,
                        letter == 'N' || letter == 'n');
            return;
        }
        break;
    case Kind::Float:
    case Kind::Double:
        if (IsFixedLetter(letter))
        {
            // Asking for many decimals shows the float's exact value: 0.1f under "F10" gives
            // "0.1000000015".
            const double value = m_Kind == Kind::Float ? static_cast<double>(m_Float) : m_Double;
            AppendFixed(out, value, spec.digits < 0 ? 2 : spec.digits, letter == 'N' || letter == 'n');
            return;
        }
        break;
    default:
        break;
    }
    // Reached by kinds that take no specifier and by letters that do not suit the number, such as
    // "D" on a double. An absent value adds nothing here.
    AppendTo(out);
}

void AppendComposite(std::string& out, std::string_view format, LogValueArray values)
{
    const std::size_t n = format.size();
    std::size_t i = 0;
    // Each pass consumes at least one character, so the scan ends on any input.
    while (i < n)
    {
        const char c = format[i];
        if (c == '}')
        {
            // "}}" is one brace; a lone "}" stands as it is.
            out.push_back('}');
            i += (i + 1 < n && format[i + 1] == '}') ? 2 : 1;
            continue;
        }
        if (c != '{')
        {
            // Plain text up to the next brace is copied in one append.
            std::size_t stop = i + 1;
            while (stop < n && format[stop] != '{' && format[stop] != '}')
            {
                ++stop;
            }
            out.append(format.data() + i, stop - i);
            i = stop;
            continue;
        }
        if (i + 1 < n && format[i + 1] == '{')
        {
            out.push_back('{');
            i += 2;
            continue;
        }
        // Parse "{index[,width][:spec]}".
        const std::size_t itemStart = i;
        std::size_t p = i + 1;
        auto skipSpaces = [&]
        {
            while (p < n && format[p] == ' ')
            {
                ++p;
            }
        };
        auto parseNumber = [&](int limit, int& value)
        {
            const std::size_t start = p;
            value = 0;
            while (p < n && format[p] >= '0' && format[p] <= '9')
            {
                // Once value reaches the limit it stops growing but the digits are still consumed,
                // so it never exceeds 99999 * 10 + 9 and cannot overflow. The result is false for
                // no digits or for a number at or above the limit.
                if (value < limit)
                {
                    value = value * 10 + (format[p] - '0');
                }
                ++p;
            }
            return p > start && value < limit;
        };
        int index = 0;
        int width = 0;
        bool leftAlign = false;
        bool ok = parseNumber(k_MaxAlignment, index);
        std::string_view spec;
        if (ok)
        {
            // Spaces may follow the index and surround the width, as in "{0 , -5 }". A space
            // before the index or right after the minus sign makes the item malformed.
            skipSpaces();
            if (p < n && format[p] == ',')
            {
                ++p;
                skipSpaces();
                if (p < n && format[p] == '-')
                {
                    leftAlign = true;
                    ++p;
                }
                ok = parseNumber(k_MaxAlignment, width);
                skipSpaces();
            }
        }
        if (ok && p < n && format[p] == ':')
        {
            const std::size_t specStart = ++p;
            // Stops at either kind of brace; an opening one then fails the closing test below, so
            // a specifier cannot contain braces.
            while (p < n && format[p] != '}' && format[p] != '{')
            {
                ++p;
            }
            spec = format.substr(specStart, p - specStart);
        }
        ok = ok && p < n && format[p] == '}';
        if (!ok)
        {
            // Malformed: the brace stands as written and scanning goes on after it.
            out.push_back('{');
            // Going back to just after the brace lets a later item still work: "{x{0}" writes "{x"
            // and then the first value.
            i = itemStart + 1;
            continue;
        }
        const std::size_t itemEnd = p + 1;
        // An absent or empty array has size 0, so every well-formed item is copied as written.
        if (static_cast<std::size_t>(index) >= values.Size())
        {
            out.append(format.data() + itemStart, itemEnd - itemStart);
            i = itemEnd;
            continue;
        }
        // Kept as an offset, which stays valid when the append reallocates the string.
        const std::size_t valueStart = out.size();
        values[static_cast<std::size_t>(index)].AppendFormatted(out, spec);
        const std::size_t written = out.size() - valueStart;
        // The width is a minimum and never cuts text. It counts chars, so a multi-byte character
        // counts once for each byte. With 42, "{0,5}" gives three spaces before the number and
        // "{0,-5}" three after it.
        if (static_cast<std::size_t>(width) > written)
        {
            const std::size_t pad = static_cast<std::size_t>(width) - written;
            if (leftAlign)
            {
                out.append(pad, ' ');
            }
            else
            {
                out.insert(valueStart, pad, ' ');
            }
        }
        i = itemEnd;
    }
}

void AppendJoined(std::string& out, LogValueArray values, std::string_view separator)
{
    bool first = true;
    // An absent array has equal begin and end pointers, so nothing is appended.
    for (const LogValue& value : values)
    {
        if (!first)
        {
            out += separator;
        }
        first = false;
        value.AppendTo(out, "null");
    }
}

} // namespace Keldra::Core::AOT
