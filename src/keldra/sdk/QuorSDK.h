/*
 * Gives game code one static entry point per SDK operation. Each forwarder asks GetInstance for
 * the current implementation, calls the method of the same name if there is one, and otherwise
 * drops the call or returns a default. Feature requests with typed data are first converted to
 * Json, and mini-game requests to JSON text, before they join the same path. Calls are not queued
 * or repeated, so one made before an implementation exists is lost. Nothing here catches
 * exceptions, so whatever an implementation throws reaches the game.
 */
#pragma once
/// @file QuorSDK.h
/// @brief The static façade game code calls: every operation goes to the platform implementation
/// (`GetInstance()`); without one every operation does nothing and returns its default.
///
/// Threads: main thread only.

#include "keldra/sdk/QuorJson.h"
#include "keldra/sdk/QuorSDKInterface.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorsdk
{

// Has no data members, so nothing is remembered from one call to the next. The order of calls and
// the pairing of start and end calls are left to the game and the implementation.
class QuorSDK
{
public:
    /// Method names of the mini-game requests.
    struct QuorMiniGameMethods
    {
        // This text, not the constant's name, is what reaches the implementation as the method
        // name. Renaming a constant is harmless, but changing its string changes the request.
        static constexpr std::string_view ShowRank = "showRank";
        static constexpr std::string_view HideRank = "hideRank";
        static constexpr std::string_view ReportRankScore = "reportRankScore";
        static constexpr std::string_view GetStorageSync = "getStorageSync";
        static constexpr std::string_view SetStorage = "setStorage";
        static constexpr std::string_view GiveGifts = "giveGifts";
    };

    /// The platform implementation: the Android implementation when the host has a Java bridge,
    /// else none (or what `SetInstanceForTests` installed).
    static QuorSDKInterface* GetInstance();
    /// Replaces the implementation (null: back to the platform's own). Main thread.
    static void SetInstanceForTests(QuorSDKInterface* instance) noexcept;

    /// A feature request with data of any type `QuorJson.h` can write.
    template <class T> static void PerformFeatureGeneric(const QuorPerformFeatureInfoGeneric<T>& info)
    {
        // Virtual functions can't be templates, so the typed data is turned into Json here and the
        // interface needs just one signature.
        QuorPerformFeatureInfoGeneric<Json> generic;
        generic.type = info.type;
        generic.data = Json(info.data);
        // This doesn't call itself again: for an argument of exactly this type, overload
        // resolution prefers the non-template PerformFeatureGeneric below.
        PerformFeatureGeneric(generic);
    }

    /// `InvokeMiniGame` with "{}" when `jsonParams` is missing.
    static void MiniGameInvoke(std::string_view jsMethod, const NullableString& jsonParams);
    /// `param` as compact JSON, "{}" when missing.
    template <class T> static void MiniGameInvoke(std::string_view jsMethod, const T* param)
    {
        // Both branches produce a NullableString, which leads to the non-template overload. The
        // record is written out before the call, so nothing later depends on `param` staying
        // alive.
        MiniGameInvoke(jsMethod,
                       param == nullptr ? NullableString("{}") : NullableString(Compact(Json(*param))));
    }

    /// Mini-game wrappers; a missing record becomes a default one (`ShowRank`) or "{}".
    static void ShowRank(const QuorShowRankParams* params);
    // The four numbers fill the record by position, so their order here must match the order of
    // its fields.
    static void ShowRank(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h);
    // Has no parameters to send, so the request carries an empty JSON object.
    static void HideRank();
    // Unlike ShowRank, a null record isn't replaced by default fields; the request then carries
    // "{}".
    static void ReportRankScore(const QuorReportRankScoreParams* params);
    // Wraps the score in a record and uses the pointer overload, so both forms produce the same
    // request.
    static void ReportRankScore(std::int32_t score);
    // Returns nothing in spite of its name: the stored value can't be read from this call.
    static void GetStorageSync(const QuorGetStorageSyncParams* params);
    static void SetStorage(const QuorSetStorageParams* params);
    static void GiveGifts(const QuorGiveGiftsParams* params);
    // The id is copied into a string inside the record, so the caller's buffer is needed only
    // during the call.
    static void GiveGifts(std::string_view propUniqueId);

    // --- forwarded operations ------------------------------------------------------------------

    static QuorSDKType GetSDKType()
    {
        // Fetched once and kept in a local, so the null check and the call see the same pointer.
        QuorSDKInterface* i = GetInstance();
        // Also the interface's default answer, so the caller can't tell a missing implementation
        // from one that doesn't report its type.
        return i != nullptr ? i->GetSDKType() : QuorSDKType(QuorSDKType::SDK_TYPE_UNKNOWN);
    }
    // The pointer is passed on as given, null included. If no implementation exists yet, the
    // listener is not remembered and has to be set again later.
    static void SetListener(const QuorSDKListener* listener)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->SetListener(listener);
        }
    }
    // There is no return value to show whether the request went anywhere. Check GetInstance first
    // if that matters.
    static void Init(const QuorInitInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->Init(info);
        }
    }
    // Returning from here says only that the request was handed over, not that a login has
    // finished.
    static void Login()
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->Login();
        }
    }
    // A separate operation: the façade does not turn it into Logout followed by Login.
    static void ChangeAccount()
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->ChangeAccount();
        }
    }
    // Takes no role; RoleLogout is the call that carries role data.
    static void Logout()
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->Logout();
        }
    }
    // A null `info` is not filtered out here, so the implementation has to be ready for it.
    // BeforePay is not called on the way.
    static void Pay(const QuorPayInfo* info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->Pay(info);
        }
    }
    // Takes a reference while Share takes a pointer, so only Share can be called without a record.
    static void SetShare(const QuorShareInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->SetShare(info);
        }
    }
    // Null is passed through unchanged. What was given to SetShare is not kept here and so is not
    // filled in.
    static void Share(const QuorShareInfo* info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->Share(info);
        }
    }
    // Role calls differ in how they take the record: this one, UpgradeRole and SubmitRole accept a
    // pointer that may be null, SelectRole a reference.
    static void CreateRole(const QuorRoleInfo* info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->CreateRole(info);
        }
    }
    static void UpgradeRole(const QuorRoleInfo* info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->UpgradeRole(info);
        }
    }
    // Needs an actual record, unlike the neighbouring role calls that take pointers.
    static void SelectRole(const QuorRoleInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->SelectRole(info);
        }
    }
    static void SubmitRole(const QuorRoleInfo* info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->SubmitRole(info);
        }
    }
    // The pointer goes on unchecked against null, as in Pay.
    static void OpenWebUrl(const QuorWebUrlInfo* info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->OpenWebUrl(info);
        }
    }
    // Overloaded by argument type: a record arrives here, a StringMap at the overload further
    // down, and each has its own virtual method behind it.
    static void PerformFeature(const QuorPerformFeatureInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->PerformFeature(info);
        }
    }
    // Where every generic feature request ends up: the template above converts its data and calls
    // this, and callers that already hold Json come here directly.
    static void PerformFeatureGeneric(const QuorPerformFeatureInfoGeneric<Json>& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->PerformFeatureGeneric(info);
        }
    }
    // The map is forwarded as it is and not converted into a QuorPerformFeatureInfo.
    static void PerformFeature(const StringMap& map)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->PerformFeature(map);
        }
    }
    // An empty result can mean that there is no implementation or that the implementation has no
    // configuration to give.
    static std::optional<QuorAppConfigBean> GetAppConfig()
    {
        QuorSDKInterface* i = GetInstance();
        return i != nullptr ? i->GetAppConfig() : std::optional<QuorAppConfigBean>();
    }
    // An empty string is what comes back without an implementation and also from the interface's
    // default, so treat it as "nothing written". `fileName` and `bytes` are views and must stay
    // valid until the call returns.
    static std::string WriteBytesToFile(std::string_view fileName, std::span<const std::uint8_t> bytes)
    {
        QuorSDKInterface* i = GetInstance();
        return i != nullptr ? i->WriteBytesToFile(fileName, bytes) : std::string();
    }
    // The bytes are not copied here; the caller's buffer has to live until the call returns.
    static void ScreenshotNotify(std::span<const std::uint8_t> bytes)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->ScreenshotNotify(bytes);
        }
    }
    // No answer from the player is returned, so code after this call can't assume that one was
    // given.
    static void ShowExitDialog()
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->ShowExitDialog();
        }
    }
    static void ShowUserAgreementDialog()
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->ShowUserAgreementDialog();
        }
    }
    // Despite the name it returns nothing, so the icon can't be taken from this call.
    static void GetAgeAppropriateIcon()
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->GetAgeAppropriateIcon();
        }
    }
    static void ShowAgeAppropriateDialog()
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->ShowAgeAppropriateDialog();
        }
    }
    static void ShowAuthResultCheckDialog()
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->ShowAuthResultCheckDialog();
        }
    }
    // Has its own virtual method and does not pass through PerformFeature, so overriding that one
    // has no effect on this call.
    static void PerformFeatureBBS()
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->PerformFeatureBBS();
        }
    }
    static void PerformFeatureVPlayer()
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->PerformFeatureVPlayer();
        }
    }
    static void ManageAccount()
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->ManageAccount();
        }
    }
    static void OpenCustomerService()
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->OpenCustomerService();
        }
    }
    // Unrelated to ShowRewardedVideoAd as far as the façade goes: this one takes its settings in a
    // map and needs no create call here.
    static void ShowRewardedAd(const StringMap& map)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->ShowRewardedAd(map);
        }
    }
    static void ReportCustomEvent(const QuorCustomEventInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->ReportCustomEvent(info);
        }
    }
    static void ShowGameHallHome()
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->ShowGameHallHome();
        }
    }
    static void ShowGameHallBanner()
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->ShowGameHallBanner();
        }
    }
    static void ShowGameHallBoard(const QuorGameHallBoardInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->ShowGameHallBoard(info);
        }
    }
    // False covers three cases: no implementation, one that keeps the default, and one that
    // reports failure.
    static bool SetSDKLanguage(const QuorLocaleInfo& info)
    {
        QuorSDKInterface* i = GetInstance();
        return i != nullptr ? i->SetSDKLanguage(info) : bool(false);
    }
    static void StartAppReview(const QuorAppReviewInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->StartAppReview(info);
        }
    }
    // The start and success calls that follow are plain notifications. Nothing checks that a
    // success comes after its start or that either is sent only once.
    static void GameInitStart()
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->GameInitStart();
        }
    }
    static void GameInitSuccess()
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->GameInitSuccess();
        }
    }
    static void GameSplashScreenStart()
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->GameSplashScreenStart();
        }
    }
    static void GameSplashScreenSuccess()
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->GameSplashScreenSuccess();
        }
    }
    // When a hotfix fails there is no call to say so in this group; only a start and a success
    // exist.
    static void GameHotfixStart()
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->GameHotfixStart();
        }
    }
    static void GameHotfixSuccess()
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->GameHotfixSuccess();
        }
    }
    // This and GameRolePageSuccess have no matching start call.
    static void GameServerPageSuccess()
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->GameServerPageSuccess();
        }
    }
    static void GameRolePageSuccess()
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->GameRolePageSuccess();
        }
    }
    // Carries the role, which Logout doesn't. Neither call triggers the other.
    static void RoleLogout(const QuorRoleInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->RoleLogout(info);
        }
    }
    static void CompleteTutorial(const QuorRoleInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->CompleteTutorial(info);
        }
    }
    /// Propagates the implementation's errors (`JavaException`, `SdkJsonError` on Android).
    static std::optional<QuorUserInfo> GetUserInfo()
    {
        QuorSDKInterface* i = GetInstance();
        // The empty result stands for a missing implementation as well as for an implementation
        // that has no user to report.
        return i != nullptr ? i->GetUserInfo() : std::optional<QuorUserInfo>();
    }
    // The details are not returned. An empty list is forwarded like any other instead of being
    // skipped here.
    static void QueryProductDetails(const std::vector<std::string>& productIds)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->QueryProductDetails(productIds);
        }
    }
    // The façade keeps no record of what is open: a second open, or a close without an open, is
    // forwarded all the same. This holds for the radio pair too.
    static void OpenVideoLive()
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->OpenVideoLive();
        }
    }
    static void CloseVideoLive()
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->CloseVideoLive();
        }
    }
    static void OpenRadioLive()
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->OpenRadioLive();
        }
    }
    static void CloseRadioLive()
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->CloseRadioLive();
        }
    }
    // The first two arguments have the same type, so the compiler won't notice if they are
    // swapped: type comes first, then name.
    static void DataReport(std::string_view eventType, std::string_view eventName,
                           const StringMap& extendParams, const QuorRoleInfo& role)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->DataReport(eventType, eventName, extendParams, role);
        }
    }
    // Unlike DataReport it takes no event type and no role.
    static void MediaReport(std::string_view eventName, const StringMap& params)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->MediaReport(eventName, params);
        }
    }
    // A separate report that the game has to send itself; Pay does not lead to it here.
    static void PayCallbackReport(const QuorPayCallbackReportInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->PayCallbackReport(info);
        }
    }
    // Start and end take the same record type, and the façade doesn't compare the two, so the game
    // has to pass matching data to OverGuideScene.
    static void StartGuideScene(const QuorGuideSceneInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->StartGuideScene(info);
        }
    }
    static void OverGuideScene(const QuorGuideSceneInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->OverGuideScene(info);
        }
    }
    static void DataReportCP(const ReportPurchaseInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->DataReportCP(info);
        }
    }
    // Takes QuorSubscribeInfo, as CheckUserSubscribe does, while ShowSubscribe has its own record
    // type.
    static void InitSubscribe(const QuorSubscribeInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->InitSubscribe(info);
        }
    }
    static void ShowSubscribe(const ShowSubscribeInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->ShowSubscribe(info);
        }
    }
    // Returns no status, so the outcome of the check can't be tested right after the call.
    static void CheckUserSubscribe(const QuorSubscribeInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->CheckUserSubscribe(info);
        }
    }
    // Takes the same record type as AfterLogin, so the method chosen is all that tells the two
    // moments apart.
    static void AfterActive(const QuorDialogInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->AfterActive(info);
        }
    }
    static void AfterLogin(const QuorDialogInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->AfterLogin(info);
        }
    }
    // Takes a reference although Pay takes a pointer, so a caller holding a pointer has to check
    // it before dereferencing.
    static void BeforePay(const QuorPayInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->BeforePay(info);
        }
    }
    static void AddShortcut(const QuorShortcutInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->AddShortcut(info);
        }
    }
    // Returns void, so no amount comes back from here.
    static void GetRemainder()
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->GetRemainder();
        }
    }
    // Each of the three overloads reaches its own virtual method. This one doesn't turn into the
    // two-argument form with `isMulti` false.
    static void CreateRewardedVideoAd(std::string_view adUnitId)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->CreateRewardedVideoAd(adUnitId);
        }
    }
    static void CreateRewardedVideoAd(std::string_view adUnitId, bool isMulti)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->CreateRewardedVideoAd(adUnitId, isMulti);
        }
    }
    static void CreateRewardedVideoAd(const QuorRewardedVideoAdInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->CreateRewardedVideoAd(info);
        }
    }
    // Takes no ad id, so which ad appears is decided by the implementation. The façade doesn't
    // check that one was created first.
    static void ShowRewardedVideoAd()
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->ShowRewardedVideoAd();
        }
    }
    // The id is a view and isn't copied here. ShowInterstitialAd takes no id either, so the façade
    // can't link the two calls.
    static void CreateInterstitialAd(std::string_view adUnitId)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->CreateInterstitialAd(adUnitId);
        }
    }
    static void ShowInterstitialAd()
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->ShowInterstitialAd();
        }
    }
    static void Navigation(const QuorNavigationInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->Navigation(info);
        }
    }
    static void OpenBusinessView(const StringMap& params)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->OpenBusinessView(params);
        }
    }
    // The transactions are not returned by this call.
    static void FetchAllTransactionInfo()
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->FetchAllTransactionInfo();
        }
    }
    // Acts on the transaction given, whereas BeginRefundUI takes none.
    static void BeginRefund(const QuorTransactionInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->BeginRefund(info);
        }
    }
    static void BeginRefundUI()
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->BeginRefundUI();
        }
    }
    static void ShowManageSubscriptions()
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->ShowManageSubscriptions();
        }
    }
    // Another getter without a return value.
    static void GetCpParams()
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->GetCpParams();
        }
    }
    // Has its own record type and is not connected here with InitSubscribe or ShowSubscribe.
    static void RequestSubscribeSystemMessage(const QuorSystemSubscribeInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->RequestSubscribeSystemMessage(info);
        }
    }
    static void ShowWxPage(const QuorWxPageInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->ShowWxPage(info);
        }
    }
    // `info` is const and nothing is returned, so the data doesn't come back through either.
    static void GetGameClubData(const QuorGameClubInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->GetGameClubData(info);
        }
    }
    static void ShowShareImageMenu(const QuorShareImageMenuInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->ShowShareImageMenu(info);
        }
    }
    // Gives no yes or no to the caller.
    static void CheckIsAddedToMyMiniProgram()
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->CheckIsAddedToMyMiniProgram();
        }
    }
    static void NavigateToMiniProgram(const QuorMiniProgramInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->NavigateToMiniProgram(info);
        }
    }
    static void UploadImageToWechatMoment(const QuorUploadImageToWechatMomentInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->UploadImageToWechatMoment(info);
        }
    }
    // The calls from here to OnRewardReceive share one record type, so the compiler can't catch a
    // call to the wrong stage. The façade doesn't check their order either.
    static void UpdateScore(const QuorChallengeInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->UpdateScore(info);
        }
    }
    static void CreateChallenge(const QuorChallengeInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->CreateChallenge(info);
        }
    }
    static void InitCreateChallenge(const QuorChallengeInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->InitCreateChallenge(info);
        }
    }
    // Named like a callback, but it runs the other way: the game calls it to tell the
    // implementation. The same goes for OnRewardReceive.
    static void OnChallengeStart(const QuorChallengeInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->OnChallengeStart(info);
        }
    }
    static void MiddleUpdate(const QuorChallengeInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->MiddleUpdate(info);
        }
    }
    // Abort and end are separate requests; neither sends the other.
    static void AbortChallenge(const QuorChallengeInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->AbortChallenge(info);
        }
    }
    static void EndChallenge(const QuorChallengeInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->EndChallenge(info);
        }
    }
    static void OnRewardReceive(const QuorChallengeInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->OnRewardReceive(info);
        }
    }
    // Takes a query record, not QuorChallengeInfo, and returns no score.
    static void GetScore(const QuorScoreQueryInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->GetScore(info);
        }
    }
    static void NavigateToGameClub(const QuorNavigateToGameClubParams& params)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->NavigateToGameClub(params);
        }
    }
    static void RecallUser(const QuorRecallUserParams& params)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->RecallUser(params);
        }
    }
    static void RecommendToFriend(const QuorRecommendToFriendParams& params)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->RecommendToFriend(params);
        }
    }
    static void ShowGiftToFriend(const QuorShowGiftToFriendParams& params)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->ShowGiftToFriend(params);
        }
    }
    static void ShowReceiveGift(const QuorShowReceiveGiftParams& params)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->ShowReceiveGift(params);
        }
    }
    static void RecommendToGameCircle(const QuorRecommendToGameCircleParams& params)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->RecommendToGameCircle(params);
        }
    }
    // The result of the check isn't returned, so NavigateToScene can't be made to depend on it by
    // a plain `if`.
    static void CheckSidebar(const QuorCheckSidebarParams& params)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->CheckSidebar(params);
        }
    }
    static void NavigateToScene(const QuorNavigateToSceneParams& params)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->NavigateToScene(params);
        }
    }
    // Start and stop take the same record type and no handle is returned to connect them.
    static void StartRecord(const QuorRecordInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->StartRecord(info);
        }
    }
    static void StopRecord(const QuorRecordInfo& info)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->StopRecord(info);
        }
    }
    // The keys in the map are not looked at here; the implementation decides which ones it
    // understands.
    static void ShowDownloadPopup(const StringMap& map)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->ShowDownloadPopup(map);
        }
    }
    static void SyncGroupChat(const StringMap& map)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->SyncGroupChat(map);
        }
    }
    static void JoinGroupChat()
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->JoinGroupChat();
        }
    }
    // The point where all mini-game wrappers meet. `jsonParams` goes on exactly as given, so an
    // empty view stays empty; the replacement by "{}" happens earlier, in MiniGameInvoke. Both
    // views need to last only until the call returns.
    static void InvokeMiniGame(std::string_view method, std::string_view jsonParams)
    {
        if (QuorSDKInterface* i = GetInstance())
        {
            i->InvokeMiniGame(method, jsonParams);
        }
    }
};

} // namespace quorsdk
