/*
 * Pins down what two Java bridges answer to static calls. The desktop bridge hands out a class
 * handle and replies with an empty string or zero. The scriptable bridge replies from scripts
 * registered before the call, records the calls it receives, and turns scripted errors, mistyped
 * answers and removed classes into JavaException.
 */
#include "keldra/platform/android/desktop/DesktopJavaBridge.h"
#include "support/FakeJavaBridge.h"

#include <gtest/gtest.h>

namespace Keldra::Platform
{
namespace
{

constexpr std::string_view k_Helper = "com.example.Helper";

TEST(DesktopJavaBridgeTest, AnswersLikeADesktopBuild)
{
    DesktopJavaBridge bridge;
    const JavaClass cls = bridge.FindClass(k_Helper);
    EXPECT_TRUE(cls);
    EXPECT_EQ(cls.Name(), k_Helper);
    EXPECT_EQ(bridge.CallStaticString(cls, "VeyraInvoke", {"GetImei", ""}), "");
    EXPECT_EQ(bridge.CallStaticInt(cls, "GetNotchHeight", {""}), 0);
}

TEST(FakeJavaBridgeTest, ScriptsMatchMostSpecificFirstAndCallsAreRecorded)
{
    FakeJavaBridge bridge;
    bridge.Returns(std::string(k_Helper), "VeyraInvoke", std::string("any"));
    bridge.Returns(std::string(k_Helper), "VeyraInvoke", std::string("imei-1"), "GetImei");
    bridge.Returns(std::string(k_Helper), "GetNotchHeight", std::int32_t{80});
    // The handler builds its answer from the call itself: with the three image bytes and "n=",
    // Text(1) gives "n=" and Bytes(0).size() gives 3, hence "n=3" below.
    bridge.On(std::string(k_Helper), "Echo",
              [](const JavaCall& call) -> JavaValue
              { return call.Text(1) + std::to_string(call.Bytes(0).size()); });

    const JavaClass cls = bridge.FindClass(k_Helper);
    const std::vector<std::uint8_t> image{1, 2, 3};
    EXPECT_EQ(bridge.CallStaticString(cls, "VeyraInvoke", {"GetImei", ""}), "imei-1");
    // No script names GetPhoneBrand as first argument, so the method-wide script answers, while
    // GetImei above got the narrower one.
    EXPECT_EQ(bridge.CallStaticString(cls, "VeyraInvoke", {"GetPhoneBrand", ""}), "any");
    EXPECT_EQ(bridge.CallStaticInt(cls, "GetNotchHeight", {""}), 80);
    EXPECT_EQ(bridge.CallStaticString(cls, "Echo", {std::span<const std::uint8_t>(image), "n="}), "n=3");
    // A method without a script answers empty instead of failing, and the call is still recorded
    // as the fifth below.
    EXPECT_EQ(bridge.CallStaticString(cls, "Unscripted", {}), "");

    const auto calls = bridge.Calls();
    // Fatal on mismatch, because the indexed reads below would run past the end of a shorter list.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].className, k_Helper);
    EXPECT_EQ(calls[0].method, "VeyraInvoke");
    EXPECT_EQ(calls[0].Text(0), "GetImei");
    EXPECT_EQ(calls[2].returns, JavaCall::Returns::Int);
    EXPECT_EQ(calls[3].Bytes(0), image);
    EXPECT_EQ(bridge.CallCount("VeyraInvoke", "GetImei"), 1u);
    EXPECT_EQ(bridge.CallCount("VeyraInvoke"), 2u);
    EXPECT_EQ(bridge.FindClassCount(k_Helper), 1u);
}

TEST(FakeJavaBridgeTest, JavaErrorsSurfaceAsExceptions)
{
    FakeJavaBridge bridge;
    bridge.Throws(std::string(k_Helper), "VeyraInvoke", "no permission", "GetImei");
    // A text answer scripted for an int method makes the int call throw rather than convert or
    // return zero.
    bridge.Returns(std::string(k_Helper), "GetNotchHeight", std::string("not an int"));
    bridge.RemoveClass("com.example.Missing");

    const JavaClass cls = bridge.FindClass(k_Helper);
    try
    {
        bridge.CallStaticString(cls, "VeyraInvoke", {"GetImei", ""});
        FAIL() << "expected a Java error";
    }
    catch (const JavaException& e)
    {
        EXPECT_STREQ(e.what(), "no permission");
        EXPECT_EQ(e.JavaClassName(), "java.lang.RuntimeException");
    }
    EXPECT_THROW(bridge.CallStaticInt(cls, "GetNotchHeight", {""}), JavaException);
    try
    {
        bridge.FindClass("com.example.Missing");
        FAIL() << "expected a missing class";
    }
    catch (const JavaException& e)
    {
        EXPECT_EQ(e.JavaClassName(), "java.lang.ClassNotFoundException");
    }
}

} // namespace
} // namespace Keldra::Platform
