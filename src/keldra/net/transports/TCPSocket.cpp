/*
 * Moves bytes between a TCP socket and its processor chain. Outgoing bytes go from Send through
 * the chain into m_SendBufferList, where KickSend starts a BeginSend and HandleSend loop on the io
 * thread that runs until the list is empty. Incoming chunks go from HandleReceive into the chain,
 * and ProcessorReceive parses them and hands the messages over in batches. m_IsSending allows one
 * write loop at a time, and m_PendingEnd holds back the end of the connection until the data
 * received before it has been delivered. Init must come before any of this.
 */
#include "keldra/net/transports/TCPSocket.h"

#include "keldra/core/Logger.h"
#include "keldra/net/NetBuffer.h"
#include "keldra/net/NetProtocal.h"
#include "keldra/net/transports/NetIo.h"
#include "keldra/net/transports/SendChunks.h"
#include "keldra/net/transports/SocketError.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <sys/socket.h>

namespace Keldra::Net
{

using Core::AOT::Logger;

TCPSocket::TCPSocket(Detail::NetIo& io, tcp::socket socket) : m_Io(io), m_Socket(std::move(socket))
{
    // BeginSend gathers at most k_MaxGather chunks and clear keeps the capacity, so m_Writing does
    // not reallocate later.
    m_Writing.reserve(k_MaxGather);
    m_KickMemory = std::make_unique<Detail::HandlerMemory>();
}

TCPSocket::~TCPSocket() = default;

// Needs the socket to be owned by a shared_ptr already, as OnConnectCompleted arranges with
// make_shared. Handlers capture the result to keep the socket alive until they have run.
std::shared_ptr<TCPSocket> TCPSocket::Self()
{
    return std::static_pointer_cast<TCPSocket>(shared_from_this());
}

// Builds the chain and connects its ends to the chunk lists and to DeliverMessage. Send and both
// passes use m_ProcessorContainer without a check, so this has to run first.
void TCPSocket::Init(std::int64_t socketID)
{
    m_SocketID = socketID;
    m_IsCloseing.store(false, std::memory_order_release);
    SetEncryptionCompleted(true);
    BuildProcessorChain();
    NetProcessorContainer& container = *m_ProcessorContainer;
    container.ProcessorSendEndCallBack = [this](const ProcessorBufferPtr& chunk)
    {
        s_TotalSendBytes.fetch_add(chunk->Length, std::memory_order_relaxed);
        // The write loop takes chunks from this list on the io thread, and the same lock covers
        // its decision to stop.
        std::lock_guard lock(m_SendBufferListLock);
        m_SendBufferList.Push(chunk);
    };
    container.ProcessorReceiveEndCallBack = [this](const ProcessorBufferPtr& chunk)
    {
        s_TotalReceiveBytes.fetch_add(chunk->Length, std::memory_order_relaxed);
        // A parsed chunk goes back to the cache from which BeginReceive takes its next one.
        m_ReceiveBufferCacheList.Push(chunk);
    };
    container.OneMessageParseCompletedCallBack =
        [this](std::int64_t id, std::int32_t protocolID, std::unique_ptr<NetBuffer> buffer)
    { DeliverMessage(id, protocolID, std::move(buffer)); };
}

// Queues a copy of the bytes and wakes the network thread; nothing is written here. Small sends
// may share a chunk that is still waiting for the chain, and a length of 0 queues one empty chunk.
bool TCPSocket::Send(const std::uint8_t* bytes, std::int32_t length)
{
    if (!IsConnected())
    {
        Logger::LogError("[TCPSocket](Send) Socket is null");
        return false;
    }
    if (IsClosing())
    {
        return false;
    }
    Detail::SendInChunks(bytes, length, k_SendChunkSize, m_SendBufferCacheList, *m_ProcessorContainer, true);
    AnnounceWork();
    return true;
}

void TCPSocket::ProcessorSend()
{
    m_ProcessorContainer->ProcessorSend();
    KickSend();
}

// One receive pass: parse, hand the messages over, then deliver a noted end of connection. The
// order matters, because once Close has run FlushMessages drops whatever is left.
void TCPSocket::ProcessorReceive()
{
    // Read before the pass: every chunk queued before the end was noted is then in this pass.
    const std::int32_t end = m_PendingEnd.load(std::memory_order_acquire);
    // The pass's messages are collected and handed over together, before any notice.
    m_CollectMessages = true;
    try
    {
        m_ProcessorContainer->ProcessorReceive();
    }
    catch (...)
    {
        // Messages parsed before the exception are still handed over. m_PendingEnd stays set, so a
        // later pass can still close the socket.
        m_CollectMessages = false;
        FlushMessages();
        throw;
    }
    m_CollectMessages = false;
    FlushMessages();
    if (end != k_NoEnd)
    {
        // m_PendingEnd is not reset, so later passes call this again; Close ignores the repeats.
        Close(end);
    }
    // Chunks the receive pass released (held sends after the seed) leave without waiting for
    // the next send pass.
    KickSend();
}

// Starts the write loop if chunks are waiting and none is running.
void TCPSocket::KickSend()
{
    if (!IsConnected())
    {
        return;
    }
    {
        // Test and set share the lock under which BeginSend clears the flag on an empty list. A
        // chunk pushed around that moment is therefore either picked up by the running loop or
        // gets a new kick.
        std::lock_guard lock(m_SendBufferListLock);
        if (m_IsSending.load(std::memory_order_relaxed) || m_SendBufferList.Empty())
        {
            return;
        }
        m_IsSending.store(true, std::memory_order_release);
    }
    std::shared_ptr<TCPSocket> self = Self();
    if (!m_Io.Post(*m_KickMemory, [self] { self->BeginSend(); }))
    {
        std::lock_guard lock(m_SendBufferListLock);
        // No loop was started. A flag left set would block later kicks and keep Tick from removing
        // the socket.
        m_IsSending.store(false, std::memory_order_release);
    }
}

namespace
{

/// A view of the gathered buffers that Asio copies cheaply.
struct GatherView
{
    const asio::const_buffer* first;
    const asio::const_buffer* last;
    const asio::const_buffer* begin() const noexcept { return first; }
    const asio::const_buffer* end() const noexcept { return last; }
};

} // namespace

// One step of the write loop, on the io thread: refill m_Writing if it is used up, offer
// everything unwritten in one gathered write, and let HandleSend continue. With nothing left it
// clears m_IsSending and the loop ends.
void TCPSocket::BeginSend()
{
    try
    {
        std::size_t count = 0;
        {
            std::lock_guard lock(m_SendBufferListLock);
            // IsClosing is not tested here, so chunks already past the chain can still be written
            // after Close.
            if (!m_Socket.is_open() || !IsConnected())
            {
                m_IsSending.store(false, std::memory_order_release);
                return;
            }
            // Refilled only when fully written; after a partial write the remaining chunks are
            // offered again before newer ones, which keeps the byte order.
            if (m_WritingPos == m_Writing.size())
            {
                m_Writing.clear();
                m_WritingPos = 0;
                m_HeadWritten = 0;
                ProcessorBufferPtr chunk;
                while (m_Writing.size() < k_MaxGather && m_SendBufferList.TryPop(chunk))
                {
                    if (chunk->Length > 0)
                    {
                        m_Writing.push_back(std::move(chunk));
                    }
                    else
                    {
                        m_SendBufferCacheList.Push(std::move(chunk)); // nothing to write
                    }
                }
                if (m_Writing.empty())
                {
                    m_IsSending.store(false, std::memory_order_release);
                    return;
                }
            }
            for (std::size_t i = m_WritingPos; i < m_Writing.size(); ++i)
            {
                const ProcessorBuffer& chunk = *m_Writing[i];
                // Only the first chunk can be partly written. With m_HeadWritten 300 and Length
                // 1000, its view starts 300 bytes in and covers 700.
                const std::int32_t skip = i == m_WritingPos ? m_HeadWritten : 0;
                m_Gather[count++] = asio::const_buffer(chunk.Data.data() + chunk.Offset + skip,
                                                       static_cast<std::size_t>(chunk.Length - skip));
            }
            // Remembered so that HandleSend can tell a partial write from a complete one.
            m_Offered = asio::buffer_size(GatherView{m_Gather.data(), m_Gather.data() + count});
        }
        std::shared_ptr<TCPSocket> self = Self();
        // Read and write completions share Asio's single per-thread cached block, so each takes
        // its operation memory from the socket instead.
        auto done = [self](const boost::system::error_code& error, std::size_t bytes)
        { self->HandleSend(error, bytes); };
        m_Socket.async_write_some(GatherView{m_Gather.data(), m_Gather.data() + count},
                                  Detail::MemoryBoundHandler<decltype(done)>(*m_KickMemory, std::move(done)));
    }
    catch (const std::exception& e)
    {
        Logger::LogError(std::string("[TCPSocket](BeginSend)BeginSend Error:") + e.what());
        {
            std::lock_guard lock(m_SendBufferListLock);
            // Cleared before Close, because Tick removes a closing socket only when IsSending is
            // false.
            m_IsSending.store(false, std::memory_order_release);
        }
        m_Connected.store(false, std::memory_order_release);
        Close(NetErrorCode::k_TcpDisconnect);
    }
}

// Accounts for the bytes written, recycles finished chunks and starts the next step. On failure it
// ends the loop and marks the socket as disconnected.
void TCPSocket::HandleSend(const boost::system::error_code& error, std::size_t bytes)
{
    bool failed = static_cast<bool>(error);
    if (!failed)
    {
        try
        {
            std::lock_guard lock(m_SendBufferListLock);
            if (bytes < m_Offered)
            {
                m_PartialWrites.fetch_add(1, std::memory_order_relaxed);
            }
            // A partial write resumes inside the chunk where it stopped.
            while (bytes > 0 && m_WritingPos < m_Writing.size())
            {
                ProcessorBufferPtr& chunk = m_Writing[m_WritingPos];
                // With chunks of 1000 and 500 bytes and 1200 written, the first is recycled and
                // the second keeps m_HeadWritten at 200, so the next write offers its last 300
                // bytes.
                const auto rest = static_cast<std::size_t>(chunk->Length - m_HeadWritten);
                if (bytes < rest)
                {
                    m_HeadWritten += static_cast<std::int32_t>(bytes);
                    bytes = 0;
                    break;
                }
                bytes -= rest;
                m_HeadWritten = 0;
                m_SendBufferCacheList.Push(std::move(chunk));
                // The moved-from slot stays in m_Writing until the next refill, but nothing before
                // m_WritingPos is read again.
                ++m_WritingPos;
            }
        }
        catch (const std::exception& e)
        {
            Logger::LogError(std::string("[TCPSocket](HandleSend) HandleSend Error:") + e.what());
            failed = true;
        }
    }
    if (failed)
    {
        {
            std::lock_guard lock(m_SendBufferListLock);
            m_IsSending.store(false, std::memory_order_release);
        }
        m_Connected.store(false, std::memory_order_release);
        // An aborted write means this side closed the socket, so it raises no notice of its own.
        if (error != asio::error::operation_aborted)
        {
            Close(NetErrorCode::k_TcpDisconnect);
        }
        return;
    }
    BeginSend();
}

// Starts one read. Only OnConnectCompleted and HandleReceive call it, the latter after the
// previous read has finished, so at most one read is outstanding.
void TCPSocket::BeginReceive()
{
    try
    {
        if (!m_Socket.is_open() || IsClosing() || m_PendingEnd.load(std::memory_order_acquire) != k_NoEnd)
        {
            return;
        }
        ProcessorBufferPtr chunk = Detail::TakeChunk(m_ReceiveBufferCacheList, k_ReceiveChunkSize);
        std::uint8_t* data = chunk->Data.data();
        // The list owns the chunk during the read, which keeps data valid; HandleReceive pops the
        // same chunk when the read completes.
        m_ReceiveBufferList.Push(std::move(chunk));
        std::shared_ptr<TCPSocket> self = Self();
        auto done = [self](const boost::system::error_code& error, std::size_t bytes)
        { self->HandleReceive(error, bytes); };
        m_Socket.async_read_some(asio::buffer(data, static_cast<std::size_t>(k_ReceiveChunkSize)),
                                 Detail::MemoryBoundHandler<decltype(done)>(*m_KickMemory, std::move(done)));
    }
    catch (const std::exception& e)
    {
        Logger::LogError(std::string("[TCPSocket](BegineReceive)BeginReceive Error:") + e.what());
    }
}

// Passes a filled chunk to the chain and reads on, or records why the connection ended. Parsing is
// left to the network thread.
void TCPSocket::HandleReceive(const boost::system::error_code& error, std::size_t bytes)
{
    if (!error && bytes > 0)
    {
        bool more = false;
        try
        {
            // Held across the closing test and the hand-over, so no chunk enters the chain once
            // Close has set the flag.
            std::lock_guard lock(m_CloseLock);
            if (!IsClosing())
            {
                ProcessorBufferPtr chunk;
                if (m_ReceiveBufferList.TryPop(chunk))
                {
                    chunk->Offset = 0;
                    chunk->Length = static_cast<std::int32_t>(bytes);
                    m_ProcessorContainer->Receive(std::move(chunk));
                }
                more = true;
            }
        }
        catch (const std::exception& e)
        {
            Logger::LogError(std::string("[TCPSocket](HandleReceive) HandleReceive Error:") + e.what() +
                             " socketID:" + std::to_string(m_SocketID));
            // The guard in the try block is already released here, which matters because
            // EndConnection takes m_CloseLock itself.
            EndConnection(NetErrorCode::k_TcpDisconnect);
            return;
        }
        if (more)
        {
            AnnounceWork();
            BeginReceive();
        }
        return;
    }
    ProcessorBufferPtr unused;
    if (m_ReceiveBufferList.TryPop(unused))
    {
        m_ReceiveBufferCacheList.Push(std::move(unused));
    }
    if (error == asio::error::operation_aborted)
    {
        return; // closed by this side
    }
    // A read that succeeds with 0 bytes counts as end of stream and gets the same number as Asio's
    // eof error.
    EndConnection(error ? SocketErrorNumber(error) : NetErrorCode::k_TcpReceiveZeroBytes);
}

// Records the end instead of closing at once, so chunks still queued in the chain are parsed and
// delivered before the disconnect notice. Send refuses new data from here on.
void TCPSocket::EndConnection(std::int32_t errorCode)
{
    {
        std::lock_guard lock(m_CloseLock);
        m_Connected.store(false, std::memory_order_release);
        if (!IsClosing())
        {
            std::int32_t expected = k_NoEnd;
            // Only the first reason is kept. It is stored after the last chunk entered the chain,
            // so a pass that reads it also finds that chunk.
            m_PendingEnd.compare_exchange_strong(expected, errorCode, std::memory_order_acq_rel);
        }
    }
    AnnounceWork();
}

// Hands the collected messages over under m_CloseLock, so none can follow the disconnect notice.
// Messages found after closing are not delivered, and their buffers go back to the pool.
void TCPSocket::FlushMessages()
{
    if (m_Collected.empty())
    {
        return;
    }
    try
    {
        std::lock_guard lock(m_CloseLock);
        if (!IsClosing())
        {
            if (OnAddMessagesCallBack)
            {
                OnAddMessagesCallBack(std::span<NetMessageEntry>(m_Collected));
            }
            else if (OnAddMessageCallBack)
            {
                for (NetMessageEntry& entry : m_Collected)
                {
                    OnAddMessageCallBack(entry.socketID, entry.protocolID, std::move(entry.buffer));
                }
            }
        }
    }
    catch (...)
    {
        // Also done on an exception, so the next flush does not deliver the same entries twice.
        ReturnCollected();
        throw;
    }
    ReturnCollected();
}

void TCPSocket::ReturnCollected() noexcept
{
    for (NetMessageEntry& entry : m_Collected)
    {
        // A null buffer was either taken over by the receiver or never part of the message.
        if (entry.buffer)
        {
            NetBuffer::Push(std::move(entry.buffer));
        }
    }
    m_Collected.clear();
}

void TCPSocket::DeliverMessage(std::int64_t socketID, std::int32_t protocolID,
                               std::unique_ptr<NetBuffer> buffer)
{
    // During a receive pass, messages are gathered so that m_CloseLock is taken once per batch
    // instead of once per message. Outside a pass the message goes out directly.
    if (m_CollectMessages)
    {
        m_Collected.push_back(NetMessageEntry{socketID, protocolID, std::move(buffer)});
        if (m_Collected.size() >= k_HandOverBatch)
        {
            FlushMessages(); // a long pass hands over as it goes: the game need not wait for its end
        }
        return;
    }
    StreamNoticeSocket::DeliverMessage(socketID, protocolID, std::move(buffer));
}

// Called by TCPNet::Tick after the socket has left the map. The captured pointer can then be the
// last owner, keeping the socket alive until CloseNow has run.
void TCPSocket::CloseSocketAsync()
{
    m_Connected.store(false, std::memory_order_release);
    std::shared_ptr<TCPSocket> self = Self();
    m_Io.Post([self] { self->CloseNow(); });
}

// Belongs on the io thread, since an Asio socket must not be used from several threads at once.
// Closing aborts outstanding reads and writes, and a second call finds the socket closed and does
// nothing.
void TCPSocket::CloseNow() noexcept
{
    m_Connected.store(false, std::memory_order_release);
    boost::system::error_code ignored;
    if (m_Socket.is_open())
    {
        // The result is ignored because shutdown can fail when the peer has already gone, and the
        // close must follow either way.
        m_Socket.shutdown(tcp::socket::shutdown_both, ignored);
        m_Socket.close(ignored);
    }
}

bool TCPSocket::RawSetOption(int level, int name, const void* value, std::size_t size)
{
    bool ok = false;
    // Runs on the io thread, so the handle cannot be closed between the test and the call.
    // Capturing by reference relies on waiting for the handler to finish.
    m_Io.RunAndWait(
        [&]
        {
            if (m_Socket.is_open())
            {
                ok = ::setsockopt(m_Socket.native_handle(), level, name, value,
                                  static_cast<socklen_t>(size)) == 0;
            }
        });
    return ok;
}

// size is the capacity of value on entry and the length reported by the system afterwards; it is
// unchanged when the socket is closed.
bool TCPSocket::RawGetOption(int level, int name, void* value, std::size_t& size)
{
    bool ok = false;
    m_Io.RunAndWait(
        [&]
        {
            if (m_Socket.is_open())
            {
                socklen_t length = static_cast<socklen_t>(size);
                ok = ::getsockopt(m_Socket.native_handle(), level, name, value, &length) == 0;
                size = length;
            }
        });
    return ok;
}

void TCPSocket::SetSocketOption(SocketOptionLevel level, SocketOptionName name, bool value)
{
    // The int32_t argument selects the integer overload; passing the bool itself would call this
    // function again.
    SetSocketOption(level, name, static_cast<std::int32_t>(value ? 1 : 0));
}

void TCPSocket::SetSocketOption(SocketOptionLevel level, SocketOptionName name,
                                std::span<const std::uint8_t> value)
{
    RawSetOption(level, name, value.data(), value.size());
}

void TCPSocket::SetSocketOption(SocketOptionLevel level, SocketOptionName name, std::int32_t value)
{
    const int native = value;
    RawSetOption(level, name, &native, sizeof(native));
}

// Picks the overload by the type held in the variant, so the caller has to store the type the
// option expects.
void TCPSocket::SetSocketOption(SocketOptionLevel level, SocketOptionName name,
                                const SocketOptionValue& value)
{
    if (const auto* b = std::get_if<bool>(&value))
    {
        SetSocketOption(level, name, *b);
    }
    else if (const auto* i = std::get_if<std::int32_t>(&value))
    {
        SetSocketOption(level, name, *i);
    }
    else if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&value))
    {
        SetSocketOption(level, name, std::span<const std::uint8_t>(*bytes));
    }
    else if (const auto* linger = std::get_if<LingerOption>(&value))
    {
        ::linger native{};
        // SO_LINGER takes a struct, not an int: enabled with 5 seconds becomes l_onoff 1 and
        // l_linger 5.
        native.l_onoff = linger->enabled ? 1 : 0;
        native.l_linger = linger->seconds;
        RawSetOption(level, name, &native, sizeof(native));
    }
}

