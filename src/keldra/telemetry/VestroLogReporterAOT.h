#pragma once
/// @file VestroLogReporterAOT.h
/// @brief Sends every error and exception logged on the main thread to the log-capture endpoint.
///
/// Each report is an HTTP POST of thirteen key=value pairs joined by "&", values unescaped (the
/// receiving service parses them as they stand). One message + stack trace is sent at most
/// `k_MaxSendsPerKey` times; once more than `k_MaxKeys` different ones were seen, nothing more is
/// sent until `ClearErrorMap`.
///
/// Threads: main thread only (log notifications arrive there; errors of other threads are not
/// reported). The reporter never reports itself: whatever its report path logs is ignored.

#include "keldra/platform/http/Http.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace Keldra::Core
{

class VestroLogReporterAOT
{
public:
    static constexpr std::chrono::seconds k_Timeout{10};
    static constexpr std::string_view k_ContentType = "text/html; charset=utf-8";
    /// Sends of one message + stack trace.
    static constexpr int k_MaxSendsPerKey = 10;
    /// Reporting stops once the map holds more keys than this.
    static constexpr std::size_t k_MaxKeys = 100;

    /// Receives the request's error text, or "" on success.
    using ReportCallback = std::function<void(const std::string& error)>;

    /// Switches reporting on, copies the configuration and device facts, and subscribes to the
    /// engine log's main-thread notification (once, however often it is called). Without the
    /// boot component or its configuration, the configuration fields stay as they are and a
    /// warning is logged.
    static void Init();
    /// Stops the notifications; properties and counts stay.
    static void Destroy();

    /// Reports with de-duplication and caps.
    static void ReportLog(std::string_view message, std::string_view stackTrace);
    /// Builds and sends one report, unfiltered. Does nothing when `reportURL` is empty.
    static void OnlyReportLog(std::string_view message, std::string_view stackTrace,
                              ReportCallback callback = {});
    static void ClearErrorMap();
    /// Number of distinct keys counted so far.
    static std::size_t ErrorKeyCount() noexcept;

    /// False for an absent, unfinished, in-progress or successful request; otherwise true with
    /// the request's error text (plus " : " and the handler's error for data-processing errors).
    static bool RequestHasErrors(const Platform::HttpResponse* request, std::string& error);

    /// The report body for `message` and `stackTrace` with the current properties.
    static std::string BuildBody(std::string_view message, std::string_view stackTrace);

    // Properties (main thread).
    static bool enableReport;
    static std::string reportURL;
    static std::string traceId;
    static std::string phone_brand;
    static std::string phone_model;
    static std::string pid;
    static std::string gid;
    static std::string account;
    static std::string sid;
    static std::string userName;
    static std::string playerId;
    static std::string fullVersion;
};

} // namespace Keldra::Core
