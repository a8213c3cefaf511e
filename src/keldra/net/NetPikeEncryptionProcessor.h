#pragma once
/// @file NetPikeEncryptionProcessor.h
/// @brief The processor nearest the wire: collects the server's 8-byte seed packet, keys both
/// directions with it, and holds the connect notice back until then.
///
/// Seed packet: bytes 0-3 unused, bytes 4-7 the seed (big-endian). Outgoing chunks queued before
/// the seed has arrived are held (at most `NetSetting::s_MaxFrameLength` bytes) and leave
/// encrypted, in order, once it has. Once seeded, the socket's `IsEncryptionCompleted` is set and
/// its `OnConnected()` called at once, in the receive step, unless the socket is closing: the
/// connect notice is queued before any message that follows the seed.
///
/// `Init` throws `NetError` when `NetSetting::s_PikeGeniusNumber` is unset. Threads: network
/// thread.

#include "keldra/net/NetProcessor.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace Keldra::Net
{

class CircularBuffer;
class Pike;
struct PKContext;

class NetPikeEncryptionProcessor : public NetProcessor
{
public:
    static constexpr std::int32_t k_EncryptSeedPackLength = 8;

    NetPikeEncryptionProcessor();
    ~NetPikeEncryptionProcessor() override;

    void Init(NetSocket* socket, NetProcessorContainer* processorContainer) override;
    void Send(const ProcessorBufferPtr& processorBuffer) override;
    void Receive(const ProcessorBufferPtr& processorBuffer) override;
    /// Keys both directions when the seed packet is complete.
    bool ReceiveSeed();

    bool IsSeedReceived() const noexcept { return m_IsSeedReceived; }
    std::size_t HeldSendCount() const noexcept { return m_HeldSend.Count(); }

private:
    void ReleaseHeldSends();
    void CompleteEncryption();

    std::unique_ptr<CircularBuffer> m_ReceiveStream;
    std::array<std::uint8_t, k_EncryptSeedPackLength> m_EncryptArray{};
    std::unique_ptr<Pike> m_SendPike;
    std::unique_ptr<PKContext> m_SendContext;
    std::unique_ptr<Pike> m_ReceivePike;
    std::unique_ptr<PKContext> m_ReceiveContext;
    bool m_IsSeedReceived = false;
    Detail::RingQueue<ProcessorBufferPtr> m_HeldSend;
    std::int64_t m_HeldSendBytes = 0;
    bool m_IsHoldFailed = false;
};

} // namespace Keldra::Net
