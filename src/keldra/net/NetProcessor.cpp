/*
 * Passes data chunks through a doubly linked chain of processors: outgoing ones from first to
 * last, incoming ones from last to first. Send and Receive of the container only queue;
 * ProcessorSend and ProcessorReceive drain those queues and start each chunk at its end of the
 * chain. A processor hands a chunk on through EmitSend or EmitReceive, which call the container's
 * step for the neighbour, so the steps nest on the stack. Beyond the chain, callbacks take the
 * chunk. Each processor must mark its step completed before it returns.
 */
#include "keldra/net/NetProcessor.h"

#include "keldra/core/Logger.h"
#include "keldra/net/NetBuffer.h"
#include "keldra/net/NetProtocal.h"

#include <fmt/format.h>

#include <cstring>

namespace Keldra::Net
{

using Core::AOT::Logger;

void NetProcessor::Init(NetSocket* socket, NetProcessorContainer* processorContainer)
{
    m_Socket = socket;
    m_ProcessorContainer = processorContainer;
}

void NetProcessor::Send(const ProcessorBufferPtr& processorBuffer)
{
    // The rest of the chain runs inside this call, so the step is marked completed only after the
    // later processors are done.
    EmitSend(processorBuffer);
    SetSendProcessState(ProcessState::ProcessCompleted);
}

void NetProcessor::Receive(const ProcessorBufferPtr& processorBuffer)
{
    EmitReceive(processorBuffer);
    SetReceiveProcessState(ProcessState::ProcessCompleted);
}

// On the last processor nextProcessor is null, which SendStep takes as the end of the chain.
// Without a container the chunk goes nowhere.
void NetProcessor::EmitSend(const ProcessorBufferPtr& processorBuffer)
{
    if (m_ProcessorContainer != nullptr)
    {
        m_ProcessorContainer->SendStep(nextProcessor, processorBuffer);
    }
}

// On the first processor preProcessor is null, and ReceiveStep then gives the chunk back.
void NetProcessor::EmitReceive(const ProcessorBufferPtr& processorBuffer)
{
    if (m_ProcessorContainer != nullptr)
    {
        m_ProcessorContainer->ReceiveStep(preProcessor, processorBuffer);
    }
}

void NetProcessor::GiveBack(const ProcessorBufferPtr& processorBuffer)
{
    if (m_ProcessorContainer != nullptr)
    {
        m_ProcessorContainer->GiveBack(processorBuffer);
    }
}

NetProcessorContainer::NetProcessorContainer() = default;
NetProcessorContainer::~NetProcessorContainer() = default;

// List order is send order. For a list of parser then encryption, a sent chunk passes the parser
// first, and a received one is decrypted before it is parsed.
void NetProcessorContainer::Init(NetSocket* socket, const std::optional<std::vector<ProcessorType>>& processorTypeList)
{
    m_Socket = socket;
    // The chain stays as it was. If it is empty, sends go straight to the end callback and
    // received chunks are given back.
    if (!processorTypeList || processorTypeList->empty())
    {
        Logger::LogError("[NetProcessorManager](Init)Init Processor Failed! We need at least one Processor");
        return;
    }
    for (const ProcessorType& type : *processorTypeList)
    {
        if (!type.make)
        {
            throw NetError(fmt::format("[NetProcessorManager](Init)Processor type without factory: {}", type.name));
        }
        std::unique_ptr<NetProcessor> processor = type.make();
        if (!processor)
        {
            throw NetError(fmt::format("[NetProcessorManager](Init)Processor factory returned nothing: {}", type.name));
        }
        processor->m_TypeName = type.name;
        // Runs before the processor is linked, so one whose Init throws does not become part of
        // the chain.
        processor->Init(socket, this);
        NetProcessor* raw = processor.get();
        if (m_LastProcessor == nullptr)
        {
            m_FirstProcessor = raw;
        }
        else
        {
            m_LastProcessor->nextProcessor = raw;
            raw->preProcessor = m_LastProcessor;
        }
        m_LastProcessor = raw;
        // The links are raw pointers, and this vector owns the objects. Its growth moves only the
        // unique_ptrs, so the links stay valid.
        m_Processors.push_back(std::move(processor));
    }
    m_ProcessorSendList.Clear();
    m_ProcessorReceiveList.Clear();
}

// Must come before another Init, which would otherwise append to the old chain. The end pointers
// are cleared first, so they do not point at destroyed processors.
void NetProcessorContainer::UnInit()
{
    m_FirstProcessor = nullptr;
    m_LastProcessor = nullptr;
    m_Processors.clear();
}

void NetProcessorContainer::Send(ProcessorBufferPtr chunk) { m_ProcessorSendList.Push(std::move(chunk)); }

// Adds the bytes to the newest waiting chunk, all of them or none. On false nothing was copied,
// and the caller has to queue them itself. With 1024 bytes of Data and a Length of 1000, 24 more
// fit and 25 do not.
bool NetProcessorContainer::AppendToQueuedSend(const std::uint8_t* bytes, std::int32_t length)
{
    if (length <= 0)
    {
        return false;
    }
    return m_ProcessorSendList.VisitBack(
        [&](ProcessorBufferPtr& newest)
        {
            // Free space is measured from Length alone, which is right only at Offset 0. A
            // negative Length is ruled out before the casts, where it would turn into a huge
            // number.
            if (!newest || newest->Offset != 0 || newest->Length < 0 ||
                newest->Data.size() - static_cast<std::size_t>(newest->Length) < static_cast<std::size_t>(length))
            {
                return false;
            }
            std::memcpy(newest->Data.data() + newest->Length, bytes, static_cast<std::size_t>(length));
            newest->Length += length;
            return true;
        });
}

void NetProcessorContainer::Receive(ProcessorBufferPtr chunk) { m_ProcessorReceiveList.Push(std::move(chunk)); }

namespace
{
/// Resets a processor's state of one direction when a step ends, also by an exception.
class StepScope
{
public:
    StepScope(std::atomic<std::int32_t>& state) noexcept : m_State(state)
    {
        m_State.store(static_cast<std::int32_t>(ProcessState::Processing), std::memory_order_release);
    }
    // Runs after the caller has read Completed, so the next step starts from a clean state.
    ~StepScope() { m_State.store(static_cast<std::int32_t>(ProcessState::NotStarted), std::memory_order_release); }
    bool Completed() const noexcept
    {
        return m_State.load(std::memory_order_acquire) == static_cast<std::int32_t>(ProcessState::ProcessCompleted);
    }
    StepScope(const StepScope&) = delete;
    StepScope& operator=(const StepScope&) = delete;

private:
    // Refers into the processor, which must outlive its step: UnInit must not run while a step is
    // on the stack.
    std::atomic<std::int32_t>& m_State;
};
} // namespace

void NetProcessorContainer::SendStep(NetProcessor* processor, const ProcessorBufferPtr& chunk)
{
    if (processor == nullptr)
    {
        // Without a callback the chunk is dropped here.
        if (ProcessorSendEndCallBack)
        {
            ProcessorSendEndCallBack(chunk);
        }
        return;
    }
    StepScope step(processor->m_SendProcessState);
    processor->Send(chunk);
    // Only logged: the chunk is not repeated, and the processor stays in use.
    if (!step.Completed())
    {
        Logger::LogError(fmt::format("[NetProcessorContainer](ProcessorSend)Processor did not complete its step: {}",
                                     processor->m_TypeName));
    }
}

void NetProcessorContainer::ReceiveStep(NetProcessor* processor, const ProcessorBufferPtr& chunk)
{
    if (processor == nullptr)
    {
        // Reached when the first processor has passed the chunk on, so nothing is left to consume
        // it.
        GiveBack(chunk);
        return;
    }
    StepScope step(processor->m_ReceiveProcessState);
    processor->Receive(chunk);
    if (!step.Completed())
    {
        Logger::LogError(fmt::format(
            "[NetProcessorContainer](ProcessorReceive)Processor did not complete its step: {}", processor->m_TypeName));
    }
}

void NetProcessorContainer::GiveBack(const ProcessorBufferPtr& chunk)
{
    if (ProcessorReceiveEndCallBack)
    {
        ProcessorReceiveEndCallBack(chunk);
    }
}

void NetProcessorContainer::DeliverMessage(std::int64_t socketID, std::int32_t protocolID,
                                           std::unique_ptr<NetBuffer> buffer)
{
    if (OneMessageParseCompletedCallBack)
    {
        OneMessageParseCompletedCallBack(socketID, protocolID, std::move(buffer));
        return;
    }
    // With no receiver set, the buffer returns to the pool instead of being freed.
    NetBuffer::Push(std::move(buffer));
}

std::int32_t NetProcessorContainer::ProcessorSend()
{
    // Taken under one lock; chunks queued meanwhile wait for the next pass.
    m_ProcessorSendList.DrainInto(m_SendPass);
    // Counted before the loop empties the list. It is the number of chunks taken, including those
    // a processor holds back, not the number that reached the wire.
    const auto found = static_cast<std::int32_t>(m_SendPass.Count());
    ProcessorBufferPtr chunk;
    while (m_SendPass.TryPop(chunk))
    {
        SendStep(m_FirstProcessor, chunk);
        // Drops this reference as soon as the step ends; a processor that wants the chunk longer
        // keeps its own.
        chunk.reset();
    }
    return found;
}

void NetProcessorContainer::ProcessorReceive()
{
    m_ProcessorReceiveList.DrainInto(m_ReceivePass);
    ProcessorBufferPtr chunk;
    while (m_ReceivePass.TryPop(chunk))
    {
        // With an empty chain nothing consumes the chunk: the step gives it straight back.
        ReceiveStep(m_LastProcessor, chunk);
        chunk.reset();
    }
}

void NetProcessorContainer::ProcessorUpdate()
{
    // The link is read after Tick returns, so a processor must not be destroyed by its own Tick.
    for (NetProcessor* p = m_FirstProcessor; p != nullptr; p = p->nextProcessor)
    {
        p->Tick();
    }
}

} // namespace Keldra::Net
