/*
 * Implements a reliable, ordered transport over datagrams, in the manner of the KCP protocol. Send
 * cuts data into segments in m_SndQueue; Flush moves them to m_SndBuf as the windows allow,
 * transmits or retransmits them and hands datagrams to the output callback. Input applies the
 * peer's acknowledgements to m_SndBuf and sorts arriving data into m_RcvBuf, from which gap-free
 * segments move to m_RcvQueue for Receive. The four lists share one segment pool. Update supplies
 * the clock and must run first, since Flush does nothing until then. Nothing here locks, so calls
 * on one object must not overlap.
 */
#include "keldra/net/kcp/Kcp.h"

#include "keldra/core/Bytes.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace Keldra::Net
{
namespace
{

// The two ask flags are bits of m_Probe, collected between flushes and cleared by Flush once the
// matching segments are written.
constexpr std::uint32_t k_AskSend = 1; // send a window ask
constexpr std::uint32_t k_AskTell = 2; // send a window tell
// Times are in milliseconds, in the unit of the clock passed to Update.
constexpr std::uint32_t k_RtoMax = 60000;
constexpr std::uint32_t k_ProbeInit = 7000;
constexpr std::uint32_t k_ProbeLimit = 120000;
constexpr std::uint32_t k_ThreshMin = 2;
constexpr std::uint32_t k_MinMtu = 50;
// Only an initial reservation; m_Acks may grow past it.
constexpr std::size_t k_AckReserve = 256;

/// Signed distance between two wrapping 32-bit counters (clock or sequence number).
constexpr std::int32_t Diff(std::uint32_t later, std::uint32_t earlier) noexcept
{
    // Unsigned subtraction wraps, so order survives a counter overflow: Diff(3, 0xFFFFFFFE) is 5.
    // This holds while the two values are less than 2^31 apart, which is why counters here are
    // compared through Diff and not with < directly.
    return static_cast<std::int32_t>(later - earlier);
}

} // namespace

Kcp::Kcp(std::uint32_t conv, Output output) : m_Conv(conv), m_Output(std::move(output))
{
    m_Buffer.resize(m_Mtu);
    m_Acks.reserve(k_AckReserve);
}

Kcp::~Kcp() = default;

// ---------------------------------------------------------------------------
// Segment pool and lists

std::int32_t Kcp::Acquire()
{
    std::int32_t index;
    if (!m_Free.empty())
    {
        index = m_Free.back();
        m_Free.pop_back();
    }
    else
    {
        index = static_cast<std::int32_t>(m_Pool.size());
        m_Pool.emplace_back();
        // Gives the free list room for every segment the pool can hold, so that Release, which is
        // noexcept, does not have to allocate.
        m_Free.reserve(m_Pool.capacity());
    }
    Segment& seg = At(index);
    seg.m_Data.clear();
    seg.m_Data.reserve(m_Mss);
    seg.m_Frg = seg.m_Ts = seg.m_Sn = seg.m_ResendTs = seg.m_Rto = seg.m_FastAck = seg.m_Xmit = 0;
    seg.m_Prev = seg.m_Next = -1;
    return index;
}

// The segment must already be unlinked. Its data is cleared but the vector keeps its capacity for
// the next use.
void Kcp::Release(std::int32_t index) noexcept
{
    At(index).m_Data.clear();
    m_Free.push_back(index); // capacity reserved alongside the pool
}

void Kcp::PushBack(List& list, std::int32_t index) noexcept
{
    InsertAfter(list, list.m_Tail, index);
}

// Links a segment behind the one at `after`, or at the front when `after` is negative. A segment
// has a single pair of links, so it can be in only one list at a time. In an empty list head and
// tail are both -1, and the new segment becomes both.
void Kcp::InsertAfter(List& list, std::int32_t after, std::int32_t index) noexcept
{
    Segment& seg = At(index);
    seg.m_Prev = after;
    seg.m_Next = after < 0 ? list.m_Head : At(after).m_Next;
    if (after < 0)
        list.m_Head = index;
    else
        At(after).m_Next = index;
    if (seg.m_Next < 0)
        list.m_Tail = index;
    else
        At(seg.m_Next).m_Prev = index;
    ++list.m_Size;
}

// The segment must be a member of this very list, because head, tail and size are adjusted on the
// list passed in. Clearing the links means a loop must read m_Next before unlinking.
void Kcp::Unlink(List& list, std::int32_t index) noexcept
{
    Segment& seg = At(index);
    if (seg.m_Prev < 0)
        list.m_Head = seg.m_Next;
    else
        At(seg.m_Prev).m_Next = seg.m_Next;
    if (seg.m_Next < 0)
        list.m_Tail = seg.m_Prev;
    else
        At(seg.m_Next).m_Prev = seg.m_Prev;
    seg.m_Prev = seg.m_Next = -1;
    --list.m_Size;
}

// ---------------------------------------------------------------------------
// Configuration

void Kcp::NoDelay(int nodelay, int interval, int resend, int nc)
{
    if (nodelay >= 0)
    {
        m_NoDelay = static_cast<std::uint32_t>(nodelay);
        m_RxMinRto = nodelay != 0 ? 30 : 100;
    }
    if (interval >= 0)
        m_Interval = std::clamp(static_cast<std::uint32_t>(interval), k_MinInterval, k_MaxInterval);
    if (resend >= 0)
        m_FastResend = static_cast<std::uint32_t>(resend);
    if (nc >= 0)
        m_NoCwnd = nc != 0;
}

// Zero or negative values keep the current window. The receive window has a lower bound, the send
// window none beyond being positive.
void Kcp::WndSize(int sndwnd, int rcvwnd)
{
    if (sndwnd > 0)
        m_SndWnd = static_cast<std::uint32_t>(sndwnd);
    if (rcvwnd > 0)
        m_RcvWnd = std::max(static_cast<std::uint32_t>(rcvwnd), k_MinReceiveWindow);
}

// Affects segments cut from now on; those already queued keep their size. The buffer only grows,
// so it holds at least m_Mtu bytes, which Flush relies on when it packs segments.
int Kcp::SetMtu(int mtu)
{
    if (mtu < static_cast<int>(k_MinMtu))
        return k_ErrBadMtu;
    m_Mtu = static_cast<std::uint32_t>(mtu);
    m_Mss = m_Mtu - k_Overhead;
    if (m_Buffer.size() < m_Mtu)
        m_Buffer.resize(m_Mtu);
    return 0;
}

// ---------------------------------------------------------------------------
// Application side

int Kcp::Send(std::span<const std::uint8_t> data)
{
    const std::uint8_t* p = data.data();
    std::size_t len = data.size();

    if (m_Stream && m_SndQueue.m_Tail >= 0)
    {
        // Stream mode first tops up the last segment still waiting. That is possible only in
        // m_SndQueue, as segments in m_SndBuf already have a sequence number and may have been
        // sent.
        Segment& last = At(m_SndQueue.m_Tail);
        if (last.m_Data.size() < m_Mss)
        {
            const std::size_t extend = std::min<std::size_t>(len, m_Mss - last.m_Data.size());
            last.m_Data.insert(last.m_Data.end(), p, p + extend);
            p += extend;
            len -= extend;
            if (len == 0)
                return 0;
        }
    }

    // Rounds up: with an m_Mss of 1000, 2500 bytes make 3 segments of 1000, 1000 and 500 bytes.
    const std::size_t count = len <= m_Mss ? 1 : (len + m_Mss - 1) / m_Mss;
    // In message mode the receiver needs every fragment in its queue at once, and frg
    // is one byte; stream segments are delivered one by one and have no such limit.
    if (!m_Stream && (count >= m_RcvWnd || count > 256))
        return k_ErrTooLarge;

    for (std::size_t i = 0; i < count; ++i)
    {
        const std::size_t size = std::min<std::size_t>(len, m_Mss);
        const std::int32_t index = Acquire();
        Segment& seg = At(index);
        seg.m_Data.assign(p, p + size);
        // Counts the fragments still to follow, so those three carry 2, 1 and 0, and 0 marks the
        // end of a message.
        seg.m_Frg = m_Stream ? 0 : static_cast<std::uint32_t>(count - i - 1);
        PushBack(m_SndQueue, index);
        p += size;
        len -= size;
    }
    return 0;
}

// Returns the size of the next complete message, or -1 if there is none. A complete message of
// size 0 returns 0, so callers must test for a negative value.
int Kcp::PeekSize() const noexcept
{
    if (m_RcvQueue.m_Head < 0)
        return -1;
    const Segment& first = At(m_RcvQueue.m_Head);
    if (first.m_Frg == 0)
        return static_cast<int>(first.m_Data.size());
    // A first fragment numbered 2 needs three queued segments, so fewer than that cannot be
    // complete.
    if (m_RcvQueue.m_Size < first.m_Frg + 1)
        return -1;
    std::size_t size = 0;
    for (std::int32_t i = m_RcvQueue.m_Head; i >= 0; i = At(i).m_Next)
    {
        size += At(i).m_Data.size();
        if (At(i).m_Frg == 0)
            return static_cast<int>(size);
    }
    return -1; // the last fragment has not arrived yet
}

// Takes one whole message. Both error returns come before anything is unlinked, so the message
// stays queued and the call can be repeated with a larger buffer.
int Kcp::Receive(std::span<std::uint8_t> buffer)
{
    const int peek = PeekSize();
    if (peek < 0)
        return k_ErrNoMessage;
    if (static_cast<std::size_t>(peek) > buffer.size())
        return k_ErrBufferTooSmall;

    // Must be read before the loop below frees places in the queue.
    const bool recover = m_RcvQueue.m_Size >= m_RcvWnd;
    std::size_t n = 0;
    while (m_RcvQueue.m_Head >= 0)
    {
        const std::int32_t index = m_RcvQueue.m_Head;
        Segment& seg = At(index);
        if (!seg.m_Data.empty())
            std::memcpy(buffer.data() + n, seg.m_Data.data(), seg.m_Data.size());
        n += seg.m_Data.size();
        const std::uint32_t frg = seg.m_Frg;
        Unlink(m_RcvQueue, index);
        Release(index);
        if (frg == 0)
            break;
    }
    // Segments that were in order but held back by a full queue can advance now.
    MoveReadyToQueue();
    // The window was full and is open again: tell the peer without waiting for its probe.
    if (recover && m_RcvQueue.m_Size < m_RcvWnd)
        m_Probe |= k_AskTell;
    return static_cast<int>(n);
}

// ---------------------------------------------------------------------------
// Input

void Kcp::UpdateRtt(std::int32_t rtt) noexcept
{
    const std::int64_t r = rtt;
    // Zero means no sample yet, which is why later averages are kept at 1 or more.
    if (m_RxSrtt == 0)
    {
        m_RxSrtt = rtt;
        m_RxRttVal = rtt / 2;
    }
    else
    {
        const std::int64_t delta = r > m_RxSrtt ? r - m_RxSrtt : m_RxSrtt - r;
        m_RxRttVal = static_cast<std::int32_t>((3 * static_cast<std::int64_t>(m_RxRttVal) + delta) / 4);
        m_RxSrtt = static_cast<std::int32_t>((7 * static_cast<std::int64_t>(m_RxSrtt) + r) / 8);
        if (m_RxSrtt < 1)
            m_RxSrtt = 1;
    }
    const std::int64_t rto =
        m_RxSrtt + std::max<std::int64_t>(m_Interval, 4 * static_cast<std::int64_t>(m_RxRttVal));
    m_RxRto = static_cast<std::uint32_t>(std::clamp<std::int64_t>(rto, m_RxMinRto, k_RtoMax));
}

// Sets m_SndUna to the oldest unacknowledged number, or to m_SndNxt when nothing is in flight. It
// must follow each removal from m_SndBuf, since the acknowledgement checks and the send window
// depend on it.
void Kcp::ShrinkBuf() noexcept
{
    m_SndUna = m_SndBuf.m_Head >= 0 ? At(m_SndBuf.m_Head).m_Sn : m_SndNxt;
}

// Removes the one segment that was acknowledged. Numbers outside the range in flight, such as
// repeated acknowledgements, are ignored.
void Kcp::ParseAck(std::uint32_t sn) noexcept
{
    if (Diff(sn, m_SndUna) < 0 || Diff(sn, m_SndNxt) >= 0)
        return;
    for (std::int32_t i = m_SndBuf.m_Head; i >= 0; i = At(i).m_Next)
    {
        if (At(i).m_Sn == sn)
        {
            Unlink(m_SndBuf, i);
            Release(i);
            return;
        }
        // The list ascends by sequence number, so once past sn it cannot follow.
        if (Diff(sn, At(i).m_Sn) < 0)
            return;
    }
}

// The peer has everything before una but not una itself: a value of 5 frees 3 and 4 and keeps 5.
void Kcp::ParseUna(std::uint32_t una) noexcept
{
    while (m_SndBuf.m_Head >= 0 && Diff(una, At(m_SndBuf.m_Head).m_Sn) > 0)
    {
        const std::int32_t index = m_SndBuf.m_Head;
        Unlink(m_SndBuf, index);
        Release(index);
    }
}

// Counts, for each older segment still in flight, that a later one has been acknowledged. Flush
// resends early once the count reaches m_FastResend. Input calls this once per datagram with the
// highest number acknowledged, so several acknowledgements in one datagram count once.
void Kcp::ParseFastAck(std::uint32_t sn) noexcept
{
    if (Diff(sn, m_SndUna) < 0 || Diff(sn, m_SndNxt) >= 0)
        return;
    for (std::int32_t i = m_SndBuf.m_Head; i >= 0; i = At(i).m_Next)
    {
        Segment& seg = At(i);
        if (Diff(sn, seg.m_Sn) < 0)
            break;
        if (sn != seg.m_Sn)
            ++seg.m_FastAck;
    }
}

void Kcp::ParseData(std::uint32_t sn, std::uint32_t frg, std::uint32_t ts, std::span<const std::uint8_t> data)
{
    // With m_RcvNxt 10 and m_RcvWnd 128, numbers 10 to 137 are accepted.
    if (Diff(sn, m_RcvNxt + m_RcvWnd) >= 0 || Diff(sn, m_RcvNxt) < 0)
        return;
    // Find the last buffered segment before sn; a copy of sn is a duplicate.
    std::int32_t after = m_RcvBuf.m_Tail;
    // Searches from the tail because new data mostly belongs at the end; if nothing smaller is
    // found, `after` ends at -1 and the segment goes to the front.
    while (after >= 0)
    {
        const Segment& seg = At(after);
        if (seg.m_Sn == sn)
            return;
        if (Diff(sn, seg.m_Sn) > 0)
            break;
        after = seg.m_Prev;
    }
    const std::int32_t index = Acquire();
    Segment& seg = At(index);
    seg.m_Sn = sn;
    seg.m_Frg = frg;
    seg.m_Ts = ts;
    seg.m_Data.assign(data.begin(), data.end());
    InsertAfter(m_RcvBuf, after, index);
    MoveReadyToQueue();
}

// The only place where m_RcvNxt advances. It stops at a gap or when the queue is full, so a slow
// reader also holds back the cumulative acknowledgement sent in each header.
void Kcp::MoveReadyToQueue() noexcept
{
    while (m_RcvBuf.m_Head >= 0 && m_RcvQueue.m_Size < m_RcvWnd)
    {
        const std::int32_t index = m_RcvBuf.m_Head;
        if (At(index).m_Sn != m_RcvNxt)
            break;
        Unlink(m_RcvBuf, index);
        PushBack(m_RcvQueue, index);
        ++m_RcvNxt;
    }
}

// Applies one datagram, which may hold several segments. An error in any of them refuses the whole
// datagram and leaves the protocol state unchanged. Replies are only recorded here and go out with
// the next Flush.
int Kcp::Input(std::span<const std::uint8_t> datagram)
{
    const std::uint8_t* const base = datagram.data();
    const std::size_t size = datagram.size();
    if (base == nullptr || size < k_Overhead)
    {
        ++m_Stats.m_DatagramsRefused;
        return k_ErrShortData;
    }

    // Check every segment before applying any. Trailing bytes too short for a header
    // are ignored, as peers may pad datagrams.
    for (std::size_t off = 0; size - off >= k_Overhead;)
    {
        const std::uint8_t* h = base + off;
        const std::uint32_t len = Core::LoadLE<std::uint32_t>(h + 20);
        int error = 0;
        if (Core::LoadLE<std::uint32_t>(h) != m_Conv)
            error = k_ErrConvMismatch;
        else if (len > size - off - k_Overhead)
            error = k_ErrBadLength;
        else if (h[4] < k_CmdPush || h[4] > k_CmdWindowTell)
            error = k_ErrBadCommand;
        if (error != 0)
        {
            ++m_Stats.m_DatagramsRefused;
            return error;
        }
        off += k_Overhead + len;
    }

    // Kept for the growth step at the end, which runs only if this datagram moved m_SndUna
    // forward.
    const std::uint32_t prevUna = m_SndUna;
    bool haveAck = false;
    std::uint32_t maxAck = 0;
    for (std::size_t off = 0; size - off >= k_Overhead;)
    {
        const std::uint8_t* h = base + off;
        const std::uint8_t cmd = h[4];
        const std::uint32_t frg = h[5];
        const std::uint16_t wnd = Core::LoadLE<std::uint16_t>(h + 6);
        const std::uint32_t ts = Core::LoadLE<std::uint32_t>(h + 8);
        const std::uint32_t sn = Core::LoadLE<std::uint32_t>(h + 12);
        const std::uint32_t una = Core::LoadLE<std::uint32_t>(h + 16);
        const std::uint32_t len = Core::LoadLE<std::uint32_t>(h + 20);
        off += k_Overhead + len;

        // Every segment type carries the peer's window and its cumulative acknowledgement, so both
        // are applied before the command is looked at.
        m_RmtWnd = wnd;
        ParseUna(una);
        ShrinkBuf();

        switch (cmd)
        {
        case k_CmdAck:
            // The acknowledgement echoes the send time. The sample is taken against the time of
            // the last Update, not of arrival, and a time stamp from the future is skipped.
            if (Diff(m_Current, ts) >= 0)
                UpdateRtt(Diff(m_Current, ts));
            ParseAck(sn);
            ShrinkBuf();
            if (!haveAck || Diff(sn, maxAck) > 0)
            {
                haveAck = true;
                maxAck = sn;
            }
            break;
        case k_CmdPush:
            // Data older than m_RcvNxt is acknowledged again, since the first acknowledgement may
            // have been lost, but not stored. Data beyond the window gets no acknowledgement, so
            // the peer will send it again.
            if (Diff(sn, m_RcvNxt + m_RcvWnd) < 0)
            {
                m_Acks.push_back({sn, ts});
                if (Diff(sn, m_RcvNxt) >= 0)
                    ParseData(sn, frg, ts, std::span<const std::uint8_t>(h + k_Overhead, len));
            }
            break;
        case k_CmdWindowAsk:
            m_Probe |= k_AskTell;
            break;
        default: // window tell: the window was taken from the header above
            break;
        }
    }

    if (haveAck)
        ParseFastAck(maxAck);

    // Congestion window growth: slow start below the threshold, then about one
    // segment per round trip.
    if (Diff(m_SndUna, prevUna) > 0 && m_Cwnd < m_RmtWnd)
    {
        const std::uint32_t mss = m_Mss;
        if (m_Cwnd < m_SsThresh)
        {
            ++m_Cwnd;
            m_Incr += mss;
        }
        else
        {
            if (m_Incr < mss)
                m_Incr = mss;
            // m_Incr tracks the window in bytes, so gains smaller than a segment add up until
            // m_Cwnd can rise. With a segment size of 1000 and m_Incr at 4000, one step adds 250 +
            // 62.
            m_Incr += (mss * mss) / m_Incr + mss / 16;
            if ((m_Cwnd + 1) * mss <= m_Incr)
                m_Cwnd = (m_Incr + mss - 1) / mss;
        }
        if (m_Cwnd > m_RmtWnd)
        {
            m_Cwnd = m_RmtWnd;
            m_Incr = m_RmtWnd * mss;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Output

std::uint16_t Kcp::WndUnused() const noexcept
{
    if (m_RcvQueue.m_Size >= m_RcvWnd)
        return 0;
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(m_RcvWnd - m_RcvQueue.m_Size, 0xFFFF));
}

// The callback gets a view of m_Buffer, which is overwritten afterwards, so it must use or copy
// the bytes before returning. It runs while Flush is walking its lists and must not call back into
// this object.
void Kcp::Emit(std::size_t size)
{
    ++m_Stats.m_DatagramsOut;
    m_Output(std::span<const std::uint8_t>(m_Buffer.data(), size));
}

// Writes the little-endian header that Input reads back: conversation at 0, command at 4, fragment
// at 5, window at 6, time at 8, sequence number at 12, cumulative acknowledgement at 16, length at
// 20. The caller must have made room. Returns the position of the payload.
std::size_t Kcp::PutHeader(std::size_t pos, std::uint8_t cmd, std::uint32_t frg, std::uint16_t wnd,
                           std::uint32_t ts, std::uint32_t sn, std::uint32_t len) noexcept
{
    std::uint8_t* p = m_Buffer.data() + pos;
    Core::StoreLE<std::uint32_t>(p, m_Conv);
    p[4] = cmd;
    p[5] = static_cast<std::uint8_t>(frg);
    Core::StoreLE<std::uint16_t>(p + 6, wnd);
    Core::StoreLE<std::uint32_t>(p + 8, ts);
    Core::StoreLE<std::uint32_t>(p + 12, sn);
    Core::StoreLE<std::uint32_t>(p + 16, m_RcvNxt);
    Core::StoreLE<std::uint32_t>(p + 20, len);
    return pos + k_Overhead;
}

// Sets the clock and flushes when the interval has elapsed; the first call flushes at once.
void Kcp::Update(std::uint32_t current)
{
    m_Current = current;
    if (!m_Updated)
    {
        m_Updated = true;
        m_TsFlush = current;
    }
    std::int32_t slap = Diff(current, m_TsFlush);
    // A jump of ten seconds or more in either direction restarts the schedule.
    if (slap >= 10000 || slap < -10000)
    {
        m_TsFlush = current;
        slap = 0;
    }
    if (slap >= 0)
    {
        m_TsFlush += m_Interval;
        // With an interval of 100 and a flush due at 1000, a call at 1030 sets the next to 1100. A
        // call at 1250 sets 1350, so missed flushes are not made up in a burst.
        if (Diff(current, m_TsFlush) >= 0)
            m_TsFlush = current + m_Interval;
        Flush();
    }
}

// Returns a point in time, not a delay. If the flush is due in 40 ms and the earliest resend in
// 25, the result is current + 25, and the wait never exceeds m_Interval.
std::uint32_t Kcp::Check(std::uint32_t current) const noexcept
{
    if (!m_Updated)
        return current;
    std::uint32_t tsFlush = m_TsFlush;
    if (Diff(current, tsFlush) >= 10000 || Diff(current, tsFlush) < -10000)
        tsFlush = current;
    if (Diff(current, tsFlush) >= 0)
        return current;

    const std::int32_t tmFlush = Diff(tsFlush, current);
    std::int32_t tmPacket = 0x7FFFFFFF;
    for (std::int32_t i = m_SndBuf.m_Head; i >= 0; i = At(i).m_Next)
    {
        const std::int32_t d = Diff(At(i).m_ResendTs, current);
        if (d <= 0)
            return current;
        tmPacket = std::min(tmPacket, d);
    }
    std::int32_t minimal = std::min(tmPacket, tmFlush);
    minimal = std::min(minimal, static_cast<std::int32_t>(m_Interval));
    return current + static_cast<std::uint32_t>(minimal);
}

// Sends in a fixed order: acknowledgements, window probes, then data, packed into as few datagrams
// as that order allows. The congestion window is adjusted last, from what was resent.
void Kcp::Flush()
{
    if (!m_Updated)
        return;
    const std::uint32_t current = m_Current;
    const std::uint16_t wnd = WndUnused();
    std::size_t pos = 0;
    auto room = [&](std::size_t need)
    {
        // Sends what has been gathered when the next piece would pass the MTU. The position
        // returns to 0, so a piece larger than the MTU starts a datagram of its own.
        if (pos + need > m_Mtu && pos > 0)
        {
            Emit(pos);
            pos = 0;
        }
        if (need > m_Buffer.size()) // a segment queued before the MTU shrank
            m_Buffer.resize(need);
    };

    for (const Ack& ack : m_Acks)
    {
        room(k_Overhead);
        pos = PutHeader(pos, k_CmdAck, 0, wnd, ack.m_Ts, ack.m_Sn, 0);
    }
    m_Acks.clear();

    // Window probing: while the peer advertises no room, ask it after 7 s, then at
    // growing intervals up to 120 s.
    if (m_RmtWnd == 0)
    {
        if (m_ProbeWait == 0)
        {
            // The first flush that sees a closed window only starts the timer.
            m_ProbeWait = k_ProbeInit;
            m_TsProbe = current + m_ProbeWait;
        }
        else if (Diff(current, m_TsProbe) >= 0)
        {
            m_ProbeWait = std::max(m_ProbeWait, k_ProbeInit);
            // Each wait is half as long again: 7000, 10500, 15750, up to the limit.
            m_ProbeWait = std::min(m_ProbeWait + m_ProbeWait / 2, k_ProbeLimit);
            m_TsProbe = current + m_ProbeWait;
            m_Probe |= k_AskSend;
        }
    }
    else
    {
        m_TsProbe = 0;
        m_ProbeWait = 0;
    }
    if ((m_Probe & k_AskSend) != 0)
    {
        room(k_Overhead);
        pos = PutHeader(pos, k_CmdWindowAsk, 0, wnd, 0, 0, 0);
        ++m_Stats.m_WindowProbes;
    }
    if ((m_Probe & k_AskTell) != 0)
    {
        room(k_Overhead);
        pos = PutHeader(pos, k_CmdWindowTell, 0, wnd, 0, 0, 0);
    }
    m_Probe = 0;

    // Move queued segments into flight as far as the windows allow.
    std::uint32_t cwnd = std::min(m_SndWnd, m_RmtWnd);
    if (!m_NoCwnd)
        cwnd = std::min(m_Cwnd, cwnd);
    // With m_SndUna at 10 and a window of 4, numbers 10 to 13 may be in flight. Numbers are given
    // here and not in Send, so m_SndBuf stays sorted.
    while (m_SndQueue.m_Head >= 0 && Diff(m_SndNxt, m_SndUna + cwnd) < 0)
    {
        const std::int32_t index = m_SndQueue.m_Head;
        Unlink(m_SndQueue, index);
        PushBack(m_SndBuf, index);
        Segment& seg = At(index);
        seg.m_Ts = current;
        seg.m_Sn = m_SndNxt++;
        seg.m_ResendTs = current;
        seg.m_Rto = m_RxRto;
        seg.m_FastAck = 0;
        seg.m_Xmit = 0;
    }

    // With fast resend off, the threshold is a count that is not reached in practice.
    const std::uint32_t resent = m_FastResend > 0 ? m_FastResend : 0xFFFFFFFFu;
    const std::uint32_t rtoMin = m_NoDelay == 0 ? (m_RxRto >> 3) : 0;
    bool change = false;
    bool lost = false;
    for (std::int32_t i = m_SndBuf.m_Head; i >= 0; i = At(i).m_Next)
    {
        Segment& seg = At(i);
        bool needSend = false;
        if (seg.m_Xmit == 0)
        {
            needSend = true;
            seg.m_Xmit = 1;
            seg.m_Rto = m_RxRto;
            // The first timeout gets an extra eighth unless no-delay is on: 200 becomes 225.
            seg.m_ResendTs = current + seg.m_Rto + rtoMin;
        }
        else if (Diff(current, seg.m_ResendTs) >= 0)
        {
            needSend = true;
            ++seg.m_Xmit;
            ++m_Stats.m_TimeoutResends;
            // Backoff after a timeout, for a timeout of 200 that matches m_RxRto: normal mode
            // doubles it to 400 and 800, mode 1 goes to 300 and 450, and mode 2 and above add half
            // of m_RxRto, giving 300 and 400.
            if (m_NoDelay == 0)
                seg.m_Rto += std::max(seg.m_Rto, m_RxRto);
            else
                seg.m_Rto += (m_NoDelay < 2 ? seg.m_Rto : m_RxRto) / 2;
            seg.m_ResendTs = current + seg.m_Rto;
            lost = true;
        }
        else if (seg.m_FastAck >= resent)
        {
            // Past the limit a segment waits for its timeout instead; a limit of 0 means no limit.
            if (seg.m_Xmit <= m_FastLimit || m_FastLimit == 0)
            {
                needSend = true;
                ++seg.m_Xmit;
                ++m_Stats.m_FastResends;
                seg.m_FastAck = 0;
                seg.m_ResendTs = current + seg.m_Rto;
                change = true;
            }
        }
        if (!needSend)
            continue;

        // Renewed for each transmission, so the echoed time measures the copy that was
        // acknowledged.
        seg.m_Ts = current;
        const std::size_t len = seg.m_Data.size();
        room(k_Overhead + len);
        pos = PutHeader(pos, k_CmdPush, seg.m_Frg, wnd, seg.m_Ts, seg.m_Sn, static_cast<std::uint32_t>(len));
        if (len > 0)
            std::memcpy(m_Buffer.data() + pos, seg.m_Data.data(), len);
        pos += len;
        ++m_Stats.m_SegmentsSent;
        // Only raises a flag; the segment is still sent.
        if (seg.m_Xmit >= k_DeadLink)
            m_Dead = true;
    }
    if (pos > 0)
        Emit(pos);

    if (change)
    {
        // Fast resend halves the window: 20 segments in flight and a threshold of 2 give
        // m_SsThresh 10 and m_Cwnd 12.
        const std::uint32_t inflight = m_SndNxt - m_SndUna;
        m_SsThresh = std::max(inflight / 2, k_ThreshMin);
        m_Cwnd = m_SsThresh + resent;
        m_Incr = m_Cwnd * m_Mss;
    }
    // A timeout is the stronger sign of congestion. Coming second, it overrides the values above
    // when both happened in this flush.
    if (lost)
    {
        m_SsThresh = std::max(cwnd / 2, k_ThreshMin);
        m_Cwnd = 1;
        m_Incr = m_Mss;
    }
    // A window of 0 would keep queued segments from ever being sent.
    if (m_Cwnd < 1)
    {
        m_Cwnd = 1;
        m_Incr = m_Mss;
    }
}

} // namespace Keldra::Net
