/*
 * Connects game code on the main thread with a transport that may deliver messages from elsewhere.
 * Connect creates the transport on first use; what it receives goes through AddMessages into a
 * queue, and Tick takes the messages out and runs the handlers. Outgoing data is filled into the
 * shared send buffer and handed to Send. Init must come before Connect and Tick, and Destroy ends
 * the cycle until the next Init. The queue pointer is guarded by a lock, while the ping settings
 * and the current socket id are atomics, so the transport's callbacks can use them.
 */
#include "keldra/net/ClientNetManager.h"

#include "keldra/core/Assert.h"
#include "keldra/core/Logger.h"
#include "keldra/net/IcmpPinger.h"
#include "keldra/net/NetBase.h"
#include "keldra/net/NetBuffer.h"
#include "keldra/net/NetCallbackQueue.h"
#include "keldra/net/transports/NetFactory.h"
#include "keldra/net/NetMessageQueue.h"
#include "keldra/net/NetProtocal.h"
#include "keldra/net/NetRecorder.h"
#include "keldra/net/NetSetting.h"
#include "keldra/net/NetUtility.h"
#include "keldra/platform/app/Reachability.h"
#include "keldra/platform/clock/Clock.h"

#include <arpa/inet.h>
#include <chrono>
#include <exception>
#include <netdb.h>
#include <sys/socket.h>

