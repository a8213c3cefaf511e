#include "keldra/net/NetBase.h"

#include "NetTestSupport.h"
#include "keldra/net/NetCallbackQueue.h"
#include "keldra/net/NetProtocal.h"
#include "keldra/platform/clock/ManualClock.h"
#include "support/Emulation.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace Keldra::Net::Testing
{
namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(NetTickScheduleTest, IntervalAndCatchUp)
{
    EXPECT_EQ(NetTickSchedule::IntervalFor(60), 16);
    EXPECT_EQ(NetTickSchedule::IntervalFor(30), 33);
    EXPECT_EQ(NetTickSchedule::IntervalFor(0), 0);
    EXPECT_EQ(NetTickSchedule::IntervalFor(-5), 0);
    EXPECT_EQ(NetTickSchedule::IntervalFor(2000), 0);

    const NetTickSchedule::TimePoint t0{};
    NetTickSchedule schedule(16, t0);
    // A tick that took 3 ms sleeps the rest of the interval.
    EXPECT_EQ(schedule.Advance(t0 + 3ms), 13ms);
    // Truncated to whole milliseconds.
    EXPECT_EQ(schedule.Advance(t0 + 16ms + 500us), 15ms);
    // A thread 40 ms late runs back to back until it has caught up; the schedule is not re-based.
    EXPECT_EQ(schedule.Advance(t0 + 88ms), 0ms); // next 48
    EXPECT_EQ(schedule.Advance(t0 + 88ms), 0ms); // next 64
    EXPECT_EQ(schedule.Advance(t0 + 88ms), 0ms); // next 80
    EXPECT_EQ(schedule.Advance(t0 + 88ms), 8ms); // next 96
    // A sleep lasts until the next tick, and never longer than an interval plus the truncated
    // millisecond, however far ahead the next tick is (a clock that stands still).
    EXPECT_EQ(schedule.SleepFrom(t0 + 90ms), 6ms);
    EXPECT_EQ(schedule.SleepFrom(t0 + 96ms), 0ms);
    EXPECT_EQ(schedule.SleepFrom(t0), 17ms);
    NetTickSchedule fast(0, t0);
    EXPECT_EQ(fast.Advance(t0), 0ms);
}

/// A transport with no sockets that records its ticks.
class CountingNet : public NetBase
{
public:
    ~CountingNet() override { Destroy(); }

    std::int64_t ConnectServer(const std::string&, std::int32_t) override { return 0; }
    using NetBase::ConnectServer;
    std::int32_t Send(NetBuffer&, std::int64_t) override { return 0; }
    std::int32_t Broadcast(NetBuffer&, std::int64_t) override { return 0; }
    void Tick() override
    {
        ticks.fetch_add(1);
        if (throwInTick.load())
        {
            throw std::runtime_error("tick exploded");
        }
        if (afterDestroy.load() && destroyed.load())
        {
            tickAfterDestroy.store(true);
        }
    }
    void Close(std::int64_t) override {}
    void CloseAll() override { closeAll.fetch_add(1); }
    void ProcessorSend() override { order.push_back('S'); }
    void ProcessorReceive() override { order.push_back('R'); }

    std::atomic<int> ticks{0};
    std::atomic<int> closeAll{0};
    std::atomic<bool> throwInTick{false};
    std::atomic<bool> afterDestroy{true};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> tickAfterDestroy{false};
    std::vector<char> order; // network thread only until Destroy
};

class NetBaseTest : public NetTest
{
};

/// Threads of this process now: a thread that was started is listed at once, one that was
/// joined is gone.
std::size_t ThreadCount()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    {
        ++count;
    }
    return count;
}

/// Threads named as the network thread names itself once it runs.
std::size_t NetworkThreadCount()
{
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        count += name == "keldra-net" ? 1 : 0;
    }
    return count;
}

template <class Pred> bool WaitFor(Pred pred)
{
    return Eventually(pred);
}

TEST_F(NetBaseTest, ThreadStartsOnlyWhenAskedAndRunsStepsInOrder)
{
    NetSetting::s_NetThreadFPS = 200;
    CountingNet net;
    std::atomic<int> pings{0};
    net.SetOnSendPingCallBack(
        [&pings, &net]
        {
            pings.fetch_add(1);
            net.order.push_back('P');
        });
    const std::size_t threads = ThreadCount();
    {
        CountingNet other;
        EXPECT_EQ(ThreadCount(), threads) << "construction starts no thread";
        EXPECT_FALSE(other.IsStarted());
    }
    EXPECT_EQ(net.TickCount(), 0u); // construction starts nothing
    net.Start();
    EXPECT_EQ(net.ThreadFrameInterval(), 5);
    ASSERT_TRUE(WaitFor([&] { return net.ticks.load() >= 3; }));
    net.Destroy();
    ASSERT_GE(net.order.size(), 9u);
    EXPECT_EQ(std::string(net.order.begin(), net.order.begin() + 6), "PSRPSR");
    EXPECT_GE(pings.load(), 3);
}

TEST_F(NetBaseTest, SixtyFpsTicksEverySixteenMilliseconds)
{
    NetSetting::s_NetThreadFPS = 60;
    CountingNet net;
    const auto start = Clock::now();
    net.Start();
    EXPECT_EQ(net.ThreadFrameInterval(), 16);
    ASSERT_TRUE(WaitFor([&] { return net.ticks.load() >= 10; })) << "waited for ten ticks";
    const auto elapsed = Clock::now() - start;
    net.Destroy();
    // Tick k starts 16 k ms after the first at the earliest (a late thread catches up, never
    // runs ahead); how late a loaded machine makes it is measured in the benchmarks, not here.
    EXPECT_GE(elapsed, 9 * 16ms);
}

