#pragma once
// Heap allocations (global operator new) of the calling thread, counted by the player's own
// replacement of the global allocation functions, so the report can show what a frame allocates.

#include <cstdint>

namespace Keldra::Player
{

/// Allocations made by the calling thread since it started.
std::uint64_t ThreadAllocationCount() noexcept;

} // namespace Keldra::Player
