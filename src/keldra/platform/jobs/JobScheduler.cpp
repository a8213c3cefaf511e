#include "keldra/platform/jobs/JobScheduler.h"

#include "keldra/platform/jobs/detail/TbbBackend.h"

#include <algorithm>

namespace Keldra::Platform::Jobs
{
namespace
{

class CompletedJob final : public IJob
{
public:
    void Complete() override {}
    bool IsCompleted() const override { return true; }
};

// Runs every range on the thread that calls Complete, in index order.
class InlineJob final : public IJob
{
public:
    InlineJob(int count, int batch, RangeBody body) : m_Count(count), m_Batch(batch), m_Body(std::move(body))
    {
    }

    void Complete() override
    {
        if (m_Completed)
        {
            return;
        }
        m_Completed = true; // a throwing body does not run again on the next Complete
        for (int begin = 0; begin < m_Count; begin += m_Batch)
        {
            const int end = m_Count - begin > m_Batch ? begin + m_Batch : m_Count;
            m_Body(begin, end);
        }
        m_Body = nullptr;
    }
    bool IsCompleted() const override { return m_Completed; }

private:
    int m_Count;
    int m_Batch;
    RangeBody m_Body;
    bool m_Completed = false;
};

class InlineScheduler final : public IJobScheduler
{
public:
    JobBackend Backend() const noexcept override { return JobBackend::Inline; }
    int Concurrency() const noexcept override { return 1; }
    JobHandle ScheduleParallelFor(int count, int innerBatch, RangeBody body) override
    {
        if (count <= 0 || !body)
        {
            return JobHandle(std::make_unique<CompletedJob>());
        }
        return JobHandle(std::make_unique<InlineJob>(count, std::max(1, innerBatch), std::move(body)));
    }
};

} // namespace

std::optional<JobBackend> JobBackendByName(std::string_view name) noexcept
{
    for (std::size_t i = 0; i < std::size(k_JobBackendNames); ++i)
    {
        if (k_JobBackendNames[i] == name)
        {
            return static_cast<JobBackend>(i);
        }
    }
    return std::nullopt;
}

std::unique_ptr<IJobScheduler> CreateJobScheduler(JobBackend backend, int threads)
{
    switch (backend)
    {
    case JobBackend::Inline:
        return std::make_unique<InlineScheduler>();
    case JobBackend::Tbb:
    case JobBackend::Count:
        break;
    }
    return Detail::CreateTbbScheduler(threads);
}

std::shared_ptr<IJobScheduler> InstallJobScheduler(Host& host, JobBackend backend, int threads)
{
    std::shared_ptr<IJobScheduler> scheduler = CreateJobScheduler(backend, threads);
    host.Set<IJobScheduler>(scheduler);
    return scheduler;
}

} // namespace Keldra::Platform::Jobs
