#pragma once
/// @file Screen.h
/// @brief Screen and main-display facts: size, orientation, rotation permissions, display sizes.

#include "keldra/platform/Host.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace Keldra::Platform
{

enum class ScreenOrientation : std::uint8_t
{
    Unknown,
    Portrait,
    PortraitUpsideDown,
    LandscapeLeft,
    LandscapeRight,
    AutoRotation,
};

/// The engine's name of an orientation ("Portrait", "LandscapeLeft", ...).
std::string_view ToString(ScreenOrientation orientation) noexcept;

/// The main display's sizes in pixels. Either pair may be 0 when the platform cannot tell.
struct DisplayInfo
{
    int renderingWidth = 0;
    int renderingHeight = 0;
    int systemWidth = 0;
    int systemHeight = 0;
};

/// The screen as one record. Defaults are a plausible landscape phone.
struct ScreenInfo
{
    int width = 1920;
    int height = 1080;
    float dpi = 420.0f;
    ScreenOrientation orientation = ScreenOrientation::LandscapeLeft;
    bool autorotateToPortraitUpsideDown = false; ///< the app may rotate to portrait upside down
    std::optional<DisplayInfo> mainDisplay = DisplayInfo{1920, 1080, 1920, 1080}; ///< none without a display
};

/// The screen facility (the game's screen and its main display).
///
/// Threads: every call is safe from any thread (reads return copies).
class IScreen
{
public:
    static constexpr Facility k_Facility = Facility::Screen;
    virtual ~IScreen() = default;

    virtual ScreenInfo Info() const = 0;
    virtual void SetInfo(const ScreenInfo& info) = 0;

    int Width() const { return Info().width; }
    int Height() const { return Info().height; }
    ScreenOrientation Orientation() const { return Info().orientation; }
    std::optional<DisplayInfo> MainDisplay() const { return Info().mainDisplay; }
};

} // namespace Keldra::Platform
