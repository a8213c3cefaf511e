// keldra-netprobe and keldra-testserver as real processes on loopback, and the probe's options.

#include "keldra-netprobe/ProbeOptions.h"
#include "support/Emulation.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace Keldra::Tools
{
namespace
{

TEST(ProbeOptionsTest, ParsesTheCommandLine)
{
    std::string error;
    // A --send value is a protocol id, a colon and the body in hex: "7:0102" gives id 7 with the
    // bytes 1 and 2, and "8:" gives id 8 with no body. Repeated --send options add up in the order
    // given.
    const auto options =
        ParseProbeOptions({"--transport", "tcp", "--host", "127.0.0.1", "--port", "4000", "--pike-key",
                           "0x1F", "--send", "7:0102", "--send", "8:", "--expect", "2", "--timeout", "1.5"},
                          error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->port, 4000);
    EXPECT_EQ(options->pikeKey, 0x1Fu);
    ASSERT_EQ(options->send.size(), 2U);
    EXPECT_EQ(options->send[0].protocolId, 7);
    EXPECT_EQ(options->send[0].body, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_TRUE(options->send[1].body.empty());
    EXPECT_EQ(options->expect, 2U);
    EXPECT_DOUBLE_EQ(options->timeoutSeconds, 1.5);
    // The largest value that fits 32 bits; one more is among the refused values in the next test.
    EXPECT_EQ(ParseUInt32("4294967295"), 4294967295u);
    EXPECT_EQ(ToHex(std::vector<std::uint8_t>{0x0a, 0xff}.data(), 2), "0aff");
}

TEST(ProbeOptionsTest, RejectsUsageErrors)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "1"},                                 // neither --pike-key nor --no-pike
        {"--port", "1", "--no-pike", "--pike-key", "1"}, // both
        {"--no-pike"},                                   // no port
        {"--port", "70000", "--no-pike"},
        {"--port", "1", "--pike-key", "4294967296"},
        {"--port", "1", "--pike-key", "-1"},
        {"--port", "1", "--no-pike", "--send", "7:010"},
        {"--port", "1", "--no-pike", "--send", "7-01"},
        {"--port", "1", "--no-pike", "--send", "70000:01"},
        {"--port", "1", "--no-pike", "--timeout", "0"},
        {"--port", "1", "--no-pike", "--transport", "sctp"},
        {"--transport", "ws", "--no-pike"}, // no --url
        {"--port", "1", "--no-pike", "--expect"},
        {"--frobnicate"},
    };
    // Every row must be refused and must also leave a reason in `error`. Among the less obvious
    // rows, "7:010" has an odd number of hex digits, "7-01" lacks the colon, port 70000 is above
    // 65535, and the last --expect has no value after it.
    for (const auto& args : cases)
    {
        std::string joined;
        for (const auto& a : args)
        {
            joined += a + " ";
        }
        std::string error;
        EXPECT_FALSE(ParseProbeOptions(args, error)) << joined;
        EXPECT_FALSE(error.empty()) << joined;
    }
}

#if defined(KELDRA_NETPROBE_PATH) && defined(KELDRA_TESTSERVER_PATH)

struct ProcessResult
{
    // Stays -1 when the process could not be started, and is -1 too when a signal ended it.
    int exitCode = -1;
    std::string out;
};

// Starts args[0] with its stdout on a pipe; stderr stays that of the test. The caller owns the
// read end in `outFd` and must also reap the child. If no pipe can be made, the result is -1 and
// `outFd` is left untouched.
pid_t Spawn(const std::vector<std::string>& args, int& outFd)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
    {
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        std::vector<char*> argv;
        for (const auto& a : args)
        {
            // Only pointers are stored, so the strings in `args` must stay unchanged until execv.
            // The cast is needed because execv takes non-const char pointers.
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        // execv finds the end of the list by this null. It returns only on failure, and _exit then
        // ends the child with 127 without running the exit handlers or flushing the stdio buffers
        // it inherited from the test.
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // The parent's copy of the write end is closed by now. While it stayed open, a read would
    // never report the end of the output.
    outFd = pipeFds[0];
    return pid;
}

/// One read from `fd` that waits until `end` at the latest: the byte count, 0 at the end of the
/// output, -1 on an error or when the time is up.
ssize_t ReadBefore(int fd, std::chrono::steady_clock::time_point end, char* buffer, std::size_t size)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // The check on `left` has to come first, because poll takes a negative timeout as "wait for
    // ever". Less than a millisecond is rounded down to 0 and counts as time up.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
    {
        return -1;
    }
    return ::read(fd, buffer, size);
}

