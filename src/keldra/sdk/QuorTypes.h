/*
 * Defines the data that passes through the SDK layer: integer-backed enumerations, string keys
 * that select a feature, and records that a caller fills in. SDKBridge receives some of these
 * records as objects or parses them from JSON text, then hands them to QuorSDK. Plain numbers,
 * flags and enumerations have initializers, so a default-constructed record is fully defined,
 * while nullable strings and Json members start out null. The structs check nothing themselves, so
 * a missing value travels on as null, zero or an empty list.
 */
#pragma once
/// @file QuorTypes.h
/// @brief Enumerations, constants and request records of the publisher SDK.
///
/// Strings the SDK can receive as JSON null are `NullableString` (null and "" differ on the wire).
/// Records that cross the Java boundary are written by `QuorJson.h` with their keys in the order
/// declared here.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorsdk
{

using NullableString = std::optional<std::string>;
/// JSON with keys kept in insertion order.
using Json = nlohmann::ordered_json;
/// A string → string map, in insertion order.
using StringMap = std::vector<std::pair<std::string, std::string>>;

// The explicit values and the 32-bit underlying type keep each number stable when an enumerator is
// added or moved.
enum class QuorSDKType : std::int32_t
{
    SDK_TYPE_UNKNOWN = 0,
    SDK_TYPE_CHINA = 1,
    SDK_TYPE_OVERSEAS = 2,
};

// Numbering starts at 1, so a zero cast to this type names no enumerator. QuorShareInfo therefore
// gives its field an explicit default.
enum class QuorShareType : std::int32_t
{
    SHARE_TYPE_IMAGE = 1,
    SHARE_TYPE_LINK = 2,
};

// The values form two runs, 100 to 103 and 200 to 203. Zero is not an enumerator, and neither is
// anything in the gap, so code that converts a raw integer has to check it first.
enum class QuorSharePlatform : std::int32_t
{
    SHARE_PLATFORM_WECHAT = 100,
    SHARE_PLATFORM_WECHAT_CIRCLE = 101,
    SHARE_PLATFORM_QQ = 102,
    SHARE_PLATFORM_TAPTAP = 103,
    SHARE_PLATFORM_FACEBOOK = 200,
    SHARE_PLATFORM_INSTAGRAM = 201,
    SHARE_PLATFORM_LINE = 202,
    SHARE_PLATFORM_QUORMSG = 203,
};

// --- feature constants -------------------------------------------------------------------------

struct QuorPerformFeatureType
{
    // These strings are matched exactly and with case, and they mix camel case with snake case.
    // Use the constants instead of retyping the text.
    static constexpr std::string_view TYPE_SHOW_TRANSPARENT_WEB_DIALOG = "showTransparentWebDialog";
    static constexpr std::string_view TYPE_RESTART = "restart";
    static constexpr std::string_view TYPE_SHARE = "share";
    // The value lacks the "show" that the constant's name has, so the string cannot be derived
    // from the name.
    static constexpr std::string_view TYPE_SHOW_GAME_BEHAVIOR = "gameBehavior";
    // The value bears no resemblance to the constant's name. Searching logs or payloads for this
    // feature means searching for "remote_1".
    static constexpr std::string_view TYPE_QUERY_BIND_ACCOUNTS_INFO = "remote_1";
    static constexpr std::string_view TYPE_REPORT_PURCHASEDATA = "reportPurchaseData";
    // QuorPerformFeatureInfo has no alias for this one, so it is reached through this struct.
    static constexpr std::string_view TYPE_SHOW_AD_REWARD = "showAdReward";
    static constexpr std::string_view TYPE_SCAN_LOGIN = "scan_login";
    static constexpr std::string_view TYPE_SUPPORT_SCAN_LOGIN = "support_scan_login";
};

struct QuorPerformFeatureTypeCustom
{
    // Sent by SDKBridge::ShowGoodReview and compared again in the feature callbacks, where a match
    // raises a good-review event in addition to the general one.
    static constexpr std::string_view TYPE_SHOW_GOOD_REVIEW = "showGoodReview";
    static constexpr std::string_view TYPE_POLICY = "policy";
    // The POLICY_ACTION_ values are sub-actions of TYPE_POLICY, not feature types. The feature
    // callbacks in SDKBridge compare a reply's type with the TYPE_ values only.
    static constexpr std::string_view POLICY_ACTION_SHOW_PERSONAL_LIST = "show_personal_list";
    static constexpr std::string_view POLICY_ACTION_SHOW_THIRD_LIST = "show_third_list";
    // The sub-action whose reply SDKBridge expects to parse as a QuorPolicyBean. For the others a
    // parse failure there is only a warning in the log.
    static constexpr std::string_view POLICY_ACTION_GET_RECORD_NUMBER = "get_record_number";
    static constexpr std::string_view POLICY_ACTION_SHOW_MIIT = "show_miit";
    // Replies of this type, success or failure, are also dispatched as UploadImageToWechatMoment.
    static constexpr std::string_view TYPE_UPLOAD_IMG = "upload_img";
};

// SDKBridge logs and forwards the eventType it receives without comparing it with these names, so
// a listener that switches on them needs a branch for other text.
struct QuorGoodReviewEventType
{
    static constexpr std::string_view Cancel = "cancel";
    static constexpr std::string_view Close = "close";
    static constexpr std::string_view OpenReview = "openReview";
};

struct QuorAdRewardEventType
{
    // The capital L inside "DownLoad" is part of the value. A comparison with
    // "didDownloadVideoFail" would not match.
    static constexpr std::string_view DidDownLoadVideoFail = "didDownLoadVideoFail";
    static constexpr std::string_view ServerRewardDidSucceed = "serverRewardDidSucceed";
    static constexpr std::string_view ServerRewardDidFail = "serverRewardDidFail";
    static constexpr std::string_view ViewRenderFail = "viewRenderFail";
};

// --- records that cross the Java boundary ------------------------------------------------------

struct QuorLocaleInfo
{
    // The factories below fill these three by position, so reordering them would silently put a
    // country into the language or script. For example, {"zh", "CN", "Hans"} is language, country,
    // script.
    NullableString language;
    NullableString country;
    NullableString script;

    static QuorLocaleInfo SIMPLIFIED_CHINESE() { return {"zh", "CN", "Hans"}; }
    static QuorLocaleInfo TRADITIONAL_CHINESE() { return {"zh", "TW", "Hant"}; }
    // Country and script are set to "" and not left null, here and in the factories that follow.
    // The distinction matters because null and empty text are written differently.
    static QuorLocaleInfo ENGLISH() { return {"en", "", ""}; }
    static QuorLocaleInfo KOREAN() { return {"ko", "", ""}; }
    static QuorLocaleInfo JAPANESE() { return {"ja", "", ""}; }
    static QuorLocaleInfo GERMAN() { return {"de", "", ""}; }
    static QuorLocaleInfo FRENCH() { return {"fr", "", ""}; }
    static QuorLocaleInfo SPANISH() { return {"es", "", ""}; }
    static QuorLocaleInfo PORTUGUESE() { return {"pt", "", ""}; }
};

// Held by value inside QuorInitInfo, so an init request has this block even when no field of it
// was set.
struct QuorMediaSDKInfo
{
    std::int32_t userActionSetId = 0;
    NullableString secretKey; ///< secret: never logged
    NullableString appid;
    std::int32_t backFlowDay = 0;
};

/// Never logged: it carries the app key and the media secret.
struct QuorInitInfo
{
    NullableString pid;
    NullableString shushuAppID;
    NullableString gid;
    NullableString appKey; ///< secret: never logged
    // Held by value: an init record that never picks a locale carries one whose three strings are
    // null, which is not the same as ENGLISH() with its empty country and script.
    QuorLocaleInfo localInfo;
    QuorMediaSDKInfo mediaSdk;
};

// Declares constructors, so it is not an aggregate and cannot be filled with designated or partial
// brace lists. The long constructor takes many neighbouring strings of the same type, and swapping
// two of them still compiles.
struct QuorPayInfo
{
    NullableString orderId;
    NullableString productName;
    NullableString serverId;
    NullableString serverName;
    NullableString roleId;
    NullableString roleName;
    std::int32_t roleLevel = 0;
    double money = 0.0;
    // A separate field from `ratio` below. The long constructor takes this one, so a value meant
    // for `ratio` must not be passed in its place.
    std::int32_t radio = 0;
    // Stays 0 after the long constructor. A caller that needs it assigns it afterwards.
    std::int32_t ratio = 0;
    NullableString extend;
    NullableString gameCurrencyName;
    std::int32_t vipLevel = 0;
    NullableString partyName;
    NullableString productDesc;
    NullableString productId;
    NullableString moneyCurrencyName;
    NullableString orderTime;
    NullableString orderSignature;

    // Has to be declared because the constructor below suppresses the implicit one. It leaves
    // strings null and numbers zero.
    QuorPayInfo() = default;
    /// Sets every field but `ratio`.
    QuorPayInfo(NullableString orderId_, NullableString productName_, NullableString serverId_,
                NullableString serverName_, NullableString roleId_, NullableString roleName_,
                std::int32_t roleLevel_, double money_, std::int32_t radio_, NullableString extend_,
                NullableString gameCurrencyName_, std::int32_t vipLevel_, NullableString partyName_,
                NullableString productDesc_, NullableString productId_, NullableString moneyCurrencyName_,
                NullableString orderTime_, NullableString orderSignature_)
        : orderId(std::move(orderId_)), productName(std::move(productName_)), serverId(std::move(serverId_)),
          serverName(std::move(serverName_)), roleId(std::move(roleId_)), roleName(std::move(roleName_)),
          roleLevel(roleLevel_), money(money_), radio(radio_), extend(std::move(extend_)),
          gameCurrencyName(std::move(gameCurrencyName_)), vipLevel(vipLevel_),
          partyName(std::move(partyName_)), productDesc(std::move(productDesc_)),
          productId(std::move(productId_)), moneyCurrencyName(std::move(moneyCurrencyName_)),
          orderTime(std::move(orderTime_)), orderSignature(std::move(orderSignature_))
    {
    }
};

// SDKBridge passes this record by pointer for role requests, and uses a filler instance for custom
// data reports. A field added here also needs a value in PlaceholderRole() in SDKBridge.cpp.
struct QuorRoleInfo
{
    NullableString serverId;
    NullableString serverName;
    NullableString roleId;
    NullableString roleName;
    std::int32_t roleLevel = 0;
    std::int32_t vipLevel = 0;
    NullableString partyName;
    // The three time fields are 64-bit and start at 0, so an unset time cannot be told from a real
    // zero.
    std::int64_t roleCreateTime = 0;
    std::int64_t roleUpgradeTime = 0;
    std::int64_t serverTime = 0;
    NullableString userBalance;
    NullableString productId;
    NullableString roleBalance;
    std::int32_t gameRoleSum = -1; ///< -1: not given
    std::int64_t power = 0;
    NullableString levelValue;
    NullableString itemType;
    NullableString itemId;
};

struct QuorShareInfo
{
    // A record with nothing set is an image share to WeChat, because both enumerations need a
    // valid starting value.
    QuorShareType shareType = QuorShareType::SHARE_TYPE_IMAGE;
    QuorSharePlatform sharePlatform = QuorSharePlatform::SHARE_PLATFORM_WECHAT;
    NullableString title;
    NullableString describe;
    NullableString url;
    NullableString thumbLocalPath;
    NullableString imageLocalPath;
    NullableString wxAppId;
    NullableString wxUniversalLink;
    NullableString qqAppId;
    NullableString qqUniversalLink;
    NullableString serverId;
    NullableString serverName;
    NullableString roleId;
    // Text here, while QuorRoleInfo and QuorPayInfo hold the level as an integer. Copying between
    // them needs a conversion.
    NullableString roleLevel;
    NullableString gameScene;
    NullableString gameSpot;
    NullableString packageName;
    Json query;        ///< any value (null when not given)
    Json expandParams; ///< string → value object (null when not given)
    NullableString channel;
    NullableString templateId;
};

// An aggregate: SDKBridge::OpenWebUrl builds it as {url, true}, so the order of the two fields
// matters.
struct QuorWebUrlInfo
{
    NullableString url;
    // Off by default, but the text-only SDKBridge::OpenWebUrl turns it on. Callers that supply the
    // whole record decide for themselves.
    bool toolBar = false;
};

struct QuorPerformFeatureInfo
{
    // The constants here are aliases of those in QuorPerformFeatureType, so a value changed there
    // changes here as well.
    static constexpr std::string_view TYPE_SHOW_TRANSPARENT_WEB_DIALOG =
        QuorPerformFeatureType::TYPE_SHOW_TRANSPARENT_WEB_DIALOG;
    static constexpr std::string_view TYPE_RESTART = QuorPerformFeatureType::TYPE_RESTART;
    static constexpr std::string_view TYPE_SHARE = QuorPerformFeatureType::TYPE_SHARE;
    static constexpr std::string_view TYPE_SHOW_GAME_BEHAVIOR =
        QuorPerformFeatureType::TYPE_SHOW_GAME_BEHAVIOR;
    static constexpr std::string_view TYPE_QUERY_BIND_ACCOUNTS_INFO =
        QuorPerformFeatureType::TYPE_QUERY_BIND_ACCOUNTS_INFO;
    static constexpr std::string_view TYPE_REPORT_PURCHASEDATA =
        QuorPerformFeatureType::TYPE_REPORT_PURCHASEDATA;
    static constexpr std::string_view TYPE_SCAN_LOGIN = QuorPerformFeatureType::TYPE_SCAN_LOGIN;
    static constexpr std::string_view TYPE_SUPPORT_SCAN_LOGIN =
        QuorPerformFeatureType::TYPE_SUPPORT_SCAN_LOGIN;

    NullableString type;
    // Text only. For structured data use the generic record below, which leaves the writing of
    // `data` to QuorJson.h.
    NullableString data;
};

/// A feature request with data of any type `T` that `QuorJson.h` can write.
template <class T> struct QuorPerformFeatureInfoGeneric
{
    NullableString type;
    // The braces value-initialize `data`, so an int starts at 0 and a Json at null instead of
    // holding an indeterminate value.
    T data{};
};

struct QuorCustomEventInfo
{
    NullableString eventName;
    NullableString eventDescribe;
    Json eventParams; ///< string → value object (null when not given)
};

struct QuorGameHallBoardInfo
{
    std::int32_t boardId = 0;
};

struct QuorAppReviewInfo
{
    NullableString appleId;
    bool inApp = false;
};

// --- mini-game parameters (written as compact JSON) --------------------------------------------

struct QuorShowRankParams
{
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t w = 0;
    std::int32_t h = 0;
};
struct QuorReportRankScoreParams
{
    std::int32_t score = 0;
};
struct QuorGetStorageSyncParams
{
    NullableString key;
};
struct QuorSetStorageParams
{
    NullableString key;
    NullableString data;
};
struct QuorGiveGiftsParams
{
    NullableString prop_unique_id;
};

// --- records of operations other platforms implement (no Java call here) -----------------------

struct ReportPurchaseInfo
{
    NullableString roleId, roleName, serverId, orderId, productId, productName;
    std::int32_t amount = 0;
    std::int32_t time = 0;
    NullableString type;
    std::int32_t result = 0;
    NullableString count, moid;
};
struct AdRewardInfo
{
    NullableString roleId, roleName, serverId, serverName, advertise_id;
};
struct QuorDialogInfo
{
    NullableString pid, gid;
};
struct QuorSubscribeInfo
{
    NullableString scene;
    // A plain list with no null state: an unset list and an empty one are the same, unlike the
    // strings around it.
    std::vector<std::string> tmplIds;
    NullableString dsid, dsname, drid, drname, drlevel, drctime;
};
struct QuorShortcutInfo
{
    NullableString id, label, target, widgetProviderId, icon;
    std::int32_t shortcutType = 0;
    NullableString message;
    bool showToastTipsIfFailed = false;
};
struct QuorNavigationInfo
{
    NullableString appName, path, extras;
    bool isOpenLog = false;
};
struct QuorPayCallbackReportInfo
{
    NullableString doid, dmoney, type, productid, dpt, drid, dsid, drname;
};
struct QuorGuideSceneInfo
{
    NullableString drid, drname;
};
struct QuorSystemSubscribeInfo
{
    NullableString scene;
    std::vector<std::string> msgTypeList;
};
struct QuorWxPageInfo
{
    NullableString openlink;
};
struct QuorDataTypeInfo
{
    std::int32_t type = 0;
};
// Each entry is a one-field record and not a bare integer, so the list is an array of objects.
struct QuorGameClubInfo
{
    std::vector<QuorDataTypeInfo> dataTypeList;
};
struct QuorShareImageMenuInfo
{
    NullableString path;
    bool needShowEntrance = false;
};
struct QuorMiniProgramInfo
{
    NullableString appId, path;
};
struct QuorUploadImageToWechatMomentInfo
{
    NullableString legend_id, legend_name;
    std::vector<std::string> cross_server_array;
};
struct QuorChallengeShareParams
{
    NullableString title, imageUrl, gameScene, materialId;
};
struct QuorChallengeInfo
{
    NullableString scoreKey;
    std::int32_t score = 0;
    // An integer, whereas scoreKey is text. QuorScoreQueryInfo uses the same two types for its
    // lists.
    std::int32_t subScoreKey = 0;
    QuorChallengeShareParams shareParams;
};
// The two lists are independent vectors. Nothing in the record ties their lengths together or
// pairs their entries.
struct QuorScoreQueryInfo
{
    std::vector<std::string> scoreKeys;
    std::vector<std::int32_t> subScoreKeys;
    std::int32_t periodType = 0;
};
struct QuorNavigateToGameClubParams
{
    NullableString openlink, appId, path;
    Json extraData;
    NullableString envVersion;
    // Each may be empty, and calling an empty std::function throws std::bad_function_call, so test
    // it before the call.
    std::function<void()> success, fail, complete; ///< completion callbacks, not data
};
struct QuorRecallUserParams
{
    NullableString openlink;
};
struct QuorRecommendToFriendParams
{
    NullableString openlink;
};
struct QuorRecommendToGameCircleParams
{
    NullableString openlink;
};
// Carries no fields. The separate type still keeps this request distinct from
// QuorShowReceiveGiftParams when overloads or templates pick by type.
struct QuorShowGiftToFriendParams
{
};
struct QuorShowReceiveGiftParams
{
};
struct QuorCheckSidebarParams
{
    NullableString scene;
};
struct QuorNavigateToSceneParams
{
    NullableString scene;
};
struct QuorRecordInfo
{
    bool isRecordAudio = false;
    std::int32_t maxRecordTimeSec = 0;
    bool autoMerge = false;
};
struct QuorRewardedVideoAdInfo
{
    NullableString adUnitId;
    bool isMulti = false;
    std::int32_t multitonRewardTimes = 0;
    std::vector<std::string> multitonRewardMsg;
    bool progressTip = false;
};
struct QuorPolicyPerformData
{
    NullableString type;
};
// Holds just the template list. QuorSubscribeInfo carries the same list together with a scene and
// role details.
struct ShowSubscribeInfo
{
    std::vector<std::string> tmplIds;
};
struct QuorTransactionInfo
{
    NullableString transactionID;
};

} // namespace quorsdk
