#pragma once
/// @file SystemLanguage.h
/// @brief The device languages the engine reports, with their engine names.

#include <cstdint>
#include <string_view>

namespace Keldra::Platform
{

enum class SystemLanguage : std::uint8_t
{
    Afrikaans,
    Arabic,
    Basque,
    Belarusian,
    Bulgarian,
    Catalan,
    Chinese,
    Czech,
    Danish,
    Dutch,
    English,
    Estonian,
    Faroese,
    Finnish,
    French,
    German,
    Greek,
    Hebrew,
    Hungarian,
    Icelandic,
    Indonesian,
    Italian,
    Japanese,
    Korean,
    Latvian,
    Lithuanian,
    Norwegian,
    Polish,
    Portuguese,
    Romanian,
    Russian,
    SerboCroatian,
    Slovak,
    Slovenian,
    Spanish,
    Swedish,
    Thai,
    Turkish,
    Ukrainian,
    Vietnamese,
    ChineseSimplified,
    ChineseTraditional,
    Unknown,
};

/// The engine's name of a language ("ChineseTraditional", "Dutch", ...); "Unknown" for values
/// outside the enumeration.
std::string_view ToString(SystemLanguage language) noexcept;

} // namespace Keldra::Platform
