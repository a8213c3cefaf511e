// keldra-collector: a telemetry collector for local runs. Listens on HTTP, answers every request
// with 200 "ok" (GET /sc.txt with the split-version text) and prints one line per request:
//
//   click <query string as received>
//   log <POST body as received>
//   split-version <method> <target>
//   other <method> <target>
//
// The first line on stdout is "listening <port>". Lines are flushed as they are written.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <httplib.h>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace
{

constexpr const char* k_Usage = R"(usage: keldra-collector [options]

A telemetry collector for local runs: answers every request with 200 "ok" and
prints one line per report ("click <query>", "log <body>", "other <method> <target>").
GET /sc.txt is answered with the split-version text ("split-version GET /sc.txt").

  --host ADDR          listen address (default 127.0.0.1)
  --port N             listen port; 0 picks a free one (default 0)
  --run-seconds N      stop after N seconds (default 600)
  --split-version T    body of GET /sc.txt, "server|server:target version:flag"
                       (default "demo-zone-1|demo-zone-2:1.0.1:true")
  --help               this text

The first line on stdout is "listening <port>".
Exit status: 0 after the run time or a signal, 1 when listening fails, 2 on usage errors.
)";

std::atomic<bool> g_Stop{false};

void OnSignal(int)
{
    g_Stop.store(true);
}

bool ParseNumber(const std::string& text, unsigned long max, unsigned long& out)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9)
    {
        return false;
    }
    out = std::stoul(text);
    return out <= max;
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

} // namespace

int main(int argc, char** argv)
{
    std::string host = "127.0.0.1";
    unsigned long port = 0;
    unsigned long runSeconds = 600;
    std::string splitVersion = "demo-zone-1|demo-zone-2:1.0.1:true";
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
        {
            std::fputs(k_Usage, stdout);
            return 0;
        }
        if (i + 1 >= argc ||
            (arg != "--host" && arg != "--port" && arg != "--run-seconds" && arg != "--split-version"))
        {
            std::fprintf(stderr, "keldra-collector: unexpected argument '%s'\n(see --help)\n", arg.c_str());
            return 2;
        }
        const std::string value = argv[++i];
        bool ok = true;
        if (arg == "--host")
        {
            host = value;
        }
        else if (arg == "--split-version")
        {
            splitVersion = value;
        }
        else if (arg == "--port")
        {
            ok = ParseNumber(value, 65535, port);
        }
        else
        {
            ok = ParseNumber(value, 86400, runSeconds) && runSeconds > 0;
        }
        if (!ok)
        {
            std::fprintf(stderr, "keldra-collector: bad value '%s' for '%s'\n", value.c_str(), arg.c_str());
            return 2;
        }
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
        std::fprintf(stderr, "keldra-collector: cannot listen on %s:%lu\n", host.c_str(), port);
        return 1;
    }

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::thread watch(
        [&server, runSeconds]
        {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(runSeconds);
            while (!g_Stop.load() && std::chrono::steady_clock::now() < end)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            server.stop();
        });
    Print("listening " + std::to_string(bound));
    server.listen_after_bind();
    g_Stop.store(true);
    watch.join();
    return 0;
}
