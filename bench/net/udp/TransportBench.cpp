// End to end on loopback: a client transport sends frames with a 1 KiB body (no Pike), the test
// server of its kind echoes them, the client's chain delivers them. Each iteration keeps
// `window` frames in flight until all have come back, so items/s is messages per second
// round trip; the same load runs over TCP, KCP, UDP and WebSocket in one run. Every network
// thread ticks at 1000 per second. Counters: rtt_p50_us / rtt_p99_us (window 1 only),
// allocs/iter per message on the client side in steady state (the server runs in-process, so
// its allocations count too; see the chain benchmark for the client alone).
//
// BM_KcpChain: the [Parse, KCP] chain of two sockets over an in-memory link, one 1 KiB frame
// per iteration; allocs/iter is per message. Baseline in the same run: memcpy of the bytes.

#include "keldra-testserver/TestGameServer.h"
#include "keldra-testserver/UdpServers.h"
#include "keldra-testserver/WsServer.h"
#include "keldra/net/NetBuffer.h"
#include "keldra/net/NetCallbackQueue.h"
#include "keldra/net/NetKCPProcessor.h"
#include "keldra/net/NetParseProcessor.h"
#include "keldra/net/NetPikeEncryptionProcessor.h"
#include "keldra/net/NetProtocal.h"
#include "keldra/net/NetSetting.h"
#include "keldra/net/transports/ReliableConnectUdpNet.h"
#include "keldra/net/transports/TCPNet.h"
#include "keldra/net/transports/UdpNet.h"
#include "keldra/net/transports/WebSocketNet.h"
#include "keldra/platform/clock/ManualClock.h"
#include "support/AllocCounter.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace
{

using namespace Keldra;
using Net::NetBuffer;

// Measures the networking stack at two depths. The socket benchmarks pack one frame, send that
// same buffer repeatedly, and spin on the benchmark thread until a counter fed by a client
// callback or a server reaches the expected total. The chain benchmark has no sockets: it steps
// two linked processor chains by hand under a manual clock, so it measures work rather than
// waiting. The benchmarks share the static NetSetting fields, and those that use sockets or chains
// set their own processor list before building any of them; a new benchmark must do the same or it
// inherits the list of the one before.
constexpr std::size_t k_BodySize = 1024;
constexpr std::int32_t k_EchoId = 77;

// The numeric values are the benchmark's first argument, and the label in TransportArgs spells
// them out by hand, so reordering the enumerators means changing that label too.
enum class Kind
{
    Tcp,
    Kcp,
    Udp,
    Ws
};

/// One client transport connected to a server of its kind.
struct Rig
{
    std::unique_ptr<Tools::TestGameServer> tcpServer;
    std::unique_ptr<Tools::KcpTestServer> kcpServer;
    std::unique_ptr<Tools::UdpTestServer> udpServer;
    std::unique_ptr<Tools::WsTestServer> wsServer;
    std::unique_ptr<Net::NetBase> net;
    std::int64_t id = 0;
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> connected{false};

    // Starts the server first to learn its port, then the client, then polls for up to 10 s until
    // the connect message has set `connected`. A timeout is not reported here: the constructor
    // returns normally with the flag still false, so the caller has to check it before sending.
    explicit Rig(Kind kind)
    {
        // Static settings, written before the client is created. The list is replaced whole, so a
        // Pike or KCP entry set by another benchmark does not carry over.
        Net::NetSetting::s_ProcessorTypelist =
            std::vector<Net::ProcessorType>{Net::ProcessorType::Of<Net::NetParseProcessor>()};
        Net::NetSetting::s_NetThreadFPS = 1000;
        Net::NetSetting::s_NetBufferPoolMaxCount = 1024;
        switch (kind)
        {
        case Kind::Tcp:
        {
            tcpServer = std::make_unique<Tools::TestGameServer>(Tools::TestServerOptions{});
            const std::uint16_t port = tcpServer->Start();
            net = std::make_unique<Net::TCPNet>();
            // The callback has to be in place before ConnectServer, because the connect message
            // arrives through it; missing that message would leave the constructor waiting out its
            // full 10 s.
            Wire();
            id = net->ConnectServer("127.0.0.1", port);
            break;
        }
        case Kind::Kcp:
        {
            kcpServer = std::make_unique<Tools::KcpTestServer>(Tools::UdpServerOptions{});
            const std::uint16_t port = kcpServer->Start();
            net = std::make_unique<Net::ReliableConnectUdpNet>();
            Wire();
            id = net->ConnectServer("127.0.0.1", port);
            break;
        }
        case Kind::Udp:
        {
            udpServer = std::make_unique<Tools::UdpTestServer>(Tools::UdpServerOptions{});
            const std::uint16_t port = udpServer->Start();
            net = std::make_unique<Net::UdpNet>();
            Wire();
            id = net->ConnectServer("127.0.0.1", port);
            break;
        }
        case Kind::Ws:
        {
            wsServer = std::make_unique<Tools::WsTestServer>(Tools::WsServerOptions{});
            const std::uint16_t port = wsServer->Start();
            net = std::make_unique<Net::WSNet>();
            Wire();
            id = net->ConnectServer("ws://127.0.0.1:" + std::to_string(port));
            break;
        }
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!connected.load() && std::chrono::steady_clock::now() < end)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    ~Rig()
    {
        // The client goes first. Its callback writes `received` and `connected`, which are
        // declared after `net` and would therefore be destroyed before it if this were left to the
        // implicit member destruction.
        net.reset();
        if (wsServer)
        {
            wsServer->Stop();
        }
    }

    // Installs the message callback and then starts the client. Nothing on the benchmark thread
    // pumps messages while it waits, so the callback runs on another thread, which is why the two
    // fields it sets are atomic.
    void Wire()
    {
        net->SetOnAddMessageCallBack(
            [this](std::int64_t, std::int32_t protocolID, std::unique_ptr<NetBuffer> b)
            {
                if (protocolID == Net::NetProtocal::k_PT_CONNECT)
                {
                    connected.store(true);
                }
                else if (protocolID == k_EchoId)
                {
                    received.fetch_add(1, std::memory_order_release);
                }
                // The callback owns the buffer whatever the protocol id, so messages that match
                // neither branch are also handed back through Push.
                NetBuffer::Push(std::move(b));
            });
        net->Start();
    }

    /// Sends `count` frames and waits for their echoes; false on a 10 s stall.
    bool RoundTrip(NetBuffer& frame, std::uint64_t count)
    {
        const std::uint64_t target = received.load() + count;
        for (std::uint64_t i = 0; i < count; ++i)
        {
            net->Send(frame, id);
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (received.load(std::memory_order_acquire) < target)
        {
            if (std::chrono::steady_clock::now() > end)
            {
                return false;
            }
            // Yields instead of sleeping: a 1 ms sleep as in the constructor would be added to the
            // round-trip time being measured.
            std::this_thread::yield();
        }
        return true;
    }
};

// The library may call this function several times while it settles on an iteration count, and
// each call builds a new Rig, so connecting and warm-up are repeated but stay outside the timed
// loop.
void BM_Transport(benchmark::State& state)
{
    const auto kind = static_cast<Kind>(state.range(0));
    const auto window = static_cast<std::uint64_t>(state.range(1));
    Rig rig(kind);
    if (!rig.connected.load())
    {
        state.SkipWithError("no connection");
        return;
    }
    // Packed once and then sent unchanged for every message, so building the frame is not part of
    // the measurement. The id is written first, then the body, and PackMessage comes last.
    NetBuffer frame;
    frame.FlushBeforeSend(k_EchoId);
    std::vector<std::uint8_t> body(k_BodySize, 0xab);
    frame.WriteByteArray(body);
    frame.PackMessage();
    for (int i = 0; i < 20; ++i) // warm-up: pools and caches
    {
        if (!rig.RoundTrip(frame, window))
        {
            state.SkipWithError("stalled in warm-up (datagrams lost?)");
            return;
        }
    }
    std::vector<double> rtts;
    std::uint64_t messages = 0;
    {
        // The inner block ends the scope before the counters are read below, where its
        // "allocs/iter" entry is rescaled.
        Bench::AllocationScope allocations(state);
        for (auto _ : state)
        {
            const auto start = std::chrono::steady_clock::now();
            if (!rig.RoundTrip(frame, window))
            {
                state.SkipWithError("stalled (datagrams lost?)");
                return;
            }
            rtts.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
            messages += window;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(messages));
    // Counts each frame once although it crosses the loopback twice, so bytes/s is the payload
    // rate in one direction.
    state.SetBytesProcessed(static_cast<std::int64_t>(messages * frame.Length()));
    // Per message rather than per iteration (an iteration is `window` messages).
    state.counters["allocs/iter"] = benchmark::Counter(
        state.counters["allocs/iter"].value / static_cast<double>(std::max<std::uint64_t>(messages, 1)));
    // With a larger window a sample is the time for the whole batch, not the latency of one
    // message, so percentiles are given for window 1 only. For 200 sorted samples p50 is index 100
    // and p99 is index 198; a single sample gives index 0 for both.
    if (window == 1 && !rtts.empty())
    {
        std::sort(rtts.begin(), rtts.end());
        state.counters["rtt_p50_us"] = rtts[rtts.size() / 2];
        state.counters["rtt_p99_us"] = rtts[std::min(rtts.size() - 1, rtts.size() * 99 / 100)];
    }
}

void TransportArgs(benchmark::internal::Benchmark* b)
{
    for (const int window : {1, 64})
    {
        for (const Kind kind : {Kind::Tcp, Kind::Kcp, Kind::Ws, Kind::Udp})
        {
            b->Args({static_cast<int>(kind), window});
        }
    }
    b->ArgNames({"kind(0tcp,1kcp,2udp,3ws)", "window"});
}
// Wall-clock time is used because most of the work happens on the network and server threads,
// which the CPU time of the benchmark thread would not show.
BENCHMARK(BM_Transport)->Apply(TransportArgs)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

/// One way, Pike on: the client sends 3000-byte frames, the server only counts them (TCP and
/// WebSocket in the same run). An iteration is 1000 frames.
void BM_OneWayPike(benchmark::State& state)
{
    const bool ws = state.range(0) == 1;
    constexpr std::uint32_t k_Key = 0x5eed1234;
    constexpr std::uint64_t k_Frames = 1000;
    // The client's chain is Parse followed by Pike, and the server options below get the same key,
    // so both sides agree on the cipher stream.
    Net::NetSetting::s_ProcessorTypelist =
        std::vector<Net::ProcessorType>{Net::ProcessorType::Of<Net::NetParseProcessor>(),
                                        Net::ProcessorType::Of<Net::NetPikeEncryptionProcessor>()};
    Net::NetSetting::s_PikeGeniusNumber = k_Key;
    Net::NetSetting::s_NetThreadFPS = 1000;
    std::unique_ptr<Tools::TestGameServer> tcpServer;
    std::unique_ptr<Tools::WsTestServer> wsServer;
    std::unique_ptr<Net::NetBase> net;
    std::atomic<bool> connected{false};
    std::int64_t id = 0;
    auto wire = [&]
    {
        net->SetOnAddMessageCallBack(
            [&](std::int64_t, std::int32_t protocolID, std::unique_ptr<NetBuffer> b)
            {
                if (protocolID == Net::NetProtocal::k_PT_CONNECT)
                {
                    connected.store(true);
                }
                NetBuffer::Push(std::move(b));
            });
        net->Start();
    };
    if (ws)
    {
        Tools::WsServerOptions options;
        options.pikeKey = k_Key;
        options.script = Tools::WsScript::Silent;
        wsServer = std::make_unique<Tools::WsTestServer>(options);
        const std::uint16_t port = wsServer->Start();
        net = std::make_unique<Net::WSNet>();
        wire();
        id = net->ConnectServer("ws://127.0.0.1:" + std::to_string(port));
    }
    else
    {
        Tools::TestServerOptions options;
        options.pikeKey = k_Key;
        options.script = Tools::ServerScript::Silent;
        tcpServer = std::make_unique<Tools::TestGameServer>(options);
        const std::uint16_t port = tcpServer->Start();
        net = std::make_unique<Net::TCPNet>();
        wire();
        id = net->ConnectServer("127.0.0.1", port);
    }
    // Only the server chosen by `ws` exists; the other pointer is null, so the choice has to be
    // made on each call.
    auto framesAtServer = [&] { return ws ? wsServer->FramesReceived() : tcpServer->FramesReceived(); };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!connected.load() && std::chrono::steady_clock::now() < end)
    {
        // Connection here depends on this thread: without the Tick the posted connect would never
        // reach the callback and the loop would run into its deadline. The Rig's wait needs no
        // Tick because its chain has no Pike processor.
        Net::NetCallbackQueue::Instance().Tick(); // the Pike processor posts its connect here
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!connected.load())
    {
        state.SkipWithError("no connection");
        return;
    }
    NetBuffer frame;
    frame.FlushBeforeSend(k_EchoId);
    // 2994 body bytes plus the 6 that packing adds make the 3000-byte frame.
    std::vector<std::uint8_t> body(3000 - 6, 0x11);
    frame.WriteByteArray(body);
    frame.PackMessage();
    std::uint64_t sent = 0;
    for (auto _ : state)
    {
        for (std::uint64_t i = 0; i < k_Frames; ++i)
        {
            net->Send(frame, id);
        }
        // `sent` is a running total because the server's count is not reset between iterations:
        // the third iteration waits for 3000 frames, not 1000.
        sent += k_Frames;
        while (framesAtServer() < sent)
        {
            std::this_thread::yield();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(sent));
    state.SetBytesProcessed(static_cast<std::int64_t>(sent * frame.Length()));
    // Destroyed explicitly before the server stops and before `connected`, which the callback
    // captures by reference and which would otherwise go out of scope ahead of `net`.
    net.reset();
    if (wsServer)
    {
        wsServer->Stop();
    }
}
BENCHMARK(BM_OneWayPike)->ArgName("ws")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

/// A socket with the [Parse, KCP] chain; datagrams go to `peer`, chunks are recycled.
class ChainEnd : public Net::NetSocket, public Net::IProcessorChunkPool
{
public:
    // Builds the chain from the current processor list, so NetSetting must be set beforehand. The
    // three callbacks then close the loop: outgoing chunks are delivered to the peer, consumed
    // chunks return to the cache, and finished messages are counted.
    ChainEnd()
    {
        BuildProcessorChain();
        Net::NetProcessorContainer& c = ProcessorContainer();
        c.ProcessorSendEndCallBack = [this](const Net::ProcessorBufferPtr& chunk)
        {
            if (peer != nullptr)
            {
                // The bytes are copied into a chunk from the receiver's own cache, so each end
                // gets back only chunks it handed out and neither cache drains into the other.
                Net::ProcessorBufferPtr copy = peer->TakeProcessorChunk();
                copy->Data.resize(static_cast<std::size_t>(chunk->Length));
                std::memcpy(copy->Data.data(), chunk->Bytes(), static_cast<std::size_t>(chunk->Length));
                copy->Length = chunk->Length;
                peer->ProcessorContainer().Receive(std::move(copy));
            }
            ReturnProcessorChunk(chunk);
        };
        c.ProcessorReceiveEndCallBack = [this](const Net::ProcessorBufferPtr& chunk)
        { ReturnProcessorChunk(chunk); };
        c.OneMessageParseCompletedCallBack = [this](std::int64_t, std::int32_t, std::unique_ptr<NetBuffer> b)
        {
            ++messages;
            NetBuffer::Push(std::move(b));
        };
    }
    // Takes the most recently returned chunk, or allocates when the cache is empty. Offset and
    // Length are reset but Data keeps its old size and contents, which saves the allocation; the
    // caller must resize Data and set Length itself.
    Net::ProcessorBufferPtr TakeProcessorChunk() override
    {
        if (m_Cache.empty())
        {
            return std::make_shared<Net::ProcessorBuffer>();
        }
        Net::ProcessorBufferPtr chunk = std::move(m_Cache.back());
        m_Cache.pop_back();
        chunk->Offset = 0;
        chunk->Length = 0;
        return chunk;
    }
    // Nothing checks for duplicates, so a chunk must be returned once only; a second return would
    // let two later takers share it.
    void ReturnProcessorChunk(Net::ProcessorBufferPtr chunk) override { m_Cache.push_back(std::move(chunk)); }
    void Step()
    {
        ProcessorContainer().ProcessorSend();
        ProcessorContainer().ProcessorReceive();
        ProcessorContainer().ProcessorUpdate();
    }
    Net::NetKCPProcessor& Kcp()
    {
        return *static_cast<Net::NetKCPProcessor*>(ProcessorContainer().LastProcessor());
    }

    // Not owned. While it is null, outgoing data is dropped but the chunk is still recycled.
    ChainEnd* peer = nullptr;
    std::uint64_t messages = 0;

private:
    std::vector<Net::ProcessorBufferPtr> m_Cache;
};

void BM_KcpChain(benchmark::State& state)
{
    Net::NetSetting::s_ProcessorTypelist = std::vector<Net::ProcessorType>{
        Net::ProcessorType::Of<Net::NetParseProcessor>(), Net::ProcessorType::Of<Net::NetKCPProcessor>()};
    Net::NetSetting::s_NetBufferPoolMaxCount = 1024;
    // The chain's processors take the host's clock; the link's time moves 10 ms per step.
    Platform::Host host;
    auto clock = std::make_shared<Platform::ManualClock>();
    host.Set<Platform::IClock>(clock);
    // Must precede the two ends, whose constructors build the chains that take the clock. Being
    // declared earlier, it also outlives them.
    Platform::ScopedHost scope(host);
    ChainEnd a;
    ChainEnd b;
    a.peer = &b;
    b.peer = &a;
    NetBuffer frame;
    frame.FlushBeforeSend(k_EchoId);
    std::vector<std::uint8_t> body(k_BodySize, 0xcd);
    frame.WriteByteArray(body);
    frame.PackMessage();
    // Sends one frame from `a` and steps both ends until `b` has delivered it. The clock has to
    // move inside the loop because KCP transmits from time-driven updates; with time standing
    // still the loop could spin forever. No real time is waited for, so an iteration costs only
    // the processing.
    auto one = [&]
    {
        Net::ProcessorBufferPtr chunk = a.TakeProcessorChunk();
        chunk->Data.resize(static_cast<std::size_t>(frame.Length()));
        std::memcpy(chunk->Data.data(), frame.MessageBuffer(), static_cast<std::size_t>(frame.Length()));
        chunk->Length = frame.Length();
        a.ProcessorContainer().Send(std::move(chunk));
        const std::uint64_t target = b.messages + 1;
        while (b.messages < target)
        {
            clock->Advance(std::chrono::milliseconds(10));
            a.Step();
            b.Step();
        }
    };
    // Lets the chunk caches and buffer pools fill before allocations are counted.
    for (int i = 0; i < 1000; ++i)
    {
        one();
    }
    {
        Bench::AllocationScope allocations(state);
        for (auto _ : state)
        {
            one();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * frame.Length());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_KcpChain);

void BM_MemcpyBaseline(benchmark::State& state)
{
    // 1030 bytes, the same size as the packed frame in the chain benchmark.
    std::vector<std::uint8_t> from(k_BodySize + 6, 1);
    std::vector<std::uint8_t> to(k_BodySize + 6);
    for (auto _ : state)
    {
        std::memcpy(to.data(), from.data(), from.size());
        // Together with ClobberMemory this makes the copied bytes count as used, so the compiler
        // cannot drop the memcpy.
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * from.size()));
}
BENCHMARK(BM_MemcpyBaseline);

} // namespace

BENCHMARK_MAIN();
