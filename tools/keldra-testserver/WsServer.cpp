/*
 * A blocking WebSocket server that echoes game frames, with one thread accepting and one more per
 * connection. Each accepted socket is wrapped in a plain or TLS stream and handed to Serve, which
 * checks the HTTP upgrade, sends the seed, rebuilds frames from the incoming messages and writes
 * the answers until the script, the client or an error ends the session. Stop wakes the blocked
 * threads by shutting their sockets down, so open descriptors are listed under a lock. A second
 * lock guards the recorded message sizes and close codes.
 */
#include "keldra-testserver/WsServer.h"

#include "keldra/net/Pike.h"
#include "keldra/net/transports/Asio.h"

// clang-format off
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
// clang-format on

#include <algorithm>
#include <exception>
#include <sys/socket.h>
#include <thread>

namespace Keldra::Tools
{

namespace asio = Net::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct WsTestServer::Impl
{
    explicit Impl(WsTestServer& owner) : server(owner), tls(ssl::context::tls_server) {}

    WsTestServer& server;
    // Never run: all socket calls here block, and the context only has to exist for the sockets
    // built on it.
    asio::io_context context;
    std::optional<tcp::acceptor> acceptor;
    ssl::context tls;
    // Written by Start before the accept thread exists and only read afterwards, so it needs no
    // lock.
    bool secure = false;
    std::thread acceptThread;
    // Guards `sessions` and `descriptors`.
    std::mutex lock;
    std::vector<std::thread> sessions;
    std::vector<int> descriptors; // open connections, shut down by Stop
    std::atomic<bool> stopping{false};

    // Called from several session threads without a lock, so the callback has to cope with
    // concurrent calls.
    void Log(const std::string& line)
    {
        if (server.m_Options.log)
        {
            server.m_Options.log(line);
        }
    }

    void AcceptLoop()
    {
        for (;;)
        {
            boost::system::error_code error;
            tcp::socket socket(context);
            acceptor->accept(socket, error);
            // Stop shuts the listener down, which makes accept fail. A connection accepted at that
            // very moment is closed by the socket's destructor.
            if (error || stopping.load())
            {
                return;
            }
            // Turns Nagle's algorithm off so that small messages leave at once. A failure is
            // ignored.
            socket.set_option(tcp::no_delay(true), error);
            ++server.m_Connections;
            std::lock_guard guard(lock);
            // Listed before the session thread starts, so Unlist finds the entry even if the
            // session ends immediately.
            descriptors.push_back(socket.native_handle());
            sessions.emplace_back([this, s = std::move(socket)]() mutable { RunSession(std::move(s)); });
        }
    }

    /// Takes the descriptor off the list before the socket closes (it may be reused).
    struct Unlist
    {
        Impl& impl;
        int fd;
        ~Unlist()
        {
            std::lock_guard guard(impl.lock);
            std::erase(impl.descriptors, fd);
        }
    };

