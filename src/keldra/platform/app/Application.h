#pragma once
/// @file Application.h
/// @brief Facts about the running application and device: version, build kind, platform,
/// language, device model and the asset roots.

#include "keldra/platform/Host.h"
#include "keldra/platform/app/SystemLanguage.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace Keldra::Platform
{

enum class PlatformKind : std::uint8_t
{
    Other,   ///< desktop, headless player: packaged assets are plain files
    Android, ///< packaged assets live inside the package and are read through a request
    Browser, ///< packaged assets are fetched from the server
};

std::string_view ToString(PlatformKind kind) noexcept;

/// The application facts as one record. Defaults are the headless player's.
struct ApplicationInfo
{
    std::string version = "1.0.0";
    bool developerBuild = false;
    PlatformKind platform = PlatformKind::Other;
    SystemLanguage systemLanguage = SystemLanguage::ChineseSimplified;
    std::string deviceModel = "Keldra Headless";
    std::filesystem::path persistentDataPath;  ///< writable, survives updates (downloads land here)
    std::filesystem::path streamingAssetsPath; ///< read-only packaged assets (may be empty: see dataPath)
    std::filesystem::path dataPath;            ///< the installed application's data folder
};

/// The application facility. Filled from the player's configuration at start-up; settable for tests.
///
/// Threads: every call is safe from any thread (reads return copies).
class IApplication
{
public:
    static constexpr Facility k_Facility = Facility::Application;
    virtual ~IApplication() = default;

    virtual ApplicationInfo Info() const = 0;
    virtual void SetInfo(ApplicationInfo info) = 0;

    std::string Version() const { return Info().version; }
    bool IsDeveloperBuild() const { return Info().developerBuild; }
    PlatformKind GetPlatform() const { return Info().platform; }
    SystemLanguage Language() const { return Info().systemLanguage; }
    std::string DeviceModel() const { return Info().deviceModel; }
    std::filesystem::path PersistentDataPath() const { return Info().persistentDataPath; }
    std::filesystem::path StreamingAssetsPath() const { return Info().streamingAssetsPath; }
    std::filesystem::path DataPath() const { return Info().dataPath; }
};

/// The current host's application facts.
inline IApplication& Application()
{
    return Service<IApplication>();
}

} // namespace Keldra::Platform
