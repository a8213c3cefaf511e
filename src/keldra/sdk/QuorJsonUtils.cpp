/*
 * Builds JSON text by appending to one growing string. The public converters start that string and
 * pass it down to the map and list writers, which hand each entry's value to AppendValue; that
 * picks a writer by the type the variant holds and returns to the map or list writer for nested
 * containers. Call depth therefore grows with the nesting of the data. Keys and string values go
 * through AppendQuoted, where the escaping is done. Nothing is kept between calls.
 */
#include "keldra/sdk/QuorJsonUtils.h"

#include "keldra/sdk/SdkLog.h"

#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace quorsdk
{
namespace
{

template <class Float> void AppendFloat(std::string& out, Float value)
{
    // std::to_chars would write words such as "nan" or "inf" here, which JSON has no literal for.
    if (!std::isfinite(value))
    {
        out += "null";
        return;
    }
    // The overload follows `Float`, so 0.1f is written as 0.1; widened to double first it would
    // come out as 0.10000000149011612. The shortest form of a double needs far fewer than 64
    // characters.
    std::array<char, 64> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    // If the conversion fails, the buffer's contents are unspecified, so an empty range is
    // appended instead of those characters.
    out.append(buffer.data(), ec == std::errc() ? end : buffer.data());
}

// The longest 64-bit value, -9223372036854775808, takes 20 characters, so 32 are enough.
template <class Int> void AppendInt(std::string& out, Int value)
{
    std::array<char, 32> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), ec == std::errc() ? end : buffer.data());
}

// Declared ahead of its definition because maps and lists call it while it calls them.
void AppendValue(std::string& out, const QuorJsonValue& value);

// The map is a vector of pairs, so nothing merges equal keys: a key present twice is written
// twice. An empty map gives {}.
void AppendMap(std::string& out, const QuorJsonValueMap& map)
{
    out += '{';
    bool first = true;
    for (const auto& [key, value] : map)
    {
        if (!first)
        {
            out += ", ";
        }
        first = false;
        QuorJsonUtils::AppendQuoted(out, key);
        out += ": ";
        AppendValue(out, value);
    }
    out += '}';
}

void AppendList(std::string& out, const QuorJsonValueList& list)
{
    out += '[';
    bool first = true;
    for (const QuorJsonValue& value : list)
    {
        if (!first)
        {
            out += ", ";
        }
        first = false;
        AppendValue(out, value);
    }
    out += ']';
}

void AppendValue(std::string& out, const QuorJsonValue& value)
{
    std::visit(
        [&](const auto& v)
        {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>)
            {
                out += "null";
            }
            else if constexpr (std::is_same_v<T, std::string>)
            {
                QuorJsonUtils::AppendQuoted(out, v);
            }
            else if constexpr (std::is_same_v<T, bool>)
            {
                // This test has to come before is_integral_v, which is true for bool as well.
                out += v ? "true" : "false";
            }
            else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>)
            {
                AppendFloat(out, v);
            }
            else if constexpr (std::is_integral_v<T>)
            {
                AppendInt(out, v);
            }
            else if constexpr (std::is_same_v<T, QuorJsonValueMap>)
            {
                AppendMap(out, v);
            }
            else if constexpr (std::is_same_v<T, QuorJsonValueList>)
            {
                AppendList(out, v);
            }
            else
            {
                // An object ends up as a quoted string, not as nested JSON: a writer result of
                // {"a":1} appears in the output as "{\"a\":1}".
                std::string text;
                try
                {
                    // A missing writer takes the same route as one that throws: the reason is
                    // logged and the object's own `text` is written, so one bad object doesn't
                    // stop the rest of the document. Exceptions not derived from std::exception
                    // still leave this function.
                    if (!v.toJson)
                    {
                        throw std::runtime_error("no JSON writer for the object");
                    }
                    text = v.toJson();
                }
                catch (const std::exception& e)
                {
                    EngineLog::Info(std::string("QuorJsonUtils 解析object异常：") + e.what());
                    text = v.text;
                }
                QuorJsonUtils::AppendQuoted(out, text);
            }
        },
        value.value);
}

} // namespace

// Adds to whatever `out` already holds, one byte at a time.
void QuorJsonUtils::AppendQuoted(std::string& out, std::string_view text)
{
    static constexpr char k_Hex[] = "0123456789abcdef";
    out += '"';
    for (char c : text)
    {
        // Taken as unsigned so that bytes from 0x80 up stay above 0x20 and are copied as they are,
        // which keeps UTF-8 sequences whole.
        const auto u = static_cast<unsigned char>(c);
        switch (c)
        {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (u < 0x20U)
            {
                out += "\\u00";
                out += k_Hex[u >> 4U];
                out += k_Hex[u & 0xFU];
            }
            else
            {
                out += c;
            }
        }
    }
    out += '"';
}

// Values are quoted even when they look like numbers: the pair k, 5 becomes {"k": "5"}. Use the
// QuorJsonValueMap overload to get bare numbers.
std::string QuorJsonUtils::ConvertToJson(const std::vector<std::pair<std::string, std::string>>& map)
{
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : map)
    {
        if (!first)
        {
            out += ", ";
        }
        first = false;
        AppendQuoted(out, key);
        out += ": ";
        AppendQuoted(out, value);
    }
    out += '}';
    return out;
}

std::string QuorJsonUtils::ConvertToJson(const QuorJsonValueMap& map)
{
    std::string out;
    AppendMap(out, map);
    return out;
}

std::string QuorJsonUtils::ConvertListToJson(const QuorJsonValueList& list)
{
    std::string out;
    AppendList(out, list);
    return out;
}

} // namespace quorsdk
