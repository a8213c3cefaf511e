/*
 * Supplies current time to code that may run with or without a host, and turns tick counts into
 * calendar dates. The lookups ask the current host first and fall back to a process-wide system
 * clock, or to a default frame time. The system clock converts the platform's time sources to the
 * units of IClock.
 */
#include "keldra/platform/clock/Clock.h"

#include "keldra/platform/clock/SystemClock.h"

#include <ctime>

namespace Keldra::Platform
{
namespace
{

constexpr std::int64_t k_TicksPerDay = 86'400 * k_TicksPerSecond;
constexpr std::int64_t k_DaysFromYear1ToUnixEpoch = 719'162;

// Rounds toward negative infinity where plain division rounds toward zero: FloorDiv(-1, 10) is -1,
// not 0. ToCalendar needs this for dates before its reference days.
constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

/// The clock of code without a host. Never destroyed: detached threads may still read it while
/// the process exits.
const SystemClock& FallbackClock() noexcept
{
    static const SystemClock* const s_Clock = new SystemClock();
    return *s_Clock;
}

} // namespace

const IClock& CurrentClock() noexcept
{
    const Host* host = Host::TryCurrent();
    const IClock* clock = host != nullptr ? host->Find<IClock>() : nullptr;
    return clock != nullptr ? *clock : FallbackClock();
}

std::shared_ptr<const IClock> ShareCurrentClock() noexcept
{
    const Host* host = Host::TryCurrent();
    std::shared_ptr<const IClock> clock = host != nullptr ? host->Share<IClock>() : nullptr;
    // The host's clock comes with ownership, so it stays alive for the caller even if the host
    // lets go of it.
    if (clock)
    {
        return clock;
    }
    // Not owned: the fallback lives as long as the process.
    return std::shared_ptr<const IClock>(std::shared_ptr<const IClock>(), &FallbackClock());
}

FrameTime CurrentFrameTime() noexcept
{
    const Host* host = Host::TryCurrent();
    const IFrameLoop* loop = host != nullptr ? host->Find<IFrameLoop>() : nullptr;
    return loop != nullptr ? loop->Time() : FrameTime{};
}

CalendarTime IClock::ToCalendar(std::int64_t ticks)
{
    // Flooring keeps inDay within 0 to one day less a tick. For ticks = -1 the day is -1 and the
    // time of day is 23:59:59.999.
    const std::int64_t totalDays = FloorDiv(ticks, k_TicksPerDay);
    std::int64_t inDay = ticks - totalDays * k_TicksPerDay;

    // Days since 1970-01-01 to a civil date (proleptic Gregorian).
    const std::int64_t z = totalDays - k_DaysFromYear1ToUnixEpoch + 719'468;
    // Years are counted from 1 March, which puts the leap day last, in eras of 400 years or
    // 146,097 days. For the Unix epoch z is 719,468, giving era 4 and day 135,080 of that era.
    const std::int64_t era = FloorDiv(z, 146'097);
    const std::int64_t doe = z - era * 146'097;
    // Removing the leap days first makes the division by 365 exact. The epoch gives year 369 of
    // the era and, below, day 306 counted from 1 March.
    const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    // Here mp is 0 for March and 11 for February, so January and February belong to the next civil
    // year. The epoch has mp 10, hence month 1 and year 369 + 1600 + 1 = 1970.
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    CalendarTime t;
    t.year = static_cast<int>(year);
    t.month = static_cast<int>(month);
    t.day = static_cast<int>(day);
    t.hour = static_cast<int>(inDay / (3'600 * k_TicksPerSecond));
    inDay %= 3'600 * k_TicksPerSecond;
    t.minute = static_cast<int>(inDay / (60 * k_TicksPerSecond));
    inDay %= 60 * k_TicksPerSecond;
    t.second = static_cast<int>(inDay / k_TicksPerSecond);
    inDay %= k_TicksPerSecond;
    t.millisecond = static_cast<int>(inDay / k_TicksPerMillisecond);
    return t;
}

std::int64_t SystemClock::UtcTicks() const
{
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return k_UnixEpochTicks + std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count() / 100;
}

int SystemClock::UtcOffsetMinutes() const
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // The offset is worked out for the present moment, so daylight saving is included. If the
    // conversion fails, local time equals UTC.
    if (localtime_r(&now, &local) == nullptr)
    {
        return 0;
    }
    return static_cast<int>(local.tm_gmtoff / 60);
}

std::chrono::nanoseconds SystemClock::Steady() const
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

} // namespace Keldra::Platform
