// TCP end to end on loopback: client send → server echo → client dispatch through
// ClientNetManager with [Parse, Pike], side by side with a plain Boost.Asio client that writes and
// reads the same frames (no pipeline). Also the round-trip time distribution per network-thread
// rate, server → client delivery, and allocations per message on the client.
//
// The peer is a small blocking echo thread with fixed buffers (it allocates nothing, so the
// allocation counter sees only the client): it answers the seed packet's keystreams by
// decrypting with one and encrypting with the other, which echoes frames unchanged.

#include "keldra/net/ClientNetManager.h"
#include "keldra/net/NetBuffer.h"
#include "keldra/net/NetMessageQueue.h"
#include "keldra/net/NetParseProcessor.h"
#include "keldra/net/NetPikeEncryptionProcessor.h"
#include "keldra/net/NetSetting.h"
#include "keldra/net/Pike.h"
#include "keldra/net/transports/Asio.h"
#include "support/AllocCounter.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using namespace Keldra::Net;
using Keldra::Bench::AllocationScope;
namespace asio = Keldra::Net::asio;

// Both ends must use the same key: the peer builds its Pike from it and Client stores it in
// NetSetting.
constexpr std::uint32_t k_Key = 0x1234abcdu;
constexpr std::uint32_t k_Seed = 0x0badf00du;
// With the 6-byte header a frame is 70 bytes. The hand-written headers put the length in one byte
// and leave the upper three at zero, so the body must not exceed 249 bytes.
constexpr std::size_t k_Body = 64;

/// One connection at a time: optional seed packet, then echo (or a flood of frames).
class RawPeer
{
public:
    RawPeer(bool pike, std::uint64_t floodFrames) : m_Pike(pike), m_Flood(floodFrames)
    {
        // The port stays 0 in the zeroed address, so the system picks a free one and getsockname
        // reads it back in network byte order. The socket is listening before the constructor
        // returns, which means a client can connect right away, even before the thread reaches its
        // first accept.
        m_Listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_Listen, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(m_Listen, 4);
        socklen_t length = sizeof(address);
        ::getsockname(m_Listen, reinterpret_cast<sockaddr*>(&address), &length);
        m_Port = ntohs(address.sin_port);
        // Started last, because Run uses the listening socket and the flags set above.
        m_Thread = std::thread([this] { Run(); });
    }
    ~RawPeer()
    {
        // The thread must be joined before the listening socket is closed, as Run still polls it.
        // The poll calls time out after 20 ms, so an idle peer notices the flag quickly. The
        // benchmarks end the client before the peer, which closes the connection Serve is working
        // on.
        m_Stop.store(true);
        m_Thread.join();
        ::close(m_Listen);
    }
    std::uint16_t Port() const { return m_Port; }

private:
    bool WriteAll(int fd, const std::uint8_t* data, std::size_t n)
    {
        // send may take part of the data, so the loop moves on by what was accepted: if 40000 of
        // 65536 bytes go out, the next call offers the remaining 25536. MSG_NOSIGNAL turns a
        // closed connection into an error return instead of a SIGPIPE that would end the process.
        // A stop request with bytes left returns false.
        while (n > 0 && !m_Stop.load())
        {
            const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
            if (w <= 0)
            {
                return false;
            }
            data += w;
            n -= static_cast<std::size_t>(w);
        }
        return n == 0;
    }

    void Run()
    {
        ::pthread_setname_np(::pthread_self(), "peer");
        while (!m_Stop.load())
        {
            pollfd waiter{m_Listen, POLLIN, 0};
            // The timeout lets the loop look at m_Stop even if no client ever connects; a blocking
            // accept would hold up the join in the destructor.
            if (::poll(&waiter, 1, 20) <= 0)
            {
                continue;
            }
            const int fd = ::accept(m_Listen, nullptr, nullptr);
            if (fd < 0)
            {
                continue;
            }
            // Disables Nagle's algorithm, so small echoes leave at once instead of waiting for
            // earlier data to be acknowledged.
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            // Serves this client until it disconnects, fails or the peer is stopped; the next
            // connection is accepted after that.
            Serve(fd);
            ::close(fd);
        }
    }

