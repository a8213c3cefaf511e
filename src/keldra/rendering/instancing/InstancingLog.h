#pragma once
/// @file InstancingLog.h
/// @brief Engine-log output of the instancing framework ("{0}" placeholders, booleans as "True"/"False").

#include "keldra/core/LogValue.h"

#include <string_view>

namespace Keldra::Rendering::Detail
{

/// Formats `format` with `values` and writes it to the current host's engine log as an error.
/// Without a host or log the text goes to stderr. Main thread; never throws.
void LogEngineError(std::string_view format, Core::AOT::LogValueArray values = {}) noexcept;
/// The same as a warning.
void LogEngineWarning(std::string_view format, Core::AOT::LogValueArray values = {}) noexcept;

template <class... Args> void LogError(std::string_view format, const Args&... args) noexcept
{
    if constexpr (sizeof...(Args) == 0)
    {
        LogEngineError(format);
    }
    else
    {
        const Core::AOT::LogValue values[] = {Core::AOT::LogValue(args)...};
        LogEngineError(format, Core::AOT::LogValueArray(values, sizeof...(Args)));
    }
}

template <class... Args> void LogWarning(std::string_view format, const Args&... args) noexcept
{
    if constexpr (sizeof...(Args) == 0)
    {
        LogEngineWarning(format);
    }
    else
    {
        const Core::AOT::LogValue values[] = {Core::AOT::LogValue(args)...};
        LogEngineWarning(format, Core::AOT::LogValueArray(values, sizeof...(Args)));
    }
}

} // namespace Keldra::Rendering::Detail
