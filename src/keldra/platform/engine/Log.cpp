/*
 * Maps a log severity to its fixed display name; a value outside the enumerators falls through the
 * switch and yields "Unknown".
 */
#include "keldra/platform/engine/Log.h"

namespace Keldra::Platform
{

std::string_view ToString(LogType type) noexcept
{
    switch (type)
    {
    case LogType::Error:
        return "Error";
    case LogType::Assert:
        return "Assert";
    case LogType::Warning:
        return "Warning";
    case LogType::Log:
        return "Log";
    case LogType::Exception:
        return "Exception";
    }
    return "Unknown";
}

} // namespace Keldra::Platform
