/*
 * Checks the click queries that the two reporters, VestroClickReporterAOT and ClickReporter, send
 * to a local test server. The fixture fixes the clock, and Enable fills both reporter states
 * directly, without going through Init. A report is queued by the call and travels while the loop
 * runs, so tests wait for the server's count before reading a request. Other cases cover disabled
 * reporters, a lacking URL, Init itself and the sending order behind a stalled endpoint.
 */
#include "telemetry/TelemetryFixture.h"

namespace Keldra::Core
{
namespace
{

using Platform::LogType;

class ClickReporterTest : public Testing::TelemetryTest
{
protected:
    void SetUp() override
    {
        TelemetryTest::SetUp();
        // 2024-01-01T00:00:00.250Z
        m_Clock->SetUtcUnixMillis(1'704'067'200'250);
    }

    /// Both reporters on, with the same fixed values.
    void Enable()
    {
        // The reporters have separate states. The list holds pointers, so the assignments change
        // the reporters themselves and not copies.
        for (ClickReporterState* state : {&VestroClickReporterAOT::State(), &ClickReporter::State()})
        {
            state->enableReport = true;
            state->clickReportURL = m_Server.Url("/click?");
            state->plat = "android";
            state->pid = "101";
            state->gid = "2002";
            state->traceId = "imei-1";
            state->sid = "s9";
            state->account = "acc";
            state->phone_brand = "BrandX";
            state->phone_model = "ModelY";
        }
    }

