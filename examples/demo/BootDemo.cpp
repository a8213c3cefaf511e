// keldra-boot-demo: boots the headless player from a demo directory and shows the boot: the
// hooks firing in order, the first-start check, the module verified and loaded, Start running.
//
//   keldra-boot-demo --demo <dir> [--version <app version>] [--frames <n>] [--android]
//
// <dir> holds config.json, persistent/ and package/StreamingAssets/ (the build makes one in
// <build>/demo). Exit code 0 when the entry method ran, 1 when the boot stopped, 2 on usage.
#include "keldra/boot/AssemblyLoader.h"
#include "keldra/boot/GameLoaderConfig.h"
#include "keldra/platform/engine/Log.h"
#include "keldra/platform/engine/headless/HeadlessFrameLoop.h"
#include "keldra/platform/headless/HeadlessHost.h"
#include "keldra/platform/runtime/headless/NativeModuleRuntime.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

namespace
{

using namespace Keldra;

constexpr const char* k_Usage =
    "usage: keldra-boot-demo --demo <dir> [--version <app version>] [--frames <n>] [--android]\n";

/// The loading view: its view manager registers the loading-UI handler at creation.
class DemoViewManager final : public Platform::Component
{
protected:
    // Instance() is used without a null check, so the loader must exist before this component
    // wakes. That holds because main gives the view to the loader only as a template, not as a
    // built object.
    void Awake() override
    {
        Core::AssemblyLoader::Instance()->RegisterGameLoaderUIHandler(
            [] { Platform::EngineLog().Info("[BootDemo] loading UI ready (AOTInitView)"); });
    }
};

} // namespace

int main(int argc, char** argv)
{
    std::filesystem::path demo;
    std::string version = "1.0.0";
    std::uint64_t frames = 5;
    bool android = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
        {
            std::cout << k_Usage;
            return 0;
        }
        if (arg == "--android")
        {
            android = true;
        }
        else if ((arg == "--demo" || arg == "--version" || arg == "--frames") && i + 1 < argc)
        {
            // Advancing i consumes the value, so the loop does not read it as an option: for
            // "--frames 20" at i = 1 the value is argv[2] and parsing goes on at 3. An option
            // given last, without its value, fails the bound check and ends in the error branch.
            const std::string value = argv[++i];
            if (arg == "--demo")
            {
                demo = value;
            }
            else if (arg == "--version")
            {
                version = value;
            }
            else
            {
                // Text that does not start with a number yields 0, and then no frame is stepped.
                frames = std::strtoull(value.c_str(), nullptr, 10);
            }
        }
        else
        {
            std::cerr << "keldra-boot-demo: unexpected argument " << arg << "\n" << k_Usage;
            return 2;
        }
    }
    // Checked after the loop so that the options may come in any order.
    if (demo.empty())
    {
        std::cerr << k_Usage;
        return 2;
    }
    // Made absolute so that the paths derived below do not depend on the working directory later
    // on.
    demo = std::filesystem::absolute(demo);

    Platform::HeadlessHostOptions options;
    options.consoleLeast = Platform::LogType::Log;
    options.application.version = version;
    options.application.platform = android ? Platform::PlatformKind::Android : Platform::PlatformKind::Other;
    options.application.persistentDataPath = demo / "persistent";
    options.application.streamingAssetsPath = demo / "package" / "StreamingAssets";
    options.application.dataPath = demo / "package";
    // Creates the directory when the demo does not have it yet, and changes nothing when it does.
    std::filesystem::create_directories(options.application.persistentDataPath);
    auto host = Platform::CreateHeadlessHost(options);
    // Fills the slot only when the host came without a module runtime, so one that is already
    // installed is kept.
    if (host->Find<Platform::IModuleRuntime>() == nullptr)
    {
        host->Set<Platform::IModuleRuntime>(Platform::CreateNativeModuleRuntime());
    }
    // Declared after host and so destroyed before it. EngineLog and Scene below are called only
    // once this host is current.
    Platform::ScopedHost scope(*host);
    auto& log = Platform::EngineLog();

    const auto loaded = Core::LoadGameLoaderConfig(demo / "config.json");
    if (!loaded)
    {
        log.Error("[BootDemo] " + loaded.error);
        return 1;
    }

    // The hooks are added before the loader component is created, so that even the earliest boot
    // stage finds them in place.
    auto& hooks = Core::AssemblyLoader::Hooks();
    hooks.BootStarted.Add([&] { log.Info("[BootDemo] hook: boot started (1000)"); });
    hooks.EntryLoadStarted.Add([&] { log.Info("[BootDemo] hook: entry load started (1010)"); });
    hooks.EntryLoaded.Add([&] { log.Info("[BootDemo] hook: entry loaded (1020)"); });

    auto view = std::make_shared<Platform::SceneTemplate>();
    view->name = "AOTInitView";
    // Only stores the recipe. When the template is built, it adds a Canvas under the given root,
    // and the component on it registers the loading-UI handler as it wakes.
    view->build = [](Platform::SceneObject& root)
    { root.Scene().CreateObject("Canvas", &root).AddComponent<DemoViewManager>(); };

    Platform::SceneObject& bootObject = Platform::Scene().CreateObject("AssemblyLoader");
    auto& loader = bootObject.AddComponent<Core::AssemblyLoader>(loaded.config, view);
    if (auto* loop = Platform::HeadlessLoop(*host))
    {
        // Stops at the first of two limits. With the default of 5, a module loaded during the
        // third Step ends the loop before a fourth; otherwise the boot gets five frames and is
        // then reported as stopped.
        for (std::uint64_t i = 0; i < frames && loader.LoadedAssembly() == nullptr; ++i)
        {
            loop->Step();
        }
    }
    // A non-null assembly is the one sign of success, and both the closing message and the exit
    // code follow from it.
    const bool started = loader.LoadedAssembly() != nullptr;
    log.Info(started ? "[BootDemo] boot complete: entry method ran"
                     : "[BootDemo] boot stopped before the entry method");
    return started ? 0 : 1;
}
