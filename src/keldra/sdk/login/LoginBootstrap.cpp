/*
 * Drives the SDK login from the moment initialisation is known until the SDK answers.
 * `TryStartAfterSdkInit` either goes straight to `StartSdkLogin` or leaves a one-shot listener
 * that gets there later; from there `InvokeLogin` sends the request and `OnSdkCallback` records
 * the outcome. The steps are tied together by static flags in `LoginSdkStateAOT`, which are
 * checked before each start so that two logins do not overlap. `EnsureInitialized` has to run
 * before a request, because it installs the callback that receives the answer.
 */
#include "keldra/sdk/login/LoginBootstrap.h"

#include "keldra/boot/AssemblyLoader.h"
#include "keldra/boot/GameLoaderConfig.h"
#include "keldra/core/events/EventDispatcherAOT.h"
#include "keldra/sdk/SDKBridge.h"
#include "keldra/sdk/SdkLog.h"
#include "keldra/telemetry/ClickReporters.h"
#include "keldra/telemetry/VestroLogReporterAOT.h"

namespace Keldra::Gameplay::Login
{

using quorsdk::ESDKCallbackType;

// `IsSDKLoginSucceedBefore` is what makes the next `InvokeLogin` ask for an account change; here
// only `ResetForTests` clears it again.
void LoginSdkStateAOT::MarkLoginSuccess(const quorsdk::QuorLoginBean& bean)
{
    IsLoginInProgress = false;
    IsSDKLogined = true;
    IsSDKLoginSucceedBefore = true;
    loginBean = bean;
}

// Leaves `IsSDKLogined` and `loginBean` alone, so after a failed account change they still
// describe the earlier login.
void LoginSdkStateAOT::MarkLoginFinishedWithoutSuccess()
{
    IsLoginInProgress = false;
}

void LoginSdkStateAOT::ResetForTests()
{
    SdkBridgeInitialized = false;
    IsLoginInProgress = false;
    EarlyLoginInvoked = false;
    IsSDKLogined = false;
    IsSDKLoginSucceedBefore = false;
    GameID.clear();
    PartnerID.clear();
    UuID.clear();
    loginBean.reset();
}

void SDKLoginBridgeAOT::EnsureInitialized()
{
    if (s_ListenerRegistered)
    {
        return;
    }
    // Set before the work, so a nested call returns at once. Running the set-up twice would also
    // take the callback back from a listener the game registered in between.
    s_ListenerRegistered = true;

    SDK::SDKBridge::LogInfoFormat = [](std::string_view format, quorsdk::LogValueArray args)
    { quorsdk::EngineLog::InfoFormat(format, args); };
    SDK::SDKBridge::Instance().RegistListener(&SDKLoginBridgeAOT::OnSdkCallback);

    const quorsdk::QuorAppConfigBean config = SDK::SDKBridge::GetAppConfig();
    std::string gameId = config.gameId;
    std::string partnerId = config.partnerId;
    // Each id falls back on its own: with a game id but no partner id in the app configuration,
    // only the partner id comes from the boot configuration.
    Core::AssemblyLoader* boot = Core::AssemblyLoader::Instance();
    Core::GameLoaderConfig* bootConfig = boot != nullptr ? boot->gameLoaderConfig.get() : nullptr;
    if (gameId.empty() && bootConfig != nullptr)
    {
        gameId = bootConfig->gid;
    }
    if (partnerId.empty() && bootConfig != nullptr)
    {
        partnerId = bootConfig->GetPID();
    }
    LoginSdkStateAOT::GameID = gameId;
    LoginSdkStateAOT::PartnerID = partnerId;
    // The `Init` of either click reporter copies both ids from the boot configuration when there
    // is one, so an `Init` that runs after this point replaces these values.
    Core::VestroLogReporterAOT::gid = gameId;
    Core::VestroLogReporterAOT::pid = partnerId;
    Core::VestroClickReporterAOT::gid = gameId;
    Core::VestroClickReporterAOT::pid = partnerId;
    Core::ClickReporter::gid = gameId;
    Core::ClickReporter::pid = partnerId;
}

void SDKLoginBridgeAOT::InvokeLogin()
{
    EnsureInitialized();
    // Both flags are set before the call: if the SDK answered inside it, setting them afterwards
    // would mark a finished login as still running.
    LoginSdkStateAOT::IsLoginInProgress = true;
    LoginSdkStateAOT::EarlyLoginInvoked = true;
    SDK::SDKBridge::InvokeSDKFunction(LoginSdkStateAOT::IsSDKLoginSucceedBefore ? "ChangeAccount" : "Login");
}

void SDKLoginBridgeAOT::OnSdkCallback(ESDKCallbackType code, const quorsdk::SdkPayload& payload)
{
    switch (code)
    {
    case ESDKCallbackType::OnLoginSuccess:
    case ESDKCallbackType::OnChangeAccountSuccess:
        if (const auto* bean = std::get_if<quorsdk::QuorLoginBean>(&payload))
        {
            LoginSdkStateAOT::MarkLoginSuccess(*bean);
            Core::VestroClickReporterAOT::Report(Core::VestroClickReporterAOT::k_ReportType_SDKLogin_Success);
        }
        break;
    case ESDKCallbackType::OnLoginFailed:
    case ESDKCallbackType::OnLoginCancel:
    case ESDKCallbackType::OnChangeAccountFail:
        LoginSdkStateAOT::MarkLoginFinishedWithoutSuccess();
        break;
    default:
        break;
    }
}

// Clears this class's flags only, so the next `EnsureInitialized` does the whole set-up again. The
// login state and the bootstrap have their own resets.
void SDKLoginBridgeAOT::ResetForTests()
{
    IsSdkInitialized = false;
    s_ListenerRegistered = false;
}

void LoginSdkBootstrapAOT::TryStartAfterSdkInit()
{
    if (LoginSdkStateAOT::IsSDKLogined || LoginSdkStateAOT::IsLoginInProgress)
    {
        return;
    }
    SDKLoginBridgeAOT::EnsureInitialized();
    // Either flag is enough, so game code that sets just one of them still gets an immediate
    // start.
    if (SDKLoginBridgeAOT::IsSdkInitialized || LoginSdkStateAOT::SdkBridgeInitialized)
    {
        SDKLoginBridgeAOT::IsSdkInitialized = true;
        StartSdkLogin();
        return;
    }
    // The flag keeps repeated calls during the wait from adding the handler more than once.
    if (!s_RegisteredSdkInitListener)
    {
        s_RegisteredSdkInitListener = true;
        Core::AOT::EventDispatcherAOT::Instance().AddEventListener(
            static_cast<int>(LoginEventDefine::k_SDKInitSucceed),
            Core::AOT::EventDispatcherAOT::ActionObject3(&LoginSdkBootstrapAOT::OnSdkInitSucceed));
    }
}

void LoginSdkBootstrapAOT::OnSdkInitSucceed(const Core::ObjectRef&, const Core::ObjectRef&,
                                            const Core::ObjectRef&)
{
    // The handler detaches itself first, which makes it one-shot. The flags are set before
    // `StartSdkLogin`, so whatever runs during the login already sees the SDK as initialised.
    Core::AOT::EventDispatcherAOT::Instance().RemoveEventListener(
        static_cast<int>(LoginEventDefine::k_SDKInitSucceed),
        Core::AOT::EventDispatcherAOT::ActionObject3(&LoginSdkBootstrapAOT::OnSdkInitSucceed));
    s_RegisteredSdkInitListener = false;
    LoginSdkStateAOT::SdkBridgeInitialized = true;
    SDKLoginBridgeAOT::IsSdkInitialized = true;
    StartSdkLogin();
}

void LoginSdkBootstrapAOT::StartSdkLogin()
{
    // Checked again because the game may have logged in by itself while the listener was waiting.
    if (LoginSdkStateAOT::IsSDKLogined || LoginSdkStateAOT::IsLoginInProgress)
    {
        return;
    }
    // The start click is reported before the request, so it is queued ahead of the success click
    // even when the answer comes at once.
    Core::VestroClickReporterAOT::Report(Core::VestroClickReporterAOT::k_ReportType_SDKLogin_Start);
    Core::ClickReporter::Report(Core::ClickTypeDefine::k_ReportType_SDKLogin);
    SDKLoginBridgeAOT::InvokeLogin();
}

void LoginSdkBootstrapAOT::ResetForTests()
{
    // The listener has to go before the flag is cleared, or a later registration would leave two
    // handlers on the dispatcher.
    if (s_RegisteredSdkInitListener)
    {
        Core::AOT::EventDispatcherAOT::Instance().RemoveEventListener(
            static_cast<int>(LoginEventDefine::k_SDKInitSucceed),
            Core::AOT::EventDispatcherAOT::ActionObject3(&LoginSdkBootstrapAOT::OnSdkInitSucceed));
    }
    s_RegisteredSdkInitListener = false;
}

} // namespace Keldra::Gameplay::Login
