#pragma once
/// @file NetFactory.h
/// @brief Creates the transport for a protocol type.

#include "keldra/net/NetSetting.h"

#include <memory>

namespace Keldra::Net
{

class NetBase;

struct NetFactory
{
    /// TCP → `TCPNet`; types without a transport in this build → null. The transport's network
    /// thread is not started yet (`NetBase::Start`).
    static std::unique_ptr<NetBase> CreatNetProtocol(NetProtocolType protocolType);
};

} // namespace Keldra::Net