    void RunSession(tcp::socket socket)
    {
        // Read now, because the socket is moved into the stream below.
        const int fd = socket.native_handle();
        try
        {
            if (secure)
            {
                websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), tls);
                // Declared after `ws` so that it is destroyed first, ahead of the stream that owns
                // the socket.
                Unlist unlist{*this, fd};
                ws.next_layer().handshake(ssl::stream_base::server);
                Serve(ws);
            }
            else
            {
                websocket::stream<tcp::socket> ws(std::move(socket));
                Unlist unlist{*this, fd};
                Serve(ws);
            }
        }
        catch (const std::exception& e)
        {
            // An exception leaving a thread function would terminate the process. Sessions cut off
            // by Stop normally end here too.
            Log(std::string("session ended: ") + e.what());
        }
    }

    template <class Stream> void Serve(Stream& ws)
    {
        const WsServerOptions& options = server.m_Options;
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        // The request is read by hand, below the WebSocket layer, so that the path can be checked
        // before the upgrade is accepted.
        http::read(ws.next_layer(), buffer, request);
        // The whole target is compared, query included: with path "/game", a request for
        // "/game?x=1" gets the 404.
        if (!websocket::is_upgrade(request) || request.target() != options.path)
        {
            http::response<http::string_body> response{http::status::not_found, request.version()};
            response.set(http::field::content_type, "text/plain");
            response.body() = "not found";
            response.prepare_payload();
            http::write(ws.next_layer(), response);
            Log("404 for " + std::string(request.target()));
            return;
        }
        ws.read_message_max(64 * 1024 * 1024);
        ws.accept(request);
        ws.binary(true);
        // Built with key 0 when Pike is off, but then never used to encode anything.
        Net::Pike sendPike(options.pikeKey.value_or(0));
        Net::Pike receivePike(options.pikeKey.value_or(0));
        auto sendContext = std::make_unique<Net::PKContext>();
        auto receiveContext = std::make_unique<Net::PKContext>();
        if (options.pikeKey)
        {
            std::vector<std::uint8_t> seed{0x5a,
                                           0x5a,
                                           0x5a,
                                           0x5a,
                                           static_cast<std::uint8_t>(options.seed >> 24),
                                           static_cast<std::uint8_t>(options.seed >> 16),
                                           static_cast<std::uint8_t>(options.seed >> 8),
                                           static_cast<std::uint8_t>(options.seed)};
            sendPike.Init(options.seed, *sendContext);
            receivePike.Init(options.seed, *receiveContext);
            // Sent without Encode, so both keystreams begin with the first frame byte.
            ws.write(asio::buffer(seed));
        }
        // Decrypted bytes that do not yet form a whole frame; they wait here for the next message.
        std::vector<std::uint8_t> stream;
        std::int64_t answered = 0;
        for (;;)
        {
            beast::flat_buffer message;
            boost::system::error_code readError;
            ws.read(message, readError);
            // The client's close frame is a normal end and its code is recorded. Other read errors
            // are thrown to RunSession.
            if (readError == websocket::error::closed)
            {
                std::lock_guard guard(server.m_SizesLock);
                server.m_CloseCodes.push_back(static_cast<std::uint16_t>(ws.reason().code));
                return;
            }
            if (readError)
            {
                throw boost::system::system_error(readError);
            }
            const auto data = message.data();
            {
                std::lock_guard guard(server.m_SizesLock);
                server.m_MessageSizes.push_back(data.size());
            }
            const auto* bytes = static_cast<const std::uint8_t*>(data.data());
            const std::size_t start = stream.size();
            stream.insert(stream.end(), bytes, bytes + data.size());
            if (options.pikeKey)
            {
                // Only the new bytes are decrypted. With 4 bytes left over and a 10-byte message,
                // the call covers offset 4, length 10; decoding the old bytes again would garble
                // them and shift the keystream.
                Net::Pike::Encode(*receiveContext, stream.data(), static_cast<std::int32_t>(start),
                                  static_cast<std::int32_t>(data.size()));
            }
            std::size_t used = 0;
            while (stream.size() - used >= 6)
            {
                const std::uint8_t* h = stream.data() + used;
                // The casts to unsigned keep a first byte of 0x80 or more from shifting into the
                // sign bit of an int. Bytes 00 00 00 0a give 10: the header and a 4-byte body.
                const std::uint32_t length = (std::uint32_t(h[0]) << 24) | (std::uint32_t(h[1]) << 16) |
                                             (std::uint32_t(h[2]) << 8) | h[3];
                // A length below 6 could stall the loop. Frames encrypted with another key usually
                // fail here, which ends the session.
                if (length < 6 || length > 64u * 1024 * 1024)
                {
                    throw std::runtime_error("bad frame length");
                }
                if (stream.size() - used < length)
                {
                    break;
                }
                ++server.m_FramesReceived;
                if (options.script == WsScript::Silent)
                {
                    used += length;
                    continue;
                }
                // Tested before answering so that `closeAfter` 0 ends on the first frame with no
                // answer. The test after the answer handles larger values: with 2, the session
                // ends right after the second answer, without waiting for a third frame.
                if (options.script != WsScript::Echo && answered >= options.closeAfter)
                {
                    End(ws);
                    return;
                }
                // A copy, because the encryption below works in place and `stream` may hold
                // further frames.
                std::vector<std::uint8_t> answer(h, h + length);
                used += length;
                if (options.pikeKey)
                {
                    Net::Pike::Encode(*sendContext, answer.data(), 0,
                                      static_cast<std::int32_t>(answer.size()));
                }
                // A 10-byte answer with `maxMessage` 4 goes out as messages of 4, 4 and 2 bytes.
                const std::size_t piece = options.maxMessage == 0 ? answer.size() : options.maxMessage;
                for (std::size_t offset = 0; offset < answer.size(); offset += piece)
                {
                    ws.write(asio::buffer(answer.data() + offset, std::min(piece, answer.size() - offset)));
                }
                ++answered;
                if (options.script != WsScript::Echo && answered >= options.closeAfter)
                {
                    End(ws);
                    return;
                }
            }
            // Erased once per message, after the loop, so `h` stays valid while frames are parsed.
            stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(used));
        }
    }

    template <class Stream> void End(Stream& ws)
    {
        if (server.m_Options.script == WsScript::Drop)
        {
            boost::system::error_code ignored;
            // Closes the TCP socket underneath, so neither a close frame nor a TLS shutdown is
            // sent.
            beast::get_lowest_layer(ws).close(ignored);
            return;
        }
        ws.close(websocket::close_reason(server.m_Options.closeCode));
        // Wait for the client's answer to the close frame.
        beast::flat_buffer rest;
        boost::system::error_code error;
        // Frames still under way from the client are read and discarded. The reply's code is not
        // recorded, as only Serve does that.
        while (!error)
        {
            ws.read(rest, error);
        }
    }
};

