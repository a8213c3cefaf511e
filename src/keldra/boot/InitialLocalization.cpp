/*
 * Maps fixed keys to start-up texts and system languages to language codes, caches the stored path
 * of a language file, and puts a keyed text into a text element. The table is compile-time data,
 * so a lookup needs no set-up and no loaded resource. The component's Start is where the scene
 * meets the table; the cached path is the one piece of mutable state shared between calls.
 */
#include "keldra/boot/InitialLocalization.h"

#include "keldra/core/Logger.h"
#include "keldra/platform/app/Application.h"
#include "keldra/platform/io/PreferenceStore.h"
#include "keldra/platform/ui/Widgets.h"

#include <array>
#include <utility>

namespace Keldra::Core
{

namespace
{

using Entry = std::pair<std::string_view, std::string_view>;

// Texts kept per key, repeats included (L_37/L_46, L_48/L_60, L_1/L_59/L_66).
constexpr std::array<Entry, InitialLocalStr::k_Count> k_Texts = {{
    {"L_1", "加载程序集"},
    {"L_2", "加载元数据"},
    {"L_3", "加载程序集失败, 点击重试"},
    {"L_4", "请求程序集失败, 点击重试"},
    {"L_5", "加载元数据失败, 点击重试"},
    {"L_6", "请求元数据失败, 点击重试"},
    {"L_7", "请求版本信息失败, 点击重试"},
    {"L_8", "请求程序集信息失败, 点击重试"},
    {"L_9", "SDK初始化失败，点击重试"},
    {"L_10", "CDN链接验证失败, 点击重试"},
    {"L_11", "请求版本文件失败, 点击重试"},
    {"L_12", "应用大版本更新, 需要重启"},
    {"L_13", "保存程序集数据失败, 点击重试"},
    {"L_14", "初始化更新模块失败, 请重试"},
    {"L_15", "获取更新配置失败, 请重试"},
    {"L_16", "更新阶段出现错误, 错误类型: {0}, 点击重试"},
    {"L_17", "当前版本过低, 请更新游戏版本(正式包不会走到这步)"},
    {"L_18", "检查清单信息失败, 点击重试"},
    {"L_19", "开始下载资源失败, 点击重试"},
    {"L_20", "资源更新失败, 点击重试"},
    {"L_21", "资源管理初始化失败, 点击重试"},
    {"L_22", "下载本地化配置失败, 点击重试"},
    {"L_23", "加载配置表失败, 点击重试"},
    {"L_24", "加载URP配置失败, 点击重试"},
    {"L_25", "加载游戏配置失败, 点击重试"},
    {"L_26", "加载质量配置失败, 点击重试"},
    {"L_27", "Shader管理初始化失败, 点击重试"},
    {"L_28", "加载LoadingUI"},
    {"L_29", "初始化资源管理"},
    {"L_30", "下载本地化配置"},
    {"L_31", "加载配置表"},
    {"L_32", "加载URP配置"},
    {"L_33", "加载游戏配置"},
    {"L_34", "加载质量配置"},
    {"L_35", "加载主模块"},
    {"L_36", "初始化Shader管理"},
    {"L_37", "初始化日志"},
    {"L_38", "初始化睡眠设置"},
    {"L_39", "初始化帧率"},
    {"L_40", "预载资源"},
    {"L_41", "初始化SDK"},
    {"L_42", "初始化点击上报"},
    {"L_43", "初始化GPM"},
    {"L_44", "初始化CDN"},
    {"L_45", "打开加载UI"},
    {"L_46", "初始化日志"},
    {"L_47", "AAB设置"},
    {"L_48", "解压包内资源"},
    {"L_49", "检测网络"},
    {"L_50", "请求版本文件"},
    {"L_51", "替换CDN链接"},
    {"L_52", "初始化PatchSettingProvider"},
    {"L_53", "加载包内版本信息"},
    {"L_54", "加载本地版本信息"},
    {"L_55", "请求远程版本信息"},
    {"L_56", "加载本地程序集信息"},
    {"L_57", "请求远程程序集信息"},
    {"L_58", "下载程序集"},
    {"L_59", "加载程序集"},
    {"L_60", "解压包内资源"},
    {"L_61", "初始化更新管理"},
    {"L_62", "检测版本变化"},
    {"L_63", "检测清单更新"},
    {"L_64", "下载远程清单"},
    {"L_65", "下载必要资源"},
    {"L_66", "加载程序集"},
    {"L_67", "加载主模块失败, 点击重试"},
    {"L_68", "正在启动"},
    {"L_69", "初始化语言文本"},
    {"L_70", "预热着色器"},
    {"L_71", "请求原始数据"},
    {"L_72", "加载游戏资源"},
    {"L_73", "若长时间加载中进度没有反应，建议您清理缓存后重新启动游戏"},
}};

// Ends with a space because the language's name is appended directly.
constexpr std::string_view k_UnsupportedLanguage = "游戏没有支持此种手机语言： ";

} // namespace

std::string_view InitialLocalStr::Get(std::string_view key) noexcept
{
    // Scans at most 73 entries. The views refer to string literals, so a result stays valid for
    // the whole run; an unknown key such as "L_74" falls through to the empty view.
    for (const auto& [k, text] : k_Texts)
    {
        if (k == key)
        {
            return text;
        }
    }
    return {};
}

std::string_view InitialLocalStr::GetSystemLanguage()
{
    return GetLanguageCode(Platform::Application().Language());
}

std::string_view InitialLocalStr::GetLanguageCode(Platform::SystemLanguage language)
{
    using Platform::SystemLanguage;
    switch (language)
    {
    // Chinese with no script given shares the simplified code; ChineseTraditional alone gives
    // zh-TW.
    case SystemLanguage::Chinese:
    case SystemLanguage::ChineseSimplified:
        return "zh-CN";
    case SystemLanguage::ChineseTraditional:
        return "zh-TW";
    case SystemLanguage::English:
        return "en-US";
    case SystemLanguage::French:
        return "fr-FR";
    case SystemLanguage::German:
        return "de-DE";
    case SystemLanguage::Indonesian:
        return "id-ID";
    case SystemLanguage::Italian:
        return "it-IT";
    case SystemLanguage::Japanese:
        return "ja-JP";
    case SystemLanguage::Korean:
        return "ko-KR";
    case SystemLanguage::Polish:
        return "pl-PL";
    case SystemLanguage::Portuguese:
        return "pt-PT";
    case SystemLanguage::Russian:
        return "ru-RU";
    case SystemLanguage::Spanish:
        return "es-ES";
    case SystemLanguage::Thai:
        return "th-TH";
    case SystemLanguage::Turkish:
        return "tr-TR";
    case SystemLanguage::Vietnamese:
        return "vi-VN";
    // Breaks rather than returns, so that a value without a case reaches the logging and fallback
    // below. A language added to the enum lands here until it gets its own case.
    default:
        break;
    }
    std::string message(k_UnsupportedLanguage);
    message += Platform::ToString(language);
    AOT::Logger::LogError(message);
    return LocalizationAOTConst::k_DefaultLanguage;
}

std::string LocalizationAOTConst::s_PersistentFilePath;

const std::string& LocalizationAOTConst::PersistentFilePathPath()
{
    // Empty doubles as "not read yet": while no path is stored, each call asks the preference
    // store again and so picks up one saved later. Once a path is cached, a changed preference
    // goes unseen until s_PersistentFilePath is emptied.
    if (s_PersistentFilePath.empty())
    {
        s_PersistentFilePath =
            Platform::Service<Platform::IPreferenceStore>().GetString(k_LanguagePersistentFileKey, "");
    }
    // This refers to the cache itself, so a caller that needs a lasting snapshot must copy it.
    return s_PersistentFilePath;
}

void InitialLocalizationAOT::Start()
{
    auto* text = Object().GetComponent<Platform::UI::Text>();
    // A missing text element is tolerated, and an empty key keeps the text already there. A
    // non-empty key that the table lacks still overwrites: "L_99" blanks the element.
    if (text != nullptr && !key.empty())
    {
        text->text = std::string(InitialLocalStr::Get(key));
    }
}

} // namespace Keldra::Core
