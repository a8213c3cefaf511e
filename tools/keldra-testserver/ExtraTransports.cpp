/*
 * Adds the UDP, KCP and WebSocket modes to the test server's command line and starts the chosen
 * one. Arguments are parsed one at a time into an options struct; StartExtraServer later checks
 * that struct against the common options, translates both into the options of a single server and
 * returns it already running. Thin runner classes hide the different server types behind one
 * interface, so the caller needs only a port, a stop call and a summary line. Rejected
 * combinations throw std::invalid_argument before a server is built.
 */
#include "keldra-testserver/ExtraTransports.h"

#include "keldra-testserver/UdpServers.h"
#include "keldra-testserver/WsServer.h"

#include <stdexcept>

namespace Keldra::Tools
{

const char* ExtraTransportHelp()
{
    return "  --udp                  serve plain UDP instead of TCP (whole frames per datagram, echo)\n"
           "  --kcp                  serve the reliable-UDP handshake, then KCP (conversation 37), echo\n"
           "  --ws                   serve WebSocket (binary messages; the seed packet comes first), echo\n"
           "  --ws-path P            WebSocket path (default /); other paths get HTTP 404\n"
           "  --cert F --key F       with --ws: serve wss with this PEM certificate chain and key\n";
}

int ParseExtraTransportOption(const std::string& arg, const char* next, ExtraTransportOptions& options,
                              std::string& error)
{
    using Mode = ExtraTransportOptions::Mode;
    if (arg == "--udp" || arg == "--kcp" || arg == "--ws")
    {
        // The mode is Tcp only while no transport has been chosen, so a second transport option
        // fails, even a repeat such as --udp --udp.
        if (options.mode != Mode::Tcp)
        {
            error = "choose one of --udp, --kcp and --ws";
            return -1;
        }
        options.mode = arg == "--udp" ? Mode::Udp : arg == "--kcp" ? Mode::Kcp : Mode::Ws;
        return 1;
    }
    // These options differ only in the string they fill, so choosing the target first lets them
    // share the value checks below.
    std::string* target = arg == "--ws-path" ? &options.wsPath
                          : arg == "--cert"  ? &options.certificateFile
                          : arg == "--key"   ? &options.keyFile
                                             : nullptr;
    if (target == nullptr)
    {
        return 0;
    }
    // An empty value counts as missing; stored, it would look to StartExtraServer as if the option
    // had not been given.
    if (next == nullptr || *next == '\0')
    {
        error = arg + " needs a value";
        return -1;
    }
    if (arg == "--ws-path" && next[0] != '/')
    {
        error = "--ws-path must start with /";
        return -1;
    }
    *target = next;
    return 2;
}

namespace
{

// Starts its server in the constructor, so a finished object is already serving and an exception
// from Start leaves no runner behind. The KCP and WebSocket runners follow the same pattern.
class UdpRunner final : public ExtraServer
{
public:
    explicit UdpRunner(UdpServerOptions options) : m_Server(std::move(options)) { m_Server.Start(); }
    std::uint16_t Port() const override { return m_Server.Port(); }
    void Stop() override { m_Server.Stop(); }
    std::string Summary() const override
    {
        return "udp: " + std::to_string(m_Server.FramesReceived()) + " frames received";
    }

private:
    UdpTestServer m_Server;
};

class KcpRunner final : public ExtraServer
{
public:
    explicit KcpRunner(UdpServerOptions options) : m_Server(std::move(options)) { m_Server.Start(); }
    std::uint16_t Port() const override { return m_Server.Port(); }
    void Stop() override { m_Server.Stop(); }
    std::string Summary() const override
    {
        return "kcp: " + std::to_string(m_Server.ConnectionCount()) + " connections, " +
               std::to_string(m_Server.FramesReceived()) + " frames received";
    }

private:
    KcpTestServer m_Server;
};

class WsRunner final : public ExtraServer
{
public:
    explicit WsRunner(WsServerOptions options) : m_Server(std::move(options)) { m_Server.Start(); }
    std::uint16_t Port() const override { return m_Server.Port(); }
    void Stop() override { m_Server.Stop(); }
    std::string Summary() const override
    {
        return "ws: " + std::to_string(m_Server.ConnectionCount()) + " connections, " +
               std::to_string(m_Server.FramesReceived()) + " frames received";
    }

private:
    WsTestServer m_Server;
};

} // namespace

std::unique_ptr<ExtraServer> StartExtraServer(const ExtraTransportOptions& extra,
                                              const TestServerOptions& common)
{
    using Mode = ExtraTransportOptions::Mode;
    if (extra.mode == Mode::Ws)
    {
        if (common.script != ServerScript::Echo)
        {
            throw std::invalid_argument("--ws answers with --script echo only");
        }
        // Both empty means plain ws and both set means wss. With exactly one set, the two empty()
        // results differ.
        if (extra.certificateFile.empty() != extra.keyFile.empty())
        {
            throw std::invalid_argument("--cert and --key go together");
        }
        WsServerOptions options;
        options.host = common.host;
        options.port = common.port;
        options.path = extra.wsPath;
        options.pikeKey = common.pikeKey;
        // Without a common seed, the default already held by WsServerOptions stays in force.
        options.seed = common.seed.value_or(options.seed);
        // Negative means no close limit, so a value of 0 already selects the closing script.
        if (common.closeAfter >= 0)
        {
            options.script = WsScript::Close;
            options.closeAfter = common.closeAfter;
        }
        options.certificateFile = extra.certificateFile;
        options.privateKeyFile = extra.keyFile;
        options.log = common.log;
        return std::make_unique<WsRunner>(std::move(options));
    }
    // From here on the mode is taken to be Udp or Kcp. Whatever is not Udp ends in the KCP return
    // at the bottom, so callers must not pass Tcp.
    if (common.script != ServerScript::Echo && common.script != ServerScript::EchoChangeId)
    {
        throw std::invalid_argument("--udp and --kcp answer with --script echo or echo-id only");
    }
    UdpServerOptions options;
    options.host = common.host;
    options.port = common.port;
    options.log = common.log;
    if (common.script == ServerScript::EchoChangeId)
    {
        // The TCP server falls back to the received id plus one; here the reply id must be
        // explicit.
        if (!common.replyProtocolId)
        {
            throw std::invalid_argument("--udp and --kcp with --script echo-id need --reply-id");
        }
        options.replyProtocolId = common.replyProtocolId;
    }
    if (extra.mode == Mode::Udp)
    {
        // A key is refused instead of being dropped, so nobody expects encrypted datagrams from
        // this mode.
        if (common.pikeKey)
        {
            throw std::invalid_argument("--udp carries plain frames: use --no-pike");
        }
        return std::make_unique<UdpRunner>(std::move(options));
    }
    options.pikeKey = common.pikeKey;
    options.seed = common.seed.value_or(options.seed);
    return std::make_unique<KcpRunner>(std::move(options));
}

} // namespace Keldra::Tools
