/*
 * Turns errors and exceptions from the engine log into HTTP POSTs. `Init` fills the static
 * properties and subscribes `OnLogMessage`, which hands each accepted message to `ReportLog`; that
 * counts it per message and stack trace and passes it to `OnlyReportLog`, which builds the body
 * and sends it. A per-thread flag breaks the loop that would arise if sending a report logged an
 * error itself. The counters, properties and subscription are plain statics without a lock, so the
 * entry points that change them assert the main thread.
 */
#include "keldra/telemetry/VestroLogReporterAOT.h"

#include "keldra/boot/GameLoaderConfig.h"
#include "keldra/boot/NativeUtility.h"
#include "keldra/core/Assert.h"
#include "keldra/platform/app/Application.h"
#include "keldra/platform/engine/Log.h"
#include "keldra/telemetry/detail/BootAccess.h"

#include <memory>
#include <unordered_map>

namespace Keldra::Core
{
namespace
{

// Together with `std::equal_to<>`, this lets the map be searched by `string_view` without building
// a temporary string.
struct KeyHash
{
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

using ErrorCounterMap = std::unordered_map<std::string, int, KeyHash, std::equal_to<>>;

ErrorCounterMap s_ErrorCounterMap;
// Held weakly so that the subscription does not keep a replaced log alive; id 0 means not
// subscribed.
std::weak_ptr<Platform::ILog> s_SubscribedLog;
Platform::LogSubscriptionId s_Subscription = 0;

/// Set while this thread runs the report path: anything it logs is not reported again.
thread_local bool t_Reporting = false;

// Scopes nest, as `OnLogMessage` reaches `OnlyReportLog`, which opens its own. Restoring the outer
// value instead of false keeps the flag set until the outermost scope ends.
class ReportingScope
{
public:
    ReportingScope() noexcept : m_Outer(t_Reporting) { t_Reporting = true; }
    ~ReportingScope() { t_Reporting = m_Outer; }
    ReportingScope(const ReportingScope&) = delete;
    ReportingScope& operator=(const ReportingScope&) = delete;

private:
    bool m_Outer;
};

void OnLogMessage(std::string_view condition, std::string_view stackTrace, Platform::LogType type)
{
    if (t_Reporting || (type != Platform::LogType::Error && type != Platform::LogType::Exception))
    {
        return;
    }
    ReportingScope scope;
    VestroLogReporterAOT::ReportLog(condition, stackTrace);
}

} // namespace

bool VestroLogReporterAOT::enableReport = false;
std::string VestroLogReporterAOT::reportURL;
std::string VestroLogReporterAOT::traceId;
std::string VestroLogReporterAOT::phone_brand;
std::string VestroLogReporterAOT::phone_model;
std::string VestroLogReporterAOT::pid;
std::string VestroLogReporterAOT::gid;
std::string VestroLogReporterAOT::account;
std::string VestroLogReporterAOT::sid;
std::string VestroLogReporterAOT::userName;
std::string VestroLogReporterAOT::playerId;
std::string VestroLogReporterAOT::fullVersion;

void VestroLogReporterAOT::Init()
{
    KELDRA_ASSERT_MAIN_THREAD();
    ReportingScope scope;
    enableReport = true;
    Platform::ILog& log = Platform::EngineLog();
    log.Info("[VestroLogReporterAOT](Init) subscribe log message");

    if (GameLoaderConfig* config = TelemetryDetail::CurrentBootConfig())
    {
        reportURL = config->logReportURL;
        pid = config->GetPID();
        gid = config->gid;
    }
    else
    {
        log.Warning("[VestroLogReporterAOT](Init) AssemblyLoader.Instance or gameLoaderConfig is null");
    }
    traceId = NativeUtility::GetImei();
    phone_brand = NativeUtility::GetPhoneBrand();
    phone_model = NativeUtility::GetPhoneMode();

    std::shared_ptr<Platform::ILog> current = Platform::Host::Current().Share<Platform::ILog>();
    // A repeated call on the same log stops here, after the properties were refreshed. A different
    // or expired log falls through to a new subscription.
    if (s_Subscription != 0 && s_SubscribedLog.lock() == current)
    {
        return;
    }
    // Must come before subscribing: it needs the old id and log, which the next two lines
    // overwrite.
    Destroy();
    s_Subscription = current->SubscribeMainThread(&OnLogMessage);
    s_SubscribedLog = current;
}

void VestroLogReporterAOT::Destroy()
{
    KELDRA_ASSERT_MAIN_THREAD();
    // If the log is already gone there is nothing to unsubscribe from, and only the id is
    // forgotten.
    if (auto log = s_SubscribedLog.lock(); log && s_Subscription != 0)
    {
        log->Unsubscribe(s_Subscription);
    }
    s_Subscription = 0;
    s_SubscribedLog.reset();
}

void VestroLogReporterAOT::ReportLog(std::string_view message, std::string_view stackTrace)
{
    KELDRA_ASSERT_MAIN_THREAD();
    // The test runs before insertion, so with 100 keys stored the 101st still gets in. From then
    // on repeats of known keys are dropped too.
    if (message.empty() || s_ErrorCounterMap.size() > k_MaxKeys)
    {
        return;
    }
    // Reused between calls, so its capacity carries over and a repeated message usually needs no
    // allocation.
    thread_local std::string key;
    key.assign(message);
    key.append(stackTrace);

    auto it = s_ErrorCounterMap.find(std::string_view(key));
    if (it == s_ErrorCounterMap.end())
    {
        it = s_ErrorCounterMap.emplace(key, 0).first;
    }
    // A count of 9 passes and becomes 10; the eleventh occurrence stops here. The count rises
    // before sending, so a failed send uses up an attempt as well.
    if (it->second >= k_MaxSendsPerKey)
    {
        return;
    }
    ++it->second;
    OnlyReportLog(message, stackTrace);
}

std::string VestroLogReporterAOT::BuildBody(std::string_view message, std::string_view stackTrace)
{
    const std::string appVersion =
        [] {
            auto* app = Platform::Host::Current().Find<Platform::IApplication>();
            return app != nullptr ? app->Version() : std::string();
        }();
    std::string body;
    // Only a size estimate to limit reallocations; the string still grows if the fields need more.
    body.reserve(160 + traceId.size() + phone_brand.size() + phone_model.size() + account.size() + userName.size() +
                 playerId.size() + fullVersion.size() + message.size() + stackTrace.size());
    body.append("traceId=").append(traceId);
    body.append("&brand=").append(phone_brand);
    body.append("&device=").append(phone_model);
    body.append("&pid=").append(pid);
    body.append("&gid=").append(gid);
    body.append("&account=").append(account);
    body.append("&sid=").append(sid);
    body.append("&userName=").append(userName);
    body.append("&playerId=").append(playerId);
    body.append("&appversion=").append(appVersion);
    body.append("&version=").append(fullVersion);
    body.append("&error=").append(message);
    body.append("&stackTrace=").append(stackTrace);
    return body;
}

void VestroLogReporterAOT::OnlyReportLog(std::string_view message, std::string_view stackTrace,
                                         ReportCallback callback)
{
    KELDRA_ASSERT_MAIN_THREAD();
    // Needed here as well, because direct callers do not come through `OnLogMessage`.
    ReportingScope scope;
    // On this return and the next one, `callback` is not called.
    if (reportURL.empty())
    {
        return;
    }
    auto* http = Platform::Host::Current().Find<Platform::IHttp>();
    if (http == nullptr)
    {
        return;
    }
    auto spec = Platform::HttpRequestSpec::Post(reportURL, BuildBody(message, stackTrace), std::string(k_ContentType),
                                                k_Timeout);
    // The completion handler takes ownership of `callback`, which may therefore outlive this call.
    http->Send(std::move(spec),
               [callback = std::move(callback)](const Platform::HttpResponse& response) {
                   std::string error;
                   RequestHasErrors(&response, error);
                   if (callback)
                   {
                       callback(error);
                   }
               })
        .Detach();
}

void VestroLogReporterAOT::ClearErrorMap()
{
    KELDRA_ASSERT_MAIN_THREAD();
    // Gives every message its full number of sends again and lifts the key cap.
    s_ErrorCounterMap.clear();
}

std::size_t VestroLogReporterAOT::ErrorKeyCount() noexcept { return s_ErrorCounterMap.size(); }

bool VestroLogReporterAOT::RequestHasErrors(const Platform::HttpResponse* request, std::string& error)
{
    // Cleared first, so a false result never leaves old text in `error`.
    error.clear();
    if (request == nullptr || !request->isDone || request->result == Platform::HttpResult::InProgress ||
        request->result == Platform::HttpResult::Success)
    {
        return false;
    }
    error = request->error;
    // For example, "bad data" with handler error "eof" gives "bad data : eof".
    if (request->result == Platform::HttpResult::DataProcessingError && request->hasHandler)
    {
        error += " : ";
        error += request->handlerError;
    }
    return true;
}

} // namespace Keldra::Core
