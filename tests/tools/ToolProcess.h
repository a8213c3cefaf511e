/*
 * Starts command-line tools with fork and execv and hands their results to a test. One path runs a
 * tool to its end, gathering both output streams under a single deadline; the other keeps a server
 * alive for the life of an object and learns its port from its first output line. In both, the
 * parent closes its copies of the pipes' write ends, since otherwise the end of the output would
 * never show. Each child is reaped, after a SIGKILL if it does not end in time.
 */
#pragma once
// Runs a tool as a child process and collects its exit code, stdout and stderr, with a deadline.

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

namespace Keldra::Tools::Test
{

struct ToolRun
{
    int exitCode = -1; ///< -1 when killed or not started
    std::string out;
    std::string err;
    /// The first line of stderr (the one-line reason of a failing tool).
    std::string FirstErrorLine() const { return err.substr(0, err.find('\n')); }
};

/// Runs `args` (args[0] is the program), `input` closed, and waits up to `timeout`.
inline ToolRun RunTool(const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    ToolRun run;
    // Built before the fork, so that the child needs no heap between fork and execv. The pointers
    // refer to the strings in `args`.
    std::vector<char*> argv;
    for (const std::string& a : args)
    {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0)
    {
        return run;
    }
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::close(err[0]);
        ::close(err[1]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    const auto end = std::chrono::steady_clock::now() + timeout;
    // Both pipes are watched together. Reading one to its end first could hang: the tool would
    // block on a full second pipe and never close the first.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                .count();
        // Time up or a failed poll ends the reading; output collected so far is kept.
        if (left <= 0 || ::poll(fds, 2, static_cast<int>(left)) <= 0)
        {
            break;
        }
        for (int i = 0; i < 2; ++i)
        {
            // When the tool closes a pipe with nothing left in it, poll may report POLLHUP alone,
            // and the read then returns 0.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0)
            {
                char chunk[4096];
                const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
                if (n <= 0)
                {
                    ::close(fds[i].fd);
                    // poll skips negative descriptors, so the other pipe can be watched on with
                    // the same array.
                    fds[i].fd = -1;
                    --open;
                }
                else
                {
                    (i == 0 ? run.out : run.err).append(chunk, static_cast<std::size_t>(n));
                }
            }
        }
    }
    for (pollfd& p : fds)
    {
        if (p.fd >= 0)
        {
            ::close(p.fd);
        }
    }
    int status = 0;
    pid_t reaped = 0;
    // A tool can close its outputs and still run, so its exit is awaited separately, up to the
    // same deadline. With WNOHANG, waitpid returns 0 as long as the child is running.
    while ((reaped = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
    {
        ::usleep(2000);
    }
    if (reaped == 0)
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        // Leaves exitCode at -1, with the output up to the kill.
        return run;
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

/// A server tool in the background (its first stdout line is "listening <port>"), stopped with
/// SIGTERM.
class BackgroundTool
{
public:
    explicit BackgroundTool(const std::vector<std::string>& args)
    {
        std::vector<char*> argv;
        for (const std::string& a : args)
        {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        int fds[2];
        if (::pipe(fds) != 0)
        {
            return;
        }
        m_Pid = ::fork();
        if (m_Pid == 0)
        {
            ::dup2(fds[1], STDOUT_FILENO);
            ::close(fds[0]);
            ::close(fds[1]);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        m_Fd = fds[0];
        std::string line;
        pollfd p{m_Fd, POLLIN, 0};
        char c = 0;
        // The 10 seconds start anew for each byte. Reading byte by byte stops exactly at the
        // newline.
        while (::poll(&p, 1, 10000) > 0 && ::read(m_Fd, &c, 1) == 1 && c != '\n')
        {
            line.push_back(c);
        }
        // "listening " has 10 characters, so the number starts at index 10. Without such a line
        // the port stays 0, which tests check before they use it.
        if (line.rfind("listening ", 0) == 0)
        {
            m_Port = std::stoi(line.substr(10));
        }
    }
    ~BackgroundTool()
    {
        if (m_Pid > 0)
        {
            ::kill(m_Pid, SIGTERM);
            int status = 0;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (::waitpid(m_Pid, &status, WNOHANG) == 0)
            {
                if (std::chrono::steady_clock::now() >= end)
                {
                    // Records the failure without returning, so the kill, the reaping and the
                    // closing of the pipe still follow.
                    ADD_FAILURE() << "a background tool ignored SIGTERM for 10 s";
                    ::kill(m_Pid, SIGKILL);
                    ::waitpid(m_Pid, &status, 0);
                    break;
                }
                ::usleep(2000);
            }
        }
        if (m_Fd >= 0)
        {
            ::close(m_Fd);
        }
    }
    // Two owners would signal and reap the same process twice.
    BackgroundTool(const BackgroundTool&) = delete;
    BackgroundTool& operator=(const BackgroundTool&) = delete;

    int Port() const noexcept { return m_Port; }
    std::string PortText() const { return std::to_string(m_Port); }

private:
    pid_t m_Pid = -1;
    int m_Fd = -1;
    int m_Port = 0;
};

} // namespace Keldra::Tools::Test
