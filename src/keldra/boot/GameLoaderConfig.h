#pragma once
/// @file GameLoaderConfig.h
/// @brief The boot configuration record, read from a JSON file whose keys are the field names.
///
/// Deployment values (URLs, ids, keys) come only from configuration files; a new record carries
/// the neutral defaults below. Secrets (`appKey`, `payKey`, `wx_secretKey`, the cipher keys) are
/// never logged: loading errors name keys, never values.
///
/// Threads: main thread (the record is read by boot, telemetry and hot-update code).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Keldra::Core
{

class GameLoaderConfig
{
public:
    enum class PADType : std::int32_t
    {
        InstallTime = 0,
        FastFollow = 1,
    };

    struct AssetPackConfig
    {
        std::string name;
        PADType type = PADType::InstallTime;
    };

    /// The editor path of the configuration asset (kept for hot-update code).
    static constexpr std::string_view s_GameLoaderConfigPath =
        "Assets/Keldra/Gameplay/Settings/GameLoaderConfig.asset";
    /// The version of the JSON file format ("formatVersion"; absent means this one).
    static constexpr int k_FormatVersion = 1;

    std::vector<std::string> hostNameList;
    std::string requestPath = "Tessik";
    bool isAAB = false;
    bool enableCDNChecker = false;
    std::string cdnUrlReplaceKey;
    bool isSDK = false;
    bool buildByVeyra = true;
    bool isFullPack = false;
    std::string gameLoaderProcessor;
    std::vector<AssetPackConfig> assetPackConfigList;
    std::vector<std::string> zipRawDataDirectorys;
    std::string gpmAppId;
    std::string gpmUrl;
    bool isGmPack = false;
    std::string minigameSocketUrl;
    std::string clickReportURL;
    std::string logReportURL;
    std::string plat;
    std::string gameCode;
    std::string gid;
    std::string pid;
    std::string pidIOS;
    std::string appKey;
    std::string payKey;
    std::string gids;
    std::string pids;
    std::string appKeys;
    std::string payKeys;
    std::string wx_appid;
    std::string wx_appids;
    std::string wx_secretKey;
    std::int32_t wx_userActionSetId = 0;
    std::string buglyAppID;
    std::string appSplitVertion;
    std::string LastUpdateTime;
    std::string ZipRawData;
    std::vector<std::string> ZipBundlesRecord;

    // Boot settings that replace built-in constants.
    /// Base64 of the raw 32-byte Ed25519 key that signs the entry module.
    std::string moduleSignPublicKey;
    /// Developer builds only: boot a module that has no valid signature.
    bool allowUnsignedModule = false;
    /// Base64 of the 256-byte XOR key of hot-update assembly files.
    std::string assemblyXorKey;
    /// Base64 of the AES key (32 bytes) and vector (16 bytes) offered to hot-update code.
    std::string aesKey;
    std::string aesIV;

    /// The partner id in effect: cached on first use, then kept even if `pid` changes.
    const std::string& GetPID();
    /// The type of the first pack of this name (ordinal); `InstallTime` when none matches.
    PADType GetPADType(std::string_view assetPackName) const;
    /// The name of the first install-time pack; "" when there is none.
    std::string GetInstallTimeName() const;
    bool CanBeInitSdk() const { return isSDK && !buildByVeyra; }

private:
    std::string m_PID;
};

/// A loaded configuration, or why it could not be loaded.
struct GameLoaderConfigLoadResult
{
    std::shared_ptr<GameLoaderConfig> config;
    std::string error; ///< empty on success; names keys and positions, never values

    explicit operator bool() const noexcept { return config != nullptr; }
};

/// Parses the JSON text of a configuration. Unknown keys are ignored; a known key with a value
/// of the wrong type, or an unknown "formatVersion", is an error.
GameLoaderConfigLoadResult ParseGameLoaderConfig(std::string_view json);
/// Reads and parses a configuration file through the current host's file system.
GameLoaderConfigLoadResult LoadGameLoaderConfig(const std::filesystem::path& path);

/// Installs the cipher keys of `config` (XOR key of the assembly files, AES key and vector).
/// Settings left empty leave the ciphers' configured keys as they are. Returns an error text (without
/// key material) when a setting is not Base64 or has the wrong size; nothing is installed then.
std::string ApplyCipherSettings(const GameLoaderConfig& config);

} // namespace Keldra::Core
