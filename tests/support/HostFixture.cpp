/*
 * Gives each test its own directory tree and its own headless host. SetUp creates the directory,
 * derives the host's roots from it, builds the host, makes it current and then attaches the
 * capture sink. TearDown undoes this in reverse, so the directory goes last, once the host using
 * it is gone.
 */
#include "support/HostFixture.h"

#include <atomic>
#include <string>
#include <system_error>
#include <unistd.h>

namespace Keldra::Testing
{
namespace fs = std::filesystem;

TempDir::TempDir()
{
    static std::atomic<unsigned> s_Counter{0};
    std::string name = "keldra-test-" + std::to_string(::getpid()) + "-" + std::to_string(s_Counter++);
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
    {
        name += "-";
        name += info->name();
    }
    // Names of parameterised tests contain a slash, as in "Works/0", which would add a directory
    // level; here it becomes "Works_0".
    for (char& c : name)
    {
        if (c == '/' || c == '\\')
        {
            c = '_';
        }
    }
    m_Path = fs::temp_directory_path() / name;
    std::error_code ec;
    // Process ids are reused, so a directory left by an earlier run may have the same name.
    fs::remove_all(m_Path, ec);
    fs::create_directories(m_Path);
}

TempDir::~TempDir()
{
    std::error_code ec;
    fs::remove_all(m_Path, ec); // removes links as links
}

Platform::HeadlessHostOptions HostTest::OptionsFor(const fs::path& root)
{
    Platform::HeadlessHostOptions options;
    options.console = false;
    options.application.persistentDataPath = root / "persistent";
    options.application.streamingAssetsPath = root / "packaged";
    options.application.dataPath = root / "data";
    std::error_code ec;
    fs::create_directories(options.application.persistentDataPath, ec);
    fs::create_directories(options.application.streamingAssetsPath, ec);
    fs::create_directories(options.application.dataPath, ec);
    return options;
}

void HostTest::SetUp()
{
    m_Temp = std::make_unique<TempDir>();
    Platform::HeadlessHostOptions options = OptionsFor(m_Temp->Path());
    // Must stay between OptionsFor and CreateHeadlessHost: overrides see the finished roots, and
    // their changes still reach the host.
    Configure(options);
    m_Host = Platform::CreateHeadlessHost(options);
    m_Scope = std::make_unique<Platform::ScopedHost>(*m_Host);
    m_Host->Get<Platform::ILog>().AddSink(m_Log.Sink());
}

void HostTest::TearDown()
{
    m_Host->Shutdown(); // while still current: OnDestroy hooks may reach the host
    m_Scope.reset();
    m_Host.reset();
    m_Temp.reset();
}

} // namespace Keldra::Testing
