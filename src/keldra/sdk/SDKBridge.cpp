/*
 * Connects game code to the publisher SDK through one scene component that is created on first
 * use. Requests go out through static helpers, called directly or by name through
 * InvokeSDKFunction, and on to QuorSDK. Results come back as listener methods, which turn each
 * record or JSON text into an SdkPayload and pass it with an event code to the single registered
 * callback. Instance() must run before events can arrive, since it registers the component as
 * listener. The back-key, quit and screenshot hooks are process-wide state, set separately from
 * the component.
 */
#include "keldra/sdk/SDKBridge.h"

#include "keldra/platform/Host.h"
#include "keldra/platform/scene/Scene.h"
#include "keldra/sdk/QuorJson.h"
#include "keldra/sdk/QuorSDK.h"
#include "keldra/sdk/detail/Png.h"

#include <algorithm>

namespace SDK
{

using namespace quorsdk;

namespace
{

// Does not own the bridge, whose scene object does. Every reader must allow for null, because the
// object can be destroyed independently of this reference.
Keldra::Platform::WeakRef<SDKBridge> s_Instance;
// Polled by Update() once the SDK has initialized. While it is empty, the back key never opens the
// exit dialog.
std::function<bool()> s_BackKey;
// Run at the end of OnExitConfirm. It may be empty, in which case s_QuitRequested is the only sign
// that the player confirmed.
std::function<void()> s_Quit;
// Returns no value when the screen cannot be read. OnScreenshot treats an empty hook the same way.
std::function<std::optional<ScreenImage>()> s_ScreenCapture;
// Once set it stays set until ResetForTests; cancelling a later exit dialog does not clear it.
bool s_QuitRequested = false;

// Writes through the replaceable LogInfoFormat sink and drops the line when none is set. The
// caller's arguments are evaluated either way, so keep them cheap. Lines that must appear without
// a sink go to EngineLog directly.
void Info(std::string_view format, std::initializer_list<LogValue> args = {})
{
    if (SDKBridge::LogInfoFormat)
    {
        SDKBridge::LogInfoFormat(format, LogValueArray(args));
    }
}

// Gives an empty view for a null record and for a null message alike, so log lines need no checks.
// The view points into the record and must be used before the record is moved from or destroyed.
std::string_view MsgOf(const QuorFailBean* bean)
{
    return bean != nullptr && bean->msg ? std::string_view(*bean->msg) : std::string_view();
}

// Copies the record, so the caller can go on reading it after the dispatch. A null pointer becomes
// a default payload. Chosen for pointers to const, which most of the events pass.
template <class T> SdkPayload PayloadOf(const T* bean)
{
    return bean != nullptr ? SdkPayload(*bean) : SdkPayload();
}

/// The payload takes the record over (the listener's record is not used after the callback).
template <class T> SdkPayload PayloadOf(T* bean)
{
    // Overload resolution picks this version for a non-const pointer, which is what the login and
    // account-change successes receive. The record is left in a moved-from state, so anything
    // needed from it has to be read earlier.
    return bean != nullptr ? SdkPayload(std::move(*bean)) : SdkPayload();
}

// Takes a reference and so cannot see a missing record. Callers test the pointer and supply the
// text "null" themselves.
std::string JsonOrNull(const Json& json)
{
    return Compact(json);
}

// Supplies the role that DataReport needs when its caller has none to give. It is built once, on
// the first call, and shared by reference afterwards. Every field is set, so none is sent as null,
// zero or the -1 that means "not given"; a new field in QuorRoleInfo has to be added here to keep
// that true.
const QuorRoleInfo& PlaceholderRole()
{
    static const QuorRoleInfo s_Role = []
    {
        QuorRoleInfo role;
        role.serverId = role.serverName = role.roleId = role.roleName = role.partyName = "1";
        role.userBalance = role.productId = role.roleBalance = role.levelValue = role.itemType = role.itemId =
            "1";
        role.roleLevel = 1;
        role.vipLevel = 1;
        role.serverTime = 1;
        // Replaces the default of -1, which would mark the sum as not given.
        role.gameRoleSum = 1;
        role.power = 1;
        role.roleCreateTime = 1;
        role.roleUpgradeTime = 1;
        return role;
    }();
    return s_Role;
}

} // namespace

// Empty until the application assigns it, and emptied again by ResetForTests. Until then Info()
// prints nothing.
SDKBridge::LogInfoFormatFn SDKBridge::LogInfoFormat;

// Returns the live bridge or builds one. Creation adds the component to a new scene object, stores
// the weak reference and then registers the bridge with QuorSDK, so the first call has to come
// before any event is expected.
SDKBridge& SDKBridge::Instance()
{
    // A bridge whose destruction has been requested counts as absent even though the reference
    // still resolves. Otherwise a caller could register its listener on an object that is about to
    // disappear.
    if (SDKBridge* bridge = s_Instance.Get(); bridge != nullptr && !bridge->IsDestroyRequested())
    {
        return *bridge;
    }
    auto& object = Keldra::Platform::Scene().CreateObject(std::string(k_ObjectName));
    auto& bridge = object.AddComponent<SDKBridge>();
    s_Instance = bridge.WeakAs<SDKBridge>();
    // Repeated for each new bridge, so events go to the replacement and not to the component it
    // succeeds.
    QuorSDK::SetListener(&bridge);
    return bridge;
}

// Returns the file's static state to its starting values, so one test cannot see the hooks, log
// sink or quit flag of another. QuorSDK's own state is not touched here.
void SDKBridge::ResetForTests()
{
    if (SDKBridge* bridge = s_Instance.Get())
    {
        // Dropped before the object is destroyed, so an event that still arrives at the old bridge
        // finds no callback.
        bridge->m_SDKCallback = nullptr;
        // Looks the host and scene up in a way that allows for their absence, so the reset also
        // works when a test has already torn them down.
        if (Keldra::Platform::Host* host = Keldra::Platform::Host::TryCurrent())
        {
            if (auto* scene = host->Find<Keldra::Platform::IScene>())
            {
                scene->Destroy(bridge->Object());
            }
        }
    }
    // Cleared here without relying on OnDestroy having run, so the next Instance() call builds a
    // fresh bridge.
    s_Instance.Reset();
    LogInfoFormat = nullptr;
    s_BackKey = nullptr;
    s_Quit = nullptr;
    s_ScreenCapture = nullptr;
    s_QuitRequested = false;
}

// Keeps one callback: a second registration replaces the first. An empty function is stored as
// null, so dispatching never calls an empty std::function.
void SDKBridge::RegistListener(SdkCallback callback)
{
    m_SDKCallback = callback ? std::make_shared<const SdkCallback>(std::move(callback)) : nullptr;
}

void SDKBridge::UnRegistListener()
{
    m_SDKCallback = nullptr;
}

// The common end of every event path. With no callback registered the event is dropped, not
// queued, so a listener that registers late misses earlier events.
void SDKBridge::DispatchSDKCallback(ESDKCallbackType code, const SdkPayload& payload)
{
    // The local shared pointer keeps the callback alive for the whole call. If the callback
    // unregisters or replaces itself, m_SDKCallback changes but the function being executed is not
    // destroyed under it.
    if (const std::shared_ptr<const SdkCallback> callback = m_SDKCallback)
    {
        (*callback)(code, payload);
    }
}

// Logs a pass-through event and dispatches it once. A given `param` becomes the payload and `json`
// is then used for the log only; without it the payload is made from `json`.
void SDKBridge::LogAndDispatch(ESDKCallbackType code, std::string_view callbackName,
                               const std::optional<SdkPayload>& param, const NullableString& json)
{
    // Null and empty text give the same short log line, but the payload below still tells them
    // apart.
    if (!json || json->empty())
    {
        Info("[SDKBridge]({0})", {callbackName});
    }
    else
    {
        Info("[SDKBridge]({0}) json-> {1}", {callbackName, *json});
    }
    if (param)
    {
        DispatchSDKCallback(code, *param);
    }
    else
    {
        // Null text becomes a default payload, while "" becomes a string payload of length zero. A
        // listener that reads the string has to check that there is one.
        DispatchSDKCallback(code, json ? SdkPayload(*json) : SdkPayload());
    }
}

// The counterpart of LogAndDispatch for payment events. The listener receives the same payload it
// would get there, but the JSON stays out of the log, so new payment events belong here.
void SDKBridge::LogPaymentAndDispatch(ESDKCallbackType code, std::string_view callbackName,
                                      const NullableString& json)
{
    Info("[SDKBridge]({0})", {callbackName}); // payment data: the line names the callback only
    DispatchSDKCallback(code, json ? SdkPayload(*json) : SdkPayload());
}

// --- InvokeSDKFunction ---------------------------------------------------------------------------

namespace
{

using Helper = std::optional<SdkInvokeValue> (*)(const SdkInvokeParam&);

// Adapts a function without parameters to the table's signature. In all these adapters no value
// means that the argument had the wrong type and nothing was called, while an empty SdkInvokeValue
// means that the call was made and has no result.
template <void (*F)()> std::optional<SdkInvokeValue> NoArg(const SdkInvokeParam& p)
{
    if (!std::holds_alternative<std::monostate>(p))
    {
        return std::nullopt;
    }
    F();
    return SdkInvokeValue();
}

// The variant must hold exactly T. Nothing is converted, so JSON text passed where a record is
// expected is refused.
template <class T, void (*F)(const T&)> std::optional<SdkInvokeValue> ByRef(const SdkInvokeParam& p)
{
    const T* arg = std::get_if<T>(&p);
    if (arg == nullptr)
    {
        return std::nullopt;
    }
    F(*arg);
    return SdkInvokeValue();
}

// As ByRef, for helpers that take a pointer. The pointer refers into the caller's argument, so it
// is never null here and is valid only during the call.
template <class T, void (*F)(const T*)> std::optional<SdkInvokeValue> ByPtr(const SdkInvokeParam& p)
{
    const T* arg = std::get_if<T>(&p);
    if (arg == nullptr)
    {
        return std::nullopt;
    }
    F(arg);
    return SdkInvokeValue();
}

// Accepts only an owned std::string. The view given to F refers to that string, so F must copy
// what it keeps.
template <void (*F)(std::string_view)> std::optional<SdkInvokeValue> ByText(const SdkInvokeParam& p)
{
    const auto* arg = std::get_if<std::string>(&p);
    if (arg == nullptr)
    {
        return std::nullopt;
    }
    F(*arg);
    return SdkInvokeValue();
}

// Written by hand because Pay accepts two argument types, JSON text or a finished record. Each
// goes to its own overload, and any other type is refused.
std::optional<SdkInvokeValue> InvokePay(const SdkInvokeParam& p)
{
    if (const auto* text = std::get_if<std::string>(&p))
    {
        SDKBridge::Pay(std::string_view(*text));
        return SdkInvokeValue();
    }
    if (const auto* info = std::get_if<QuorPayInfo>(&p))
    {
        SDKBridge::Pay(info);
        return SdkInvokeValue();
    }
    return std::nullopt;
}

// The one table entry that returns a value to the caller. NoArg cannot serve it, since that
// adapter takes functions returning void.
std::optional<SdkInvokeValue> InvokeGetAppConfig(const SdkInvokeParam& p)
{
    if (!std::holds_alternative<std::monostate>(p))
    {
        return std::nullopt;
    }
    return SdkInvokeValue(SDKBridge::GetAppConfig());
}

// Gives ByText a function of the exact type that its template parameter requires, as does
// OpenUrlText below.
void ShareText(std::string_view param)
{
    SDKBridge::Share(param);
}
void OpenUrlText(std::string_view url)
{
    SDKBridge::OpenWebUrl(url);
}

// One row of the dispatch table: the public method name and the adapter that checks the argument
// and calls the method.
struct HelperEntry
{
    std::string_view name;
    Helper helper;
};

// Exactly the request helpers; sorted by name.
const HelperEntry k_Helpers[] = {
    {"ChangeAccount", &NoArg<&SDKBridge::ChangeAccount>},
    {"CreateRole", &ByPtr<QuorRoleInfo, &SDKBridge::CreateRole>},
    {"DataReport", &ByRef<StringMap, &SDKBridge::DataReport>},
    {"GetAgeAppropriateIcon", &NoArg<&SDKBridge::GetAgeAppropriateIcon>},
    {"GetAppConfig", &InvokeGetAppConfig},
    {"Init", &ByRef<QuorInitInfo, &SDKBridge::Init>},
    {"Login", &NoArg<&SDKBridge::Login>},
    {"OpenWebUrl", &ByText<&OpenUrlText>},
    {"OpenWebUrlByInfo", &ByRef<QuorWebUrlInfo, &SDKBridge::OpenWebUrlByInfo>},
    {"OverGuideScene", &ByRef<QuorGuideSceneInfo, &SDKBridge::OverGuideScene>},
    {"Pay", &InvokePay},
    {"Share", &ByText<&ShareText>},
    {"ShowAgeAppropriateDialog", &NoArg<&SDKBridge::ShowAgeAppropriateDialog>},
    {"ShowAuthResultCheckDialog", &NoArg<&SDKBridge::ShowAuthResultCheckDialog>},
    {"ShowExitDialog", &NoArg<&SDKBridge::ShowExitDialog>},
    {"ShowGoodReview", &NoArg<&SDKBridge::ShowGoodReview>},
    {"ShowUserAgreementDialog", &NoArg<&SDKBridge::ShowUserAgreementDialog>},
    {"StartGuideScene", &ByRef<QuorGuideSceneInfo, &SDKBridge::StartGuideScene>},
    {"SubmitRole", &ByPtr<QuorRoleInfo, &SDKBridge::SubmitRole>},
    {"UpgradeRole", &ByPtr<QuorRoleInfo, &SDKBridge::UpgradeRole>},
};

} // namespace

// Calls a request helper by its case-sensitive name. An unknown name and a wrong argument type
// both return no value; the second also logs an error, so the log tells them apart. A helper that
// ran returns a value, even if an empty one.
std::optional<SdkInvokeValue> SDKBridge::InvokeSDKFunction(std::string_view methodName,
                                                           const SdkInvokeParam& param)
{
    // The binary search depends on the table being in byte order, where a prefix comes first:
    // "OpenWebUrl" stands before "OpenWebUrlByInfo". An entry added out of order may never be
    // found.
    const auto* it = std::lower_bound(std::begin(k_Helpers), std::end(k_Helpers), methodName,
                                      [](const HelperEntry& e, std::string_view n) { return e.name < n; });
    // lower_bound gives the first name not less than the one asked for, so equality has to be
    // checked: "Logout" would land on "OpenWebUrl". A name past "UpgradeRole" gives the end, which
    // must be ruled out before the entry is read.
    const bool found = it != std::end(k_Helpers) && it->name == methodName;
    Info("[SDKBridge](InvokeSDKFunction) methodName-> {0} methodInfo-> {1}", {methodName, found});
    if (!found)
    {
        return std::nullopt;
    }
    auto result = it->helper(param);
    if (!result)
    {
        EngineLog::Error(
            FormatComposite("[SDKBridge](InvokeSDKFunction) {0} does not take this argument", {methodName}));
    }
    return result;
}

// --- request helpers ------------------------------------------------------------------------------

void SDKBridge::Init(const QuorInitInfo& initInfo)
{
    // Names two identifiers and not the whole record, because the record also holds the app key
    // and the media secret.
    Info("[SDKBridge](Init) gid-> {0} pid-> {1}", {initInfo.gid, initInfo.pid});
    QuorSDK::Init(initInfo);
}

void SDKBridge::Login()
{
    Info("[SDKBridge](Login)");
    QuorSDK::Login();
}

void SDKBridge::ChangeAccount()
{
    QuorSDK::ChangeAccount();
}

// Parses JSON text and continues as the record overload does. The caller gets no sign of a parse
// failure.
void SDKBridge::Pay(std::string_view param)
{
    std::optional<QuorPayInfo> info;
    try
    {
        info = ParseBean<QuorPayInfo>(param);
    }
    catch (const std::exception&)
    {
    }
    // Null when the text did not parse. The record is a local, so the pointer is valid only for
    // the duration of this call.
    QuorSDK::Pay(info ? &*info : nullptr);
}

void SDKBridge::Pay(const QuorPayInfo* info)
{
    QuorSDK::Pay(info);
}

// Follows the same pattern as Pay for text: a parse failure is swallowed and the request goes on
// with a null record.
void SDKBridge::Share(std::string_view param)
{
    std::optional<QuorShareInfo> info;
    try
    {
        info = ParseBean<QuorShareInfo>(param);
    }
    catch (const std::exception&)
    {
    }
    QuorSDK::Share(info ? &*info : nullptr);
}

// Forwards the pointer as it is, null included, as the two role requests below do. Through
// InvokeSDKFunction it is never null, because ByPtr has checked the type first.
void SDKBridge::CreateRole(const QuorRoleInfo* info)
{
    QuorSDK::CreateRole(info);
}
void SDKBridge::UpgradeRole(const QuorRoleInfo* info)
{
    QuorSDK::UpgradeRole(info);
}
void SDKBridge::SubmitRole(const QuorRoleInfo* info)
{
    QuorSDK::SubmitRole(info);
}
void SDKBridge::ShowExitDialog()
{
    QuorSDK::ShowExitDialog();
}
void SDKBridge::ShowUserAgreementDialog()
{
    QuorSDK::ShowUserAgreementDialog();
}
void SDKBridge::GetAgeAppropriateIcon()
{
    QuorSDK::GetAgeAppropriateIcon();
}
void SDKBridge::ShowAgeAppropriateDialog()
{
    QuorSDK::ShowAgeAppropriateDialog();
}
void SDKBridge::ShowAuthResultCheckDialog()
{
    QuorSDK::ShowAuthResultCheckDialog();
}

// Always returns a record by value, so callers need no null check. They cannot tell a missing
// configuration from one with blank fields.
QuorAppConfigBean SDKBridge::GetAppConfig()
{
    if (auto bean = QuorSDK::GetAppConfig())
    {
        return *bean;
    }
    // Empty strings and not nulls, so a caller that reads the fields without testing them still
    // finds text.
    return QuorAppConfigBean{"", "", ""};
}

// Shortcut for opening a page with the toolbar shown. OpenWebUrlByInfo leaves that choice to the
// caller.
void SDKBridge::OpenWebUrl(std::string_view url)
{
    EngineLog::Info(std::string("[SDKBridge](OpenWebUrl) url-> ").append(url));
    // The record needs its own copy of the text, since the parameter is only a view.
    const QuorWebUrlInfo info{std::string(url), true};
    QuorSDK::OpenWebUrl(&info);
}

void SDKBridge::OpenWebUrlByInfo(const QuorWebUrlInfo& info)
{
    // A null URL is logged as empty text, but the record is passed on with the null intact.
    EngineLog::Info(
        std::string("[SDKBridge](OpenWebUrlByInfo) url-> ").append(info.url.value_or(std::string())));
    QuorSDK::OpenWebUrl(&info);
}

void SDKBridge::DataReport(const StringMap& extendParams)
{
    // The first two arguments are fixed, so a caller controls only the extra parameters. The
    // filler role takes the place of real role data, and its values of 1 say nothing about the
    // player.
    QuorSDK::DataReport("VNTR", "custom", extendParams, PlaceholderRole());
}

void SDKBridge::StartGuideScene(const QuorGuideSceneInfo& info)
{
    QuorSDK::StartGuideScene(info);
}

void SDKBridge::OverGuideScene(const QuorGuideSceneInfo& info)
{
    QuorSDK::OverGuideScene(info);
}

// Asks for the review prompt as a generic feature request. Replies arrive in
// OnPerformFeatureSuccess or OnPerformFeatureFail, which recognise them by the same type string
// and raise the good-review events.
void SDKBridge::ShowGoodReview()
{
    EngineLog::InfoFormat("[好评][REQ][SDKBridge] ShowGoodReview() 调用 QuorSDK.ShowGoodReview", {});
    Info("[SDKBridge](ShowGoodReview)");
    QuorPerformFeatureInfoGeneric<Json> info;
    info.type = std::string(QuorPerformFeatureTypeCustom::TYPE_SHOW_GOOD_REVIEW);
    // Assigning nullptr to a Json stores a JSON null: the request has a data member, but no
    // content in it.
    info.data = nullptr;
    QuorSDK::PerformFeatureGeneric(info);
}

// --- hooks ---------------------------------------------------------------------------------------

void SDKBridge::SetBackKeyProvider(std::function<bool()> provider)
{
    // The hooks are static, so they can be set before a bridge exists and outlive one that is
    // destroyed. Passing an empty function removes the hook.
    s_BackKey = std::move(provider);
}

void SDKBridge::SetQuitHandler(std::function<void()> quit)
{
    s_Quit = std::move(quit);
}

void SDKBridge::SetScreenCapture(std::function<std::optional<ScreenImage>()> capture)
{
    s_ScreenCapture = std::move(capture);
}

// Lets a main loop poll for the confirmed exit when no quit handler is installed.
bool SDKBridge::QuitRequested() noexcept
{
    return s_QuitRequested;
}

// Only opens the dialog. Quitting itself waits for OnExitConfirm.
void SDKBridge::Update()
{
    // The order matters: the provider is not called before initialization has succeeded, and an
    // empty provider is never invoked.
    if (m_IsInited && s_BackKey && s_BackKey())
    {
        QuorSDK::ShowExitDialog();
    }
}

void SDKBridge::OnDestroy()
{
    // Instance() may already have replaced a bridge that was on its way out. Without this
    // comparison the old one would clear the reference to its successor, and the next Instance()
    // call would build a third.
    if (s_Instance.Get() == this)
    {
        s_Instance.Reset();
    }
}

// --- typed events --------------------------------------------------------------------------------

void SDKBridge::OnInitSuccess()
{
    // Set before the dispatch, so it already holds while the listener handles the event. It is
    // what enables the back key in Update().
    m_IsInited = true;
    Info("[SDKBridge](OnInitSuccess)");
    DispatchSDKCallback(ESDKCallbackType::OnInitSuccess, SdkPayload());
}

// Leaves m_IsInited as it was, so after a failed first attempt the back key stays inactive.
void SDKBridge::OnInitFail(const QuorFailBean* bean)
{
    Info("[SDKBridge](OnInitFail) {0}", {MsgOf(bean)});
    DispatchSDKCallback(ESDKCallbackType::OnInitFailed, PayloadOf(bean));
}

void SDKBridge::OnLoginSuccess(QuorLoginBean* bean)
{
    Info("[SDKBridge](OnLoginSuccess)"); // never the record: it holds the token
    // Moves the record into the payload, so nothing after this line may read `bean`.
    DispatchSDKCallback(ESDKCallbackType::OnLoginSuccess, PayloadOf(bean));
}

void SDKBridge::OnLoginFail(const QuorFailBean* bean)
{
    Info("[SDKBridge](OnLoginFail) {0}", {MsgOf(bean)});
    DispatchSDKCallback(ESDKCallbackType::OnLoginFailed, PayloadOf(bean));
}

void SDKBridge::OnLoginCancel()
{
    DispatchSDKCallback(ESDKCallbackType::OnLoginCancel, SdkPayload());
}

void SDKBridge::OnAgeAppropriateIconSuccess(const QuorAgeAppropriateIconBean* bean)
{
    DispatchSDKCallback(ESDKCallbackType::OnAgeAppropriateIconSuccess, PayloadOf(bean));
}

void SDKBridge::OnAgeAppropriateIconFail(const QuorFailBean* bean)
{
    DispatchSDKCallback(ESDKCallbackType::OnAgeAppropriateIconFailed, PayloadOf(bean));
}

// Does not touch m_IsInited: logging out ends the account session, not the SDK's initialization,
// and the back key keeps working.
void SDKBridge::OnLogoutSuccess()
{
    DispatchSDKCallback(ESDKCallbackType::OnLogoutSuccess, SdkPayload());
}

void SDKBridge::OnLogoutFail(const QuorFailBean* bean)
{
    DispatchSDKCallback(ESDKCallbackType::OnLogoutFailed, PayloadOf(bean));
}

void SDKBridge::OnChangeAccountSuccess(QuorLoginBean* bean)
{
    // The parameter is not const, so the record is moved here too, as in OnLoginSuccess.
    DispatchSDKCallback(ESDKCallbackType::OnChangeAccountSuccess, PayloadOf(bean));
}

void SDKBridge::OnChangeAccountFail(const QuorFailBean* bean)
{
    DispatchSDKCallback(ESDKCallbackType::OnChangeAccountFail, PayloadOf(bean));
}

void SDKBridge::OnPaySuccess(const QuorPayBean* bean)
{
    // No log line accompanies this event or OnPayFail, so the listener is the only place where
    // their content appears in this class.
    DispatchSDKCallback(ESDKCallbackType::OnPaySuccess, PayloadOf(bean));
}

void SDKBridge::OnPayFail(const QuorFailBean* bean)
{
    DispatchSDKCallback(ESDKCallbackType::OnPayFail, PayloadOf(bean));
}

void SDKBridge::OnShareSuccess()
{
    Info("[SDKBridge](OnShareSuccess)");
    DispatchSDKCallback(ESDKCallbackType::OnShareSuccess, SdkPayload());
}

void SDKBridge::OnShareFail(const QuorFailBean* bean)
{
    Info("[SDKBridge](OnShareFail) msg-> {0}", {MsgOf(bean)});
    DispatchSDKCallback(ESDKCallbackType::OnShareFail, PayloadOf(bean));
}

void SDKBridge::OnShareCancel()
{
    Info("[SDKBridge](OnShareCancel)");
    DispatchSDKCallback(ESDKCallbackType::OnShareCancel, SdkPayload());
}

// Raises the general event for every reply and then looks at the type for further work. A
// showGoodReview reply with valid data therefore reaches the listener twice, first as
// OnPerformFeatureSuccess and then as OnGoodReviewUserEvent. The type tests compare with different
// constants, so at most one branch applies.
void SDKBridge::OnPerformFeatureSuccess(const QuorPerformFeatureSuccessBean* bean)
{
    EngineLog::InfoFormat("[SDK] OnPerformFeatureSuccess：{0}",
                          {bean != nullptr ? JsonOrNull(Json(*bean)) : "null"});
    // The record is const and so copied, which is why the branches below can still read it.
    DispatchSDKCallback(ESDKCallbackType::OnPerformFeatureSuccess, PayloadOf(bean));
    // The listener has already had the general event with a default payload; without a record
    // there is no type to branch on.
    if (bean == nullptr)
    {
        return;
    }
    // These views refer to strings inside the record and remain valid for this call only. A null
    // string turns into an empty view, so the branches that must tell null from empty look at the
    // record again.
    const std::string_view type = bean->type ? std::string_view(*bean->type) : std::string_view();
    const bool hasType = bean->type.has_value();
    const std::string_view data = bean->data ? std::string_view(*bean->data) : std::string_view();
    // Policy replies are parsed for the log alone. The listener gets no second event and has to
    // read the data from the general one.
    if (hasType && type == QuorPerformFeatureTypeCustom::TYPE_POLICY && !data.empty())
    {
        EngineLog::InfoFormat("[双清单][CB][Success] policy dataLen={0} data={1}",
                              {CodePointLength(data), data});
        // Text of nothing but white space is not valid JSON, so parsing it would only produce a
        // warning.
        if (!IsBlank(data))
        {
            try
            {
                const auto policy = ParseBean<QuorPolicyBean>(data);
                EngineLog::InfoFormat("[双清单][CB][Success] QuorPolicyBean record_no={0}",
                                      {policy.record_no ? *policy.record_no : std::string("(null)")});
            }
            catch (const std::exception& e)
            {
                // A warning and not an error: sub-actions other than get_record_number may return
                // data that is not a QuorPolicyBean.
                EngineLog::Warning(FormatComposite("[双清单][CB][Success] data 非 QuorPolicyBean "
                                                   "或解析失败（子动作非 get_record_number 时可忽略）: {0}",
                                                   {e.what()}));
            }
        }
    }
    if (hasType && type == QuorPerformFeatureTypeCustom::TYPE_SHOW_GOOD_REVIEW)
    {
        if (bean->data && !IsBlank(data))
        {
            EngineLog::InfoFormat("[好评][CB][Success] showGoodReview data(raw)={0}", {data});
            try
            {
                // The specific event needs a parsed record. If parsing throws, the listener keeps
                // only the general event sent above.
                const auto review = ParseBean<QuorGoodReviewBean>(data);
                EngineLog::InfoFormat("[好评][CB][Success] QuorGoodReviewBean eventType={0}",
                                      {review.eventType});
                DispatchSDKCallback(ESDKCallbackType::OnGoodReviewUserEvent, SdkPayload(review));
            }
            catch (const std::exception& e)
            {
                Info("[SDKBridge](OnPerformFeatureSuccess) showGoodReview parse error：{0}", {e.what()});
            }
        }
        else
        {
            // Prints the word null for missing data and the raw text otherwise, so the brackets in
            // the log show whether it was absent, empty or blank.
            EngineLog::InfoFormat("[好评][CB][Success] showGoodReview 回调 type 匹配但 data "
                                  "为空或空白，跳过反序列化。data=[{0}]",
                                  {bean->data ? data : std::string_view("null")});
        }
    }
    if (hasType && type == QuorPerformFeatureTypeCustom::TYPE_UPLOAD_IMG)
    {
        Info("[SDKBridge](OnPerformFeatureSuccess) upload_img dataLen={0}", {CodePointLength(data)});
        // Sent even when the reply has no data; the payload is then an empty string. A failed
        // upload uses the same event code with a failure record, so listeners tell the outcomes
        // apart by the payload's type.
        DispatchSDKCallback(ESDKCallbackType::UploadImageToWechatMoment, SdkPayload(std::string(data)));
    }
}

// Mirrors the success path: the general event first, then one more for a good-review or upload
// failure. A policy failure is only logged.
void SDKBridge::OnPerformFeatureFail(const QuorPerformFeatureFailBean* bean)
{
    EngineLog::InfoFormat("[SDK][PerformFeature][CB][Fail] bean={0}",
                          {bean != nullptr ? JsonOrNull(Json(*bean)) : "null"});
    DispatchSDKCallback(ESDKCallbackType::OnPerformFeatureFail, PayloadOf(bean));
    // Without a type the failure cannot be assigned to a feature, so it ends with the general
    // event.
    if (bean == nullptr || !bean->type)
    {
        return;
    }
    const std::string& type = *bean->type;
    // Null code and message become empty text for the log lines only. The payloads below carry the
    // original record with its nulls.
    const std::string code = bean->code.value_or(std::string());
    const std::string msg = bean->msg.value_or(std::string());
    if (type == QuorPerformFeatureTypeCustom::TYPE_POLICY)
    {
        EngineLog::InfoFormat("[双清单][CB][Fail] code={0} msg={1}", {code, msg});
    }
    if (type == QuorPerformFeatureTypeCustom::TYPE_SHOW_GOOD_REVIEW)
    {
        EngineLog::InfoFormat("[好评][CB][Fail] code={0} msg={1}", {code, msg});
        DispatchSDKCallback(ESDKCallbackType::OnGoodReviewFail, SdkPayload(*bean));
    }
    if (type == QuorPerformFeatureTypeCustom::TYPE_UPLOAD_IMG)
    {
        Info("[SDKBridge](OnPerformFeatureFail) upload_img code={0} msg={1}", {code, msg});
        // Shares its event code with the success path, but carries the failure record in place of
        // a string.
        DispatchSDKCallback(ESDKCallbackType::UploadImageToWechatMoment, SdkPayload(*bean));
    }
}

// Ends the game's session in a fixed order: tell the listener, set the flag, run the quit handler.
void SDKBridge::OnExitConfirm()
{
    Info("[SDKBridge](OnExitConfirm)");
    // Comes first so that the listener can still act while everything is running; the handler may
    // not leave time for it later.
    DispatchSDKCallback(ESDKCallbackType::OnExitConfirm, SdkPayload());
    // Set before the handler runs, so code called from there already sees QuitRequested() return
    // true.
    s_QuitRequested = true;
    if (s_Quit)
    {
        s_Quit();
    }
}

void SDKBridge::OnExitCancel()
{
    Info("[SDKBridge](OnExitCancel)");
    DispatchSDKCallback(ESDKCallbackType::OnExitCancel, SdkPayload());
}

void SDKBridge::OnAuthResultCheckSuccess()
{
    Info("[SDKBridge](OnAuthResultCheckSuccess)");
    DispatchSDKCallback(ESDKCallbackType::OnAuthResultCheckSuccess, SdkPayload());
}

void SDKBridge::OnAuthResultCheckFail(const QuorFailBean* bean)
{
    Info("[SDKBridge](OnAuthResultCheckFail) msg-> {0}", {MsgOf(bean)});
    DispatchSDKCallback(ESDKCallbackType::OnAuthResultCheckFail, PayloadOf(bean));
}

void SDKBridge::OnShowRewardedVideoAd(const NullableString& json)
{
    Info("[SDKBridge](OnShowRewardedVideoAd) json-> {0}", {json});
    // Always a string payload: null turns into "". LogAndDispatch differs, as it sends a default
    // payload for null.
    DispatchSDKCallback(ESDKCallbackType::OnShowRewardedVideoAd, SdkPayload(json.value_or(std::string())));
}

void SDKBridge::OnRewardedAdSuccess(const NullableString& json)
{
    Info("[SDKBridge](OnRewardedAdSuccess) {0}", {json});
    DispatchSDKCallback(ESDKCallbackType::OnRewardedAdSuccess, SdkPayload(json.value_or(std::string())));
}

void SDKBridge::OnRewardedAdFail(const QuorFailBean* bean)
{
    Info("[SDKBridge](OnRewardedAdFail) msg-> {0}", {MsgOf(bean)});
    DispatchSDKCallback(ESDKCallbackType::OnRewardedAdFail, PayloadOf(bean));
}

void SDKBridge::OnRewardedAdCancel()
{
    Info("[SDKBridge](OnRewardedAdCancel)");
    DispatchSDKCallback(ESDKCallbackType::OnRewardedAdCancel, SdkPayload());
}

void SDKBridge::OnAppReviewSuccess()
{
    Info("[SDKBridge](OnAppReviewSuccess)");
    DispatchSDKCallback(ESDKCallbackType::OnAppReviewSuccess, SdkPayload());
}

void SDKBridge::OnAppReviewFail(const QuorFailBean* bean)
{
    Info("[SDKBridge](OnAppReviewFail) msg-> {0}", {MsgOf(bean)});
    DispatchSDKCallback(ESDKCallbackType::OnAppReviewFail, PayloadOf(bean));
}

// A null map and an empty one both log a count of 0, but the payload differs: default for null, an
// empty map otherwise.
void SDKBridge::OnQueryProductDetailsSuccess(const QuorProductDetailMap* products)
{
    Info("[SDKBridge](OnQueryProductDetailsSuccess) count-> {0}",
         {products != nullptr ? products->size() : 0U});
    DispatchSDKCallback(ESDKCallbackType::OnQueryProductDetailsSuccess, PayloadOf(products));
}

void SDKBridge::OnQueryProductDetailsFail(const QuorFailBean* bean)
{
    Info("[SDKBridge](OnQueryProductDetailsFail) msg-> {0}", {MsgOf(bean)});
    DispatchSDKCallback(ESDKCallbackType::OnQueryProductDetailsFail, PayloadOf(bean));
}

void SDKBridge::OnLiveVideoOpenSuccess()
{
    Info("[SDKBridge](OnLiveVideoOpenSuccess)");
    DispatchSDKCallback(ESDKCallbackType::OnLiveVideoOpenSuccess, SdkPayload());
}

void SDKBridge::OnLiveVideoOpenFail(const QuorFailBean* bean)
{
    Info("[SDKBridge](OnLiveVideoOpenFail) msg-> {0}", {MsgOf(bean)});
    DispatchSDKCallback(ESDKCallbackType::OnLiveVideoOpenFail, PayloadOf(bean));
}

void SDKBridge::OnLiveVideoCloseSuccess()
{
    Info("[SDKBridge](OnLiveVideoCloseSuccess)");
    DispatchSDKCallback(ESDKCallbackType::OnLiveVideoCloseSuccess, SdkPayload());
}

void SDKBridge::OnLiveVideoCloseFail(const QuorFailBean* bean)
{
    Info("[SDKBridge](OnLiveVideoCloseFail) msg-> {0}", {MsgOf(bean)});
    DispatchSDKCallback(ESDKCallbackType::OnLiveVideoCloseFail, PayloadOf(bean));
}

void SDKBridge::OnLiveVideoVoiceChange(const QuorLiveVideoBean* bean)
{
    Info("[SDKBridge](OnLiveVideoVoiceChange)");
    DispatchSDKCallback(ESDKCallbackType::OnLiveVideoVoiceChange, PayloadOf(bean));
}

void SDKBridge::OnLiveRadioOpenSuccess()
{
    Info("[SDKBridge](OnLiveRadioOpenSuccess)");
    DispatchSDKCallback(ESDKCallbackType::OnLiveRadioOpenSuccess, SdkPayload());
}

void SDKBridge::OnLiveRadioOpenFail(const QuorFailBean* bean)
{
    Info("[SDKBridge](OnLiveRadioOpenFail) msg-> {0}", {MsgOf(bean)});
    DispatchSDKCallback(ESDKCallbackType::OnLiveRadioOpenFail, PayloadOf(bean));
}

void SDKBridge::OnLiveRadioCloseSuccess()
{
    Info("[SDKBridge](OnLiveRadioCloseSuccess)");
    DispatchSDKCallback(ESDKCallbackType::OnLiveRadioCloseSuccess, SdkPayload());
}

void SDKBridge::OnLiveRadioCloseFail(const QuorFailBean* bean)
{
    Info("[SDKBridge](OnLiveRadioCloseFail) msg-> {0}", {MsgOf(bean)});
    DispatchSDKCallback(ESDKCallbackType::OnLiveRadioCloseFail, PayloadOf(bean));
}

void SDKBridge::OnLiveRadioVoiceChange(const QuorLiveRadioBean* bean)
{
    Info("[SDKBridge](OnLiveRadioVoiceChange)");
    DispatchSDKCallback(ESDKCallbackType::OnLiveRadioVoiceChange, PayloadOf(bean));
}

void SDKBridge::OnFetchAllTransactionInfo(const QuorTransactionBean* bean)
{
    Info("[SDKBridge](OnFetchAllTransactionInfo)");
    DispatchSDKCallback(ESDKCallbackType::OnFetchAllTransactionInfo, PayloadOf(bean));
}

void SDKBridge::OnRecordStartCallback()
{
    Info("[SDKBridge](OnRecordStartCallback)");
    DispatchSDKCallback(ESDKCallbackType::OnRecordStart, SdkPayload());
}

// Combines the code and message into one RecordError, since a payload holds a single value. A null
// message is logged as null but delivered as "".
void SDKBridge::OnRecordErrorCallback(std::int32_t errCode, const NullableString& errMsg)
{
    Info("[SDKBridge](OnRecordErrorCallback) errCode-> {0} errMsg-> {1}", {errCode, errMsg});
    DispatchSDKCallback(ESDKCallbackType::OnRecordError,
                        SdkPayload(RecordError{errCode, errMsg.value_or(std::string())}));
}

void SDKBridge::OnRecordCompleteCallback(const NullableString& videoPath)
{
    Info("[SDKBridge](OnRecordCompleteCallback) path-> {0}", {videoPath});
    // A null path arrives as an empty string, so the listener has to test for emptiness before
    // opening the file.
    DispatchSDKCallback(ESDKCallbackType::OnRecordComplete, SdkPayload(videoPath.value_or(std::string())));
}

void SDKBridge::OnGetAppConfigSuccess(const QuorAppConfigBean* bean)
{
    Info("[SDKBridge](OnGetAppConfigSuccess) bean null? {0}", {bean == nullptr});
    DispatchSDKCallback(ESDKCallbackType::OnGetAppConfigSuccess, PayloadOf(bean));
}

void SDKBridge::OnGetNavigateToMiniProgram(const NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnGetNavigateToMiniProgram, "OnGetNavigateToMiniProgram", std::nullopt,
                   json);
}

