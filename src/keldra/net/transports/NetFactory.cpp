/*
 * Maps a protocol type to a newly created transport object, which the caller owns through the
 * returned pointer.
 */
#include "keldra/net/transports/NetFactory.h"

#include "keldra/net/transports/ReliableConnectUdpNet.h"
#include "keldra/net/transports/TCPNet.h"
#include "keldra/net/transports/UdpNet.h"
#include "keldra/net/transports/WebSocketNet.h"

namespace Keldra::Net
{

std::unique_ptr<NetBase> NetFactory::CreatNetProtocol(NetProtocolType protocolType)
{
    switch (protocolType)
    {
    case NetProtocolType::TCP:
        return std::make_unique<TCPNet>();
    case NetProtocolType::UDP:
        return std::make_unique<UdpNet>();
    case NetProtocolType::KCP:
        return std::make_unique<ReliableConnectUdpNet>();
    case NetProtocolType::WebSocket:
        return std::make_unique<WSNet>();
    }
    // Reached only for a value that matches no case above, so callers must check for null before
    // using the result.
    return nullptr;
}

} // namespace Keldra::Net
