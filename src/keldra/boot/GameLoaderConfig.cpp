/*
 * Turns JSON text into a configuration record and passes its cipher settings on to the XOR and AES
 * classes. Loading reads the file and hands the text to the parser, which checks the format
 * version and then fills a fresh record through typed `Read` overloads. A bad field raises an
 * internal exception that is turned into an error text before it reaches the caller. Cipher keys
 * stay Base64 text in the record until `ApplyCipherSettings` decodes them, so a malformed key is
 * reported there and not while parsing.
 */
#include "keldra/boot/GameLoaderConfig.h"

#include "keldra/boot/Base64.h"
#include "keldra/boot/TessikAESEncrypt.h"
#include "keldra/boot/TessikXOREncrypt.h"
#include "keldra/platform/io/FileSystem.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace Keldra::Core
{

const std::string& GameLoaderConfig::GetPID()
{
    // An empty `pid` is not latched: the copy is tried again on each call until `pid` has a value.
    // The returned reference is to the cached member and lives as long as the record.
    if (m_PID.empty())
    {
        m_PID = pid;
    }
    return m_PID;
}

GameLoaderConfig::PADType GameLoaderConfig::GetPADType(std::string_view assetPackName) const
{
    const auto it = std::find_if(assetPackConfigList.begin(), assetPackConfigList.end(),
                                 [&](const AssetPackConfig& pack) { return pack.name == assetPackName; });
    return it == assetPackConfigList.end() ? PADType::InstallTime : it->type;
}

std::string GameLoaderConfig::GetInstallTimeName() const
{
    // A pack whose entry gave no "type" also matches, because `InstallTime` is the default of the
    // field.
    const auto it =
        std::find_if(assetPackConfigList.begin(), assetPackConfigList.end(),
                     [](const AssetPackConfig& pack) { return pack.type == PADType::InstallTime; });
    return it == assetPackConfigList.end() ? std::string() : it->name;
}

namespace
{

using Json = nlohmann::json;

// Carries a message meant for the user from the field readers and the key decoder to
// `ParseGameLoaderConfig` or `ApplyCipherSettings`, which catch it and return its text. The
// message names the key and the expected form, not the value.
class FieldError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(std::string_view key, std::string_view expected)
{
    throw FieldError("\"" + std::string(key) + "\" must be " + std::string(expected));
}

// The overloads share one rule: an absent or null key leaves `out` at its default, and a value of
// another type throws. The type is tested before `get`, so that the error is a `FieldError` naming
// the key and not an exception of the JSON library, which the callers do not catch.
void Read(const Json& object, std::string_view key, std::string& out)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
    {
        return;
    }
    if (!it->is_string())
    {
        Fail(key, "a string");
    }
    out = it->get<std::string>();
}

void Read(const Json& object, std::string_view key, bool& out)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
    {
        return;
    }
    if (!it->is_boolean())
    {
        Fail(key, "true or false");
    }
    out = it->get<bool>();
}

void Read(const Json& object, std::string_view key, std::int32_t& out)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
    {
        return;
    }
    // A number written with a fraction, such as 1.0, is a float to the parser and fails here.
    if (!it->is_number_integer())
    {
        Fail(key, "an integer");
    }
    // Read as 64 bits first so that the range can be tested before narrowing: 3000000000 is an
    // integer but exceeds 2147483647, so it is refused instead of wrapping to a negative number.
    const auto value = it->get<std::int64_t>();
    if (value < INT32_MIN || value > INT32_MAX)
    {
        Fail(key, "a 32-bit integer");
    }
    out = static_cast<std::int32_t>(value);
}

void Read(const Json& object, std::string_view key, std::vector<std::string>& out)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
    {
        return;
    }
    // An empty array passes, since `all_of` holds for no elements, and replaces the default with
    // an empty list.
    if (!it->is_array() || !std::all_of(it->begin(), it->end(), [](const Json& v) { return v.is_string(); }))
    {
        Fail(key, "an array of strings");
    }
    out = it->get<std::vector<std::string>>();
}

