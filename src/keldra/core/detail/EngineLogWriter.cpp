/*
 * Maps a severity to the platform's log type and writes the text to the engine log of the current
 * host. Without a host or a log, the text goes to stderr. When the log throws, the failure is
 * reported on stderr and the text follows it there, so the message is not lost.
 */
#include "keldra/core/detail/EngineLogWriter.h"

#include "keldra/platform/Host.h"
#include "keldra/platform/engine/Log.h"

#include <cstdio>
#include <exception>

namespace Keldra::Core::Detail
{

namespace
{

Platform::LogType ToLogType(EngineSeverity severity) noexcept
{
    switch (severity)
    {
    case EngineSeverity::Info:
        return Platform::LogType::Log;
    case EngineSeverity::Warning:
        return Platform::LogType::Warning;
    case EngineSeverity::Error:
        return Platform::LogType::Error;
    case EngineSeverity::Exception:
        return Platform::LogType::Exception;
    }
    // Reached only by a value outside the enumerators, which is logged as an error.
    return Platform::LogType::Error;
}

void WriteToStderr(Platform::LogType type, std::string_view text, std::string_view stackTrace) noexcept
{
    // A string_view need not end in a null character, so its length is passed to %.*s, which takes
    // an int.
    const std::string_view name = Platform::ToString(type);
    std::fprintf(stderr, "[%.*s] %.*s\n", static_cast<int>(name.size()), name.data(),
                 static_cast<int>(text.size()), text.data());
    if (!stackTrace.empty())
    {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(stackTrace.size()), stackTrace.data());
    }
}

} // namespace

void WriteEngineLog(EngineSeverity severity, std::string_view text, std::string_view stackTrace) noexcept
{
    const Platform::LogType type = ToLogType(severity);
    Platform::Host* host = Platform::Host::TryCurrent();
    Platform::ILog* log = host != nullptr ? host->Find<Platform::ILog>() : nullptr;
    if (log == nullptr)
    {
        WriteToStderr(type, text, stackTrace);
        return;
    }
    try
    {
        log->Write(type, text, stackTrace);
        return;
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "[Keldra] the engine log failed: %s\n", e.what());
    }
    catch (...)
    {
        std::fprintf(stderr, "[Keldra] the engine log failed\n");
    }
    // Reached only after a catch, since a successful write has returned.
    WriteToStderr(type, text, stackTrace);
}

} // namespace Keldra::Core::Detail