// Answers the SDK instead of the listener: it captures the screen, encodes it as PNG and hands the
// bytes to QuorSDK. Each failure is logged and ends the call, so no notification is sent without
// an image.
void SDKBridge::OnScreenshot()
{
    std::optional<ScreenImage> image;
    if (s_ScreenCapture)
    {
        image = s_ScreenCapture();
    }
    // Covers both a missing capture hook and a hook that returned no image.
    if (!image)
    {
        EngineLog::Error("[SDKBridge](OnScreenshot) the screen cannot be read back");
        return;
    }
    // Expects 24-bit RGB, three bytes per pixel: an image 4 wide and 2 high has 24 bytes of pixel
    // data. An empty result means that nothing was encoded.
    const auto png = Detail::EncodePngRgb24(image->width, image->height, image->rgb);
    if (png.empty())
    {
        EngineLog::Error("[SDKBridge](OnScreenshot) the screen image has a wrong size");
        return;
    }
    QuorSDK::ScreenshotNotify(png);
}

// --- pass-through events -------------------------------------------------------------------------

void SDKBridge::OnPushTransmitMessage(const quorsdk::NullableString& json)
{
    // Passes no ready-made payload, so the text itself is delivered. The other events in this
    // section that use LogAndDispatch do the same; none of them parses the JSON, which is left to
    // the listener.
    LogAndDispatch(ESDKCallbackType::OnPushTransmitMessage, "OnPushTransmitMessage", std::nullopt, json);
}

