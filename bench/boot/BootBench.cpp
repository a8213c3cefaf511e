// Boot benchmarks. Baselines in the same run: memcpy of the same size.
#include "keldra/boot/AssemblyLoader.h"
#include "keldra/boot/Base64.h"
#include "keldra/boot/IOUtil.h"
#include "keldra/boot/ModuleSignature.h"
#include "keldra/boot/TessikAESEncrypt.h"
#include "keldra/boot/TessikXOREncrypt.h"
#include "keldra/platform/headless/HeadlessHost.h"
#include "keldra/platform/io/FileSystem.h"
#include "keldra/platform/io/PreferenceStore.h"
#include "keldra/platform/runtime/headless/NativeModuleRuntime.h"
#include "support/AllocCounter.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace
{

using namespace Keldra;
using Core::Bytes;

// The unsigned suffix and shift give 16 * 1,048,576 = 16,777,216 bytes. The memcpy, XOR and AES
// benchmarks share this size, so their byte rates can be set side by side.
constexpr std::size_t k_16MiB = 16u << 20;

// Builds the 256-byte key by formula, so separate calls return equal keys. StoredModule scrambles
// with one copy and Config hands out another, and the stored module can only be recovered while
// the two agree.
Bytes XorKey()
{
    Bytes key(256);
    for (std::size_t i = 0; i < key.size(); ++i)
    {
        // The cast keeps the low byte: i = 1 gives 18, and i = 20 gives 265, stored as 9. Because
        // 13 is odd, the 256 entries are all different.
        key[i] = static_cast<std::uint8_t>(i * 13 + 5);
    }
    return key;
}

Bytes Random(std::size_t size)
{
    Bytes data(size);
    // The fixed seed makes runs work on the same bytes; each byte is the low eight bits of one
    // 32-bit draw.
    std::mt19937 random(7);
    for (auto& b : data)
    {
        b = static_cast<std::uint8_t>(random());
    }
    return data;
}

void BM_Memcpy16MiB(benchmark::State& state)
{
    const Bytes source = Random(k_16MiB);
    Bytes target(k_16MiB);
    for (auto _ : state)
    {
        std::memcpy(target.data(), source.data(), source.size());
        // Nothing reads the target afterwards, so without these two calls the compiler could drop
        // the copy. DoNotOptimize lets the buffer's address escape and ClobberMemory forces the
        // pending writes to memory.
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_16MiB));
}
BENCHMARK(BM_Memcpy16MiB)->Unit(benchmark::kMillisecond);

void BM_XorUnscramble16MiB(benchmark::State& state)
{
    Bytes data = Random(k_16MiB);
    const Bytes key = XorKey();
    Bench::AllocationScope allocations(state);
    for (auto _ : state)
    {
        // The buffer is changed in place and carried into the next iteration, so no copy of the
        // input is timed.
        Core::TessikXOREncrypt::EncryptInternal(data, key);
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_16MiB));
}
BENCHMARK(BM_XorUnscramble16MiB)->Unit(benchmark::kMillisecond);

void BM_AesCbcDecrypt16MiB(benchmark::State& state)
{
    // A 32-byte key selects AES-256, and the 16-byte vector matches the AES block size.
    const Bytes key(32, 3);
    const Bytes iv(16, 4);
    // Encryption happens once, before the loop, so that only decryption is timed.
    const Bytes cipher = *Core::TessikAESEncrypt::Encrypt(Random(k_16MiB), key, iv);
    for (auto _ : state)
    {
        // The plaintext is a new object in each iteration, so creating and destroying it is part
        // of the measured time.
        auto plain = Core::TessikAESEncrypt::Decrypt(cipher, key, iv);
        benchmark::DoNotOptimize(plain->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_16MiB));
}
BENCHMARK(BM_AesCbcDecrypt16MiB)->Unit(benchmark::kMillisecond);

/// A stored (persistent) 4 MiB entry module, scrambled and signed, in a temporary root.
class StoredModule
{
public:
    // The process id in the directory name keeps two bench runs at the same time from writing to,
    // or deleting, each other's files.
    StoredModule()
        : m_Root(std::filesystem::temp_directory_path() / ("keldra-bench-boot-" + std::to_string(::getpid())))
    {
        std::ifstream in(KELDRA_BENCH_MODULE, std::ios::binary);
        m_Plain.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        m_Keys = Core::ModuleSignature::GenerateKeyPair();
        // The signature covers the plain bytes, not the scrambled ones stored on disk. A reader
        // therefore has to unscramble before it verifies, which is the order the whole boot
        // follows.
        m_Signature = Core::ModuleSignature::Sign(m_Keys.privateKey, m_Plain);
        // Scrambling works in place, so it runs on a copy; m_Plain stays intact for the stage
        // benchmarks and for Plain().
        Bytes scrambled = m_Plain;
        Core::TessikXOREncrypt::EncryptInternal(scrambled, XorKey());
        const auto dir = m_Root / "persistent" / "Assemblies" / "HotUpdateAssemblies";
        // An output stream does not create missing directories, so the tree must exist before the
        // two Write calls.
        std::filesystem::create_directories(dir);
        std::filesystem::create_directories(m_Root / "package");
        m_Path = (dir / "Keldra.HybridCLRCustom.Runtime.dll.bytes").string();
        Write(m_Path, scrambled);
        // The signature sits beside the module, under the module's full name with ".sig" added.
        Write(m_Path + ".sig", m_Signature);
    }
    ~StoredModule()
    {
        std::error_code ignored;
        // The error_code overload reports a failed removal through its argument. The throwing
        // overload could end the process here, because destructors are noexcept by default.
        std::filesystem::remove_all(m_Root, ignored);
    }

