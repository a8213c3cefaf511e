// keldra-testserver: a scripted game server on TCP for client development and tests.

#include "keldra-testserver/ExtraTransports.h"
#include "keldra-testserver/TestGameServer.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace
{

std::atomic<bool> g_Stop{false};

void OnSignal(int)
{
    g_Stop.store(true);
}

const char* const k_Usage = R"(usage: keldra-testserver [options]

A game server for client developers: listens on TCP, opens every connection with
the 8-byte seed packet (with --pike-key), and answers frames by script.

  --host ADDR            listen address (default 127.0.0.1)
  --port N               listen port; 0 picks a free one (default 0)
  --pike-key K           Pike mixing constant, decimal or 0x hex; enables the seed packet
  --no-pike              plain frames, no seed packet (the default)
  --seed S               seed of every connection (default: random per connection)
  --script NAME          echo | echo-id | silent | reset | oversize (default echo)
  --reply-id N           protocol id of answers with --script echo-id (default: id + 1)
  --close-after N        close (FIN) after N answered frames; with reset: reset after N
  --split                write the seed and frames in segments of random size
  --segments A,B,...     with --split: cycle through these segment sizes
  --max-segment N        largest random segment (default 3000)
  --batch N              write answers once N are queued (several frames per segment)
  --flood N              send N frames to every new connection after the seed
  --flood-size N         body size of flood frames (default 64)
  --max-frame N          largest frame accepted from a client (default 16777216)
  --rcvbuf N             SO_RCVBUF of accepted sockets (a slow reader, with --read-delay-ms)
  --read-delay-ms N      pause before each read
  --seed-delay-ms N      wait before sending the seed packet
  --run-seconds N        stop after N seconds (default 600)
  --quiet                no log lines
  --help                 this text

The first line on stdout is "listening <port>". Log lines go to stderr.
Exit status: 0 after the run time or a signal, 1 when listening fails, 2 on usage errors.
)";

std::optional<std::uint64_t> ParseNumber(const std::string& text)
{
    if (text.empty())
    {
        return std::nullopt;
    }
    try
    {
        std::size_t used = 0;
        const int base = (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) ? 16 : 10;
        const unsigned long long value = std::stoull(text, &used, base);
        if (used != text.size() || text[0] == '-')
        {
            return std::nullopt;
        }
        return value;
    }
    catch (...)
    {
        return std::nullopt;
    }
}

