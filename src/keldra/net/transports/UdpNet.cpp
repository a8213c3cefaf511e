/*
 * Serves several remote end points over one shared datagram socket. ConnectServer creates that
 * socket if there is none and registers a UDPSocket under the hash of the address. On the io
 * thread, OnDatagram finds the sender's entry and queues the bytes there; Send and Broadcast queue
 * frames in the other direction. ProcessorSend, ProcessorReceive and Tick then drive the chains
 * over a snapshot of the map. m_SocketLock guards the shared socket and m_MapLock the map; they
 * are taken one after the other, not nested, and a new method should keep to that.
 */
#include "keldra/net/transports/UdpNet.h"

#include "keldra/core/Logger.h"
#include "keldra/net/NetBuffer.h"
#include "keldra/net/NetProtocal.h"
#include "keldra/net/transports/NetIo.h"
#include "keldra/net/transports/UdpDatagramSocket.h"
#include "keldra/net/transports/UdpSocket.h"

#include <exception>

namespace Keldra::Net
{

using Core::AOT::Logger;
using udp = asio::ip::udp;

UdpNet::UdpNet() : m_Io(std::make_unique<Detail::NetIo>())
{
    m_Io->Start();
}

UdpNet::~UdpNet()
{
    // Called from this destructor because the members and overrides of this class still exist
    // here; in the base destructor they would be gone.
    Destroy();
}

std::int64_t UdpNet::EndPointHash(std::uint32_t ipv4, std::uint16_t port) noexcept
{
    const std::uint32_t ports = (static_cast<std::uint32_t>(port) << 16) | port;
    return static_cast<std::int64_t>(static_cast<std::int32_t>(ipv4 ^ ports));
}

std::int64_t UdpNet::CreatSessionID()
{
    std::lock_guard lock(m_IdLock);
    // The counter starts at -1, so the first call returns 0 and the second 4294967296.
    return ++m_AutoGenerateSocketID << 32;
}

std::int64_t UdpNet::ConnectServer(const std::string& ip, std::int32_t port)
{
    boost::system::error_code error;
    const asio::ip::address_v4 address = asio::ip::make_address_v4(ip, error);
    // The range is checked before the cast below, which would otherwise turn port 70000 into 4464.
    if (error || port < 0 || port > 65535)
    {
        throw NetError("[UDPNetManager](ConnectServer)Invalid address: " + ip + ":" + std::to_string(port));
    }
    const udp::endpoint remote(address, static_cast<unsigned short>(port));
    std::shared_ptr<Detail::UdpDatagramSocket> socket;
    {
        std::lock_guard lock(m_SocketLock);
        if (!m_Socket)
        {
            try
            {
                auto created = std::make_shared<Detail::UdpDatagramSocket>(*m_Io);
                created->Open("", 0, false);
                // The handler captures a plain this, so the receive loop must have ended before
                // this object goes away; StopIo closes the socket and stops the io thread.
                created->StartReceive(
                    [this](const udp::endpoint& sender, std::span<const std::uint8_t> datagram) {
                        OnDatagram(Detail::EndpointKey(sender), sender.address().to_v4().to_uint(),
                                   sender.port(), datagram);
                    },
                    [](const std::string& message)
                    { Logger::LogError("[UDPNetManager](BegineReceive)BeginRcvData:" + message); });
                // Assigned only after Open and StartReceive have succeeded. After an exception
                // m_Socket stays null, and the next ConnectServer tries to create it again.
                m_Socket = std::move(created);
            }
            catch (const std::exception& e)
            {
                Logger::LogError(std::string("[UDPNetManager](ConnectServer)StartClientError:") + e.what());
            }
        }
        socket = m_Socket;
    }
    const std::int64_t id = EndPointHash(address.to_uint(), static_cast<std::uint16_t>(port));
    bool created = false;
    {
        std::lock_guard lock(m_MapLock);
        // operator[] adds an empty entry for an unknown id, so a null pointer here means that no
        // end point is registered under it yet.
        auto& entry = m_SocketDict[id];
        if (!entry)
        {
            auto udpSocket = std::make_shared<UDPSocket>();
            udpSocket->Init(
                socket, id, [] {}, remote);
            udpSocket->OnAddMessageCallBack =
                [this](std::int64_t socketID, std::int32_t protocolID, std::unique_ptr<NetBuffer> buffer)
            { Forward(socketID, protocolID, std::move(buffer)); };
            entry = std::move(udpSocket);
            created = true;
        }
        else if (entry->RemotePoint() != remote)
        {
            Logger::LogErrorFormat(
                "[UDPNetManager](ConnectServer)End point id {0} already used by another end point", id);
        }
    }
    // The notice goes out after m_MapLock is released, so a receiver that calls back into this
    // class does not block on the same mutex. A repeated registration posts no second notice.
    if (created)
    {
        PostConnect(id);
    }
    return id;
}

void UdpNet::OnDatagram(std::uint64_t senderKey, std::uint32_t ipv4, std::uint16_t port,
                        std::span<const std::uint8_t> datagram)
{
    std::shared_ptr<UDPSocket> socket;
    {
        std::lock_guard lock(m_MapLock);
        const auto it = m_SocketDict.find(EndPointHash(ipv4, port));
        if (it == m_SocketDict.end() || Detail::EndpointKey(it->second->RemotePoint()) != senderKey)
        {
            return; // not a registered end point
        }
        // The copied pointer keeps the end point alive after the lock is released, even if Close
        // erases the entry meanwhile.
        socket = it->second;
    }
    socket->Receive(datagram.data(), 0, static_cast<std::int32_t>(datagram.size()));
}

std::int32_t UdpNet::Send(NetBuffer& buffer, std::int64_t sessionID)
{
    return SendBytes(buffer.Frame(), sessionID);
}

std::int32_t UdpNet::SendBytes(std::span<const std::uint8_t> frame, std::int64_t sessionID)
{
    {
        // Only tests for the shared socket, giving -1 without one. An unknown session id is a
        // different case: it is logged and returns 0.
        std::lock_guard lock(m_SocketLock);
        if (!m_Socket)
        {
            return -1;
        }
    }
    const std::shared_ptr<UDPSocket> socket = GetSocket(sessionID);
    if (!socket)
    {
        Logger::LogErrorFormat("[UDPNetManager](Send)SndMessage Error:socket {0} not found", sessionID);
        return 0;
    }
    socket->Send(frame.data(), 0, static_cast<std::int32_t>(frame.size()));
    return 0;
}

std::int32_t UdpNet::Broadcast(NetBuffer& buffer, std::int64_t unIncludeSocketID)
{
    std::lock_guard lock(m_MapLock);
    for (const auto& [id, socket] : m_SocketDict)
    {
        if (id != unIncludeSocketID)
        {
            // UDPSocket::Send copies the bytes, so the same buffer serves each end point and stays
            // with the caller.
            socket->Send(buffer.MessageBuffer(), 0, buffer.Length());
        }
    }
    return 0;
}

void UdpNet::Close(std::int64_t socketID)
{
    bool removed = false;
    {
        std::lock_guard lock(m_MapLock);
        // Only the entry goes; the shared socket stays open for the other end points. Closing an
        // unknown or already closed id erases nothing and posts no notice.
        removed = m_SocketDict.erase(socketID) != 0;
    }
    if (removed)
    {
        PostDisconnect(socketID, NetErrorCode::k_Default);
    }
}

void UdpNet::CloseAll()
{
    std::shared_ptr<Detail::UdpDatagramSocket> socket;
    {
        std::lock_guard lock(m_SocketLock);
        // Moving the pointer out leaves m_Socket null, so a later ConnectServer starts with a
        // fresh socket.
        socket = std::move(m_Socket);
    }
    if (socket)
    {
        socket->Close();
    }
    {
        std::lock_guard lock(m_MapLock);
        m_SocketDict.clear();
    }
    PostDisconnect(0, NetErrorCode::k_Default);
}

// Copies the pointers so that the chains run without m_MapLock, and their callbacks can register
// or close end points. m_TickSockets itself has no lock, so the three callers must stay on one
// thread.
void UdpNet::Snapshot()
{
    m_TickSockets.clear();
    std::lock_guard lock(m_MapLock);
    for (const auto& [id, socket] : m_SocketDict)
    {
        m_TickSockets.push_back(socket);
    }
}

void UdpNet::ProcessorSend()
{
    Snapshot();
    for (const auto& socket : m_TickSockets)
    {
        socket->ProcessorSend();
    }
    // Releases the references now, so an end point closed during the pass is not kept alive until
    // the next one.
    m_TickSockets.clear();
}

void UdpNet::ProcessorReceive()
{
    Snapshot();
    for (const auto& socket : m_TickSockets)
    {
        socket->ProcessorReceive();
    }
    m_TickSockets.clear();
}

void UdpNet::Tick()
{
    Snapshot();
    for (const auto& socket : m_TickSockets)
    {
        socket->Tick();
    }
    m_TickSockets.clear();
}

std::shared_ptr<UDPSocket> UdpNet::GetSocket(std::int64_t socketID) const
{
    std::lock_guard lock(m_MapLock);
    const auto it = m_SocketDict.find(socketID);
    return it != m_SocketDict.end() ? it->second : nullptr;
}

bool UdpNet::IsConnected(std::int64_t socketID) const
{
    return GetSocket(socketID) != nullptr;
}

std::int32_t UdpNet::GetSocketProcessorSendCacheCount(std::int64_t socketID) const
{
    const auto socket = GetSocket(socketID);
    return socket ? socket->GetProcessorSendCacheCount() : 0;
}

std::int32_t UdpNet::GetSocketProcessorReceiveCacheCount(std::int64_t socketID) const
{
    const auto socket = GetSocket(socketID);
    return socket ? socket->GetProcessorReceiveCacheCount() : 0;
}

std::uint16_t UdpNet::LocalPort() const
{
    std::lock_guard lock(m_SocketLock);
    return m_Socket ? m_Socket->LocalEndpoint().port() : 0;
}

void UdpNet::PostConnect(std::int64_t socketID)
{
    Forward(socketID, NetProtocal::k_PT_CONNECT, NetBuffer::Pop());
}

void UdpNet::StopIo()
{
    {
        std::lock_guard lock(m_SocketLock);
        if (m_Socket)
        {
            // The socket is closed before the io thread is stopped, while its closing handler can
            // still be posted.
            m_Socket->Close();
            m_Socket.reset();
        }
    }
    m_Io->Stop();
    std::lock_guard lock(m_MapLock);
    m_SocketDict.clear();
}

} // namespace Keldra::Net
