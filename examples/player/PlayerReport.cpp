/*
 * Turns what a player run collected into a text report and a JSON document. During the run
 * LogCapture keeps boot lines and errors under a lock, and TelemetryLog pairs requests with their
 * answers by index. Report::Print then goes through boot, network, instancing, crowd, frame
 * budget, telemetry and errors, gathering failures that decide its return value. Report::Json does
 * not judge again: it takes that failure list as an argument, so Print has to run first. Both
 * outputs draw their figures from the same summary helpers, in which SummariseRtt does the
 * percentiles for round trips, stage times and allocation counts alike.
 */
#include "PlayerReport.h"

#include "common/ToolOptions.h"
#include "common/ToolSupport.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <limits>
#include <numeric>

namespace Keldra::Player
{
namespace
{

// Matches the tag only at the start of the message, so a line that merely mentions one of these
// names further on is not kept as a boot line.
bool IsBootLine(std::string_view text)
{
    // The boot component, the module readers (which copy was read) and the entry method.
    return text.starts_with("[AssemblyLoader]") || text.starts_with("[GameLoaderEntry]") ||
           text.starts_with("[StreamingAssetDataLoader](Load)") || text.starts_with("[FileDataLoader](Load)");
}

// Warnings are left out on purpose of the count: one message of these three types is enough to
// fail the run in Print.
bool IsError(Platform::LogType type)
{
    return type == Platform::LogType::Error || type == Platform::LogType::Assert ||
           type == Platform::LogType::Exception;
}

/// The value of `key` in the query of `url`, or empty.
std::string QueryValue(const std::string& url, std::string_view key)
{
    // The equals sign is part of the search text, so a key that is only the beginning of a longer
    // parameter name does not match.
    const std::string needle = std::string(key) + "=";
    std::size_t at = url.find('?');
    while (at != std::string::npos)
    {
        ++at;
        // Compared only right after '?' or '&', so looking for "type" skips "subtype=5". In
        // "?a=1&type=1000" the first test fails at "a", the second succeeds after '&' and gives
        // "1000". The value is returned as written, without percent-decoding.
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

// All zeros stands for "no values", which is what Summarise returns for an empty list.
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
    // Both bounds start at the opposite extreme, so the first value replaces them. The upper one
    // needs lowest(), because min() of a double is the smallest positive value and would hide
    // negative maxima.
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

// The attribute makes the compiler check the arguments against the format: the format is parameter
// 2 and the values start at parameter 3.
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

// The longest wait for the next frame at the given rate: 60 gives "up to 16.7 ms". The rate must
// not be zero; Print tests that before calling.
std::string FrameText(std::uint64_t fps)
{
    char text[32];
    std::snprintf(text, sizeof text, "up to %.1f ms", 1000.0 / static_cast<double>(fps));
    return text;
}

// Figures that the sample count does not support become JSON null instead of a number, so a reader
// cannot take a percentile of a few samples for a measurement. The "measured" text says where the
// timing starts and ends.
nlohmann::json RttJson(const std::vector<double>& samples, const char* measured)
{
    const RttSummary s = SummariseRtt(samples);
    nlohmann::json out = {{"clock", "steady"}, {"measured", measured}, {"samples", s.samples}};
    out["min"] = s.samples > 0 ? nlohmann::json(s.min) : nlohmann::json();
    out["p50"] = s.samples >= RttSummary::k_P50Samples ? nlohmann::json(s.p50) : nlohmann::json();
    out["p99"] = s.samples >= RttSummary::k_P99Samples ? nlohmann::json(s.p99) : nlohmann::json();
    out["max"] = s.samples > 0 ? nlohmann::json(s.max) : nlohmann::json();
    return out;
}

template <class Get> nlohmann::json FrameStats(const std::vector<Demo::InstancingFrame>& frames, Get get)
{
    const Stats s = Summarise(frames, get);
    return {{"min", s.min}, {"mean", s.mean}, {"max", s.max}};
}

/// The stages of the frame budget, in report order.
struct BudgetStage
{
    const char* name;
    const char* key;
    // Pointer to the member of FrameCost that holds this row's time, which lets one loop print or
    // export the whole table.
    double Demo::FrameCost::*field;
};
// The text report prints the rows in this order. The name is the printed label and the key is the
// JSON field, so changing a key changes the document's format.
constexpr BudgetStage k_BudgetStages[] = {
    {"scenery controllers", "scenery", &Demo::FrameCost::scenery},
    {"culling", "culling", &Demo::FrameCost::culling},
    {"crowd playback", "crowdPlayback", &Demo::FrameCost::playback},
    {"crowd batching", "crowdBatching", &Demo::FrameCost::batching},
    {"network dispatch", "network", &Demo::FrameCost::network},
    {"telemetry, tasks", "telemetry", &Demo::FrameCost::telemetry},
    {"whole frame", "frame", &Demo::FrameCost::total},
    {"main-thread CPU", "cpu", &Demo::FrameCost::cpu},
};

/// Frames of the flight from which a frame counts as steady state (the first second warms up:
/// first draws make packages, the first chunks stream in).
constexpr std::size_t k_SteadyFromFrame = 60;

// Copies one time out of each frame into its own list, because SummariseRtt sorts what it is given
// while the frames have to stay in flight order.
RttSummary StageSummary(const std::vector<Demo::FrameCost>& frames, double Demo::FrameCost::*field)
{
    std::vector<double> values;
    values.reserve(frames.size());
    for (const Demo::FrameCost& f : frames)
    {
        values.push_back(f.*field);
    }
    return SummariseRtt(std::move(values));
}

// The allocation figures of the steady part of a flight. byStage is indexed by Demo::FrameStage,
// the same index that the two name tables below use.
struct AllocationSummary
{
    std::size_t frames = 0;     ///< steady-state frames counted
    std::size_t allocating = 0; ///< of which allocated at all
    /// Of those, frames that streamed a scenery chunk in or out, or followed one that did.
    std::size_t allocatingStreamed = 0;
    std::uint64_t total = 0;
    RttSummary perFrame;
    std::int64_t firstAllocatingFrame = -1; ///< flight frame number, -1: none
    std::array<std::uint64_t, static_cast<std::size_t>(Demo::FrameStage::Count)> byStage{};
};

// Entries must follow the order of Demo::FrameStage in both tables. A new stage needs an entry in
// each: the array grows with Count, and an entry left out would compile as a null pointer that is
// later made into a string.
constexpr std::array<const char*, static_cast<std::size_t>(Demo::FrameStage::Count)> k_StageNames = {
    "scenery", "culling", "crowd playback", "crowd batching", "network", "telemetry"};
constexpr std::array<const char*, static_cast<std::size_t>(Demo::FrameStage::Count)> k_StageKeys = {
    "scenery", "culling", "crowdPlayback", "crowdBatching", "network", "telemetry"};

// Looks at the frames after the warm-up and before the last one. With 62 frames, end is 61 and
// only index 60 is counted; with 61 or fewer the loop does not run and the result keeps frames at
// 0.
AllocationSummary SummariseAllocations(const std::vector<Demo::FrameCost>& frames)
{
    AllocationSummary a;
    std::vector<double> values;
    // The last frame of the flight also checks the controllers' bookkeeping: not steady state.
    const std::size_t end = frames.empty() ? 0 : frames.size() - 1;
    // Starting at index 60 is also what makes the look back at frames[i - 1] below valid.
    for (std::size_t i = std::min(k_SteadyFromFrame, end); i < end; ++i)
    {
        // A negative count is taken as no measurement. Such a frame is left out of the totals
        // altogether instead of being counted as one without allocations, and the cast to unsigned
        // below depends on this test.
        if (frames[i].allocations < 0)
        {
            continue;
        }
        ++a.frames;
        const auto n = static_cast<std::uint64_t>(frames[i].allocations);
        a.total += n;
        for (std::size_t s = 0; s < a.byStage.size(); ++s)
        {
            a.byStage[s] += frames[i].stageAllocations[s];
        }
        if (n > 0)
        {
            ++a.allocating;
            // A chunk streamed in registers its culling group, whose first pass is the next frame's.
            a.allocatingStreamed += frames[i].chunksStreamed > 0 || frames[i - 1].chunksStreamed > 0 ? 1 : 0;
            if (a.firstAllocatingFrame < 0)
            {
                // Indexes start at 0 but reported frame numbers at 1, so index 60 is reported as
                // frame 61.
                a.firstAllocatingFrame = static_cast<std::int64_t>(i) + 1;
            }
        }
        // Frames with zero allocations go in too, so the median describes all counted frames, not
        // just those that allocated.
        values.push_back(static_cast<double>(n));
    }
    a.perFrame = SummariseRtt(std::move(values));
    return a;
}

std::string PerFrameU32(const std::vector<std::uint32_t>& values)
{
    if (values.empty())
    {
        return "none";
    }
    // SummariseRtt works on doubles, which hold each 32-bit value exactly. Its median is one of
    // the samples and never an average of two, so printing without decimals loses nothing.
    std::vector<double> v(values.begin(), values.end());
    const RttSummary s = SummariseRtt(std::move(v));
    char text[96];
    std::snprintf(text, sizeof text, "min %.0f, median %.0f, max %.0f", s.min, s.p50, s.max);
    return text;
}

} // namespace

// Takes the samples by value because it sorts them; callers that no longer need their list move it
// in. The percentiles are filled in for any non-empty input, and it is the caller that compares
// the count with k_P50Samples or k_P99Samples before trusting them.
RttSummary SummariseRtt(std::vector<double> samples)
{
    RttSummary s;
    s.samples = samples.size();
    if (samples.empty())
    {
        return s;
    }
    std::sort(samples.begin(), samples.end());
    // Nearest rank.
    auto rank = [&](double p)
    {
        // ceil(p * n) is a rank counted from 1, hence the index - 1 below. Ten samples give rank 5
        // for p50, which is index 4, and rank 10 for p99, which is index 9. With fewer than 100
        // samples the p99 rank is always the last, so p99 equals the maximum.
        const auto index = static_cast<std::size_t>(std::ceil(p * static_cast<double>(samples.size())));
        return samples[std::min(samples.size() - 1, index == 0 ? 0 : index - 1)];
    };
    s.min = samples.front();
    s.max = samples.back();
    s.p50 = rank(0.50);
    s.p99 = rank(0.99);
    return s;
}

// Prints only the figures the sample count supports: a single value below k_P50Samples, the median
// from there on, and p99 as well once k_P99Samples is reached.
std::string FormatRtt(const RttSummary& s)
{
    char text[160];
    if (s.samples == 0)
    {
        return "no samples";
    }
    if (s.samples < RttSummary::k_P50Samples)
    {
        std::snprintf(text, sizeof text, "1 sample: %.1f ms", s.min);
    }
    else if (s.samples < RttSummary::k_P99Samples)
    {
        std::snprintf(text, sizeof text, "%zu samples: min %.1f, p50 %.1f, max %.1f ms", s.samples, s.min,
                      s.p50, s.max);
    }
    else
    {
        std::snprintf(text, sizeof text, "%zu samples: min %.1f, p50 %.1f, p99 %.1f, max %.1f ms", s.samples,
                      s.min, s.p50, s.p99, s.max);
    }
    return text;
}

void LogCapture::Add(const Platform::LogMessage& message)
{
    // Held for the whole call, since messages can be added while another thread adds or reads. A
    // message may land in both lists: a boot line that is an error is kept twice.
    std::lock_guard lock(m_Lock);
    // Once the list is full, later boot lines are dropped, so the earliest ones are those that
    // survive.
    if (IsBootLine(message.text) && m_Boot.size() < k_MaxKept)
    {
        m_Boot.emplace_back(message.text);
    }
    if (IsError(message.type))
    {
        // Counted before the list is looked at, so the total stays right for repeated errors and
        // for texts that no longer fit.
        ++m_ErrorCount;
        // The type is part of the compared text, so the same words logged as an Error and as an
        // Exception count as two distinct errors. The copy also lets the entry outlive the
        // message.
        std::string text = std::string(Platform::ToString(message.type)) + ": " + std::string(message.text);
        // A linear search is enough, because the list never grows beyond k_MaxKept entries.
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
    // The copy is made while the lock is held, so the caller can walk its list while logging goes
    // on.
    return m_Boot;
}

std::vector<std::string> LogCapture::Errors() const
{
    std::lock_guard lock(m_Lock);
    std::vector<std::string> out;
    for (const DistinctError& e : m_Errors)
    {
        // An error seen three times is shown once, as its text followed by "(x3)".
        out.push_back(e.count == 1 ? e.text : e.text + "  (x" + std::to_string(e.count) + ")");
    }
    return out;
}

std::size_t LogCapture::ErrorCount() const
{
    std::lock_guard lock(m_Lock);
    return m_ErrorCount;
}

// Records a request as it goes out and returns its position, which the caller hands to Completed
// when the answer arrives. An index stays valid when the list grows, whereas a reference to the
// entry would not.
std::size_t TelemetryLog::Sent(bool post, const std::string& url)
{
    Entry entry;
    entry.post = post;
    // A click report is a GET whose address begins with the click URL. The test for an empty URL
    // is needed because every string starts with an empty prefix, which would turn each GET into a
    // click.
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
    // An index that Sent did not hand out is ignored.
    if (index >= m_Entries.size())
    {
        return;
    }
    Entry& entry = m_Entries[index];
    // Set for failed answers as well: done means answered, and the result tells whether it
    // succeeded. Entries without it are reported as pending.
    entry.done = true;
    entry.result = response.result;
    entry.status = response.statusCode;
    entry.error = response.error;
}

bool Report::Print(std::FILE* out, std::vector<std::string>* failuresOut) const
{
    // Filled section by section, so the closing list has the same order as the report.
    std::vector<std::string> failures;

    Line(out, "== keldra-player report");

    // Boot.
    {
        std::string steps;
        static constexpr const char* k_Codes[] = {"1000", "1010", "1020"};
        for (std::size_t i = 0; i < boot.steps.size(); ++i)
        {
            // The codes belong to the first three steps by position; a later step is printed
            // without one. A step reads like "name (1000) @frame 3".
            steps += (i == 0 ? "" : ", ") + boot.steps[i].name +
                     (i < 3 ? std::string(" (") + k_Codes[i] + ")" : "") + " @frame " +
                     std::to_string(boot.steps[i].frame);
        }
        const bool ok = boot.failure.empty();
        const std::vector<std::string> lines = log.BootLines();
        // Whether the signature check ran is read from the captured boot lines, as the boot result
        // used here has no field for it. The finding is printed only if the entry method ran.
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
            // A skipped step is no failure. A step that did not run is one only when boot
            // succeeded; otherwise the boot failure already explains it and would be reported
            // twice.
            if (n.state == Demo::StepState::NotRun && boot.failure.empty())
            {
                failures.push_back("network: the game did not run it");
            }
        }
        else
        {
            const std::string target = n.transport + (n.pike ? " + Pike" : " (plain)") + " to " + n.host +
                                       ":" + std::to_string(n.port);
            // The code is optional and may be present for a connection that was never made, so the
            // text is prepared for both branches below.
            const std::string disconnect =
                n.disconnectCode
                    ? "; disconnect code " + Tools::DescribeDisconnect(n.transport, *n.disconnectCode)
                    : std::string();
            if (!n.connected)
            {
                Line(out, "network     %-8s %s: not connected%s%s%s", Tag(n.state), target.c_str(),
                     n.detail.empty() ? "" : "; ", n.detail.c_str(), disconnect.c_str());
            }
            else
            {
                Line(out, "network     %-8s %s, socket %lld, connected in %.1f ms%s%s%s", Tag(n.state),
                     target.c_str(), static_cast<long long>(n.socketID), n.connectMs,
                     n.detail.empty() ? "" : "; ", n.detail.c_str(), disconnect.c_str());
                Line(out, "            echo     %d sent (%llu B), %d answered (%llu B)", n.messagesSent,
                     static_cast<unsigned long long>(n.bytesSent), n.messagesReceived,
                     static_cast<unsigned long long>(n.bytesReceived));
                if (n.echoRate > 0)
                {
                    Line(out,
                         "            traffic  %d echo messages per second asked for during the flight, %.0f "
                         "reached",
                         n.echoRate, n.echoRateReached);
                }
                Line(out, "            echo RTT %s", FormatRtt(SummariseRtt(n.echoRttMs)).c_str());
                Line(out, "            ping     %d sent (%llu B), %d answered (%llu B); RTT %s", n.pingsSent,
                     static_cast<unsigned long long>(n.pingBytesSent), n.pingsAnswered,
                     static_cast<unsigned long long>(n.pingBytesReceived),
                     FormatRtt(SummariseRtt(n.pingRttMs)).c_str());
                // The strings made in the arguments live until the call has returned, which keeps
                // the c_str() pointers valid. At 60 fps the bracket reads "up to 16.7 ms at 60
                // fps".
                Line(
                    out,
                    "            clock    steady; each RTT ends when the answer is dispatched in the frame's "
                    "Tick, so it includes the wait for the next frame (%s)",
                    fps == 0 ? "frames back to back"
                             : (FrameText(fps) + " at " + std::to_string(fps) + " fps").c_str());
            }
            if (n.state != Demo::StepState::Done)
            {
                failures.push_back("network: " + n.detail +
                                   (n.disconnectCode
                                        ? ": " + Tools::DisconnectMeaning(n.transport, *n.disconnectCode)
                                        : std::string()));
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
            // sceneryDetail has two roles: above it gives the reason when nothing was drawn, and
            // here it describes the streaming.
            if (r.sceneryDrawn)
            {
                Line(out, "            streaming: %s; %d chunks in, %d out, at most %d loaded at once",
                     r.sceneryDetail.c_str(), r.chunksStreamedIn, r.chunksStreamedOut, r.peakLoadedChunks);
            }
        }
        if (!r.frames.empty())
        {
            Line(out, "            per frame        %9s %9s %9s", "min", "avg", "max");
            // Each format must take exactly three doubles, for min, mean and max. It reaches
            // snprintf as a variable, so the check that Line gets from its attribute does not
            // cover it; integer counters are converted to double by the getters.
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
        // These lines are only printed. Whether the section fails depends on its state, tested
        // below.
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

    // Crowd.
    {
        const Demo::CrowdResult& c = demo.crowd;
        if (c.state == Demo::StepState::Skipped || c.state == Demo::StepState::NotRun)
        {
            Line(out, "crowd       %-8s %s", Tag(c.state), c.detail.c_str());
        }
        else
        {
            std::string prototypes;
            for (const std::string& name : c.prototypes)
            {
                prototypes += (prototypes.empty() ? "" : ", ") + name;
            }
            Line(out, "crowd       %-8s %d characters of %zu prototypes (%s), %d clips%s%s", Tag(c.state),
                 c.characters, c.prototypes.size(), prototypes.c_str(), c.clips, c.detail.empty() ? "" : "; ",
                 c.detail.c_str());
            Line(out, "            playing  %d characters with a clip on the last frame; %llu cross-fades",
                 c.clipsPlaying, static_cast<unsigned long long>(c.crossFades));
            Line(out,
                 "            events   %llu footsteps of %llu events fired; %d attachments on bone "
                 "\"RightHand\"; %.0f m walked by root motion",
                 static_cast<unsigned long long>(c.footsteps), static_cast<unsigned long long>(c.events),
                 c.attachments, c.metresWalked);
            Line(out, "            drawn    batches per frame %s; instances per frame %s",
                 PerFrameU32(c.batches).c_str(), PerFrameU32(c.instances).c_str());
        }
        // Unlike network and instancing, a crowd that did not run is printed but adds no failure.
        if (c.state == Demo::StepState::Failed)
        {
            failures.push_back("crowd: " + c.detail);
        }
    }

    // Frame budget: the main thread's work per frame of the flight, by stage.
    if (!demo.frameCosts.empty())
    {
        const std::vector<Demo::FrameCost>& frames = demo.frameCosts;
        Line(out, "budget      main thread per frame, %zu frames of the flight (boot excluded), ms",
             frames.size());
        Line(out, "            %-40s %9s %9s %9s", "", "median", "p99", "max");
        for (const BudgetStage& stage : k_BudgetStages)
        {
            const RttSummary s = StageSummary(frames, stage.field);
            // With too few samples for a p99 the maximum is printed in that column, the more
            // cautious of the two.
            Line(out, "            %-40s %9.3f %9.3f %9.3f", stage.name, s.p50,
                 s.samples >= RttSummary::k_P99Samples ? s.p99 : s.max, s.max);
        }
        const AllocationSummary a = SummariseAllocations(frames);
        // The shortest flight with a counted frame has 62 frames: 60 of warm-up, one counted and
        // the last, which is left out. Hence the + 2 in the message.
        if (a.frames == 0)
        {
            Line(out,
                 "            allocations: no steady-state frames (the flight is shorter than %zu frames)",
                 k_SteadyFromFrame + 2);
        }
        else
        {
            // The range is given in frame numbers from 1: a flight of 300 frames shows 61-299. The
            // number of counted frames can be smaller than the range, since frames without a
            // measurement are skipped.
            Line(
                out,
                "            allocations per frame (main thread, frames %zu-%zu): median %.0f, p99 %.0f, max "
                "%.0f; %zu of %zu frames allocated%s",
                k_SteadyFromFrame + 1, frames.size() - 1, a.perFrame.p50, a.perFrame.p99, a.perFrame.max,
                a.allocating, a.frames,
                a.allocating == 0 ? ""
                                  : (", first at frame " + std::to_string(a.firstAllocatingFrame) + "; " +
                                     std::to_string(a.allocatingStreamed) +
                                     " of them streamed a scenery chunk in or the frame before")
                                        .c_str());
        }
        if (a.total > 0)
        {
            std::string stages;
            std::uint64_t staged = 0;
            for (std::size_t s = 0; s < a.byStage.size(); ++s)
            {
                stages +=
                    (s == 0 ? "" : ", ") + std::string(k_StageNames[s]) + " " + std::to_string(a.byStage[s]);
                staged += a.byStage[s];
            }
            // What the stages do not account for: a total of 50 with 42 staged leaves 8. The min
            // keeps the unsigned subtraction from wrapping to a huge number if the stages add up
            // to more than the total.
            Line(out, "            allocations by stage over those frames: %s; elsewhere in the frame %llu",
                 stages.c_str(), static_cast<unsigned long long>(a.total - std::min(a.total, staged)));
        }
        // The times are judged over the whole flight, warm-up included, while the allocations come
        // from the steady frames only.
        const RttSummary whole = StageSummary(frames, &Demo::FrameCost::total);
        std::string verdict;
        // Both halves must have enough data, or a short flight could pass as "met" without having
        // shown anything.
        if (whole.samples < RttSummary::k_P99Samples || a.frames == 0)
        {
            verdict = "too few frames to judge";
        }
        else
        {
            char text[64];
            // The limits are inclusive, as the printed target says: a median of exactly 2.0 ms
            // still passes.
            if (whole.p50 > 2.0)
            {
                std::snprintf(text, sizeof text, "median %.2f ms", whole.p50);
                verdict += text;
            }
            if (whole.p99 > 4.0)
            {
                std::snprintf(text, sizeof text, "%sp99 %.2f ms", verdict.empty() ? "" : ", ", whole.p99);
                verdict += text;
            }
            if (a.allocating > 0)
            {
                verdict += (verdict.empty() ? "" : ", ") + std::to_string(a.allocating) + " frames allocated";
            }
            // An empty text means that no limit was broken. Otherwise it reads like "not met
            // (median 2.31 ms, 12 frames allocated)". The verdict is information only and does not
            // fail the run.
            verdict = verdict.empty() ? "met" : "not met (" + verdict + ")";
        }
        Line(out, "            target of the whole frame: median <= 2 ms, p99 <= 4 ms, no allocations: %s",
             verdict.c_str());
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
            // Delivered means answered with the result Success; the stored status code is not
            // looked at here.
            const bool ok = e.done && e.result == Platform::HttpResult::Success;
            delivered += ok ? 1 : 0;
            pending += e.done ? 0 : 1;
            if (e.click)
            {
                // A bare code was delivered, the others carry their state, as in "1000
                // 1010(failed) 1020(pending)".
                codes += (codes.empty() ? "" : " ") + e.type + (ok ? "" : e.done ? "(failed)" : "(pending)");
                if (ok)
                {
                    deliveredCodes.push_back(e.type);
                }
            }
        }
        const bool needed = collectorExpected;
        const std::vector<std::string> bootCodes{"1000", "1010", "1020"};
        // The first three delivered clicks must be the boot codes in this order. If 1010 failed,
        // the list would begin 1000, 1020 and the comparison would not hold. The size test comes
        // first because std::equal reads three elements from the second list without knowing its
        // length.
        const bool bootCodesArrived = deliveredCodes.size() >= 3 &&
                                      std::equal(bootCodes.begin(), bootCodes.end(), deliveredCodes.begin());
        // Without a collector nothing is expected to arrive, so the section shows "sent" and
        // cannot fail.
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
    // The total with repeats, while the lines below are the distinct texts. They can therefore be
    // fewer than the number printed.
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
    // Added last, so a step that caused the timeout and reported its own failure is listed before
    // it.
    if (timedOut)
    {
        failures.push_back("timeout: a step was still running when the time ran out");
    }

    // Handed out before the two return paths, so the caller gets the list, possibly empty, for
    // success as well as failure. It replaces what the vector held.
    if (failuresOut != nullptr)
    {
        *failuresOut = failures;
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

// Builds the document from the same data as the text. The overall result comes only from the list
// passed in, so an empty list gives "ok" whatever the sections contain.
nlohmann::json Report::Json(const std::vector<std::string>& failures) const
{
    using nlohmann::json;
    json doc;
    doc["program"] = "keldra-player";
    doc["version"] = std::string(Tools::ToolVersion());
    doc["result"] = failures.empty() ? "ok" : "failed";
    doc["failures"] = failures;
    doc["frames"] = frames;
    doc["seconds"] = seconds;
    doc["fps"] = fps;
    doc["timedOut"] = timedOut;

    {
        json steps = json::array();
        static constexpr const char* k_Codes[] = {"1000", "1010", "1020"};
        for (std::size_t i = 0; i < boot.steps.size(); ++i)
        {
            // Steps after the third get a null code, so the field is present in each entry.
            steps.push_back({{"name", boot.steps[i].name},
                             {"code", i < 3 ? json(k_Codes[i]) : json()},
                             {"frame", boot.steps[i].frame}});
        }
        const std::vector<std::string> lines = log.BootLines();
        const bool skipped =
            std::any_of(lines.begin(), lines.end(),
                        [](const std::string& text) {
                            return text.find("(VerifyAssembly)Signature check skipped") != std::string::npos;
                        });
        // Null marks what is not known or does not apply: no failure text after a good boot, and
        // no signature state when the entry method never ran.
        doc["boot"] = {{"ok", boot.failure.empty()},
                       {"entered", boot.entered},
                       {"failure", boot.failure.empty() ? json() : json(boot.failure)},
                       {"signature", !boot.entered ? json() : json(skipped ? "skipped" : "verified")},
                       {"steps", steps},
                       {"lines", lines}};
    }

    {
        const Demo::NetworkResult& n = demo.network;
        json net = {{"state", Tag(n.state)}, {"available", networkAvailable}, {"detail", n.detail}};
        // State, availability and detail are written in each case; the connection fields exist
        // only if the step ran, so a reader must expect them to be absent.
        if (n.state != Demo::StepState::Skipped && n.state != Demo::StepState::NotRun)
        {
            net["transport"] = n.transport;
            net["host"] = n.host;
            net["port"] = n.port;
            net["pike"] = n.pike;
            net["connected"] = n.connected;
            // Null without a connection, so that a default value is not read as a real socket or a
            // connect time of zero.
            net["socketId"] = n.connected ? json(n.socketID) : json();
            net["connectMs"] = n.connected ? json(n.connectMs) : json();
            net["disconnect"] =
                n.disconnectCode ? json{{"code", *n.disconnectCode},
                                        {"meaning", Tools::DisconnectMeaning(n.transport, *n.disconnectCode)}}
                                 : json();
            // The most that waiting for a frame can add to a round trip, about 16.7 at 60 fps;
            // null when frames run back to back.
            net["frameWaitMs"] = fps == 0 ? json() : json(1000.0 / static_cast<double>(fps));
            // Includes the number of mismatched answers, which the text report does not show.
            net["echo"] = {
                {"sent", n.messagesSent},
                {"rate", n.echoRate},
                {"rateReached", n.echoRateReached},
                {"bytesSent", n.bytesSent},
                {"answered", n.messagesReceived},
                {"bytesReceived", n.bytesReceived},
                {"mismatched", n.answersMismatched},
                {"rttMs", RttJson(n.echoRttMs, "send call to the answer's dispatch in the frame's Tick")}};
            net["ping"] = {
                {"sent", n.pingsSent},
                {"bytesSent", n.pingBytesSent},
                {"answered", n.pingsAnswered},
                {"bytesReceived", n.pingBytesReceived},
                {"rttMs", RttJson(n.pingRttMs, "GetRTT when the answer is dispatched in the frame's Tick")}};
        }
        doc["network"] = net;
    }

    {
        const Demo::InstancingResult& r = demo.instancing;
        using F = Demo::InstancingFrame;
        json inst = {{"state", Tag(r.state)},
                     {"detail", r.detail},
                     {"frames", r.frames.size()},
                     {"dynamicUnits", r.dynamicUnits},
                     {"dynamicTypes", r.dynamicTypes},
                     {"scenery",
                      {{"chunks", r.sceneryChunks},
                       {"grids", r.sceneryGrids},
                       {"units", r.sceneryUnits},
                       {"fileBytes", r.sceneryFileBytes},
                       {"drawn", r.sceneryDrawn},
                       {"chunksStreamedIn", r.chunksStreamedIn},
                       {"chunksStreamedOut", r.chunksStreamedOut},
                       {"peakLoadedChunks", r.peakLoadedChunks}}},
                     {"bookkeeping", r.bookkeeping}};
        // Left out when there are no frames, because Summarise would give zeros that look like
        // measured values.
        if (!r.frames.empty())
        {
            inst["perFrame"] = {
                {"unitsDrawn", FrameStats(r.frames, [](const F& f) { return double(f.visibleUnits); })},
                {"drawCalls", FrameStats(r.frames, [](const F& f) { return double(f.drawCalls); })},
                {"instances", FrameStats(r.frames, [](const F& f) { return double(f.instances); })},
                {"updateMs", FrameStats(r.frames, [](const F& f) { return f.updateMs; })},
                {"drawMs", FrameStats(r.frames, [](const F& f) { return f.drawMs; })},
                {"cullingMs", FrameStats(r.frames, [](const F& f) { return f.cullingMs; })}};
        }
        doc["instancing"] = inst;
    }

    {
        const Demo::CrowdResult& c = demo.crowd;
        // Batches and instances are exported as the full per-frame lists, where the text report
        // gives only min, median and max.
        doc["crowd"] = {{"state", Tag(c.state)},
                        {"detail", c.detail},
                        {"characters", c.characters},
                        {"prototypes", c.prototypes},
                        {"clips", c.clips},
                        {"clipsPlaying", c.clipsPlaying},
                        {"crossFades", c.crossFades},
                        {"footsteps", c.footsteps},
                        {"events", c.events},
                        {"attachments", c.attachments},
                        {"metresWalked", c.metresWalked},
                        {"batchesPerFrame", c.batches},
                        {"instancesPerFrame", c.instances}};
    }
    {
        // Written even for a run without a flight; the stage figures are then all zero, and the
        // frame count of 0 tells them from real ones.
        json budget = {{"frames", demo.frameCosts.size()}};
        json stages = json::object();
        for (const BudgetStage& stage : k_BudgetStages)
        {
            const RttSummary s = StageSummary(demo.frameCosts, stage.field);
            // The p99 is written as computed, whatever the number of frames. Below 100 frames it
            // equals the maximum.
            stages[stage.key] = {{"medianMs", s.p50}, {"p99Ms", s.p99}, {"maxMs", s.max}};
        }
        budget["stages"] = stages;
        const AllocationSummary a = SummariseAllocations(demo.frameCosts);
        // Given as a frame number counted from 1, so 61 for index 60, to agree with the text
        // report.
        budget["allocations"] = {{"steadyFromFrame", k_SteadyFromFrame + 1},
                                 {"frames", a.frames},
                                 {"framesAllocating", a.allocating},
                                 {"framesAllocatingWhileStreaming", a.allocatingStreamed},
                                 {"total", a.total},
                                 {"median", a.perFrame.p50},
                                 {"p99", a.perFrame.p99},
                                 {"max", a.perFrame.max}};
        json byStage = json::object();
        for (std::size_t s = 0; s < a.byStage.size(); ++s)
        {
            byStage[k_StageKeys[s]] = a.byStage[s];
        }
        budget["allocations"]["byStage"] = byStage;
        doc["budget"] = budget;
    }

    {
        json clicks = json::array();
        int logs = 0;
        int delivered = 0;
        int pending = 0;
        for (const TelemetryLog::Entry& e : telemetry.Entries())
        {
            const bool ok = e.done && e.result == Platform::HttpResult::Success;
            delivered += ok ? 1 : 0;
            pending += e.done ? 0 : 1;
            if (e.click)
            {
                // A click that was answered but failed has both delivered and pending false.
                clicks.push_back({{"type", e.type}, {"delivered", ok}, {"pending", !e.done}});
            }
            else
            {
                ++logs;
            }
        }
        doc["telemetry"] = {{"collector", collectorExpected},
                            {"clicks", clicks},
                            {"logReports", logs},
                            {"delivered", delivered},
                            {"pending", pending}};
    }
    // The count includes repeats and errors beyond the kept limit; "distinct" holds the kept texts
    // with their repeat marks.
    doc["errors"] = {{"count", log.ErrorCount()}, {"distinct", log.Errors()}};
    return doc;
}

} // namespace Keldra::Player
