/*
 * Checks how a configuration record gets its values, from built-in defaults through JSON text or a
 * file to the cipher keys derived from it. Parsing and loading return a result that tests as true
 * and holds a config, or tests as false and holds an error text. Loading leaves the ciphers alone:
 * ApplyCipherSettings is a separate step that installs the keys and returns an empty string, or a
 * message if a setting is unusable. Tests that install keys use a fixture that clears them again.
 */
#include "keldra/boot/GameLoaderConfig.h"

#include "BootTestSupport.h"
#include "keldra/boot/Base64.h"
#include "keldra/boot/TessikAESEncrypt.h"
#include "keldra/boot/TessikXOREncrypt.h"
#include "keldra/platform/io/FileSystem.h"

namespace Keldra::Testing
{
namespace
{

using Core::GameLoaderConfig;
using Core::ParseGameLoaderConfig;
using PADType = GameLoaderConfig::PADType;

TEST(GameLoaderConfigTest, NewRecordCarriesNeutralDefaults)
{
    const GameLoaderConfig config;
    EXPECT_EQ(config.requestPath, "Tessik");
    // With isSDK false and buildByVeyra true, a default record answers false to CanBeInitSdk.
    EXPECT_TRUE(config.buildByVeyra);
    for (const bool flag : {config.isAAB, config.isSDK, config.isFullPack, config.enableCDNChecker,
                            config.isGmPack, config.allowUnsignedModule})
    {
        EXPECT_FALSE(flag);
    }
    for (const std::string* text :
         {&config.gids, &config.pids, &config.appKeys, &config.payKeys, &config.wx_appids, &config.appKey,
          &config.payKey, &config.wx_secretKey, &config.clickReportURL})
    {
        EXPECT_EQ(*text, "") << "no deployment value is built in";
    }
    EXPECT_EQ(GameLoaderConfig::s_GameLoaderConfigPath,
              "Assets/Keldra/Gameplay/Settings/GameLoaderConfig.asset");
}

TEST(GameLoaderConfigTest, ParsesFieldsByTheirNames)
{
    // The pack type can be given as a number or by name: 1 reads as FastFollow and "InstallTime"
    // as itself. A key the parser does not know is skipped without an error.
    const auto result = ParseGameLoaderConfig(R"({
        "formatVersion": 1,
        "hostNameList": ["http://a.example.invalid:8080", "http://b.example.invalid"],
        "requestPath": "Other", "isSDK": true, "buildByVeyra": false, "isAAB": true,
        "assetPackConfigList": [{"name": "late", "type": 1}, {"name": "base", "type": "InstallTime"}],
        "clickReportURL": "https://click.example.invalid/click?", "pid": "123", "gid": "42",
        "wx_userActionSetId": 1234567890, "ZipBundlesRecord": ["x"], "unknownKey": {"ignored": true},
        "appKey": "fake-app-key", "moduleSignPublicKey": "AAAA"
    })");
    // Must be an ASSERT, because the config is dereferenced on the next line.
    ASSERT_TRUE(result) << result.error;
    const GameLoaderConfig& config = *result.config;
    EXPECT_EQ(config.hostNameList.size(), 2u);
    EXPECT_EQ(config.requestPath, "Other");
    EXPECT_TRUE(config.CanBeInitSdk());
    EXPECT_TRUE(config.isAAB);
    EXPECT_EQ(config.clickReportURL, "https://click.example.invalid/click?");
    EXPECT_EQ(config.wx_userActionSetId, 1234567890);
    EXPECT_EQ(config.ZipBundlesRecord, std::vector<std::string>{"x"});
    EXPECT_EQ(config.appKey, "fake-app-key");
    EXPECT_EQ(config.GetPADType("late"), PADType::FastFollow);
    EXPECT_EQ(config.GetPADType("base"), PADType::InstallTime);
    // A pack that is not listed reads as InstallTime, so the answer alone does not tell whether
    // the name exists.
    EXPECT_EQ(config.GetPADType("unknown"), PADType::InstallTime);
    // The lookup goes by type and not by position: "late" is listed first but is FastFollow.
    EXPECT_EQ(config.GetInstallTimeName(), "base");
}

TEST(GameLoaderConfigTest, Operations)
{
    GameLoaderConfig config;
    EXPECT_EQ(config.GetInstallTimeName(), "");
    config.assetPackConfigList = {{"ff", PADType::FastFollow}};
    // A list without an InstallTime pack gives an empty name, the same as an empty list.
    EXPECT_EQ(config.GetInstallTimeName(), "");

    config.pid = "101";
    EXPECT_EQ(config.GetPID(), "101");
    config.pid = "202";
    // The first GetPID call fixes the answer for this object, so pid has to be set before it.
    // Later changes to the field have no effect on the result.
    EXPECT_EQ(config.GetPID(), "101") << "cached on first use";

    // The columns are isSDK, buildByVeyra and the expected answer, which is true only for isSDK
    // without buildByVeyra.
    const std::tuple<bool, bool, bool> sdk[] = {
        {false, false, false}, {false, true, false}, {true, true, false}, {true, false, true}};
    for (const auto& [isSDK, buildByVeyra, expected] : sdk)
    {
        config.isSDK = isSDK;
        config.buildByVeyra = buildByVeyra;
        EXPECT_EQ(config.CanBeInitSdk(), expected);
    }
}

TEST(GameLoaderConfigTest, ErrorsNameKeysButNeverValues)
{
    // The second column is a fragment that the error must contain. 99999999999 exceeds the 32-bit
    // maximum of 2147483647, 7 is no known pack type, and format 2 is refused where the parsing
    // test has 1 accepted.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"appKey": 5})", "\"appKey\" must be a string"},
        {R"({"isSDK": "yes"})", "\"isSDK\" must be true or false"},
        {R"({"hostNameList": ["a", 1]})", "\"hostNameList\" must be an array of strings"},
        {R"({"wx_userActionSetId": 99999999999})", "\"wx_userActionSetId\" must be a 32-bit integer"},
        {R"({"assetPackConfigList": [{"name": "x", "type": 7}]})", "\"type\" must be"},
        {R"({"formatVersion": 2})", "unsupported configuration \"formatVersion\""},
        {R"([1, 2])", "must be a JSON object"},
    };
    for (const auto& [json, message] : cases)
    {
        const auto result = ParseGameLoaderConfig(json);
        EXPECT_FALSE(result) << json;
        EXPECT_NE(result.error.find(message), std::string::npos) << result.error;
    }
    // The closing quote and brace are missing, so the parser fails inside the value. A message
    // that quoted the text around the error would expose it, which is why its absence is checked.
    const auto broken = ParseGameLoaderConfig(R"({"payKey": "SECRET-PAY-KEY-VALUE)");
    EXPECT_FALSE(broken);
    EXPECT_EQ(broken.error.find("SECRET"), std::string::npos) << broken.error;
    EXPECT_NE(broken.error.find("not valid JSON"), std::string::npos);
}

