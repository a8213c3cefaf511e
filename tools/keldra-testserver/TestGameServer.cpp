/*
 * Runs a scriptable TCP game server on one background I/O thread, for trying a client against
 * echoes, silence, resets, bad lengths, delays and oddly split writes. Accepting a connection
 * creates a Session, which sends an optional seed packet and flood frames and then alternates
 * between reading and answering. Incoming bytes are decrypted, cut into length-prefixed frames and
 * handed to the script; answers are encrypted into a pending buffer, flushed in batches and
 * written segment by segment. Sessions refer back to the server and its options, so Stop must join
 * the thread before either goes away.
 */
#include "keldra-testserver/TestGameServer.h"
#include "keldra/core/Bytes.h"

#include "keldra/net/Pike.h"
#include "keldra/net/transports/Asio.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <sys/socket.h>
#include <thread>

namespace Keldra::Tools
{

namespace asio = Net::asio;
using tcp = asio::ip::tcp;

namespace
{



} // namespace

class Session;

// State shared by the server and its sessions. The context is declared first and so destroyed
// last, after the acceptor and the session sockets that depend on it.
struct TestGameServer::Impl
{
    asio::io_context context{1};
    tcp::acceptor acceptor{context};
    std::thread thread;
    // Guards the session set, which the I/O thread changes while Stop may clear it from the
    // caller's thread.
    std::mutex sessionsLock;
    std::set<std::shared_ptr<Session>> sessions;
    // Seeded in the server's constructor and afterwards drawn from only in the accept handler, so
    // it needs no lock.
    std::mt19937 random;
    bool stopped = false;
};

// One client connection. Its handlers run on the single I/O thread, so its buffers and flags need
// no lock. Each asynchronous operation captures a shared pointer to the session, which keeps it
// alive until the handler has run, even after Finish has removed it from the set.
class Session : public std::enable_shared_from_this<Session>
{
public:
    Session(TestGameServer& server, const TestServerOptions& options, tcp::socket socket, std::uint32_t seed,
            std::uint32_t randomSeed)
        : m_Server(server), m_Options(options), m_Socket(std::move(socket)), m_Random(randomSeed),
          m_SendPike(options.pikeKey.value_or(0)), m_ReceivePike(options.pikeKey.value_or(0)), m_Seed(seed)
    {
    }

    void Start()
    {
        boost::system::error_code ignored;
        // Without this, Nagle's algorithm could merge the small segments that the split option
        // produces.
        m_Socket.set_option(tcp::no_delay(true), ignored);
        m_Remote = m_Socket.remote_endpoint(ignored).port();
        Log("connection from port " + std::to_string(m_Remote));
        if (m_Options.seedDelayMs > 0)
        {
            // The handler holds the timer by shared pointer; as a plain local it would be
            // destroyed on return, which cancels the wait.
            auto timer = std::make_shared<asio::steady_timer>(m_Socket.get_executor());
            timer->expires_after(std::chrono::milliseconds(m_Options.seedDelayMs));
            timer->async_wait(
                [self = shared_from_this(), timer](const boost::system::error_code& error)
                {
                    if (!error)
                    {
                        self->Open();
                    }
                });
            return;
        }
        Open();
    }

    // Sends the opening bytes and starts the read loop. The ciphers must be initialised before the
    // first QueueFrame, because that call already encrypts.
    void Open()
    {
        if (m_Options.pikeKey)
        {
            std::uint8_t packet[8] = {0x4b, 0x45, 0x4c, 0x44, 0, 0, 0, 0};
            Core::StoreBE<std::uint32_t>(packet + 4, m_Seed);
            m_SendPike.Init(m_Seed, m_SendContext);
            m_ReceivePike.Init(m_Seed, m_ReceiveContext);
            // The seed packet goes straight into the outgoing buffer, past the encryption in
            // QueueBytes, so it reaches the client in clear and ahead of every frame.
            m_Out.insert(m_Out.end(), packet, packet + 8);
        }
        for (std::uint64_t i = 0; i < m_Options.floodCount; ++i)
        {
            std::vector<std::uint8_t> body(m_Options.floodBodySize);
            for (std::size_t b = 0; b < body.size(); ++b)
            {
                // Gives each flood frame a predictable body, modulo 256: frame 2 holds 2, 3, 4 and
                // so on, so a receiver can detect lost or reordered frames.
                body[b] = static_cast<std::uint8_t>(i + b);
            }
            QueueFrame(m_Options.floodProtocolId, body);
        }
        Flush();
        Read();
    }

