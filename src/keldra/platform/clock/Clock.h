#pragma once
/// @file Clock.h
/// @brief Wall-clock and steady time for framework code (UTC, local time of day, monotonic).

#include "keldra/platform/Host.h"

#include <chrono>
#include <cstdint>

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

} // namespace Keldra::Platform
