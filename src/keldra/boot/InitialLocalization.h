#pragma once
/// @file InitialLocalization.h
/// @brief The fixed start-up texts (Simplified Chinese, keys "L_1" to "L_73"), the system
/// language's code, the language setting's names, and the component that fills a text element
/// from a key.
///
/// Threads: main thread.

#include "keldra/platform/app/SystemLanguage.h"
#include "keldra/platform/scene/Scene.h"

#include <string>
#include <string_view>

namespace Keldra::Core
{

class InitialLocalStr
{
public:
    /// Number of fixed texts ("L_1" .. "L_73").
    static constexpr int k_Count = 73;

    /// The text under `key` (exact, case-sensitive); "" for any other key. "{0}" in "L_16" is left
    /// for the caller.
    static std::string_view Get(std::string_view key) noexcept;

    /// The code of the current host's system language; an unsupported language logs an error
    /// naming it and gives "zh-CN".
    static std::string_view GetSystemLanguage();
    /// The code of `language`, with the same rule.
    static std::string_view GetLanguageCode(Platform::SystemLanguage language);
};

class LocalizationAOTConst
{
public:
    static constexpr std::string_view k_DefaultLanguage = "zh-CN";
    /// Preference that holds the chosen language.
    static constexpr std::string_view k_LanguageSaveKey = "GameLanguage_Lite";
    /// Preference that holds the path of the downloaded language file.
    static constexpr std::string_view k_LanguagePersistentFileKey = "LanguagePersistentFile";

    /// The stored path of the downloaded language file ("" when missing). Read once and cached;
    /// an empty result is read again on the next call.
    static const std::string& PersistentFilePathPath();

    static std::string s_PersistentFilePath;
};

/// Fills the text element on its object from `key` before its first frame (an empty key leaves
/// the text as it is).
class InitialLocalizationAOT final : public Platform::Component
{
public:
    std::string key;

protected:
    void Start() override;
};

} // namespace Keldra::Core