void SDKBridge::OnSetShare(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnSetShare, "OnSetShare", std::nullopt, json);
}

void SDKBridge::OnInitSubscribe(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnInitSubscribe, "OnInitSubscribe", std::nullopt, json);
}

void SDKBridge::OnShowSubscribe(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnShowSubscribe, "OnShowSubscribe", std::nullopt, json);
}

void SDKBridge::OnCheckUserSubscribe(const quorsdk::NullableString& json)
{
    // The event code is OnCheckSubscribe while the log shows the method's name, so a search in the
    // log needs the longer form.
    LogAndDispatch(ESDKCallbackType::OnCheckSubscribe, "OnCheckUserSubscribe", std::nullopt, json);
}

void SDKBridge::OnAfterActive(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnAfterActive, "OnAfterActive", std::nullopt, json);
}

void SDKBridge::OnAfterLogin(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnAfterLogin, "OnAfterLogin", std::nullopt, json);
}

void SDKBridge::OnBeforePay(const quorsdk::NullableString& json)
{
    // Goes through the payment variant to keep the JSON out of the log. LogAndDispatch would print
    // it in full.
    LogPaymentAndDispatch(ESDKCallbackType::OnBeforePay, "OnBeforePay", json);
}

void SDKBridge::OnAddShortcut(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnAddShortcut, "OnAddShortcut", std::nullopt, json);
}

