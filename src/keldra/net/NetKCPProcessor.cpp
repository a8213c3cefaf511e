/*
 * Turns a lossy datagram link into an ordered byte stream by driving a KCP engine. Send queues
 * data in the engine; Tick makes it emit packets, which come back through OnKcpOutput and go on
 * down the send chain. Receive feeds datagrams in and passes completed messages up. Sends and
 * accepted datagrams set a flag that makes the next Tick run without waiting for its deadline.
 * Init must come first, since Send and Receive use the engine unchecked.
 */
#include "keldra/net/NetKCPProcessor.h"

#include "keldra/core/Logger.h"
#include "keldra/net/NetSocket.h"
#include "keldra/net/kcp/Kcp.h"
#include "keldra/platform/clock/Clock.h"

#include <algorithm>
#include <cstring>

namespace Keldra::Net
{

using Core::AOT::Logger;

NetKCPProcessor::NetKCPProcessor() : m_Clock(Platform::ShareCurrentClock()) {}

NetKCPProcessor::~NetKCPProcessor() = default;

void NetKCPProcessor::Init(NetSocket* socket, NetProcessorContainer* processorContainer)
{
    NetProcessor::Init(socket, processorContainer);
    // Null when the socket offers no chunk pool; chunks are then allocated and dropped instead of
    // recycled.
    m_Pool = dynamic_cast<IProcessorChunkPool*>(socket);
    m_Kcp = std::make_unique<Kcp>(k_ConversationID, [this](std::span<const std::uint8_t> packet)
                                            { OnKcpOutput(packet); });
    m_Kcp->NoDelay(k_NoDelay, k_Interval, k_FastResend, k_NoCongestionControl);
    m_Kcp->WndSize(k_SendWindow, k_ReceiveWindow);
    m_Kcp->SetMtu(k_Mtu);
    // Already due, so the first Tick updates the engine at once.
    m_NextUpdateTime = m_Clock->SteadyMilliseconds();
}

std::uint32_t NetKCPProcessor::Now() const
{
    return static_cast<std::uint32_t>(m_Clock->SteadyMilliseconds());
}

bool NetKCPProcessor::IsDead() const noexcept
{
    return m_Kcp && m_Kcp->IsDead();
}

ProcessorBufferPtr NetKCPProcessor::TakeChunk()
{
    ProcessorBufferPtr chunk = m_Pool != nullptr ? m_Pool->TakeProcessorChunk() : nullptr;
    if (!chunk)
    {
        chunk = std::make_shared<ProcessorBuffer>();
    }
    // A pooled chunk may still hold old Data; only the window is reset here, so callers resize
    // Data and set Length.
    chunk->Offset = 0;
    chunk->Length = 0;
    return chunk;
}

void NetKCPProcessor::ReturnChunk(ProcessorBufferPtr chunk)
{
    if (m_Pool != nullptr && chunk)
    {
        m_Pool->ReturnProcessorChunk(std::move(chunk));
    }
}

void NetKCPProcessor::Send(const ProcessorBufferPtr& processorBuffer)
{
    const std::span<const std::uint8_t> bytes = processorBuffer->View();
    // Splits at 32 * 446 = 14272 bytes: 30000 bytes go as 14272, 14272 and 1456.
    for (std::size_t offset = 0; offset < bytes.size(); offset += k_MaxMessageBytes)
    {
        const std::size_t count = std::min<std::size_t>(k_MaxMessageBytes, bytes.size() - offset);
        const int result = m_Kcp->Send(bytes.subspan(offset, count));
        if (result < 0)
        {
            Logger::LogErrorFormat("[NetKCPProcessor](Send)Kcp send failed: {0}", result);
            break;
        }
    }
    // The bytes now live in KCP's segments; the chunk is free.
    ReturnChunk(processorBuffer);
    m_NextUpdateTime = m_Clock->SteadyMilliseconds();
    m_FlushPending = true;
    SetSendProcessState(ProcessState::ProcessCompleted);
}

void NetKCPProcessor::OnKcpOutput(std::span<const std::uint8_t> packet)
{
    ProcessorBufferPtr chunk = TakeChunk();
    // The span does not own its bytes, so they are copied into a chunk that can travel on.
    chunk->Data.resize(packet.size());
    std::memcpy(chunk->Data.data(), packet.data(), packet.size());
    chunk->Length = static_cast<std::int32_t>(packet.size());
    EmitSend(chunk);
}

void NetKCPProcessor::Receive(const ProcessorBufferPtr& processorBuffer)
{
    if (m_Kcp->Input(processorBuffer->View()) < 0)
    {
        ++m_Refused;
    }
    else
    {
        m_FlushPending = true; // acknowledgements leave on this tick
    }
    GiveBack(processorBuffer);
    // One datagram may complete several messages or none, so this drains the engine, sizing each
    // chunk to the message it will hold.
    for (int size = m_Kcp->PeekSize(); size > 0; size = m_Kcp->PeekSize())
    {
        ProcessorBufferPtr message = TakeChunk();
        message->Data.resize(static_cast<std::size_t>(size));
        const int received = m_Kcp->Receive(message->Data);
        if (received <= 0)
        {
            ReturnChunk(std::move(message));
            break;
        }
        message->Length = received;
        EmitReceive(message);
    }
    SetReceiveProcessState(ProcessState::ProcessCompleted);
}

void NetKCPProcessor::Tick()
{
    if (!m_Kcp)
    {
        return;
    }
    const std::int64_t now = m_Clock->SteadyMilliseconds();
    if (now < m_NextUpdateTime && !m_FlushPending)
    {
        return;
    }
    const auto current = static_cast<std::uint32_t>(now);
    m_Kcp->Update(current);
    if (m_FlushPending)
    {
        // New data and acknowledgements leave on the tick that produced them instead of
        // waiting for the next internal interval.
        m_FlushPending = false;
        m_Kcp->Flush();
    }
    const std::uint32_t next = m_Kcp->Check(current);
    // Unsigned subtraction survives the wrap of the 32-bit clock: current 0xFFFFFFF0 and next 0x10
    // give a wait of 32 ms.
    m_NextUpdateTime = now + static_cast<std::int64_t>(next - current);
}

} // namespace Keldra::Net
