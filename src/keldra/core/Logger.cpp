/*
 * Builds a message in a TextBuilder from a format with values or from joined values, then either
 * sends it to the engine log at the severity for its level or returns it as a string. The Write
 * functions catch formatting failures and report them on stderr, while the String functions let
 * exceptions reach the caller. Nothing here tests s_LogLevel: a message is written at whatever
 * level it is given.
 */
#include "keldra/core/Logger.h"

#include "keldra/core/detail/EngineLogWriter.h"
#include "keldra/core/detail/TextBuilder.h"

#include <cstdio>
#include <exception>

namespace Keldra::Core::AOT
{

std::atomic<std::uint8_t> Logger::s_LogLevel{static_cast<std::uint8_t>(KeldraLogLevel::Debug)};
Logger::DefaultLogHelper Logger::s_LogHelper;

void Logger::DefaultLogHelper::Log(KeldraLogLevel level, std::string_view message) noexcept
{
    switch (level)
    {
    case KeldraLogLevel::Debug:
    case KeldraLogLevel::Info:
        Core::Detail::WriteEngineLog(Core::Detail::EngineSeverity::Info, message);
        return;
    case KeldraLogLevel::Warning:
        Core::Detail::WriteEngineLog(Core::Detail::EngineSeverity::Warning, message);
        return;
    case KeldraLogLevel::Error:
        Core::Detail::WriteEngineLog(Core::Detail::EngineSeverity::Error, message);
        return;
    }
    // Only a level that matches no case gets here. The text needs at most 29 characters even for a
    // ten-digit number, so it is not cut and length stays within the buffer.
    char text[40];
    const int length =
        std::snprintf(text, sizeof(text), "Invalid LogLevel:[%u]", static_cast<unsigned>(level));
    Core::Detail::WriteEngineLog(Core::Detail::EngineSeverity::Error,
                                 std::string_view(text, static_cast<std::size_t>(length)));
}

void Logger::WriteFormatted(KeldraLogLevel level, std::string_view format, LogValueArray values) noexcept
{
    try
    {
        Detail::TextBuilder builder;
        std::string& text = builder.Text();
        if (!format.empty())
        {
            // An absent array means the format is literal text, so "{{" stays as it is. An empty
            // but present array still goes through the formatter, which turns "{{" into "{".
            if (values.IsNull())
            {
                text.append(format);
            }
            else
            {
                AppendComposite(text, format, values);
            }
        }
        s_LogHelper.Log(level, text);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "[Logger] formatting failed: %s\n", e.what());
    }
    catch (...)
    {
        std::fprintf(stderr, "[Logger] formatting failed\n");
    }
}

void Logger::WriteJoined(KeldraLogLevel level, LogValueArray values) noexcept
{
    try
    {
        Detail::TextBuilder builder;
        std::string& text = builder.Text();
        AppendJoined(text, values, "\t");
        s_LogHelper.Log(level, text);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "[Logger] formatting failed: %s\n", e.what());
    }
    catch (...)
    {
        std::fprintf(stderr, "[Logger] formatting failed\n");
    }
}

std::string Logger::StringFormat(LogText formatText, LogValueArray values)
{
    const std::string_view format = formatText.View();
    if (format.empty())
    {
        return {};
    }
    if (values.IsNull())
    {
        return std::string(format);
    }
    Detail::TextBuilder builder;
    AppendComposite(builder.Text(), format, values);
    // Text() yields a reference to the builder's string, so the return makes a copy that outlives
    // the builder.
    return builder.Text();
}

std::string Logger::StringConcat(LogValueArray values, std::string_view separator)
{
    // With nothing to join, the empty string is returned without creating a builder.
    if (values.IsNull() || values.Empty())
    {
        return {};
    }
    Detail::TextBuilder builder;
    AppendJoined(builder.Text(), values, separator);
    return builder.Text();
}

} // namespace Keldra::Core::AOT