WsTestServer::WsTestServer(WsServerOptions options)
    : m_Options(std::move(options)), m_Impl(std::make_unique<Impl>(*this))
{
}

WsTestServer::~WsTestServer()
{
    Stop();
}

std::uint16_t WsTestServer::Start()
{
    Impl& impl = *m_Impl;
    // With just one of the two files set, the server stays on plain ws.
    if (!m_Options.certificateFile.empty() && !m_Options.privateKeyFile.empty())
    {
        impl.secure = true;
        impl.tls.use_certificate_chain_file(m_Options.certificateFile);
        impl.tls.use_private_key_file(m_Options.privateKeyFile, ssl::context::pem);
    }
    impl.acceptor.emplace(impl.context);
    const tcp::endpoint endpoint(asio::ip::make_address(m_Options.host), m_Options.port);
    impl.acceptor->open(endpoint.protocol());
    // Lets the port be bound again while connections of an earlier run linger in TIME_WAIT.
    impl.acceptor->set_option(asio::socket_base::reuse_address(true));
    impl.acceptor->bind(endpoint);
    impl.acceptor->listen();
    m_Port = impl.acceptor->local_endpoint().port();
    impl.acceptThread = std::thread([&impl] { impl.AcceptLoop(); });
    return m_Port;
}

void WsTestServer::Stop()
{
    Impl& impl = *m_Impl;
    if (impl.stopping.exchange(true))
    {
        return;
    }
    // Empty if Start never got as far as creating it. The shutdown wakes the accept call blocked
    // in the other thread.
    if (impl.acceptor)
    {
        ::shutdown(impl.acceptor->native_handle(), SHUT_RDWR);
    }
    // Joined before the lists are read, so no new session can be added behind Stop's back.
    if (impl.acceptThread.joinable())
    {
        impl.acceptThread.join();
    }
    std::vector<std::thread> sessions;
    {
        std::lock_guard guard(impl.lock);
        for (const int fd : impl.descriptors)
        {
            ::shutdown(fd, SHUT_RDWR);
        }
        // Taken out under the lock but joined without it: each ending session needs the same lock
        // in Unlist, and holding it here would deadlock.
        sessions.swap(impl.sessions);
    }
    for (std::thread& session : sessions)
    {
        session.join();
    }
    boost::system::error_code ignored;
    if (impl.acceptor)
    {
        impl.acceptor->close(ignored);
    }
}

std::vector<std::size_t> WsTestServer::MessageSizes() const
{
    // The copy is made under the lock, as session threads may be appending.
    std::lock_guard guard(m_SizesLock);
    return m_MessageSizes;
}

std::vector<std::uint16_t> WsTestServer::CloseCodesReceived() const
{
    std::lock_guard guard(m_SizesLock);
    return m_CloseCodes;
}

} // namespace Keldra::Tools
