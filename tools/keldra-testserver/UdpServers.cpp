/*
 * Two test servers answer length-prefixed frames that arrive in datagrams. The plain UDP server
 * runs one thread that receives a datagram, walks the frames in it and sends each one back to its
 * sender. The KCP server leaves sockets and handshake to the reliable-UDP transport: Start picks
 * the processor chain, and a message callback counts and answers frames. Its optional encryption
 * step is created from a type, without arguments, so it takes key and seed from process-wide
 * atomics that Start fills before the transport runs.
 */
#include "keldra-testserver/UdpServers.h"
#include "keldra/core/Bytes.h"

#include "keldra/net/NetBuffer.h"
#include "keldra/net/NetKCPProcessor.h"
#include "keldra/net/NetParseProcessor.h"
#include "keldra/net/NetProcessor.h"
#include "keldra/net/NetProtocal.h"
#include "keldra/net/Pike.h"
#include "keldra/net/transports/ReliableConnectUdpNet.h"
#include "keldra/net/transports/UdpConnection.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace Keldra::Tools
{

namespace
{
// Four length bytes plus two id bytes. The length field counts the header too, so a frame with an
// empty body announces 6.
constexpr std::size_t k_HeaderLength = 6;


/// Key and seed of the server-side Pike processor (one KCP server with Pike per process).
std::atomic<std::uint32_t> s_ServerPikeKey{0};
std::atomic<std::uint32_t> s_ServerPikeSeed{0};

/// The server's side of the encryption processor: sends the seed packet once the connection is
/// up, then encrypts what it sends and decrypts what it receives.
class ServerPikeProcessor : public Net::NetProcessor
{
public:
    ServerPikeProcessor()
        : m_Seed(s_ServerPikeSeed.load()), m_SendPike(s_ServerPikeKey.load()),
          m_ReceivePike(s_ServerPikeKey.load()), m_SendContext(std::make_unique<Net::PKContext>()),
          m_ReceiveContext(std::make_unique<Net::PKContext>())
    {
        // Both directions start from the same seed but keep separate contexts. With a shared one,
        // the keystream would fall out of step with the client as soon as sends and receives
        // interleave.
        m_SendPike.Init(m_Seed, *m_SendContext);
        m_ReceivePike.Init(m_Seed, *m_ReceiveContext);
    }

    void Send(const Net::ProcessorBufferPtr& chunk) override
    {
        // Encrypts in place. Each chunk must pass here once and in send order, because the context
        // carries the keystream position from one chunk to the next.
        Net::Pike::Encode(*m_SendContext, chunk->Data.data(), chunk->Offset, chunk->Length);
        EmitSend(chunk);
        SetSendProcessState(Net::ProcessState::ProcessCompleted);
    }
    void Receive(const Net::ProcessorBufferPtr& chunk) override
    {
        // The same Encode call decrypts, since applying the keystream a second time restores the
        // plain bytes.
        Net::Pike::Encode(*m_ReceiveContext, chunk->Data.data(), chunk->Offset, chunk->Length);
        EmitReceive(chunk);
        SetReceiveProcessState(Net::ProcessState::ProcessCompleted);
    }
    void Tick() override
    {
        // The seed goes out on the first tick that finds the connection up. A socket of another
        // type gives null here, and then nothing is sent.
        auto* connection = dynamic_cast<Net::UDPConnection*>(m_Socket);
        if (m_SeedSent || connection == nullptr || !connection->IsConnected())
        {
            return;
        }
        // A second seed packet would put eight stray bytes into the client's stream, so the flag
        // allows only one.
        m_SeedSent = true;
        auto seed = std::make_shared<Net::ProcessorBuffer>(8);
        // The casts keep the low byte of each shift: seed 0x01020304 ends the packet with 01 02 03
        // 04.
        seed->Data = {0x5a,
                      0x5a,
                      0x5a,
                      0x5a,
                      static_cast<std::uint8_t>(m_Seed >> 24),
                      static_cast<std::uint8_t>(m_Seed >> 16),
                      static_cast<std::uint8_t>(m_Seed >> 8),
                      static_cast<std::uint8_t>(m_Seed)};
        seed->Length = 8;
        // EmitSend goes past Send, so these eight bytes do not advance the send keystream.
        EmitSend(seed); // the seed itself travels unencrypted
    }

private:
    std::uint32_t m_Seed;
    Net::Pike m_SendPike;
    Net::Pike m_ReceivePike;
    std::unique_ptr<Net::PKContext> m_SendContext;
    std::unique_ptr<Net::PKContext> m_ReceiveContext;
    bool m_SeedSent = false;
};
} // namespace

UdpTestServer::UdpTestServer(UdpServerOptions options) : m_Options(std::move(options)) {}

UdpTestServer::~UdpTestServer()
{
    Stop();
}

std::uint16_t UdpTestServer::Start()
{
    m_Fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (m_Fd < 0)
    {
        throw std::runtime_error(std::string("udp socket: ") + std::strerror(errno));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_Options.port);
    // inet_pton resolves no names, so the host has to be a dotted IPv4 address.
    if (::inet_pton(AF_INET, m_Options.host.c_str(), &address.sin_addr) != 1 ||
        ::bind(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        // Copied before close, which may overwrite errno.
        const std::string error = std::strerror(errno);
        ::close(m_Fd);
        m_Fd = -1;
        throw std::runtime_error("udp bind " + m_Options.host + ": " + error);
    }
    // With port 0 the kernel chooses the port; getsockname reads back the real one for the caller.
    socklen_t length = sizeof(address);
    ::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_Port = ntohs(address.sin_port);
    timeval tv{0, 100'000}; // lets Run notice Stop
    ::setsockopt(m_Fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // Started last, because Run uses the descriptor and its timeout without a lock.
    m_Thread = std::thread([this] { Run(); });
    return m_Port;
}

void UdpTestServer::Run()
{
    // Larger than any UDP payload, so recvfrom cannot truncate a datagram.
    std::vector<std::uint8_t> datagram(65536);
    while (!m_Stopping.load())
    {
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        const ssize_t n = ::recvfrom(m_Fd, datagram.data(), datagram.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        // A timeout gives -1 and an empty datagram 0; both lead back to the stop check.
        if (n <= 0)
        {
            continue;
        }
        std::size_t at = 0;
        // A 20-byte datagram with frames of 8 and 12 bytes moves `at` from 0 to 8 to 20. The
        // subtraction cannot wrap, since a frame longer than the rest is refused below.
        while (static_cast<std::size_t>(n) - at >= k_HeaderLength)
        {
            const std::uint32_t frameLength = Core::LoadBE<std::uint32_t>(datagram.data() + at);
            // A length under 6 must be refused as well: with 0, `at` would never advance.
            if (frameLength < k_HeaderLength || frameLength > static_cast<std::size_t>(n) - at)
            {
                break; // not whole frames: the rest is dropped
            }
            ++m_FramesReceived;
            // The copy includes the header, so the length field is already right for the answer.
            std::vector<std::uint8_t> answer(datagram.begin() + static_cast<std::ptrdiff_t>(at),
                                             datagram.begin() +
                                                 static_cast<std::ptrdiff_t>(at + frameLength));
            if (m_Options.replyProtocolId)
            {
                answer[4] = static_cast<std::uint8_t>(*m_Options.replyProtocolId >> 8);
                answer[5] = static_cast<std::uint8_t>(*m_Options.replyProtocolId);
            }
            ::sendto(m_Fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
            at += frameLength;
        }
    }
}

void UdpTestServer::Stop()
{
    // Later calls return here. The flag is not cleared again, so an instance serves one Start and
    // Stop cycle.
    if (m_Stopping.exchange(true))
    {
        return;
    }
    if (m_Thread.joinable())
    {
        m_Thread.join();
    }
    // Closed only after the join, because Run may still be using the descriptor.
    if (m_Fd >= 0)
    {
        ::close(m_Fd);
        m_Fd = -1;
    }
}

KcpTestServer::KcpTestServer(UdpServerOptions options) : m_Options(std::move(options)) {}

KcpTestServer::~KcpTestServer()
{
    Stop();
}

std::uint16_t KcpTestServer::Start()
{
    m_Net = std::make_unique<Net::ReliableConnectUdpNet>();
    if (m_Net->Init(m_Options.host, m_Options.port) != 0)
    {
        // Released first, so that the probe below cannot collide with the transport's own socket.
        m_Net.reset();
        // The transport reports only its code (103); the system's reason, from a bind of our own.
        std::string reason = "the transport's socket could not be set up";
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_Options.port);
        if (fd >= 0 && ::inet_pton(AF_INET, m_Options.host.c_str(), &address.sin_addr) == 1 &&
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        {
            reason = std::string("bind: ") + std::strerror(errno);
        }
        if (fd >= 0)
        {
            ::close(fd);
        }
        throw std::runtime_error("kcp: " + reason);
    }
    m_Port = m_Net->LocalPort();
    // Pike sits between parsing and KCP because its keystream needs the ordered, complete bytes
    // that KCP provides.
    std::vector<Net::ProcessorType> chain{Net::ProcessorType::Of<Net::NetParseProcessor>()};
    if (m_Options.pikeKey)
    {
        s_ServerPikeKey.store(*m_Options.pikeKey);
        s_ServerPikeSeed.store(m_Options.seed);
        chain.push_back(Net::ProcessorType::Of<ServerPikeProcessor>());
    }
    chain.push_back(Net::ProcessorType::Of<Net::NetKCPProcessor>());
    m_Net->SetProcessorTypeList(std::move(chain));
    Net::ReliableConnectUdpNet* net = m_Net.get();
    m_Net->SetOnAddMessageCallBack(
        [this, net](std::int64_t id, std::int32_t protocolID, std::unique_ptr<Net::NetBuffer> buffer)
        {
            // Connects and disconnects arrive through the same callback as frames and are told
            // apart by reserved ids.
            if (protocolID == Net::NetProtocal::k_PT_CONNECT)
            {
                ++m_Connections;
                if (m_Options.log)
                {
                    m_Options.log("kcp connection " + std::to_string(id));
                }
            }
            else if (protocolID != Net::NetProtocal::k_PT_DISCONNECT && buffer)
            {
                ++m_FramesReceived;
                Net::NetBuffer answer;
                answer.FlushBeforeSend(m_Options.replyProtocolId.value_or(protocolID));
                answer.WriteByteArray(buffer->UnreadBody());
                answer.PackMessage();
                net->Send(answer, id);
            }
            // Reached for connect and disconnect events too, where the buffer may be null.
            Net::NetBuffer::Push(std::move(buffer));
        });
    m_Net->Start();
    return m_Port;
}

void KcpTestServer::Stop()
{
    // Null after an earlier Stop or a failed Start, which makes a repeated call harmless.
    if (m_Net)
    {
        m_Net->Destroy();
        m_Net.reset();
    }
}

} // namespace Keldra::Tools
