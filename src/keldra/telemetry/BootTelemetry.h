#pragma once
/// @file BootTelemetry.h
/// @brief Telemetry on the boot component's hooks, and the crash-reporting SDK start.

#include "keldra/boot/CallbackList.h"

namespace Keldra::Core
{

/// While alive, the boot hooks start the reporters and send the first funnel steps:
/// *boot started* runs `VestroLogReporterAOT::Init`, `VestroClickReporterAOT::Init` and sends
/// "1000"; *entry load started* sends "1010"; *entry loaded* sends "1020". The loading view's
/// `SetVersion` becomes the log reporter's `fullVersion`.
/// Create it before the boot component; destroying it detaches the handlers.
///
/// Threads: main thread.
class BootTelemetry
{
public:
    BootTelemetry();
    ~BootTelemetry();
    BootTelemetry(const BootTelemetry&) = delete;
    BootTelemetry& operator=(const BootTelemetry&) = delete;

private:
    CallbackList::Handle m_BootStarted = 0;
    CallbackList::Handle m_EntryLoadStarted = 0;
    CallbackList::Handle m_EntryLoaded = 0;
    CallbackList::Handle m_VersionSet = 0;
};

/// The start of the crash-reporting SDK (called by game code through `EnsureInitBugly`).
class CrashReporterStart
{
public:
    /// Starts the SDK once. Without the boot component or its configuration it logs the warning
    /// "[AssemblyLoader](EnsureInitBugly) Instance or gameLoaderConfig is null" and leaves the flag
    /// unset, so a later call can still succeed. Without a crash-reporter facility it does nothing.
    static void EnsureInitBugly();
    /// Debug mode (developer builds), defaults (channel = gid, app version, device id, delay 0),
    /// initialise with `buglyAppID`, enable the exception handler, in this order.
    static void InitBugly();

    static bool s_BuglyInited;
};

} // namespace Keldra::Core
