// Telemetry benchmarks. Baselines in the same run: hashing the report key, and an idle frame loop.
#include "platform/http/LoopbackServer.h"

#include "support/FakeJavaBridge.h"
#include "keldra/platform/http/curl/CurlHttp.h"
#include "keldra/telemetry/ClickReporters.h"
#include "keldra/telemetry/VestroLogReporterAOT.h"
#include "support/AllocCounter.h"
#include "support/BenchHost.h"

#include <benchmark/benchmark.h>

namespace
{

using namespace Keldra;
using Core::ClickReporter;
using Core::VestroLogReporterAOT;

// One fixed message and stack serve all the capped reports, so repeated calls keep hitting the
// same key.
const std::string k_Message = "NullReferenceException: Object reference not set to an instance of an object";
const std::string k_Stack = "at Game.UI.MainPanel.Update () [0x00012] in MainPanel.cs:88\n"
                            "at Game.Loop.Tick () [0x00000] in Loop.cs:20";

/// A headless host with HTTP on its frame loop and a loopback collector.
struct BenchHost : Bench::HeadlessBenchHost
{
    // The base constructor has already run, so the host is current and the loop is set before HTTP
    // is attached to it.
    BenchHost()
    {
        http = std::make_shared<Platform::CurlHttp>();
        http->AttachTo(*loop);
        host->Set<Platform::IHttp>(http);
        host->Set<Platform::IJavaBridge>(std::make_shared<Platform::FakeJavaBridge>());
    }
    // The reporters keep static state that outlives this object, so it is reset here; otherwise
    // one benchmark's URL, error counts and click settings would carry over into the next. The
    // body runs while the server and the base's host are still alive.
    ~BenchHost()
    {
        VestroLogReporterAOT::Destroy();
        VestroLogReporterAOT::ClearErrorMap();
        VestroLogReporterAOT::reportURL.clear();
        ClickReporter::State() = {};
        // Both this struct's share of the client and the host's are dropped before the server
        // member is destroyed.
        host->Set<Platform::IHttp>(nullptr);
        http.reset();
    }

