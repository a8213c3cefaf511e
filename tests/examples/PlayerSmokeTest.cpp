// The demo player end to end: the real player, telemetry collector and game server as child
// processes on 127.0.0.1, a fresh demo directory per test, few frames.
#include "support/Emulation.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <pty.h>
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
    // Starts args[0] with the whole list as its argument vector. execv does not search PATH, so
    // the first element must be a path to the program.
    explicit Child(const std::vector<std::string>& args)
    {
        std::vector<char*> argv; // built before the fork: the child only execs
        for (const std::string& a : args)
        {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        int fds[2];
        // Leaves m_Pid and m_Out at -1, for which the destructor does nothing.
        if (pipe(fds) != 0)
        {
            return;
        }
        m_Pid = fork();
        if (m_Pid == 0)
        {
            // Both streams share one pipe, so errors and normal output land in the same buffer.
            // The original descriptors are then closed, as the copies are enough.
            dup2(fds[1], STDOUT_FILENO);
            dup2(fds[1], STDERR_FILENO);
            close(fds[0]);
            close(fds[1]);
            execv(argv[0], argv.data());
            // Reached only if execv failed. _exit skips the exit handlers and the stdio buffers
            // copied from the test process, and Wait then returns 127.
            _exit(127);
        }
        // The parent must drop its write end: while it held one, read would never report the end
        // of the output after the child had gone.
        close(fds[1]);
        m_Out = fds[0];
    }
    // A copy would kill, reap and close the same process and pipe a second time.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child()
    {
        // Once Wait has reaped the process, its number may belong to another one, so it must not
        // be signalled again.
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
        // The deadline is fixed once, so output trickling in without a newline cannot stretch the
        // wait.
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;)
        {
            // The buffer is searched before reading, since one Fill may bring several lines. A
            // returned line is removed with its newline, and an unfinished one stays for the next
            // call.
            if (const auto newline = m_Buffer.find('\n'); newline != std::string::npos)
            {
                std::string line = m_Buffer.substr(0, newline);
                m_Buffer.erase(0, newline + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            // Less than a millisecond left rounds down to 0 and counts as the time-out.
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
        // Reading goes on while waiting because a child that fills the pipe blocks in its write
        // and would never get to exit. Text stays in m_Buffer, where Output finds it.
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end)
        {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            // The remainder may round down to 0, which would make poll return at once; at least
            // one millisecond is asked for.
            if (!Fill(static_cast<int>(std::max<long long>(1, left.count()))))
            {
                break;
            }
        }
        int status = 0;
        // The output has ended (or the time is up): give the process until the deadline to exit.
        pid_t reaped = 0;
        // The end of the output is not yet the end of the process, so the exit is polled every 2
        // ms. waitpid gives 0 while the child is still running.
        while ((reaped = waitpid(m_Pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
        {
            usleep(2000);
        }
        if (reaped == 0)
        {
            kill(m_Pid, SIGKILL);
            waitpid(m_Pid, &status, 0);
            // Set on both ways out, because the process is reaped by then and the destructor must
            // leave it alone.
            m_Exit = true;
            return -1;
        }
        m_Exit = true;
        // A child that died from a signal of its own also gives -1, so this value means "no exit
        // code" rather than just "too slow".
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    /// Output read so far and not yet taken by `ReadLine`.
    const std::string& Output() const noexcept { return m_Buffer; }

private:
    /// Appends what arrives within `timeoutMs`; false at the end of the output or on time-out.
    bool Fill(int timeoutMs)
    {
        // poll also reports a hang-up, so a closed pipe reaches read, which then returns 0 and
        // ends the output.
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

    // -1 stands for "no process" here and for "no pipe" in m_Out.
    pid_t m_Pid = -1;
    int m_Out = -1;
    // True once Wait has reaped the process; it holds no exit code.
    bool m_Exit = false;
    std::string m_Buffer;
};

/// A helper that prints "listening <port>" first; returns the port (0 when it did not start).
std::uint16_t WaitListening(Child& child)
{
    // The line is consumed, so later calls to ReadLine begin with what the helper prints after it.
    // "listening " is 10 characters long, so "listening 5000" gives 5000.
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
    // The port is still 0 here, which lets the kernel choose a free one; getsockname then tells
    // which. listen is never called, so a connection to it is refused.
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    close(s);
    return ntohs(address.sin_port);
}

// Gives each test its own copy of the demo directory, since the player writes reports, a generated
// configuration and persistent files into it.
class PlayerSmokeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Comes before the directory is made, so a skip here leaves nothing on disk.
        KELDRA_SKIP_SUBPROCESSES_UNDER_EMULATION();
        std::random_device random;
        // The process number and a random one keep test processes that run side by side out of
        // each other's directories.
        m_Demo = fs::temp_directory_path() /
                 ("keldra-player-test-" + std::to_string(getpid()) + "-" + std::to_string(random()));
        // persistent starts out empty, which is what makes the first run in this directory a first
        // start.
        fs::create_directories(m_Demo / "persistent");
        fs::copy_file(fs::path(KELDRA_DEMO_DIR) / "config.json", m_Demo / "config.json");
        fs::copy(fs::path(KELDRA_DEMO_DIR) / "package", m_Demo / "package", fs::copy_options::recursive);
    }
    void TearDown() override
    {
        // With an error code, a failed removal is ignored instead of throwing out of the
        // tear-down.
        std::error_code ec;
        fs::remove_all(m_Demo, ec);
    }

    // Common arguments with `extra` behind them. `extra` must not repeat an option already listed,
    // because the player rejects an option given twice; a test that needs other values builds its
    // own list.
    std::vector<std::string> Player(std::vector<std::string> extra) const
    {
        std::vector<std::string> args{
            KELDRA_PLAYER, "--demo", m_Demo.string(), "--frames", "20",        "--fps", "120",
            "--units",     "100",    "--crowd",       "40",       "--timeout", "30"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    fs::path m_Demo;
};

TEST_F(PlayerSmokeTest, FullRunReachesTheCollectorAndTheServerAndReportsEveryStep)
{
    // The helpers start before the player because their ports go into its arguments. Being
    // declared first, they are also destroyed last and outlive it.
    Child collector({KELDRA_COLLECTOR, "--run-seconds", "60"});
    const std::uint16_t collectorPort = WaitListening(collector);
    ASSERT_NE(collectorPort, 0) << collector.Output();
    std::vector<std::string> extra{"--collector", "http://127.0.0.1:" + std::to_string(collectorPort)};

#if defined(KELDRA_TESTSERVER)
    const std::string pikeKey = "0x5eed1234";
    // Port 0 leaves the choice to the server, which announces it in its first line. The player is
    // handed the same key below.
    Child server({KELDRA_TESTSERVER, "--port", "0", "--pike-key", pikeKey, "--run-seconds", "60", "--quiet"});
    const std::uint16_t serverPort = WaitListening(server);
    ASSERT_NE(serverPort, 0) << server.Output();
    extra.insert(extra.end(), {"--server", "127.0.0.1:" + std::to_string(serverPort), "--pike-key", pikeKey});
#endif

    extra.insert(extra.end(), {"--report-json", (m_Demo / "report.json").string(), "--scenery", "5008"});
    Child player(Player(extra));
    // Wait has to come first: only then is the report complete in the buffer that `report` refers
    // to.
    ASSERT_EQ(player.Wait(60s), 0) << player.Output();
    const std::string& report = player.Output();
    EXPECT_NE(report.find("(DeleteHotUpdateAssemblyDirectory)FirstEnter"), std::string::npos) << report;
    EXPECT_NE(report.find("[GameLoaderEntry](Start)Game started"), std::string::npos) << report;
#if __has_include("keldra/rendering/instancing/DynamicInstancingController.h")
    // The 20 frames, 100 units and 40 characters are the values set in Player().
    EXPECT_NE(report.find("instancing  ok       20 frames; 100 dynamic units"), std::string::npos) << report;
    EXPECT_NE(
        report.find("crowd       ok       40 characters of 2 prototypes (DemoKnight, DemoPeasant), 6 clips"),
        std::string::npos)
        << report;
    // --scenery sets the streamed instances (the default field has 17344).
    EXPECT_NE(report.find("scenery 32 chunks, 2960 grids, 5008 units"), std::string::npos) << report;
#else
    EXPECT_NE(report.find("instancing  skipped"), std::string::npos) << report;
#endif
    // The boot's funnel steps, then the SDK login's (start, login step, success).
    EXPECT_NE(report.find("telemetry   ok       6 click reports [1000 1010 1020 1004 2490 1005]"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("sdk         ok       gameId=sim-game partnerId=sim-partner openid=sim-user-1"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("sdk answers CallInitSuccess, CallLoginSuccess"), std::string::npos) << report;
    EXPECT_NE(report.find("errors      none logged"), std::string::npos) << report;
    // The loading view opened at boot, showed its progress and closed once the split-version file
    // had come from the collector.
    EXPECT_NE(report.find("open AOTInitView, version 1.0.0"), std::string::npos) << report;
    EXPECT_NE(report.find("正在初始化游戏内容，请稍后30%"), std::string::npos) << report;
    EXPECT_NE(report.find("split version  ServerList:[demo-zone-1,demo-zone-2] TargetVersion:1.0.1 "
                          "NeedRequestServer:True"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("close AOTInitView"), std::string::npos) << report;
#if defined(KELDRA_EXPECT_NETWORK)
    EXPECT_NE(report.find("network     ok       tcp + Pike to 127.0.0.1:"), std::string::npos) << report;
    // The first 8 messages, then 1000 per second during the flight.
    EXPECT_NE(report.find("traffic  1000 echo messages per second asked for during the flight"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("clock    steady; each RTT ends when the answer is dispatched in the frame's Tick"),
              std::string::npos)
        << report;
#else
    EXPECT_NE(report.find("network     skipped"), std::string::npos) << report;
#endif

    // The same figures for scripts.
    std::ifstream jsonFile(m_Demo / "report.json");
    // With exceptions off, bad or missing JSON gives a discarded value, which is not an object, so
    // the next check fails with a clear message.
    const nlohmann::json json = nlohmann::json::parse(jsonFile, nullptr, false);
    ASSERT_TRUE(json.is_object()) << "report.json is not JSON";
    EXPECT_EQ(json["result"], "ok");
    EXPECT_EQ(json["failures"].size(), 0U);
    EXPECT_GE(json["frames"].get<int>(), 20);
    EXPECT_EQ(json["fps"], 120);
    EXPECT_EQ(json["boot"]["signature"], "verified");
    // Stops the test on a wrong size, before index 2 is used.
    ASSERT_EQ(json["boot"]["steps"].size(), 3U);
    EXPECT_EQ(json["boot"]["steps"][2]["code"], "1020");
    // 1000, 1010, 1020 from the boot; 1004, 2490, 1005 from the SDK login.
    ASSERT_EQ(json["telemetry"]["clicks"].size(), 6U);
    EXPECT_EQ(json["telemetry"]["clicks"][5]["type"], "1005");
    EXPECT_EQ(json["telemetry"]["clicks"][0]["type"], "1000");
    EXPECT_EQ(json["telemetry"]["clicks"][0]["delivered"], true);
    EXPECT_EQ(json["errors"]["count"], 0);
#if defined(KELDRA_EXPECT_NETWORK)
    const nlohmann::json& net = json["network"];
    EXPECT_EQ(net["state"], "ok");
    EXPECT_EQ(net["connected"], true);
    EXPECT_EQ(net["transport"], "tcp");
    EXPECT_EQ(net["pike"], true);
    // Eight messages go out before the flight, so a larger number proves that the flight added its
    // own.
    EXPECT_GT(net["echo"]["sent"].get<int>(), 8);
    EXPECT_EQ(net["echo"]["answered"], net["echo"]["sent"]);
    EXPECT_EQ(net["echo"]["mismatched"], 0);
    EXPECT_EQ(net["echo"]["rate"], 1000);
    // Echo traffic only: pings are counted apart.
    EXPECT_EQ(net["echo"]["bytesReceived"], net["echo"]["bytesSent"]);
    EXPECT_GE(net["ping"]["answered"].get<int>(), 3);
    // Allows for pings sent but not yet answered when the run ends.
    EXPECT_GE(net["ping"]["sent"].get<int>(), net["ping"]["answered"].get<int>());
    // An answer counts as 10 bytes, so 3 answered pings make 30.
    EXPECT_EQ(net["ping"]["bytesReceived"].get<int>(), 10 * net["ping"]["answered"].get<int>());
    const nlohmann::json& rtt = net["echo"]["rttMs"];
    EXPECT_EQ(rtt["clock"], "steady");
    EXPECT_EQ(rtt["samples"], net["echo"]["answered"]);
    EXPECT_TRUE(rtt["p50"].is_number());
    EXPECT_LE(rtt["min"].get<double>(), rtt["p50"].get<double>());
    EXPECT_LE(rtt["p50"].get<double>(), rtt["max"].get<double>());
    EXPECT_TRUE(net["disconnect"].is_null());
#endif
    // The generated configuration points at the collector; the example one is left alone.
    std::ifstream generated(m_Demo / "config.generated.json");
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(generated)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("http://127.0.0.1:" + std::to_string(collectorPort) + "/click?"), std::string::npos);

    // The collector printed the boot's click codes in order.
    std::vector<std::string> types;
    // Lines of other kinds are passed over. If the collector falls silent for 5 seconds the
    // assertion ends the test, so the loop cannot hang.
    while (types.size() < 3)
    {
        const auto line = collector.ReadLine(5s);
        ASSERT_TRUE(line) << "collector output ended after " << types.size() << " clicks";
        if (line->starts_with("click "))
        {
            const auto at = line->find("&type=");
            ASSERT_NE(at, std::string::npos) << *line;
            // "&type=" is 6 characters and a code is 4, so "&type=1010" gives 1010.
            types.push_back(line->substr(at + 6, 4));
        }
    }
    EXPECT_EQ(types, (std::vector<std::string>{"1000", "1010", "1020"}));

    // A second start of the same version keeps the persistent files.
    Child again(Player({}));
    // Runs in the same directory as the first player, whose persistent files are still there;
    // hence "Not FirstEnter".
    ASSERT_EQ(again.Wait(60s), 0) << again.Output();
    EXPECT_NE(again.Output().find("(DeleteHotUpdateAssemblyDirectory)Not FirstEnter"), std::string::npos)
        << again.Output();
}

#if __has_include("keldra/anim/AnimationInstancing.h")
// Spells out its arguments instead of using Player(), because it needs other values for options
// that may be given only once.
TEST_F(PlayerSmokeTest, CrowdWalksCrossFadesFiresFootstepsAndIsDrawnInBatches)
{
    // Two seconds of engine time: every character has made a choice, walkers have stepped.
    Child player({KELDRA_PLAYER, "--demo", m_Demo.string(), "--frames", "120", "--fps", "0", "--units", "10",
                  "--crowd", "30", "--scenery", "1008", "--report-json", (m_Demo / "report.json").string()});
    ASSERT_EQ(player.Wait(60s), 0) << player.Output();
    const std::string& report = player.Output();
    EXPECT_NE(report.find("crowd       ok       30 characters of 2 prototypes"), std::string::npos) << report;
    EXPECT_NE(report.find("attachments on bone \"RightHand\""), std::string::npos) << report;
    // The frame budget names every stage.
    for (const char* stage : {"scenery controllers", "culling", "crowd playback", "crowd batching",
                              "network dispatch", "telemetry, tasks", "whole frame", "main-thread CPU",
                              "allocations per frame (main thread, frames 61-119)"})
    {
        EXPECT_NE(report.find(stage), std::string::npos) << stage << "\n" << report;
    }

    std::ifstream jsonFile(m_Demo / "report.json");
    const nlohmann::json json = nlohmann::json::parse(jsonFile, nullptr, false);
    ASSERT_TRUE(json.is_object()) << "report.json is not JSON";
    const nlohmann::json& crowd = json["crowd"];
    EXPECT_EQ(crowd["state"], "ok");
    EXPECT_EQ(crowd["characters"], 30);
    EXPECT_EQ(crowd["clips"], 6);
    // One clip for each of the 30 characters: none is left without an animation.
    EXPECT_EQ(crowd["clipsPlaying"], 30);
    EXPECT_EQ(crowd["attachments"], 30);
    EXPECT_GT(crowd["crossFades"].get<int>(), 0);
    EXPECT_GT(crowd["footsteps"].get<int>(), 0);
    EXPECT_EQ(crowd["footsteps"], crowd["events"]); // the walk's only event
    EXPECT_GT(crowd["metresWalked"].get<double>(), 1.0);
    // Every character is drawn every frame, in instanced batches.
    ASSERT_EQ(crowd["instancesPerFrame"].size(), 120U);
    for (const auto& instances : crowd["instancesPerFrame"])
    {
        EXPECT_EQ(instances, 30);
    }
    // Two prototypes cannot share a batch, which gives the lower bound of 2. The upper bound of 4
    // leaves room for two LOD levels of each.
    EXPECT_GE(crowd["batchesPerFrame"][119].get<int>(), 2) << "one per prototype at least";
    EXPECT_LE(crowd["batchesPerFrame"][119].get<int>(), 4) << "a package per prototype and LOD level";
    // One budget record per frame of the flight; the scenery was 1008 instances.
    EXPECT_EQ(json["budget"]["frames"], 120);
    EXPECT_GT(json["budget"]["stages"]["crowdPlayback"]["medianMs"].get<double>(), 0.0);
    // Both ends count: 119 - 61 + 1 = 59.
    EXPECT_EQ(json["budget"]["allocations"]["frames"], 59) << "frames 61 to 119 of 120";
    EXPECT_TRUE(json["budget"]["allocations"]["byStage"].contains("crowdPlayback"));
    EXPECT_EQ(json["instancing"]["scenery"]["units"], 1008);
}
#endif

TEST_F(PlayerSmokeTest, FailuresAreReportedWithANonZeroExit)
{
    {
        // A packaged module that does not match its signature stops the boot.
        const fs::path module = m_Demo / "package" / "StreamingAssets" / "Assemblies" /
                                "HotUpdateAssemblies" / "Keldra.HybridCLRCustom.Runtime.dll.bytes";
        // Opening for both reading and writing keeps the contents, where writing alone would empty
        // the file. The enclosing block closes the stream, so the changed byte is on disk before
        // the player starts.
        std::fstream file(module, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(file);
        file.seekg(200);
        char byte = 0;
        file.read(&byte, 1);
        // Reading the byte moved the position on to 201, so it is set back to overwrite the same
        // byte.
        file.seekp(200);
        // XOR with a non-zero value changes the byte whatever it was, for example 0x00 to 0x5a.
        // The file keeps its length, so only a check of the contents can notice.
        byte = static_cast<char>(byte ^ 0x5a);
        file.write(&byte, 1);
    }
    Child tampered(Player({}));
    // 1 means that a step of the run failed, as distinct from 2 for a usage error.
    EXPECT_EQ(tampered.Wait(30s), 1) << tampered.Output();
    EXPECT_NE(tampered.Output().find("failed: boot: the boot stopped before the entry method"),
              std::string::npos)
        << tampered.Output();
    EXPECT_NE(tampered.Output().find("(VerifyAssembly)"), std::string::npos) << tampered.Output();

#if defined(KELDRA_EXPECT_NETWORK)
    // Called by hand to drop the altered copy. SetUp points m_Demo at a new directory, which the
    // framework's own TearDown removes at the end.
    TearDown(); // an intact demo directory
    SetUp();
    const std::string port = std::to_string(ClosedPort());
    Child refused(
        Player({"--server", "localhost:" + port, "--report-json", (m_Demo / "refused.json").string()}));
    EXPECT_EQ(refused.Wait(30s), 1) << refused.Output();
    EXPECT_NE(
        refused.Output().find("network     FAILED   tcp (plain) to 127.0.0.1:" + port + ": not connected"),
        std::string::npos)
        << refused.Output();
    EXPECT_NE(refused.Output().find("failed: network: disconnected (socket 1, error 201): k_TcpConnectFail: "
                                    "connection could not be opened"),
              std::string::npos)
        << refused.Output();
    EXPECT_EQ(refused.Output().find("echo RTT"), std::string::npos)
        << "figures of a connection that never was";
    std::ifstream jsonFile(m_Demo / "refused.json");
    const nlohmann::json json = nlohmann::json::parse(jsonFile, nullptr, false);
    ASSERT_TRUE(json.is_object());
    EXPECT_EQ(json["result"], "failed");
    EXPECT_EQ(json["network"]["connected"], false);
    EXPECT_TRUE(json["network"]["socketId"].is_null());
    EXPECT_EQ(json["network"]["disconnect"]["code"], 201);
#endif
}

// Looks for a fragment of the output together with the exit status: 0 when help or the version was
// asked for, 2 for a command line that cannot be used.
TEST_F(PlayerSmokeTest, UsageErrorsExitWithTwo)
{
    struct Case
    {
        std::vector<std::string> args;
        int exit;
        std::string output;
    };
    // --help appears twice to look for two separate fragments. The carrier-pigeon case names a
    // server so that the rule about --transport without --server does not answer first. Names
    // under .invalid are reserved never to resolve, so that case needs no particular network.
    const std::vector<Case> cases{
        {{"--help"}, 0, "--transport NAME"},
        {{"--help"}, 0, "Exit status:\n  0   every step that ran succeeded"},
        {{"--version"}, 0, "keldra-player 0."},
        {{"--frames", "many"}, 2, "bad value 'many' for --frames: expected a whole number"},
        {{"--server", "127.0.0.1:1", "--transport", "carrier-pigeon"}, 2, "bad value"},
        {{"--transport", "kcp"}, 2, "--transport applies only with --server"},
        {{"--echo-rate", "10"}, 2, "--echo-rate applies only with --server"},
        {{"--crowd", "100001"}, 2, "bad value '100001' for --crowd"},
        {{"--scenery", "-1"}, 2, "bad value '-1' for --scenery"},
        {{"--server", "127.0.0.1"}, 2, "bad value '127.0.0.1' for --server: expected HOST:PORT"},
        {{"--server", "no-such-host.invalid:7000"}, 2, "cannot resolve the name"},
        {{"--frames"}, 2, "--frames needs a value"},
        {{"--frames", "1", "--frames", "2"}, 2, "--frames is given twice"},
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

/// Every file under `root` with its size and modification time.
std::vector<std::string> Listing(const fs::path& root)
{
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
    {
        std::error_code ec;
        // The error code keeps a failed time query from throwing.
        const auto time = fs::last_write_time(entry.path(), ec).time_since_epoch().count();
        // A directory has no size to list, but its time is kept and changes when an entry is added
        // to it or removed.
        files.push_back(entry.path().string() + " " +
                        (entry.is_regular_file() ? std::to_string(entry.file_size()) : std::string("dir")) +
                        " " + std::to_string(time));
    }
    // Directory iteration has no set order, so two listings can be compared only after sorting.
    std::sort(files.begin(), files.end());
    return files;
}

// Runs the player without --demo and compares the demo directory before and after by names, sizes
// and times. The fixture's own copy is not used here.
TEST_F(PlayerSmokeTest, WithoutDemoTheBuildTreeIsOnlyRead)
{
    const std::vector<std::string> before = Listing(KELDRA_DEMO_DIR);
    // A single run could not show leftovers: if the first one kept its persistent files, the
    // second would report "Not FirstEnter".
    for (int run = 0; run < 2; ++run)
    {
        Child player(
            {KELDRA_PLAYER, "--frames", "5", "--fps", "0", "--units", "10", "--app-version", "2.0.0"});
        ASSERT_EQ(player.Wait(60s), 0) << player.Output();
        // A fresh persistent root every time: each run is a first start.
        EXPECT_NE(player.Output().find("(DeleteHotUpdateAssemblyDirectory)FirstEnter"), std::string::npos)
            << player.Output();
        EXPECT_NE(player.Output().find("[AssemblyLoader] AppVersion:2.0.0"), std::string::npos)
            << player.Output();
    }
    EXPECT_EQ(Listing(KELDRA_DEMO_DIR), before);
}

// The same arguments are run twice, on a pseudo-terminal and on a pipe, because the progress line
// must depend only on where the output goes.
TEST_F(PlayerSmokeTest, ProgressLineOnATerminalOnly)
{
    // On a terminal: one line rewritten in place on stderr.
    int terminal = -1;
    const std::vector<std::string> args{KELDRA_PLAYER, "--demo", m_Demo.string(), "--frames", "90",
                                        "--fps",       "60",     "--units",       "10"};
    std::vector<char*> argv;
    for (const std::string& a : args)
    {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    // The child gets the new terminal as its standard input, output and error, and `terminal` is
    // the parent's end of it. A Child would not do here, since its pipe is not a terminal.
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::string output;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end)
    {
        pollfd p{terminal, POLLIN, 0};
        // Waits in slices of one second, so the deadline is looked at again even when nothing
        // arrives.
        if (poll(&p, 1, 1000) <= 0)
        {
            continue;
        }
        char chunk[4096];
        const ssize_t n = read(terminal, chunk, sizeof chunk);
        if (n <= 0)
        {
            break; // the child has gone: EIO on the terminal
        }
        output.append(chunk, static_cast<std::size_t>(n));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Closed only after the child has been reaped: closing this end hangs up the terminal, and
    // SIGHUP could kill a child that is still finishing.
    close(terminal);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    // The carriage return goes back to the start of the line and the escape sequence clears it, so
    // an update replaces the one before.
    EXPECT_NE(output.find("\r\033[Kkeldra-player: frame "), std::string::npos) << output;
    EXPECT_NE(output.find("/90, instancing running"), std::string::npos) << output;

    // Not on a pipe.
    Child piped(args);
    ASSERT_EQ(piped.Wait(60s), 0) << piped.Output();
    // Child captures stderr along with stdout, so the text would be found here if it were printed
    // on either.
    EXPECT_EQ(piped.Output().find("keldra-player: frame "), std::string::npos) << piped.Output();
}

} // namespace
