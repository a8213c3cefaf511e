// JNI bridge benchmarks. Baselines in the same run: the same static call on the desktop bridge (a
// virtual call that answers ""), and an idle frame of the headless loop.
//
// BM_JniStaticText / BM_JniStaticEcho: a static Java method returning text (no argument / echoing a
// short argument). BM_JniAnswerDispatched: Java sends a text message through the native method
// (started by one static call) and the next frame delivers it to a scene object's receiver;
// BM_PostedAnswerDispatched is the same message posted from C++ (the baseline of the answer path).
#include "keldra/platform/android/desktop/DesktopJavaBridge.h"
#include "keldra/platform/scene/Scene.h"
#include "platform/android/jni/support/JniTesting.h"
#include "support/AllocCounter.h"
#include "support/BenchHost.h"

#include <benchmark/benchmark.h>

namespace
{

using namespace Keldra;

class Receiver final : public Platform::Component, public Platform::ISceneMessageReceiver
{
public:
    bool ReceiveSceneMessage(std::string_view, const std::optional<std::string>& text) override
    {
        received += text ? text->size() : 0;
        return true;
    }
    std::size_t received = 0;
};

struct BenchHost : Bench::HeadlessBenchHost
{
    BenchHost()
    {
        bridge = Testing::MakeJniBridge();
        host->Set<Platform::IJavaBridge>(bridge);
        probe = bridge->FindClass("com.keldra.testing.Probe");
        receiver = &Platform::Scene().CreateObject("Receiver").AddComponent<Receiver>();
        loop->Step();
    }

    std::shared_ptr<Platform::JniJavaBridge> bridge;
    Platform::JavaClass probe;
    Receiver* receiver = nullptr;
};

void BM_DesktopStaticText(benchmark::State& state)
{
    Platform::DesktopJavaBridge bridge;
    const Platform::JavaClass cls = bridge.FindClass("com.keldra.testing.Probe");
    Bench::AllocationScope allocations(state);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(bridge.CallStaticString(cls, "constant", {}));
    }
}
BENCHMARK(BM_DesktopStaticText);

void BM_JniStaticText(benchmark::State& state)
{
    BenchHost bench;
    Bench::AllocationScope allocations(state);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(bench.bridge->CallStaticString(bench.probe, "constant", {}));
    }
}
BENCHMARK(BM_JniStaticText);

void BM_JniStaticEcho(benchmark::State& state)
{
    BenchHost bench;
    Bench::AllocationScope allocations(state);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(
            bench.bridge->CallStaticString(bench.probe, "echo", {std::string_view("ping")}));
    }
}
BENCHMARK(BM_JniStaticEcho);

void BM_IdleFrame(benchmark::State& state)
{
    BenchHost bench;
    Bench::AllocationScope allocations(state);
    for (auto _ : state)
    {
        bench.loop->Step();
    }
}
BENCHMARK(BM_IdleFrame);

void BM_PostedAnswerDispatched(benchmark::State& state)
{
    BenchHost bench;
    const std::string_view text = R"({"code":"0","msg":"ok"})";
    Bench::AllocationScope allocations(state);
    for (auto _ : state)
    {
        bench.bridge->SceneMessages().Post("Receiver", "OnText", text);
        bench.loop->Step();
    }
    if (bench.receiver->received != state.iterations() * text.size())
    {
        state.SkipWithError("answers lost");
    }
}
BENCHMARK(BM_PostedAnswerDispatched);

void BM_JniAnswerDispatched(benchmark::State& state)
{
    BenchHost bench;
    const std::string_view text = R"({"code":"0","msg":"ok"})";
    Bench::AllocationScope allocations(state);
    for (auto _ : state)
    {
        bench.bridge->CallStaticInt(bench.probe, "sendNow",
                                    {std::string_view("Receiver"), std::string_view("OnText"), text});
        bench.loop->Step();
    }
    if (bench.receiver->received != state.iterations() * text.size())
    {
        state.SkipWithError("answers lost");
    }
}
BENCHMARK(BM_JniAnswerDispatched);

} // namespace

BENCHMARK_MAIN();
