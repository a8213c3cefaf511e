#pragma once
/// @file TbbBackend.h
/// @brief The oneTBB job backend (kept apart so that TBB headers stay in one file).

#include "keldra/platform/jobs/JobScheduler.h"

#include <memory>

namespace Keldra::Platform::Jobs::Detail
{

/// A scheduler on a oneTBB arena of `threads` threads (0: all cores).
std::unique_ptr<IJobScheduler> CreateTbbScheduler(int threads);

} // namespace Keldra::Platform::Jobs::Detail
