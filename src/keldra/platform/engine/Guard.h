#pragma once
/// @file Guard.h
/// @brief The boundary around every callback the platform makes into framework or game code.

#include "keldra/platform/engine/Log.h"

#include <exception>
#include <string_view>
#include <utility>

namespace Keldra::Platform
{

/// Writes the exception in flight (call only inside a `catch`) to `log` as an exception entry:
/// the text is "<type>: <what()>"; the stack text names `where`.
void LogCurrentException(ILog& log, std::string_view where) noexcept;

/// Runs `fn`; an exception escaping it is written to `log` and swallowed. True when `fn` returned.
template <class Fn> bool Guarded(ILog& log, std::string_view where, Fn&& fn) noexcept
{
    try
    {
        std::forward<Fn>(fn)();
        return true;
    }
    catch (...)
    {
        LogCurrentException(log, where);
        return false;
    }
}

} // namespace Keldra::Platform
