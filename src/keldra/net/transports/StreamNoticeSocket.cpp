/*
 * Serialises connect, message and disconnect callbacks on m_CloseLock. That mutex is not
 * recursive, so a callback must not re-enter these methods on its own thread.
 */
#include "keldra/net/transports/StreamNoticeSocket.h"

#include "keldra/net/NetBuffer.h"
#include "keldra/net/NetProtocal.h"

namespace Keldra::Net
{

void StreamNoticeSocket::OnConnected()
{
    std::lock_guard lock(m_CloseLock);
    if (!IsClosing() && OnAddMessageCallBack)
    {
        OnAddMessageCallBack(m_SocketID, NetProtocal::k_PT_CONNECT, nullptr);
    }
}

void StreamNoticeSocket::Close(std::int32_t errorCode)
{
    std::lock_guard lock(m_CloseLock);
    // The exchange returns the old value, so of two racing callers only the first sees false and
    // sends the notice.
    if (m_IsCloseing.exchange(true, std::memory_order_acq_rel))
    {
        return;
    }
    if (OnAddMessageCallBack)
    {
        std::unique_ptr<NetBuffer> buffer = NetBuffer::Pop();
        buffer->WriteInt(errorCode);
        OnAddMessageCallBack(m_SocketID, NetProtocal::k_PT_DISCONNECT, std::move(buffer));
    }
}

void StreamNoticeSocket::DeliverMessage(std::int64_t socketID, std::int32_t protocolID,
                                        std::unique_ptr<NetBuffer> buffer)
{
    std::unique_lock lock(m_CloseLock);
    if (IsClosing() || !OnAddMessageCallBack)
    {
        // Unlocked first, so returning the buffer does not lengthen the hold on m_CloseLock.
        lock.unlock();
        NetBuffer::Push(std::move(buffer));
        return;
    }
    OnAddMessageCallBack(socketID, protocolID, std::move(buffer));
}

} // namespace Keldra::Net
