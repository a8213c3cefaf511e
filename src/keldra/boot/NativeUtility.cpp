/*
 * Asks Java helper classes and the platform services for device facts, and computes screen
 * rectangles and ratios from the answers. Calls to Java go through a CachedClass, which looks the
 * class up again when the bridge changes, and then through the bridge service. Device strings are
 * kept in statics after the first non-empty answer until ResetCache clears them. Screen figures
 * are read anew on each call, and the aspect ratio that picks the UI's match mode is built on
 * GetRuntimeScreenSize.
 */
#include "keldra/boot/NativeUtility.h"

#include "keldra/core/Assert.h"
#include "keldra/platform/app/Application.h"
#include "keldra/platform/app/Screen.h"
#include "keldra/platform/clock/Clock.h"
#include "keldra/platform/engine/Log.h"

#include <algorithm>
#include <string>

namespace Keldra::Core
{
namespace
{

using Platform::IJavaBridge;
using Platform::JavaClass;

/// A class handle tied to the bridge it came from: a new host's bridge finds the class anew.
struct CachedClass
{
    const IJavaBridge* bridge = nullptr;
    JavaClass cls;

    const JavaClass& Get(std::string_view name)
    {
        IJavaBridge& current = Platform::Service<IJavaBridge>();
        // An empty handle is looked up again too, so a lookup that gave none is not remembered as
        // final.
        if (bridge != &current || !cls)
        {
            // Assigned before bridge: if FindClass throws, the old bridge pointer stays and the
            // next call tries the lookup again.
            cls = current.FindClass(name);
            bridge = &current;
        }
        return cls;
    }
};

CachedClass s_NativeUtilityClass;
CachedClass s_SafeAreaClass;

constexpr std::string_view k_SafeAreaLogPrefix = "(SafeAreaUtility)[GetSafeAreaRect]";

} // namespace

std::string NativeUtility::s_Imei;
std::string NativeUtility::s_PhoneBrand;
std::string NativeUtility::s_PhoneModel;

const Platform::JavaClass& NativeUtility::AndroidNativeUtility()
{
    return s_NativeUtilityClass.Get(k_AndroidNativeUtilityClassName);
}

// Single Java entry point for the text calls: the helper's "VeyraInvoke" receives the operation's
// name as its first argument and picks the work from it.
std::string NativeUtility::Invoke(std::string_view method, std::string_view arg)
{
    KELDRA_ASSERT_MAIN_THREAD();
    return Platform::Service<IJavaBridge>().CallStaticString(AndroidNativeUtility(), "VeyraInvoke", {method, arg});
}

std::string NativeUtility::GetImei()
{
    // Asserted here as well as in Invoke, because a cached answer never gets as far as Invoke.
    KELDRA_ASSERT_MAIN_THREAD();
    if (s_Imei.empty())
    {
        s_Imei = Invoke("GetImei", "");
    }
    return s_Imei;
}

std::string NativeUtility::GetPhoneBrand()
{
    KELDRA_ASSERT_MAIN_THREAD();
    if (s_PhoneBrand.empty())
    {
        s_PhoneBrand = Invoke("GetPhoneBrand", "");
    }
    return s_PhoneBrand;
}

std::string NativeUtility::GetPhoneMode()
{
    KELDRA_ASSERT_MAIN_THREAD();
    if (s_PhoneModel.empty())
    {
        s_PhoneModel = Platform::Service<Platform::IApplication>().DeviceModel();
    }
    return s_PhoneModel;
}

void NativeUtility::RestartApp() { Invoke("RestartApp", ""); }

void NativeUtility::SetClipboardData(std::string_view value, const std::function<void()>& successBack)
{
    // The returned text is dropped. A Java exception leaves the function here, so successBack does
    // not run in that case.
    Invoke("CopyToClipboard", value);
    if (successBack)
    {
        successBack();
    }
}

std::string NativeUtility::GetClipboardData() { return Invoke("GetClipboard", ""); }

void NativeUtility::SaveImageToPhotosAlbum(std::span<const std::uint8_t> imageBytes,
                                           const SaveImageCallback& onCompleted, std::string_view fileNamePrefix)
{
    // Answered before any Java call; the callback runs synchronously, as it does on the other
    // paths of this function.
    if (imageBytes.empty())
    {
        if (onCompleted)
        {
            onCompleted(false, "image bytes is empty");
        }
        return;
    }

    std::string answer;
    try
    {
        // Prefix "shot" at tick count 123 gives "shot_123.png"; the ticks keep saves made at
        // different times from sharing a name.
        std::string fileName(fileNamePrefix);
        fileName += '_';
        fileName += std::to_string(Platform::Service<Platform::IClock>().UtcTicks());
        fileName += ".png";
        answer = Platform::Service<IJavaBridge>().CallStaticString(AndroidNativeUtility(), "SaveImageToPhotosAlbum",
                                                                   {imageBytes, fileName});
    }
    catch (const std::exception& e)
    {
        Platform::EngineLog().Error(std::string("[NativeUtility] SaveImageToPhotosAlbum android failed: ") + e.what());
        if (onCompleted)
        {
            onCompleted(false, e.what());
        }
        return;
    }

    // The helper answers "<flag>|<text>". "true|abc" gives success with message "abc", "true|"
    // success with an empty message, and "false|denied" failure with "denied". Without text after
    // the bar, a failure reports the whole answer, so "false" gives "false"; an empty answer gets
    // the fixed text.
    const bool success = !answer.empty() && answer.starts_with("true|");
    std::string message;
    const auto bar = answer.find('|');
    if (bar != std::string::npos && bar + 1 < answer.size())
    {
        message = answer.substr(bar + 1);
    }
    else if (!success)
    {
        message = answer.empty() ? std::string("SaveImageToPhotosAlbum failed") : answer;
    }
    // Called outside the try block, so an exception thrown by the callback reaches the caller and
    // is not reported as a failed save.
    if (onCompleted)
    {
        onCompleted(success, message);
    }
}

void NativeUtility::ResetCache()
{
    KELDRA_ASSERT_MAIN_THREAD();
    s_Imei.clear();
    s_PhoneBrand.clear();
    s_PhoneModel.clear();
    // Resetting to the default also nulls the bridge pointer, so the next Get looks the class up
    // afresh.
    s_NativeUtilityClass = {};
    s_SafeAreaClass = {};
}

const Platform::JavaClass& SafeAreaAPI::safeareaUtilityClass()
{
    return s_SafeAreaClass.Get(k_SafeAreaUtilityClassName);
}

std::int32_t SafeAreaAPI::VeyraInvoke(std::string_view args)
{
    KELDRA_ASSERT_MAIN_THREAD();
    return Platform::Service<IJavaBridge>().CallStaticInt(safeareaUtilityClass(), "GetNotchHeight", {args});
}

std::int32_t SafeAreaUtility::GetNotchHeight() { return SafeAreaAPI::VeyraInvoke(""); }

ScreenRect SafeAreaUtility::GetSafeAreaRect()
{
    // Read first: if the Java call throws, nothing has been logged and the exception goes to the
    // caller.
    const std::int32_t notch = GetNotchHeight();
    const Platform::ScreenInfo screen = Platform::Service<Platform::IScreen>().Info();
    Platform::ILog& log = Platform::EngineLog();
    log.Info(std::string(k_SafeAreaLogPrefix) + " Real Android Device notchHeight:" + std::to_string(notch));
    log.Info(std::string(k_SafeAreaLogPrefix) + " " + std::string(Platform::ToString(screen.orientation)));

    const auto n = static_cast<float>(notch);
    const auto w = static_cast<float>(screen.width);
    const auto h = static_cast<float>(screen.height);
    switch (screen.orientation)
    {
    case Platform::ScreenOrientation::LandscapeLeft:
    case Platform::ScreenOrientation::LandscapeRight:
        // Keeps the notch width free on both sides, so the rectangle stays centred and is the same
        // for either landscape direction. A 2400x1080 screen with notch 80 gives {80, 0, 2240,
        // 1080}.
        return {n, 0.0f, w - 2.0f * n, h};
    case Platform::ScreenOrientation::Portrait:
    case Platform::ScreenOrientation::PortraitUpsideDown:
        // If the screen may turn upside down, both ends are kept free: 1080x2400 with notch 80
        // gives {0, 80, 1080, 2240}. Otherwise just the top is cut, giving {0, 0, 1080, 2320}; y
        // stays 0 because the origin is at the bottom.
        if (screen.autorotateToPortraitUpsideDown)
        {
            return {0.0f, n, w, h - 2.0f * n};
        }
        return {0.0f, 0.0f, w, h - n};
    default:
        // Any other orientation gives an all-zero rectangle, not the full screen.
        return {};
    }
}

// Tries the main display's rendering size, then its system size, then the screen's own size. Width
// and height are always taken from the same source: a rendering size of 1080x0 is dropped whole
// and not completed from the system size. The last source is returned unchecked, so the result can
// still be zero.
ScreenSize ScreenLayoutUtility::GetRuntimeScreenSize()
{
    const Platform::ScreenInfo screen = Platform::Service<Platform::IScreen>().Info();
    if (screen.mainDisplay)
    {
        const Platform::DisplayInfo& display = *screen.mainDisplay;
        ScreenSize size{display.renderingWidth, display.renderingHeight};
        if (size.width <= 0 || size.height <= 0)
        {
            size = {display.systemWidth, display.systemHeight};
        }
        if (size.width > 0 && size.height > 0)
        {
            return size;
        }
    }
    return {screen.width, screen.height};
}

// Unlike GetRuntimeScreenSize, falls back to nothing: a missing display or a non-positive side
// gives 0x0, which tells the caller that no rendering size is known.
ScreenSize ScreenLayoutUtility::GetDisplayRenderingSize()
{
    const auto display = Platform::Service<Platform::IScreen>().MainDisplay();
    if (display && display->renderingWidth > 0 && display->renderingHeight > 0)
    {
        return {display->renderingWidth, display->renderingHeight};
    }
    return {};
}

float ScreenLayoutUtility::GetAspectWidthHeightRatio()
{
    const ScreenSize size = GetRuntimeScreenSize();
    if (size.height > 0)
    {
        return static_cast<float>(size.width) / static_cast<float>(size.height);
    }
    // Reached when no source gave a positive height. The floor of 1 avoids a division by zero;
    // width 1080 with height 0 gives 1080.
    const Platform::ScreenInfo screen = Platform::Service<Platform::IScreen>().Info();
    return static_cast<float>(screen.width) / static_cast<float>(std::max(screen.height, 1));
}

// The comparison is strict, so a ratio equal to the limit still matches width. 1080x1920 gives
// 0.5625, above about 0.4615, and matches height; 1080x2400 gives 0.45 and matches width.
bool ScreenLayoutUtility::IsUIMatchHeight() { return GetAspectWidthHeightRatio() > k_MatchHeightRatio; }

} // namespace Keldra::Core