void SDKBridge::OnGetRemainder(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnGetRemainder, "OnGetRemainder", std::nullopt, json);
}

// One SDK event produces two callbacks, OnCreateRewardedVideoAd and then OnAdRewardSuccess, with
// the same text. For null text they differ: the first has a default payload and the second an
// empty string.
void SDKBridge::OnCreateRewardedVideoAd(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnCreateRewardedVideoAd, "OnCreateRewardedVideoAd", std::nullopt, json);
    DispatchSDKCallback(ESDKCallbackType::OnAdRewardSuccess, SdkPayload(json.value_or(std::string())));
}

void SDKBridge::OnRewardedVideoAdLoad(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnRewardedVideoAdLoad, "OnRewardedVideoAdLoad", std::nullopt, json);
}

void SDKBridge::OnRewardedVideoAdError(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnRewardedVideoAdError, "OnRewardedVideoAdError", std::nullopt, json);
}

void SDKBridge::OnRewardedVideoAdClose(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnRewardedVideoAdClose, "OnRewardedVideoAdClose", std::nullopt, json);
}

void SDKBridge::OnCreateInterstitialAd(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnCreateInterstitialAd, "OnCreateInterstitialAd", std::nullopt, json);
}

void SDKBridge::OnShowInterstitialAd(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnShowInterstitialAd, "OnShowInterstitialAd", std::nullopt, json);
}

