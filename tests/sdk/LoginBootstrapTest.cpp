// The dispatcher first: its header names `Detail::` types that a later `AOT::Detail` would hide.
#include "keldra/boot/AssemblyLoader.h"
#include "keldra/boot/GameLoaderConfig.h"
#include "keldra/core/events/EventDispatcherAOT.h"
#include "keldra/platform/http/curl/CurlHttp.h"
#include "keldra/telemetry/ClickReporters.h"
#include "keldra/telemetry/VestroLogReporterAOT.h"
#include "platform/http/LoopbackServer.h"
#include "sdk/SdkFixture.h"

namespace Keldra::Testing
{
namespace
{

using namespace quorsdk;
using Core::AOT::EventDispatcherAOT;
using Gameplay::Login::LoginEventDefine;
using Gameplay::Login::LoginSdkBootstrapAOT;
using Gameplay::Login::LoginSdkStateAOT;
using Gameplay::Login::SDKLoginBridgeAOT;

// Runs the login bootstrap against a simulated publisher SDK, with a real curl client sending
// click reports to a loopback HTTP server. A test calls TryStartAfterSdkInit, checks at once which
// SDK call went out, then runs frames so the simulated result comes back and changes
// LoginSdkStateAOT. The bootstrap, bridge, reporters and dispatcher keep static or singleton
// state, so tests set its flags directly to reach a situation, and the fixture clears the
// reporters around each test. After a change of SDK or boot configuration, the reset calls must
// run before EnsureInitialized, which is where the ids are taken.
class LoginBootstrapTest : public SdkTest
{
protected:
    void SetUp() override
    {
        // The base fixture is set up first and torn down last, so the client and the host entry
        // added here live inside its lifetime.
        SdkTest::SetUp();
        ResetReporterIds();
        m_Http = std::make_shared<Platform::CurlHttp>();
        m_Http->AttachTo(Loop());
        Host().Set<Platform::IHttp>(m_Http);
        for (Core::ClickReporterState* state :
             {&Core::VestroClickReporterAOT::State(), &Core::ClickReporter::State()})
        {
            // Both click reporters point at the same server, so Types() sees their requests as one
            // sequence. The URL ends in "?" because the report fields follow it as the query.
            state->enableReport = true;
            state->clickReportURL = m_Server.Url("/click?");
        }
        // The SDK is initialised; the game raises event 10 when it hears so.
        QuorInitInfo init;
        init.gid = "g";
        SDK::SDKBridge::Init(init);
    }

    void TearDown() override
    {
        // The ids and reporter states are static and would otherwise carry this test's server URL
        // into the next one. The host's pointer goes before the fixture's own, and both go before
        // the base tears down the rest.
        ResetReporterIds();
        Core::VestroClickReporterAOT::State() = {};
        Core::ClickReporter::State() = {};
        Host().Set<Platform::IHttp>(nullptr);
        m_Http.reset();
        SdkTest::TearDown();
    }

    static void ResetReporterIds()
    {
        Core::VestroLogReporterAOT::gid.clear();
        Core::VestroLogReporterAOT::pid.clear();
    }

    static void RaiseInit()
    {
        // Listeners are looked up by plain int, hence the cast; the value is the 10 that the first
        // test passes to FindListeners. Handlers run inside Dispatch, so their effects can be
        // checked as soon as this returns.
        EventDispatcherAOT::Instance().Dispatch(static_cast<int>(LoginEventDefine::k_SDKInitSucceed));
    }

    /// The funnel codes the collector received, in order.
    std::vector<std::string> Types() const
    {
        std::vector<std::string> types;
        for (const auto& request : m_Server.Requests())
        {
            // The 6 is the length of "&type=": a target with "&type=1004&" yields "1004". When no
            // "&" follows, the count is larger than what is left and substr stops at the end of
            // the target. A request has to carry the field, and not as the first one after "?".
            const auto at = request.target.find("&type=");
            types.push_back(request.target.substr(at + 6, request.target.find('&', at + 6) - at - 6));
        }
        return types;
    }

