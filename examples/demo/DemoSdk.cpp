// The demo game's SDK step: initialise the publisher SDK with the boot configuration's ids, and on
// its init answer let the login bootstrap log in (event 10 on the event dispatcher). The bootstrap
// sends the login funnel steps "1004", 2490 and "1005" to the click collector.
#include "DemoSteps.h"
#include "keldra/platform/Host.h"

#if defined(KELDRA_DEMO_HAS_SDK)
#include "keldra/boot/AssemblyLoader.h"
#include "keldra/boot/GameLoaderConfig.h"
#include "keldra/core/events/EventDispatcherAOT.h"
#include "keldra/platform/android/simulated/SimulatedPublisherSdk.h"
#include "keldra/platform/engine/FrameLoop.h"
#include "keldra/platform/scene/Scene.h"
#include "keldra/sdk/SDKBridge.h"
#include "keldra/sdk/login/LoginBootstrap.h"
#include "keldra/telemetry/ClickReporters.h"
#endif

#include <chrono>

namespace Keldra::Demo
{

#if defined(KELDRA_DEMO_HAS_SDK)
namespace
{

using Gameplay::Login::LoginSdkBootstrapAOT;
using Gameplay::Login::LoginSdkStateAOT;

// Measured from Begin, so one limit covers both the init answer and the login.
constexpr double k_TimeoutSeconds = 10.0;

// Drives the login as a small state machine. The SDK callback records the init answer, Update
// starts the login and watches the shared login state, and Finish writes the result once. The step
// counts as active only while the result is Running.
class SdkStep final : public Platform::Component
{
public:
    explicit SdkStep(SdkResult& result) : m_Result(result) {}

    void Begin()
    {
        m_Started = Platform::Service<Platform::IFrameLoop>().RealtimeSinceStartup();
        Core::ClickReporter::Init(); // the game's second funnel reporter (the login step 2490)
        // The listener is registered before Init, so an answer given during the Init call itself
        // is still received.
        SDK::SDKBridge::Instance().RegistListener(
            [this](quorsdk::ESDKCallbackType code, const quorsdk::SdkPayload&)
            {
                if (code == quorsdk::ESDKCallbackType::OnInitSuccess)
                {
                    // Only a flag is set here. The login starts from the next Update, outside the
                    // SDK's callback.
                    m_InitSucceeded = true;
                }
                else if (code == quorsdk::ESDKCallbackType::OnInitFailed)
                {
                    Finish(StepState::Failed, "the SDK refused init");
                }
            });
        quorsdk::QuorInitInfo init;
        // Without a loader or a configuration the ids keep the defaults of the init info, and init
        // is still requested.
        if (Core::AssemblyLoader* loader = Core::AssemblyLoader::Instance();
            loader && loader->gameLoaderConfig)
        {
            init.gid = loader->gameLoaderConfig->gid;
            init.pid = loader->gameLoaderConfig->GetPID();
            init.appKey = loader->gameLoaderConfig->appKey;
        }
        init.localInfo = quorsdk::QuorLocaleInfo::SIMPLIFIED_CHINESE();
        SDK::SDKBridge::Init(init);
    }

