#pragma once
/// @file ExtraTransports.h
/// @brief The `--udp`, `--kcp` and `--ws` modes of keldra-testserver: option parsing, help text
/// and the running server, so the program's main only hooks them in.

#include "keldra-testserver/TestGameServer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Keldra::Tools
{

struct ExtraTransportOptions
{
    enum class Mode : std::uint8_t
    {
        Tcp,
        Udp,
        Kcp,
        Ws,
    };
    Mode mode = Mode::Tcp;
    std::string wsPath = "/";
    std::string certificateFile; ///< wss with `keyFile`
    std::string keyFile;
};

/// Help lines of the extra options.
const char* ExtraTransportHelp();

/// Parses `arg` (and its value, `next`, when it takes one). Returns 0 when `arg` is not one of
/// these options, 1 when it was used alone, 2 when `next` was used too, −1 on an error (`error`
/// set).
int ParseExtraTransportOption(const std::string& arg, const char* next, ExtraTransportOptions& options,
                              std::string& error);

/// A running UDP, KCP or WebSocket server.
class ExtraServer
{
public:
    virtual ~ExtraServer() = default;
    virtual std::uint16_t Port() const = 0;
    virtual void Stop() = 0;
    /// One line for the end of the run (connections and frames).
    virtual std::string Summary() const = 0;
};

/// Starts the server of `extra.mode` (not `Tcp`) with the shared options: host, port, Pike key
/// and seed (KCP and WebSocket), reply id (UDP and KCP), close-after (WebSocket close) and log.
/// Throws on bind errors and on options the mode does not support.
std::unique_ptr<ExtraServer> StartExtraServer(const ExtraTransportOptions& extra,
                                              const TestServerOptions& common);

} // namespace Keldra::Tools
