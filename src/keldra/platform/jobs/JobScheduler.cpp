/*
 * Supplies a handle to a job that is finished from the start, and looks up a backend by name.
 */
#include "keldra/platform/jobs/JobScheduler.h"

#include "keldra/platform/jobs/detail/JobPool.h"

namespace Keldra::Platform::Jobs
{
namespace
{

class CompletedJob final : public IJob
{
public:
    void Complete() override {}
    bool IsCompleted() const override { return true; }

protected:
    // The default would delete a static object.
    void Recycle() noexcept override {} // one shared instance
};

} // namespace

namespace Detail
{
JobHandle CompletedJobHandle() noexcept
{
    static CompletedJob s_Job;
    return JobHandle::Adopt(&s_Job);
}
} // namespace Detail

std::optional<JobBackend> JobBackendByName(std::string_view name) noexcept
{
    // The position in the table is the enum value: "tbb" at index 1 gives JobBackend::Tbb.
    // Matching is case-sensitive.
    for (std::size_t i = 0; i < std::size(k_JobBackendNames); ++i)
    {
        if (k_JobBackendNames[i] == name)
        {
            return static_cast<JobBackend>(i);
        }
    }
    return std::nullopt;
}

} // namespace Keldra::Platform::Jobs
