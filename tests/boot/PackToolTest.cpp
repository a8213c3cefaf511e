/*
 * Runs the pack tool as a separate process and judges it by its exit code and printed text. The
 * main test follows one module through key generation, packing, verification and a real boot, then
 * damages the packed file and verifies again. The steps depend on each other through files in a
 * temporary directory, so their order matters. The other test covers the help text and the exit
 * codes for bad input.
 */
#include "BootFixture.h"
#include "support/Emulation.h"

#include <cstdio>
#include <fstream>
#include <sys/wait.h>

namespace Keldra::Testing
{
namespace
{

struct ToolRun
{
    // Stays -1 if the pipe cannot be opened, and is set to -1 if the process did not exit
    // normally, so neither looks like a code the tests expect.
    int exitCode = -1;
    std::string output; // stdout and stderr
};

ToolRun RunPack(const std::string& arguments)
{
    // The line is run by a shell, so paths inside the arguments need Quote. The redirection at the
    // end brings error text into the same pipe.
    std::string command = KELDRA_PACK_TOOL;
    command.append(" ").append(arguments).append(" 2>&1");
    ToolRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
    {
        return run;
    }
    char buffer[512];
    // Reads up to end of file before closing the pipe, so the tool can write all its output. A
    // line longer than the buffer arrives in several pieces, which are simply joined.
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
    {
        run.output += buffer;
    }
    const int status = ::pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string Quote(const std::filesystem::path& path)
{
    return "'" + path.string() + "'";
}

class PackToolTest : public BootTest
{
protected:
    void SetUp() override
    {
        KELDRA_SKIP_SUBPROCESSES_UNDER_EMULATION();
        BootTest::SetUp();
    }
};

TEST_F(PackToolTest, PacksAModuleTheBootAcceptsAndVerifiesIt)
{
    const auto work = m_Temp.Path() / "work";
    std::filesystem::create_directories(work);
    {
        // The inner block closes the stream, so the text is in the file before the tool reads it.
        std::ofstream config(work / "config.json");
        config << R"({"formatVersion": 1, "assemblyXorKey": ")" << Core::Base64::Encode(TestXorKey())
               << R"("})";
    }
    ToolRun keygen = RunPack("keygen " + Quote(work / "k"));
    ASSERT_EQ(keygen.exitCode, 0) << keygen.output;
    EXPECT_NE(keygen.output.find("moduleSignPublicKey: "), std::string::npos);
    EXPECT_EQ(std::filesystem::status(work / "k.key").permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::none);
    EXPECT_EQ(RunPack("keygen " + Quote(work / "k")).exitCode, 3) << "keys are not overwritten silently";

    // Packs straight into the directory the boot reads from, so the same file is checked by the
    // tool and loaded below without a copy.
    const auto outDir = m_PackagedRoot / "Assemblies" / "HotUpdateAssemblies";
    const ToolRun pack = RunPack("pack --config " + Quote(work / "config.json") + " --key " +
                                 Quote(work / "k.key") + " --module " + Quote(KELDRA_TEST_MODULE) +
                                 " --out " + Quote(outDir) + " --config-out " + Quote(work / "signed.json"));
    ASSERT_EQ(pack.exitCode, 0) << pack.output;
    const std::string packed = EntryPath(Root::Packaged);
    ASSERT_TRUE(std::filesystem::exists(packed));
    ASSERT_TRUE(std::filesystem::exists(packed + ".sig"));
    EXPECT_NE(ReadBytes(packed), ReadBytes(KELDRA_TEST_MODULE)) << "the file is scrambled";

    const std::string verify = "verify --config " + Quote(work / "signed.json") + " " + Quote(packed);
    const ToolRun ok = RunPack(verify);
    EXPECT_EQ(ok.exitCode, 0) << ok.output;

    // The boot accepts what the tool made, with the configuration the tool wrote.
    StartRun();
    auto loaded = Core::LoadGameLoaderConfig(work / "signed.json");
    ASSERT_TRUE(loaded) << loaded.error;
    CreateLoader(loaded.config, ViewTemplate());
    EXPECT_EQ(StartCount(), 1u);

    Core::Bytes tampered = ReadBytes(packed);
    // Flips one bit a third of the way in and leaves the .sig file alone, so content and signature
    // no longer belong together. This comes after the boot, which needs the intact file.
    tampered[tampered.size() / 3] ^= 0x10;
    WriteBytes(packed, tampered);
    const ToolRun bad = RunPack(verify);
    EXPECT_EQ(bad.exitCode, 1) << bad.output;
    EXPECT_NE(bad.output.find("FAILED"), std::string::npos);
}

TEST_F(PackToolTest, HelpUsageAndInputErrors)
{
    const ToolRun help = RunPack("--help");
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.output.find("usage: keldra-pack"), std::string::npos);

    // Code 2 means the command line itself is wrong, such as an option without its value or a
    // missing --config. Code 3 means the line was understood but a file it names could not be
    // used.
    const std::pair<std::string, int> cases[] = {
        {"", 2},
        {"frobnicate", 2},
        {"pack --config", 2},
        {"pack --key x --module y --out z", 2},
        {"verify --config /nonexistent/config.json /nonexistent/file", 3},
        {std::string("pack --key /nonexistent.key --module m --out o --config ").append(KELDRA_DEMO_CONFIG),
         3},
    };
    for (const auto& [arguments, code] : cases)
    {
        const ToolRun run = RunPack(arguments);
        EXPECT_EQ(run.exitCode, code) << arguments << "\n" << run.output;
        EXPECT_NE(run.output.find("keldra-pack"), std::string::npos) << "errors name the tool";
    }
}

} // namespace
} // namespace Keldra::Testing
