#include "keldra/net/Pike.h"

#include "keldra/core/Bytes.h"

#include <algorithm>
#include <cstring>

namespace Keldra::Net
{
namespace
{

constexpr std::int32_t k_Words = PKContext::k_BlockSize / 4;
constexpr std::int32_t k_History = 64;
constexpr std::int32_t k_Span = k_History + k_Words;

/// One generator's next `k_Words` words laid out in time order after its 64 current ones, with
/// the carry of each. A generator's own sequence does not depend on when it is clocked, so it
/// can be produced ahead in a tight loop; the clocking then only picks positions.
struct Lookahead
{
    std::uint32_t words[k_Span];
    std::uint32_t carries[k_Span + 1]; // one spare slot: the loop reads one position ahead
};

template <int Dis1, int Dis2> void Extend(Lookahead& g) noexcept
{
    static_assert(Dis1 > 0 && Dis2 > 0 && Dis1 < k_History && Dis2 < k_History);
    for (std::int32_t k = k_History; k < k_Span; ++k)
    {
        const std::uint32_t a = g.words[k - Dis1];
        const std::uint32_t sum = a + g.words[k - Dis2];
        g.words[k] = sum;
        g.carries[k] = static_cast<std::uint32_t>(sum < a);
    }
    g.carries[k_Span] = 0;
}

/// The short lag of generator 1 reads words written one or two vector steps earlier, which
/// store forwarding cannot serve to a vector load; a scalar loop is faster there.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-vectorize")))
#endif
void ExtendShortLag(Lookahead& g) noexcept
{
    for (std::int32_t k = k_History; k < k_Span; ++k)
    {
        const std::uint32_t a = g.words[k - 57];
        const std::uint32_t sum = a + g.words[k - 7];
        g.words[k] = sum;
        g.carries[k] = static_cast<std::uint32_t>(sum < a);
    }
    g.carries[k_Span] = 0;
}

void Load(const PKAddikey& key, Lookahead& g) noexcept
{
    for (std::int32_t j = 0; j < k_History; ++j)
    {
        g.words[j] = key.buffer[static_cast<std::size_t>((key.index + 1 + j) & 63)];
    }
    g.carries[k_History - 1] = static_cast<std::uint32_t>(key.carry);
}

void Store(PKAddikey& key, const Lookahead& g, std::int32_t position) noexcept
{
    key.index = (key.index + (position - (k_History - 1))) & 63;
    for (std::int32_t j = 0; j < k_History; ++j)
    {
        key.buffer[static_cast<std::size_t>((key.index - j) & 63)] = g.words[position - j];
    }
    key.carry = g.carries[position];
}

void Extend(const PKAddikey& key, Lookahead& g) noexcept
{
    // The lags are fixed by the key schedule; dispatch to loops with compile-time distances.
    if (key.dis1 == 55 && key.dis2 == 24)
    {
        Extend<55, 24>(g);
    }
    else if (key.dis1 == 57 && key.dis2 == 7)
    {
        ExtendShortLag(g);
    }
    else if (key.dis1 == 58 && key.dis2 == 19)
    {
        Extend<58, 19>(g);
    }
    else
    {
        // A lag that is a multiple of 64 reads the slot being replaced: the word 64 steps back.
        const std::int32_t lag1 = ((key.dis1 - 1) & 63) + 1;
        const std::int32_t lag2 = ((key.dis2 - 1) & 63) + 1;
        for (std::int32_t k = k_History; k < k_Span; ++k)
        {
            const std::uint32_t a = g.words[k - lag1];
            const std::uint32_t sum = a + g.words[k - lag2];
            g.words[k] = sum;
            g.carries[k] = static_cast<std::uint32_t>(sum < a);
        }
        g.carries[k_Span] = 0;
    }
}

} // namespace

void Pike::AddikeyNext(PKAddikey& addikey) noexcept
{
    const std::int32_t i = (addikey.index + 1) & 63;
    addikey.index = i;
    const std::uint32_t a = addikey.buffer[static_cast<std::size_t>((i - addikey.dis1) & 63)];
    const std::uint32_t b = addikey.buffer[static_cast<std::size_t>((i - addikey.dis2) & 63)];
    const std::uint32_t sum = a + b;
    addikey.buffer[static_cast<std::size_t>(i)] = sum;
    addikey.carry = (sum < a || sum < b) ? 1 : 0;
}

void Pike::Generate(PKContext& ctx) noexcept
{
    Lookahead g[3];
    for (int n = 0; n < 3; ++n)
    {
        Load(ctx.addikey[static_cast<std::size_t>(n)], g[n]);
        Extend(ctx.addikey[static_cast<std::size_t>(n)], g[n]);
    }
    // A generator is clocked when its carry equals the majority of the three carries: all three
    // when they agree, else the two that agree. The carry a generator would have after its next
    // clock is loaded one word ahead, so the loop's dependency chain holds no memory load.
    std::size_t p0 = k_History - 1;
    std::size_t p1 = k_History - 1;
    std::size_t p2 = k_History - 1;
    std::uint32_t c0 = g[0].carries[p0];
    std::uint32_t c1 = g[1].carries[p1];
    std::uint32_t c2 = g[2].carries[p2];
    std::uint32_t n0 = g[0].carries[p0 + 1];
    std::uint32_t n1 = g[1].carries[p1 + 1];
    std::uint32_t n2 = g[2].carries[p2 + 1];
    std::uint8_t* out = ctx.buffer.data();
    for (std::size_t w = 0; w < static_cast<std::size_t>(k_Words); ++w)
    {
        const std::uint32_t majority = (c0 + c1 + c2) >> 1;
        const bool a0 = c0 == majority;
        const bool a1 = c1 == majority;
        const bool a2 = c2 == majority;
        c0 = a0 ? n0 : c0;
        c1 = a1 ? n1 : c1;
        c2 = a2 ? n2 : c2;
        p0 += a0;
        p1 += a1;
        p2 += a2;
        n0 = g[0].carries[p0 + 1];
        n1 = g[1].carries[p1 + 1];
        n2 = g[2].carries[p2 + 1];
        Core::StoreLE(out + 4 * w, g[0].words[p0] ^ g[1].words[p1] ^ g[2].words[p2]);
    }
    Store(ctx.addikey[0], g[0], static_cast<std::int32_t>(p0));
    Store(ctx.addikey[1], g[1], static_cast<std::int32_t>(p1));
    Store(ctx.addikey[2], g[2], static_cast<std::int32_t>(p2));
    ctx.index = 0;
}
void Pike::Init(std::uint32_t sd, PKContext& ctx) const noexcept
{
    const std::uint32_t s = sd ^ m_GENIUSNUMBER;
    ctx.sd = s;
    const std::uint32_t t = ((s >> 1) & 0x55555555u) | ((s << 1) & 0xAAAAAAAAu);
    const std::uint32_t u = ~(((s >> 4) & 0x0F0F0F0Fu) | ((s << 4) & 0xF0F0F0F0u));
    const std::uint32_t seeds[3] = {Linearity(s), Linearity(t), Linearity(u)};
    static constexpr std::int32_t k_Lags[3][2] = {{55, 24}, {57, 7}, {58, 19}};
    for (std::size_t n = 0; n < 3; ++n)
    {
        PKAddikey& key = ctx.addikey[n];
        key.sd = seeds[n];
        key.dis1 = k_Lags[n][0];
        key.dis2 = k_Lags[n][1];
        std::uint32_t w = key.sd;
        for (std::size_t j = 0; j < 64; ++j)
        {
            for (int r = 0; r < 32; ++r)
            {
                w = Linearity(w);
            }
            key.buffer[j] = w;
        }
        key.index = 63;
        key.carry = 0;
    }
    ctx.index = PKContext::k_BlockSize;
}

void Pike::Encode(PKContext& ctx, std::uint8_t* buffer, std::int32_t offset, std::int32_t len) noexcept
{
    if (buffer == nullptr)
    {
        return;
    }
    std::uint8_t* data = buffer + offset;
    while (len > 0)
    {
        const std::int32_t remaining = PKContext::k_BlockSize - ctx.index;
        if (remaining == 0)
        {
            Generate(ctx);
            continue;
        }
        const std::int32_t n = std::min(len, remaining);
        const std::uint8_t* key = ctx.buffer.data() + ctx.index;
        std::int32_t i = 0;
        for (; i + 8 <= n; i += 8)
        {
            std::uint64_t d;
            std::uint64_t k;
            std::memcpy(&d, data + i, 8);
            std::memcpy(&k, key + i, 8);
            d ^= k;
            std::memcpy(data + i, &d, 8);
        }
        for (; i < n; ++i)
        {
            data[i] = static_cast<std::uint8_t>(data[i] ^ key[i]);
        }
        data += n;
        ctx.index += n;
        len -= n;
    }
}

void Pike::ApplySignature(std::uint32_t signature) noexcept
{
    // Applied at most once; a signature of 0 would otherwise leave the constant unchanged and
    // never stop.
    if (!m_SignatureApplied && m_GENIUSNUMBER == m_DefaultGeniusNumber)
    {
        m_GENIUSNUMBER = signature ^ m_DefaultGeniusNumber;
        m_SignatureApplied = true;
    }
}

} // namespace Keldra::Net
