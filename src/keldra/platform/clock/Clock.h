#pragma once
/// @file Clock.h
/// @brief The one time source of framework code: steady time, UTC and local time, and the
/// current frame's time.
///
/// Framework code never reads a system clock itself: it asks the host's clock (`CurrentClock`,
/// `ShareCurrentClock`) or the frame loop's frame time (`CurrentFrameTime`). Tests install a
/// `ManualClock` on the host. `scripts/check-clock-reads` fails the build's tests when code
/// outside this folder reads a system clock.

#include "keldra/platform/Host.h"
#include "keldra/platform/engine/FrameLoop.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace Keldra::Platform
{

/// 100 ns ticks from 0001-01-01 00:00:00 to the Unix epoch.
inline constexpr std::int64_t k_UnixEpochTicks = 621'355'968'000'000'000;
inline constexpr std::int64_t k_TicksPerMillisecond = 10'000;
inline constexpr std::int64_t k_TicksPerSecond = 10'000'000;

/// A calendar date and time of day (local or UTC, as the call says).
struct CalendarTime
{
    int year = 1;
    int month = 1; ///< 1..12
    int day = 1;   ///< 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

/// The clock facility. Framework code reads time only through it, so tests can inject a
/// manual clock.
///
/// Threads: every call is safe from any thread.
class IClock
{
public:
    static constexpr Facility k_Facility = Facility::Clock;
    virtual ~IClock() = default;

    /// UTC now, in 100 ns ticks since 0001-01-01 00:00:00.
    virtual std::int64_t UtcTicks() const = 0;

    /// Offset of local time from UTC at this moment, in minutes.
    virtual int UtcOffsetMinutes() const = 0;

    /// Monotonic time from an arbitrary origin; never goes back.
    virtual std::chrono::nanoseconds Steady() const = 0;

    /// UTC now, in milliseconds since the Unix epoch.
    std::int64_t UtcUnixMillis() const
    {
        return FloorDiv(UtcTicks() - k_UnixEpochTicks, k_TicksPerMillisecond);
    }

    /// Local now, in 100 ns ticks since 0001-01-01 of the local calendar.
    std::int64_t LocalTicks() const
    {
        return UtcTicks() + static_cast<std::int64_t>(UtcOffsetMinutes()) * 60 * k_TicksPerSecond;
    }

    /// Local date and time of day.
    CalendarTime LocalTime() const { return ToCalendar(LocalTicks()); }

    /// Steady time in seconds.
    double SteadySeconds() const { return std::chrono::duration<double>(Steady()).count(); }

    /// Steady time in whole milliseconds (the unit of KCP and the reliable-UDP handshake).
    std::int64_t SteadyMilliseconds() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Steady()).count();
    }

    /// Splits ticks since 0001-01-01 into a proleptic Gregorian date and time of day.
    static CalendarTime ToCalendar(std::int64_t ticks);

private:
    static constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b)
    {
        return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
    }
};

/// The current host's clock.
inline IClock& Clock()
{
    return Service<IClock>();
}

/// The current host's clock, or the system clock when no host or no clock is installed (tools,
/// code running before or after a host). Any thread; no lock, no allocation.
const IClock& CurrentClock() noexcept;

/// The same clock with shared ownership. Threads that may outlive lookups on the host (network,
/// I/O and ping threads) take it when they start and read it from then on. Any thread.
std::shared_ptr<const IClock> ShareCurrentClock() noexcept;

/// Time values of the current frame from the current host's frame loop; all zero (time scale 1)
/// without a host or a frame loop. Main thread.
FrameTime CurrentFrameTime() noexcept;

} // namespace Keldra::Platform
