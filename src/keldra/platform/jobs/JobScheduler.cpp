#include "keldra/platform/jobs/JobScheduler.h"

#include "keldra/platform/jobs/detail/JobPool.h"
#include "keldra/platform/jobs/tbb/TbbJobScheduler.h"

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

protected:
    void Recycle() noexcept override {} // one shared instance
};

// Runs every range on the thread that calls Complete, in index order.
class InlineJob final : public Detail::PooledJob<InlineJob>
{
public:
    void Start(int count, int batch, RangeBody body) noexcept
    {
        m_Count = count;
        m_Batch = batch;
        m_Body = std::move(body);
        m_Completed = false;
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

    void Reset() noexcept { m_Body = nullptr; }

private:
    int m_Count = 0;
    int m_Batch = 1;
    RangeBody m_Body;
    bool m_Completed = true;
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
            return Detail::CompletedJobHandle();
        }
        InlineJob& job = Detail::JobPool<InlineJob>::Take(m_Pool, [] { return new InlineJob(); });
        job.Start(count, std::max(1, innerBatch), std::move(body));
        return JobHandle::Adopt(&job);
    }

private:
    std::shared_ptr<Detail::JobPool<InlineJob>> m_Pool = std::make_shared<Detail::JobPool<InlineJob>>();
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
