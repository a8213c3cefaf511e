// keldra-testserver: a scripted game server on TCP (UDP, KCP, WebSocket by flag) for client
// development and tests.

#include "common/ToolOptions.h"
#include "common/ToolSupport.h"
#include "keldra-testserver/ExtraTransports.h"
#include "keldra-testserver/TestGameServer.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace
{

using namespace Keldra::Tools;

// Set by the signal handler and polled by Serve.
std::atomic<bool> g_Stop{false};

void OnSignal(int)
{
    // The handler does nothing but store the flag; joining threads or writing to a stream is not
    // allowed in signal context.
    g_Stop.store(true);
}

const char* const k_ClientView =
    "What a client sees (keldra-netprobe prints the disconnect code and its meaning):\n"
    "  --close-after N          203 (k_TcpReceiveZeroBytes) after N answers; on ws the close code 1000\n"
    "  --script reset           104 (ECONNRESET) on tcp\n"
    "  --script oversize        202 (k_TcpDisconnect): the announced frame is above the client's limit\n"
    "  a client with another --pike-key: its frames do not decode here, the server resets (104)\n"
    "  a client without Pike against --pike-key: the seed does not decode as a frame (202)\n";

// The returned setter writes through a reference, so the vector must outlive the command line
// object. An empty string means success, any other text is the error to show.
ToolCommandLine::Setter SizeList(std::vector<std::size_t>& target)
{
    return [&target](const std::string& value) -> std::string
    {
        std::size_t start = 0;
        for (;;)
        {
            // For "5,3" the first pass takes "5" and moves `start` to 2; the second finds no
            // comma, takes "3" and returns.
            const std::size_t comma = value.find(',', start);
            std::uint64_t size = 0;
            if (!ParseUnsigned(
                     value.substr(start, comma == std::string::npos ? std::string::npos : comma - start), 1,
                     1U << 30, size)
                     .empty())
            {
                return "expected positive sizes separated by commas, such as 5,3";
            }
            // Sizes ahead of a bad entry stay in the vector, so the caller must not use it after
            // an error.
            target.push_back(static_cast<std::size_t>(size));
            if (comma == std::string::npos)
            {
                return {};
            }
            start = comma + 1;
        }
    };
}

ToolCommandLine::Setter FileInto(std::string& target)
{
    return [&target](const std::string& value) -> std::string
    {
        // Checked here so that a missing file is named with its reason, not as a TLS library error.
        const BoundedRead read = ReadBoundedFile(value, 1 << 20, "file");
        if (!read.bytes)
        {
            return read.error;
        }
        // Only the path is kept. The content just read served to prove that the file can be opened
        // and stays within 1 MiB.
        target = value;
        return {};
    };
}

// A template because the TCP server and the extra servers are used here only through a Stop
// method. It returns after Stop, so the callers can then print final counts.
template <class Server> int Serve(Server& server, std::uint16_t port, std::uint32_t runSeconds)
{
    // endl flushes, so a script reading the port through a pipe gets the line while the server is
    // still running.
    std::cout << "listening " << port << std::endl;
    // The steady clock keeps the run time right when the system time is changed.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(runSeconds);
    while (!g_Stop.load() && std::chrono::steady_clock::now() < end)
    {
        // The poll interval bounds how long a signal or the end of the run time can go unnoticed,
        // about 50 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    server.Stop();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    using Mode = ExtraTransportOptions::Mode;
    TestServerOptions options;
    ExtraTransportOptions extra;
    std::uint32_t runSeconds = 600;
    bool quiet = false;
    bool noPike = false;
    bool udp = false;
    bool kcp = false;
    bool ws = false;
    // These plain numbers receive the parsed values whose targets are optional or signed. They are
    // copied into the options after parsing, and only if the flag was given.
    std::uint32_t pikeKey = 0;
    std::uint32_t seed = 0;
    std::uint16_t replyId = 0;
    std::uint64_t closeAfter = 0;

    ToolCommandLine command(
        "keldra-testserver", "[options]",
        "A game server for client developers: listens on TCP (or UDP, KCP, WebSocket), opens every\n"
        "connection with the 8-byte seed packet (with --pike-key), and answers frames by script.\n"
        "The first line on stdout is \"listening <port>\". Log lines go to stderr.");
    // Builds a condition that is evaluated later. `options` is captured by reference to see the
    // parsed script, while `s` is copied because the parameter is gone by then.
    auto script = [&](ServerScript s) { return [&options, s] { return options.script == s; }; };
    // TCP is the mode when none of the three transport flags is set.
    auto tcp = [&] { return !udp && !kcp && !ws; };
    command.Value("--host", "ADDR", "listen address or name (default 127.0.0.1)", HostInto(options.host))
        .Value("--port", "N", "listen port; 0 picks a free one (default 0)",
               NumberInto(options.port, 0, 65535))
        .Value("--pike-key", "K", "Pike mixing constant, decimal or 0x hex; enables the seed packet",
               NumberInto(pikeKey, 0, 0xffffffffULL))
        .Flag("--no-pike", "plain frames, no seed packet (the default)", noPike)
        .Value("--seed", "S", "seed of every connection (default: random per connection)",
               NumberInto(seed, 0, 0xffffffffULL))
        .Value("--script", "NAME", "echo | echo-id | silent | reset | oversize (default echo)",
               [&options](const std::string& value) -> std::string
               {
                   const auto parsed = ParseServerScript(value);
                   if (!parsed)
                   {
                       return "expected one of echo, echo-id, silent, reset, oversize";
                   }
                   options.script = *parsed;
                   return {};
               })
        .Value("--reply-id", "N", "protocol id of answers with --script echo-id (default: id + 1)",
               NumberInto(replyId, 0, 65535))
        .Value("--close-after", "N", "close (FIN) after N answered frames; with reset: reset after N",
               NumberInto(closeAfter, 0, 1ULL << 62))
        .Flag("--split", "write the seed and frames in segments of random size", options.split)
        .Value("--segments", "A,B,...", "with --split: cycle through these segment sizes",
               SizeList(options.segments))
        .Value("--max-segment", "N", "with --split: largest random segment (default 3000)",
               NumberInto(options.maxSegment, 1, 1U << 30))
        .Value("--batch", "N", "write answers once N are queued (several frames per segment)",
               NumberInto(options.batch, 1, 1U << 20))
        .Value("--flood", "N", "send N frames to every new connection after the seed",
               NumberInto(options.floodCount, 0, 1ULL << 40))
        .Value("--flood-size", "N", "with --flood: body size of flood frames (default 64)",
               NumberInto(options.floodBodySize, 0, 1U << 24))
        .Value("--max-frame", "N", "largest frame accepted from a client (default 16777216)",
               NumberInto(options.maxFrameLength, 0, 0x7fffffffULL))
        .Value("--rcvbuf", "N", "SO_RCVBUF of accepted sockets (a slow reader, with --read-delay-ms)",
               NumberInto(options.receiveBufferBytes, 0, 1U << 30))
        .Value("--read-delay-ms", "N", "pause before each read", NumberInto(options.readDelayMs, 0, 60000))
        .Value("--seed-delay-ms", "N", "wait before sending the seed packet",
               NumberInto(options.seedDelayMs, 0, 60000))
        .Flag("--udp", "serve plain UDP instead of TCP (whole frames per datagram, echo)", udp)
        .Flag("--kcp", "serve the reliable-UDP handshake, then KCP (conversation 37), echo", kcp)
        .Flag("--ws", "serve WebSocket (binary messages; the seed packet comes first), echo", ws)
        .Value("--ws-path", "P", "with --ws: the WebSocket path (default /); other paths get HTTP 404",
               [&extra](const std::string& value) -> std::string
               {
                   if (!value.starts_with('/'))
                   {
                       return "the path must start with /";
                   }
                   extra.wsPath = value;
                   return {};
               })
        .Value("--cert", "F", "with --ws and --key: serve wss with this PEM certificate chain",
               FileInto(extra.certificateFile))
        .Value("--key", "F", "with --ws and --cert: the PEM private key of --cert", FileInto(extra.keyFile))
        .Value("--run-seconds", "N", "stop after N seconds (default 600)",
               NumberInto(runSeconds, 1, 86400U * 365))
        .Flag("--quiet", "no log lines", quiet)
        .Exclusive({"--pike-key", "--no-pike"})
        .Exclusive({"--udp", "--kcp", "--ws"})
        .AppliesWhen(
            "--seed", [&] { return command.Given("--pike-key"); }, "applies only with --pike-key")
        .AppliesWhen(
            "--pike-key", [&] { return !udp; },
            "does not apply to --udp (plain UDP carries no cipher: a stream cipher cannot "
            "survive datagram loss)")
        .AppliesWhen("--reply-id", script(ServerScript::EchoChangeId), "applies only with --script echo-id")
        .AppliesWhen(
            "--segments", [&] { return options.split; }, "applies only with --split")
        .AppliesWhen(
            "--max-segment", [&] { return options.split; }, "applies only with --split")
        .AppliesWhen(
            "--flood-size", [&] { return command.Given("--flood"); }, "applies only with --flood")
        .AppliesWhen(
            "--ws-path", [&] { return ws; }, "applies only with --ws")
        .AppliesWhen(
            "--cert", [&] { return ws && command.Given("--key"); }, "applies only with --ws and --key")
        .AppliesWhen(
            "--key", [&] { return ws && command.Given("--cert"); }, "applies only with --ws and --cert")
        .AppliesWhen(
            "--close-after", [&] { return !udp && !kcp; }, "does not apply to --udp and --kcp")
        .AppliesWhen(
            "--script",
            [&]
            {
                // TCP takes every script. UDP and KCP take what remains after silent, reset and
                // oversize, that is echo and echo-id; WebSocket takes echo alone.
                return tcp() ||
                       ((udp || kcp) && options.script != ServerScript::Silent &&
                        options.script != ServerScript::Reset && options.script != ServerScript::Oversize) ||
                       (ws && options.script == ServerScript::Echo);
            },
            "of this kind is served on tcp only (udp and kcp: echo, echo-id; ws: echo)");
    // `--segments`, `--max-segment` and `--flood-size` are missing from this list because they
    // already depend on `--split` or `--flood`, which are in it.
    for (const char* tcpOption :
         {"--split", "--batch", "--flood", "--max-frame", "--rcvbuf", "--read-delay-ms", "--seed-delay-ms"})
    {
        command.AppliesWhen(tcpOption, tcp, "applies only to the TCP server (not with --udp, --kcp, --ws)");
    }
    command.Section(k_ClientView)
        .Section(DisconnectCodesHelp())
        .ExitCodes({{0, "stopped after the run time or a signal"},
                    {1, "cannot listen (the reason follows, such as EADDRINUSE: the port is taken)"},
                    {2, "usage error"}});
    // A returned value means the program is to end now with that exit code. argv[0], the program
    // name, is left out.
    if (const auto exit = command.Parse(std::vector<std::string>(argv + 1, argv + argc)))
    {
        return *exit;
    }
    // Given is asked instead of testing for zero, because 0 is a valid key and differs from having
    // no Pike at all.
    if (command.Given("--pike-key"))
    {
        options.pikeKey = pikeKey;
    }
    if (command.Given("--seed"))
    {
        options.seed = seed;
    }
    if (command.Given("--reply-id"))
    {
        options.replyProtocolId = replyId;
    }
    // Without the flag the value stays -1, which means never, whereas an explicit 0 counts as a
    // limit. The cast cannot overflow, as the parser accepts at most 2^62.
    if (command.Given("--close-after"))
    {
        options.closeAfter = static_cast<std::int64_t>(closeAfter);
    }
    // The UDP and KCP servers can only substitute a fixed id. Without one they would answer with
    // the frame's own id, so echo-id would behave like echo.
    if (options.script == ServerScript::EchoChangeId && (udp || kcp) && !options.replyProtocolId)
    {
        return command.UsageError("--script echo-id with --udp or --kcp needs --reply-id");
    }
    // At most one of the flags is set here, since they were declared exclusive, so the order of
    // the tests does not matter.
    extra.mode = udp ? Mode::Udp : kcp ? Mode::Kcp : ws ? Mode::Ws : Mode::Tcp;

    // Static, so the log function can use it without a capture and copies of that function all
    // share one lock.
    static std::mutex s_LogLock;
    if (!quiet)
    {
        options.log = [](const std::string& line)
        {
            // Server threads may log at the same time; the lock keeps each line whole.
            std::lock_guard lock(s_LogLock);
            std::cerr << "[keldra-testserver] " << line << std::endl;
        };
    }

    // Installed before the server starts, so a signal that arrives during startup is kept in the
    // flag and ends Serve on its first check.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    // Shared by both start paths. The result becomes the exit code, 1, as listed in the help.
    auto cannotListen = [&](const std::exception& e)
    {
        std::cerr << "keldra-testserver: cannot listen on " << options.host << ":" << options.port << ": "
                  << e.what();
        // The hint appears only when a certificate was given, as a plain listener cannot fail on
        // TLS files.
        if (!extra.certificateFile.empty())
        {
            std::cerr << " (if this is a TLS error: --cert must be a PEM certificate chain and --key its "
                         "PEM private key)";
        }
        std::cerr << "\n";
        return 1;
    };

    if (extra.mode != Mode::Tcp)
    {
        std::unique_ptr<ExtraServer> extraServer;
        try
        {
            extraServer = StartExtraServer(extra, options);
        }
        catch (const std::invalid_argument& e)
        {
            // This handler has to stand before the general one: invalid_argument derives from
            // std::exception and would otherwise be reported as a listen error instead of a usage
            // error.
            return command.UsageError(e.what());
        }
        catch (const std::exception& e)
        {
            return cannotListen(e);
        }
        Serve(*extraServer, extraServer->Port(), runSeconds);
        if (!quiet)
        {
            // Summary is read after Serve has stopped the server. It goes to stderr like the log,
            // leaving stdout to the "listening" line.
            std::cerr << "[keldra-testserver] stopped: " << extraServer->Summary() << std::endl;
        }
        return 0;
    }

    // The options are passed by copy, log function included, so the server does not depend on the
    // local object.
    TestGameServer server(options);
    std::uint16_t port = 0;
    try
    {
        port = server.Start();
    }
    catch (const std::exception& e)
    {
        return cannotListen(e);
    }
    Serve(server, port, runSeconds);
    if (!quiet)
    {
        // Stop has joined the io thread by now, so these counters no longer change.
        std::cerr << "[keldra-testserver] stopped: " << server.ConnectionCount() << " connections, "
                  << server.FramesReceived() << " frames received, " << server.FramesSent() << " frames sent"
                  << std::endl;
    }
    return 0;
}
