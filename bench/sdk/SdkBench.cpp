// SDK bridge benchmarks. Baseline in the same run: an idle frame of the headless loop.
//
// BM_AnswerPosted: the SDK's answer is posted and the next frame delivers it to "SDKBridge", which
// parses it and calls the game callback; the main thread's cost per answer and the allocations of
// the whole path (posting included). BM_AnswerFromSdkThread: the same answers posted by another
// thread while the main thread runs frames; one iteration is one delivered answer.
#include "keldra/platform/android/simulated/SimulatedPublisherSdk.h"
#include "keldra/sdk/QuorAndroidImpl.h"
#include "keldra/sdk/SDKBridge.h"
#include "support/AllocCounter.h"
#include "support/BenchHost.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <thread>

namespace
{

using namespace Keldra;

struct Answer
{
    const char* message;
    const char* text;
};

// Answers without a record, and the login answer (its record: eight fields and two objects).
const Answer k_Answers[] = {
    {"CallLogoutSuccess", ""},
    {"CallPushTransmitMessage", R"({"msg":"hello"})"},
    {"CallLoginSuccess",
     R"({"pid":"2001","gid":"1001","token":"t-0123456789abcdef","time":1700000000,"openid":"user-1","userData":{},"refer":"sim","paramsData":{}})"},
};

struct BenchHost : Bench::HeadlessBenchHost
{
    BenchHost()
    {
        sdk = std::make_shared<Platform::SimulatedPublisherSdk>();
        host->Set<Platform::IJavaBridge>(sdk);
        quorsdk::QuorAndroidImpl::ResetForTests();
        SDK::SDKBridge::Instance().RegistListener(
            [this](quorsdk::ESDKCallbackType, const quorsdk::SdkPayload&) { received.fetch_add(1); });
        loop->Step();
    }
    ~BenchHost()
    {
        SDK::SDKBridge::ResetForTests();
        quorsdk::QuorAndroidImpl::ResetForTests();
    }

    std::shared_ptr<Platform::SimulatedPublisherSdk> sdk;
    std::atomic<std::uint64_t> received{0};
};

void BM_IdleFrame(benchmark::State& state)
{
    BenchHost bench;
    for (int i = 0; i < 100; ++i)
    {
        bench.loop->Step();
    }
    Bench::AllocationScope allocations(state);
    for (auto _ : state)
    {
        bench.loop->Step();
    }
}
BENCHMARK(BM_IdleFrame);

void BM_AnswerPosted(benchmark::State& state)
{
    const Answer& answer = k_Answers[state.range(0)];
    BenchHost bench;
    auto& queue = bench.sdk->SceneMessages();
    for (int i = 0; i < 100; ++i) // warm the queue's slots and the frame loop's task list
    {
        queue.Post("SDKBridge", answer.message, std::string_view(answer.text));
        bench.loop->Step();
    }
    Bench::AllocationScope allocations(state);
    for (auto _ : state)
    {
        queue.Post("SDKBridge", answer.message, std::string_view(answer.text));
        bench.loop->Step();
    }
    state.SetLabel(answer.message);
    if (bench.received.load() < static_cast<std::uint64_t>(state.iterations()))
    {
        state.SkipWithError("answers were lost");
    }
}
BENCHMARK(BM_AnswerPosted)->DenseRange(0, 2);

void BM_AnswerFromSdkThread(benchmark::State& state)
{
    const Answer& answer = k_Answers[state.range(0)];
    BenchHost bench;
    auto& queue = bench.sdk->SceneMessages();
    std::atomic<std::uint64_t> wanted{0};
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> posted{0};
    // The SDK's thread: keeps up to one answer in flight beyond what the main thread consumed.
    std::thread sdkThread(
        [&]
        {
            while (!stop.load(std::memory_order_relaxed))
            {
                if (posted.load(std::memory_order_relaxed) < wanted.load(std::memory_order_acquire))
                {
                    queue.Post("SDKBridge", answer.message, std::string_view(answer.text));
                    posted.fetch_add(1, std::memory_order_release);
                }
                else
                {
                    std::this_thread::yield();
                }
            }
        });
    auto deliverOne = [&]
    {
        const std::uint64_t target = bench.received.load() + 1;
        wanted.fetch_add(1, std::memory_order_release);
        while (bench.received.load() < target)
        {
            bench.loop->Step();
        }
    };
    for (int i = 0; i < 100; ++i)
    {
        deliverOne();
    }
    {
        Bench::AllocationScope allocations(state);
        for (auto _ : state)
        {
            deliverOne();
        }
    }
    stop = true;
    sdkThread.join();
    state.SetLabel(answer.message);
}
BENCHMARK(BM_AnswerFromSdkThread)->DenseRange(0, 2)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
