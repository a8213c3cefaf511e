#pragma once
/// @file AllocCounter.h
/// @brief Counts heap allocations made by the process (global operator new is replaced
/// in every benchmark program), so benchmarks can prove a path allocates nothing.

#include <benchmark/benchmark.h>

#include <cstdint>

namespace Keldra::Bench
{

/// Allocations made by all threads since the program started.
std::uint64_t AllocationCount() noexcept;

/// Measures allocations over a scope and reports them per iteration as the counter "allocs/iter".
class AllocationScope
{
public:
    explicit AllocationScope(benchmark::State& state) noexcept : m_State(state), m_Start(AllocationCount()) {}
    ~AllocationScope()
    {
        const auto n = static_cast<double>(AllocationCount() - m_Start);
        m_State.counters["allocs/iter"] =
            benchmark::Counter(n, benchmark::Counter::kAvgIterations);
    }
    AllocationScope(const AllocationScope&) = delete;
    AllocationScope& operator=(const AllocationScope&) = delete;

private:
    benchmark::State& m_State;
    std::uint64_t m_Start;
};

} // namespace Keldra::Bench
