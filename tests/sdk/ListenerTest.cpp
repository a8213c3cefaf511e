/*
 * Sends the messages that the SDK addresses to the SDKBridge object and checks what comes out on
 * the game's side. A message carries a name and an optional text; the bridge passes the text on or
 * parses it, and may write a log line and dispatch events with a code and a payload. Events
 * collect in m_Events and the bridge's lines in m_BridgeLog, so tests clear them between sends.
 * Two tables cover the plain and the typed messages; the other tests take broken text, feature
 * answers, the exit and back key path, calls by name and the screenshot.
 */
#include "keldra/sdk/QuorJson.h"
#include "sdk/SdkFixture.h"

namespace Keldra::Testing
{
namespace
{

using namespace quorsdk;
using Platform::LogType;

class ListenerTest : public SdkTest
{
protected:
    // Base first, then Bridge(), which brings the bridge into being so that messages have a
    // receiver. Events raised on the way are dropped, so each test starts with an empty list.
    void SetUp() override
    {
        SdkTest::SetUp();
        Bridge();
        m_Events.clear();
    }
};

// One message whose text goes through unparsed. The handler is the name in the log line and cannot
// be derived from the message: CallPaid logs as OnPaidCallback and CallShowWxPage as
// OnGetShowWxPage.
struct PassThrough
{
    const char* message;
    const char* handler;
    // Kept as a number to pin the enum's numeric values: renumbering ESDKCallbackType makes the
    // row fail even though the names still compile.
    int code;
};

// The codes run from 41 to 90, with 42, 58 and 66 left out of this table.
const PassThrough k_PassThrough[] = {
    {"CallPushTransmitMessage", "OnPushTransmitMessage", 41},
    {"CallSetShare", "OnSetShare", 43},
    {"CallInitSubscribe", "OnInitSubscribe", 44},
    {"CallShowSubscribe", "OnShowSubscribe", 45},
    {"CallCheckUserSubscribe", "OnCheckUserSubscribe", 46},
    {"CallAfterActive", "OnAfterActive", 47},
    {"CallAfterLogin", "OnAfterLogin", 48},
    {"CallBeforePay", "OnBeforePay", 49},
    {"CallAddShortcut", "OnAddShortcut", 50},
    {"CallGetRemainder", "OnGetRemainder", 51},
    {"CallCreateRewardedVideoAd", "OnCreateRewardedVideoAd", 52},
    {"CallRewardedVideoAdLoad", "OnRewardedVideoAdLoad", 53},
    {"CallRewardedVideoAdError", "OnRewardedVideoAdError", 54},
    {"CallRewardedVideoAdClose", "OnRewardedVideoAdClose", 55},
    {"CallCreateInterstitialAd", "OnCreateInterstitialAd", 56},
    {"CallShowInterstitialAd", "OnShowInterstitialAd", 57},
    {"CallBeginRefund", "OnBeginRefund", 59},
    {"CallGetCpParams", "OnGetCpParams", 60},
    {"CallRequestSubscribeSystemMessage", "OnGetRequestSubscribeSystemMessage", 61},
    {"CallShowWxPage", "OnGetShowWxPage", 62},
    {"CallGetGameClubData", "OnGetGameClubData", 63},
    {"CallGetShowShareImageMenu", "OnGetShowShareImageMenu", 64},
    {"CallGetCheckIsAddedToMyMiniProgram", "OnGetCheckIsAddedToMyMiniProgram", 65},
    {"CallNavigation", "OnNavigation", 67},
    {"CallOpenBusinessView", "OnOpenBusinessView", 68},
    {"CallNavigateToGameClub", "OnNavigateToGameClub", 69},
    {"CallRecallUser", "OnGetRecallUser", 70},
    {"CallRecommendToFriend", "OnGetRecommendToFriend", 71},
    {"CallShowGiftToFriend", "OnGetShowGiftToFriend", 72},
    {"CallShowReceiveGift", "OnGetShowReceiveGift", 73},
    {"CallRecommendToGameCircle", "OnGetRecommendToGameCircle", 74},
    {"CallCheckSidebar", "OnGetCheckSidebar", 75},
    {"CallNavigateToScene", "OnGetNavigateToScene", 76},
    {"CallPaid", "OnPaidCallback", 77},
    {"CallRoleLevelUp", "OnRoleLevelUp", 78},
    {"CallStartGuideScene", "OnStartGuideScene", 79},
    {"CallOverGuideScene", "OnOverGuideScene", 80},
    {"CallUpdateScore", "OnUpdateScore", 81},
    {"CallCreateChallenge", "OnCreateChallenge", 82},
    {"CallInitCreateChallenge", "OnInitCreateChallenge", 83},
    {"CallOnChallengeStart", "OnChallengeStart", 84},
    {"CallMiddleUpdate", "OnMiddleUpdate", 85},
    {"CallAbortChallenge", "OnAbortChallenge", 86},
    {"CallEndChallenge", "OnEndChallenge", 87},
    {"CallOnRewardReceive", "OnRewardReceive", 88},
    {"CallGetScore", "OnGetScore", 89},
    {"CallUploadImageToWechatMoment", "OnUploadImageToWechatMoment", 90},
};

TEST_F(ListenerTest, EveryPassThroughMessageLogsAndDispatchesItsText)
{
    for (const PassThrough& row : k_PassThrough)
    {
        m_Events.clear();
        m_BridgeLog.clear();
        ASSERT_TRUE(Send(row.message, std::string(R"({"k":1})"))) << row.message;
        // At least one and not exactly one: CallCreateRewardedVideoAd raises a second event, which
        // a test of its own checks.
        ASSERT_GE(m_Events.size(), 1u) << row.message;
        EXPECT_EQ(static_cast<int>(m_Events[0].code), row.code) << row.message;
        EXPECT_EQ(std::get<std::string>(m_Events[0].payload), R"({"k":1})");
        const bool payment = row.code == 49 || row.code == 77; // payment data is never logged
        // For CallSetShare this wants exactly one line, [SDKBridge](OnSetShare) json-> {"k":1}.
        // For codes 49 and 77 the line stops after the handler name.
        EXPECT_EQ(m_BridgeLog, std::vector<std::string>{std::string("[SDKBridge](") + row.handler +
                                                        (payment ? ")" : R"() json-> {"k":1})")});

        m_Events.clear();
        m_BridgeLog.clear();
        // An absent text is not an empty one: the payload is then std::monostate and the line
        // loses its json part.
        ASSERT_TRUE(Send(row.message, std::nullopt));
        EXPECT_TRUE(std::holds_alternative<std::monostate>(m_Events.at(0).payload)) << row.message;
        EXPECT_EQ(m_BridgeLog, std::vector<std::string>{std::string("[SDKBridge](") + row.handler + ")"});
    }
}

TEST_F(ListenerTest, MessagesTheBridgeLeavesAtTheDefaultAreTakenAndDoNothing)
{
    // Being taken and being acted on are separate: Send reports true for these names, yet no event
    // and no bridge line follows. The ad reward and comment results are accepted in two spellings,
    // one starting with Call and one with on.
    for (const char* message :
         {"CallShowAdRewardSuccess", "onShowAdRewardSuccess", "CallShowAdRewardFail", "onShowAdRewardFail",
          "CallJumpCommentSuccess", "onJumpCommentSuccess", "CallJumpCommentFail", "onJumpCommentFail",
          "CallShowRank", "CallHideRank", "CallReportRankScore", "CallGetStorageSync", "CallSetStorage",
          "CallGiveGifts"})
    {
        EXPECT_TRUE(Send(message, std::string("{}"))) << message;
    }
    SDK::SDKBridge::Instance().CallMiniGameResult("showRank", std::string("{}"));
    SDK::SDKBridge::Instance().CallMiniGameResult("other", std::nullopt);
    EXPECT_TRUE(m_Events.empty());
    EXPECT_TRUE(m_BridgeLog.empty());
    EXPECT_FALSE(Send("CallUnknown", std::string("{}")));

    // The two-argument record error arrives as a direct call.
    SDK::SDKBridge::Instance().CallRecordErrorCallback(7, std::nullopt);
    // The absent message text turns into an empty string, both in the record and in the log line.
    ASSERT_EQ(m_Events.size(), 1u);
    EXPECT_EQ(m_Events[0].code, ESDKCallbackType::OnRecordError);
    EXPECT_EQ(std::get<RecordError>(m_Events[0].payload).errCode, 7);
    EXPECT_EQ(std::get<RecordError>(m_Events[0].payload).errMsg, "");
    EXPECT_TRUE(BridgeLogged("[SDKBridge](OnRecordErrorCallback) errCode-> 7 errMsg-> "));

    // Handlers no SDK message reaches (other platforms call them).
    m_Events.clear();
    SDK::SDKBridge::Instance().OnGetAppConfigSuccess(nullptr);
    EXPECT_TRUE(BridgeLogged("[SDKBridge](OnGetAppConfigSuccess) bean null? True"));
    SDK::SDKBridge::Instance().OnGetNavigateToMiniProgram(std::string("j"));
    ASSERT_EQ(m_Events.size(), 2u);
    EXPECT_EQ(m_Events[0].code, ESDKCallbackType::OnGetAppConfigSuccess);
    EXPECT_EQ(m_Events[1].code, ESDKCallbackType::OnGetNavigateToMiniProgram);
}

TEST_F(ListenerTest, CreateRewardedVideoAdAlsoDispatchesTheAdReward)
{
    Send("CallCreateRewardedVideoAd", std::string("t"));
    // One message gives two events in a fixed order, the ad event first and the reward second.
    ASSERT_EQ(m_Events.size(), 2u);
    EXPECT_EQ(m_Events[0].code, ESDKCallbackType::OnCreateRewardedVideoAd);
    EXPECT_EQ(m_Events[1].code, ESDKCallbackType::OnAdRewardSuccess);
    EXPECT_EQ(std::get<std::string>(m_Events[1].payload), "t");
    m_Events.clear();
    // With no text the two payloads differ: the first is std::monostate, as the pass-through table
    // shows, while the reward carries an empty string.
    Send("CallCreateRewardedVideoAd", std::nullopt);
    EXPECT_EQ(std::get<std::string>(m_Events.at(1).payload), "");
}

enum class Kind
{
    None,
    Text,
    Fail,
    Login,
    Pay,
    Icon,
    Video,
    Radio,
    Transaction,
    Products,
};

struct Typed
{
    const char* message;
    // An absent text and an empty one are different inputs, though for a row of kind None both
    // must end in std::monostate.
    std::optional<std::string> text;
    ESDKCallbackType code;
    Kind kind;
    std::optional<std::string> log; // through LogInfoFormat; none: no line
};

TEST_F(ListenerTest, EveryTypedMessageParsesItsRecordAndLogsItsLine)
{
    const std::string fail = R"({"code":"-1","msg":"bad"})";
    const std::string login = R"({"pid":"p","gid":"g","token":"TOKEN-SECRET","time":5,"openid":"o"})";
    using E = ESDKCallbackType;
    // A row with std::nullopt as its last value asserts silence: for these, nothing may reach the
    // bridge log. In the products row the empty object p2 is still an entry, hence count-> 2.
    const std::vector<Typed> rows = {
        {"CallInitSuccess", "", E::OnInitSuccess, Kind::None, "[SDKBridge](OnInitSuccess)"},
        {"CallInitFail", fail, E::OnInitFailed, Kind::Fail, "[SDKBridge](OnInitFail) bad"},
        {"CallLoginSuccess", login, E::OnLoginSuccess, Kind::Login, "[SDKBridge](OnLoginSuccess)"},
        {"CallLoginFail", fail, E::OnLoginFailed, Kind::Fail, "[SDKBridge](OnLoginFail) bad"},
        {"CallLoginCancel", std::nullopt, E::OnLoginCancel, Kind::None, std::nullopt},
        {"CallAgeAppropriateIconSuccess", R"({"iconUrl":"u"})", E::OnAgeAppropriateIconSuccess, Kind::Icon,
         std::nullopt},
        {"CallAgeAppropriateIconFail", fail, E::OnAgeAppropriateIconFailed, Kind::Fail, std::nullopt},
        {"CallLogoutSuccess", "", E::OnLogoutSuccess, Kind::None, std::nullopt},
        {"CallLogoutFail", fail, E::OnLogoutFailed, Kind::Fail, std::nullopt},
        {"CallChangeAccountSuccess", login, E::OnChangeAccountSuccess, Kind::Login, std::nullopt},
        {"CallChangeAccountFail", fail, E::OnChangeAccountFail, Kind::Fail, std::nullopt},
        {"CallPaySuccess", R"({"moid":"m","dext":"d"})", E::OnPaySuccess, Kind::Pay, std::nullopt},
        {"CallPayFail", fail, E::OnPayFail, Kind::Fail, std::nullopt},
        {"CallShareSuccess", "", E::OnShareSuccess, Kind::None, "[SDKBridge](OnShareSuccess)"},
        {"CallShareFail", fail, E::OnShareFail, Kind::Fail, "[SDKBridge](OnShareFail) msg-> bad"},
        {"CallShareCancel", "", E::OnShareCancel, Kind::None, "[SDKBridge](OnShareCancel)"},
        {"CallExitCancel", "", E::OnExitCancel, Kind::None, "[SDKBridge](OnExitCancel)"},
        {"CallAuthResultCheckSuccess", "", E::OnAuthResultCheckSuccess, Kind::None,
         "[SDKBridge](OnAuthResultCheckSuccess)"},
        {"CallAuthResultCheckFail", fail, E::OnAuthResultCheckFail, Kind::Fail,
         "[SDKBridge](OnAuthResultCheckFail) msg-> bad"},
        {"CallShowRewardedVideoAd", "v", E::OnShowRewardedVideoAd, Kind::Text,
         "[SDKBridge](OnShowRewardedVideoAd) json-> v"},
        {"CallRewardedAdSuccess", "r", E::OnRewardedAdSuccess, Kind::Text,
         "[SDKBridge](OnRewardedAdSuccess) r"},
        {"CallRewardedAdFail", fail, E::OnRewardedAdFail, Kind::Fail,
         "[SDKBridge](OnRewardedAdFail) msg-> bad"},
        {"CallRewardedAdCancel", "", E::OnRewardedAdCancel, Kind::None, "[SDKBridge](OnRewardedAdCancel)"},
        {"CallAppReviewSuccess", "", E::OnAppReviewSuccess, Kind::None, "[SDKBridge](OnAppReviewSuccess)"},
        {"CallAppReviewFail", fail, E::OnAppReviewFail, Kind::Fail, "[SDKBridge](OnAppReviewFail) msg-> bad"},
        {"CallQueryProductDetailsSuccess", R"({"p1":{"name":"n"},"p2":{}})", E::OnQueryProductDetailsSuccess,
         Kind::Products, "[SDKBridge](OnQueryProductDetailsSuccess) count-> 2"},
        {"CallQueryProductDetailsFail", fail, E::OnQueryProductDetailsFail, Kind::Fail,
         "[SDKBridge](OnQueryProductDetailsFail) msg-> bad"},
        {"CallLiveVideoOpenSuccess", "", E::OnLiveVideoOpenSuccess, Kind::None,
         "[SDKBridge](OnLiveVideoOpenSuccess)"},
        {"CallLiveVideoOpenFail", fail, E::OnLiveVideoOpenFail, Kind::Fail,
         "[SDKBridge](OnLiveVideoOpenFail) msg-> bad"},
        {"CallLiveVideoCloseSuccess", "", E::OnLiveVideoCloseSuccess, Kind::None,
         "[SDKBridge](OnLiveVideoCloseSuccess)"},
        {"CallLiveVideoCloseFail", fail, E::OnLiveVideoCloseFail, Kind::Fail,
         "[SDKBridge](OnLiveVideoCloseFail) msg-> bad"},
        {"CallLiveVideoVoiceChange", R"({"voiceEnable":"1"})", E::OnLiveVideoVoiceChange, Kind::Video,
         "[SDKBridge](OnLiveVideoVoiceChange)"},
        {"CallLiveRadioOpenSuccess", "", E::OnLiveRadioOpenSuccess, Kind::None,
         "[SDKBridge](OnLiveRadioOpenSuccess)"},
        {"CallLiveRadioOpenFail", fail, E::OnLiveRadioOpenFail, Kind::Fail,
         "[SDKBridge](OnLiveRadioOpenFail) msg-> bad"},
        {"CallLiveRadioCloseSuccess", "", E::OnLiveRadioCloseSuccess, Kind::None,
         "[SDKBridge](OnLiveRadioCloseSuccess)"},
        {"CallLiveRadioCloseFail", fail, E::OnLiveRadioCloseFail, Kind::Fail,
         "[SDKBridge](OnLiveRadioCloseFail) msg-> bad"},
        {"CallLiveRadioVoiceChange", R"({"voiceEnable":"0"})", E::OnLiveRadioVoiceChange, Kind::Radio,
         "[SDKBridge](OnLiveRadioVoiceChange)"},
        {"CallFetchAllTransactionInfo", R"({"success":1,"transactionInfo":[]})", E::OnFetchAllTransactionInfo,
         Kind::Transaction, "[SDKBridge](OnFetchAllTransactionInfo)"},
        {"CallRecordStartCallback", std::nullopt, E::OnRecordStart, Kind::None,
         "[SDKBridge](OnRecordStartCallback)"},
        {"CallRecordCompleteCallback", "/v.mp4", E::OnRecordComplete, Kind::Text,
         "[SDKBridge](OnRecordCompleteCallback) path-> /v.mp4"},
    };
    for (const Typed& row : rows)
    {
        m_Events.clear();
        m_BridgeLog.clear();
        ASSERT_TRUE(Send(row.message, row.text)) << row.message;
        ASSERT_EQ(m_Events.size(), 1u) << row.message;
        EXPECT_EQ(m_Events[0].code, row.code) << row.message;
        // A reference into m_Events, valid only until the clear at the top of the next round.
        const SdkPayload& p = m_Events[0].payload;
        switch (row.kind)
        {
        case Kind::None:
            EXPECT_TRUE(std::holds_alternative<std::monostate>(p)) << row.message;
            break;
        case Kind::Text:
            // Rows of this kind must have a text, since it is dereferenced here.
            EXPECT_EQ(std::get<std::string>(p), *row.text) << row.message;
            break;
        case Kind::Fail:
            EXPECT_EQ(std::get<QuorFailBean>(p).code, "-1") << row.message;
            EXPECT_EQ(std::get<QuorFailBean>(p).msg, "bad");
            break;
        case Kind::Login:
            EXPECT_EQ(std::get<QuorLoginBean>(p).openid, "o");
            EXPECT_EQ(std::get<QuorLoginBean>(p).time, 5);
            break;
        case Kind::Pay:
            EXPECT_EQ(std::get<QuorPayBean>(p).moid, "m");
            break;
        case Kind::Icon:
            EXPECT_EQ(std::get<QuorAgeAppropriateIconBean>(p).iconUrl, "u");
            break;
        case Kind::Video:
            EXPECT_EQ(std::get<QuorLiveVideoBean>(p).voiceEnable, "1");
            break;
        case Kind::Radio:
            EXPECT_EQ(std::get<QuorLiveRadioBean>(p).voiceEnable, "0");
            break;
        case Kind::Transaction:
            EXPECT_EQ(std::get<QuorTransactionBean>(p).success, 1);
            break;
        case Kind::Products:
            ASSERT_EQ(std::get<QuorProductDetailMap>(p).size(), 2u);
            EXPECT_EQ(std::get<QuorProductDetailMap>(p)[0].second.name, "n");
            break;
        }
        if (row.log)
        {
            EXPECT_EQ(m_BridgeLog, std::vector<std::string>{*row.log}) << row.message;
        }
        else
        {
            // The streamed front() is evaluated only if the expectation fails, that is when the
            // list has an element.
            EXPECT_TRUE(m_BridgeLog.empty()) << row.message << ": " << m_BridgeLog.front();
        }
    }
    // The login token is never written anywhere.
    for (const auto& entry : Log().Entries())
    {
        EXPECT_EQ(entry.text.find("TOKEN-SECRET"), std::string::npos);
    }
}

TEST_F(ListenerTest, FailureAnswersWithoutUsableJsonStillDispatchTheirFailure)
{
    // All four count as no text. The last entry holds no ASCII blank, so the test for blank text
    // has to reach beyond ASCII.
    const std::vector<std::optional<std::string>> empties = {std::nullopt, "", " \t\n", "\xE3\x80\x80"};
    for (const auto& text : empties)
    {
        m_Events.clear();
        Send("CallInitFail", text);
        ASSERT_EQ(m_Events.size(), 1u);
        // The failure is still dispatched, with a message supplied by the listener and an empty
        // code.
        EXPECT_EQ(std::get<QuorFailBean>(m_Events[0].payload).msg, "empty callback json");
        EXPECT_EQ(std::get<QuorFailBean>(m_Events[0].payload).code, "");
    }
    m_Events.clear();
    // Broken text takes another path: the parse error is logged and the failure event still goes
    // out with some message in it. Its wording is left open here; only that it is not empty
    // counts.
    Send("CallLoginFail", std::string("{broken"));
    ASSERT_EQ(m_Events.size(), 1u);
    EXPECT_EQ(m_Events[0].code, ESDKCallbackType::OnLoginFailed);
    EXPECT_EQ(std::get<QuorFailBean>(m_Events[0].payload).code, "");
    EXPECT_FALSE(std::get<QuorFailBean>(m_Events[0].payload).msg->empty());
    EXPECT_TRUE(Log().Contains(LogType::Error, "[QuorSDKListener](JsonToErrorInfo) parse error"));

    // JSON null is no record at all: the missing payload is dispatched and "msg-> " is empty.
    m_Events.clear();
    m_BridgeLog.clear();
    Send("CallShareFail", std::string("null"));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(m_Events.at(0).payload));
    EXPECT_EQ(m_BridgeLog, std::vector<std::string>{"[SDKBridge](OnShareFail) msg-> "});
}

TEST_F(ListenerTest, MalformedSuccessJsonIsLoggedByTheQueueAndTheNextMessageStillArrives)
{
    auto& queue = m_Sdk->SceneMessages();
    // Messages go through the queue here and not through Send, because it is the queue that logs
    // what a handler throws. A broken success text has no record to hand on, so it ends as an
    // exception line and no event, whereas a broken failure text still raises one.
    queue.Post("SDKBridge", "CallLoginSuccess", std::string_view("{oops"));
    queue.Post("SDKBridge", "CallLogoutSuccess", std::string_view(""));
    queue.Post("SDKBridge", "CallNoSuchMessage", std::string_view(""));
    queue.Post("NoSuchObject", "CallLogoutSuccess", std::string_view(""));
    // The count is of messages taken off the queue, whatever became of them: the one that threw,
    // the one that worked, the one with an unknown method and the one with an unknown object.
    EXPECT_EQ(queue.DeliverPending(), 4u);
    ASSERT_EQ(m_Events.size(), 1u);
    EXPECT_EQ(m_Events[0].code, ESDKCallbackType::OnLogoutSuccess);
    EXPECT_EQ(Log().Count(LogType::Exception), 1u);
    EXPECT_TRUE(Log().Contains(LogType::Warning, "no receiver for the method: SDKBridge.CallNoSuchMessage"));
    EXPECT_TRUE(Log().Contains(LogType::Warning, "no scene object: NoSuchObject.CallLogoutSuccess"));
}

TEST_F(ListenerTest, FeatureSuccessTracesTruncatesAndDispatchesGoodReviewEvents)
{
    // A long traced answer: the raw trace holds the first 4096 code points.
    std::string data(5000, 'x');
    // The JSON around the data adds 35 characters, so the text is 5035 long and the trace keeps
    // its first 4096: 33 of frame and 4063 of x.
    const std::string longJson = R"({"type":"showGoodReview","data":")" + data + R"("})";
    Send("CallPerformFeatureSuccess", longJson);
    const auto infos = Log().Texts(LogType::Log);
    const auto raw = std::find_if(infos.begin(), infos.end(),
                                  [](const std::string& t)
                                  { return t.starts_with("[PerformFeature][CB][Success][raw]"); });
    ASSERT_NE(raw, infos.end());
    // The len field gives the full size and not the cut one. Here substr counts bytes, which
    // equals a cut in code points only because this text is ASCII.
    EXPECT_EQ(*raw, "[PerformFeature][CB][Success][raw] len=" + std::to_string(longJson.size()) + "\n" +
                        longJson.substr(0, 4096) + "...(truncated)");
    EXPECT_TRUE(Log().Contains(LogType::Log,
                               "[PerformFeature][CB][Success][parsed] type=showGoodReview dataLen=5000"));

    m_Events.clear();
    Log().Clear();
    // The data field is itself JSON in escaped form, so it is parsed a second time: the outer
    // record gives the first event, the inner one the good review event.
    Send("CallPerformFeatureSuccess",
         std::string(R"({"type":"showGoodReview","data":"{\"eventType\":\"close\"}"})"));
    ASSERT_EQ(m_Events.size(), 2u);
    EXPECT_EQ(m_Events[0].code, ESDKCallbackType::OnPerformFeatureSuccess);
    EXPECT_EQ(std::get<QuorPerformFeatureSuccessBean>(m_Events[0].payload).type, "showGoodReview");
    EXPECT_EQ(m_Events[1].code, ESDKCallbackType::OnGoodReviewUserEvent);
    EXPECT_EQ(std::get<QuorGoodReviewBean>(m_Events[1].payload).eventType, "close");
    EXPECT_TRUE(Log().Contains(
        LogType::Log,
        R"([SDK] OnPerformFeatureSuccess：{"type":"showGoodReview","data":"{\"eventType\":\"close\"}"})"));
    EXPECT_TRUE(Log().Contains(LogType::Log, "[好评][CB][Success] QuorGoodReviewBean eventType=close"));

    m_Events.clear();
    Log().Clear();
    // Blank data is not handed to the second parse, so the general event stands alone and the log
    // tells why.
    Send("CallPerformFeatureSuccess", std::string(R"({"type":"showGoodReview","data":"  "})"));
    EXPECT_EQ(m_Events.size(), 1u);
    EXPECT_TRUE(Log().Contains(LogType::Log,
                               "showGoodReview 回调 type 匹配但 data 为空或空白，跳过反序列化。data=[  ]"));

    // Bad JSON, empty text: logged, nothing dispatched.
    m_Events.clear();
    // Unlike CallLoginSuccess, this message has its own error line for broken text. Blank text
    // gets a warning, not an error.
    Send("CallPerformFeatureSuccess", std::string("{nope"));
    Send("CallPerformFeatureSuccess", std::string(" "));
    EXPECT_TRUE(m_Events.empty());
    EXPECT_TRUE(Log().Contains(LogType::Error, "[QuorSDKListener] CallPerformFeatureSuccess parse error: "));
    EXPECT_TRUE(Log().Contains(LogType::Warning,
                               "[QuorSDKListener] CallPerformFeatureSuccess: empty json, skip deserialize."));
}

TEST_F(ListenerTest, FeatureAnswersOfPolicyAndUploadImage)
{
    Send("CallPerformFeatureSuccess", std::string(R"({"type":"policy","data":"{\"record_no\":\"ICP-1\"}"})"));
    EXPECT_TRUE(Log().Contains(LogType::Log, "[双清单][CB][Success] QuorPolicyBean record_no=ICP-1"));
    // Text that is not JSON fails the inner parse and ends as a warning, not as an error.
    Send("CallPerformFeatureSuccess", std::string(R"({"type":"policy","data":"closed"})"));
    EXPECT_TRUE(Log().Contains(LogType::Warning, "[双清单][CB][Success] data 非 QuorPolicyBean 或解析失败"));

    m_Events.clear();
    Send("CallPerformFeatureSuccess", std::string(R"({"type":"upload_img","data":"路径/1.png"})"));
    ASSERT_EQ(m_Events.size(), 2u);
    EXPECT_EQ(m_Events[1].code, ESDKCallbackType::UploadImageToWechatMoment);
    EXPECT_EQ(std::get<std::string>(m_Events[1].payload), "路径/1.png");
    // The length counts code points: two Chinese characters and the six of /1.png give 8, where
    // UTF-8 bytes would give 12.
    EXPECT_TRUE(BridgeLogged("[SDKBridge](OnPerformFeatureSuccess) upload_img dataLen=8"));

    m_Events.clear();
    // The code is a JSON number here but text in the record, so 7 becomes "7".
    Send("CallPerformFeatureFail", std::string(R"({"code":7,"msg":"no","type":"showGoodReview"})"));
    ASSERT_EQ(m_Events.size(), 2u);
    EXPECT_EQ(m_Events[0].code, ESDKCallbackType::OnPerformFeatureFail);
    EXPECT_EQ(m_Events[1].code, ESDKCallbackType::OnGoodReviewFail);
    EXPECT_EQ(std::get<QuorPerformFeatureFailBean>(m_Events[1].payload).code, "7");
    EXPECT_TRUE(
        Log().Contains(LogType::Log, "[PerformFeature][CB][Fail][parsed] type=showGoodReview code=7 msg=no"));
    EXPECT_TRUE(Log().Contains(LogType::Log, "[好评][CB][Fail] code=7 msg=no"));

    m_Events.clear();
    // Without a code the field stays empty, and the log line shows nothing after code=.
    Send("CallPerformFeatureFail", std::string(R"({"msg":"too big","type":"upload_img"})"));
    ASSERT_EQ(m_Events.size(), 2u);
    // Success and failure of an upload share this event code.
    EXPECT_EQ(m_Events[1].code, ESDKCallbackType::UploadImageToWechatMoment);
    EXPECT_TRUE(BridgeLogged("[SDKBridge](OnPerformFeatureFail) upload_img code= msg=too big"));
}

TEST(TraceRuleTest, TruncationCutsWholeCodePointsAndTheTraceRuleIgnoresCase)
{
    EXPECT_EQ(QuorSDKListener::SdkTraceTruncate(std::nullopt, 4), "(empty)");
    EXPECT_EQ(QuorSDKListener::SdkTraceTruncate(std::string(), 4), "(empty)");
    // A text as long as the limit is kept whole; the mark appears only past it.
    EXPECT_EQ(QuorSDKListener::SdkTraceTruncate(std::string("abcd"), 4), "abcd");
    // Each of these characters takes three bytes in UTF-8, so a limit of 3 keeps nine bytes.
    // Cutting at byte 3 would leave a single character, and cutting at byte 4 would split one.
    EXPECT_EQ(QuorSDKListener::SdkTraceTruncate(std::string("双清单好评"), 3), "双清单...(truncated)");
    // Two words switch tracing on here: policy counts only inside quotes, while show_miit is found
    // without them, and letter case plays no part in either.
    EXPECT_TRUE(QuorSDKListener::ShouldTracePerformFeatureCallbackJson(std::string(R"({"type":"POLICY"})")));
    EXPECT_TRUE(QuorSDKListener::ShouldTracePerformFeatureCallbackJson(std::string("x SHOW_MIIT")));
    EXPECT_FALSE(
        QuorSDKListener::ShouldTracePerformFeatureCallbackJson(std::string("policy without quotes")));
    EXPECT_FALSE(QuorSDKListener::ShouldTracePerformFeatureCallbackJson(std::nullopt));
}

TEST_F(ListenerTest, ExitConfirmQuitsEvenWithoutACallbackAndTheBackKeyNeedsInit)
{
    // With the callback gone, only the bridge can carry out the exit, which is what the test has
    // to show.
    SDK::SDKBridge::Instance().UnRegistListener();
    bool quit = false;
    SDK::SDKBridge::SetQuitHandler([&] { quit = true; });
    Send("CallExitConfirm", std::string());
    EXPECT_TRUE(quit);
    EXPECT_TRUE(SDK::SDKBridge::QuitRequested());
    EXPECT_TRUE(BridgeLogged("[SDKBridge](OnExitConfirm)"));

    bool backDown = true;
    SDK::SDKBridge::SetBackKeyProvider([&] { return backDown; });
    // The key is already down during these two frames, so the zero count shows that the dialog is
    // held back, not that the key was missed.
    RunFrames(2);
    EXPECT_EQ(m_Sdk->CallCount("showExitDialog"), 0u); // not before a successful init
    Send("CallInitSuccess", std::string());
    RunFrames(1);
    EXPECT_EQ(m_Sdk->CallCount("showExitDialog"), 1u);
    backDown = false;
    RunFrames(1);
    EXPECT_EQ(m_Sdk->CallCount("showExitDialog"), 1u);
}

TEST_F(ListenerTest, InvokeSdkFunctionCallsOnlyTheFixedHelpers)
{
    m_BridgeLog.clear();
    // Login returns nothing, yet the optional is filled: a value means that the helper was found
    // and accepted its argument, and std::nullopt that the call was refused.
    EXPECT_TRUE(SDK::SDKBridge::InvokeSDKFunction("Login").has_value());
    EXPECT_EQ(m_Sdk->CallCount("login"), 1u);
    EXPECT_TRUE(BridgeLogged("[SDKBridge](InvokeSDKFunction) methodName-> Login methodInfo-> True"));

    EXPECT_FALSE(SDK::SDKBridge::InvokeSDKFunction("Nope").has_value());
    EXPECT_TRUE(BridgeLogged("[SDKBridge](InvokeSDKFunction) methodName-> Nope methodInfo-> False"));
    // Instance and ResetForTests are members of the bridge too, but not among the names that may
    // be called by text.
    EXPECT_FALSE(SDK::SDKBridge::InvokeSDKFunction("Instance").has_value());
    EXPECT_FALSE(SDK::SDKBridge::InvokeSDKFunction("ResetForTests").has_value());

    // Overloads by argument type; a wrong argument is refused and logged.
    EXPECT_TRUE(SDK::SDKBridge::InvokeSDKFunction("Pay", std::string(R"({"orderId":"a"})")).has_value());
    QuorPayInfo pay;
    pay.orderId = "b";
    // The same name picks another overload by the type of the argument: JSON text before, a pay
    // record now. Both end in the pay method, hence the count of 2.
    EXPECT_TRUE(SDK::SDKBridge::InvokeSDKFunction("Pay", pay).has_value());
    EXPECT_EQ(m_Sdk->CallCount("pay"), 2u);
    // A known name is not enough: an argument too many and an argument too few are both refused,
    // and login stays at the one call made at the top.
    EXPECT_FALSE(SDK::SDKBridge::InvokeSDKFunction("Login", std::string("x")).has_value());
    EXPECT_FALSE(SDK::SDKBridge::InvokeSDKFunction("CreateRole").has_value());
    EXPECT_TRUE(
        Log().Contains(LogType::Error, "[SDKBridge](InvokeSDKFunction) Login does not take this argument"));
    EXPECT_EQ(m_Sdk->CallCount("login"), 1u);

    const auto config = SDK::SDKBridge::InvokeSDKFunction("GetAppConfig");
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(std::get<QuorAppConfigBean>(*config).partnerId, "sim-partner");
}

TEST_F(ListenerTest, InstanceRegistersOnceAndIsRemadeAfterADestroy)
{
    // Bridge() in SetUp has already made the instance, so its registration is counted before the
    // test asks for anything.
    EXPECT_EQ(m_Sdk->GameObjectName(), "SDKBridge");
    EXPECT_EQ(m_Sdk->CallCount("setGameObjectName"), 1u);
    auto* first = &SDK::SDKBridge::Instance();
    EXPECT_EQ(first, &SDK::SDKBridge::Instance());
    EXPECT_EQ(m_Sdk->CallCount("setGameObjectName"), 1u);
    // The instance depends on its scene object: once that is destroyed and a frame has run,
    // Instance() makes a new bridge, which registers its name again.
    Platform::Scene().Destroy(first->Object());
    RunFrames(1);
    SDK::SDKBridge::Instance();
    EXPECT_EQ(m_Sdk->CallCount("setGameObjectName"), 2u);
}

TEST_F(ListenerTest, ScreenshotIsReadEncodedAsPngAndHandedToTheSdk)
{
    Send("CallScreenshot", std::string());
    EXPECT_TRUE(Log().Contains(LogType::Error, "[SDKBridge](OnScreenshot) the screen cannot be read back"));
    EXPECT_EQ(m_Sdk->CallCount("screenshotNotify"), 0u);

    SDK::SDKBridge::SetScreenCapture(
        []
        {
            // Pixels are written row by row with their index as the red value, so a red of 4 marks
            // the first pixel of the second row.
            SDK::ScreenImage image{4, 2, {}};
            for (int i = 0; i < 8; ++i)
            {
                image.rgb.insert(image.rgb.end(), {static_cast<std::uint8_t>(i), 100, 200});
            }
            return std::optional<SDK::ScreenImage>(image);
        });
    Send("CallScreenshot", std::nullopt);
    EXPECT_TRUE(m_Events.empty());
    const auto png = m_Sdk->LastScreenshot();
    // The 33 bytes are the 8 of the PNG signature and the 25 of the IHDR chunk: 4 length, 4 type,
    // 13 data, 4 checksum. The next chunk starts right after.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(std::vector<std::uint8_t>(png.begin(), png.begin() + 8),
              (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
    // IHDR: width 4, height 2, 8-bit RGB.
    EXPECT_EQ(std::vector<std::uint8_t>(png.begin() + 12, png.begin() + 16),
              (std::vector<std::uint8_t>{'I', 'H', 'D', 'R'}));
    // PNG stores numbers with the high byte first, so bytes 19 and 23 are the low bytes of width
    // and height. Byte 24 is the bit depth, and 2 in byte 25 is the colour type for RGB.
    EXPECT_EQ(png[19], 4);
    EXPECT_EQ(png[23], 2);
    EXPECT_EQ(png[24], 8);
    EXPECT_EQ(png[25], 2);
    // One stored deflate block holding the two filtered rows: 2 × (1 + 4 × 3) bytes.
    const std::size_t idat = 33;
    EXPECT_EQ(std::string(png.begin() + idat + 4, png.begin() + idat + 8), "IDAT");
    // Skips the chunk's length and type. Then come two bytes of zlib header, the block header at z
    // + 2, a length with its complement in four bytes, and the first picture byte at z + 7.
    const std::size_t z = idat + 8;
    EXPECT_EQ(png[z + 2], 1); // final stored block
    // Deflate stores this length low byte first, the other way round from the PNG fields.
    EXPECT_EQ(png[z + 3] | (png[z + 4] << 8), 26);
    EXPECT_EQ(png[z + 7], 0);      // filter byte of row 0
    EXPECT_EQ(png[z + 8], 0);      // R of pixel 0
    // A row is 1 filter byte and 12 colour bytes, so row 1 starts 13 bytes after row 0.
    EXPECT_EQ(png[z + 7 + 13], 0); // filter byte of row 1
    EXPECT_EQ(png[z + 7 + 14], 4); // R of pixel 4
}

} // namespace
} // namespace Keldra::Testing
