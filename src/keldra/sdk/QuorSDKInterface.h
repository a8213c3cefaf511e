/*
 * Defines the operations that the façade calls through a base pointer and that a platform class
 * overrides. Since no method is pure, an operation left out of a platform class compiles and
 * quietly does nothing. Large or structured input arrives by reference, pointer or view and
 * belongs to the caller. A new operation needs a method here, a forwarder in QuorSDK and an
 * override on each platform that supports it.
 */
#pragma once
/// @file QuorSDKInterface.h
/// @brief The publisher SDK as a platform implements it.
///
/// One operation per SDK request, in the SDK's order. Every operation has a do-nothing default
/// (returning its default value), so a platform implementation overrides exactly what it
/// supports; on Android that is the call table of `QuorAndroidImpl`.
///
/// Threads: main thread only.

#include "keldra/sdk/QuorBeans.h"
#include "keldra/sdk/QuorTypes.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorsdk
{

// A forward declaration is enough because the listener is only passed by pointer here.
class QuorSDKListener;

// Mark overrides with `override`: if a signature differs slightly, the derived method becomes a
// new one and calls through this interface still reach the empty default.
class QuorSDKInterface
{
public:
    // Virtual so that deleting a derived object through this type runs its own destructor.
    virtual ~QuorSDKInterface() = default;

    virtual QuorSDKType GetSDKType() { return QuorSDKType::SDK_TYPE_UNKNOWN; }
    // May receive null, since the façade doesn't filter it. The (void) casts in these bodies only
    // silence unused-parameter warnings.
    virtual void SetListener(const QuorSDKListener* listener) { (void)listener; }
    virtual void Init(const QuorInitInfo& info) { (void)info; }
    virtual void Login() {}
    virtual void ChangeAccount() {}
    virtual void Logout() {}
    // Null can arrive here, as in the other methods that take a pointer, so an override must check
    // before reading.
    virtual void Pay(const QuorPayInfo* info) { (void)info; }
    virtual void SetShare(const QuorShareInfo& info) { (void)info; }
    virtual void Share(const QuorShareInfo* info) { (void)info; }
    virtual void CreateRole(const QuorRoleInfo* info) { (void)info; }
    virtual void UpgradeRole(const QuorRoleInfo* info) { (void)info; }
    // Takes a reference, so there is no null case to handle, unlike the role methods around it.
    virtual void SelectRole(const QuorRoleInfo& info) { (void)info; }
    virtual void SubmitRole(const QuorRoleInfo* info) { (void)info; }
    virtual void OpenWebUrl(const QuorWebUrlInfo* info) { (void)info; }
    virtual void PerformFeature(const QuorPerformFeatureInfo& info) { (void)info; }
    // Fixed to Json because a virtual method can't be a template; typed data has been converted by
    // the time it gets here.
    virtual void PerformFeatureGeneric(const QuorPerformFeatureInfoGeneric<Json>& info) { (void)info; }
    // An override of just one PerformFeature hides the other overload for calls made on the
    // derived type. Calls through this interface still find both.
    virtual void PerformFeature(const StringMap& map) { (void)map; }
    virtual std::optional<QuorAppConfigBean> GetAppConfig() { return std::nullopt; }
    // Both parameters are views of the caller's memory: an override that works on them later has
    // to copy them first.
    virtual std::string WriteBytesToFile(std::string_view fileName, std::span<const std::uint8_t> bytes)
    {
        (void)fileName;
        (void)bytes;
        // An empty string, the same value the façade returns when it has no implementation.
        return {};
    }
    // The span doesn't own the image bytes, so copy them if they are needed after returning.
    virtual void ScreenshotNotify(std::span<const std::uint8_t> bytes) { (void)bytes; }
    virtual void ShowExitDialog() {}
    virtual void ShowUserAgreementDialog() {}
    virtual void GetAgeAppropriateIcon() {}
    virtual void ShowAgeAppropriateDialog() {}
    virtual void ShowAuthResultCheckDialog() {}
    virtual void PerformFeatureBBS() {}
    virtual void PerformFeatureVPlayer() {}
    virtual void ManageAccount() {}
    virtual void OpenCustomerService() {}
    virtual void ShowRewardedAd(const StringMap& map) { (void)map; }
    virtual void ReportCustomEvent(const QuorCustomEventInfo& info) { (void)info; }
    virtual void ShowGameHallHome() {}
    virtual void ShowGameHallBanner() {}
    virtual void ShowGameHallBoard(const QuorGameHallBoardInfo& info) { (void)info; }
    virtual bool SetSDKLanguage(const QuorLocaleInfo& info)
    {
        (void)info;
        // False tells the caller that the language was not taken over.
        return false;
    }
    virtual void StartAppReview(const QuorAppReviewInfo& info) { (void)info; }
    // These progress notifications carry no data, so an override that needs times or order has to
    // record them itself.
    virtual void GameInitStart() {}
    virtual void GameInitSuccess() {}
    virtual void GameSplashScreenStart() {}
    virtual void GameSplashScreenSuccess() {}
    virtual void GameHotfixStart() {}
    virtual void GameHotfixSuccess() {}
    virtual void GameServerPageSuccess() {}
    virtual void GameRolePageSuccess() {}
    virtual void RoleLogout(const QuorRoleInfo& info) { (void)info; }
    virtual void CompleteTutorial(const QuorRoleInfo& info) { (void)info; }
    // An override may throw, and the façade lets that through to the game. Return an empty
    // optional when there is simply no user.
    virtual std::optional<QuorUserInfo> GetUserInfo() { return std::nullopt; }
    virtual void QueryProductDetails(const std::vector<std::string>& productIds) { (void)productIds; }
    virtual void OpenVideoLive() {}
    virtual void CloseVideoLive() {}
    virtual void OpenRadioLive() {}
    virtual void CloseRadioLive() {}
    // An override must keep the order of the two views, type before name; swapping them still
    // matches the signature.
    virtual void DataReport(std::string_view eventType, std::string_view eventName,
                            const StringMap& extendParams, const QuorRoleInfo& role)
    {
        (void)eventType;
        (void)eventName;
        (void)extendParams;
        (void)role;
    }
    virtual void MediaReport(std::string_view eventName, const StringMap& params)
    {
        (void)eventName;
        (void)params;
    }
    virtual void PayCallbackReport(const QuorPayCallbackReportInfo& info) { (void)info; }
    virtual void StartGuideScene(const QuorGuideSceneInfo& info) { (void)info; }
    virtual void OverGuideScene(const QuorGuideSceneInfo& info) { (void)info; }
    virtual void DataReportCP(const ReportPurchaseInfo& info) { (void)info; }
    virtual void InitSubscribe(const QuorSubscribeInfo& info) { (void)info; }
    virtual void ShowSubscribe(const ShowSubscribeInfo& info) { (void)info; }
    virtual void CheckUserSubscribe(const QuorSubscribeInfo& info) { (void)info; }
    virtual void AfterActive(const QuorDialogInfo& info) { (void)info; }
    virtual void AfterLogin(const QuorDialogInfo& info) { (void)info; }
    virtual void BeforePay(const QuorPayInfo& info) { (void)info; }
    virtual void AddShortcut(const QuorShortcutInfo& info) { (void)info; }
    virtual void GetRemainder() {}
    // The three overloads have independent empty defaults. A platform that overrides only one
    // ignores requests made through the other two, so override them together.
    virtual void CreateRewardedVideoAd(std::string_view adUnitId) { (void)adUnitId; }
    virtual void CreateRewardedVideoAd(std::string_view adUnitId, bool isMulti)
    {
        (void)adUnitId;
        (void)isMulti;
    }
    virtual void CreateRewardedVideoAd(const QuorRewardedVideoAdInfo& info) { (void)info; }
    // No id is passed, so an implementation has to remember which ad was created last or otherwise
    // choose one.
    virtual void ShowRewardedVideoAd() {}
    virtual void CreateInterstitialAd(std::string_view adUnitId) { (void)adUnitId; }
    virtual void ShowInterstitialAd() {}
    virtual void Navigation(const QuorNavigationInfo& info) { (void)info; }
    virtual void OpenBusinessView(const StringMap& params) { (void)params; }
    virtual void FetchAllTransactionInfo() {}
    virtual void BeginRefund(const QuorTransactionInfo& info) { (void)info; }
    virtual void BeginRefundUI() {}
    virtual void ShowManageSubscriptions() {}
    virtual void GetCpParams() {}
    virtual void RequestSubscribeSystemMessage(const QuorSystemSubscribeInfo& info) { (void)info; }
    virtual void ShowWxPage(const QuorWxPageInfo& info) { (void)info; }
    virtual void GetGameClubData(const QuorGameClubInfo& info) { (void)info; }
    virtual void ShowShareImageMenu(const QuorShareImageMenuInfo& info) { (void)info; }
    virtual void CheckIsAddedToMyMiniProgram() {}
    virtual void NavigateToMiniProgram(const QuorMiniProgramInfo& info) { (void)info; }
    virtual void UploadImageToWechatMoment(const QuorUploadImageToWechatMomentInfo& info) { (void)info; }
    // The façade enforces no order among the challenge methods, so an override can't count on an
    // earlier stage having been reported.
    virtual void UpdateScore(const QuorChallengeInfo& info) { (void)info; }
    virtual void CreateChallenge(const QuorChallengeInfo& info) { (void)info; }
    virtual void InitCreateChallenge(const QuorChallengeInfo& info) { (void)info; }
    virtual void OnChallengeStart(const QuorChallengeInfo& info) { (void)info; }
    virtual void MiddleUpdate(const QuorChallengeInfo& info) { (void)info; }
    virtual void AbortChallenge(const QuorChallengeInfo& info) { (void)info; }
    virtual void EndChallenge(const QuorChallengeInfo& info) { (void)info; }
    virtual void OnRewardReceive(const QuorChallengeInfo& info) { (void)info; }
    // There is no return value for the score; an override has to deliver it some other way.
    virtual void GetScore(const QuorScoreQueryInfo& info) { (void)info; }
    virtual void NavigateToGameClub(const QuorNavigateToGameClubParams& params) { (void)params; }
    virtual void RecallUser(const QuorRecallUserParams& params) { (void)params; }
    virtual void RecommendToFriend(const QuorRecommendToFriendParams& params) { (void)params; }
    virtual void ShowGiftToFriend(const QuorShowGiftToFriendParams& params) { (void)params; }
    virtual void ShowReceiveGift(const QuorShowReceiveGiftParams& params) { (void)params; }
    virtual void RecommendToGameCircle(const QuorRecommendToGameCircleParams& params) { (void)params; }
    virtual void CheckSidebar(const QuorCheckSidebarParams& params) { (void)params; }
    virtual void NavigateToScene(const QuorNavigateToSceneParams& params) { (void)params; }
    // No handle links this to StopRecord, so a running recording has to be tracked by the
    // implementation.
    virtual void StartRecord(const QuorRecordInfo& info) { (void)info; }
    virtual void StopRecord(const QuorRecordInfo& info) { (void)info; }
    virtual void ShowDownloadPopup(const StringMap& map) { (void)map; }
    virtual void SyncGroupChat(const StringMap& map) { (void)map; }
    virtual void JoinGroupChat() {}
    // Receives all mini-game requests: the wrappers' method names, such as showRank, and their
    // JSON text. Direct callers can pass other names or an empty `jsonParams`, and neither view
    // should be kept after returning.
    virtual void InvokeMiniGame(std::string_view method, std::string_view jsonParams)
    {
        (void)method;
        (void)jsonParams;
    }
};

} // namespace quorsdk
