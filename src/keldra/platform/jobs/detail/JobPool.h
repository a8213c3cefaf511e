#pragma once
/// @file JobPool.h
/// @brief Reusable jobs for the backends: a handle gives its job back to the pool it came from.

#include "keldra/platform/jobs/JobScheduler.h"

#include <memory>
#include <mutex>

namespace Keldra::Platform::Jobs::Detail
{

template <class Job>
class JobPool;

/// A job that lives in a `JobPool`. While out on a handle it holds its pool, so the pool (and the
/// job) outlive the scheduler for as long as any handle does.
template <class Job>
class PooledJob : public IJob
{
protected:
    /// Drops the body's captures, then goes back to the pool; the pool may end here, and this job
    /// with it.
    void Recycle() noexcept override
    {
        static_cast<Job&>(*this).Reset();
        JobPool<Job>::GiveBack(static_cast<Job&>(*this));
    }

private:
    friend class JobPool<Job>;

    std::shared_ptr<JobPool<Job>> m_Pool; // set while out on a handle
    Job* m_NextFree = nullptr;
    Job* m_NextMade = nullptr;
};

/// Every job a scheduler has made; the free ones are reused before a new one is made. Thread-safe.
template <class Job>
class JobPool
{
public:
    JobPool() = default;
    JobPool(const JobPool&) = delete;
    JobPool& operator=(const JobPool&) = delete;
    ~JobPool()
    {
        // Only free jobs are left: every job out on a handle holds the pool.
        while (Job* job = m_Made)
        {
            m_Made = job->m_NextMade;
            delete job;
        }
    }

    /// A free job, or one from `make` (which returns `new Job`) if none is free.
    template <class Make>
    static Job& Take(const std::shared_ptr<JobPool>& pool, Make&& make)
    {
        Job* job = nullptr;
        {
            std::lock_guard lock(pool->m_Mutex);
            job = pool->m_Free;
            if (job != nullptr)
            {
                pool->m_Free = job->m_NextFree;
                job->m_NextFree = nullptr;
            }
        }
        if (job == nullptr)
        {
            job = make();
            std::lock_guard lock(pool->m_Mutex);
            job->m_NextMade = pool->m_Made;
            pool->m_Made = job;
        }
        job->m_Pool = pool;
        return *job;
    }

    static void GiveBack(Job& job) noexcept
    {
        const std::shared_ptr<JobPool> pool = std::move(job.m_Pool);
        std::lock_guard lock(pool->m_Mutex);
        job.m_NextFree = pool->m_Free;
        pool->m_Free = &job;
    } // the last reference ends the pool after the lock is released

private:
    std::mutex m_Mutex;
    Job* m_Free = nullptr;
    Job* m_Made = nullptr;
};

/// A handle to a job that is already complete (shared, never allocated).
JobHandle CompletedJobHandle() noexcept;

} // namespace Keldra::Platform::Jobs::Detail
