/*
 * Formats a message and hands it to the current host's log, or to stderr when there is no host or
 * no log facility. The error and warning entry points share one writer and differ only in
 * severity; the writer catches every exception, which lets them be noexcept.
 */
#include "keldra/rendering/instancing/InstancingLog.h"

#include "keldra/platform/Host.h"
#include "keldra/platform/engine/Log.h"

#include <cstdio>
#include <string>

namespace Keldra::Rendering::Detail
{

namespace
{
void Write(Platform::LogType type, std::string_view format, Core::AOT::LogValueArray values) noexcept
{
    try
    {
        std::string text;
        if (values.IsNull())
        {
            text.assign(format);
        }
        else
        {
            Core::AOT::AppendComposite(text, format, values);
        }
        Platform::Host* host = Platform::Host::TryCurrent();
        Platform::ILog* log = host != nullptr ? host->Find<Platform::ILog>() : nullptr;
        if (log != nullptr)
        {
            log->Write(type, text);
        }
        else
        {
            std::fprintf(stderr, "%s\n", text.c_str());
        }
    }
    catch (...)
    {
        // A fixed string needs no allocation, so this output still works when building the text
        // ran out of memory.
        std::fputs("[Instancing] failed to write a log entry\n", stderr);
    }
}
} // namespace

void LogEngineError(std::string_view format, Core::AOT::LogValueArray values) noexcept
{
    Write(Platform::LogType::Error, format, values);
}

void LogEngineWarning(std::string_view format, Core::AOT::LogValueArray values) noexcept
{
    Write(Platform::LogType::Warning, format, values);
}

} // namespace Keldra::Rendering::Detail
