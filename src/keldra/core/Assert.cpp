/*
 * Keeps one process-wide handler in an atomic pointer; a failed check goes to that handler, or is
 * printed before an abort when the pointer is null. The main-thread test is separate and asks the
 * frame loop of the current host.
 */
#include "keldra/core/Assert.h"

#include "keldra/platform/Host.h"
#include "keldra/platform/engine/FrameLoop.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace Keldra::Core
{
namespace
{

std::atomic<AssertHandler> s_Handler{nullptr};

[[noreturn]] void PrintAndAbort(const AssertFailure& failure)
{
    // The message's first character is read to choose the separator, so the message must be "" and
    // not null when there is none.
    std::fprintf(stderr, "Keldra: check failed: %s%s%s in %s at %s:%d\n", failure.expression,
                 failure.message[0] != '\0' ? " - " : "", failure.message, failure.function, failure.file,
                 failure.line);
    std::fflush(stderr);
    std::abort();
}

} // namespace

AssertHandler SetAssertHandler(AssertHandler handler) noexcept
{
    // Pairs with the acquire load in ReportAssertFailure: what a thread wrote before installing a
    // handler is visible to the thread that runs it.
    return s_Handler.exchange(handler, std::memory_order_acq_rel);
}

void ReportAssertFailure(const AssertFailure& failure) noexcept
{
    if (AssertHandler handler = s_Handler.load(std::memory_order_acquire))
    {
        handler(failure);
        return;
    }
    PrintAndAbort(failure);
}

bool IsMainThreadOrUnknown() noexcept
{
    const Platform::Host* host = Platform::Host::TryCurrent();
    const Platform::IFrameLoop* loop = host != nullptr ? host->Find<Platform::IFrameLoop>() : nullptr;
    return loop == nullptr || loop->IsMainThread();
}

} // namespace Keldra::Core