TEST_F(NetBaseTest, ZeroFpsRunsWithoutSleeping)
{
    NetSetting::s_NetThreadFPS = 0;
    CountingNet net;
    net.Start();
    EXPECT_EQ(net.ThreadFrameInterval(), 0);
    ASSERT_TRUE(WaitFor([&] { return net.ticks.load() >= 2000; }));
    net.Destroy();
}

/// The thread paces its ticks with the host's clock: a clock that stands still still ticks (a
/// sleep is bounded), and one that jumps 10 s ahead gets its twenty missed ticks back to back,
/// long before the real clock would have allowed them (two a second).
TEST_F(NetBaseTest, TicksFollowTheHostsClock)
{
    auto clock = std::make_shared<Platform::ManualClock>();
    Host().Set<Platform::IClock>(clock);
    NetSetting::s_NetThreadFPS = 2;
    CountingNet net;
    net.Start();
    ASSERT_TRUE(Eventually([&] { return net.ticks.load() >= 2; }, 3000ms))
        << "a standing clock holds no tick back";
    const int before = net.ticks.load();
    clock->Advance(10s);
    EXPECT_TRUE(Eventually([&] { return net.ticks.load() >= before + 15; }, 2500ms)) << net.ticks.load() - before;
    net.Destroy();
}

TEST_F(NetBaseTest, DestroyReturnsAfterTheLastTickAndWakesTheSleep)
{
    NetSetting::s_NetThreadFPS = 1; // one tick per second: Destroy must not wait for it
    CountingNet net;
    net.Start();
    ASSERT_TRUE(WaitFor([&] { return net.ticks.load() >= 1; }));
    ASSERT_EQ(NetworkThreadCount(), 1U); // it named itself before its first tick
    const auto start = Clock::now();
    net.Destroy();
    net.destroyed.store(true);
    // Well under the one-second tick interval (an emulated processor gets more room).
    EXPECT_LT(Clock::now() - start, Keldra::Testing::UserModeEmulation().empty() ? 500ms : 900ms);
    const int ticks = net.ticks.load();
    EXPECT_EQ(NetworkThreadCount(), 0U) << "the network thread is joined: no tick can follow";
    EXPECT_EQ(net.ticks.load(), ticks);
    EXPECT_FALSE(net.tickAfterDestroy.load());
    EXPECT_EQ(net.closeAll.load(), 1);
    net.Destroy(); // a second call does nothing more
    EXPECT_EQ(net.closeAll.load(), 1);
    net.Start(); // nor does a restart
    EXPECT_EQ(net.ticks.load(), ticks);
}

TEST_F(NetBaseTest, ErrorsInATickAreLoggedAndTheThreadGoesOn)
{
    NetSetting::s_NetThreadFPS = 500;
    CountingNet net;
    net.throwInTick = true;
    net.Start();
    ASSERT_TRUE(WaitFor([&] { return net.ticks.load() >= 3; }));
    net.Destroy();
    EXPECT_TRUE(ErrorContains("[NetBase](ThreadUpdate)Tick Error:tick exploded"));
}

TEST_F(NetBaseTest, DestroyFromThePingRoutineDoesNotDeadlock)
{
    NetSetting::s_NetThreadFPS = 500;
    CountingNet net;
    std::atomic<bool> called{false};
    net.SetOnSendPingCallBack(
        [&]
        {
            if (!called.exchange(true))
            {
                net.Destroy();
            }
        });
    net.Start();
    ASSERT_TRUE(WaitFor([&] { return called.load(); }));
    net.Destroy(); // joins from the main thread
    EXPECT_EQ(net.closeAll.load(), 1);
}

TEST_F(NetBaseTest, BaseDefaults)
{
    CountingNet net;
    EXPECT_FALSE(net.IsConnected(1));
    EXPECT_TRUE(net.IsEncryptionCompleted(1));
    EXPECT_EQ(net.GetSocketProcessorSendCacheCount(1), 0);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(net.GetSocketOption(1, 1, 2)));
    try
    {
        net.ConnectServer(std::string("ws://example.invalid"));
        FAIL() << "expected NetError";
    }
    catch (const NetError& e)
    {
        EXPECT_STREQ(e.what(), "[INetBase](ConnectServer)not support url to connect server.");
    }
}

TEST_F(NetBaseTest, CallbackQueueRunsActionsPostedDuringTickAndSurvivesErrors)
{
    NetCallbackQueue& queue = NetCallbackQueue::Instance();
    std::vector<int> ran;
    queue.Post(
        [&]
        {
            ran.push_back(1);
            queue.Post([&] { ran.push_back(3); });
        });
    queue.Post(nullptr);
    queue.Post([] { throw std::runtime_error("action failed"); });
    queue.Post([&] { ran.push_back(2); });
    queue.Tick();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(ErrorContains("action failed"));
    EXPECT_EQ(queue.Count(), 0u);
}

TEST_F(NetBaseTest, CallbackQueueTakesPostsFromManyThreads)
{
    NetCallbackQueue& queue = NetCallbackQueue::Instance();
    std::atomic<int> sum{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < 500; ++i)
                {
                    queue.Post([&sum] { sum.fetch_add(1); });
                }
            });
    }
    const bool drained = WaitFor(
        [&]
        {
            queue.Tick();
            return sum.load() >= 2000;
        });
    for (auto& t : threads)
    {
        t.join();
    }
    ASSERT_TRUE(drained) << "posted callbacks run: " << sum.load() << " of 2000";
    queue.Tick();
    EXPECT_EQ(sum.load(), 2000);
}

} // namespace
} // namespace Keldra::Net::Testing
