/*
 * Parses a tool's arguments against options registered beforehand and produces its help, version
 * and usage messages, together with the value parsers that options use. The registering calls only
 * store what they are given and return the object for chaining; Parse then reads the arguments
 * left to right, writes flags and calls setters as it goes, and checks exclusions, rules and
 * positionals at the end. An empty result from Parse means the tool should run, while a number is
 * its exit status: 0 after help or version, 2 after a usage error. Setters and value parsers share
 * one convention: an empty string is success, anything else is the reason for refusal.
 */
#include "common/ToolOptions.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

#ifndef KELDRA_TOOL_VERSION
#define KELDRA_TOOL_VERSION "0"
#endif

namespace Keldra::Tools
{

std::string_view ToolVersion() noexcept
{
    return KELDRA_TOOL_VERSION;
}

ToolCommandLine::ToolCommandLine(std::string program, std::string synopsis, std::string description)
    : m_Program(std::move(program)), m_Synopsis(std::move(synopsis)), m_Description(std::move(description))
{
}

// The target is held by pointer and must outlive Parse. That non-null pointer also tells Parse
// that the option takes no value. A flag is only ever set to true, so the caller provides the
// default.
ToolCommandLine& ToolCommandLine::Flag(std::string name, std::string help, bool& target)
{
    m_Options.push_back(Option{std::move(name), {}, std::move(help), {}, &target});
    return *this;
}

// The name includes its dashes, because Parse compares it with the argument as typed. The setter
// receives the raw text.
ToolCommandLine& ToolCommandLine::Value(std::string name, std::string valueName, std::string help,
                                        Setter setter)
{
    m_Options.push_back(Option{std::move(name), std::move(valueName), std::move(help), std::move(setter)});
    return *this;
}

// Registers through Value, then marks the entry just added. Parse calls the setter once per
// occurrence, in command-line order.
ToolCommandLine& ToolCommandLine::Repeated(std::string name, std::string valueName, std::string help,
                                           Setter setter)
{
    Value(std::move(name), std::move(valueName), std::move(help), std::move(setter));
    m_Options.back().repeated = true;
    return *this;
}

ToolCommandLine& ToolCommandLine::Exclusive(std::vector<std::string> names)
{
    m_Exclusive.push_back(std::move(names));
    return *this;
}

// The condition is asked after the arguments are read, so it may depend on options that come later
// on the line. The reason continues a sentence that starts with the option's name.
ToolCommandLine& ToolCommandLine::AppliesWhen(std::string name, std::function<bool()> applies,
                                              std::string why)
{
    m_Rules.push_back(Rule{std::move(name), std::move(applies), std::move(why)});
    return *this;
}

ToolCommandLine& ToolCommandLine::Elsewhere(std::vector<std::string> names, std::string where)
{
    m_Elsewhere.push_back(ElsewhereGroup{std::move(names), std::move(where)});
    return *this;
}

// A negative count accepts any number of arguments. The target is replaced only after the other
// checks have passed.
ToolCommandLine& ToolCommandLine::Positionals(std::string valueName, int count,
                                              std::vector<std::string>& target)
{
    m_PositionalName = std::move(valueName);
    m_PositionalCount = count;
    m_Positional = &target;
    return *this;
}

ToolCommandLine& ToolCommandLine::ExitCodes(std::vector<ExitCodeInfo> codes)
{
    m_ExitCodes = std::move(codes);
    return *this;
}

ToolCommandLine& ToolCommandLine::Section(std::string text)
{
    m_Sections.push_back(std::move(text));
    return *this;
}

ToolCommandLine::Option* ToolCommandLine::Find(std::string_view name)
{
    const auto it =
        std::find_if(m_Options.begin(), m_Options.end(), [&](const Option& o) { return o.name == name; });
    return it == m_Options.end() ? nullptr : &*it;
}

const ToolCommandLine::Option* ToolCommandLine::Find(std::string_view name) const
{
    return const_cast<ToolCommandLine*>(this)->Find(name);
}

bool ToolCommandLine::Given(std::string_view name) const
{
    const Option* option = Find(name);
    return option != nullptr && option->given > 0;
}

// With an error target from Parse the message goes there and nothing is printed; otherwise it goes
// to stderr with the program's name.
int ToolCommandLine::UsageError(const std::string& message) const
{
    if (m_Error != nullptr)
    {
        *m_Error = message;
        return 2;
    }
    std::fprintf(stderr, "%s: %s\n(see --help)\n", m_Program.c_str(), message.c_str());
    return 2;
}

std::optional<int> ToolCommandLine::Parse(const std::vector<std::string>& args, std::string* error)
{
    m_Error = error;
    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const std::string& arg = args[i];
        // A lone "-" and an empty string are positional. A negative number such as "-5" is taken
        // for an option unless it follows "--" or is consumed as a value.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-')
        {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--")
        {
            optionsEnded = true;
            continue;
        }
        if (arg == "--help" || arg == "-h")
        {
            std::fputs(Help().c_str(), stdout);
            return 0;
        }
        if (arg == "--version")
        {
            std::printf("%s %.*s\n", m_Program.c_str(), static_cast<int>(ToolVersion().size()),
                        ToolVersion().data());
            return 0;
        }
        // The split is at the first '=', so "--a=b=c" has the name "--a" and the value "b=c".
        // Without one, equals is npos and substr returns the whole argument.
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        Option* option = Find(name);
        if (option == nullptr)
        {
            for (const ElsewhereGroup& group : m_Elsewhere)
            {
                if (std::find(group.names.begin(), group.names.end(), name) != group.names.end())
                {
                    return UsageError(name + " does not apply here (" + group.where + ")");
                }
            }
            return UsageError("unknown option '" + name + "'");
        }
        if (option->given > 0 && !option->repeated)
        {
            return UsageError(name + " is given twice");
        }
        ++option->given;
        if (option->flag != nullptr)
        {
            if (equals != std::string::npos)
            {
                return UsageError(name + " takes no value");
            }
            *option->flag = true;
            continue;
        }
        std::string value;
        if (equals != std::string::npos)
        {
            value = arg.substr(equals + 1);
        }
        else if (i + 1 < args.size())
        {
            // The next argument becomes the value whatever it looks like, dashes included; ++i
            // keeps it from being read again as an option.
            value = args[++i];
        }
        else
        {
            return UsageError(name + " needs a value (" + option->valueName + ")");
        }
        if (std::string error = option->setter(value); !error.empty())
        {
            return UsageError("bad value '" + value + "' for " + name + ": " + error);
        }
    }
    // Checked once the whole line is read, so the order of the options does not matter.
    for (const std::vector<std::string>& group : m_Exclusive)
    {
        std::vector<std::string> given;
        for (const std::string& name : group)
        {
            if (Given(name))
            {
                given.push_back(name);
            }
        }
        if (given.size() > 1)
        {
            return UsageError(given[0] + " and " + given[1] + " exclude each other");
        }
    }
    for (const Rule& rule : m_Rules)
    {
        if (Given(rule.name) && !rule.applies())
        {
            return UsageError(rule.name + " " + rule.why);
        }
    }
    if (m_Positional == nullptr && !positional.empty())
    {
        return UsageError("unexpected argument '" + positional.front() + "'");
    }
    if (m_Positional != nullptr)
    {
        // With a count of 2 and three arguments the message names positional[2], the first one too
        // many.
        if (m_PositionalCount >= 0 && static_cast<int>(positional.size()) != m_PositionalCount)
        {
            return UsageError(positional.size() < static_cast<std::size_t>(m_PositionalCount)
                                  ? "missing " + m_PositionalName
                                  : "unexpected argument '" + positional[m_PositionalCount] + "'");
        }
        *m_Positional = std::move(positional);
    }
    return std::nullopt;
}

std::string ToolCommandLine::Help() const
{
    std::string text = "usage: " + m_Program + " " + m_Synopsis + "\n\n" + m_Description + "\n\nOptions:\n";
    auto add = [&text](const std::string& left, const std::string& help)
    {
        std::string line = "  " + left;
        // Help text starts at column 25: "  --help" has 8 characters and gets 17 spaces. A left
        // part of 25 or more keeps its line and the help goes on the next.
        line +=
            line.size() < 25 ? std::string(25 - line.size(), ' ') : std::string("\n") + std::string(25, ' ');
        std::string body = help;
        // Indents continuation lines. The search resumes 26 further on, past the newline and the
        // 25 spaces just inserted.
        for (std::size_t at = body.find('\n'); at != std::string::npos; at = body.find('\n', at + 26))
        {
            body.insert(at + 1, std::string(25, ' '));
        }
        text += line + body + "\n";
    };
    for (const Option& option : m_Options)
    {
        add(option.valueName.empty() ? option.name : option.name + " " + option.valueName, option.help);
    }
    add("--help", "this text");
    add("--version", "print the program's version");
    text +=
        "\nValues follow their option or an '=' (--port 7000, --port=7000); numbers are decimal or 0x hex.\n"
        "An option given twice, options that exclude each other and options that do not apply\n"
        "are refused.\n";
    for (const std::string& section : m_Sections)
    {
        text += "\n" + section;
        if (!section.ends_with('\n'))
        {
            text += "\n";
        }
    }
    if (!m_ExitCodes.empty())
    {
        text += "\nExit status:\n";
        for (const ExitCodeInfo& code : m_ExitCodes)
        {
            char number[16];
            std::snprintf(number, sizeof number, "  %-4d", code.code);
            text += number + code.meaning + "\n";
        }
    }
    return text;
}

std::string ParseUnsigned(const std::string& text, std::uint64_t min, std::uint64_t max, std::uint64_t& out)
{
    const std::string range =
        "expected a whole number from " + std::to_string(min) + " to " + std::to_string(max);
    // A bare "0x" is too short to count as hex and then fails on the 'x'. A leading zero does not
    // mean octal: "010" is 10.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    // strtoull would accept spaces and a sign and turn "-1" into a huge number, so only digits get
    // through to it.
    if (digits.empty() ||
        digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
    {
        return range;
    }
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good value.
    errno = 0;
    const unsigned long long value = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    if (errno == ERANGE || value < min || value > max)
    {
        return range;
    }
    out = value;
    return {};
}

std::string ParseDecimal(const std::string& text, double min, double max, double& out)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "expected a number from %g to %g", min, max);
    // Letters other than e are refused here, so "nan", "inf" and hex never reach strtod, which
    // would accept them.
    if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string::npos)
    {
        return buffer;
    }
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // "1-2" passes the character check, but strtod stops after the 1; "1e999" turns infinite.
    if (end != text.c_str() + text.size() || !std::isfinite(value) || value < min || value > max)
    {
        return buffer;
    }
    out = value;
    return {};
}

// A dotted IPv4 address is kept as written, without a lookup. Other text goes to the system
// resolver, which blocks until it answers. The address is written only on success.
std::string ResolveHost(const std::string& text, std::string& address)
{
    if (text.empty())
    {
        return "expected a host name or IPv4 address";
    }
    in_addr numeric{};
    if (::inet_pton(AF_INET, text.c_str(), &numeric) == 1)
    {
        address = text;
        return {};
    }
    addrinfo hints{};
    // Asks for IPv4 only, which the cast to sockaddr_in below relies on.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(text.c_str(), nullptr, &hints, &found);
    if (status != 0 || found == nullptr)
    {
        return std::string("cannot resolve the name: ") +
               (status == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(status)) +
               " (give an IPv4 address or a name this machine resolves)";
    }
    char dotted[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, dotted,
                sizeof dotted);
    ::freeaddrinfo(found);
    address = dotted;
    return {};
}

// The target is captured by reference and must outlive the setter. The name is resolved while the
// arguments are parsed, so the target receives an address and not the name.
ToolCommandLine::Setter HostInto(std::string& target)
{
    return [&target](const std::string& text) { return ResolveHost(text, target); };
}

} // namespace Keldra::Tools
