#pragma once
/// @file QuorJsonUtils.h
/// @brief A small JSON writer for game code: maps and lists of plain values.
///
/// Output frame: `{"k": "v", "k2": 2}` (", " between entries, ": " after keys), entries in map
/// order; lists as `[a, b]`. Keys and string values are escaped as JSON requires (quote, backslash,
/// control characters); ordinary text is written unchanged. Numbers are locale-free (shortest
/// text that reads back the same); NaN and infinities are written as null.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorsdk
{

struct QuorJsonValue;
using QuorJsonValueMap = std::vector<std::pair<std::string, QuorJsonValue>>;
using QuorJsonValueList = std::vector<QuorJsonValue>;

/// Any other object: its JSON from the engine writer (`toJson`, which may throw) and its own text.
struct QuorJsonObject
{
    std::function<std::string()> toJson;
    std::string text;
};

struct QuorJsonValue
{
    using Value = std::variant<std::monostate, std::string, std::int32_t, std::int64_t, float, double, bool,
                               QuorJsonValueMap, QuorJsonValueList, QuorJsonObject>;
    Value value;

    QuorJsonValue() = default;
    QuorJsonValue(std::nullptr_t) {}
    QuorJsonValue(const char* v) : value(std::string(v)) {}
    QuorJsonValue(std::string v) : value(std::move(v)) {}
    QuorJsonValue(std::string_view v) : value(std::string(v)) {}
    QuorJsonValue(std::int32_t v) : value(v) {}
    QuorJsonValue(std::int64_t v) : value(v) {}
    QuorJsonValue(float v) : value(v) {}
    QuorJsonValue(double v) : value(v) {}
    QuorJsonValue(bool v) : value(v) {}
    QuorJsonValue(QuorJsonValueMap v) : value(std::move(v)) {}
    QuorJsonValue(QuorJsonValueList v) : value(std::move(v)) {}
    QuorJsonValue(QuorJsonObject v) : value(std::move(v)) {}
};

struct QuorJsonUtils
{
    static std::string ConvertToJson(const std::vector<std::pair<std::string, std::string>>& map);
    static std::string ConvertToJson(const QuorJsonValueMap& map);
    static std::string ConvertListToJson(const QuorJsonValueList& list);

    /// `text` as a quoted JSON string.
    static void AppendQuoted(std::string& out, std::string_view text);
};

} // namespace quorsdk
