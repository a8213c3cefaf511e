#pragma once
/// @file ProbeOptions.h
/// @brief Command line of keldra-netprobe.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Keldra::Tools
{

struct ProbeMessage
{
    std::int32_t protocolId = 0;
    std::vector<std::uint8_t> body;
};

struct ProbeOptions
{
    std::string transport = "tcp"; ///< tcp | udp | kcp | ws
    std::string host = "127.0.0.1";
    std::int32_t port = -1;
    std::string url;
    std::optional<std::uint32_t> pikeKey;
    bool noPike = false;
    std::vector<ProbeMessage> send;
    std::optional<std::uint64_t> expect;
    /// With `expect`: the body every answer must carry.
    std::optional<std::vector<std::uint8_t>> expectBody;
    double timeoutSeconds = 10;
    /// Set when `--help` or `--version` was printed: exit with this code.
    std::optional<int> exitNow;
};

/// Seconds the probe keeps listening after the expected count: an extra answer fails the run.
constexpr double k_ProbeSettleSeconds = 0.2;

/// Parses the arguments (without the program name). On a usage error returns none and sets
/// `error`.
std::optional<ProbeOptions> ParseProbeOptions(const std::vector<std::string>& args, std::string& error);

/// "7:0102" → id 7, body 01 02. None when malformed.
std::optional<ProbeMessage> ParseProbeMessage(const std::string& text);

/// A 32-bit number in decimal or 0x hex.
std::optional<std::uint32_t> ParseUInt32(const std::string& text);

/// Lowercase hex of the bytes.
std::string ToHex(const std::uint8_t* bytes, std::size_t length);

/// The help text.
std::string ProbeUsage();

} // namespace Keldra::Tools
