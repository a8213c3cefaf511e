/*
 * Finds the current host and its log afresh on each call and keeps no pointer between calls, so an
 * entry goes to whatever log exists at that moment. The three text functions differ only in log
 * type and share one helper, while the function for the exception in flight does its own lookup
 * and hands the log to LogCurrentException.
 */
#include "keldra/boot/detail/BootLog.h"

#include "keldra/platform/engine/Guard.h"
#include "keldra/platform/engine/Log.h"

#include <cstdio>

namespace Keldra::Core::Detail
{
namespace
{

void Write(Platform::LogType type, std::string_view text, std::string_view stackTrace) noexcept
{
    // An exception from the lookup or from the log itself ends here and falls through to stderr,
    // so the entry is still written.
    try
    {
        if (Platform::Host* host = Platform::Host::TryCurrent())
        {
            if (Platform::ILog* log = host->Find<Platform::ILog>())
            {
                log->Write(type, text, stackTrace);
                return;
            }
        }
    }
    catch (...)
    {
    }
    // A string_view need not end in a null character, so the length is passed with "%.*s". The
    // stack trace is left out of this line.
    std::fprintf(stderr, "[%.*s] %.*s\n", static_cast<int>(Platform::ToString(type).size()),
                 Platform::ToString(type).data(), static_cast<int>(text.size()), text.data());
}

} // namespace

void BootLogInfo(std::string_view text) noexcept
{
    Write(Platform::LogType::Log, text, {});
}
void BootLogError(std::string_view text) noexcept
{
    Write(Platform::LogType::Error, text, {});
}
void BootLogException(std::string_view text, std::string_view stackTrace) noexcept
{
    Write(Platform::LogType::Exception, text, stackTrace);
}

void BootLogCurrentException(std::string_view where) noexcept
{
    if (Platform::Host* host = Platform::Host::TryCurrent())
    {
        if (Platform::ILog* log = host->Find<Platform::ILog>())
        {
            Platform::LogCurrentException(*log, where);
            return;
        }
    }
    std::fprintf(stderr, "[Exception] unhandled exception at %.*s\n", static_cast<int>(where.size()),
                 where.data());
}

} // namespace Keldra::Core::Detail
