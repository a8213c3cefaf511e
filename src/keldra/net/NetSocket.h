#pragma once
/// @file NetSocket.h
/// @brief Base of every connection object: its processor chain, the hand-over callback and the
/// socket-option surface.
///
/// Sockets are owned by `std::shared_ptr` (actions posted for later, such as the encryption
/// processor's connect notice, hold a `weak_ptr`).

#include "keldra/net/NetProcessor.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <variant>
#include <vector>

namespace Keldra::Net
{

class NetBuffer;

/// Hand-over of messages and connect/disconnect notices: (socket id, protocol id, buffer). The
/// callee owns the buffer; the connect notice of TCP/WebSocket carries none.
using NetMessageCallback =
    std::function<void(std::int64_t socketID, std::int32_t protocolID, std::unique_ptr<NetBuffer> buffer)>;

/// One message of a batch handed over at once.
struct NetMessageEntry
{
    std::int64_t socketID = 0;
    std::int32_t protocolID = 0;
    std::unique_ptr<NetBuffer> buffer;
};

/// Hand-over of several messages in arrival order; the callee takes the buffers out of the
/// entries (entries left with a buffer are the caller's to return to the pool).
using NetMessageBatchCallback = std::function<void(std::span<NetMessageEntry> messages)>;

/// OS option level and name values (SOL_SOCKET, SO_KEEPALIVE, ...).
using SocketOptionLevel = std::int32_t;
using SocketOptionName = std::int32_t;

struct LingerOption
{
    bool enabled = false;
    std::int32_t seconds = 0;
};

/// An option value of any supported kind; `std::monostate` when there is none.
using SocketOptionValue = std::variant<std::monostate, bool, std::int32_t, std::vector<std::uint8_t>, LingerOption>;

class NetSocket : public std::enable_shared_from_this<NetSocket>
{
public:
    /// An empty container; the concrete socket builds the real chain (`BuildProcessorChain`).
    NetSocket();
    virtual ~NetSocket();
    NetSocket(const NetSocket&) = delete;
    NetSocket& operator=(const NetSocket&) = delete;

    std::int64_t SocketID() const noexcept { return m_SocketID; }
    NetProcessorContainer& ProcessorContainer() noexcept { return *m_ProcessorContainer; }

    /// False while a key exchange is pending. Any thread.
    bool IsEncryptionCompleted() const noexcept { return m_IsEncryptionCompleted.load(std::memory_order_acquire); }
    void SetEncryptionCompleted(bool value) noexcept { m_IsEncryptionCompleted.store(value, std::memory_order_release); }

    /// Set by the transport; used on the thread that delivers.
    NetMessageCallback OnAddMessageCallBack;
    /// Optional, set by the transport: the messages of one receive pass at once. Unset, each
    /// goes through `OnAddMessageCallBack`.
    NetMessageBatchCallback OnAddMessagesCallBack;
    /// Optional, set by the transport before the socket is shared: asks the network thread for
    /// a send/receive pass before its next tick (work is waiting). Any thread.
    std::function<void()> OnWorkPending;
    /// Calls `OnWorkPending` when set.
    void AnnounceWork() const
    {
        if (OnWorkPending)
        {
            OnWorkPending();
        }
    }

    /// Chunk bytes sent and received by all sockets (statistics).
    static std::atomic<std::int32_t> s_TotalSendBytes;
    static std::atomic<std::int32_t> s_TotalReceiveBytes;

    // Network thread: base behaviour runs the container.
    virtual void ProcessorSend();
    virtual void ProcessorReceive();
    virtual void Tick();
    /// Delivers the connect notice. Base: nothing.
    virtual void OnConnected();
    /// Ends the connection with `errorCode` through the transport's close path. May be called on
    /// the network thread from inside a processor step. Base: nothing.
    virtual void Close(std::int32_t errorCode);
    /// True once the connection has started closing. Base: false.
    virtual bool IsClosing() const;

    // Socket options. Base: nothing.
    virtual void SetSocketOption(SocketOptionLevel level, SocketOptionName name, bool value);
    virtual void SetSocketOption(SocketOptionLevel level, SocketOptionName name, std::span<const std::uint8_t> value);
    virtual void SetSocketOption(SocketOptionLevel level, SocketOptionName name, std::int32_t value);
    virtual void SetSocketOption(SocketOptionLevel level, SocketOptionName name, const SocketOptionValue& value);
    virtual SocketOptionValue GetSocketOption(SocketOptionLevel level, SocketOptionName name);
    virtual void GetSocketOption(SocketOptionLevel level, SocketOptionName name, std::span<std::uint8_t> optionValue);
    virtual std::vector<std::uint8_t> GetSocketOption(SocketOptionLevel level, SocketOptionName name,
                                                      std::int32_t optionLength);

    /// Idle send / receive chunks. Base: 0.
    virtual std::int32_t GetProcessorSendCacheCount() const;
    virtual std::int32_t GetProcessorReceiveCacheCount() const;

protected:
    /// Replaces the container with one built from `NetSetting::s_ProcessorTypelist`. Errors of a
    /// processor propagate to the caller.
    void BuildProcessorChain();

    std::int64_t m_SocketID = 0;
    std::unique_ptr<NetProcessorContainer> m_ProcessorContainer;

private:
    std::atomic<bool> m_IsEncryptionCompleted{false};
};

} // namespace Keldra::Net
