/*
 * Sends messages through the engine log and through direct calls, and checks what reaches a
 * loopback HTTP collector. The fixture initialises the reporter and points it at the collector; a
 * test then logs, steps the frame loop until its sends have finished, and reads the received
 * bodies or the captured log. The reporter keeps its state in static members, which outlive a
 * test, so the base fixture resets them before and after. The test of the request classifier at
 * the end needs neither host nor server.
 */
#include "telemetry/TelemetryFixture.h"

namespace Keldra::Core
{
namespace
{

using Platform::EngineLog;
using Platform::HttpResponse;
using Platform::HttpResult;
using Platform::LogType;

class LogReporterTest : public Testing::TelemetryTest
{
protected:
    // The base call comes first: it clears the reporter's static state and installs the Java
    // bridge and application info that Init copies from. The URL is set after Init, and the test
    // that calls Init a second time sets it again as well.
    void SetUp() override
    {
        TelemetryTest::SetUp();
        VestroLogReporterAOT::Init();
        VestroLogReporterAOT::reportURL = m_Server.Url("/log");
    }

    // Cuts the message out of each body, in the order the collector lists the requests. The 7 is
    // the length of "&error=", so a body holding "&error=once&stackTrace=" yields "once". Both
    // markers must be present.
    std::vector<std::string> Errors() const
    {
        std::vector<std::string> errors;
        for (const auto& r : m_Server.Requests())
        {
            const auto at = r.body.find("&error=");
            const auto end = r.body.find("&stackTrace=");
            errors.push_back(r.body.substr(at + 7, end - at - 7));
        }
        return errors;
    }

    /// Lets every send finish, then a few more frames for anything that should not have come.
    void Settle()
    {
        // A failed ASSERT_TRUE leaves Settle only, not the calling test, and it compiles only in a
        // function that returns void.
        ASSERT_TRUE(RunUntil([&] { return m_Http->Pending() == 0; }));
        for (int i = 0; i < 5; ++i)
        {
            m_Loop->Step();
        }
    }
};

TEST_F(LogReporterTest, InitCopiesDeviceFactsAndWarnsWithoutBootComponent)
{
    EXPECT_TRUE(VestroLogReporterAOT::enableReport);
    // The first two values are the scripted Java bridge's answers and the model comes from the
    // application info, all in place before Init ran.
    EXPECT_EQ(VestroLogReporterAOT::traceId, "imei-1");
    EXPECT_EQ(VestroLogReporterAOT::phone_brand, "BrandX");
    EXPECT_EQ(VestroLogReporterAOT::phone_model, "ModelY");
    EXPECT_TRUE(Log().Contains(LogType::Log, "[VestroLogReporterAOT](Init)"));
    EXPECT_TRUE(Log().Contains(LogType::Warning, "[VestroLogReporterAOT](Init)"));
    EXPECT_EQ(Log().Count(LogType::Error), 0u);
}

TEST_F(LogReporterTest, MainThreadErrorIsPostedWithTheExactBody)
{
    VestroLogReporterAOT::pid = "101";
    VestroLogReporterAOT::gid = "2002";
    VestroLogReporterAOT::account = "acc";
    VestroLogReporterAOT::sid = "s9";
    VestroLogReporterAOT::userName = "\xE7\x8E\xA9\xE5\xAE\xB6";
    VestroLogReporterAOT::playerId = "p7";
    VestroLogReporterAOT::fullVersion = "1.2.3.45";

    EngineLog().Error("boom&k=v 50%");
    ASSERT_TRUE(RunUntilReceived(1));

    const auto requests = m_Server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/log");
    EXPECT_EQ(requests[0].contentType, "text/html; charset=utf-8");
    // Message text goes into the body as it is: the ampersand, equals sign, space and percent sign
    // arrive unescaped, and so do the UTF-8 bytes of the user name. appversion is the
    // application's version, while version is the fullVersion field set above.
    EXPECT_EQ(requests[0].body, "traceId=imei-1&brand=BrandX&device=ModelY&pid=101&gid=2002&account=acc&sid=s9"
                                "&userName=\xE7\x8E\xA9\xE5\xAE\xB6&playerId=p7&appversion=1.2.3&version=1.2.3.45"
                                "&error=boom&k=v 50%&stackTrace=");
}

TEST_F(LogReporterTest, OnlyErrorsAndExceptionsOfTheMainThreadAreReported)
{
    EngineLog().Warning("a warning");
    EngineLog().Info("a log");
    EngineLog().Write(LogType::Assert, "an assert");
    EngineLog().Error("");
    std::thread worker([] { EngineLog().Error("worker error"); });
    // Joining here makes sure the worker's error has been logged before Settle looks at the
    // pending sends, so a wrongly sent report would be counted.
    worker.join();
    EngineLog().Exception("unhandled", "at Game.Update()");
    Settle();

    const auto requests = m_Server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].body.find("&error=unhandled&stackTrace=at Game.Update()"), std::string::npos);
}

TEST_F(LogReporterTest, EachMessageAndStackIsSentAtMostTenTimes)
{
    // The limit counts per pair of message and stack. The 15 plain errors give 10 requests and the
    // 12 exceptions, with the same text but another stack, give 10 more: 20 requests from 2 keys.
    for (int i = 0; i < 15; ++i)
    {
        EngineLog().Error("same");
    }
    for (int i = 0; i < 12; ++i)
    {
        EngineLog().Exception("same", "other stack");
    }
    Settle();
    EXPECT_EQ(m_Server.Count(), 20u);
    EXPECT_EQ(VestroLogReporterAOT::ErrorKeyCount(), 2u);
}

