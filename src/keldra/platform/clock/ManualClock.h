#pragma once
/// @file ManualClock.h
/// @brief A clock that moves only when told to, for tests and deterministic players.

#include "keldra/platform/clock/Clock.h"

#include <atomic>

namespace Keldra::Platform
{

/// Starts at 2024-01-01 00:00:00 UTC, offset 0, steady time 0. `Advance` and `AdvanceTo` move UTC
/// and steady time together; `SetUtcTicks` moves UTC only (a wall-clock jump). Install it on the
/// host (`HeadlessHostOptions::clock`, or `Host::Set<IClock>` before the code under test takes
/// its clock) and every reading of framework code follows it.
///
/// Threads: every call is safe from any thread.
class ManualClock final : public IClock
{
public:
    static constexpr std::int64_t k_DefaultStartTicks = 638'396'640'000'000'000; // 2024-01-01T00:00:00Z

    explicit ManualClock(std::int64_t utcTicks = k_DefaultStartTicks) : m_UtcTicks(utcTicks) {}

    std::int64_t UtcTicks() const override { return m_UtcTicks.load(std::memory_order_relaxed); }
    int UtcOffsetMinutes() const override { return m_OffsetMinutes.load(std::memory_order_relaxed); }
    std::chrono::nanoseconds Steady() const override
    {
        return std::chrono::nanoseconds(m_SteadyNanos.load(std::memory_order_relaxed));
    }

    void Advance(std::chrono::nanoseconds by)
    {
        m_UtcTicks.fetch_add(by.count() / 100, std::memory_order_relaxed);
        m_SteadyNanos.fetch_add(by.count(), std::memory_order_relaxed);
    }
    /// Moves steady time forward to `steady` (and UTC by the same amount); an earlier time is
    /// ignored, since steady time never goes back.
    void AdvanceTo(std::chrono::nanoseconds steady)
    {
        std::int64_t current = m_SteadyNanos.load(std::memory_order_relaxed);
        while (steady.count() > current &&
               !m_SteadyNanos.compare_exchange_weak(current, steady.count(), std::memory_order_relaxed))
        {
        }
        if (steady.count() > current)
        {
            m_UtcTicks.fetch_add((steady.count() - current) / 100, std::memory_order_relaxed);
        }
    }
    void SetUtcTicks(std::int64_t ticks) { m_UtcTicks.store(ticks, std::memory_order_relaxed); }
    void SetUtcUnixMillis(std::int64_t millis)
    {
        SetUtcTicks(k_UnixEpochTicks + millis * k_TicksPerMillisecond);
    }
    void SetUtcOffsetMinutes(int minutes) { m_OffsetMinutes.store(minutes, std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> m_UtcTicks;
    std::atomic<std::int64_t> m_SteadyNanos{0};
    std::atomic<int> m_OffsetMinutes{0};
};

} // namespace Keldra::Platform