class GameLoaderConfigFileTest : public HostTest
{
protected:
    void TearDown() override
    {
        Core::TessikXOREncrypt::SetConfiguredKey({});
        Core::TessikAESEncrypt::SetConfiguredKey({}, {});
        HostTest::TearDown();
    }
};

TEST_F(GameLoaderConfigFileTest, LoadsFromFileAndAppliesCipherSettings)
{
    GameLoaderConfig defaults;
    const Core::Bytes xorKey = TestXorKey();
    // Base64 text has no quotes or backslashes, so it can be spliced into the JSON without
    // escaping.
    const std::string json = R"({"pid": "007", "assemblyXorKey": ")" + Core::Base64::Encode(xorKey) +
                             R"(", "aesKey": ")" + Core::Base64::Encode(Core::Bytes(32, 1)) +
                             R"(", "aesIV": ")" + Core::Base64::Encode(Core::Bytes(16, 2)) + R"("})";
    const auto path = Temp() / "config.json";
    ASSERT_TRUE(Platform::FileSystem().WriteText(path, json));

    const auto result = Core::LoadGameLoaderConfig(path);
    ASSERT_TRUE(result) << result.error;
    EXPECT_EQ(result.config->GetPID(), "007");
    EXPECT_EQ(Core::ApplyCipherSettings(*result.config), "");
    // KeyInEffect returns a pointer that can be null, so it is asserted before the next line reads
    // through it.
    ASSERT_NE(Core::TessikXOREncrypt::KeyInEffect(), nullptr);
    EXPECT_EQ(*Core::TessikXOREncrypt::KeyInEffect(), xorKey);
    EXPECT_EQ(Core::TessikAESEncrypt::KeyInEffect(), Core::Bytes(32, 1));
    EXPECT_EQ(Core::TessikAESEncrypt::IVInEffect(), Core::Bytes(16, 2));

    // A file that cannot be read comes back as a failed result, not as an exception.
    const auto missing = Core::LoadGameLoaderConfig(Temp() / "absent.json");
    EXPECT_FALSE(missing);
    EXPECT_NE(missing.error.find("cannot read configuration file"), std::string::npos);
}

TEST_F(GameLoaderConfigFileTest, BadCipherSettingsInstallNothing)
{
    // A known key is installed first, so the last line can show that none of the failed calls
    // replaced or cleared it.
    Core::TessikXOREncrypt::SetConfiguredKey(Core::Bytes(256, 9));
    // The key in the first case is one byte short. The third sets an AES key without a vector,
    // which is refused because the two are needed together.
    const std::pair<std::function<void(GameLoaderConfig&)>, std::string_view> cases[] = {
        {[](GameLoaderConfig& c) { c.assemblyXorKey = Core::Base64::Encode(Core::Bytes(255, 1)); },
         "\"assemblyXorKey\" must hold 256 bytes"},
        {[](GameLoaderConfig& c) { c.assemblyXorKey = "not base64!"; }, "\"assemblyXorKey\" is not Base64"},
        {[](GameLoaderConfig& c) { c.aesKey = Core::Base64::Encode(Core::Bytes(32, 1)); },
         "\"aesIV\" must hold 16 bytes"},
    };
    for (const auto& [mutate, message] : cases)
    {
        // A fresh record for each case keeps the settings of one from causing the message of
        // another.
        GameLoaderConfig config;
        mutate(config);
        EXPECT_EQ(Core::ApplyCipherSettings(config), message);
    }
    EXPECT_EQ(*Core::TessikXOREncrypt::KeyInEffect(), Core::Bytes(256, 9));
}

TEST_F(GameLoaderConfigFileTest, DemoExampleConfigurationLoads)
{
    const auto result = Core::LoadGameLoaderConfig(KELDRA_DEMO_CONFIG);
    ASSERT_TRUE(result) << result.error;
    EXPECT_EQ(Core::ApplyCipherSettings(*result.config), "");
    // The .invalid top-level domain is reserved and does not resolve, so the example cannot report
    // clicks to a real server.
    EXPECT_NE(result.config->clickReportURL.find(".invalid"), std::string::npos) << "example values are fake";
}

} // namespace
} // namespace Keldra::Testing
