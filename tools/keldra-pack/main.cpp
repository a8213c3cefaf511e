// keldra-pack: writes signing key pairs, packs a built entry module (XOR scramble with the
// configured key + detached Ed25519 signature over the unscrambled bytes), verifies packed files.
#include "keldra/boot/AssemblyLoader.h"
#include "keldra/boot/Base64.h"
#include "keldra/boot/GameLoaderConfig.h"
#include "keldra/boot/ModuleSignature.h"
#include "keldra/boot/TessikXOREncrypt.h"
#include "keldra/platform/runtime/headless/NativeModuleRuntime.h"

#include <cstdio>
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

enum ExitCode : int
{
    k_Ok = 0,
    k_VerifyFailed = 1,
    k_Usage = 2,
    k_Failure = 3,
};

constexpr const char* k_Help = R"(usage: keldra-pack <command> [options]

Commands:
  keygen <prefix> [--force]
      Writes a new Ed25519 signing key pair: <prefix>.key (PEM, private, mode 0600) and
      <prefix>.pub (PEM). Prints the Base64 public key for "moduleSignPublicKey".
  pack --config <config.json> --key <prefix.key> --module <module.so> --out <dir>
       [--config-out <config.json>]
      Scrambles the module with the configuration's "assemblyXorKey" and signs the unscrambled
      bytes. Writes <dir>/Keldra.HybridCLRCustom.Runtime.dll.bytes and its ".sig" file. With
      --config-out, also writes a copy of the configuration whose "moduleSignPublicKey" is the
      public half of --key.
  verify --config <config.json> <packed file> [--public-key <base64>]
      Unscrambles the packed file and checks its ".sig" file against the configuration's
      "moduleSignPublicKey" (or --public-key).

Exit codes: 0 success, 1 verification failed, 2 usage error, 3 input/output or key error.
)";

struct Failure
{
    int code;
    std::string message;
};

[[noreturn]] void Fail(int code, std::string message)
{
    throw Failure{code, std::move(message)};
}

struct Arguments
{
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
    bool force = false;
};

Arguments Parse(int argc, char** argv, int first, std::initializer_list<std::string_view> valued)
{
    Arguments args;
    for (int i = first; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--force")
        {
            args.force = true;
        }
        else if (arg.starts_with("--"))
        {
            if (std::find(valued.begin(), valued.end(), arg) == valued.end())
            {
                Fail(k_Usage, "unknown option " + arg);
            }
            if (i + 1 >= argc)
            {
                Fail(k_Usage, "option " + arg + " needs a value");
            }
            args.options[arg] = argv[++i];
        }
        else
        {
            args.positional.push_back(arg);
        }
    }
    return args;
}

const std::string& Required(const Arguments& args, const std::string& name)
{
    const auto it = args.options.find(name);
    if (it == args.options.end())
    {
        Fail(k_Usage, "missing " + name);
    }
    return it->second;
}

Bytes ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        Fail(k_Failure, "cannot read " + path.string());
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, std::string_view content, bool privateFile, bool overwrite)
{
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
    const int fd = ::open(path.c_str(), flags, privateFile ? 0600 : 0644);
    if (fd < 0)
    {
        Fail(k_Failure, "cannot create " + path.string() + (overwrite ? "" : " (exists? use --force)"));
    }
    std::size_t done = 0;
    while (done < content.size())
    {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0)
        {
            ::close(fd);
            Fail(k_Failure, "cannot write " + path.string());
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0)
    {
        Fail(k_Failure, "cannot write " + path.string());
    }
}

