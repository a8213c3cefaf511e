#pragma once
/// @file Logger.h
/// @brief The framework's leveled log front end.
///
/// Every entry point first compares its level with the global minimum level and
/// returns at once when the call is filtered out: no argument is packed, nothing
/// is formatted and nothing is allocated. Calls that pass are formatted in the
/// calling thread's reusable builder and handed to the engine log of the current
/// host (Debug and Info as information, Warning as a warning, Error as an error).
/// Without a host, or without a log on it, the text goes to stderr.
///
/// Threads: every entry point may be called from any thread. The minimum level is
/// an atomic; a change is seen by other threads soon after, not necessarily by a
/// call already running. Logging never throws: a malformed or out-of-range "{n}"
/// item is written as it stands, and a failure of the engine log is reported on
/// stderr.

#include "keldra/core/LogValue.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace Keldra::Core::AOT
{

enum class KeldraLogLevel : std::uint8_t
{
    Debug = 0,
    Info = 1,
    Warning = 2,
    Error = 3,
};

/// Text handed to a log call: a string, a string view, a C string, or null.
///
/// A null C string (or `nullptr`) is the absent text; the entry points treat it
/// like the empty string.
class LogText
{
public:
    constexpr LogText() noexcept = default;
    constexpr LogText(std::nullptr_t) noexcept {}
    constexpr LogText(const char* text) noexcept
        : m_View(text != nullptr ? std::string_view(text) : std::string_view())
    {
    }
    constexpr LogText(std::string_view text) noexcept : m_View(text) {}
    LogText(const std::string& text) noexcept : m_View(text) {}

    constexpr std::string_view View() const noexcept { return m_View; }
    constexpr operator std::string_view() const noexcept { return m_View; }

private:
    std::string_view m_View;
};

class Logger
{
public:
    /// Names of the build switches that enable log calls of a level and above in code built with
    /// them. The logger itself does not read them.
    static constexpr std::string_view k_EnableDebugAndAboveLogScriptingDefineSymbol =
        "ENABLE_DEBUG_AND_ABOVE_LOG";
    static constexpr std::string_view k_EnableInfoAndAboveLogScriptingDefineSymbol =
        "ENABLE_INFO_AND_ABOVE_LOG";
    static constexpr std::string_view k_EnableWarningAndAboveLogScriptingDefineSymbol =
        "ENABLE_WARNING_AND_ABOVE_LOG";
    static constexpr std::string_view k_EnableErrorAndAboveLogScriptingDefineSymbol =
        "ENABLE_ERROR_AND_ABOVE_LOG";

    /// Writes finished text to the engine log at the severity of `level`.
    class DefaultLogHelper
    {
    public:
        /// Debug/Info → information, Warning → warning, Error → error; any other value writes the
        /// error "Invalid LogLevel:[n]". Any thread; never throws.
        void Log(KeldraLogLevel level, std::string_view message) noexcept;
    };

    /// Sets the minimum level. Every value of the 8-bit range is accepted: above `Error` only
    /// errors are written. Any thread.
    static void SetLogLevel(KeldraLogLevel level) noexcept { SetLogLevel(static_cast<std::uint8_t>(level)); }
    static void SetLogLevel(std::uint8_t level) noexcept
    {
        s_LogLevel.store(level, std::memory_order_relaxed);
    }
    static KeldraLogLevel GetLogLevel() noexcept
    {
        return static_cast<KeldraLogLevel>(s_LogLevel.load(std::memory_order_relaxed));
    }

    /// True when a call of `level` is written under the current minimum level.
    static bool IsEnabled(KeldraLogLevel level) noexcept
    {
        return level == KeldraLogLevel::Error ||
               static_cast<std::uint8_t>(level) >= s_LogLevel.load(std::memory_order_relaxed);
    }

    // Plain entry points: a finished string, or values joined by a tab ("null" for absent ones).

    static void LogDebug(LogText message) noexcept { Plain(KeldraLogLevel::Debug, message); }
    static void LogDebug(LogValueArray values) noexcept { Joined(KeldraLogLevel::Debug, values); }
    static void LogDebug(std::initializer_list<LogValue> values) noexcept { LogDebug(LogValueArray(values)); }
    static void LogInfo(LogText message) noexcept { Plain(KeldraLogLevel::Info, message); }
    static void LogInfo(LogValueArray values) noexcept { Joined(KeldraLogLevel::Info, values); }
    static void LogInfo(std::initializer_list<LogValue> values) noexcept { LogInfo(LogValueArray(values)); }
    static void LogWarning(LogText message) noexcept { Plain(KeldraLogLevel::Warning, message); }
    static void LogWarning(LogValueArray values) noexcept { Joined(KeldraLogLevel::Warning, values); }
    static void LogWarning(std::initializer_list<LogValue> values) noexcept
    {
        LogWarning(LogValueArray(values));
    }
    static void LogError(LogText message) noexcept { Plain(KeldraLogLevel::Error, message); }
    static void LogError(LogValueArray values) noexcept { Joined(KeldraLogLevel::Error, values); }
    static void LogError(std::initializer_list<LogValue> values) noexcept { LogError(LogValueArray(values)); }

    // Format entry points: "{0}"-style items filled from the values (see AppendComposite).
    // A null or empty format writes an empty line.

    template <LogFormattable... Args> static void LogDebugFormat(LogText format, const Args&... args) noexcept
    {
        if (IsEnabled(KeldraLogLevel::Debug))
        {
            FormatPacked(KeldraLogLevel::Debug, format, args...);
        }
    }
    static void LogDebugFormat(LogText format, LogValueArray values) noexcept
    {
        Formatted(KeldraLogLevel::Debug, format, values);
    }
    template <LogFormattable... Args> static void LogInfoFormat(LogText format, const Args&... args) noexcept
    {
        if (IsEnabled(KeldraLogLevel::Info))
        {
            FormatPacked(KeldraLogLevel::Info, format, args...);
        }
    }
    static void LogInfoFormat(LogText format, LogValueArray values) noexcept
    {
        Formatted(KeldraLogLevel::Info, format, values);
    }
    template <LogFormattable... Args>
    static void LogWarningFormat(LogText format, const Args&... args) noexcept
    {
        if (IsEnabled(KeldraLogLevel::Warning))
        {
            FormatPacked(KeldraLogLevel::Warning, format, args...);
        }
    }
    static void LogWarningFormat(LogText format, LogValueArray values) noexcept
    {
        Formatted(KeldraLogLevel::Warning, format, values);
    }
    template <LogFormattable... Args> static void LogErrorFormat(LogText format, const Args&... args) noexcept
    {
        FormatPacked(KeldraLogLevel::Error, format, args...);
    }
    static void LogErrorFormat(LogText format, LogValueArray values) noexcept
    {
        Formatted(KeldraLogLevel::Error, format, values);
    }

    // Formatting helpers. They use the calling thread's builder and return a new string.
    // They may throw only std::bad_alloc.

    /// The empty string for a null or empty format; otherwise the formatted text.
    template <LogFormattable A> static std::string StringFormat(LogText format, const A& a)
    {
        const LogValue values[] = {LogValue(a)};
        return StringFormat(format, LogValueArray(values, 1));
    }
    template <LogFormattable A, LogFormattable B>
    static std::string StringFormat(LogText format, const A& a, const B& b)
    {
        const LogValue values[] = {LogValue(a), LogValue(b)};
        return StringFormat(format, LogValueArray(values, 2));
    }
    /// The empty string for a null or empty format; the format unchanged for the absent array;
    /// otherwise the formatted text.
    static std::string StringFormat(LogText format, LogValueArray values);
    static std::string StringFormat(LogText format, std::initializer_list<LogValue> values)
    {
        return StringFormat(format, LogValueArray(values));
    }

    /// The empty string for an absent or empty array; otherwise every value's text joined by
    /// `separator`, an absent value written as "null".
    static std::string StringConcat(LogValueArray values, std::string_view separator);

private:
    template <class... Args>
    static void FormatPacked(KeldraLogLevel level, std::string_view format, const Args&... args) noexcept
    {
        if constexpr (sizeof...(Args) == 0)
        {
            WriteFormatted(level, format, LogValueArray(nullptr, 0));
        }
        else
        {
            const LogValue values[] = {LogValue(args)...};
            WriteFormatted(level, format, LogValueArray(values, sizeof...(Args)));
        }
    }
    static void Plain(KeldraLogLevel level, std::string_view message) noexcept
    {
        if (IsEnabled(level))
        {
            s_LogHelper.Log(level, message);
        }
    }
    static void Joined(KeldraLogLevel level, LogValueArray values) noexcept
    {
        if (IsEnabled(level))
        {
            WriteJoined(level, values);
        }
    }
    static void Formatted(KeldraLogLevel level, std::string_view format, LogValueArray values) noexcept
    {
        if (IsEnabled(level))
        {
            WriteFormatted(level, format, values);
        }
    }
    static void WriteFormatted(KeldraLogLevel level, std::string_view format, LogValueArray values) noexcept;
    static void WriteJoined(KeldraLogLevel level, LogValueArray values) noexcept;

    static std::atomic<std::uint8_t> s_LogLevel;
    static DefaultLogHelper s_LogHelper;
};

} // namespace Keldra::Core::AOT
