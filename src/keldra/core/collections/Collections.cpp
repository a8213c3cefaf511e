/*
 * Non-template error reporting shared by every `DynamicArray<T>`: a bad swap-back index is logged
 * and control returns, while other range errors throw.
 */
#include "keldra/core/collections/DynamicArray.h"
#include "keldra/core/detail/EngineLogWriter.h"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace Keldra::Core::Collection::AOT::Detail
{

void LogInvalidSwapBackIndex(const char* owner, long long index, long long size) noexcept
{
    char text[160];
    const int length = std::snprintf(text, sizeof(text), "[%s](EraseSwapBack)invalid index:[%lld][%lld]",
                                     owner, index, size);
    if (length > 0)
    {
        // `snprintf` returns the untruncated length, so a result of 200 becomes 159 here, the
        // characters stored before the terminator; a negative result logs nothing.
        const auto used = static_cast<std::size_t>(length) < sizeof(text) ? static_cast<std::size_t>(length)
                                                                          : sizeof(text) - 1;
        Core::Detail::WriteEngineLog(Core::Detail::EngineSeverity::Error, std::string_view(text, used));
    }
}

void ThrowOutOfRange(const char* what)
{
    throw std::out_of_range(what);
}

} // namespace Keldra::Core::Collection::AOT::Detail
