/*
 * Rebuilds whole messages from chunks that may split or join them anywhere. Receive appends a
 * chunk to the held list and calls NextMessage until it returns null; NextMessage alternates
 * between reading a header and reading a body, and CopyHeld takes the bytes for both.
 * m_ReceiveLength is the number of held bytes not yet copied, and m_ReadIndex is the position
 * inside the front chunk. The two must change together, as CopyHeld does.
 */
#include "keldra/net/NetParseProcessor.h"

#include "keldra/core/Logger.h"
#include "keldra/net/NetBuffer.h"
#include "keldra/net/NetHeader.h"
#include "keldra/net/NetProtocal.h"
#include "keldra/net/NetSocket.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

namespace Keldra::Net
{

using Core::AOT::Logger;

void NetParseProcessor::Init(NetSocket* socket, NetProcessorContainer* processorContainer)
{
    NetProcessor::Init(socket, processorContainer);
    m_HeaderOwner = NetSetting::s_NetHeader;
    m_Header = m_HeaderOwner ? m_HeaderOwner.get() : &NetSetting::Header();
    // The array's size is also the header length that NextMessage works with.
    m_HeaderArray.assign(static_cast<std::size_t>(m_Header->GetHeaderLength()), 0);
    m_State = ParseState::ParseHeader;
    m_BufferList.Clear();
    m_ReceiveLength = 0;
    m_ReadIndex = 0;
    m_IsFailed = false;
}

void NetParseProcessor::Send(const ProcessorBufferPtr& processorBuffer)
{
    EmitSend(processorBuffer);
    SetSendProcessState(ProcessState::ProcessCompleted);
}

void NetParseProcessor::Receive(const ProcessorBufferPtr& processorBuffer)
{
    // Empty chunks do occur: the encryption step passes one on when the seed has used up its
    // bytes.
    if (m_IsFailed || !processorBuffer || processorBuffer->Length <= 0)
    {
        if (processorBuffer)
        {
            GiveBack(processorBuffer);
        }
        // Needed on this early exit too, or ReceiveStep logs the step as not completed.
        SetReceiveProcessState(ProcessState::ProcessCompleted);
        return;
    }
    m_BufferList.Push(processorBuffer);
    m_ReceiveLength += processorBuffer->Length;
    try
    {
        const std::int64_t socketID = m_Socket != nullptr ? m_Socket->SocketID() : 0;
        // One chunk can complete several messages. Null means that more bytes are needed or that
        // the stream has failed.
        while (std::unique_ptr<NetBuffer> message = NextMessage())
        {
            m_ProcessorContainer->DeliverMessage(socketID, m_CurrentProtocolID, std::move(message));
        }
    }
    catch (const std::exception& e)
    {
        Logger::LogError(std::string("[NetParseProcessor](Receive)Parse Message is Error:") + e.what());
    }
    SetReceiveProcessState(ProcessState::ProcessCompleted);
}

// Requires count <= m_ReceiveLength, since the front chunk is used without a check for an empty
// list. With count 10 and a front chunk of Length 6 read up to 2, it takes 4 bytes, gives the
// chunk back and takes the other 6 from the next one.
template <class Sink> void NetParseProcessor::CopyHeld(std::int64_t count, Sink&& sink)
{
    while (count > 0)
    {
        ProcessorBuffer& front = *m_BufferList.Front();
        const std::int32_t available = front.Length - m_ReadIndex;
        const auto take = static_cast<std::int32_t>(std::min<std::int64_t>(count, available));
        sink(front.Data.data() + front.Offset + m_ReadIndex, take);
        m_ReadIndex += take;
        count -= take;
        m_ReceiveLength -= take;
        if (m_ReadIndex == front.Length)
        {
            // Keeps the chunk alive between leaving the list and being given back.
            ProcessorBufferPtr used;
            m_BufferList.TryPop(used);
            m_ReadIndex = 0;
            GiveBack(used);
        }
    }
}

// m_State outlives the call, so a header is decoded once even when its body arrives over many
// chunks.
std::unique_ptr<NetBuffer> NetParseProcessor::NextMessage()
{
    if (m_IsFailed)
    {
        return nullptr;
    }
    if (m_State == ParseState::ParseHeader)
    {
        const auto headerLength = static_cast<std::int64_t>(m_HeaderArray.size());
        if (m_ReceiveLength < headerLength)
        {
            return nullptr;
        }
        std::uint8_t* out = m_HeaderArray.data();
        // The header may straddle chunks, so the sink can run several times and moves out forward
        // each time.
        CopyHeld(headerLength, [&out](const std::uint8_t* bytes, std::int32_t n) {
            std::memcpy(out, bytes, static_cast<std::size_t>(n));
            out += n;
        });
        m_CurrentProtocolID = m_Header->GetProtocolID(m_HeaderArray);
        const std::int64_t bodyLength = m_Header->GetBodyLength(m_HeaderArray);
        // Checked before a buffer is requested for the body, and the header counts towards the
        // limit. With a 12-byte header and a limit of 1000, a body of 988 passes and one of 989
        // fails.
        if (bodyLength + headerLength > NetSetting::s_MaxFrameLength)
        {
            Fail(bodyLength + headerLength);
            return nullptr;
        }
        // A negative length is treated as an empty body.
        m_PacketBodyLength = std::max<std::int64_t>(bodyLength, 0);
        m_State = ParseState::ParseBody;
    }
    // The header bytes are already subtracted, so this compares body bytes only. An empty body
    // passes at once and gives an empty message.
    if (m_ReceiveLength < m_PacketBodyLength)
    {
        return nullptr;
    }
    std::unique_ptr<NetBuffer> message = NetBuffer::Pop();
    message->SetProtocolID(m_CurrentProtocolID, -1);
    message->CheckAndAllocateMore(m_PacketBodyLength);
    NetBuffer& target = *message;
    CopyHeld(m_PacketBodyLength,
             [&target](const std::uint8_t* bytes, std::int32_t n) { target.WriteByteArray(bytes, 0, n); });
    m_State = ParseState::ParseHeader;
    return message;
}

// With an unusable length the start of the next frame cannot be found, so the stream is abandoned.
// The flag is set before Close, so Receive rejects whatever still comes in, and the held chunks go
// back to their owner.
void NetParseProcessor::Fail(std::int64_t frameLength)
{
    Logger::LogError(fmt::format("[NetParseProcessor](Receive)Frame length {} exceeds the limit {}, socket ID: {}",
                                 frameLength, NetSetting::s_MaxFrameLength,
                                 m_Socket != nullptr ? m_Socket->SocketID() : 0));
    m_IsFailed = true;
    ProcessorBufferPtr held;
    while (m_BufferList.TryPop(held))
    {
        GiveBack(held);
    }
    m_ReceiveLength = 0;
    m_ReadIndex = 0;
    if (m_Socket != nullptr)
    {
        m_Socket->Close(NetErrorCode::k_TcpDisconnect);
    }
}

} // namespace Keldra::Net
