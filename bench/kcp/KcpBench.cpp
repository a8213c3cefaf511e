// KCP engine: two engines over an in-memory link with loss and a random one-way delay
// (delay/3 to delay ms, so 20-60 ms for delay 60, hence reordering), driven by
// a simulated clock in 1 ms steps. Each iteration delivers one 1 KiB message, so
// allocs/iter is allocations per message and bytes/s is the engine's CPU throughput.
// Counters: sim_goodput_MBps (per simulated second), latency_p50_ms / latency_p99_ms
// (simulated, send to delivery, paced sender). Baseline in the same run: memcpy of the same bytes.

#include "keldra/net/kcp/Kcp.h"
#include "support/AllocCounter.h"

#include <array>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

using Keldra::Net::Kcp;

constexpr std::size_t k_MessageSize = 1024;

/// Small fast generator; the link must not allocate or lock.
struct XorShift
{
    std::uint64_t m_State;
    std::uint64_t Next() noexcept
    {
        m_State ^= m_State << 13;
        m_State ^= m_State >> 7;
        m_State ^= m_State << 17;
        return m_State;
    }
    double Uniform() noexcept { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
};

/// One direction of a lossy delayed link: a timing wheel over preallocated slots.
class BenchLink
{
public:
    static constexpr std::size_t k_Slots = 8192;
    static constexpr std::size_t k_SlotBytes = 1500;
    static constexpr std::uint32_t k_Wheel = 64; // > max delay

    BenchLink(double loss, std::uint32_t minDelay, std::uint32_t maxDelay, std::uint64_t seed)
        : m_Loss(loss), m_MinDelay(minDelay), m_MaxDelay(maxDelay), m_Rng{seed},
          m_Data(std::make_unique<std::uint8_t[]>(k_Slots * k_SlotBytes))
    {
        m_Free.reserve(k_Slots);
        for (std::size_t i = 0; i < k_Slots; ++i)
            m_Free.push_back(static_cast<std::uint32_t>(i));
        for (auto& bucket : m_Buckets)
            bucket.reserve(k_Slots);
    }

    void Send(std::uint32_t now, std::span<const std::uint8_t> d)
    {
        if (m_Rng.Uniform() < m_Loss || m_Free.empty() || d.size() > k_SlotBytes)
            return;
        const std::uint32_t slot = m_Free.back();
        m_Free.pop_back();
        std::memcpy(&m_Data[slot * k_SlotBytes], d.data(), d.size());
        m_Size[slot] = static_cast<std::uint16_t>(d.size());
        const std::uint32_t delay =
            m_MinDelay + static_cast<std::uint32_t>(m_Rng.Next() % (m_MaxDelay - m_MinDelay + 1));
        m_Buckets[(now + delay) % k_Wheel].push_back(slot);
    }

    void Deliver(std::uint32_t now, Kcp& to)
    {
        auto& bucket = m_Buckets[now % k_Wheel];
        for (const std::uint32_t slot : bucket)
        {
            to.Input(std::span<const std::uint8_t>(&m_Data[slot * k_SlotBytes], m_Size[slot]));
            m_Free.push_back(slot);
        }
        bucket.clear();
    }

private:
    double m_Loss;
    std::uint32_t m_MinDelay;
    std::uint32_t m_MaxDelay;
    XorShift m_Rng;
    std::unique_ptr<std::uint8_t[]> m_Data;
    std::array<std::uint16_t, k_Slots> m_Size{};
    std::vector<std::uint32_t> m_Free;
    std::array<std::vector<std::uint32_t>, k_Wheel> m_Buckets;
};

enum Mode
{
    k_ProcessorConfig = 0, // nodelay(1, 0, 2, 1), windows 64/64, MTU 470
    k_DefaultConfig = 1,   // normal mode with congestion control, interval 10 ms
};

struct Session
{
    Session(double loss, Mode mode, std::uint32_t minDelay, std::uint32_t maxDelay)
        : m_AtoB(loss, minDelay, maxDelay, 0x9E3779B97F4A7C15ull),
          m_BtoA(loss, minDelay, maxDelay, 0xD1B54A32D192ED03ull),
          m_A(37, [this](std::span<const std::uint8_t> d) { m_AtoB.Send(m_Now, d); }),
          m_B(37, [this](std::span<const std::uint8_t> d) { m_BtoA.Send(m_Now, d); })
    {
        for (Kcp* k : {&m_A, &m_B})
        {
            if (mode == k_ProcessorConfig)
            {
                k->NoDelay(1, 0, 2, 1);
                k->WndSize(64, 64);
                k->SetMtu(470);
            }
            else
            {
                k->NoDelay(0, 10, 0, 0);
            }
        }
        m_Message.fill(0x5A);
    }