void Read(const Json& object, std::string_view key, std::vector<GameLoaderConfig::AssetPackConfig>& out)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
    {
        return;
    }
    if (!it->is_array())
    {
        Fail(key, "an array of {\"name\", \"type\"} objects");
    }
    // Packs are collected aside and moved to `out` at the end, so an entry that fails leaves `out`
    // untouched.
    std::vector<GameLoaderConfig::AssetPackConfig> packs;
    for (const Json& entry : *it)
    {
        if (!entry.is_object())
        {
            Fail(key, "an array of {\"name\", \"type\"} objects");
        }
        GameLoaderConfig::AssetPackConfig pack;
        Read(entry, "name", pack.name);
        // Unlike the other keys, a "type" that is present but null is an error; only an absent one
        // keeps the default. Numbers are limited to 0 and 1 before the cast, so no value outside
        // the enumeration gets in.
        if (const auto type = entry.find("type"); type != entry.end())
        {
            if (type->is_number_integer() && (*type == 0 || *type == 1))
            {
                pack.type = static_cast<GameLoaderConfig::PADType>(type->get<int>());
            }
            else if (type->is_string() && (*type == "InstallTime" || *type == "FastFollow"))
            {
                pack.type = *type == "InstallTime" ? GameLoaderConfig::PADType::InstallTime
                                                   : GameLoaderConfig::PADType::FastFollow;
            }
            else
            {
                Fail("type", "0, 1, \"InstallTime\" or \"FastFollow\"");
            }
        }
        packs.push_back(std::move(pack));
    }
    out = std::move(packs);
}

// The field name doubles as the JSON key, so renaming a member changes the file format, and a
// member without a line in `ReadAll` is ignored in the file. The member's type selects the `Read`
// overload.
#define KELDRA_CONFIG_FIELD(name) Read(json, #name, config.name)

void ReadAll(const Json& json, GameLoaderConfig& config)
{
    KELDRA_CONFIG_FIELD(hostNameList);
    KELDRA_CONFIG_FIELD(requestPath);
    KELDRA_CONFIG_FIELD(isAAB);
    KELDRA_CONFIG_FIELD(enableCDNChecker);
    KELDRA_CONFIG_FIELD(cdnUrlReplaceKey);
    KELDRA_CONFIG_FIELD(isSDK);
    KELDRA_CONFIG_FIELD(buildByVeyra);
    KELDRA_CONFIG_FIELD(isFullPack);
    KELDRA_CONFIG_FIELD(gameLoaderProcessor);
    KELDRA_CONFIG_FIELD(assetPackConfigList);
    KELDRA_CONFIG_FIELD(zipRawDataDirectorys);
    KELDRA_CONFIG_FIELD(gpmAppId);
    KELDRA_CONFIG_FIELD(gpmUrl);
    KELDRA_CONFIG_FIELD(isGmPack);
    KELDRA_CONFIG_FIELD(minigameSocketUrl);
    KELDRA_CONFIG_FIELD(clickReportURL);
    KELDRA_CONFIG_FIELD(logReportURL);
    KELDRA_CONFIG_FIELD(plat);
    KELDRA_CONFIG_FIELD(gameCode);
    KELDRA_CONFIG_FIELD(gid);
    KELDRA_CONFIG_FIELD(pid);
    KELDRA_CONFIG_FIELD(pidIOS);
    KELDRA_CONFIG_FIELD(appKey);
    KELDRA_CONFIG_FIELD(payKey);
    KELDRA_CONFIG_FIELD(gids);
    KELDRA_CONFIG_FIELD(pids);
    KELDRA_CONFIG_FIELD(appKeys);
    KELDRA_CONFIG_FIELD(payKeys);
    KELDRA_CONFIG_FIELD(wx_appid);
    KELDRA_CONFIG_FIELD(wx_appids);
    KELDRA_CONFIG_FIELD(wx_secretKey);
    KELDRA_CONFIG_FIELD(wx_userActionSetId);
    KELDRA_CONFIG_FIELD(buglyAppID);
    KELDRA_CONFIG_FIELD(appSplitVertion);
    KELDRA_CONFIG_FIELD(LastUpdateTime);
    KELDRA_CONFIG_FIELD(ZipRawData);
    KELDRA_CONFIG_FIELD(ZipBundlesRecord);
    KELDRA_CONFIG_FIELD(moduleSignPublicKey);
    KELDRA_CONFIG_FIELD(allowUnsignedModule);
    KELDRA_CONFIG_FIELD(assemblyXorKey);
    KELDRA_CONFIG_FIELD(aesKey);
    KELDRA_CONFIG_FIELD(aesIV);
}

