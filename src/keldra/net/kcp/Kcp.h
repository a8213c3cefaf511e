#pragma once
/// @file Kcp.h
/// @brief Our KCP engine: reliable, ordered delivery over an unreliable datagram link.
///
/// Wire format (every multi-byte field little-endian), one or more segments per datagram:
///
///     conv u32 | cmd u8 | frg u8 | wnd u16 | ts u32 | sn u32 | una u32 | len u32 | data[len]
///
/// cmd is 81 (push: data), 82 (ack), 83 (window ask) or 84 (window tell). `frg` counts the
/// fragments still to come in message mode (the last fragment carries 0); `wnd` is the
/// sender's free receive window in segments; `una` is the next sequence number the sender
/// expects, so every segment acknowledges everything before it. Lost segments are resent
/// selectively on time-out, and early when later segments were acknowledged (fast resend).
///
/// The engine performs no I/O and reads no clock: the owner feeds received datagrams to
/// `Input`, calls `Update` with a millisecond clock, and receives outgoing datagrams through
/// the output callback (each at most `Mtu()` bytes).
///
/// Threads: one `Kcp` object is not thread-safe; each object must be used by one thread at a
/// time (distinct objects: safe). The output callback runs synchronously inside `Update`
/// and `Flush`, and must not call back into the same object.
///
/// Memory: segments come from a pool owned by the object and keep their data buffers, so
/// once the pool has grown to the working set, sending, receiving and acknowledging
/// allocate nothing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace Keldra::Net
{

class Kcp
{
public:
    /// Receives each outgoing datagram; the bytes are valid only during the call.
    using Output = std::function<void(std::span<const std::uint8_t> datagram)>;

    static constexpr std::uint32_t k_Overhead = 24;
    static constexpr std::uint8_t k_CmdPush = 81;
    static constexpr std::uint8_t k_CmdAck = 82;
    static constexpr std::uint8_t k_CmdWindowAsk = 83;
    static constexpr std::uint8_t k_CmdWindowTell = 84;

    static constexpr std::uint32_t k_DefaultMtu = 1400;
    static constexpr std::uint32_t k_DefaultSendWindow = 32;
    /// The receive window never goes below this: a smaller one could not hold every
    /// fragment of a large message, and the message would never be reassembled.
    static constexpr std::uint32_t k_MinReceiveWindow = 128;
    static constexpr std::uint32_t k_MinInterval = 10;
    static constexpr std::uint32_t k_MaxInterval = 5000;
    /// A segment resent this many times marks the link dead (see `IsDead`).
    static constexpr std::uint32_t k_DeadLink = 20;

    /// `Input` results.
    static constexpr int k_ErrShortData = -1;    ///< fewer bytes than one segment header
    static constexpr int k_ErrBadLength = -2;    ///< a segment's len runs past the datagram
    static constexpr int k_ErrBadCommand = -3;   ///< cmd is not one of the four commands
    static constexpr int k_ErrConvMismatch = -4; ///< a segment of another conversation
    /// `Send` results.
    static constexpr int k_ErrTooLarge = -2; ///< more fragments than the receive window holds
    /// `Receive` results.
    static constexpr int k_ErrNoMessage = -1;      ///< nothing complete is waiting
    static constexpr int k_ErrBufferTooSmall = -3; ///< the waiting message is larger than the buffer
    /// `SetMtu` result.
    static constexpr int k_ErrBadMtu = -1;

    /// Counters for tests and diagnostics.
    struct Stats
    {
        std::uint64_t m_SegmentsSent = 0;     ///< push segments put on the wire, first sends included
        std::uint64_t m_TimeoutResends = 0;   ///< resends after a retransmission time-out
        std::uint64_t m_FastResends = 0;      ///< resends after `resend` later acknowledgements
        std::uint64_t m_WindowProbes = 0;     ///< window-ask segments sent
        std::uint64_t m_DatagramsOut = 0;     ///< output callback calls
        std::uint64_t m_DatagramsRefused = 0; ///< `Input` calls refused as malformed or foreign
    };

    /// Creates an engine for conversation `conv`, with the default configuration
    /// (MTU 1400, send window 32, receive window 128, interval 100 ms, normal mode).
    Kcp(std::uint32_t conv, Output output);
    Kcp(const Kcp&) = delete;
    Kcp& operator=(const Kcp&) = delete;
    ~Kcp();

    /// No-delay settings; a negative argument leaves that setting unchanged.
    /// @param nodelay 0 normal, 1 no-delay (minimum RTO 30 ms, gentler back-off), 2 fastest.
    /// @param interval internal update interval in ms, clamped to 10..5000.
    /// @param resend resend a segment once this many later segments were acknowledged (0: off).
    /// @param nc 1 switches congestion control off (only the windows limit sending).
    void NoDelay(int nodelay, int interval, int resend, int nc);
    /// Send and receive windows in segments; a value ≤ 0 leaves that window unchanged.
    /// The receive window is raised to at least `k_MinReceiveWindow`.
    void WndSize(int sndwnd, int rcvwnd);
    /// Sets the MTU (datagram size limit); MSS = MTU − 24. Returns 0 or `k_ErrBadMtu` (< 50).
    int SetMtu(int mtu);
    /// Stream mode joins sends into one byte stream (`Receive` returns pieces of it);
    /// message mode (default) keeps message boundaries.
    void SetStreamMode(bool stream) noexcept { m_Stream = stream; }

    /// Queues a message (or stream bytes). Returns 0, or `k_ErrTooLarge` when the message
    /// would need more fragments than the receive window (or the `frg` field) can hold.
    int Send(std::span<const std::uint8_t> data);
    /// Size of the next complete message, or −1 when none is complete.
    int PeekSize() const noexcept;
    /// Moves the next complete message into `buffer`; returns its size, `k_ErrNoMessage`
    /// or `k_ErrBufferTooSmall` (the message stays queued).
    int Receive(std::span<std::uint8_t> buffer);
    /// Feeds one received datagram. The whole datagram is checked before any of it is
    /// applied: a malformed or foreign datagram changes nothing. Returns 0 or an `k_Err…`.
    int Input(std::span<const std::uint8_t> datagram);

    /// Advances the clock (ms, wrapping) and flushes when the interval has passed.
    void Update(std::uint32_t current);
    /// When `Update` should next be called (≤ current + interval).
    std::uint32_t Check(std::uint32_t current) const noexcept;
    /// Emits pending acknowledgements, probes and due segments now.
    void Flush();

    /// Segments queued or in flight, not yet acknowledged.
    std::uint32_t WaitSnd() const noexcept { return m_SndQueue.m_Size + m_SndBuf.m_Size; }
    /// True once a segment was resent `k_DeadLink` times without being acknowledged.
    bool IsDead() const noexcept { return m_Dead; }

    std::uint32_t Conv() const noexcept { return m_Conv; }
    std::uint32_t Mtu() const noexcept { return m_Mtu; }
    std::uint32_t Mss() const noexcept { return m_Mss; }
    std::uint32_t Interval() const noexcept { return m_Interval; }
    std::uint32_t SendWindow() const noexcept { return m_SndWnd; }
    std::uint32_t ReceiveWindow() const noexcept { return m_RcvWnd; }
    std::uint32_t RemoteWindow() const noexcept { return m_RmtWnd; }
    std::uint32_t RetransmissionTimeout() const noexcept { return m_RxRto; }
    const Stats& GetStats() const noexcept { return m_Stats; }

private:
    struct Segment
    {
        std::uint32_t m_Frg = 0;
        std::uint32_t m_Ts = 0;
        std::uint32_t m_Sn = 0;
        std::uint32_t m_ResendTs = 0;
        std::uint32_t m_Rto = 0;
        std::uint32_t m_FastAck = 0;
        std::uint32_t m_Xmit = 0;
        std::vector<std::uint8_t> m_Data; // capacity kept across reuse
        std::int32_t m_Prev = -1;
        std::int32_t m_Next = -1;
    };

    /// Doubly linked list of pool indices.
    struct List
    {
        std::int32_t m_Head = -1;
        std::int32_t m_Tail = -1;
        std::uint32_t m_Size = 0;
    };

    struct Ack
    {
        std::uint32_t m_Sn;
        std::uint32_t m_Ts;
    };

    std::int32_t Acquire();
    void Release(std::int32_t index) noexcept;
    void PushBack(List& list, std::int32_t index) noexcept;
    void InsertAfter(List& list, std::int32_t after, std::int32_t index) noexcept;
    void Unlink(List& list, std::int32_t index) noexcept;
    Segment& At(std::int32_t index) noexcept { return m_Pool[static_cast<std::size_t>(index)]; }
    const Segment& At(std::int32_t index) const noexcept { return m_Pool[static_cast<std::size_t>(index)]; }

    void UpdateRtt(std::int32_t rtt) noexcept;
    void ShrinkBuf() noexcept;
    void ParseAck(std::uint32_t sn) noexcept;
    void ParseUna(std::uint32_t una) noexcept;
    void ParseFastAck(std::uint32_t sn) noexcept;
    void ParseData(std::uint32_t sn, std::uint32_t frg, std::uint32_t ts, std::span<const std::uint8_t> data);
    void MoveReadyToQueue() noexcept;
    std::uint16_t WndUnused() const noexcept;

    void Emit(std::size_t size);
    std::size_t PutHeader(std::size_t pos, std::uint8_t cmd, std::uint32_t frg, std::uint16_t wnd,
                          std::uint32_t ts, std::uint32_t sn, std::uint32_t len) noexcept;

    std::uint32_t m_Conv;
    Output m_Output;

    std::uint32_t m_Mtu = k_DefaultMtu;
    std::uint32_t m_Mss = k_DefaultMtu - k_Overhead;
    std::uint32_t m_SndUna = 0;
    std::uint32_t m_SndNxt = 0;
    std::uint32_t m_RcvNxt = 0;
    std::uint32_t m_SsThresh = 2;
    std::int32_t m_RxRttVal = 0;
    std::int32_t m_RxSrtt = 0;
    std::uint32_t m_RxRto = 200;
    std::uint32_t m_RxMinRto = 100;
    std::uint32_t m_SndWnd = k_DefaultSendWindow;
    std::uint32_t m_RcvWnd = k_MinReceiveWindow;
    std::uint32_t m_RmtWnd = k_MinReceiveWindow;
    std::uint32_t m_Cwnd = 1;
    std::uint32_t m_Incr = 0;
    std::uint32_t m_Probe = 0;
    std::uint32_t m_Current = 0;
    std::uint32_t m_Interval = 100;
    std::uint32_t m_TsFlush = 100;
    std::uint32_t m_TsProbe = 0;
    std::uint32_t m_ProbeWait = 0;
    std::uint32_t m_NoDelay = 0;
    std::uint32_t m_FastResend = 0;
    std::uint32_t m_FastLimit = 5;
    bool m_NoCwnd = false;
    bool m_Stream = false;
    bool m_Updated = false;
    bool m_Dead = false;

    std::vector<Segment> m_Pool;
    std::vector<std::int32_t> m_Free;
    List m_SndQueue;
    List m_SndBuf;
    List m_RcvBuf;
    List m_RcvQueue;
    std::vector<Ack> m_Acks;
    std::vector<std::uint8_t> m_Buffer; // outgoing datagram being assembled, m_Mtu bytes
    Stats m_Stats;
};

} // namespace Keldra::Net