TEST_F(LogReporterTest, NothingIsSentOnceMoreThanAHundredKeysWereSeen)
{
    // When "error 100" arrives, 100 keys are known, which is not yet more than a hundred, so it is
    // sent as the 101st. From then on a new key and the known "error 0" are both refused, although
    // "error 0" was sent only once. Clearing the map opens the way again.
    for (int i = 0; i < 101; ++i)
    {
        VestroLogReporterAOT::ReportLog("error " + std::to_string(i), "");
    }
    VestroLogReporterAOT::ReportLog("error 101", "");
    VestroLogReporterAOT::ReportLog("error 0", "");
    ASSERT_TRUE(RunUntilReceived(101));
    Settle();
    EXPECT_EQ(m_Server.Count(), 101u);

    VestroLogReporterAOT::ClearErrorMap();
    VestroLogReporterAOT::ReportLog("error 101", "");
    ASSERT_TRUE(RunUntilReceived(102));
    EXPECT_EQ(Errors().back(), "error 101");
}

TEST_F(LogReporterTest, InitTwiceSubscribesOnceAndDestroyStopsReports)
{
    VestroLogReporterAOT::Init();
    VestroLogReporterAOT::reportURL = m_Server.Url("/log");
    // A second subscription would deliver this one message twice.
    EngineLog().Error("once");
    Settle();
    EXPECT_EQ(m_Server.Count(), 1u);

    VestroLogReporterAOT::Destroy();
    EngineLog().Error("after destroy");
    Settle();
    EXPECT_EQ(m_Server.Count(), 1u);
    EXPECT_TRUE(VestroLogReporterAOT::enableReport) << "Destroy leaves the properties";
}

TEST_F(LogReporterTest, EmptyUrlIsASilentNoOp)
{
    VestroLogReporterAOT::reportURL.clear();
    // Drops what set-up logged, so that the error count below covers this test alone.
    Log().Clear();
    EngineLog().Error("nowhere to go");
    VestroLogReporterAOT::OnlyReportLog("direct", "");
    Settle();
    EXPECT_EQ(m_Server.Count(), 0u);
    EXPECT_EQ(Log().Count(LogType::Error), 1u) << "only the test's own error";
    EXPECT_EQ(m_Http->Pending(), 0u);
}

/// An HTTP facility that logs an error whenever a request is issued.
class NoisyHttp final : public Platform::IHttp
{
public:
    explicit NoisyHttp(Platform::IHttp& inner) : m_Inner(inner) {}
    Platform::HttpRequest Send(Platform::HttpRequestSpec spec, Platform::HttpCompletion done) override
    {
        EngineLog().Error("noisy send");
        return m_Inner.Send(std::move(spec), std::move(done));
    }
    // Nothing to do here, because the fixture attached the inner client to the frame loop, which
    // keeps driving it.
    void Poll() override {}
    std::size_t Pending() const noexcept override { return m_Inner.Pending(); }

private:
    // Not owned: the fixture's client must outlive this wrapper.
    Platform::IHttp& m_Inner;
};

TEST_F(LogReporterTest, ErrorsLoggedOnTheReportPathAreNotReported)
{
    Host().Set<Platform::IHttp>(std::make_shared<NoisyHttp>(*m_Http));
    // The send of "first" logs "noisy send" on the main thread, while the report is being issued.
    // Were that reported too, each send would cause another. The last check proves that the
    // message did reach the log and was left out by the reporter.
    EngineLog().Error("first");
    Settle();
    EXPECT_EQ(Errors(), std::vector<std::string>{"first"});
    EXPECT_TRUE(Log().Contains(LogType::Error, "noisy send"));
}

TEST_F(LogReporterTest, FailingEndpointDoesNotStallReports)
{
    m_Server.SetHandler([](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    std::vector<std::string> results;
    for (int i = 0; i < 12; ++i)
    {
        // The callbacks write to a local vector by reference, so the test has to wait for all 12
        // before it returns.
        VestroLogReporterAOT::OnlyReportLog("e" + std::to_string(i), "",
                                            [&](const std::string& error) { results.push_back(error); });
    }
    ASSERT_TRUE(RunUntil([&] { return results.size() == 12; }));
    EXPECT_EQ(m_Server.Count(), 12u);
    EXPECT_EQ(results.front(), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(Log().Count(LogType::Error), 0u);
}

TEST(RequestHasErrorsTest, CategoriesAndTexts)
{
    struct Case
    {
        HttpResult result;
        bool done;
        bool handler;
        bool expected;
        std::string text;
    };
    const std::vector<Case> cases = {
        {HttpResult::InProgress, false, true, false, ""},
        {HttpResult::InProgress, true, true, false, ""},
        {HttpResult::Success, true, true, false, ""},
        {HttpResult::ConnectionError, true, true, true, "refused"},
        {HttpResult::ProtocolError, true, true, true, "refused"},
        {HttpResult::DataProcessingError, true, true, true, "refused : bad body"},
        {HttpResult::DataProcessingError, true, false, true, "refused"},
    };
    // Starts with leftover text so that a call which does not write the string is noticed. The
    // same string then serves every row: the last one expects plain "refused" straight after
    // "refused : bad body", so the text must be replaced and not appended to.
    std::string error = "stale";
    EXPECT_FALSE(VestroLogReporterAOT::RequestHasErrors(nullptr, error));
    EXPECT_EQ(error, "");
    for (const auto& c : cases)
    {
        HttpResponse response;
        response.result = c.result;
        response.isDone = c.done;
        response.hasHandler = c.handler;
        response.error = "refused";
        response.handlerError = "bad body";
        EXPECT_EQ(ClickReporter::RequestHasErrors(&response, error), c.expected) << ToString(c.result);
        EXPECT_EQ(error, c.text) << ToString(c.result);
    }
}

} // namespace
} // namespace Keldra::Core
