/*
 * Moves IPv4 datagrams through one Asio socket, with separate paths for receiving and sending.
 * Open binds the socket and publishes its native descriptor; StartReceive then posts the first
 * receive to the io thread, and each completion starts the next. SendTo bypasses Asio and uses the
 * descriptor under m_SendLock, so m_Descriptor doubles as the open flag. Close resets that flag
 * first, then closes the Asio socket, which ends the receive loop.
 */
#include "keldra/net/transports/UdpDatagramSocket.h"

#include "keldra/net/transports/NetIo.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>

namespace Keldra::Net::Detail
{

std::uint64_t EndpointKey(const udp::endpoint& endpoint) noexcept
{
    const std::uint32_t address = endpoint.address().is_v4() ? endpoint.address().to_v4().to_uint() : 0;
    return (static_cast<std::uint64_t>(address) << 32) | endpoint.port();
}

UdpDatagramSocket::UdpDatagramSocket(NetIo& io) : m_Io(io), m_Socket(io.Context()) {}

UdpDatagramSocket::~UdpDatagramSocket() = default;

void UdpDatagramSocket::Open(const std::string& ip, std::uint16_t port, bool largeBuffers)
{
    const asio::ip::address_v4 address =
        ip.empty() ? asio::ip::address_v4::any() : asio::ip::make_address_v4(ip);
    m_Socket.open(udp::v4());
    if (largeBuffers)
    {
        boost::system::error_code ignored; // the system may refuse the size; the default stays
        m_Socket.set_option(asio::socket_base::send_buffer_size(k_LargeBufferBytes), ignored);
        m_Socket.set_option(asio::socket_base::receive_buffer_size(k_LargeBufferBytes), ignored);
    }
    m_Socket.bind(udp::endpoint(address, port));
    m_LocalEndpoint = m_Socket.local_endpoint();
    // Published last: if open or bind throws, m_Descriptor stays -1 and SendTo keeps returning
    // EBADF.
    std::lock_guard lock(m_SendLock);
    m_Descriptor = m_Socket.native_handle();
}

void UdpDatagramSocket::StartReceive(Handler handler, ErrorHandler onError)
{
    // Both handlers are stored before the post, since the io thread reads them without a lock once
    // the loop runs.
    m_Handler = std::move(handler);
    m_OnError = std::move(onError);
    std::shared_ptr<UdpDatagramSocket> self = shared_from_this();
    m_Io.Post([self] { self->BeginReceive(); });
}

void UdpDatagramSocket::BeginReceive()
{
    if (!m_Socket.is_open())
    {
        return;
    }
    std::shared_ptr<UdpDatagramSocket> self = shared_from_this();
    // m_ReceiveArea and m_Sender are reused by each receive. This works because the next receive
    // starts only after the handler has returned.
    m_Socket.async_receive_from(asio::buffer(m_ReceiveArea), m_Sender,
                                [self](const boost::system::error_code& error, std::size_t bytes)
                                {
                                    if (error == asio::error::operation_aborted || !self->m_Socket.is_open())
                                    {
                                        return;
                                    }
                                    if (error)
                                    {
                                        if (self->m_OnError)
                                        {
                                            self->m_OnError(error.message());
                                        }
                                    }
                                    else if (bytes > 0 && self->m_Handler)
                                    {
                                        self->m_Handler(
                                            self->m_Sender,
                                            std::span<const std::uint8_t>(self->m_ReceiveArea.data(), bytes));
                                    }
                                    self->BeginReceive();
                                });
}

int UdpDatagramSocket::SendTo(const udp::endpoint& to, std::span<const std::uint8_t> head,
                              std::span<const std::uint8_t> body)
{
    iovec parts[2];
    parts[0].iov_base = const_cast<std::uint8_t*>(head.data());
    parts[0].iov_len = head.size();
    parts[1].iov_base = const_cast<std::uint8_t*>(body.data());
    parts[1].iov_len = body.size();
    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(to.data());
    message.msg_namelen = static_cast<socklen_t>(to.size());
    message.msg_iov = parts;
    message.msg_iovlen = body.empty() ? 1 : 2;
    // Held across sendmsg: otherwise Close could run in between, and the system could give the
    // same descriptor number to another file before the send uses it.
    std::lock_guard lock(m_SendLock);
    if (m_Descriptor < 0)
    {
        return EBADF;
    }
    const ssize_t sent = ::sendmsg(m_Descriptor, &message, MSG_NOSIGNAL);
    // The result is computed before the lock is released, so unlocking cannot disturb errno.
    return sent < 0 ? errno : 0;
}

void UdpDatagramSocket::Close()
{
    {
        std::lock_guard lock(m_SendLock);
        // A second call finds -1 and returns, so the close is posted once.
        if (m_Descriptor < 0)
        {
            return;
        }
        m_Descriptor = -1;
    }
    std::shared_ptr<UdpDatagramSocket> self = shared_from_this();
    const bool posted = m_Io.Post(
        [self]
        {
            boost::system::error_code ignored;
            self->m_Socket.close(ignored);
        });
    // A refused post means the lambda will not run, so the socket is closed on the calling thread
    // instead.
    if (!posted)
    {
        boost::system::error_code ignored;
        m_Socket.close(ignored);
    }
}

bool UdpDatagramSocket::IsOpen() const
{
    std::lock_guard lock(m_SendLock);
    return m_Descriptor >= 0;
}

} // namespace Keldra::Net::Detail
