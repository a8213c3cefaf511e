/*
 * Carries each connection from address lookup to removal. ConnectServer parks the attempt in
 * m_ConnectingSocketMap, OnConnectCompleted turns it into a TCPSocket in m_SocketMap on the io
 * thread, and RunSocketPasses then drives its processor chain. Closing an established socket takes
 * two steps: Close delivers the notice, and Tick later removes the socket once no write is running
 * and posts the real close to the io thread. m_ConnectingLock guards the first map and
 * m_ReadWriteLockObject the second; no method here holds both at once.
 */
#include "keldra/net/transports/TCPNet.h"

#include "keldra/core/Logger.h"
#include "keldra/net/NetBuffer.h"
#include "keldra/net/NetProtocal.h"
#include "keldra/net/NetUtility.h"
#include "keldra/net/transports/NetIo.h"
#include "keldra/net/transports/TCPSocket.h"

#include <exception>

namespace Keldra::Net
{

using Core::AOT::Logger;
using tcp = asio::ip::tcp;

// One connect attempt. The io-thread handlers share ownership of it, so its socket outlives the
// removal of the map entry by Close or CloseAll.
struct TCPNet::Connecting
{
    explicit Connecting(asio::io_context& context) : socket(context) {}
    tcp::socket socket;
};

namespace
{

// Builds the endpoint to connect to, blocking while a name is resolved. A name that does not
// resolve falls through to the numeric parse, whose failure raises the NetAddressError.
tcp::endpoint GetHostAddress(const std::string& ip, std::int32_t port)
{
    // Checked before the narrowing cast below, which would otherwise wrap: 65536 would become port
    // 0.
    if (port < 0 || port > 65535)
    {
        throw NetAddressError("port out of range: " + std::to_string(port));
    }
    const auto portNumber = static_cast<unsigned short>(port);
    if (NetUtility::IsDomainName(ip))
    {
        // IPv4 only: the socket is IPv4, so an IPv6 first answer would never connect.
        asio::io_context context;
        tcp::resolver resolver(context);
        boost::system::error_code error;
        const tcp::resolver::results_type results = resolver.resolve(tcp::v4(), ip, "", error);
        if (!error && !results.empty())
        {
            // Only the address of the first result is used; the port is the caller's.
            return tcp::endpoint(results.begin()->endpoint().address(), portNumber);
        }
    }
    boost::system::error_code error;
    const asio::ip::address_v4 address = asio::ip::make_address_v4(ip, error);
    if (error)
    {
        throw NetAddressError("An invalid IP address was specified: " + ip);
    }
    return tcp::endpoint(address, portNumber);
}

} // namespace

TCPNet::TCPNet() : m_Io(std::make_unique<Detail::NetIo>())
{
    m_Io->Start();
}

TCPNet::~TCPNet()
{
    // Has to run here: once the base destructor is reached, m_Io is gone and the StopIo override
    // no longer applies.
    Destroy();
}

std::int64_t TCPNet::ConnectServer(const std::string& ip, std::int32_t port)
{
    // Done before an id is taken and outside the try block, so a bad address reaches the caller as
    // an exception and uses up no id.
    const tcp::endpoint endpoint = GetHostAddress(ip, port);
    std::int64_t socketID = 0;
    {
        std::lock_guard lock(m_IdLock);
        // Pre-increment from 0 makes the first id 1.
        socketID = ++m_AutoGenerateSocketID;
    }
    // From here on the caller gets an id back, so failures are logged and reported as a notice for
    // that id instead of being thrown.
    try
    {
        auto connecting = std::make_shared<Connecting>(m_Io->Context());
        connecting->socket.open(tcp::v4());
        {
            std::lock_guard lock(m_ConnectingLock);
            // Entered before the connect is posted, because OnConnectCompleted treats a missing
            // entry as an attempt that was closed meanwhile.
            m_ConnectingSocketMap.emplace(socketID, connecting);
        }
        // The connect is started on the io thread, where its completion and any posted close also
        // run, so the Asio socket is not used from two threads at once.
        const bool posted = m_Io->Post(
            [this, socketID, connecting, endpoint]
            {
                connecting->socket.async_connect(
                    endpoint, [this, socketID, connecting](const boost::system::error_code& error)
                    { OnConnectCompleted(socketID, connecting, error); });
            });
        // The handler was not accepted, so OnConnectCompleted will not run for this attempt; the
        // entry and the notice must be dealt with here.
        if (!posted)
        {
            {
                std::lock_guard lock(m_ConnectingLock);
                m_ConnectingSocketMap.erase(socketID);
            }
            Logger::LogErrorFormat(
                "[TCPNet](ConnectServer)Try to connect IP Fail: {0}, Port: {1}, Socket ID: {2}",
                endpoint.address().to_string(), port, socketID);
            PostDisconnect(socketID, NetErrorCode::k_TcpConnectFail);
        }
    }
    catch (const std::exception& e)
    {
        {
            std::lock_guard lock(m_ConnectingLock);
            m_ConnectingSocketMap.erase(socketID);
        }
        Logger::LogErrorFormat("[TCPNet](ConnectServer)Connect server failed, exception: {0}",
                               std::string(e.what()));
        PostDisconnect(socketID, NetErrorCode::k_TcpConnectFail);
    }
    return socketID;
}

// Ends an attempt on the io thread in one of two ways: an established TCPSocket followed by its
// connect notice, or a disconnect notice with k_TcpConnectFail.
void TCPNet::OnConnectCompleted(std::int64_t socketID, const std::shared_ptr<Connecting>& connecting,
                                const boost::system::error_code& error)
{
    try
    {
        {
            std::lock_guard lock(m_ConnectingLock);
            const auto it = m_ConnectingSocketMap.find(socketID);
            // Close and CloseAll take the entry out and leave the notice to this branch. It
            // applies even when the connect itself succeeded just before the close was handled.
            if (it == m_ConnectingSocketMap.end() || it->second != connecting)
            {
                // Closed meanwhile.
                boost::system::error_code ignored;
                connecting->socket.close(ignored);
                PostDisconnect(socketID, NetErrorCode::k_TcpConnectFail);
                return;
            }
            m_ConnectingSocketMap.erase(it);
        }
        if (error)
        {
            // Thrown to share the catch block below with failures during socket setup. The error
            // text goes to the log, while the notice carries k_TcpConnectFail.
            throw boost::system::system_error(error);
        }
        auto socket = std::make_shared<TCPSocket>(*m_Io, std::move(connecting->socket));
        // Init and the callbacks come before the map entry, since the network thread may run
        // passes on the socket as soon as it is in m_SocketMap.
        socket->Init(socketID);
        socket->OnAddMessageCallBack =
            [this](std::int64_t id, std::int32_t protocolID, std::unique_ptr<NetBuffer> buffer)
        { Forward(id, protocolID, std::move(buffer)); };
        socket->OnAddMessagesCallBack = [this](std::span<NetMessageEntry> messages)
        { ForwardMessages(messages); };
        socket->OnWorkPending = [this] { WakeNetworkThread(); };
        {
            std::unique_lock lock(m_ReadWriteLockObject);
            m_SocketMap[socketID] = socket;
        }
        // The socket is already in the map, so whoever reacts to the connect notice can find it by
        // id. Reading starts only afterwards, which keeps the first message behind the connect
        // notice.
        socket->OnConnected();
        socket->BeginReceive();
    }
    catch (const std::exception& e)
    {
        const std::string text = e.what();
        Logger::LogErrorFormat("[TCPNet](ConnectServerCallBack)socked: {0} connect failed, exception: {0}",
                               text);
        boost::system::error_code ignored;
        connecting->socket.close(ignored);
        PostDisconnect(socketID, NetErrorCode::k_TcpConnectFail);
    }
}

// Returns 0 whether or not the socket exists; SendBytes is the variant that reports the outcome.
std::int32_t TCPNet::Send(NetBuffer& buffer, std::int64_t socketID)
{
    std::shared_ptr<TCPSocket> socket = GetSocket(socketID);
    if (!socket)
    {
        Logger::LogErrorFormat("[TCPNet](Send)Socket is not found, socket ID: {0}", socketID);
        return 0;
    }
    socket->Send(buffer.MessageBuffer(), buffer.Length());
    return 0;
}

bool TCPNet::SendBytes(std::span<const std::uint8_t> bytes, std::int64_t socketID)
{
    std::shared_ptr<TCPSocket> socket = GetSocket(socketID);
    if (!socket)
    {
        Logger::LogErrorFormat("[TCPNet](Send)Socket is not found, socket ID: {0}", socketID);
        return false;
    }
    // True means the bytes were queued for the chain, not that they were written to the network.
    return socket->Send(bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

// Queues the frame on each established socket except one. Ids start at 1, so passing 0 excludes
// nobody. The shared lock stays held throughout, which keeps Tick from removing sockets during the
// loop.
std::int32_t TCPNet::Broadcast(NetBuffer& buffer, std::int64_t unIncludeSocketID)
{
    std::shared_lock lock(m_ReadWriteLockObject);
    for (const auto& [id, socket] : m_SocketMap)
    {
        if (id != unIncludeSocketID)
        {
            socket->Send(buffer.MessageBuffer(), buffer.Length());
        }
    }
    return 0;
}

void TCPNet::ProcessPendingWork()
{
    RunSocketPasses(false);
}

// Works on a snapshot of m_SocketMap, so chain callbacks run without the map lock and may look
// sockets up or close them. m_TickSockets and m_DelSocketIDList have no lock of their own, so Tick
// and ProcessPendingWork must run on the same thread.
void TCPNet::RunSocketPasses(bool tick)
{
    m_TickSockets.clear();
    {
        std::shared_lock lock(m_ReadWriteLockObject);
        for (const auto& [id, socket] : m_SocketMap)
        {
            m_TickSockets.push_back(socket);
        }
    }
    for (const std::shared_ptr<TCPSocket>& socket : m_TickSockets)
    {
        // Caught per socket, so one failing chain does not keep the remaining sockets from their
        // passes.
        try
        {
            socket->ProcessorSend();
            socket->ProcessorReceive();
            if (tick)
            {
                socket->Tick();
            }
        }
        catch (const std::exception& e)
        {
            Logger::LogErrorFormat("[TCPNet](Tick)Socket {0} Error:{1}", socket->SocketID(),
                                   std::string(e.what()));
        }
        // A closing socket with a write in progress is kept for a later tick, so bytes already
        // handed to the write loop can still leave. Marking only happens with tick set, because
        // only Tick empties the list.
        if (tick && socket->IsClosing() && !socket->IsSending())
        {
            m_DelSocketIDList.push_back(socket->SocketID());
        }
    }
    // Drops the snapshot's references, so a removed socket is not kept alive until the next pass.
    m_TickSockets.clear();
}

// Runs the passes, then removes the marked sockets. An id that has already left the map is
// skipped.
void TCPNet::Tick()
{
    RunSocketPasses(true);
    for (const std::int64_t id : m_DelSocketIDList)
    {
        std::shared_ptr<TCPSocket> removed;
        {
            std::unique_lock lock(m_ReadWriteLockObject);
            const auto it = m_SocketMap.find(id);
            if (it != m_SocketMap.end())
            {
                // Moved out so that the exclusive lock covers only the map change and not the
                // close that follows.
                removed = std::move(it->second);
                m_SocketMap.erase(it);
            }
        }
        if (removed)
        {
            // The disconnect notice went out earlier through Close; this step only releases the
            // connection on the io thread.
            removed->CloseSocketAsync();
        }
    }
    m_DelSocketIDList.clear();
}

// Handles an id in either map. A pending attempt is cancelled and gets its notice from
// OnConnectCompleted; an established socket delivers its own at once and stays in m_SocketMap
// until Tick removes it.
void TCPNet::Close(std::int64_t socketID)
{
    std::shared_ptr<Connecting> connecting;
    {
        std::lock_guard lock(m_ConnectingLock);
        const auto it = m_ConnectingSocketMap.find(socketID);
        if (it != m_ConnectingSocketMap.end())
        {
            connecting = std::move(it->second);
            // Erasing the entry is what marks the attempt as closed for OnConnectCompleted.
            m_ConnectingSocketMap.erase(it);
        }
    }
    if (connecting)
    {
        // The completion, now aborted, reports 201.
        m_Io->Post(
            [connecting]
            {
                boost::system::error_code ignored;
                connecting->socket.close(ignored);
            });
        return;
    }
    if (std::shared_ptr<TCPSocket> socket = GetSocket(socketID))
    {
        socket->Close(NetErrorCode::k_Default);
        return;
    }
    Logger::LogErrorFormat("[TCPNet](Close)Socket is not found, socket ID: {0}", socketID);
}

void TCPNet::CloseAll()
{
    std::map<std::int64_t, std::shared_ptr<Connecting>> connecting;
    {
        std::lock_guard lock(m_ConnectingLock);
        // Swapping empties the map in one step, so each completion that follows finds its entry
        // missing and reports the failed connect.
        connecting.swap(m_ConnectingSocketMap);
    }
    for (auto& [id, pending] : connecting)
    {
        m_Io->Post(
            [pending = pending]
            {
                boost::system::error_code ignored;
                pending->socket.close(ignored);
            });
    }
    // Notices go out without the map lock held.
    std::vector<std::shared_ptr<TCPSocket>> sockets;
    {
        std::shared_lock lock(m_ReadWriteLockObject);
        for (const auto& [id, socket] : m_SocketMap)
        {
            sockets.push_back(socket);
        }
    }
    for (const auto& socket : sockets)
    {
        socket->Close(NetErrorCode::k_Default);
    }
}

// Shuts down in a fixed order: close the sockets on the io thread, stop that thread, and only then
// empty the maps its handlers use.
void TCPNet::StopIo()
{
    // Close every socket on the io thread, let the aborted completions run, then join it.
    m_Io->Post(
        [this]
        {
            std::vector<std::shared_ptr<TCPSocket>> sockets;
            {
                std::shared_lock lock(m_ReadWriteLockObject);
                for (const auto& [id, socket] : m_SocketMap)
                {
                    sockets.push_back(socket);
                }
            }
            for (const auto& socket : sockets)
            {
                // CloseNow sends no notice, and the reads it aborts return without one, unlike a
                // close through CloseAll.
                socket->CloseNow();
            }
            std::lock_guard lock(m_ConnectingLock);
            for (auto& [id, pending] : m_ConnectingSocketMap)
            {
                boost::system::error_code ignored;
                // Asio runs no completion from inside close, so OnConnectCompleted cannot ask for
                // m_ConnectingLock while it is held here.
                pending->socket.close(ignored);
            }
        });
    m_Io->Stop();
    std::map<std::int64_t, std::shared_ptr<TCPSocket>> sockets;
    {
        std::unique_lock lock(m_ReadWriteLockObject);
        // The local maps outlive the lock scopes, so the sockets are destroyed after the locks are
        // released.
        sockets.swap(m_SocketMap);
    }
    std::map<std::int64_t, std::shared_ptr<Connecting>> connecting;
    {
        std::lock_guard lock(m_ConnectingLock);
        connecting.swap(m_ConnectingSocketMap);
    }
}

// Returns shared ownership, so the socket stays valid for the caller even if Tick removes it right
// after the lock is released. Null for an unknown id or a connect still in progress.
std::shared_ptr<TCPSocket> TCPNet::GetSocket(std::int64_t socketID) const
{
    std::shared_lock lock(m_ReadWriteLockObject);
    const auto it = m_SocketMap.find(socketID);
    return it != m_SocketMap.end() ? it->second : nullptr;
}

bool TCPNet::IsConnected(std::int64_t socketID) const
{
    // False while the connect is in progress, since the socket enters the map only on success.
    const std::shared_ptr<TCPSocket> socket = GetSocket(socketID);
    return socket && socket->IsConnected();
}

bool TCPNet::IsEncryptionCompleted(std::int64_t socketID) const
{
    const std::shared_ptr<TCPSocket> socket = GetSocket(socketID);
    return socket && socket->IsEncryptionCompleted();
}

std::size_t TCPNet::SocketCount() const
{
    std::shared_lock lock(m_ReadWriteLockObject);
    return m_SocketMap.size();
}

std::size_t TCPNet::ConnectingCount() const
{
    std::lock_guard lock(m_ConnectingLock);
    return m_ConnectingSocketMap.size();
}

// This and the other option setters do nothing for an id without an established socket, so options
// cannot be set while the connect is pending.
void TCPNet::SetSocketOption(std::int64_t socketID, SocketOptionLevel level, SocketOptionName name,
                             bool value)
{
    if (auto socket = GetSocket(socketID))
    {
        socket->SetSocketOption(level, name, value);
    }
}

void TCPNet::SetSocketOption(std::int64_t socketID, SocketOptionLevel level, SocketOptionName name,
                             std::span<const std::uint8_t> value)
{
    if (auto socket = GetSocket(socketID))
    {
        socket->SetSocketOption(level, name, value);
    }
}

void TCPNet::SetSocketOption(std::int64_t socketID, SocketOptionLevel level, SocketOptionName name,
                             std::int32_t value)
{
    if (auto socket = GetSocket(socketID))
    {
        socket->SetSocketOption(level, name, value);
    }
}

void TCPNet::SetSocketOption(std::int64_t socketID, SocketOptionLevel level, SocketOptionName name,
                             const SocketOptionValue& value)
{
    if (auto socket = GetSocket(socketID))
    {
        socket->SetSocketOption(level, name, value);
    }
}

SocketOptionValue TCPNet::GetSocketOption(std::int64_t socketID, SocketOptionLevel level,
                                          SocketOptionName name)
{
    if (auto socket = GetSocket(socketID))
    {
        return socket->GetSocketOption(level, name);
    }
    // An unknown id yields a default-constructed value instead of an error.
    return {};
}

// Leaves optionValue untouched when the id is unknown.
void TCPNet::GetSocketOption(std::int64_t socketID, SocketOptionLevel level, SocketOptionName name,
                             std::span<std::uint8_t> optionValue)
{
    if (auto socket = GetSocket(socketID))
    {
        socket->GetSocketOption(level, name, optionValue);
    }
}

std::vector<std::uint8_t> TCPNet::GetSocketOption(std::int64_t socketID, SocketOptionLevel level,
                                                  SocketOptionName name, std::int32_t optionLength)
{
    if (auto socket = GetSocket(socketID))
    {
        return socket->GetSocketOption(level, name, optionLength);
    }
    return {};
}

// Counts idle chunks kept for reuse, not bytes waiting to be sent. 0 can also mean an unknown id.
std::int32_t TCPNet::GetSocketProcessorSendCacheCount(std::int64_t socketID) const
{
    const auto socket = GetSocket(socketID);
    return socket ? socket->GetProcessorSendCacheCount() : 0;
}

std::int32_t TCPNet::GetSocketProcessorReceiveCacheCount(std::int64_t socketID) const
{
    const auto socket = GetSocket(socketID);
    return socket ? socket->GetProcessorReceiveCacheCount() : 0;
}

} // namespace Keldra::Net
