#pragma once
/// @file SdkLog.h
/// @brief Where the SDK bridge writes: the engine log (straight, no level filter), the console
/// (standard output, for Java errors), composite formatting, and log-safe text helpers.

#include "keldra/core/LogValue.h"

#include <functional>
#include <string>
#include <string_view>

namespace quorsdk
{

using Keldra::Core::AOT::LogValue;
using Keldra::Core::AOT::LogValueArray;

/// The engine log of the current host (stderr without one). Any thread; never throws.
struct EngineLog
{
    static void Info(std::string_view text) noexcept;
    static void Warning(std::string_view text) noexcept;
    static void Error(std::string_view text) noexcept;
    /// "{0}"-style composite format (bool as "True"/"False", absent values as "").
    static void InfoFormat(std::string_view format, LogValueArray args) noexcept;
    static void InfoFormat(std::string_view format, std::initializer_list<LogValue> args) noexcept
    {
        InfoFormat(format, LogValueArray(args));
    }
};

/// The standard output console. Tests may watch it (`SetCaptureForTests`).
struct Console
{
    static void WriteLine(std::string_view text) noexcept;
    /// Every line is also handed to `capture` (null: none). Main thread.
    static void SetCaptureForTests(std::function<void(std::string_view)> capture);
};

/// `format` with its "{n}" items filled.
std::string FormatComposite(std::string_view format, LogValueArray args);

/// Length of `text` in code points (invalid UTF-8 bytes count one each).
std::size_t CodePointLength(std::string_view text) noexcept;
/// The first `maxCodePoints` code points of `text` (never splits one).
std::string_view CodePointPrefix(std::string_view text, std::size_t maxCodePoints) noexcept;

} // namespace quorsdk
