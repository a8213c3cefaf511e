#pragma once
/// @file StreamNoticeSocket.h
/// @brief The notice rules stream connections (TCP, WebSocket) share.
///
/// Connect notices, messages and the one disconnect notice reach `OnAddMessageCallBack` under
/// the close lock, so nothing follows the disconnect notice and a connect notice never comes
/// after it. Any thread.

#include "keldra/net/NetSocket.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace Keldra::Net
{

class StreamNoticeSocket : public NetSocket
{
public:
    /// The connect notice (protocol id 1, no buffer), unless the socket is closing.
    void OnConnected() override;
    /// Starts closing once: delivers one disconnect notice carrying `errorCode`.
    void Close(std::int32_t errorCode) override;
    bool IsClosing() const override { return m_IsCloseing.load(std::memory_order_acquire); }

protected:
    /// Hands a message to the game unless the socket is closing (the buffer then goes back to
    /// the pool).
    void DeliverMessage(std::int64_t socketID, std::int32_t protocolID, std::unique_ptr<NetBuffer> buffer);

    mutable std::mutex m_CloseLock;
    std::atomic<bool> m_IsCloseing{false};
};

} // namespace Keldra::Net