    void Serve(int fd)
    {
        Pike pike(k_Key);
        // Two contexts, one per direction, because each keystream advances with the bytes of its
        // own direction. In a flood the send side moves far ahead while the receive side stays
        // put.
        PKContext send{};
        PKContext receive{};
        if (m_Pike)
        {
            // The seed packet is four zero bytes followed by the seed, high byte first: 0x0badf00d
            // becomes 0b ad f0 0d. It is sent unencrypted, since the client needs the seed to set
            // up its own keystreams.
            std::uint8_t packet[8] = {0, 0, 0, 0};
            packet[4] = static_cast<std::uint8_t>(k_Seed >> 24);
            packet[5] = static_cast<std::uint8_t>(k_Seed >> 16);
            packet[6] = static_cast<std::uint8_t>(k_Seed >> 8);
            packet[7] = static_cast<std::uint8_t>(k_Seed);
            pike.Init(k_Seed, send);
            pike.Init(k_Seed, receive);
            if (!WriteAll(fd, packet, 8))
            {
                return;
            }
        }
        if (m_Flood > 0)
        {
            // After the flood control falls through to the echo loop, which keeps the connection
            // open until the client has read the frames and closes it.
            Flood(fd, pike, send);
        }
        while (!m_Stop.load())
        {
            pollfd waiter{fd, POLLIN, 0};
            if (::poll(&waiter, 1, 20) <= 0)
            {
                continue;
            }
            const ssize_t n = ::recv(fd, m_Buffer.data(), m_Buffer.size(), 0);
            // Zero means the client closed the connection and a negative value is an error; either
            // way Run closes the descriptor and waits for another client.
            if (n <= 0)
            {
                return;
            }
            if (m_Pike)
            {
                // The keystream follows byte positions, not frames, so a read may end in the
                // middle of a frame. Both calls must cover the same n bytes in arrival order, or
                // the client would decode garbage from that point on.
                Pike::Encode(receive, m_Buffer.data(), 0, static_cast<std::int32_t>(n));
                Pike::Encode(send, m_Buffer.data(), 0, static_cast<std::int32_t>(n));
            }
            if (!WriteAll(fd, m_Buffer.data(), static_cast<std::size_t>(n)))
            {
                return;
            }
        }
    }

    void Flood(int fd, Pike& pike, PKContext& send)
    {
        (void)pike;
        constexpr std::size_t k_Frame = k_Body + 6;
        // As many whole frames as fit the 64 KiB buffer: 65536 / 70 = 936 frames, or 65520 bytes.
        // A flood of 1000000 frames takes 1068 full blocks and a last one of 352.
        constexpr std::size_t k_PerBlock = 64 * 1024 / k_Frame;
        std::uint64_t left = m_Flood;
        while (left > 0 && !m_Stop.load())
        {
            const std::size_t frames = static_cast<std::size_t>(std::min<std::uint64_t>(left, k_PerBlock));
            // Headers and bodies are rebuilt for each block because Encode overwrites the buffer
            // in place. The header holds the total length 70, then message id 9 in two bytes, high
            // byte first.
            for (std::size_t i = 0; i < frames; ++i)
            {
                std::uint8_t* f = m_Buffer.data() + i * k_Frame;
                f[0] = 0;
                f[1] = 0;
                f[2] = 0;
                f[3] = static_cast<std::uint8_t>(k_Frame);
                f[4] = 0;
                f[5] = 9;
                std::memset(f + 6, static_cast<int>(i), k_Body);
            }
            if (m_Pike)
            {
                Pike::Encode(send, m_Buffer.data(), 0, static_cast<std::int32_t>(frames * k_Frame));
            }
            if (!WriteAll(fd, m_Buffer.data(), frames * k_Frame))
            {
                return;
            }
            left -= frames;
        }
    }

    bool m_Pike;
    std::uint64_t m_Flood;
    int m_Listen = -1;
    std::uint16_t m_Port = 0;
    // Written by the destroying thread while the peer thread reads it, hence atomic. The other
    // members used by Run are set before the thread starts.
    std::atomic<bool> m_Stop{false};
    // Fixed storage shared by echo and flood, which never overlap because both run in turn on the
    // peer thread.
    std::array<std::uint8_t, 64 * 1024> m_Buffer{};
    std::thread m_Thread;
};

