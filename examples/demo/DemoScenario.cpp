// The demo game's run: shared state, start and stop. The steps live in DemoNetwork.cpp and
// DemoInstancing.cpp.
#include "DemoScenario.h"

#include "DemoSteps.h"

namespace Keldra::Demo
{

const char* ToString(StepState state) noexcept
{
    switch (state)
    {
    case StepState::NotRun:
        return "not run";
    case StepState::Skipped:
        return "skipped";
    case StepState::Running:
        return "running";
    case StepState::Done:
        return "ok";
    case StepState::Failed:
        return "FAILED";
    }
    // Reached only by a value outside the enumerators, such as a cast integer. The switch has no
    // default, so a compiler can warn when a new state lacks its case.
    return "?";
}

DemoSettings& DemoScenario::Settings()
{
    // Built on the first call and shared by every later one, so settings written through this
    // reference before the run are the ones Start reads.
    static DemoSettings settings;
    return settings;
}

DemoResults& DemoScenario::Results()
{
    static DemoResults results;
    return results;
}

namespace
{
std::uint64_t (*g_AllocationCounter)() noexcept = nullptr;
}

void FrameCost::AddAllocations(FrameStage stage, std::uint64_t countAtStart) noexcept
{
    // Example: 1200 at the start and 1215 now adds 15. With no counter installed both readings are
    // 0 and nothing is added. The stage is used as an index, so it must be below Count.
    stageAllocations[static_cast<std::size_t>(stage)] +=
        static_cast<std::uint32_t>(DemoScenario::AllocationCount() - countAtStart);
}

std::uint64_t DemoScenario::AllocationCount() noexcept
{
    return g_AllocationCounter != nullptr ? g_AllocationCounter() : 0;
}

void DemoScenario::SetAllocationCounter(std::uint64_t (*counter)() noexcept) noexcept
{
    g_AllocationCounter = counter;
}

FrameCost& DemoScenario::CurrentFrameCost()
{
    static FrameCost cost;
    return cost;
}

void DemoScenario::Start()
{
    DemoResults& results = Results();
    // Stop leaves this flag set, so the steps start at most once per process.
    if (results.started)
    {
        return;
    }
    results.started = true;
    StartNetworkStep(Settings(), results.network);
    StartInstancingStep(Settings(), results.instancing);
    StartCrowdStep(Settings(), results.crowd);
    StartSdkStep(results.sdk);
}

bool DemoScenario::Busy()
{
    const DemoResults& results = Results();
    return results.network.state == StepState::Running || results.instancing.state == StepState::Running ||
           results.crowd.state == StepState::Running || results.sdk.state == StepState::Running;
}

void DemoScenario::Stop()
{
    StopNetworkStep(Results().network);
    // The crowd runs on the instancing step's frames, so it is stopped before that step.
    StopCrowdStep(Results().crowd);
    StopInstancingStep(Results().instancing);
    StopSdkStep(Results().sdk);
}

bool DemoScenario::NetworkAvailable() noexcept
{
    return NetworkStepAvailable();
}

} // namespace Keldra::Demo
