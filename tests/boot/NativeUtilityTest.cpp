/*
 * Drives the static calls of NativeUtility, SafeAreaUtility and ScreenLayoutUtility against
 * scripted Java answers and a screen set by hand. SetUp puts a Java bridge and a manual clock into
 * the host, and each test scripts answers, calls the utility and then reads back the recorded
 * calls or log lines. Every test runs once for each bridge kind, so both must show the same
 * behaviour. Scripting has to come before the call that uses it, and remembered facts and class
 * handles have to be reset between tests.
 */
#include "keldra/boot/NativeUtility.h"

#include "keldra/platform/android/desktop/DesktopJavaBridge.h"
#include "keldra/platform/app/Application.h"
#include "keldra/platform/app/Screen.h"
#include "keldra/platform/clock/ManualClock.h"
#include "keldra/platform/scene/Scene.h"
#include "support/FakeJavaBridge.h"
#include "support/HostFixture.h"
#include "support/ScriptedJava.h"

namespace Keldra::Core
{
namespace
{

using Platform::JavaValue;
using Platform::LogType;
using Platform::ScreenOrientation;

constexpr const char* k_Native = "com.tessik.android.NativeUtility";
constexpr const char* k_SafeArea = "com.tessik.tessiklibrary.SafeAreaUtility";

/// Runs over the simulated bridge and, when the JDK is part of the build, over JNI with real Java
/// helper classes.
class NativeUtilityTest : public Testing::HostTest, public ::testing::WithParamInterface<std::string>
{
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        // The utility's calls are static, so what it remembers can outlive a test. It is cleared
        // here and again in TearDown, or one test's answers could reach the next.
        NativeUtility::ResetCache();
        m_Java = Testing::MakeScriptedJava(GetParam());
        // From here on the host hands out the bridge of m_Java, so what a test scripts there is
        // what the utilities receive.
        Host().Set<Platform::IJavaBridge>(m_Java->Bridge());
        // Saved images get the clock's ticks in their file name. No test advances this clock, so
        // the name can be predicted from k_DefaultStartTicks.
        Host().Set<Platform::IClock>(std::make_shared<Platform::ManualClock>());
    }
    void TearDown() override
    {
        NativeUtility::ResetCache();
        HostTest::TearDown();
    }

    // Replaces the whole screen description, so an omitted argument also clears what an earlier
    // call set: without a display argument, the previous display is gone.
    void SetScreen(int w, int h, ScreenOrientation o, bool upsideDown = false,
                   std::optional<Platform::DisplayInfo> display = std::nullopt)
    {
        Platform::ScreenInfo info;
        info.width = w;
        info.height = h;
        info.orientation = o;
        info.autorotateToPortraitUpsideDown = upsideDown;
        info.mainDisplay = display;
        Host().Get<Platform::IScreen>().SetInfo(info);
    }

    std::unique_ptr<Testing::ScriptedJava> m_Java;
};

TEST_P(NativeUtilityTest, SaveImageAnswersBecomeSuccessAndMessage)
{
    struct Case
    {
        std::optional<std::string> answer; // none: the Java call throws
        bool success;
        std::string message;
    };
    // The word before the bar decides success and the rest is the message: "false|disk full" gives
    // false and "disk full". Text without a bar is a failure and is itself the message, and an
    // empty answer gets a fixed message.
    const std::vector<Case> cases = {
        {"true|/sdcard/DCIM/shot.png", true, "/sdcard/DCIM/shot.png"},
        {"true|", true, ""},
        {"no permission", false, "no permission"},
        {"false|disk full", false, "disk full"},
        {"", false, "SaveImageToPhotosAlbum failed"},
        {std::nullopt, false, "storage unavailable"},
    };
    const std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G'};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.answer.value_or("<throws>"));
        if (c.answer)
        {
            m_Java->Returns(k_Native, "SaveImageToPhotosAlbum", *c.answer);
        }
        else
        {
            m_Java->Throws(k_Native, "SaveImageToPhotosAlbum", "storage unavailable");
        }
        int calls = 0;
        // Starts as the opposite of the expected value, so a callback that never runs cannot pass
        // by chance.
        bool success = !c.success;
        std::string message = "unset";
        NativeUtility::SaveImageToPhotosAlbum(
            png,
            [&](bool ok, const std::string& text)
            {
                ++calls;
                success = ok;
                message = text;
            },
            "shot");
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(success, c.success);
        EXPECT_EQ(message, c.message);
    }
    // Six cases leave a single error entry: a failure reported in Java's answer is not logged as
    // an error, only the thrown one is.
    EXPECT_EQ(Log().Texts(LogType::Error),
              std::vector<std::string>{
                  "[NativeUtility] SaveImageToPhotosAlbum android failed: storage unavailable"});