    // Needs at least one received request, so wait with RunUntilReceived first.
    std::string LastTarget() const { return m_Server.Requests().back().target; }
};

TEST_F(ClickReporterTest, EveryVariantSendsItsExactQuery)
{
    Enable();
    const std::string head = "/click?plat=android&pid=101&gid=2002&traceId=imei-1&type=";
    const std::string time = "&time=1704067200250&sid=s9&account=acc";
    struct Case
    {
        std::function<void()> report;
        std::string target;
    };
    // The first two cases carry brand and model, the others the model alone. An extra string is
    // appended unchanged at the very end, and an empty one gives the same query as none.
    const std::vector<Case> cases = {
        {[] { VestroClickReporterAOT::Report(VestroClickReporterAOT::k_ReportType_Launch); },
         head + "1000" + time + "&phone_brand=BrandX&phone_model=ModelY"},
        {[] { ClickReporter::Report(ClickTypeDefine::k_ReportType_SDKLogin); },
         head + "2490" + time + "&phone_brand=BrandX&phone_model=ModelY"},
        {[] { ClickReporter::Report(std::string_view("1004")); }, head + "1004" + time + "&phone_model=ModelY"},
        {[] { ClickReporter::Report(2150); }, head + "2150" + time + "&phone_model=ModelY"},
        {[] { ClickReporter::Report(2150, "&step=3"); }, head + "2150" + time + "&phone_model=ModelY&step=3"},
        {[] { ClickReporter::Report(2150, ""); }, head + "2150" + time + "&phone_model=ModelY"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        cases[i].report();
        // The server's count runs on across cases, hence i + 1. Waiting before the next report
        // ensures that the last request belongs to this case.
        ASSERT_TRUE(RunUntilReceived(i + 1));
        EXPECT_EQ(LastTarget(), cases[i].target) << "case " << i;
        EXPECT_EQ(m_Server.Requests().back().method, "GET");
    }
}

TEST_F(ClickReporterTest, TimeIsWholeMillisecondsSinceTheUnixEpoch)
{
    Enable();
    // A tick is 100 ns, so 10,000 make a millisecond: the offset is 1704067200250.9999 ms. The
    // expected 250 shows that the fraction is cut off; rounding would give 251.
    m_Clock->SetUtcTicks(Platform::k_UnixEpochTicks + 17'040'672'002'509'999); // 250.9999 ms past the second
    VestroClickReporterAOT::Report("1000");
    ASSERT_TRUE(RunUntilReceived(1));
    EXPECT_NE(LastTarget().find("&time=1704067200250&"), std::string::npos) << LastTarget();
}

TEST_F(ClickReporterTest, SilentBeforeInitAndLoudWithoutUrl)
{
    // Neither reporter has a URL here either, yet nothing is logged: the enable flag is checked
    // before the URL.
    VestroClickReporterAOT::Report("1000");
    ClickReporter::Report(ClickTypeDefine::k_ReportType_Launch);
    ClickReporter::Report(1, "&x=1");
    EXPECT_TRUE(Log().Entries().empty());

    // Setting the flag alone, without Init, leaves the URL empty and so reaches the error path.
    VestroClickReporterAOT::enableReport = true;
    ClickReporter::enableReport = true;
    VestroClickReporterAOT::Report("1000");
    ClickReporter::Report(std::string_view("1000"));
    // Comparing the whole list demands exactly one error per reporter, in call order.
    EXPECT_EQ(Log().Texts(LogType::Error),
              (std::vector<std::string>{"[VestroClickReporterAOT](Report) url is null or empty!",
                                        "[ClickReporter](Report) url is null or empty!"}));
    EXPECT_EQ(m_Http->Pending(), 0u);
    EXPECT_EQ(m_Server.Count(), 0u);
}

TEST_F(ClickReporterTest, InitCopiesDeviceFactsDownTheChainAndLogsOnce)
{
    // The calls run from the log reporter to ClickReporter, and the device values must have
    // reached the last one by the end.
    VestroLogReporterAOT::Init();
    VestroClickReporterAOT::Init();
    ClickReporter::Init();
    EXPECT_TRUE(VestroClickReporterAOT::enableReport);
    EXPECT_TRUE(ClickReporter::enableReport);
    EXPECT_EQ(ClickReporter::traceId, "imei-1");
    EXPECT_EQ(ClickReporter::phone_brand, "BrandX");
    EXPECT_EQ(ClickReporter::phone_model, "ModelY");
    const auto infos = Log().Texts(LogType::Log);
    // No pid or gid was set, so both print as empty and leave two spaces in a row. Counting the
    // exact line catches a second logging as well as a lacking one.
    EXPECT_EQ(std::count(infos.begin(), infos.end(),
                         "[VestroClickReporterAOT](Init) pid->  gid->  traceId-> imei-1 phone_brand-> BrandX "
                         "deviceModel-> ModelY"),
              1);
}

TEST_F(ClickReporterTest, ValuesWithSpacesAndChineseStillArrive)
{
    Enable();
    // The non-ASCII ending is spelled as bytes, so it does not depend on the source file's
    // encoding.
    VestroClickReporterAOT::phone_model = "Galaxy S9 \xE5\x9E\x8B";
    VestroClickReporterAOT::account = "a&b=c";
    VestroClickReporterAOT::Report("1010");
    ASSERT_TRUE(RunUntilReceived(1));
    // The account is searched for in the raw target, because its unescaped ampersand would split
    // it into account=a and b=c when parsed. The model is compared as a parsed parameter instead.
    EXPECT_NE(LastTarget().find("&account=a&b=c&"), std::string::npos) << "ampersands stay as the receiver expects";
    EXPECT_EQ(m_Server.Requests().back().Param("phone_model"), "Galaxy S9 \xE5\x9E\x8B");
}

TEST_F(ClickReporterTest, ClicksQueuedInOneFrameAllArriveInOrderPastASlowEndpoint)
{
    Enable();
    // Must precede the reports: the first request then stays unanswered and blocks those behind
    // it.
    m_Server.HoldResponses();
    constexpr int k_Count = 40;
    for (int i = 0; i < k_Count; ++i)
    {
        ClickReporter::Report(3000 + i);
    }
    ASSERT_TRUE(RunUntil([&] { return m_Server.Count() == 1; }));
    for (int i = 0; i < 10; ++i)
    {
        m_Loop->Step(); // frames go on while the endpoint holds the running request
    }
    // All 40 clicks were reported, but the client holds one; the other 39 wait their turn outside
    // it.
    EXPECT_EQ(m_Http->Pending(), 1u) << "clicks go out one at a time";
    EXPECT_EQ(m_Server.Count(), 1u);
    m_Server.ReleaseResponses();
    ASSERT_TRUE(RunUntilReceived(k_Count));
    std::vector<std::string> types;
    std::vector<std::string> expected;
    for (int i = 0; i < k_Count; ++i)
    {
        // Types 3000 to 3039 number the clicks, so a lost, doubled or reordered one makes the
        // lists differ.
        types.push_back(m_Server.Requests()[static_cast<std::size_t>(i)].Param("type"));
        expected.push_back(std::to_string(3000 + i));
    }
    EXPECT_EQ(types, expected);
}

} // namespace
} // namespace Keldra::Core
