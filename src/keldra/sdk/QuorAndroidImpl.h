#pragma once
/// @file QuorAndroidImpl.h
/// @brief The Android implementation: one Java method of the current activity per operation.
///
/// The activity is taken once, when the instance is made. Every Java call is guarded: a Java
/// error, a failure to build the JSON argument, or a missing activity writes its message to the
/// console and the operation returns its default. `GetUserInfo` is the exception: a Java error or
/// malformed JSON from the SDK propagates (`JavaException`, `SdkJsonError`).
///
/// Request records are never logged (the init record carries the app key and the media secret).
///
/// Threads: main thread only.

#include "keldra/platform/android/JavaBridge.h"
#include "keldra/sdk/QuorSDKInterface.h"

#include <optional>
#include <string>
#include <string_view>

namespace quorsdk
{

class QuorAndroidImpl final : public QuorSDKInterface
{
public:
    /// The one instance (made on first use).
    static QuorAndroidImpl& GetInstance();
    /// Drops the instance; the next `GetInstance` takes the current activity again.
    static void ResetForTests();

    /// The current activity as it was when the instance was made (a null handle: none).
    Keldra::Platform::JavaObject veyraActivity;

    QuorSDKType GetSDKType() override;
    void SetListener(const QuorSDKListener* listener) override;
    void Init(const QuorInitInfo& info) override;
    void Login() override;
    void ChangeAccount() override;
    void Logout() override;
    void Pay(const QuorPayInfo* info) override;
    void Share(const QuorShareInfo* info) override;
    void CreateRole(const QuorRoleInfo* info) override;
    void UpgradeRole(const QuorRoleInfo* info) override;
    void SubmitRole(const QuorRoleInfo* info) override;
    void OpenWebUrl(const QuorWebUrlInfo* info) override;
    void PerformFeature(const QuorPerformFeatureInfo& info) override;
    void PerformFeatureGeneric(const QuorPerformFeatureInfoGeneric<Json>& info) override;
    void PerformFeature(const StringMap& map) override;
    std::optional<QuorAppConfigBean> GetAppConfig() override;
    std::string WriteBytesToFile(std::string_view fileName, std::span<const std::uint8_t> bytes) override;
    void ScreenshotNotify(std::span<const std::uint8_t> bytes) override;
    void ShowExitDialog() override;
    void ShowUserAgreementDialog() override;
    void GetAgeAppropriateIcon() override;
    void ShowAgeAppropriateDialog() override;
    void ShowAuthResultCheckDialog() override;
    void PerformFeatureBBS() override;
    void PerformFeatureVPlayer() override;
    void ManageAccount() override;
    void OpenCustomerService() override;
    void ShowRewardedAd(const StringMap& map) override;
    void ReportCustomEvent(const QuorCustomEventInfo& info) override;
    void ShowGameHallHome() override;
    void ShowGameHallBanner() override;
    void ShowGameHallBoard(const QuorGameHallBoardInfo& info) override;
    bool SetSDKLanguage(const QuorLocaleInfo& info) override;
    void StartAppReview(const QuorAppReviewInfo& info) override;
    void GameInitStart() override;
    void GameInitSuccess() override;
    void GameSplashScreenStart() override;
    void GameSplashScreenSuccess() override;
    void GameHotfixStart() override;
    void GameHotfixSuccess() override;
    void GameServerPageSuccess() override;
    void GameRolePageSuccess() override;
    void RoleLogout(const QuorRoleInfo& info) override;
    void CompleteTutorial(const QuorRoleInfo& info) override;
    /// Throws `JavaException` for a Java error and `SdkJsonError` for malformed JSON; nothing
    /// for a null or empty answer.
    std::optional<QuorUserInfo> GetUserInfo() override;
    void QueryProductDetails(const std::vector<std::string>& productIds) override;
    void OpenVideoLive() override;
    void CloseVideoLive() override;
    void OpenRadioLive() override;
    void CloseRadioLive() override;
    void StartRecord(const QuorRecordInfo& info) override;
    void StopRecord(const QuorRecordInfo& info) override;

private:
    QuorAndroidImpl();

    /// "name" with the empty string as its one argument.
    void CallEmpty(std::string_view method);
    /// "name" with one text argument made by `makeArg` (which may throw, like the call).
    template <class MakeArg> void CallText(std::string_view method, MakeArg&& makeArg);
};

} // namespace quorsdk
