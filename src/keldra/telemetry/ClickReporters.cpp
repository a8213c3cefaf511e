/*
 * Builds the click URLs of two reporters and sends them through one shared queue. Each reporter
 * has its own static state, filled by `Init` from the boot configuration and open to change by
 * other code. A `Report` call checks that state, composes the query and hands the URL to
 * `ClickLane`, which starts the next request when the previous one is done. Neither the states nor
 * the queue has a lock, so everything here belongs on the main thread.
 */
#include "keldra/telemetry/ClickReporters.h"

#include "keldra/boot/GameLoaderConfig.h"
#include "keldra/core/Assert.h"
#include "keldra/core/Logger.h"
#include "keldra/platform/engine/Log.h"
#include "keldra/telemetry/VestroLogReporterAOT.h"
#include "keldra/telemetry/detail/BootAccess.h"

#include <deque>
#include <memory>

namespace Keldra::Core
{
namespace
{

// The public static members of the two reporters are references into these objects, so assigning
// `ClickReporter::gid` changes `s_Click.gid` directly.
ClickReporterState s_Vestro;
ClickReporterState s_Click;

/// Copies the configuration fields; false without a boot component or configuration.
bool CopyConfig(ClickReporterState& state)
{
    GameLoaderConfig* config = TelemetryDetail::CurrentBootConfig();
    // Returning before the first assignment leaves the earlier values in place, including ids that
    // other code has set.
    if (config == nullptr)
    {
        return false;
    }
    state.clickReportURL = config->clickReportURL;
    state.gameCode = config->gameCode;
    state.plat = config->plat;
    state.pid = config->GetPID();
    state.gid = config->gid;
    return true;
}

std::int64_t NowMillis(std::int64_t origin)
{
    const std::int64_t ticks = Platform::Service<Platform::IClock>().UtcTicks() - origin;
    const std::int64_t millis = ticks / Platform::k_TicksPerMillisecond;
    // Division truncates toward zero, so a negative remainder needs one less to round down: -1
    // tick gives 0 and becomes -1. Times before the origin thus do not share millisecond 0 with
    // times just after it.
    return (ticks % Platform::k_TicksPerMillisecond < 0) ? millis - 1 : millis;
}

/// "{url}plat=..&pid=..&gid=..&traceId=..&type=..&time=..&sid=..&account=.." (values as they are).
std::string QueryHead(const ClickReporterState& state, std::string_view type, std::int64_t time)
{
    std::string url;
    // Only a size hint to save reallocations; longer values still fit. It includes the phone
    // fields, which the callers append afterwards.
    url.reserve(160 + state.clickReportURL.size() + state.traceId.size() + state.account.size() +
                state.phone_brand.size() + state.phone_model.size());
    url.append(state.clickReportURL);
    // Appended with no separator, so the configured URL must already end in "?" or "&".
    url.append("plat=").append(state.plat);
    url.append("&pid=").append(state.pid);
    url.append("&gid=").append(state.gid);
    url.append("&traceId=").append(state.traceId);
    url.append("&type=").append(type);
    url.append("&time=").append(std::to_string(time));
    url.append("&sid=").append(state.sid);
    url.append("&account=").append(state.account);
    return url;
}

/// Clicks of both reporters go out one at a time, in the order reported, so that the collector
/// receives funnel steps in order. Nothing is dropped while the HTTP facility stays the same.
class ClickLane
{
public:
    void Push(std::string url, std::chrono::seconds timeout)
    {
        std::shared_ptr<Platform::IHttp> http = Platform::Host::Current().Share<Platform::IHttp>();
        // Without an HTTP facility the click is dropped here, not kept for a later one.
        if (!http)
        {
            return;
        }
        // Also true on the first click, when `m_Http` is still empty and locks to null.
        if (m_Http.lock() != http)
        {
            // A new facility (a new run): what waited for the old one is gone with it.
            m_Waiting.clear();
            // If the old request were still held unfinished, `Pump` would wait for it and not
            // start the first click of the new facility.
            m_Current.Release();
            m_Http = http;
        }
        m_Waiting.push_back({std::move(url), timeout});
        Pump();
    }

    std::size_t Waiting() const noexcept { return m_Waiting.size(); }

private:
    // The timeout travels with the URL because each reporter passes its own.
    struct Click
    {
        std::string url;
        std::chrono::seconds timeout;
    };

