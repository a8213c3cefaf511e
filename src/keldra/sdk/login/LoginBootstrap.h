#pragma once
/// @file LoginBootstrap.h
/// @brief Starts the publisher SDK's login early: waits for the SDK's initialisation event (id 10
/// on the event dispatcher), then logs in (an account change after the first success), keeps the
/// result in static state and gives the game and partner ids to the telemetry reporters.
///
/// States: Idle → (`TryStartAfterSdkInit`) Waiting for initialisation or In progress → (answer
/// 2/9 with a login record) Logged in, or (3, 4, or 10) back to Idle. A failed account change
/// (10) ends the request like a failed login, so a later attempt can run.
///
/// The game raises event 10 itself with the object-family `Dispatch` (the handler has the
/// three-object shape; `DispatchValue(10, ...)` does not reach it). `EnsureInitialized` replaces
/// the bridge's game callback with the bootstrap's handler, and a later `RegistListener` by the
/// game replaces the handler in turn (the state then no longer follows login answers). Without an
/// SDK implementation (or with a helper name the bridge does not know) a request stays in
/// progress: the game may clear `IsLoginInProgress` itself.
///
/// Threads: main thread only.

#include "keldra/core/Object.h"
#include "keldra/sdk/QuorBeans.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Keldra::Gameplay::Login
{

/// Event ids of the login flow on the event dispatcher.
enum class LoginEventDefine : std::int32_t
{
    k_LoginServerSelected = 1,
    k_OstrelRspGuide = 2,
    k_SDKAgeAppropriateIconSuccess = 3,
    k_OstrelRspZones = 4,
    k_OstrelRspServerRoles = 5,
    k_OstrelRspServers = 6,
    k_OstrelRspNotice = 7,
    k_LoginComplianceConfirm = 8,
    k_OstrelRspLoginCheck = 9,
    k_SDKInitSucceed = 10,
    k_SDKInitFailed = 11,
    k_SDKLoginSucceed = 12,
    k_SDKLoginCancel = 13,
    k_SDKLoginFailed = 14,
    k_SDKAgeAppropriateIconFailed = 15,
    k_SDKLogoutSuccess = 16,
    k_SDKLogoutFailed = 17,
    k_SDKChangeAccountSuccess = 18,
    k_SDKChangeAccountFail = 19,
    k_RechargeChange = 20,
    k_OpenReconfirmView = 21,
    k_SDKBeforeResetAll = 22,
    k_UpdateProcedure = 23,
    k_SwitchServer = 24,
};

/// The shared login state (every field may be read and written by game code).
struct LoginSdkStateAOT
{
    static inline bool SdkBridgeInitialized = false;
    static inline bool IsLoginInProgress = false;
    static inline bool EarlyLoginInvoked = false;
    static inline bool IsSDKLogined = false;
    static inline bool IsSDKLoginSucceedBefore = false;
    static inline std::string GameID;
    static inline std::string PartnerID;
    static inline std::string UuID;
    /// The last successful login (holds the token: never logged).
    static inline std::optional<quorsdk::QuorLoginBean> loginBean;

    static void MarkLoginSuccess(const quorsdk::QuorLoginBean& bean);
    static void MarkLoginFinishedWithoutSuccess();
    /// Every field back to its start value.
    static void ResetForTests();
};

class SDKLoginBridgeAOT
{
public:
    static inline bool IsSdkInitialized = false;

    /// One-time set-up (only the first call acts): the bridge's log goes to the engine log, the
    /// bridge's callback becomes this handler, and the game and partner ids are set (app
    /// configuration, else the boot configuration, else "") and copied to the reporters.
    static void EnsureInitialized();
    /// Issues "ChangeAccount" after a first success, else "Login".
    static void InvokeLogin();
    /// The handler of every bridge event.
    static void OnSdkCallback(quorsdk::ESDKCallbackType code, const quorsdk::SdkPayload& payload);

    static void ResetForTests();

private:
    static inline bool s_ListenerRegistered = false;
};

class LoginSdkBootstrapAOT
{
public:
    /// Starts the login now when initialisation is known, else as soon as event 10 arrives.
    static void TryStartAfterSdkInit();
    static bool IsWaitingForSdkInit() noexcept { return s_RegisteredSdkInitListener; }

    static void ResetForTests();

private:
    static void OnSdkInitSucceed(const Core::ObjectRef&, const Core::ObjectRef&, const Core::ObjectRef&);
    static void StartSdkLogin();

    static inline bool s_RegisteredSdkInitListener = false;
};

/// Fixed answers of this build.
struct LoginBootstrapPlatform
{
    static constexpr bool UseEditorAccountLogin() { return false; }
    static constexpr bool UseSdkLoginFlow() { return true; }
    static constexpr bool ShouldRunGameLoaderSdkSteps() { return true; }
    static constexpr bool ShouldAutoSdkLoginOnLoginView() { return true; }
    static constexpr bool ShouldHideAccountInputOnLoginView() { return true; }
};

} // namespace Keldra::Gameplay::Login
