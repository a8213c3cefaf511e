/*
 * Creates the transport for a protocol type, owned by the caller; only TCP yields one and every
 * other value gives null.
 */
#include "keldra/net/NetFactory.h"

#include "keldra/net/transports/TCPNet.h"

namespace Keldra::Net
{

std::unique_ptr<NetBase> NetFactory::CreatNetProtocol(NetProtocolType protocolType)
{
    switch (protocolType)
    {
    case NetProtocolType::TCP:
        return std::make_unique<TCPNet>();
    case NetProtocolType::UDP:
    case NetProtocolType::KCP:
    case NetProtocolType::WebSocket:
        break;
    }
    return nullptr;
}

} // namespace Keldra::Net
