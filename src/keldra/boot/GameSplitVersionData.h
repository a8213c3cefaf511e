#pragma once
/// @file GameSplitVersionData.h
/// @brief The split-version record ("/sc.txt" on the first base server): server list, target
/// version and whether the servers must be asked, with its request routine and parser.
///
/// Body format (UTF-8, optionally after a byte-order mark): three or more fields separated by
/// ":"; field 1 is the server list, entries separated by "|" and trimmed; field 2 the target
/// version, trimmed; field 3 the request flag, trimmed and lower-cased, "true" or "1" meaning
/// true. Further fields are ignored. Trimming removes Unicode white space.
///
/// The body is outside input: it is capped at `k_MaxResponseBytes` and its entries are kept as
/// text. Nothing here logs; failures reach the caller only as the empty result.
///
/// Threads: main thread (the routine and its completion).

#include "keldra/platform/engine/FrameLoop.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Keldra::Core
{

class GameSplitVersionData
{
public:
    static constexpr std::string_view k_FileName = "/sc.txt";
    static constexpr std::chrono::milliseconds k_RequestTimeout{3000};
    /// Larger bodies are refused (the record is a few dozen bytes).
    static constexpr std::size_t k_MaxResponseBytes = 4 * 1024;

    using Completion = std::function<void(std::optional<GameSplitVersionData>)>;

    std::optional<std::vector<std::string>> ServerList;
    std::string TargetVersion;
    bool NeedRequestServer = true;

    /// A routine that GETs the first configured base URL + "/sc.txt" and calls `onComplete` once
    /// with the parsed record, or with nothing (request failed, time-out, body empty, too large or
    /// unparsable). Without a boot component, configuration or base URL it calls `onComplete`
    /// with nothing inside its first step. Abandoning the routine (stopping it, or destroying the
    /// component that runs it) releases the request and calls nothing.
    static Platform::Routine HttpRequestRoutine(Completion onComplete,
                                                std::chrono::milliseconds timeout = k_RequestTimeout);

    /// `data` becomes a new record: parsed from `value` when it holds at least three fields (then
    /// true), otherwise the defaults (false). An absent value gives false.
    static bool TryParse(std::optional<std::string_view> value, GameSplitVersionData& data);

    /// Drops a leading byte-order mark when the data is longer than 3 bytes.
    static std::string RemoveBOM(std::span<const std::uint8_t> bytes);
    static std::string RemoveBOM(std::string_view bytes);

    /// "ServerList:[a,b] TargetVersion:1.2.3 NeedRequestServer:True".
    std::string ToString() const;

    friend bool operator==(const GameSplitVersionData&, const GameSplitVersionData&) = default;
};

/// `text` without leading and trailing Unicode white space (ASCII controls 9-13, space, U+0085,
/// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimUnicodeWhiteSpace(std::string_view text) noexcept;

} // namespace Keldra::Core
