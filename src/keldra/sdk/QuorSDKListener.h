#pragma once
/// @file QuorSDKListener.h
/// @brief The component that receives the SDK's messages, parses their JSON and calls one
/// overridable handler per event (every default does nothing).
///
/// Messages arrive through the Java bridge's scene-message queue on the main thread. Success
/// records whose JSON does not parse propagate `SdkJsonError` out of the message (the queue writes
/// it to the engine log); a failure record that does not parse still reaches its handler, as a
/// record with an empty code and the parse error as its message, so a waiting caller always hears
/// of the failure. A missing or blank answer gives no record (null), except failures, which get
/// {code "", msg "empty callback json"}.
///
/// Threads: main thread only.

#include "keldra/platform/android/SceneMessages.h"
#include "keldra/platform/scene/Scene.h"
#include "keldra/sdk/QuorBeans.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorsdk
{

class QuorSDKListener : public Keldra::Platform::Component, public Keldra::Platform::ISceneMessageReceiver
{
public:
    /// Routes a message by name; false for a name the listener does not take.
    bool ReceiveSceneMessage(std::string_view method, const std::optional<std::string>& text) override;

    /// Two-argument messages (no one-string channel carries them): called directly.
    void CallRecordErrorCallback(std::int32_t errCode, const NullableString& errMsg);
    void CallMiniGameResult(std::string_view method, const NullableString& json);

    /// Feature answers: parse with traces, then `OnPerformFeatureSuccess` / `OnPerformFeatureFail`.
    void CallPerformFeatureSuccess(const NullableString& json);
    void CallPerformFeatureFail(const NullableString& json);

    /// A missing, empty or blank text gives {code "", msg "empty callback json"}; text that does
    /// not parse gives {code "", msg = the parse error} (logged as an error).
    static std::optional<QuorFailBean> JsonToErrorInfo(const NullableString& json);
    /// A non-empty text containing (any case) a traced feature name.
    static bool ShouldTracePerformFeatureCallbackJson(const NullableString& json);
    /// "(empty)" for a missing or empty text; the first `maxLen` code points + "...(truncated)"
    /// when longer; else the text.
    static std::string SdkTraceTruncate(const NullableString& text, std::size_t maxLen);
    /// Empty or white space only (ASCII and the common Unicode spaces).
    static bool IsBlank(std::string_view text) noexcept;

    // --- typed events --------------------------------------------------------------------------
    virtual void OnInitSuccess() {}
    virtual void OnInitFail(const QuorFailBean* bean) { (void)bean; }
    /// The login records are the handler's to take (moved into the payload, not copied).
    virtual void OnLoginSuccess(QuorLoginBean* bean) { (void)bean; }
    virtual void OnLoginFail(const QuorFailBean* bean) { (void)bean; }
    virtual void OnLoginCancel() {}
    virtual void OnAgeAppropriateIconSuccess(const QuorAgeAppropriateIconBean* bean) { (void)bean; }
    virtual void OnAgeAppropriateIconFail(const QuorFailBean* bean) { (void)bean; }
    virtual void OnLogoutSuccess() {}
    virtual void OnLogoutFail(const QuorFailBean* bean) { (void)bean; }
    virtual void OnChangeAccountSuccess(QuorLoginBean* bean) { (void)bean; }
    virtual void OnChangeAccountFail(const QuorFailBean* bean) { (void)bean; }
    virtual void OnPaySuccess(const QuorPayBean* bean) { (void)bean; }
    virtual void OnPayFail(const QuorFailBean* bean) { (void)bean; }
    virtual void OnShareSuccess() {}
    virtual void OnShareFail(const QuorFailBean* bean) { (void)bean; }
    virtual void OnShareCancel() {}
    virtual void OnExitConfirm() {}
    virtual void OnExitCancel() {}
    virtual void OnAuthResultCheckSuccess() {}
    virtual void OnAuthResultCheckFail(const QuorFailBean* bean) { (void)bean; }
    virtual void OnShowRewardedVideoAd(const NullableString& json) { (void)json; }
    virtual void OnRewardedAdSuccess(const NullableString& json) { (void)json; }
    virtual void OnRewardedAdFail(const QuorFailBean* bean) { (void)bean; }
    virtual void OnRewardedAdCancel() {}
    virtual void OnAppReviewSuccess() {}
    virtual void OnAppReviewFail(const QuorFailBean* bean) { (void)bean; }
    virtual void OnQueryProductDetailsSuccess(const QuorProductDetailMap* products) { (void)products; }
    virtual void OnQueryProductDetailsFail(const QuorFailBean* bean) { (void)bean; }
    virtual void OnLiveVideoOpenSuccess() {}
    virtual void OnLiveVideoCloseSuccess() {}
    virtual void OnLiveVideoOpenFail(const QuorFailBean* bean) { (void)bean; }
    virtual void OnLiveVideoCloseFail(const QuorFailBean* bean) { (void)bean; }
    virtual void OnLiveVideoVoiceChange(const QuorLiveVideoBean* bean) { (void)bean; }
    virtual void OnLiveRadioOpenSuccess() {}
    virtual void OnLiveRadioCloseSuccess() {}
    virtual void OnLiveRadioOpenFail(const QuorFailBean* bean) { (void)bean; }
    virtual void OnLiveRadioCloseFail(const QuorFailBean* bean) { (void)bean; }
    virtual void OnLiveRadioVoiceChange(const QuorLiveRadioBean* bean) { (void)bean; }
    virtual void OnFetchAllTransactionInfo(const QuorTransactionBean* bean) { (void)bean; }
    virtual void OnRecordStartCallback() {}
    virtual void OnRecordCompleteCallback(const NullableString& json) { (void)json; }
    virtual void OnShowAdRewardSuccess(const NullableString& json) { (void)json; }
    virtual void OnShowAdRewardFail(const QuorFailBean* bean) { (void)bean; }
    virtual void OnJumpCommentSuccess(const NullableString& json) { (void)json; }
    virtual void OnJumpCommentFail(const QuorFailBean* bean) { (void)bean; }
    virtual void OnShowRank(const NullableString& json) { (void)json; }
    virtual void OnHideRank(const NullableString& json) { (void)json; }
    virtual void OnReportRankScore(const NullableString& json) { (void)json; }
    virtual void OnGetStorageSync(const NullableString& json) { (void)json; }
    virtual void OnSetStorage(const NullableString& json) { (void)json; }
    virtual void OnGiveGifts(const NullableString& json) { (void)json; }
    virtual void OnScreenshot() {}
    virtual void OnPerformFeatureSuccess(const QuorPerformFeatureSuccessBean* bean) { (void)bean; }
    virtual void OnPerformFeatureFail(const QuorPerformFeatureFailBean* bean) { (void)bean; }
    virtual void OnRecordErrorCallback(std::int32_t errCode, const NullableString& errMsg)
    {
        (void)errCode;
        (void)errMsg;
    }
    virtual void OnMiniGameResult(std::string_view method, const NullableString& json)
    {
        (void)method;
        (void)json;
    }
    /// Handlers no SDK message reaches (other platforms call them).
    virtual void OnGetAppConfigSuccess(const QuorAppConfigBean* bean) { (void)bean; }
    virtual void OnGetNavigateToMiniProgram(const NullableString& json) { (void)json; }

    // --- pass-through events -------------------------------------------------------------------
    virtual void OnPushTransmitMessage(const NullableString& json) { (void)json; }
    virtual void OnSetShare(const NullableString& json) { (void)json; }
    virtual void OnInitSubscribe(const NullableString& json) { (void)json; }
    virtual void OnShowSubscribe(const NullableString& json) { (void)json; }
    virtual void OnCheckUserSubscribe(const NullableString& json) { (void)json; }
    virtual void OnAfterActive(const NullableString& json) { (void)json; }
    virtual void OnAfterLogin(const NullableString& json) { (void)json; }
    virtual void OnBeforePay(const NullableString& json) { (void)json; }
    virtual void OnAddShortcut(const NullableString& json) { (void)json; }
    virtual void OnGetRemainder(const NullableString& json) { (void)json; }
    virtual void OnCreateRewardedVideoAd(const NullableString& json) { (void)json; }
    virtual void OnRewardedVideoAdLoad(const NullableString& json) { (void)json; }
    virtual void OnRewardedVideoAdError(const NullableString& json) { (void)json; }
    virtual void OnRewardedVideoAdClose(const NullableString& json) { (void)json; }
    virtual void OnCreateInterstitialAd(const NullableString& json) { (void)json; }
    virtual void OnShowInterstitialAd(const NullableString& json) { (void)json; }
    virtual void OnBeginRefund(const NullableString& json) { (void)json; }
    virtual void OnGetCpParams(const NullableString& json) { (void)json; }
    virtual void OnGetRequestSubscribeSystemMessage(const NullableString& json) { (void)json; }
    virtual void OnGetShowWxPage(const NullableString& json) { (void)json; }
    virtual void OnGetGameClubData(const NullableString& json) { (void)json; }
    virtual void OnGetShowShareImageMenu(const NullableString& json) { (void)json; }
    virtual void OnGetCheckIsAddedToMyMiniProgram(const NullableString& json) { (void)json; }
    virtual void OnNavigation(const NullableString& json) { (void)json; }
    virtual void OnOpenBusinessView(const NullableString& json) { (void)json; }
    virtual void OnNavigateToGameClub(const NullableString& json) { (void)json; }
    virtual void OnGetRecallUser(const NullableString& json) { (void)json; }
    virtual void OnGetRecommendToFriend(const NullableString& json) { (void)json; }
    virtual void OnGetShowGiftToFriend(const NullableString& json) { (void)json; }
    virtual void OnGetShowReceiveGift(const NullableString& json) { (void)json; }
    virtual void OnGetRecommendToGameCircle(const NullableString& json) { (void)json; }
    virtual void OnGetCheckSidebar(const NullableString& json) { (void)json; }
    virtual void OnGetNavigateToScene(const NullableString& json) { (void)json; }
    virtual void OnPaidCallback(const NullableString& json) { (void)json; }
    virtual void OnRoleLevelUp(const NullableString& json) { (void)json; }
    virtual void OnStartGuideScene(const NullableString& json) { (void)json; }
    virtual void OnOverGuideScene(const NullableString& json) { (void)json; }
    virtual void OnUpdateScore(const NullableString& json) { (void)json; }
    virtual void OnCreateChallenge(const NullableString& json) { (void)json; }
    virtual void OnInitCreateChallenge(const NullableString& json) { (void)json; }
    virtual void OnChallengeStart(const NullableString& json) { (void)json; }
    virtual void OnMiddleUpdate(const NullableString& json) { (void)json; }
    virtual void OnAbortChallenge(const NullableString& json) { (void)json; }
    virtual void OnEndChallenge(const NullableString& json) { (void)json; }
    virtual void OnRewardReceive(const NullableString& json) { (void)json; }
    virtual void OnGetScore(const NullableString& json) { (void)json; }
    virtual void OnUploadImageToWechatMoment(const NullableString& json) { (void)json; }
};

} // namespace quorsdk