std::string_view AsText(const Bytes& bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

nlohmann::json ReadConfigJson(const fs::path& path)
{
    const Bytes text = ReadFile(path);
    const auto checked = Keldra::Core::ParseGameLoaderConfig(AsText(text));
    if (!checked)
    {
        Fail(k_Failure, path.string() + ": " + checked.error);
    }
    return nlohmann::json::parse(text.begin(), text.end());
}

Bytes SettingBytes(const nlohmann::json& config, const std::string& key, std::size_t size,
                   const fs::path& path)
{
    const auto it = config.find(key);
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

void Scramble(Bytes& data, const Bytes& key)
{
    if (!Keldra::Core::TessikXOREncrypt::EncryptInternal(data, key))
    {
        Fail(k_Failure, "empty module");
    }
}

int Keygen(const Arguments& args)
{
    if (args.positional.size() != 1)
    {
        Fail(k_Usage, "keygen needs exactly one <prefix>");
    }
    const std::string prefix = args.positional[0];
    const ModuleSignature::KeyPair keys = ModuleSignature::GenerateKeyPair();
    WriteFile(prefix + ".key", ModuleSignature::PrivateKeyToPem(keys.privateKey), true, args.force);
    WriteFile(prefix + ".pub", ModuleSignature::PublicKeyToPem(keys.publicKey), false, args.force);
    std::cout << "wrote " << prefix << ".key and " << prefix << ".pub\n"
              << "moduleSignPublicKey: " << Keldra::Core::Base64::Encode(keys.publicKey) << "\n";
    return k_Ok;
}

int Pack(const Arguments& args)
{
    if (!args.positional.empty())
    {
        Fail(k_Usage, "unexpected argument " + args.positional[0]);
    }
    const fs::path configPath = Required(args, "--config");
    nlohmann::json config = ReadConfigJson(configPath);
    const Bytes xorKey =
        SettingBytes(config, "assemblyXorKey", Keldra::Core::TessikXOREncrypt::k_KeySize, configPath);
    const Bytes keyPem = ReadFile(Required(args, "--key"));
    Bytes privateKey;
    try
    {
        privateKey = ModuleSignature::PrivateKeyFromPem(AsText(keyPem));
    }
    catch (const Keldra::Core::CryptoError& error)
    {
        Fail(k_Failure, Required(args, "--key") + ": " + error.what());
    }
    Bytes module = ReadFile(Required(args, "--module"));
    if (const std::string problem = Keldra::Platform::NativeModuleRuntime::CheckImage(module);
        !problem.empty())
    {
        Fail(k_Failure, Required(args, "--module") + ": " + problem);
    }
    const Bytes signature = ModuleSignature::Sign(privateKey, module);
    Scramble(module, xorKey);

    const fs::path outDir = Required(args, "--out");
    std::error_code error;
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
        config["moduleSignPublicKey"] =
            Keldra::Core::Base64::Encode(ModuleSignature::PublicKeyOf(privateKey));
        WriteFile(it->second, config.dump(2) + "\n", true, true);
        std::cout << "wrote " << it->second << " with the signing key's moduleSignPublicKey\n";
    }
    return k_Ok;
}

int Verify(const Arguments& args)
{
    if (args.positional.size() != 1)
    {
        Fail(k_Usage, "verify needs exactly one <packed file>");
    }
    const fs::path configPath = Required(args, "--config");
    const nlohmann::json config = ReadConfigJson(configPath);
    const Bytes xorKey =
        SettingBytes(config, "assemblyXorKey", Keldra::Core::TessikXOREncrypt::k_KeySize, configPath);
    Bytes publicKey;
    if (const auto it = args.options.find("--public-key"); it != args.options.end())
    {
        nlohmann::json override = {{"moduleSignPublicKey", it->second}};
        publicKey =
            SettingBytes(override, "moduleSignPublicKey", ModuleSignature::k_PublicKeySize, "--public-key");
    }
    else
    {
        publicKey = SettingBytes(config, "moduleSignPublicKey", ModuleSignature::k_PublicKeySize, configPath);
    }
    const fs::path packed = args.positional[0];
    Bytes module = ReadFile(packed);
    const fs::path sigPath = packed.string() + std::string(ModuleSignature::k_SignatureFileSuffix);
    if (!fs::exists(sigPath))
    {
        std::cerr << "keldra-pack: FAILED: no signature file " << sigPath.string() << "\n";
        return k_VerifyFailed;
    }
    const Bytes signature = ReadFile(sigPath);
    Scramble(module, xorKey);
    if (!ModuleSignature::Verify(publicKey, module, signature))
    {
        std::cerr << "keldra-pack: FAILED: signature does not match " << packed.string() << "\n";
        return k_VerifyFailed;
    }
    if (const std::string problem = Keldra::Platform::NativeModuleRuntime::CheckImage(module);
        !problem.empty())
    {
        std::cerr << "keldra-pack: FAILED: signed, but " << problem << "\n";
        return k_VerifyFailed;
    }
    std::cout << "OK: " << packed.string() << " is signed by the configured key\n";
    return k_Ok;
}

} // namespace

int main(int argc, char** argv)
{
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
    try
    {
        if (command == "keygen")
        {
            return Keygen(Parse(argc, argv, 2, {}));
        }
        if (command == "pack")
        {
            return Pack(Parse(argc, argv, 2, {"--config", "--key", "--module", "--out", "--config-out"}));
        }
        if (command == "verify")
        {
            return Verify(Parse(argc, argv, 2, {"--config", "--public-key"}));
        }
        Fail(k_Usage, "unknown command " + command + " (see --help)");
    }
    catch (const Failure& failure)
    {
        std::cerr << "keldra-pack: " << failure.message << "\n";
        if (failure.code == k_Usage)
        {
            std::cerr << "try: keldra-pack --help\n";
        }
        return failure.code;
    }
    catch (const std::exception& error)
    {
        std::cerr << "keldra-pack: " << error.what() << "\n";
        return k_Failure;
    }
}
