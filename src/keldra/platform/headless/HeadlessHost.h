#pragma once
/// @file HeadlessHost.h
/// @brief Builds a host whose every facility is the headless implementation.

#include "keldra/platform/Host.h"
#include "keldra/platform/engine/Log.h"

#include <memory>

namespace Keldra::Platform
{

struct HeadlessHostOptions
{
    /// Write entries of at least this severity to stderr; `false` in `console` silences the console.
    bool console = true;
    LogType consoleLeast = LogType::Warning;
};

/// A host with every facility installed (not yet made current: see `Host::Install`, `ScopedHost`).
/// The calling thread becomes the main thread.
std::unique_ptr<Host> CreateHeadlessHost(const HeadlessHostOptions& options = {});

} // namespace Keldra::Platform
