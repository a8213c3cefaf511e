// The demo game module: the entry assembly "Keldra.HybridCLRCustom.Runtime" with
// Keldra.Core.GameLoaderEntry.Start. It runs inside the player once the boot has verified and
// loaded it, reaches the boot configuration through the boot component, and starts the demo
// game's steps (network session, instancing scene), which then run on the frame loop.
#include "DemoScenario.h"
#include "keldra/boot/AssemblyLoader.h"
#include "keldra/platform/engine/Log.h"
#include "keldra/platform/runtime/ModuleManifest.h"

#include <string>

namespace
{

void Start()
{
    using Keldra::Core::AssemblyLoader;
    auto& log = Keldra::Platform::EngineLog();
    log.Info("[GameLoaderEntry](Start)Game started");
    AssemblyLoader* loader = AssemblyLoader::Instance();
    if (loader == nullptr || !loader->gameLoaderConfig)
    {
        log.Error("[GameLoaderEntry](Start)No boot configuration");
        return;
    }
    Keldra::Core::GameLoaderConfig& config = *loader->gameLoaderConfig;
    const std::string firstHost = config.hostNameList.empty() ? std::string() : config.hostNameList.front();
    log.Info("[GameLoaderEntry](Start)requestPath:[" + config.requestPath + "], host:[" + firstHost +
             "], pid:[" + config.GetPID() + "], installTimePack:[" + config.GetInstallTimeName() + "]");
    Keldra::Demo::DemoScenario::Start();
}

} // namespace

KELDRA_MODULE_METHODS(GameLoaderEntry, {"Start", &Start})
KELDRA_MODULE_TYPES(KELDRA_MODULE_TYPE_ENTRY("Keldra.Core.GameLoaderEntry", GameLoaderEntry))
KELDRA_MODULE_MANIFEST("Keldra.HybridCLRCustom.Runtime")
