/*
 * Pins down the behaviour that both job backends, inline and TBB, must share, then what is
 * particular to each. A parallel-for splits the indices from 0 to count into ranges and returns a
 * JobHandle that owns the job. Completing, reassigning or destroying the handle waits for the
 * work, and only an explicit Complete passes on an exception from the body. The tests write
 * results into local vectors captured by reference, so they rely on that waiting. Several of them
 * give handles back and schedule again, to show that a recycled job carries nothing over.
 */
#include "keldra/platform/jobs/JobScheduler.h"

#include "keldra/platform/headless/Backends.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace Keldra::Platform::Jobs
{
namespace
{

// Each TEST_P below runs once per backend listed in the suite instantiation, with a fresh
// scheduler for each run.
class JobSchedulerTest : public ::testing::TestWithParam<JobBackend>
{
protected:
    // Asks for four workers. It is a pointer so that a test can destroy the scheduler while
    // handles are still alive.
    std::unique_ptr<IJobScheduler> scheduler = CreateJobScheduler(GetParam(), 4);
};

TEST_P(JobSchedulerTest, EveryIndexRunsOnceInRangesOfTheBatchSize)
{
    struct Case
    {
        int count;
        int batch;
    };
    // Counts below, equal to and just above the batch size, batches of zero and below, a batch
    // larger than the count, and a count that leaves one index over: 4097 is 64 times 64 plus 1.
    const Case cases[] = {{1, 8},    {7, 8},     {8, 8},      {9, 8},    {1000, 8},
                          {1000, 0}, {1000, -3}, {100, 2000}, {4097, 64}};
    for (const Case& k : cases)
    {
        // One byte per element: neighbours are written by different workers at once.
        std::vector<std::uint8_t> hits(static_cast<std::size_t>(k.count), 0);
        std::atomic<int> oversized{0};
        // A batch of 0 or -3 counts as 1, so each range must then hold exactly one index.
        const int limit = std::max(1, k.batch);
        JobHandle handle = scheduler->ScheduleParallelFor(k.count, k.batch,
                                                          [&](int begin, int end)
                                                          {
                                                              // Catches ranges that are too long as well as empty
                                                              // or reversed ones. The body may run on a worker, so
                                                              // it counts in an atomic and the test thread does
                                                              // the checking afterwards.
                                                              if (end - begin > limit || begin >= end)
                                                              {
                                                                  oversized.fetch_add(1);
                                                              }
                                                              for (int i = begin; i < end; ++i)
                                                              {
                                                                  // Incrementing rather than setting to 1 exposes an
                                                                  // index that runs twice.
                                                                  ++hits[static_cast<std::size_t>(i)];
                                                              }
                                                          });
        handle.Complete();
        EXPECT_TRUE(handle.IsCompleted());
        EXPECT_EQ(oversized.load(), 0) << k.count << "/" << k.batch;
        // Each element must be exactly 1, so a skipped index (0) and a repeated one (2) both lower
        // the count.
        EXPECT_EQ(std::count(hits.begin(), hits.end(), std::uint8_t{1}), k.count)
            << k.count << "/" << k.batch;
    }
}

TEST_P(JobSchedulerTest, EmptyRangeIsCompleteAtOnce)
{
    bool ran = false;
    JobHandle handle = scheduler->ScheduleParallelFor(0, 8, [&](int, int) { ran = true; });
    // Checked before Complete: with no indices there is nothing to wait for, even on the inline
    // backend, which otherwise reports a job as unfinished until it is completed.
    EXPECT_TRUE(handle.IsCompleted());
    handle.Complete();
    EXPECT_FALSE(ran);
    // A default handle holds no job and also reports completion.
    EXPECT_TRUE(JobHandle().IsCompleted());
}

TEST_P(JobSchedulerTest, HandleGoingAwayCompletesItsJob)
{
    std::vector<std::uint8_t> results(512, 0);
    {
        JobHandle handle =
            scheduler->ScheduleParallelFor(512, 8,
                                           [&](int begin, int end)
                                           {
                                               // The delay makes it likely that work is still
                                               // pending when the handle leaves scope, so a
                                               // destructor that did not wait would be noticed.
                                               std::this_thread::sleep_for(std::chrono::microseconds(50));
                                               for (int i = begin; i < end; ++i)
                                               {
                                                   results[static_cast<std::size_t>(i)] = 1;
                                               }
                                           });
    }
    // No Complete was called, so full results here prove that the destructor waited.
    EXPECT_EQ(std::count(results.begin(), results.end(), std::uint8_t{1}), 512);

    // Reassigning a handle completes the job it held before taking the new one.
    std::atomic<int> first{0};
    JobHandle handle = scheduler->ScheduleParallelFor(64, 1, [&](int, int) { first.fetch_add(1); });
    handle = scheduler->ScheduleParallelFor(1, 1, [](int, int) {});
    // 64 indices with a batch of 1 give 64 calls, all of them finished before the assignment
    // returns.
    EXPECT_EQ(first.load(), 64);
    handle.Complete();
}

TEST_P(JobSchedulerTest, BodyExceptionIsRethrownByComplete)
{
    JobHandle handle = scheduler->ScheduleParallelFor(100, 10,
                                                      [](int begin, int)
                                                      {
                                                          // With 100 indices in batches of 10, one range
                                                          // starts at 50, so exactly one body call fails.
                                                          if (begin == 50)
                                                          {
                                                              throw std::runtime_error("bad cell");
                                                          }
                                                      });
    EXPECT_THROW(handle.Complete(), std::runtime_error);
    EXPECT_TRUE(handle.IsCompleted());
    // The failure is reported once; completing the same handle again is harmless.
    EXPECT_NO_THROW(handle.Complete());

    // A handle dropped without Complete swallows the failure after waiting.
    EXPECT_NO_THROW({
        JobHandle dropped =
            scheduler->ScheduleParallelFor(10, 1, [](int, int) { throw std::runtime_error("x"); });
    });
}

// Jobs are reused: a job given back must not bring its old body, results or failure to the next.
TEST_P(JobSchedulerTest, ReusedJobsKeepTheirOwnBodies)
{
    // Six jobs are alive at a time and twenty rounds reuse them, each job with its own row of
    // results and its own batch size from 7 to 12.
    constexpr int k_Jobs = 6;
    constexpr int k_Count = 300;
    for (int round = 0; round < 20; ++round)
    {
        std::vector<std::vector<std::uint8_t>> tags(k_Jobs, std::vector<std::uint8_t>(k_Count, 0));
        std::vector<JobHandle> handles;
        for (int j = 0; j < k_Jobs; ++j)
        {
            // Tags are distinct and nonzero across all rounds. The largest is 19 * 6 + 5 + 1 =
            // 120, which fits in a byte.
            const auto tag = static_cast<std::uint8_t>(round * k_Jobs + j + 1);
            handles.push_back(scheduler->ScheduleParallelFor(
                k_Count, 7 + j,
                [&tags, j, tag](int begin, int end)
                {
                    for (int i = begin; i < end; ++i)
                    {
                        // Adding exposes both a second run and a body left over from another job,
                        // since either would change the sum.
                        tags[static_cast<std::size_t>(j)][static_cast<std::size_t>(i)] += tag;
                    }
                }));
        }
        // Give the jobs back in an order unlike the one they were taken in.
        for (int j = k_Jobs - 1; j >= 0; j -= 2)
        {
            // Assigning an empty handle waits for jobs 5, 3 and 1 in turn and gives them back;
            // clear() below does the same for 0, 2 and 4.
            handles[static_cast<std::size_t>(j)] = JobHandle();
        }
        handles.clear();
        for (int j = 0; j < k_Jobs; ++j)
        {
            const auto tag = static_cast<std::uint8_t>(round * k_Jobs + j + 1);
            EXPECT_EQ(std::count(tags[static_cast<std::size_t>(j)].begin(),
                                 tags[static_cast<std::size_t>(j)].end(), tag),
                      k_Count)
                << round << "/" << j;
        }
    }
}

TEST_P(JobSchedulerTest, JobAfterAFailedOneRunsInFull)
{
    for (int round = 0; round < 10; ++round)
    {
        JobHandle failing = scheduler->ScheduleParallelFor(200, 4,
                                                           [](int begin, int)
                                                           {
                                                               // With ranges of 4 the starts 0, 40, 80, 120 and 160
                                                               // all throw, so several failures can compete while
                                                               // Complete still throws once.
                                                               if (begin % 40 == 0)
                                                               {
                                                                   throw std::runtime_error("bad cell");
                                                               }
                                                           });
        EXPECT_THROW(failing.Complete(), std::runtime_error);
        failing = JobHandle(); // back to the pool, to be taken next

        std::vector<std::uint8_t> hits(500, 0);
        JobHandle next = scheduler->ScheduleParallelFor(500, 4,
                                                        [&hits](int begin, int end)
                                                        {
                                                            for (int i = begin; i < end; ++i)
                                                            {
                                                                ++hits[static_cast<std::size_t>(i)];
                                                            }
                                                        });
        EXPECT_NO_THROW(next.Complete()) << round;
        // A cancelled or failed state left over in the recycled job would show up as skipped
        // indices here.
        EXPECT_EQ(std::count(hits.begin(), hits.end(), std::uint8_t{1}), 500) << round;
    }
}

TEST_P(JobSchedulerTest, GivingBackAHandleReleasesTheBodysCaptures)
{
    auto captured = std::make_shared<int>(0);
    JobHandle handle = scheduler->ScheduleParallelFor(64, 8, [captured](int, int) {});
    handle.Complete();
    handle = JobHandle();
    // Only the local pointer remains: the body and its captured copy are destroyed when the job is
    // given back, not when the job is next reused.
    EXPECT_EQ(captured.use_count(), 1);

    // Also for a handle dropped without Complete.
    {
        JobHandle dropped = scheduler->ScheduleParallelFor(64, 8, [captured](int, int) {});
    }
    EXPECT_EQ(captured.use_count(), 1);
}

TEST_P(JobSchedulerTest, HandlesMayOutliveTheirScheduler)
{
    std::vector<std::uint8_t> first(1000, 0);
    std::vector<std::uint8_t> second(1000, 0);
    // Builds a body that fills the given vector. The vector is held by reference, so it must
    // outlive the job.
    const auto writer = [](std::vector<std::uint8_t>& out)
    {
        return [&out](int begin, int end)
        {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            for (int i = begin; i < end; ++i)
            {
                out[static_cast<std::size_t>(i)] = 1;
            }
        };
    };
    JobHandle a = scheduler->ScheduleParallelFor(1000, 16, writer(first));
    JobHandle b = scheduler->ScheduleParallelFor(1000, 16, writer(second));
    {
        JobHandle given = scheduler->ScheduleParallelFor(10, 1, [](int, int) {});
    } // a free job in the pool when the scheduler goes
    // Jobs a and b may still be running, so the scheduler has to leave behind whatever they need
    // to finish.
    scheduler.reset();
    a.Complete();
    EXPECT_EQ(std::count(first.begin(), first.end(), std::uint8_t{1}), 1000);
    // Job a has already completed, so this only gives it back. Job b has not, so the next line
    // must wait for it as well.
    a = JobHandle();
    b = JobHandle(); // the last job out: ends the pool
    EXPECT_EQ(std::count(second.begin(), second.end(), std::uint8_t{1}), 1000);
}

TEST(JobHandleTest, OwnsAJobGivenAsUniquePtr)
{
    // Reports through pointers to the test's locals, because the object itself is gone when the
    // results are checked.
    struct CountingJob final : IJob
    {
        int* completes;
        bool* deleted;
        CountingJob(int* c, bool* d) : completes(c), deleted(d) {}
        ~CountingJob() override { *deleted = true; }
        void Complete() override { ++*completes; }
        bool IsCompleted() const override { return *completes > 0; }
    };
    int completes = 0;
    bool deleted = false;
    {
        JobHandle handle(std::make_unique<CountingJob>(&completes, &deleted));
        EXPECT_FALSE(handle.Empty());
        // Ownership passes to the new handle, so the two handles together must complete and delete
        // the job once.
        JobHandle moved = std::move(handle);
        EXPECT_TRUE(handle.Empty());
        EXPECT_FALSE(deleted);
    }
    // The moved-from handle is destroyed too, but it is empty and must not add a second
    // completion.
    EXPECT_EQ(completes, 1);
    EXPECT_TRUE(deleted);
}

// The second argument names each instance after its backend. GoogleTest accepts only letters,
// digits and underscores in such names, and no duplicates.
INSTANTIATE_TEST_SUITE_P(Backends, JobSchedulerTest, ::testing::Values(JobBackend::Inline, JobBackend::Tbb),
                         [](const auto& info)
                         { return std::string(k_JobBackendNames[static_cast<int>(info.param)]); });

TEST(InlineJobSchedulerTest, NothingRunsBeforeComplete)
{
    std::unique_ptr<IJobScheduler> scheduler = CreateJobScheduler(JobBackend::Inline);
    EXPECT_EQ(scheduler->Concurrency(), 1);
    // A plain vector without a lock is enough because this backend has a concurrency of 1.
    std::vector<int> ranges;
    JobHandle handle =
        scheduler->ScheduleParallelFor(10, 4,
                                       [&](int begin, int end)
                                       {
                                           EXPECT_EQ(std::this_thread::get_id(), std::this_thread::get_id());
                                           ranges.push_back(begin);
                                           ranges.push_back(end);
                                       });
    EXPECT_TRUE(ranges.empty());
    EXPECT_FALSE(handle.IsCompleted());
    handle.Complete();
    // Ten indices in batches of four give 0-4, 4-8 and a short 8-10, in ascending order.
    EXPECT_EQ(ranges, (std::vector<int>{0, 4, 4, 8, 8, 10}));
    handle.Complete(); // runs once
    EXPECT_EQ(ranges.size(), 6u);
}

TEST(TbbJobSchedulerTest, RangesRunOnSeveralWorkers)
{
    std::unique_ptr<IJobScheduler> scheduler = CreateJobScheduler(JobBackend::Tbb, 4);
    ASSERT_EQ(scheduler->Concurrency(), 4);
    // On a single core one thread might take all the ranges, so the check further down would prove
    // nothing.
    if (std::thread::hardware_concurrency() < 2)
    {
        GTEST_SKIP() << "one core";
    }
    std::mutex mutex;
    std::set<std::thread::id> threads;
    JobHandle handle =
        scheduler->ScheduleParallelFor(64, 1,
                                       [&](int, int)
                                       {
                                           // Sleeping keeps a worker busy long enough for others
                                           // to pick up some of the 64 ranges.
                                           std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                           // The set is shared by the workers, so inserting needs
                                           // the lock; sleeping before taking it keeps the ranges
                                           // overlapping.
                                           std::lock_guard lock(mutex);
                                           threads.insert(std::this_thread::get_id());
                                       });
    handle.Complete();
    EXPECT_GT(threads.size(), 1u);
}

TEST(JobBackendTest, BackendsByName)
{
    EXPECT_EQ(JobBackendByName("inline"), JobBackend::Inline);
    EXPECT_EQ(JobBackendByName("tbb"), JobBackend::Tbb);
    // An unknown name gives an empty result rather than a default backend.
    EXPECT_FALSE(JobBackendByName("threads"));
    EXPECT_EQ(CreateJobScheduler(JobBackend::Tbb)->Backend(), JobBackend::Tbb);
}

} // namespace
} // namespace Keldra::Platform::Jobs
