#pragma once
/// @file NetProcessor.h
/// @brief Chunks, processors and the per-socket processor chain.
///
/// A chain is built from `NetSetting::s_ProcessorTypelist`: the first processor is nearest the
/// game, the last nearest the wire. Outgoing chunks pass first → last and then reach
/// `ProcessorSendEndCallBack`; incoming chunks pass last → first.
///
/// Step contract: a processor finishes each step inside its `Send` / `Receive` call and hands on
/// zero or more chunks with `EmitSend` / `EmitReceive` (one chunk may become several packets or
/// several messages, or be held back). It sets its state of the direction to `ProcessCompleted`
/// before returning; the container then resets it to `NotStarted`. A processor may also emit from
/// `Tick`. A processor that keeps a received chunk gives it back with `GiveBack` once it has
/// finished with it; a received chunk emitted past the first processor is given back by the
/// container.
///
/// Threads: the queues (`Send`, `Receive`) may be filled from any thread, in one global order.
/// Everything else runs on the transport's network thread. A processor's send and receive steps
/// may nest (a receive step may emit outgoing chunks), never run concurrently.

#include "keldra/net/NetSetting.h"
#include "keldra/net/detail/RingQueue.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Keldra::Net
{

class NetBuffer;
class NetSocket;
class NetProcessorContainer;

/// One chunk in flight: `Length` valid bytes of `Data` from `Offset`.
struct ProcessorBuffer
{
    ProcessorBuffer() = default;
    explicit ProcessorBuffer(std::size_t size) : Data(size) {}

    std::vector<std::uint8_t> Data;
    std::int32_t Offset = 0;
    std::int32_t Length = 0;

    std::uint8_t* Bytes() noexcept { return Data.data() + Offset; }
    std::span<const std::uint8_t> View() const noexcept
    {
        return {Data.data() + Offset, static_cast<std::size_t>(Length)};
    }
};

using ProcessorBufferPtr = std::shared_ptr<ProcessorBuffer>;

enum class ProcessState : std::int32_t
{
    NotStarted = 0,
    Processing = 1,
    ProcessCompleted = 2,
};

class NetProcessor
{
public:
    NetProcessor() = default;
    NetProcessor(const NetProcessor&) = delete;
    NetProcessor& operator=(const NetProcessor&) = delete;
    virtual ~NetProcessor() = default;

    /// Stores the socket and the container. Errors propagate to the code creating the socket.
    virtual void Init(NetSocket* socket, NetProcessorContainer* processorContainer);
    /// Base: hands the chunk on unchanged.
    virtual void Send(const ProcessorBufferPtr& processorBuffer);
    /// Base: hands the chunk on unchanged.
    virtual void Receive(const ProcessorBufferPtr& processorBuffer);
    /// Once per network tick. Base: nothing.
    virtual void Tick() {}

    ProcessState SendProcessState() const noexcept
    {
        return static_cast<ProcessState>(m_SendProcessState.load(std::memory_order_acquire));
    }
    ProcessState ReceiveProcessState() const noexcept
    {
        return static_cast<ProcessState>(m_ReceiveProcessState.load(std::memory_order_acquire));
    }
    NetProcessor* NextProcessor() const noexcept { return nextProcessor; }
    NetProcessor* PreProcessor() const noexcept { return preProcessor; }
    const std::string& TypeName() const noexcept { return m_TypeName; }

protected:
    void SetSendProcessState(ProcessState state) noexcept
    {
        m_SendProcessState.store(static_cast<std::int32_t>(state), std::memory_order_release);
    }
    void SetReceiveProcessState(ProcessState state) noexcept
    {
        m_ReceiveProcessState.store(static_cast<std::int32_t>(state), std::memory_order_release);
    }
    /// Hands an outgoing chunk to the next processor (or the send end).
    void EmitSend(const ProcessorBufferPtr& processorBuffer);
    /// Hands an incoming chunk to the previous processor (or gives it back at the front).
    void EmitReceive(const ProcessorBufferPtr& processorBuffer);
    /// Gives a received chunk back to the socket.
    void GiveBack(const ProcessorBufferPtr& processorBuffer);

    NetProcessor* nextProcessor = nullptr;
    NetProcessor* preProcessor = nullptr;
    NetSocket* m_Socket = nullptr;
    NetProcessorContainer* m_ProcessorContainer = nullptr;

private:
    friend class NetProcessorContainer;

    std::atomic<std::int32_t> m_SendProcessState{0};
    std::atomic<std::int32_t> m_ReceiveProcessState{0};
    std::string m_TypeName;
};

class NetProcessorContainer
{
public:
    using ChunkCallback = std::function<void(const ProcessorBufferPtr&)>;
    using MessageCallback =
        std::function<void(std::int64_t socketID, std::int32_t protocolID, std::unique_ptr<NetBuffer> buffer)>;

    NetProcessorContainer();
    ~NetProcessorContainer();
    NetProcessorContainer(const NetProcessorContainer&) = delete;
    NetProcessorContainer& operator=(const NetProcessorContainer&) = delete;

    /// Called with each chunk that has passed the whole send chain. Network thread.
    ChunkCallback ProcessorSendEndCallBack;
    /// Called with each received chunk a processor has finished with. Network thread.
    ChunkCallback ProcessorReceiveEndCallBack;
    /// Called with each complete incoming message; the callee owns the buffer (and normally
    /// returns it to the pool). Unset: the buffer goes back to the pool. Network thread.
    MessageCallback OneMessageParseCompletedCallBack;

    /// Builds the chain in list order, one new processor per type, each `Init`ed. An absent or
    /// empty list logs an error and leaves the chain empty. Errors of a processor's construction
    /// or `Init` propagate. Both queues are emptied afterwards.
    void Init(NetSocket* socket, const std::optional<std::vector<ProcessorType>>& processorTypeList);
    /// Forgets the chain.
    void UnInit();

    /// Queues an outgoing chunk. Any thread.
    void Send(ProcessorBufferPtr chunk);
    /// Appends `length` (> 0) bytes to the newest queued outgoing chunk when they fit behind its
    /// bytes; false (nothing done) when the queue is empty or they do not fit. Stream sockets
    /// use it so small frames sent back to back share a chunk. Any thread.
    bool AppendToQueuedSend(const std::uint8_t* bytes, std::int32_t length);
    /// Queues a received chunk. Any thread.
    void Receive(ProcessorBufferPtr chunk);

    /// Runs queued outgoing chunks through the chain; returns the queue length found at entry.
    std::int32_t ProcessorSend();
    /// Runs queued received chunks through the chain (last → first).
    void ProcessorReceive();
    /// `Tick()` of each processor, first to last.
    void ProcessorUpdate();

    NetProcessor* FirstProcessor() const noexcept { return m_FirstProcessor; }
    NetProcessor* LastProcessor() const noexcept { return m_LastProcessor; }
    std::size_t ProcessorCount() const noexcept { return m_Processors.size(); }
    NetSocket* Socket() const noexcept { return m_Socket; }
    std::size_t SendQueueCount() const { return m_ProcessorSendList.Count(); }
    std::size_t ReceiveQueueCount() const { return m_ProcessorReceiveList.Count(); }

    /// Runs one send step on `processor` (null: the send end).
    void SendStep(NetProcessor* processor, const ProcessorBufferPtr& chunk);
    /// Runs one receive step on `processor` (null: past the front, the chunk is given back).
    void ReceiveStep(NetProcessor* processor, const ProcessorBufferPtr& chunk);
    /// Gives a received chunk back through `ProcessorReceiveEndCallBack`.
    void GiveBack(const ProcessorBufferPtr& chunk);
    /// Hands a complete message to `OneMessageParseCompletedCallBack`.
    void DeliverMessage(std::int64_t socketID, std::int32_t protocolID, std::unique_ptr<NetBuffer> buffer);

private:
    std::vector<std::unique_ptr<NetProcessor>> m_Processors;
    NetProcessor* m_FirstProcessor = nullptr;
    NetProcessor* m_LastProcessor = nullptr;
    NetSocket* m_Socket = nullptr;
    Detail::LockedQueue<ProcessorBufferPtr> m_ProcessorSendList;
    Detail::LockedQueue<ProcessorBufferPtr> m_ProcessorReceiveList;
    // The chunks of the running pass (network thread).
    Detail::RingQueue<ProcessorBufferPtr> m_SendPass;
    Detail::RingQueue<ProcessorBufferPtr> m_ReceivePass;
};

} // namespace Keldra::Net