/// A connected manager with the [Parse, Pike] chain; counts received messages of id 9.
class Client
{
public:
    Client(std::uint16_t port, std::int32_t fps, bool wakeOnWork = true)
    {
        // NetSetting is static and shared by the whole process, so the values are assigned before
        // Init and Connect, and each new Client overwrites those of the previous one.
        NetSetting::s_NetThreadWakeOnWork = wakeOnWork;
        NetSetting::s_ProcessorTypelist = std::vector<ProcessorType>{
            ProcessorType::Of<NetParseProcessor>(), ProcessorType::Of<NetPikeEncryptionProcessor>()};
        NetSetting::s_PikeGeniusNumber = k_Key;
        NetSetting::s_NetThreadFPS = fps;
        NetSetting::s_MsgProcessTimeSlice = 1.0f; // drain the queue each Tick
        NetSetting::s_NetBufferPoolMaxCount = 32768; // above the largest window
        m_Manager.Init();
        // The id matches the one GetSendBuffer is given and the one in the flood headers. The
        // counter is a plain integer, which relies on handlers being run from Tick on the thread
        // that also reads it.
        m_Manager.Register(9, [this](NetBuffer&) { ++m_Received; });
        m_Manager.RegisterConnect([this](std::int64_t) { m_Connected = true; });
        m_Manager.Connect("127.0.0.1", port);
        // Connect returns before the connection is reported, so the manager is ticked until the
        // connect handler has run. The loop has no time limit and needs a peer that is already
        // listening.
        while (!m_Connected)
        {
            m_Manager.Tick();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    // The handlers capture this, so the manager is shut down while the counters they write to
    // still exist. Members are destroyed in reverse order, which would otherwise end the counters
    // before the manager.
    ~Client() { m_Manager.Destroy(); }

    void Send()
    {
        // The buffer comes from the manager and is handed back by reference; this class never
        // frees it. With 64 body bytes the frame on the wire is 70 bytes.
        NetBuffer* buffer = m_Manager.GetSendBuffer(9);
        buffer->WriteByteArray(m_Body.data(), 0, static_cast<std::int32_t>(m_Body.size()));
        m_Manager.Send(*buffer);
    }
    /// Ticks until `count` messages have arrived in total.
    void WaitFor(std::uint64_t count)
    {
        while (m_Received < count)
        {
            m_Manager.Tick();
            // Checked again after Tick so that the last message ends the wait without a needless
            // yield. Otherwise the yield gives the network and peer threads a chance to run.
            if (m_Received < count)
            {
                std::this_thread::yield();
            }
        }
    }
    std::uint64_t Received() const { return m_Received; }
    void Tick() { m_Manager.Tick(); }

private:
    ClientNetManager m_Manager;
    std::vector<std::uint8_t> m_Body = std::vector<std::uint8_t>(k_Body, 0x42);
    std::uint64_t m_Received = 0;
    bool m_Connected = false;
};

void BM_PipelineEcho(benchmark::State& state)
{
    const auto batch = static_cast<std::int32_t>(state.range(1));
    RawPeer peer(true, 0);
    Client client(peer.Port(), static_cast<std::int32_t>(state.range(0)));
    // Client never resets its count, so the target grows with each round. With a batch of 1000 the
    // third round waits for 3000.
    std::uint64_t expected = 0;
    auto round = [&]
    {
        // The whole batch is queued before the first Tick of the round, so up to a full batch can
        // be outstanding at once.
        for (std::int32_t i = 0; i < batch; ++i)
        {
            client.Send();
        }
        expected += static_cast<std::uint64_t>(batch);
        client.WaitFor(expected);
    };
    for (int warm = 0; warm < 20; ++warm) // fill the pools and caches
    {
        round();
    }
    {
        AllocationScope allocs(state);
        for (auto _ : state)
        {
            round();
        }
    }
    // UseRealTime below makes the rate follow elapsed time. CPU time of the main thread would miss
    // the work done on the network and peer threads.
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PipelineEcho)
    ->ArgNames({"fps", "batch"})
    ->Args({60, 1000})
    ->Args({250, 1000})
    ->Args({1000, 1000})
    ->Args({1000, 20000})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

/// 100k messages echoed after warm-up: allocations on the client (the peer allocates nothing).
void BM_PipelineAllocations(benchmark::State& state)
{
    constexpr std::int32_t k_Batch = 1000;
    constexpr int k_Rounds = 100;
    RawPeer peer(true, 0);
    Client client(peer.Port(), 1000);
    std::uint64_t expected = 0;
    // Same round as in BM_PipelineEcho, here with a fixed batch so that the number of measured
    // messages is known in advance: 100 rounds of 1000.
    auto round = [&]
    {
        for (std::int32_t i = 0; i < k_Batch; ++i)
        {
            client.Send();
        }
        expected += k_Batch;
        client.WaitFor(expected);
    };
    // The chunk caches grow to the largest number of chunks in flight, which timing rarely
    // raises: two million messages of warm-up leave 0 to a dozen growths in the measured 100k.
    for (int warm = 0; warm < 2000; ++warm)
    {
        round();
    }
    // One round whose whole batch arrives before the game thread dispatches: the message and
    // buffer pools then hold a full batch, the most a round can have outstanding.
    for (std::int32_t i = 0; i < k_Batch; ++i)
    {
        client.Send();
    }
    expected += k_Batch;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client.WaitFor(expected);
    for (auto _ : state)
    {
        // Takes the difference of two readings of the global counter, which covers the network
        // thread as well as this one.
        const std::uint64_t before = Keldra::Bench::AllocationCount();
        for (int r = 0; r < k_Rounds; ++r)
        {
            round();
        }
        // Read before state.counters is touched, because adding a counter may itself allocate.
        // Twelve allocations over 100000 messages would be reported as 0.00012 per message.
        const auto n = static_cast<double>(Keldra::Bench::AllocationCount() - before);
        state.counters["allocs"] = n;
        state.counters["allocs/msg"] = n / (k_Batch * k_Rounds);
    }
    state.SetItemsProcessed(state.iterations() * k_Batch * k_Rounds);
}
BENCHMARK(BM_PipelineAllocations)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlainAsioEcho(benchmark::State& state)
{
    // The peer runs without Pike here, so no seed packet arrives and the frames travel as plain
    // bytes.
    const auto k_Batch = static_cast<std::int32_t>(state.range(0));
    RawPeer peer(false, 0);
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), peer.Port()});
    socket.set_option(asio::ip::tcp::no_delay(true));
    constexpr std::size_t k_Frame = k_Body + 6;
    // The batch is built once and sent unchanged in each iteration, so the loop measures socket
    // work and frame cutting rather than message building.
    std::vector<std::uint8_t> out(k_Frame * static_cast<std::size_t>(k_Batch), 0x42);
    for (std::int32_t i = 0; i < k_Batch; ++i)
    {
        std::uint8_t* f = out.data() + static_cast<std::size_t>(i) * k_Frame;
        f[0] = f[1] = f[2] = 0;
        f[3] = static_cast<std::uint8_t>(k_Frame);
        f[4] = 0;
        f[5] = 9;
    }
    std::vector<std::uint8_t> in(64 * 1024);
    for (auto _ : state)
    {
        asio::write(socket, asio::buffer(out));
        // Read back and cut the frames by their headers.
        std::size_t frames = 0;
        std::size_t held = 0;
        // Reads append after the held bytes, and whole frames are then cut from the front. A first
        // read of 65536 bytes gives 936 frames and leaves 16 bytes, which move to the start and
        // are completed by the next read. The remainder is always shorter than one 70-byte frame,
        // so there is room to read more.
        while (frames < static_cast<std::size_t>(k_Batch))
        {
            held += socket.read_some(asio::buffer(in.data() + held, in.size() - held));
            std::size_t pos = 0;
            // Six bytes are needed before the length can be read. The length includes the header,
            // so pos += length lands on the next frame.
            while (held - pos >= 6)
            {
                const std::size_t length = (std::size_t(in[pos]) << 24) | (std::size_t(in[pos + 1]) << 16) |
                                           (std::size_t(in[pos + 2]) << 8) | in[pos + 3];
                if (held - pos < length)
                {
                    break;
                }
                benchmark::DoNotOptimize(in[pos + 6]);
                pos += length;
                ++frames;
            }
            // The source and destination may overlap, which memcpy does not allow.
            std::memmove(in.data(), in.data() + pos, held - pos);
            held -= pos;
        }
    }
    state.SetItemsProcessed(state.iterations() * k_Batch);
}
BENCHMARK(BM_PlainAsioEcho)
    ->ArgName("batch")
    ->Arg(1000)
    ->Arg(20000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

/// Streaming echo: the client keeps up to `window` messages in flight, sending more as answers
/// are dispatched; one manager `Tick` per loop turn (the slice drains the queue).
void BM_PipelineStream(benchmark::State& state)
{
    const auto window = static_cast<std::uint64_t>(state.range(1));
    constexpr std::uint64_t k_Messages = 200'000;
    RawPeer peer(true, 0);
    Client client(peer.Port(), static_cast<std::int32_t>(state.range(0)), state.range(2) != 0);
    std::uint64_t sent = 0;
    auto stream = [&](std::uint64_t count)
    {
        const std::uint64_t base = client.Received();
        // Each call waits for its full count, so sent equals Received on entry and the calls can
        // follow one another without leftovers.
        const std::uint64_t end = sent + count;
        while (client.Received() - base < count)
        {
            // sent minus Received is the number in flight. With a window of 1000, 1500 sent and
            // 700 received there are 800 in flight, so 200 more go out before the next Tick.
            // Nothing is sent beyond end, which lets the window run empty at the close.
            while (sent < end && sent - client.Received() < window)
            {
                client.Send();
                ++sent;
            }
            client.Tick();
        }
    };
    // Scales with the window, 40000 messages for 1000 and 400000 for 10000, so the warm-up has
    // full windows in flight.
    stream(window * 40); // fill the pools and caches
    {
        AllocationScope allocs(state);
        for (auto _ : state)
        {
            stream(k_Messages);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(k_Messages));
}
BENCHMARK(BM_PipelineStream)
    ->ArgNames({"fps", "window", "wake"})
    ->Args({60, 1000, 1})
    ->Args({60, 10000, 1})
    ->Args({1000, 1000, 1})
    ->Args({1000, 10000, 1})
    ->Args({1000, 10000, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

/// The same stream over one plain Asio socket on one thread: the same frames on the wire (Pike
/// on after the seed packet), cut by their headers and counted, no pipeline in between.
void BM_PlainAsioStream(benchmark::State& state)
{
    const auto window = static_cast<std::uint64_t>(state.range(0));
    constexpr std::uint64_t k_Messages = 200'000;
    constexpr std::size_t k_Frame = k_Body + 6;
    constexpr std::size_t k_MaxPerWrite = 64 * 1024 / k_Frame;
    RawPeer peer(true, 0);
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), peer.Port()});
    socket.set_option(asio::ip::tcp::no_delay(true));
    std::uint8_t seedPacket[8];
    // Reads exactly the 8 bytes of the seed packet. They must be consumed first, because the
    // encrypted frames follow directly in the same stream.
    asio::read(socket, asio::buffer(seedPacket));
    const std::uint32_t seed = (std::uint32_t(seedPacket[4]) << 24) | (std::uint32_t(seedPacket[5]) << 16) |
                               (std::uint32_t(seedPacket[6]) << 8) | seedPacket[7];
    Pike pike(k_Key);
    // Separate contexts from the same seed, since sending and receiving advance at different
    // times.
    auto encrypt = std::make_unique<PKContext>();
    auto decrypt = std::make_unique<PKContext>();
    pike.Init(seed, *encrypt);
    pike.Init(seed, *decrypt);

    // A plaintext template that is never encrypted itself. It is copied to out for each write
    // because Encode changes its buffer in place.
    std::vector<std::uint8_t> frames(k_Frame * k_MaxPerWrite, 0x42);
    for (std::size_t i = 0; i < k_MaxPerWrite; ++i)
    {
        std::uint8_t* f = frames.data() + i * k_Frame;
        f[0] = f[1] = f[2] = 0;
        f[3] = static_cast<std::uint8_t>(k_Frame);
        f[4] = 0;
        f[5] = 9;
    }
    std::vector<std::uint8_t> out(frames.size());
    std::vector<std::uint8_t> in(64 * 1024);
    std::size_t held = 0;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint64_t end = 0;
    // Allows one write at a time. The out buffer must stay untouched until the write completes,
    // and the bytes must reach the wire in the order in which the keystream was applied.
    bool writing = false;

    // Held in std::function so that each operation can be started again from its own completion
    // handler. The handlers refer to these variables by reference, so they must outlive
    // context.run().
    std::function<void()> write;
    std::function<void()> read;
    write = [&]
    {
        // The order of the tests matters. While a write is pending, echoes of its first part may
        // already be counted although sent is not yet updated, and sent - received could wrap
        // below zero. Testing writing first avoids that subtraction.
        if (writing || sent >= end || sent - received >= window)
        {
            return;
        }
        // The smallest of what is left to send, the free part of the window and one buffer load.
        // With a window of 1000, after 936 frames sent and none received, the next write has 64
        // frames.
        const auto n = static_cast<std::size_t>(
            std::min<std::uint64_t>({end - sent, window - (sent - received), k_MaxPerWrite}));
        std::memcpy(out.data(), frames.data(), n * k_Frame);
        Pike::Encode(*encrypt, out.data(), 0, static_cast<std::int32_t>(n * k_Frame));
        writing = true;
        // n is captured by value because the lambda that owns it has returned by the time the
        // handler runs; the captured variables of the enclosing function live on.
        asio::async_write(socket, asio::buffer(out.data(), n * k_Frame),
                          [&, n](const boost::system::error_code& error, std::size_t)
                          {
                              writing = false;
                              if (!error)
                              {
                                  sent += n;
                                  write();
                              }
                          });
    };
    read = [&]
    {
        // New bytes go after the partial frame kept from the previous read. That remainder is
        // shorter than one frame, so the space offered is never empty.
        socket.async_read_some(asio::buffer(in.data() + held, in.size() - held),
                               [&](const boost::system::error_code& error, std::size_t bytes)
                               {
                                   if (error)
                                   {
                                       return;
                                   }
                                   // Decodes just the newly arrived bytes, starting at held. The
                                   // kept bytes are plaintext already, and passing them again
                                   // would both garble them and push the keystream out of step.
                                   Pike::Encode(*decrypt, in.data(), static_cast<std::int32_t>(held),
                                                static_cast<std::int32_t>(bytes));
                                   held += bytes;
                                   std::size_t pos = 0;
                                   while (held - pos >= 6)
                                   {
                                       const std::size_t length =
                                           (std::size_t(in[pos]) << 24) | (std::size_t(in[pos + 1]) << 16) |
                                           (std::size_t(in[pos + 2]) << 8) | in[pos + 3];
                                       if (held - pos < length)
                                       {
                                           break;
                                       }
                                       benchmark::DoNotOptimize(in[pos + 6]);
                                       pos += length;
                                       ++received;
                                   }
                                   std::memmove(in.data(), in.data() + pos, held - pos);
                                   held -= pos;
                                   // Received frames have opened the window, so sending is tried
                                   // here as well as after a finished write. Without this a sender
                                   // that stopped on a full window would never resume.
                                   write();
                                   // No further read is posted once the target is reached. The
                                   // context then runs out of work, and that is what makes run()
                                   // return.
                                   if (received < end)
                                   {
                                       read();
                                   }
                               });
    };
    auto stream = [&](std::uint64_t count)
    {
        // The target is raised first, because write does nothing while sent has reached end. Both
        // operations are started before run, which would return at once without work. The restart
        // is needed because a run that ended for lack of work leaves the context stopped.
        end = sent + count;
        write();
        read();
        context.restart();
        context.run();
    };
    stream(window * 4);
    for (auto _ : state)
    {
        stream(k_Messages);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(k_Messages));
}
BENCHMARK(BM_PlainAsioStream)
    ->ArgName("window")
    ->Arg(1000)
    ->Arg(10000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

/// One message in flight: time from Send to its dispatch.
void BM_PipelineRoundTrip(benchmark::State& state)
{
    RawPeer peer(true, 0);
    Client client(peer.Port(), static_cast<std::int32_t>(state.range(0)));
    std::vector<double> samples;
    // Larger than the 300 fixed iterations, so storing a sample does not reallocate between
    // measurements.
    samples.reserve(4096);
    std::uint64_t expected = 0;
    for (auto _ : state)
    {
        // The interval covers queueing, both network directions, the echo and the wait until a
        // Tick dispatches the answer, so the tick rate of the network thread can show up in it.
        const auto start = std::chrono::steady_clock::now();
        client.Send();
        client.WaitFor(++expected);
        samples.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    // Picks an existing sample from the sorted list, rounding the index down without
    // interpolation. For 300 samples p50 is index 149, p90 is 269 and p99 is 296. At least one
    // sample is required, which the fixed iteration count ensures.
    auto at = [&](double q)
    { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
    state.counters["p50_us"] = at(0.5);
    state.counters["p90_us"] = at(0.9);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = samples.back();
}
BENCHMARK(BM_PipelineRoundTrip)
    ->ArgName("fps")
    ->Arg(60)
    ->Arg(250)
    ->Arg(1000)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

/// Server → client: 1M frames of 64 bytes delivered to dispatch.
void BM_ServerToClientFlood(benchmark::State& state)
{
    constexpr std::uint64_t k_Frames = 1'000'000;
    for (auto _ : state)
    {
        // Starting and joining the peer thread is kept out of the timing. Connecting the client is
        // included, as the Client is built with the timer running.
        state.PauseTiming();
        auto peer = std::make_unique<RawPeer>(true, k_Frames);
        state.ResumeTiming();
        {
            Client client(peer->Port(), 1000);
            // The peer starts to flood right after the seed packet, so frames may be counted while
            // the Client constructor is still waiting. Waiting for the total since construction
            // includes them.
            client.WaitFor(k_Frames);
        }
        state.PauseTiming();
        // The client left its scope above, so its connection is gone and the peer thread can leave
        // the echo loop and be joined.
        peer.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(k_Frames));
}
BENCHMARK(BM_ServerToClientFlood)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

/// The two-lock hand-over: one producer thread doing AddMessage, the main thread draining with a
/// large time slice. Reports ns per message end to end and the AddMessage latency p99.
void BM_MessageQueueHandOver(benchmark::State& state)
{
    constexpr std::int32_t k_Messages = 1'000'000;
    NetSetting::s_MsgProcessTimeSlice = 1.0f;
    std::vector<double> addNs;
    addNs.reserve(k_Messages / 64 + 1);
    for (auto _ : state)
    {
        // A plain integer is enough, because the callback runs inside ProcessMassage on this
        // thread and the producer never touches it.
        std::uint64_t dispatched = 0;
        NetMessageQueue queue([&](std::int64_t, std::int32_t, std::unique_ptr<NetBuffer>) { ++dispatched; });
        std::thread producer(
            [&]
            {
                for (std::int32_t i = 0; i < k_Messages; ++i)
                {
                    // Times one call in 64, so the clock reads weigh little on the total. That
                    // gives 15625 samples per iteration, or 46875 over the three iterations.
                    if ((i & 63) == 0)
                    {
                        const auto t0 = std::chrono::steady_clock::now();
                        // A null buffer keeps buffer pooling and payload work out of the figure,
                        // leaving the cost of the queue.
                        queue.AddMessage(1, i, nullptr);
                        // The duration is computed before push_back stores it, so growth of the
                        // vector is not part of the sample.
                        addNs.push_back(
                            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
                                .count());
                    }
                    else
                    {
                        queue.AddMessage(1, i, nullptr);
                    }
                }
            });
        while (dispatched < static_cast<std::uint64_t>(k_Messages))
        {
            queue.ProcessMassage();
        }
        // The producer uses the queue and addNs by reference, so it has to finish before the queue
        // is destroyed and before the samples are sorted below.
        producer.join();
    }
    std::sort(addNs.begin(), addNs.end());
    state.counters["add_p50_ns"] = addNs[addNs.size() / 2];
    // With 46875 sorted samples the median is index 23437 and p99 is index 46406.
    state.counters["add_p99_ns"] = addNs[addNs.size() * 99 / 100];
    state.SetItemsProcessed(state.iterations() * k_Messages);
}
BENCHMARK(BM_MessageQueueHandOver)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

// This file has its own main too, so it cannot be linked into one program with another benchmark
// source that defines it.
BENCHMARK_MAIN();
