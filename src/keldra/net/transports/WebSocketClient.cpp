/*
 * Connects to ws and wss servers and exchanges binary messages through Boost.Beast.
 * CreateWebSocketClient parses the URL and picks the plain or TLS variant of one template.
 * ConnectAsync then runs resolve, connect, TLS handshake where needed and WebSocket handshake as a
 * chain of callbacks on the io thread, followed by a read loop. SendBinary copies a message to a
 * locked outbox; a posted kick moves it to the write queue, which is written one message at a
 * time. A failed attempt ends in OnError and an ended connection in OnClosed, unless Abort has
 * silenced both.
 */
#include "keldra/net/transports/WebSocketClient.h"

#include "keldra/net/NetProtocal.h"
#include "keldra/net/detail/RingQueue.h"
#include "keldra/net/transports/Asio.h"
#include "keldra/net/transports/NetIo.h"

// clang-format off
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
// clang-format on

#include <algorithm>
#include <cctype>
#include <mutex>
#include <openssl/ssl.h>
#include <span>
#include <type_traits>

namespace Keldra::Net
{

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace
{

std::string Lower(std::string text)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

/// Splits a URL into scheme, user information, host, port text, path, and whether a query or
/// fragment followed. False when it has no "scheme://host".
struct UrlParts
{
    std::string scheme;
    bool hasUserInfo = false;
    std::string host;
    std::string port;
    std::string path;
    std::string query; ///< from '?' (excluded), before any fragment
    bool hasQuery = false;
    bool hasFragment = false;
};

bool SplitUrl(const std::string& url, UrlParts& parts)
{
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos || schemeEnd == 0)
    {
        return false;
    }
    parts.scheme = Lower(url.substr(0, schemeEnd));
    const std::size_t authorityStart = schemeEnd + 3;
    std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string::npos)
    {
        authorityEnd = url.size();
    }
    std::string authority = url.substr(authorityStart, authorityEnd - authorityStart);
    // The last @ counts, so one inside the user information does not end up in the host. This runs
    // before the search for a colon, or the one in user:pw could be taken for the port separator.
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos)
    {
        parts.hasUserInfo = true;
        authority = authority.substr(at + 1);
    }
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string::npos)
    {
        parts.host = authority.substr(0, colon);
        parts.port = authority.substr(colon + 1);
    }
    else
    {
        parts.host = authority;
    }
    if (parts.host.empty())
    {
        return false;
    }
    std::string rest = url.substr(authorityEnd);
    // The fragment is cut off first, because a ? after # belongs to the fragment and does not
    // start a query.
    const std::size_t hash = rest.find('#');
    if (hash != std::string::npos)
    {
        parts.hasFragment = true;
        rest = rest.substr(0, hash);
    }
    const std::size_t question = rest.find('?');
    if (question != std::string::npos)
    {
        parts.hasQuery = true;
        parts.query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    parts.path = rest.empty() ? "/" : rest;
    return true;
}

} // namespace

WebSocketUrl WebSocketUrl::Parse(const std::string& url)
{
    UrlParts parts;
    if (!SplitUrl(url, parts) || (parts.scheme != "ws" && parts.scheme != "wss"))
    {
        // The message carries the redacted URL, which keeps user information and query values out
        // of logs and error texts.
        throw NetError("not a ws:// or wss:// URL: " + RedactUrl(url));
    }
    WebSocketUrl result;
    result.secure = parts.scheme == "wss";
    result.host = parts.host;
    if (parts.port.empty())
    {
        result.port = result.secure ? 443 : 80;
    }
    else
    {
        // Five digits at most keep the value at or below 99999, so std::stoi can neither overflow
        // nor meet a character it rejects. The range check below then refuses 0 and anything above
        // 65535.
        if (parts.port.size() > 5 || !std::all_of(parts.port.begin(), parts.port.end(),
                                                  [](unsigned char c) { return std::isdigit(c) != 0; }))
        {
            throw NetError("invalid port in URL: " + RedactUrl(url));
        }
        const int port = std::stoi(parts.port);
        if (port <= 0 || port > 65535)
        {
            throw NetError("invalid port in URL: " + RedactUrl(url));
        }
        result.port = static_cast<std::uint16_t>(port);
    }
    // Only path and query form the request target, such as /chat?x=1; the fragment is left out, as
    // it is not sent to a server.
    result.target = parts.path + (parts.hasQuery ? "?" + parts.query : "");
    return result;
}