namespace Keldra::Net
{

using Core::AOT::Logger;

namespace
{

bool IsNetworkReachable()
{
    if (Platform::Host* host = Platform::Host::TryCurrent())
    {
        if (const auto* reachability = host->Find<Platform::IReachability>())
        {
            return reachability->IsReachable();
        }
    }
    // Without a host or a reachability facility the network counts as present, so connecting is
    // still attempted.
    return true;
}

} // namespace

ClientNetManager& ClientNetManager::Instance()
{
    static ClientNetManager s_Instance;
    return s_Instance;
}

ClientNetManager::ClientNetManager() = default;

ClientNetManager::~ClientNetManager()
{
    // Closes a transport that is still there if Destroy was not called before the manager goes
    // away.
    if (m_NetBase)
    {
        m_NetBase->Destroy();
    }
}

double ClientNetManager::TimeStampMs() const
{
    // A steady clock, so only differences between two values mean anything and changes to the wall
    // clock do not disturb them.
    return std::chrono::duration<double, std::milli>(Platform::CurrentClock().Steady()).count();
}

void ClientNetManager::Init()
{
    KELDRA_ASSERT_MAIN_THREAD();
    m_BuiltInCallbackMap.clear();
    // Handlers registered before Init are dropped here, so Register has to follow it.
    m_CallbackMap.clear();
    m_SendMessageBuffer = std::make_unique<NetBuffer>();
    auto queue = std::make_shared<NetMessageQueue>(
        [this](std::int64_t socketID, std::int32_t protocolID, std::unique_ptr<NetBuffer> buffer)
        { OnDispatch(socketID, protocolID, std::move(buffer)); });
    {
        std::lock_guard lock(m_QueueLock);
        // Swapped under the lock because AddMessages may be copying the pointer at the same
        // moment.
        m_MessageQueue = std::move(queue);
    }
    // Connection notices travel through the same queue as ordinary messages, so they reach these
    // handlers in Tick, or in the final drain of Destroy.
    m_BuiltInCallbackMap.try_emplace(NetProtocal::k_PT_CONNECT,
                                     [this](std::int64_t socketID, NetBuffer* buffer)
                                     { OnConnect(socketID, buffer); });
    m_BuiltInCallbackMap.try_emplace(NetProtocal::k_PT_DISCONNECT,
                                     [this](std::int64_t socketID, NetBuffer* buffer)
                                     { OnDisconnect(socketID, buffer); });
    m_IsInit = true;
}

bool ClientNetManager::CreateNet()
{
    // The transport is made once and kept for later connections, so a changed protocol type takes
    // effect only after Destroy.
    if (!m_NetBase)
    {
        std::unique_ptr<NetBase> net = NetFactory::CreatNetProtocol(NetSetting::s_ProtocolType);
        if (!net)
        {
            return false;
        }
        // Forward through the manager, so messages always reach the current queue.
        net->SetOnAddMessageCallBack(
            [this](std::int64_t socketID, std::int32_t protocolID, std::unique_ptr<NetBuffer> buffer)
            { AddMessage(socketID, protocolID, std::move(buffer)); });
        net->SetOnAddMessagesCallBack([this](std::span<NetMessageEntry> messages) { AddMessages(messages); });
        net->SetOnSendPingCallBack([this] { SendPing(); });
        // Ids from an earlier transport must not suppress the connect notice of a new connection
        // that has the same id.
        m_AnnouncedConnections.clear();
        m_NetBase = std::move(net);
        // Done before Start, so the first ping request from the transport already sees the current
        // settings.
        MirrorPingSettings();
        m_NetBase->Start();
    }
    if (!IsNetworkReachable())
    {
        // The failure is also reported as a disconnect message, so the listeners hear of it from a
        // later Tick and not from inside Connect. OnDisconnect reads back the code written here.
        std::unique_ptr<NetBuffer> buffer = NetBuffer::Pop();
        buffer->WriteInt(NetErrorCode::k_TcpConnectFail);
        AddMessage(-1, NetProtocal::k_PT_DISCONNECT, std::move(buffer));
        Logger::LogError("[ClientNetManager](Connect) Connect Failed! No Net");
        return false;
    }
    return true;
}

std::int64_t ClientNetManager::Connect(const std::string& ip, std::int32_t port)
{
    KELDRA_ASSERT_MAIN_THREAD();
    // Init creates the queue and the notice handlers; without them the result of a connection
    // attempt would reach nobody.
    if (!m_IsInit)
    {
        Logger::LogError("[ClientNetManager](Connect) Not initialised: call Init before Connect");
        return -1;
    }
    if (!CreateNet())
    {
        return -1;
    }
    return m_NetBase->ConnectServer(ip, port);
}

std::int64_t ClientNetManager::Connect(const std::string& url)
{
    KELDRA_ASSERT_MAIN_THREAD();
    if (!m_IsInit)
    {
        Logger::LogError("[ClientNetManager](Connect) Not initialised: call Init before Connect");
        return -1;
    }
    if (!CreateNet())
    {
        return -1;
    }
    // Takes the address as one URL and leaves its interpretation to the transport; the conditions
    // and the -1 results match the overload above.
    return m_NetBase->ConnectServer(url);
}

void ClientNetManager::AddMessage(std::int64_t socketID, std::int32_t protocolID,
                                  std::unique_ptr<NetBuffer> buffer)
{
    // Wrapping the single message as a span of one lets both routes share the same queue handling.
    NetMessageEntry entry{socketID, protocolID, std::move(buffer)};
    AddMessages(std::span<NetMessageEntry>(&entry, 1));
}

void ClientNetManager::AddMessages(std::span<NetMessageEntry> messages)
{
    // The pointer is copied under the lock and used outside it. The lock is held only briefly, and
    // the copy keeps the queue alive if Destroy drops it meanwhile.
    std::shared_ptr<NetMessageQueue> queue;
    {
        std::lock_guard lock(m_QueueLock);
        queue = m_MessageQueue;
    }
    if (queue)
    {
        queue->AddMessages(messages);
        return;
    }
    // No queue exists before Init or after Destroy. The messages are dropped and their buffers
    // given back.
    for (NetMessageEntry& entry : messages)
    {
        NetBuffer::Push(std::move(entry.buffer));
    }
}

void ClientNetManager::Tick()
{
    KELDRA_ASSERT_MAIN_THREAD();
    // A handler that calls Tick would start dispatching again in the middle of a message, so the
    // inner call does nothing.
    if (!m_IsInit || m_InTick)
    {
        if (m_InTick)
        {
            Logger::LogWarning("[ClientNetManager](Tick)Called from inside Tick; ignored");
        }
        return;
    }
    // Only the main thread replaces the pointer, so its own copy needs no lock; the copy keeps
    // the queue alive if a callback calls Destroy.
    const std::shared_ptr<NetMessageQueue> queue = m_MessageQueue;
    if (!queue)
    {
        return;
    }
    m_InTick = true;
    MirrorPingSettings();
    try
    {
        // Received messages come first, then the queued callbacks, then the ping step. Work that a
        // message handler puts in the callback queue can therefore run in the same Tick.
        queue->ProcessMassage();
        NetCallbackQueue::Instance().Tick();
        PingIcmpStep();
    }
    catch (...)
    {
        // Without this reset, one throwing handler would make every later Tick look nested and be
        // ignored.
        m_InTick = false;
        throw;
    }
    m_InTick = false;
}

void ClientNetManager::Send(NetBuffer& buffer, std::int64_t socketID)
{
    // Without a transport the message is dropped silently and the buffer is left unpacked.
    if (!m_NetBase)
    {
        return;
    }
    NetRecorder::RecorderSendProtoInfo(buffer.ProtocolID());
    buffer.PackMessage();
    // -1 stands for the connection announced most recently by OnConnect.
    if (socketID == -1)
    {
        socketID = m_CurrentSocketID.load(std::memory_order_acquire);
    }
    m_NetBase->Send(buffer, socketID);
}

NetBuffer* ClientNetManager::GetSendBuffer(std::int32_t protocolID)
{
    if (!m_SendMessageBuffer)
    {
        Logger::LogError("[ClientNetManager](GetSendBuffer) Not initialised: call Init first");
        return nullptr;
    }
    // There is one shared buffer, and each call prepares it anew. Fill and send one message before
    // asking for the next. The manager keeps ownership, and a later Init replaces the buffer, so
    // the pointer should not be stored.
    m_SendMessageBuffer->FlushBeforeSend(protocolID);
    return m_SendMessageBuffer.get();
}

void ClientNetManager::Close(std::int64_t socketID)
{
    KELDRA_ASSERT_MAIN_THREAD();
    if (m_NetBase)
    {
        m_NetBase->Close(socketID);
    }
}

void ClientNetManager::CloseAll()
{
    KELDRA_ASSERT_MAIN_THREAD();
    if (m_NetBase)
    {
        m_NetBase->CloseAll();
    }
}

// False also when no transport has been created yet.
bool ClientNetManager::IsConnected(std::int64_t socketID) const
{
    return m_NetBase && m_NetBase->IsConnected(socketID);
}

void ClientNetManager::OnDispatch(std::int64_t socketID, std::int32_t protocolID,
                                  std::unique_ptr<NetBuffer> buffer)
{
    if (!NetRecorder::IsRecorderActive())
    {
        InvokeRegisterCallBack(socketID, protocolID, buffer.get());
        // The buffer goes back as soon as the handlers return, so a handler must copy whatever it
        // wants to keep.
        NetBuffer::Push(std::move(buffer));
        return;
    }
    // The recorder is called twice per message: with -1 on arrival, and with the elapsed
    // milliseconds once the handlers are done.
    NetRecorder::RecorderReceiveProtoInfo(protocolID, -1);
    const double t1 = TimeStampMs();
    InvokeRegisterCallBack(socketID, protocolID, buffer.get());
    NetBuffer::Push(std::move(buffer));
    NetRecorder::RecorderReceiveProtoInfo(protocolID, TimeStampMs() - t1);
}

void ClientNetManager::InvokeRegisterCallBack(std::int64_t socketID, std::int32_t protocolID,
                                              NetBuffer* buffer)
{
    // The order decides who gets a message: a built-in handler first, then the one registered for
    // the id, and only if there is neither, the general callbacks.
    if (const auto builtIn = m_BuiltInCallbackMap.find(protocolID); builtIn != m_BuiltInCallbackMap.end())
    {
        const auto handler = builtIn->second; // the map may change while it runs
        handler(socketID, buffer);
        return;
    }
    if (const auto found = m_CallbackMap.find(protocolID); found != m_CallbackMap.end())
    {
        // Sharing ownership keeps the handler alive while it runs, even if it unregisters its own
        // id.
        const std::shared_ptr<const ProtocolHandler> handler = found->second;
        if (buffer != nullptr)
        {
            (*handler)(*buffer);
        }
        return;
    }
    // Connection notices are kept from the general callbacks even when no built-in handler is
    // present.
    if (buffer == nullptr || protocolID == NetProtocal::k_PT_CONNECT ||
        protocolID == NetProtocal::k_PT_DISCONNECT)
    {
        return;
    }
    // The raw pointer refers to memory inside the buffer and is valid only during the call. These
    // listeners run before those that receive the buffer itself.
    m_OnUnsafeDispatchCallback.Invoke(protocolID, buffer->MessageBuffer() + buffer->BodyReadStartIndex(),
                                      buffer->BodyLength());
    m_OnDispatchCallback.Invoke(protocolID, *buffer);
}

void ClientNetManager::OnConnect(std::int64_t socketID, NetBuffer*)
{
    // A notice that comes before encryption is ready is ignored, so listeners hear of a connection
    // only when a notice arrives with encryption completed.
    if (!m_NetBase || !m_NetBase->IsEncryptionCompleted(socketID))
    {
        return;
    }
    if (!m_AnnouncedConnections.insert(socketID).second)
    {
        return; // this connection was announced already (the pre-seed notice and the seed's)
    }
    // Stored before the callback runs, so a listener that sends at once with socket id -1 reaches
    // the new connection.
    m_CurrentSocketID.store(socketID, std::memory_order_release);
    m_OnConnectedCallback.Invoke(socketID);
}

void ClientNetManager::OnDisconnect(std::int64_t socketID, NetBuffer* buffer)
{
    // A notice without a buffer is reported with error code 0.
    const std::int32_t errorCode = buffer != nullptr ? buffer->ReadInt() : 0;
    // The connection ends here; a later connect notice for the id is a new connection (UDP ids
    // are end points, so Connect, Close, Connect gives the same id twice). Socket 0 is no
    // connection's id but UDP's CloseAll notice: every connection has ended.
    if (socketID == 0)
    {
        m_AnnouncedConnections.clear();
    }
    else
    {
        m_AnnouncedConnections.erase(socketID);
    }
    // The id is forgotten before the listeners run, so one that reconnects right away can have the
    // same id announced again.
    m_OnDisconnectCallback.Invoke(socketID, errorCode);
}

bool ClientNetManager::Register(std::int32_t protocolID, ProtocolHandler callBack)
{
    KELDRA_ASSERT_MAIN_THREAD();
    if (!callBack)
    {
        return false;
    }
    // The first registration wins: a second one for the same id returns false and leaves the
    // existing handler in place. An empty handler is refused above, so a stored one can be called
    // without a check.
    return m_CallbackMap.try_emplace(protocolID, std::make_shared<const ProtocolHandler>(std::move(callBack)))
        .second;
}

void ClientNetManager::UnRegister(std::int32_t protocolID)
{
    KELDRA_ASSERT_MAIN_THREAD();
    // Removing an id that has no handler does nothing.
    m_CallbackMap.erase(protocolID);
}

void ClientNetManager::MirrorPingSettings() noexcept
{
    // SendPing is called by the transport, so it reads these atomic copies and not the settings
    // themselves. Tick refreshes them, so a changed setting takes effect from the next Tick.
    m_IsSendPing.store(NetSetting::s_IsSendPing, std::memory_order_release);
    m_PingStep.store(NetSetting::s_PingStep, std::memory_order_release);
}

void ClientNetManager::SendPing()
{
    if (!m_IsSendPing.load(std::memory_order_acquire) || m_PingBufferCallback.Empty())
    {
        return;
    }
    const double now = TimeStampMs();
    // The first ping passes without waiting. After that the step is compared in milliseconds: with
    // a step of 3000 and a ping at 10000, calls before 13000 return here.
    if (m_HasPinged.load(std::memory_order_acquire) &&
        now - m_LastSendPingTime.load(std::memory_order_acquire) <
            static_cast<double>(m_PingStep.load(std::memory_order_acquire)))
    {
        return;
    }
    // Raised even when no connection is open, because the ICMP probe in PingIcmpStep keeps the
    // same rhythm but does not depend on the connection.
    m_PingSend.store(true, std::memory_order_release);
    m_LastSendPingTime.store(now, std::memory_order_release);
    m_HasPinged.store(true, std::memory_order_release);
    const std::int64_t socketID = m_CurrentSocketID.load(std::memory_order_acquire);
    if (m_NetBase && m_NetBase->IsConnected(socketID))
    {
        // The callback may return null to skip this ping. Its buffer goes to the transport as it
        // is, without the PackMessage call that Send makes.
        if (NetBuffer* ping = m_PingBufferCallback.InvokeLast())
        {
            m_NetBase->Send(*ping, socketID);
        }
    }
}

double ClientNetManager::GetRTT() const
{
    // Time since the last ping was sent, so it equals the round trip only when read as the reply
    // arrives: sent at 1000 and read at 1045 gives 45.
    return TimeStampMs() - m_LastSendPingTime.load(std::memory_order_acquire);
}

void ClientNetManager::StartPingIcmp(const std::string& ip)
{
    KELDRA_ASSERT_MAIN_THREAD();
    m_PingIp = ip;
    // Drops a probe to the previous address, so its result is not reported for the new one. The
    // first new probe waits until SendPing next raises its flag.
    m_Ping.reset();
    m_Pinging = true;
}

void ClientNetManager::StopPingIcmp()
{
    KELDRA_ASSERT_MAIN_THREAD();
    m_Pinging = false;
    // A probe still running is dropped without a report.
    m_Ping.reset();
}

void ClientNetManager::SetPingerFactory(PingerFactory factory)
{
    m_PingerFactory = std::move(factory);
}

void ClientNetManager::PingIcmpStep()
{
    if (!m_Pinging)
    {
        return;
    }
    // A finished probe is reported before a new one may start, otherwise its result would be taken
    // for a timeout below.
    if (m_Ping && m_Ping->IsDone())
    {
        const std::int32_t time = m_Ping->TimeMs();
        // Cleared before the callback, which may itself start or stop pinging.
        m_Ping.reset();
        if (!m_OnPingIcmpCallback.Empty())
        {
            m_OnPingIcmpCallback.Invoke(time);
        }
    }
    // Reading and clearing in one step means a request raised meanwhile is not lost. Several
    // requests between two Ticks lead to one probe.
    if (!m_PingSend.exchange(false, std::memory_order_acq_rel))
    {
        return;
    }
    // The previous probe is still unfinished although the next one is due, so it is given up and
    // reported as -1.
    if (m_Ping)
    {
        m_Ping.reset();
        if (!m_OnPingIcmpCallback.Empty())
        {
            m_OnPingIcmpCallback.Invoke(-1);
        }
    }
    std::string target = m_PingIp;
    // The name is resolved again for each probe, so a changed address is picked up.
    if (NetUtility::IsDomainName(target))
    {
        // IPv4 only, like the transports. Blocks the main thread while the resolver works.
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* results = nullptr;
        const int status = ::getaddrinfo(target.c_str(), nullptr, &hints, &results);
        // No probe starts this round; the next request tries the name again.
        if (status != 0)
        {
            Logger::LogError(std::string("[ping] ") + ::gai_strerror(status));
            return;
        }
        for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next)
        {
            if (entry->ai_family == AF_INET)
            {
                char text[INET_ADDRSTRLEN] = {};
                const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
                if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) != nullptr)
                {
                    target = text;
                }
                // The first IPv4 address is enough. If it cannot be turned into text, the name
                // itself is passed on.
                break;
            }
        }
        ::freeaddrinfo(results);
    }
    // An empty factory selects the ICMP pinger; a factory that returns null means no probe this
    // time.
    m_Ping = m_PingerFactory ? m_PingerFactory() : std::make_unique<IcmpPinger>();
    if (m_Ping)
    {
        m_Ping->Start(target);
    }
}

