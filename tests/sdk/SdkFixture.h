#pragma once
/// @file SdkFixture.h
/// @brief A headless host whose Java bridge is the simulated publisher SDK, with every static of the
/// SDK bridge and the login bootstrap reset, the bridge's log lines, the console and the game
/// callback's events recorded.

#include "keldra/platform/android/desktop/DesktopJavaBridge.h"
#include "keldra/platform/android/simulated/SimulatedPublisherSdk.h"
#include "keldra/sdk/QuorAndroidImpl.h"
#include "keldra/sdk/QuorSDK.h"
#include "keldra/sdk/SDKBridge.h"
#include "keldra/sdk/SdkLog.h"
#include "keldra/sdk/login/LoginBootstrap.h"
#include "support/HostFixture.h"

#include <mutex>

#ifdef KELDRA_HAS_JNI
#include "platform/android/jni/support/JniTesting.h"
#endif

namespace Keldra::Testing
{

struct SdkEvent
{
    quorsdk::ESDKCallbackType code;
    quorsdk::SdkPayload payload;
};

inline void ResetSdkStatics()
{
    SDK::SDKBridge::ResetForTests();
    quorsdk::QuorAndroidImpl::ResetForTests();
    quorsdk::QuorSDK::SetInstanceForTests(nullptr);
    Gameplay::Login::LoginSdkStateAOT::ResetForTests();
    Gameplay::Login::SDKLoginBridgeAOT::ResetForTests();
    Gameplay::Login::LoginSdkBootstrapAOT::ResetForTests();
}

class SdkTest : public HostTest
{
protected:
    virtual Platform::SimulatedSdkOptions SdkOptions() { return {}; }
    /// "simulated": the simulated SDK; "jni": the fake Java SDK behind the JNI bridge (it answers from
    /// its own Java thread through the native message method).
    virtual std::string BridgeKind() { return "simulated"; }

    void SetUp() override
    {
        HostTest::SetUp();
        ResetSdkStatics();
        m_Sdk = std::make_shared<Platform::SimulatedPublisherSdk>(SdkOptions());
        Host().Set<Platform::IJavaBridge>(m_Sdk);
#ifdef KELDRA_HAS_JNI
        if (BridgeKind() == "jni")
        {
            m_Jni = MakeJniBridge(true);
            m_JniSdk = std::make_unique<JniSdkControl>(m_Jni);
            Host().Set<Platform::IJavaBridge>(m_Jni);
        }
#endif
        SDK::SDKBridge::LogInfoFormat = [this](std::string_view format, quorsdk::LogValueArray args)
        { m_BridgeLog.push_back(quorsdk::FormatComposite(format, args)); };
        quorsdk::Console::SetCaptureForTests(
            [this](std::string_view line)
            {
                std::lock_guard lock(m_ConsoleMutex);
                m_Console.emplace_back(line);
            });
    }

    void TearDown() override
    {
        ResetSdkStatics();
#ifdef KELDRA_HAS_JNI
        m_JniSdk.reset();
#endif
        quorsdk::Console::SetCaptureForTests(nullptr);
        HostTest::TearDown();
    }

    /// The listener, with the recording game callback.
    SDK::SDKBridge& Bridge()
    {
        auto& bridge = SDK::SDKBridge::Instance();
        if (!bridge.HasListener())
        {
            bridge.RegistListener(
                [this](quorsdk::ESDKCallbackType code, const quorsdk::SdkPayload& payload) {
                    m_Events.push_back({code, payload});
                });
        }
        return bridge;
    }

    /// Delivers one SDK message to "SDKBridge" at once.
    bool Send(std::string_view message, std::optional<std::string> text)
    {
        return m_Sdk->SceneMessages().SendNow(SDK::SDKBridge::k_ObjectName, message, text);
    }

    /// The SDK calls recorded by the SDK of this test's bridge.
    std::vector<Platform::SimulatedSdkCall> SdkCalls()
    {
#ifdef KELDRA_HAS_JNI
        if (m_JniSdk)
        {
            std::vector<Platform::SimulatedSdkCall> calls;
            for (auto& call : m_JniSdk->Calls())
            {
                calls.push_back({{call.args}, call.method, call.returns});
            }
            return calls;
        }
#endif
        return m_Sdk->Calls();
    }
    void ClearSdkRecords()
    {
#ifdef KELDRA_HAS_JNI
        if (m_JniSdk)
        {
            m_JniSdk->ClearRecords();
            return;
        }
#endif
        m_Sdk->ClearRecords();
    }
    void SdkThrows(std::string method, std::string message)
    {
#ifdef KELDRA_HAS_JNI
        if (m_JniSdk)
        {
            m_JniSdk->Throws(method, message);
            return;
        }
#endif
        m_Sdk->Throws(std::move(method), std::move(message));
    }
    /// Whether the engine has an activity (JNI: the fake SDK is dropped from the bridge).
    void SdkActivityPresent(bool present)
    {
#ifdef KELDRA_HAS_JNI
        if (m_JniSdk && !present)
        {
            m_Jni->SetActivity(nullptr);
            return;
        }
#endif
        m_Sdk->SetActivityPresent(present);
    }
    /// outcome: "success", "fail", "cancel".
    void SdkScript(std::string method, std::string_view outcome, std::string code = "-1",
                   std::string msg = "simulated failure")
    {
#ifdef KELDRA_HAS_JNI
        if (m_JniSdk)
        {
            m_JniSdk->Script(method, outcome, code, msg);
            return;
        }
#endif
        m_Sdk->Script(std::move(method),
                      outcome == "fail"     ? Platform::SdkOutcome::Fail
                      : outcome == "cancel" ? Platform::SdkOutcome::Cancel
                                            : Platform::SdkOutcome::Success,
                      std::move(code), std::move(msg));
    }

    std::vector<std::string> Console() const
    {
        std::lock_guard lock(m_ConsoleMutex);
        return m_Console;
    }

    bool BridgeLogged(std::string_view line) const
    {
        return std::find(m_BridgeLog.begin(), m_BridgeLog.end(), line) != m_BridgeLog.end();
    }

    /// Runs frames until `done` holds (false after the limit).
    bool RunUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done())
        {
            if (std::chrono::steady_clock::now() > end)
            {
                return false;
            }
            Loop().Step();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    std::shared_ptr<Platform::SimulatedPublisherSdk> m_Sdk;
#ifdef KELDRA_HAS_JNI
    std::shared_ptr<Platform::JniJavaBridge> m_Jni;
    std::unique_ptr<JniSdkControl> m_JniSdk;
#endif
    std::vector<SdkEvent> m_Events;
    std::vector<std::string> m_BridgeLog;
    mutable std::mutex m_ConsoleMutex;
    std::vector<std::string> m_Console;
};

} // namespace Keldra::Testing
