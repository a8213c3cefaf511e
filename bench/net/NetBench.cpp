// Networking core benchmarks. Each figure has a baseline in the same run:
// Pike against OpenSSL ChaCha20 and memcpy; the parse processor against memcpy of the same bytes.

#include "support/AllocCounter.h"

#include "TestMessages.pb.h"
#include "keldra/net/NetBase.h"
#include "keldra/net/NetBuffer.h"
#include "keldra/net/NetParseProcessor.h"
#include "keldra/net/NetProtobuf.h"
#include "keldra/net/NetSocket.h"
#include "keldra/net/Pike.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

using namespace Keldra::Net;
using Keldra::Bench::AllocationScope;

// One MiB shared by the Pike, ChaCha20 and memcpy runs, so their bytes-per-second figures compare
// directly. The value also has to fit the int32 and int casts used for the lengths.
constexpr std::size_t k_CipherBytes = 1 << 20;

void BM_PikeEncode(benchmark::State& state)
{
    // Encode works in place and the context is never re-initialised, so each iteration runs the
    // keystream on from where the last one stopped and encodes the previous iteration's output
    // again.
    std::vector<std::uint8_t> data(k_CipherBytes, 0x5A);
    Pike pike(0x1234ABCDu);
    auto ctx = std::make_unique<PKContext>();
    pike.Init(0x0BADF00Du, *ctx);
    // Opened after the buffer and context exist, so their allocations stay outside the counted
    // scope.
    AllocationScope allocs(state);
    for (auto _ : state)
    {
        Pike::Encode(*ctx, data.data(), 0, static_cast<std::int32_t>(data.size()));
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_PikeEncode);

void BM_PikeGenerateBlock(benchmark::State& state)
{
    // Measures keystream generation without applying it to data. The throughput therefore counts
    // k_BlockSize generated bytes per iteration, which shows how much of the BM_PikeEncode cost is
    // Generate.
    Pike pike(0x1234ABCDu);
    auto ctx = std::make_unique<PKContext>();
    pike.Init(0x0BADF00Du, *ctx);
    for (auto _ : state)
    {
        Pike::Generate(*ctx);
        benchmark::DoNotOptimize(ctx->buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PKContext::k_BlockSize));
}
BENCHMARK(BM_PikeGenerateBlock);

void BM_PikeInit(benchmark::State& state)
{
    Pike pike(0x1234ABCDu);
    auto ctx = std::make_unique<PKContext>();
    std::uint32_t seed = 1;
    for (auto _ : state)
    {
        // A new seed on each turn keeps the key setup from being repeated on identical input.
        // Unsigned wrap-around of the seed is harmless here.
        pike.Init(seed++, *ctx);
        benchmark::DoNotOptimize(ctx->addikey[2].buffer[63]);
    }
}
BENCHMARK(BM_PikeInit);

void BM_ChaCha20(benchmark::State& state)
{
    std::vector<std::uint8_t> data(k_CipherBytes, 0x5A);
    std::vector<std::uint8_t> out(k_CipherBytes);
    // The initialisers set the first three bytes and the language zeroes the rest. EVP_chacha20
    // takes a 16-byte IV, made of a 4-byte block counter and a 12-byte nonce.
    const unsigned char key[32] = {1, 2, 3};
    const unsigned char iv[16] = {4, 5, 6};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key, iv);
    for (auto _ : state)
    {
        int n = 0;
        // Writes to a second buffer, unlike the in-place Pike run. The context is set up once, so
        // the cipher continues its stream across iterations and key setup stays out of the loop.
        EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ChaCha20);

// The copy size comes from the benchmark argument, so the same function is registered twice: as
// the cipher baseline and, under another name, as the parse baseline.
void BM_Memcpy(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> src(size, 0x5A);
    std::vector<std::uint8_t> dst(size);
    for (auto _ : state)
    {
        std::memcpy(dst.data(), src.data(), size);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Memcpy)->Arg(k_CipherBytes);

// ---- parse processor ---------------------------------------------------------------------------

class BenchSocket : public NetSocket
{
public:
    BenchSocket()
    {
        m_SocketID = 1;
        SetEncryptionCompleted(true);
        // The type list is a static setting and has to be assigned before BuildProcessorChain, so
        // that the chain is built with the parse processor.
        NetSetting::s_ProcessorTypelist = std::vector<ProcessorType>{ProcessorType::Of<NetParseProcessor>()};
        BuildProcessorChain();
    }
};

/// A 1 MiB stream of frames with `frameSize`-byte frames (header included) in 2048-byte chunks.
std::vector<ProcessorBufferPtr> MakeStream(std::size_t frameSize)
{
    // A frameSize below 6 would wrap the unsigned payload size. The finished stream must also be a
    // multiple of 2048 bytes, because each chunk copies a full 2048. Both registered sizes meet
    // this: 16384 frames of 64 bytes or 256 frames of 4096 bytes give exactly 1048576 bytes.
    constexpr std::size_t k_Total = 1 << 20;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(k_Total);
    NetBuffer frame;
    while (bytes.size() < k_Total)
    {
        frame.FlushBeforeSend(1000);
        frame.WriteByteArray(std::vector<std::uint8_t>(frameSize - 6, 0x42));
        frame.PackMessage();
        bytes.insert(bytes.end(), frame.Frame().begin(), frame.Frame().end());
    }
    std::vector<ProcessorBufferPtr> chunks;
    // One MiB yields 512 chunks. With 64-byte frames a chunk holds 32 whole frames; with 4096-byte
    // frames each frame spans two chunks, so the parser has to join them.
    for (std::size_t at = 0; at < bytes.size(); at += 2048)
    {
        auto chunk = std::make_shared<ProcessorBuffer>(2048);
        std::memcpy(chunk->Data.data(), bytes.data() + at, 2048);
        chunk->Length = 2048;
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

void BM_ParseProcessor(benchmark::State& state)
{
    const auto frameSize = static_cast<std::size_t>(state.range(0));
    const std::vector<ProcessorBufferPtr> chunks = MakeStream(frameSize);
    BenchSocket socket;
    NetProcessorContainer& container = socket.ProcessorContainer();
    std::int64_t frames = 0;
    // The callback receives ownership of each parsed buffer and pushes it back to the pool, so
    // later frames can reuse it instead of needing a new one.
    container.OneMessageParseCompletedCallBack = [&frames](std::int64_t, std::int32_t, std::unique_ptr<NetBuffer> b) {
        ++frames;
        NetBuffer::Push(std::move(b));
    };
    // The same chunks are fed in on each pass, which relies on parsing leaving their bytes
    // unchanged. The stream ends on a frame boundary, so no partial frame is carried into the next
    // pass.
    auto pass = [&] {
        for (const ProcessorBufferPtr& chunk : chunks)
        {
            container.Receive(chunk);
            container.ProcessorReceive();
        }
    };
    pass(); // warm the pool and the queues
    // Drops the warm-up frames, so the item count and the rate cover the measured passes alone.
    frames = 0;
    {
        // The inner block ends the allocation scope before the counters below are written.
        AllocationScope allocs(state);
        for (auto _ : state)
        {
            pass();
        }
    }
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunks.size() * 2048));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseProcessor)->Arg(64)->Arg(4096);
BENCHMARK(BM_Memcpy)->Arg(1 << 20)->Name("BM_Memcpy_ParseBaseline");

void BM_ContainerPushPop(benchmark::State& state)
{
    NetSetting::s_ProcessorTypelist = std::vector<ProcessorType>{ProcessorType::Of<NetProcessor>()};
    BenchSocket socket;
    NetProcessorContainer& container = socket.ProcessorContainer();
    // An empty end callback, so the figure holds the cost of the container and its chain with no
    // transport behind it.
    container.ProcessorSendEndCallBack = [](const ProcessorBufferPtr&) {};
    auto chunk = std::make_shared<ProcessorBuffer>(1024);
    // Queues 64 entries before a single ProcessorSend, so the queues have already been deeper than
    // the one entry that the measured loop holds at a time.
    for (int i = 0; i < 64; ++i)
    {
        container.Send(chunk);
    }
    container.ProcessorSend();
    AllocationScope allocs(state);
    for (auto _ : state)
    {
        container.Send(chunk);
        container.ProcessorSend();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ContainerPushPop);

// ---- buffers -----------------------------------------------------------------------------------

void BM_BuildAndPack64(benchmark::State& state)
{
    // Puts one buffer into the pool before counting starts. The loop holds one buffer at a time,
    // so one is enough.
    NetBuffer::Push(NetBuffer::Pop());
    const std::uint8_t payload[40] = {};
    AllocationScope allocs(state);
    for (auto _ : state)
    {
        std::unique_ptr<NetBuffer> b = NetBuffer::Pop();
        b->FlushBeforeSend(1234);
        b->WriteInt(1);
        b->WriteInt64(2);
        b->WriteShort(3);
        b->WriteFloat(4.0f);
        b->WriteDouble(5.0);
        b->WriteUByte(6);
        b->WriteBool(true);
        b->WriteByteArray(payload);
        b->PackMessage();
        benchmark::DoNotOptimize(b->MessageBuffer());
        NetBuffer::Push(std::move(b));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildAndPack64);

void BM_WriteReadTenFields(benchmark::State& state)
{
    NetBuffer b;
    AllocationScope allocs(state);
    for (auto _ : state)
    {
        // Without the reset each iteration would append to the fields of the one before.
        b.Reset();
        for (int i = 0; i < 2; ++i)
        {
            b.WriteInt(i);
            b.WriteShort(static_cast<std::int16_t>(i));
            b.WriteFloat(1.5f);
            b.WriteInt64(i);
            b.WriteUByte(7);
        }
        std::int64_t sum = 0;
        for (int i = 0; i < 2; ++i)
        {
            // Reads must follow the write order exactly, since the calls name no field. The sum
            // keeps each read in use: 0+0+1+0+7 = 8 for the first group and 1+1+1+1+7 = 11 for the
            // second, 19 in total, with 1.5 truncated to 1.
            sum += b.ReadInt();
            sum += b.ReadShort();
            sum += static_cast<std::int64_t>(b.ReadFloat());
            sum += b.ReadInt64();
            sum += b.ReadUByte();
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_WriteReadTenFields);

void BM_PoolPopPush(benchmark::State& state)
{
    // Same priming as in BM_BuildAndPack64; this loop leaves out the message work to show the bare
    // pool cost.
    NetBuffer::Push(NetBuffer::Pop());
    AllocationScope allocs(state);
    for (auto _ : state)
    {
        std::unique_ptr<NetBuffer> b = NetBuffer::Pop();
        benchmark::DoNotOptimize(b.get());
        NetBuffer::Push(std::move(b));
    }
}
BENCHMARK(BM_PoolPopPush);

void BM_PosAngleRoundTrip(benchmark::State& state)
{
    NetBuffer b;
    AllocationScope allocs(state);
    for (auto _ : state)
    {
        b.Reset();
        b.WritePosAngle(1234.5f, -20.25f, 300.0f, 45.0f);
        float x, y, z, a;
        b.ReadPosAngle(x, y, z, a);
        // Summing the four outputs keeps the compiler from dropping a read. The values are not
        // compared with the input.
        benchmark::DoNotOptimize(x + y + z + a);
    }
}
BENCHMARK(BM_PosAngleRoundTrip);

void BM_ProtobufPooledRoundTrip(benchmark::State& state)
{
    keldra::test::PlayerMove move;
    move.set_player_id(7);
    move.set_x(1.0f);
    move.set_y(2.0f);
    // At 26 characters the name exceeds the inline capacity of the common std::string
    // implementations, so the message carries a heap-backed string as well as a repeated field.
    move.set_name("traveller-with-a-long-name");
    for (int i = 0; i < 8; ++i)
    {
        move.add_path(i * 100);
    }
    NetBuffer b;
    auto round = [&] {
        b.Reset();
        b.WriteProtobuf(move);
        PooledMessage<keldra::test::PlayerMove> back = b.ReadProtobufPooled<keldra::test::PlayerMove>();
        benchmark::DoNotOptimize(back->player_id());
    };
    // The first round runs uncounted, so the growth of the buffer and the first pooled message
    // fall outside the allocation scope.
    round();
    AllocationScope allocs(state);
    for (auto _ : state)
    {
        round();
    }
}
BENCHMARK(BM_ProtobufPooledRoundTrip);

// ---- network thread ----------------------------------------------------------------------------

/// Records the start time of every tick.
class TickRecorder : public NetBase
{
public:
    // Destroy has to run here rather than be left to the base destructor: by then the mutex and
    // the vector would be gone and the Tick override no longer in effect.
    ~TickRecorder() override { Destroy(); }
    // This override would hide the other ConnectServer overloads of the base, which the using
    // declaration below brings back.
    std::int64_t ConnectServer(const std::string&, std::int32_t) override { return 0; }
    using NetBase::ConnectServer;
    std::int32_t Send(NetBuffer&, std::int64_t) override { return 0; }
    std::int32_t Broadcast(NetBuffer&, std::int64_t) override { return 0; }
    void Close(std::int64_t) override {}
    void CloseAll() override {}
    void Tick() override
    {
        std::lock_guard lock(mutex);
        starts.push_back(std::chrono::steady_clock::now());
    }
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> starts;
};

/// Tick intervals at the default 60 FPS over one second: median and worst, in ms.
void BM_NetThreadTickInterval60Fps(benchmark::State& state)
{
    double median = 0;
    double worst = 0;
    for (auto _ : state)
    {
        NetSetting::s_NetThreadFPS = 60;
        TickRecorder net;
        // Room for 256 entries against about 60 expected ticks, so push_back does not reallocate
        // inside a tick and distort the intervals.
        net.starts.reserve(256);
        net.Start();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Stops the ticking before starts is read without the lock. The destructor calls Destroy
        // once more, so a second call has to be accepted.
        net.Destroy();
        std::vector<double> intervals;
        // N recorded starts give N-1 intervals, and fewer than two starts give none, which the
        // checks below report as 0. At 60 FPS the ideal interval is about 16.67 ms.
        for (std::size_t i = 1; i < net.starts.size(); ++i)
        {
            intervals.push_back(std::chrono::duration<double, std::milli>(net.starts[i] - net.starts[i - 1]).count());
        }
        std::sort(intervals.begin(), intervals.end());
        median = intervals.empty() ? 0 : intervals[intervals.size() / 2];
        worst = intervals.empty() ? 0 : intervals.back();
    }
    state.counters["median_ms"] = median;
    state.counters["max_ms"] = worst;
}
// A single iteration is enough because each one sleeps for a second and gathers its own set of
// intervals.
BENCHMARK(BM_NetThreadTickInterval60Fps)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

// Defines main, so this source has to be linked as its own executable.
BENCHMARK_MAIN();
