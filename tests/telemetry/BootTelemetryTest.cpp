/*
 * Tests what happens to telemetry and crash reporting when the assembly loader is created at boot.
 * The fixture points the application's roots into a temporary directory, installs a recording
 * crash reporter and builds a configuration whose URLs lead to the test server. Tests then create
 * a loader with or without a live BootTelemetry, step the loop, and read the results from the
 * server's requests, the captured log or the recorded crash calls. The order matters: a
 * BootTelemetry has to exist before the loader for its hooks to report.
 */
#include "keldra/telemetry/BootTelemetry.h"

#include "keldra/boot/AssemblyLoader.h"
#include "keldra/platform/crash/headless/RecordingCrashReporter.h"
#include "keldra/platform/scene/Scene.h"
#include "support/HostFixture.h"
#include "telemetry/TelemetryFixture.h"

#include <filesystem>
#include <fstream>

namespace Keldra::Core
{
namespace
{

using Platform::LogType;
using Op = Platform::RecordingCrashReporter::Op;

class BootTelemetryTest : public Testing::TelemetryTest
{
protected:
    void SetUp() override
    {
        TelemetryTest::SetUp();
        // The flag is static and outlives a test, so it is cleared here and again in TearDown;
        // left set, it would carry one test's start into the next.
        CrashReporterStart::s_BuglyInited = false;
        m_Root = m_Temp.Path();
        std::filesystem::create_directories(m_Root / "persistent");
        std::filesystem::create_directories(m_Root / "package");
        auto info = Host().Get<Platform::IApplication>().Info();
        info.persistentDataPath = m_Root / "persistent";
        info.streamingAssetsPath = m_Root / "package";
        info.developerBuild = true;
        // The info is changed as a local object and handed back whole, which keeps the fields not
        // set here.
        Host().Get<Platform::IApplication>().SetInfo(info);
        m_Crash = std::make_shared<Platform::RecordingCrashReporter>();
        // The test keeps its own reference, so it can read the recorded calls later.
        Host().Set<Platform::ICrashReporter>(m_Crash);
    }

    void TearDown() override
    {
        if (m_Loader != nullptr)
        {
            // The loader's object is destroyed and the loop stepped while the host still exists;
            // the base TearDown must come after.
            Platform::Scene().Destroy(m_Loader->Object());
            m_Loop->Step();
        }
        CrashReporterStart::s_BuglyInited = false;
        TelemetryTest::TearDown();
    }

    std::shared_ptr<GameLoaderConfig> Config()
    {
        auto config = std::make_shared<GameLoaderConfig>();
        // The trailing question mark belongs to the URL, as the reporter appends its parameters
        // directly.
        config->clickReportURL = m_Server.Url("/click?");
        config->logReportURL = m_Server.Url("/log");
        config->plat = "android";
        config->gameCode = "kd";
        config->gid = "2002";
        config->pid = "101";
        config->buglyAppID = "0123456789";
        return config;
    }

    /// A packaged entry file: read as a plain file in the creation call (its content is not a module).
    void PlaceEntryFile()
    {
        const auto dir = m_Root / "package" / "Assemblies" / "HotUpdateAssemblies";
        std::filesystem::create_directories(dir);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a loader can read it.
        std::ofstream(dir / "Keldra.HybridCLRCustom.Runtime.dll.bytes", std::ios::binary) << "not a module";
    }

    void CreateLoader(std::shared_ptr<GameLoaderConfig> config)
    {
        Platform::SceneObject& object = Platform::Scene().CreateObject("AssemblyLoader");
        // The scene object owns the component; m_Loader is a plain pointer that TearDown uses to
        // find the object.
        m_Loader = &object.AddComponent<AssemblyLoader>(std::move(config), nullptr);
    }

    std::vector<std::string> ClickTypes() const
    {
        std::vector<std::string> types;
        for (const auto& r : m_Server.Requests())
        {
            // Log reports go to the same server under /log and must not be counted.
            if (r.path == "/click")
            {
                // The value starts 6 characters after the match and ends at the next ampersand. In
                // "&type=1000&time=" with the match at 0, that ampersand is at 10, so the length
                // is 10 - 0 - 6 = 4.
                const auto at = r.target.find("&type=");
                types.push_back(r.target.substr(at + 6, r.target.find('&', at + 1) - at - 6));
            }
        }
        return types;
    }

