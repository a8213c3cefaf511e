#pragma once
// Shared pieces of the TCP and manager tests: a notice recorder fed by a transport's hand-over
// callback, waits that pump the main-thread callback queue, and Pike/plain chain set-up.

#include "../NetTestSupport.h"
#include "../RecorderSupport.h"
#include "keldra-testserver/TestGameServer.h"
#include "keldra/net/NetBuffer.h"
#include "keldra/net/NetCallbackQueue.h"
#include "keldra/net/NetParseProcessor.h"
#include "keldra/net/NetPikeEncryptionProcessor.h"
#include "keldra/net/NetProtocal.h"
#include "keldra/net/NetSetting.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace Keldra::Net::Testing
{

inline constexpr std::uint32_t k_TestPikeKey = 0x5eed1234;

/// NetSetting for a [Parse] or [Parse, Pike] chain, restored by `NetTest`.
inline void UseChain(bool pike)
{
    NetSetting::s_ProcessorTypelist = std::vector<ProcessorType>{ProcessorType::Of<NetParseProcessor>()};
    if (pike)
    {
        NetSetting::s_ProcessorTypelist->push_back(ProcessorType::Of<NetPikeEncryptionProcessor>());
        NetSetting::s_PikeGeniusNumber = k_TestPikeKey;
    }
}

inline Tools::TestServerOptions ServerOptions(bool pike)
{
    Tools::TestServerOptions options;
    if (pike)
    {
        options.pikeKey = k_TestPikeKey;
    }
    return options;
}

/// A loopback port with nothing listening on it.
inline std::uint16_t ClosedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

/// A frame ready for `TCPNet::Send`: header packed, body from `body`.
inline std::unique_ptr<NetBuffer> MakeMessage(std::int32_t protocolID, std::span<const std::uint8_t> body)
{
    auto buffer = std::make_unique<NetBuffer>();
    buffer->FlushBeforeSend(protocolID);
    buffer->WriteByteArray(body);
    buffer->PackMessage();
    return buffer;
}

} // namespace Keldra::Net::Testing
