// keldra-pack: writes signing key pairs, packs a built entry module (XOR scramble with the
// configured key + detached Ed25519 signature over the unscrambled bytes), verifies packed files.
#include "ModuleCheck.h"
#include "common/ToolOptions.h"
#include "common/ToolSupport.h"
#include "keldra/boot/AssemblyLoader.h"
#include "keldra/boot/Base64.h"
#include "keldra/boot/GameLoaderConfig.h"
#include "keldra/boot/ModuleSignature.h"
#include "keldra/boot/TessikXOREncrypt.h"
#include "keldra/platform/runtime/headless/NativeModuleRuntime.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using Keldra::Core::Bytes;
using Keldra::Core::ModuleSignature;

// Scrambles and signs a built module, checks such a packed result, or creates the key pair for it.
// The entry point picks a command, Parse fills Arguments, and the command function reads its files
// through size-capped helpers. Packing checks the plain bytes, signs them, then scrambles the same
// buffer; verifying applies the scramble again to get the plain bytes back, compares the signature
// and then checks the module. Helpers report errors by throwing Failure, which carries the exit
// status up to main. The same program also runs as the test load's child.
enum ExitCode : int
{
    k_Ok = 0,
    k_VerifyFailed = 1,
    k_Usage = 2,
    k_Failure = 3,
    // Used by Pack alone: when Verify finds a signed module that does not load, it returns
    // k_VerifyFailed instead.
    k_ModuleRefused = 4,
};

// Largest inputs read: a configuration and a key are small texts; a module is read whole to be
// signed.
constexpr std::uint64_t k_MaxConfigBytes = 1 << 20;
constexpr std::uint64_t k_MaxKeyBytes = 64 << 10;
constexpr std::uint64_t k_MaxModuleBytes = 256ULL << 20;
constexpr std::uint64_t k_MaxSignatureBytes = 4096;

// The limits and exit codes are written out here as text, so a change to the constants or to
// ExitCode has to be repeated in it.
constexpr const char* k_Help = R"(usage: keldra-pack <command> [options]

Commands:
  keygen <prefix> [--force]
      Writes a new Ed25519 signing key pair: <prefix>.key (PEM, private, mode 0600) and
      <prefix>.pub (PEM). Prints the Base64 public key for "moduleSignPublicKey". Existing files
      are kept unless --force is given.
  pack --config <config.json> --key <prefix.key> --module <module.so> --out <dir>
       [--config-out <config.json>]
      Checks the module (the whole ELF image, then a test load in a child process, as the player
      loads it), scrambles it with the configuration's "assemblyXorKey" and signs the unscrambled
      bytes. Writes <dir>/Keldra.HybridCLRCustom.Runtime.dll.bytes and its ".sig" file. With
      --config-out, also writes a copy of the configuration whose "moduleSignPublicKey" is the
      public half of --key. A module the loader refuses is not signed.
  verify --config <config.json> <packed file> [--public-key <base64>]
      Unscrambles the packed file, checks its ".sig" file against the configuration's
      "moduleSignPublicKey" (or --public-key), then checks and test-loads the module.

Options (each applies to its command only): --force, --config, --key, --module, --out,
--config-out, --public-key; values follow the option or an '=' (--out=dir). Also --help,
--version.

Inputs read at most: configuration 1 MiB, key 64 KiB, module 256 MiB; they must be regular files.

Exit status:
  0   success
  1   verification failed (no signature, wrong signature, or signed but the module does not load)
  2   usage error
  3   input/output or key error (the file, the reason and what to do follow)
  4   pack: the module does not load (ELF check or test load; the loader's message follows)
)";

// Ends a command from any depth. It is not derived from std::exception, so main needs its own
// handler for it. A code of k_Ok with an empty message means that the help was already printed and
// the program should end successfully.
struct Failure
{
    int code;
    std::string message;
};

[[noreturn]] void Fail(int code, std::string message)
{
    throw Failure{code, std::move(message)};
}

// The parsed command line. An option that was not given has no entry in the map, and the keys keep
// their leading dashes, as in "--config".
struct Arguments
{
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
    bool force = false;
};

