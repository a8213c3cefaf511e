/*
 * Checks how engine log entries reach subscribers and the fixture's capturing log. Main-thread
 * subscribers are called during the logging call itself, and only for entries written on the main
 * thread, while the capture receives entries from all threads. Handlers may log or throw without
 * disturbing the writer or the other subscribers.
 */
#include "support/HostFixture.h"

#include "keldra/platform/engine/Log.h"

#include <thread>
#include <vector>

namespace Keldra::Platform
{
namespace
{

using Testing::HostTest;

class EngineLogTest : public HostTest
{
};

TEST_F(EngineLogTest, MainThreadSubscribersSeeOnlyMainThreadEntries)
{
    std::vector<std::string> seen;
    const auto id = EngineLog().SubscribeMainThread(
        [&](std::string_view text, std::string_view, LogType) { seen.emplace_back(text); });

    EngineLog().Error("on main");
    std::thread worker([] { EngineLog().Error("on worker"); });
    // Once the worker has been joined its entry is complete, so its absence from the subscriber's
    // list is a real result and not a matter of timing.
    worker.join();

    EXPECT_EQ(seen, std::vector<std::string>{"on main"});
    EXPECT_TRUE(Log().Contains(LogType::Error, "on worker"));
    EngineLog().Unsubscribe(id);
    EngineLog().Error("after");
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(EngineLogTest, HandlerMayLogReentrantlyWithoutRecursion)
{
    int calls = 0;
    // The warning is written while the handler is still running. It must reach the capture without
    // calling this handler again, otherwise each call would cause another and the count would not
    // stay at 1.
    EngineLog().SubscribeMainThread([&](std::string_view, std::string_view, LogType) {
        ++calls;
        EngineLog().Warning("from handler");
    });
    EngineLog().Error("first");
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(Log().Contains(LogType::Warning, "from handler"));
}

TEST_F(EngineLogTest, ThrowingHandlerIsContainedAndOthersStillRun)
{
    int second = 0;
    // Subscribed before the counting handler, so an exception that ended the delivery would leave
    // the second count at 0.
    EngineLog().SubscribeMainThread(
        [](std::string_view, std::string_view, LogType) { throw std::runtime_error("boom"); });
    EngineLog().SubscribeMainThread([&](std::string_view, std::string_view, LogType) { ++second; });
    EngineLog().Error("x");
    EXPECT_EQ(second, 1);
    EXPECT_TRUE(Log().Contains(LogType::Exception, "boom"));
}

TEST_F(EngineLogTest, ConcurrentWritersKeepEveryEntryIntact)
{
    constexpr int k_Threads = 8;
    constexpr int k_PerThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_Threads; ++t)
    {
        threads.emplace_back([t] {
            for (int i = 0; i < k_PerThread; ++i)
            {
                EngineLog().Info("thread " + std::to_string(t) + " line " + std::to_string(i));
            }
        });
    }
    for (auto& th : threads)
    {
        th.join();
    }
    const auto texts = Log().Texts(LogType::Log);
    // 8 threads with 500 lines each give 4000 entries. A smaller number would mean that concurrent
    // writes lost some.
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(k_Threads * k_PerThread));
    for (const auto& text : texts)
    {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. An entry whose beginning was overwritten by another thread would fail it.
        EXPECT_EQ(text.rfind("thread ", 0), 0u) << text;
    }
}

} // namespace
} // namespace Keldra::Platform
