#include "keldra/platform/jobs/JobScheduler.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace Keldra::Platform::Jobs
{
namespace
{

class JobSchedulerTest : public ::testing::TestWithParam<JobBackend>
{
protected:
    std::unique_ptr<IJobScheduler> scheduler = CreateJobScheduler(GetParam(), 4);
};

TEST_P(JobSchedulerTest, EveryIndexRunsOnceInRangesOfTheBatchSize)
{
    struct Case
    {
        int count;
        int batch;
    };
    const Case cases[] = {{1, 8},    {7, 8},     {8, 8},      {9, 8},    {1000, 8},
                          {1000, 0}, {1000, -3}, {100, 2000}, {4097, 64}};
    for (const Case& k : cases)
    {
        // One byte per element: neighbours are written by different workers at once.
        std::vector<std::uint8_t> hits(static_cast<std::size_t>(k.count), 0);
        std::atomic<int> oversized{0};
        const int limit = std::max(1, k.batch);
        JobHandle handle = scheduler->ScheduleParallelFor(k.count, k.batch,
                                                          [&](int begin, int end)
                                                          {
                                                              if (end - begin > limit || begin >= end)
                                                              {
                                                                  oversized.fetch_add(1);
                                                              }
                                                              for (int i = begin; i < end; ++i)
                                                              {
                                                                  ++hits[static_cast<std::size_t>(i)];
                                                              }
                                                          });
        handle.Complete();
        EXPECT_TRUE(handle.IsCompleted());
        EXPECT_EQ(oversized.load(), 0) << k.count << "/" << k.batch;
        EXPECT_EQ(std::count(hits.begin(), hits.end(), std::uint8_t{1}), k.count)
            << k.count << "/" << k.batch;
    }
}

TEST_P(JobSchedulerTest, EmptyRangeIsCompleteAtOnce)
{
    bool ran = false;
    JobHandle handle = scheduler->ScheduleParallelFor(0, 8, [&](int, int) { ran = true; });
    EXPECT_TRUE(handle.IsCompleted());
    handle.Complete();
    EXPECT_FALSE(ran);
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
                                               std::this_thread::sleep_for(std::chrono::microseconds(50));
                                               for (int i = begin; i < end; ++i)
                                               {
                                                   results[static_cast<std::size_t>(i)] = 1;
                                               }
                                           });
    }
    EXPECT_EQ(std::count(results.begin(), results.end(), std::uint8_t{1}), 512);

    // Reassigning a handle completes the job it held before taking the new one.
    std::atomic<int> first{0};
    JobHandle handle = scheduler->ScheduleParallelFor(64, 1, [&](int, int) { first.fetch_add(1); });
    handle = scheduler->ScheduleParallelFor(1, 1, [](int, int) {});
    EXPECT_EQ(first.load(), 64);
    handle.Complete();
}

TEST_P(JobSchedulerTest, BodyExceptionIsRethrownByComplete)
{
    JobHandle handle = scheduler->ScheduleParallelFor(100, 10,
                                                      [](int begin, int)
                                                      {
                                                          if (begin == 50)
                                                          {
                                                              throw std::runtime_error("bad cell");
                                                          }
                                                      });
    EXPECT_THROW(handle.Complete(), std::runtime_error);
    EXPECT_TRUE(handle.IsCompleted());
    EXPECT_NO_THROW(handle.Complete());

    // A handle dropped without Complete swallows the failure after waiting.
    EXPECT_NO_THROW({
        JobHandle dropped =
            scheduler->ScheduleParallelFor(10, 1, [](int, int) { throw std::runtime_error("x"); });
    });
}

INSTANTIATE_TEST_SUITE_P(Backends, JobSchedulerTest, ::testing::Values(JobBackend::Inline, JobBackend::Tbb),
                         [](const auto& info)
                         { return std::string(k_JobBackendNames[static_cast<int>(info.param)]); });

TEST(InlineJobSchedulerTest, NothingRunsBeforeComplete)
{
    std::unique_ptr<IJobScheduler> scheduler = CreateJobScheduler(JobBackend::Inline);
    EXPECT_EQ(scheduler->Concurrency(), 1);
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
    EXPECT_EQ(ranges, (std::vector<int>{0, 4, 4, 8, 8, 10}));
    handle.Complete(); // runs once
    EXPECT_EQ(ranges.size(), 6u);
}

TEST(TbbJobSchedulerTest, RangesRunOnSeveralWorkers)
{
    std::unique_ptr<IJobScheduler> scheduler = CreateJobScheduler(JobBackend::Tbb, 4);
    ASSERT_EQ(scheduler->Concurrency(), 4);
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
                                           std::this_thread::sleep_for(std::chrono::milliseconds(2));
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
    EXPECT_FALSE(JobBackendByName("threads"));
    EXPECT_EQ(CreateJobScheduler(JobBackend::Tbb)->Backend(), JobBackend::Tbb);
}

} // namespace
} // namespace Keldra::Platform::Jobs
