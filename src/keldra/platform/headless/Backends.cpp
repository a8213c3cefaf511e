/*
 * Holds the table of backends and installs them into a Host. Each row ties an enum value to a
 * facility, a name, an installer and an availability test. Lookups by name or by facility give a
 * Backend, which InstallBackend turns back into a row and, when it is available, runs that row's
 * installer. The Jobs functions at the end create a scheduler directly and also serve the two job
 * rows.
 */
#include "keldra/platform/headless/Backends.h"

#include "keldra/platform/android/desktop/DesktopJavaBridge.h"
#include "keldra/platform/crash/headless/RecordingCrashReporter.h"
#include "keldra/platform/culling/cpu/CpuCullingService.h"
#include "keldra/platform/headless/HeadlessHost.h"
#include "keldra/platform/http/curl/CurlHttp.h"
#include "keldra/platform/jobs/inline/InlineJobScheduler.h"
#include "keldra/platform/jobs/tbb/TbbJobScheduler.h"
#include "keldra/platform/render/headless/HeadlessRender.h"
#include "keldra/platform/runtime/headless/NativeModuleRuntime.h"
#include "keldra/platform/ui/headless/HeadlessUserInterface.h"
#if KELDRA_HAS_GLES_RENDER
#include "keldra/platform/render/gles/GlesRender.h"
#endif

#include <array>

