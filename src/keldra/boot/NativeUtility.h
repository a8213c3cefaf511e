#pragma once
/// @file NativeUtility.h
/// @brief Device facts and services through the game's Android helper classes, and the screen
/// measurements that decide the UI layout.
///
/// Threads: main thread only; the caches are plain statics.
/// Java errors of the generic entry points propagate as `Platform::JavaException`; only the image
/// save catches them.

#include "keldra/platform/android/JavaBridge.h"
#include "keldra/platform/scene/Scene.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace Keldra::Core
{

class NativeUtility
{
public:
    static constexpr std::string_view k_AndroidNativeUtilityClassName = "com.tessik.android.NativeUtility";
    /// Name of a stored unique-id preference of other platforms; unused on Android.
    static constexpr std::string_view k_UniqueIdentifierSaveKey = "Wechat_UniqueIdentifier";

    using SaveImageCallback = std::function<void(bool success, const std::string& message)>;

    /// The helper class on the current host's Java bridge, found on first use.
    static const Platform::JavaClass& AndroidNativeUtility();

    /// The device id; an empty answer is not cached, so the next call asks again.
    static std::string GetImei();
    /// The device brand; cached like the device id.
    static std::string GetPhoneBrand();
    /// The device model as the engine reports it (no Java call); cached once known.
    static std::string GetPhoneMode();
    static void RestartApp();
    /// Copies `value` to the clipboard, then calls `successBack` (without checking any result).
    static void SetClipboardData(std::string_view value, const std::function<void()>& successBack = {});
    static std::string GetClipboardData();

    /// Saves PNG bytes to the photo album as "<prefix>_<UTC ticks>.png" and reports
    /// (success, message) to `onCompleted`. `fileNamePrefix` comes from game code and is passed
    /// to the helper class unchanged.
    static void SaveImageToPhotosAlbum(std::span<const std::uint8_t> imageBytes, const SaveImageCallback& onCompleted,
                                       std::string_view fileNamePrefix);

    /// Forgets the cached values and class handle (a new run, or a test).
    static void ResetCache();

private:
    static std::string Invoke(std::string_view method, std::string_view arg);

    static std::string s_Imei;
    static std::string s_PhoneBrand;
    static std::string s_PhoneModel;
};

class SafeAreaAPI
{
public:
    static constexpr std::string_view k_SafeAreaUtilityClassName = "com.tessik.tessiklibrary.SafeAreaUtility";

    /// The helper class on the current host's Java bridge, found on first use.
    static const Platform::JavaClass& safeareaUtilityClass();
    /// "GetNotchHeight" with `args`: the cut-out height in pixels.
    static std::int32_t VeyraInvoke(std::string_view args);
};

/// A rectangle in screen pixels, origin at the bottom left.
struct ScreenRect
{
    float x = 0.0f;
    float y = 0.0f;
    float width = 0.0f;
    float height = 0.0f;

    friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

class SafeAreaUtility
{
public:
    static std::int32_t GetNotchHeight();
    /// The usable screen rectangle around the cut-out. A notch larger than half the screen gives a
    /// negative width or height, as the device reports it.
    static ScreenRect GetSafeAreaRect();
};

struct ScreenSize
{
    int width = 0;
    int height = 0;

    friend bool operator==(const ScreenSize&, const ScreenSize&) = default;
};

class ScreenLayoutUtility
{
public:
    static constexpr bool TrackDisplayRenderingSize = true;
    /// UI ratio at and below which the canvas matches width (6/13 in single precision).
    static constexpr float k_MatchHeightRatio = 6.0f / 13.0f;

    static constexpr int GetScreenChangeStableFrameCount() { return 4; }
    static ScreenSize GetRuntimeScreenSize();
    static ScreenSize GetDisplayRenderingSize();
    static float GetAspectWidthHeightRatio();
    static bool IsUIMatchHeight();

    /// Sets the width-or-height match of the canvas scaler on `scalerGo`, when it carries one:
    /// 1 (height) when `IsUIMatchHeight()` holds, else 0 (width). `Scaler` is the UI's canvas
    /// scaler component, with a float `matchWidthOrHeight`.
    template <class Scaler> static void CheckAndModifyMatchWidthOrHeight(Platform::SceneObject* scalerGo)
    {
        if (scalerGo == nullptr)
        {
            return;
        }
        if (Scaler* scaler = scalerGo->GetComponent<Scaler>())
        {
            scaler->matchWidthOrHeight = IsUIMatchHeight() ? 1.0f : 0.0f;
        }
    }
};

} // namespace Keldra::Core
