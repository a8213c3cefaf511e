#pragma once
/// @file EngineLogWriter.h
/// @brief Writes text straight to the current host's engine log (stderr when there is none).

#include <cstdint>
#include <string_view>

namespace Keldra::Core::Detail
{

enum class EngineSeverity : std::uint8_t
{
    Info,
    Warning,
    Error,
    Exception,
};

/// Any thread; never throws. A failure of the engine log is reported on stderr.
void WriteEngineLog(EngineSeverity severity, std::string_view text,
                    std::string_view stackTrace = {}) noexcept;

} // namespace Keldra::Core::Detail
