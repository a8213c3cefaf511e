/*
 * Moves bytes between a processor chain and a WebSocket client. Outgoing data is cut up by Send,
 * passes through the chain in ProcessorSend, lands in m_SendBufferList and leaves as binary
 * messages from HandleSend. Incoming payloads are cut up in HandleReceive and handled when
 * ProcessorReceive runs the chain. Used chunks go back to two recycling lists. Init has to run
 * first, since both directions dereference the container.
 */
#include "keldra/net/transports/WebSocketSocket.h"

#include "keldra/core/Logger.h"
#include "keldra/net/NetBuffer.h"
#include "keldra/net/NetProtocal.h"
#include "keldra/net/transports/SendChunks.h"
#include "keldra/net/transports/WebSocketClient.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

namespace Keldra::Net
{

using Core::AOT::Logger;

namespace
{
// Cap on idle chunks per recycling list; at 2048 bytes each, 64 receive chunks hold 128 KiB.
constexpr std::size_t k_CacheCapacity = 64;
}

WSSocket::WSSocket() = default;
WSSocket::~WSSocket() = default;

void WSSocket::Init(std::shared_ptr<IWebSocketClient> socket, std::int64_t id)
{
    m_Socket = std::move(socket);
    m_SocketID = id;
    SetEncryptionCompleted(true);
    m_IsCloseing.store(false);
    // The container is dereferenced on the next line, so the chain has to be built first.
    BuildProcessorChain();
    NetProcessorContainer& c = *m_ProcessorContainer;
    // The callbacks capture this, so the container must not run them after the socket is gone.
    c.ProcessorSendEndCallBack = [this](const ProcessorBufferPtr& chunk)
    {
        s_TotalSendBytes.fetch_add(chunk->Length, std::memory_order_relaxed);
        m_SendBufferList.Push(chunk);
    };
    c.ProcessorReceiveEndCallBack = [this](const ProcessorBufferPtr& chunk)
    {
        s_TotalReceiveBytes.fetch_add(chunk->Length, std::memory_order_relaxed);
        // Feeds the list HandleReceive takes its chunks from; once it is full, the chunk is simply
        // not kept.
        if (m_ReceiveBufferCacheList.Count() < k_CacheCapacity)
        {
            m_ReceiveBufferCacheList.Push(chunk);
        }
    };
    c.OneMessageParseCompletedCallBack =
        [this](std::int64_t socketID, std::int32_t protocolID, std::unique_ptr<NetBuffer> buffer)
    { DeliverMessage(socketID, protocolID, std::move(buffer)); };
}

bool WSSocket::IsConnected() const
{
    return m_Socket && m_Socket->IsOpen();
}

bool WSSocket::Send(const std::uint8_t* bytes, std::int32_t length)
{
    if (!IsConnected())
    {
        Logger::LogError("[WSSocket](Send) Socket is null");
        return false;
    }
    if (IsClosing())
    {
        return false;
    }
    Detail::SendInChunks(bytes, length, k_SendChunkSize, m_SendBufferCacheList, *m_ProcessorContainer);
    AnnounceWork();
    return true;
}

void WSSocket::ProcessorSend()
{
    m_ProcessorContainer->ProcessorSend();
    if (!m_IsSending.load() && m_SendBufferList.Count() > 0)
    {
        HandleSend();
    }
}

// Drains m_SendBufferList until it is empty or the connection drops. Every exit clears
// m_IsSending, because ProcessorSend does not call in again while it is set.
void WSSocket::HandleSend()
{
    try
    {
        ProcessorBufferPtr chunk;
        for (;;)
        {
            if (!IsConnected())
            {
                m_IsSending.store(false);
                return;
            }
            if (!m_SendBufferList.TryPop(chunk))
            {
                m_IsSending.store(false);
                return;
            }
            m_IsSending.store(true);
            const auto view = chunk->View();
            if (!view.empty())
            {
                // The chunk is recycled right after this call, so the view must not be used once
                // SendBinary returns.
                m_Socket->SendBinary(view);
            }
            if (m_SendBufferCacheList.Count() < k_CacheCapacity)
            {
                m_SendBufferCacheList.Push(std::move(chunk));
            }
            // Releases the chunk when the cache was full, before the next pop.
            chunk.reset();
        }
    }
    catch (const std::exception& e)
    {
        m_IsSending.store(false);
        Logger::LogError(std::string("[WSSocket](HandleSend) Error:") + e.what());
    }
}

void WSSocket::HandleReceive(std::span<const std::uint8_t> bytes)
{
    if (!m_Socket || IsClosing())
    {
        return;
    }
    try
    {
        std::lock_guard lock(m_CloseLock);
        // Checked again under the lock, as the state may have changed while waiting for it. Bytes
        // arriving after an end was noted are dropped.
        if (IsClosing() || m_PendingEnd.load() != k_NoEnd)
        {
            return;
        }
        // A 5000-byte payload gives chunks of 2048, 2048 and 904 bytes; an empty one gives none.
        for (std::size_t offset = 0; offset < bytes.size(); offset += k_ReceiveChunkSize)
        {
            const std::size_t count = std::min<std::size_t>(k_ReceiveChunkSize, bytes.size() - offset);
            ProcessorBufferPtr chunk = Detail::TakeChunk(m_ReceiveBufferCacheList, k_ReceiveChunkSize);
            std::memcpy(chunk->Data.data(), bytes.data() + offset, count);
            chunk->Length = static_cast<std::int32_t>(count);
            m_ProcessorContainer->Receive(std::move(chunk));
        }
    }
    catch (const std::exception& e)
    {
        Logger::LogError(std::string("[WSSocket](HandleReceive) Error:") + e.what());
    }
    AnnounceWork();
}

void WSSocket::OnDisconnected(std::int32_t closeCode)
{
    {
        // Waits for a HandleReceive in progress, so its chunks are queued before the end becomes
        // visible.
        std::lock_guard lock(m_CloseLock);
        if (!IsClosing())
        {
            std::int32_t expected = k_NoEnd;
            // Succeeds only while no end is noted, so the first close code wins.
            m_PendingEnd.compare_exchange_strong(expected, closeCode);
        }
    }
    AnnounceWork();
}

void WSSocket::ProcessorReceive()
{
    // Read before the pass: every chunk queued before the end was noted is in this pass.
    const std::int32_t end = m_PendingEnd.load();
    m_ProcessorContainer->ProcessorReceive();
    if (end != k_NoEnd)
    {
        Close(end);
        // The callback is cleared only after Close, and under the lock the io thread paths also
        // take.
        std::lock_guard lock(m_CloseLock);
        OnAddMessageCallBack = nullptr;
    }
}

void WSSocket::CloseSocketAsync()
{
    if (m_Socket && m_Socket->IsOpen())
    {
        m_Socket->CloseAsync();
    }
}

// Counts idle chunks ready for reuse, not those waiting to be sent.
std::int32_t WSSocket::GetProcessorSendCacheCount() const
{
    return static_cast<std::int32_t>(m_SendBufferCacheList.Count());
}

std::int32_t WSSocket::GetProcessorReceiveCacheCount() const
{
    return static_cast<std::int32_t>(m_ReceiveBufferCacheList.Count());
}

} // namespace Keldra::Net
