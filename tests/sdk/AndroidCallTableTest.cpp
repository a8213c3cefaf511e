/*
 * Runs operations of the QuorSDK façade and of SDKBridge, then compares the calls that reach the
 * Java side: method name, arguments and return kind. In the main table each wanted call is an
 * Expected row, and a loop clears the records, runs one operation and compares what was recorded.
 * Other tests cover a missing Java method, record or activity and a Java exception, where a log or
 * console line and a default value mostly take the place of the result. The parameterised tests
 * repeat for each bridge kind, so their expectations must hold for all of them.
 */
#include "keldra/sdk/QuorJson.h"
#include "sdk/SdkFixture.h"
#include "support/ScriptedJava.h"

namespace Keldra::Testing
{
namespace
{

using namespace quorsdk;
using Platform::JavaReturn;
using Platform::LogType;
using Platform::SimulatedSdkCall;

// Tests on this fixture may look into m_Sdk directly. The parameterised ones reach the Java side
// through SdkCalls(), SdkThrows() and SdkActivityPresent() instead, so that one body serves
// whichever bridge the parameter picks.
class AndroidCallTableTest : public SdkTest
{
};

/// The tables that run over the simulated SDK and over the fake Java SDK behind the JNI bridge.
class AndroidCallTableOverBridges : public SdkTest, public ::testing::WithParamInterface<std::string>
{
protected:
    std::string BridgeKind() override { return GetParam(); }
};

struct Expected
{
    std::string method;
    std::vector<SimulatedSdkCall::Arg> args;
    JavaReturn returns = JavaReturn::Void;
};

// For operations that have nothing to say but whose Java method still takes one text: the argument
// is an empty string, not an empty list. The login row therefore wants one argument, while the
// getSDKType row with {} wants none.
Expected Empty(std::string method)
{
    return {std::move(method), {std::string()}, JavaReturn::Void};
}

// The text is compared as a whole, so indentation, key order and explicit nulls are all part of
// the expectation. Only setSDKLanguage passes a return kind here; the other rows keep Void.
Expected Text(std::string method, std::string text, JavaReturn returns = JavaReturn::Void)
{
    return {std::move(method), {std::move(text)}, returns};
}

TEST_P(AndroidCallTableOverBridges, EveryOperationCallsItsJavaMethodWithItsExactArgument)
{
    // The records set a field or two and leave the rest at their defaults. Rows that take role,
    // pay, share or init build the wanted text with the same Indented(Json(...)) serializer, so
    // they check that the text arrives whole, not which keys it has; the rows with literal text
    // pin the format.
    QuorRoleInfo role;
    role.roleId = "r1";
    role.roleLevel = 9;
    QuorPayInfo pay;
    pay.orderId = "o1";
    QuorShareInfo share;
    share.title = "t";
    QuorInitInfo init;
    init.gid = "g";
    init.pid = "p";
    const QuorWebUrlInfo url{"https://example.invalid/a?b=1", true};
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    QuorCustomEventInfo event;
    event.eventName = "e";
    event.eventParams = Json{{"k", 1}};
    const std::string roleJson = Indented(Json(role));

    struct Row
    {
        std::function<void()> op;
        Expected expected;
    };
    const std::vector<Row> rows = {
        {[] { QuorSDK::GetSDKType(); }, {"getSDKType", {}, JavaReturn::Int}},
        {[&] { QuorSDK::Init(init); }, Text("init", Indented(Json(init)))},
        {[] { QuorSDK::Login(); }, Empty("login")},
        {[] { QuorSDK::ChangeAccount(); }, Empty("changeAccount")},
        {[] { QuorSDK::Logout(); }, Empty("logout")},
        {[&] { QuorSDK::Pay(&pay); }, Text("pay", Indented(Json(pay)))},
        {[&] { QuorSDK::Share(&share); }, Text("share", Indented(Json(share)))},
        {[&] { QuorSDK::CreateRole(&role); }, Text("createRole", roleJson)},
        {[&] { QuorSDK::UpgradeRole(&role); }, Text("upgradeRole", roleJson)},
        {[&] { QuorSDK::SubmitRole(&role); }, Text("submitRole", roleJson)},
        {[&] { QuorSDK::OpenWebUrl(&url); },
         Text("openWebUrl", "{\n  \"url\": \"https://example.invalid/a?b=1\",\n  \"toolBar\": true\n}")},
        {[] { QuorSDK::GetAppConfig(); }, {"getAppConfig", {}, JavaReturn::String}},
        {[] { QuorSDK::OpenVideoLive(); }, Empty("openVideoLive")},
        {[] { QuorSDK::CloseVideoLive(); }, Empty("closeVideoLive")},
        {[] { QuorSDK::OpenRadioLive(); }, Empty("openRadioLive")},
        {[] { QuorSDK::CloseRadioLive(); }, Empty("closeRadioLive")},
        {[&] { QuorSDK::WriteBytesToFile("shot.png", bytes); },
         {"writeBytesToFile", {std::string("shot.png"), bytes}, JavaReturn::String}},
        {[&] { QuorSDK::ScreenshotNotify(bytes); }, {"screenshotNotify", {bytes}, JavaReturn::Void}},
        {[] { QuorSDK::ShowExitDialog(); }, Empty("showExitDialog")},
        {[] { QuorSDK::ShowUserAgreementDialog(); }, Empty("showUserAgreementDialog")},
        {[] { QuorSDK::GetAgeAppropriateIcon(); }, {"getAgeAppropriateIcon", {}, JavaReturn::Void}},
        {[] { QuorSDK::ShowAgeAppropriateDialog(); }, Empty("showAgeAppropriateDialog")},
        {[] { QuorSDK::ShowAuthResultCheckDialog(); }, Empty("showAuthResultCheckDialog")},
        {[] { QuorSDK::PerformFeatureBBS(); }, Empty("performFeatureBBS")},
        {[] { QuorSDK::PerformFeatureVPlayer(); }, Empty("performFeatureVPlayer")},
        {[] {
             // An absent data field is written as an explicit null, not left out.
             QuorSDK::PerformFeature(QuorPerformFeatureInfo{"restart", std::nullopt});
         },
         Text("performFeature", "{\n  \"type\": \"restart\",\n  \"data\": null\n}")},
        {[] {
             // The keys keep the order in which the map was filled: type comes before qr, which
             // sorting would reverse.
             QuorSDK::PerformFeature(StringMap{{"type", "scan_login"}, {"qr", "x"}});
         },
         Text("performFeature", "{\n  \"type\": \"scan_login\",\n  \"qr\": \"x\"\n}")},
        {[] { QuorSDK::PerformFeatureGeneric(QuorPerformFeatureInfoGeneric<QuorPolicyPerformData>{}); },
         Text("performFeature", "{\n  \"type\": null,\n  \"data\": {\n    \"type\": null\n  }\n}")},
        {[] { QuorSDK::ManageAccount(); }, Empty("manageAccount")},
        {[] { QuorSDK::OpenCustomerService(); }, Empty("openCustomerService")},
        {[] {
             QuorSDK::ShowRewardedAd(StringMap{{"adId", "7"}});
         },
         Text("showRewardedAd", "{\n  \"adId\": \"7\"\n}")},
        {[&] { QuorSDK::ReportCustomEvent(event); },
         Text("reportCustomEvent", "{\n  \"eventName\": \"e\",\n  \"eventDescribe\": null,\n  "
                                   "\"eventParams\": {\n    \"k\": 1\n  }\n}")},
        {[] { QuorSDK::ShowGameHallHome(); }, Empty("showGameHallHome")},
        {[] { QuorSDK::ShowGameHallBanner(); }, Empty("showGameHallBanner")},
        {[] { QuorSDK::ShowGameHallBoard(QuorGameHallBoardInfo{7}); },
         Text("showGameHallBoard", "{\n  \"boardId\": 7\n}")},
        {[] { QuorSDK::SetSDKLanguage(QuorLocaleInfo::SIMPLIFIED_CHINESE()); },
         Text("setSDKLanguage",
              "{\n  \"language\": \"zh\",\n  \"country\": \"CN\",\n  \"script\": \"Hans\"\n}",
              JavaReturn::Bool)},
        {[] {
             QuorSDK::StartAppReview(QuorAppReviewInfo{"a1", true});
         },
         Text("startAppReview", "{\n  \"appleId\": \"a1\",\n  \"inApp\": true\n}")},
        {[] { QuorSDK::GameInitStart(); }, Empty("gameInitStart")},
        {[] { QuorSDK::GameInitSuccess(); }, Empty("gameInitSuccess")},
        {[] { QuorSDK::GameSplashScreenStart(); }, Empty("gameSplashScreenStart")},
        {[] { QuorSDK::GameSplashScreenSuccess(); }, Empty("gameSplashScreenSuccess")},
        {[] { QuorSDK::GameHotfixStart(); }, Empty("gameHotfixStart")},
        {[] { QuorSDK::GameHotfixSuccess(); }, Empty("gameHotfixSuccess")},
        {[] { QuorSDK::GameServerPageSuccess(); }, Empty("gameServerPageSuccess")},
        {[] { QuorSDK::GameRolePageSuccess(); }, Empty("gameRolePageSuccess")},
        {[&] { QuorSDK::RoleLogout(role); }, Text("roleLogout", roleJson)},
        {[&] { QuorSDK::CompleteTutorial(role); }, Text("completeTutorial", roleJson)},
        {[] { QuorSDK::GetUserInfo(); }, {"getUserInfo", {}, JavaReturn::String}},
        {[] {
             QuorSDK::QueryProductDetails({"p1", "p2"});
         },
         Text("queryProductDetails", "[\n  \"p1\",\n  \"p2\"\n]")},
    };

    for (const Row& row : rows)
    {
        // Without this the calls of earlier rows would still be counted, and the size check below
        // would fail from the second row on.
        ClearSdkRecords();
        row.op();
        const auto calls = SdkCalls();
        // Exactly one call per operation. The assert also guards calls[0] and ends the whole test,
        // so rows after a failing one are not run.
        ASSERT_EQ(calls.size(), 1u) << row.expected.method;
        EXPECT_EQ(calls[0].method, row.expected.method);
        EXPECT_EQ(calls[0].args, row.expected.args) << row.expected.method;
        EXPECT_EQ(calls[0].returns, row.expected.returns) << row.expected.method;
    }
    // Every call matched a Java method of the SDK (a wrong name or shape would be a console line).
    EXPECT_TRUE(Console().empty()) << Console().front();
}

TEST_F(AndroidCallTableTest, OperationsWithoutAJavaMethodMakeNoCall)
{
    QuorSDK::SetShare(QuorShareInfo{});
    QuorSDK::SelectRole(QuorRoleInfo{});
    QuorSDK::DataReport("VNTR", "custom", {}, QuorRoleInfo{});
    QuorSDK::StartGuideScene({});
    QuorSDK::CreateRewardedVideoAd("ad");
    QuorSDK::ShowRewardedVideoAd();
    QuorSDK::FetchAllTransactionInfo();
    QuorSDK::HideRank();
    QuorSDK::ShowRank(1, 2, 3, 4);
    QuorSDK::JoinGroupChat();
    QuorSDK::StartRecord({});
    QuorSDK::StopRecord({});
    EXPECT_TRUE(m_Sdk->Calls().empty());
    // StartRecord and StopRecord are the two whose log line is pinned here: it says in Chinese
    // that Android does not support the method, and names it.
    EXPECT_TRUE(Log().Contains(LogType::Error, "****** Android 不支持此方法: StartRecord ******"));
    EXPECT_TRUE(Log().Contains(LogType::Error, "****** Android 不支持此方法: StopRecord ******"));
}

TEST_F(AndroidCallTableTest, MissingRecordsLogTheirErrorAndMakeNoCall)
{
    // The record itself is present in these two; it is the url inside that is empty or absent, and
    // both count as a missing link.
    const QuorWebUrlInfo emptyUrl{"", true};
    const QuorWebUrlInfo nullUrl{std::nullopt, true};
    // Each pair holds an operation and the one error line it must log. The last row passes
    // well-formed JSON, but an array is not a share record, so it ends the same way as text that
    // does not parse.
    const std::vector<std::pair<std::function<void()>, std::string>> rows = {
        {[] { QuorSDK::Pay(nullptr); }, "调用支付失败，订单信息为空"},
        {[] { QuorSDK::Share(nullptr); }, "调用分享失败，分享信息为空"},
        {[] { QuorSDK::CreateRole(nullptr); }, "调用创建角色失败，角色信息为空"},
        {[] { QuorSDK::UpgradeRole(nullptr); }, "调用升级角色失败，角色信息为空"},
        {[] { QuorSDK::SubmitRole(nullptr); }, "调用角色进服失败，角色信息为空"},
        {[] { QuorSDK::OpenWebUrl(nullptr); }, "调用打开链接失败，链接为空"},
        {[&] { QuorSDK::OpenWebUrl(&emptyUrl); }, "调用打开链接失败，链接为空"},
        {[&] { QuorSDK::OpenWebUrl(&nullUrl); }, "调用打开链接失败，链接为空"},
        // Text that does not parse is a missing record.
        {[] { SDK::SDKBridge::Pay(std::string_view("{not json")); }, "调用支付失败，订单信息为空"},
        {[] { SDK::SDKBridge::Share(std::string_view("[]")); }, "调用分享失败，分享信息为空"},
    };
    for (const auto& [op, error] : rows)
    {
        Log().Clear();
        op();
        EXPECT_EQ(Log().Texts(LogType::Error), std::vector<std::string>{error});
    }
    EXPECT_TRUE(m_Sdk->Calls().empty());
}

TEST_P(AndroidCallTableOverBridges, ResultsAreMappedAndJavaErrorsGiveTheDefaultAfterAConsoleLine)
{
    EXPECT_EQ(QuorSDK::GetSDKType(), QuorSDKType::SDK_TYPE_CHINA);
    EXPECT_TRUE(QuorSDK::SetSDKLanguage(QuorLocaleInfo::ENGLISH()));
    EXPECT_EQ(QuorSDK::WriteBytesToFile("a.png", std::vector<std::uint8_t>{9}), "/sim/files/a.png");
    // A name that leads out of the folder gives an empty path. This is an ordinary answer, not a
    // Java error, as the empty console below shows.
    EXPECT_EQ(QuorSDK::WriteBytesToFile("../a.png", std::vector<std::uint8_t>{9}), "");
    const auto config = QuorSDK::GetAppConfig();
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->gameId, "sim-game");
    EXPECT_FALSE(QuorSDK::GetUserInfo().has_value()); // null before a login
    EXPECT_TRUE(Console().empty());