    /// Steps the clock until B has received one more message; false if the link stalled.
    bool DeliverOne()
    {
        for (int guard = 0; guard < 600000; ++guard)
        {
            if (m_B.PeekSize() >= 0)
            {
                const int n = m_B.Receive(m_Rx);
                std::uint32_t id = 0, sentAt = 0;
                std::memcpy(&id, m_Rx.data(), 4);
                std::memcpy(&sentAt, m_Rx.data() + 4, 4);
                if (n != static_cast<int>(k_MessageSize) || id != m_NextExpected)
                    return false;
                ++m_NextExpected;
                const std::uint32_t latency = m_Now - sentAt;
                ++m_Latency[latency < m_Latency.size() ? latency : m_Latency.size() - 1];
                return true;
            }
            if (m_PaceMs == 0)
            {
                while (m_A.WaitSnd() < 2 * m_A.SendWindow())
                    SendOne();
            }
            else if (m_Now - m_LastSend >= m_PaceMs)
            {
                SendOne();
                m_LastSend = m_Now;
            }
            ++m_Now;
            m_AtoB.Deliver(m_Now, m_B);
            m_BtoA.Deliver(m_Now, m_A);
            m_A.Update(m_Now);
            m_B.Update(m_Now);
        }
        return false;
    }

    void SendOne()
    {
        std::memcpy(m_Message.data(), &m_NextId, 4);
        std::memcpy(m_Message.data() + 4, &m_Now, 4);
        ++m_NextId;
        m_A.Send(m_Message);
    }

    double Percentile(double p) const
    {
        std::uint64_t total = 0;
        for (auto c : m_Latency)
            total += c;
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < m_Latency.size(); ++i)
        {
            seen += m_Latency[i];
            if (static_cast<double>(seen) >= p * static_cast<double>(total))
                return static_cast<double>(i);
        }
        return static_cast<double>(m_Latency.size());
    }

    void ResetLatency() { m_Latency.fill(0); }

    std::uint32_t m_Now = 0;
    BenchLink m_AtoB;
    BenchLink m_BtoA;
    Kcp m_A;
    Kcp m_B;
    std::array<std::uint8_t, k_MessageSize> m_Message{};
    std::array<std::uint8_t, 65536> m_Rx{};
    std::array<std::uint64_t, 10000> m_Latency{}; // 1 ms buckets
    std::uint32_t m_NextId = 0;
    std::uint32_t m_NextExpected = 0;
    std::uint32_t m_PaceMs = 0; // 0: keep the sender saturated
    std::uint32_t m_LastSend = 0;
};