void ClientNetManager::Destroy()
{
    KELDRA_ASSERT_MAIN_THREAD();
    if (m_NetBase)
    {
        // The transport goes first, so that notices it adds while closing still find the queue.
        m_NetBase->Destroy();
        m_NetBase.reset();
    }
    std::shared_ptr<NetMessageQueue> queue;
    {
        std::lock_guard lock(m_QueueLock);
        queue = m_MessageQueue;
    }
    if (queue)
    {
        // Last drain: pending messages and disconnect notices reach their handlers, which is why
        // the built-in handlers are erased only afterwards. Connect notices are ignored by now,
        // because OnConnect needs the transport.
        queue->ProcessMassage();
        std::lock_guard lock(m_QueueLock);
        // From here on AddMessages finds no queue and gives buffers back.
        m_MessageQueue.reset();
    }
    // Only the built-in entries are removed; handlers added through Register stay until the next
    // Init clears them.
    m_BuiltInCallbackMap.erase(NetProtocal::k_PT_CONNECT);
    m_BuiltInCallbackMap.erase(NetProtocal::k_PT_DISCONNECT);
    m_IsInit = false;
    m_Ping.reset();
    m_AnnouncedConnections.clear();
}

void ClientNetManager::SetSocketOption(std::int64_t socketID, SocketOptionLevel level, SocketOptionName name,
                                       bool value)
{
    // Options are not remembered: without a transport the call has no effect, so set them after
    // Connect. The same holds for the three overloads below.
    if (m_NetBase)
    {
        m_NetBase->SetSocketOption(socketID, level, name, value);
    }
}