    // Each throw is set before its call, and the calls follow in the same order, which is the
    // order the messages take in the console.
    SdkThrows("getSDKType", "boom");
    SdkThrows("setSDKLanguage", "no locale");
    SdkThrows("login", "dead");
    // A caught exception leaves the caller with the default: the unknown type, false, or just a
    // return for Login.
    EXPECT_EQ(QuorSDK::GetSDKType(), QuorSDKType::SDK_TYPE_UNKNOWN);
    EXPECT_FALSE(QuorSDK::SetSDKLanguage(QuorLocaleInfo::ENGLISH()));
    QuorSDK::Login();
    EXPECT_EQ(Console(), (std::vector<std::string>{"boom", "no locale", "dead"}));

    SdkThrows("getUserInfo", "user info failed");
    EXPECT_THROW(QuorSDK::GetUserInfo(), Platform::JavaException); // the one call that does not catch
}

// The kind becomes the suffix of the test name, and GoogleTest accepts only letters, digits and
// underscores there, so a kind with a hyphen or a space would fail to register.
INSTANTIATE_TEST_SUITE_P(Bridges, AndroidCallTableOverBridges, ::testing::ValuesIn(JavaBridgeKinds()),
                         [](const auto& info) { return info.param; });

class UnknownSdkTypeTest : public SdkTest
{
protected:
    Platform::SimulatedSdkOptions SdkOptions() override
    {
        Platform::SimulatedSdkOptions options;
        options.sdkType = 3;
        return options;
    }
};

TEST_F(UnknownSdkTypeTest, AnUnknownTypeNumberIsUnknown)
{
    // The Java call succeeds here; the unknown type comes from mapping its number, not from an
    // exception or a missing activity.
    EXPECT_EQ(QuorSDK::GetSDKType(), QuorSDKType::SDK_TYPE_UNKNOWN);
}

TEST_P(AndroidCallTableOverBridges, WithoutAnActivityEveryCallIsAConsoleLineAndTheDefault)
{
    // Taking the activity away must come first: the reset drops the old implementation, and the
    // next call makes a new one that looks for the activity then.
    SdkActivityPresent(false);
    QuorAndroidImpl::ResetForTests(); // the activity is taken when the implementation is made
    EXPECT_EQ(QuorSDK::GetSDKType(), QuorSDKType::SDK_TYPE_UNKNOWN);
    QuorSDK::Login();
    EXPECT_EQ(QuorSDK::WriteBytesToFile("a", {}), "");
    EXPECT_FALSE(QuorSDK::GetUserInfo().has_value());
    // One line for each of the four calls above. The count is taken before Instance(), whose
    // registration makes an attempt of its own.
    EXPECT_EQ(Console().size(), 4u);
    EXPECT_TRUE(SdkCalls().empty());

    auto& bridge = SDK::SDKBridge::Instance(); // registers itself: no activity to tell
    (void)bridge;
    EXPECT_TRUE(Log().Contains(LogType::Error, "setListener error, current activity is null"));
    QuorSDK::SetListener(nullptr);
    EXPECT_TRUE(Log().Contains(LogType::Error, "set QuorSDKListener error, listener is null"));
}

TEST_F(AndroidCallTableTest, SecretsOfTheInitRecordAreNeverLogged)
{
    QuorInitInfo init;
    init.gid = "g-1";
    init.pid = "p-1";
    // Both values contain the word SECRET, so the one search below finds either of them wherever
    // it turns up in a line.
    init.appKey = "APPKEY-SECRET";
    init.mediaSdk.secretKey = "MEDIA-SECRET";
    SDK::SDKBridge::Init(init);
    EXPECT_TRUE(BridgeLogged("[SDKBridge](Init) gid-> g-1 pid-> p-1"));
    ASSERT_EQ(m_Sdk->CallCount("init"), 1u);
    EXPECT_NE(m_Sdk->Calls()[0].Text(0).find("APPKEY-SECRET"), std::string::npos); // the SDK needs it
    for (const auto& entry : Log().Entries())
    {
        EXPECT_EQ(entry.text.find("SECRET"), std::string::npos) << entry.text;
    }
    for (const auto& line : m_BridgeLog)
    {
        EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    }
}

/// Records the calls the façade makes on the interface (for the operations without a Java call).
class RecordingSdk final : public QuorSDKInterface
{
public:
    void InvokeMiniGame(std::string_view method, std::string_view json) override
    {
        calls.emplace_back(std::string(method) + " " + std::string(json));
    }
    std::vector<std::string> calls;
};

TEST_F(AndroidCallTableTest, MiniGameWrappersSendTheirMethodAndCompactJson)
{
    RecordingSdk sdk;
    QuorSDK::SetInstanceForTests(&sdk);
    QuorSDK::HideRank();
    QuorSDK::ShowRank(1, 2, 3, 4);
    // A null argument is still sent: ShowRank fills in zeros for all four numbers, while
    // ReportRankScore sends an empty object.
    QuorSDK::ShowRank(nullptr);
    QuorSDK::ReportRankScore(99);
    QuorSDK::ReportRankScore(nullptr);
    const QuorSetStorageParams storage{"k", "v"};
    QuorSDK::SetStorage(&storage);
    QuorSDK::GiveGifts("gift-1");
    QuorSDK::MiniGameInvoke("custom", std::nullopt);
    // An EXPECT and not an ASSERT: a failing ASSERT would return here and skip the
    // SetInstanceForTests(nullptr) below, leaving the façade with a pointer to a dead local
    // object.
    EXPECT_EQ(sdk.calls, (std::vector<std::string>{"hideRank {}", R"(showRank {"x":1,"y":2,"w":3,"h":4})",
                                                   R"(showRank {"x":0,"y":0,"w":0,"h":0})",
                                                   R"(reportRankScore {"score":99})", "reportRankScore {}",
                                                   R"(setStorage {"key":"k","data":"v"})",
                                                   R"(giveGifts {"prop_unique_id":"gift-1"})", "custom {}"}));
    QuorSDK::SetInstanceForTests(nullptr);
}

TEST_F(AndroidCallTableTest, GenericFeatureRequestsOfPolicyAndGoodReviewAreTraced)
{
    QuorSDK::PerformFeatureGeneric(QuorPerformFeatureInfoGeneric<std::string>{"policy", "show_miit"});
    EXPECT_TRUE(Log().Contains(LogType::Log, "[PerformFeature][REQ][Android] type=policy\n{\n  \"type\": "
                                             "\"policy\",\n  \"data\": \"show_miit\"\n}"));
    Log().Clear();
    // The type restart is not traced, and the log was cleared so that the policy trace above
    // cannot be found by mistake.
    QuorSDK::PerformFeatureGeneric(QuorPerformFeatureInfoGeneric<std::string>{"restart", ""});
    EXPECT_FALSE(Log().Contains(LogType::Log, "[PerformFeature][REQ]"));

    // The requests above went through performFeature as well, so the records are emptied before
    // the count of 1 below.
    m_Sdk->ClearRecords();
    SDK::SDKBridge::ShowGoodReview();
    EXPECT_TRUE(
        Log().Contains(LogType::Log, "[好评][REQ][SDKBridge] ShowGoodReview() 调用 QuorSDK.ShowGoodReview"));
    EXPECT_TRUE(BridgeLogged("[SDKBridge](ShowGoodReview)"));
    ASSERT_EQ(m_Sdk->CallCount("performFeature"), 1u);
    EXPECT_EQ(m_Sdk->Calls()[0].Text(0), "{\n  \"type\": \"showGoodReview\",\n  \"data\": null\n}");
}

TEST_F(AndroidCallTableTest, HelpersForwardAndOpenWebUrlLogsToTheEngineLog)
{
    // Given only a link, the helper fills in toolBar as true; the record variant keeps the value
    // it is given.
    SDK::SDKBridge::OpenWebUrl("https://example.invalid/x");
    EXPECT_TRUE(Log().Contains(LogType::Log, "[SDKBridge](OpenWebUrl) url-> https://example.invalid/x"));
    SDK::SDKBridge::OpenWebUrlByInfo(QuorWebUrlInfo{"https://example.invalid/y", false});
    EXPECT_TRUE(
        Log().Contains(LogType::Log, "[SDKBridge](OpenWebUrlByInfo) url-> https://example.invalid/y"));
    // The money field comes in as text and leaves as the number 6.5 without quotes, because the
    // text is parsed into a pay record and written out again.
    SDK::SDKBridge::Pay(std::string_view(R"({"orderId":"o-9","money":"6.5"})"));
    SDK::SDKBridge::Login();
    EXPECT_TRUE(BridgeLogged("[SDKBridge](Login)"));
    const auto calls = m_Sdk->Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].Text(0), "{\n  \"url\": \"https://example.invalid/x\",\n  \"toolBar\": true\n}");
    EXPECT_EQ(calls[1].Text(0), "{\n  \"url\": \"https://example.invalid/y\",\n  \"toolBar\": false\n}");
    EXPECT_NE(calls[2].Text(0).find("\"orderId\": \"o-9\""), std::string::npos);
    EXPECT_NE(calls[2].Text(0).find("\"money\": 6.5"), std::string::npos);
    EXPECT_EQ(calls[3].method, "login");

    // The façade answers with an optional, but this helper returns a plain record, so a Java error
    // shows only as empty fields.
    m_Sdk->Throws("getAppConfig", "no config");
    const auto config = SDK::SDKBridge::GetAppConfig();
    EXPECT_EQ(config.gameId, "");
    EXPECT_EQ(config.partnerId, "");
}

} // namespace
} // namespace Keldra::Testing