/// Each command's options.
const std::map<std::string, std::string> k_OptionCommands = {
    {"--force", "keygen"}, {"--config", "pack and verify"}, {"--key", "pack"},         {"--module", "pack"},
    {"--out", "pack"},     {"--config-out", "pack"},        {"--public-key", "verify"}};

/// The options of one command through the shared command line; the other commands' options are
/// refused by name.
Arguments Parse(const std::string& command, int argc, char** argv, std::vector<std::string> valued,
                int positionals, const std::string& positionalName)
{
    Arguments args;
    Keldra::Tools::ToolCommandLine line("keldra-pack " + command, "", "");
    for (const std::string& name : valued)
    {
        // The setter keeps a reference to args, which is fine because the parse runs before this
        // function returns; the name is copied into each setter. The returned text is the error,
        // and an empty text means that the value was accepted.
        line.Value(name, "VALUE", "",
                   [&args, name](const std::string& value) -> std::string
                   {
                       // Refusing an empty value here, as in "--out=", means that Required never
                       // hands out an empty string.
                       if (value.empty())
                       {
                           return "expected a value";
                       }
                       args.options[name] = value;
                       return {};
                   });
    }
    if (command == "keygen")
    {
        line.Flag("--force", "", args.force);
    }
    for (const auto& [name, commands] : k_OptionCommands)
    {
        // This is a substring test on the readable text: "pack" is found in "pack and verify", so
        // pack keeps --config, while keygen does not match and gets the refusal "it applies to
        // pack and verify only". A new command whose name is part of another's would match
        // wrongly.
        if (commands.find(command) == std::string::npos)
        {
            line.Elsewhere({name}, "it applies to " + commands + " only");
        }
    }
    line.Positionals(positionalName, positionals, args.positional);
    std::string error;
    // Skips the program name and the command; main has already made sure that argc is at least 2.
    const std::vector<std::string> rest(argv + 2, argv + argc);
    // Looked for before the real parse, so that help is printed even when the other arguments are
    // incomplete or wrong.
    if (std::find(rest.begin(), rest.end(), "--help") != rest.end() ||
        std::find(rest.begin(), rest.end(), "-h") != rest.end())
    {
        std::fputs(k_Help, stdout);
        throw Failure{k_Ok, {}};
    }
    // A returned value means stop: 0 is a successful end, anything else becomes a usage error with
    // the command's name in front. No value means that the arguments were accepted.
    if (const auto exit = line.Parse(rest, &error))
    {
        if (*exit == 0)
        {
            throw Failure{k_Ok, {}};
        }
        Fail(k_Usage, command + ": " + error);
    }
    return args;
}

// Returns a reference into args, so it is valid only while args lives. Fail does not return, which
// is why the end iterator is never dereferenced below.
const std::string& Required(const Arguments& args, const std::string& name)
{
    const auto it = args.options.find(name);
    if (it == args.options.end())
    {
        Fail(k_Usage, "missing " + name);
    }
    return it->second;
}

Bytes ReadFile(const fs::path& path, std::uint64_t cap, std::string_view what)
{
    Keldra::Tools::BoundedRead read = Keldra::Tools::ReadBoundedFile(path, cap, what);
    if (!read.bytes)
    {
        Fail(k_Failure, read.error);
    }
    return Bytes(read.bytes->begin(), read.bytes->end());
}

