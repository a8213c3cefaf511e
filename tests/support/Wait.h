#pragma once
/// @file Wait.h
/// @brief Bounded waits for tests: every wait ends after a few seconds, so a condition that never
/// comes fails the test instead of hanging it.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Keldra::Testing
{

/// How long a test waits for something another thread or a peer should do at once.
inline constexpr std::chrono::milliseconds k_WaitLimit{5000};

/// A point in time after which a wait gives up.
class Deadline
{
public:
    explicit Deadline(std::chrono::milliseconds limit = k_WaitLimit)
        : m_End(std::chrono::steady_clock::now() + limit)
    {
    }
    bool Passed() const noexcept { return std::chrono::steady_clock::now() >= m_End; }

private:
    std::chrono::steady_clock::time_point m_End;
};

/// Calls `done` (and `poll` between calls) until `done` holds or `limit` passes; true when `done`
/// held. `done` runs once more after the deadline, so a condition met just then still counts.
template <class Done, class Poll>
bool WaitUntil(Done&& done, Poll&& poll, std::chrono::milliseconds limit = k_WaitLimit)
{
    const Deadline deadline(limit);
    for (;;)
    {
        const bool late = deadline.Passed();
        if (done())
        {
            return true;
        }
        if (late)
        {
            return false;
        }
        poll();
    }
}

/// Polls `done` every millisecond until it holds or `limit` passes; true when it held.
template <class Done> bool WaitUntil(Done&& done, std::chrono::milliseconds limit = k_WaitLimit)
{
    const auto nap = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    return WaitUntil(done, nap, limit);
}

/// `condition.wait` with a deadline: true when `done` holds, false when `limit` passed first.
template <class Done>
bool WaitOn(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, Done&& done,
            std::chrono::milliseconds limit = k_WaitLimit)
{
    return condition.wait_for(lock, limit, done);
}

} // namespace Keldra::Testing
