#pragma once
/// @file NetParseProcessor.h
/// @brief Cuts the incoming byte stream into messages using the configured header.
///
/// Each byte is copied once, from the held chunk into a pooled `NetBuffer`. A held chunk is
/// given back the moment its last byte has been copied. A frame-length field above
/// `NetSetting::s_MaxFrameLength` is logged as an error and ends the connection with
/// `NetErrorCode::k_TcpDisconnect` (the socket's `Close`); afterwards every chunk is given back
/// unread. Threads: network thread.

#include "keldra/net/NetProcessor.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Keldra::Net
{

class INetHeaderBase;

enum class ParseState : std::int32_t
{
    ParseHeader = 0,
    ParseBody = 1,
};

class NetParseProcessor : public NetProcessor
{
public:
    void Init(NetSocket* socket, NetProcessorContainer* processorContainer) override;
    /// Outgoing frames are already complete: handed on unchanged.
    void Send(const ProcessorBufferPtr& processorBuffer) override;
    void Receive(const ProcessorBufferPtr& processorBuffer) override;

    ParseState State() const noexcept { return m_State; }
    std::int64_t ReceiveLength() const noexcept { return m_ReceiveLength; }
    std::size_t HeldChunkCount() const noexcept { return m_BufferList.Count(); }
    bool IsFailed() const noexcept { return m_IsFailed; }

private:
    std::unique_ptr<NetBuffer> NextMessage();
    template <class Sink> void CopyHeld(std::int64_t count, Sink&& sink);
    void Fail(std::int64_t frameLength);

    std::shared_ptr<INetHeaderBase> m_HeaderOwner; // keeps a configured codec alive
    INetHeaderBase* m_Header = nullptr;
    ParseState m_State = ParseState::ParseHeader;
    std::vector<std::uint8_t> m_HeaderArray;
    std::int32_t m_CurrentProtocolID = 0;
    std::int64_t m_PacketBodyLength = 0;
    Detail::RingQueue<ProcessorBufferPtr> m_BufferList;
    std::int64_t m_ReceiveLength = 0;
    std::int32_t m_ReadIndex = 0;
    bool m_IsFailed = false;
};

} // namespace Keldra::Net