void ClientNetManager::SetSocketOption(std::int64_t socketID, SocketOptionLevel level, SocketOptionName name,
                                       std::span<const std::uint8_t> value)
{
    if (m_NetBase)
    {
        m_NetBase->SetSocketOption(socketID, level, name, value);
    }
}

void ClientNetManager::SetSocketOption(std::int64_t socketID, SocketOptionLevel level, SocketOptionName name,
                                       std::int32_t value)
{
    if (m_NetBase)
    {
        m_NetBase->SetSocketOption(socketID, level, name, value);
    }
}

void ClientNetManager::SetSocketOption(std::int64_t socketID, SocketOptionLevel level, SocketOptionName name,
                                       const SocketOptionValue& value)
{
    if (m_NetBase)
    {
        m_NetBase->SetSocketOption(socketID, level, name, value);
    }
}

SocketOptionValue ClientNetManager::GetSocketOption(std::int64_t socketID, SocketOptionLevel level,
                                                    SocketOptionName name)
{
    // Without a transport the result is a default value, which a caller cannot tell apart from a
    // real answer by this call alone.
    return m_NetBase ? m_NetBase->GetSocketOption(socketID, level, name) : SocketOptionValue{};
}

void ClientNetManager::GetSocketOption(std::int64_t socketID, SocketOptionLevel level, SocketOptionName name,
                                       std::span<std::uint8_t> optionValue)
{
    // Without a transport optionValue keeps its previous contents.
    if (m_NetBase)
    {
        m_NetBase->GetSocketOption(socketID, level, name, optionValue);
    }
}

