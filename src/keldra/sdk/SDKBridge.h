#pragma once
/// @file SDKBridge.h
/// @brief The game's side of the publisher SDK: request helpers, and the listener object
/// "SDKBridge" that turns every SDK answer into one call of the game callback.
///
/// `Instance()` creates the scene object "SDKBridge" on first use and registers it with the SDK
/// (`QuorSDK::SetListener`, which sends "setGameObjectName"); the SDK then answers with messages to
/// that object. Every handled answer ends in `DispatchSDKCallback(code, payload)`: the callback set
/// by `RegistListener` (the last one wins; the login bootstrap sets its own) or, without one, the
/// event is dropped after its log line.
///
/// "[SDKBridge]" lines go through the replaceable `LogInfoFormat` (silent until the login bootstrap
/// points it at the engine log); the other lines go straight to the engine log. The login record
/// (it holds the token), the init record and payment data (the request and the "CallBeforePay" and
/// "CallPaid" answers) are never logged.
///
/// Engine hooks the host does not offer as facilities yet are set here: the back key (polled once
/// per frame after a successful init), the application quit after an exit confirmation, and the
/// screen read-back for screenshots.
///
/// Threads: main thread only.

#include "keldra/sdk/QuorBeans.h"
#include "keldra/sdk/QuorSDKListener.h"
#include "keldra/sdk/QuorTypes.h"
#include "keldra/sdk/SdkLog.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace SDK
{

using quorsdk::ESDKCallbackType;
using quorsdk::NullableString;
using quorsdk::SdkCallback;
using quorsdk::SdkPayload;

/// The one argument `InvokeSDKFunction` may pass to a helper.
using SdkInvokeParam = std::variant<std::monostate, std::string, quorsdk::QuorInitInfo, quorsdk::QuorPayInfo,
                                    quorsdk::QuorRoleInfo, quorsdk::QuorWebUrlInfo, quorsdk::StringMap,
                                    quorsdk::QuorGuideSceneInfo>;
/// What a helper returns (nothing for the void helpers).
using SdkInvokeValue = std::variant<std::monostate, quorsdk::QuorAppConfigBean>;

/// A screen image: width × height pixels of 3 bytes (R, G, B), top row first.
struct ScreenImage
{
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
};

class SDKBridge final : public quorsdk::QuorSDKListener
{
public:
    static constexpr std::string_view k_ObjectName = "SDKBridge";

    using LogInfoFormatFn = std::function<void(std::string_view format, quorsdk::LogValueArray args)>;
    /// Where the "[SDKBridge]" lines go; does nothing until set.
    static LogInfoFormatFn LogInfoFormat;

    /// The listener (created and registered with the SDK on first use, again after a destroy).
    static SDKBridge& Instance();
    /// Destroys the listener object (if any) and restores every static to its start value.
    static void ResetForTests();

    /// Replaces the game callback (also from inside the callback: the running call finishes first).
    void RegistListener(SdkCallback callback);
    void UnRegistListener();
    bool HasListener() const { return m_SDKCallback != nullptr; }
    bool IsInited() const { return m_IsInited; }

    /// Calls the game callback (if any) with `code` and `payload`.
    void DispatchSDKCallback(ESDKCallbackType code, const SdkPayload& payload);
    /// Logs "[SDKBridge]({0})" or "[SDKBridge]({0}) json-> {1}", then dispatches `param` when
    /// given, else the JSON text (none when missing).
    void LogAndDispatch(ESDKCallbackType code, std::string_view callbackName,
                        const std::optional<SdkPayload>& param, const NullableString& json);

    /// Calls the request helper of that name (a fixed table of the helpers below; overloads are
    /// chosen by the argument's type). None for an unknown name or an argument the helper does not
    /// take (logged).
    static std::optional<SdkInvokeValue> InvokeSDKFunction(std::string_view methodName,
                                                           const SdkInvokeParam& param = {});

    // --- request helpers -----------------------------------------------------------------------

    static void Init(const quorsdk::QuorInitInfo& initInfo);
    static void Login();
    static void ChangeAccount();
    /// `param` read as JSON into a payment record; text that does not parse is a missing record.
    static void Pay(std::string_view param);
    static void Pay(const quorsdk::QuorPayInfo* info);
    /// `param` read as JSON into a share record; text that does not parse is a missing record.
    static void Share(std::string_view param);
    static void CreateRole(const quorsdk::QuorRoleInfo* info);
    static void UpgradeRole(const quorsdk::QuorRoleInfo* info);
    static void SubmitRole(const quorsdk::QuorRoleInfo* info);
    static void ShowExitDialog();
    static void ShowUserAgreementDialog();
    static void GetAgeAppropriateIcon();
    static void ShowAgeAppropriateDialog();
    static void ShowAuthResultCheckDialog();
    /// The SDK's app configuration, or a record of empty ids.
    static quorsdk::QuorAppConfigBean GetAppConfig();
    static void OpenWebUrl(std::string_view url);
    static void OpenWebUrlByInfo(const quorsdk::QuorWebUrlInfo& info);
    /// `DataReport("VNTR", "custom", extendParams, placeholder role)`.
    static void DataReport(const quorsdk::StringMap& extendParams);
    static void StartGuideScene(const quorsdk::QuorGuideSceneInfo& info);
    static void OverGuideScene(const quorsdk::QuorGuideSceneInfo& info);
    static void ShowGoodReview();

    // --- engine hooks --------------------------------------------------------------------------

    /// Whether the back key went down in this frame (default: never).
    static void SetBackKeyProvider(std::function<bool()> provider);
    /// Quits the application after an exit confirmation (default: only records the request).
    static void SetQuitHandler(std::function<void()> quit);
    /// Reads the screen for a screenshot (default: none, the request is logged and dropped).
    static void SetScreenCapture(std::function<std::optional<ScreenImage>()> capture);
    /// True once an exit confirmation asked to quit (with the default quit handler).
    static bool QuitRequested() noexcept;

    // --- typed events --------------------------------------------------------------------------

    void OnInitSuccess() override;
    void OnInitFail(const quorsdk::QuorFailBean* bean) override;
    void OnLoginSuccess(quorsdk::QuorLoginBean* bean) override;
    void OnLoginFail(const quorsdk::QuorFailBean* bean) override;
    void OnLoginCancel() override;
    void OnAgeAppropriateIconSuccess(const quorsdk::QuorAgeAppropriateIconBean* bean) override;
    void OnAgeAppropriateIconFail(const quorsdk::QuorFailBean* bean) override;
    void OnLogoutSuccess() override;
    void OnLogoutFail(const quorsdk::QuorFailBean* bean) override;
    void OnChangeAccountSuccess(quorsdk::QuorLoginBean* bean) override;
    void OnChangeAccountFail(const quorsdk::QuorFailBean* bean) override;
    void OnPaySuccess(const quorsdk::QuorPayBean* bean) override;
    void OnPayFail(const quorsdk::QuorFailBean* bean) override;
    void OnShareSuccess() override;
    void OnShareFail(const quorsdk::QuorFailBean* bean) override;
    void OnShareCancel() override;
    void OnPerformFeatureSuccess(const quorsdk::QuorPerformFeatureSuccessBean* bean) override;
    void OnPerformFeatureFail(const quorsdk::QuorPerformFeatureFailBean* bean) override;
    void OnExitConfirm() override;
    void OnExitCancel() override;
    void OnAuthResultCheckSuccess() override;
    void OnAuthResultCheckFail(const quorsdk::QuorFailBean* bean) override;
    void OnShowRewardedVideoAd(const NullableString& json) override;
    void OnRewardedAdSuccess(const NullableString& json) override;
    void OnRewardedAdFail(const quorsdk::QuorFailBean* bean) override;
    void OnRewardedAdCancel() override;
    void OnAppReviewSuccess() override;
    void OnAppReviewFail(const quorsdk::QuorFailBean* bean) override;
    void OnQueryProductDetailsSuccess(const quorsdk::QuorProductDetailMap* products) override;
    void OnQueryProductDetailsFail(const quorsdk::QuorFailBean* bean) override;
    void OnLiveVideoOpenSuccess() override;
    void OnLiveVideoOpenFail(const quorsdk::QuorFailBean* bean) override;
    void OnLiveVideoCloseSuccess() override;
    void OnLiveVideoCloseFail(const quorsdk::QuorFailBean* bean) override;
    void OnLiveVideoVoiceChange(const quorsdk::QuorLiveVideoBean* bean) override;
    void OnLiveRadioOpenSuccess() override;
    void OnLiveRadioOpenFail(const quorsdk::QuorFailBean* bean) override;
    void OnLiveRadioCloseSuccess() override;
    void OnLiveRadioCloseFail(const quorsdk::QuorFailBean* bean) override;
    void OnLiveRadioVoiceChange(const quorsdk::QuorLiveRadioBean* bean) override;
    void OnFetchAllTransactionInfo(const quorsdk::QuorTransactionBean* bean) override;
    void OnRecordStartCallback() override;
    void OnRecordErrorCallback(std::int32_t errCode, const NullableString& errMsg) override;
    void OnRecordCompleteCallback(const NullableString& videoPath) override;
    void OnGetAppConfigSuccess(const quorsdk::QuorAppConfigBean* bean) override;
    void OnGetNavigateToMiniProgram(const NullableString& json) override;
    void OnScreenshot() override;

    // --- pass-through events -------------------------------------------------------------------

    void OnPushTransmitMessage(const quorsdk::NullableString& json) override;
    void OnSetShare(const quorsdk::NullableString& json) override;
    void OnInitSubscribe(const quorsdk::NullableString& json) override;
    void OnShowSubscribe(const quorsdk::NullableString& json) override;
    void OnCheckUserSubscribe(const quorsdk::NullableString& json) override;
    void OnAfterActive(const quorsdk::NullableString& json) override;
    void OnAfterLogin(const quorsdk::NullableString& json) override;
    void OnBeforePay(const quorsdk::NullableString& json) override;
    void OnAddShortcut(const quorsdk::NullableString& json) override;
    void OnGetRemainder(const quorsdk::NullableString& json) override;
    void OnCreateRewardedVideoAd(const quorsdk::NullableString& json) override;
    void OnRewardedVideoAdLoad(const quorsdk::NullableString& json) override;
    void OnRewardedVideoAdError(const quorsdk::NullableString& json) override;
    void OnRewardedVideoAdClose(const quorsdk::NullableString& json) override;
    void OnCreateInterstitialAd(const quorsdk::NullableString& json) override;
    void OnShowInterstitialAd(const quorsdk::NullableString& json) override;
    void OnBeginRefund(const quorsdk::NullableString& json) override;
    void OnGetCpParams(const quorsdk::NullableString& json) override;
    void OnGetRequestSubscribeSystemMessage(const quorsdk::NullableString& json) override;
    void OnGetShowWxPage(const quorsdk::NullableString& json) override;
    void OnGetGameClubData(const quorsdk::NullableString& json) override;
    void OnGetShowShareImageMenu(const quorsdk::NullableString& json) override;
    void OnGetCheckIsAddedToMyMiniProgram(const quorsdk::NullableString& json) override;
    void OnNavigation(const quorsdk::NullableString& json) override;
    void OnOpenBusinessView(const quorsdk::NullableString& json) override;
    void OnNavigateToGameClub(const quorsdk::NullableString& json) override;
    void OnGetRecallUser(const quorsdk::NullableString& json) override;
    void OnGetRecommendToFriend(const quorsdk::NullableString& json) override;
    void OnGetShowGiftToFriend(const quorsdk::NullableString& json) override;
    void OnGetShowReceiveGift(const quorsdk::NullableString& json) override;
    void OnGetRecommendToGameCircle(const quorsdk::NullableString& json) override;
    void OnGetCheckSidebar(const quorsdk::NullableString& json) override;
    void OnGetNavigateToScene(const quorsdk::NullableString& json) override;
    void OnPaidCallback(const quorsdk::NullableString& json) override;
    void OnRoleLevelUp(const quorsdk::NullableString& json) override;
    void OnStartGuideScene(const quorsdk::NullableString& json) override;
    void OnOverGuideScene(const quorsdk::NullableString& json) override;
    void OnUpdateScore(const quorsdk::NullableString& json) override;
    void OnCreateChallenge(const quorsdk::NullableString& json) override;
    void OnInitCreateChallenge(const quorsdk::NullableString& json) override;
    void OnChallengeStart(const quorsdk::NullableString& json) override;
    void OnMiddleUpdate(const quorsdk::NullableString& json) override;
    void OnAbortChallenge(const quorsdk::NullableString& json) override;
    void OnEndChallenge(const quorsdk::NullableString& json) override;
    void OnRewardReceive(const quorsdk::NullableString& json) override;
    void OnGetScore(const quorsdk::NullableString& json) override;
    void OnUploadImageToWechatMoment(const quorsdk::NullableString& json) override;

protected:
    void Update() override;
    void OnDestroy() override;

private:
    /// As `LogAndDispatch`, but the line never holds the JSON (payment answers).
    void LogPaymentAndDispatch(ESDKCallbackType code, std::string_view callbackName,
                               const NullableString& json);

    // Shared, so that a callback that replaces itself is kept alive until it returns.
    std::shared_ptr<const SdkCallback> m_SDKCallback;
    bool m_IsInited = false;
};

} // namespace SDK
