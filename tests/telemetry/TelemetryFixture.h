/*
 * Puts the static telemetry state into a known condition around each test and lets a test step
 * frames until a network condition holds. Set-up first clears the reporters, then installs the
 * HTTP client, Java bridge, clock and application info in the host. A derived fixture initialises
 * its reporter only after this, since initialising reads those facilities. Requests move forward
 * only while the frame loop is stepped, which the two waiting helpers do.
 */
#pragma once
/// @file TelemetryFixture.h
/// @brief A headless host with libcurl HTTP on its frame loop, a scripted Java bridge, a manual
/// clock and a loopback collector; the reporters start from their initial state.

#include "platform/http/LoopbackServer.h"
#include "support/HostFixture.h"

#include "keldra/boot/NativeUtility.h"
#include "support/FakeJavaBridge.h"
#include "keldra/platform/app/Application.h"
#include "keldra/platform/clock/ManualClock.h"
#include "keldra/platform/engine/headless/HeadlessFrameLoop.h"
#include "keldra/platform/headless/HeadlessHost.h"
#include "keldra/platform/http/curl/CurlHttp.h"
#include "keldra/telemetry/ClickReporters.h"
#include "keldra/telemetry/VestroLogReporterAOT.h"

namespace Keldra::Testing
{

inline void ResetReporters()
{
    using Core::VestroLogReporterAOT;
    // Destroy ends the reports but leaves the properties as they are, so the flag and each string
    // are cleared by hand below.
    VestroLogReporterAOT::Destroy();
    VestroLogReporterAOT::ClearErrorMap();
    VestroLogReporterAOT::enableReport = false;
    for (std::string* field :
         {&VestroLogReporterAOT::reportURL, &VestroLogReporterAOT::traceId, &VestroLogReporterAOT::phone_brand,
          &VestroLogReporterAOT::phone_model, &VestroLogReporterAOT::pid, &VestroLogReporterAOT::gid,
          &VestroLogReporterAOT::account, &VestroLogReporterAOT::sid, &VestroLogReporterAOT::userName,
          &VestroLogReporterAOT::playerId, &VestroLogReporterAOT::fullVersion})
    {
        field->clear();
    }
    Core::VestroClickReporterAOT::State() = {};
    Core::ClickReporter::State() = {};
    Core::NativeUtility::ResetCache();
}

class TelemetryTest : public HostTest
{
protected:
    static constexpr const char* k_NativeClass = "com.tessik.android.NativeUtility";

    void SetUp() override
    {
        HostTest::SetUp();
        ResetReporters();
        // Borrowed from the host, not owned by the fixture.
        m_Loop = Platform::HeadlessLoop(Host());
        m_Http = std::make_shared<Platform::CurlHttp>();
        m_Http->AttachTo(*m_Loop);
        Host().Set<Platform::IHttp>(m_Http);
        m_Java = std::make_shared<Platform::FakeJavaBridge>();
        // The last argument selects the answer: the same class and method return "imei-1" for
        // GetImei and "BrandX" for GetPhoneBrand.
        m_Java->Returns(k_NativeClass, "VeyraInvoke", std::string("imei-1"), "GetImei");
        m_Java->Returns(k_NativeClass, "VeyraInvoke", std::string("BrandX"), "GetPhoneBrand");
        Host().Set<Platform::IJavaBridge>(m_Java);
        m_Clock = std::make_shared<Platform::ManualClock>();
        Host().Set<Platform::IClock>(m_Clock);
        auto info = Host().Get<Platform::IApplication>().Info();
        info.version = "1.2.3";
        info.deviceModel = "ModelY";
        Host().Get<Platform::IApplication>().SetInfo(info);
    }

    void TearDown() override
    {
        ResetReporters();
        // The host's share goes first. If a test installed a wrapper that refers to m_Http, the
        // wrapper is released before the client it refers to.
        Host().Set<Platform::IHttp>(nullptr);
        m_Http.reset();
        HostTest::TearDown();
    }

    /// Runs frames until `done` holds (false after the time limit).
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        return PumpUntil([this] { m_Loop->Step(); }, done, limit);
    }
    /// Runs frames until the collector has `count` requests and no request is pending.
    bool RunUntilReceived(std::size_t count)
    {
        // The collector can count a request before the client has handled the answer, hence the
        // second condition. More than `count` requests also pass, so a test that needs an exact
        // number compares it afterwards.
        return RunUntil([&] { return m_Server.Count() >= count && m_Http->Pending() == 0; });
    }

    LoopbackServer m_Server;
    Platform::HeadlessFrameLoop* m_Loop = nullptr;
    std::shared_ptr<Platform::CurlHttp> m_Http;
    std::shared_ptr<Platform::FakeJavaBridge> m_Java;
    std::shared_ptr<Platform::ManualClock> m_Clock;
};

} // namespace Keldra::Testing