    // Closes the step from the callback, from Update or from StopSdkStep. The first call wins: it
    // leaves the Running state, so a later one cannot overwrite the outcome.
    void Finish(StepState state, std::string detail)
    {
        if (m_Result.state != StepState::Running)
        {
            return;
        }
        m_Result.state = state;
        m_Result.detail = std::move(detail);
        m_Result.gameId = LoginSdkStateAOT::GameID;
        m_Result.partnerId = LoginSdkStateAOT::PartnerID;
        // A failed step may have no login answer or no open id in it; the result's open id is then
        // left as it was.
        if (LoginSdkStateAOT::loginBean && LoginSdkStateAOT::loginBean->openid)
        {
            m_Result.openId = *LoginSdkStateAOT::loginBean->openid;
        }
        // Seconds to milliseconds, counted from Begin, so the init wait is included. Begin at 1.25
        // and finish at 1.75 gives 500 ms.
        m_Result.loginMs =
            (Platform::Service<Platform::IFrameLoop>().RealtimeSinceStartup() - m_Started) * 1000.0;
        Record();
    }

protected:
    void Update() override
    {
        if (m_Result.state != StepState::Running)
        {
            return;
        }
        // The second flag makes this run once, although the init flag stays set for the frames
        // that follow.
        if (m_InitSucceeded && !m_LoginStarted)
        {
            // The game raises the init event; the bootstrap then logs in.
            m_LoginStarted = true;
            LoginSdkBootstrapAOT::TryStartAfterSdkInit();
            Core::AOT::EventDispatcherAOT::Instance().Dispatch(
                static_cast<int>(Gameplay::Login::LoginEventDefine::k_SDKInitSucceed));
        }
        // Success is tested first, because a finished login that is no longer in progress would
        // otherwise match the failure branch below. A login completed during the dispatch above is
        // seen in this same Update.
        if (LoginSdkStateAOT::IsSDKLogined)
        {
            Finish(StepState::Done, {});
        }
        else if (m_LoginStarted && !LoginSdkStateAOT::IsLoginInProgress)
        {
            Finish(StepState::Failed, "the login ended without success");
        }
        else if (Platform::Service<Platform::IFrameLoop>().RealtimeSinceStartup() - m_Started >
                 k_TimeoutSeconds)
        {
            // The text tells which half timed out: the login if init had succeeded, otherwise
            // init.
            Finish(StepState::Failed, m_InitSucceeded ? "no login answer" : "no init answer");
        }
    }

private:
    void Record()
    {
        // Only the simulated SDK offers these call and answer lists. With another bridge the cast
        // gives null, and the result's lists stay untouched.
        auto* sdk = dynamic_cast<Platform::SimulatedPublisherSdk*>(
            Platform::Host::Current().Find<Platform::IJavaBridge>());
        if (sdk == nullptr)
        {
            return;
        }
        m_Result.calls.clear();
        m_Result.answers.clear();
        for (const auto& call : sdk->Calls())
        {
            m_Result.calls.push_back(call.method);
        }
        for (const auto& answer : sdk->Answers())
        {
            m_Result.answers.push_back(answer.message);
        }
    }

    SdkResult& m_Result;
    double m_Started = 0.0;
    bool m_InitSucceeded = false;
    bool m_LoginStarted = false;
};

// A weak reference, since the scene object holds the component. StopSdkStep does nothing when it
// is empty, as it is if the step was skipped.
Platform::WeakRef<SdkStep> s_Step;

} // namespace

void StartSdkStep(SdkResult& result)
{
    Platform::Host* host = Platform::Host::TryCurrent();
    if (host == nullptr || host->Find<Platform::IJavaBridge>() == nullptr)
    {
        result.state = StepState::Skipped;
        result.detail = "no Java bridge in this host";
        return;
    }
    // Must be set before Begin: Finish ignores calls in other states, so an init refusal arriving
    // during Begin would be lost and Update would do nothing.
    result.state = StepState::Running;
    auto& step = Platform::Scene().CreateObject("DemoSdkLogin").AddComponent<SdkStep>(result);
    s_Step = step.WeakAs<SdkStep>();
    step.Begin();
}

void StopSdkStep(SdkResult& result)
{
    if (SdkStep* step = s_Step.Get())
    {
        // Has no effect on a step that already ended, so stopping after a completed run keeps its
        // result.
        step->Finish(StepState::Failed, "stopped before the login finished");
    }
    (void)result;
}

#else

void StartSdkStep(SdkResult& result)
{
    result.state = StepState::Skipped;
    result.detail = "the SDK bridge is not part of this build";
}

void StopSdkStep(SdkResult&) {}

#endif

bool DemoScenario::PrintSdkReport(std::FILE* out, const SdkResult& result)
{
    auto join = [](const std::vector<std::string>& names)
    {
        std::string text;
        for (const auto& name : names)
        {
            // The separator is left out while the text is empty, so "a" and "b" become "a, b" and
            // an empty list prints nothing.
            text += (text.empty() ? "" : ", ") + name;
        }
        return text;
    };
    std::fprintf(out, "sdk         %-8s gameId=%s partnerId=%s openid=%s in %.1f ms%s%s\n",
                 ToString(result.state), result.gameId.c_str(), result.partnerId.c_str(),
                 result.openId.c_str(), result.loginMs, result.detail.empty() ? "" : " - ",
                 result.detail.c_str());
    std::fprintf(out, "  sdk calls   %s\n", join(result.calls).c_str());
    std::fprintf(out, "  sdk answers %s\n", join(result.answers).c_str());
    // A step still running when the report is printed counts as unsuccessful too; skipped and
    // never started steps pass.
    return result.state != StepState::Failed && result.state != StepState::Running;
}

} // namespace Keldra::Demo
