#include "keldra/platform/clock/ManualClock.h"
#include "keldra/platform/clock/SystemClock.h"
#include "support/HostFixture.h"

#include <chrono>
#include <ctime>
#include <thread>

namespace Keldra::Platform
{
namespace
{

TEST(ClockTest, CalendarFromTicks)
{
    struct Case
    {
        std::int64_t ticks;
        CalendarTime expected;
    };
    const Case cases[] = {
        {0, {1, 1, 1, 0, 0, 0, 0}},
        {k_UnixEpochTicks, {1970, 1, 1, 0, 0, 0, 0}},
        {ManualClock::k_DefaultStartTicks, {2024, 1, 1, 0, 0, 0, 0}},
        // 2024-02-29T23:59:59.999 (a leap day)
        {ManualClock::k_DefaultStartTicks + (59LL * 86'400 + 86'399) * k_TicksPerSecond +
             999 * k_TicksPerMillisecond,
         {2024, 2, 29, 23, 59, 59, 999}},
        // 2000-03-01 follows 2000-02-29 (400-year rule)
        {k_UnixEpochTicks + 951'868'800LL * k_TicksPerSecond, {2000, 3, 1, 0, 0, 0, 0}},
        // 1900-03-01: 1900 had no leap day
        {k_UnixEpochTicks - 2'203'891'200LL * k_TicksPerSecond, {1900, 3, 1, 0, 0, 0, 0}},
    };
    for (const auto& c : cases)
    {
        const CalendarTime t = IClock::ToCalendar(c.ticks);
        EXPECT_EQ(std::tie(t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond),
                  std::tie(c.expected.year, c.expected.month, c.expected.day, c.expected.hour,
                           c.expected.minute, c.expected.second, c.expected.millisecond))
            << c.ticks;
    }
}

TEST(ClockTest, SystemClockAgreesWithTheSystem)
{
    SystemClock clock;
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::int64_t millis = clock.UtcUnixMillis();
    const std::int64_t ticks = clock.UtcTicks();
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    EXPECT_GE(millis, before);
    EXPECT_LE(millis, after);
    EXPECT_GE((ticks - k_UnixEpochTicks) / k_TicksPerMillisecond, before);

    // Local time of day matches the C library's view of the same moment (to the minute).
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ASSERT_NE(localtime_r(&now, &local), nullptr);
    const CalendarTime t = clock.LocalTime();
    const int drift = ((t.hour * 60 + t.minute) - (local.tm_hour * 60 + local.tm_min) + 1440) % 1440;
    EXPECT_LE(drift, 1);

    const auto s0 = clock.Steady();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(clock.Steady() - s0, std::chrono::milliseconds(5));
}

TEST(ClockTest, ManualClockMovesOnlyWhenTold)
{
    ManualClock clock;
    EXPECT_EQ(clock.UtcUnixMillis(), 1'704'067'200'000);
    clock.Advance(std::chrono::milliseconds(1'500));
    EXPECT_EQ(clock.UtcUnixMillis(), 1'704'067'201'500);
    EXPECT_EQ(clock.Steady(), std::chrono::milliseconds(1'500));

    clock.SetUtcUnixMillis(0); // a wall-clock jump leaves steady time alone
    EXPECT_EQ(clock.UtcTicks(), k_UnixEpochTicks);
    EXPECT_EQ(clock.Steady(), std::chrono::milliseconds(1'500));

    clock.SetUtcOffsetMinutes(8 * 60 + 30);
    const CalendarTime t = clock.LocalTime();
    EXPECT_EQ(std::tie(t.year, t.hour, t.minute), std::make_tuple(1970, 8, 30));
    clock.SetUtcOffsetMinutes(-60);
    EXPECT_EQ(clock.LocalTime().year, 1969);
    EXPECT_EQ(clock.LocalTime().hour, 23);

    // Forward only, UTC along; milliseconds truncate toward the origin.
    clock.AdvanceTo(std::chrono::microseconds(2'000'600));
    EXPECT_EQ(clock.Steady(), std::chrono::microseconds(2'000'600));
    EXPECT_EQ(clock.UtcTicks(), k_UnixEpochTicks + 5'006'000);
    EXPECT_EQ(clock.SteadyMilliseconds(), 2'000);
    clock.AdvanceTo(std::chrono::seconds(1));
    EXPECT_EQ(clock.Steady(), std::chrono::microseconds(2'000'600)) << "steady time never goes back";
}

TEST(ClockTest, WithoutAHostTheCurrentClockIsTheSystemClock)
{
    ASSERT_EQ(Host::TryCurrent(), nullptr);
    const IClock& clock = CurrentClock();
    const std::int64_t system = SystemClock().UtcUnixMillis();
    EXPECT_NEAR(static_cast<double>(clock.UtcUnixMillis()), static_cast<double>(system), 60'000.0);
    const std::shared_ptr<const IClock> shared = ShareCurrentClock();
    EXPECT_EQ(shared.get(), &clock);
    EXPECT_EQ(CurrentFrameTime().frameCount, 0U);
}

class HostClockTest : public Testing::HostTest
{
protected:
    void Configure(HeadlessHostOptions& options) override { options.clock = m_Clock; }
    std::shared_ptr<ManualClock> m_Clock = std::make_shared<ManualClock>();
};

TEST_F(HostClockTest, TheHostServesTheInjectedClock)
{
    EXPECT_EQ(&Clock(), m_Clock.get());
    EXPECT_EQ(&CurrentClock(), m_Clock.get());
    EXPECT_EQ(ShareCurrentClock(), m_Clock);
    m_Clock->Advance(std::chrono::seconds(2));
    EXPECT_DOUBLE_EQ(Host().Get<IFrameLoop>().RealtimeSinceStartup(), 2.0);
}

TEST_F(HostClockTest, FrameTimeIsTheFrameLoopsAndFollowsTheClock)
{
    RunFrames(1);
    m_Clock->Advance(std::chrono::milliseconds(250));
    RunFrames(1);
    const FrameTime time = CurrentFrameTime();
    EXPECT_EQ(time.frameCount, 2U);
    EXPECT_DOUBLE_EQ(time.deltaTime, 0.25);
    EXPECT_DOUBLE_EQ(time.time, Loop().Time().time);
}

} // namespace
} // namespace Keldra::Platform