int Usage(const std::string& error)
{
    std::cerr << "keldra-testserver: " << error << "\n(see --help)\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    using Keldra::Tools::TestServerOptions;
    TestServerOptions options;
    double runSeconds = 600;
    bool quiet = false;
    Keldra::Tools::ExtraTransportOptions extra;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        {
            std::string error;
            const int used = Keldra::Tools::ParseExtraTransportOption(arg, i + 1 < argc ? argv[i + 1] : nullptr,
                                                                      extra, error);
            if (used < 0)
            {
                return Usage(error);
            }
            if (used > 0)
            {
                i += used - 1;
                continue;
            }
        }
        auto value = [&]() -> std::optional<std::string>
        {
            if (i + 1 >= argc)
            {
                return std::nullopt;
            }
            return std::string(argv[++i]);
        };
        auto number = [&](std::uint64_t max) -> std::optional<std::uint64_t>
        {
            const std::optional<std::string> text = value();
            if (!text)
            {
                return std::nullopt;
            }
            const std::optional<std::uint64_t> n = ParseNumber(*text);
            if (!n || *n > max)
            {
                return std::nullopt;
            }
            return n;
        };
        if (arg == "--help" || arg == "-h")
        {
            std::cout << k_Usage << Keldra::Tools::ExtraTransportHelp();
            return 0;
        }
        if (arg == "--host")
        {
            const auto v = value();
            if (!v)
            {
                return Usage("--host needs an address");
            }
            options.host = *v;
        }
        else if (arg == "--port")
        {
            const auto n = number(65535);
            if (!n)
            {
                return Usage("--port needs a number from 0 to 65535");
            }
            options.port = static_cast<std::uint16_t>(*n);
        }
        else if (arg == "--pike-key")
        {
            const auto n = number(0xffffffffULL);
            if (!n)
            {
                return Usage("--pike-key needs a 32-bit number (decimal or 0x hex)");
            }
            options.pikeKey = static_cast<std::uint32_t>(*n);
        }
        else if (arg == "--no-pike")
        {
            options.pikeKey.reset();
        }
        else if (arg == "--seed")
        {
            const auto n = number(0xffffffffULL);
            if (!n)
            {
                return Usage("--seed needs a 32-bit number");
            }
            options.seed = static_cast<std::uint32_t>(*n);
        }
        else if (arg == "--script")
        {
            const auto v = value();
            const auto script = v ? Keldra::Tools::ParseServerScript(*v) : std::nullopt;
            if (!script)
            {
                return Usage("--script needs one of echo, echo-id, silent, reset, oversize");
            }
            options.script = *script;
        }
        else if (arg == "--reply-id")
        {
            const auto n = number(65535);
            if (!n)
            {
                return Usage("--reply-id needs a protocol id from 0 to 65535");
            }
            options.replyProtocolId = static_cast<std::int32_t>(*n);
        }
        else if (arg == "--close-after")
        {
            const auto n = number(1ULL << 62);
            if (!n)
            {
                return Usage("--close-after needs a count");
            }
            options.closeAfter = static_cast<std::int64_t>(*n);
        }
        else if (arg == "--split")
        {
            options.split = true;
        }
        else if (arg == "--segments")
        {
            const auto v = value();
            if (!v)
            {
                return Usage("--segments needs a list such as 5,3");
            }
            std::size_t start = 0;
            while (start <= v->size())
            {
                const std::size_t comma = v->find(',', start);
                const std::string part =
                    v->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                const auto n = ParseNumber(part);
                if (!n || *n == 0 || *n > (1U << 30))
                {
                    return Usage("--segments needs positive sizes separated by commas");
                }
                options.segments.push_back(static_cast<std::size_t>(*n));
                if (comma == std::string::npos)
                {
                    break;
                }
                start = comma + 1;
            }
        }
        else if (arg == "--max-segment")
        {
            const auto n = number(1U << 30);
            if (!n || *n == 0)
            {
                return Usage("--max-segment needs a positive size");
            }
            options.maxSegment = static_cast<std::size_t>(*n);
        }
        else if (arg == "--batch")
        {
            const auto n = number(1U << 20);
            if (!n || *n == 0)
            {
                return Usage("--batch needs a positive count");
            }
            options.batch = static_cast<std::size_t>(*n);
        }
        else if (arg == "--flood")
        {
            const auto n = number(1ULL << 40);
            if (!n)
            {
                return Usage("--flood needs a count");
            }
            options.floodCount = *n;
        }
        else if (arg == "--flood-size")
        {
            const auto n = number(1U << 24);
            if (!n)
            {
                return Usage("--flood-size needs a size");
            }
            options.floodBodySize = static_cast<std::size_t>(*n);
        }
        else if (arg == "--max-frame")
        {
            const auto n = number(0x7fffffffULL);
            if (!n)
            {
                return Usage("--max-frame needs a size");
            }
            options.maxFrameLength = static_cast<std::int64_t>(*n);
        }
        else if (arg == "--rcvbuf")
        {
            const auto n = number(1U << 30);
            if (!n)
            {
                return Usage("--rcvbuf needs a size");
            }
            options.receiveBufferBytes = static_cast<int>(*n);
        }
        else if (arg == "--read-delay-ms")
        {
            const auto n = number(60000);
            if (!n)
            {
                return Usage("--read-delay-ms needs milliseconds");
            }
            options.readDelayMs = static_cast<int>(*n);
        }
        else if (arg == "--seed-delay-ms")
        {
            const auto n = number(60000);
            if (!n)
            {
                return Usage("--seed-delay-ms needs milliseconds");
            }
            options.seedDelayMs = static_cast<int>(*n);
        }
        else if (arg == "--run-seconds")
        {
            const auto n = number(86400ULL * 365);
            if (!n || *n == 0)
            {
                return Usage("--run-seconds needs a positive number of seconds");
            }
            runSeconds = static_cast<double>(*n);
        }
        else if (arg == "--quiet")
        {
            quiet = true;
        }
        else
        {
            return Usage("unknown option " + arg);
        }
    }

    static std::mutex s_LogLock;
    if (!quiet)
    {
        options.log = [](const std::string& line)
        {
            std::lock_guard lock(s_LogLock);
            std::cerr << "[keldra-testserver] " << line << std::endl;
        };
    }

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    if (extra.mode != Keldra::Tools::ExtraTransportOptions::Mode::Tcp)
    {
        std::unique_ptr<Keldra::Tools::ExtraServer> extraServer;
        try
        {
            extraServer = Keldra::Tools::StartExtraServer(extra, options);
        }
        catch (const std::invalid_argument& e)
        {
            return Usage(e.what());
        }
        catch (const std::exception& e)
        {
            std::cerr << "keldra-testserver: cannot listen on " << options.host << ":" << options.port << ": "
                      << e.what() << "\n";
            return 1;
        }
        std::cout << "listening " << extraServer->Port() << std::endl;
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(runSeconds);
        while (!g_Stop.load() && std::chrono::steady_clock::now() < end)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        extraServer->Stop();
        if (!quiet)
        {
            std::cerr << "[keldra-testserver] stopped: " << extraServer->Summary() << std::endl;
        }
        return 0;
    }

    Keldra::Tools::TestGameServer server(options);
    std::uint16_t port = 0;
    try
    {
        port = server.Start();
    }
    catch (const std::exception& e)
    {
        std::cerr << "keldra-testserver: cannot listen on " << options.host << ":" << options.port << ": "
                  << e.what() << "\n";
        return 1;
    }
    std::cout << "listening " << port << std::endl;

    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(runSeconds);
    while (!g_Stop.load() && std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    server.Stop();
    if (!quiet)
    {
        std::cerr << "[keldra-testserver] stopped: " << server.ConnectionCount() << " connections, "
                  << server.FramesReceived() << " frames received, " << server.FramesSent() << " frames sent"
                  << std::endl;
    }
    return 0;
}