    // The last case throws, yet its call is recorded with its arguments. The name "shot" becomes
    // "shot_", then the ticks, then ".png".
    const auto call = m_Java->Calls().back();
    EXPECT_EQ(call.Bytes(0), png);
    EXPECT_EQ(call.Text(1), "shot_" + std::to_string(Platform::ManualClock::k_DefaultStartTicks) + ".png");
}

TEST_P(NativeUtilityTest, EmptyImageFailsWithoutAJavaCall)
{
    std::string message;
    NativeUtility::SaveImageToPhotosAlbum(
        {},
        [&](bool ok, const std::string& text)
        {
            EXPECT_FALSE(ok);
            message = text;
        },
        "x");
    // A missing callback must be tolerated on the failure path too.
    NativeUtility::SaveImageToPhotosAlbum({}, nullptr, "x");
    EXPECT_EQ(message, "image bytes is empty");
    EXPECT_TRUE(m_Java->Calls().empty());
}

TEST_P(NativeUtilityTest, DeviceFactsAreCachedOnceKnownAndAskedAgainWhileEmpty)
{
    // The phone model is expected from this application info; no Java answer is scripted for it.
    auto info = Host().Get<Platform::IApplication>().Info();
    info.deviceModel = "Pixel 8";
    Host().Get<Platform::IApplication>().SetInfo(info);

    // Nothing is scripted yet, so the answer is empty. An empty answer must not be remembered, or
    // the value scripted next would never be seen.
    EXPECT_EQ(NativeUtility::GetImei(), "");
    m_Java->Returns(k_Native, "VeyraInvoke", std::string("imei-42"), "GetImei");
    m_Java->Returns(k_Native, "VeyraInvoke", std::string("Google"), "GetPhoneBrand");
    EXPECT_EQ(NativeUtility::GetImei(), "imei-42");
    EXPECT_EQ(NativeUtility::GetImei(), "imei-42");
    EXPECT_EQ(NativeUtility::GetPhoneBrand(), "Google");
    EXPECT_EQ(NativeUtility::GetPhoneBrand(), "Google");
    EXPECT_EQ(NativeUtility::GetPhoneMode(), "Pixel 8");
    // Three calls to GetImei but two Java calls: the first came back empty, the second fetched
    // "imei-42", and the third was served from memory.
    EXPECT_EQ(m_Java->CallCount("VeyraInvoke", "GetImei"), 2u);
    EXPECT_EQ(m_Java->CallCount("VeyraInvoke", "GetPhoneBrand"), 1u);
    EXPECT_EQ(m_Java->FindClassCount(k_Native), 1u) << "the class handle is created on first use";
}

TEST_P(NativeUtilityTest, ClipboardAndRestartGoThroughTheGenericEntryPoint)
{
    m_Java->Returns(k_Native, "VeyraInvoke", std::string("copied text"), "GetClipboard");
    bool called = false;
    NativeUtility::SetClipboardData("hello world", [&] { called = true; });
    NativeUtility::SetClipboardData("again");
    EXPECT_EQ(NativeUtility::GetClipboardData(), "copied text");
    NativeUtility::RestartApp();

    EXPECT_TRUE(called);
    const auto calls = m_Java->Calls();
    // Two copies, one read and one restart, in the order they were made. The second copy has no
    // callback and still has to reach Java.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].className, k_Native);
    EXPECT_EQ(calls[0].method, "VeyraInvoke");
    EXPECT_EQ(calls[0].Text(0), "CopyToClipboard");
    EXPECT_EQ(calls[0].Text(1), "hello world");
    EXPECT_EQ(calls[2].Text(0), "GetClipboard");
    // Reading the clipboard needs no value, but the entry point still receives a second argument,
    // which is empty.
    EXPECT_EQ(calls[2].Text(1), "");
    EXPECT_EQ(calls[3].Text(0), "RestartApp");
}

