// keldra-player: the headless demo player. Boots the signed demo game module from a demo
// directory through the boot component (with telemetry on the boot hooks), lets the game run its
// network, instancing and crowd steps for a number of frames, and prints a report with the main
// thread's cost per frame by stage.
//
// Exit status: 0 when every step that ran succeeded, 1 when something failed, 2 on usage errors.
#include "DemoScenario.h"
#include "FrameAllocations.h"
#include "LoadingViewStep.h"
#include "PlayerReport.h"
#include "common/ToolOptions.h"
#include "common/ToolSupport.h"
#include "keldra/boot/AssemblyLoader.h"
#include "keldra/boot/GameLoaderConfig.h"
#include "keldra/platform/android/simulated/SimulatedPublisherSdk.h"
#include "keldra/platform/engine/Log.h"
#include "keldra/platform/engine/headless/HeadlessFrameLoop.h"
#include "keldra/platform/headless/HeadlessHost.h"
#include "keldra/platform/http/Http.h"
#if KELDRA_HAS_GLES_RENDER
#include "keldra/platform/render/gles/GlesRender.h"
#endif
#include "keldra/platform/scene/Scene.h"
#include "keldra/telemetry/BootTelemetry.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace
{

using namespace Keldra;
using Clock = std::chrono::steady_clock;

// Values of one run, filled by ParseArguments and read by main and RunDemo. An option that is not
// given keeps its initialiser here. An empty path or string means "not given", and main branches
// on that for demo, serverHost, collector, capture and reportJson.
struct PlayerOptions
{
    std::filesystem::path demo;
    std::uint64_t frames = 480;
    std::uint64_t fps = 60;
    std::string transport = "tcp";
    std::string serverHost;
    std::uint16_t serverPort = 0;
    // Zero is an accepted key, so absence needs a state of its own: no value means plain frames.
    std::optional<std::uint32_t> pikeKey;
    std::string collector;
    int units = 300;
    // Without a value the standard field is used. An explicit 0 is a different request, which is
    // why this is not a plain integer.
    std::optional<std::uint64_t> scenery;
    int crowd = 2000;
    int echoRate = 1000;
    std::string appVersion = "1.0.0";
    double timeoutSeconds = 60.0;
    bool verbose = false;
    std::filesystem::path reportJson;
    bool noProgress = false;
    std::string render = "counting";
    std::filesystem::path capture;
    int captureEvery = 1;
    int zoom = 1;
    int width = 1280;
    int height = 720;
};

/// 0: run; otherwise the exit code (help or version printed: 0; usage error: 2).
int ParseArguments(int argc, char** argv, PlayerOptions& options)
{
    using namespace Tools;
    // These three are parsed into plain integers first because their fields in `options` are
    // optionals or a double. They are copied over once parsing has succeeded.
    std::uint32_t pikeKey = 0;
    std::uint32_t timeout = 60;
    std::uint64_t scenery = 0;
    ToolCommandLine command(
        "keldra-player", "[--demo DIR] [options]",
        "Boots the signed demo game module from DIR (config.json, package/StreamingAssets/, persistent/;\n"
        "the build makes one in <build>/demo), runs the game's network, instancing and crowd steps and\n"
        "prints a report with the main thread's cost per frame. Without --demo the build's demo\n"
        "directory is only read: the run's own files (persistent root, scenery, generated\n"
        "configuration) go to a temporary directory that is removed at the end.");
    // Each option gets a callback that stores the value and returns an error text, empty when the
    // value is accepted. The callbacks hold references to `options`, `command` and the locals
    // above, so Parse has to run before this function returns.
    command
        .Value("--demo", "DIR",
               "demo directory, written to by the run (default: ../demo next to this\n"
               "program, read only)",
               [&options](const std::string& value) -> std::string
               {
                   options.demo = value;
                   return value.empty() ? "expected a directory" : "";
               })
        .Value("--frames", "N", "frames the camera flies through the scene (default 480)",
               NumberInto(options.frames, 0, 10'000'000))
        .Value("--fps", "N", "frame rate to hold; 0 runs frames back to back (default 60)",
               NumberInto(options.fps, 0, 1000))
        .Value("--transport", "NAME", "with --server: tcp | kcp | ws | udp (default tcp)",
               [&options](const std::string& value) -> std::string
               {
                   options.transport = value;
                   return value == "tcp" || value == "kcp" || value == "ws" || value == "udp"
                              ? ""
                              : "expected one of tcp, kcp, ws, udp";
               })
        .Value("--server", "HOST:PORT", "game server for the network step (none: the step is skipped)",
               [&options](const std::string& value) -> std::string
               {
                   // The last colon separates the port, so colons further left stay part of the
                   // host. A colon at position 0 means the host is empty and is refused.
                   const auto colon = value.rfind(':');
                   if (colon == std::string::npos || colon == 0)
                   {
                       return "expected HOST:PORT";
                   }
                   std::uint64_t port = 0;
                   if (std::string error = ParseUnsigned(value.substr(colon + 1), 1, 65535, port);
                       !error.empty())
                   {
                       return "port: " + error;
                   }
                   // The range 1..65535 was checked just above, so the narrowing loses nothing.
                   options.serverPort = static_cast<std::uint16_t>(port);
                   // The resolved host goes into serverHost, and its being non-empty is what later
                   // makes main set up a network target.
                   return ResolveHost(value.substr(0, colon), options.serverHost);
               })
        .Value("--pike-key", "K",
               "with --server: the server's Pike mixing constant, decimal or 0x hex\n"
               "(none: plain frames)",
               NumberInto(pikeKey, 0, 0xFFFFFFFFull))
        .Value("--collector", "URL",
               "telemetry collector base URL; the boot configuration is written with\n"
               "its endpoints (config.generated.json in the run's directory) and\n"
               "booted from there",
               [&options](const std::string& value) -> std::string
               {
                   options.collector = value;
                   // Trailing slashes go because WriteGeneratedConfig appends "/click?" and "/log"
                   // itself. A base ending in "host//" becomes "host", which gives "host/click?"
                   // and not "host///click?".
                   while (!options.collector.empty() && options.collector.back() == '/')
                   {
                       options.collector.pop_back();
                   }
                   return value.starts_with("http://") || value.starts_with("https://")
                              ? ""
                              : "expected an http:// or https:// URL";
               })
        .Value("--units", "N", "dynamic units in the scene (default 300)",
               NumberInto(options.units, 0, 100000))
        .Value("--scenery", "N",
               "streamed scenery instances, grass and trees over the field (default:\n"
               "the standard field, 17344)",
               NumberInto(scenery, 0, 2'000'000))
        .Value("--crowd", "N", "animated characters of the crowd; 0: no crowd (default 2000)",
               NumberInto(options.crowd, 0, 100000))
        .Value("--echo-rate", "N",
               "with --server: echo messages per second during the flight; 0: only\n"
               "the first ones (default 1000)",
               NumberInto(options.echoRate, 0, 100000))
        .Value("--app-version", "V", "application version the boot sees (default 1.0.0)",
               [&options](const std::string& value) -> std::string
               {
                   options.appVersion = value;
                   return value.empty() ? "expected a version text" : "";
               })
        .Value("--timeout", "SECONDS", "give up after this long (default 60)", NumberInto(timeout, 1, 3600))
        .Value("--report-json", "FILE",
               "also write the report's figures as JSON to FILE (replaced once\n"
               "complete)",
               [&options](const std::string& value) -> std::string
               {
                   options.reportJson = value;
                   return value.empty() ? "expected a file name" : "";
               })
        .Value("--render", "NAME",
               "render backend: counting (default; counts draws) or gles (draws\n"
               "with OpenGL ES 3.0 on Mesa's software rasterizer)",
               [&options](const std::string& value) -> std::string
               {
                   options.render = value;
                   if (value == "counting")
                   {
                       return "";
                   }
                   if (value != "gles")
                   {
                       return "expected counting or gles";
                   }
                   // Asking for the backend here turns a build or machine without it into a usage
                   // error (exit 2) before anything is created. Making the context can still fail
                   // later, and main checks that separately.
                   return Platform::BackendInfo(Platform::Backend::RenderGles).available()
                              ? ""
                              : "the OpenGL ES backend is not available in this build or on this machine";
               })
        .Value("--capture", "DIR", "with --render gles: write frames as PNG into DIR (created)",
               [&options](const std::string& value) -> std::string
               {
                   options.capture = value;
                   return value.empty() ? "expected a directory" : "";
               })
        .Value("--capture-every", "N", "with --capture: every N-th frame (default 1)",
               NumberInto(options.captureEvery, 1, 1'000'000))
        .Value("--zoom", "N",
               "with --render gles: the frames show the camera's view N times closer\n"
               "(its field of view narrowed; culling and LOD stay the camera's; default 1)",
               NumberInto(options.zoom, 1, 20))
        .Value("--size", "WxH", "with --render gles: frame size in pixels (default 1280x720)",
               [&options](const std::string& value) -> std::string
               {
                   const auto x = value.find('x');
                   std::uint64_t w = 0;
                   std::uint64_t h = 0;
                   // The npos test has to come first: x + 1 would wrap to 0 and the whole text
                   // would be taken as the height. For "1280x720" x is 4, so the parts are "1280"
                   // and "720".
                   if (x == std::string::npos || !ParseUnsigned(value.substr(0, x), 1, 8192, w).empty() ||
                       !ParseUnsigned(value.substr(x + 1), 1, 8192, h).empty())
                   {
                       return "expected WIDTHxHEIGHT, each 1..8192";
                   }
                   // Stored once both numbers are valid, so a bad height does not leave a new
                   // width behind. The limit of 8192 fits an int.
                   options.width = static_cast<int>(w);
                   options.height = static_cast<int>(h);
                   return "";
               })
        .Flag("--verbose", "print every engine log entry, not only warnings and errors", options.verbose)
        .Flag("--no-progress", "no progress line (shown on a terminal only, on stderr)", options.noProgress)
        .AppliesWhen(
            "--transport", [&command] { return command.Given("--server"); }, "applies only with --server")
        .AppliesWhen(
            "--capture", [&options] { return options.render == "gles"; }, "applies only with --render gles")
        .AppliesWhen(
            "--size", [&options] { return options.render == "gles"; }, "applies only with --render gles")
        .AppliesWhen(
            "--zoom", [&options] { return options.render == "gles"; }, "applies only with --render gles")
        .AppliesWhen(
            "--capture-every", [&command] { return command.Given("--capture"); },
            "applies only with --capture")
        .AppliesWhen(
            "--pike-key", [&command] { return command.Given("--server"); }, "applies only with --server")
        .AppliesWhen(
            "--echo-rate", [&command] { return command.Given("--server"); }, "applies only with --server")
        .Section(DisconnectCodesHelp())
        .ExitCodes({{0, "every step that ran succeeded"},
                    {1, "a step failed (the report's last lines name it), or the run's files could not be\n"
                        "      written"},
                    {2, "usage error, or no demo directory"}});
    std::vector<std::string> args(argv + 1, argv + argc);
    // The short forms of earlier versions.
    for (std::string& arg : args)
    {
        if (arg == "-v")
        {
            arg = "--verbose";
        }
    }
    if (const auto exit = command.Parse(args))
    {
        // Parse gives 0 for help or version, but 0 from this function means "run". So 0 is passed
        // on as 1, and main turns that 1 back into exit status 0. Other codes become 2.
        return *exit == 0 ? 1 : 2;
    }
    // Given has to be asked because the local holds 0 both when the option is missing and when 0
    // was typed. The same goes for --scenery below.
    if (command.Given("--pike-key"))
    {
        options.pikeKey = pikeKey;
    }
    if (command.Given("--scenery"))
    {
        options.scenery = scenery;
    }
    // Assigned whether or not --timeout was given, so the 60 that initialises the local is the
    // default that takes effect, not the one in PlayerOptions.
    options.timeoutSeconds = timeout;
    return 0;
}

/// The demo directory next to the program (<build>/bin/keldra-player -> <build>/demo).
std::filesystem::path DefaultDemoDirectory()
{
    std::error_code ec;
    // The link names the running executable, so the result does not depend on the working
    // directory. For /b/bin/keldra-player the two parent steps give /b, and the result is /b/demo.
    // If the link cannot be read, the relative "demo" is returned, which main resolves against the
    // working directory.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path("demo") : self.parent_path().parent_path() / "demo";
}

/// Writes the demo's configuration with the collector's endpoints into `runDirectory`; returns the
/// file or an error.
std::optional<std::filesystem::path> WriteGeneratedConfig(const std::filesystem::path& demo,
                                                          const std::filesystem::path& runDirectory,
                                                          const std::string& collector, std::string& error)
{
    // At most 1 MiB (1 << 20 bytes) is accepted. A read without bytes carries its reason in
    // `error`, which is handed on unchanged.
    const Tools::BoundedRead read = Tools::ReadBoundedFile(demo / "config.json", 1 << 20, "configuration");
    if (!read.bytes)
    {
        error = read.error;
        return std::nullopt;
    }
    // With exceptions turned off, malformed JSON comes back as a discarded value. The object test
    // is needed as well: valid JSON such as an array would make the string-keyed assignments below
    // throw.
    nlohmann::json config = nlohmann::json::parse(read.bytes->begin(), read.bytes->end(), nullptr, false);
    if (config.is_discarded() || !config.is_object())
    {
        error = "cannot read configuration " + (demo / "config.json").string() + ": not a JSON object";
        return std::nullopt;
    }
    // These three keys are replaced or added, and the others in the demo's configuration are kept.
    // The click address ends in "?" so that a query can follow it directly.
    config["clickReportURL"] = collector + "/click?";
    config["logReportURL"] = collector + "/log";
    config["hostNameList"] = nlohmann::json::array({collector}); // the collector serves /sc.txt
    // The result gets its own name, so config.json stays as it was even when the run directory is
    // the demo directory itself.
    const std::filesystem::path out = runDirectory / "config.generated.json";
    if (std::string problem = Tools::WriteFileAtomically(out, config.dump(2) + "\n", false); !problem.empty())
    {
        error = problem;
        return std::nullopt;
    }
    return out;
}

/// A directory of the run's own files, removed with everything in it at the end.
class TemporaryDirectory
{
public:
    TemporaryDirectory() = default;
    ~TemporaryDirectory()
    {
        // An empty path means that Create was not called or did not succeed, so there is nothing
        // to remove. The error_code overload is used because a destructor must not throw; a failed
        // removal is ignored.
        if (!m_Path.empty())
        {
            std::error_code ec;
            std::filesystem::remove_all(m_Path, ec);
        }
    }
    // Two copies would own the same directory, and the first one destroyed would delete it under
    // the other. Declaring these also leaves the class without move operations.
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    /// Creates it under $TMPDIR (or /tmp); the error names the reason.
    std::string Create()
    {
        // TMPDIR set to an empty string is treated like an unset one; otherwise the directory
        // would be created directly under the root.
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/keldra-player.XXXXXX";
        // mkdtemp replaces the six X characters in place, which is why the pattern is a mutable
        // string. After success it holds the name of the new directory.
        if (::mkdtemp(pattern.data()) == nullptr)
        {
            return "cannot create a temporary directory " + pattern + ": " + std::strerror(errno) +
                   " (set TMPDIR to a writable directory, or give --demo)";
        }
        // Set after mkdtemp has succeeded, so the destructor cannot delete a path that this object
        // did not create.
        m_Path = pattern;
        return {};
    }
    const std::filesystem::path& Path() const noexcept { return m_Path; }

private:
    std::filesystem::path m_Path;
};

/// The host's HTTP facility with every request and its outcome counted for the report.
class CountingHttp final : public Platform::IHttp
{
public:
    // The log is held by reference and has to outlive this object and the requests it has sent. In
    // main the report that owns the log is declared before the host, so it is destroyed after it.
    CountingHttp(std::shared_ptr<Platform::IHttp> inner, Player::TelemetryLog& log)
        : m_Inner(std::move(inner)), m_Log(log)
    {
    }

    Platform::HttpRequest Send(Platform::HttpRequestSpec spec, Platform::HttpCompletion onComplete) override
    {
        // Recorded before the request is handed on: `spec` is moved away below, and the completion
        // needs the index. An index stays valid when the log's vector of entries grows, where a
        // pointer to the entry would not.
        const std::size_t index = m_Log.Sent(spec.method == Platform::HttpMethod::Post, spec.url);
        return m_Inner->Send(
            std::move(spec),
            [this, index, onComplete = std::move(onComplete)](const Platform::HttpResponse& response)
            {
                // The outcome is recorded before the caller's own completion runs, so the entry is
                // already up to date if that handler sends another request. The caller may have
                // passed an empty completion, hence the test.
                m_Log.Completed(index, response);
                if (onComplete)
                {
                    onComplete(response);
                }
            });
    }
    void Poll() override { m_Inner->Poll(); }
    // The inner facility's count is passed through. RunDemo polls it after the run to decide
    // whether reports are still on their way.
    std::size_t Pending() const noexcept override { return m_Inner->Pending(); }

private:
    std::shared_ptr<Platform::IHttp> m_Inner;
    Player::TelemetryLog& m_Log;
};

double MsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

/// CPU time of the calling thread, milliseconds.
double ThreadCpuMs()
{
    // This clock advances while the calling thread executes, so sleeping and the work of other
    // threads do not count. One reading means little alone; RunDemo takes the difference of two.
    // Example: 2 s and 500,000,000 ns give 2500 ms.
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Holds the frame rate against an absolute schedule. `next` is the due time of the previous frame
// and is carried from call to call, so small oversleeps do not add up. The zero test also guards
// the division below.
void Pace(Clock::time_point& next, std::uint64_t fps)
{
    if (fps == 0)
    {
        return;
    }
    // Integer division drops the fraction: 60 frames per second give steps of 16,666,666 ns.
    next += std::chrono::nanoseconds(1'000'000'000 / fps);
    const auto now = Clock::now();
    if (next > now)
    {
        std::this_thread::sleep_until(next);
    }
    else
    {
        // Example at 60 fps: the frame was due at 117 ms but it is already 150 ms. The schedule
        // restarts at 150, so the next frame is due near 167 ms. Keeping 117 would let the
        // following frames run without a pause until the lag was gone.
        next = now; // behind: do not try to catch up
    }
}

/// Boots from `config`, then steps frames while the game's steps run and while telemetry is in
/// flight, holding the frame rate.
/// The progress line's text: frames, the network step's echoes and pings, elapsed time.
std::string ProgressText(std::uint64_t frame, const PlayerOptions& options, Clock::time_point started)
{
    const Demo::DemoResults& results = Demo::DemoScenario::Results();
    char text[200];
    std::snprintf(text, sizeof text, "keldra-player: frame %llu/%llu, instancing %s, network %s",
                  static_cast<unsigned long long>(frame), static_cast<unsigned long long>(options.frames),
                  Demo::ToString(results.instancing.state), Demo::ToString(results.network.state));
    // Copied out because the buffer is used again for the elapsed time below.
    std::string line = text;
    if (results.network.connected)
    {
        line += " (" + std::to_string(results.network.messagesReceived) + " echoes, " +
                std::to_string(results.network.pingRttMs.size()) + " pings)";
    }
    std::snprintf(text, sizeof text, ", %.1f s",
                  std::chrono::duration<double>(Clock::now() - started).count());
    return line + text;
}

// Boots the game and steps frames in three stages: until the entry method has run, until the steps
// are done, and until pending HTTP reports have left. Results go into `report`; problems found
// here are set as boot.failure or timedOut rather than returned. The host must already be the
// current one and the demo's settings filled in, because the boot can enter the game inside the
// call that creates the loader.
void RunDemo(Platform::Host& host, const std::shared_ptr<Core::GameLoaderConfig>& config,
             const PlayerOptions& options, Player::Report& report, Player::LoadingViewStep& loadingView)
{
    // Long runs show one line on a terminal (stderr), from half a second on, four times a second.
    Tools::ProgressLine progress(stderr, !options.noProgress);
    const auto started = Clock::now();
    auto nextProgress = started + std::chrono::milliseconds(500);
    auto showProgress = [&](std::uint64_t frame)
    {
        // Active is asked first, so a run without a progress line does not read the clock here.
        // The next time is counted from after the drawing, so a slow terminal does not cause a
        // burst of updates.
        if (progress.Active() && Clock::now() >= nextProgress)
        {
            progress.Show(ProgressText(frame, options, started));
            nextProgress = Clock::now() + std::chrono::milliseconds(250);
        }
    };
    Platform::HeadlessFrameLoop* loop = Platform::HeadlessLoop(host);
    if (loop == nullptr)
    {
        report.boot.failure = "the host has no headless frame loop";
        return;
    }
    // The cast is required because a duration in fractional seconds does not convert implicitly to
    // the clock's integer ticks. This one deadline bounds the boot and the run together and also
    // caps the final wait.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(options.timeoutSeconds));
    auto frame = [loop] { return loop->Time().frameCount; };

    Core::BootTelemetry telemetry; // before the boot component: its hooks send the first clicks
    auto& hooks = Core::AssemblyLoader::Hooks();
    // The three handlers note the frame in which each boot stage was reached. They are added
    // before the loader component is created, since stages passed inside that call would otherwise
    // be missed. They refer to locals of this function, so they are removed again at its end.
    const auto onBootStarted = hooks.BootStarted.Add([&] { report.boot.Step("boot started", frame()); });
    const auto onEntryLoadStarted =
        hooks.EntryLoadStarted.Add([&] { report.boot.Step("entry load started", frame()); });
    const auto onEntryLoaded = hooks.EntryLoaded.Add([&] { report.boot.Step("entry loaded", frame()); });

    auto view = loadingView.ViewTemplate();
    Platform::SceneObject& bootObject = Platform::Scene().CreateObject("AssemblyLoader");
    auto& loader = bootObject.AddComponent<Core::AssemblyLoader>(config, view);

    // Per-stage cost of every frame: the stages add into the current record, the frame's tasks
    // (HTTP completions, telemetry) are timed from the start of the frame to the first callback
    // of the tasks phase, and frames of the flight are kept.
    Demo::DemoResults& results = Demo::DemoScenario::Results();
    // A reference to the shared record that the game's stages add to. Assigning to `cost` in
    // `step` therefore clears that record in place; a local copy would miss what the stages write.
    Demo::FrameCost& cost = Demo::DemoScenario::CurrentFrameCost();
    // Room is reserved up front, at most 1,048,576 records. The capacity is also the limit tested
    // before each push, so the vector does not reallocate during the flight. With 10,000,000
    // frames the records beyond that capacity are not kept.
    results.frameCosts.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(options.frames, 1u << 20)));
    Clock::time_point frameStart = Clock::now();
    // The thread's running allocation count when the frame began, not the number of allocations
    // made in it. Like frameStart it is set by `step` and read by the tasks callback.
    std::uint64_t frameAllocations = 0;
    const auto onTasks =
        loop->AddFrameCallback(Platform::FramePhase::Tasks,
                               [&]
                               {
                                   cost.telemetry += MsBetween(frameStart, Clock::now());
                                   cost.AddAllocations(Demo::FrameStage::Telemetry, frameAllocations);
                               });
    // Runs one measured frame: clears the shared record, takes the start readings, steps the loop
    // and stores the differences. The record is kept when the frame belonged to the flight.
    auto step = [&]
    {
        cost = Demo::FrameCost{};
        // Remembered before the step so that growth of the list afterwards shows that this frame
        // was part of the flight. Boot frames and frames that just wait for the network leave it
        // unchanged.
        const std::size_t flightFrames = results.instancing.frames.size();
        const std::uint64_t allocations = Player::ThreadAllocationCount();
        const double cpu = ThreadCpuMs();
        frameAllocations = allocations;
        // The wall clock is read last before the step and first after it, so that reading the
        // other two counters is not part of the frame's total.
        frameStart = Clock::now();
        loop->Step();
        cost.total = MsBetween(frameStart, Clock::now());
        cost.cpu = ThreadCpuMs() - cpu;
        cost.allocations = static_cast<std::int64_t>(Player::ThreadAllocationCount() - allocations);
        // The second condition stops at the reserved capacity and so avoids a reallocation.
        if (results.instancing.frames.size() > flightFrames &&
            results.frameCosts.size() < results.frameCosts.capacity())
        {
            results.frameCosts.push_back(cost);
        }
    };

    Clock::time_point next = Clock::now();
    // A stored or desktop-packaged module is entered inside the creation call; an Android package
    // read completes some frames later.
    constexpr std::uint64_t k_BootFrameLimit = 120;
    // Three things end the wait: the module is loaded, 120 frames have passed (2 s at 60 fps), or
    // the time is up. If the module was entered during creation, the body does not run at all.
    while (loader.LoadedAssembly() == nullptr && frame() < k_BootFrameLimit && Clock::now() < deadline)
    {
        step();
        Pace(next, options.fps);
        showProgress(frame());
    }
    // Asked again instead of being inferred from how the loop ended, since the module may have
    // been loaded in the very last frame allowed.
    report.boot.entered = loader.LoadedAssembly() != nullptr;
    report.boot.frames = frame();
    if (!report.boot.entered)
    {
        report.boot.failure = "the boot stopped before the entry method";
    }
    else if (!Demo::DemoScenario::Results().started)
    {
        report.boot.failure = "the entry method ran but the demo game did not start";
    }
    if (report.boot.entered)
    {
        loadingView.GameStarted();
    }

    while ((Demo::DemoScenario::Busy() || loadingView.Busy()) && Clock::now() < deadline)
    {
        step();
        // The sleep is skipped while instancing is running, so with fps 0 the flight's frames
        // really follow each other without a gap.
        if (options.fps == 0 && Demo::DemoScenario::Results().instancing.state != Demo::StepState::Running)
        {
            // Only waiting for the network now: no need to spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        Pace(next, options.fps);
        showProgress(frame());
    }
    progress.Clear();
    // Removed before the final wait, whose frames call the loop directly and are not measured. The
    // callback refers to locals of this function, so it must not stay registered after the return.
    loop->RemoveFrameCallback(onTasks);
    // The loop above goes on while the demo is busy and time is left, so a demo still busy here
    // means that the deadline ended it. A loading view that is still busy does not set this flag.
    report.timedOut = Demo::DemoScenario::Busy();

    // Click and log reports still on their way.
    const auto httpDeadline = std::min(deadline, Clock::now() + std::chrono::seconds(5));
    while (Platform::Service<Platform::IHttp>().Pending() > 0 && Clock::now() < httpDeadline)
    {
        // The loop is stepped directly, not through `step`: these frames count in report.frames
        // but add no cost record.
        loop->Step();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    report.frames = frame();
    // The hooks are shared state reached through AssemblyLoader and remain after this function,
    // while the handlers refer to its locals.
    hooks.BootStarted.Remove(onBootStarted);
    hooks.EntryLoadStarted.Remove(onEntryLoadStarted);
    hooks.EntryLoaded.Remove(onEntryLoaded);
}

} // namespace

// Sets up one run in an order that matters: options, run directory, configuration, host, wrapped
// services, current host, log sink, game settings, and then the run itself. Once the host is up, a
// bad configuration does not end the program early but goes into the report, so the report and the
// JSON file are still written.
int main(int argc, char** argv)
{
    PlayerOptions options;
    if (const int parsed = ParseArguments(argc, argv, options); parsed != 0)
    {
        return parsed == 1 ? 0 : 2;
    }
    // Noted before the default is filled in, because afterwards the path no longer shows whether
    // the user gave it.
    const bool ownDemo = !options.demo.empty();
    if (!ownDemo)
    {
        options.demo = DefaultDemoDirectory();
    }
    std::error_code ec;
    options.demo = std::filesystem::absolute(options.demo, ec);
    if (!std::filesystem::is_regular_file(options.demo / "config.json", ec))
    {
        std::fprintf(
            stderr,
            "keldra-player: no demo directory at '%s' (config.json missing; build target keldra_demo)\n",
            options.demo.c_str());
        return 2;
    }
    // The run writes into the demo directory it was given; the build's own one is only read.
    TemporaryDirectory temporary;
    // `temporary` is declared before the host, so it is destroyed after it, and the files are
    // removed when the host no longer exists. With --demo it stays empty and removes nothing.
    if (!ownDemo)
    {
        if (const std::string error = temporary.Create(); !error.empty())
        {
            std::fprintf(stderr, "keldra-player: %s\n", error.c_str());
            return 1;
        }
    }
    const std::filesystem::path runDirectory = ownDemo ? options.demo : temporary.Path();
    const auto started = Clock::now();
    Player::Report report;
    report.fps = options.fps;

    std::filesystem::path configPath = options.demo / "config.json";
    if (!options.collector.empty())
    {
        std::string error;
        const auto generated = WriteGeneratedConfig(options.demo, runDirectory, options.collector, error);
        if (!generated)
        {
            std::fprintf(stderr, "keldra-player: %s\n", error.c_str());
            return 1;
        }
        configPath = *generated;
    }

    Platform::HeadlessHostOptions hostOptions;
    // This limits what the console shows. The report collects its entries through a sink of its
    // own, added below.
    hostOptions.consoleLeast = options.verbose ? Platform::LogType::Log : Platform::LogType::Warning;
    // Count only: a long fly-through keeps no draw records. The GLES device draws every frame.
    hostOptions.backends.push_back(Platform::Backend::RenderCounting);
    if (options.render == "gles")
    {
        hostOptions.screen.width = options.width;
        hostOptions.screen.height = options.height;
        hostOptions.backends.push_back(Platform::Backend::RenderGles);
    }
    // Engine time advances one 60 Hz frame per frame whatever the pacing, so fades, delays and the
    // fly-through are the same in every run.
    hostOptions.fixedDeltaTime = 1.0 / 60.0;
    hostOptions.application.version = options.appVersion;
    // Written files go to the run directory, while the package paths below point into the demo
    // directory. This split is what lets the build's own demo be just read.
    hostOptions.application.persistentDataPath = runDirectory / "persistent";
    hostOptions.application.streamingAssetsPath = options.demo / "package" / "StreamingAssets";
    hostOptions.application.dataPath = options.demo / "package";
    std::filesystem::create_directories(hostOptions.application.persistentDataPath, ec);
    auto host = Platform::CreateHeadlessHost(hostOptions);
#if KELDRA_HAS_GLES_RENDER
    // Null when the host's render service is not the GLES one, as in a counting run. That is an
    // error when gles was asked for; elsewhere the pointer is tested before use.
    const auto gles =
        std::dynamic_pointer_cast<Platform::Render::GlesRender>(host->Share<Platform::Render::IRender>());
    if (options.render == "gles" && !gles)
    {
        std::fprintf(stderr, "keldra-player: no OpenGL ES 3 context could be made\n");
        return 1;
    }
    if (gles && !options.capture.empty())
    {
        gles->SetCapture(options.capture, options.captureEvery);
    }
    if (gles)
    {
        gles->SetViewZoom(static_cast<float>(options.zoom));
    }
#endif
    // Wrapped before the boot starts, since a request sent earlier would be missing from the
    // report. The wrapper shares ownership of the original facility, so replacing the service does
    // not destroy it.
    if (auto http = host->Share<Platform::IHttp>())
    {
        host->Set<Platform::IHttp>(std::make_shared<CountingHttp>(http, report.telemetry));
    }
    // The publisher SDK, simulated: it answers from a thread of its own, as on a device.
    Platform::SimulatedSdkOptions sdkOptions;
    sdkOptions.answerOnThread = true;
    sdkOptions.delay = std::chrono::milliseconds(20);
    // The existing bridge is fetched before the next line replaces it, so the simulated SDK gets
    // the host's original one and not itself.
    sdkOptions.statics = host->Share<Platform::IJavaBridge>();
    host->Set<Platform::IJavaBridge>(std::make_shared<Platform::SimulatedPublisherSdk>(sdkOptions));
    // Makes this host the current one, which Platform::Scene and Platform::Service in RunDemo rely
    // on. It is declared after the host and so is undone before the host is destroyed.
    Platform::ScopedHost scope(*host);
    auto& log = Platform::EngineLog();
    // Messages may arrive from the logging thread; LogCapture has its own lock for that. The sink
    // refers to `report`, so it is removed before main returns.
    const auto sink =
        log.AddSink([&report](const Platform::LogMessage& message) { report.log.Add(message); });

    // The stages of the frame budget count their allocations through the player's counter.
    Demo::DemoScenario::SetAllocationCounter(&Player::ThreadAllocationCount);
    // The game's run settings, read by the demo module once it has started.
    auto& settings = Demo::DemoScenario::Settings();
    // `settings` refers to state shared with the demo module, so these assignments have to be
    // complete before RunDemo boots it.
    settings.frames = options.frames;
    settings.dynamicUnits = options.units;
    settings.sceneryDirectory = (runDirectory / "scenery").string();
    settings.sceneryInstances = options.scenery;
    settings.crowd = options.crowd;
    settings.crowdDirectory = (options.demo / "package" / "StreamingAssets" / "Crowd").string();
    // Without a server the network target is left unset, and the network step is then skipped.
    if (!options.serverHost.empty())
    {
        Demo::NetworkTarget target;
        target.transport = options.transport;
        target.host = options.serverHost;
        target.port = options.serverPort;
        target.pikeKey = options.pikeKey;
        target.echoRate = options.echoRate;
        settings.network = target;
    }

    int exitCode = 1;
    {
        // The enclosing block ends before the sink is removed and the host shut down, so the
        // loading view is destroyed while both are still in place.
        Player::LoadingViewStep loadingView(!options.collector.empty(), options.appVersion);
        const auto loaded = Core::LoadGameLoaderConfig(configPath);
        if (!loaded)
        {
            report.boot.failure = "configuration: " + loaded.error;
        }
        else
        {
            // Set before RunDemo, because the boot hooks send the first clicks while the game is
            // still loading.
            report.telemetry.SetClickUrl(loaded.config->clickReportURL);
            RunDemo(*host, loaded.config, options, report, loadingView);
        }
        // Stopped before the results are copied into the report. This also runs when the
        // configuration could not be loaded, so the report has the same parts in both cases.
        Demo::DemoScenario::Stop();
        report.demo = Demo::DemoScenario::Results();
        report.networkAvailable = Demo::DemoScenario::NetworkAvailable();
        report.collectorExpected = !options.collector.empty();
        report.seconds = std::chrono::duration<double>(Clock::now() - started).count();
        std::vector<std::string> failures;
        // The two calls are separate statements so that both sections are printed. Joined directly
        // with &&, a failed report would suppress the loading view's section.
        const bool reportOk = report.Print(stdout, &failures);
        const bool viewOk = loadingView.Print(stdout);
        exitCode = reportOk && viewOk ? 0 : 1;
#if KELDRA_HAS_GLES_RENDER
        if (gles)
        {
            const Platform::Render::GlesDeviceStats& device = gles->DeviceStats();
            const Platform::Render::RenderStats& stats = gles->Stats();
            // At least 1, so that a run without a drawn frame prints zeros instead of dividing by
            // zero.
            const double frames = static_cast<double>(std::max<std::uint64_t>(stats.frames, 1));
            std::printf("== render device: gles %dx%d, %d program variants compiled (%d failed), %llu frames "
                        "captured%s%s\n"
                        "   per frame: %.1f draw calls, %.1f instances, %.1f state changes\n",
                        gles->Options().width, gles->Options().height, device.programsCompiled,
                        device.programFailures, static_cast<unsigned long long>(device.framesCaptured),
                        options.capture.empty() ? "" : " into ", options.capture.string().c_str(),
                        static_cast<double>(stats.Draws()) / frames,
                        static_cast<double>(stats.instances) / frames,
                        static_cast<double>(stats.stateChanges) / frames);
        }
#endif
        // Can turn a success into a failure but not the reverse. `failures` is not extended here:
        // it holds what report.Print put into it.
        if (!Demo::DemoScenario::PrintSdkReport(stdout, report.demo.sdk))
        {
            exitCode = 1;
        }
        if (!options.reportJson.empty())
        {
            // Failing to write the file makes the exit status 1 even when each step succeeded, so
            // a script does not take a missing or older file for this run's result.
            if (const std::string error = Tools::WriteFileAtomically(
                    options.reportJson, report.Json(failures).dump(2) + "\n", false);
                !error.empty())
            {
                std::fprintf(stderr, "keldra-player: the JSON report was not written: %s\n", error.c_str());
                exitCode = 1;
            }
        }
    }
    // Removed before the shutdown, so what components log while they go down no longer reaches the
    // report, which has been printed by now.
    log.RemoveSink(sink);
    host->Shutdown(); // while current: components may log as they go
    return exitCode;
}
