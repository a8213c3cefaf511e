// keldra-netprobe: connects through ClientNetManager and prints one line per event.

#include "ProbeOptions.h"
#include "common/ToolSupport.h"
#include "keldra/net/ClientNetManager.h"
#include "keldra/net/NetBase.h"
#include "keldra/net/NetBuffer.h"
#include "keldra/net/NetParseProcessor.h"
#include "keldra/net/NetPikeEncryptionProcessor.h"
#include "keldra/net/NetProtocal.h"
#include "keldra/net/NetSetting.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Keldra::Net::ClientNetManager;
using Keldra::Net::NetBuffer;
using Keldra::Net::NetProtocolType;
using Keldra::Net::NetSetting;
using Keldra::Net::ProcessorType;

// Flushes after each line, so a program reading stdout through a pipe sees an event when it
// happens and not when a buffer fills.
void PrintLine(const std::string& line)
{
    std::cout << line << '\n' << std::flush;
}

// TCP is the fallback for a name not matched here; the --transport handler has already limited the
// names to four.
NetProtocolType TransportType(const std::string& name)
{
    if (name == "udp")
    {
        return NetProtocolType::UDP;
    }
    if (name == "kcp")
    {
        return NetProtocolType::KCP;
    }
    if (name == "ws")
    {
        return NetProtocolType::WebSocket;
    }
    return NetProtocolType::TCP;
}

