#pragma once
/// @file SimulatedPublisherSdk.h
/// @brief A Java bridge whose current activity runs a simulated publisher SDK, for tests and the
/// demo player.
///
/// The activity answers the SDK's Java methods the way the publisher's SDK does: it remembers the
/// scene object named by "setGameObjectName" and answers init, login, account change, logout,
/// payment, share, feature and the other calls with the SDK's messages to that object (through
/// `SceneMessages()`), with success, failure or cancel as scripted per method, at once or from a
/// thread of its own after a delay. Login needs a successful init, payment a login; getters answer
/// from the simulated state (app configuration, user info, SDK type). Every call is recorded with
/// its exact arguments, and every answer with its message and text.
///
/// Static calls go to another bridge (the desktop bridge when none is given).
///
/// Threads: every call is safe from any thread. Answers posted from the SDK's own thread reach the
/// scene on the main thread only (see `SceneMessageQueue`).

#include "keldra/platform/android/JavaBridge.h"
#include "keldra/platform/android/JavaCallArgs.h"
#include "keldra/platform/clock/Clock.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace Keldra::Platform
{

/// One instance call the simulated SDK received, with owning copies of its arguments.
struct SimulatedSdkCall : JavaCallArgs
{
    std::string method;
    JavaReturn returns = JavaReturn::Void;
};

/// One answer the simulated SDK sent.
struct SimulatedSdkAnswer
{
    std::string object; ///< the stored listener name; empty: dropped, no listener was named
    std::string message;
    std::optional<std::string> text;
};

/// How the SDK answers a method.
enum class SdkOutcome : std::uint8_t
{
    Success,
    Fail,
    Cancel,
    Silent, ///< no answer at all
};

struct SimulatedSdkOptions
{
    std::int32_t sdkType = 1;
    /// What "getAppConfig" answers.
    std::string gameId = "sim-game";
    std::string partnerId = "sim-partner";
    std::string refer = "sim";
    /// Account ids; the n-th login of the run answers openid `openIdPrefix` + n.
    std::string openIdPrefix = "sim-user-";
    /// Answer from the SDK's own thread (after `delay`) instead of inside the call.
    bool answerOnThread = false;
    std::chrono::milliseconds delay{0};
    /// Receives the static calls; null: answers like the desktop bridge.
    std::shared_ptr<IJavaBridge> statics;
};

class SimulatedPublisherSdk final : public IJavaBridge
{
public:
    static constexpr std::string_view k_ActivityClass = "com.tessik.android.GameActivity";

    explicit SimulatedPublisherSdk(SimulatedSdkOptions options = {});
    ~SimulatedPublisherSdk() override;
    SimulatedPublisherSdk(const SimulatedPublisherSdk&) = delete;
    SimulatedPublisherSdk& operator=(const SimulatedPublisherSdk&) = delete;

    // --- script --------------------------------------------------------------------------------

    /// How `javaMethod` answers from now on; a failure carries `code` and `msg`.
    void Script(std::string javaMethod, SdkOutcome outcome, std::string code = "-1",
                std::string msg = "simulated failure");
    /// `javaMethod` answers `message` with exactly `text` (for malformed answers).
    void ScriptRaw(std::string javaMethod, std::string message, std::optional<std::string> text);
    /// `javaMethod` throws a Java exception with `message`.
    void Throws(std::string javaMethod, std::string message,
                std::string javaClass = "java.lang.RuntimeException");
    /// Drops the scripts of every method.
    void ClearScripts();
    /// Whether the engine has an activity (false: `CurrentActivity` is a null handle).
    void SetActivityPresent(bool present);
    void SetAnswerOnThread(bool onThread, std::chrono::milliseconds delay = {});

    /// Sends `message` to the stored listener as the SDK would (any thread).
    void Answer(std::string_view message, std::optional<std::string_view> text);

    // --- inspection ----------------------------------------------------------------------------

    std::vector<SimulatedSdkCall> Calls() const;
    std::size_t CallCount(std::string_view method) const;
    std::vector<SimulatedSdkAnswer> Answers() const;
    std::size_t AnswerCount() const;
    /// Answers scheduled on the SDK thread and not yet sent.
    std::size_t ScheduledCount() const;
    void ClearRecords();
    std::string GameObjectName() const;
    bool Initialised() const;
    bool LoggedIn() const;
    /// Bytes given to "writeBytesToFile" by name, and the last screenshot.
    std::optional<std::vector<std::uint8_t>> File(std::string_view name) const;
    std::vector<std::uint8_t> LastScreenshot() const;

    // --- IJavaBridge ---------------------------------------------------------------------------

    JavaClass FindClass(std::string_view className) override;
    std::string CallStaticString(const JavaClass& cls, std::string_view method,
                                 std::span<const JavaArg> args) override;
    std::int32_t CallStaticInt(const JavaClass& cls, std::string_view method,
                               std::span<const JavaArg> args) override;
    JavaObject CurrentActivity() override;
    JavaResult CallObject(const JavaObject& object, std::string_view method, std::span<const JavaArg> args,
                          JavaReturn returns) override;
    using IJavaBridge::CallStaticInt;
    using IJavaBridge::CallStaticString;

private:
    struct MethodScript
    {
        SdkOutcome outcome = SdkOutcome::Success;
        std::string code;
        std::string msg;
        std::optional<std::pair<std::string, std::optional<std::string>>> raw;
        std::optional<std::pair<std::string, std::string>> exception; // class, message
    };
    struct Scheduled
    {
        std::chrono::nanoseconds due; // on the host's steady clock
        std::string message;
        std::optional<std::string> text;
    };
    struct Reply; // what one call answers

    Reply Handle(const SimulatedSdkCall& call, const MethodScript& script);
    void Send(std::string_view message, std::optional<std::string_view> text);
    void Schedule(std::string message, std::optional<std::string> text);
    void Worker();

    SimulatedSdkOptions m_Options;
    std::shared_ptr<IJavaBridge> m_Statics;
    std::shared_ptr<const IClock> m_Clock = ShareCurrentClock(); // the host's, taken at creation

    mutable std::mutex m_Mutex;
    std::map<std::string, MethodScript, std::less<>> m_Scripts;
    std::vector<SimulatedSdkCall> m_Calls;
    std::vector<SimulatedSdkAnswer> m_Answers;
    std::map<std::string, std::vector<std::uint8_t>, std::less<>> m_Files;
    std::vector<std::uint8_t> m_Screenshot;
    std::string m_GameObjectName;
    std::string m_Pid;
    std::string m_Gid;
    bool m_ActivityPresent = true;
    bool m_Initialised = false;
    bool m_LoggedIn = false;
    int m_Logins = 0;
    int m_Payments = 0;

    std::condition_variable m_Wake;
    std::deque<Scheduled> m_Schedule;
    bool m_Stopping = false;
    std::thread m_Thread;
};

} // namespace Keldra::Platform
