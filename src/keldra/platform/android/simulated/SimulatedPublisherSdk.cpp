/*
 * Simulates a publisher SDK in memory: it takes the calls meant for the Java activity, keeps a
 * small login and payment state, and answers with messages to a named scene object. CallObject
 * records a call, applies a script set for that method, and lets Handle compute the return value
 * and the answers. The answers then go out directly through Answer, or through Schedule to a
 * worker thread that delivers them after a delay. m_Mutex guards the state, the records and the
 * schedule, and is released before a message is posted. Callers should set the object name first,
 * then init, then login, then pay.
 */
#include "keldra/platform/android/simulated/SimulatedPublisherSdk.h"

#include "keldra/platform/android/desktop/DesktopJavaBridge.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace Keldra::Platform
{
namespace
{

using Json = nlohmann::ordered_json;

// The one id CallObject accepts. It must not be 0, the value the JNI bridge uses for no activity.
constexpr std::uint64_t k_ActivityId = 1;

// Parses without exceptions: malformed text becomes {}. Well-formed text of another type is
// returned as it is, which queryProductDetails needs for its array.
Json ParseOrEmpty(const std::string& text)
{
    Json parsed = Json::parse(text, nullptr, false);
    return parsed.is_discarded() ? Json::object() : parsed;
}

// Returns "" for a missing key, for a value that is not a string and for a non-object, so
// {"gid":7} counts as having no gid.
std::string Field(const Json& object, const char* key)
{
    if (object.is_object())
    {
        auto it = object.find(key);
        if (it != object.end() && it->is_string())
        {
            return it->get<std::string>();
        }
    }
    return {};
}

// The code is a JSON string, not a number, and ordered_json keeps the order written here:
// {"code":"-1","msg":"not logged in"}.
std::string FailJson(const std::string& code, const std::string& msg)
{
    return Json{{"code", code}, {"msg", msg}}.dump();
}

} // namespace

// What one call produces: result goes back to the caller straight away, answers are sent as
// messages after the lock is released.
struct SimulatedPublisherSdk::Reply
{
    JavaResult result;
    std::vector<std::pair<std::string, std::optional<std::string>>> answers;

    // The default text is an empty string, not null. A caller that wants a null text has to pass
    // std::nullopt.
    void Say(std::string message, std::optional<std::string> text = std::string())
    {
        answers.emplace_back(std::move(message), std::move(text));
    }
};

// The second initialiser reads m_Options, not the moved-from parameter, so m_Options has to stay
// declared ahead of m_Statics in the class.
SimulatedPublisherSdk::SimulatedPublisherSdk(SimulatedSdkOptions options)
    : m_Options(std::move(options)), m_Statics(m_Options.statics)
{
    if (!m_Statics)
    {
        m_Statics = std::make_shared<DesktopJavaBridge>();
    }
}

SimulatedPublisherSdk::~SimulatedPublisherSdk()
{
    {
        std::lock_guard lock(m_Mutex);
        // Set under the mutex so that the worker cannot miss it between testing the flag and going
        // to sleep. Answers still in the schedule are not delivered.
        m_Stopping = true;
    }
    m_Wake.notify_all();
    if (m_Thread.joinable())
    {
        m_Thread.join();
    }
}

void SimulatedPublisherSdk::Script(std::string javaMethod, SdkOutcome outcome, std::string code,
                                   std::string msg)
{
    std::lock_guard lock(m_Mutex);
    MethodScript& script = m_Scripts[std::move(javaMethod)];
    // A method has one script at a time. The reset drops a raw answer or an exception set earlier,
    // which would otherwise take precedence over the outcome.
    script = {};
    script.outcome = outcome;
    script.code = std::move(code);
    script.msg = std::move(msg);
}

// Fixes the literal message and text to send. Handle still runs for the call, so its argument
// checks and state changes apply; just its answers are replaced.
void SimulatedPublisherSdk::ScriptRaw(std::string javaMethod, std::string message,
                                      std::optional<std::string> text)
{
    std::lock_guard lock(m_Mutex);
    MethodScript& script = m_Scripts[std::move(javaMethod)];
    script = {};
    script.raw.emplace(std::move(message), std::move(text));
}

// The stored pair is class first, message second, the reverse of the parameter order here.
void SimulatedPublisherSdk::Throws(std::string javaMethod, std::string message, std::string javaClass)
{
    std::lock_guard lock(m_Mutex);
    MethodScript& script = m_Scripts[std::move(javaMethod)];
    script = {};
    script.exception.emplace(std::move(javaClass), std::move(message));
}

void SimulatedPublisherSdk::ClearScripts()
{
    std::lock_guard lock(m_Mutex);
    m_Scripts.clear();
}

void SimulatedPublisherSdk::SetActivityPresent(bool present)
{
    std::lock_guard lock(m_Mutex);
    m_ActivityPresent = present;
}

// Applies to answers made from now on. Those already queued keep the due time they were given.
void SimulatedPublisherSdk::SetAnswerOnThread(bool onThread, std::chrono::milliseconds delay)
{
    std::lock_guard lock(m_Mutex);
    m_Options.answerOnThread = onThread;
    m_Options.delay = delay;
}

// Records an answer and posts it to the scene object. Before setGameObjectName has supplied a
// name, the answer is recorded with an empty object and not posted.
void SimulatedPublisherSdk::Answer(std::string_view message, std::optional<std::string_view> text)
{
    std::string object;
    {
        std::lock_guard lock(m_Mutex);
        object = m_GameObjectName;
        m_Answers.push_back({object, std::string(message),
                             text ? std::optional<std::string>(std::string(*text)) : std::nullopt});
    }
    if (!object.empty())
    {
        // Posted after the lock is released, from the copied name, so a receiver may call back
        // into this class without blocking on m_Mutex.
        SceneMessages().Post(object, message, text);
    }
}

std::vector<SimulatedSdkCall> SimulatedPublisherSdk::Calls() const
{
    std::lock_guard lock(m_Mutex);
    // Returns a copy, so the caller can walk through it while other threads add calls.
    return m_Calls;
}

std::size_t SimulatedPublisherSdk::CallCount(std::string_view method) const
{
    std::lock_guard lock(m_Mutex);
    return static_cast<std::size_t>(std::count_if(
        m_Calls.begin(), m_Calls.end(), [&](const SimulatedSdkCall& c) { return c.method == method; }));
}

std::vector<SimulatedSdkAnswer> SimulatedPublisherSdk::Answers() const
{
    std::lock_guard lock(m_Mutex);
    return m_Answers;
}

std::size_t SimulatedPublisherSdk::AnswerCount() const
{
    std::lock_guard lock(m_Mutex);
    return m_Answers.size();
}

// An answer the worker has taken out for delivery no longer counts here, though it may not have
// been posted yet.
std::size_t SimulatedPublisherSdk::ScheduledCount() const
{
    std::lock_guard lock(m_Mutex);
    return m_Schedule.size();
}

// Clears the two logs and nothing else: scripts, login state, stored files and scheduled answers
// stay.
void SimulatedPublisherSdk::ClearRecords()
{
    std::lock_guard lock(m_Mutex);
    m_Calls.clear();
    m_Answers.clear();
}

std::string SimulatedPublisherSdk::GameObjectName() const
{
    std::lock_guard lock(m_Mutex);
    return m_GameObjectName;
}

bool SimulatedPublisherSdk::Initialised() const
{
    std::lock_guard lock(m_Mutex);
    return m_Initialised;
}

bool SimulatedPublisherSdk::LoggedIn() const
{
    std::lock_guard lock(m_Mutex);
    return m_LoggedIn;
}

// Looks up by the bare name passed to writeBytesToFile, not by the "/sim/files/" path that call
// returned. A missing file is nullopt, an empty one an empty vector.
std::optional<std::vector<std::uint8_t>> SimulatedPublisherSdk::File(std::string_view name) const
{
    std::lock_guard lock(m_Mutex);
    auto it = m_Files.find(name);
    if (it == m_Files.end())
    {
        return std::nullopt;
    }
    return it->second;
}

std::vector<std::uint8_t> SimulatedPublisherSdk::LastScreenshot() const
{
    std::lock_guard lock(m_Mutex);
    return m_Screenshot;
}

JavaClass SimulatedPublisherSdk::FindClass(std::string_view className)
{
    // Static calls are passed on to the other bridge and do not show up in Calls.
    return m_Statics->FindClass(className);
}

std::string SimulatedPublisherSdk::CallStaticString(const JavaClass& cls, std::string_view method,
                                                    std::span<const JavaArg> args)
{
    return m_Statics->CallStaticString(cls, method, args);
}

std::int32_t SimulatedPublisherSdk::CallStaticInt(const JavaClass& cls, std::string_view method,
                                                  std::span<const JavaArg> args)
{
    return m_Statics->CallStaticInt(cls, method, args);
}

// Hides the activity from new lookups only. CallObject checks the id and not m_ActivityPresent, so
// a handle obtained earlier still works.
JavaObject SimulatedPublisherSdk::CurrentActivity()
{
    std::lock_guard lock(m_Mutex);
    if (!m_ActivityPresent)
    {
        return {};
    }
    return JavaObject(std::string(k_ActivityClass), k_ActivityId);
}

JavaResult SimulatedPublisherSdk::CallObject(const JavaObject& object, std::string_view method,
                                             std::span<const JavaArg> args, JavaReturn returns)
{
    if (!object)
    {
        throw JavaException("java.lang.NullPointerException", "call of " + std::string(method) + " on null");
    }
    if (object.Id() != k_ActivityId)
    {
        throw JavaException("java.lang.NoSuchMethodError", std::string(method));
    }

    SimulatedSdkCall call;
    call.method = std::string(method);
    call.returns = returns;
    // JavaArg holds views into the caller's memory. The record outlives the call and so needs its
    // own copy.
    call.CopyArgs(args);

    Reply reply;
    bool onThread = false;
    {
        std::lock_guard lock(m_Mutex);
        // Recorded before scripts and signature are looked at, so calls that end in an exception
        // are counted too.
        m_Calls.push_back(call);
        MethodScript script;
        if (auto it = m_Scripts.find(method); it != m_Scripts.end())
        {
            script = it->second;
        }
        // Thrown before Handle, so a scripted exception changes no state and produces no answer.
        if (script.exception)
        {
            throw JavaException(script.exception->first, script.exception->second);
        }
        reply = Handle(call, script);
        // Overrides the answers but keeps reply.result. The raw message is sent even when Handle
        // had nothing to say.
        if (script.raw)
        {
            reply.answers.clear();
            reply.answers.push_back(*script.raw);
        }
        onThread = m_Options.answerOnThread;
    }

    // Runs outside the lock because Schedule and Answer both lock m_Mutex themselves.
    for (auto& [message, text] : reply.answers)
    {
        if (onThread)
        {
            Schedule(std::move(message), std::move(text));
        }
        else
        {
            Answer(message, text ? std::optional<std::string_view>(*text) : std::nullopt);
        }
    }
    return reply.result;
}

// Called under m_Mutex. Checks the argument and return shape the way a Java method signature would,
// updates the simulated state and says what to answer.
SimulatedPublisherSdk::Reply SimulatedPublisherSdk::Handle(const SimulatedSdkCall& call,
                                                           const MethodScript& script)
{
    enum class Shape : std::uint8_t
    {
        None,      // ()
        Text,      // (String)
        Bytes,     // (byte[])
        TextBytes, // (String, byte[])
    };
    struct Method
    {
        std::string_view name;
        Shape shape;
        JavaReturn returns;
    };
    // The methods the simulated activity offers, one row for each name. A new method needs a row
    // here, or its calls end in NoSuchMethodError before the branches below are reached.
    static constexpr Method k_Methods[] = {
        {"getSDKType", Shape::None, JavaReturn::Int},
        {"setGameObjectName", Shape::Text, JavaReturn::Void},
        {"init", Shape::Text, JavaReturn::Void},
        {"login", Shape::Text, JavaReturn::Void},
        {"changeAccount", Shape::Text, JavaReturn::Void},
        {"logout", Shape::Text, JavaReturn::Void},
        {"pay", Shape::Text, JavaReturn::Void},
        {"share", Shape::Text, JavaReturn::Void},
        {"createRole", Shape::Text, JavaReturn::Void},
        {"upgradeRole", Shape::Text, JavaReturn::Void},
        {"submitRole", Shape::Text, JavaReturn::Void},
        {"openWebUrl", Shape::Text, JavaReturn::Void},
        {"getAppConfig", Shape::None, JavaReturn::String},
        {"openVideoLive", Shape::Text, JavaReturn::Void},
        {"closeVideoLive", Shape::Text, JavaReturn::Void},
        {"openRadioLive", Shape::Text, JavaReturn::Void},
        {"closeRadioLive", Shape::Text, JavaReturn::Void},
        {"writeBytesToFile", Shape::TextBytes, JavaReturn::String},
        {"screenshotNotify", Shape::Bytes, JavaReturn::Void},
        {"showExitDialog", Shape::Text, JavaReturn::Void},
        {"showUserAgreementDialog", Shape::Text, JavaReturn::Void},
        {"getAgeAppropriateIcon", Shape::None, JavaReturn::Void},
        {"showAgeAppropriateDialog", Shape::Text, JavaReturn::Void},
        {"showAuthResultCheckDialog", Shape::Text, JavaReturn::Void},
        {"performFeatureBBS", Shape::Text, JavaReturn::Void},
        {"performFeatureVPlayer", Shape::Text, JavaReturn::Void},
        {"performFeature", Shape::Text, JavaReturn::Void},
        {"manageAccount", Shape::Text, JavaReturn::Void},
        {"openCustomerService", Shape::Text, JavaReturn::Void},
        {"showRewardedAd", Shape::Text, JavaReturn::Void},
        {"reportCustomEvent", Shape::Text, JavaReturn::Void},
        {"showGameHallHome", Shape::Text, JavaReturn::Void},
        {"showGameHallBanner", Shape::Text, JavaReturn::Void},
        {"showGameHallBoard", Shape::Text, JavaReturn::Void},
        {"setSDKLanguage", Shape::Text, JavaReturn::Bool},
        {"startAppReview", Shape::Text, JavaReturn::Void},
        {"gameInitStart", Shape::Text, JavaReturn::Void},
        {"gameInitSuccess", Shape::Text, JavaReturn::Void},
        {"gameSplashScreenStart", Shape::Text, JavaReturn::Void},
        {"gameSplashScreenSuccess", Shape::Text, JavaReturn::Void},
        {"gameHotfixStart", Shape::Text, JavaReturn::Void},
        {"gameHotfixSuccess", Shape::Text, JavaReturn::Void},
        {"gameServerPageSuccess", Shape::Text, JavaReturn::Void},
        {"gameRolePageSuccess", Shape::Text, JavaReturn::Void},
        {"roleLogout", Shape::Text, JavaReturn::Void},
        {"completeTutorial", Shape::Text, JavaReturn::Void},
        {"queryProductDetails", Shape::Text, JavaReturn::Void},
        {"getUserInfo", Shape::None, JavaReturn::String},
    };

    const auto* found = std::find_if(std::begin(k_Methods), std::end(k_Methods),
                                     [&](const Method& m) { return m.name == call.method; });
    // Derives the shape from the actual arguments. A single argument that is not text counts as
    // bytes, and two arguments match only as text followed by bytes.
    auto shapeOf = [&]
    {
        if (call.args.empty())
        {
            return Shape::None;
        }
        const bool firstText = std::holds_alternative<std::string>(call.args[0]);
        if (call.args.size() == 1)
        {
            return firstText ? Shape::Text : Shape::Bytes;
        }
        if (call.args.size() == 2 && firstText && !std::holds_alternative<std::string>(call.args[1]))
        {
            return Shape::TextBytes;
        }
        return Shape::None; // no method takes this shape
    };
    // The return type is part of a JVM method signature, so asking for an int from a void method
    // fails as if the method did not exist.
    if (found == std::end(k_Methods) || found->returns != call.returns || found->shape != shapeOf() ||
        (call.args.size() > 2))
    {
        throw JavaException("java.lang.NoSuchMethodError", call.method);
    }

    Reply reply;
    // Puts the matching alternative into the result in advance, so a branch that sets nothing
    // still returns the right type: 0, false or a null string.
    switch (call.returns)
    {
    case JavaReturn::Void:
        reply.result = std::monostate{};
        break;
    case JavaReturn::Int:
        reply.result = std::int32_t{0};
        break;
    case JavaReturn::Bool:
        reply.result = false;
        break;
    case JavaReturn::String:
        reply.result = std::optional<std::string>();
        break;
    }

    const std::string_view name = call.method;
    const std::string arg = call.Text(0);
    const SdkOutcome outcome = script.outcome;
    const bool silent = outcome == SdkOutcome::Silent;
    auto fail = [&](const char* message) { reply.Say(message, FailJson(script.code, script.msg)); };
    auto loginJson = [&]
    {
        // The counter makes each login distinguishable. When it reaches 3, the token is
        // "sim-token-3", the time 1700000003 and the openid ends in 3.
        ++m_Logins;
        return Json{{"pid", m_Pid},
                    {"gid", m_Gid},
                    {"token", "sim-token-" + std::to_string(m_Logins)},
                    {"time", 1700000000 + m_Logins},
                    {"openid", m_Options.openIdPrefix + std::to_string(m_Logins)},
                    {"userData", Json::object()},
                    {"refer", m_Options.refer},
                    {"paramsData", Json::object()}}
            .dump();
    };
    // success / failure / cancel of a simple request
    auto answer3 = [&](const char* success, const char* failure, const char* cancel)
    {
        // Sends at most one answer. With a null cancel name a cancelled request is reported
        // through the failure message, and Silent matches no branch.
        if (outcome == SdkOutcome::Success)
        {
            reply.Say(success);
        }
        else if (outcome == SdkOutcome::Fail || (outcome == SdkOutcome::Cancel && cancel == nullptr))
        {
            fail(failure);
        }
        else if (outcome == SdkOutcome::Cancel)
        {
            reply.Say(cancel);
        }
    };

    if (name == "getSDKType")
    {
        reply.result = m_Options.sdkType;
    }
    else if (name == "setGameObjectName")
    {
        m_GameObjectName = arg;
    }
    else if (name == "init")
    {
        const Json info = ParseOrEmpty(arg);
        // A scripted success still needs a non-empty gid. Without one the answer is CallInitFail
        // with code "-1", and neither the ids nor the initialised flag change.
        if (outcome == SdkOutcome::Success && !Field(info, "gid").empty())
        {
            m_Pid = Field(info, "pid");
            m_Gid = Field(info, "gid");
            m_Initialised = true;
            reply.Say("CallInitSuccess");
        }
        else if (!silent)
        {
            reply.Say("CallInitFail", outcome == SdkOutcome::Success ? FailJson("-1", "init info without gid")
                                                                     : FailJson(script.code, script.msg));
        }
    }
    else if (name == "login" || name == "changeAccount")
    {
        const bool change = name == "changeAccount";
        const char* success = change ? "CallChangeAccountSuccess" : "CallLoginSuccess";
        const char* failure = change ? "CallChangeAccountFail" : "CallLoginFail";
        if (silent)
        {
        }
        else if (!m_Initialised)
        {
            // Comes before the scripted outcome, so until init has succeeded even a scripted
            // cancel is answered with this failure.
            reply.Say(failure, FailJson("-1", "sdk not initialised"));
        }
        else if (outcome == SdkOutcome::Success)
        {
            m_LoggedIn = true;
            reply.Say(success, loginJson());
        }
        else if (outcome == SdkOutcome::Cancel)
        {
            // Both methods share this cancel message, and its text is null where the other cancel
            // answers send "".
            reply.Say("CallLoginCancel", std::nullopt);
        }
        else
        {
            fail(failure);
        }
    }
    else if (name == "logout")
    {
        // The login state changes only on success, so a failed, cancelled or unanswered logout
        // leaves the player logged in. Logging out without a login is answered as a success as
        // well.
        if (outcome == SdkOutcome::Success)
        {
            m_LoggedIn = false;
        }
        answer3("CallLogoutSuccess", "CallLogoutFail", nullptr);
    }
    else if (name == "pay")
    {
        const Json info = ParseOrEmpty(arg);
        if (silent)
        {
        }
        else if (!m_LoggedIn)
        {
            // The login check precedes the scripted outcome, so a payment needs a successful login
            // before its script has an effect.
            reply.Say("CallPayFail", FailJson("-1", "not logged in"));
        }
        else if (outcome == SdkOutcome::Success)
        {
            ++m_Payments;
            // The order number combines the payment counter and the caller's orderId: the second
            // payment for "A7" gives "sim-moid-2-A7". The extend text comes back unchanged as
            // dext.
            reply.Say("CallPaySuccess",
                      Json{{"moid", "sim-moid-" + std::to_string(m_Payments) + "-" + Field(info, "orderId")},
                           {"dext", Field(info, "extend")}}
                          .dump());
        }
        else
        {
            // There is no separate cancel message for payments. Cancelling arrives as a failure
            // with code "-2", and the script's own code and msg are ignored.
            reply.Say("CallPayFail", outcome == SdkOutcome::Cancel ? FailJson("-2", "user cancelled")
                                                                   : FailJson(script.code, script.msg));
        }
    }
    else if (name == "share")
    {
        answer3("CallShareSuccess", "CallShareFail", "CallShareCancel");
    }
    else if (name == "performFeature")
    {
        const Json info = ParseOrEmpty(arg);
        const std::string type = Field(info, "type");
        if (outcome == SdkOutcome::Success)
        {
            // Data travels as a string even when it holds JSON, so a receiver has to parse it a
            // second time. A type not listed below gets an empty string.
            std::string data;
            if (type == "showGoodReview")
            {
                data = R"({"eventType":"close"})";
            }
            else if (type == "policy")
            {
                data = R"({"record_no":"SIM-0001"})";
            }
            else if (type == "upload_img")
            {
                data = "sim://upload/1.png";
            }
            reply.Say("CallPerformFeatureSuccess", Json{{"type", type}, {"data", data}}.dump());
        }
        else if (!silent)
        {
            // Repeats the type so that a receiver can match the failure to its request, which
            // FailJson alone would not allow.
            reply.Say("CallPerformFeatureFail",
                      Json{{"code", script.code}, {"msg", script.msg}, {"type", type}}.dump());
        }
    }
    else if (name == "getAppConfig")
    {
        // Answered through the return value, so the scripted outcome has no influence here.
        reply.result = std::optional<std::string>(Json{
            {"gameId", m_Options.gameId},
            {"partnerId", m_Options.partnerId},
            {"refer", m_Options.refer}}.dump());
    }
    else if (name == "getUserInfo")
    {
        // Without a login the preset null string is returned. The userId equals the openid sent
        // with the latest login.
        if (m_LoggedIn)
        {
            reply.result = std::optional<std::string>(Json{
                {"userId", m_Options.openIdPrefix + std::to_string(m_Logins)},
                {"loginType", "guest"}}.dump());
        }
    }
    else if (name == "writeBytesToFile")
    {
        // Accepts flat names only. "save.dat" is stored, replacing earlier content, and returns
        // "/sim/files/save.dat"; an empty name or one with a slash stores nothing and returns "".
        if (!arg.empty() && arg.find('/') == std::string::npos)
        {
            m_Files[arg] = call.Bytes(1);
            reply.result = std::optional<std::string>("/sim/files/" + arg);
        }
        else
        {
            reply.result = std::optional<std::string>(std::string());
        }
    }
    else if (name == "screenshotNotify")
    {
        m_Screenshot = call.Bytes(0);
    }
    else if (name == "setSDKLanguage")
    {
        // True needs both a successful outcome and a non-empty "language" string in the argument.
        reply.result = outcome == SdkOutcome::Success && !Field(ParseOrEmpty(arg), "language").empty();
    }
    else if (name == "showExitDialog")
    {
        answer3("CallExitConfirm", "CallExitCancel", "CallExitCancel");
        if (outcome == SdkOutcome::Fail)
        {
            // A failure is reported as CallExitCancel with the error JSON removed, so it looks the
            // same as a cancel. back() is valid because answer3 adds an answer for Fail.
            reply.answers.back().second = std::string();
        }
    }
    else if (name == "getAgeAppropriateIcon")
    {
        if (outcome == SdkOutcome::Success)
        {
            reply.Say("CallAgeAppropriateIconSuccess",
                      Json{{"iconUrl", "https://sim.invalid/age-12.png"}}.dump());
        }
        else if (!silent)
        {
            fail("CallAgeAppropriateIconFail");
        }
    }
    else if (name == "showAuthResultCheckDialog")
    {
        answer3("CallAuthResultCheckSuccess", "CallAuthResultCheckFail", nullptr);
    }
    else if (name == "showRewardedAd")
    {
        if (outcome == SdkOutcome::Success)
        {
            // Sends the request text back unchanged, which lets the caller recognise the ad it
            // asked for.
            reply.Say("CallRewardedAdSuccess", arg);
        }
        else if (outcome == SdkOutcome::Cancel)
        {
            reply.Say("CallRewardedAdCancel");
        }
        else if (!silent)
        {
            fail("CallRewardedAdFail");
        }
    }
    else if (name == "startAppReview")
    {
        answer3("CallAppReviewSuccess", "CallAppReviewFail", nullptr);
    }
    else if (name == "queryProductDetails")
    {
        if (outcome == SdkOutcome::Success)
        {
            Json details = Json::object();
            const Json ids = ParseOrEmpty(arg);
            // Expects an array of product ids. Other input is still answered as a success, with an
            // empty object.
            if (ids.is_array())
            {
                int n = 0;
                for (const Json& id : ids)
                {
                    if (id.is_string())
                    {
                        // Only string entries are counted, so prices follow their position among
                        // the strings: the third one costs "18.00". An id listed twice keeps the
                        // details of its later entry.
                        ++n;
                        const std::string price = std::to_string(n * 6) + ".00";
                        details[id.get<std::string>()] =
                            Json{{"productId", id},     {"name", "Product " + std::to_string(n)},
                                 {"desc", "simulated"}, {"priceNumber", price},
                                 {"currency", "CNY"},   {"priceStr", "¥" + price}};
                    }
                }
            }
            reply.Say("CallQueryProductDetailsSuccess", details.dump());
        }
        else if (!silent)
        {
            fail("CallQueryProductDetailsFail");
        }
    }
    else if (name == "openVideoLive")
    {
        answer3("CallLiveVideoOpenSuccess", "CallLiveVideoOpenFail", nullptr);
    }
    else if (name == "closeVideoLive")
    {
        answer3("CallLiveVideoCloseSuccess", "CallLiveVideoCloseFail", nullptr);
    }
    else if (name == "openRadioLive")
    {
        answer3("CallLiveRadioOpenSuccess", "CallLiveRadioOpenFail", nullptr);
    }
    else if (name == "closeRadioLive")
    {
        answer3("CallLiveRadioCloseSuccess", "CallLiveRadioCloseFail", nullptr);
    }
    // Every other method (role reports, funnel steps, dialogs and pages without an answer) is
    // taken and recorded only.
    return reply;
}

// Queues an answer for the worker. The due time is fixed here from the current delay, and both
// strings are moved into the queue so they outlive the call.
void SimulatedPublisherSdk::Schedule(std::string message, std::optional<std::string> text)
{
    {
        std::lock_guard lock(m_Mutex);
        m_Schedule.push_back(
            {m_Clock->Steady() + std::chrono::duration_cast<std::chrono::nanoseconds>(m_Options.delay),
             std::move(message), std::move(text)});
        // The worker starts with the first scheduled answer. The test is made under the lock, so
        // two callers cannot both start a thread.
        if (!m_Thread.joinable())
        {
            m_Thread = std::thread([this] { Worker(); });
        }
    }
    m_Wake.notify_all();
}

// Delivers answers strictly in the order they were queued. An answer with a shorter delay still
// waits behind an earlier one, since just the front of the queue is examined.
void SimulatedPublisherSdk::Worker()
{
    std::unique_lock lock(m_Mutex);
    while (!m_Stopping)
    {
        if (m_Schedule.empty())
        {
            // Releases the mutex while asleep. The loop tests everything again after waking, so a
            // spurious wake-up does no harm.
            m_Wake.wait(lock);
            continue;
        }
        const auto wait = m_Schedule.front().due - m_Clock->Steady();
        if (wait > std::chrono::nanoseconds::zero())
        {
            // Sleeps on real time for what the host's clock says is left, then looks again.
            m_Wake.wait_for(lock, wait);
            continue;
        }
        // Moved out and removed before unlocking, because Schedule may change the queue in the
        // meantime. The local copy also keeps the views passed to Answer valid.
        Scheduled next = std::move(m_Schedule.front());
        m_Schedule.pop_front();
        // Answer locks m_Mutex itself, so the worker must give it up first. The lock is taken
        // again before the loop reads m_Stopping.
        lock.unlock();
        Answer(next.message, next.text ? std::optional<std::string_view>(*next.text) : std::nullopt);
        lock.lock();
    }
}

} // namespace Keldra::Platform
