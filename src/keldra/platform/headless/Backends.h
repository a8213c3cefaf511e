#pragma once
/// @file Backends.h
/// @brief The table of facility backends this build can install on a host: the one place where
/// a backend is named, made and checked for availability. `CreateHeadlessHost` installs one
/// backend per facility from it; tests, tools and the player pick other ones by name or value.

#include "keldra/platform/Host.h"
#include "keldra/platform/jobs/JobScheduler.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace Keldra::Platform
{

struct HeadlessHostOptions;

/// One value per entry of the table, in table order (checked at compile time).
enum class Backend : std::uint8_t
{
    CoreHeadless,    ///< log, frame loop, scene, application, files, preferences, clock, screen, reachability
    RuntimeNative,   ///< native shared modules loaded from memory
    RenderRecording, ///< headless render, keeps every draw
    RenderCounting,  ///< headless render, counts only
    CullingCpu,      ///< culling groups on the CPU kernel
    JobsTbb,         ///< data-parallel loops on oneTBB
    JobsInline,      ///< jobs run on the thread that completes them
    HttpCurl,        ///< libcurl's multi interface, polled by the frame loop
    JavaBridgeDesktop, ///< answers like a desktop build
    CrashRecording,    ///< records the SDK's start calls
    UiHeadless,        ///< retained UI model with queued pointer input and raycasts
    RenderGles,        ///< OpenGL ES 3.0 through EGL, draws pixels (absent: not available)
    Count
};

struct BackendEntry
{
    Backend backend;
    /// The facility it implements (the first of them, for `CoreHeadless`).
    Facility kind;
    /// Unique within its facility ("headless", "tbb", "curl", ...).
    std::string_view name;
    /// Installs the backend on `host`, replacing the facility's service. Facilities it builds on
    /// (the frame loop, the log) are already installed.
    void (*create)(Host& host, const HeadlessHostOptions& options);
    /// Whether the backend can run in this process.
    bool (*available)() noexcept;
};

/// Every backend, in `Backend` order.
std::span<const BackendEntry> Backends() noexcept;
const BackendEntry& BackendInfo(Backend backend) noexcept;
/// The backend of facility `kind` called `name`, when there is one.
std::optional<Backend> FindBackend(Facility kind, std::string_view name) noexcept;
/// The backend `CreateHeadlessHost` installs for `kind` without a choice in the options: the first
/// available one of the facility in table order. None for facilities without a backend here.
std::optional<Backend> DefaultBackend(Facility kind) noexcept;
/// Installs `backend` on `host`; false (nothing installed) when it is not available here.
bool InstallBackend(Host& host, Backend backend, const HeadlessHostOptions& options);

namespace Jobs
{

/// A scheduler of the given backend. `threads` limits the oneTBB backend's concurrency (0: all cores).
std::unique_ptr<IJobScheduler> CreateJobScheduler(JobBackend backend, int threads = 0);

/// Installs a scheduler on `host` (replacing any) and returns it.
std::shared_ptr<IJobScheduler> InstallJobScheduler(Host& host, JobBackend backend = JobBackend::Tbb,
                                                   int threads = 0);

} // namespace Jobs

} // namespace Keldra::Platform
