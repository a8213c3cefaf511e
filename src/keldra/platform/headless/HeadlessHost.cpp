/*
 * Assembles a Host in dependency order and hands it to the caller. The log and clock come first
 * because the frame loop is built on both; the scene and file system then receive that loop, and
 * the preference store the log. Facilities guarded by a KELDRA_HAS_ macro follow, since their
 * installers get only the host and look up there what they need, as the HTTP one does with the
 * frame loop. A separate lookup recovers the concrete headless loop from a finished host.
 */
#include "keldra/platform/headless/HeadlessHost.h"

#include "keldra/platform/app/headless/HeadlessApplication.h"
#include "keldra/platform/clock/SystemClock.h"
#include "keldra/platform/engine/headless/HeadlessFrameLoop.h"
#include "keldra/platform/engine/headless/HeadlessLog.h"
#include "keldra/platform/io/headless/FilePreferenceStore.h"
#include "keldra/platform/io/headless/HeadlessFileSystem.h"
#include "keldra/platform/scene/headless/HeadlessScene.h"

#if KELDRA_HAS_RUNTIME
#include "keldra/platform/runtime/headless/NativeModuleRuntime.h"
#endif
#if KELDRA_HAS_RENDER
#include "keldra/platform/render/headless/HeadlessRender.h"
#endif
#if KELDRA_HAS_CULLING
#include "keldra/platform/culling/CullingService.h"
#endif
#if KELDRA_HAS_JOBS
#include "keldra/platform/jobs/JobScheduler.h"
#endif
#if KELDRA_HAS_HTTP
#include "keldra/platform/http/CurlHttp.h"
#endif
#if KELDRA_HAS_ANDROID
#include "keldra/platform/android/JavaBridge.h"
#endif
#if KELDRA_HAS_CRASH
#include "keldra/platform/crash/CrashReporter.h"
#endif
#if KELDRA_HAS_UI
#include "keldra/platform/ui/headless/HeadlessUserInterface.h"
#endif

namespace Keldra::Platform
{

std::unique_ptr<Host> CreateHeadlessHost(const HeadlessHostOptions& options)
{
    auto host = std::make_unique<Host>();

    auto log = std::make_shared<HeadlessLog>();
    log->SetMainThread(std::this_thread::get_id());
    if (options.console)
    {
        log->AddSink(MakeConsoleSink(options.consoleLeast));
    }
    host->Set<ILog>(log);

    // The frame loop below shares this same clock object, so a clock passed in the options also
    // drives frame timing when fixedDeltaTime is 0.
    std::shared_ptr<IClock> clock = options.clock ? options.clock : std::make_shared<SystemClock>();
    host->Set<IClock>(clock);

    HeadlessFrameLoopOptions loopOptions;
    loopOptions.fixedDeltaTime = options.fixedDeltaTime;
    auto loop = std::make_shared<HeadlessFrameLoop>(log, clock, loopOptions);
    host->Set<IFrameLoop>(loop);

    host->Set<IScene>(std::make_shared<HeadlessScene>(loop, log));

    auto application = std::make_shared<HeadlessApplication>(options.application);
    host->Set<IApplication>(application);
    host->Set<IScreen>(std::make_shared<HeadlessScreen>(options.screen));
    host->Set<IReachability>(std::make_shared<HeadlessReachability>());
    host->Set<IFileSystem>(std::make_shared<HeadlessFileSystem>(application, loop));

    // Stays empty without a persistent data path. Otherwise "/data" and "preferences.json" give
    // "/data/preferences.json"; an absolute file name would replace the directory, as path's
    // operator/ does.
    std::filesystem::path preferences;
    if (!options.application.persistentDataPath.empty())
    {
        preferences = options.application.persistentDataPath / options.preferencesFileName;
    }
    host->Set<IPreferenceStore>(std::make_shared<FilePreferenceStore>(preferences, log));

#if KELDRA_HAS_RUNTIME
    host->Set<IModuleRuntime>(CreateNativeModuleRuntime());
#endif
#if KELDRA_HAS_RENDER
    Render::InstallHeadlessRender(*host, options.recordDraws ? Render::HeadlessRenderMode::Recording
                                                             : Render::HeadlessRenderMode::Counting);
#endif
#if KELDRA_HAS_CULLING
    Culling::InstallCullingService(*host);
#endif
#if KELDRA_HAS_JOBS
    Jobs::InstallJobScheduler(*host, options.inlineJobs ? Jobs::JobBackend::Inline : Jobs::JobBackend::Tbb);
#endif
#if KELDRA_HAS_HTTP
    // Needs the frame loop set above: the installer shares it from the host and registers its
    // per-frame poll there.
    InstallCurlHttp(*host);
#endif
#if KELDRA_HAS_ANDROID
    InstallDesktopJavaBridge(*host);
#endif
#if KELDRA_HAS_CRASH
    InstallRecordingCrashReporter(*host);
#endif
#if KELDRA_HAS_UI
    UI::InstallHeadlessUserInterface(*host);
#endif

    return host;
}

// The cast yields null both for a loop of another type and for a null result of Find. The pointer
// carries no ownership, so it must not outlive the loop.
HeadlessFrameLoop* HeadlessLoop(const Host& host)
{
    return dynamic_cast<HeadlessFrameLoop*>(host.Find<IFrameLoop>());
}

} // namespace Keldra::Platform
