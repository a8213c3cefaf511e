/*
 * Turns the probe's command line into a ProbeOptions value and holds the small text converters
 * around it. ParseProbeOptions builds one ToolCommandLine whose handlers write straight into the
 * options object, runs it, and then checks the rules that involve several options together.
 * ProbeUsage builds the same table over throwaway options, so the help text and the parser share
 * one definition. The Pike key and message ids pass through ParseNumber; malformed text comes back
 * as nullopt, which the handlers turn into an error string.
 */
#include "ProbeOptions.h"

#include "common/ToolOptions.h"
#include "common/ToolSupport.h"

#include <cerrno>
#include <cstdlib>

namespace Keldra::Tools
{

namespace
{

std::optional<std::uint64_t> ParseNumber(const std::string& text, int base)
{
    // strtoull would skip a leading space and accept a sign, turning "-1" into the largest 64-bit
    // value, so such text is turned away before the call.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
    {
        return std::nullopt;
    }
    char* end = nullptr;
    // strtoull reports overflow through errno and does not reset it on success, so a stale value
    // from an earlier call has to be cleared first.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, base);
    // A stop before the terminator means trailing text: "12ab" in base 10 ends at 'a' and is
    // refused rather than read as 12.
    if (errno != 0 || end == text.c_str() || *end != '\0')
    {
        return std::nullopt;
    }
    return value;
}

// Gives 0 to 15 for a hex digit of either case, so 'b' and 'B' are both 11, and -1 for other
// characters, which the caller tests before combining digits.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
    {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f')
    {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F')
    {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

std::optional<std::uint32_t> ParseUInt32(const std::string& text)
{
    std::optional<std::uint64_t> value;
    // "0x1F" goes on as "1F" in base 16 and gives 31. A bare "0x" is too short for this branch and
    // fails in decimal at the 'x'; "010" is decimal 10, not octal.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    {
        value = ParseNumber(text.substr(2), 16);
    }
    else
    {
        value = ParseNumber(text, 10);
    }
    // ParseNumber works in 64 bits, so 0x100000000 parses there and must be stopped here, before
    // the cast would cut it to 0.
    if (!value || *value > 0xffffffffULL)
    {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*value);
}

std::optional<ProbeMessage> ParseProbeMessage(const std::string& text)
{
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos)
    {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> id = ParseNumber(text.substr(0, colon), 10);
    if (!id || *id > 65535)
    {
        return std::nullopt;
    }
    const std::string hex = text.substr(colon + 1);
    // Two digits make a byte, and the loop below reads hex[i + 1] without checking the length, so
    // an odd count must not get past here. An empty body is allowed: "7:" is message 7 with no
    // bytes.
    if (hex.size() % 2 != 0)
    {
        return std::nullopt;
    }
    ProbeMessage message;
    message.protocolId = static_cast<std::int32_t>(*id);
    for (std::size_t i = 0; i < hex.size(); i += 2)
    {
        const int high = HexDigit(hex[i]);
        const int low = HexDigit(hex[i + 1]);
        if (high < 0 || low < 0)
        {
            return std::nullopt;
        }
        // For "a5" the digits are 10 and 5, and (10 << 4) | 5 is 0xa5.
        message.body.push_back(static_cast<std::uint8_t>((high << 4) | low));
    }
    return message;
}

std::string ToHex(const std::uint8_t* bytes, std::size_t length)
{
    static constexpr char k_Digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i)
    {
        text.push_back(k_Digits[bytes[i] >> 4]);
        text.push_back(k_Digits[bytes[i] & 0x0f]);
    }
    return text;
}

namespace
{

// The handlers and conditions keep references to `options` and `noPike`, so both must outlive the
// returned object. A handler returns an empty string for an accepted value and the error text
// otherwise.
ToolCommandLine ProbeCommandLine(ProbeOptions& options, bool& noPike)
{
    ToolCommandLine command(
        "keldra-netprobe", "[options]",
        "Connects to a game server through the client network stack and prints one line per event:\n"
        "  connected <socketId>\n"
        "  recv <protocolId> <body as lowercase hex>\n"
        "  disconnected <socketId> <errorCode> (<meaning of the code>)\n"
        "What went wrong, when something did, follows on stderr (such as \"no seed packet after 10 s\").");
    command
        .Value("--transport", "T", "tcp | udp | kcp | ws (default tcp)",
               [&options](const std::string& value) -> std::string
               {
                   if (value != "tcp" && value != "udp" && value != "kcp" && value != "ws")
                   {
                       return "expected one of tcp, udp, kcp, ws";
                   }
                   options.transport = value;
                   return {};
               })
        .Value("--host", "ADDR", "server address or name (default 127.0.0.1)", HostInto(options.host))
        .Value("--port", "N", "server port (required unless --url)", NumberInto(options.port, 1, 65535))
        .Value("--url", "URL", "WebSocket address (with --transport ws)",
               [&options](const std::string& value) -> std::string
               {
                   if (!value.starts_with("ws://") && !value.starts_with("wss://"))
                   {
                       return "expected a ws:// or wss:// URL";
                   }
                   options.url = value;
                   return {};
               })
        .Value("--pike-key", "K", "Pike mixing constant, decimal or 0x hex",
               [&options](const std::string& value) -> std::string
               {
                   const auto key = ParseUInt32(value);
                   if (!key)
                   {
                       return "expected a 32-bit number (decimal or 0x hex)";
                   }
                   options.pikeKey = key;
                   return {};
               })
        .Flag("--no-pike", "a chain without the encryption processor", noPike)
        .Repeated("--send", "ID:HEX", "send a message after the connect (repeatable, sent in order)",
                  [&options](const std::string& value) -> std::string
                  {
                      auto message = ParseProbeMessage(value);
                      if (!message)
                      {
                          return "expected <protocolId>:<hex body>, such as 7:0102";
                      }
                      options.send.push_back(std::move(*message));
                      return {};
                  })
        .Value("--expect", "N",
               "exactly N answers: exit 0 once N have arrived and no further one follows\n"
               "within 0.2 s",
               [&options](const std::string& value) -> std::string
               {
                   std::uint64_t count = 0;
                   std::string error = ParseUnsigned(value, 0, 1ULL << 40, count);
                   options.expect = count;
                   return error;
               })
        .Value("--expect-body", "HEX", "with --expect: every answer's body must be these bytes",
               [&options](const std::string& value) -> std::string
               {
                   // The "0:" prefix borrows the message parser for its hex rules, and the id it
                   // yields is dropped. An empty value gives an empty body, which the optional
                   // keeps apart from no --expect-body at all.
                   const auto parsed = ParseProbeMessage("0:" + value);
                   if (!parsed)
                   {
                       return "expected hex bytes, such as 0102";
                   }
                   options.expectBody = parsed->body;
                   return {};
               })
        .Value("--timeout", "S", "exit 1 after S seconds (default 10)",
               [&options](const std::string& value)
               {
                   double seconds = 0;
                   std::string error = ParseDecimal(value, 0.001, 86400, seconds);
                   options.timeoutSeconds = seconds;
                   return error;
               })
        .Exclusive({"--pike-key", "--no-pike"})
        .AppliesWhen(
            "--host", [&options] { return options.transport != "ws"; },
            "does not apply to --transport ws (the address is in --url)")
        .AppliesWhen(
            "--port", [&options] { return options.transport != "ws"; },
            "does not apply to --transport ws (the address is in --url)")
        .AppliesWhen(
            "--url", [&options] { return options.transport == "ws"; }, "applies only with --transport ws")
        .AppliesWhen(
            "--expect-body", [&options] { return options.expect.has_value(); }, "applies only with --expect")
        .Section("One of --pike-key and --no-pike is required.\n\n" + DisconnectCodesHelp())
        .ExitCodes(
            {{0, "the expected answers arrived (or, without --expect, the server closed after the connect)"},
             {1, "timed out, disconnected before the expected answers, more answers than --expect, or an\n"
                 "      answer other than --expect-body; the reason follows on stderr"},
             {2, "usage error"},
             {3, "the transport is not available in this build, or the connect raised an error"}});
    return command;
}

} // namespace

std::string ProbeUsage()
{
    ProbeOptions options;
    bool noPike = false;
    return ProbeCommandLine(options, noPike).Help();
}

std::optional<ProbeOptions> ParseProbeOptions(const std::vector<std::string>& args, std::string& error)
{
    ProbeOptions options;
    ToolCommandLine command = ProbeCommandLine(options, options.noPike);
    // An engaged result means the run ends here: 0 comes back as options with exitNow set,
    // anything else as a usage error whose text is in `error`.
    if (const auto exit = command.Parse(args, &error))
    {
        if (*exit != 0)
        {
            return std::nullopt;
        }
        options.exitNow = 0;
        return options;
    }
    // The Exclusive rule covers both Pike options given together; that one of them is present is a
    // separate check.
    if (!options.pikeKey && !options.noPike)
    {
        error = "one of --pike-key and --no-pike is required";
        return std::nullopt;
    }
    if (options.transport == "ws")
    {
        if (options.url.empty())
        {
            error = "--transport ws needs --url";
            return std::nullopt;
        }
    }
    else if (options.port < 0)
    {
        error = "--port is required";
        return std::nullopt;
    }
    return options;
}

} // namespace Keldra::Tools
