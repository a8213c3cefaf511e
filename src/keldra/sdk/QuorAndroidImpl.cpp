/*
 * Forwards the game's SDK requests to methods of the current Android activity through the host's
 * Java bridge. The single instance reads the activity when it is constructed, and later calls use
 * that stored object. Most requests turn their data into indented JSON and pass it as one string
 * through CallText; those without data go through CallEmpty. Both run under a guard that turns
 * exceptions into a console line, so the caller isn't told of a failure. Requests that return a
 * value use the same guard with a fallback, except GetUserInfo, which lets exceptions through.
 */
#include "keldra/sdk/QuorAndroidImpl.h"

#include "keldra/platform/Host.h"
#include "keldra/sdk/QuorJson.h"
#include "keldra/sdk/QuorSDKListener.h"
#include "keldra/sdk/SdkLog.h"

#include <memory>

namespace quorsdk
{
namespace
{

using Keldra::Platform::IJavaBridge;
using Keldra::Platform::JavaArg;
using Keldra::Platform::JavaException;
using Keldra::Platform::JavaObject;
using Keldra::Platform::JavaResult;
using Keldra::Platform::JavaReturn;

// A function-local static, so the slot is constructed on first use and doesn't depend on the
// initialisation order of other globals.
std::unique_ptr<QuorAndroidImpl>& Slot()
{
    static std::unique_ptr<QuorAndroidImpl> s_Instance;
    return s_Instance;
}

// Looked up on each use rather than cached, so a changed or missing host is noticed. Callers must
// handle null.
IJavaBridge* Bridge()
{
    Keldra::Platform::Host* host = Keldra::Platform::Host::TryCurrent();
    return host == nullptr ? nullptr : host->Find<IJavaBridge>();
}

/// The bridge, when there is an activity to call; throws like a Java call on null otherwise.
IJavaBridge& BridgeFor(const JavaObject& activity)
{
    IJavaBridge* bridge = Bridge();
    if (bridge == nullptr || !activity)
    {
        // Also thrown when the activity exists but the bridge doesn't, so the message covers both
        // cases.
        throw JavaException("java.lang.NullPointerException", "current activity is null");
    }
    return *bridge;
}

/// Runs one Java call; any error goes to the console and `fallback` is returned.
template <class R, class Fn> R Guarded(R fallback, Fn&& fn) noexcept
{
    // The function is noexcept, so an exception escaping from here would end the program. The
    // second handler catches types not derived from std::exception.
    try
    {
        return fn();
    }
    catch (const std::exception& e)
    {
        Console::WriteLine(e.what());
    }
    catch (...)
    {
        Console::WriteLine("unknown error in a Java call");
    }
    return fallback;
}

template <class Fn> void GuardedVoid(Fn&& fn) noexcept
{
    // Guarded needs a value to return, so a dummy 0 stands in for void.
    Guarded(0,
            [&]
            {
                fn();
                return 0;
            });
}

// Every method call on the activity passes through here, which gives them all the same check for a
// missing bridge or activity. It throws on failure, so callers that mustn't throw wrap it in a
// guard.
JavaResult Call(const JavaObject& activity, std::string_view method, std::initializer_list<JavaArg> args,
                JavaReturn returns)
{
    // The span only points at the initializer list's array, which lives until the caller's full
    // expression ends; the bridge call is over by then.
    return BridgeFor(activity).CallObject(activity, method,
                                          std::span<const JavaArg>(args.begin(), args.size()), returns);
}

} // namespace

// Creation takes no lock, so the first call mustn't run alongside another one.
QuorAndroidImpl& QuorAndroidImpl::GetInstance()
{
    auto& slot = Slot();
    if (!slot)
    {
        slot.reset(new QuorAndroidImpl());
    }
    return *slot;
}

void QuorAndroidImpl::ResetForTests()
{
    // References obtained earlier from GetInstance dangle after this. The next GetInstance
    // constructs a new object, which reads the activity again.
    Slot().reset();
}

QuorAndroidImpl::QuorAndroidImpl()
{
    // Without a bridge, or if the lookup throws, the activity keeps its default value and
    // construction still succeeds.
    if (IJavaBridge* bridge = Bridge())
    {
        GuardedVoid([&] { veyraActivity = bridge->CurrentActivity(); });
    }
}

// Passes one empty string instead of no arguments. The argument list matters when a Java method is
// looked up, so this isn't interchangeable with an empty list as used for getSDKType.
void QuorAndroidImpl::CallEmpty(std::string_view method)
{
    GuardedVoid([&] { Call(veyraActivity, method, {std::string_view()}, JavaReturn::Void); });
}

// Takes a function instead of finished text, so that errors while building the JSON are caught by
// the same guard as the Java call.
template <class MakeArg> void QuorAndroidImpl::CallText(std::string_view method, MakeArg&& makeArg)
{
    GuardedVoid(
        [&]
        {
            // Kept in a named string because the argument is only a view of it and must stay valid
            // during the call.
            const std::string arg = makeArg();
            Call(veyraActivity, method, {std::string_view(arg)}, JavaReturn::Void);
        });
}

QuorSDKType QuorAndroidImpl::GetSDKType()
{
    // A failed call yields 0, which the switch maps to SDK_TYPE_UNKNOWN, as it does any number
    // other than 1 and 2. A result of another type makes std::get throw and ends the same way.
    const std::int32_t type =
        Guarded(std::int32_t{0}, [&]
                { return std::get<std::int32_t>(Call(veyraActivity, "getSDKType", {}, JavaReturn::Int)); });
    switch (type)
    {
    case 1:
        return QuorSDKType::SDK_TYPE_CHINA;
    case 2:
        return QuorSDKType::SDK_TYPE_OVERSEAS;
    default:
        return QuorSDKType::SDK_TYPE_UNKNOWN;
    }
}

// Hands over only the name of the listener's game object; the pointer itself isn't stored.
void QuorAndroidImpl::SetListener(const QuorSDKListener* listener)
{
    if (listener == nullptr)
    {
        EngineLog::Error("set QuorSDKListener error, listener is null");
        return;
    }
    const std::string& name = listener->Object().Name();
    EngineLog::Info(name);
    // Checked ahead of the call so that this case reaches the engine log as an error, not just the
    // console.
    if (!veyraActivity || Bridge() == nullptr)
    {
        EngineLog::Error("setListener error, current activity is null");
        return;
    }
    GuardedVoid([&]
                { Call(veyraActivity, "setGameObjectName", {std::string_view(name)}, JavaReturn::Void); });
}

void QuorAndroidImpl::Init(const QuorInitInfo& info)
{
    CallText("init", [&] { return Indented(Json(info)); });
}

void QuorAndroidImpl::Login()
{
    CallEmpty("login");
}

void QuorAndroidImpl::ChangeAccount()
{
    CallEmpty("changeAccount");
}

void QuorAndroidImpl::Logout()
{
    CallEmpty("logout");
}

void QuorAndroidImpl::Pay(const QuorPayInfo* info)
{
    // The JSON is built from the dereferenced pointer, so null is logged and dropped before any
    // Java call. The share and role methods below follow the same pattern.
    if (info == nullptr)
    {
        EngineLog::Error("调用支付失败，订单信息为空");
        return;
    }
    CallText("pay", [&] { return Indented(Json(*info)); });
}

void QuorAndroidImpl::Share(const QuorShareInfo* info)
{
    if (info == nullptr)
    {
        EngineLog::Error("调用分享失败，分享信息为空");
        return;
    }
    CallText("share", [&] { return Indented(Json(*info)); });
}

void QuorAndroidImpl::CreateRole(const QuorRoleInfo* info)
{
    if (info == nullptr)
    {
        EngineLog::Error("调用创建角色失败，角色信息为空");
        return;
    }
    CallText("createRole", [&] { return Indented(Json(*info)); });
}

void QuorAndroidImpl::UpgradeRole(const QuorRoleInfo* info)
{
    if (info == nullptr)
    {
        EngineLog::Error("调用升级角色失败，角色信息为空");
        return;
    }
    CallText("upgradeRole", [&] { return Indented(Json(*info)); });
}

void QuorAndroidImpl::SubmitRole(const QuorRoleInfo* info)
{
    if (info == nullptr)
    {
        EngineLog::Error("调用角色进服失败，角色信息为空");
        return;
    }
    CallText("submitRole", [&] { return Indented(Json(*info)); });
}

void QuorAndroidImpl::OpenWebUrl(const QuorWebUrlInfo* info)
{
    // The url is optional, so it is tested for presence before its content is read. The other
    // fields are passed on unchecked.
    if (info == nullptr || !info->url || info->url->empty())
    {
        EngineLog::Error("调用打开链接失败，链接为空");
        return;
    }
    CallText("openWebUrl", [&] { return Indented(Json(*info)); });
}

// All three variants call the same Java method and differ only in how the JSON is made.
void QuorAndroidImpl::PerformFeature(const QuorPerformFeatureInfo& info)
{
    CallText("performFeature", [&] { return Indented(Json(info)); });
}

void QuorAndroidImpl::PerformFeatureGeneric(const QuorPerformFeatureInfoGeneric<Json>& info)
{
    CallText(
        "performFeature",
        [&]
        {
            std::string json = Indented(Json(info));
            // The type is optional too and is tested before use. Only these two types are logged,
            // and the log shows exactly the text that is sent.
            if (info.type && (*info.type == QuorPerformFeatureTypeCustom::TYPE_POLICY ||
                              *info.type == QuorPerformFeatureTypeCustom::TYPE_SHOW_GOOD_REVIEW))
            {
                EngineLog::InfoFormat("[PerformFeature][REQ][Android] type={0}\n{1}", {*info.type, json});
            }
            return json;
        });
}

void QuorAndroidImpl::PerformFeature(const StringMap& map)
{
    // The map's entries become the JSON, with no required field checked here.
    CallText("performFeature", [&] { return Indented(ObjectOf(map)); });
}

// An empty result can mean a failed call, a null or empty Java string, or an error while parsing.
// Only the thrown errors leave a console line.
std::optional<QuorAppConfigBean> QuorAndroidImpl::GetAppConfig()
{
    return Guarded(std::optional<QuorAppConfigBean>(),
                   [&]() -> std::optional<QuorAppConfigBean>
                   {
                       auto text = std::get<std::optional<std::string>>(
                           Call(veyraActivity, "getAppConfig", {}, JavaReturn::String));
                       if (!text || text->empty())
                       {
                           return std::nullopt;
                       }
                       return ParseBean<QuorAppConfigBean>(*text);
                   });
}

// Returns the string that Java answers with; a null answer and a failed call both give an empty
// string, so callers should test for that.
std::string QuorAndroidImpl::WriteBytesToFile(std::string_view fileName, std::span<const std::uint8_t> bytes)
{
    return Guarded(std::string(),
                   [&]
                   {
                       auto path = std::get<std::optional<std::string>>(
                           Call(veyraActivity, "writeBytesToFile", {fileName, bytes}, JavaReturn::String));
                       return path.value_or(std::string());
                   });
}

void QuorAndroidImpl::ScreenshotNotify(std::span<const std::uint8_t> bytes)
{
    // The bytes go over as they are, without JSON or a file name.
    GuardedVoid([&] { Call(veyraActivity, "screenshotNotify", {bytes}, JavaReturn::Void); });
}

void QuorAndroidImpl::ShowExitDialog()
{
    CallEmpty("showExitDialog");
}
void QuorAndroidImpl::ShowUserAgreementDialog()
{
    CallEmpty("showUserAgreementDialog");
}
void QuorAndroidImpl::GetAgeAppropriateIcon()
{
    // Sent without any argument, unlike the dialog calls around it. Nothing is returned to the
    // caller either.
    GuardedVoid([&] { Call(veyraActivity, "getAgeAppropriateIcon", {}, JavaReturn::Void); });
}
void QuorAndroidImpl::ShowAgeAppropriateDialog()
{
    CallEmpty("showAgeAppropriateDialog");
}
void QuorAndroidImpl::ShowAuthResultCheckDialog()
{
    CallEmpty("showAuthResultCheckDialog");
}
void QuorAndroidImpl::PerformFeatureBBS()
{
    CallEmpty("performFeatureBBS");
}
void QuorAndroidImpl::PerformFeatureVPlayer()
{
    CallEmpty("performFeatureVPlayer");
}
void QuorAndroidImpl::ManageAccount()
{
    CallEmpty("manageAccount");
}
void QuorAndroidImpl::OpenCustomerService()
{
    CallEmpty("openCustomerService");
}

void QuorAndroidImpl::ShowRewardedAd(const StringMap& map)
{
    CallText("showRewardedAd", [&] { return Indented(ObjectOf(map)); });
}

void QuorAndroidImpl::ReportCustomEvent(const QuorCustomEventInfo& info)
{
    CallText("reportCustomEvent", [&] { return Indented(Json(info)); });
}

void QuorAndroidImpl::ShowGameHallHome()
{
    CallEmpty("showGameHallHome");
}
void QuorAndroidImpl::ShowGameHallBanner()
{
    CallEmpty("showGameHallBanner");
}

void QuorAndroidImpl::ShowGameHallBoard(const QuorGameHallBoardInfo& info)
{
    CallText("showGameHallBoard", [&] { return Indented(Json(info)); });
}

// False can mean that Java answered false or that the call failed; only the latter writes to the
// console.
bool QuorAndroidImpl::SetSDKLanguage(const QuorLocaleInfo& info)
{
    return Guarded(false,
                   [&]
                   {
                       const std::string arg = Indented(Json(info));
                       return std::get<bool>(
                           Call(veyraActivity, "setSDKLanguage", {std::string_view(arg)}, JavaReturn::Bool));
                   });
}

void QuorAndroidImpl::StartAppReview(const QuorAppReviewInfo& info)
{
    CallText("startAppReview", [&] { return Indented(Json(info)); });
}

// This and the progress notifications that follow are independent. Nothing here records what has
// been sent, so order and repetition are up to the caller.
void QuorAndroidImpl::GameInitStart()
{
    CallEmpty("gameInitStart");
}
void QuorAndroidImpl::GameInitSuccess()
{
    CallEmpty("gameInitSuccess");
}
void QuorAndroidImpl::GameSplashScreenStart()
{
    CallEmpty("gameSplashScreenStart");
}
void QuorAndroidImpl::GameSplashScreenSuccess()
{
    CallEmpty("gameSplashScreenSuccess");
}
void QuorAndroidImpl::GameHotfixStart()
{
    CallEmpty("gameHotfixStart");
}
void QuorAndroidImpl::GameHotfixSuccess()
{
    CallEmpty("gameHotfixSuccess");
}
void QuorAndroidImpl::GameServerPageSuccess()
{
    CallEmpty("gameServerPageSuccess");
}
void QuorAndroidImpl::GameRolePageSuccess()
{
    CallEmpty("gameRolePageSuccess");
}

// Takes a reference, unlike the other role calls, so there is no null case to handle.
void QuorAndroidImpl::RoleLogout(const QuorRoleInfo& info)
{
    CallText("roleLogout", [&] { return Indented(Json(info)); });
}

void QuorAndroidImpl::CompleteTutorial(const QuorRoleInfo& info)
{
    CallText("completeTutorial", [&] { return Indented(Json(info)); });
}

// The check up front covers a missing activity or bridge. Past it no guard applies: an exception
// from the Java call, std::get or the parser reaches the caller, so an empty result means no
// activity, no bridge or no text.
std::optional<QuorUserInfo> QuorAndroidImpl::GetUserInfo()
{
    if (!veyraActivity || Bridge() == nullptr)
    {
        Console::WriteLine("current activity is null");
        return std::nullopt;
    }
    auto text =
        std::get<std::optional<std::string>>(Call(veyraActivity, "getUserInfo", {}, JavaReturn::String));
    if (!text || text->empty())
    {
        return std::nullopt;
    }
    return ParseBean<QuorUserInfo>(*text);
}

// The ids travel in one JSON text. The call is void, so product details don't come back through
// it.
void QuorAndroidImpl::QueryProductDetails(const std::vector<std::string>& productIds)
{
    CallText("queryProductDetails", [&] { return Indented(StringArray(productIds)); });
}

// Opening and closing are plain forwards; whether a stream is open isn't tracked here.
void QuorAndroidImpl::OpenVideoLive()
{
    CallEmpty("openVideoLive");
}
void QuorAndroidImpl::CloseVideoLive()
{
    CallEmpty("closeVideoLive");
}
void QuorAndroidImpl::OpenRadioLive()
{
    CallEmpty("openRadioLive");
}
void QuorAndroidImpl::CloseRadioLive()
{
    CallEmpty("closeRadioLive");
}

// Makes no Java call: the argument is ignored and an error is logged, as in StopRecord.
void QuorAndroidImpl::StartRecord(const QuorRecordInfo&)
{
    EngineLog::Error("****** Android 不支持此方法: StartRecord ******");
}

void QuorAndroidImpl::StopRecord(const QuorRecordInfo&)
{
    EngineLog::Error("****** Android 不支持此方法: StopRecord ******");
}

} // namespace quorsdk