TEST_P(NativeUtilityTest, JavaErrorsOfTheGenericEntryPointReachTheCaller)
{
    // Unlike saving an image, which turns an exception into a failed callback, these getters let
    // it through.
    m_Java->Throws(k_Native, "VeyraInvoke", "SecurityException", "GetImei");
    EXPECT_THROW(NativeUtility::GetImei(), Platform::JavaException);
    m_Java->RemoveClass(k_Native);
    // The lookup made by GetImei above is remembered, so the removed class is noticed only after a
    // reset.
    NativeUtility::ResetCache();
    EXPECT_THROW(NativeUtility::GetPhoneBrand(), Platform::JavaException);
}

TEST_P(NativeUtilityTest, DesktopBridgeGivesEmptyFactsAndAFailedSave)
{
    Host().Set<Platform::IJavaBridge>(std::make_shared<Platform::DesktopJavaBridge>());
    EXPECT_EQ(NativeUtility::GetImei(), "");
    EXPECT_EQ(SafeAreaUtility::GetNotchHeight(), 0);
    std::string message;
    NativeUtility::SaveImageToPhotosAlbum(
        std::vector<std::uint8_t>{1}, [&](bool, const std::string& m) { message = m; }, "p");
    EXPECT_EQ(message, "SaveImageToPhotosAlbum failed");
}

TEST_P(NativeUtilityTest, SafeAreaRectFollowsOrientationAndNotch)
{
    struct Case
    {
        ScreenOrientation orientation;
        int w;
        int h;
        bool upsideDown;
        ScreenRect rect;
    };
    // With a notch of 80, the landscape cases lose it on both sides: 2400 - 2 * 80 = 2240,
    // starting at 80. Portrait loses it once, 2400 - 80 = 2320 from 0, unless upside-down is
    // allowed; then both ends are kept free, 2240 from 80. AutoRotation and Unknown give an
    // all-zero rectangle.
    const std::vector<Case> cases = {
        {ScreenOrientation::LandscapeLeft, 2400, 1080, false, {80, 0, 2240, 1080}},
        {ScreenOrientation::LandscapeRight, 2400, 1080, true, {80, 0, 2240, 1080}},
        {ScreenOrientation::Portrait, 1080, 2400, false, {0, 0, 1080, 2320}},
        {ScreenOrientation::Portrait, 1080, 2400, true, {0, 80, 1080, 2240}},
        {ScreenOrientation::PortraitUpsideDown, 1080, 2400, true, {0, 80, 1080, 2240}},
        {ScreenOrientation::AutoRotation, 1080, 2400, false, {0, 0, 0, 0}},
        {ScreenOrientation::Unknown, 1080, 2400, false, {0, 0, 0, 0}},
    };
    m_Java->Returns(k_SafeArea, "GetNotchHeight", std::int32_t{80});
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(Platform::ToString(c.orientation)) +
                     (c.upsideDown ? " upside-down allowed" : ""));
        SetScreen(c.w, c.h, c.orientation, c.upsideDown);
        EXPECT_EQ(SafeAreaUtility::GetSafeAreaRect(), c.rect);
    }
    const auto calls = m_Java->Calls();
    // One Java call per rectangle: the notch height is asked for each time, even for orientations
    // whose rectangle is all zero.
    ASSERT_EQ(calls.size(), cases.size());
    EXPECT_EQ(calls[0].className, k_SafeArea);
    EXPECT_EQ(calls[0].Text(0), "");
    EXPECT_EQ(calls[0].returns, Platform::JavaCall::Returns::Int);

    const auto infos = Log().Texts(LogType::Log);
    ASSERT_GE(infos.size(), 2u);
    EXPECT_EQ(infos[0], "(SafeAreaUtility)[GetSafeAreaRect] Real Android Device notchHeight:80");
    EXPECT_EQ(infos[1], "(SafeAreaUtility)[GetSafeAreaRect] LandscapeLeft");
}

