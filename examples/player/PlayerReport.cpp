#include "PlayerReport.h"

#include <algorithm>
#include <cstdarg>
#include <limits>
#include <numeric>

namespace Keldra::Player
{
namespace
{

bool IsBootLine(std::string_view text)
{
    // The boot component, the module readers (which copy was read) and the entry method.
    return text.starts_with("[AssemblyLoader]") || text.starts_with("[GameLoaderEntry]") ||
           text.starts_with("[StreamingAssetDataLoader](Load)") || text.starts_with("[FileDataLoader](Load)");
}

bool IsError(Platform::LogType type)
{
    return type == Platform::LogType::Error || type == Platform::LogType::Assert ||
           type == Platform::LogType::Exception;
}

/// The value of `key` in the query of `url`, or empty.
std::string QueryValue(const std::string& url, std::string_view key)
{
    const std::string needle = std::string(key) + "=";
    std::size_t at = url.find('?');
    while (at != std::string::npos)
    {
        ++at;
        if (url.compare(at, needle.size(), needle) == 0)
        {
            const std::size_t end = url.find('&', at);
            return url.substr(at + needle.size(),
                              end == std::string::npos ? std::string::npos : end - at - needle.size());
        }
        at = url.find('&', at);
    }
    return {};
}

struct Stats
{
    double min = 0.0;
    double mean = 0.0;
    double max = 0.0;
};

template <class T, class Get> Stats Summarise(const std::vector<T>& values, Get get)
{
    Stats s;
    if (values.empty())
    {
        return s;
    }
    s.min = std::numeric_limits<double>::max();
    s.max = std::numeric_limits<double>::lowest();
    double sum = 0.0;
    for (const T& v : values)
    {
        const double x = get(v);
        s.min = std::min(s.min, x);
        s.max = std::max(s.max, x);
        sum += x;
    }
    s.mean = sum / static_cast<double>(values.size());
    return s;
}

void Line(std::FILE* out, const char* format, ...) __attribute__((format(printf, 2, 3)));

void Line(std::FILE* out, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(out, format, args);
    va_end(args);
    std::fputc('\n', out);
}

const char* Tag(Demo::StepState state)
{
    return Demo::ToString(state);
}

} // namespace

void LogCapture::Add(const Platform::LogMessage& message)
{
    std::lock_guard lock(m_Lock);
    if (IsBootLine(message.text) && m_Boot.size() < k_MaxKept)
    {
        m_Boot.emplace_back(message.text);
    }
    if (IsError(message.type))
    {
        ++m_ErrorCount;
        std::string text = std::string(Platform::ToString(message.type)) + ": " + std::string(message.text);
        const auto same = std::find_if(m_Errors.begin(), m_Errors.end(),
                                       [&](const DistinctError& e) { return e.text == text; });
        if (same != m_Errors.end())
        {
            ++same->count;
        }
        else if (m_Errors.size() < k_MaxKept)
        {
            m_Errors.push_back({std::move(text), 1});
        }
    }
}

std::vector<std::string> LogCapture::BootLines() const
{
    std::lock_guard lock(m_Lock);
    return m_Boot;
}

std::vector<std::string> LogCapture::Errors() const
{
    std::lock_guard lock(m_Lock);
    std::vector<std::string> out;
    for (const DistinctError& e : m_Errors)
    {
        out.push_back(e.count == 1 ? e.text : e.text + "  (x" + std::to_string(e.count) + ")");
    }
    return out;
}

std::size_t LogCapture::ErrorCount() const
{
    std::lock_guard lock(m_Lock);
    return m_ErrorCount;
}

std::size_t TelemetryLog::Sent(bool post, const std::string& url)
{
    Entry entry;
    entry.post = post;
    entry.click = !post && !m_ClickUrl.empty() && url.starts_with(m_ClickUrl);
    if (entry.click)
    {
        entry.type = QueryValue(url, "type");
    }
    m_Entries.push_back(std::move(entry));
    return m_Entries.size() - 1;
}

void TelemetryLog::Completed(std::size_t index, const Platform::HttpResponse& response)
{
    if (index >= m_Entries.size())
    {
        return;
    }
    Entry& entry = m_Entries[index];
    entry.done = true;
    entry.result = response.result;
    entry.status = response.statusCode;
    entry.error = response.error;
}

bool Report::Print(std::FILE* out) const
{
    std::vector<std::string> failures;

    Line(out, "== keldra-player report");

    // Boot.
    {
        std::string steps;
        static constexpr const char* k_Codes[] = {"1000", "1010", "1020"};
        for (std::size_t i = 0; i < boot.steps.size(); ++i)
        {
            steps += (i == 0 ? "" : ", ") + boot.steps[i].name +
                     (i < 3 ? std::string(" (") + k_Codes[i] + ")" : "") + " @frame " +
                     std::to_string(boot.steps[i].frame);
        }
        const bool ok = boot.failure.empty();
        const std::vector<std::string> lines = log.BootLines();
        const bool checkSkipped =
            std::any_of(lines.begin(), lines.end(),
                        [](const std::string& text) {
                            return text.find("(VerifyAssembly)Signature check skipped") != std::string::npos;
                        });
        Line(out, "boot        %-8s %s%s", ok ? "ok" : "FAILED",
             steps.empty() ? "no boot hook fired" : steps.c_str(),
             !boot.entered  ? ""
             : checkSkipped ? "; signature check skipped; entry method ran"
                            : "; module signature verified; entry method ran");
        for (const std::string& text : lines)
        {
            Line(out, "            | %s", text.c_str());
        }
        if (!ok)
        {
            failures.push_back("boot: " + boot.failure);
        }
    }

    // Network.
    {
        const Demo::NetworkResult& n = demo.network;
        if (n.state == Demo::StepState::Skipped || n.state == Demo::StepState::NotRun)
        {
            Line(out, "network     %-8s %s", Tag(n.state),
                 !networkAvailable ? "not available" : n.detail.c_str());
            if (n.state == Demo::StepState::NotRun && boot.failure.empty())
            {
                failures.push_back("network: the game did not run it");
            }
        }
        else
        {
            Line(out, "network     %-8s %s%s, socket %lld, connected in %.1f ms%s%s", Tag(n.state),
                 n.transport.c_str(), n.pike ? " + Pike" : " (plain)", static_cast<long long>(n.socketID),
                 n.connectMs, n.detail.empty() ? "" : "; ", n.detail.c_str());
            const Stats echo = Summarise(n.echoRttMs, [](double v) { return v; });
            const Stats ping = Summarise(n.pingRttMs, [](double v) { return v; });
            Line(out, "            messages %d sent (%llu B), %d answered (%llu B received)", n.messagesSent,
                 static_cast<unsigned long long>(n.bytesSent), n.messagesReceived,
                 static_cast<unsigned long long>(n.bytesReceived));
            Line(out,
                 "            echo RTT min/avg/max %.1f/%.1f/%.1f ms; application ping RTT (%zu) "
                 "%.1f/%.1f/%.1f ms",
                 echo.min, echo.mean, echo.max, n.pingRttMs.size(), ping.min, ping.mean, ping.max);
            if (n.state != Demo::StepState::Done)
            {
                failures.push_back("network: " + n.detail);
            }
        }
    }

    // Instancing.
    {
        const Demo::InstancingResult& r = demo.instancing;
        Line(out, "instancing  %-8s %zu frames; %d dynamic units of %d types%s%s", Tag(r.state),
             r.frames.size(), r.dynamicUnits, r.dynamicTypes, r.detail.empty() ? "" : "; ", r.detail.c_str());
        if (r.sceneryChunks > 0)
        {
            Line(out, "            scenery %d chunks, %llu grids, %llu units, %.1f KiB of chunk data; %s",
                 r.sceneryChunks, static_cast<unsigned long long>(r.sceneryGrids),
                 static_cast<unsigned long long>(r.sceneryUnits),
                 static_cast<double>(r.sceneryFileBytes) / 1024.0,
                 r.sceneryDrawn ? "drawn" : ("not drawn (" + r.sceneryDetail + ")").c_str());
            if (r.sceneryDrawn)
            {
                Line(out, "            streaming: %s; %d chunks in, %d out, at most %d loaded at once",
                     r.sceneryDetail.c_str(), r.chunksStreamedIn, r.chunksStreamedOut, r.peakLoadedChunks);
            }
        }
        if (!r.frames.empty())
        {
            Line(out, "            per frame        %9s %9s %9s", "min", "avg", "max");
            auto row = [&](const char* name, auto get, const char* format)
            {
                const Stats s = Summarise(r.frames, get);
                char buffer[160];
                std::snprintf(buffer, sizeof buffer, format, s.min, s.mean, s.max);
                Line(out, "            %-16s %s", name, buffer);
            };
            using F = Demo::InstancingFrame;
            if (r.sceneryDrawn)
            {
                row(
                    "visible cells", [](const F& f) { return double(f.visibleCells); }, "%9.0f %9.1f %9.0f");
                row(
                    "scenery drawn", [](const F& f) { return double(f.sceneryInstances); },
                    "%9.0f %9.1f %9.0f");
            }
            row(
                "units drawn", [](const F& f) { return double(f.visibleUnits); }, "%9.0f %9.1f %9.0f");
            row(
                "draw calls", [](const F& f) { return double(f.drawCalls); }, "%9.0f %9.1f %9.0f");
            row(
                "instances", [](const F& f) { return double(f.instances); }, "%9.0f %9.1f %9.0f");
            row(
                "update ms", [](const F& f) { return f.updateMs; }, "%9.3f %9.3f %9.3f");
            row(
                "draw ms", [](const F& f) { return f.drawMs; }, "%9.3f %9.3f %9.3f");
            row(
                "culling ms", [](const F& f) { return f.cullingMs; }, "%9.3f %9.3f %9.3f");
        }
        for (const std::string& problem : r.bookkeeping)
        {
            Line(out, "            bookkeeping: %s", problem.c_str());
        }
        if (r.state == Demo::StepState::Failed ||
            (r.state == Demo::StepState::NotRun && boot.failure.empty()))
        {
            failures.push_back("instancing: " +
                               (r.detail.empty() ? std::string("the game did not run it") : r.detail));
        }
    }

    // Telemetry.
    {
        int clicks = 0;
        int logs = 0;
        int delivered = 0;
        int pending = 0;
        std::string codes;
        std::vector<std::string> deliveredCodes;
        for (const TelemetryLog::Entry& e : telemetry.Entries())
        {
            if (!e.click && !e.post)
            {
                continue; // not telemetry (the loading view's split-version GET)
            }
            (e.click ? clicks : logs) += 1;
            const bool ok = e.done && e.result == Platform::HttpResult::Success;
            delivered += ok ? 1 : 0;
            pending += e.done ? 0 : 1;
            if (e.click)
            {
                codes += (codes.empty() ? "" : " ") + e.type + (ok ? "" : e.done ? "(failed)" : "(pending)");
                if (ok)
                {
                    deliveredCodes.push_back(e.type);
                }
            }
        }
        const bool needed = collectorExpected;
        const std::vector<std::string> bootCodes{"1000", "1010", "1020"};
        const bool bootCodesArrived = deliveredCodes.size() >= 3 &&
                                      std::equal(bootCodes.begin(), bootCodes.end(), deliveredCodes.begin());
        const bool ok = !needed || bootCodesArrived;
        Line(out, "telemetry   %-8s %d click reports [%s], %d log reports; %d delivered, %d still pending%s",
             ok ? (needed ? "ok" : "sent") : "FAILED", clicks, codes.c_str(), logs, delivered, pending,
             needed ? "" : " (no collector given)");
        if (!ok)
        {
            failures.push_back(
                "telemetry: the boot's click codes 1000, 1010, 1020 did not all reach the collector");
        }
    }

    // Errors logged during the run.
    const std::size_t errorCount = log.ErrorCount();
    if (errorCount == 0)
    {
        Line(out, "errors      none logged");
    }
    else
    {
        Line(out, "errors      %zu logged", errorCount);
        for (const std::string& text : log.Errors())
        {
            Line(out, "            | %s", text.c_str());
        }
        failures.push_back("errors: " + std::to_string(errorCount) + " logged during the run");
    }
    if (timedOut)
    {
        failures.push_back("timeout: a step was still running when the time ran out");
    }

    if (failures.empty())
    {
        Line(out, "result      ok, %llu frames in %.1f s", static_cast<unsigned long long>(frames), seconds);
        return true;
    }
    Line(out, "result      FAILED after %llu frames in %.1f s", static_cast<unsigned long long>(frames),
         seconds);
    for (const std::string& failure : failures)
    {
        Line(out, "  failed: %s", failure.c_str());
    }
    return false;
}

} // namespace Keldra::Player
