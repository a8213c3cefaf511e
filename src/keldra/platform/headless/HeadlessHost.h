#pragma once
/// @file HeadlessHost.h
/// @brief Builds a host with one backend per facility, picked from the backend table
/// (`Backends.h`): the headless implementations by default.

#include "keldra/platform/Host.h"
#include "keldra/platform/app/Application.h"
#include "keldra/platform/app/Screen.h"
#include "keldra/platform/clock/Clock.h"
#include "keldra/platform/engine/Log.h"
#include "keldra/platform/headless/Backends.h"

#include <filesystem>
#include <memory>
#include <vector>

namespace Keldra::Platform
{

class HeadlessFrameLoop;

struct HeadlessHostOptions
{
    /// Write entries of at least this severity to stderr; `false` in `console` silences the console.
    bool console = true;
    LogType consoleLeast = LogType::Warning;

    /// Application facts. An empty `persistentDataPath` keeps preferences in memory only.
    ApplicationInfo application;
    ScreenInfo screen;

    /// The clock of the run; null uses the system clock.
    std::shared_ptr<IClock> clock;
    /// Duration of every frame in seconds; 0 measures frames with the clock.
    double fixedDeltaTime = 0.0;

    /// Render facility: keep every draw for inspection (true: `Backend::RenderRecording`) or count
    /// only (false: `Backend::RenderCounting`, for benchmarks).
    bool recordDraws = true;
    /// Job system: run jobs on the calling thread at `Complete` (true: `Backend::JobsInline`) or on
    /// oneTBB (false: `Backend::JobsTbb`).
    bool inlineJobs = false;
    /// Backends installed instead of their facilities' defaults (the last one of a facility wins).
    std::vector<Backend> backends;

    /// Name of the preference file inside the persistent data path.
    std::filesystem::path preferencesFileName = "preferences.json";
};

/// A host with every facility installed (not yet made current: see `Host::Install`, `ScopedHost`).
/// The calling thread becomes the main thread.
std::unique_ptr<Host> CreateHeadlessHost(const HeadlessHostOptions& options = {});

/// Installs the headless core facilities (log, clock, frame loop, scene, application facts, screen,
/// reachability, files, preferences) on `host`: the table's `Backend::CoreHeadless`.
void InstallHeadlessCore(Host& host, const HeadlessHostOptions& options);

/// The host's frame loop as the headless loop (to run frames), or null when another is installed.
HeadlessFrameLoop* HeadlessLoop(const Host& host);

} // namespace Keldra::Platform