void SDKBridge::OnBeginRefund(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnBeginRefund, "OnBeginRefund", std::nullopt, json);
}

void SDKBridge::OnGetCpParams(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnGetCpParams, "OnGetCpParams", std::nullopt, json);
}

void SDKBridge::OnGetRequestSubscribeSystemMessage(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnGetRequestSubscribeSystemMessage, "OnGetRequestSubscribeSystemMessage",
                   std::nullopt, json);
}

void SDKBridge::OnGetShowWxPage(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnGetShowWxPage, "OnGetShowWxPage", std::nullopt, json);
}

void SDKBridge::OnGetGameClubData(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnGetGameClubData, "OnGetGameClubData", std::nullopt, json);
}

void SDKBridge::OnGetShowShareImageMenu(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnGetShowShareImageMenu, "OnGetShowShareImageMenu", std::nullopt, json);
}

void SDKBridge::OnGetCheckIsAddedToMyMiniProgram(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnGetCheckIsAddedToMyMiniProgram, "OnGetCheckIsAddedToMyMiniProgram",
                   std::nullopt, json);
}

void SDKBridge::OnNavigation(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnNavigation, "OnNavigation", std::nullopt, json);
}

void SDKBridge::OnOpenBusinessView(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnOpenBusinessView, "OnOpenBusinessView", std::nullopt, json);
}

