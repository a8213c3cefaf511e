#pragma once
/// @file BootAccess.h
/// @brief The boot configuration as the reporters read it.

namespace Keldra::Core
{
class GameLoaderConfig;
}

namespace Keldra::Core::TelemetryDetail
{

/// The configuration of the live boot component, or null when there is no component or it has
/// no configuration.
GameLoaderConfig* CurrentBootConfig() noexcept;

} // namespace Keldra::Core::TelemetryDetail
