// The demo player end to end: the real player, telemetry collector and game server as child
// processes on 127.0.0.1, a fresh demo directory per test, few frames.
#include "support/Emulation.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <random>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// A child process with its stdout (and stderr) on a pipe. Killed and reaped on destruction.
class Child
{
public:
    explicit Child(const std::vector<std::string>& args)
    {
        std::vector<char*> argv; // built before the fork: the child only execs
        for (const std::string& a : args)
        {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        int fds[2];
        if (pipe(fds) != 0)
        {
            return;
        }
        m_Pid = fork();
        if (m_Pid == 0)
        {
            dup2(fds[1], STDOUT_FILENO);
            dup2(fds[1], STDERR_FILENO);
            close(fds[0]);
            close(fds[1]);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        m_Out = fds[0];
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child()
    {
        if (m_Pid > 0 && !m_Exit)
        {
            kill(m_Pid, SIGKILL);
            int status = 0;
            waitpid(m_Pid, &status, 0);
        }
        if (m_Out >= 0)
        {
            close(m_Out);
        }
    }

    /// The next whole line of output, or none when `timeout` passes or the output ends first.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;)
        {
            if (const auto newline = m_Buffer.find('\n'); newline != std::string::npos)
            {
                std::string line = m_Buffer.substr(0, newline);
                m_Buffer.erase(0, newline + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !Fill(static_cast<int>(left.count())))
            {
                return std::nullopt;
            }
        }
    }

    /// Reads everything until the process exits (killing it after `timeout`); returns its exit code
    /// (-1 when it was killed).
    int Wait(std::chrono::milliseconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end)
        {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (!Fill(static_cast<int>(std::max<long long>(1, left.count()))))
            {
                break;
            }
        }
        int status = 0;
        // The output has ended (or the time is up): give the process until the deadline to exit.
        pid_t reaped = 0;
        while ((reaped = waitpid(m_Pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
        {
            usleep(2000);
        }
        if (reaped == 0)
        {
            kill(m_Pid, SIGKILL);
            waitpid(m_Pid, &status, 0);
            m_Exit = true;
            return -1;
        }
        m_Exit = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    /// Output read so far and not yet taken by `ReadLine`.
    const std::string& Output() const noexcept { return m_Buffer; }

private:
    /// Appends what arrives within `timeoutMs`; false at the end of the output or on time-out.
    bool Fill(int timeoutMs)
    {
        pollfd p{m_Out, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
        {
            return false;
        }
        char chunk[4096];
        const ssize_t n = read(m_Out, chunk, sizeof chunk);
        if (n <= 0)
        {
            return false;
        }
        m_Buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    pid_t m_Pid = -1;
    int m_Out = -1;
    bool m_Exit = false;
    std::string m_Buffer;
};

/// A helper that prints "listening <port>" first; returns the port (0 when it did not start).
std::uint16_t WaitListening(Child& child)
{
    const auto line = child.ReadLine(10s);
    if (!line || !line->starts_with("listening "))
    {
        return 0;
    }
    return static_cast<std::uint16_t>(std::stoi(line->substr(10)));
}

/// A loopback port that nothing listens on (bound, then released).
[[maybe_unused]] std::uint16_t ClosedPort()
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    close(s);
    return ntohs(address.sin_port);
}

class PlayerSmokeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KELDRA_SKIP_SUBPROCESSES_UNDER_EMULATION();
        std::random_device random;
        m_Demo = fs::temp_directory_path() /
                 ("keldra-player-test-" + std::to_string(getpid()) + "-" + std::to_string(random()));
        fs::create_directories(m_Demo / "persistent");
        fs::copy_file(fs::path(KELDRA_DEMO_DIR) / "config.json", m_Demo / "config.json");
        fs::copy(fs::path(KELDRA_DEMO_DIR) / "package", m_Demo / "package", fs::copy_options::recursive);
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_Demo, ec);
    }

    std::vector<std::string> Player(std::vector<std::string> extra) const
    {
        std::vector<std::string> args{KELDRA_PLAYER, "--demo",  m_Demo.string(), "--frames",  "20", "--fps",
                                      "120",         "--units", "100",           "--timeout", "30"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    fs::path m_Demo;
};

TEST_F(PlayerSmokeTest, FullRunReachesTheCollectorAndTheServerAndReportsEveryStep)
{
    Child collector({KELDRA_COLLECTOR, "--run-seconds", "60"});
    const std::uint16_t collectorPort = WaitListening(collector);
    ASSERT_NE(collectorPort, 0) << collector.Output();
    std::vector<std::string> extra{"--collector", "http://127.0.0.1:" + std::to_string(collectorPort)};

#if defined(KELDRA_TESTSERVER)
    const std::string pikeKey = "0x5eed1234";
    Child server({KELDRA_TESTSERVER, "--port", "0", "--pike-key", pikeKey, "--run-seconds", "60", "--quiet"});
    const std::uint16_t serverPort = WaitListening(server);
    ASSERT_NE(serverPort, 0) << server.Output();
    extra.insert(extra.end(), {"--server", "127.0.0.1:" + std::to_string(serverPort), "--pike-key", pikeKey});
#endif

    Child player(Player(extra));
    ASSERT_EQ(player.Wait(60s), 0) << player.Output();
    const std::string& report = player.Output();
    EXPECT_NE(report.find("(DeleteHotUpdateAssemblyDirectory)FirstEnter"), std::string::npos) << report;
    EXPECT_NE(report.find("[GameLoaderEntry](Start)Game started"), std::string::npos) << report;
#if __has_include("keldra/rendering/instancing/DynamicInstancingController.h")
    EXPECT_NE(report.find("instancing  ok       20 frames; 100 dynamic units"), std::string::npos) << report;
#else
    EXPECT_NE(report.find("instancing  skipped"), std::string::npos) << report;
#endif
    EXPECT_NE(report.find("telemetry   ok       3 click reports [1000 1010 1020]"), std::string::npos)
        << report;
    EXPECT_NE(report.find("errors      none logged"), std::string::npos) << report;
#if defined(KELDRA_EXPECT_NETWORK)
    EXPECT_NE(report.find("network     ok       tcp + Pike"), std::string::npos) << report;
    EXPECT_NE(report.find("messages 8 sent"), std::string::npos) << report;
    EXPECT_NE(report.find("8 answered"), std::string::npos) << report;
#else
    EXPECT_NE(report.find("network     skipped"), std::string::npos) << report;
#endif
    // The generated configuration points at the collector; the example one is left alone.
    std::ifstream generated(m_Demo / "config.generated.json");
    const std::string text((std::istreambuf_iterator<char>(generated)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("http://127.0.0.1:" + std::to_string(collectorPort) + "/click?"), std::string::npos);

    // The collector printed the boot's click codes in order.
    std::vector<std::string> types;
    while (types.size() < 3)
    {
        const auto line = collector.ReadLine(5s);
        ASSERT_TRUE(line) << "collector output ended after " << types.size() << " clicks";
        if (line->starts_with("click "))
        {
            const auto at = line->find("&type=");
            ASSERT_NE(at, std::string::npos) << *line;
            types.push_back(line->substr(at + 6, 4));
        }
    }
    EXPECT_EQ(types, (std::vector<std::string>{"1000", "1010", "1020"}));

    // A second start of the same version keeps the persistent files.
    Child again(Player({}));
    ASSERT_EQ(again.Wait(60s), 0) << again.Output();
    EXPECT_NE(again.Output().find("(DeleteHotUpdateAssemblyDirectory)Not FirstEnter"), std::string::npos)
        << again.Output();
}

TEST_F(PlayerSmokeTest, FailuresAreReportedWithANonZeroExit)
{
    {
        // A packaged module that does not match its signature stops the boot.
        const fs::path module = m_Demo / "package" / "StreamingAssets" / "Assemblies" /
                                "HotUpdateAssemblies" / "Keldra.HybridCLRCustom.Runtime.dll.bytes";
        std::fstream file(module, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(file);
        file.seekg(200);
        char byte = 0;
        file.read(&byte, 1);
        file.seekp(200);
        byte = static_cast<char>(byte ^ 0x5a);
        file.write(&byte, 1);
    }
    Child tampered(Player({}));
    EXPECT_EQ(tampered.Wait(30s), 1) << tampered.Output();
    EXPECT_NE(tampered.Output().find("failed: boot: the boot stopped before the entry method"),
              std::string::npos)
        << tampered.Output();
    EXPECT_NE(tampered.Output().find("(VerifyAssembly)"), std::string::npos) << tampered.Output();

#if defined(KELDRA_EXPECT_NETWORK)
    TearDown(); // an intact demo directory
    SetUp();
    Child refused(Player({"--server", "127.0.0.1:" + std::to_string(ClosedPort())}));
    EXPECT_EQ(refused.Wait(30s), 1) << refused.Output();
    EXPECT_NE(refused.Output().find("failed: network: disconnected"), std::string::npos) << refused.Output();
#endif
}

TEST_F(PlayerSmokeTest, UsageErrorsExitWithTwo)
{
    struct Case
    {
        std::vector<std::string> args;
        int exit;
        std::string output;
    };
    const std::vector<Case> cases{
        {{"--help"}, 0, "--transport NAME"},
        {{"--frames", "many"}, 2, "bad value 'many' for '--frames'"},
        {{"--transport", "carrier-pigeon"}, 2, "bad value"},
        {{"--server", "127.0.0.1"}, 2, "bad value"},
        {{"--frames"}, 2, "missing value"},
        {{"--bogus"}, 2, "unknown option '--bogus'"},
        {{"--demo", "/nonexistent/keldra-demo"}, 2, "no demo directory"},
    };
    for (const Case& c : cases)
    {
        std::vector<std::string> args{KELDRA_PLAYER};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Child player(args);
        EXPECT_EQ(player.Wait(10s), c.exit) << c.args.front();
        EXPECT_NE(player.Output().find(c.output), std::string::npos)
            << c.args.front() << ": " << player.Output();
    }
}

} // namespace
