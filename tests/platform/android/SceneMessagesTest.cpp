/*
 * Checks how messages posted from the Java side reach scene components, and how the desktop bridge
 * and the simulated SDK answer instance calls. Posts wait in the bridge's queue until a frame
 * runs; only then is the object looked up by name and its receiver asked to take the method.
 * Undeliverable messages and throwing handlers end up in the log and do not hold up the messages
 * behind them. Bad instance calls raise JavaException with the class name Java would use.
 */
#include "keldra/platform/android/JavaBridge.h"
#include "keldra/platform/android/desktop/DesktopJavaBridge.h"
#include "keldra/platform/android/simulated/SimulatedPublisherSdk.h"
#include "keldra/platform/scene/Scene.h"
#include "support/HostFixture.h"

#include <gtest/gtest.h>

namespace Keldra::Platform
{
namespace
{

class Receiver final : public Component, public ISceneMessageReceiver
{
public:
    bool ReceiveSceneMessage(std::string_view method, const std::optional<std::string>& text) override
    {
        if (method == "Throw")
        {
            throw std::runtime_error("handler failed");
        }
        if (method != "Take")
        {
            // False means the method is unknown here, which the queue reports as the "no receiver
            // for the method" warning.
            return false;
        }
        // The marker keeps an absent text distinguishable from an empty one in the recorded list.
        received.push_back(text.value_or("<null>"));
        return true;
    }
    std::vector<std::string> received;
};

class SceneMessagesTest : public Testing::HostTest
{
};

TEST_F(SceneMessagesTest, MessagesAreAddressedByNameAtDeliveryOnTheNextFrame)
{
    auto& queue = Host().Get<IJavaBridge>().SceneMessages();
    queue.Post("Target", "Take", std::string_view("early"));
    queue.Post("Target", "Take", std::nullopt);
    auto& receiver = Scene().CreateObject("Target").AddComponent<Receiver>(); // made after the posts
    // Creating the object and its component delivers nothing by itself; the messages stay queued
    // until the frame below.
    EXPECT_TRUE(receiver.received.empty());
    RunFrames(1);
    EXPECT_EQ(receiver.received, (std::vector<std::string>{"early", "<null>"}));
    EXPECT_EQ(queue.PendingCount(), 0u);
}

TEST_F(SceneMessagesTest, AThrowingHandlerIsLoggedAndLaterMessagesStillArrive)
{
    auto& receiver = Scene().CreateObject("Target").AddComponent<Receiver>();
    auto& queue = Host().Get<IJavaBridge>().SceneMessages();
    queue.Post("Target", "Throw", std::string_view(""));
    queue.Post("Target", "Missing", std::string_view(""));
    queue.Post("Nobody", "Take", std::string_view(""));
    // Posted last on purpose: it arrives only if the throwing handler, the unknown method and the
    // unknown object before it did not stop the delivery.
    queue.Post("Target", "Take", std::string_view("after"));
    RunFrames(1);
    EXPECT_EQ(receiver.received, std::vector<std::string>{"after"});
    EXPECT_TRUE(Log().Contains(LogType::Exception, "handler failed"));
    EXPECT_TRUE(Log().Contains(LogType::Warning, "no receiver for the method: Target.Missing"));
    EXPECT_TRUE(Log().Contains(LogType::Warning, "no scene object: Nobody.Take"));

    // An inactive object does not receive.
    receiver.Object().SetActive(false);
    EXPECT_FALSE(queue.SendNow("Target", "Take", std::string("x")));
}

TEST_F(SceneMessagesTest, TheDesktopBridgeHasNoActivityAndInstanceCallsFailLikeJava)
{
    DesktopJavaBridge bridge;
    EXPECT_FALSE(bridge.CurrentActivity());
    try
    {
        bridge.CallVoid(bridge.CurrentActivity(), "login", {""});
        FAIL() << "expected a Java error";
    }
    catch (const JavaException& e)
    {
        EXPECT_EQ(e.JavaClassName(), "java.lang.NullPointerException");
    }
    // A handle that is not null fails too, since the desktop bridge has no object behind it.
    EXPECT_THROW(bridge.CallInt(JavaObject("x", 7), "getSDKType", {}), JavaException);
}

TEST_F(SceneMessagesTest, TheSimulatedSdkChecksSignaturesLikeJava)
{
    SimulatedPublisherSdk sdk;
    const JavaObject activity = sdk.CurrentActivity();
    ASSERT_TRUE(activity);
    EXPECT_EQ(sdk.CallInt(activity, "getSDKType", {}), 1);
    // Each row breaks one part of a call: the return type, the argument list or the name. The name
    // alone is not enough to find a method.
    const struct
    {
        std::string_view method;
        JavaReturn returns;
        bool withText;
    } wrong[] = {
        {"getSDKType", JavaReturn::String, false},  // wrong return type
        {"login", JavaReturn::Void, false},         // "()" instead of "(String)"
        {"getAppConfig", JavaReturn::String, true}, // "(String)" instead of "()"
        {"noSuchMethod", JavaReturn::Void, true},
    };
    for (const auto& call : wrong)
    {
        const JavaArg text = std::string_view("");
        // The span points at the local text, which lives until the end of the iteration and so
        // outlasts the call.
        const std::span<const JavaArg> args =
            call.withText ? std::span<const JavaArg>(&text, 1) : std::span<const JavaArg>();
        try
        {
            sdk.CallObject(activity, call.method, args, call.returns);
            // Non-fatal, so the remaining rows still run after one row fails.
            ADD_FAILURE() << call.method;
        }
        catch (const JavaException& e)
        {
            EXPECT_EQ(e.JavaClassName(), "java.lang.NoSuchMethodError") << call.method;
        }
    }
    // One good call plus the refused one with the String return type make two.
    EXPECT_EQ(sdk.CallCount("getSDKType"), 2u); // refused calls are recorded too
    // Static calls go to the desktop bridge.
    EXPECT_EQ(sdk.CallStaticString(sdk.FindClass("com.tessik.android.NativeUtility"), "VeyraInvoke",
                                   {"GetImei", ""}),
              "");
}

} // namespace
} // namespace Keldra::Platform
