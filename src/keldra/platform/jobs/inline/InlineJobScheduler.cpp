/*
 * Scheduling only stores the loop; the work waits for the job's Complete. ScheduleParallelFor
 * takes a job from the pool, loads it through Start and returns a handle that adopts it. Recycling
 * the job calls Reset and puts it back on the pool's free list for a later schedule.
 */
#include "keldra/platform/jobs/inline/InlineJobScheduler.h"

#include "keldra/platform/jobs/detail/JobPool.h"

#include <algorithm>

namespace Keldra::Platform::Jobs
{
namespace
{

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
            // The last range is cut to what is left: count 10 with batch 4 gives [0, 4), [4, 8)
            // and [8, 10).
            const int end = m_Count - begin > m_Batch ? begin + m_Batch : m_Count;
            m_Body(begin, end);
        }
        // Frees the captures as soon as the work is done; after a throw this is skipped and Reset
        // drops them.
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
        // A batch below 1 becomes 1, because Complete steps by it and a zero step would never end.
        job.Start(count, std::max(1, innerBatch), std::move(body));
        return JobHandle::Adopt(&job);
    }

private:
    std::shared_ptr<Detail::JobPool<InlineJob>> m_Pool = std::make_shared<Detail::JobPool<InlineJob>>();
};

} // namespace

std::unique_ptr<IJobScheduler> CreateInlineJobScheduler()
{
    return std::make_unique<InlineScheduler>();
}

} // namespace Keldra::Platform::Jobs
