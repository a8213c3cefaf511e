/*
 * Keeps WebSocket connections under numeric ids and moves each one through two maps. ConnectServer
 * lists an attempt in the connecting map; when the client opens, the io thread takes it out and
 * puts a socket into the socket map, while a failure takes it out and posts a disconnect. The
 * processor passes and Tick then work on a snapshot of the open sockets, and Tick drops those that
 * have ended. Each map has its own lock, and the methods release one before taking the other.
 * StopIo empties both maps, aborts the live clients and stops the io thread last.
 */
#include "keldra/net/transports/WebSocketNet.h"

#include "keldra/core/Logger.h"
#include "keldra/net/NetBuffer.h"
#include "keldra/net/NetProtocal.h"
#include "keldra/net/transports/NetIo.h"
#include "keldra/net/transports/WebSocketSocket.h"

#include <exception>
#include <fmt/format.h>

namespace Keldra::Net
{

using Core::AOT::Logger;

/// One connect attempt: the client, its id, and (once open) its socket. Events of the client
/// run on the io thread only, so `socket` needs no lock.
struct WSNet::Attempt
{
    /// Where the client's close and message events find the socket once it opened. Held by
    /// those event handlers; the socket itself is owned by the socket map.
    struct Slot
    {
        // Weak, so the client's handlers do not keep the socket alive: once the map has let go of
        // it, a late event finds null and is dropped.
        std::weak_ptr<WSSocket> socket;
    };

