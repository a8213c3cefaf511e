#include "ProbeOptions.h"

#include <cstdlib>

namespace Keldra::Tools
{

const char* const k_ProbeUsage = R"(usage: keldra-netprobe [options]

Connects to a game server through the client network stack and prints one line per event:
  connected <socketId>
  recv <protocolId> <body as lowercase hex>
  disconnected <socketId> <errorCode>

  --transport T          tcp | udp | kcp | ws (default tcp)
  --host ADDR            server address or name (default 127.0.0.1)
  --port N               server port (required unless --url)
  --url URL              WebSocket address (with --transport ws)
  --pike-key K           Pike mixing constant, decimal or 0x hex
  --no-pike              a chain without the encryption processor
  --send ID:HEX          send a message after the connect (repeatable, sent in order)
  --expect N             exit 0 after N received messages
  --timeout S            exit 1 after S seconds (default 10)
  --help                 this text

One of --pike-key and --no-pike is required.
Exit status: 0 on success, 1 on timeout or a disconnect before the expected messages,
2 on usage errors.
)";

namespace
{

std::optional<std::uint64_t> ParseNumber(const std::string& text, int base)
{
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
    {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, base);
    if (errno != 0 || end == text.c_str() || *end != '\0')
    {
        return std::nullopt;
    }
    return value;
}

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
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    {
        value = ParseNumber(text.substr(2), 16);
    }
    else
    {
        value = ParseNumber(text, 10);
    }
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

std::optional<ProbeOptions> ParseProbeOptions(const std::vector<std::string>& args, std::string& error)
{
    ProbeOptions options;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const std::string& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        auto value = [&]() -> std::string { return args[++i]; };
        auto needs = [&](const char* what)
        {
            error = arg + " needs " + what;
            return std::nullopt;
        };
        if (arg == "--help" || arg == "-h")
        {
            options.help = true;
            return options;
        }
        if (arg == "--no-pike")
        {
            options.noPike = true;
            continue;
        }
        if (arg != "--transport" && arg != "--host" && arg != "--port" && arg != "--url" &&
            arg != "--pike-key" && arg != "--send" && arg != "--expect" && arg != "--timeout")
        {
            error = "unknown option " + arg;
            return std::nullopt;
        }
        if (!hasValue)
        {
            error = arg + " needs a value";
            return std::nullopt;
        }
        const std::string v = value();
        if (arg == "--transport")
        {
            if (v != "tcp" && v != "udp" && v != "kcp" && v != "ws")
            {
                return needs("one of tcp, udp, kcp, ws");
            }
            options.transport = v;
        }
        else if (arg == "--host")
        {
            if (v.empty())
            {
                return needs("an address");
            }
            options.host = v;
        }
        else if (arg == "--port")
        {
            const auto n = ParseNumber(v, 10);
            if (!n || *n == 0 || *n > 65535)
            {
                return needs("a port from 1 to 65535");
            }
            options.port = static_cast<std::int32_t>(*n);
        }
        else if (arg == "--url")
        {
            options.url = v;
        }
        else if (arg == "--pike-key")
        {
            const auto key = ParseUInt32(v);
            if (!key)
            {
                return needs("a 32-bit number (decimal or 0x hex)");
            }
            options.pikeKey = key;
        }
        else if (arg == "--send")
        {
            auto message = ParseProbeMessage(v);
            if (!message)
            {
                return needs("<protocolId>:<hex body>, such as 7:0102");
            }
            options.send.push_back(std::move(*message));
        }
        else if (arg == "--expect")
        {
            const auto n = ParseNumber(v, 10);
            if (!n)
            {
                return needs("a count");
            }
            options.expect = *n;
        }
        else if (arg == "--timeout")
        {
            char* end = nullptr;
            const double seconds = std::strtod(v.c_str(), &end);
            if (end == v.c_str() || *end != '\0' || !(seconds > 0) || seconds > 86400)
            {
                return needs("a positive number of seconds");
            }
            options.timeoutSeconds = seconds;
        }
    }
    if (options.pikeKey && options.noPike)
    {
        error = "--pike-key and --no-pike exclude each other";
        return std::nullopt;
    }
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