namespace Keldra::Platform
{
namespace
{

bool Always() noexcept
{
    return true;
}

void CreateCore(Host& host, const HeadlessHostOptions& options)
{
    InstallHeadlessCore(host, options);
}
void CreateRuntime(Host& host, const HeadlessHostOptions&)
{
    host.Set<IModuleRuntime>(CreateNativeModuleRuntime());
}
void CreateRenderRecording(Host& host, const HeadlessHostOptions&)
{
    Render::InstallHeadlessRender(host, Render::HeadlessRenderMode::Recording);
}
void CreateRenderCounting(Host& host, const HeadlessHostOptions&)
{
    Render::InstallHeadlessRender(host, Render::HeadlessRenderMode::Counting);
}
void CreateCulling(Host& host, const HeadlessHostOptions&)
{
    Culling::InstallCullingService(host);
}
void CreateJobsTbb(Host& host, const HeadlessHostOptions&)
{
    Jobs::InstallJobScheduler(host, Jobs::JobBackend::Tbb);
}
void CreateJobsInline(Host& host, const HeadlessHostOptions&)
{
    Jobs::InstallJobScheduler(host, Jobs::JobBackend::Inline);
}
void CreateHttpCurl(Host& host, const HeadlessHostOptions&)
{
    InstallCurlHttp(host);
}
void CreateJavaDesktop(Host& host, const HeadlessHostOptions&)
{
    InstallDesktopJavaBridge(host);
}
void CreateCrashRecording(Host& host, const HeadlessHostOptions&)
{
    InstallRecordingCrashReporter(host);
}
void CreateUiHeadless(Host& host, const HeadlessHostOptions&)
{
    UI::InstallHeadlessUserInterface(host);
}
#if KELDRA_HAS_GLES_RENDER
void CreateRenderGles(Host& host, const HeadlessHostOptions& options)
{
    Render::GlesRenderOptions gles;
    // Both dimensions must be positive to be used; a screen of 1280 by 0 leaves the defaults of
    // GlesRenderOptions for both.
    if (options.screen.width > 0 && options.screen.height > 0)
    {
        gles.width = options.screen.width;
        gles.height = options.screen.height;
    }
    Render::InstallGlesRender(host, gles);
}
bool GlesAvailable() noexcept
{
    return Render::GlesRender::Available();
}
#else
// Stub that keeps the table the same in both builds; InstallBackend does not reach it because
// GlesAvailable is false.
void CreateRenderGles(Host&, const HeadlessHostOptions&) {}
bool GlesAvailable() noexcept
{
    return false; // built without the EGL and GLES headers
}
#endif

// Order matters twice: a row's index must equal its enum value, as BackendInfo indexes directly,
// and DefaultBackend takes the first available row of a facility. Recording is thus preferred to
// counting and gles for Render, and tbb to inline for Jobs.
constexpr std::array<BackendEntry, static_cast<std::size_t>(Backend::Count)> k_Backends = {{
    {Backend::CoreHeadless, Facility::Log, "headless", CreateCore, Always},
    {Backend::RuntimeNative, Facility::ModuleRuntime, "native", CreateRuntime, Always},
    {Backend::RenderRecording, Facility::Render, "recording", CreateRenderRecording, Always},
    {Backend::RenderCounting, Facility::Render, "counting", CreateRenderCounting, Always},
    {Backend::CullingCpu, Facility::Culling, "cpu", CreateCulling, Always},
    {Backend::JobsTbb, Facility::Jobs, "tbb", CreateJobsTbb, Always},
    {Backend::JobsInline, Facility::Jobs, "inline", CreateJobsInline, Always},
    {Backend::HttpCurl, Facility::Http, "curl", CreateHttpCurl, Always},
    {Backend::JavaBridgeDesktop, Facility::JavaBridge, "desktop", CreateJavaDesktop, Always},
    {Backend::CrashRecording, Facility::CrashReporter, "recording", CreateCrashRecording, Always},
    {Backend::UiHeadless, Facility::UI, "headless", CreateUiHeadless, Always},
    {Backend::RenderGles, Facility::Render, "gles", CreateRenderGles, GlesAvailable},
}};

// Every entry sits at its enum value and has a name unique within its facility.
constexpr bool TableInEnumOrder() noexcept
{
    for (std::size_t i = 0; i < k_Backends.size(); ++i)
    {
        const BackendEntry& entry = k_Backends[i];
        // An enumerator added without a row leaves a value-initialised row at the end of the
        // array, which fails this test at compile time.
        if (static_cast<std::size_t>(entry.backend) != i || entry.name.empty() || entry.create == nullptr ||
            entry.available == nullptr)
        {
            return false;
        }
        // Only the pair of facility and name must be unique, so the name "recording" may stand
        // under both Render and CrashReporter.
        for (std::size_t j = 0; j < i; ++j)
        {
            if (k_Backends[j].kind == entry.kind && k_Backends[j].name == entry.name)
            {
                return false;
            }
        }
    }
    return true;
}
static_assert(TableInEnumOrder(), "backend table out of step with Backend");

} // namespace

std::span<const BackendEntry> Backends() noexcept
{
    return k_Backends;
}

const BackendEntry& BackendInfo(Backend backend) noexcept
{
    // There is no range check: the argument must be an enumerator below Count. The static_assert
    // makes the index match the row.
    return k_Backends[static_cast<std::size_t>(backend)];
}

std::optional<Backend> FindBackend(Facility kind, std::string_view name) noexcept
{
    for (const BackendEntry& entry : k_Backends)
    {
        // The name must match exactly, including case. Availability is not tested here, so
        // InstallBackend may still refuse the backend found.
        if (entry.kind == kind && entry.name == name)
        {
            return entry.backend;
        }
    }
    return std::nullopt;
}

std::optional<Backend> DefaultBackend(Facility kind) noexcept
{
    for (const BackendEntry& entry : k_Backends)
    {
        if (entry.kind == kind && entry.available())
        {
            return entry.backend;
        }
    }
    // Reached for a facility with no row as well as for one whose rows are all unavailable.
    return std::nullopt;
}

bool InstallBackend(Host& host, Backend backend, const HeadlessHostOptions& options)
{
    const BackendEntry& entry = BackendInfo(backend);
    if (!entry.available())
    {
        // The host is left untouched, so the caller can try another backend.
        return false;
    }
    entry.create(host, options);
    return true;
}

namespace Jobs
{

std::unique_ptr<IJobScheduler> CreateJobScheduler(JobBackend backend, int threads)
{
    // The thread count goes only to the TBB scheduler; the inline one is created without it.
    if (backend == JobBackend::Inline)
    {
        return CreateInlineJobScheduler();
    }
    return Detail::CreateTbbScheduler(threads);
}

std::shared_ptr<IJobScheduler> InstallJobScheduler(Host& host, JobBackend backend, int threads)
{
    std::shared_ptr<IJobScheduler> scheduler = CreateJobScheduler(backend, threads);
    // The host is handed the same shared pointer that is returned, so the caller holds the
    // installed scheduler and not a second one.
    host.Set<IJobScheduler>(scheduler);
    return scheduler;
}

} // namespace Jobs

} // namespace Keldra::Platform