    // Runs after every push and every completion. Push A and it is sent; push B while A is open
    // and B waits; when A completes, its callback comes back here and sends B. This needs
    // `IsDone()` to be true by the time the callback runs, or B would wait for the next push.
    void Pump()
    {
        // If `Send` completes at once, its callback arrives before `m_Current` is assigned. A
        // nested send would then have its handle overwritten by the outer assignment; returning
        // leaves the next click to the loop.
        if (m_Pumping)
        {
            return; // a completion inside Send: the loop below goes on
        }
        m_Pumping = true;
        while ((!m_Current || m_Current.IsDone()) && !m_Waiting.empty())
        {
            std::shared_ptr<Platform::IHttp> http = m_Http.lock();
            // The facility can disappear between a push and a later completion, and the waiting
            // clicks are then discarded.
            if (!http)
            {
                m_Waiting.clear();
                break;
            }
            Click next = std::move(m_Waiting.front());
            // The click leaves the queue before it is sent and is not put back, so each one gets a
            // single attempt.
            m_Waiting.pop_front();
            // The callback captures `this`, so the lane must outlive its requests; the only
            // instance is static.
            m_Current = http->Send(Platform::HttpRequestSpec::Get(std::move(next.url), next.timeout),
                                   [this](const Platform::HttpResponse& response) {
                                       std::string error;
                                       // The result is ignored, so a failed response moves the
                                       // queue on just like a good one.
                                       VestroLogReporterAOT::RequestHasErrors(&response, error); // no callback
                                       Pump();
                                   });
        }
        m_Pumping = false;
    }

