/*
 * Drives init, login, payment and feature requests through the SDK bridge and checks the events
 * that reach the game callback. A request goes to the SDK behind the host's Java bridge, and its
 * answer waits in a queue until the frame loop dispatches it to the listener, which appends to
 * `m_Events`. Tests therefore step frames before they expect an event, by a fixed count when
 * answers are queued during the call and with `RunUntil` when another thread posts them. The
 * fixture resets the bridge's statics around each test, so events and login state start empty.
 */
#include "sdk/SdkFixture.h"
#include "support/ScriptedJava.h"

namespace Keldra::Testing
{
namespace
{

using namespace quorsdk;

class RoundTripTest : public SdkTest
{
};

TEST_F(RoundTripTest, LoginRequestIsAnsweredThroughTheFrameLoop)
{
    // Registers the recording callback; without a listener `m_Events` would stay empty whatever
    // the SDK answered.
    Bridge();
    EXPECT_EQ(m_Sdk->GameObjectName(), "SDKBridge");
    QuorInitInfo init;
    init.gid = "g1";
    init.pid = "p1";
    SDK::SDKBridge::Init(init);
    SDK::SDKBridge::Login();
    EXPECT_TRUE(m_Events.empty()); // answers wait for the frame loop
    // One answer for `Init` and one for `Login`, both queued during the calls. A single frame
    // drains the two in request order.
    EXPECT_EQ(m_Sdk->SceneMessages().PendingCount(), 2u);
    RunFrames(1);
    ASSERT_EQ(m_Events.size(), 2u);
    EXPECT_EQ(m_Events[0].code, ESDKCallbackType::OnInitSuccess);
    EXPECT_TRUE(SDK::SDKBridge::Instance().IsInited());
    EXPECT_EQ(m_Events[1].code, ESDKCallbackType::OnLoginSuccess);
    const auto& bean = std::get<QuorLoginBean>(m_Events[1].payload);
    EXPECT_EQ(bean.gid, "g1");
    EXPECT_EQ(bean.openid, "sim-user-1");

    // Payment needs the login; the answer carries the order.
    QuorPayInfo pay;
    // The order's `extend` text comes back as `dext` in the pay answer, which ties the answer to
    // this order.
    pay.orderId = "o-1";
    pay.extend = "x";
    SDK::SDKBridge::Pay(&pay);
    RunFrames(1);
    ASSERT_EQ(m_Events.size(), 3u);
    EXPECT_EQ(std::get<QuorPayBean>(m_Events[2].payload).dext, "x");
    const auto user = QuorSDK::GetUserInfo();
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(user->userId, "sim-user-1");
}

/// The login round trip over the simulated SDK and over the fake Java SDK behind the JNI bridge,
/// whose answers come from its own Java thread through the native message method.
class RoundTripOverBridges : public SdkTest, public ::testing::WithParamInterface<std::string>
{
protected:
    std::string BridgeKind() override { return GetParam(); }
};

TEST_P(RoundTripOverBridges, InitLoginFailureCancelAndRetryThroughTheFrameLoop)
{
    Bridge();
    // Matters for the "simulated" kind only: for "jni" the host's bridge is `m_Jni`, so `m_Sdk`
    // receives no requests.
    m_Sdk->SetAnswerOnThread(true); // the simulated SDK answers from its thread as well
    const auto mainThread = std::this_thread::get_id();
    std::vector<std::thread::id> threads;
    // Takes over from the listener that `Bridge()` registered. The event indexes below rely on
    // this, since two active listeners would record each answer twice.
    SDK::SDKBridge::Instance().RegistListener(
        [&](ESDKCallbackType code, const SdkPayload& payload)
        {
            threads.push_back(std::this_thread::get_id());
            m_Events.push_back({code, payload});
        });
    SDK::SDKBridge::Login(); // before init: the SDK refuses
    // Waiting here keeps the refusal as event 0, before init is requested.
    ASSERT_TRUE(RunUntil([&] { return m_Events.size() >= 1; }));
    EXPECT_EQ(m_Events[0].code, ESDKCallbackType::OnLoginFailed);
    EXPECT_EQ(std::get<QuorFailBean>(m_Events[0].payload).msg, "sdk not initialised");

    QuorInitInfo init;
    init.gid = "g1";
    init.pid = "p1";
    SDK::SDKBridge::Init(init);
    // No frame runs between the three scripted logins, so the order cancel, fail, success holds
    // only if each `Login` uses the script in force when it is called.
    SdkScript("login", "cancel");
    SDK::SDKBridge::Login();
    SdkScript("login", "fail", "42", "network");
    SDK::SDKBridge::Login();
    SdkScript("login", "success");
    SDK::SDKBridge::Login();
    // One refusal, one init answer and three login answers make five.
    ASSERT_TRUE(RunUntil([&] { return m_Events.size() >= 5; }));
    EXPECT_EQ(m_Events[1].code, ESDKCallbackType::OnInitSuccess);
    EXPECT_EQ(m_Events[2].code, ESDKCallbackType::OnLoginCancel);
    EXPECT_EQ(m_Events[3].code, ESDKCallbackType::OnLoginFailed);
    EXPECT_EQ(std::get<QuorFailBean>(m_Events[3].payload).code, "42");
    // Fatal on mismatch, because `std::get` below throws when the payload holds another type.
    ASSERT_EQ(m_Events[4].code, ESDKCallbackType::OnLoginSuccess);
    const auto& bean = std::get<QuorLoginBean>(m_Events[4].payload);
    EXPECT_EQ(bean.gid, "g1");
    EXPECT_EQ(bean.openid, "sim-user-1");
    const auto user = QuorSDK::GetUserInfo();
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(user->userId, "sim-user-1");
    for (auto id : threads)
    {
        // The answers start on another thread, so equal ids show that the frame loop, not the
        // SDK's thread, ran the callback.
        EXPECT_EQ(id, mainThread);
    }
}

// The kind becomes the test name's suffix, so kinds must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Bridges, RoundTripOverBridges, ::testing::ValuesIn(JavaBridgeKinds()),
                         [](const auto& info) { return info.param; });

TEST_F(RoundTripTest, ScriptedFailureCancelAndTheRetryThatSucceeds)
{
    Bridge();
    SDK::SDKBridge::Login(); // before init: the SDK refuses
    RunFrames(1);
    ASSERT_EQ(m_Events.size(), 1u);
    EXPECT_EQ(m_Events[0].code, ESDKCallbackType::OnLoginFailed);
    EXPECT_EQ(std::get<QuorFailBean>(m_Events[0].payload).msg, "sdk not initialised");

    QuorInitInfo init;
    init.gid = "g";
    SDK::SDKBridge::Init(init);
    m_Sdk->Script("login", Platform::SdkOutcome::Cancel);
    SDK::SDKBridge::Login();
    m_Sdk->Script("login", Platform::SdkOutcome::Fail, "42", "network");
    SDK::SDKBridge::Login();
    m_Sdk->Script("login", Platform::SdkOutcome::Success);
    SDK::SDKBridge::Login();
    // Answers are queued during the calls here, so one frame delivers all four: init, cancel,
    // fail, success. With the earlier refusal that gives five events.
    RunFrames(1);
    ASSERT_EQ(m_Events.size(), 5u);
    EXPECT_EQ(m_Events[1].code, ESDKCallbackType::OnInitSuccess);
    EXPECT_EQ(m_Events[2].code, ESDKCallbackType::OnLoginCancel);
    EXPECT_EQ(m_Events[3].code, ESDKCallbackType::OnLoginFailed);
    EXPECT_EQ(std::get<QuorFailBean>(m_Events[3].payload).code, "42");
    EXPECT_EQ(m_Events[4].code, ESDKCallbackType::OnLoginSuccess);
}

TEST_F(RoundTripTest, AnswersFromTheSdkThreadAreDispatchedOnTheMainThreadInOrder)
{
    Bridge();
    m_Sdk->SetAnswerOnThread(true, std::chrono::milliseconds(20));
    const auto mainThread = std::this_thread::get_id();
    std::vector<std::thread::id> threads;
    SDK::SDKBridge::Instance().RegistListener(
        [&](ESDKCallbackType code, const SdkPayload& payload)
        {
            threads.push_back(std::this_thread::get_id());
            m_Events.push_back({code, payload});
        });
    QuorInitInfo init;
    init.gid = "g";
    SDK::SDKBridge::Init(init);
    SDK::SDKBridge::Login();
    QuorSDK::PerformFeature(QuorPerformFeatureInfo{"restart", ""});
    // Answers come from another thread, so no fixed number of frames is sure to see them; this
    // steps frames until three have arrived or five seconds pass.
    ASSERT_TRUE(RunUntil([&] { return m_Events.size() >= 3; }));
    EXPECT_EQ(m_Events[0].code, ESDKCallbackType::OnInitSuccess);
    EXPECT_EQ(m_Events[1].code, ESDKCallbackType::OnLoginSuccess);
    EXPECT_EQ(m_Events[2].code, ESDKCallbackType::OnPerformFeatureSuccess);
    for (auto id : threads)
    {
        EXPECT_EQ(id, mainThread);
    }
}

TEST_F(RoundTripTest, ManyThreadsPostingAtOnceLoseNothing)
{
    Bridge();
    constexpr int k_Threads = 4;
    constexpr int k_PerThread = 200;
    std::vector<std::thread> posters;
    for (int t = 0; t < k_Threads; ++t)
    {
        // The posters only call `Answer`; `m_Events` is written by the callback during frames on
        // the test's thread, so it needs no lock.
        posters.emplace_back(
            [this]
            {
                for (int i = 0; i < k_PerThread; ++i)
                {
                    m_Sdk->Answer("CallPushTransmitMessage", std::to_string(i));
                }
            });
    }
    // Expects 4 * 200 = 800 events. The result is kept rather than asserted at once, because
    // returning before the joins would destroy joinable threads and terminate the program.
    const bool done = RunUntil([&] { return m_Events.size() == k_Threads * k_PerThread; });
    for (auto& t : posters)
    {
        t.join();
    }
    EXPECT_TRUE(done);
    // One more frame after the joins would expose a surplus message as an event 801.
    RunFrames(1);
    EXPECT_EQ(m_Events.size(), static_cast<std::size_t>(k_Threads * k_PerThread));
}

TEST_F(RoundTripTest, AnswersPendingWhenTheBridgeIsReplacedAreDropped)
{
    Bridge();
    // No frame runs before the swap, so this answer is still queued when the bridge is replaced.
    m_Sdk->Answer("CallLogoutSuccess", std::string_view(""));
    Host().Set<Platform::IJavaBridge>(std::make_shared<Platform::DesktopJavaBridge>());
    RunFrames(2);
    EXPECT_TRUE(m_Events.empty());
    // Makes the simulated SDK the host's bridge again before teardown.
    Host().Set<Platform::IJavaBridge>(m_Sdk);
}

} // namespace
} // namespace Keldra::Testing
