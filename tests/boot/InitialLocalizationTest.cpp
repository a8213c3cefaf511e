// The fixed start-up texts, the language codes and the component that fills a text from a key.
#include "keldra/boot/InitialLocalization.h"

#include "keldra/platform/app/Application.h"
#include "keldra/platform/io/PreferenceStore.h"
#include "keldra/platform/ui/Widgets.h"
#include "support/HostFixture.h"

namespace Keldra::Testing
{
namespace
{

using Core::InitialLocalStr;
using Core::LocalizationAOTConst;
using Platform::SystemLanguage;

// Lookup is by exact key. A different case ("l_1"), a padded number ("L_01"), a bare prefix or an
// empty key each give an empty text instead of an error or a near match.
TEST(InitialLocalStrTest, TextsByKey)
{
    const std::pair<const char*, const char*> expected[] = {
        {"L_1", "加载程序集"},
        {"L_9", "SDK初始化失败，点击重试"},
        {"L_16", "更新阶段出现错误, 错误类型: {0}, 点击重试"},
        {"L_17", "当前版本过低, 请更新游戏版本(正式包不会走到这步)"},
        {"L_45", "打开加载UI"},
        {"L_52", "初始化PatchSettingProvider"},
        {"L_73", "若长时间加载中进度没有反应，建议您清理缓存后重新启动游戏"},
        {"L_74", ""},
        {"l_1", ""},
        {"L_01", ""},
        {"L_", ""},
        {"", ""},
    };
    for (const auto& [key, text] : expected)
    {
        EXPECT_EQ(InitialLocalStr::Get(key), text) << key;
    }
    // Byte for byte: L_9's comma is U+FF0C, L_16 keeps ASCII ", " and ": ".
    EXPECT_EQ(InitialLocalStr::Get("L_9"),
              "SDK\xE5\x88\x9D\xE5\xA7\x8B\xE5\x8C\x96\xE5\xA4\xB1\xE8\xB4\xA5\xEF\xBC\x8C"
              "\xE7\x82\xB9\xE5\x87\xBB\xE9\x87\x8D\xE8\xAF\x95");
    // Texts repeated under several keys keep their own entries.
    EXPECT_EQ(InitialLocalStr::Get("L_37"), InitialLocalStr::Get("L_46"));
    EXPECT_EQ(InitialLocalStr::Get("L_48"), InitialLocalStr::Get("L_60"));
    EXPECT_EQ(InitialLocalStr::Get("L_1"), InitialLocalStr::Get("L_59"));
    EXPECT_EQ(InitialLocalStr::Get("L_1"), InitialLocalStr::Get("L_66"));
    // L_74 has to be empty above, so this loop can pass only while k_Count is at most 73. Adding a
    // text means raising k_Count and moving the empty-key row in the table along with it.
    for (int i = 1; i <= InitialLocalStr::k_Count; ++i)
    {
        EXPECT_FALSE(InitialLocalStr::Get("L_" + std::to_string(i)).empty()) << i;
    }
}

class LanguageTest : public HostTest
{
protected:
    // Reads the whole application info, changes one field and writes it back, so the other fields
    // keep the values the host gave them.
    void SetLanguage(SystemLanguage language)
    {
        auto& app = Host().Get<Platform::IApplication>();
        auto info = app.Info();
        info.systemLanguage = language;
        app.SetInfo(info);
    }
};

// Plain Chinese shares its code with the simplified variant; only the traditional variant gets
// zh-TW.
TEST_F(LanguageTest, CodesOfTheSystemLanguage)
{
    const std::pair<SystemLanguage, const char*> table[] = {
        {SystemLanguage::Chinese, "zh-CN"},
        {SystemLanguage::ChineseSimplified, "zh-CN"},
        {SystemLanguage::ChineseTraditional, "zh-TW"},
        {SystemLanguage::English, "en-US"},
        {SystemLanguage::French, "fr-FR"},
        {SystemLanguage::German, "de-DE"},
        {SystemLanguage::Indonesian, "id-ID"},
        {SystemLanguage::Italian, "it-IT"},
        {SystemLanguage::Japanese, "ja-JP"},
        {SystemLanguage::Korean, "ko-KR"},
        {SystemLanguage::Polish, "pl-PL"},
        {SystemLanguage::Portuguese, "pt-PT"},
        {SystemLanguage::Russian, "ru-RU"},
        {SystemLanguage::Spanish, "es-ES"},
        {SystemLanguage::Thai, "th-TH"},
        {SystemLanguage::Turkish, "tr-TR"},
        {SystemLanguage::Vietnamese, "vi-VN"},
    };
    for (const auto& [language, code] : table)
    {
        SetLanguage(language);
        EXPECT_EQ(InitialLocalStr::GetSystemLanguage(), code) << Platform::ToString(language);
    }
    // The fallback for unsupported languages is also zh-CN, so the return value alone cannot show
    // that the first two rows were really recognised. The absence of logged errors does.
    EXPECT_EQ(Log().Count(Platform::LogType::Error), 0u);
}

TEST_F(LanguageTest, UnsupportedLanguageLogsItsNameAndFallsBack)
{
    for (const SystemLanguage language : {SystemLanguage::Dutch, SystemLanguage::Unknown})
    {
        // Clearing on each pass keeps the count at exactly one error per language; without it the
        // second pass would find two.
        Log().Clear();
        SetLanguage(language);
        EXPECT_EQ(InitialLocalStr::GetSystemLanguage(), "zh-CN");
        const auto errors = Log().Texts(Platform::LogType::Error);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], "游戏没有支持此种手机语言： " + std::string(Platform::ToString(language)));
    }
    // Clear runs only at the top of a pass, so the log still holds the entry for Unknown, the last
    // language tried. The bytes pin the full-width colon U+FF1A followed by an ASCII space.
    EXPECT_EQ(
        Log().Texts(Platform::LogType::Error)[0],
        "\xE6\xB8\xB8\xE6\x88\x8F\xE6\xB2\xA1\xE6\x9C\x89\xE6\x94\xAF\xE6\x8C\x81\xE6\xAD\xA4\xE7\xA7\x8D"
        "\xE6\x89\x8B\xE6\x9C\xBA\xE8\xAF\xAD\xE8\xA8\x80\xEF\xBC\x9A Unknown");
}

