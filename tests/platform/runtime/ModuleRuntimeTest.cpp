/*
 * Loads compiled test modules from byte buffers and checks both outcomes of a load: a module whose
 * types and methods can be looked up by name, or an error text. The invoked module code writes to
 * the current host's engine log, which the tests read back. Each test gets its own runtime from
 * the fixture, so the loaded count starts at zero.
 */
#include "keldra/platform/runtime/headless/NativeModuleRuntime.h"
#include "support/HostFixture.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace Keldra::Testing
{
namespace
{

using Platform::LogType;
using Platform::NativeModuleRuntime;
using Bytes = std::vector<std::uint8_t>;

// A path that cannot be opened yields an empty vector, not an exception.
Bytes ReadModule(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ModuleRuntimeTest : public HostTest
{
protected:
    NativeModuleRuntime m_Runtime;
};

TEST_F(ModuleRuntimeTest, LoadsFromBytesFindsTypesAndInvokesOnCallingThread)
{
    const Bytes bytes = ReadModule(KELDRA_TEST_MODULE);
    ASSERT_FALSE(bytes.empty());
    const auto loaded = m_Runtime.LoadModule(bytes);
    ASSERT_TRUE(loaded) << loaded.error;
    EXPECT_EQ(loaded.module->Name(), "Keldra.HybridCLRCustom.Runtime");

    const auto* type = loaded.module->FindType("Keldra.Core.GameLoaderEntry");
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(loaded.module->FindType("Keldra.Core.gameloaderentry"), nullptr) << "names are ordinal";
    EXPECT_EQ(type->FindMethod("Missing"), nullptr);
    const auto* start = type->FindMethod("Start");
    ASSERT_NE(start, nullptr);

    // Invoke has finished by the time it returns, so the log can be read straight away.
    start->Invoke();
    EXPECT_EQ(Log().Texts(LogType::Log), std::vector<std::string>{"[GameLoaderEntry] Start"});
    EXPECT_THROW(type->FindMethod("Throw")->Invoke(), std::runtime_error);

    // A second load of the same bytes is a separate copy.
    const auto again = m_Runtime.LoadModule(bytes);
    ASSERT_TRUE(again) << again.error;
    EXPECT_NE(again.module, loaded.module);
    EXPECT_EQ(m_Runtime.LoadedCount(), 2u);
}

TEST_F(ModuleRuntimeTest, InvalidBytesAreLoadErrorsNotCrashes)
{
    const Bytes good = ReadModule(KELDRA_TEST_MODULE);
    // The cuts at 2048 and 64 bytes and the indexed writes below need a file at least this long.
    ASSERT_GT(good.size(), 4096u);

    Bytes flippedMagic = good;
    // XOR with 0xFF inverts every bit, so the byte is certain to differ.
    flippedMagic[1] ^= 0xFF;
    Bytes truncated(good.begin(), good.begin() + 2048); // headers intact, segments cut off
    Bytes headerOnly(good.begin(), good.begin() + 64);
    Bytes wrongClass = good;
    // Byte 4 of an ELF header holds the class.
    wrongClass[4] = 1; // 32-bit
    Bytes scrambled = good;
    for (auto& b : scrambled)
    {
        b ^= 0x5A;
    }

    const std::pair<const char*, Bytes> cases[] = {
        {"empty", {}},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o'}},
        {"flipped magic", flippedMagic},
        {"truncated", truncated},
        {"header only", headerOnly},
        {"32-bit class", wrongClass},
        {"still scrambled", scrambled},
        {"no manifest", ReadModule(KELDRA_TEST_MODULE_NO_MANIFEST)},
    };
    for (const auto& [name, bytes] : cases)
    {
        const auto result = m_Runtime.LoadModule(bytes);
        EXPECT_FALSE(result) << name;
        EXPECT_FALSE(result.error.empty()) << name;
    }
    // A failed load must not leave an entry in the count.
    EXPECT_EQ(m_Runtime.LoadedCount(), 0u);
}

TEST_F(ModuleRuntimeTest, VariantsExposeWhatTheirManifestsList)
{
    const auto noType = m_Runtime.LoadModule(ReadModule(KELDRA_TEST_MODULE_NO_ENTRY_TYPE));
    ASSERT_TRUE(noType) << noType.error;
    EXPECT_EQ(noType.module->FindType("Keldra.Core.GameLoaderEntry"), nullptr);
    ASSERT_NE(noType.module->FindType("Keldra.Test.Other"), nullptr);

    const auto noStart = m_Runtime.LoadModule(ReadModule(KELDRA_TEST_MODULE_NO_START));
    ASSERT_TRUE(noStart) << noStart.error;
    const auto* type = noStart.module->FindType("Keldra.Core.GameLoaderEntry");
    ASSERT_NE(type, nullptr);
    // This variant lists the same function as "Begin"; lookup goes by the manifest's name, not the
    // C++ one.
    EXPECT_EQ(type->FindMethod("Start"), nullptr);
    EXPECT_NE(type->FindMethod("Begin"), nullptr);
}

} // namespace
} // namespace Keldra::Testing
