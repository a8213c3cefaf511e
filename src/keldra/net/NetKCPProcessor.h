#pragma once
/// @file NetKCPProcessor.h
/// @brief Reliable, ordered delivery over a lossy datagram link: the processor nearest the wire
/// on KCP connections.
///
/// Outgoing chunks become KCP messages (split into pieces of at most `k_MaxMessageBytes`); every
/// datagram KCP emits leaves as its own chunk through the rest of the send chain. Incoming chunks
/// are datagrams fed to KCP and given back at once; every message KCP completes travels up the
/// chain as its own chunk. The chain above therefore sees a byte stream (use the parse processor
/// above it). Valid chains are [Parse, KCP] and [Parse, Pike, KCP]: nothing may sit below this
/// processor, since a stream layer between KCP and a lossy link desynchronises on the first loss.
///
/// Configuration: conversation 37, no-delay (1, 0, 2, 1), windows 64/64 (the engine raises the
/// receive window to 128), MTU 470.
///
/// Chunks: when the socket implements `IProcessorChunkPool` the processor takes its chunks from
/// and returns consumed chunks to it, so a steady flow allocates nothing.
///
/// Time: KCP's milliseconds come from the host's clock, taken when the processor is made.
///
/// Threads: network thread only (steps and `Tick`).

#include "keldra/net/NetProcessor.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace Keldra::Platform
{
class IClock;
}

namespace Keldra::Net
{

class Kcp;

/// Chunk recycling offered by a socket to the processors of its chain. Any thread.
class IProcessorChunkPool
{
public:
    virtual ~IProcessorChunkPool() = default;
    /// An idle chunk (any size; `Offset` and `Length` 0) or a new one.
    virtual ProcessorBufferPtr TakeProcessorChunk() = 0;
    /// Takes back a chunk no processor uses any more.
    virtual void ReturnProcessorChunk(ProcessorBufferPtr chunk) = 0;
};

class NetKCPProcessor : public NetProcessor
{
public:
    static constexpr std::uint32_t k_ConversationID = 37;
    static constexpr int k_NoDelay = 1;
    static constexpr int k_Interval = 0;
    static constexpr int k_FastResend = 2;
    static constexpr int k_NoCongestionControl = 1;
    static constexpr int k_SendWindow = 64;
    static constexpr int k_ReceiveWindow = 64;
    static constexpr int k_Mtu = 470;
    /// Largest KCP message this side sends: 32 segments of 446 bytes, well inside any peer's
    /// receive window.
    static constexpr std::int32_t k_MaxMessageBytes = 32 * (k_Mtu - 24);

    NetKCPProcessor();
    ~NetKCPProcessor() override;

    void Init(NetSocket* socket, NetProcessorContainer* processorContainer) override;
    void Send(const ProcessorBufferPtr& processorBuffer) override;
    void Receive(const ProcessorBufferPtr& processorBuffer) override;
    /// Runs KCP's update when due (retransmissions, acknowledgements, probes); after a send or
    /// an accepted datagram it also flushes at once, so data and acknowledgements leave on the
    /// same network tick.
    void Tick() override;

    Kcp& Engine() noexcept { return *m_Kcp; }
    /// True once KCP gave up on a segment (resent too often): the peer is gone.
    bool IsDead() const noexcept;
    /// Datagrams refused by KCP as malformed or of another conversation.
    std::uint64_t RefusedDatagrams() const noexcept { return m_Refused; }

private:
    void OnKcpOutput(std::span<const std::uint8_t> packet);
    ProcessorBufferPtr TakeChunk();
    void ReturnChunk(ProcessorBufferPtr chunk);
    std::uint32_t Now() const;

    std::unique_ptr<Kcp> m_Kcp;
    IProcessorChunkPool* m_Pool = nullptr;
    std::shared_ptr<const Platform::IClock> m_Clock; // the host's, taken at construction
    std::int64_t m_NextUpdateTime = 0;
    std::uint64_t m_Refused = 0;
    bool m_FlushPending = false;
};

} // namespace Keldra::Net
