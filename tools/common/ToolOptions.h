#pragma once
/// @file ToolOptions.h
/// @brief The command line shared by the tools: one set of rules for every program.
///
/// - `--help` (`-h`) prints the generated help (options, exit status, extra sections), exit 0;
///   `--version` prints "<program> <version>", exit 0.
/// - Options take their value as the next argument or after `=` (`--port 7000`, `--port=7000`).
/// - An unknown option, a missing or bad value, an option given twice (unless repeatable), two
///   options that exclude each other, and an option that does not apply to the rest of the command
///   line are usage errors: one line "<program>: <reason>", then "(see --help)", exit 2.
/// - Numbers are decimal or 0x hex; host names are resolved (IPv4) when the option is parsed.
///
/// Threads: one thread (the program's main).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Keldra::Tools
{

/// The version every tool prints for `--version`.
std::string_view ToolVersion() noexcept;

struct ExitCodeInfo
{
    int code;
    std::string meaning;
};

class ToolCommandLine
{
public:
    /// Stores the value in the program's settings; returns an error text (empty: accepted).
    using Setter = std::function<std::string(const std::string& value)>;

    ToolCommandLine(std::string program, std::string synopsis, std::string description);

    /// An option without a value.
    ToolCommandLine& Flag(std::string name, std::string help, bool& target);
    /// An option with a value, read by `setter`.
    ToolCommandLine& Value(std::string name, std::string valueName, std::string help, Setter setter);
    /// Same, and the option may be given more than once (each value goes to `setter`, in order).
    ToolCommandLine& Repeated(std::string name, std::string valueName, std::string help, Setter setter);
    /// Options of which at most one may be given.
    ToolCommandLine& Exclusive(std::vector<std::string> names);
    /// `name` may be given only when `applies()` holds once everything is parsed; otherwise a
    /// usage error "<name> <why>" (such as "applies only with --script echo-id").
    ToolCommandLine& AppliesWhen(std::string name, std::function<bool()> applies, std::string why);
    /// Options another command of the program takes: "<name> does not apply here (<where>)"
    /// instead of "unknown option".
    ToolCommandLine& Elsewhere(std::vector<std::string> names, std::string where);
    /// Positional arguments (`count` of them; a negative count: any number).
    ToolCommandLine& Positionals(std::string valueName, int count, std::vector<std::string>& target);
    ToolCommandLine& ExitCodes(std::vector<ExitCodeInfo> codes);
    /// A section printed after the options and before the exit status.
    ToolCommandLine& Section(std::string text);

    /// Parses `args` (without the program name). None: run the program. Otherwise the program's
    /// exit code: 0 after `--help` or `--version` (printed to stdout), 2 after a usage error
    /// (printed to stderr).
    /// With `error`, a usage error is stored there instead of printed.
    std::optional<int> Parse(const std::vector<std::string>& args, std::string* error = nullptr);

    bool Given(std::string_view name) const;
    std::string Help() const;
    /// Prints "<program>: <message>\n(see --help)" to stderr (or stores `message` in the error
    /// given to `Parse`); returns 2.
    int UsageError(const std::string& message) const;
    const std::string& Program() const noexcept { return m_Program; }

private:
    struct Option
    {
        std::string name;
        std::string valueName; ///< empty: a flag
        std::string help;
        Setter setter;
        bool* flag = nullptr;
        bool repeated = false;
        int given = 0;
    };
    struct Rule
    {
        std::string name;
        std::function<bool()> applies;
        std::string why;
    };
    struct ElsewhereGroup
    {
        std::vector<std::string> names;
        std::string where;
    };

    Option* Find(std::string_view name);
    const Option* Find(std::string_view name) const;

    std::string m_Program;
    std::string m_Synopsis;
    std::string m_Description;
    std::vector<Option> m_Options;
    std::vector<std::vector<std::string>> m_Exclusive;
    std::vector<Rule> m_Rules;
    std::vector<ElsewhereGroup> m_Elsewhere;
    std::string m_PositionalName;
    int m_PositionalCount = 0;
    std::vector<std::string>* m_Positional = nullptr;
    std::vector<ExitCodeInfo> m_ExitCodes;
    std::vector<std::string> m_Sections;
    std::string* m_Error = nullptr;
};

/// Decimal or 0x hex, within [min, max]. Error text names the range.
std::string ParseUnsigned(const std::string& text, std::uint64_t min, std::uint64_t max, std::uint64_t& out);
/// A finite decimal number within [min, max].
std::string ParseDecimal(const std::string& text, double min, double max, double& out);
/// Resolves `text` (a name or dotted IPv4 address) to a dotted IPv4 address; the error names the
/// resolver's reason ("Name or service not known").
std::string ResolveHost(const std::string& text, std::string& address);

/// Parses with `ParseUnsigned` into any unsigned or signed integer type.
template <class T> ToolCommandLine::Setter NumberInto(T& target, std::uint64_t min, std::uint64_t max)
{
    return [&target, min, max](const std::string& text)
    {
        std::uint64_t value = 0;
        std::string error = ParseUnsigned(text, min, max, value);
        if (error.empty())
        {
            target = static_cast<T>(value);
        }
        return error;
    };
}

/// Resolves into `target` (a dotted IPv4 address).
ToolCommandLine::Setter HostInto(std::string& target);

} // namespace Keldra::Tools