    // Called from Stop on the I/O thread. Pending reads and writes then complete with an error,
    // and their handlers call Finish.
    void Close()
    {
        boost::system::error_code ignored;
        m_Socket.close(ignored);
    }

private:
    void Log(const std::string& line)
    {
        if (m_Options.log)
        {
            m_Options.log(line);
        }
    }

    // Schedules the next read, after the configured delay if there is one. While the delay runs,
    // unread data stays in the kernel's receive buffer, which slows the sender once that buffer is
    // full.
    void Read()
    {
        if (m_Closing)
        {
            return;
        }
        if (m_Options.readDelayMs > 0)
        {
            auto timer = std::make_shared<asio::steady_timer>(m_Socket.get_executor());
            timer->expires_after(std::chrono::milliseconds(m_Options.readDelayMs));
            timer->async_wait(
                [self = shared_from_this(), timer](const boost::system::error_code& error)
                {
                    if (!error)
                    {
                        self->ReadNow();
                    }
                });
            return;
        }
        ReadNow();
    }

    void ReadNow()
    {
        m_Socket.async_read_some(asio::buffer(m_ReadBuffer),
                                 [self = shared_from_this()](const boost::system::error_code& error,
                                                             std::size_t n) { self->OnRead(error, n); });
    }

    // Handles one chunk of the stream. TCP keeps no frame boundaries, so a chunk may hold several
    // frames or part of one; m_In carries the remainder over to the next call. A closed connection
    // also arrives here as an error.
    void OnRead(const boost::system::error_code& error, std::size_t n)
    {
        if (error)
        {
            Log("connection " + std::to_string(m_Remote) + " ended: " + error.message());
            Finish();
            return;
        }
        m_Server.m_BytesReceived += n;
        if (m_Options.pikeKey)
        {
            // The same Encode call serves for decryption. Received bytes must pass through it
            // exactly once and in order, or the cipher state no longer matches the sender's.
            Net::Pike::Encode(m_ReceiveContext, m_ReadBuffer.data(), 0, static_cast<std::int32_t>(n));
        }
        m_In.insert(m_In.end(), m_ReadBuffer.begin(), m_ReadBuffer.begin() + static_cast<std::ptrdiff_t>(n));
        std::size_t pos = 0;
        while (!m_Closing && m_In.size() - pos >= 6)
        {
            // The length counts the 6 header bytes and is read as signed, so a value with the top
            // bit set becomes negative and passes the cap check.
            const auto length = static_cast<std::int32_t>(Core::LoadBE<std::uint32_t>(m_In.data() + pos));
            if (length > m_Options.maxFrameLength)
            {
                Log("frame length " + std::to_string(length) + " above the cap: reset");
                Reset();
                return;
            }
            // Lengths below 6, negative ones included, are treated as a bare header. A length of
            // 10 gives a 4-byte body; a length of 0 still consumes 6 bytes, so the loop always
            // advances.
            const std::size_t frame = static_cast<std::size_t>(std::max(length, 6));
            if (m_In.size() - pos < frame)
            {
                break;
            }
            const std::int32_t id = (m_In[pos + 4] << 8) | m_In[pos + 5];
            OnFrame(id, std::span<const std::uint8_t>(m_In.data() + pos + 6, frame - 6));
            pos += frame;
        }
        // Handled frames are removed in one go after the loop, because the spans given to OnFrame
        // point into this buffer.
        m_In.erase(m_In.begin(), m_In.begin() + static_cast<std::ptrdiff_t>(pos));
        if (m_Closing)
        {
            return;
        }
        // Checked once per chunk, not per frame: with a batch of 3, two answers wait for more
        // input, while a chunk of five frames sends all five together.
        if (m_QueuedFrames >= m_Options.batch)
        {
            m_QueuedFrames = 0;
            Flush();
        }
        Read();
    }

