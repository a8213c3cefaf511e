/*
 * Connects the reporters to the boot sequence and starts the crash-reporting SDK on request.
 * `BootTelemetry` holds nothing but the handles of its hooks; the handlers capture no object and
 * act on the reporters' static state. `CrashReporterStart` is independent of it: it reads the boot
 * configuration when called and remembers success in a static flag.
 */
#include "keldra/telemetry/BootTelemetry.h"

#include "keldra/boot/AOTInitView.h"
#include "keldra/boot/AssemblyLoader.h"
#include "keldra/boot/NativeUtility.h"
#include "keldra/platform/app/Application.h"
#include "keldra/platform/crash/CrashReporter.h"
#include "keldra/platform/engine/Log.h"
#include "keldra/telemetry/ClickReporters.h"
#include "keldra/telemetry/VestroLogReporterAOT.h"
#include "keldra/telemetry/detail/BootAccess.h"

namespace Keldra::Core
{

BootTelemetry::BootTelemetry()
{
    AssemblyLoader::BootHooks& hooks = AssemblyLoader::Hooks();
    m_BootStarted = hooks.BootStarted.Add([] {
        // The order matters: the click reporter's `Init` copies the trace id and phone fields from
        // the log reporter, and `Report` needs the enable flag and URL that this `Init` sets.
        VestroLogReporterAOT::Init();
        VestroClickReporterAOT::Init();
        VestroClickReporterAOT::Report(VestroClickReporterAOT::k_ReportType_Launch);
    });
    m_EntryLoadStarted = hooks.EntryLoadStarted.Add(
        [] { VestroClickReporterAOT::Report(VestroClickReporterAOT::k_ReportType_LoadGameLoaderAssembly); });
    m_EntryLoaded = hooks.EntryLoaded.Add(
        [] { VestroClickReporterAOT::Report(VestroClickReporterAOT::k_ReportType_LoadGameLoaderAssemblySucceed); });
    m_VersionSet = AOTInitView::VersionSet().Add([] { VestroLogReporterAOT::fullVersion = AOTInitView::FullVersion(); });
}

BootTelemetry::~BootTelemetry()
{
    AssemblyLoader::BootHooks& hooks = AssemblyLoader::Hooks();
    // Each handle goes back to the list that issued it, since a handle means nothing to another
    // list.
    hooks.BootStarted.Remove(m_BootStarted);
    hooks.EntryLoadStarted.Remove(m_EntryLoadStarted);
    hooks.EntryLoaded.Remove(m_EntryLoaded);
    AOTInitView::VersionSet().Remove(m_VersionSet);
}

bool CrashReporterStart::s_BuglyInited = false;

void CrashReporterStart::EnsureInitBugly()
{
    if (s_BuglyInited)
    {
        return;
    }
    if (TelemetryDetail::CurrentBootConfig() == nullptr)
    {
        Platform::EngineLog().Warning("[AssemblyLoader](EnsureInitBugly) Instance or gameLoaderConfig is null");
        return;
    }
    if (Platform::Host::Current().Find<Platform::ICrashReporter>() == nullptr)
    {
        return;
    }
    // The flag is set only after the start has run, so both early returns above leave a later call
    // free to try again.
    InitBugly();
    s_BuglyInited = true;
}

// Neither reads nor sets `s_BuglyInited`, so a direct call runs the whole start again. It repeats
// the null checks because callers can reach it without `EnsureInitBugly`.
void CrashReporterStart::InitBugly()
{
    GameLoaderConfig* config = TelemetryDetail::CurrentBootConfig();
    auto* sdk = Platform::Host::Current().Find<Platform::ICrashReporter>();
    if (config == nullptr || sdk == nullptr)
    {
        return;
    }
    auto& app = Platform::Service<Platform::IApplication>();
    sdk->SetDebugMode(app.IsDeveloperBuild());
    sdk->ConfigDefault(config->gid, app.Version(), NativeUtility::GetImei(), 0);
    sdk->Init(config->buglyAppID);
    sdk->EnableExceptionHandler();
}

} // namespace Keldra::Core
