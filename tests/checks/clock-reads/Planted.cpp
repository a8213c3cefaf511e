// Input of the clock-read check's own test: every line below reads a system clock and must be
// reported. Not compiled.
#include <chrono>
#include <ctime>
#include <sys/time.h>

long long Readings()
{
    const auto a = std::chrono::steady_clock::now();
    const auto b = std::chrono::system_clock::now();
    const auto c = std::chrono::high_resolution_clock::now();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    timeval tv{};
    gettimeofday(&tv, nullptr);
    const std::time_t t = std::time(nullptr);
    const std::time_t u = time(nullptr);
    return a.time_since_epoch().count() + b.time_since_epoch().count() + c.time_since_epoch().count() + t + u;
}