    // Applies the script to one frame. Silent returns before m_Answered is increased, so
    // close-after has no effect on it.
    void OnFrame(std::int32_t id, std::span<const std::uint8_t> body)
    {
        ++m_Server.m_FramesReceived;
        if (m_Options.log && body.size() <= 64)
        {
            Log("frame " + std::to_string(id) + " (" + std::to_string(body.size()) + " bytes)");
        }
        switch (m_Options.script)
        {
        case ServerScript::Silent:
            return;
        case ServerScript::Reset:
            // Tested before answering: with close-after 2, two frames are echoed and the third
            // triggers the reset unanswered. A negative value resets on the first frame.
            if (m_Answered >= m_Options.closeAfter)
            {
                Flush();
                m_ResetAfterFlush = true;
                m_Closing = true;
                // If a write is in progress, its completion handler performs the reset once the
                // output is drained, so earlier answers are handed to the socket first.
                if (!m_Writing)
                {
                    Reset();
                }
                return;
            }
            QueueFrame(id, body);
            break;
        case ServerScript::Echo:
            QueueFrame(id, body);
            break;
        case ServerScript::EchoChangeId:
            // Without a configured id the answer uses the next one. Only 16 bits are sent, so
            // 65535 is answered with 0.
            QueueFrame(m_Options.replyProtocolId.value_or(id + 1), body);
            break;
        case ServerScript::Oversize:
        {
            // Sends only a header that announces oversizeLength, with no body after it, so the
            // client has to judge the length field by itself.
            std::uint8_t header[6];
            Core::StoreBE<std::uint32_t>(header, static_cast<std::uint32_t>(m_Options.oversizeLength));
            header[4] = static_cast<std::uint8_t>(id >> 8);
            header[5] = static_cast<std::uint8_t>(id);
            QueueBytes(header, 6);
            ++m_QueuedFrames;
            break;
        }
        }
        ++m_Answered;
        // Tested after answering, unlike the reset script: with close-after 2, the second answer
        // is still sent and then the connection closes. The flush also releases answers held back
        // by batching.
        if (m_Options.closeAfter >= 0 && m_Options.script != ServerScript::Reset &&
            m_Answered >= m_Options.closeAfter)
        {
            Flush();
            m_FinAfterFlush = true;
            m_Closing = true;
            if (!m_Writing)
            {
                Fin();
            }
        }
    }

    void QueueFrame(std::int32_t id, std::span<const std::uint8_t> body)
    {
        std::vector<std::uint8_t> frame = TestGameServer::MakeFrame(id, body);
        QueueBytes(frame.data(), frame.size());
        ++m_QueuedFrames;
        ++m_Server.m_FramesSent;
    }

    // Encrypts while queuing, so the cipher advances in the order in which bytes will be sent.
    // Only the new bytes, from start onwards, are encoded; encoding older pending bytes again
    // would corrupt them.
    void QueueBytes(const std::uint8_t* bytes, std::size_t n)
    {
        const std::size_t start = m_Pending.size();
        m_Pending.insert(m_Pending.end(), bytes, bytes + n);
        if (m_Options.pikeKey)
        {
            Net::Pike::Encode(m_SendContext, m_Pending.data(), static_cast<std::int32_t>(start),
                              static_cast<std::int32_t>(n));
        }
    }

    // Moves the pending bytes behind any unsent output. If a write is already running, Write
    // returns at once and the completion handler picks the new bytes up.
    void Flush()
    {
        m_Out.insert(m_Out.end(), m_Pending.begin(), m_Pending.end());
        m_Pending.clear();
        Write();
    }

    // Chooses the size of the next write. A segment list is used cyclically, so {1, 3} gives 1, 3,
    // 1, 3; without a list the size is random from 1 to maxSegment. The caller must pass at least
    // 1 remaining byte, or the clamp would have an inverted range.
    std::size_t NextSegment(std::size_t remaining)
    {
        if (!m_Options.split)
        {
            return remaining;
        }
        std::size_t size = 0;
        if (!m_Options.segments.empty())
        {
            size = m_Options.segments[m_SegmentIndex++ % m_Options.segments.size()];
        }
        else
        {
            size = std::uniform_int_distribution<std::size_t>(
                1, std::max<std::size_t>(1, m_Options.maxSegment))(m_Random);
        }
        return std::clamp<std::size_t>(size, 1, remaining);
    }

    // Starts at most one write at a time; overlapping async_write calls could interleave their
    // bytes. m_OutPos marks how much of m_Out has already been taken for sending.
    void Write()
    {
        if (m_Writing || m_OutPos == m_Out.size())
        {
            return;
        }
        m_Writing = true;
        const std::size_t segment = NextSegment(m_Out.size() - m_OutPos);
        // The segment is copied because Flush may grow and reallocate m_Out while the write still
        // reads from its buffer.
        m_Sending.assign(m_Out.begin() + static_cast<std::ptrdiff_t>(m_OutPos),
                         m_Out.begin() + static_cast<std::ptrdiff_t>(m_OutPos + segment));
        m_OutPos += segment;
        if (m_OutPos == m_Out.size())
        {
            m_Out.clear();
            m_OutPos = 0;
        }
        asio::async_write(m_Socket, asio::buffer(m_Sending),
                          [self = shared_from_this()](const boost::system::error_code& error, std::size_t)
                          {
                              self->m_Writing = false;
                              if (error)
                              {
                                  self->Finish();
                                  return;
                              }
                              // Covers both the rest of a split output and bytes flushed during
                              // this write. A requested close waits until nothing is left.
                              if (self->m_OutPos != self->m_Out.size())
                              {
                                  self->Write();
                                  return;
                              }
                              if (self->m_ResetAfterFlush)
                              {
                                  self->Reset();
                              }
                              else if (self->m_FinAfterFlush)
                              {
                                  self->Fin();
                              }
                          });
    }

