#pragma once
/// @file JobScheduler.h
/// @brief The job system: data-parallel loops over an index range, waited for through a handle.
///
/// `ScheduleParallelFor(count, innerBatch, body)` splits [0, count) into ranges of `innerBatch`
/// indices (the last may be shorter) and calls `body(begin, end)` once per range, possibly on
/// several worker threads at once. The returned `JobHandle` is the only way to wait: `Complete`
/// returns once every range has run. A handle that goes away completes its job first, so the
/// data a job reads and writes may be released right after its handle.
///
/// Bodies must write only their own elements; result arrays must be addressable per element
/// (bytes, not `std::vector<bool>`, whose neighbouring bits share a word).
///
/// Backends: the oneTBB backend runs ranges on the worker pool as soon as the job is scheduled;
/// the inline backend runs nothing until `Complete` (on the calling thread), so a missing wait shows
/// up as unset results in tests.
///
/// Threads: schedule and complete on the same (main) thread; bodies run on workers. An exception
/// escaping a body is rethrown by `Complete` (the remaining ranges may or may not run).
///
/// Allocation: schedulers reuse their jobs, so once as many jobs as are ever out at once have been
/// made, scheduling allocates nothing (given a body small enough to be held inline, see
/// `RangeBody`). Handles may outlive their scheduler.

#include "keldra/platform/Host.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace Keldra::Platform::Jobs
{

/// A range body. Bodies capturing no more than two pointers' worth of trivially copyable state
/// (`[this]`, `[&a, &b]`) are held without a heap allocation; larger captures allocate when the
/// body is made, outside the scheduler.
using RangeBody = std::function<void(int begin, int end)>;

class JobHandle;

/// A scheduled job, as a backend keeps it.
class IJob
{
public:
    virtual ~IJob() = default;
    /// Waits for (or, inline, runs) every range. Idempotent.
    virtual void Complete() = 0;
    virtual bool IsCompleted() const = 0;

protected:
    /// Called once by the owning handle after its last Complete. Backends that reuse their jobs
    /// take this one back; by default it is deleted.
    virtual void Recycle() noexcept { delete this; }

    friend class JobHandle;
};

/// Owns one scheduled job. Move-only; destroying or reassigning it completes the job it holds.
class JobHandle
{
public:
    JobHandle() = default;
    explicit JobHandle(std::unique_ptr<IJob> job) noexcept : m_Job(job.release()) {}
    /// Takes `job`, which is given back through `IJob::Recycle` once the handle is done with it.
    static JobHandle Adopt(IJob* job) noexcept
    {
        JobHandle handle;
        handle.m_Job = job;
        return handle;
    }
    JobHandle(JobHandle&& other) noexcept : m_Job(std::exchange(other.m_Job, nullptr)) {}
    JobHandle& operator=(JobHandle&& other) noexcept
    {
        if (this != &other)
        {
            Release();
            m_Job = std::exchange(other.m_Job, nullptr);
        }
        return *this;
    }
    JobHandle(const JobHandle&) = delete;
    JobHandle& operator=(const JobHandle&) = delete;
    ~JobHandle() { Release(); }

    /// Returns once the job has run in full (at once for an empty handle).
    void Complete()
    {
        if (m_Job)
        {
            m_Job->Complete();
        }
    }
    /// True for an empty handle or a finished job (never true for an inline job before Complete).
    bool IsCompleted() const { return !m_Job || m_Job->IsCompleted(); }
    bool Empty() const noexcept { return !m_Job; }

private:
    void Release() noexcept
    {
        if (m_Job)
        {
            try
            {
                m_Job->Complete();
            }
            catch (...)
            {
                // A destructor cannot report the body's failure; it has already stopped the job.
            }
            std::exchange(m_Job, nullptr)->Recycle();
        }
    }

    IJob* m_Job = nullptr;
};

enum class JobBackend : std::uint8_t
{
    Inline,
    Tbb,
    Count
};

inline constexpr std::string_view k_JobBackendNames[] = {"inline", "tbb"};
static_assert(std::size(k_JobBackendNames) == static_cast<std::size_t>(JobBackend::Count));

std::optional<JobBackend> JobBackendByName(std::string_view name) noexcept;

/// The job-system facility.
class IJobScheduler
{
public:
    static constexpr Facility k_Facility = Facility::Jobs;
    virtual ~IJobScheduler() = default;

    virtual JobBackend Backend() const noexcept = 0;
    /// Worker threads that may run bodies at once (1 for inline).
    virtual int Concurrency() const noexcept = 0;

    /// Schedules `body` over [0, count) in ranges of `innerBatch` (values below 1 count as 1). A
    /// count of 0 or less gives a handle that is already complete.
    virtual JobHandle ScheduleParallelFor(int count, int innerBatch, RangeBody body) = 0;
};

// Schedulers are made by their backends (jobs/inline/, jobs/tbb/); `CreateJobScheduler` and
// `InstallJobScheduler`, which pick one by `JobBackend`, belong to the backend table
// (platform/headless/Backends.h).

} // namespace Keldra::Platform::Jobs