void RunLink(benchmark::State& state, std::uint32_t paceMs, int warmup)
{
    const double loss = static_cast<double>(state.range(0)) / 100.0;
    const auto maxDelay = static_cast<std::uint32_t>(state.range(2));
    auto session = std::make_unique<Session>(loss, static_cast<Mode>(state.range(1)), maxDelay / 3, maxDelay);
    session->m_PaceMs = paceMs;
    // Warm up: pools, windows and RTT estimates reach their steady state.
    for (int i = 0; i < warmup; ++i)
        if (!session->DeliverOne())
        {
            state.SkipWithError("link stalled or delivered out of order");
            return;
        }
    session->ResetLatency();
    const std::uint32_t simStart = session->m_Now;
    {
        Keldra::Bench::AllocationScope allocs(state);
        for (auto _ : state)
        {
            if (!session->DeliverOne())
            {
                state.SkipWithError("link stalled or delivered out of order");
                break;
            }
        }
    }
    const double bytes = static_cast<double>(state.iterations()) * k_MessageSize;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    const double simSeconds = static_cast<double>(session->m_Now - simStart) / 1000.0;
    if (paceMs == 0)
    {
        state.counters["sim_goodput_MBps"] = simSeconds > 0 ? bytes / simSeconds / 1e6 : 0.0;
    }
    else
    {
        state.counters["latency_p50_ms"] = session->Percentile(0.50);
        state.counters["latency_p99_ms"] = session->Percentile(0.99);
    }
}

// Saturated sender: CPU throughput and simulated goodput.
void BM_KcpThroughput(benchmark::State& state)
{
    RunLink(state, 0, 20000);
}
BENCHMARK(BM_KcpThroughput)
    ->ArgNames({"loss%", "default", "delay"})
    ->Args({0, k_ProcessorConfig, 60})
    ->Args({1, k_ProcessorConfig, 60})
    ->Args({10, k_ProcessorConfig, 60})
    ->Args({0, k_DefaultConfig, 60})
    ->Args({1, k_DefaultConfig, 60})
    ->Args({10, k_DefaultConfig, 60});

// Paced sender, well inside what the link carries: delivery latency from send to
// receive, without queueing behind a full window. One message per 10 simulated ms in
// the processor configuration; per 100 ms in default mode, whose congestion control
// carries only about 20 KB/s at 10 % loss.
void BM_KcpLatency(benchmark::State& state)
{
    RunLink(state, state.range(1) == k_ProcessorConfig ? 10 : 100, 2000);
}
BENCHMARK(BM_KcpLatency)
    ->ArgNames({"loss%", "default", "delay"})
    ->Args({0, k_ProcessorConfig, 60})
    ->Args({1, k_ProcessorConfig, 60})
    ->Args({10, k_ProcessorConfig, 60})
    ->Args({0, k_DefaultConfig, 60})
    ->Args({1, k_DefaultConfig, 60})
    ->Args({10, k_DefaultConfig, 60})
    ->Args({1, k_ProcessorConfig, 15}); // a near link: 5-15 ms each way

// Baseline: copying the same bytes once.
void BM_MemcpyBaseline(benchmark::State& state)
{
    std::vector<std::uint8_t> src(k_MessageSize, 1), dst(k_MessageSize);
    for (auto _ : state)
    {
        std::memcpy(dst.data(), src.data(), k_MessageSize);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_MessageSize));
}
BENCHMARK(BM_MemcpyBaseline);

// Update for 1000 idle connections in the processor configuration: one iteration is one
// 10 ms tick over all of them (target < 1 ms).
void BM_KcpIdleUpdate1000(benchmark::State& state)
{
    std::vector<std::unique_ptr<Kcp>> conns;
    std::uint64_t outputs = 0;
    for (int i = 0; i < 1000; ++i)
    {
        conns.push_back(std::make_unique<Kcp>(37, [&outputs](std::span<const std::uint8_t>) { ++outputs; }));
        conns.back()->NoDelay(1, 0, 2, 1);
        conns.back()->WndSize(64, 64);
        conns.back()->SetMtu(470);
    }
    std::uint32_t now = 0;
    for (auto& c : conns)
        c->Update(now);
    {
        Keldra::Bench::AllocationScope allocs(state);
        for (auto _ : state)
        {
            now += 10;
            for (auto& c : conns)
                if (static_cast<std::int32_t>(now - c->Check(now)) >= 0)
                    c->Update(now);
        }
    }
    benchmark::DoNotOptimize(outputs);
}
BENCHMARK(BM_KcpIdleUpdate1000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
