/*
 * Turns named text messages from the SDK into calls on overridable handlers. A message name is
 * looked up in a table sorted by name, and the route found there either hands the raw text on,
 * drops it, or parses it into a record and passes the handler a pointer to that record. Failure
 * texts go through JsonToErrorInfo, which turns blank or unparsable text into a record, while a
 * parse error in most success texts leaves as an exception. Feature answers take a longer path
 * that logs selected texts before and after parsing. The functions here store nothing between
 * calls, so messages do not depend on one another.
 */
#include "keldra/sdk/QuorSDKListener.h"

#include "keldra/sdk/QuorJson.h"
#include "keldra/sdk/SdkLog.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace quorsdk
{
namespace
{

using Route = void (*)(QuorSDKListener&, const NullableString&);

// One row of the routing table. Rows have to stay in byte order of the message: capital letters
// sort before small ones, which is why the names starting with "on" stand after those starting
// with "Call". A row out of order can make the binary search miss it or its neighbours.
struct RouteEntry
{
    // Views a string literal, which lives as long as the program, so the row needs no copy of the
    // name.
    std::string_view message;
    // A plain function pointer, so the lambdas in the table must not capture anything. A parsed
    // record is a local of the lambda, so the pointer given to the handler is valid only until the
    // handler returns; a handler that needs the data later must copy it or, for the non-const
    // login records, move it out.
    Route route;
};

// Tests for a missing text first, since the text may be dereferenced only when it is present.
// Unicode spaces count as blank too, through IsBlank.
bool Blank(const NullableString& text)
{
    return !text || QuorSDKListener::IsBlank(*text);
}

/// A record from a success answer: none for a missing or blank text or JSON null; throws
/// `SdkJsonError` for anything else that is not a JSON object.
template <class T> std::optional<T> ParseOptional(const NullableString& text)
{
    // Ruling out blank text here also guarantees that the search below finds a character, so first
    // is a valid position for compare.
    if (Blank(text))
    {
        return std::nullopt;
    }
    const std::string& t = *text;
    const auto first = t.find_first_not_of(" \t\r\n");
    // Accepts null with JSON white space around it and nothing else. For " null " first is 1 and
    // the search from 5 finds no other character, so there is no record; for "nullx" the search
    // finds the x and the text goes on to the parser.
    if (t.compare(first, 4, "null") == 0 && t.find_first_not_of(" \t\r\n", first + 4) == std::string::npos)
    {
        return std::nullopt;
    }
    // The whole text is parsed, outer white space included, and a parse error is left to the
    // caller. In the routes that call this directly it means the handler is not called.
    return ParseBean<T>(t);
}

// Product details have a parser of their own, so they cannot go through ParseOptional.
std::optional<QuorProductDetailMap> ParseOptionalProducts(const NullableString& text)
{
    if (Blank(text))
    {
        return std::nullopt;
    }
    // JSON null is not filtered out here as it is in ParseOptional; what becomes of it is up to
    // ParseProductDetails.
    return ParseProductDetails(*text);
}

// Sorted by message name (binary search).
const RouteEntry k_Routes[] = {
    {"CallAbortChallenge", [](QuorSDKListener& l, const NullableString& t) { l.OnAbortChallenge(t); }},
    {"CallAddShortcut", [](QuorSDKListener& l, const NullableString& t) { l.OnAddShortcut(t); }},
    {"CallAfterActive", [](QuorSDKListener& l, const NullableString& t) { l.OnAfterActive(t); }},
    {"CallAfterLogin", [](QuorSDKListener& l, const NullableString& t) { l.OnAfterLogin(t); }},
    {"CallAgeAppropriateIconFail", [](QuorSDKListener& l, const NullableString& t) { const auto bean = QuorSDKListener::JsonToErrorInfo(t); l.OnAgeAppropriateIconFail(bean ? &*bean : nullptr); }},
    {"CallAgeAppropriateIconSuccess", [](QuorSDKListener& l, const NullableString& t) { const auto bean = ParseOptional<QuorAgeAppropriateIconBean>(t); l.OnAgeAppropriateIconSuccess(bean ? &*bean : nullptr); }},
    {"CallAppReviewFail", [](QuorSDKListener& l, const NullableString& t) { const auto bean = QuorSDKListener::JsonToErrorInfo(t); l.OnAppReviewFail(bean ? &*bean : nullptr); }},
    {"CallAppReviewSuccess", [](QuorSDKListener& l, const NullableString&) { l.OnAppReviewSuccess(); }},
    {"CallAuthResultCheckFail", [](QuorSDKListener& l, const NullableString& t) { const auto bean = QuorSDKListener::JsonToErrorInfo(t); l.OnAuthResultCheckFail(bean ? &*bean : nullptr); }},
    {"CallAuthResultCheckSuccess", [](QuorSDKListener& l, const NullableString&) { l.OnAuthResultCheckSuccess(); }},
    {"CallBeforePay", [](QuorSDKListener& l, const NullableString& t) { l.OnBeforePay(t); }},
    {"CallBeginRefund", [](QuorSDKListener& l, const NullableString& t) { l.OnBeginRefund(t); }},
    {"CallChangeAccountFail", [](QuorSDKListener& l, const NullableString& t) { const auto bean = QuorSDKListener::JsonToErrorInfo(t); l.OnChangeAccountFail(bean ? &*bean : nullptr); }},
    {"CallChangeAccountSuccess", [](QuorSDKListener& l, const NullableString& t) { auto bean = ParseOptional<QuorLoginBean>(t); l.OnChangeAccountSuccess(bean ? &*bean : nullptr); }},
    {"CallCheckSidebar", [](QuorSDKListener& l, const NullableString& t) { l.OnGetCheckSidebar(t); }},
    {"CallCheckUserSubscribe", [](QuorSDKListener& l, const NullableString& t) { l.OnCheckUserSubscribe(t); }},
    {"CallCreateChallenge", [](QuorSDKListener& l, const NullableString& t) { l.OnCreateChallenge(t); }},
    {"CallCreateInterstitialAd", [](QuorSDKListener& l, const NullableString& t) { l.OnCreateInterstitialAd(t); }},
    {"CallCreateRewardedVideoAd", [](QuorSDKListener& l, const NullableString& t) { l.OnCreateRewardedVideoAd(t); }},
    {"CallEndChallenge", [](QuorSDKListener& l, const NullableString& t) { l.OnEndChallenge(t); }},
    {"CallExitCancel", [](QuorSDKListener& l, const NullableString&) { l.OnExitCancel(); }},
    {"CallExitConfirm", [](QuorSDKListener& l, const NullableString&) { l.OnExitConfirm(); }},
    {"CallFetchAllTransactionInfo", [](QuorSDKListener& l, const NullableString& t) { const auto bean = ParseOptional<QuorTransactionBean>(t); l.OnFetchAllTransactionInfo(bean ? &*bean : nullptr); }},
    {"CallGetCheckIsAddedToMyMiniProgram", [](QuorSDKListener& l, const NullableString& t) { l.OnGetCheckIsAddedToMyMiniProgram(t); }},
    {"CallGetCpParams", [](QuorSDKListener& l, const NullableString& t) { l.OnGetCpParams(t); }},
    {"CallGetGameClubData", [](QuorSDKListener& l, const NullableString& t) { l.OnGetGameClubData(t); }},
    {"CallGetRemainder", [](QuorSDKListener& l, const NullableString& t) { l.OnGetRemainder(t); }},
    {"CallGetScore", [](QuorSDKListener& l, const NullableString& t) { l.OnGetScore(t); }},
    {"CallGetShowShareImageMenu", [](QuorSDKListener& l, const NullableString& t) { l.OnGetShowShareImageMenu(t); }},
    {"CallGetStorageSync", [](QuorSDKListener& l, const NullableString& t) { l.OnGetStorageSync(t); }},
    {"CallGiveGifts", [](QuorSDKListener& l, const NullableString& t) { l.OnGiveGifts(t); }},
    {"CallHideRank", [](QuorSDKListener& l, const NullableString& t) { l.OnHideRank(t); }},
    {"CallInitCreateChallenge", [](QuorSDKListener& l, const NullableString& t) { l.OnInitCreateChallenge(t); }},
    {"CallInitFail", [](QuorSDKListener& l, const NullableString& t) { const auto bean = QuorSDKListener::JsonToErrorInfo(t); l.OnInitFail(bean ? &*bean : nullptr); }},
    {"CallInitSubscribe", [](QuorSDKListener& l, const NullableString& t) { l.OnInitSubscribe(t); }},
    {"CallInitSuccess", [](QuorSDKListener& l, const NullableString&) { l.OnInitSuccess(); }},
    {"CallJumpCommentFail", [](QuorSDKListener& l, const NullableString& t) { const auto bean = QuorSDKListener::JsonToErrorInfo(t); l.OnJumpCommentFail(bean ? &*bean : nullptr); }},
    {"CallJumpCommentSuccess", [](QuorSDKListener& l, const NullableString& t) { l.OnJumpCommentSuccess(t); }},
    {"CallLiveRadioCloseFail", [](QuorSDKListener& l, const NullableString& t) { const auto bean = QuorSDKListener::JsonToErrorInfo(t); l.OnLiveRadioCloseFail(bean ? &*bean : nullptr); }},
    {"CallLiveRadioCloseSuccess", [](QuorSDKListener& l, const NullableString&) { l.OnLiveRadioCloseSuccess(); }},
    {"CallLiveRadioOpenFail", [](QuorSDKListener& l, const NullableString& t) { const auto bean = QuorSDKListener::JsonToErrorInfo(t); l.OnLiveRadioOpenFail(bean ? &*bean : nullptr); }},
    {"CallLiveRadioOpenSuccess", [](QuorSDKListener& l, const NullableString&) { l.OnLiveRadioOpenSuccess(); }},
    {"CallLiveRadioVoiceChange", [](QuorSDKListener& l, const NullableString& t) { const auto bean = ParseOptional<QuorLiveRadioBean>(t); l.OnLiveRadioVoiceChange(bean ? &*bean : nullptr); }},
    {"CallLiveVideoCloseFail", [](QuorSDKListener& l, const NullableString& t) { const auto bean = QuorSDKListener::JsonToErrorInfo(t); l.OnLiveVideoCloseFail(bean ? &*bean : nullptr); }},
    {"CallLiveVideoCloseSuccess", [](QuorSDKListener& l, const NullableString&) { l.OnLiveVideoCloseSuccess(); }},
    {"CallLiveVideoOpenFail", [](QuorSDKListener& l, const NullableString& t) { const auto bean = QuorSDKListener::JsonToErrorInfo(t); l.OnLiveVideoOpenFail(bean ? &*bean : nullptr); }},
    {"CallLiveVideoOpenSuccess", [](QuorSDKListener& l, const NullableString&) { l.OnLiveVideoOpenSuccess(); }},
    {"CallLiveVideoVoiceChange", [](QuorSDKListener& l, const NullableString& t) { const auto bean = ParseOptional<QuorLiveVideoBean>(t); l.OnLiveVideoVoiceChange(bean ? &*bean : nullptr); }},
    {"CallLoginCancel", [](QuorSDKListener& l, const NullableString&) { l.OnLoginCancel(); }},
    {"CallLoginFail", [](QuorSDKListener& l, const NullableString& t) { const auto bean = QuorSDKListener::JsonToErrorInfo(t); l.OnLoginFail(bean ? &*bean : nullptr); }},
    {"CallLoginSuccess", [](QuorSDKListener& l, const NullableString& t) { auto bean = ParseOptional<QuorLoginBean>(t); l.OnLoginSuccess(bean ? &*bean : nullptr); }},
    {"CallLogoutFail", [](QuorSDKListener& l, const NullableString& t) { const auto bean = QuorSDKListener::JsonToErrorInfo(t); l.OnLogoutFail(bean ? &*bean : nullptr); }},
    {"CallLogoutSuccess", [](QuorSDKListener& l, const NullableString&) { l.OnLogoutSuccess(); }},
    {"CallMiddleUpdate", [](QuorSDKListener& l, const NullableString& t) { l.OnMiddleUpdate(t); }},
    {"CallNavigateToGameClub", [](QuorSDKListener& l, const NullableString& t) { l.OnNavigateToGameClub(t); }},
    {"CallNavigateToScene", [](QuorSDKListener& l, const NullableString& t) { l.OnGetNavigateToScene(t); }},
    {"CallNavigation", [](QuorSDKListener& l, const NullableString& t) { l.OnNavigation(t); }},
    {"CallOnChallengeStart", [](QuorSDKListener& l, const NullableString& t) { l.OnChallengeStart(t); }},
    {"CallOnRewardReceive", [](QuorSDKListener& l, const NullableString& t) { l.OnRewardReceive(t); }},
    {"CallOpenBusinessView", [](QuorSDKListener& l, const NullableString& t) { l.OnOpenBusinessView(t); }},
    {"CallOverGuideScene", [](QuorSDKListener& l, const NullableString& t) { l.OnOverGuideScene(t); }},
    {"CallPaid", [](QuorSDKListener& l, const NullableString& t) { l.OnPaidCallback(t); }},
    {"CallPayFail", [](QuorSDKListener& l, const NullableString& t) { const auto bean = QuorSDKListener::JsonToErrorInfo(t); l.OnPayFail(bean ? &*bean : nullptr); }},
    {"CallPaySuccess", [](QuorSDKListener& l, const NullableString& t) { const auto bean = ParseOptional<QuorPayBean>(t); l.OnPaySuccess(bean ? &*bean : nullptr); }},
    {"CallPerformFeatureFail", [](QuorSDKListener& l, const NullableString& t) { l.CallPerformFeatureFail(t); }},
    {"CallPerformFeatureSuccess", [](QuorSDKListener& l, const NullableString& t) { l.CallPerformFeatureSuccess(t); }},
    {"CallPushTransmitMessage", [](QuorSDKListener& l, const NullableString& t) { l.OnPushTransmitMessage(t); }},
    {"CallQueryProductDetailsFail", [](QuorSDKListener& l, const NullableString& t) { const auto bean = QuorSDKListener::JsonToErrorInfo(t); l.OnQueryProductDetailsFail(bean ? &*bean : nullptr); }},
    {"CallQueryProductDetailsSuccess", [](QuorSDKListener& l, const NullableString& t) { const auto map = ParseOptionalProducts(t); l.OnQueryProductDetailsSuccess(map ? &*map : nullptr); }},
    {"CallRecallUser", [](QuorSDKListener& l, const NullableString& t) { l.OnGetRecallUser(t); }},
    {"CallRecommendToFriend", [](QuorSDKListener& l, const NullableString& t) { l.OnGetRecommendToFriend(t); }},
    {"CallRecommendToGameCircle", [](QuorSDKListener& l, const NullableString& t) { l.OnGetRecommendToGameCircle(t); }},
    {"CallRecordCompleteCallback", [](QuorSDKListener& l, const NullableString& t) { l.OnRecordCompleteCallback(t); }},
    {"CallRecordStartCallback", [](QuorSDKListener& l, const NullableString&) { l.OnRecordStartCallback(); }},
    {"CallReportRankScore", [](QuorSDKListener& l, const NullableString& t) { l.OnReportRankScore(t); }},
    {"CallRequestSubscribeSystemMessage", [](QuorSDKListener& l, const NullableString& t) { l.OnGetRequestSubscribeSystemMessage(t); }},
    {"CallRewardedAdCancel", [](QuorSDKListener& l, const NullableString&) { l.OnRewardedAdCancel(); }},
    {"CallRewardedAdFail", [](QuorSDKListener& l, const NullableString& t) { const auto bean = QuorSDKListener::JsonToErrorInfo(t); l.OnRewardedAdFail(bean ? &*bean : nullptr); }},
    {"CallRewardedAdSuccess", [](QuorSDKListener& l, const NullableString& t) { l.OnRewardedAdSuccess(t); }},
    {"CallRewardedVideoAdClose", [](QuorSDKListener& l, const NullableString& t) { l.OnRewardedVideoAdClose(t); }},
    {"CallRewardedVideoAdError", [](QuorSDKListener& l, const NullableString& t) { l.OnRewardedVideoAdError(t); }},
    {"CallRewardedVideoAdLoad", [](QuorSDKListener& l, const NullableString& t) { l.OnRewardedVideoAdLoad(t); }},
    {"CallRoleLevelUp", [](QuorSDKListener& l, const NullableString& t) { l.OnRoleLevelUp(t); }},
    {"CallScreenshot", [](QuorSDKListener& l, const NullableString&) { l.OnScreenshot(); }},
    {"CallSetShare", [](QuorSDKListener& l, const NullableString& t) { l.OnSetShare(t); }},
    {"CallSetStorage", [](QuorSDKListener& l, const NullableString& t) { l.OnSetStorage(t); }},
    {"CallShareCancel", [](QuorSDKListener& l, const NullableString&) { l.OnShareCancel(); }},
    {"CallShareFail", [](QuorSDKListener& l, const NullableString& t) { const auto bean = QuorSDKListener::JsonToErrorInfo(t); l.OnShareFail(bean ? &*bean : nullptr); }},
    {"CallShareSuccess", [](QuorSDKListener& l, const NullableString&) { l.OnShareSuccess(); }},
    {"CallShowAdRewardFail", [](QuorSDKListener& l, const NullableString& t) { const auto bean = QuorSDKListener::JsonToErrorInfo(t); l.OnShowAdRewardFail(bean ? &*bean : nullptr); }},
    {"CallShowAdRewardSuccess", [](QuorSDKListener& l, const NullableString& t) { l.OnShowAdRewardSuccess(t); }},
    {"CallShowGiftToFriend", [](QuorSDKListener& l, const NullableString& t) { l.OnGetShowGiftToFriend(t); }},
    {"CallShowInterstitialAd", [](QuorSDKListener& l, const NullableString& t) { l.OnShowInterstitialAd(t); }},
    {"CallShowRank", [](QuorSDKListener& l, const NullableString& t) { l.OnShowRank(t); }},
    {"CallShowReceiveGift", [](QuorSDKListener& l, const NullableString& t) { l.OnGetShowReceiveGift(t); }},
    {"CallShowRewardedVideoAd", [](QuorSDKListener& l, const NullableString& t) { l.OnShowRewardedVideoAd(t); }},
    {"CallShowSubscribe", [](QuorSDKListener& l, const NullableString& t) { l.OnShowSubscribe(t); }},
    {"CallShowWxPage", [](QuorSDKListener& l, const NullableString& t) { l.OnGetShowWxPage(t); }},
    {"CallStartGuideScene", [](QuorSDKListener& l, const NullableString& t) { l.OnStartGuideScene(t); }},
    {"CallUpdateScore", [](QuorSDKListener& l, const NullableString& t) { l.OnUpdateScore(t); }},
    {"CallUploadImageToWechatMoment", [](QuorSDKListener& l, const NullableString& t) { l.OnUploadImageToWechatMoment(t); }},
    {"onJumpCommentFail", [](QuorSDKListener& l, const NullableString& t) { const auto bean = QuorSDKListener::JsonToErrorInfo(t); l.OnJumpCommentFail(bean ? &*bean : nullptr); }},
    {"onJumpCommentSuccess", [](QuorSDKListener& l, const NullableString& t) { l.OnJumpCommentSuccess(t); }},
    {"onShowAdRewardFail", [](QuorSDKListener& l, const NullableString& t) { const auto bean = QuorSDKListener::JsonToErrorInfo(t); l.OnShowAdRewardFail(bean ? &*bean : nullptr); }},
    {"onShowAdRewardSuccess", [](QuorSDKListener& l, const NullableString& t) { l.OnShowAdRewardSuccess(t); }},};

// Looks for word anywhere in text and compares byte by byte, lowering both sides, so the word
// itself may contain capitals: "SHOWGOODREVIEW" matches "showGoodReview".
bool ContainsIgnoreCase(std::string_view text, std::string_view word)
{
    auto it = std::search(text.begin(), text.end(), word.begin(), word.end(),
                          [](char a, char b) {
                              // The casts are needed because std::tolower is undefined for
                              // negative values, and bytes of UTF-8 text above 0x7F are negative
                              // where char is signed.
                              return std::tolower(static_cast<unsigned char>(a)) ==
                                     std::tolower(static_cast<unsigned char>(b));
                          });
    return it != text.end();
}

// Gives log lines a visible mark for a missing type, so that it can be told apart from an empty
// one.
std::string TypeOrNull(const NullableString& type)
{
    return type ? *type : std::string("(null)");
}

} // namespace

// Returns true once the route has run, even if the handler is the empty default or the route
// dropped the text. An exception from parsing or from the handler passes through, so the caller
// then gets no result at all.
bool QuorSDKListener::ReceiveSceneMessage(std::string_view method, const std::optional<std::string>& text)
{
    // Finds the first row whose name is not less than method. That is not yet a match: "CallPay"
    // lands on "CallPayFail".
    const auto* it = std::lower_bound(std::begin(k_Routes), std::end(k_Routes), method,
                                      [](const RouteEntry& e, std::string_view m) { return e.message < m; });
    // The end test has to come first, because a name sorting after the last row gives a position
    // that must not be dereferenced. The comparison then rejects near misses, and case matters.
    if (it == std::end(k_Routes) || it->message != method)
    {
        return false;
    }
    it->route(*this, text);
    return true;
}

// The name has no row in the table, so ReceiveSceneMessage answers false for it. The code and the
// message reach the handler unchanged.
void QuorSDKListener::CallRecordErrorCallback(std::int32_t errCode, const NullableString& errMsg)
{
    OnRecordErrorCallback(errCode, errMsg);
}

// Shares handlers with the table: "showRank" here and the message "CallShowRank" both end in
// OnShowRank. Names must match exactly, including case, and the JSON is passed on unparsed.
void QuorSDKListener::CallMiniGameResult(std::string_view method, const NullableString& json)
{
    if (method == "showRank")
    {
        OnShowRank(json);
    }
    else if (method == "hideRank")
    {
        OnHideRank(json);
    }
    else if (method == "reportRankScore")
    {
        OnReportRankScore(json);
    }
    else if (method == "getStorageSync")
    {
        OnGetStorageSync(json);
    }
    else if (method == "setStorage")
    {
        OnSetStorage(json);
    }
    else if (method == "giveGifts")
    {
        OnGiveGifts(json);
    }
    else
    {
        // Other names keep their name as an argument so the handler can tell them apart. It is a
        // view, so a handler that stores it must make a copy.
        OnMiniGameResult(method, json);
    }
}

// Reached through the routing table or by a direct call. Unlike the other success records, a parse
// error is caught and logged here, so the handler runs only for a parsed record or for JSON null,
// which arrives as a null pointer.
void QuorSDKListener::CallPerformFeatureSuccess(const NullableString& json)
{
    // Also makes the dereferences of json below valid. The handler is not called for blank text.
    if (Blank(json))
    {
        EngineLog::Warning("[QuorSDKListener] CallPerformFeatureSuccess: empty json, skip deserialize.");
        return;
    }
    // Decided once from the raw text, so the raw and the parsed log lines appear together. The raw
    // line stands alone if parsing fails.
    const bool traced = ShouldTracePerformFeatureCallbackJson(json);
    if (traced)
    {
        // The length is that of the full text, while the text itself is cut at 4096 code points. A
        // text of 10000 code points logs len=10000 followed by its first 4096, which shows how
        // much was left out.
        EngineLog::InfoFormat("[PerformFeature][CB][Success][raw] len={0}\n{1}",
                              {CodePointLength(*json), SdkTraceTruncate(json, 4096)});
    }
    // Declared outside the try block so that the handler can be called after it. An exception
    // thrown by the handler is therefore not caught and logged as a parse error.
    std::optional<QuorPerformFeatureSuccessBean> bean;
    try
    {
        // Blank text has already been turned away, so an empty result here means the text was JSON
        // null.
        bean = ParseOptional<QuorPerformFeatureSuccessBean>(json);
    }
    catch (const std::exception& e)
    {
        // Written whether or not the text is traced, since the handler is skipped and this line is
        // the record of the lost answer.
        EngineLog::Error(
            FormatComposite("[QuorSDKListener] CallPerformFeatureSuccess parse error: {0}, json={1}",
                            {e.what(), SdkTraceTruncate(json, 4096)}));
        return;
    }
    if (traced)
    {
        // A length of -1 means there is no record or no data field, while 0 means the field is
        // present but empty.
        const std::int64_t dataLen =
            bean && bean->data ? static_cast<std::int64_t>(CodePointLength(*bean->data)) : std::int64_t{-1};
        EngineLog::InfoFormat("[PerformFeature][CB][Success][parsed] type={0} dataLen={1}",
                              {TypeOrNull(bean ? bean->type : std::nullopt), dataLen});
    }
    OnPerformFeatureSuccess(bean ? &*bean : nullptr);
}

// Follows the same steps as the success path and does not use JsonToErrorInfo: blank or unparsable
// text is logged and ends here, with no substitute record made.
void QuorSDKListener::CallPerformFeatureFail(const NullableString& json)
{
    if (Blank(json))
    {
        EngineLog::Warning("[QuorSDKListener] CallPerformFeatureFail: empty json, skip deserialize.");
        return;
    }
    const bool traced = ShouldTracePerformFeatureCallbackJson(json);
    if (traced)
    {
        EngineLog::InfoFormat("[PerformFeature][CB][Fail][raw] len={0}\n{1}",
                              {CodePointLength(*json), SdkTraceTruncate(json, 4096)});
    }
    std::optional<QuorPerformFeatureFailBean> bean;
    try
    {
        // JSON null leaves bean empty without an error, and the handler then receives a null
        // pointer.
        bean = ParseOptional<QuorPerformFeatureFailBean>(json);
    }
    catch (const std::exception& e)
    {
        EngineLog::Error(
            FormatComposite("[QuorSDKListener] CallPerformFeatureFail parse error: {0}, json={1}",
                            {e.what(), SdkTraceTruncate(json, 4096)}));
        return;
    }
    if (traced)
    {
        // The bean is tested before each field is read because JSON null gives none. The type is
        // then logged as "(null)", and code and msg are handed over as empty optionals.
        EngineLog::InfoFormat("[PerformFeature][CB][Fail][parsed] type={0} code={1} msg={2}",
                              {TypeOrNull(bean ? bean->type : std::nullopt), bean ? bean->code : std::nullopt,
                               bean ? bean->msg : std::nullopt});
    }
    OnPerformFeatureFail(bean ? &*bean : nullptr);
}

// Used by the failure routes in the table, so that a bad text still gives their handlers a record.
// JSON null is the one input that yields no record, so those handlers must still check for a null
// pointer.
std::optional<QuorFailBean> QuorSDKListener::JsonToErrorInfo(const NullableString& json)
{
    if (Blank(json))
    {
        return QuorFailBean{std::string(), std::string("empty callback json")};
    }
    try
    {
        // Catching the exception here keeps a malformed failure text from leaving the route before
        // its handler is called.
        auto bean = ParseOptional<QuorFailBean>(json);
        return bean;
    }
    catch (const std::exception& e)
    {
        EngineLog::Error(std::string("[QuorSDKListener](JsonToErrorInfo) parse error: ") + e.what());
        // The empty code marks a record made here, and its message is the same parser text that
        // was just logged.
        return QuorFailBean{std::string(), std::string(e.what())};
    }
}

// Searches the raw text rather than parsed fields, so it works before parsing and on malformed
// JSON. A word matches wherever it stands, in a key or in a value.
bool QuorSDKListener::ShouldTracePerformFeatureCallbackJson(const NullableString& json)
{
    if (!json || json->empty())
    {
        return false;
    }
    // The quotes in "policy" are part of the search word, so it matches that whole JSON string but
    // not "policy_url". The other words have no quotes and also match inside longer names.
    static constexpr std::array<std::string_view, 6> k_Words = {"showGoodReview",     "\"policy\"",
                                                                "show_personal_list", "show_third_list",
                                                                "get_record_number",  "show_miit"};
    return std::any_of(k_Words.begin(), k_Words.end(),
                       [&](std::string_view w) { return ContainsIgnoreCase(*json, w); });
}

// Shortens text for log lines. The suffix is added on top of maxLen: "abcde" with a maxLen of 3
// becomes "abc...(truncated)". Text made up of spaces is not treated as empty and is returned as
// it is.
std::string QuorSDKListener::SdkTraceTruncate(const NullableString& text, std::size_t maxLen)
{
    if (!text || text->empty())
    {
        return "(empty)";
    }
    // Cutting by code points rather than bytes keeps a multi-byte UTF-8 character from being split
    // in the log.
    const std::string_view prefix = CodePointPrefix(*text, maxLen);
    // Both sizes are in bytes, so a shorter prefix means something was cut. Text of exactly maxLen
    // code points gets no suffix.
    if (prefix.size() < text->size())
    {
        return std::string(prefix) + "...(truncated)";
    }
    return *text;
}

// Walks the UTF-8 bytes, stepping over one white space character at a time, and stops at the first
// thing that is not one. Nothing in it throws, as noexcept requires, because i stays below the
// size wherever substr is called.
bool QuorSDKListener::IsBlank(std::string_view text) noexcept
{
    std::size_t i = 0;
    while (i < text.size())
    {
        const auto c = static_cast<unsigned char>(text[i]);
        // Space, plus the range tab, line feed, vertical tab, form feed and carriage return.
        if (c == ' ' || (c >= 0x09 && c <= 0x0D))
        {
            ++i;
            continue;
        }
        // U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
        const std::string_view rest = text.substr(i);
        // The no-break space is the one two-byte form in the list, so it is checked before the
        // three-byte ones.
        if (rest.starts_with("\xC2\xA0"))
        {
            i += 2;
            continue;
        }
        // Guards the three byte reads. A sequence cut off at the end of the text falls through and
        // counts as not blank.
        if (rest.size() >= 3)
        {
            const auto b0 = static_cast<unsigned char>(rest[0]);
            const auto b1 = static_cast<unsigned char>(rest[1]);
            const auto b2 = static_cast<unsigned char>(rest[2]);
            // In well-formed UTF-8 a continuation byte is at least 0x80, so the upper bound 0x8A
            // is enough for U+2000 to U+200A. E2 80 8A is still a space, while E2 80 8B, the
            // zero-width space, is not.
            const bool space =
                (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) ||
                (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) ||
                (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) || (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80);
            if (space)
            {
                i += 3;
                continue;
            }
        }
        return false;
    }
    // Empty text gets here without entering the loop, so it counts as blank.
    return true;
}

} // namespace quorsdk
