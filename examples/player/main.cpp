// keldra-player: the headless demo player. Boots the signed demo game module from a demo
// directory through the boot component (with telemetry on the boot hooks), lets the game run its
// network and instancing steps for a number of frames, and prints a report.
//
// Exit status: 0 when every step that ran succeeded, 1 when something failed, 2 on usage errors.
#include "DemoScenario.h"
#include "LoadingViewStep.h"
#include "PlayerReport.h"
#include "keldra/boot/AssemblyLoader.h"
#include "keldra/boot/GameLoaderConfig.h"
#include "keldra/platform/engine/Log.h"
#include "keldra/platform/engine/headless/HeadlessFrameLoop.h"
#include "keldra/platform/headless/HeadlessHost.h"
#include "keldra/platform/http/Http.h"
#include "keldra/platform/runtime/headless/NativeModuleRuntime.h"
#include "keldra/platform/scene/Scene.h"
#include "keldra/telemetry/BootTelemetry.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace
{

using namespace Keldra;
using Clock = std::chrono::steady_clock;

constexpr std::string_view k_Usage =
    "usage: keldra-player [--demo DIR] [options]\n"
    "\n"
    "Boots the signed demo game module from DIR (config.json, package/StreamingAssets/, persistent/;\n"
    "the build makes one in <build>/demo), runs the game's network and instancing steps and prints a\n"
    "report.\n"
    "\n"
    "  --demo DIR           demo directory (default: ../demo next to this program)\n"
    "  --frames N           frames the camera flies through the scene (default 480)\n"
    "  --fps N              frame rate to hold; 0 runs frames back to back (default 60)\n"
    "  --transport NAME     tcp | kcp | ws | udp (default tcp)\n"
    "  --server HOST:PORT   game server for the network step (none: the step is skipped)\n"
    "  --pike-key K         the server's Pike mixing constant, decimal or 0x hex (none: plain frames)\n"
    "  --collector URL      telemetry collector base URL; the boot configuration is written to\n"
    "                       DIR/config.generated.json with its endpoints and booted from there\n"
    "  --units N            dynamic units in the scene (default 300)\n"
    "  --version V          application version the boot sees (default 1.0.0)\n"
    "  --timeout SECONDS    give up after this long (default 60)\n"
    "  --verbose            print every engine log entry, not only warnings and errors\n"
    "  --help               this text\n"
    "\n"
    "Exit status: 0 success, 1 a step failed, 2 usage error.\n";

struct PlayerOptions
{
    std::filesystem::path demo;
    std::uint64_t frames = 480;
    std::uint64_t fps = 60;
    std::string transport = "tcp";
    std::string serverHost;
    std::uint16_t serverPort = 0;
    std::optional<std::uint32_t> pikeKey;
    std::string collector;
    int units = 300;
    std::string version = "1.0.0";
    double timeoutSeconds = 60.0;
    bool verbose = false;
};

bool ParseUnsigned(std::string_view text, std::uint64_t& out, int base = 10)
{
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (base == 0)
    {
        base = 10;
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        {
            base = 16;
            begin += 2;
        }
    }
    const auto result = std::from_chars(begin, end, out, base);
    return !text.empty() && result.ec == std::errc() && result.ptr == end;
}

/// 0: run; 1: help printed; 2: usage error.
int ParseArguments(int argc, char** argv, PlayerOptions& options)
{
    auto usageError = [](const std::string& message)
    {
        std::fprintf(stderr, "keldra-player: %s\n(see --help)\n", message.c_str());
        return 2;
    };
    for (int i = 1; i < argc; ++i)
    {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h")
        {
            std::fputs(k_Usage.data(), stdout);
            return 1;
        }
        if (arg == "--verbose" || arg == "-v")
        {
            options.verbose = true;
            continue;
        }
        static constexpr std::string_view k_Valued[] = {
            "--demo",     "--frames",    "--fps",   "--transport", "--server",
            "--pike-key", "--collector", "--units", "--version",   "--timeout"};
        if (std::find(std::begin(k_Valued), std::end(k_Valued), arg) == std::end(k_Valued))
        {
            return usageError("unknown option '" + std::string(arg) + "'");
        }
        if (i + 1 >= argc)
        {
            return usageError("missing value for '" + std::string(arg) + "'");
        }
        const std::string value = argv[++i];
        bool ok = true;
        std::uint64_t number = 0;
        if (arg == "--demo")
        {
            options.demo = value;
        }
        else if (arg == "--frames")
        {
            ok = ParseUnsigned(value, options.frames);
        }
        else if (arg == "--fps")
        {
            ok = ParseUnsigned(value, options.fps) && options.fps <= 1000;
        }
        else if (arg == "--transport")
        {
            ok = value == "tcp" || value == "kcp" || value == "ws" || value == "udp";
            options.transport = value;
        }
        else if (arg == "--server")
        {
            const auto colon = value.rfind(':');
            ok = colon != std::string::npos && colon > 0 && ParseUnsigned(value.substr(colon + 1), number) &&
                 number > 0 && number <= 65535;
            options.serverHost = value.substr(0, colon == std::string::npos ? 0 : colon);
            options.serverPort = static_cast<std::uint16_t>(number);
        }
        else if (arg == "--pike-key")
        {
            ok = ParseUnsigned(value, number, 0) && number <= 0xFFFFFFFFull;
            options.pikeKey = static_cast<std::uint32_t>(number);
        }
        else if (arg == "--collector")
        {
            ok = value.starts_with("http://") || value.starts_with("https://");
            options.collector = value;
            while (!options.collector.empty() && options.collector.back() == '/')
            {
                options.collector.pop_back();
            }
        }
        else if (arg == "--units")
        {
            ok = ParseUnsigned(value, number) && number <= 100000;
            options.units = static_cast<int>(number);
        }
        else if (arg == "--version")
        {
            ok = !value.empty();
            options.version = value;
        }
        else if (arg == "--timeout")
        {
            ok = ParseUnsigned(value, number) && number > 0 && number <= 3600;
            options.timeoutSeconds = static_cast<double>(number);
        }
        if (!ok)
        {
            return usageError("bad value '" + value + "' for '" + std::string(arg) + "'");
        }
    }
    return 0;
}

/// The demo directory next to the program (<build>/bin/keldra-player -> <build>/demo).
std::filesystem::path DefaultDemoDirectory()
{
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path("demo") : self.parent_path().parent_path() / "demo";
}

/// Writes the demo's configuration with the collector's endpoints; returns the file or an error.
std::optional<std::filesystem::path> WriteGeneratedConfig(const std::filesystem::path& demo,
                                                          const std::string& collector, std::string& error)
{
    std::ifstream in(demo / "config.json");
    nlohmann::json config = nlohmann::json::parse(in, nullptr, false);
    if (!in || config.is_discarded() || !config.is_object())
    {
        error = "cannot read " + (demo / "config.json").string();
        return std::nullopt;
    }
    config["clickReportURL"] = collector + "/click?";
    config["logReportURL"] = collector + "/log";
    config["hostNameList"] = nlohmann::json::array({collector}); // the collector serves /sc.txt
    const std::filesystem::path out = demo / "config.generated.json";
    const std::filesystem::path temporary = demo / "config.generated.json.tmp";
    {
        std::ofstream file(temporary, std::ios::trunc);
        file << config.dump(2) << '\n';
        if (!file)
        {
            error = "cannot write " + temporary.string();
            return std::nullopt;
        }
    }
    std::error_code ec;
    std::filesystem::rename(temporary, out, ec);
    if (ec)
    {
        error = "cannot write " + out.string() + ": " + ec.message();
        return std::nullopt;
    }
    return out;
}

/// The host's HTTP facility with every request and its outcome counted for the report.
class CountingHttp final : public Platform::IHttp
{
public:
    CountingHttp(std::shared_ptr<Platform::IHttp> inner, Player::TelemetryLog& log)
        : m_Inner(std::move(inner)), m_Log(log)
    {
    }

    Platform::HttpRequest Send(Platform::HttpRequestSpec spec, Platform::HttpCompletion onComplete) override
    {
        const std::size_t index = m_Log.Sent(spec.method == Platform::HttpMethod::Post, spec.url);
        return m_Inner->Send(
            std::move(spec),
            [this, index, onComplete = std::move(onComplete)](const Platform::HttpResponse& response)
            {
                m_Log.Completed(index, response);
                if (onComplete)
                {
                    onComplete(response);
                }
            });
    }
    void Poll() override { m_Inner->Poll(); }
    std::size_t Pending() const noexcept override { return m_Inner->Pending(); }

private:
    std::shared_ptr<Platform::IHttp> m_Inner;
    Player::TelemetryLog& m_Log;
};

void Pace(Clock::time_point& next, std::uint64_t fps)
{
    if (fps == 0)
    {
        return;
    }
    next += std::chrono::nanoseconds(1'000'000'000 / fps);
    const auto now = Clock::now();
    if (next > now)
    {
        std::this_thread::sleep_until(next);
    }
    else
    {
        next = now; // behind: do not try to catch up
    }
}

/// Boots from `config`, then steps frames while the game's steps run and while telemetry is in
/// flight, holding the frame rate.
void RunDemo(Platform::Host& host, const std::shared_ptr<Core::GameLoaderConfig>& config,
             const PlayerOptions& options, Player::Report& report, Player::LoadingViewStep& loadingView)
{
    Platform::HeadlessFrameLoop* loop = Platform::HeadlessLoop(host);
    if (loop == nullptr)
    {
        report.boot.failure = "the host has no headless frame loop";
        return;
    }
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(options.timeoutSeconds));
    auto frame = [loop] { return loop->Time().frameCount; };

    Core::BootTelemetry telemetry; // before the boot component: its hooks send the first clicks
    auto& hooks = Core::AssemblyLoader::Hooks();
    const auto onBootStarted = hooks.BootStarted.Add([&] { report.boot.Step("boot started", frame()); });
    const auto onEntryLoadStarted =
        hooks.EntryLoadStarted.Add([&] { report.boot.Step("entry load started", frame()); });
    const auto onEntryLoaded = hooks.EntryLoaded.Add([&] { report.boot.Step("entry loaded", frame()); });

    auto view = loadingView.ViewTemplate();
    Platform::SceneObject& bootObject = Platform::Scene().CreateObject("AssemblyLoader");
    auto& loader = bootObject.AddComponent<Core::AssemblyLoader>(config, view);

    Clock::time_point next = Clock::now();
    // A stored or desktop-packaged module is entered inside the creation call; an Android package
    // read completes some frames later.
    constexpr std::uint64_t k_BootFrameLimit = 120;
    while (loader.LoadedAssembly() == nullptr && frame() < k_BootFrameLimit && Clock::now() < deadline)
    {
        loop->Step();
        Pace(next, options.fps);
    }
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
        loop->Step();
        if (options.fps == 0 && Demo::DemoScenario::Results().instancing.state != Demo::StepState::Running)
        {
            // Only waiting for the network now: no need to spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        Pace(next, options.fps);
    }
    report.timedOut = Demo::DemoScenario::Busy();

    // Click and log reports still on their way.
    const auto httpDeadline = std::min(deadline, Clock::now() + std::chrono::seconds(5));
    while (Platform::Service<Platform::IHttp>().Pending() > 0 && Clock::now() < httpDeadline)
    {
        loop->Step();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    report.frames = frame();
    hooks.BootStarted.Remove(onBootStarted);
    hooks.EntryLoadStarted.Remove(onEntryLoadStarted);
    hooks.EntryLoaded.Remove(onEntryLoaded);
}

} // namespace

int main(int argc, char** argv)
{
    PlayerOptions options;
    if (const int parsed = ParseArguments(argc, argv, options); parsed != 0)
    {
        return parsed == 1 ? 0 : 2;
    }
    if (options.demo.empty())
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
    const auto started = Clock::now();
    Player::Report report;

    std::filesystem::path configPath = options.demo / "config.json";
    if (!options.collector.empty())
    {
        std::string error;
        const auto generated = WriteGeneratedConfig(options.demo, options.collector, error);
        if (!generated)
        {
            std::fprintf(stderr, "keldra-player: %s\n", error.c_str());
            return 1;
        }
        configPath = *generated;
    }

    Platform::HeadlessHostOptions hostOptions;
    hostOptions.consoleLeast = options.verbose ? Platform::LogType::Log : Platform::LogType::Warning;
    hostOptions.recordDraws = false; // count only: a long fly-through keeps no draw records
    // Engine time advances one 60 Hz frame per frame whatever the pacing, so fades, delays and the
    // fly-through are the same in every run.
    hostOptions.fixedDeltaTime = 1.0 / 60.0;
    hostOptions.application.version = options.version;
    hostOptions.application.persistentDataPath = options.demo / "persistent";
    hostOptions.application.streamingAssetsPath = options.demo / "package" / "StreamingAssets";
    hostOptions.application.dataPath = options.demo / "package";
    std::filesystem::create_directories(hostOptions.application.persistentDataPath, ec);
    auto host = Platform::CreateHeadlessHost(hostOptions);
    if (host->Find<Platform::IModuleRuntime>() == nullptr)
    {
        host->Set<Platform::IModuleRuntime>(Platform::CreateNativeModuleRuntime());
    }
    if (auto http = host->Share<Platform::IHttp>())
    {
        host->Set<Platform::IHttp>(std::make_shared<CountingHttp>(http, report.telemetry));
    }
    Platform::ScopedHost scope(*host);
    auto& log = Platform::EngineLog();
    const auto sink =
        log.AddSink([&report](const Platform::LogMessage& message) { report.log.Add(message); });

    // The game's run settings, read by the demo module once it has started.
    auto& settings = Demo::DemoScenario::Settings();
    settings.frames = options.frames;
    settings.dynamicUnits = options.units;
    settings.sceneryDirectory = (options.demo / "scenery").string();
    if (!options.serverHost.empty())
    {
        Demo::NetworkTarget target;
        target.transport = options.transport;
        target.host = options.serverHost;
        target.port = options.serverPort;
        target.pikeKey = options.pikeKey;
        settings.network = target;
    }

    int exitCode = 1;
    {
        Player::LoadingViewStep loadingView(!options.collector.empty(), options.version);
        const auto loaded = Core::LoadGameLoaderConfig(configPath);
        if (!loaded)
        {
            report.boot.failure = "configuration: " + loaded.error;
        }
        else
        {
            report.telemetry.SetClickUrl(loaded.config->clickReportURL);
            RunDemo(*host, loaded.config, options, report, loadingView);
        }
        Demo::DemoScenario::Stop();
        report.demo = Demo::DemoScenario::Results();
        report.networkAvailable = Demo::DemoScenario::NetworkAvailable();
        report.collectorExpected = !options.collector.empty();
        report.seconds = std::chrono::duration<double>(Clock::now() - started).count();
        const bool reportOk = report.Print(stdout);
        const bool viewOk = loadingView.Print(stdout);
        exitCode = reportOk && viewOk ? 0 : 1;
    }
    log.RemoveSink(sink);
    host->Shutdown(); // while current: components may log as they go
    return exitCode;
}
