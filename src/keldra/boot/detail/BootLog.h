#pragma once
/// @file BootLog.h
/// @brief Boot code writes straight to the engine log (no level filter). Without a host or a log
/// on it, the text goes to stderr. Any thread; never throws.

#include <string_view>

namespace Keldra::Core::Detail
{

void BootLogInfo(std::string_view text) noexcept;
void BootLogError(std::string_view text) noexcept;
void BootLogException(std::string_view text, std::string_view stackTrace = {}) noexcept;
/// Writes the exception in flight (call only inside a `catch`) as an exception entry naming `where`.
void BootLogCurrentException(std::string_view where) noexcept;

} // namespace Keldra::Core::Detail
