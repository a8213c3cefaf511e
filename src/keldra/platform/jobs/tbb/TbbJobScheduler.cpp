// The oneTBB backend. Under ThreadSanitizer this file is built without instrumentation (the TBB
// library is not instrumented, so its internal hand-offs would read as races) and instead tells
// the sanitizer about the orderings the job guarantees: scheduling happens before every range, and
// every range happens before Complete returns.

#include "keldra/platform/jobs/detail/JobPool.h"
#include "keldra/platform/jobs/tbb/TbbJobScheduler.h"

#include <algorithm>
#include <atomic>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#if defined(KELDRA_TSAN_ANNOTATIONS)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace Keldra::Platform::Jobs::Detail
{
namespace
{

inline void ThreadSanitizerAcquire([[maybe_unused]] const void* sync) noexcept
{
#if defined(KELDRA_TSAN_ANNOTATIONS)
    __tsan_acquire(const_cast<void*>(sync));
#endif
}

inline void ThreadSanitizerRelease([[maybe_unused]] const void* sync) noexcept
{
#if defined(KELDRA_TSAN_ANNOTATIONS)
    __tsan_release(const_cast<void*>(sync));
#endif
}

// Brackets one range: it sees everything before scheduling (`start`), and everything it did is seen
// by Complete (`end`), also when the body throws. Ranges are not ordered among themselves.
class SyncGuard
{
public:
    SyncGuard(const void* start, const void* end) noexcept : m_End(end) { ThreadSanitizerAcquire(start); }
    ~SyncGuard() { ThreadSanitizerRelease(m_End); }
    SyncGuard(const SyncGuard&) = delete;
    SyncGuard& operator=(const SyncGuard&) = delete;

private:
    const void* m_End;
};

// One job on the worker pool: a task group whose single task runs the parallel loop. Jobs are
// reused; the group and its context are made once per job and reset by each wait. oneTBB takes the
// group's task and the loop's tasks from its per-thread task pools, which reach a steady size.
class TbbJob final : public PooledJob<TbbJob>
{
public:
    explicit TbbJob(std::shared_ptr<tbb::task_arena> arena) : m_Arena(std::move(arena)) {}

    ~TbbJob() override
    {
        try
        {
            Complete();
        }
        catch (...)
        {
            // Waited; the failure belongs to whoever called Complete.
        }
    }

    void Start(int count, int batch, RangeBody body)
    {
        m_Body = std::move(body);
        m_Completed = false;
        m_Finished.store(false, std::memory_order_relaxed);
        ThreadSanitizerRelease(&m_StartSync);
        m_Arena->execute(
            [this, count, batch]
            {
                m_Group->run(
                    [this, count, batch]
                    {
                        tbb::parallel_for(
                            tbb::blocked_range<int>(0, count, static_cast<std::size_t>(batch)),
                            [this](const tbb::blocked_range<int>& r)
                            {
                                SyncGuard sync(&m_StartSync, &m_EndSync);
                                m_Body(r.begin(), r.end());
                            },
                            tbb::simple_partitioner());
                        m_Finished.store(true, std::memory_order_release);
                    });
            });
    }

    void Complete() override
    {
        if (m_Completed)
        {
            return;
        }
        m_Completed = true;
        try
        {
            m_Arena->execute([this] { m_Group->wait(); });
        }
        catch (...)
        {
            ThreadSanitizerAcquire(&m_EndSync);
            throw; // a body's exception
        }
        ThreadSanitizerAcquire(&m_EndSync);
    }

    bool IsCompleted() const override
    {
        const bool done = m_Completed || m_Finished.load(std::memory_order_acquire);
        if (done)
        {
            ThreadSanitizerAcquire(&m_EndSync);
        }
        return done;
    }

    // After Complete: every range has run, so no worker reads the body any more.
    void Reset() noexcept { m_Body = nullptr; }

private:
    std::shared_ptr<tbb::task_arena> m_Arena;
    RangeBody m_Body;
    // Held apart: its destructor may throw (it never does here, as it is waited first).
    std::unique_ptr<tbb::task_group> m_Group = std::make_unique<tbb::task_group>();
    std::atomic<bool> m_Finished{false};
    char m_StartSync = 0; // addresses for the sanitizer's orderings only
    char m_EndSync = 0;
    bool m_Completed = true;
};

class TbbScheduler final : public IJobScheduler
{
public:
    explicit TbbScheduler(int threads)
        : m_Arena(std::make_shared<tbb::task_arena>(
              threads > 0 ? threads : static_cast<int>(tbb::task_arena::automatic)))
    {
        m_Arena->initialize();
    }

    JobBackend Backend() const noexcept override { return JobBackend::Tbb; }
    int Concurrency() const noexcept override { return m_Arena->max_concurrency(); }

    JobHandle ScheduleParallelFor(int count, int innerBatch, RangeBody body) override
    {
        if (count <= 0 || !body)
        {
            return CompletedJobHandle();
        }
        TbbJob& job = JobPool<TbbJob>::Take(m_Pool, [this] { return new TbbJob(m_Arena); });
        JobHandle handle = JobHandle::Adopt(&job); // gives the job back if Start throws
        job.Start(count, std::max(1, innerBatch), std::move(body));
        return handle;
    }

private:
    std::shared_ptr<tbb::task_arena> m_Arena; // shared with jobs, which may outlive the scheduler
    std::shared_ptr<JobPool<TbbJob>> m_Pool = std::make_shared<JobPool<TbbJob>>();
};

} // namespace

std::unique_ptr<IJobScheduler> CreateTbbScheduler(int threads)
{
    return std::make_unique<TbbScheduler>(threads);
}

} // namespace Keldra::Platform::Jobs::Detail
