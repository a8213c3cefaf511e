#pragma once
/// @file WebSocketSocket.h
/// @brief One open WebSocket connection of `WSNet`: the processor chain over binary messages.
///
/// Out: every chunk leaving the send chain is one binary message of at most 1024 bytes. In: the
/// payload of each message is cut into chunks of at most 2048 bytes and fed to the chain as one
/// byte stream (message boundaries mean nothing; the frame header delimits messages).
///
/// End: the client's close event only notes the code; the network thread delivers the messages
/// the last bytes complete, then the disconnect notice with that code. No message after it.
///
/// Threads: `Send`, `Close` from the caller; `HandleReceive`, `OnDisconnected` on the io thread;
/// `ProcessorSend`, `ProcessorReceive`, `Tick` on the network thread.

#include "keldra/net/detail/RingQueue.h"
#include "keldra/net/transports/StreamNoticeSocket.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <span>

namespace Keldra::Net
{

class IWebSocketClient;

class WSSocket : public StreamNoticeSocket
{
public:
    static constexpr std::int32_t k_SendChunkSize = 1024;
    static constexpr std::int32_t k_ReceiveChunkSize = 2048;

    WSSocket();
    ~WSSocket() override;

    /// Stores both, builds the chain (errors of a processor propagate) and subscribes to the
    /// client's close and message events.
    void Init(std::shared_ptr<IWebSocketClient> socket, std::int64_t id);
    /// Cuts the bytes into 1024-byte chunks for the chain. False when not open or closing.
    bool Send(const std::uint8_t* bytes, std::int32_t length);
    void ProcessorSend() override;
    void ProcessorReceive() override;
    /// Io thread: one received message.
    void HandleReceive(std::span<const std::uint8_t> bytes);
    /// Io thread: the client closed with `closeCode`.
    void OnDisconnected(std::int32_t closeCode);
    bool IsSending() const noexcept { return m_IsSending.load(); }
    bool IsConnected() const;
    /// Starts closing the client when it is open.
    void CloseSocketAsync();

    std::int32_t GetProcessorSendCacheCount() const override;
    std::int32_t GetProcessorReceiveCacheCount() const override;

private:
    static constexpr std::int32_t k_NoEnd = std::numeric_limits<std::int32_t>::min();

    void HandleSend();

    std::shared_ptr<IWebSocketClient> m_Socket;
    Detail::LockedQueue<ProcessorBufferPtr> m_SendBufferCacheList;
    Detail::LockedQueue<ProcessorBufferPtr> m_SendBufferList;
    Detail::LockedQueue<ProcessorBufferPtr> m_ReceiveBufferCacheList;
    std::atomic<bool> m_IsSending{false};
    std::atomic<std::int32_t> m_PendingEnd{k_NoEnd};
};

} // namespace Keldra::Net
