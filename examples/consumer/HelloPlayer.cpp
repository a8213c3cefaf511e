// hello-player: boots the consumer's signed game module on the headless host and runs frames until
// the game logs its outcome.
//
//   hello-player <game dir> <host:port>
//
// The game directory holds config.json, package/StreamingAssets/ (the packed module) and
// persistent/. The game server goes to the game through the preference "hello.server".
// Exit status: 0 when the game logged "[HelloGame] done", 1 otherwise, 2 on usage errors.
#include "keldra/boot/AssemblyLoader.h"
#include "keldra/boot/GameLoaderConfig.h"
#include "keldra/platform/engine/Log.h"
#include "keldra/platform/engine/headless/HeadlessFrameLoop.h"
#include "keldra/platform/headless/HeadlessHost.h"
#include "keldra/platform/io/PreferenceStore.h"
#include "keldra/platform/scene/Scene.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <thread>

int main(int argc, char** argv)
{
    using namespace Keldra;
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: hello-player <game dir> <host:port>\n");
        return 2;
    }
    const std::filesystem::path game = argv[1];

    Platform::HeadlessHostOptions options;
    options.consoleLeast = Platform::LogType::Log; // print the game's lines too
    options.application.persistentDataPath = game / "persistent";
    options.application.streamingAssetsPath = game / "package" / "StreamingAssets";
    options.application.dataPath = game / "package";
    auto host = Platform::CreateHeadlessHost(options);
    Platform::ScopedHost scope(*host);

    enum class Outcome
    {
        Running,
        Done,
        Failed
    } outcome = Outcome::Running;
    const auto subscription = Platform::EngineLog().SubscribeMainThread(
        [&outcome](std::string_view text, std::string_view, Platform::LogType type)
        {
            if (text == "[HelloGame] done")
            {
                outcome = Outcome::Done;
            }
            else if (type == Platform::LogType::Error || type == Platform::LogType::Exception)
            {
                outcome = Outcome::Failed; // the boot's or the game's
            }
        });

    Platform::Preferences().SetString("hello.server", argv[2]);
    const auto loaded = Core::LoadGameLoaderConfig(game / "config.json");
    if (!loaded)
    {
        std::fprintf(stderr, "hello-player: %s\n", loaded.error.c_str());
        return 1;
    }
    auto& loader = Platform::Scene()
                       .CreateObject("AssemblyLoader")
                       .AddComponent<Core::AssemblyLoader>(loaded.config, nullptr);
    // The boot loads the module once the loading UI is up; this player has none, so it is ready now.
    loader.RegisterGameLoaderUIHandler([] { Platform::EngineLog().Info("[hello-player] no loading UI"); });

    Platform::HeadlessFrameLoop& loop = *Platform::HeadlessLoop(*host);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (outcome == Outcome::Running && std::chrono::steady_clock::now() < deadline)
    {
        loop.Step();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    loop.Step(); // the session closes in the frame after its outcome
    Platform::EngineLog().Unsubscribe(subscription);
    host->Shutdown();
    if (outcome == Outcome::Running)
    {
        std::fprintf(stderr, "hello-player: the game logged no outcome within 20 s\n");
    }
    return outcome == Outcome::Done ? 0 : 1;
}