    // Closes only the sending direction, so the client sees the end of the stream after the last
    // answer. DrainRead then discards input until a read fails, end of stream included, and calls
    // Finish.
    void Fin()
    {
        Log("closing connection " + std::to_string(m_Remote) + " after " + std::to_string(m_Answered) +
            " frames");
        boost::system::error_code ignored;
        m_Socket.shutdown(tcp::socket::shutdown_send, ignored);
        // Keep reading until the client closes, so the close is a clean FIN.
        m_Closing = false;
        m_Draining = true;
        DrainRead();
    }

    void DrainRead()
    {
        m_Socket.async_read_some(
            asio::buffer(m_ReadBuffer),
            [self = shared_from_this()](const boost::system::error_code& error, std::size_t)
            {
                if (error)
                {
                    self->Finish();
                    return;
                }
                self->DrainRead();
            });
    }

    void Reset()
    {
        Log("resetting connection " + std::to_string(m_Remote));
        boost::system::error_code ignored;
        // Lingering with a zero timeout makes close abort the connection with a TCP RST instead of
        // the normal FIN.
        m_Socket.set_option(asio::socket_base::linger(true, 0), ignored);
        m_Socket.close(ignored);
        m_Closing = true;
        Finish();
    }

    void Finish();

    // Both references point into the server object, which must therefore outlive the session's
    // handlers.
    TestGameServer& m_Server;
    const TestServerOptions& m_Options;
    tcp::socket m_Socket;
    std::mt19937 m_Random;
    Net::Pike m_SendPike;
    Net::Pike m_ReceivePike;
    Net::PKContext m_SendContext{};
    Net::PKContext m_ReceiveContext{};
    std::uint32_t m_Seed;
    unsigned short m_Remote = 0;
    std::array<std::uint8_t, 65536> m_ReadBuffer{};
    std::vector<std::uint8_t> m_In;
    // Outgoing bytes pass through three buffers: m_Pending holds encrypted answers awaiting a
    // flush, m_Out holds flushed output, and m_Sending holds the segment being written.
    std::vector<std::uint8_t> m_Pending;
    std::vector<std::uint8_t> m_Out;
    std::vector<std::uint8_t> m_Sending;
    std::size_t m_OutPos = 0;
    std::size_t m_SegmentIndex = 0;
    std::size_t m_QueuedFrames = 0;
    std::int64_t m_Answered = 0;
    bool m_Writing = false;
    bool m_Closing = false;
    bool m_Draining = false;
    bool m_FinAfterFlush = false;
    bool m_ResetAfterFlush = false;

public:
    TestGameServer::Impl* m_Impl = nullptr;
};

// Closes the socket and gives up the server's ownership of the session. It can run twice, for
// example after a failed read and a failed write; the second erase then finds nothing.
void Session::Finish()
{
    boost::system::error_code ignored;
    m_Socket.close(ignored);
    if (m_Impl != nullptr)
    {
        std::lock_guard lock(m_Impl->sessionsLock);
        m_Impl->sessions.erase(shared_from_this());
    }
}

TestGameServer::TestGameServer(TestServerOptions options)
    : m_Options(std::move(options)), m_Impl(std::make_unique<Impl>())
{
    m_Impl->random.seed(m_Options.randomSeed);
}

TestGameServer::~TestGameServer()
{
    Stop();
}

// Builds a big-endian header and the body. The length includes the header and the id is cut to 16
// bits: id 258 with a 3-byte body starts 00 00 00 09 01 02.
std::vector<std::uint8_t> TestGameServer::MakeFrame(std::int32_t protocolId,
                                                    std::span<const std::uint8_t> body)
{
    std::vector<std::uint8_t> frame(6 + body.size());
    Core::StoreBE<std::uint32_t>(frame.data(), static_cast<std::uint32_t>(body.size() + 6));
    frame[4] = static_cast<std::uint8_t>(protocolId >> 8);
    frame[5] = static_cast<std::uint8_t>(protocolId);
    // An empty span may hold a null pointer, which memcpy must not receive even for zero bytes.
    if (!body.empty())
    {
        std::memcpy(frame.data() + 6, body.data(), body.size());
    }
    return frame;
}

namespace
{

// Waits for one connection and calls itself again from the handler, which keeps one accept
// outstanding. Closing the acceptor delivers an error and ends the chain.
void Accept(TestGameServer& server, TestGameServer::Impl& impl, const TestServerOptions& options,
            std::atomic<std::uint64_t>& connections)
{
    impl.acceptor.async_accept(
        [&server, &impl, &options, &connections](const boost::system::error_code& error, tcp::socket socket)
        {
            if (error)
            {
                return; // listener closed
            }
            if (options.receiveBufferBytes > 0)
            {
                boost::system::error_code ignored;
                socket.set_option(asio::socket_base::receive_buffer_size(options.receiveBufferBytes),
                                  ignored);
            }
            // The argument of value_or is evaluated even when a seed is configured, so a
            // connection always takes two random draws and fixing the seed does not change its
            // segment sizes.
            const std::uint32_t seed = options.seed.value_or(static_cast<std::uint32_t>(impl.random()));
            auto session = std::make_shared<Session>(server, options, std::move(socket), seed,
                                                     static_cast<std::uint32_t>(impl.random()));
            session->m_Impl = &impl;
            {
                // Registered before Start, so that a later Finish finds the session in the set to
                // remove.
                std::lock_guard lock(impl.sessionsLock);
                impl.sessions.insert(session);
            }
            ++connections;
            session->Start();
            Accept(server, impl, options, connections);
        });
}

} // namespace

// Opens the listener, starts the I/O thread and returns the bound port. Socket errors here throw,
// before a thread exists.
std::uint16_t TestGameServer::Start()
{
    const tcp::endpoint endpoint(asio::ip::make_address(m_Options.host), m_Options.port);
    m_Impl->acceptor.open(endpoint.protocol());
    m_Impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    if (m_Options.receiveBufferBytes > 0)
    {
        // Set before listen so that accepted sockets start with the small window.
        m_Impl->acceptor.set_option(asio::socket_base::receive_buffer_size(m_Options.receiveBufferBytes));
    }
    m_Impl->acceptor.bind(endpoint);
    m_Impl->acceptor.listen();
    // Read back from the socket because port 0 lets the system choose a free one.
    m_Port = m_Impl->acceptor.local_endpoint().port();
    if (m_Options.log)
    {
        m_Options.log("listening on " + m_Options.host + ":" + std::to_string(m_Port) +
                      (m_Options.pikeKey ? " (pike)" : " (plain)"));
    }
    // Must precede the thread: run returns as soon as the context has no work, and the pending
    // accept is that work.
    Accept(*this, *m_Impl, m_Options, m_Connections);
    m_Impl->thread = std::thread([impl = m_Impl.get()] { impl->context.run(); });
    return m_Port;
}

// Closes everything and waits for the I/O thread. A second call returns at once, so the destructor
// may follow an explicit Stop. It must not be called from the log callback of a session, which
// runs on the I/O thread and would be joining itself.
void TestGameServer::Stop()
{
    if (!m_Impl || m_Impl->stopped)
    {
        return;
    }
    m_Impl->stopped = true;
    if (m_Impl->thread.joinable())
    {
        // Sockets are not meant for concurrent use from several threads, so the closing is handed
        // to the thread that runs their handlers.
        asio::post(m_Impl->context,
                   [impl = m_Impl.get()]
                   {
                       boost::system::error_code ignored;
                       impl->acceptor.close(ignored);
                       // Working on a copy keeps the lock short and the sessions alive while they
                       // are being closed.
                       std::set<std::shared_ptr<Session>> sessions;
                       {
                           std::lock_guard lock(impl->sessionsLock);
                           sessions = impl->sessions;
                       }
                       for (const auto& session : sessions)
                       {
                           session->Close();
                       }
                   });
        // The run ends only when no handlers are left, so this also waits for a seed or read delay
        // that is still counting down.
        m_Impl->thread.join();
    }
    std::lock_guard lock(m_Impl->sessionsLock);
    m_Impl->sessions.clear();
}

// Names are matched exactly, including case; an unknown one gives an empty result for the caller
// to report.
std::optional<ServerScript> ParseServerScript(const std::string& name)
{
    if (name == "echo")
    {
        return ServerScript::Echo;
    }
    if (name == "echo-id")
    {
        return ServerScript::EchoChangeId;
    }
    if (name == "silent")
    {
        return ServerScript::Silent;
    }
    if (name == "reset")
    {
        return ServerScript::Reset;
    }
    if (name == "oversize")
    {
        return ServerScript::Oversize;
    }
    return std::nullopt;
}

} // namespace Keldra::Tools
