#pragma once
/// @file ClientNetManager.h
/// @brief The one object through which game code uses the network.
///
/// Game code fills `NetSetting`, calls `Init`, registers its callbacks, `Connect`s and calls
/// `Tick` once per frame. Messages and connect/disconnect notices arrive from the transport's
/// threads through `NetMessageQueue` and are dispatched to the callbacks during `Tick`, within
/// `NetSetting::s_MsgProcessTimeSlice` seconds per frame.
///
/// Threads: every public operation on the main thread, except that `Send` may also be called
/// from the ping-buffer functions' thread. Callbacks run on the main thread, except the
/// ping-buffer functions, which run on the transport's network thread. Callbacks may register and
/// unregister callbacks (themselves included) while they run.
///
/// Time: ping steps, round-trip times and dispatch costs use the host's steady clock.

#include "keldra/net/NetCallbackList.h"
#include "keldra/net/NetSocket.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace Keldra::Net
{

class IIcmpPinger;
class NetBase;
class NetBuffer;
class NetMessageQueue;

class ClientNetManager
{
public:
    using ProtocolHandler = std::function<void(NetBuffer& buffer)>;
    using ConnectAction = std::function<void(std::int64_t socketID)>;
    using DisconnectAction = std::function<void(std::int64_t socketID, std::int32_t errorCode)>;
    using DispatchAction = std::function<void(std::int32_t protocolID, NetBuffer& buffer)>;
    /// The body bytes are valid only during the call.
    using UnsafeDispatchAction =
        std::function<void(std::int32_t protocolID, const std::uint8_t* body, std::int32_t length)>;
    using PingIcmpAction = std::function<void(std::int32_t milliseconds)>;
    /// Returns a finished frame (`PackMessage` done) owned by the caller, or null for none.
    using PingBufferFunction = std::function<NetBuffer*()>;
    using PingerFactory = std::function<std::unique_ptr<IIcmpPinger>()>;

    static ClientNetManager& Instance();

    ClientNetManager();
    ~ClientNetManager();
    ClientNetManager(const ClientNetManager&) = delete;
    ClientNetManager& operator=(const ClientNetManager&) = delete;

    /// New handler maps (earlier per-protocol handlers dropped, callback lists kept), a new send
    /// buffer, a new message queue, the built-in handlers for ids 1 and 2.
    void Init();
    bool IsInit() const noexcept { return m_IsInit; }

    /// Creates the transport on first use and connects. −1 before `Init`, for an unknown transport
    /// type, or when the network is not reachable (a disconnect notice with socket −1 and 201
    /// follows). An address that is neither a name nor a valid address raises `NetError`.
    std::int64_t Connect(const std::string& ip, std::int32_t port);
    /// Same with a URL (WebSocket only; other transports raise `NetError`).
    std::int64_t Connect(const std::string& url);

    /// Once per frame: dispatch, then the main-thread callback queue, then the ICMP step. Nothing
    /// before `Init`, after `Destroy`, or when called from inside a callback of `Tick`.
    void Tick();

    /// Packs the buffer and sends it; −1 means the current socket. Nothing without a transport.
    void Send(NetBuffer& buffer, std::int64_t socketID = -1);
    /// The shared send buffer, reset, with the protocol id set. Null before `Init`.
    NetBuffer* GetSendBuffer(std::int32_t protocolID);
    void Close(std::int64_t socketID);
    void CloseAll();
    bool IsConnected(std::int64_t socketID) const;

    /// Routes a message as the dispatch does (built-in handlers, then the protocol's handler, else
    /// the unsafe-dispatch and dispatch actions). Main thread.
    void InvokeRegisterCallBack(std::int64_t socketID, std::int32_t protocolID, NetBuffer* buffer);
    /// Same for the current socket.
    void InvokeRegisterCallBack(std::int32_t protocolID, NetBuffer* buffer)
    {
        InvokeRegisterCallBack(CurrentSocketID(), protocolID, buffer);
    }

    /// Adds the protocol's handler; false (the existing one kept) when it has one.
    bool Register(std::int32_t protocolID, ProtocolHandler callBack);
    void UnRegister(std::int32_t protocolID);
    CallbackHandle RegisterConnect(ConnectAction action)
    {
        return m_OnConnectedCallback.Add(std::move(action));
    }
    bool UnRegisterConnect(CallbackHandle handle) { return m_OnConnectedCallback.Remove(handle); }
    CallbackHandle RegisterDisconnect(DisconnectAction action)
    {
        return m_OnDisconnectCallback.Add(std::move(action));
    }
    bool UnRegisterDisconnect(CallbackHandle handle) { return m_OnDisconnectCallback.Remove(handle); }
    CallbackHandle RegisterDispatch(DispatchAction action)
    {
        return m_OnDispatchCallback.Add(std::move(action));
    }
    bool UnRegisterDispatch(CallbackHandle handle) { return m_OnDispatchCallback.Remove(handle); }
    CallbackHandle RegisterUnsafeDispatch(UnsafeDispatchAction action)
    {
        return m_OnUnsafeDispatchCallback.Add(std::move(action));
    }
    bool UnRegisterUnsafeDispatch(CallbackHandle handle) { return m_OnUnsafeDispatchCallback.Remove(handle); }
    CallbackHandle RegisterPingIcmp(PingIcmpAction action)
    {
        return m_OnPingIcmpCallback.Add(std::move(action));
    }
    bool UnRegisterPingIcmp(CallbackHandle handle) { return m_OnPingIcmpCallback.Remove(handle); }
    CallbackHandle RegisterPingBuffer(PingBufferFunction function)
    {
        return m_PingBufferCallback.Add(std::move(function));
    }
    bool UnRegisterPingBuffer(CallbackHandle handle) { return m_PingBufferCallback.Remove(handle); }

    /// Sets the ICMP target (address or name), drops a ping in flight, switches pinging on.
    void StartPingIcmp(const std::string& ip);
    void StopPingIcmp();
    /// Milliseconds since the last application ping left.
    double GetRTT() const;

    /// Destroys the transport (closing every connection, stopping its threads), dispatches once,
    /// drops the queue and the built-in handlers. Handlers and lists stay registered.
    void Destroy();

    void SetSocketOption(std::int64_t socketID, SocketOptionLevel level, SocketOptionName name, bool value);
    void SetSocketOption(std::int64_t socketID, SocketOptionLevel level, SocketOptionName name,
                         std::span<const std::uint8_t> value);
    void SetSocketOption(std::int64_t socketID, SocketOptionLevel level, SocketOptionName name,
                         std::int32_t value);
    void SetSocketOption(std::int64_t socketID, SocketOptionLevel level, SocketOptionName name,
                         const SocketOptionValue& value);
    SocketOptionValue GetSocketOption(std::int64_t socketID, SocketOptionLevel level, SocketOptionName name);
    void GetSocketOption(std::int64_t socketID, SocketOptionLevel level, SocketOptionName name,
                         std::span<std::uint8_t> optionValue);
    std::vector<std::uint8_t> GetSocketOption(std::int64_t socketID, SocketOptionLevel level,
                                              SocketOptionName name, std::int32_t optionLength);
    std::int32_t GetSocketProcessorSendCacheCount() const;
    std::int32_t GetSocketProcessorReceiveCacheCount() const;
    std::int32_t GetMessageCacheCount() const;

    /// The transport, or null.
    NetBase* Net() const noexcept { return m_NetBase.get(); }
    std::int64_t CurrentSocketID() const noexcept
    {
        return m_CurrentSocketID.load(std::memory_order_acquire);
    }
    /// Messages waiting for dispatch.
    std::int32_t PendingMessageCount() const;
    /// Replaces how ICMP pings are made (tests). Null restores the system pinger.
    void SetPingerFactory(PingerFactory factory);

private:
    bool CreateNet();
    void AddMessage(std::int64_t socketID, std::int32_t protocolID, std::unique_ptr<NetBuffer> buffer);
    void AddMessages(std::span<NetMessageEntry> messages);
    void OnDispatch(std::int64_t socketID, std::int32_t protocolID, std::unique_ptr<NetBuffer> buffer);
    void OnConnect(std::int64_t socketID, NetBuffer* buffer);
    void OnDisconnect(std::int64_t socketID, NetBuffer* buffer);
    void SendPing();
    void PingIcmpStep();
    double TimeStampMs() const;
    void MirrorPingSettings() noexcept;

    std::unique_ptr<NetBase> m_NetBase;
    mutable std::mutex m_QueueLock; // guards the pointer only
    std::shared_ptr<NetMessageQueue> m_MessageQueue;

    std::map<std::int32_t, std::function<void(std::int64_t, NetBuffer*)>> m_BuiltInCallbackMap;
    std::map<std::int32_t, std::shared_ptr<const ProtocolHandler>> m_CallbackMap;
    NetCallbackList<void(std::int64_t)> m_OnConnectedCallback;
    NetCallbackList<void(std::int64_t, std::int32_t)> m_OnDisconnectCallback;
    NetCallbackList<void(std::int32_t, NetBuffer&)> m_OnDispatchCallback;
    NetCallbackList<void(std::int32_t, const std::uint8_t*, std::int32_t)> m_OnUnsafeDispatchCallback;
    NetCallbackList<void(std::int32_t)> m_OnPingIcmpCallback;
    NetCallbackList<NetBuffer*()> m_PingBufferCallback;

    std::unique_ptr<NetBuffer> m_SendMessageBuffer;
    std::atomic<std::int64_t> m_CurrentSocketID{-1};
    std::atomic<double> m_LastSendPingTime{0};
    std::atomic<bool> m_PingSend{false};
    std::atomic<bool> m_HasPinged{false};
    // NetSetting's ping fields as the network thread reads them; copied on the main thread by
    // CreateNet and every Tick, so game code may change the settings at any time.
    std::atomic<bool> m_IsSendPing{false};
    std::atomic<float> m_PingStep{0};
    bool m_Pinging = false;
    std::string m_PingIp;
    std::unique_ptr<IIcmpPinger> m_Ping;
    PingerFactory m_PingerFactory;
    bool m_IsInit = false;
    bool m_InTick = false;
    /// Ids whose current connection has been announced, from its connect notice to its
    /// disconnect notice: connect actions run once per connection. Transports deliver a
    /// connection's notices in order and none after its disconnect notice, so a connect notice
    /// for an id not in the set belongs to a connection not yet announced.
    std::set<std::int64_t> m_AnnouncedConnections;
};

} // namespace Keldra::Net
