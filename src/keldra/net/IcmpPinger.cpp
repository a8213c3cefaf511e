/*
 * Runs one ICMP echo round on a detached thread and hands the outcome back through a shared state
 * block. Starting the round gives the thread its own reference to that block, so neither side
 * depends on the other's lifetime. The owner raises the cancel flag in the block, while the thread
 * stores the time and then the done flag. The main loop sends a single request and discards
 * incoming packets until one matches it, the deadline passes or the owner cancels.
 */
#include "keldra/net/IcmpPinger.h"

#include "keldra/platform/clock/Clock.h"

#include <arpa/inet.h>
#include <cstring>
#include <exception>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Keldra::Net
{

namespace
{

// Adds the data as big-endian 16-bit words and returns the complement of the folded sum. An echo
// header 08 00 00 00 12 34 00 01 followed by zeros sums to 0x1a35, giving 0xe5ca.
std::uint16_t Checksum(const std::uint8_t* data, std::size_t length)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < length; i += 2)
    {
        sum += static_cast<std::uint32_t>((data[i] << 8) | data[i + 1]);
    }
    if ((length & 1) != 0)
    {
        sum += static_cast<std::uint32_t>(data[length - 1] << 8);
    }
    // One fold can carry again, hence the loop: 0x2ffff becomes 0x10001, then 0x0002.
    while ((sum >> 16) != 0)
    {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

} // namespace

IcmpPinger::IcmpPinger(std::chrono::milliseconds timeout) : m_Timeout(timeout) {}

IcmpPinger::~IcmpPinger()
{
    m_State->cancel.store(true, std::memory_order_release);
}

void IcmpPinger::Start(const std::string& ipv4)
{
    // An object serves one round; later calls are ignored, so a new round needs a new object.
    if (m_Started)
    {
        return;
    }
    m_Started = true;
    try
    {
        std::thread(&IcmpPinger::Run, m_State, Platform::ShareCurrentClock(), ipv4, m_Timeout).detach();
    }
    catch (const std::exception&)
    {
        // No thread will report, so the round is marked done here with the time still at −1;
        // otherwise a polling owner would wait forever.
        m_State->done.store(true, std::memory_order_release);
    }
}

void IcmpPinger::Run(std::shared_ptr<State> state, std::shared_ptr<const Platform::IClock> clock,
                     std::string ipv4, std::chrono::milliseconds timeout) noexcept
{
    std::int32_t result = -1;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    bool raw = false;
    int fd = -1;
    if (::inet_pton(AF_INET, ipv4.c_str(), &target.sin_addr) == 1)
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (fd < 0)
        {
            fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
            raw = fd >= 0;
        }
    }
    if (fd >= 0)
    {
        // Shared by all rounds in the process, so concurrent rounds get different sequence numbers
        // until the 16-bit counter wraps.
        static std::atomic<std::uint16_t> s_Sequence{1};
        const std::uint16_t sequence = s_Sequence.fetch_add(1, std::memory_order_relaxed);
        const auto identifier = static_cast<std::uint16_t>(::getpid() & 0xffff);
        std::uint8_t packet[16] = {};
        packet[0] = ICMP_ECHO;
        packet[4] = static_cast<std::uint8_t>(identifier >> 8);
        packet[5] = static_cast<std::uint8_t>(identifier);
        packet[6] = static_cast<std::uint8_t>(sequence >> 8);
        packet[7] = static_cast<std::uint8_t>(sequence);
        // Must be computed while bytes 2 and 3 are still zero, since the checksum field counts as
        // zero in its own sum.
        const std::uint16_t sum = Checksum(packet, sizeof(packet));
        packet[2] = static_cast<std::uint8_t>(sum >> 8);
        packet[3] = static_cast<std::uint8_t>(sum);
        const std::chrono::nanoseconds start = clock->Steady();
        if (::sendto(fd, packet, sizeof(packet), 0, reinterpret_cast<const sockaddr*>(&target),
                     sizeof(target)) == static_cast<ssize_t>(sizeof(packet)))
        {
            const auto deadline = start + timeout;
            while (!state->cancel.load(std::memory_order_acquire) && clock->Steady() < deadline)
            {
                // Waiting in 50 ms slices lets the loop recheck cancellation and the deadline even
                // when nothing arrives.
                pollfd waiter{fd, POLLIN, 0};
                if (::poll(&waiter, 1, 50) <= 0)
                {
                    continue;
                }
                std::uint8_t reply[1500];
                sockaddr_in from{};
                socklen_t fromLength = sizeof(from);
                const ssize_t n =
                    ::recvfrom(fd, reply, sizeof(reply), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (n <= 0 || from.sin_addr.s_addr != target.sin_addr.s_addr)
                {
                    continue;
                }
                std::size_t offset = 0;
                if (raw)
                {
                    // The low nibble counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20
                    // bytes to skip.
                    offset = static_cast<std::size_t>(reply[0] & 0x0f) * 4; // IP header
                }
                if (static_cast<std::size_t>(n) < offset + 8 || reply[offset] != ICMP_ECHOREPLY)
                {
                    continue;
                }
                const auto replySequence =
                    static_cast<std::uint16_t>((reply[offset + 6] << 8) | reply[offset + 7]);
                const auto replyIdentifier =
                    static_cast<std::uint16_t>((reply[offset + 4] << 8) | reply[offset + 5]);
                // A datagram socket's identifier is chosen by the kernel; a raw one sees everyone's.
                if (replySequence != sequence || (raw && replyIdentifier != identifier))
                {
                    continue;
                }
                result = static_cast<std::int32_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(clock->Steady() - start).count());
                break;
            }
        }
        ::close(fd);
    }
    // The time is stored before the done flag, so a reader that sees done also sees the final
    // time.
    state->timeMs.store(result, std::memory_order_release);
    state->done.store(true, std::memory_order_release);
}

} // namespace Keldra::Net