// Has two routes: with overwrite the file is replaced through the shared atomic writer, otherwise
// it is created new and an existing file is an error. A failure on either route throws with
// k_Failure.
void WriteFile(const fs::path& path, std::string_view content, bool privateFile, bool overwrite)
{
    if (overwrite)
    {
        if (std::string error = Keldra::Tools::WriteFileAtomically(path, content, privateFile);
            !error.empty())
        {
            Fail(k_Failure, error);
        }
        return;
    }
    // O_EXCL makes the check for an existing file and its creation one step, so a file that
    // appears after Keygen's own check is still not overwritten. The mode applies from creation
    // on, so a private key is at no moment readable by other users.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_EXCL, privateFile ? 0600 : 0644);
    if (fd < 0)
    {
        // Saved at once, because building the message may itself change errno.
        const int error = errno;
        std::string text = "cannot create " + path.string() + ": " + std::strerror(error);
        if (error == EEXIST)
        {
            text += " (use --force to replace it)";
        }
        else if (error == ENOENT)
        {
            // The path is made absolute first, so that a prefix without a directory still yields a
            // full directory name in the message.
            text += " (the directory " + fs::absolute(path).parent_path().string() +
                    " does not exist: create it first)";
        }
        Fail(k_Failure, text);
    }
    if (const int error = Keldra::Tools::WriteAll(fd, content); error != 0)
    {
        // The partial file is removed after the message is built; if it stayed, the next run
        // without --force would stop at "File exists".
        const std::string text = "cannot write " + path.string() + ": " + std::strerror(error);
        ::close(fd);
        ::unlink(path.c_str());
        Fail(k_Failure, text);
    }
    // Some file systems report a write error only at close, so the result is checked before the
    // file counts as written.
    if (::close(fd) != 0)
    {
        Fail(k_Failure, "cannot write " + path.string() + ": " + std::strerror(errno));
    }
}