TEST_F(LanguageTest, PersistentFilePathIsCachedOnceKnown)
{
    // The cached path is static and outlives a single test, so it is emptied first to make the
    // lookup start from the preferences.
    LocalizationAOTConst::s_PersistentFilePath.clear();
    auto& preferences = Platform::Service<Platform::IPreferenceStore>();
    // With nothing stored the result is empty, and an empty result does not count as cached.
    EXPECT_EQ(LocalizationAOTConst::PersistentFilePathPath(), "");
    preferences.SetString("LanguagePersistentFile", "/data/lang/zh-CN.bytes");
    EXPECT_EQ(LocalizationAOTConst::PersistentFilePathPath(), "/data/lang/zh-CN.bytes"); // empty: read again
    preferences.SetString("LanguagePersistentFile", "/elsewhere");
    EXPECT_EQ(LocalizationAOTConst::PersistentFilePathPath(), "/data/lang/zh-CN.bytes"); // cached
    // Drops the cached path again, so that a later test in the same process does not see it.
    LocalizationAOTConst::s_PersistentFilePath.clear();
    EXPECT_EQ(LocalizationAOTConst::k_LanguageSaveKey, "GameLanguage_Lite");
    EXPECT_EQ(LocalizationAOTConst::k_DefaultLanguage, "zh-CN");
}

TEST_F(LanguageTest, ComponentFillsItsTextBeforeTheFirstFrame)
{
    // The key is assigned after AddComponent returns, so the component has to read it later, when
    // the first frame runs. The text starts as "as placed" to tell an untouched element from one
    // that was set to empty.
    auto add = [](const char* key)
    {
        Platform::SceneObject& object = Platform::Scene().CreateObject(key);
        auto& text = object.AddComponent<Platform::UI::Text>();
        text.text = "as placed";
        object.AddComponent<Core::InitialLocalizationAOT>().key = key;
        return &text;
    };
    Platform::UI::Text* filled = add("L_68");
    Platform::UI::Text* empty = add("");
    Platform::UI::Text* unknown = add("L_99");
    // Without a text element nothing happens.
    Platform::Scene().CreateObject("bare").AddComponent<Core::InitialLocalizationAOT>().key = "L_1";
    EXPECT_EQ(filled->text, "as placed");
    RunFrames(1);
    EXPECT_EQ(filled->text, "正在启动");
    // An empty key leaves the placed text alone, while an unknown key such as L_99 is still looked
    // up and its empty result overwrites the text.
    EXPECT_EQ(empty->text, "as placed");
    EXPECT_EQ(unknown->text, "");
}

} // namespace
} // namespace Keldra::Testing
