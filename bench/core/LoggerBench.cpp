// Logger: a filtered-out call, and an enabled call into a null sink next to spdlog.
#include "keldra/core/Logger.h"
#include "keldra/platform/Host.h"
#include "keldra/platform/engine/Log.h"
#include "keldra/platform/engine/headless/HeadlessLog.h"
#include "support/AllocCounter.h"

#include <benchmark/benchmark.h>
#include <memory>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

namespace
{

using Keldra::Core::AOT::KeldraLogLevel;
using Keldra::Core::AOT::Logger;

// An engine log that drops every entry.
class NullLog final : public Keldra::Platform::ILog
{
public:
    // The text pointer is handed to DoNotOptimize so that the work of producing the message is not
    // optimised away. The log type and the last argument are ignored.
    void Write(Keldra::Platform::LogType, std::string_view text, std::string_view) override
    {
        benchmark::DoNotOptimize(text.data());
    }
    // Sinks and subscriptions are discarded. The returned 0 refers to nothing, and the matching
    // removal methods do nothing.
    Keldra::Platform::LogSinkId AddSink(Keldra::Platform::LogSink) override { return 0; }
    void RemoveSink(Keldra::Platform::LogSinkId) override {}
    Keldra::Platform::LogSubscriptionId SubscribeMainThread(Keldra::Platform::LogMessageHandler) override
    {
        return 0;
    }
    void Unsubscribe(Keldra::Platform::LogSubscriptionId) override {}
    void SetMainThread(std::thread::id) override {}
};

// A host whose engine log is `log`, current for the scope.
class BenchHost
{
public:
    // The host becomes current in the initialiser list, before its log is set in the body, so
    // logging should start only once the constructor has returned.
    explicit BenchHost(std::shared_ptr<Keldra::Platform::ILog> log) : m_Scope(m_Host)
    {
        m_Host.Set<Keldra::Platform::ILog>(std::move(log));
    }

private:
    // The order of these two fields matters: m_Host must be built before m_Scope takes a reference
    // to it, and members are destroyed in reverse, so the scope ends while the host is alive.
    Keldra::Platform::Host m_Host;
    Keldra::Platform::ScopedHost m_Scope;
};

void BM_Logger_FilteredDebugFormat3(benchmark::State& state)
{
    BenchHost host(std::make_shared<NullLog>());
    // Error lies above Debug, so the calls in the loop are filtered out and the benchmark shows
    // what a disabled log line costs.
    Logger::SetLogLevel(KeldraLogLevel::Error);
    int i = 0;
    {
        // The inner block ends the allocation scope before the level is set back, so only the loop
        // falls inside it.
        Keldra::Bench::AllocationScope allocations(state);
        for (auto _ : state)
        {
            Logger::LogDebugFormat("frame {0} took {1} ms on {2}", i, 16.6, "main");
            // Changing i on each pass, visibly to the compiler, keeps the log call from being
            // treated as a repeat with constant arguments.
            benchmark::DoNotOptimize(++i);
        }
    }
    // The level is set through a static call and outlives this benchmark, so it is put back to
    // Debug for those that run later.
    Logger::SetLogLevel(KeldraLogLevel::Debug);
}
BENCHMARK(BM_Logger_FilteredDebugFormat3);

void BM_Spdlog_FilteredDebug3(benchmark::State& state)
{
    // The _st sink uses a dummy mutex, so no lock is taken, in line with the NullLog it is
    // compared with.
    auto logger = std::make_shared<spdlog::logger>("null", std::make_shared<spdlog::sinks::null_sink_st>());
    // At level err, debug() returns after the level check without formatting.
    logger->set_level(spdlog::level::err);
    int i = 0;
    Keldra::Bench::AllocationScope allocations(state);
    for (auto _ : state)
    {
        logger->debug("frame {} took {} ms on {}", i, 16.6, "main");
        benchmark::DoNotOptimize(++i);
    }
}
BENCHMARK(BM_Spdlog_FilteredDebug3);

// Enabled calls into a sink that drops the text (single-threaded sinks on both sides).
void BM_Logger_EnabledInfoFormat3_NullLog(benchmark::State& state)
{
    BenchHost host(std::make_shared<NullLog>());
    // Sets the level itself instead of relying on the benchmark that ran before, since a stricter
    // level would turn this into the filtered case.
    Logger::SetLogLevel(KeldraLogLevel::Debug);
    int i = 0;
    Keldra::Bench::AllocationScope allocations(state);
    for (auto _ : state)
    {
        Logger::LogInfoFormat("frame {0} took {1} ms on {2}", i, 16.6, "main");
        benchmark::DoNotOptimize(++i);
    }
}
BENCHMARK(BM_Logger_EnabledInfoFormat3_NullLog);

void BM_Spdlog_EnabledInfo3_NullSinkSt(benchmark::State& state)
{
    auto logger = std::make_shared<spdlog::logger>("null", std::make_shared<spdlog::sinks::null_sink_st>());
    // Trace is the lowest level, so info messages pass and are formatted before the sink drops
    // them.
    logger->set_level(spdlog::level::trace);
    int i = 0;
    Keldra::Bench::AllocationScope allocations(state);
    for (auto _ : state)
    {
        logger->info("frame {} took {} ms on {}", i, 16.6, "main");
        benchmark::DoNotOptimize(++i);
    }
}
BENCHMARK(BM_Spdlog_EnabledInfo3_NullSinkSt);

// The same through locking logs: the headless engine log without sinks, spdlog's null_sink_mt.
void BM_Logger_EnabledInfoFormat3_HeadlessLog(benchmark::State& state)
{
    // Only the log differs from the NullLog case, so the gap between the two results is the cost
    // of HeadlessLog's own Write.
    BenchHost host(std::make_shared<Keldra::Platform::HeadlessLog>());
    Logger::SetLogLevel(KeldraLogLevel::Debug);
    int i = 0;
    Keldra::Bench::AllocationScope allocations(state);
    for (auto _ : state)
    {
        Logger::LogInfoFormat("frame {0} took {1} ms on {2}", i, 16.6, "main");
        benchmark::DoNotOptimize(++i);
    }
}
BENCHMARK(BM_Logger_EnabledInfoFormat3_HeadlessLog);

void BM_Spdlog_EnabledInfo3_NullSinkMt(benchmark::State& state)
{
    // The _mt sink locks a real std::mutex for each message, even though a single thread logs
    // here.
    auto logger = std::make_shared<spdlog::logger>("null", std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::trace);
    int i = 0;
    Keldra::Bench::AllocationScope allocations(state);
    for (auto _ : state)
    {
        logger->info("frame {} took {} ms on {}", i, 16.6, "main");
        benchmark::DoNotOptimize(++i);
    }
}
BENCHMARK(BM_Spdlog_EnabledInfo3_NullSinkMt);

// Formatting scales across threads (the null log takes no lock).
std::shared_ptr<NullLog> g_SharedNullLog = std::make_shared<NullLog>();
void BM_Logger_EnabledInfoFormat3_Threads(benchmark::State& state)
{
    // Static because each benchmark thread runs this function with its own locals, while all of
    // them must share one host.
    static Keldra::Platform::Host* s_Host = nullptr;
    // Only thread 0 sets up. The library holds the threads at the start of the timed loop until
    // all have arrived, so the host is installed before any of them logs.
    if (state.thread_index() == 0)
    {
        s_Host = new Keldra::Platform::Host();
        s_Host->Set<Keldra::Platform::ILog>(g_SharedNullLog);
        Keldra::Platform::Host::Install(s_Host);
    }
    int i = 0;
    for (auto _ : state)
    {
        Logger::LogInfoFormat("frame {0} took {1} ms on {2}", i, 16.6, "main");
        benchmark::DoNotOptimize(++i);
    }
    // The threads also wait for one another when the loop ends, so no logging is in progress when
    // thread 0 takes the host down.
    if (state.thread_index() == 0)
    {
        // Uninstalled before deletion, so the current-host pointer does not refer to a deleted
        // object. The log itself lives on through g_SharedNullLog.
        Keldra::Platform::Host::Install(nullptr);
        delete s_Host;
        s_Host = nullptr;
    }
}
// Each thread count is a separate run with its own setup and teardown by thread 0. UseRealTime
// bases the rates on wall-clock time, which is what shows whether added threads raise throughput.
BENCHMARK(BM_Logger_EnabledInfoFormat3_Threads)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

} // namespace