// A view without a copy: the bytes must outlive it and must not be resized while it is in use.
std::string_view AsText(const Bytes& bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Parses the text twice: the runtime's own parser decides whether the configuration is acceptable,
// then the generic JSON tree is returned. The tree keeps settings this tool does not know, so Pack
// can write them back with --config-out.
nlohmann::json ReadConfigJson(const fs::path& path)
{
    const Bytes text = ReadFile(path, k_MaxConfigBytes, "configuration");
    const auto checked = Keldra::Core::ParseGameLoaderConfig(AsText(text));
    if (!checked)
    {
        Fail(k_Failure, path.string() + ": " + checked.error);
    }
    return nlohmann::json::parse(text.begin(), text.end());
}

// Returns a Base64 setting decoded and checked to be exactly `size` bytes. The path serves only
// the messages, which lets Verify pass an option name in its place.
Bytes SettingBytes(const nlohmann::json& config, const std::string& key, std::size_t size,
                   const fs::path& path)
{
    const auto it = config.find(key);
    // The order matters: the type is tested before get, which would throw on a number or an
    // object. Missing, non-string and empty values share one message.
    if (it == config.end() || !it->is_string() || it->get<std::string>().empty())
    {
        Fail(k_Failure, path.string() + ": \"" + key + "\" is not set");
    }
    Bytes bytes;
    try
    {
        bytes = Keldra::Core::Base64::Decode(it->get<std::string>());
    }
    catch (const Keldra::Core::FormatError&)
    {
        Fail(k_Failure, path.string() + ": \"" + key + "\" is not Base64");
    }
    if (bytes.size() != size)
    {
        Fail(k_Failure, path.string() + ": \"" + key + "\" must hold " + std::to_string(size) + " bytes");
    }
    return bytes;
}

// Works in place and in both directions: Pack calls it to scramble and Verify calls it with the
// same key to get the plain bytes back.
void Scramble(Bytes& data, const Bytes& key)
{
    if (!Keldra::Core::TessikXOREncrypt::EncryptInternal(data, key))
    {
        Fail(k_Failure, "empty module");
    }
}

int Keygen(const Arguments& args)
{
    const std::string prefix = args.positional[0];
    if (!args.force)
    {
        // Neither file is written when either exists.
        for (const std::string suffix : {".key", ".pub"})
        {
            std::error_code ec;
            // With an error code the call does not throw; a path that cannot be examined counts as
            // absent, and the later write reports the reason. Checking both names first prevents a
            // mixed pair: with only an old .pub present, a new .key would otherwise be written
            // before the .pub failed.
            if (fs::exists(prefix + suffix, ec))
            {
                Fail(k_Failure,
                     "cannot create " + prefix + suffix + ": File exists (use --force to replace it)");
            }
        }
    }
    const ModuleSignature::KeyPair keys = ModuleSignature::GenerateKeyPair();
    WriteFile(prefix + ".key", ModuleSignature::PrivateKeyToPem(keys.privateKey), true, args.force);
    WriteFile(prefix + ".pub", ModuleSignature::PublicKeyToPem(keys.publicKey), false, args.force);
    std::cout << "wrote " << prefix << ".key and " << prefix << ".pub\n"
              << "moduleSignPublicKey: " << Keldra::Core::Base64::Encode(keys.publicKey) << "\n";
    return k_Ok;
}

/// The full ELF check, then the test load; the loader's message when the module would not load.
std::string ModuleProblem(const Bytes& module)
{
    // Expects unscrambled bytes. The ELF check comes first, so a child process is started only for
    // an image that passed it.
    if (std::string problem = Keldra::Tools::CheckModuleElf(module); !problem.empty())
    {
        return problem;
    }
    if (!Keldra::Tools::TestLoadAvailable())
    {
        std::cerr << "keldra-pack: note: no test load in a ThreadSanitizer build (only the ELF check ran)\n";
        // Empty means no problem, so in such a build the ELF check alone decides for both Pack and
        // Verify.
        return {};
    }
    return Keldra::Tools::TestLoadModule(module);
}

// Reads the configuration, key and module, and checks the module, before it creates anything on
// disk, so a refused module leaves the earlier output as it was.
int Pack(const Arguments& args)
{
    const fs::path configPath = Required(args, "--config");
    nlohmann::json config = ReadConfigJson(configPath);
    const Bytes xorKey =
        SettingBytes(config, "assemblyXorKey", Keldra::Core::TessikXOREncrypt::k_KeySize, configPath);
    const Bytes keyPem = ReadFile(Required(args, "--key"), k_MaxKeyBytes, "signing key");
    Bytes privateKey;
    try
    {
        privateKey = ModuleSignature::PrivateKeyFromPem(AsText(keyPem));
    }
    catch (const Keldra::Core::CryptoError& error)
    {
        Fail(k_Failure, Required(args, "--key") + ": " + error.what());
    }
    Bytes module = ReadFile(Required(args, "--module"), k_MaxModuleBytes, "module");
    if (const std::string problem = ModuleProblem(module); !problem.empty())
    {
        Fail(k_ModuleRefused, "not signed: " + Required(args, "--module") + " does not load: " + problem);
    }
    // Must come before Scramble, which changes this same buffer: Verify compares the signature
    // with the unscrambled bytes.
    const Bytes signature = ModuleSignature::Sign(privateKey, module);
    Scramble(module, xorKey);

    const fs::path outDir = Required(args, "--out");
    std::error_code error;
    // An existing directory is not an error here, so packing again into the same place works.
    fs::create_directories(outDir, error);
    if (error)
    {
        Fail(k_Failure, "cannot create " + outDir.string() + ": " + error.message());
    }
    const fs::path packed = outDir / std::string(Keldra::Core::AssemblyLoader::k_GameLoaderAssemblyFileName);
    WriteFile(packed, AsText(module), false, true);
    WriteFile(packed.string() + std::string(ModuleSignature::k_SignatureFileSuffix), AsText(signature), false,
              true);
    std::cout << "packed " << packed.string() << " (" << module.size() << " bytes) and its signature\n";

    if (const auto it = args.options.find("--config-out"); it != args.options.end())
    {
        // Derived from the key that has just signed, so the written configuration and the
        // signature belong together. The assignment adds the setting or replaces the old one.
        config["moduleSignPublicKey"] =
            Keldra::Core::Base64::Encode(ModuleSignature::PublicKeyOf(privateKey));
        // Written as a private file because the copy also contains "assemblyXorKey".
        WriteFile(it->second, config.dump(2) + "\n", true, true);
        std::cout << "wrote " << it->second << " with the signing key's moduleSignPublicKey\n";
    }
    return k_Ok;
}

// Undoes Pack's steps in order and stops at the first one that fails. Bad inputs, such as an
// unreadable file, throw with k_Failure, while a missing or wrong signature returns
// k_VerifyFailed.
int Verify(const Arguments& args)
{
    const fs::path configPath = Required(args, "--config");
    const nlohmann::json config = ReadConfigJson(configPath);
    const Bytes xorKey =
        SettingBytes(config, "assemblyXorKey", Keldra::Core::TessikXOREncrypt::k_KeySize, configPath);
    Bytes publicKey;
    if (const auto it = args.options.find("--public-key"); it != args.options.end())
    {
        // Wraps the option in a small JSON object so that it passes the same Base64 and length
        // checks as the configured key.
        nlohmann::json override = {{"moduleSignPublicKey", it->second}};
        publicKey =
            SettingBytes(override, "moduleSignPublicKey", ModuleSignature::k_PublicKeySize, "--public-key");
    }
    else
    {
        publicKey = SettingBytes(config, "moduleSignPublicKey", ModuleSignature::k_PublicKeySize, configPath);
    }
    const fs::path packed = args.positional[0];
    Bytes module = ReadFile(packed, k_MaxModuleBytes, "packed module");
    const fs::path sigPath = packed.string() + std::string(ModuleSignature::k_SignatureFileSuffix);
    // Tested apart from the read, because an absent signature is a failed verification (status 1)
    // and not an input error (status 3).
    if (!fs::exists(sigPath))
    {
        std::cerr << "keldra-pack: FAILED: no signature file " << sigPath.string() << "\n";
        return k_VerifyFailed;
    }
    const Bytes signature = ReadFile(sigPath, k_MaxSignatureBytes, "signature");
    Scramble(module, xorKey);
    // A wrong "assemblyXorKey" also ends here, since it yields bytes other than the signed ones.
    if (!ModuleSignature::Verify(publicKey, module, signature))
    {
        std::cerr << "keldra-pack: FAILED: signature does not match " << packed.string() << "\n";
        return k_VerifyFailed;
    }
    // Comes after the signature check, so a module with a wrong signature is not test-loaded.
    if (const std::string problem = ModuleProblem(module); !problem.empty())
    {
        std::cerr << "keldra-pack: FAILED: signed, but the module does not load: " << problem << "\n";
        return k_VerifyFailed;
    }
    std::cout << "OK: " << packed.string() << " is signed by the configured key and loads\n";
    return k_Ok;
}

} // namespace