void SDKBridge::OnNavigateToGameClub(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnNavigateToGameClub, "OnNavigateToGameClub", std::nullopt, json);
}

void SDKBridge::OnGetRecallUser(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnGetRecallUser, "OnGetRecallUser", std::nullopt, json);
}

void SDKBridge::OnGetRecommendToFriend(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnGetRecommendToFriend, "OnGetRecommendToFriend", std::nullopt, json);
}

void SDKBridge::OnGetShowGiftToFriend(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnGetShowGiftToFriend, "OnGetShowGiftToFriend", std::nullopt, json);
}

void SDKBridge::OnGetShowReceiveGift(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnGetShowReceiveGift, "OnGetShowReceiveGift", std::nullopt, json);
}

void SDKBridge::OnGetRecommendToGameCircle(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnGetRecommendToGameCircle, "OnGetRecommendToGameCircle", std::nullopt,
                   json);
}

void SDKBridge::OnGetCheckSidebar(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnGetCheckSidebar, "OnGetCheckSidebar", std::nullopt, json);
}

void SDKBridge::OnGetNavigateToScene(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnGetNavigateToScene, "OnGetNavigateToScene", std::nullopt, json);
}

void SDKBridge::OnPaidCallback(const quorsdk::NullableString& json)
{
    // Like OnBeforePay, it logs the name only; the listener still receives the full text.
    LogPaymentAndDispatch(ESDKCallbackType::OnPaidCallback, "OnPaidCallback", json);
}

