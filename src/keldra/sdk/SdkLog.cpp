/*
 * Sends text to the host's engine log or to standard output, and measures UTF-8 text in code
 * points. The `EngineLog` methods all end in `Write`, which looks the log up again on each call,
 * so a change of host takes effect with the next line. `Console` is separate from that log and
 * shares one capture callback, guarded by a mutex. `CodePointLength` and `CodePointPrefix` step
 * with the same `CodePointSize`, so they agree on where a code point ends.
 */
#include "keldra/sdk/SdkLog.h"

#include "keldra/platform/Host.h"
#include "keldra/platform/engine/Log.h"

#include <cstdio>
#include <mutex>

namespace quorsdk
{
namespace
{

using Keldra::Platform::Host;
using Keldra::Platform::ILog;
using Keldra::Platform::LogType;

void Write(LogType type, std::string_view text) noexcept
{
    try
    {
        if (Host* host = Host::TryCurrent())
        {
            if (ILog* log = host->Find<ILog>())
            {
                log->Write(type, text);
                return;
            }
        }
    }
    catch (...)
    {
    }
    // Reached without a host or log, and also after a throw above, so the text still comes out
    // somewhere. The views need not end in a null byte, hence the explicit lengths.
    std::fprintf(stderr, "[%.*s] %.*s\n", static_cast<int>(Keldra::Platform::ToString(type).size()),
                 Keldra::Platform::ToString(type).data(), static_cast<int>(text.size()), text.data());
}

std::mutex s_ConsoleMutex;
std::function<void(std::string_view)> s_ConsoleCapture;

bool IsContinuation(unsigned char c) noexcept
{
    return (c & 0xC0U) == 0x80U;
}

// Bytes of the code point starting at `text[i]` (1 for an invalid lead or truncated sequence).
std::size_t CodePointSize(std::string_view text, std::size_t i) noexcept
{
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t size = 1;
    if (lead >= 0xF0U && lead < 0xF8U)
    {
        size = 4;
    }
    else if (lead >= 0xE0U)
    {
        size = lead < 0xF0U ? 3 : 1;
    }
    else if (lead >= 0xC0U)
    {
        size = 2;
    }
    // A sequence cut off by the end counts as single bytes: in a 3-byte text with lead 0xE4 at
    // index 2, 2 + 3 > 3 gives 1.
    if (i + size > text.size())
    {
        return 1;
    }
    for (std::size_t k = 1; k < size; ++k)
    {
        if (!IsContinuation(static_cast<unsigned char>(text[i + k])))
        {
            return 1;
        }
    }
    return size;
}

} // namespace

void EngineLog::Info(std::string_view text) noexcept
{
    Write(LogType::Log, text);
}

void EngineLog::Warning(std::string_view text) noexcept
{
    Write(LogType::Warning, text);
}

void EngineLog::Error(std::string_view text) noexcept
{
    Write(LogType::Error, text);
}

void EngineLog::InfoFormat(std::string_view format, LogValueArray args) noexcept
{
    try
    {
        // One buffer per thread keeps its capacity between calls and needs no lock.
        thread_local std::string buffer;
        buffer.clear();
        Keldra::Core::AOT::AppendComposite(buffer, format, args);
        Write(LogType::Log, buffer);
    }
    catch (...)
    {
        // If formatting throws, the unfilled format is logged, so the message is not lost.
        Write(LogType::Log, format);
    }
}

void Console::WriteLine(std::string_view text) noexcept
{
    // The callback is copied under the lock but called outside it. A capture that itself calls
    // `WriteLine` or `SetCaptureForTests` would otherwise block on the non-recursive mutex.
    std::function<void(std::string_view)> capture;
    {
        std::lock_guard lock(s_ConsoleMutex);
        capture = s_ConsoleCapture;
    }
    std::fprintf(stdout, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stdout);
    if (capture)
    {
        try
        {
            capture(text);
        }
        catch (...)
        {
        }
    }
}

void Console::SetCaptureForTests(std::function<void(std::string_view)> capture)
{
    std::lock_guard lock(s_ConsoleMutex);
    s_ConsoleCapture = std::move(capture);
}

std::string FormatComposite(std::string_view format, LogValueArray args)
{
    std::string out;
    Keldra::Core::AOT::AppendComposite(out, format, args);
    return out;
}

std::size_t CodePointLength(std::string_view text) noexcept
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); i += CodePointSize(text, i))
    {
        ++count;
    }
    return count;
}

std::string_view CodePointPrefix(std::string_view text, std::size_t maxCodePoints) noexcept
{
    std::size_t i = 0;
    for (std::size_t n = 0; n < maxCodePoints && i < text.size(); ++n)
    {
        i += CodePointSize(text, i);
    }
    // `i` cannot pass the end, because `CodePointSize` returns 1 rather than overrun, so `substr`
    // has a valid range.
    return text.substr(0, i);
}

} // namespace quorsdk
