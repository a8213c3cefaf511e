/*
 * Tests the preference store that keeps its values in a JSON file. Each change is written to disk
 * at once, through a temporary file that is then renamed over the real one, so other stores opened
 * on the same path show what was really saved. The tests damage, block or interrupt that sequence
 * and check that a complete old or new state survives. Stores opened for inspection are separate
 * objects, since the running one would answer from memory.
 */
#include "keldra/platform/io/PreferenceStore.h"

#include "keldra/platform/io/headless/FilePreferenceStore.h"
#include "support/HostFixture.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Keldra::Platform
{
namespace
{

namespace fs = std::filesystem;
using Testing::HostTest;
using Testing::TempDir;

// Reads in binary mode so that comparisons cover the exact bytes. A file that cannot be opened
// gives an empty string, not an error.
std::string Slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class PreferenceStoreTest : public HostTest
{
protected:
    fs::path File() { return Application().PersistentDataPath() / "preferences.json"; }
};

TEST_F(PreferenceStoreTest, HasGetSetDeleteAndPersistAcrossRuns)
{
    IPreferenceStore& prefs = Preferences();
    EXPECT_FALSE(prefs.HasKey("bundleVersion_Assembly"));
    EXPECT_EQ(prefs.GetString("bundleVersion_Assembly", "none"), "none");
    prefs.SetString("bundleVersion_Assembly", "1.2.3");
    prefs.SetString("GameLanguage_Lite", "zh-TW");
    // Non-ASCII text, quotes, a backslash and a line break must all survive JSON escaping when
    // written and unescaping when read.
    prefs.SetString("unicode", "游戏 \"quoted\" \\ \n");
    prefs.SetString("gone", "x");
    prefs.DeleteKey("gone");
    EXPECT_TRUE(prefs.HasKey("bundleVersion_Assembly"));
    EXPECT_EQ(prefs.GetString("GameLanguage_Lite"), "zh-TW");
    EXPECT_FALSE(prefs.HasKey("gone"));
    EXPECT_TRUE(prefs.Save());

    // A second run over the same persistent root sees the same values.
    auto next = CreateHeadlessHost(OptionsFor(Temp().Path()));
    IPreferenceStore& again = next->Get<IPreferenceStore>();
    EXPECT_EQ(again.GetString("bundleVersion_Assembly"), "1.2.3");
    EXPECT_EQ(again.GetString("unicode"), "游戏 \"quoted\" \\ \n");
    EXPECT_FALSE(again.HasKey("gone"));
    again.DeleteAll();
    // A third store reads the file after DeleteAll without an explicit Save, so clearing has to be
    // written through as well. The fixture's own store is not asked, as it loaded its values
    // earlier.
    EXPECT_FALSE(FilePreferenceStore(File(), nullptr).HasKey("GameLanguage_Lite"));
}

TEST_F(PreferenceStoreTest, LeftoverTemporaryFileFromACrashIsIgnored)
{
    Preferences().SetString("key", "old");
    // The file can be read right after SetString with no Save, because each change is written
    // immediately.
    const std::string good = Slurp(File());
    // A crash between writing the temporary file and the rename leaves a half-written file.
    {
        std::ofstream tmp(File().string() + ".tmp", std::ios::binary);
        tmp << good.substr(0, good.size() / 2);
    }
    FilePreferenceStore reloaded(File(), Host().Share<ILog>());
    EXPECT_EQ(reloaded.GetString("key"), "old");
    // Opening the store also clears away the leftover. The real file stays byte for byte the same,
    // and the event is not logged as an error.
    EXPECT_FALSE(fs::exists(File().string() + ".tmp"));
    EXPECT_EQ(Slurp(File()), good);
    EXPECT_EQ(Log().Count(LogType::Error), 0u);
}

TEST_F(PreferenceStoreTest, FailedWriteKeepsTheOldFile)
{
    Preferences().SetString("key", "old");
    const std::string good = Slurp(File());
    // The temporary file cannot be opened: a non-empty directory stands in its place.
    fs::create_directories(File().string() + ".tmp/blocker");
    // The automatic write fails here, and SetString has no result to report that. The explicit
    // Save below tries again and returns the failure.
    Preferences().SetString("key", "new");
    EXPECT_FALSE(Preferences().Save());
    EXPECT_EQ(Slurp(File()), good);
    EXPECT_TRUE(Log().Contains(LogType::Error, "[FilePreferenceStore](Save)"));
    EXPECT_EQ(Preferences().GetString("key"), "new"); // the running store keeps the value
}

TEST_F(PreferenceStoreTest, UnreadableFilesAreSetAsideNotOverwritten)
{
    const std::pair<const char*, const char*> cases[] = {
        {"garbage", "{not json"},
        {"wrong shape", "[1, 2, 3]"},
        {"string version", R"({"format": "keldra-preferences", "version": "1", "values": {}})"},
        {"newer version", R"({"format": "keldra-preferences", "version": 2, "values": {"k": "v"}})"},
    };
    for (const auto& [name, content] : cases)
    {
        SCOPED_TRACE(name);
        // A fresh directory per case keeps the files set aside by one case from colliding with
        // those of the next.
        TempDir dir;
        const fs::path file = dir / "preferences.json";
        std::ofstream(file) << content;
        FilePreferenceStore store(file, Host().Share<ILog>());
        // In the newer-version case the file does contain "k", so this shows that values of an
        // unknown version are not taken over.
        EXPECT_FALSE(store.HasKey("k"));
        store.SetString("fresh", "1");
        // The original content survives under the added suffix even after the store has written a
        // new file at the old path.
        EXPECT_EQ(Slurp(file.string() + ".bad"), content);
        EXPECT_EQ(FilePreferenceStore(file, nullptr).GetString("fresh"), "1");
    }
    // One error for each of the four cases. The stores that reopen the files get no log, so they
    // cannot add to the count.
    EXPECT_EQ(Log().Count(LogType::Error), 4u);
}

TEST_F(PreferenceStoreTest, MemoryOnlyStoreSaysItCannotSave)
{
    // An empty path means there is no file behind the store. Values live as long as the object,
    // and Save reports false because nothing can be kept.
    FilePreferenceStore store({}, nullptr);
    store.SetString("k", "v");
    EXPECT_EQ(store.GetString("k"), "v");
    EXPECT_FALSE(store.Save());
}

TEST_F(PreferenceStoreTest, ConcurrentWritersLoseNothing)
{
    constexpr int k_Threads = 4;
    constexpr int k_PerThread = 25;
    std::vector<std::thread> writers;
    for (int t = 0; t < k_Threads; ++t)
    {
        writers.emplace_back(
            [t]
            {
                for (int i = 0; i < k_PerThread; ++i)
                {
                    // Every thread writes its own keys, for example "t2-7" with value "7", so none
                    // of the 100 values may be missing or replaced. The read of a shared key mixes
                    // readers in with the writers.
                    Preferences().SetString("t" + std::to_string(t) + "-" + std::to_string(i),
                                            std::to_string(i));
                    (void)Preferences().GetString("t0-0");
                }
            });
    }
    for (auto& w : writers)
    {
        w.join();
    }
    // Reading through a new store checks the file and not memory, so an older snapshot written
    // over a newer one would show up as missing keys.
    FilePreferenceStore reloaded(File(), nullptr);
    for (int t = 0; t < k_Threads; ++t)
    {
        for (int i = 0; i < k_PerThread; ++i)
        {
            EXPECT_EQ(reloaded.GetString("t" + std::to_string(t) + "-" + std::to_string(i)),
                      std::to_string(i));
        }
    }
}

/// A writer process killed at an arbitrary moment leaves one complete state on disk.
TEST_F(PreferenceStoreTest, KilledMidWriteLeavesACompleteState)
{
    const fs::path file = File();
    Preferences().SetString("state", "start");
    // Builds a value whose parts confirm each other: 27 gives "27:" followed by 65536 times 'b',
    // since 27 % 26 is 1. A cut or mixed value cannot match its own number, and the size makes a
    // kill during writing more likely.
    const auto stateFor = [](int i)
    { return std::to_string(i) + ":" + std::string(64 * 1024, char('a' + i % 26)); };

    for (int round = 0; round < 3; ++round)
    {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child only writes until it is killed. Should it finish the loop, it leaves through
        // _exit, which skips the test framework and the destructors inherited from the parent.
        if (child == 0)
        {
            FilePreferenceStore store(file, nullptr);
            for (int i = 0; i < 1'000'000; ++i)
            {
                store.SetString("state", stateFor(i));
            }
            ::_exit(0);
        }
        // Waits 20, 35 and 50 ms in the three rounds, so the kill lands at different points of the
        // write sequence.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 15 * round));
        ::kill(child, SIGKILL);
        // Waiting for the child both reaps it and makes certain it has stopped touching the file
        // before the file is opened again.
        int status = 0;
        ::waitpid(child, &status, 0);

        FilePreferenceStore reloaded(file, Host().Share<ILog>());
        const std::string state = reloaded.GetString("state");
        ASSERT_FALSE(state.empty());
        // The first value remains if the child was killed before it replaced the file even once.
        // In later rounds the survivor may also be a value from an earlier round.
        if (state != "start")
        {
            // The number in front of the colon says which write this was, and the full value is
            // rebuilt from it for the comparison.
            const int i = std::stoi(state.substr(0, state.find(':')));
            EXPECT_EQ(state, stateFor(i));
        }
        EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
    }
    EXPECT_EQ(Log().Count(LogType::Error), 0u);
}

} // namespace
} // namespace Keldra::Platform
