#pragma once
/// @file BenchHost.h
/// @brief A host with the engine log, a manual clock and a frame loop on it, the counting render
/// facility and the culling service, installed for the lifetime of the object.

#include "keldra/platform/Host.h"
#include "keldra/platform/culling/cpu/CpuCullingService.h"
#include "keldra/platform/clock/ManualClock.h"
#include "keldra/platform/engine/headless/HeadlessFrameLoop.h"
#include "keldra/platform/engine/headless/HeadlessLog.h"
#include "keldra/platform/jobs/JobScheduler.h"
#include "keldra/platform/render/headless/HeadlessRender.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>

namespace Keldra::Bench
{

struct BenchHost
{
    BenchHost()
    {
        auto log = std::make_shared<Platform::HeadlessLog>();
        host.Set<Platform::ILog>(log);
        host.Set<Platform::IClock>(clock);
        loop = std::make_shared<Platform::HeadlessFrameLoop>(log, clock);
        host.Set<Platform::IFrameLoop>(loop);
        render =
            Platform::Render::InstallHeadlessRender(host, Platform::Render::HeadlessRenderMode::Counting);
        culling = Platform::Culling::InstallCullingService(host);
        scope = std::make_unique<Platform::ScopedHost>(host);
        StepFrame(0.0);            // frame 1 (no duration)
        StepFrame(k_FrameSeconds); // from here on the frame time is 1/60 s
    }
    ~BenchHost()
    {
        scope.reset();
        culling.reset();
        render.reset();
        loop.reset();
    }
    BenchHost(const BenchHost&) = delete;
    BenchHost& operator=(const BenchHost&) = delete;

    static constexpr double k_FrameSeconds = 1.0 / 60.0;

    /// Moves the clock on by `seconds` and runs one frame: engine time moves by `seconds`, which
    /// becomes the frame time the instancing code reads.
    void StepFrame(double seconds)
    {
        clock->Advance(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
        loop->Step();
    }
    /// Moves engine time on by `seconds` and leaves the frame time at 1/60 s.
    void AdvanceTime(double seconds)
    {
        StepFrame(seconds - k_FrameSeconds);
        StepFrame(k_FrameSeconds);
    }

    Platform::Host host;
    std::shared_ptr<Platform::ManualClock> clock = std::make_shared<Platform::ManualClock>();
    std::shared_ptr<Platform::HeadlessFrameLoop> loop;
    std::shared_ptr<Platform::Render::HeadlessRender> render;
    std::shared_ptr<Platform::Culling::ICullingService> culling;
    std::unique_ptr<Platform::ScopedHost> scope;
};

/// Seconds per element, shown by Google Benchmark with SI prefixes (e.g. "1.2n").
inline benchmark::Counter PerElement(double elements)
{
    return benchmark::Counter(elements,
                              benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

} // namespace Keldra::Bench
