/*
 * Runs many KCP connections over a single UDP socket, telling them apart by the conversation ids
 * in each datagram. ConnectServer lists a connection and starts its handshake, while
 * ProcessReceiveData decodes incoming datagrams, lists a connection for each new SYN and passes
 * other types to the connection they name. The network thread drives the connections through a
 * snapshot that Tick takes and that ProcessorSend and ProcessorReceive reuse. Connections report
 * back through the On... methods, which post callbacks to the main thread's queue and forward
 * notices. m_MapLock guards the connection maps and is released before a connection is told to
 * send, close or release, since RemoveConnection takes the same lock.
 */
#include "keldra/net/transports/ReliableConnectUdpNet.h"

#include "keldra/core/Bytes.h"
#include "keldra/core/Logger.h"
#include "keldra/net/NetBuffer.h"
#include "keldra/net/NetCallbackQueue.h"
#include "keldra/net/NetKCPProcessor.h"
#include "keldra/net/NetSetting.h"
#include "keldra/net/transports/NetIo.h"
#include "keldra/net/transports/UdpConnection.h"
#include "keldra/net/transports/UdpDatagramSocket.h"

#include <array>
#include <chrono>
#include <exception>
#include <typeinfo>

namespace Keldra::Net
{

using Core::AOT::Logger;
using udp = asio::ip::udp;

namespace
{

bool IsKcpProcessor(const ProcessorType& type)
{
    return type.name == typeid(NetKCPProcessor).name();
}

} // namespace

ReliableConnectUdpNet::ReliableConnectUdpNet()
    : m_Clock(Platform::ShareCurrentClock()), m_Events(std::make_shared<EventCallbacks>()),
      m_Io(std::make_unique<Detail::NetIo>()), m_Random(std::random_device{}())
{
    // Started in the body, once the members a datagram handler relies on have been constructed.
    m_Io->Start();
}

ReliableConnectUdpNet::~ReliableConnectUdpNet()
{
    // Called here and not left to the base destructor, because virtual calls made during it, such
    // as StopIo, still reach this class while its members exist.
    Destroy();
}

std::vector<ProcessorType> ReliableConnectUdpNet::ConnectionProcessorList()
{
    return ConnectionProcessorList(NetSetting::s_ProcessorTypelist);
}

std::vector<ProcessorType>
ReliableConnectUdpNet::ConnectionProcessorList(const std::optional<std::vector<ProcessorType>>& configured)
{
    std::vector<ProcessorType> list;
    // With no configured list the result starts empty, and the KCP processor is appended below as
    // the whole chain.
    if (configured)
    {
        list = *configured;
    }
    // Checks position rather than presence: {A, KCP} passes, since KCP sits at i = 1 and i + 1
    // equals the size of 2. {KCP, A} throws at i = 0, and so does {KCP, KCP}.
    for (std::size_t i = 0; i < list.size(); ++i)
    {
        if (IsKcpProcessor(list[i]) && i + 1 != list.size())
        {
            throw NetError("[ReliableConnectUdpNet](ConnectionProcessorList)KCP must be the last processor: "
                           "nothing may sit between it and the lossy link");
        }
    }
    if (list.empty() || !IsKcpProcessor(list.back()))
    {
        list.push_back(ProcessorType::Of<NetKCPProcessor>());
    }
    return list;
}

std::int32_t ReliableConnectUdpNet::Init(const std::string& ip, std::int32_t port)
{
    // Held for the whole call, so a caller that already holds m_SocketLock must release it first;
    // std::mutex is not recursive.
    std::lock_guard lock(m_SocketLock);
    try
    {
        // Must come before the narrowing cast below: 65536 would become 0 there and bind an
        // arbitrary free port instead of failing.
        if (port < 0 || port > 65535)
        {
            throw NetError("port out of range: " + std::to_string(port));
        }
        auto socket = std::make_shared<Detail::UdpDatagramSocket>(*m_Io);
#if defined(__APPLE__)
        const bool largeBuffers = false;
#else
        const bool largeBuffers = !ip.empty();
#endif
        socket->Open(ip, static_cast<std::uint16_t>(port), largeBuffers);
        // The old socket is closed only once the new one has opened, so when Open throws, the
        // transport keeps the socket it had.
        if (m_Socket)
        {
            m_Socket->Close();
        }
        m_Socket = socket;
        m_IsInit = true;
        // The handler holds a plain pointer to this transport, so receiving has to end before the
        // transport is destroyed; StopIo closes the socket and stops the io for that.
        socket->StartReceive(
            [this](const udp::endpoint& sender, std::span<const std::uint8_t> data)
            {
                // An exception raised by one datagram is logged and ends here, so it does not
                // unwind into the socket's receive code.
                try
                {
                    ProcessReceiveData(sender, data);
                }
                catch (const std::exception& e)
                {
                    Logger::LogError(std::string("[ReliableConnectUdpNet](ProcessReceiveData)Error:") +
                                     e.what());
                }
            },
            [](const std::string& message)
            { Logger::LogError("[UDPSocket](BegineReceive)BeginRcvData:" + message); });
        return 0;
    }
    catch (const std::exception& e)
    {
        Logger::LogError(std::string("[ReliableConnectUdpNet](Init)Init Error:") + e.what());
        return NetErrorCode::k_KcpSocketError;
    }
}

std::uint16_t ReliableConnectUdpNet::LocalPort() const
{
    std::lock_guard lock(m_SocketLock);
    return m_Socket ? m_Socket->LocalEndpoint().port() : 0;
}

// Draws until it finds an id absent from m_LocalConvID2Connections. The caller must keep m_MapLock
// from this call until the id is inserted; otherwise two threads could pick the same id. The lock
// also covers m_Random.
std::uint32_t ReliableConnectUdpNet::CreateLocalConversationID()
{
    std::uniform_int_distribution<std::uint32_t> range(1, 0x7fffffffu);
    for (;;)
    {
        const std::uint32_t id = range(m_Random);
        if (m_LocalConvID2Connections.find(id) == m_LocalConvID2Connections.end())
        {
            return id;
        }
    }
}

// Puts a counter in the high half and the conversation id in the low half. The counter starts at 1
// and is raised first, so the first connection with conversation id 5 gets (2 << 32) | 5 =
// 8589934597. A conversation id that is reused later still gives a new connection id. Callers hold
// m_MapLock here, so m_LockObj is the inner lock of the two.
std::int64_t ReliableConnectUdpNet::CreateConnectionId(std::uint32_t localConvID)
{
    std::lock_guard lock(m_LockObj);
    return (++m_ConnectionIdGenerater << 32) | static_cast<std::int64_t>(localConvID);
}

std::int64_t ReliableConnectUdpNet::ConnectServer(const std::string& ip, std::int32_t port)
{
    boost::system::error_code error;
    // Parses dotted IPv4 text without resolving host names. Bad input throws before a socket or a
    // map entry is created.
    const asio::ip::address_v4 address = asio::ip::make_address_v4(ip, error);
    if (error || port < 0 || port > 65535)
    {
        throw NetError("[ReliableConnectUdpNet](ConnectServer)Invalid address: " + ip + ":" +
                       std::to_string(port));
    }
    std::shared_ptr<Detail::UdpDatagramSocket> socket;
    {
        std::unique_lock lock(m_SocketLock);
        if (!m_IsInit)
        {
            // Init locks m_SocketLock itself, so keeping it here would deadlock.
            lock.unlock();
            Init("", 0);
            lock.lock();
        }
        socket = m_Socket;
    }
    const udp::endpoint remote(address, static_cast<unsigned short>(port));
    ConnectionPtr connection;
    {
        // Choosing the id and inserting the connection happen under one lock hold, which keeps the
        // id unique.
        std::lock_guard lock(m_MapLock);
        const std::uint32_t local = CreateLocalConversationID();
        connection = std::make_shared<UDPConnection>(CreateConnectionId(local), local, socket, remote, this);
        // Listed before the first SYN leaves, so an instant SYN_ACK finds it.
        m_LocalConvID2Connections[local] = connection;
        m_ID2Connections[connection->ID()] = connection;
    }
    const std::int64_t id = connection->ID();
    // Called with no lock held, because the handshake can lead back into methods that take
    // m_MapLock.
    connection->InitConnect(connection->LocalConversationID());
    return id;
}

// Returns a shared owner, so the connection stays valid for the caller even if another thread
// removes it from the maps meanwhile. Unknown ids give null.
ReliableConnectUdpNet::ConnectionPtr ReliableConnectUdpNet::GetConnection(std::int64_t connectionID) const
{
    std::lock_guard lock(m_MapLock);
    const auto it = m_ID2Connections.find(connectionID);
    return it != m_ID2Connections.end() ? it->second : nullptr;
}

ReliableConnectUdpNet::ConnectionPtr ReliableConnectUdpNet::FindByLocal(std::uint32_t localConvID) const
{
    std::lock_guard lock(m_MapLock);
    const auto it = m_LocalConvID2Connections.find(localConvID);
    return it != m_LocalConvID2Connections.end() ? it->second : nullptr;
}

std::int32_t ReliableConnectUdpNet::Send(NetBuffer& buffer, std::int64_t connectionID)
{
    return SendBytes(buffer.Frame(), connectionID);
}

std::int32_t ReliableConnectUdpNet::SendBytes(std::span<const std::uint8_t> frame, std::int64_t connectionID)
{
    const ConnectionPtr connection = GetConnection(connectionID);
    if (!connection)
    {
        return NetErrorCode::k_KcpSessionNotExist;
    }
    // A result of 0 means the frame was handed to the connection, not that it was delivered; the
    // connection's state is not checked here.
    connection->Send(frame.data(), 0, static_cast<std::int32_t>(frame.size()));
    return 0;
}

std::int32_t ReliableConnectUdpNet::Broadcast(NetBuffer& buffer, std::int64_t unIncludeconnectionID)
{
    // Targets are copied under the lock and sent to after it, so sending does not hold up the io
    // thread's lookups.
    std::vector<ConnectionPtr> targets;
    {
        std::lock_guard lock(m_MapLock);
        for (const auto& [id, connection] : m_ID2Connections)
        {
            if (id != unIncludeconnectionID)
            {
                targets.push_back(connection);
            }
        }
    }
    for (const ConnectionPtr& connection : targets)
    {
        // Checked at send time, so a target that has dropped since the copy is skipped.
        // Connections this side opened are left out too.
        if (connection->IsConnected() && connection->IsAccepter())
        {
            connection->Send(buffer.MessageBuffer(), 0, buffer.Length());
        }
    }
    return 0;
}

// Unknown ids are ignored. The map entries are not erased here; that is the work of
// RemoveConnection.
void ReliableConnectUdpNet::Close(std::int64_t id)
{
    if (const ConnectionPtr connection = GetConnection(id))
    {
        connection->Close();
    }
}

void ReliableConnectUdpNet::CloseAll()
{
    // Closing can lead to RemoveConnection, which locks m_MapLock and erases from the map, so the
    // walk uses a copy.
    std::vector<ConnectionPtr> all;
    {
        std::lock_guard lock(m_MapLock);
        for (const auto& [id, connection] : m_ID2Connections)
        {
            all.push_back(connection);
        }
    }
    for (const ConnectionPtr& connection : all)
    {
        connection->Close();
    }
}

bool ReliableConnectUdpNet::IsConnected(std::int64_t connectionID) const
{
    const ConnectionPtr connection = GetConnection(connectionID);
    return connection && connection->IsConnected();
}

// Includes connections whose handshake is still under way, because they are listed from the start.
std::size_t ReliableConnectUdpNet::ConnectionCount() const
{
    std::lock_guard lock(m_MapLock);
    return m_ID2Connections.size();
}

// An accepted connection that has completed still counts until the next CheckWaitingConnections
// drops its entry.
std::size_t ReliableConnectUdpNet::WaitingCount() const
{
    std::lock_guard lock(m_MapLock);
    return m_WaitingConnections.size();
}

// Each case checks the length before loading fields, so the reads stay inside the datagram, and
// drops what does not fit without a reply. The sender's conversation id comes first, so the id at
// offset 1 is the remote one here and the id at offset 5 is the local one.
void ReliableConnectUdpNet::ProcessReceiveData(const udp::endpoint& sender,
                                               std::span<const std::uint8_t> data)
{
    if (data.empty())
    {
        return;
    }
    const std::uint8_t* p = data.data();
    const std::uint64_t senderKey = Detail::EndpointKey(sender);
    switch (static_cast<ProtocolType>(p[0]))
    {
    case ProtocolType::SYN:
    {
        if (data.size() != 5)
        {
            return;
        }
        const std::uint32_t remote = Core::LoadLE<std::uint32_t>(p + 1);
        std::shared_ptr<Detail::UdpDatagramSocket> socket;
        {
            // Taken and released before m_MapLock, so the two locks are not nested.
            std::lock_guard lock(m_SocketLock);
            socket = m_Socket;
        }
        ConnectionPtr connection;
        {
            std::lock_guard lock(m_MapLock);
            // The key pairs the sender's endpoint with its conversation id, so several connections
            // from one endpoint stay distinct. The first SYN from a pair inserts 0 and replaces it
            // with the next number, say 1; a repeat finds 1, sees it waiting and creates nothing.
            auto [keyIt, created] = m_Address2ConnectKeyDict.try_emplace({senderKey, remote}, 0);
            if (created)
            {
                keyIt->second = ++m_ConnectKeyGenerater;
            }
            const std::int64_t connectKey = keyIt->second;
            if (m_WaitingConnections.count(connectKey) != 0)
            {
                return; // repeated SYN: the waiting connection repeats its own SYN_ACK
            }
            const std::uint32_t local = CreateLocalConversationID();
            connection =
                std::make_shared<UDPConnection>(CreateConnectionId(local), local, socket, sender, this);
            m_WaitingConnections[connectKey] = connection;
            m_LocalConvID2Connections[local] = connection;
            m_ID2Connections[connection->ID()] = connection;
        }
        // Runs after the connection is listed, so a quick SYN_ACK2 can already find it, and
        // outside m_MapLock.
        connection->InitAccept(connection->LocalConversationID(), remote);
        return;
    }
    case ProtocolType::SYN_ACK:
    {
        if (data.size() != 9)
        {
            return;
        }
        const std::uint32_t remote = Core::LoadLE<std::uint32_t>(p + 1);
        const ConnectionPtr connection = FindByLocal(Core::LoadLE<std::uint32_t>(p + 5));
        if (!connection || connection->RemoteAddress() != sender ||
            connection->ConnectionType() != EConnectionType::Connect)
        {
            return;
        }
        // A connected connection accepts a repeat from the same remote conversation, which arrives
        // when the acceptor has not yet seen the SYN_ACK2. A different remote id is dropped, so an
        // established connection keeps its peer.
        const EConnectionState state = connection->State();
        if (state == EConnectionState::Connecting ||
            (state == EConnectionState::Connected && connection->RemoteConversationID() == remote))
        {
            connection->OnSYN_ACK(remote);
        }
        return;
    }
    case ProtocolType::SYN_ACK2:
    {
        if (data.size() != 9)
        {
            return;
        }
        const std::uint32_t remote = Core::LoadLE<std::uint32_t>(p + 1);
        const std::uint32_t local = Core::LoadLE<std::uint32_t>(p + 5);
        ConnectionPtr connection;
        {
            std::lock_guard lock(m_MapLock);
            // Goes from endpoint and remote id to the key, then to the waiting connection, whose
            // local id must match as well. Once the waiting entry is gone, a late SYN_ACK2 stops
            // here.
            const auto keyIt = m_Address2ConnectKeyDict.find({senderKey, remote});
            if (keyIt == m_Address2ConnectKeyDict.end())
            {
                return;
            }
            const auto waitIt = m_WaitingConnections.find(keyIt->second);
            if (waitIt == m_WaitingConnections.end() || waitIt->second->LocalConversationID() != local)
            {
                return;
            }
            connection = waitIt->second;
        }
        // The waiting entry stays for now; CheckWaitingConnections drops it once the connection
        // reports itself connected.
        connection->OnSYN_ACK2();
        return;
    }
    case ProtocolType::FIN:
    {
        if (data.size() != 13)
        {
            return;
        }
        const std::uint32_t remote = Core::LoadLE<std::uint32_t>(p + 1);
        const std::uint32_t local = Core::LoadLE<std::uint32_t>(p + 5);
        const auto errorCode = static_cast<std::int32_t>(Core::LoadLE<std::uint32_t>(p + 9));
        if (const ConnectionPtr connection = FindByLocal(local))
        {
            if (connection->RemoteAddress() != sender || connection->RemoteConversationID() != remote)
            {
                return;
            }
            // Comes before RemoveConnection, which releases the connection, so the peer's code is
            // reported while it is still live.
            connection->OnClosed(errorCode);
            RemoveConnection(connection->ID());
        }
        // Also sent when no connection has that local id: a peer that repeats its FIN because the
        // first answer was lost still gets one after the connection has been removed.
        SendFinAck(sender, local, remote, errorCode);
        return;
    }
    case ProtocolType::FIN_ACK:
    {
        if (data.size() != 13)
        {
            return;
        }
        const std::uint32_t remote = Core::LoadLE<std::uint32_t>(p + 1);
        const ConnectionPtr connection = FindByLocal(Core::LoadLE<std::uint32_t>(p + 5));
        if (!connection || connection->RemoteAddress() != sender ||
            connection->RemoteConversationID() != remote)
        {
            return;
        }
        // Ends this side with the code the peer echoed. No reply follows, so the closing exchange
        // stops here.
        connection->OnClosed(static_cast<std::int32_t>(Core::LoadLE<std::uint32_t>(p + 9)));
        RemoveConnection(connection->ID());
        return;
    }
    case ProtocolType::MSG:
    {
        // A minimum, unlike the exact lengths above, since the payload varies. A datagram of
        // exactly 9 bytes passes on an empty payload.
        if (data.size() < k_MsgHeaderLength)
        {
            return;
        }
        const std::uint32_t remote = Core::LoadLE<std::uint32_t>(p + 1);
        const ConnectionPtr connection = FindByLocal(Core::LoadLE<std::uint32_t>(p + 5));
        if (!connection || connection->RemoteAddress() != sender ||
            connection->RemoteConversationID() != remote)
        {
            return;
        }
        // The span is a view into the received datagram, not a copy.
        connection->OnReceive(data.subspan(k_MsgHeaderLength));
        return;
    }
    default:
        return;
    }
}

void ReliableConnectUdpNet::SendFinAck(const udp::endpoint& to, std::uint32_t local, std::uint32_t remote,
                                       std::int32_t errorCode)
{
    std::shared_ptr<Detail::UdpDatagramSocket> socket;
    {
        std::lock_guard lock(m_SocketLock);
        socket = m_Socket;
    }
    // Null before a successful Init and after StopIo; the acknowledgement is then skipped.
    if (!socket)
    {
        return;
    }
    std::array<std::uint8_t, 13> finAck{static_cast<std::uint8_t>(ProtocolType::FIN_ACK)};
    Core::StoreLE<std::uint32_t>(&finAck[1], local);
    Core::StoreLE<std::uint32_t>(&finAck[5], remote);
    // The cast keeps the bit pattern, so a negative code survives: -1 travels as four 0xFF bytes
    // and is cast back to -1 by the receiver.
    Core::StoreLE<std::uint32_t>(&finAck[9], static_cast<std::uint32_t>(errorCode));
    socket->SendTo(to, finAck); // a failure here is not reported
}

void ReliableConnectUdpNet::RemoveFromMaps(const ConnectionPtr& connection)
{
    m_ID2Connections.erase(connection->ID());
    const auto local = m_LocalConvID2Connections.find(connection->LocalConversationID());
    // Conversation ids can be drawn again once free, so the entry is erased only if it still
    // belongs to this connection.
    if (local != m_LocalConvID2Connections.end() && local->second == connection)
    {
        m_LocalConvID2Connections.erase(local);
    }
}

// Safe to repeat: a second call for the same id finds nothing and returns before Release.
void ReliableConnectUdpNet::RemoveConnection(std::int64_t id)
{
    ConnectionPtr connection;
    {
        std::lock_guard lock(m_MapLock);
        const auto it = m_ID2Connections.find(id);
        if (it == m_ID2Connections.end())
        {
            return;
        }
        connection = it->second;
        RemoveFromMaps(connection);
        // An accepted connection may still be waiting. Its handshake records go along with it, so
        // a later SYN from the same endpoint and conversation starts a new connection.
        const auto keyIt = m_Address2ConnectKeyDict.find(
            {Detail::EndpointKey(connection->RemoteAddress()), connection->RemoteConversationID()});
        if (keyIt != m_Address2ConnectKeyDict.end())
        {
            const auto waitIt = m_WaitingConnections.find(keyIt->second);
            if (waitIt != m_WaitingConnections.end() && waitIt->second == connection)
            {
                m_WaitingConnections.erase(waitIt);
            }
            m_Address2ConnectKeyDict.erase(keyIt);
        }
    }
    // The local pointer keeps the connection alive after its map entries are gone, so Release can
    // run without the lock.
    connection->Release();
}

// Walks the snapshot from the last Tick, so a new connection is first served after the next one.
// The list is read without a lock and must stay on the network thread.
void ReliableConnectUdpNet::ProcessorSend()
{
    for (const ConnectionPtr& connection : m_SafeForeachList)
    {
        if (!connection->IsReleased())
        {
            connection->ProcessorSend();
        }
    }
}

void ReliableConnectUdpNet::ProcessorReceive()
{
    for (const ConnectionPtr& connection : m_SafeForeachList)
    {
        // The snapshot can still own connections that were removed since it was taken; these are
        // passed over.
        if (!connection->IsReleased())
        {
            connection->ProcessorReceive();
        }
    }
}

void ReliableConnectUdpNet::Tick()
{
    {
        std::lock_guard lock(m_MapLock);
        // The shared pointers keep each connection alive through the pass, even if the io thread
        // removes it from the maps.
        m_SafeForeachList.clear();
        for (const auto& [id, connection] : m_ID2Connections)
        {
            m_SafeForeachList.push_back(connection);
        }
    }
    for (const ConnectionPtr& connection : m_SafeForeachList)
    {
        // Caught per connection, so one failure does not keep the others from ticking or the
        // time-out check from running.
        try
        {
            connection->Tick();
        }
        catch (const std::exception& e)
        {
            Logger::LogErrorFormat("[ReliableConnectUdpNet](Tick)Connection {0} Error:{1}", connection->ID(),
                                   std::string(e.what()));
        }
    }
    CheckWaitingConnections();
    // The snapshot stays for the next tick's ProcessorSend / ProcessorReceive (released ones are
    // skipped there).
}

// Works in three steps: copy the waiting entries under the lock, judge them without it, then lock
// again to erase. Completed connections lose only their handshake records, while expired ones
// leave the id maps too and are released.
void ReliableConnectUdpNet::CheckWaitingConnections()
{
    std::vector<std::pair<std::int64_t, ConnectionPtr>> waiting;
    {
        std::lock_guard lock(m_MapLock);
        for (const auto& entry : m_WaitingConnections)
        {
            waiting.push_back(entry);
        }
    }
    const std::int64_t now = Now();
    std::vector<ConnectionPtr> expired;
    m_BeRemoveWaitingIDList.clear();
    for (const auto& [key, connection] : waiting)
    {
        // A connection that completed only loses its key, however late this check runs.
        if (connection->IsConnected())
        {
            m_BeRemoveWaitingIDList.push_back(key);
        }
        else if (now >= connection->CreateTime() + k_ConnectTimeOut)
        {
            m_BeRemoveWaitingIDList.push_back(key);
            expired.push_back(connection);
        }
    }
    if (m_BeRemoveWaitingIDList.empty())
    {
        return;
    }
    {
        std::lock_guard lock(m_MapLock);
        for (const ConnectionPtr& connection : expired)
        {
            RemoveFromMaps(connection);
        }
        for (const std::int64_t key : m_BeRemoveWaitingIDList)
        {
            m_WaitingConnections.erase(key);
            // The dictionary is ordered by endpoint and conversation, so finding a key number
            // takes a scan. Each number is given to one entry, so the search can stop there, and
            // it must, because erase invalidates the iterator.
            for (auto it = m_Address2ConnectKeyDict.begin(); it != m_Address2ConnectKeyDict.end(); ++it)
            {
                if (it->second == key)
                {
                    m_Address2ConnectKeyDict.erase(it);
                    break;
                }
            }
        }
    }
    // Released after m_MapLock is dropped, as in RemoveConnection.
    for (const ConnectionPtr& connection : expired)
    {
        connection->Release();
    }
    m_BeRemoveWaitingIDList.clear();
}

// Accepted and opened connections raise the same event, so listeners get one notice for both.
void ReliableConnectUdpNet::OnAccepted(std::int64_t id)
{
    OnConnected(id);
}

void ReliableConnectUdpNet::OnConnected(std::int64_t id)
{
    // The task owns the callbacks instead of pointing at the transport, so it can run after the
    // transport is gone. The callback is looked up when the task runs, so one set in the meantime
    // is the one called.
    std::shared_ptr<EventCallbacks> events = m_Events;
    NetCallbackQueue::Instance().Post(
        [events, id]
        {
            if (events->onConnected)
            {
                events->onConnected(id);
            }
        });
    Forward(id, NetProtocal::k_PT_CONNECT, nullptr);
}

void ReliableConnectUdpNet::OnDispatch(std::int64_t id, std::int32_t protocolID,
                                       std::unique_ptr<NetBuffer> buffer)
{
    // Ownership of the buffer moves on with this call, so it must not be used here afterwards.
    Forward(id, protocolID, std::move(buffer));
}

void ReliableConnectUdpNet::OnClosed(std::int64_t id, std::int32_t errorCode)
{
    PostEnd(&EventCallbacks::onDisconnect, id, errorCode);
}

void ReliableConnectUdpNet::OnError(std::int64_t id, std::int32_t errorCode)
{
    PostEnd(&EventCallbacks::onError, id, errorCode);
}

// The member pointer picks which callback to run, so closes and errors share this path. An error
// with code 103, for example, posts onError(id, 103) and then forwards a disconnect notice with
// 103 as well.
void ReliableConnectUdpNet::PostEnd(NetSocketErrorCallback EventCallbacks::*event, std::int64_t id,
                                    std::int32_t errorCode)
{
    std::shared_ptr<EventCallbacks> events = m_Events;
    NetCallbackQueue::Instance().Post(
        [events, event, id, errorCode]
        {
            if (const NetSocketErrorCallback& callback = (*events).*event)
            {
                callback(id, errorCode);
            }
        });
    PostDisconnect(id, errorCode);
}

// Expects no Tick or processor pass to be running, since those walk m_SafeForeachList without a
// lock.
void ReliableConnectUdpNet::StopIo()
{
    std::shared_ptr<Detail::UdpDatagramSocket> socket;
    {
        std::lock_guard lock(m_SocketLock);
        // Moving leaves m_Socket null, so LocalPort gives 0 and SendFinAck returns early from here
        // on. The socket itself is closed after the lock is released.
        socket = std::move(m_Socket);
        m_IsInit = false;
    }
    if (socket)
    {
        socket->Close();
    }
    // Stopped before the maps are cleared, because a SYN handled afterwards would list a
    // connection again.
    m_Io->Stop();
    std::lock_guard lock(m_MapLock);
    m_SafeForeachList.clear();
    m_WaitingConnections.clear();
    m_LocalConvID2Connections.clear();
    m_ID2Connections.clear();
}

} // namespace Keldra::Net
