// The tools as a user meets them: each run as a process, checked by its exit code and the line it
// prints. Shared rules (help, version, conflicting and inapplicable options, host names), the
// collector's exclusive port, the probe's diagnoses, the packer's module checks and the scenery
// generator's limits.

#include "ToolProcess.h"

#include <cstring>
#include <elf.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <random>

namespace Keldra::Tools::Test
{
namespace
{

namespace fs = std::filesystem;

// Uses the overload with an error code, so a path that cannot be examined counts as absent and
// does not throw.
bool Exists(const char* path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

// Has to be a macro: GTEST_SKIP returns from the function it stands in, and that must be the test
// itself. It belongs at the start of a test, before any work.
#define KELDRA_NEED_TOOL(path)                                                                               \
    if (!Exists(path))                                                                                       \
    {                                                                                                        \
        GTEST_SKIP() << path << " is not part of this build";                                                \
    }

class ToolsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id separates test programs running at the same time, and the random number
        // separates the tests of one program and directories left behind by an earlier run with
        // the same id.
        std::random_device random;
        m_Dir = fs::temp_directory_path() /
                ("keldra-tools-test-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
        fs::create_directories(m_Dir);
    }
    void TearDown() override
    {
        // With an error code a failed clean-up is ignored; the throwing form would turn it into a
        // test failure.
        std::error_code ec;
        fs::remove_all(m_Dir, ec);
    }

    // Returns the raw bytes. A file that cannot be opened gives an empty vector, so a caller that
    // patches the content checks its size first.
    static std::vector<char> Read(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    fs::path Write(const std::string& name, const std::vector<char>& bytes) const
    {
        const fs::path path = m_Dir / name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete when the path is returned. That lets a table of cases call Write while it is
        // being built.
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    fs::path m_Dir;
};

TEST_F(ToolsTest, EveryToolListsItsExitCodesAndPrintsItsVersion)
{
    struct Tool
    {
        const char* path;
        const char* name;
        // Marks the tools whose help must also explain disconnect codes and system socket errors.
        bool networking;
    };
    for (const Tool& tool :
         {Tool{KELDRA_NETPROBE_PATH, "keldra-netprobe", true},
          Tool{KELDRA_TESTSERVER_PATH, "keldra-testserver", true},
          Tool{KELDRA_PLAYER_PATH, "keldra-player", true},
          Tool{KELDRA_COLLECTOR_PATH, "keldra-collector", false},
          Tool{KELDRA_PACK_PATH, "keldra-pack", false}, Tool{KELDRA_SCENERY_PATH, "keldra-scenery", false}})
    {
        // Moves on to the next tool instead of skipping the test, so one that was not built does
        // not hide the others.
        if (!Exists(tool.path))
        {
            continue;
        }
        const ToolRun help = RunTool({tool.path, "--help"});
        EXPECT_EQ(help.exitCode, 0) << tool.name;
        EXPECT_NE(help.out.find("Exit status:\n  0"), std::string::npos) << tool.name << ":\n" << help.out;
        EXPECT_NE(help.out.find("  2   usage error"), std::string::npos) << tool.name << ":\n" << help.out;
        if (tool.networking)
        {
            EXPECT_NE(help.out.find("203    k_TcpReceiveZeroBytes: the peer closed the connection"),
                      std::string::npos)
                << tool.name << ":\n"
                << help.out;
            EXPECT_NE(help.out.find("104 ECONNRESET"), std::string::npos) << tool.name;
        }
        const ToolRun version = RunTool({tool.path, "--version"});
        EXPECT_EQ(version.exitCode, 0) << tool.name;
        // rfind with start position 0 can match only at the very beginning, which makes it a
        // "starts with" test. For keldra-pack the output has to begin with "keldra-pack 0.",
        // whatever follows.
        EXPECT_EQ(version.out.rfind(std::string(tool.name) + " 0.", 0), 0U)
            << tool.name << ": " << version.out;
    }
}

TEST_F(ToolsTest, OneSetOfCommandLineRulesForTheServers)
{
    KELDRA_NEED_TOOL(KELDRA_COLLECTOR_PATH);
    struct Case
    {
        std::vector<std::string> args;
        std::string line;
    };
    // Each line is only the beginning of the expected message. The rows with an unresolvable host
    // stop at the colon, because the resolver's own words come after it and differ between
    // systems.
    const std::vector<Case> refused = {
        {{KELDRA_TESTSERVER_PATH, "--pike-key", "1", "--no-pike"},
         "keldra-testserver: --pike-key and --no-pike exclude each other"},
        {{KELDRA_TESTSERVER_PATH, "--port", "1", "--port", "2"}, "keldra-testserver: --port is given twice"},
        {{KELDRA_TESTSERVER_PATH, "--reply-id", "9"},
         "keldra-testserver: --reply-id applies only with --script echo-id"},
        {{KELDRA_TESTSERVER_PATH, "--kcp", "--split"},
         "keldra-testserver: --split applies only to the TCP server (not with --udp, --kcp, --ws)"},
        {{KELDRA_TESTSERVER_PATH, "--ws", "--cert", "/nonexistent/cert.pem", "--key", "/nonexistent/key.pem"},
         "keldra-testserver: bad value '/nonexistent/cert.pem' for --cert: cannot read file "
         "/nonexistent/cert.pem: No "
         "such file or directory"},
        {{KELDRA_TESTSERVER_PATH, "--host", "no-such-host.invalid"},
         "keldra-testserver: bad value 'no-such-host.invalid' for --host: cannot resolve the name:"},
        {{KELDRA_COLLECTOR_PATH, "--host", "no-such-host.invalid"},
         "keldra-collector: bad value 'no-such-host.invalid' for --host: cannot resolve the name:"},
        {{KELDRA_NETPROBE_PATH, "--pike-key", "1", "--no-pike", "--port", "1"},
         "keldra-netprobe: --pike-key and --no-pike exclude each other"},
        {{KELDRA_NETPROBE_PATH, "--no-pike", "--port", "1", "--expect-body", "01"},
         "keldra-netprobe: --expect-body applies only with --expect"},
        {{KELDRA_NETPROBE_PATH, "--no-pike", "--port", "1", "--url", "ws://127.0.0.1:1/"},
         "keldra-netprobe: --url applies only with --transport ws"},
    };
    for (const Case& c : refused)
    {
        const ToolRun run = RunTool(c.args);
        // Exit code 2 is the usage error that the help text of each tool lists.
        EXPECT_EQ(run.exitCode, 2) << c.line;
        EXPECT_EQ(run.FirstErrorLine().rfind(c.line, 0), 0U) << run.err;
    }
    // Host names resolve in every tool that takes one.
    BackgroundTool server({KELDRA_TESTSERVER_PATH, "--host", "localhost", "--port", "0", "--quiet"});
    // The server is asked for port 0 and prints the one it got. 0 here means that no "listening"
    // line came, and the probe would have nothing to connect to.
    ASSERT_GT(server.Port(), 0);
    const ToolRun probe = RunTool({KELDRA_NETPROBE_PATH, "--host", "localhost", "--port", server.PortText(),
                                   "--no-pike", "--send", "7:0102", "--expect", "1"});
    EXPECT_EQ(probe.exitCode, 0) << probe.err;
    EXPECT_EQ(probe.out, "connected 1\nrecv 7 0102\n");
    // No port is given, so the one checked below is the collector's own choice, taken from its
    // first output line.
    BackgroundTool collector({KELDRA_COLLECTOR_PATH, "--host", "localhost", "--run-seconds", "30"});
    EXPECT_GT(collector.Port(), 0);
}

TEST_F(ToolsTest, CollectorDoesNotShareABusyPort)
{
    KELDRA_NEED_TOOL(KELDRA_COLLECTOR_PATH);
    // Holds its port until the end of the test, so it is still listening while the second
    // collector starts.
    BackgroundTool first({KELDRA_COLLECTOR_PATH, "--run-seconds", "30"});
    ASSERT_GT(first.Port(), 0);
    const ToolRun second = RunTool({KELDRA_COLLECTOR_PATH, "--port", first.PortText(), "--run-seconds", "5"});
    EXPECT_EQ(second.exitCode, 1) << second.out;
    EXPECT_EQ(second.out, "");
    // The message names the address, the symbolic error and the system's text. The port is filled
    // in from the first collector, since it differs from run to run.
    EXPECT_EQ(second.FirstErrorLine(), "keldra-collector: cannot listen on 127.0.0.1:" + first.PortText() +
                                           ": EADDRINUSE (Address already in use)");
}

TEST_F(ToolsTest, ProbeSaysWhatWentWrong)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> server;
        std::vector<std::string> probe;
        int exitCode;
        // Compared as a prefix, so later output does not matter and an empty entry accepts
        // anything.
        std::string out;  ///< stdout begins with this
        // Searched for anywhere in stderr, so other lines may come before it.
        std::string line; ///< stderr holds this
    };
    // The two mixing constants differ only in the last digit, 0x5eed1234 against 0x5eed1235: the
    // connection is made, but no frame decodes. The echo-id script answers message 7 under
    // protocol 8, which is why the differing body is reported for 8. With two messages sent and
    // one answer expected, both answers are still printed before the probe fails. The kcp probe
    // meets a server started without --kcp and gives up after 0.5 s.
    const std::vector<Case> cases = {
        {"Pike client, plain server",
         {},
         {"--pike-key", "5", "--send", "7:01", "--expect", "1", "--timeout", "1.5"},
         1,
         "",
         "keldra-netprobe: no seed packet after 1.5 s"},
        {"wrong mixing constant",
         {"--pike-key", "0x5eed1234", "--seed", "77"},
         {"--pike-key", "0x5eed1235", "--send", "7:0102", "--expect", "1", "--expect-body", "0102",
          "--timeout", "2"},
         1,
         "connected 1\n",
         "frames did not decode (wrong key?)"},
        {"plain client, Pike server",
         {"--pike-key", "0x5eed1234"},
         {"--no-pike", "--send", "7:01", "--expect", "1"},
         1,
         "connected 1\ndisconnected 1 202 (k_TcpDisconnect: connection lost while sending or receiving, or a "
         "frame "
         "did not decode)\n",
         "keldra-netprobe: frames did not decode: the server's first bytes are no frame header"},
        {"more answers than expected",
         {},
         {"--no-pike", "--send", "7:01", "--send", "7:02", "--expect", "1"},
         1,
         "connected 1\nrecv 7 01\nrecv 7 02\n",
         "keldra-netprobe: more answers than --expect 1"},
        {"answer differs from --expect-body",
         {"--script", "echo-id"},
         {"--no-pike", "--send", "7:01", "--expect", "1", "--expect-body", "02"},
         1,
         "connected 1\nrecv 8 01\n",
         "keldra-netprobe: answer 1 (protocol 8) has the body '01', not the --expect-body '02'"},
        {"the expected body",
         {"--pike-key", "0x5eed1234"},
         {"--pike-key", "0x5eed1234", "--send", "7:0102", "--expect", "1", "--expect-body", "0102"},
         0,
         "connected 1\nrecv 7 0102\n",
         ""},
        {"peer closes",
         {"--close-after", "1"},
         {"--no-pike", "--send", "7:01", "--send", "8:02", "--expect", "2"},
         1,
         "connected 1\nrecv 7 01\ndisconnected 1 203 (k_TcpReceiveZeroBytes: the peer closed the connection, "
         "a "
         "receive returned no bytes)\n",
         "keldra-netprobe: disconnected after 1 of 2 expected answers"},
        {"peer resets",
         {"--script", "reset"},
         {"--no-pike", "--send", "7:01", "--expect", "1"},
         1,
         "connected 1\ndisconnected 1 104 (ECONNRESET: Connection reset by peer, a system socket error)\n",
         ""},
        {"wrong transport",
         {},
         {"--transport", "kcp", "--no-pike", "--send", "7:01", "--expect", "1", "--timeout", "0.5"},
         1,
         "",
         "keldra-netprobe: no connection after 0.5 s: nothing answered on kcp"},
    };
    for (const Case& c : cases)
    {
        std::vector<std::string> server = {KELDRA_TESTSERVER_PATH, "--port", "0",
                                           "--run-seconds",        "60",     "--quiet"};
        // The case's own options follow the common ones; a case without any runs against a plain
        // server.
        server.insert(server.end(), c.server.begin(), c.server.end());
        BackgroundTool running(server);
        // Stops the whole test if a server does not come up, since the probe's diagnosis would
        // then say nothing about the case.
        ASSERT_GT(running.Port(), 0) << c.what;
        std::vector<std::string> probe = {KELDRA_NETPROBE_PATH, "--port", running.PortText()};
        probe.insert(probe.end(), c.probe.begin(), c.probe.end());
        const ToolRun run = RunTool(probe);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.what << "\n" << run.out << run.err;
        EXPECT_EQ(run.out.rfind(c.out, 0), 0U) << c.what << "\n" << run.out;
        EXPECT_NE(run.err.find(c.line), std::string::npos) << c.what << "\n" << run.err;
    }
}

/// The file offset of the module's first dynamic entry.
std::size_t FirstDynamicEntry(const std::vector<char>& image)
{
    // Copied out with memcpy because a char buffer has no guaranteed alignment for the ELF
    // structures.
    Elf64_Ehdr header;
    std::memcpy(&header, image.data(), sizeof header);
    // Entry i of the program header table lies at e_phoff plus i times the entry size. The offsets
    // are used as they stand, so the image must be a well-formed 64-bit module, like the
    // unmodified one the caller passes.
    for (std::size_t i = 0; i < header.e_phnum; ++i)
    {
        Elf64_Phdr segment;
        std::memcpy(&segment, image.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        if (segment.p_type == PT_DYNAMIC)
        {
            return segment.p_offset;
        }
    }
    // No dynamic segment. 0 cannot be mistaken for a real result, as the ELF header occupies that
    // offset.
    return 0;
}

TEST_F(ToolsTest, PackSignsOnlyModulesThatLoad)
{
    KELDRA_NEED_TOOL(KELDRA_PACK_PATH);
    KELDRA_NEED_TOOL(KELDRA_GAME_MODULE);
    // A path without extension: keygen adds ".key" for the private key file, and the pack calls
    // below do the same.
    const std::string key = (m_Dir / "signing").string();
    ASSERT_EQ(RunTool({KELDRA_PACK_PATH, "keygen", key}).exitCode, 0);
    const std::vector<char> good = Read(KELDRA_GAME_MODULE);
    // Both the patch of the header and the search for the dynamic segment need a complete ELF
    // header.
    ASSERT_GT(good.size(), sizeof(Elf64_Ehdr));

    std::vector<char> headersOutside = good;
    // Points the program header table past the end: in a file of 10000 bytes it would start at
    // 10100. The variable has 64 bits, the width of e_phoff, so the copy replaces exactly that
    // field.
    const std::uint64_t beyond = good.size() + 100;
    std::memcpy(headersOutside.data() + offsetof(Elf64_Ehdr, e_phoff), &beyond, sizeof beyond);
    std::vector<char> unknownTag = good;
    const std::size_t dynamic = FirstDynamicEntry(good);
    ASSERT_GT(dynamic, 0U);
    // A tag takes 8 bytes with the lowest first, so byte 6 holds bits 48 to 55. The low byte keeps
    // the 1 of DT_NEEDED, which must be the first entry of the module for the expected message to
    // match.
    unknownTag[dynamic + 6] = static_cast<char>(0xca); // the tag of DT_NEEDED becomes 0x00ca000000000001

    struct Case
    {
        const char* what;
        fs::path module;
        int exitCode;
        std::string line;
    };
    // Exit code 4 means that the module was read but refused, 3 that it could not be read as a
    // file. /dev/zero belongs to the second kind: it delivers bytes without end, so it has to be
    // refused by its file type and not by its content.
    const std::vector<Case> cases = {
        {"program headers outside", Write("outside.so", headersOutside), 4,
         "keldra-pack: not signed: " + (m_Dir / "outside.so").string() +
             " does not load: module program headers lie outside the image"},
        {"unknown dynamic tag", Write("tag.so", unknownTag), 4,
         "keldra-pack: not signed: " + (m_Dir / "tag.so").string() +
             " does not load: dynamic entry 0 has an unknown tag 0xca000000000001"},
        {"faults when loaded", KELDRA_CRASHING_MODULE, 4,
         std::string("keldra-pack: not signed: ") + KELDRA_CRASHING_MODULE + " does not load: the test load"},
        {"no manifest", KELDRA_PLAIN_LIBRARY, 4,
         std::string("keldra-pack: not signed: ") + KELDRA_PLAIN_LIBRARY +
             " does not load: module exports no keldra_module_manifest"},
        {"a device", "/dev/zero", 3,
         "keldra-pack: cannot read module /dev/zero: not a regular file (a character device)"},
        {"missing", m_Dir / "missing.so", 3,
         "keldra-pack: cannot read module " + (m_Dir / "missing.so").string() +
             ": No such file or directory"},
    };
    for (const Case& c : cases)
    {
#if defined(__SANITIZE_THREAD__)
        // The rows that need a test load are recognised by their expected text. Changing those
        // messages in the table means changing these searches too; the other rows run in every
        // build.
        if (c.line.find("does not load: the test load") != std::string::npos ||
            c.line.find("keldra_module_manifest") != std::string::npos)
        {
            continue; // no test load in ThreadSanitizer builds
        }
#endif
        // Shared by all cases: a signature written by one of them would fail that case and the
        // ones after it.
        const fs::path out = m_Dir / "out";
        const ToolRun run = RunTool({KELDRA_PACK_PATH, "pack", "--config", KELDRA_DEMO_CONFIG, "--key",
                                     key + ".key", "--module", c.module.string(), "--out", out.string()});
        EXPECT_EQ(run.exitCode, c.exitCode) << c.what << "\n" << run.err;
        EXPECT_EQ(run.FirstErrorLine().rfind(c.line, 0), 0U) << c.what << "\n" << run.err;
        // A refusal must leave no signature behind, not only return an error.
        EXPECT_FALSE(fs::exists(out / "Keldra.HybridCLRCustom.Runtime.dll.bytes.sig")) << c.what;
    }

    const fs::path out = m_Dir / "packed";
    // The unpatched module with the same key and configuration as above, which shows that the
    // refusals came from the modules and not from the other arguments.
    const ToolRun packed = RunTool({KELDRA_PACK_PATH, "pack", "--config", KELDRA_DEMO_CONFIG, "--key",
                                    key + ".key", "--module", KELDRA_GAME_MODULE, "--out", out.string(),
                                    "--config-out", (m_Dir / "config.json").string()});
    ASSERT_EQ(packed.exitCode, 0) << packed.err;
    // Checks against the configuration that pack has just written, not the demo one it started
    // from.
    const ToolRun verified =
        RunTool({KELDRA_PACK_PATH, "verify", "--config", (m_Dir / "config.json").string(),
                 (out / "Keldra.HybridCLRCustom.Runtime.dll.bytes").string()});
    EXPECT_EQ(verified.exitCode, 0) << verified.err;
    EXPECT_NE(verified.out.find("is signed by the configured key and loads"), std::string::npos);

    // Key files: kept unless --force, a missing directory named.
    EXPECT_EQ(RunTool({KELDRA_PACK_PATH, "keygen", key}).FirstErrorLine(),
              "keldra-pack: cannot create " + key + ".key: File exists (use --force to replace it)");
    // The directory "no" is never created, so the key file cannot be made. The message must name
    // that directory, not only the system's error.
    const ToolRun noDirectory = RunTool({KELDRA_PACK_PATH, "keygen", (m_Dir / "no" / "k").string()});
    EXPECT_EQ(noDirectory.exitCode, 3);
    EXPECT_NE(noDirectory.FirstErrorLine().find("No such file or directory (the directory " +
                                                (m_Dir / "no").string() +
                                                " does not exist: create it first)"),
              std::string::npos)
        << noDirectory.err;
    // --force is an option the tool knows, but for another command, so this is a usage error with
    // code 2 and no file is touched.
    const ToolRun misplaced = RunTool({KELDRA_PACK_PATH, "pack", "--force"});
    EXPECT_EQ(misplaced.exitCode, 2);
    EXPECT_EQ(misplaced.FirstErrorLine(),
              "keldra-pack: pack: --force does not apply here (it applies to keygen only)");
}

TEST_F(ToolsTest, SceneryGenerateStaysWithinTheLoadersLimits)
{
    KELDRA_NEED_TOOL(KELDRA_SCENERY_PATH);
    // The same path serves all the refused cases and then the accepted one, so it must not exist
    // until the loop is over.
    const std::string out = (m_Dir / "chunk.kicd").string();
    struct Case
    {
        std::vector<std::string> args;
        int exitCode;
        std::string line;
    };
    // A count of 2e9 is refused although it is a whole number, as the limit is 2 to the power of
    // 30. "nan" needs care in a range check, since it compares false with both bounds. An origin
    // of 999999 is allowed by itself, but together with a size of 10 the area passes one million,
    // so the two have to be checked jointly. For 100000 units it is the size of the result that is
    // refused, not the single value.
    const std::vector<Case> cases = {
        {{"--kind", "forest", "--count", "2e9"},
         2,
         "keldra-scenery: bad value '2e9' for --count: expected a whole number from 0 to 1073741824"},
        {{"--kind", "grass", "--units", "100000"},
         2,
         "keldra-scenery: these parameters make 1.5 GiB (256 grids), more than the 256 MiB a chunk-data file "
         "may "
         "hold here"},
        {{"--kind", "grass", "--size", "1e30,1"},
         2,
         "keldra-scenery: bad value '1e30,1' for --size: expected a number from 0 to 2e+06 for each of x and "
         "z"},
        {{"--kind", "grass", "--spacing", "nan"},
         2,
         "keldra-scenery: bad value 'nan' for --spacing: expected a number from 0 to 1e+06"},
        {{"--kind", "props", "--origin", "1e7,0"},
         2,
         "keldra-scenery: bad value '1e7,0' for --origin: expected a number from -1e+06 to 1e+06"},
        {{"--kind", "props", "--origin", "inf,0"}, 2, "keldra-scenery: bad value 'inf,0' for --origin"},
        {{"--kind", "props", "--origin", "999999,0", "--size", "10,10"},
         2,
         "keldra-scenery: --origin and --size reach"},
        {{"--kind", "grass", "--count", "3"},
         2,
         "keldra-scenery: --count applies to --kind forest and props only"},
    };
    for (const Case& c : cases)
    {
        std::vector<std::string> args = {KELDRA_SCENERY_PATH, "generate", "--out", out};
        // Each row starts with --kind and its value, and the failure message below prints the
        // value as args[1].
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.args[1] << "\n" << run.err;
        EXPECT_EQ(run.FirstErrorLine().rfind(c.line, 0), 0U) << run.err;
        // The values must be checked before the output file is opened, or a refused call would
        // leave an empty or partial file.
        EXPECT_FALSE(fs::exists(out)) << "written despite: " << run.err;
    }
    // Close to the limit: written, and inspect accepts what generate wrote.
    const ToolRun edge = RunTool({KELDRA_SCENERY_PATH, "generate", "--out", out, "--kind", "grass",
                                  "--origin", "999980,-1000", "--size", "8,8"});
    ASSERT_EQ(edge.exitCode, 0) << edge.err;
    EXPECT_EQ(RunTool({KELDRA_SCENERY_PATH, "inspect", out}).exitCode, 0);

    // Reading this device would never end, so inspect has to look at the file type first. Code 3
    // stands for files that cannot be read or written.
    const ToolRun device = RunTool({KELDRA_SCENERY_PATH, "inspect", "/dev/zero"});
    EXPECT_EQ(device.exitCode, 3);
    EXPECT_EQ(
        device.FirstErrorLine(),
        "keldra-scenery: cannot read chunk-data file /dev/zero: not a regular file (a character device)");
    // The parameters are valid here and only the target directory is missing, which is why the
    // code is 3 and not the 2 of a usage error.
    const ToolRun noDirectory =
        RunTool({KELDRA_SCENERY_PATH, "generate", "--out", (m_Dir / "no" / "c").string(), "--kind", "props"});
    EXPECT_EQ(noDirectory.exitCode, 3);
    EXPECT_NE(noDirectory.FirstErrorLine().find("No such file or directory (the directory"),
              std::string::npos)
        << noDirectory.err;
}

} // namespace
} // namespace Keldra::Tools::Test
