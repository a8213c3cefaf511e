#pragma once
/// @file InlineJobScheduler.h
/// @brief The inline job backend: every range runs on the thread that calls `Complete`, in index
/// order, to expose missing waits in tests.

#include "keldra/platform/jobs/JobScheduler.h"

#include <memory>

namespace Keldra::Platform::Jobs
{

std::unique_ptr<IJobScheduler> CreateInlineJobScheduler();

} // namespace Keldra::Platform::Jobs