    LoopbackServer m_Server;
    std::shared_ptr<Platform::CurlHttp> m_Http;
};

TEST_F(LoginBootstrapTest, WaitsForTheInitEventThenLogsInOnceAndReportsTheFunnel)
{
    // Two starts before the init event must leave a single listener and no login call. A second
    // listener would start a second login when the event arrives.
    LoginSdkBootstrapAOT::TryStartAfterSdkInit();
    LoginSdkBootstrapAOT::TryStartAfterSdkInit();
    EXPECT_TRUE(LoginSdkBootstrapAOT::IsWaitingForSdkInit());
    EXPECT_EQ(m_Sdk->CallCount("login"), 0u);
    const auto* listeners = EventDispatcherAOT::Instance().FindListeners(10);
    ASSERT_NE(listeners, nullptr);
    EXPECT_EQ(listeners->Count(), 1u);

    RaiseInit();
    EXPECT_FALSE(LoginSdkBootstrapAOT::IsWaitingForSdkInit());
    // The login call has gone out, but its result needs the loop to run, so the request still
    // counts as in progress here.
    EXPECT_EQ(m_Sdk->CallCount("login"), 1u);
    EXPECT_TRUE(LoginSdkStateAOT::IsLoginInProgress);
    EXPECT_TRUE(LoginSdkStateAOT::EarlyLoginInvoked);
    EXPECT_TRUE(LoginSdkStateAOT::SdkBridgeInitialized);
    RaiseInit(); // the handler removed itself
    EXPECT_EQ(m_Sdk->CallCount("login"), 1u);

    // The server can count a request before the client has finished the transfer, so Pending()
    // must reach zero too. The test for at least 3 lets an extra report through to the exact
    // comparison of Types() below, which then fails.
    ASSERT_TRUE(RunUntil(
        [&] { return LoginSdkStateAOT::IsSDKLogined && m_Server.Count() >= 3 && m_Http->Pending() == 0; }));
    EXPECT_FALSE(LoginSdkStateAOT::IsLoginInProgress);
    EXPECT_TRUE(LoginSdkStateAOT::IsSDKLoginSucceedBefore);
    ASSERT_TRUE(LoginSdkStateAOT::loginBean.has_value());
    EXPECT_EQ(LoginSdkStateAOT::loginBean->openid, "sim-user-1");
    EXPECT_EQ(Types(), (std::vector<std::string>{"1004", "2490", "1005"}));
    // The bridge's lines now reach the engine log; the token never does.
    EXPECT_TRUE(Log().Contains(Platform::LogType::Log, "[SDKBridge](OnLoginSuccess)"));
    for (const auto& entry : Log().Entries())
    {
        EXPECT_EQ(entry.text.find("sim-token"), std::string::npos) << entry.text;
    }
}

TEST_F(LoginBootstrapTest, AfterTheFirstSuccessEveryLoginIsAnAccountChange)
{
    // Setting the flag by hand stands in for the init event, so the next start logs in directly
    // without waiting.
    LoginSdkStateAOT::SdkBridgeInitialized = true;
    LoginSdkBootstrapAOT::TryStartAfterSdkInit();
    EXPECT_EQ(m_Sdk->CallCount("login"), 1u);
    RunFrames(1);
    ASSERT_TRUE(LoginSdkStateAOT::IsSDKLogined);
    LoginSdkBootstrapAOT::TryStartAfterSdkInit(); // logged in: nothing
    // The total is checked, not just the login count, so a call of some other kind would show up
    // as well.
    EXPECT_EQ(m_Sdk->Calls().size(), 4u);         // setGameObjectName, init, getAppConfig, login

    // Only the current login is cleared. The earlier success is still remembered, so the next
    // start goes to changeAccount instead of login.
    LoginSdkStateAOT::IsSDKLogined = false;
    LoginSdkBootstrapAOT::TryStartAfterSdkInit();
    EXPECT_EQ(m_Sdk->CallCount("changeAccount"), 1u);
    RunFrames(1);
    EXPECT_TRUE(LoginSdkStateAOT::IsSDKLogined);
    EXPECT_EQ(LoginSdkStateAOT::loginBean->openid, "sim-user-2");
}

TEST_F(LoginBootstrapTest, FailureCancelAndFailedAccountChangeEndTheRequestSoARetryRuns)
{
    LoginSdkStateAOT::SdkBridgeInitialized = true;
    for (auto outcome : {Platform::SdkOutcome::Fail, Platform::SdkOutcome::Cancel})
    {
        // The outcome is scripted before the start that uses it. Each pass must end with no login
        // in progress, or the next pass could not send its own call.
        m_Sdk->Script("login", outcome);
        LoginSdkBootstrapAOT::TryStartAfterSdkInit();
        EXPECT_TRUE(LoginSdkStateAOT::IsLoginInProgress);
        LoginSdkBootstrapAOT::TryStartAfterSdkInit(); // in progress: nothing more
        RunFrames(1);
        EXPECT_FALSE(LoginSdkStateAOT::IsLoginInProgress);
        EXPECT_FALSE(LoginSdkStateAOT::IsSDKLogined);
    }
    // Four starts make two calls: one for each outcome, while the repeated start in each pass is
    // ignored.
    EXPECT_EQ(m_Sdk->CallCount("login"), 2u);

    m_Sdk->Script("login", Platform::SdkOutcome::Success);
    LoginSdkBootstrapAOT::TryStartAfterSdkInit();
    RunFrames(1);
    ASSERT_TRUE(LoginSdkStateAOT::IsSDKLogined);

    LoginSdkStateAOT::IsSDKLogined = false;
    m_Sdk->Script("changeAccount", Platform::SdkOutcome::Fail);
    LoginSdkBootstrapAOT::TryStartAfterSdkInit();
    RunFrames(1);
    EXPECT_FALSE(LoginSdkStateAOT::IsLoginInProgress); // a failed account change does not block retries
    m_Sdk->Script("changeAccount", Platform::SdkOutcome::Success);
    LoginSdkBootstrapAOT::TryStartAfterSdkInit();
    RunFrames(1);
    EXPECT_TRUE(LoginSdkStateAOT::IsSDKLogined);
    // One call failed and one succeeded. The retry after the failure is again an account change,
    // not a return to login.
    EXPECT_EQ(m_Sdk->CallCount("changeAccount"), 2u);
}

TEST_F(LoginBootstrapTest, ALoginSuccessWithoutALoginRecordChangesNothing)
{
    SDKLoginBridgeAOT::EnsureInitialized();
    // The flag is raised by hand so that a success accepted by mistake would show by clearing it.
    // The two payloads cover an object without fields and no content at all.
    LoginSdkStateAOT::IsLoginInProgress = true;
    SDKLoginBridgeAOT::OnSdkCallback(ESDKCallbackType::OnLoginSuccess, SdkPayload(std::string("{}")));
    SDKLoginBridgeAOT::OnSdkCallback(ESDKCallbackType::OnLoginSuccess, SdkPayload());
    EXPECT_TRUE(LoginSdkStateAOT::IsLoginInProgress);
    EXPECT_FALSE(LoginSdkStateAOT::IsSDKLogined);
    // The frames give a wrongly queued report the chance to reach the server before the count is
    // checked.
    RunFrames(2);
    EXPECT_EQ(m_Server.Count(), 0u);
}

TEST_F(LoginBootstrapTest, IdsComeFromTheAppConfigElseTheBootConfiguration)
{
    // Without a boot component, an app configuration without ids gives empty ids.
    Platform::SimulatedSdkOptions options;
    options.gameId = "";
    options.partnerId = "";
    m_Sdk = std::make_shared<Platform::SimulatedPublisherSdk>(options);
    Host().Set<Platform::IJavaBridge>(m_Sdk);
    // The new SDK is already in the host when the implementation is reset, and EnsureInitialized
    // comes last because it reads the ids.
    QuorAndroidImpl::ResetForTests();
    SDKLoginBridgeAOT::EnsureInitialized();
    EXPECT_EQ(LoginSdkStateAOT::GameID, "");
    EXPECT_EQ(LoginSdkStateAOT::PartnerID, "");

    // With one, its gid and partner id fill in what the app configuration leaves empty.
    auto config = std::make_shared<Core::GameLoaderConfig>();
    config->gid = "123";
    config->pid = "456";
    Platform::Scene().CreateObject("Boot").AddComponent<Core::AssemblyLoader>(config, nullptr);
    ASSERT_NE(Core::AssemblyLoader::Instance(), nullptr);
    // The bridge was initialised above with empty ids, so it is reset to make EnsureInitialized
    // look them up again. The SDK is still the one without ids, which leaves the boot
    // configuration as their source.
    SDKLoginBridgeAOT::ResetForTests();
    SDKLoginBridgeAOT::EnsureInitialized();
    EXPECT_EQ(LoginSdkStateAOT::GameID, "123");
    EXPECT_EQ(LoginSdkStateAOT::PartnerID, "456");
    for (const std::string* gid :
         {&Core::VestroLogReporterAOT::gid, &Core::VestroClickReporterAOT::gid, &Core::ClickReporter::gid})
    {
        EXPECT_EQ(*gid, "123");
    }
    for (const std::string* pid :
         {&Core::VestroLogReporterAOT::pid, &Core::VestroClickReporterAOT::pid, &Core::ClickReporter::pid})
    {
        EXPECT_EQ(*pid, "456");
    }

    // The app configuration wins when it has ids.
    m_Sdk = std::make_shared<Platform::SimulatedPublisherSdk>();
    // The boot component with 123 and 456 still exists at this point, so getting the simulated
    // SDK's default ids proves precedence and not just a missing fallback.
    Host().Set<Platform::IJavaBridge>(m_Sdk);
    QuorAndroidImpl::ResetForTests();
    SDKLoginBridgeAOT::ResetForTests();
    SDKLoginBridgeAOT::EnsureInitialized();
    EXPECT_EQ(LoginSdkStateAOT::GameID, "sim-game");
    EXPECT_EQ(Core::ClickReporter::pid, "sim-partner");
}

} // namespace
} // namespace Keldra::Testing
