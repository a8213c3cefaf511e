// The headless demo player: builds a host, runs the client core for a number of frames, reports.
#include "keldra/platform/app/Application.h"
#include "keldra/platform/engine/Log.h"
#include "keldra/platform/engine/headless/HeadlessFrameLoop.h"
#include "keldra/platform/headless/HeadlessHost.h"
#include "keldra/platform/scene/Scene.h"

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

namespace
{

using namespace Keldra::Platform;

constexpr std::string_view k_Usage =
    "usage: keldra-player [--frames N] [--data DIR] [--fixed-delta SECONDS]\n"
    "  --frames N             frames to run (default 10)\n"
    "  --data DIR             persistent data root (default: none, nothing is stored)\n"
    "  --fixed-delta SECONDS  duration of every frame (default: measured)\n";

struct PlayerOptions
{
    std::uint64_t frames = 10;
    std::string data;
    double fixedDelta = 0.0;
};

/// Counts the frames it is updated in.
class FrameCounter final : public Component
{
public:
    std::uint64_t updates = 0;

protected:
    void Update() override { ++updates; }
};

bool ParseUnsigned(std::string_view text, std::uint64_t& out)
{
    const auto* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, out);
    return result.ec == std::errc() && result.ptr == end;
}

bool ParseSeconds(const std::string& text, double& out)
{
    try
    {
        std::size_t used = 0;
        out = std::stod(text, &used);
        return used == text.size() && out >= 0.0;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

/// 0: run; 1: help printed; 2: usage error.
int ParseArguments(int argc, char** argv, PlayerOptions& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h")
        {
            std::fputs(k_Usage.data(), stdout);
            return 1;
        }
        if (i + 1 >= argc)
        {
            std::fprintf(stderr, "keldra-player: missing value for '%s'\n%s", argv[i], k_Usage.data());
            return 2;
        }
        const std::string value = argv[++i];
        bool ok = true;
        if (arg == "--frames")
        {
            ok = ParseUnsigned(value, options.frames);
        }
        else if (arg == "--data")
        {
            options.data = value;
        }
        else if (arg == "--fixed-delta")
        {
            ok = ParseSeconds(value, options.fixedDelta);
        }
        else
        {
            std::fprintf(stderr, "keldra-player: unknown option '%s'\n%s", argv[i - 1], k_Usage.data());
            return 2;
        }
        if (!ok)
        {
            std::fprintf(stderr, "keldra-player: bad value '%s' for '%s'\n", value.c_str(), argv[i - 1]);
            return 2;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    PlayerOptions options;
    if (const int parsed = ParseArguments(argc, argv, options); parsed != 0)
    {
        return parsed == 1 ? 0 : 2;
    }

    HeadlessHostOptions hostOptions;
    hostOptions.fixedDeltaTime = options.fixedDelta;
    if (!options.data.empty())
    {
        hostOptions.application.persistentDataPath = std::filesystem::path(options.data);
        std::error_code ec;
        std::filesystem::create_directories(hostOptions.application.persistentDataPath, ec);
        if (ec)
        {
            std::fprintf(stderr, "keldra-player: cannot create '%s': %s\n", options.data.c_str(),
                         ec.message().c_str());
            return 1;
        }
    }

    auto host = CreateHeadlessHost(hostOptions);
    ScopedHost scope(*host);
    EngineLog().Info("keldra-player: host ready");

    auto& counter = Scene().CreateObject("Player").AddComponent<FrameCounter>();
    HeadlessFrameLoop& loop = *HeadlessLoop(*host);
    loop.RunFrames(options.frames);

    std::printf("keldra-player: ran %llu frames (%llu updates, %.3f s)\n",
                static_cast<unsigned long long>(loop.FrameCount()),
                static_cast<unsigned long long>(counter.updates), loop.RealtimeSinceStartup());
    host->Shutdown(); // while current: components may log as they go
    return 0;
}