// Reads SO_LINGER as its struct and every other option as a single int. A failed read returns a
// default-constructed value.
SocketOptionValue TCPSocket::GetSocketOption(SocketOptionLevel level, SocketOptionName name)
{
    if (level == SOL_SOCKET && name == SO_LINGER)
    {
        ::linger native{};
        std::size_t size = sizeof(native);
        if (RawGetOption(level, name, &native, size))
        {
            return LingerOption{native.l_onoff != 0, native.l_linger};
        }
        return {};
    }
    int native = 0;
    std::size_t size = sizeof(native);
    if (RawGetOption(level, name, &native, size))
    {
        return static_cast<std::int32_t>(native);
    }
    return {};
}

void TCPSocket::GetSocketOption(SocketOptionLevel level, SocketOptionName name,
                                std::span<std::uint8_t> optionValue)
{
    // The reported length stays in this local; the overload returning a vector is the one that
    // passes it on.
    std::size_t size = optionValue.size();
    RawGetOption(level, name, optionValue.data(), size);
}

std::vector<std::uint8_t> TCPSocket::GetSocketOption(SocketOptionLevel level, SocketOptionName name,
                                                     std::int32_t optionLength)
{
    // A negative length is treated as 0.
    std::vector<std::uint8_t> value(static_cast<std::size_t>(std::max(optionLength, 0)));
    std::size_t size = value.size();
    if (!RawGetOption(level, name, value.data(), size))
    {
        return {};
    }
    // Trimmed to what the system reported: asking for 16 bytes of an int option returns 4. The min
    // keeps the vector from growing.
    value.resize(std::min(size, value.size()));
    return value;
}

std::int32_t TCPSocket::GetProcessorSendCacheCount() const
{
    return static_cast<std::int32_t>(m_SendBufferCacheList.Count());
}

std::int32_t TCPSocket::GetProcessorReceiveCacheCount() const
{
    return static_cast<std::int32_t>(m_ReceiveBufferCacheList.Count());
}

std::size_t TCPSocket::PendingWriteCount() const
{
    std::lock_guard lock(m_SendBufferListLock);
    // Chunks waiting plus those gathered but not finished: 3 queued and 5 gathered with
    // m_WritingPos 2 gives 6. A partly written chunk still counts as one.
    return m_SendBufferList.Count() + (m_Writing.size() - m_WritingPos);
}

} // namespace Keldra::Net
