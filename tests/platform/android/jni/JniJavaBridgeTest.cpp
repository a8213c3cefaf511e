/*
 * Runs the JNI bridge against a real Java VM and the Java test classes Probe and FakePublisherSdk.
 * The fixture builds a bridge, registers it with the host and looks up Probe, whose static methods
 * then echo data, throw, count threads and post messages. The tests cover text and byte
 * conversion, error translation, thread attachment, delivery on the frame loop, the lifetime of
 * activity handles and memory use over many calls. The VM is shared by the whole process, so
 * measurements are compared with a value taken earlier in the same test.
 */
#include "keldra/platform/scene/Scene.h"
#include "platform/android/jni/support/JniTesting.h"
#include "support/HostFixture.h"
#include "support/Wait.h"

#include <malloc.h>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes(); // the ASan runtime's allocator statistics
#endif

namespace Keldra::Testing
{
namespace
{

using Platform::JavaArg;
using Platform::JavaException;
using Platform::JavaReturn;

constexpr const char* k_Probe = "com.keldra.testing.Probe";

class JniJavaBridgeTest : public HostTest
{
protected:
    // The base set-up comes first because Host() is used right after it. The bridge is registered
    // with the host so that code asking for IJavaBridge gets the same one the test calls.
    void SetUp() override
    {
        HostTest::SetUp();
        m_Bridge = MakeJniBridge();
        Host().Set<Platform::IJavaBridge>(m_Bridge);
        m_Probe = m_Bridge->FindClass(k_Probe);
    }

    /// The Java exception a call throws (class, message); fails the test when none is thrown.
    template <class F> std::pair<std::string, std::string> Thrown(F&& call)
    {
        try
        {
            call();
        }
        catch (const JavaException& e)
        {
            return {e.JavaClassName(), e.what()};
        }
        // This failure does not end the test; the empty pair returned next then also fails a
        // comparison against an expected class name.
        ADD_FAILURE() << "no Java exception";
        return {};
    }

