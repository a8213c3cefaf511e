#pragma once
// In-memory datagram link for KCP tests: loss, duplication and random delay (hence
// reordering), all from a seeded generator and driven by a manual clock.

#include "keldra/net/kcp/Kcp.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <span>
#include <vector>

namespace Keldra::Testing
{

/// One decoded segment header, for inspecting what went over the wire.
struct WireSegment
{
    std::uint32_t m_Conv;
    std::uint8_t m_Cmd;
    std::uint8_t m_Frg;
    std::uint16_t m_Wnd;
    std::uint32_t m_Ts;
    std::uint32_t m_Sn;
    std::uint32_t m_Una;
    std::uint32_t m_Len;
};

inline std::uint32_t Le32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::vector<WireSegment> SplitSegments(std::span<const std::uint8_t> d)
{
    std::vector<WireSegment> out;
    std::size_t off = 0;
    while (d.size() - off >= 24)
    {
        const std::uint8_t* p = d.data() + off;
        WireSegment s{Le32(p),     p[4],         p[5],         static_cast<std::uint16_t>(p[6] | (p[7] << 8)),
                      Le32(p + 8), Le32(p + 12), Le32(p + 16), Le32(p + 20)};
        out.push_back(s);
        off += 24 + s.m_Len;
    }
    return out;
}

struct LinkOptions
{
    double m_Loss = 0.0;
    double m_Duplicate = 0.0;
    std::uint32_t m_MinDelay = 0;
    std::uint32_t m_MaxDelay = 0;
    std::uint32_t m_Seed = 1;
};

/// One direction of a link.
class Link
{
public:
    /// Returns true to drop a datagram (called before random loss), with the send time.
    using Filter = std::function<bool(std::span<const std::uint8_t>, std::uint32_t now)>;

    explicit Link(LinkOptions options = {}) : m_Options(options), m_Rng(options.m_Seed) {}

    void SetFilter(Filter filter) { m_Filter = std::move(filter); }

    void Send(std::uint32_t now, std::span<const std::uint8_t> d)
    {
        ++m_Sent;
        if (m_Filter && m_Filter(d, now))
            return;
        std::uniform_real_distribution<double> u(0.0, 1.0);
        if (u(m_Rng) < m_Options.m_Loss)
            return;
        const int copies = u(m_Rng) < m_Options.m_Duplicate ? 2 : 1;
        std::uniform_int_distribution<std::uint32_t> delay(m_Options.m_MinDelay, m_Options.m_MaxDelay);
        for (int i = 0; i < copies; ++i)
            m_InFlight.push_back(
                {now + delay(m_Rng), m_Seq++, std::vector<std::uint8_t>(d.begin(), d.end())});
    }

    /// Hands every datagram due by `now` to `deliver`, earliest first.
    template <class F> void Deliver(std::uint32_t now, F&& deliver)
    {
        while (true)
        {
            std::size_t best = m_InFlight.size();
            for (std::size_t i = 0; i < m_InFlight.size(); ++i)
            {
                const Packet& p = m_InFlight[i];
                if (static_cast<std::int32_t>(now - p.m_At) < 0)
                    continue;
                if (best == m_InFlight.size() || p.m_At < m_InFlight[best].m_At ||
                    (p.m_At == m_InFlight[best].m_At && p.m_Seq < m_InFlight[best].m_Seq))
                    best = i;
            }
            if (best == m_InFlight.size())
                return;
            std::vector<std::uint8_t> bytes = std::move(m_InFlight[best].m_Bytes);
            m_InFlight.erase(m_InFlight.begin() + static_cast<std::ptrdiff_t>(best));
            deliver(std::span<const std::uint8_t>(bytes));
        }
    }

    std::uint64_t Sent() const { return m_Sent; }

private:
    struct Packet
    {
        std::uint32_t m_At;
        std::uint64_t m_Seq;
        std::vector<std::uint8_t> m_Bytes;
    };

    LinkOptions m_Options;
    std::mt19937 m_Rng;
    Filter m_Filter;
    std::vector<Packet> m_InFlight;
    std::uint64_t m_Sent = 0;
    std::uint64_t m_Seq = 0;
};

/// Two engines joined by a link in each direction, with a manual clock.
class KcpPair
{
public:
    KcpPair(std::uint32_t conv, LinkOptions aToB, LinkOptions bToA)
        : m_AtoB(aToB), m_BtoA(bToA),
          m_A(conv, [this](std::span<const std::uint8_t> d) { m_AtoB.Send(m_Now, d); }),
          m_B(conv, [this](std::span<const std::uint8_t> d) { m_BtoA.Send(m_Now, d); })
    {
    }

    /// The configuration the reliable-UDP processor uses.
    void UseProcessorConfig()
    {
        for (Net::Kcp* k : {&m_A, &m_B})
        {
            k->NoDelay(1, 0, 2, 1);
            k->WndSize(64, 64);
            k->SetMtu(470);
        }
    }

    /// Advances the clock, delivers what is due, and updates both engines.
    void Step(std::uint32_t ms)
    {
        m_Now += ms;
        m_AtoB.Deliver(m_Now,
                       [this](std::span<const std::uint8_t> d) { m_InputResultsB.push_back(m_B.Input(d)); });
        m_BtoA.Deliver(m_Now,
                       [this](std::span<const std::uint8_t> d) { m_InputResultsA.push_back(m_A.Input(d)); });
        m_A.Update(m_Now);
        m_B.Update(m_Now);
    }

    std::uint32_t m_Now = 0;
    Link m_AtoB;
    Link m_BtoA;
    Net::Kcp m_A;
    Net::Kcp m_B;
    std::vector<int> m_InputResultsA;
    std::vector<int> m_InputResultsB;
};

/// Deterministic message payload: index, size, then a pattern.
inline std::vector<std::uint8_t> MakeMessage(std::uint32_t index, std::size_t size)
{
    std::vector<std::uint8_t> m(std::max<std::size_t>(size, 8));
    std::memcpy(m.data(), &index, 4);
    const auto n = static_cast<std::uint32_t>(m.size());
    std::memcpy(m.data() + 4, &n, 4);
    for (std::size_t i = 8; i < m.size(); ++i)
        m[i] = static_cast<std::uint8_t>(index * 31 + i);
    return m;
}

/// Drains every complete message from an engine.
inline void DrainMessages(Net::Kcp& k, std::vector<std::vector<std::uint8_t>>& out)
{
    for (int size = k.PeekSize(); size >= 0; size = k.PeekSize())
    {
        std::vector<std::uint8_t> m(static_cast<std::size_t>(size));
        const int n = k.Receive(m);
        if (n != size)
            break;
        out.push_back(std::move(m));
    }
}

} // namespace Keldra::Testing