void SDKBridge::OnRoleLevelUp(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnRoleLevelUp, "OnRoleLevelUp", std::nullopt, json);
}

void SDKBridge::OnStartGuideScene(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnStartGuideScene, "OnStartGuideScene", std::nullopt, json);
}

void SDKBridge::OnOverGuideScene(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnOverGuideScene, "OnOverGuideScene", std::nullopt, json);
}

void SDKBridge::OnUpdateScore(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnUpdateScore, "OnUpdateScore", std::nullopt, json);
}

void SDKBridge::OnCreateChallenge(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnCreateChallenge, "OnCreateChallenge", std::nullopt, json);
}

void SDKBridge::OnInitCreateChallenge(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnInitCreateChallenge, "OnInitCreateChallenge", std::nullopt, json);
}

void SDKBridge::OnChallengeStart(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnChallengeStart, "OnChallengeStart", std::nullopt, json);
}

void SDKBridge::OnMiddleUpdate(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnMiddleUpdate, "OnMiddleUpdate", std::nullopt, json);
}

void SDKBridge::OnAbortChallenge(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnAbortChallenge, "OnAbortChallenge", std::nullopt, json);
}

void SDKBridge::OnEndChallenge(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnEndChallenge, "OnEndChallenge", std::nullopt, json);
}

void SDKBridge::OnRewardReceive(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnRewardReceive, "OnRewardReceive", std::nullopt, json);
}

void SDKBridge::OnGetScore(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::OnGetScore, "OnGetScore", std::nullopt, json);
}

// The third source of the UploadImageToWechatMoment code, next to the upload_img branches of the
// two feature callbacks. Depending on the source, the payload is text, a failure record or, for
// null text here, a default payload, so a listener must check which kind it holds.
void SDKBridge::OnUploadImageToWechatMoment(const quorsdk::NullableString& json)
{
    LogAndDispatch(ESDKCallbackType::UploadImageToWechatMoment, "OnUploadImageToWechatMoment", std::nullopt,
                   json);
}
} // namespace SDK