    // Held weakly, so that this static object does not keep the HTTP facility alive after its
    // host.
    std::weak_ptr<Platform::IHttp> m_Http;
    std::deque<Click> m_Waiting;
    Platform::HttpRequest m_Current;
    bool m_Pumping = false;
};

// Shared by both reporters: with a lane each, a click of one could overtake an earlier click of
// the other.
ClickLane s_Lane;

void Send(std::string url, std::chrono::seconds timeout) { s_Lane.Push(std::move(url), timeout); }

constexpr std::string_view k_NoConfigWarning = "AssemblyLoader.Instance or gameLoaderConfig is null";

} // namespace

// VestroClickReporterAOT

bool& VestroClickReporterAOT::enableReport = s_Vestro.enableReport;
std::string& VestroClickReporterAOT::clickReportURL = s_Vestro.clickReportURL;
std::string& VestroClickReporterAOT::gameCode = s_Vestro.gameCode;
std::string& VestroClickReporterAOT::plat = s_Vestro.plat;
std::string& VestroClickReporterAOT::pid = s_Vestro.pid;
std::string& VestroClickReporterAOT::gid = s_Vestro.gid;
std::string& VestroClickReporterAOT::traceId = s_Vestro.traceId;
std::string& VestroClickReporterAOT::sid = s_Vestro.sid;
std::string& VestroClickReporterAOT::account = s_Vestro.account;
std::string& VestroClickReporterAOT::phone_brand = s_Vestro.phone_brand;
std::string& VestroClickReporterAOT::phone_model = s_Vestro.phone_model;

ClickReporterState& VestroClickReporterAOT::State() noexcept { return s_Vestro; }

void VestroClickReporterAOT::Init()
{
    KELDRA_ASSERT_MAIN_THREAD();
    s_Vestro.enableReport = true;
    Platform::ILog& log = Platform::EngineLog();
    // A missing configuration is not the end of `Init`: the trace id and phone fields are still
    // copied. Reporting stays enabled too, and `Report` then logs an error for as long as the URL
    // is empty.
    if (!CopyConfig(s_Vestro))
    {
        log.Warning(std::string("[VestroClickReporterAOT](Init) ") + std::string(k_NoConfigWarning));
    }
    s_Vestro.traceId = VestroLogReporterAOT::traceId;
    s_Vestro.phone_brand = VestroLogReporterAOT::phone_brand;
    s_Vestro.phone_model = VestroLogReporterAOT::phone_model;
    log.Info("[VestroClickReporterAOT](Init) pid-> " + s_Vestro.pid + " gid-> " + s_Vestro.gid + " traceId-> " +
             s_Vestro.traceId + " phone_brand-> " + s_Vestro.phone_brand + " deviceModel-> " + s_Vestro.phone_model);
}

void VestroClickReporterAOT::Report(std::string_view type)
{
    KELDRA_ASSERT_MAIN_THREAD();
    // Tested before the URL, so a disabled reporter stays silent instead of logging an error for
    // each click.
    if (!s_Vestro.enableReport)
    {
        return;
    }
    if (s_Vestro.clickReportURL.empty())
    {
        Platform::EngineLog().Error("[VestroClickReporterAOT](Report) url is null or empty!");
        return;
    }
    std::string url = QueryHead(s_Vestro, type, NowMillis(k_TimeStampStartTime));
    url.append("&phone_brand=").append(s_Vestro.phone_brand);
    url.append("&phone_model=").append(s_Vestro.phone_model);
    Send(std::move(url), k_Timeout);
}

bool VestroClickReporterAOT::RequestHasErrors(const Platform::HttpResponse* request, std::string& error)
{
    return VestroLogReporterAOT::RequestHasErrors(request, error);
}

// ClickReporter

bool& ClickReporter::enableReport = s_Click.enableReport;
std::string& ClickReporter::clickReportURL = s_Click.clickReportURL;
std::string& ClickReporter::gameCode = s_Click.gameCode;
std::string& ClickReporter::plat = s_Click.plat;
std::string& ClickReporter::pid = s_Click.pid;
std::string& ClickReporter::gid = s_Click.gid;
std::string& ClickReporter::traceId = s_Click.traceId;
std::string& ClickReporter::sid = s_Click.sid;
std::string& ClickReporter::account = s_Click.account;
std::string& ClickReporter::phone_brand = s_Click.phone_brand;
std::string& ClickReporter::phone_model = s_Click.phone_model;

ClickReporterState& ClickReporter::State() noexcept { return s_Click; }

void ClickReporter::Init()
{
    KELDRA_ASSERT_MAIN_THREAD();
    s_Click.enableReport = true;
    if (!CopyConfig(s_Click))
    {
        Platform::EngineLog().Warning(std::string("[ClickReporter](Init) ") + std::string(k_NoConfigWarning));
    }
    // Taken from the other click reporter, not from the log reporter, so
    // `VestroClickReporterAOT::Init` should run first. Otherwise these copy whatever `s_Vestro`
    // holds at that time.
    s_Click.traceId = s_Vestro.traceId;
    s_Click.phone_brand = s_Vestro.phone_brand;
    s_Click.phone_model = s_Vestro.phone_model;
}

namespace
{

/// The string and number variants: no phone_brand; `extra` follows the model directly.
void ReportWithoutBrand(std::string_view type, std::optional<std::string_view> extra)
{
    KELDRA_ASSERT_MAIN_THREAD();
    if (!s_Click.enableReport)
    {
        return;
    }
    if (s_Click.clickReportURL.empty())
    {
        AOT::Logger::LogError("[ClickReporter](Report) url is null or empty!");
        return;
    }
    std::string url = QueryHead(s_Click, type, NowMillis(ClickReporter::k_TimeStampStartTime));
    url.append("&phone_model=").append(s_Click.phone_model);
    // Added exactly as given, so the text must bring its own "&". `Report(7, "&lv=3")` puts
    // "&type=7" in the query and ends the URL with "&lv=3" right after the phone model.
    if (extra)
    {
        url.append(*extra);
    }
    Send(std::move(url), ClickReporter::k_Timeout);
}

} // namespace

void ClickReporter::Report(ClickTypeDefine type)
{
    KELDRA_ASSERT_MAIN_THREAD();
    if (!s_Click.enableReport)
    {
        return;
    }
    if (s_Click.clickReportURL.empty())
    {
        AOT::Logger::LogError("[ClickReporter](Report) url is null or empty!");
        return;
    }
    // The enumerator is sent as its number, so renumbering `ClickTypeDefine` changes what the
    // collector receives. The temporary string lives until the end of this statement, long enough
    // for the view that `QueryHead` reads.
    std::string url = QueryHead(s_Click, std::to_string(static_cast<std::int32_t>(type)), NowMillis(k_TimeStampStartTime));
    url.append("&phone_brand=").append(s_Click.phone_brand);
    url.append("&phone_model=").append(s_Click.phone_model);
    Send(std::move(url), k_Timeout);
}

// The overload decides the query's shape: a string or number leaves out `phone_brand`, while a
// `ClickTypeDefine` includes it. Casting an enumerator to an integer at the call therefore changes
// the URL.
void ClickReporter::Report(std::string_view type) { ReportWithoutBrand(type, std::nullopt); }

void ClickReporter::Report(std::int32_t type, std::optional<std::string_view> extraStr)
{
    ReportWithoutBrand(std::to_string(type), extraStr);
}

bool ClickReporter::RequestHasErrors(const Platform::HttpResponse* request, std::string& error)
{
    return VestroLogReporterAOT::RequestHasErrors(request, error);
}

} // namespace Keldra::Core