    Keldra::Testing::TempDir m_Temp; // unique per process and test
    std::filesystem::path m_Root;
    std::shared_ptr<Platform::RecordingCrashReporter> m_Crash;
    AssemblyLoader* m_Loader = nullptr;
};

TEST_F(BootTelemetryTest, BootHooksStartTheReportersAndSendTheFirstStepsInOrder)
{
    PlaceEntryFile();
    BootTelemetry telemetry;
    CreateLoader(Config());

    // No frame has run yet, so these values must have been set during the creation call.
    EXPECT_EQ(VestroLogReporterAOT::reportURL, m_Server.Url("/log"));
    EXPECT_EQ(VestroLogReporterAOT::pid, "101");
    EXPECT_EQ(VestroClickReporterAOT::gameCode, "kd");
    EXPECT_TRUE(
        Log().Contains(LogType::Log, "[VestroClickReporterAOT](Init) pid-> 101 gid-> 2002 traceId-> imei-1"));
    m_Loader->RegisterGameLoaderUIHandler([] {}); // what the loading view does; the entry load follows
    // Waiting for an empty client as well as three clicks lets a surplus click already in flight
    // arrive and fail the exact comparison below.
    ASSERT_TRUE(RunUntil([&] { return ClickTypes().size() >= 3 && m_Http->Pending() == 0; }));
    EXPECT_EQ(ClickTypes(), (std::vector<std::string>{"1000", "1010", "1020"}));
    const auto requests = m_Server.Requests();
    const auto click =
        std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.path == "/click"; });
    // Dereferencing is fine without a check because the assertion above guarantees at least three
    // clicks.
    const std::string first = click->target;
    // The text is cut before the time parameter, so the comparison does not depend on the clock.
    EXPECT_EQ(first.substr(0, first.find("&time=")),
              "/click?plat=android&pid=101&gid=2002&traceId=imei-1&type=1000");
}

TEST_F(BootTelemetryTest, DestroyedAttachmentLeavesTheHooksSilent)
{
    PlaceEntryFile();
    {
        // The attachment ends with this scope, before the loader exists.
        BootTelemetry telemetry;
    }
    CreateLoader(Config());
    // A few frames give a wrongly queued click the chance to reach the server before its absence
    // is checked.
    for (int i = 0; i < 5; ++i)
    {
        m_Loop->Step();
    }
    EXPECT_FALSE(VestroClickReporterAOT::enableReport);
    EXPECT_TRUE(ClickTypes().empty());
}

TEST_F(BootTelemetryTest, CrashReporterStartsOnceWithTheBootConfiguration)
{
    // With no loader there is no configuration: the call warns and leaves the flag unset, so a
    // later call can still start the reporter.
    CrashReporterStart::EnsureInitBugly();
    EXPECT_TRUE(Log().Contains(LogType::Warning,
                               "[AssemblyLoader](EnsureInitBugly) Instance or gameLoaderConfig is null"));
    EXPECT_FALSE(CrashReporterStart::s_BuglyInited);
    EXPECT_TRUE(m_Crash->Calls().empty());

    CreateLoader(Config());
    CrashReporterStart::EnsureInitBugly();
    // The repeated call must add nothing, which the total of four recorded calls below confirms.
    CrashReporterStart::EnsureInitBugly();
    EXPECT_TRUE(CrashReporterStart::s_BuglyInited);

    const auto calls = m_Crash->Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].op, Op::SetDebugMode);
    EXPECT_TRUE(calls[0].debug);
    EXPECT_EQ(calls[1].op, Op::ConfigDefault);
    // The channel is the configuration's gid, and the app id further down is its buglyAppID.
    // Version and user are not part of Config().
    EXPECT_EQ(calls[1].channel, "2002");
    EXPECT_EQ(calls[1].version, "1.2.3");
    EXPECT_EQ(calls[1].user, "imei-1");
    EXPECT_EQ(calls[1].delayMs, 0);
    EXPECT_EQ(calls[2].op, Op::Init);
    EXPECT_EQ(calls[2].appId, "0123456789");
    EXPECT_EQ(calls[3].op, Op::EnableExceptionHandler);
}

} // namespace
} // namespace Keldra::Core