int main(int argc, char** argv)
{
    // Handled before the normal commands, since the child must not go through their parsing or
    // print the help. The descriptor number comes from the parent process.
    if (argc == 3 && std::string_view(argv[1]) == Keldra::Tools::k_TestLoadCommand)
    {
        std::uint64_t fd = 0;
        // An empty result means success. The upper bound, 1048576, also makes the later cast to
        // int lossless.
        if (!Keldra::Tools::ParseUnsigned(argv[2], 0, 1 << 20, fd).empty())
        {
            return Keldra::Tools::k_TestLoadRefused;
        }
        return Keldra::Tools::RunTestLoad(static_cast<int>(fd));
    }
    if (argc < 2)
    {
        std::cerr << k_Help;
        return k_Usage;
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help")
    {
        std::cout << k_Help;
        return k_Ok;
    }
    if (command == "--version")
    {
        std::cout << "keldra-pack " << Keldra::Tools::ToolVersion() << "\n";
        return k_Ok;
    }
    try
    {
        if (command == "keygen")
        {
            return Keygen(Parse(command, argc, argv, {}, 1, "<prefix>"));
        }
        if (command == "pack")
        {
            return Pack(Parse(command, argc, argv, {"--config", "--key", "--module", "--out", "--config-out"},
                              0, ""));
        }
        if (command == "verify")
        {
            return Verify(Parse(command, argc, argv, {"--config", "--public-key"}, 1, "<packed file>"));
        }
        // Thrown inside the try block, so an unknown command takes the same path to the usage
        // message as a bad option.
        Fail(k_Usage, "unknown command '" + command + "' (the commands are keygen, pack, verify)");
    }
    catch (const Failure& failure)
    {
        if (failure.code == k_Ok)
        {
            return k_Ok;
        }
        std::cerr << "keldra-pack: " << failure.message << "\n";
        if (failure.code == k_Usage)
        {
            std::cerr << "(see --help)\n";
        }
        return failure.code;
    }
    catch (const std::bad_alloc&)
    {
        std::cerr << "keldra-pack: out of memory\n";
        return k_Failure;
    }
    catch (const std::exception& error)
    {
        // Catches what the helpers do not turn into Failure, such as file system or JSON
        // exceptions, and reports it as status 3.
        std::cerr << "keldra-pack: " << error.what() << "\n";
        return k_Failure;
    }
}
