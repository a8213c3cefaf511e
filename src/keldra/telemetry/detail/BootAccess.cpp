/*
 * Looks up the live loader's configuration and returns a borrowed pointer, which callers must not
 * delete.
 */
#include "keldra/telemetry/detail/BootAccess.h"

#include "keldra/boot/AssemblyLoader.h"

namespace Keldra::Core::TelemetryDetail
{

GameLoaderConfig* CurrentBootConfig() noexcept
{
    AssemblyLoader* loader = AssemblyLoader::Instance();
    return loader != nullptr ? loader->gameLoaderConfig.get() : nullptr;
}

} // namespace Keldra::Core::TelemetryDetail