TEST_P(NativeUtilityTest, LayoutMatchesWidthOrHeightByTheSinglePrecisionRatio)
{
    using Platform::DisplayInfo;
    struct Case
    {
        const char* name;
        int screenW;
        int screenH;
        std::optional<DisplayInfo> display;
        ScreenSize runtime;
        ScreenSize rendering;
        bool matchHeight;
    };
    // The runtime size is the rendering size if both of its sides are known, else the display's
    // system size, else the screen's. A half-known 1080x0 therefore counts as 0x0 and gives way to
    // 1440x2560. The cases place the switch to matching height somewhere between 1080/2340, about
    // 0.46, and 1440/2560, about 0.56.
    const std::vector<Case> cases = {
        {"system size when rendering is 0x0",
         720,
         1280,
         DisplayInfo{0, 0, 1080, 2340},
         {1080, 2340},
         {0, 0},
         false},
        {"rendering size first",
         720,
         1280,
         DisplayInfo{1920, 1080, 2400, 1080},
         {1920, 1080},
         {1920, 1080},
         true},
        {"screen without a display", 1080, 2400, std::nullopt, {1080, 2400}, {0, 0}, false},
        {"screen when the display knows nothing",
         1280,
         720,
         DisplayInfo{0, 0, 0, 0},
         {1280, 720},
         {0, 0},
         true},
        {"half-known rendering size",
         720,
         1280,
         DisplayInfo{1080, 0, 1440, 2560},
         {1440, 2560},
         {0, 0},
         true},
        {"zero-height screen", 500, 0, std::nullopt, {500, 0}, {0, 0}, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Portrait is passed even for 1280x720, which must still match height, so the decision
        // follows the sizes and not the orientation.
        SetScreen(c.screenW, c.screenH, ScreenOrientation::Portrait, false, c.display);
        EXPECT_EQ(ScreenLayoutUtility::GetRuntimeScreenSize(), c.runtime);
        EXPECT_EQ(ScreenLayoutUtility::GetDisplayRenderingSize(), c.rendering);
        EXPECT_EQ(ScreenLayoutUtility::IsUIMatchHeight(), c.matchHeight);
    }
    SetScreen(500, 0, ScreenOrientation::Portrait);
    // A height of zero must not divide: the ratio is then the width itself, as if the height were
    // 1.
    EXPECT_FLOAT_EQ(ScreenLayoutUtility::GetAspectWidthHeightRatio(), 500.0f);
    EXPECT_TRUE(ScreenLayoutUtility::TrackDisplayRenderingSize);
    EXPECT_EQ(ScreenLayoutUtility::GetScreenChangeStableFrameCount(), 4);
}

/// The UI's canvas scaler, as far as the layout decision touches it.
class TestCanvasScaler final : public Platform::Component
{
public:
    // Neither 0 nor 1, so each of the two possible decisions shows up as a change.
    float matchWidthOrHeight = 0.5f;
};

TEST_P(NativeUtilityTest, CanvasScalerMatchFollowsTheLayoutDecision)
{
    Platform::SceneObject& plain = Platform::Scene().CreateObject("NoScaler");
    Platform::SceneObject& canvas = Platform::Scene().CreateObject("Canvas");
    TestCanvasScaler& scaler = canvas.AddComponent<TestCanvasScaler>();

    SetScreen(1080, 2340, ScreenOrientation::Portrait, false, Platform::DisplayInfo{0, 0, 1080, 2340});
    ScreenLayoutUtility::CheckAndModifyMatchWidthOrHeight<TestCanvasScaler>(&canvas);
    EXPECT_EQ(scaler.matchWidthOrHeight, 0.0f);

    // No display is given, so the 2400x1080 screen decides: the ratio is about 2.2 and the scaler
    // goes to 1.
    SetScreen(2400, 1080, ScreenOrientation::LandscapeLeft);
    ScreenLayoutUtility::CheckAndModifyMatchWidthOrHeight<TestCanvasScaler>(&canvas);
    EXPECT_EQ(scaler.matchWidthOrHeight, 1.0f);

    // An object without a scaler and a null object are both accepted. Nothing is compared here;
    // the calls just have to return.
    ScreenLayoutUtility::CheckAndModifyMatchWidthOrHeight<TestCanvasScaler>(&plain);
    ScreenLayoutUtility::CheckAndModifyMatchWidthOrHeight<TestCanvasScaler>(nullptr);
}

// The bridge kind becomes the test name's suffix, so each kind has to be unique and made of
// characters GoogleTest allows in names.
INSTANTIATE_TEST_SUITE_P(Bridges, NativeUtilityTest, ::testing::ValuesIn(Testing::JavaBridgeKinds()),
                         [](const auto& info) { return info.param; });

} // namespace
} // namespace Keldra::Core