std::string RedactUrl(const std::string& url)
{
    UrlParts parts;
    if (!SplitUrl(url, parts))
    {
        return "<invalid url>";
    }
    std::string text = parts.scheme + "://" + (parts.hasUserInfo ? "***@" : "") + parts.host;
    if (!parts.port.empty())
    {
        text += ":" + parts.port;
    }
    text += parts.path;
    if (parts.hasQuery)
    {
        text += "?***";
    }
    if (parts.hasFragment)
    {
        text += "#***";
    }
    return text;
}

namespace
{

// State is divided by thread: the plain flags and the write queue belong to the io thread, the
// outbox and free buffers are shared under m_OutboxLock, and the values read from outside are
// atomic. Each asynchronous handler captures a shared pointer, so the object lives until its last
// operation has completed. It must therefore be owned by a std::shared_ptr before the first call.
template <bool Secure>
class BeastWebSocketClient final : public IWebSocketClient,
                                   public std::enable_shared_from_this<BeastWebSocketClient<Secure>>
{
public:
    using Layer = std::conditional_t<Secure, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;
    using Stream = websocket::stream<Layer>;

    BeastWebSocketClient(Detail::NetIo& io, WebSocketUrl url, const WebSocketClientOptions& options)
        : m_Io(io), m_Url(std::move(url)), m_Options(options), m_Resolver(io.Context()),
          m_Tls(ssl::context::tls_client), m_Stream(MakeStream())
    {
    }

    void ConnectAsync() override
    {
        auto self = this->shared_from_this();
        // When the post is refused no event would ever follow, so the caller learns of it through
        // the exception.
        if (!m_Io.Post([self] { self->StartResolve(); }))
        {
            throw NetError("the io thread is not running");
        }
    }

    void CloseAsync() override
    {
        auto self = this->shared_from_this();
        m_Io.Post([self] { self->DoClose(); });
    }

    void Abort() override
    {
        auto self = this->shared_from_this();
        m_Io.Post(
            [self]
            {
                // Set before the socket is closed, so the operations that this close cuts short
                // finish without raising an event.
                self->m_Silent = true;
                self->m_Open.store(false);
                self->m_Resolver.cancel();
                boost::system::error_code ignored;
                self->Tcp().socket().close(ignored);
            });
    }

    void SendBinary(std::span<const std::uint8_t> message) override
    {
        // Counted before the message is queued, so that the matching decrement on the io thread
        // cannot come first. Messages sent before the connection opens are accepted too and wait
        // in the write queue.
        m_Pending.fetch_add(1);
        {
            std::lock_guard lock(m_OutboxLock);
            std::vector<std::uint8_t> buffer;
            if (!m_FreeBuffers.empty())
            {
                // A recycled buffer keeps its capacity, so assign allocates only when the new
                // message is larger.
                buffer = std::move(m_FreeBuffers.back());
                m_FreeBuffers.pop_back();
            }
            buffer.assign(message.begin(), message.end());
            m_Outbox.Push(std::move(buffer));
        }
        // One kick in flight: it takes everything queued until it runs.
        if (m_KickPosted.exchange(true, std::memory_order_acq_rel))
        {
            return;
        }
        auto self = this->shared_from_this();
        if (!m_Io.Post(m_OpMemory, [self] { self->TakeOutbox(); }))
        {
            // Clearing the flag lets a later SendBinary try to post again; left set, it would make
            // each later call return early with its message stuck in the outbox.
            m_KickPosted.store(false, std::memory_order_release);
            DropOutbox();
        }
    }

    bool IsOpen() const override { return m_Open.load(); }
    std::size_t PendingWrites() const override { return m_Pending.load(); }

private:
    // The TLS variant trusts the system's default certificate paths plus the optional extra file,
    // and verify_peer makes the handshake fail on an untrusted certificate. Errors here throw from
    // the constructor, and CreateWebSocketClient turns them into NetError.
    Stream MakeStream()
    {
        if constexpr (Secure)
        {
            m_Tls.set_default_verify_paths();
            if (!m_Options.extraCaFile.empty())
            {
                m_Tls.load_verify_file(m_Options.extraCaFile);
            }
            m_Tls.set_verify_mode(ssl::verify_peer);
            return Stream(m_Io.Context(), m_Tls);
        }
        else
        {
            return Stream(m_Io.Context());
        }
    }

    beast::tcp_stream& Tcp() { return beast::get_lowest_layer(m_Stream); }

    /// Ends a connect attempt with one error event; nothing once opened or already failed.
    void Fail(const std::string& message)
    {
        if (m_Opened || m_Failed)
        {
            return;
        }
        m_Failed = true;
        // Closing is best effort: the attempt has already failed, so a second error adds nothing.
        boost::system::error_code ignored;
        Tcp().socket().close(ignored);
        if (OnError && !m_Silent)
        {
            OnError(message);
        }
    }

    // Common gate after each connect step. Cancellation is tested first, so a close during the
    // attempt reports "connect cancelled" instead of the low-level error it caused. On false, Fail
    // has already run and the caller only has to return.
    bool Check(const boost::system::error_code& error, const char* step)
    {
        if (m_Cancelled)
        {
            Fail("connect cancelled");
            return false;
        }
        if (error)
        {
            Fail(std::string(step) + ": " + error.message());
            return false;
        }
        return true;
    }

    void StartResolve()
    {
        // If the close ran before this handler, no operation was pending that could fail, so the
        // error is raised here.
        if (m_Cancelled)
        {
            Fail("connect cancelled");
            return;
        }
        auto self = this->shared_from_this();
        m_Resolver.async_resolve(
            tcp::v4(), m_Url.host, std::to_string(m_Url.port),
            [self](const boost::system::error_code& error, tcp::resolver::results_type results)
            { self->OnResolve(error, std::move(results)); });
    }

    void OnResolve(const boost::system::error_code& error, tcp::resolver::results_type results)
    {
        if (!Check(error, "resolve"))
        {
            return;
        }
        // The limit is set anew for each step: with a stepTimeout of 5 seconds, the TCP connect,
        // the TLS handshake and the WebSocket handshake may take up to 5 seconds each.
        Tcp().expires_after(m_Options.stepTimeout);
        auto self = this->shared_from_this();
        Tcp().async_connect(results, [self](const boost::system::error_code& e, const tcp::endpoint&)
                            { self->OnConnect(e); });
    }

    void OnConnect(const boost::system::error_code& error)
    {
        if (!Check(error, "connect"))
        {
            return;
        }
        // Frames leave as several small messages: without this, Nagle's algorithm holds the
        // later ones until the first is acknowledged.
        boost::system::error_code ignored;
        Tcp().socket().set_option(tcp::no_delay(true), ignored);
        auto self = this->shared_from_this();
        if constexpr (Secure)
        {
            SSL* handle = m_Stream.next_layer().native_handle();
            // Sends the host name in the TLS greeting, so a server with several names can choose
            // the right certificate. It has to be set before the handshake starts.
            if (SSL_set_tlsext_host_name(handle, m_Url.host.c_str()) != 1)
            {
                Fail("TLS: cannot set the server name");
                return;
            }
            // verify_peer alone accepts a trusted certificate issued for any name; this callback
            // also requires it to match the host.
            m_Stream.next_layer().set_verify_callback(ssl::host_name_verification(m_Url.host));
            Tcp().expires_after(m_Options.stepTimeout);
            m_Stream.next_layer().async_handshake(
                ssl::stream_base::client, [self](const boost::system::error_code& e) { self->OnTls(e); });
        }
        else
        {
            StartHandshake();
        }
    }

    void OnTls(const boost::system::error_code& error)
    {
        if (!Check(error, "TLS handshake"))
        {
            return;
        }
        StartHandshake();
    }

    void StartHandshake()
    {
        // The WebSocket stream has its own timers, so the one of the TCP stream is switched off;
        // left running, it would cut the connection at the old deadline.
        Tcp().expires_never();
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = m_Options.stepTimeout;
        // Once open, a quiet connection is not ended by the stream for lack of traffic.
        timeout.idle_timeout = websocket::stream_base::none();
        timeout.keep_alive_pings = false;
        m_Stream.set_option(timeout);
        m_Stream.read_message_max(m_Options.maxMessageSize);
        // The port appears in the Host header only when it differs from the scheme's default: wss
        // on 443 sends example.com, wss on 8443 sends example.com:8443.
        const bool defaultPort = m_Url.port == (Secure ? 443 : 80);
        const std::string hostHeader =
            defaultPort ? m_Url.host : m_Url.host + ":" + std::to_string(m_Url.port);
        auto self = this->shared_from_this();
        m_Stream.async_handshake(hostHeader, m_Url.target,
                                 [self](const boost::system::error_code& e) { self->OnHandshake(e); });
    }

    void OnHandshake(const boost::system::error_code& error)
    {
        if (!Check(error, "WebSocket handshake"))
        {
            return;
        }
        // Abort may run after the handshake has succeeded but before this handler, so success
        // alone is not enough to open.
        if (m_Silent)
        {
            return;
        }
        // Stays true from here on, unlike m_Open, and makes Fail do nothing, so later trouble is
        // reported as a close and not as a connect error.
        m_Opened = true;
        m_Stream.binary(true);
        m_Open.store(true);
        if (OnOpened)
        {
            OnOpened();
        }
        if (m_Open.load())
        {
            StartRead();
        }
        // Starts on messages that were queued before the connection opened.
        WriteNext();
    }

    void StartRead()
    {
        auto self = this->shared_from_this();
        auto done = [self](const boost::system::error_code& error, std::size_t) { self->OnRead(error); };
        m_Stream.async_read(
            m_ReadBuffer, Detail::MemoryBoundHandler<decltype(done), OpMemory>(m_OpMemory, std::move(done)));
    }

    // An error ends the loop and is mapped to a close code. If the peer closed with 1000, OnClosed
    // gets 1000; a close frame without a code gives k_CloseNoStatus, an oversized message
    // k_CloseTooBig, and any other error k_CloseAbnormal.
    void OnRead(const boost::system::error_code& error)
    {
        if (error)
        {
            std::int32_t code = k_CloseAbnormal;
            if (error == websocket::error::closed)
            {
                const auto received = static_cast<std::int32_t>(m_Stream.reason().code);
                code = received == 0 ? k_CloseNoStatus : received;
            }
            else if (error == websocket::error::message_too_big)
            {
                code = k_CloseTooBig;
            }
            Closed(code);
            return;
        }
        const auto data = m_ReadBuffer.data();
        if (OnMessage && !m_Silent)
        {
            OnMessage(
                std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data.data()), data.size()));
        }
        // The span given to OnMessage points into this buffer, so the bytes are released only
        // after the callback returns. Without this, the next message would be appended to the old
        // one.
        m_ReadBuffer.consume(m_ReadBuffer.size());
        StartRead();
    }

    void Closed(std::int32_t code)
    {
        m_Open.store(false);
        // Both a failed read and a failed close handshake can lead here; the first one decides the
        // code, and OnClosed is raised at most once.
        if (m_ClosedRaised)
        {
            return;
        }
        m_ClosedRaised = true;
        boost::system::error_code ignored;
        Tcp().socket().close(ignored);
        if (OnClosed && !m_Silent)
        {
            OnClosed(code);
        }
    }

    void DoClose()
    {
        if (!m_Opened)
        {
            // Makes Check report the cancellation when the interrupted step completes.
            m_Cancelled = true;
            m_Resolver.cancel();
            boost::system::error_code ignored;
            Tcp().socket().close(ignored); // the pending step fails: one error event
            return;
        }
        if (m_Closing || m_ClosedRaised)
        {
            return;
        }
        // Also stops WriteNext, because no message may follow the close frame.
        m_Closing = true;
        auto self = this->shared_from_this();
        // The pending read completes with the peer's answer (or the drop) and raises the event.
        m_Stream.async_close(websocket::close_code::normal,
                             [self](const boost::system::error_code& error)
                             {
                                 if (error && !self->m_ClosedRaised)
                                 {
                                     self->Closed(k_CloseAbnormal);
                                 }
                             });
    }

    /// Io thread: moves the queued messages behind the ones waiting to be written.
    void TakeOutbox()
    {
        // Reset before taking: a message queued after this point posts a new kick.
        m_KickPosted.exchange(false, std::memory_order_acq_rel);
        {
            std::lock_guard lock(m_OutboxLock);
            std::vector<std::uint8_t> buffer;
            // Moves messages in the order they were queued, so the order in which SendBinary took
            // the lock is the order on the wire.
            while (m_Outbox.TryPop(buffer))
            {
                m_WriteQueue.Push(std::move(buffer));
            }
        }
        if (m_ClosedRaised || m_Failed)
        {
            DropWrites();
            return;
        }
        WriteNext();
    }

    /// The io thread is gone: what is queued is never written.
    void DropOutbox()
    {
        std::lock_guard lock(m_OutboxLock);
        std::vector<std::uint8_t> buffer;
        while (m_Outbox.TryPop(buffer))
        {
            m_Pending.fetch_sub(1);
        }
    }

    /// Io thread: gives up the messages waiting to be written.
    void DropWrites()
    {
        std::vector<std::uint8_t> buffer;
        while (m_WriteQueue.TryPop(buffer))
        {
            m_Pending.fetch_sub(1);
            Recycle(std::move(buffer));
        }
    }

    // Takes m_OutboxLock because SendBinary draws from the same list on other threads. Once 1024
    // buffers are kept, a further one is freed when this call ends.
    void Recycle(std::vector<std::uint8_t> buffer)
    {
        std::lock_guard lock(m_OutboxLock);
        if (m_FreeBuffers.size() < k_FreeBufferMax)
        {
            m_FreeBuffers.push_back(std::move(buffer));
        }
    }

    void WriteNext()
    {
        // The stream allows one write at a time, and m_Writing enforces that. Since all conditions
        // are tested here, OnHandshake, TakeOutbox and OnWrite can call this without checking the
        // state themselves.
        if (m_Writing || m_WriteQueue.Empty() || !m_Open.load() || m_Closing)
        {
            return;
        }
        m_Writing = true;
        auto self = this->shared_from_this();
        auto done = [self](const boost::system::error_code& error, std::size_t) { self->OnWrite(error); };
        m_Stream.async_write(
            asio::buffer(m_WriteQueue.Front()),
            Detail::MemoryBoundHandler<decltype(done), OpMemory>(m_OpMemory, std::move(done)));
    }

    void OnWrite(const boost::system::error_code& error)
    {
        // Cleared first, as WriteNext returns at once while it is set.
        m_Writing = false;
        std::vector<std::uint8_t> written;
        m_WriteQueue.TryPop(written);
        Recycle(std::move(written));
        m_Pending.fetch_sub(1);
        if (error)
        {
            // The read side reports the end; drop what is still queued.
            DropWrites();
            return;
        }
        WriteNext();
    }

    Detail::NetIo& m_Io;
    WebSocketUrl m_Url;
    WebSocketClientOptions m_Options;
    tcp::resolver m_Resolver;
    // MakeStream uses m_Io, m_Options and m_Tls while m_Stream is being initialized, so these must
    // stay declared above it. The same order destroys the stream before the TLS context it refers
    // to.
    ssl::context m_Tls;
    Stream m_Stream;
    beast::flat_buffer m_ReadBuffer;
    // Messages travel as pooled buffers: SendBinary copies into a free one and queues it in the
    // outbox; one posted kick moves the outbox to the write queue; a written buffer is freed.
    static constexpr std::size_t k_FreeBufferMax = 1024;
    // Guards m_Outbox and m_FreeBuffers, which senders and the io thread share.
    std::mutex m_OutboxLock;
    Detail::RingQueue<std::vector<std::uint8_t>> m_Outbox;
    std::vector<std::vector<std::uint8_t>> m_FreeBuffers;
    // True while a posted TakeOutbox has yet to start, so a burst of messages costs one post.
    std::atomic<bool> m_KickPosted{false};
    // Operation memory of the posted kick, the read and the write, and the operations the
    // WebSocket and TLS layers start for them (a gathered socket write holds 64 buffers).
    using OpMemory = Detail::BasicHandlerMemory<8, 2048>;
    OpMemory m_OpMemory;
    Detail::RingQueue<std::vector<std::uint8_t>> m_WriteQueue; // io thread
    std::atomic<std::size_t> m_Pending{0};
    std::atomic<bool> m_Open{false};
    // Io thread only.
    bool m_Opened = false;
    bool m_Failed = false;
    // A close was requested before the connection opened.
    bool m_Cancelled = false;
    // The close handshake has started; further closes and writes are refused.
    bool m_Closing = false;
    bool m_ClosedRaised = false;
    bool m_Writing = false;
    // Set by Abort and not cleared again; no event is raised from then on.
    bool m_Silent = false;
};

} // namespace

std::shared_ptr<IWebSocketClient> CreateWebSocketClient(Detail::NetIo& io, const std::string& url,
                                                        const WebSocketClientOptions& options)
{
    // Parsed outside the try block, since Parse already throws NetError; the handler below
    // converts only Boost errors from the constructor, such as an unreadable certificate file.
    WebSocketUrl parsed = WebSocketUrl::Parse(url);
    try
    {
        if (parsed.secure)
        {
            return std::make_shared<BeastWebSocketClient<true>>(io, std::move(parsed), options);
        }
        return std::make_shared<BeastWebSocketClient<false>>(io, std::move(parsed), options);
    }
    catch (const boost::system::system_error& e)
    {
        throw NetError(std::string("cannot create the WebSocket client: ") + e.what());
    }
}

} // namespace Keldra::Net