#undef KELDRA_CONFIG_FIELD

Bytes DecodeSetting(std::string_view name, const std::string& value, std::size_t size)
{
    Bytes bytes;
    try
    {
        bytes = Base64::Decode(value);
    }
    catch (const FormatError&)
    {
        throw FieldError("\"" + std::string(name) + "\" is not Base64");
    }
    // An empty value decodes to zero bytes without a format error, so it is this size check that
    // catches a missing key or vector.
    if (bytes.size() != size)
    {
        throw FieldError("\"" + std::string(name) + "\" must hold " + std::to_string(size) + " bytes");
    }
    return bytes;
}

} // namespace

GameLoaderConfigLoadResult ParseGameLoaderConfig(std::string_view text)
{
    Json json;
    try
    {
        json = Json::parse(text.begin(), text.end());
    }
    catch (const Json::parse_error& error)
    {
        // The parser's own message quotes the text near the fault, which may be a secret.
        return {nullptr, "configuration is not valid JSON (near byte " + std::to_string(error.byte) + ")"};
    }
    if (!json.is_object())
    {
        return {nullptr, "configuration must be a JSON object"};
    }
    // Checked before the fields, so that a file of another format is reported as such and not as a
    // wrong field. A null version is refused, unlike a null field.
    if (const auto version = json.find("formatVersion"); version != json.end())
    {
        if (!version->is_number_integer() || *version != GameLoaderConfig::k_FormatVersion)
        {
            return {nullptr, "unsupported configuration \"formatVersion\" (expected " +
                                 std::to_string(GameLoaderConfig::k_FormatVersion) + ")"};
        }
    }
    auto config = std::make_shared<GameLoaderConfig>();
    try
    {
        ReadAll(json, *config);
    }
    catch (const FieldError& error)
    {
        // The half-filled record is dropped here; the caller gets a complete record or none.
        return {nullptr, error.what()};
    }
    return {std::move(config), {}};
}

GameLoaderConfigLoadResult LoadGameLoaderConfig(const std::filesystem::path& path)
{
    const std::optional<std::string> text = Platform::FileSystem().ReadText(path);
    if (!text)
    {
        return {nullptr, "cannot read configuration file " + path.string()};
    }
    auto result = ParseGameLoaderConfig(*text);
    if (!result)
    {
        result.error = path.string() + ": " + result.error;
    }
    return result;
}

std::string ApplyCipherSettings(const GameLoaderConfig& config)
{
    Bytes xorKey;
    Bytes aesKey;
    Bytes aesIV;
    try
    {
        // All settings are decoded before the first is installed, so a bad AES vector cannot leave
        // a new XOR key behind.
        if (!config.assemblyXorKey.empty())
        {
            xorKey = DecodeSetting("assemblyXorKey", config.assemblyXorKey, TessikXOREncrypt::k_KeySize);
        }
        // Key and vector go together: with only `aesKey` set, the empty `aesIV` is decoded too and
        // fails its size check.
        if (!config.aesKey.empty() || !config.aesIV.empty())
        {
            aesKey = DecodeSetting("aesKey", config.aesKey, TessikAESEncrypt::k_KeySize);
            aesIV = DecodeSetting("aesIV", config.aesIV, TessikAESEncrypt::k_IVSize);
        }
    }
    catch (const FieldError& error)
    {
        return error.what();
    }
    // Empty here means the setting was not given, as a decoded key has passed its size check.
    if (!xorKey.empty())
    {
        TessikXOREncrypt::SetConfiguredKey(std::move(xorKey));
    }
    if (!aesKey.empty())
    {
        TessikAESEncrypt::SetConfiguredKey(std::move(aesKey), std::move(aesIV));
    }
    return {};
}

} // namespace Keldra::Core
