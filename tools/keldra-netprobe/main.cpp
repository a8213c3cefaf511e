// keldra-netprobe: connects through ClientNetManager and prints one line per event.

#include "ProbeOptions.h"
#include "keldra/net/ClientNetManager.h"
#include "keldra/net/NetBuffer.h"
#include "keldra/net/NetParseProcessor.h"
#include "keldra/net/NetPikeEncryptionProcessor.h"
#include "keldra/net/NetSetting.h"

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

void PrintLine(const std::string& line)
{
    std::cout << line << '\n' << std::flush;
}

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

} // namespace

int main(int argc, char** argv)
{
    using namespace Keldra::Tools;
    std::string error;
    const std::optional<ProbeOptions> parsed =
        ParseProbeOptions(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!parsed)
    {
        std::cerr << "keldra-netprobe: " << error << "\n(see --help)\n";
        return 2;
    }
    const ProbeOptions& options = *parsed;
    if (options.help)
    {
        std::cout << k_ProbeUsage;
        return 0;
    }

    NetSetting::s_ProtocolType = TransportType(options.transport);
    NetSetting::s_ProcessorTypelist =
        std::vector<ProcessorType>{ProcessorType::Of<Keldra::Net::NetParseProcessor>()};
    if (options.pikeKey)
    {
        NetSetting::s_ProcessorTypelist->push_back(
            ProcessorType::Of<Keldra::Net::NetPikeEncryptionProcessor>());
        NetSetting::s_PikeGeniusNumber = *options.pikeKey;
    }
    NetSetting::s_MsgProcessTimeSlice = 0.005f;

    ClientNetManager& manager = ClientNetManager::Instance();
    manager.Init();
    std::optional<int> result;
    std::uint64_t received = 0;
    bool connected = false;
    const std::uint64_t expected = options.expect.value_or(0);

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
            if (options.expect && expected == 0)
            {
                result = 0;
            }
        });
    manager.RegisterDisconnect(
        [&](std::int64_t socketID, std::int32_t errorCode)
        {
            if (result)
            {
                return;
            }
            PrintLine("disconnected " + std::to_string(socketID) + " " + std::to_string(errorCode));
            result = connected && received >= expected ? 0 : 1;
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
            if (options.expect && received >= expected)
            {
                result = 0;
            }
        });

    try
    {
        const std::int64_t id = options.transport == "ws" ? manager.Connect(options.url)
                                                          : manager.Connect(options.host, options.port);
        if (id < 0 && manager.Net() == nullptr)
        {
            std::cerr << "keldra-netprobe: the " << options.transport << " transport is not available\n";
            manager.Destroy();
            return 1;
        }
    }
    catch (const std::exception& e)
    {
        std::cerr << "keldra-netprobe: " << e.what() << "\n";
        manager.Destroy();
        return 1;
    }

    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.timeoutSeconds);
    while (!result && std::chrono::steady_clock::now() < end)
    {
        manager.Tick();
        if (!result)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (!result)
    {
        std::cerr << "keldra-netprobe: timed out after " << options.timeoutSeconds << " s (" << received
                  << " of " << expected << " messages)\n";
        result = 1;
    }
    manager.Destroy();
    return *result;
}