std::vector<std::uint8_t> ClientNetManager::GetSocketOption(std::int64_t socketID, SocketOptionLevel level,
                                                            SocketOptionName name, std::int32_t optionLength)
{
    // An empty vector means there is no transport, whatever length was asked for.
    return m_NetBase ? m_NetBase->GetSocketOption(socketID, level, name, optionLength)
                     : std::vector<std::uint8_t>{};
}

std::int32_t ClientNetManager::GetSocketProcessorSendCacheCount() const
{
    // Counts for the current connection only, and 0 without a transport.
    return m_NetBase ? m_NetBase->GetSocketProcessorSendCacheCount(CurrentSocketID()) : 0;
}

std::int32_t ClientNetManager::GetSocketProcessorReceiveCacheCount() const
{
    return m_NetBase ? m_NetBase->GetSocketProcessorReceiveCacheCount(CurrentSocketID()) : 0;
}

std::int32_t ClientNetManager::GetMessageCacheCount() const
{
    // The lock is held for the whole call, so the queue cannot be replaced between the test and
    // its use.
    std::lock_guard lock(m_QueueLock);
    return m_MessageQueue ? m_MessageQueue->GetMessageCacheCount() : 0;
}

std::int32_t ClientNetManager::PendingMessageCount() const
{
    std::lock_guard lock(m_QueueLock);
    // Reports 0 both for an empty queue and for none at all.
    return m_MessageQueue ? m_MessageQueue->PendingCount() : 0;
}

} // namespace Keldra::Net
