/*
 * Defines the numeric event codes and the plain records that carry the SDK's answers to the game.
 * The records hold data only; QuorJson.cpp fills many of them from JSON by member name, so a
 * member's name is also its JSON key and renaming one changes what is read. A nullable string that
 * stays null means the key was missing or null, while numbers keep the default given here.
 * SdkCallback pairs a code with an SdkPayload, a variant from which the receiver picks the
 * alternative that belongs to the code. SdkJsonError reports text that could not be read.
 */
#pragma once
/// @file QuorBeans.h
/// @brief The SDK's answers: callback codes, the records (beans) parsed from its JSON, and the
/// payload handed to the game callback.

#include "keldra/sdk/QuorTypes.h"

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorsdk
{

/// The code of every event the bridge hands to the game callback.
enum class ESDKCallbackType : std::int32_t
{
    // The values are written out and run from 0 to 95 without a gap. Add a new event after the
    // last one: inserting or renumbering would change the meaning of existing codes.
    OnInitSuccess = 0,
    OnInitFailed = 1,
    OnLoginSuccess = 2,
    OnLoginFailed = 3,
    OnLoginCancel = 4,
    OnAgeAppropriateIconSuccess = 5,
    OnAgeAppropriateIconFailed = 6,
    OnLogoutSuccess = 7,
    OnLogoutFailed = 8,
    OnChangeAccountSuccess = 9,
    OnChangeAccountFail = 10,
    OnPaySuccess = 11,
    OnPayFail = 12,
    OnShareSuccess = 13,
    OnShareFail = 14,
    OnShareCancel = 15,
    OnPerformFeatureSuccess = 16,
    OnPerformFeatureFail = 17,
    OnExitConfirm = 18,
    OnExitCancel = 19,
    OnAuthResultCheckSuccess = 20,
    OnAuthResultCheckFail = 21,
    OnAdRewardSuccess = 22,
    OnShowRewardedVideoAd = 23,
    OnRewardedAdSuccess = 24,
    OnRewardedAdFail = 25,
    OnRewardedAdCancel = 26,
    OnAppReviewSuccess = 27,
    OnAppReviewFail = 28,
    OnQueryProductDetailsSuccess = 29,
    OnQueryProductDetailsFail = 30,
    OnLiveVideoOpenSuccess = 31,
    OnLiveVideoOpenFail = 32,
    OnLiveVideoCloseSuccess = 33,
    OnLiveVideoCloseFail = 34,
    OnLiveVideoVoiceChange = 35,
    OnLiveRadioOpenSuccess = 36,
    OnLiveRadioOpenFail = 37,
    OnLiveRadioCloseSuccess = 38,
    OnLiveRadioCloseFail = 39,
    OnLiveRadioVoiceChange = 40,
    OnPushTransmitMessage = 41,
    OnGetAppConfigSuccess = 42,
    OnSetShare = 43,
    OnInitSubscribe = 44,
    OnShowSubscribe = 45,
    OnCheckSubscribe = 46,
    OnAfterActive = 47,
    OnAfterLogin = 48,
    OnBeforePay = 49,
    OnAddShortcut = 50,
    OnGetRemainder = 51,
    OnCreateRewardedVideoAd = 52,
    OnRewardedVideoAdLoad = 53,
    OnRewardedVideoAdError = 54,
    OnRewardedVideoAdClose = 55,
    OnCreateInterstitialAd = 56,
    OnShowInterstitialAd = 57,
    OnFetchAllTransactionInfo = 58,
    OnBeginRefund = 59,
    OnGetCpParams = 60,
    OnGetRequestSubscribeSystemMessage = 61,
    OnGetShowWxPage = 62,
    OnGetGameClubData = 63,
    OnGetShowShareImageMenu = 64,
    OnGetCheckIsAddedToMyMiniProgram = 65,
    OnGetNavigateToMiniProgram = 66,
    OnNavigation = 67,
    OnOpenBusinessView = 68,
    OnNavigateToGameClub = 69,
    OnGetRecallUser = 70,
    OnGetRecommendToFriend = 71,
    OnGetShowGiftToFriend = 72,
    OnGetShowReceiveGift = 73,
    OnGetRecommendToGameCircle = 74,
    OnGetCheckSidebar = 75,
    OnGetNavigateToScene = 76,
    OnPaidCallback = 77,
    OnRoleLevelUp = 78,
    OnStartGuideScene = 79,
    OnOverGuideScene = 80,
    OnUpdateScore = 81,
    OnCreateChallenge = 82,
    OnInitCreateChallenge = 83,
    OnChallengeStart = 84,
    OnMiddleUpdate = 85,
    OnAbortChallenge = 86,
    OnEndChallenge = 87,
    OnRewardReceive = 88,
    OnGetScore = 89,
    UploadImageToWechatMoment = 90,
    OnGoodReviewUserEvent = 91,
    OnGoodReviewFail = 92,
    OnRecordStart = 93,
    OnRecordError = 94,
    OnRecordComplete = 95,
};

/// Malformed JSON from the SDK (thrown by the bean parsers and by `GetUserInfo`).
class SdkJsonError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Both members are text whatever JSON type arrives: a numeric code such as -1 is stored as "-1".
struct QuorFailBean
{
    NullableString code;
    NullableString msg;
};

// Derives from QuorFailBean but is an alternative of its own in SdkPayload, so asking the variant
// for a QuorFailBean does not find this one.
struct QuorPerformFeatureFailBean : QuorFailBean
{
    NullableString type;
};

/// Holds the login token: never logged.
struct QuorLoginBean
{
    NullableString pid;
    NullableString gid;
    NullableString token; ///< secret: never logged
    // Read from a JSON number or from digits inside a string; it stays 0 when the key is missing,
    // null or not numeric.
    std::int64_t time = 0;
    NullableString openid;
    // Kept as parsed JSON of whatever shape arrives, and null when the key is absent.
    Json userData;
    NullableString refer;
    Json paramsData;
};

struct QuorPayBean
{
    NullableString moid;
    NullableString dext;
};

// These are plain strings, so a missing key and an empty value look the same afterwards.
struct QuorAppConfigBean
{
    std::string gameId;
    std::string partnerId;
    std::string refer;
};

struct QuorAgeAppropriateIconBean
{
    NullableString iconUrl;
};

struct QuorUserInfo
{
    NullableString userId;
    NullableString loginType;
};

struct QuorPerformFeatureSuccessBean
{
    NullableString type;
    NullableString data;
};

struct QuorTransactionItemBean
{
    std::int64_t purchaseDate = 0;
    NullableString productType;
    std::int64_t transactionID = 0;
    std::int64_t transactionOriginalID = 0;
    NullableString productID;
};

// FromJson appends to transactionInfo and does not clear it first, so start each parse from a
// fresh record.
struct QuorTransactionBean
{
    std::int32_t success = 0;
    std::vector<QuorTransactionItemBean> transactionInfo;
};

// Prices are text too: a priceNumber sent as the number 6.50 is stored as "6.5". Nothing checks
// productId against the key the record is filed under in QuorProductDetailMap.
struct QuorProductDetail
{
    NullableString productId;
    NullableString name;
    NullableString desc;
    NullableString priceNumber;
    NullableString currency;
    NullableString priceStr;
};

/// Product id → details, in the order of the SDK's answer.
using QuorProductDetailMap = std::vector<std::pair<std::string, QuorProductDetail>>;

struct QuorLiveVideoBean
{
    // Text, not a bool: JSON true is stored as "true" and the number 1 as "1", so a comparison has
    // to allow for the form that was sent.
    NullableString voiceEnable;
};

struct QuorLiveRadioBean
{
    NullableString voiceEnable;
};

struct QuorGoodReviewBean
{
    NullableString eventType;
};

struct QuorPolicyBean
{
    // The underscore is part of the JSON key, so the member must keep this exact spelling.
    NullableString record_no;
};

// Beans the game code may parse from pass-through payloads (the bridge does not).
struct QuorAdRewardBean
{
    NullableString eventType;
};
struct QuorRewardedVideoAdData
{
    bool isEnded = false;
    std::int32_t count = 0;
};
struct QuorRewardedVideoAdErrorData
{
    std::int32_t code = 0;
    NullableString errMsg;
};
struct QuorSubscribeCallBackInfo
{
    std::int32_t code = 0;
    std::int32_t state = 0;
    NullableString msg;
};
struct QuorShowSubscribeCallBackInfo
{
    std::int32_t code = 0;
    std::int32_t state = 0;
    NullableString msg;
    Json data;
};
struct QuorCheckSubscribeCallBackInfo
{
    std::int32_t code = 0;
    NullableString msg;
    Json data;
};
struct QuorRecordResultInfo
{
    NullableString videoPath, errorCode, errorMsg, eventType;
};
// T must be default-constructible because data is value-initialised; with the default Json it
// starts as null.
template <class T = Json> struct QuorResponse
{
    NullableString state;
    NullableString msg;
    T data{};
};

/// Payload of the record-error event.
struct RecordError
{
    std::int32_t errCode = 0;
    std::string errMsg;
};

/// What the game callback receives with a code; `std::monostate` is "none".
using SdkPayload =
    std::variant<std::monostate, std::string, QuorFailBean, QuorPerformFeatureFailBean,
                 QuorPerformFeatureSuccessBean, QuorLoginBean, QuorPayBean, QuorAgeAppropriateIconBean,
                 QuorAppConfigBean, QuorTransactionBean, QuorLiveVideoBean, QuorLiveRadioBean,
                 QuorGoodReviewBean, QuorProductDetailMap, RecordError>;

using SdkCallback = std::function<void(ESDKCallbackType, const SdkPayload&)>;

} // namespace quorsdk
