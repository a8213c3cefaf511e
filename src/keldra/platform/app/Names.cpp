/*
 * Maps the enumerations for language, platform and screen orientation to the engine's names.
 * Languages are looked up in a table indexed by the enumerator's value, while the two smaller
 * enumerations use a switch. The returned views refer to string literals, so callers may keep them
 * without copying, and a value outside its enumeration yields a fallback name instead of failing.
 */
#include "keldra/platform/app/Application.h"
#include "keldra/platform/app/Screen.h"
#include "keldra/platform/app/SystemLanguage.h"

#include <array>

namespace Keldra::Platform
{

std::string_view ToString(SystemLanguage language) noexcept
{
    // Entries must stand in the enumerator order of SystemLanguage, since the value itself is the
    // index: Afrikaans is 0, English is 10 and Unknown is 42, which makes 43 entries.
    static constexpr std::array<std::string_view, static_cast<std::size_t>(SystemLanguage::Unknown) + 1>
        k_Names = {"Afrikaans",
                   "Arabic",
                   "Basque",
                   "Belarusian",
                   "Bulgarian",
                   "Catalan",
                   "Chinese",
                   "Czech",
                   "Danish",
                   "Dutch",
                   "English",
                   "Estonian",
                   "Faroese",
                   "Finnish",
                   "French",
                   "German",
                   "Greek",
                   "Hebrew",
                   "Hungarian",
                   "Icelandic",
                   "Indonesian",
                   "Italian",
                   "Japanese",
                   "Korean",
                   "Latvian",
                   "Lithuanian",
                   "Norwegian",
                   "Polish",
                   "Portuguese",
                   "Romanian",
                   "Russian",
                   "SerboCroatian",
                   "Slovak",
                   "Slovenian",
                   "Spanish",
                   "Swedish",
                   "Thai",
                   "Turkish",
                   "Ukrainian",
                   "Vietnamese",
                   "ChineseSimplified",
                   "ChineseTraditional",
                   "Unknown"};
    // An enumerator added before Unknown without a name here leaves the last element an empty
    // view, so the build stops.
    static_assert(k_Names.back() == "Unknown", "language names out of step with SystemLanguage");
    const auto index = static_cast<std::size_t>(language);
    // The bounds check covers integers cast to the enumeration, such as 200, which would otherwise
    // read past the table.
    return index < k_Names.size() ? k_Names[index] : std::string_view("Unknown");
}

std::string_view ToString(PlatformKind kind) noexcept
{
    switch (kind)
    {
    case PlatformKind::Android:
        return "Android";
    case PlatformKind::Browser:
        return "Browser";
    // Other shares the return after the switch with values outside the enumeration. Without a
    // default label, compilers can still warn about an enumerator that has no case.
    case PlatformKind::Other:
        break;
    }
    return "Other";
}

std::string_view ToString(ScreenOrientation orientation) noexcept
{
    switch (orientation)
    {
    case ScreenOrientation::Portrait:
        return "Portrait";
    case ScreenOrientation::PortraitUpsideDown:
        return "PortraitUpsideDown";
    case ScreenOrientation::LandscapeLeft:
        return "LandscapeLeft";
    case ScreenOrientation::LandscapeRight:
        return "LandscapeRight";
    case ScreenOrientation::AutoRotation:
        return "AutoRotation";
    case ScreenOrientation::Unknown:
        break;
    }
    return "Unknown";
}

} // namespace Keldra::Platform
