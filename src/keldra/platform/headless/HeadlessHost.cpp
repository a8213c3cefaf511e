#include "keldra/platform/headless/HeadlessHost.h"

#include "keldra/platform/app/headless/HeadlessApplication.h"
#include "keldra/platform/clock/SystemClock.h"
#include "keldra/platform/engine/headless/HeadlessFrameLoop.h"
#include "keldra/platform/engine/headless/HeadlessLog.h"
#include "keldra/platform/io/headless/FilePreferenceStore.h"
#include "keldra/platform/io/headless/HeadlessFileSystem.h"
#include "keldra/platform/scene/headless/HeadlessScene.h"

#include <array>
#include <optional>
#include <thread>

namespace Keldra::Platform
{

void InstallHeadlessCore(Host& host, const HeadlessHostOptions& options)
{
    auto log = std::make_shared<HeadlessLog>();
    log->SetMainThread(std::this_thread::get_id());
    if (options.console)
    {
        log->AddSink(MakeConsoleSink(options.consoleLeast));
    }
    host.Set<ILog>(log);

    std::shared_ptr<IClock> clock = options.clock ? options.clock : std::make_shared<SystemClock>();
    host.Set<IClock>(clock);

    HeadlessFrameLoopOptions loopOptions;
    loopOptions.fixedDeltaTime = options.fixedDeltaTime;
    auto loop = std::make_shared<HeadlessFrameLoop>(log, clock, loopOptions);
    host.Set<IFrameLoop>(loop);

    host.Set<IScene>(std::make_shared<HeadlessScene>(loop, log));

    auto application = std::make_shared<HeadlessApplication>(options.application);
    host.Set<IApplication>(application);
    host.Set<IScreen>(std::make_shared<HeadlessScreen>(options.screen));
    host.Set<IReachability>(std::make_shared<HeadlessReachability>());
    host.Set<IFileSystem>(std::make_shared<HeadlessFileSystem>(application, loop));

    std::filesystem::path preferences;
    if (!options.application.persistentDataPath.empty())
    {
        preferences = options.application.persistentDataPath / options.preferencesFileName;
    }
    host.Set<IPreferenceStore>(std::make_shared<FilePreferenceStore>(preferences, log));
}

std::unique_ptr<Host> CreateHeadlessHost(const HeadlessHostOptions& options)
{
    // One backend per facility: the options' choice, else the facility's default.
    std::array<std::optional<Backend>, static_cast<std::size_t>(Facility::Count)> chosen;
    for (std::size_t f = 0; f < chosen.size(); ++f)
    {
        chosen[f] = DefaultBackend(static_cast<Facility>(f));
    }
    chosen[static_cast<std::size_t>(Facility::Render)] =
        options.recordDraws ? Backend::RenderRecording : Backend::RenderCounting;
    chosen[static_cast<std::size_t>(Facility::Jobs)] =
        options.inlineJobs ? Backend::JobsInline : Backend::JobsTbb;
    for (const Backend backend : options.backends)
    {
        chosen[static_cast<std::size_t>(BackendInfo(backend).kind)] = backend;
    }

    // In table order: the core (log, frame loop) comes first, and render hooks precede culling's.
    auto host = std::make_unique<Host>();
    for (const BackendEntry& entry : Backends())
    {
        if (chosen[static_cast<std::size_t>(entry.kind)] == entry.backend)
        {
            InstallBackend(*host, entry.backend, options);
        }
    }
    return host;
}

HeadlessFrameLoop* HeadlessLoop(const Host& host)
{
    return dynamic_cast<HeadlessFrameLoop*>(host.Find<IFrameLoop>());
}

} // namespace Keldra::Platform
