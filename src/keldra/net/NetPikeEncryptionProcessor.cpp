/*
 * Encrypts outgoing and decrypts incoming chunks in place, each direction with its own context.
 * The first 8 received bytes are gathered in m_ReceiveStream and key both contexts from one seed.
 * Until then Send holds its chunks; once keyed, Receive releases them, reports the connection and
 * passes on what is left of the chunk. Both contexts advance with the data, so chunks must go
 * through in wire order and once each.
 */
#include "keldra/net/NetPikeEncryptionProcessor.h"

#include "keldra/core/Bytes.h"
#include "keldra/core/Logger.h"
#include "keldra/net/CircularBuffer.h"
#include "keldra/net/NetCallbackQueue.h"
#include "keldra/net/NetProtocal.h"
#include "keldra/net/NetSocket.h"
#include "keldra/net/Pike.h"

#include <fmt/format.h>

namespace Keldra::Net
{

using Core::AOT::Logger;

NetPikeEncryptionProcessor::NetPikeEncryptionProcessor()
    : m_SendContext(std::make_unique<PKContext>()), m_ReceiveContext(std::make_unique<PKContext>())
{
}

NetPikeEncryptionProcessor::~NetPikeEncryptionProcessor() = default;

void NetPikeEncryptionProcessor::Init(NetSocket* socket, NetProcessorContainer* processorContainer)
{
    // Checked first, because the value is dereferenced below and a throw here leaves the processor
    // unchanged.
    if (!NetSetting::s_PikeGeniusNumber)
    {
        throw NetError("[NetPikeEncryptionProcessor](Init)The Pike mixing constant is not configured "
                       "(NetSetting::s_PikeGeniusNumber)");
    }
    NetProcessor::Init(socket, processorContainer);
    m_SendPike = std::make_unique<Pike>(*NetSetting::s_PikeGeniusNumber);
    m_ReceivePike = std::make_unique<Pike>(*NetSetting::s_PikeGeniusNumber);
    // A new stream, so that bytes of an unfinished seed do not count towards the next one.
    m_ReceiveStream = std::make_unique<CircularBuffer>();
    m_IsSeedReceived = false;
    m_HeldSend.Clear();
    m_HeldSendBytes = 0;
    m_IsHoldFailed = false;
    if (socket != nullptr)
    {
        socket->SetEncryptionCompleted(false);
    }
}

void NetPikeEncryptionProcessor::Send(const ProcessorBufferPtr& processorBuffer)
{
    if (m_IsSeedReceived)
    {
        Pike::Encode(*m_SendContext, processorBuffer->Data.data(), processorBuffer->Offset,
                     processorBuffer->Length);
        EmitSend(processorBuffer);
    }
    else if (!m_IsHoldFailed)
    {
        // Before the seed the server cannot read anything: keep the chunk until keys exist.
        m_HeldSendBytes += processorBuffer->Length;
        // The limit applies to the sum of the held chunks. With a limit of 1000 and 600 bytes
        // held, a chunk of 500 makes 1100: everything held is dropped and the socket closed.
        if (m_HeldSendBytes > NetSetting::s_MaxFrameLength)
        {
            Logger::LogError(fmt::format("[NetPikeEncryptionProcessor](Send)Too much data sent before the "
                                         "seed: {} bytes, socket ID: {}",
                                         m_HeldSendBytes, m_Socket != nullptr ? m_Socket->SocketID() : 0));
            // From now on, as long as no seed arrives, chunks match neither branch of Send and are
            // dropped without another log line.
            m_IsHoldFailed = true;
            m_HeldSend.Clear();
            m_HeldSendBytes = 0;
            if (m_Socket != nullptr)
            {
                m_Socket->Close(NetErrorCode::k_TcpDisconnect);
            }
        }
        else
        {
            m_HeldSend.Push(processorBuffer);
        }
    }
    // Holding or dropping a chunk also counts as a completed step; otherwise SendStep would log an
    // error.
    SetSendProcessState(ProcessState::ProcessCompleted);
}

void NetPikeEncryptionProcessor::Receive(const ProcessorBufferPtr& processorBuffer)
{
    ProcessorBuffer& chunk = *processorBuffer;
    if (m_IsSeedReceived)
    {
        Pike::Encode(*m_ReceiveContext, chunk.Data.data(), chunk.Offset, chunk.Length);
        EmitReceive(processorBuffer);
        SetReceiveProcessState(ProcessState::ProcessCompleted);
        return;
    }
    const std::int32_t held = m_ReceiveStream->Length();
    // Strictly less, so exactly 8 bytes complete the packet. With 3 held, a chunk of 4 makes 7 and
    // is only stored.
    if (held + chunk.Length < k_EncryptSeedPackLength)
    {
        m_ReceiveStream->Write(chunk.Data, chunk.Offset, chunk.Length);
        chunk.Offset += chunk.Length;
        chunk.Length = 0;
        // The emptied chunk still travels on, so that a later step can give it back.
        EmitReceive(processorBuffer);
        SetReceiveProcessState(ProcessState::ProcessCompleted);
        return;
    }
    // Only the missing bytes belong to the seed. With 3 held and a chunk of 10, k is 5 and the
    // last 5 bytes are already encrypted data.
    const std::int32_t k = k_EncryptSeedPackLength - held;
    m_ReceiveStream->Write(chunk.Data, chunk.Offset, k);
    ReceiveSeed();
    // Set before the steps below, so a chunk that reaches Send from here on is encrypted instead
    // of held.
    m_IsSeedReceived = true;
    Pike::Encode(*m_ReceiveContext, chunk.Data.data(), chunk.Offset + k, chunk.Length - k);
    chunk.Offset += k;
    chunk.Length -= k;
    // Held chunks leave before the connection is reported, so they stay ahead of anything sent in
    // answer to it.
    ReleaseHeldSends();
    CompleteEncryption();
    EmitReceive(processorBuffer);
    SetReceiveProcessState(ProcessState::ProcessCompleted);
}

// Returns false and keys nothing below 8 bytes. Receive calls it only with a full packet and
// ignores the result.
bool NetPikeEncryptionProcessor::ReceiveSeed()
{
    if (m_ReceiveStream->Length() < k_EncryptSeedPackLength)
    {
        return false;
    }
    m_ReceiveStream->Read(m_EncryptArray, 0, k_EncryptSeedPackLength);
    // Bytes 12 34 56 78 (hex) at positions 4 to 7 give the seed 0x12345678.
    const std::uint32_t seed = Core::LoadBE<std::uint32_t>(m_EncryptArray.data() + 4);
    m_SendPike->Init(seed, *m_SendContext);
    m_ReceivePike->Init(seed, *m_ReceiveContext);
    return true;
}

void NetPikeEncryptionProcessor::ReleaseHeldSends()
{
    ProcessorBufferPtr chunk;
    // Oldest first: the order of encryption must match the order on the wire, or the receiver
    // cannot decrypt.
    while (m_HeldSend.TryPop(chunk))
    {
        Pike::Encode(*m_SendContext, chunk->Data.data(), chunk->Offset, chunk->Length);
        EmitSend(chunk);
    }
    m_HeldSendBytes = 0;
}

void NetPikeEncryptionProcessor::CompleteEncryption()
{
    // In the receive step rather than posted to the main thread: a notice posted there would be
    // queued behind the messages that arrive with or right after the seed.
    if (m_Socket == nullptr)
    {
        return;
    }
    // Set even while closing, when only the notice is left out, and before OnConnected, so that
    // code run from there sees it as true.
    m_Socket->SetEncryptionCompleted(true);
    if (!m_Socket->IsClosing())
    {
        m_Socket->OnConnected();
    }
}

} // namespace Keldra::Net