    std::shared_ptr<Platform::JniJavaBridge> m_Bridge;
    Platform::JavaClass m_Probe;
};

TEST_F(JniJavaBridgeTest, TextAndBytesCrossIntactInBothDirections)
{
    // The last text needs its explicit length of 10 (3 letters, the nul, 6 letters), or the
    // constructor would stop at the nul. The emoji and the clef lie outside the basic plane, so
    // Java holds each as a surrogate pair, and JNI's modified UTF-8 encodes both those and the nul
    // differently from standard UTF-8.
    for (const std::string& text : std::vector<std::string>{"", "plain", "调用支付失败，订单信息为空",
                                                            "emoji 😀 and 𝄞", std::string("nul\0inside", 10)})
    {
        EXPECT_EQ(m_Bridge->CallStaticString(m_Probe, "echo", {text}), text);
    }
    // Malformed UTF-8 arrives as U+FFFD, never as bytes the VM would reject.
    EXPECT_EQ(m_Bridge->CallStaticString(m_Probe, "echo", {std::string_view("a\xff\xc0z")}),
              "a\uFFFD\uFFFDz");
    const std::vector<std::uint8_t> bytes(1000, 7);
    EXPECT_EQ(m_Bridge->CallStaticInt(m_Probe, "length", {std::span<const std::uint8_t>(bytes)}), 1000);
    // An empty span still matches the byte-array parameter and arrives as an array of length zero.
    EXPECT_EQ(m_Bridge->CallStaticInt(m_Probe, "length", {std::span<const std::uint8_t>()}), 0);
    EXPECT_EQ(m_Bridge->CallStaticString(m_Probe, "describe",
                                         {std::string_view("😀"), std::span<const std::uint8_t>(bytes)}),
              "😀:1000:2");
    EXPECT_EQ(m_Bridge->CallStaticString(m_Probe, "nothing", {}), "") << "a null string answers empty";
}

TEST_F(JniJavaBridgeTest, JavaErrorsBecomeBridgeErrorsAndAreCleared)
{
    using Row = std::pair<std::function<void()>, std::pair<std::string, std::string>>;
    // Each row pairs a call with the exception class and message it must raise. The rows mix
    // errors thrown by Java code, failed class and method lookups, and calls on a null class or a
    // null activity. The activity is null because the fixture's bridge was made without one.
    const std::vector<Row> rows = {
        {[&] { m_Bridge->CallStaticString(m_Probe, "fail", {std::string_view("broken 坏")}); },
         {"java.lang.IllegalStateException", "broken 坏"}},
        {[&] { m_Bridge->CallStaticInt(m_Probe, "failWithoutMessage", {}); },
         {"java.lang.UnsupportedOperationException", ""}},
        {[&] { m_Bridge->FindClass("com.keldra.testing.NoSuchClass"); },
         {"java.lang.ClassNotFoundException", "com.keldra.testing.NoSuchClass"}},
        {[&] { m_Bridge->CallStaticString(m_Probe, "noSuchMethod", {}); },
         {"java.lang.NoSuchMethodError", "noSuchMethod"}},
        // Right name, wrong shape: the signature decides.
        {[&] { m_Bridge->CallStaticString(m_Probe, "length", {std::span<const std::uint8_t>()}); },
         {"java.lang.NoSuchMethodError", "static Lcom/keldra/testing/Probe;.length([B)Ljava/lang/String;"}},
        {[&] { m_Bridge->CallStaticString(Platform::JavaClass(), "echo", {}); },
         {"java.lang.NullPointerException", "static call of echo without a class"}},
        {[&] { m_Bridge->CallVoid(m_Bridge->CurrentActivity(), "init", {}); },
         {"java.lang.NullPointerException", "call of init on null"}},
    };
    for (const auto& [call, expected] : rows)
    {
        EXPECT_EQ(Thrown(call), expected);
        // Nothing is left pending: the next call works.
        EXPECT_EQ(m_Bridge->CallStaticString(m_Probe, "constant", {}), "constant answer");
    }
    // Asks the VM directly as well: JNI allows few functions while an exception is pending, so one
    // left behind would break whatever runs next on this thread.
    EXPECT_FALSE(m_Bridge->Env()->ExceptionCheck());
}

TEST_F(JniJavaBridgeTest, ThreadsAreAttachedOnFirstUseAndDetachedWhenTheyEnd)
{
    // The count is taken as a baseline and not assumed to be zero, as other native threads may
    // already be attached to the shared VM.
    const auto before = m_Bridge->CallStaticInt(m_Probe, "threadCount", {std::string_view("keldra-native")});
    std::string answer;
    std::int32_t during = 0;
    std::thread worker(
        [&]
        {
            // The worker never attaches itself; its first bridge call has to do that. An exception
            // leaving this lambda would end the process through std::terminate.
            answer = m_Bridge->CallStaticString(m_Probe, "echo", {std::string_view("from a native thread")});
            during = m_Bridge->CallStaticInt(m_Probe, "threadCount", {std::string_view("keldra-native")});
        });
    // The join makes answer and during readable here, and the thread's exit is what must have
    // detached it before the last count.
    worker.join();
    EXPECT_EQ(answer, "from a native thread");
    EXPECT_EQ(during, before + 1);
    EXPECT_EQ(m_Bridge->CallStaticInt(m_Probe, "threadCount", {std::string_view("keldra-native")}), before);
}

/// Records the scene messages it receives.
class Recorder final : public Platform::Component, public Platform::ISceneMessageReceiver
{
public:
    bool ReceiveSceneMessage(std::string_view method, const std::optional<std::string>& text) override
    {
        if (method != "OnText")
        {
            return false;
        }
        // Kept to show which thread ran the handler, since the messages are posted from a
        // different one.
        threads.push_back(std::this_thread::get_id());
        texts.push_back(text);
        return true;
    }
    std::vector<std::optional<std::string>> texts;
    std::vector<std::thread::id> threads;
};

TEST_F(JniJavaBridgeTest, JavaThreadsPostThroughTheNativeMethodAndTheFrameLoopDelivers)
{
    auto& recorder = Platform::Scene().CreateObject("Receiver").AddComponent<Recorder>();
    m_Bridge->CallStaticInt(
        m_Probe, "postFromThread",
        {std::string_view("Receiver"), std::string_view("OnText"), std::string_view("100")});
    // Delivery happens inside Loop().Step(), so the wait has to drive the loop itself. 101 is the
    // 100 numbered texts plus a final null.
    const bool done = WaitUntil(
        [&]
        {
            Loop().Step();
            return recorder.texts.size() >= 101;
        });
    // Joined before the assertions, because a failing ASSERT returns at once and would leave the
    // Java thread running into later tests.
    m_Bridge->CallStaticInt(m_Probe, "joinPoster", {});
    ASSERT_TRUE(done);
    // The wait accepts 101 or more; this rejects surplus messages and protects the indexing below.
    ASSERT_EQ(recorder.texts.size(), 101u);
    for (int i = 0; i < 100; ++i)
    {
        // Text i must be the number i, which proves that posting order survives the queue.
        EXPECT_EQ(recorder.texts[static_cast<std::size_t>(i)], std::to_string(i));
    }
    EXPECT_FALSE(recorder.texts.back().has_value()) << "a Java null arrives as no text";
    for (auto id : recorder.threads)
    {
        EXPECT_EQ(id, std::this_thread::get_id());
    }
}

TEST_F(JniJavaBridgeTest, TheActivityTakesInstanceCallsOfEveryShape)
{
    // A second bridge with an activity, as the one from the fixture has none.
    auto bridge = MakeJniBridge(true);
    JniSdkControl sdk(bridge);
    const Platform::JavaObject activity = bridge->CurrentActivity();
    ASSERT_TRUE(activity);
    EXPECT_EQ(activity.ClassName(), "com.keldra.testing.FakePublisherSdk");
    EXPECT_EQ(bridge->CallInt(activity, "getSDKType", {}), 1);
    EXPECT_TRUE(bridge->CallBool(activity, "setSDKLanguage", {std::string_view(R"({"language":"zh"})")}));
    const std::vector<std::uint8_t> png{1, 2, 3};
    EXPECT_EQ(bridge->CallString(activity, "writeBytesToFile",
                                 {std::string_view("a.png"), std::span<const std::uint8_t>(png)}),
              "/sim/files/a.png");
    EXPECT_EQ(bridge->CallString(activity, "getUserInfo", {}), std::nullopt) << "Java null";
    bridge->CallVoid(activity, "screenshotNotify", {std::span<const std::uint8_t>(png)});
    // getSDKType exists but returns an int, so asking for void looks up "()V" and finds nothing.
    EXPECT_EQ(Thrown([&] { bridge->CallVoid(activity, "getSDKType", {}); }),
              (std::pair<std::string, std::string>{"java.lang.NoSuchMethodError",
                                                   "Lcom/keldra/testing/FakePublisherSdk;.getSDKType()V"}));
    sdk.Throws("login", "dead", "java.lang.SecurityException");
    EXPECT_EQ(Thrown([&] { bridge->CallVoid(activity, "login", {std::string_view("")}); }),
              (std::pair<std::string, std::string>{"java.lang.SecurityException", "dead"}));
    const auto calls = sdk.Calls();
    // Six calls reached Java: getSDKType, setSDKLanguage, writeBytesToFile, getUserInfo,
    // screenshotNotify and the throwing login. The refused getSDKType()V failed at lookup and is
    // not among them.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[2].args, (std::vector<Platform::JavaCall::Arg>{std::string("a.png"), png}));
    EXPECT_EQ(calls[2].returns, JavaReturn::String);

    // Clearing the activity invalidates handles given out earlier: the old one now fails like a
    // Java null.
    bridge->SetActivity(nullptr);
    EXPECT_FALSE(bridge->CurrentActivity());
    EXPECT_EQ(Thrown([&] { bridge->CallInt(activity, "getSDKType", {}); }).first,
              "java.lang.NullPointerException");

    // A new activity: the old handle stays stale, the new one works.
    JNIEnv* env = bridge->Env();
    jclass sdkClass = env->FindClass("com/keldra/testing/FakePublisherSdk");
    jobject another = env->NewObject(sdkClass, env->GetMethodID(sdkClass, "<init>", "()V"));
    bridge->SetActivity(another);
    // The local references are dropped before the activity is used again, so the call at the end
    // also shows that the bridge does not depend on them.
    env->DeleteLocalRef(another);
    env->DeleteLocalRef(sdkClass);
    EXPECT_EQ(Thrown([&] { bridge->CallInt(activity, "getSDKType", {}); }).first,
              "java.lang.NullPointerException");
    EXPECT_EQ(bridge->CallInt(bridge->CurrentActivity(), "getSDKType", {}), 1);
}

// Under AddressSanitizer malloc is served by the sanitizer's own allocator, which glibc's
// mallinfo2 knows nothing about, so the figure comes from its runtime instead.
std::size_t CHeapBytes()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

TEST_F(JniJavaBridgeTest, AMillionCallsLeaveLocalReferencesAndHeapsFlat)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int k_Calls = 100'000;
#else
    constexpr int k_Calls = 1'000'000;
#endif
    const std::vector<std::uint8_t> bytes(16, 1);
    // Makes two calls per round and returns the summed result sizes, so the caller can check that
    // the calls really answered. Each round adds 20: 4 for "ping" and 16 for the array length.
    auto run = [&](int n)
    {
        std::size_t total = 0;
        for (int i = 0; i < n; ++i)
        {
            total += m_Bridge->CallStaticString(m_Probe, "echo", {std::string_view("ping")}).size();
            total += static_cast<std::size_t>(
                m_Bridge->CallStaticInt(m_Probe, "length", {std::span<const std::uint8_t>(bytes)}));
            // Every thousandth round also takes the error path, which handles references of its
            // own. The call throws, so it adds nothing to the total.
            if (i % 1000 == 0)
            {
                try
                {
                    m_Bridge->CallStaticString(m_Probe, "fail", {std::string_view("x")});
                }
                catch (const JavaException&)
                {
                }
            }
        }
        return total;
    };
    run(20'000); // compiled, caches filled
    const std::size_t cBefore = CHeapBytes();
    // The figure travels as text because the bridge's integer calls carry only 32 bits.
    const long long javaBefore = std::stoll(m_Bridge->CallStaticString(m_Probe, "heapUsed", {}));
    EXPECT_EQ(run(k_Calls), static_cast<std::size_t>(k_Calls) * 20);
    const std::size_t cAfter = CHeapBytes();
    const long long javaAfter = std::stoll(m_Bridge->CallStaticString(m_Probe, "heapUsed", {}));
    // A leaked local reference per call would hold 2 references × 8 bytes per iteration in the VM's
    // handle blocks (C heap) and keep two objects alive per iteration (Java heap).
    const auto leakBound = static_cast<long long>(k_Calls) * 2; // well below 16 bytes per call
    // Converted to signed before subtracting: the heap may have shrunk, and an unsigned difference
    // would wrap to a huge number.
    EXPECT_LT(static_cast<long long>(cAfter) - static_cast<long long>(cBefore), leakBound);
    EXPECT_LT(javaAfter - javaBefore, leakBound);
}

} // namespace
} // namespace Keldra::Testing