    Testing::LoopbackServer server;
    std::shared_ptr<Platform::CurlHttp> http;
};

/// Drives the collector until every report is in, so the next benchmark starts idle.
void Drain(BenchHost& bench)
{
    Testing::PumpUntil([&] { bench.loop->Step(); }, [&] { return bench.http->Pending() == 0; },
                       std::chrono::seconds(60));
}

void BM_Baseline_HashReportKey(benchmark::State& state)
{
    std::string key;
    for (auto _ : state)
    {
        // assign reuses the capacity the string already has, so once the first pass has grown it
        // the loop measures copying and hashing, not allocation.
        key.assign(k_Message);
        key.append(k_Stack);
        benchmark::DoNotOptimize(std::hash<std::string_view>{}(key));
    }
}
BENCHMARK(BM_Baseline_HashReportKey);

void BM_CappedErrorReportLog(benchmark::State& state)
{
    BenchHost bench;
    VestroLogReporterAOT::reportURL = bench.server.Url("/log");
    // Uses up the key's permitted sends, so that the timed loop measures only reports made past
    // the limit.
    for (int i = 0; i < VestroLogReporterAOT::k_MaxSendsPerKey; ++i)
    {
        VestroLogReporterAOT::ReportLog(k_Message, k_Stack);
    }
    Drain(bench);
    {
        // Opened after the drain because the count covers all threads, so requests still in flight
        // would add to it. The inner block ends the measurement before the counter below is filled
        // in.
        Bench::AllocationScope allocs(state);
        for (auto _ : state)
        {
            VestroLogReporterAOT::ReportLog(k_Message, k_Stack);
        }
    }
    // Lets the reader check the cap: a value above k_MaxSendsPerKey would mean that timed reports
    // were sent as well.
    state.counters["sent"] = static_cast<double>(bench.server.Count());
}
BENCHMARK(BM_CappedErrorReportLog);

// Repeats the capped measurement, but enters through the engine log after Init, so the result
// includes the log's own cost. BM_Baseline_EngineLogWithoutReporter gives that cost alone.
void BM_CappedErrorThroughEngineLog(benchmark::State& state)
{
    BenchHost bench;
    VestroLogReporterAOT::Init();
    VestroLogReporterAOT::reportURL = bench.server.Url("/log");
    Platform::ILog& log = bench.host->Get<Platform::ILog>();
    for (int i = 0; i < VestroLogReporterAOT::k_MaxSendsPerKey; ++i)
    {
        log.Exception(k_Message, k_Stack);
    }
    Drain(bench);
    {
        Bench::AllocationScope allocs(state);
        for (auto _ : state)
        {
            log.Exception(k_Message, k_Stack);
        }
    }
    state.counters["sent"] = static_cast<double>(bench.server.Count());
}
BENCHMARK(BM_CappedErrorThroughEngineLog);

// Init is not called here, so the same Exception call is timed without the reporter's share.
void BM_Baseline_EngineLogWithoutReporter(benchmark::State& state)
{
    BenchHost bench;
    Platform::ILog& log = bench.host->Get<Platform::ILog>();
    Bench::AllocationScope allocs(state);
    for (auto _ : state)
    {
        log.Exception(k_Message, k_Stack);
    }
}
BENCHMARK(BM_Baseline_EngineLogWithoutReporter);

void BM_ErrorsAfterKeyCap(benchmark::State& state)
{
    BenchHost bench;
    // No URL: filling the map to the cap sends nothing.
    for (std::size_t i = 0; i <= VestroLogReporterAOT::k_MaxKeys; ++i)
    {
        // The inclusive bound makes k_MaxKeys + 1 distinct messages: a cap of 3 would give "error
        // 0" to "error 3". The message timed below is none of these, so it arrives as a new key
        // when the map is already full.
        VestroLogReporterAOT::ReportLog("error " + std::to_string(i), k_Stack);
    }
    Bench::AllocationScope allocs(state);
    for (auto _ : state)
    {
        VestroLogReporterAOT::ReportLog(k_Message, k_Stack);
    }
}
BENCHMARK(BM_ErrorsAfterKeyCap);

void BM_Baseline_IdleFrame(benchmark::State& state)
{
    BenchHost bench;
    for (auto _ : state)
    {
        bench.loop->Step();
    }
}
BENCHMARK(BM_Baseline_IdleFrame);

/// One iteration = 1000 clicks reported in one frame, then frames until the collector has them
/// all. Frames are spaced 200 us apart (untimed) so that the collector can answer; the time
/// reported is the frame loop's own: the sum of the frames' `Step` times.
void BM_FramesWhile1000ClicksDrain(benchmark::State& state)
{
    BenchHost bench;
    // Reporting is switched on through shared static state, which the destructor of BenchHost puts
    // back to its defaults.
    ClickReporter::State().enableReport = true;
    ClickReporter::State().clickReportURL = bench.server.Url("/click?");
    ClickReporter::State().phone_model = "Bench";
    std::size_t frames = 0;
    double stepSeconds = 0.0;
    double drainSeconds = 0.0;
    for (auto _ : state)
    {
        // Starts the wall clock for "ms/drain", which takes in the reporting calls and the sleeps.
        // The separate sum in iteration covers the Step calls alone.
        const auto begin = std::chrono::steady_clock::now();
        double iteration = 0.0;
        for (int i = 0; i < 1000; ++i)
        {
            ClickReporter::Report(Core::ClickTypeDefine::k_ReportType_InitGame);
        }
        while (bench.http->Pending() != 0)
        {
            const auto t0 = std::chrono::steady_clock::now();
            bench.loop->Step();
            iteration += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            ++frames;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // Hands the library the summed Step time, which it uses because the benchmark is
        // registered with UseManualTime.
        state.SetIterationTime(iteration);
        stepSeconds += iteration;
        drainSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["frames/drain"] = static_cast<double>(frames) / iterations;
    // With 0.004 s of Step time over 2,000 frames this gives 2,000 ns per frame. The lower bound
    // of 1 avoids dividing by zero when no frame ran.
    state.counters["ns/frame"] = stepSeconds * 1e9 / static_cast<double>(std::max<std::size_t>(frames, 1));
    state.counters["ms/drain"] = drainSeconds * 1e3 / iterations;
}
BENCHMARK(BM_FramesWhile1000ClicksDrain)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