    std::shared_ptr<IWebSocketClient> client;
    std::int64_t id = 0;
    std::string redactedUrl;
    // Separate from the attempt because the attempt leaves the connecting map at opening, while
    // the close and message handlers still need a way to the socket.
    std::shared_ptr<Slot> slot = std::make_shared<Slot>();
};

WSNet::WSNet(WebSocketClientOptions options)
    : m_Options(std::move(options)), m_Io(std::make_unique<Detail::NetIo>())
{
    // Started in the body, when all members are constructed, since io events use the maps and
    // locks.
    m_Io->Start();
}

WSNet::~WSNet()
{
    // Called here and not left to the base destructor, where the StopIo override could no longer
    // be reached.
    Destroy();
}

std::int64_t WSNet::ConnectServer(const std::string& ip, std::int32_t port)
{
    return ConnectServer(fmt::format("{0}:{1}", ip, port));
}

std::int64_t WSNet::ConnectServer(const std::string& url)
{
    if (url.empty())
    {
        Logger::LogError("[WSNet](ConnectServer) url is null.");
        return -1;
    }
    std::int64_t id = 0;
    {
        std::lock_guard lock(m_IdLock);
        // Incremented before use, so the first id is 1; an empty URL has returned by now and uses
        // up no id.
        id = ++m_AutoGenerateSocketID;
    }
    auto attempt = std::make_shared<Attempt>();
    attempt->id = id;
    attempt->redactedUrl = RedactUrl(url);
    try
    {
        attempt->client = CreateWebSocketClient(*m_Io, url, m_Options);
        // The attempt owns the client and the client owns these handlers; a strong capture would
        // be a cycle that frees neither.
        std::weak_ptr<Attempt> weak = attempt;
        attempt->client->OnOpened = [this, weak]
        {
            if (auto a = weak.lock())
            {
                OnOpened(a);
            }
        };
        attempt->client->OnError = [this, weak](const std::string& message)
        {
            if (auto a = weak.lock())
            {
                OnClientError(a, message);
            }
        };
        attempt->client->OnClosed = [slot = attempt->slot](std::int32_t code)
        {
            if (auto socket = slot->socket.lock())
            {
                socket->OnDisconnected(code);
            }
        };
        attempt->client->OnMessage = [slot = attempt->slot](std::span<const std::uint8_t> payload)
        {
            if (auto socket = slot->socket.lock())
            {
                socket->HandleReceive(payload);
            }
        };
        {
            std::lock_guard lock(m_ConnectingLock);
            // Listed before ConnectAsync, because the io thread may report the result before that
            // call returns, and an attempt it cannot find here counts as abandoned.
            m_ConnectingSocketMap[attempt->client.get()] = attempt;
            // Drops entries of destroyed clients on each connect, so the list does not grow with
            // every connection ever made.
            std::erase_if(m_Clients, [](const std::weak_ptr<IWebSocketClient>& c) { return c.expired(); });
            m_Clients.push_back(attempt->client);
        }
        attempt->client->ConnectAsync();
    }
    catch (const std::exception& e)
    {
        // Null when creating the client threw, for example for a URL that is not ws/wss; nothing
        // was listed then.
        if (attempt->client)
        {
            std::lock_guard lock(m_ConnectingLock);
            m_ConnectingSocketMap.erase(attempt->client.get());
        }
        Logger::LogErrorFormat("[WSNet](ConnectServer)Connect server failed, exception:{0}",
                               std::string(e.what()));
        // The caller still gets a valid id, and the failure reaches it as a notice for that id,
        // just like a failure found later on the io thread.
        PostDisconnect(id, NetErrorCode::k_TcpConnectFail);
    }
    return id;
}

void WSNet::OnOpened(const std::shared_ptr<Attempt>& attempt)
{
    {
        std::lock_guard lock(m_ConnectingLock);
        const auto it = m_ConnectingSocketMap.find(attempt->client.get());
        if (it == m_ConnectingSocketMap.end())
        {
            // Abandoned by CloseAll: close it, report nothing.
            attempt->client->CloseAsync();
            return;
        }
        // Taking the entry out claims the attempt: OnClientError reports only what it still finds
        // listed, so an opened attempt cannot also be reported as a failed connect.
        m_ConnectingSocketMap.erase(it);
    }
    try
    {
        auto socket = std::make_shared<WSSocket>();
        socket->Init(attempt->client, attempt->id);
        socket->OnAddMessageCallBack =
            [this](std::int64_t id, std::int32_t protocolID, std::unique_ptr<NetBuffer> buffer)
        { Forward(id, protocolID, std::move(buffer)); };
        socket->OnWorkPending = [this] { WakeNetworkThread(); };
        // Set up fully before the map insertion below, which makes the socket visible to the
        // network thread.
        attempt->slot->socket = socket;
        {
            std::unique_lock lock(m_SocketMapLock);
            m_SocketMap[attempt->id] = socket;
        }
        socket->OnConnected();
    }
    catch (const std::exception& e)
    {
        const std::string text = e.what();
        Logger::LogErrorFormat("[WSNet](ConnectServerCallBack)socked:{0} connect failed, exception:{0}",
                               text);
        // Emptied before closing, so the close event finds no socket to pass its code to.
        attempt->slot->socket.reset();
        attempt->client->CloseAsync();
        PostDisconnect(attempt->id, NetErrorCode::k_TcpConnectFail);
    }
}

void WSNet::OnClientError(const std::shared_ptr<Attempt>& attempt, const std::string& message)
{
    {
        std::lock_guard lock(m_ConnectingLock);
        const auto it = m_ConnectingSocketMap.find(attempt->client.get());
        if (it == m_ConnectingSocketMap.end())
        {
            return; // opened already, or abandoned by CloseAll
        }
        m_ConnectingSocketMap.erase(it);
    }
    // Logged before the notice is posted, so whoever sees the notice also sees why.
    Logger::LogErrorFormat("[WSNet](ConnectServer)Try to connect IP Fail:{0}, Socket ID:{1} errorMsg:{2}",
                           attempt->redactedUrl, attempt->id, message);
    PostDisconnect(attempt->id, NetErrorCode::k_TcpConnectFail);
}

// Returns 0 whatever the outcome; SendBytes tells whether the socket was found and took the frame.
std::int32_t WSNet::Send(NetBuffer& buffer, std::int64_t socketID)
{
    SendBytes(buffer.Frame(), socketID);
    return 0;
}

bool WSNet::SendBytes(std::span<const std::uint8_t> frame, std::int64_t socketID)
{
    // The shared pointer keeps the socket alive during the send even if Tick removes it from the
    // map meanwhile.
    const std::shared_ptr<WSSocket> socket = GetSocket(socketID);
    if (!socket)
    {
        Logger::LogErrorFormat("[WSNet](Send)Socket is not found, socket ID:{0}", socketID);
        return false;
    }
    return socket->Send(frame.data(), static_cast<std::int32_t>(frame.size()));
}

// Ids start at 1, so passing 0 excludes no socket. The shared lock is held for the whole loop,
// which keeps sockets from being added or removed during it.
std::int32_t WSNet::Broadcast(NetBuffer& buffer, std::int64_t unIncludeSocketID)
{
    std::shared_lock lock(m_SocketMapLock);
    for (const auto& [id, socket] : m_SocketMap)
    {
        if (id != unIncludeSocketID)
        {
            socket->Send(buffer.MessageBuffer(), buffer.Length());
        }
    }
    return 0;
}

void WSNet::Close(std::int64_t socketID)
{
    {
        std::lock_guard lock(m_ConnectingLock);
        // A linear search, as this map is keyed by client and not by id.
        for (const auto& [client, attempt] : m_ConnectingSocketMap)
        {
            if (attempt->id == socketID)
            {
                // Stays listed: its error (or a late open) decides what is reported.
                client->CloseAsync();
                return;
            }
        }
    }
    if (const std::shared_ptr<WSSocket> socket = GetSocket(socketID))
    {
        socket->Close(NetErrorCode::k_Default);
        return;
    }
    Logger::LogErrorFormat("[WSNet](Close)Socket is not found, socket ID:{0}", socketID);
}

void WSNet::CloseAll()
{
    {
        std::lock_guard lock(m_ConnectingLock);
        for (const auto& [client, attempt] : m_ConnectingSocketMap)
        {
            client->CloseAsync();
        }
        // With the entries gone, a late open or error of these attempts finds nothing listed and
        // posts no notice.
        m_ConnectingSocketMap.clear();
    }
    std::shared_lock lock(m_SocketMapLock);
    for (const auto& [id, socket] : m_SocketMap)
    {
        // Open sockets stay in the map; Tick removes them once they have ended.
        socket->Close(NetErrorCode::k_Default);
    }
}

// Copies the socket pointers so the passes run without the map lock, which lets socket code call
// back into methods that take it. Callers clear the list afterwards, so it does not prolong a
// removed socket's life.
void WSNet::Snapshot()
{
    m_Sockets.clear();
    std::shared_lock lock(m_SocketMapLock);
    for (const auto& [id, socket] : m_SocketMap)
    {
        m_Sockets.push_back(socket);
    }
}

void WSNet::ProcessorSend()
{
    Snapshot();
    for (const auto& socket : m_Sockets)
    {
        socket->ProcessorSend();
    }
    m_Sockets.clear();
}

// Each pass takes its own snapshot, so a socket that opens during the send pass is already
// included in the receive pass.
void WSNet::ProcessPendingWork()
{
    ProcessorSend();
    ProcessorReceive();
}

void WSNet::ProcessorReceive()
{
    Snapshot();
    for (const auto& socket : m_Sockets)
    {
        socket->ProcessorReceive();
    }
    m_Sockets.clear();
}

void WSNet::Tick()
{
    Snapshot();
    for (const auto& socket : m_Sockets)
    {
        // Caught per socket, so one that throws neither stops the others' ticks nor skips its own
        // removal check below.
        try
        {
            socket->Tick();
        }
        catch (const std::exception& e)
        {
            Logger::LogErrorFormat("[WSNet](Tick)Socket {0} Error:{1}", socket->SocketID(),
                                   std::string(e.what()));
        }
        // A client that stopped being open is removed only once its end was delivered (its
        // close event always follows), so the disconnect notice is never lost.
        if (socket->IsClosing() && !socket->IsSending())
        {
            // Only noted here and erased after the loop: with sockets 3, 4 and 5 and only 4 ended,
            // the list holds 4, and the exclusive lock is taken once.
            m_DelSocketIDList.push_back(socket->SocketID());
        }
    }
    m_Sockets.clear();
    for (const std::int64_t id : m_DelSocketIDList)
    {
        std::shared_ptr<WSSocket> removed;
        {
            std::unique_lock lock(m_SocketMapLock);
            const auto it = m_SocketMap.find(id);
            if (it != m_SocketMap.end())
            {
                // Moved out so that closing, and possibly destroying, the socket happens after the
                // lock is released.
                removed = std::move(it->second);
                m_SocketMap.erase(it);
            }
        }
        if (removed)
        {
            removed->CloseSocketAsync();
        }
    }
    m_DelSocketIDList.clear();
}

// Null for an unknown id, which includes one still connecting or already removed.
std::shared_ptr<WSSocket> WSNet::GetSocket(std::int64_t socketID) const
{
    std::shared_lock lock(m_SocketMapLock);
    const auto it = m_SocketMap.find(socketID);
    return it != m_SocketMap.end() ? it->second : nullptr;
}

bool WSNet::IsConnected(std::int64_t socketID) const
{
    const auto socket = GetSocket(socketID);
    return socket && socket->IsConnected();
}

bool WSNet::IsEncryptionCompleted(std::int64_t socketID) const
{
    const auto socket = GetSocket(socketID);
    return socket && socket->IsEncryptionCompleted();
}

// 0 means either an empty cache or an unknown id.
std::int32_t WSNet::GetSocketProcessorSendCacheCount(std::int64_t socketID) const
{
    const auto socket = GetSocket(socketID);
    return socket ? socket->GetProcessorSendCacheCount() : 0;
}

std::int32_t WSNet::GetSocketProcessorReceiveCacheCount(std::int64_t socketID) const
{
    const auto socket = GetSocket(socketID);
    return socket ? socket->GetProcessorReceiveCacheCount() : 0;
}

std::size_t WSNet::ConnectingCount() const
{
    std::lock_guard lock(m_ConnectingLock);
    return m_ConnectingSocketMap.size();
}

std::size_t WSNet::SocketCount() const
{
    std::shared_lock lock(m_SocketMapLock);
    return m_SocketMap.size();
}

// Order matters: empty the maps, abort the clients, stop the io thread, and only then release the
// sockets.
void WSNet::StopIo()
{
    std::vector<std::shared_ptr<WSSocket>> sockets;
    {
        std::unique_lock lock(m_SocketMapLock);
        for (auto& [id, socket] : m_SocketMap)
        {
            sockets.push_back(std::move(socket));
        }
        m_SocketMap.clear();
    }
    std::vector<std::weak_ptr<IWebSocketClient>> clients;
    {
        std::lock_guard lock(m_ConnectingLock);
        // This list also covers opened clients and those CloseAll abandoned, which the connecting
        // map no longer holds.
        clients.swap(m_Clients);
        m_ConnectingSocketMap.clear();
    }
    for (const auto& weak : clients)
    {
        if (auto client = weak.lock())
        {
            client->Abort();
        }
    }
    // The aborted operations finish silently, then the io thread ends.
    m_Io->Stop();
    // Held until the io thread has stopped, so a handler still running there does not lose its
    // socket midway.
    sockets.clear();
}

} // namespace Keldra::Net
