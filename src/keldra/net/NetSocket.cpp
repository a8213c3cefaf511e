/*
 * Gives sockets their default behaviour: the send, receive and tick passes forward to the
 * processor container, while closing and socket options do nothing until a derived class overrides
 * them. A new socket starts with an empty chain, so passes run before BuildProcessorChain have no
 * processors to go through.
 */
#include "keldra/net/NetSocket.h"

#include "keldra/net/NetBuffer.h"

namespace Keldra::Net
{

std::atomic<std::int32_t> NetSocket::s_TotalSendBytes{0};
std::atomic<std::int32_t> NetSocket::s_TotalReceiveBytes{0};

NetSocket::NetSocket() : m_ProcessorContainer(std::make_unique<NetProcessorContainer>()) {}

NetSocket::~NetSocket() = default;

void NetSocket::BuildProcessorChain()
{
    // Built aside and moved in last: if Init throws, the socket keeps its previous container.
    // During Init a processor must use the container passed to it, since ProcessorContainer()
    // still returns the old one.
    auto container = std::make_unique<NetProcessorContainer>();
    container->Init(this, NetSetting::s_ProcessorTypelist);
    m_ProcessorContainer = std::move(container);
}

void NetSocket::ProcessorSend() { m_ProcessorContainer->ProcessorSend(); }
void NetSocket::ProcessorReceive() { m_ProcessorContainer->ProcessorReceive(); }
void NetSocket::Tick() { m_ProcessorContainer->ProcessorUpdate(); }
void NetSocket::OnConnected() {}
void NetSocket::Close(std::int32_t) {}
bool NetSocket::IsClosing() const { return false; }

void NetSocket::SetSocketOption(SocketOptionLevel, SocketOptionName, bool) {}
void NetSocket::SetSocketOption(SocketOptionLevel, SocketOptionName, std::span<const std::uint8_t>) {}
void NetSocket::SetSocketOption(SocketOptionLevel, SocketOptionName, std::int32_t) {}
void NetSocket::SetSocketOption(SocketOptionLevel, SocketOptionName, const SocketOptionValue&) {}
SocketOptionValue NetSocket::GetSocketOption(SocketOptionLevel, SocketOptionName) { return {}; }
void NetSocket::GetSocketOption(SocketOptionLevel, SocketOptionName, std::span<std::uint8_t>) {}
std::vector<std::uint8_t> NetSocket::GetSocketOption(SocketOptionLevel, SocketOptionName, std::int32_t) { return {}; }
std::int32_t NetSocket::GetProcessorSendCacheCount() const { return 0; }
std::int32_t NetSocket::GetProcessorReceiveCacheCount() const { return 0; }

} // namespace Keldra::Net
