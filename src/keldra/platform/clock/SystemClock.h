#pragma once
/// @file SystemClock.h
/// @brief The real clock: system time, the local time zone and the steady clock.

#include "keldra/platform/clock/Clock.h"

namespace Keldra::Platform
{

/// Threads: every call is safe from any thread.
class SystemClock final : public IClock
{
public:
    std::int64_t UtcTicks() const override;
    int UtcOffsetMinutes() const override;
    std::chrono::nanoseconds Steady() const override;
};

} // namespace Keldra::Platform
