#pragma once
/// @file BenchHost.h
/// @brief A host with the engine log, the counting render facility, the culling service and the
/// job system, installed for the lifetime of the object.

#include "keldra/platform/Host.h"
#include "keldra/platform/culling/cpu/CpuCullingService.h"
#include "keldra/platform/engine/headless/HeadlessLog.h"
#include "keldra/platform/jobs/JobScheduler.h"
#include "keldra/platform/render/headless/HeadlessRender.h"

#include <benchmark/benchmark.h>
#include <memory>

namespace Keldra::Bench
{

struct BenchHost
{
    BenchHost()
    {
        host.Set<Platform::ILog>(std::make_shared<Platform::HeadlessLog>());
        render =
            Platform::Render::InstallHeadlessRender(host, Platform::Render::HeadlessRenderMode::Counting);
        culling = Platform::Culling::InstallCullingService(host);
        scope = std::make_unique<Platform::ScopedHost>(host);
    }
    ~BenchHost()
    {
        scope.reset();
        culling.reset();
        render.reset();
    }
    BenchHost(const BenchHost&) = delete;
    BenchHost& operator=(const BenchHost&) = delete;

    Platform::Host host;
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
