#pragma once
// What the player collects during a run and the report it prints at the end.

#include "DemoScenario.h"
#include "keldra/platform/engine/Log.h"
#include "keldra/platform/http/Http.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace Keldra::Player
{

/// Boot lines and every error entry of the engine log. Fed from the logging thread.
class LogCapture
{
public:
    /// Boot lines and distinct error texts kept (further ones are only counted).
    static constexpr std::size_t k_MaxKept = 16;

    void Add(const Platform::LogMessage& message);

    std::vector<std::string> BootLines() const;
    /// Distinct error, assert and exception entries, "<type>: <text>", with a repeat count.
    std::vector<std::string> Errors() const;
    std::size_t ErrorCount() const;

private:
    mutable std::mutex m_Lock;
    std::vector<std::string> m_Boot;
    struct DistinctError
    {
        std::string text;
        std::size_t count = 0;
    };
    std::vector<DistinctError> m_Errors;
    std::size_t m_ErrorCount = 0;
};

/// Every HTTP request of the run (click and log reports) and how it ended. Main thread only.
class TelemetryLog
{
public:
    struct Entry
    {
        bool post = false;
        bool click = false;
        std::string type; ///< the click code ("type=" of the query), or empty
        bool done = false;
        Platform::HttpResult result = Platform::HttpResult::InProgress;
        long status = 0;
        std::string error;
    };

    void SetClickUrl(std::string url) { m_ClickUrl = std::move(url); }
    std::size_t Sent(bool post, const std::string& url);
    void Completed(std::size_t index, const Platform::HttpResponse& response);
    const std::vector<Entry>& Entries() const noexcept { return m_Entries; }

private:
    std::string m_ClickUrl;
    std::vector<Entry> m_Entries;
};

struct BootReport
{
    struct Step
    {
        std::string name;
        std::uint64_t frame = 0;
    };
    std::vector<Step> steps;
    bool entered = false;
    std::uint64_t frames = 0;
    std::string failure;

    void Step(std::string name, std::uint64_t frame) { steps.push_back({std::move(name), frame}); }
};

struct Report
{
    BootReport boot;
    LogCapture log;
    TelemetryLog telemetry;
    Demo::DemoResults demo;
    bool networkAvailable = false;
    /// A collector was given: the boot's click codes must reach it.
    bool collectorExpected = false;
    bool timedOut = false;
    std::uint64_t frames = 0;
    double seconds = 0.0;
    /// The frame rate held (0: frames back to back); dispatch waits for the next frame.
    std::uint64_t fps = 0;

    /// Prints the report; true when the run succeeded. Failures are listed last, one per line,
    /// and also stored in `failures` when given.
    bool Print(std::FILE* out, std::vector<std::string>* failures = nullptr) const;
    /// The same figures for scripts: one JSON document (see the README for its fields).
    nlohmann::json Json(const std::vector<std::string>& failures) const;
};

/// Round-trip figures of a set of samples: p50 from 2 samples on, p99 from 100 on.
struct RttSummary
{
    std::size_t samples = 0;
    double min = 0.0;
    double p50 = 0.0;
    double p99 = 0.0;
    double max = 0.0;
    static constexpr std::size_t k_P50Samples = 2;
    static constexpr std::size_t k_P99Samples = 100;
};
RttSummary SummariseRtt(std::vector<double> samples);
/// "1 sample: 8.6 ms", "8 samples: min 8.1, p50 8.6, max 9.0 ms", with p99 once there are enough.
std::string FormatRtt(const RttSummary& summary);

} // namespace Keldra::Player
