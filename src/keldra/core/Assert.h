#pragma once
/// @file Assert.h
/// @brief Project checks: `KELDRA_ASSERT` and the main-thread check `KELDRA_ASSERT_MAIN_THREAD`.
///
/// Checked builds (`KELDRA_CHECKS`, on in the debug, asan and tsan presets) evaluate the condition
/// and report a failure through the installed handler; other builds compile the check out (the
/// condition is not evaluated). The default handler writes the failure to stderr and aborts; tests
/// install a handler that records failures and returns, so the program goes on.
///
/// Threads: checks, `SetAssertHandler` and `ReportAssertFailure` are safe from any thread; the
/// handler runs on the failing thread and takes no lock.

namespace Keldra::Core
{

/// What a failed check reports.
struct AssertFailure
{
    const char* expression; ///< the condition as written
    const char* message;    ///< "" when the check has none
    const char* function;
    const char* file;
    int line;
};

/// Called for each failed check. A handler that returns lets the caller go on.
using AssertHandler = void (*)(const AssertFailure& failure);

/// Installs `handler` (null: the default, print and abort) and returns the previous handler, or
/// null when the default was installed.
AssertHandler SetAssertHandler(AssertHandler handler) noexcept;

/// Hands a failure to the installed handler.
void ReportAssertFailure(const AssertFailure& failure) noexcept;

/// True on the current host's main thread (`IFrameLoop::IsMainThread`), and whenever the main
/// thread cannot be told (no host, or a host without a frame loop).
bool IsMainThreadOrUnknown() noexcept;

namespace Detail
{
constexpr const char* AssertMessage() noexcept
{
    return "";
}
constexpr const char* AssertMessage(const char* message) noexcept
{
    return message;
}
} // namespace Detail

} // namespace Keldra::Core

#ifndef KELDRA_CHECKS
#define KELDRA_CHECKS 0
#endif

#if KELDRA_CHECKS
/// `KELDRA_ASSERT(condition)` or `KELDRA_ASSERT(condition, "message")`.
#define KELDRA_ASSERT(condition, ...)                                                                        \
    (static_cast<bool>(condition) ? static_cast<void>(0)                                                     \
                                  : ::Keldra::Core::ReportAssertFailure(::Keldra::Core::AssertFailure{       \
                                        #condition, ::Keldra::Core::Detail::AssertMessage(__VA_ARGS__),      \
                                        __func__, __FILE__, __LINE__}))
#else
#define KELDRA_ASSERT(condition, ...) static_cast<void>(sizeof(static_cast<bool>(condition)))
#endif

/// At the entry points documented "main thread only".
#define KELDRA_ASSERT_MAIN_THREAD() KELDRA_ASSERT(::Keldra::Core::IsMainThreadOrUnknown(), "main thread only")
