#pragma once
/// @file BenchHost.h
/// @brief The headless host most benchmarks run on: no console, fixed 1/60 s frames, made current
/// for the benchmark's life, with its frame loop at hand.

#include "keldra/platform/engine/headless/HeadlessFrameLoop.h"
#include "keldra/platform/headless/HeadlessHost.h"

#include <memory>

namespace Keldra::Bench
{

struct HeadlessBenchHost
{
    HeadlessBenchHost()
    {
        Platform::HeadlessHostOptions options;
        options.console = false;
        options.fixedDeltaTime = 1.0 / 60.0;
        host = Platform::CreateHeadlessHost(options);
        scope = std::make_unique<Platform::ScopedHost>(*host);
        loop = Platform::HeadlessLoop(*host);
    }

    std::unique_ptr<Platform::Host> host;
    std::unique_ptr<Platform::ScopedHost> scope;
    Platform::HeadlessFrameLoop* loop = nullptr;
};

} // namespace Keldra::Bench
