// Receive chain: bytes from the wire through [parse, Pike]. Input: one byte of chunk-size seed,
// then the stream (the first 8 bytes act as the seed packet).

#include "FuzzSupport.h"

#include "keldra/net/NetBuffer.h"
#include "keldra/net/NetCallbackQueue.h"
#include "keldra/net/NetParseProcessor.h"
#include "keldra/net/NetPikeEncryptionProcessor.h"
#include "keldra/net/NetSetting.h"
#include "keldra/net/NetSocket.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace
{

using namespace Keldra::Net;

// Stands in for a connected socket: the constructor marks encryption as completed and builds the
// processor chain. LLVMFuzzerInitialize runs before the first input, so NetSetting is already
// filled when a chain is built.
class FuzzSocket : public NetSocket
{
public:
    FuzzSocket()
    {
        m_SocketID = 1;
        SetEncryptionCompleted(true);
        BuildProcessorChain();
    }
    // Only records the request. Nothing clears the flag, so IsClosing stays true for the rest of
    // this input.
    void Close(std::int32_t) override { m_Closed = true; }
    bool IsClosing() const override { return m_Closed; }

private:
    bool m_Closed = false;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Keldra::Fuzz::InstallQuietHost();
    NetSetting::s_PikeGeniusNumber = 0x5A5A5A5Au;
    NetSetting::s_MaxFrameLength = 256 * 1024; // bounds what one input can make the parser hold
    NetSetting::s_ProcessorTypelist = std::vector<ProcessorType>{ProcessorType::Of<NetParseProcessor>(),
                                                                ProcessorType::Of<NetPikeEncryptionProcessor>()};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    // Gives chunks of 1 to 97 bytes: a first byte of 100 gives 1 + 3 = 4.
    const std::size_t step = 1 + data[0] % 97;
    // The seed byte is not part of the stream. A one-byte input leaves nothing to receive but
    // still runs the send below.
    ++data;
    --size;

    auto socket = std::make_shared<FuzzSocket>();
    NetProcessorContainer& container = socket->ProcessorContainer();
    std::size_t held = 0;
    container.ProcessorReceiveEndCallBack = [&held](const ProcessorBufferPtr&) { --held; };
    // The callback owns the buffer. All four readers run whatever the body holds, so they also
    // meet short and empty bodies, and Push then hands the buffer on.
    container.OneMessageParseCompletedCallBack = [](std::int64_t, std::int32_t, std::unique_ptr<NetBuffer> b) {
        // Read the body the way game code would.
        b->ReadInt();
        b->ReadString();
        b->ReadBytes();
        b->ReadByteArray();
        NetBuffer::Push(std::move(b));
    };
    for (std::size_t at = 0; at < size; at += step)
    {
        const std::size_t n = size - at < step ? size - at : step;
        // Three spare bytes in front put the payload at a non-zero Offset, so a processor that
        // ignored Offset would read the wrong bytes. For n = 4 the block has 7 bytes and the
        // payload fills 3 to 6.
        auto chunk = std::make_shared<ProcessorBuffer>(n + 3);
        std::memcpy(chunk->Data.data() + 3, data + at, n);
        chunk->Offset = 3;
        chunk->Length = static_cast<std::int32_t>(n);
        // Counted before Receive, because the end callback lowers the count and may run inside the
        // calls below.
        ++held;
        container.Receive(chunk);
        container.ProcessorReceive();
    }
    container.Send(std::make_shared<ProcessorBuffer>(16));
    container.ProcessorSend();
    NetCallbackQueue::Instance().Tick();
    return 0;
}