    // Builds a fresh headless host whose two data paths lie under m_Root. The folder names must
    // stay equal to those the constructor creates, or the host would look elsewhere for the stored
    // module. The caller owns the host and must keep it alive longer than a ScopedHost made from
    // it.
    std::unique_ptr<Platform::Host> MakeHost() const
    {
        Platform::HeadlessHostOptions options;
        options.console = false;
        options.application.persistentDataPath = m_Root / "persistent";
        options.application.streamingAssetsPath = m_Root / "package";
        auto host = Platform::CreateHeadlessHost(options);
        // A module runtime that the host already has is kept; the native one only fills the gap.
        if (host->Find<Platform::IModuleRuntime>() == nullptr)
        {
            host->Set<Platform::IModuleRuntime>(Platform::CreateNativeModuleRuntime());
        }
        return host;
    }

    // Passes on the public half of the generated pair and the XOR key, both as Base64 text. They
    // must match what the constructor signed and scrambled with.
    std::shared_ptr<Core::GameLoaderConfig> Config() const
    {
        auto config = std::make_shared<Core::GameLoaderConfig>();
        config->moduleSignPublicKey = Core::Base64::Encode(m_Keys.publicKey);
        config->assemblyXorKey = Core::Base64::Encode(XorKey());
        return config;
    }

    const std::string& Path() const { return m_Path; }
    const Bytes& Plain() const { return m_Plain; }
    const Bytes& Signature() const { return m_Signature; }
    const Bytes& PublicKey() const { return m_Keys.publicKey; }

private:
    static void Write(const std::string& path, const Bytes& bytes)
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    std::filesystem::path m_Root;
    std::string m_Path;
    Bytes m_Plain;
    Bytes m_Signature;
    Core::ModuleSignature::KeyPair m_Keys;
};

// The module is built on the first call and then shared by the boot benchmarks. Its destructor,
// which deletes the temporary directory, runs at normal program exit.
const StoredModule& Module()
{
    static const StoredModule module;
    return module;
}

void BM_Boot4MiB_1_Read(benchmark::State& state)
{
    auto host = Module().MakeHost();
    // Declared after the host, so it is destroyed first and the host is still alive when the scope
    // ends.
    Platform::ScopedHost scope(*host);
    for (auto _ : state)
    {
        Bytes bytes = Core::IOUtil::ReadAllBytes(Module().Path());
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Module().Plain().size()));
}
BENCHMARK(BM_Boot4MiB_1_Read)->Unit(benchmark::kMicrosecond);

void BM_Boot4MiB_2_Unscramble(benchmark::State& state)
{
    // Starts from the plain bytes instead of the stored file, so this stage needs neither a host
    // nor a read.
    Bytes data = Module().Plain();
    const Bytes key = XorKey();
    for (auto _ : state)
    {
        Core::TessikXOREncrypt::EncryptInternal(data, key);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Boot4MiB_2_Unscramble)->Unit(benchmark::kMicrosecond);

void BM_Boot4MiB_3_Verify(benchmark::State& state)
{
    for (auto _ : state)
    {
        // Checks the same plain bytes that were signed, so this stage is timed without reading or
        // unscrambling.
        const bool ok =
            Core::ModuleSignature::Verify(Module().PublicKey(), Module().Plain(), Module().Signature());
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Module().Plain().size()));
}
BENCHMARK(BM_Boot4MiB_3_Verify)->Unit(benchmark::kMicrosecond);

void BM_Boot4MiB_4_Load(benchmark::State& state)
{
    for (auto _ : state)
    {
        Platform::NativeModuleRuntime runtime; // unloads its module at the end of the iteration
        // The result is declared after the runtime and so is released before it.
        auto loaded = runtime.LoadModule(Module().Plain());
        if (!loaded)
        {
            // SkipWithError only marks the run as failed; the break is what leaves the loop body
            // before the missing module is used.
            state.SkipWithError(loaded.error.c_str());
            break;
        }
        benchmark::DoNotOptimize(loaded.module.get());
    }
}
BENCHMARK(BM_Boot4MiB_4_Load)->Unit(benchmark::kMicrosecond);

/// Host creation, then the boot component's creation call: read, unscramble, verify, load, Start.
void BM_Boot4MiB_HostToStart(benchmark::State& state)
{
    for (auto _ : state)
    {
        // Called before the new host is made, so that an iteration does not begin with boot state
        // left by the previous one.
        Core::ResetBootRunState();
        auto host = Module().MakeHost();
        // The Preferences and Scene calls below take no host argument, so the new host must be
        // made current before them. Scope and host both end with the iteration, which puts their
        // teardown inside the measured time.
        Platform::ScopedHost scope(*host);
        Platform::Preferences().SetString("bundleVersion_Assembly",
                                          "1.0.0"); // a later start: keep the stored module
        Platform::SceneObject& object = Platform::Scene().CreateObject("AssemblyLoader");
        auto& loader = object.AddComponent<Core::AssemblyLoader>(Module().Config(), nullptr);
        loader.RegisterGameLoaderUIHandler([] {});
        // No frame is stepped between creating the component and this check, so the run counts
        // only if the assembly was loaded within the calls above.
        if (loader.LoadedAssembly() == nullptr)
        {
            state.SkipWithError("the entry method did not run");
            break;
        }
    }
}
BENCHMARK(BM_Boot4MiB_HostToStart)->Unit(benchmark::kMicrosecond);

} // namespace

// Expands to main, which runs the benchmarks that the BENCHMARK macros registered during static
// initialisation. A program can have one main, so a bench file linked into the same binary must
// not add its own.
BENCHMARK_MAIN();