// Reasons go to stderr, so that a script can parse the event lines on stdout without filtering
// them.
void Explain(const std::string& line)
{
    std::cerr << "keldra-netprobe: " << line << '\n' << std::flush;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace Keldra::Tools;
    using Clock = std::chrono::steady_clock;
    std::string error;
    const std::optional<ProbeOptions> parsed =
        ParseProbeOptions(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!parsed)
    {
        std::cerr << "keldra-netprobe: " << error << "\n(see --help)\n";
        return 2;
    }
    const ProbeOptions& options = *parsed;
    if (options.exitNow)
    {
        return *options.exitNow;
    }
    const bool pike = options.pikeKey.has_value();
    const std::string where =
        options.transport == "ws" ? options.url : options.host + ":" + std::to_string(options.port);

    // Init takes no arguments: transport, processor chain and key are handed over through these
    // static settings, which are filled in before Init and Connect.
    NetSetting::s_ProtocolType = TransportType(options.transport);
    NetSetting::s_ProcessorTypelist =
        std::vector<ProcessorType>{ProcessorType::Of<Keldra::Net::NetParseProcessor>()};
    if (pike)
    {
        NetSetting::s_ProcessorTypelist->push_back(
            ProcessorType::Of<Keldra::Net::NetPikeEncryptionProcessor>());
        NetSetting::s_PikeGeniusNumber = *options.pikeKey;
    }
    NetSetting::s_MsgProcessTimeSlice = 0.005f;

    ClientNetManager& manager = ClientNetManager::Instance();
    manager.Init();
    // The exit code, once decided. The callbacks and the loop test it before acting, so the first
    // verdict stands and later events are ignored.
    std::optional<int> result;
    std::uint64_t received = 0;
    bool connected = false;
    // What the transport saw, sampled every loop: the connection itself and (Pike) the seed packet.
    bool transportUp = false;
    bool seeded = false;
    // Empty until the expected count is reached. The loop reports success when this time passes
    // without another verdict.
    std::optional<Clock::time_point> settleUntil;
    // Without --expect this is 0 as well, so `options.expect` must be tested too wherever "no
    // answers wanted" differs from "no count given".
    const std::uint64_t expected = options.expect.value_or(0);
    const char* const wrongKey = "frames did not decode (wrong key?)";

    // The three callbacks capture locals of main by reference; these stay alive until after the
    // Destroy call at the end.
    manager.RegisterConnect(
        [&](std::int64_t socketID)
        {
            if (result)
            {
                return;
            }
            connected = true;
            PrintLine("connected " + std::to_string(socketID));
            for (const ProbeMessage& message : options.send)
            {
                NetBuffer* buffer = manager.GetSendBuffer(message.protocolId);
                buffer->WriteByteArray(message.body);
                manager.Send(*buffer, socketID);
            }
            // With --expect 0 there is no answer to start the settle time, so it starts at the
            // connect: 0.2 * 1000 gives 200 ms in which an answer fails the run.
            if (options.expect && expected == 0)
            {
                settleUntil =
                    Clock::now() + std::chrono::milliseconds(static_cast<int>(k_ProbeSettleSeconds * 1000));
            }
        });
    manager.RegisterDisconnect(
        [&](std::int64_t socketID, std::int32_t errorCode)
        {
            if (result)
            {
                return;
            }
            PrintLine("disconnected " + std::to_string(socketID) + " " +
                      DescribeDisconnect(options.transport, errorCode));
            // A disconnect counts as success once the count is met, even inside the settle time.
            // Without --expect the count is 0, so a close after the connect is enough.
            if (connected && received >= expected)
            {
                result = 0;
                return;
            }
            result = 1;
            // The causes run from specific to general, and each branch relies on the ones before
            // it having failed. `transportUp` and `seeded` are samples the loop takes after a
            // Tick, so they can lag behind the event handled here.
            if (!connected && pike && transportUp && !seeded)
            {
                Explain("the connection ended before a seed packet arrived: does the server use Pike? "
                        "(a plain server needs --no-pike)");
            }
            else if (!connected)
            {
                Explain("could not connect to " + where + " over " + options.transport);
            }
            else if (received == 0 && !pike && errorCode == Keldra::Net::NetErrorCode::k_TcpDisconnect)
            {
                Explain("frames did not decode: the server's first bytes are no frame header (does it send "
                        "a Pike seed packet? then give --pike-key)");
            }
            else if (received == 0 && pike && seeded && errorCode != Keldra::Net::NetErrorCode::k_Default)
            {
                Explain("the connection ended after the seed packet, before any answer: " +
                        std::string(wrongKey));
            }
            else
            {
                Explain("disconnected after " + std::to_string(received) + " of " + std::to_string(expected) +
                        " expected answers");
            }
        });
    manager.RegisterDispatch(
        [&](std::int32_t protocolID, NetBuffer& buffer)
        {
            if (result)
            {
                return;
            }
            const auto body = buffer.UnreadBody();
            PrintLine("recv " + std::to_string(protocolID) + " " + ToHex(body.data(), body.size()));
            ++received;
            // The four-iterator form of std::equal also compares lengths, so a body of 0102 does
            // not match an expected 01. This check precedes the count, so a surplus answer with a
            // wrong body is reported for its body.
            if (options.expectBody &&
                !std::equal(body.begin(), body.end(), options.expectBody->begin(), options.expectBody->end()))
            {
                Explain("answer " + std::to_string(received) + " (protocol " + std::to_string(protocolID) +
                        ") has the body '" + ToHex(body.data(), body.size()) + "', not the --expect-body '" +
                        ToHex(options.expectBody->data(), options.expectBody->size()) + "'" +
                        (pike ? std::string(": ") + wrongKey : std::string()));
                result = 1;
                return;
            }
            // `received` already includes this answer. With --expect 2 the second answer starts
            // the settle time below, and a third one inside it lands here and fails the run.
            if (options.expect && received > expected)
            {
                Explain("more answers than --expect " + std::to_string(expected) +
                        (pike ? std::string(" (if they are garbage: ") + wrongKey + ")" : std::string()));
                result = 1;
                return;
            }
            if (options.expect && received == expected)
            {
                settleUntil =
                    Clock::now() + std::chrono::milliseconds(static_cast<int>(k_ProbeSettleSeconds * 1000));
            }
        });

    std::int64_t id = -1;
    try
    {
        id = options.transport == "ws" ? manager.Connect(options.url)
                                       : manager.Connect(options.host, options.port);
        // An id of -1 ends the run here only when there is no transport object either; otherwise
        // the loop below still runs and decides the exit code.
        if (id == -1 && manager.Net() == nullptr)
        {
            std::cerr << "keldra-netprobe: the " << options.transport
                      << " transport is not available in this build\n";
            manager.Destroy();
            return 3;
        }
    }
    catch (const std::exception& e)
    {
        std::cerr << "keldra-netprobe: cannot connect to " << where << ": " << e.what() << "\n";
        manager.Destroy();
        return 3;
    }

    const auto end = Clock::now() + std::chrono::duration<double>(options.timeoutSeconds);
    while (!result && Clock::now() < end)
    {
        manager.Tick();
        // The `||` keeps both flags set once they were seen true, because the explanations ask
        // whether a stage was ever reached, not whether the connection is still up.
        if (Keldra::Net::NetBase* net = manager.Net(); net != nullptr && id != -1)
        {
            transportUp = transportUp || net->IsConnected(id);
            seeded = seeded || (pike && net->IsEncryptionCompleted(id));
        }
        // If a callback has already set `result`, for instance to 1 for an extra answer, the end
        // of the settle time must not turn it into success.
        if (!result && settleUntil && Clock::now() >= *settleUntil)
        {
            result = 0;
        }
        if (!result)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Still undecided means the deadline has passed. The branches follow the stages of a run: no
    // connection, no seed packet, no answer, too few answers.
    if (!result)
    {
        char seconds[32];
        // %g drops trailing zeros, so a timeout of 10 reads "10 s" and 0.5 reads "0.5 s".
        std::snprintf(seconds, sizeof seconds, "%g s", options.timeoutSeconds);
        if (!transportUp && !connected)
        {
            Explain(std::string("no connection after ") + seconds + ": nothing answered on " +
                    options.transport + " at " + where + " (is the server serving " + options.transport +
                    " there?)");
        }
        else if (pike && !seeded)
        {
            Explain(std::string("no seed packet after ") + seconds +
                    ": the server accepted the connection but sent no 8-byte seed (a plain server? then "
                    "use --no-pike)");
        }
        else if (received == 0 && pike && !options.send.empty() && options.transport == "kcp")
        {
            Explain(std::string("timed out after ") + seconds +
                    " without any answer: no seed packet (a plain server?), " + wrongKey +
                    ", or a server that does not answer (on kcp the probe cannot see the seed packet)");
        }
        else if (received == 0 && pike && !options.send.empty())
        {
            Explain(std::string("timed out after ") + seconds + " without any answer: " + wrongKey +
                    ", or the server does not answer");
        }
        else
        {
            Explain(std::string("timed out after ") + seconds + " (" + std::to_string(received) + " of " +
                    std::to_string(expected) + " messages)");
        }
        result = 1;
    }
    manager.Destroy();
    // `result` has a value on both ways out of the loop: it was set before the deadline, or the
    // timeout branch above set it.
    return *result;
}