/// Runs the process to its end; one that runs past `limit` (beyond the probe's own 10 s default
/// timeout) is killed and reported.
ProcessResult RunProcess(const std::vector<std::string>& args,
                         std::chrono::milliseconds limit = std::chrono::seconds(15))
{
    ProcessResult result;
    int fd = -1;
    const pid_t pid = Spawn(args, fd);
    if (pid < 0)
    {
        return result;
    }
    // One fixed point in time for the whole run: each read gets what is left, so a process that
    // keeps printing cannot extend its limit.
    const auto end = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ReadBefore(fd, end, buffer, sizeof(buffer))) > 0)
    {
        result.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // A negative count means time up or a read error, while 0 is the regular end of the output.
    // After SIGKILL the child did not exit by itself, so the exit code below becomes -1, and the
    // note in `out` tells why.
    if (n < 0)
    {
        ::kill(pid, SIGKILL);
        result.out += "[killed: no end of output within " + std::to_string(limit.count()) + " ms]";
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

/// keldra-testserver in a child process, stopped with SIGTERM.
class ServerProcess
{
public:
    explicit ServerProcess(std::vector<std::string> extra)
    {
        // Port 0 lets the system choose a free port, so tests running side by side do not collide.
        // The server prints the port it got.
        std::vector<std::string> args = {KELDRA_TESTSERVER_PATH, "--port", "0",
                                         "--run-seconds",        "60",     "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        m_Pid = Spawn(args, m_Fd);
        std::string line;
        char c = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Reads one byte at a time to stop right at the newline. The 5 seconds cover the whole
        // line, not each byte.
        while (m_Pid > 0 && ReadBefore(m_Fd, end, &c, 1) == 1 && c != '\n')
        {
            line.push_back(c);
        }
        // The prefix is 10 characters long, so "listening 4000" gives 4000. With any other line,
        // or none in time, the port stays 0 and Listening() is false.
        if (line.rfind("listening ", 0) == 0)
        {
            m_Port = std::stoi(line.substr(10));
        }
    }
    ~ServerProcess()
    {
        if (m_Pid > 0)
        {
            ::kill(m_Pid, SIGTERM);
            int status = 0;
            ::waitpid(m_Pid, &status, 0);
            m_ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (m_Fd >= 0)
        {
            ::close(m_Fd);
        }
    }
    // A copy would signal the same process and close the same descriptor a second time.
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    std::string Port() const { return std::to_string(m_Port); }
    bool Listening() const { return m_Port > 0; }

private:
    pid_t m_Pid = -1;
    int m_Fd = -1;
    int m_Port = 0;
    int m_ExitCode = -1;
};

TEST(NetProbeProcessTest, EchoThroughPikeAgainstTheTestServer)
{
    KELDRA_SKIP_SUBPROCESSES_UNDER_EMULATION();
    ServerProcess server({"--pike-key", "0x5eed1234", "--split", "--segments", "5,3,7"});
    ASSERT_TRUE(server.Listening());
    // The key has to equal the server's. The echo brings back protocol 7 and the two body bytes,
    // printed as hex.
    const ProcessResult result =
        RunProcess({KELDRA_NETPROBE_PATH, "--transport", "tcp", "--host", "127.0.0.1", "--port",
                    server.Port(), "--pike-key", "0x5eed1234", "--send", "7:0102", "--expect", "1"});
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(result.out, "connected 1\nrecv 7 0102\n");
}

TEST(NetProbeProcessTest, ExitCodesForScripts)
{
    KELDRA_SKIP_SUBPROCESSES_UNDER_EMULATION();
    struct Case
    {
        std::vector<std::string> server;
        std::vector<std::string> probe;
        int exitCode;
        std::string out;
    };
    // In the first case the server answers message 7 under the id 9. In the second it closes after
    // one answer of the two expected, so the probe prints that answer, then the disconnect, and
    // exits with 1. In the third no answer comes within 0.5 s, which is also a 1 but without a
    // disconnect line.
    const std::vector<Case> cases = {
        {{"--script", "echo-id", "--reply-id", "9"},
         {"--send", "7:ab", "--expect", "1"},
         0,
         "connected 1\nrecv 9 ab\n"},
        {{"--close-after", "1"},
         {"--send", "7:01", "--send", "8:02", "--expect", "2"},
         1,
         "connected 1\nrecv 7 01\ndisconnected 1 203 (k_TcpReceiveZeroBytes: the peer closed the connection, "
         "a "
         "receive returned no bytes)\n"},
        {{"--script", "silent"}, {"--send", "7:01", "--expect", "1", "--timeout", "0.5"}, 1, "connected 1\n"},
    };
    for (const Case& c : cases)
    {
        // A new server for each case, because its options differ; it is stopped at the end of the
        // loop body.
        ServerProcess server(c.server);
        ASSERT_TRUE(server.Listening());
        // No transport or host is given here, so these cases also depend on the probe's defaults.
        std::vector<std::string> args = {KELDRA_NETPROBE_PATH, "--port", server.Port(), "--no-pike"};
        args.insert(args.end(), c.probe.begin(), c.probe.end());
        const ProcessResult result = RunProcess(args);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.out;
        EXPECT_EQ(result.out, c.out);
    }
}

TEST(NetProbeProcessTest, UsageErrorsAndHelp)
{
    KELDRA_SKIP_SUBPROCESSES_UNDER_EMULATION();
    // A port alone is not enough: the probe wants either a key or --no-pike. Exit code 2 stands
    // for usage errors, apart from the 1 of a failed exchange.
    EXPECT_EQ(RunProcess({KELDRA_NETPROBE_PATH, "--port", "1"}).exitCode, 2);
    EXPECT_EQ(RunProcess({KELDRA_TESTSERVER_PATH, "--script", "dance"}).exitCode, 2);
    const ProcessResult help = RunProcess({KELDRA_NETPROBE_PATH, "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("--pike-key"), std::string::npos);
    EXPECT_EQ(RunProcess({KELDRA_TESTSERVER_PATH, "--help"}).exitCode, 0);
}

#endif

} // namespace
} // namespace Keldra::Tools
