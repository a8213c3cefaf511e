// keldra-collector: a telemetry collector for local runs. Listens on HTTP, answers every request
// with 200 "ok" (GET /sc.txt with the split-version text) and prints one line per request:
//
//   click <query string as received>
//   log <POST body as received>
//   split-version <method> <target>
//   other <method> <target>
//
// The first line on stdout is "listening <port>". Lines are flushed as they are written.
#include "common/ToolOptions.h"
#include "common/ToolSupport.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <httplib.h>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{

std::atomic<bool> g_Stop{false};

void OnSignal(int)
{
    g_Stop.store(true);
}

/// Control characters are printed as \xNN so that a report cannot forge or break output lines.
std::string Printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
        {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        }
        else
        {
            out += c;
        }
    }
    return out;
}

std::mutex g_OutLock;

void Print(const std::string& line)
{
    std::lock_guard lock(g_OutLock);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

/// Why binding host:port fails, from the system: httplib reports only that it failed.
std::string BindError(const std::string& host, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        return std::strerror(errno);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    std::string reason = "the HTTP server could not start";
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0)
    {
        reason = Keldra::Tools::ErrnoText(errno);
    }
    ::close(fd);
    return reason;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace Keldra::Tools;
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    std::uint32_t runSeconds = 600;
    std::string splitVersion = "demo-zone-1|demo-zone-2:1.0.1:true";
    ToolCommandLine command(
        "keldra-collector", "[options]",
        "A telemetry collector for local runs: answers every request with 200 \"ok\" and\n"
        "prints one line per report (\"click <query>\", \"log <body>\", \"other <method> <target>\").\n"
        "GET /sc.txt is answered with the split-version text (\"split-version GET /sc.txt\").\n"
        "The first line on stdout is \"listening <port>\". The port is bound exclusively: a port\n"
        "another program listens on is refused, never shared.");
    command.Value("--host", "ADDR", "listen address or name (default 127.0.0.1)", HostInto(host))
        .Value("--port", "N", "listen port; 0 picks a free one (default 0)", NumberInto(port, 0, 65535))
        .Value("--run-seconds", "N", "stop after N seconds (default 600)", NumberInto(runSeconds, 1, 86400))
        .Value("--split-version", "T",
               "body of GET /sc.txt, servers:version:flag (default demo-zone-1|demo-zone-2:1.0.1:true)",
               [&splitVersion](const std::string& text)
               {
                   splitVersion = text;
                   return std::string();
               })
        .ExitCodes({{0, "stopped after the run time or a signal"},
                    {1, "cannot listen (the reason follows, such as EADDRINUSE: the port is taken)"},
                    {2, "usage error"}});
    if (const auto exit = command.Parse(std::vector<std::string>(argv + 1, argv + argc)))
    {
        return *exit;
    }

    httplib::Server server;
    server.set_tcp_nodelay(true);
    auto handle = [&splitVersion](const httplib::Request& request, httplib::Response& response)
    {
        const auto query = request.target.find('?');
        if (request.method == "GET" && request.path == "/sc.txt")
        {
            Print("split-version " + Printable(request.method) + " " + Printable(request.target));
            response.set_content(splitVersion, "text/plain");
            return;
        }
        if (request.method == "GET" && request.path.ends_with("/click"))
        {
            Print("click " + Printable(query == std::string::npos ? "" : request.target.substr(query + 1)));
        }
        else if (request.method == "POST" && request.path.ends_with("/log"))
        {
            Print("log " + Printable(request.body));
        }
        else
        {
            Print("other " + Printable(request.method) + " " + Printable(request.target));
        }
        response.set_content("ok", "text/plain");
    };
    server.Get(".*", handle);
    server.Post(".*", handle);

    // httplib's default sets SO_REUSEPORT, which lets a second collector share a busy port and take
    // a part of the reports. SO_REUSEADDR only reuses ports in TIME_WAIT.
    server.set_socket_options(
        [](int socket)
        {
            const int yes = 1;
            ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
    int bound = 0;
    if (port == 0)
    {
        bound = server.bind_to_any_port(host);
    }
    else if (server.bind_to_port(host, static_cast<int>(port)))
    {
        bound = static_cast<int>(port);
    }
    if (bound <= 0)
    {
        std::fprintf(stderr, "keldra-collector: cannot listen on %s:%u: %s\n", host.c_str(), port,
                     BindError(host, port).c_str());
        return 1;
    }

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::atomic<bool> listenEnded{false};
    std::thread watch(
        [&server, &listenEnded, runSeconds]
        {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(runSeconds);
            while (!g_Stop.load() && std::chrono::steady_clock::now() < end)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // A stop before the listen loop has started is not seen by it: repeat until it ends.
            while (!listenEnded.load())
            {
                server.stop();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    Print("listening " + std::to_string(bound));
    server.listen_after_bind();
    listenEnded.store(true);
    watch.join();
    return 0;
}
