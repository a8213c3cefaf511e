/*
 * Links one remote end point to the shared datagram socket through a processor chain. Send and
 * Receive copy bytes into pooled chunks and queue them on the chain; the callbacks set by Init
 * write finished chunks as datagrams and pass on parsed messages. Chunks return to the pool at the
 * end of either direction. Init must come first, as it sets the socket and builds the chain.
 */
#include "keldra/net/transports/UdpSocket.h"

#include "keldra/core/Logger.h"
#include "keldra/net/NetBuffer.h"

#include <string>

namespace Keldra::Net
{

using Core::AOT::Logger;

UDPSocket::UDPSocket() = default;
UDPSocket::~UDPSocket() = default;

void UDPSocket::Init(std::shared_ptr<Detail::UdpDatagramSocket> socket, std::int64_t id,
                     std::function<void()> closeCallBack, const Detail::udp::endpoint& remotePoint)
{
    m_Socket = std::move(socket);
    m_SocketID = id;
    m_CloseCallBack = std::move(closeCallBack);
    m_RemotePoint = remotePoint;
    SetEncryptionCompleted(true);
    BuildProcessorChain();
    NetProcessorContainer& c = *m_ProcessorContainer;
    c.ProcessorSendEndCallBack = [this](const ProcessorBufferPtr& chunk)
    {
        s_TotalSendBytes.fetch_add(chunk->Length, std::memory_order_relaxed);
        // Without a socket the chunk counts as a failed send, just like an error from sendmsg. The
        // chunk is recycled either way and not retried here.
        const int error = m_Socket ? m_Socket->SendTo(m_RemotePoint, chunk->View()) : EBADF;
        if (error != 0)
        {
            // fetch_add returns the previous value, so only the first failure is logged; later
            // ones just raise the counter.
            if (m_FailedSends.fetch_add(1) == 0)
            {
                Logger::LogError("[UDPNetManager](Send)SndMessage Error:" + std::to_string(error));
            }
        }
        ReturnProcessorChunk(chunk);
    };
    c.ProcessorReceiveEndCallBack = [this](const ProcessorBufferPtr& chunk)
    {
        s_TotalReceiveBytes.fetch_add(chunk->Length, std::memory_order_relaxed);
        ReturnProcessorChunk(chunk);
    };
    c.OneMessageParseCompletedCallBack =
        [this](std::int64_t socketID, std::int32_t protocolID, std::unique_ptr<NetBuffer> buffer)
    {
        if (OnAddMessageCallBack)
        {
            OnAddMessageCallBack(socketID, protocolID, std::move(buffer));
        }
        else
        {
            // With no listener the message still goes back through NetBuffer::Push.
            NetBuffer::Push(std::move(buffer));
        }
    };
}

bool UDPSocket::Send(const std::uint8_t* data, std::int32_t offset, std::int32_t length)
{
    // A length of 0 is accepted; offset and length must stay within the caller's data.
    if (data == nullptr || !m_Socket || length < 0)
    {
        return false;
    }
    ProcessorBufferPtr chunk = TakeProcessorChunk();
    chunk->Data.assign(data + offset, data + offset + length);
    chunk->Length = length;
    m_ProcessorContainer->Send(std::move(chunk));
    return true;
}

bool UDPSocket::Receive(const std::uint8_t* data, std::int32_t offset, std::int32_t length)
{
    // Tested before the copy, so a slow network thread cannot make the queue grow without bound:
    // with 1024 datagrams waiting, the next is counted and dropped.
    if (m_ProcessorContainer->ReceiveQueueCount() >= k_MaxQueuedDatagrams)
    {
        m_Dropped.fetch_add(1);
        return false;
    }
    ProcessorBufferPtr chunk = TakeProcessorChunk();
    chunk->Data.assign(data + offset, data + offset + length);
    chunk->Length = length;
    m_ProcessorContainer->Receive(std::move(chunk));
    return true;
}

ProcessorBufferPtr UDPSocket::TakeProcessorChunk()
{
    ProcessorBufferPtr chunk;
    if (!m_ProcessorBufferCacheList.TryPop(chunk) || !chunk)
    {
        chunk = std::make_shared<ProcessorBuffer>();
    }
    // Data keeps its old bytes and capacity. Send and Receive overwrite it with assign, which can
    // reuse that memory.
    chunk->Offset = 0;
    chunk->Length = 0;
    return chunk;
}

void UDPSocket::ReturnProcessorChunk(ProcessorBufferPtr chunk)
{
    // With 256 chunks cached, a further one is not kept and is freed with its last reference.
    if (chunk && m_ProcessorBufferCacheList.Count() < k_ChunkCacheCapacity)
    {
        m_ProcessorBufferCacheList.Push(std::move(chunk));
    }
}

std::int32_t UDPSocket::GetProcessorSendCacheCount() const
{
    return static_cast<std::int32_t>(m_ProcessorBufferCacheList.Count());
}

std::int32_t UDPSocket::GetProcessorReceiveCacheCount() const
{
    return static_cast<std::int32_t>(m_ProcessorBufferCacheList.Count());
}

} // namespace Keldra::Net
