#pragma once
// What the player collects during a run and the report it prints at the end.

#include "DemoScenario.h"
#include "keldra/platform/engine/Log.h"
#include "keldra/platform/http/Http.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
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

    /// Prints the report; true when the run succeeded. Failures are listed last, one per line.
    bool Print(std::FILE* out) const;
};

} // namespace Keldra::Player
