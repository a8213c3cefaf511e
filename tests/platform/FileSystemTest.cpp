/*
 * Exercises the host's file system against a real temporary directory, with paths under the
 * application's persistent and packaged roots. Ordinary reads, writes and deletes report failure
 * through false or an empty optional, and recursive deletion must leave the targets of symbolic
 * links untouched. Packaged reads deliver through a completion instead. On the default host it
 * runs before the call returns, while the parameterized fixture picks a platform on which it runs
 * during a later frame, so those tests must step the loop before looking at the result.
 */
#include "keldra/platform/io/FileSystem.h"

#include "keldra/platform/app/Application.h"
#include "support/HostFixture.h"

#include <fstream>

namespace Keldra::Platform
{
namespace
{

namespace fs = std::filesystem;
using Testing::HostTest;

class FileSystemTest : public HostTest
{
protected:
    IFileSystem& Files() { return FileSystem(); }
    fs::path Persistent() { return Application().PersistentDataPath(); }
    fs::path Packaged() { return Application().StreamingAssetsPath(); }
};

TEST_F(FileSystemTest, WriteReadExistsDelete)
{
    const fs::path file = Persistent() / "a.bin";
    // The zeros, one in the middle of the sequence and one at its end, catch code that treats
    // content as a terminated string, and 255 catches text conversion.
    const ByteBuffer bytes = {0, 1, 2, 255, 0};
    EXPECT_FALSE(Files().FileExists(file));
    // A missing file gives an empty optional, which keeps it distinct from the empty file read
    // further down, where the optional holds an empty string.
    EXPECT_FALSE(Files().ReadBytes(file).has_value());
    ASSERT_TRUE(Files().WriteBytes(file, bytes));
    EXPECT_TRUE(Files().FileExists(file));
    EXPECT_FALSE(Files().DirectoryExists(file));
    // The optional is compared directly with the buffer, so an empty optional fails the check just
    // as wrong bytes would.
    EXPECT_EQ(Files().ReadBytes(file), bytes);

    ASSERT_TRUE(Files().WriteText(file, "short")); // replaces, not appends
    EXPECT_EQ(Files().ReadText(file), "short");
    ASSERT_TRUE(Files().WriteText(file, ""));
    EXPECT_EQ(Files().ReadText(file), ""); // empty, but present

    EXPECT_FALSE(Files().WriteText(Persistent() / "missing-dir" / "x.txt", "x")); // no parent created
    EXPECT_FALSE(Files().ReadText(Persistent()).has_value());                     // a directory
    EXPECT_FALSE(Files().DeleteFile(Persistent()));
    // The first delete succeeds and the second returns false, so deleting an absent file counts as
    // failure, not as a no-op success.
    EXPECT_TRUE(Files().DeleteFile(file));
    EXPECT_FALSE(Files().DeleteFile(file));
}

TEST_F(FileSystemTest, DirectoriesAndRecursiveDeleteNeverFollowLinks)
{
    // This directory is a sibling of the persistent root, so the recursive delete below can reach
    // it only by following a link.
    const fs::path outside = Temp() / "outside";
    ASSERT_TRUE(Files().CreateDirectory(outside / "keep"));
    ASSERT_TRUE(Files().WriteText(outside / "keep" / "precious.txt", "mine"));

    const fs::path tree = Persistent() / "HotUpdateAssemblies";
    ASSERT_TRUE(Files().CreateDirectory(tree / "a" / "b"));
    EXPECT_TRUE(Files().CreateDirectory(tree / "a")); // already there
    ASSERT_TRUE(Files().WriteText(tree / "a" / "b" / "f.txt", "x"));
    ASSERT_TRUE(Files().WriteText(tree / "top.txt", "y"));
    // The links are planted at two depths, a directory link inside a nested folder and a file link
    // at the top, so both the recursion and the top level meet one.
    fs::create_directory_symlink(outside, tree / "a" / "link-to-dir");
    fs::create_symlink(outside / "keep" / "precious.txt", tree / "link-to-file");

    EXPECT_FALSE(Files().DeleteDirectory(tree, false)); // not empty
    EXPECT_TRUE(Files().DirectoryExists(tree));

    // A link to a directory, named as the directory itself, is refused.
    const fs::path linkRoot = Persistent() / "link-root";
    fs::create_directory_symlink(outside, linkRoot);
    EXPECT_FALSE(Files().DeleteDirectory(linkRoot, true));
    EXPECT_TRUE(Files().FileExists(outside / "keep" / "precious.txt"));

    EXPECT_TRUE(Files().DeleteDirectory(tree, true));
    // symlink_status does not follow links, so even a dangling link left at this path would count
    // as existing and fail the check.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(Files().ReadText(outside / "keep" / "precious.txt"), "mine");
    EXPECT_FALSE(Files().DeleteDirectory(tree, true));                              // already gone
    EXPECT_FALSE(Files().DeleteDirectory(outside / "keep" / "precious.txt", true)); // a file
}

TEST_F(FileSystemTest, PackagedReadCompletesInsideTheCallOnPlainFilePlatforms)
{
    ASSERT_TRUE(Files().WriteText(Packaged() / "asset.txt", "packaged"));
    // The completion captures these locals by reference and is expected to have run by the time
    // the call returns, so nothing has to keep them alive longer.
    std::optional<ByteBuffer> got;
    bool called = false;
    Files().ReadPackagedAsset(Packaged() / "asset.txt",
                              [&](std::optional<ByteBuffer> content, std::string_view error)
                              {
                                  called = true;
                                  got = std::move(content);
                                  EXPECT_TRUE(error.empty());
                              });
    ASSERT_TRUE(called);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::string(got->begin(), got->end()), "packaged");

    // Reset so that the flag proves the second completion ran and is not left over from the first
    // read.
    called = false;
    Files().ReadPackagedAsset(Packaged() / "missing.txt",
                              [&](std::optional<ByteBuffer> content, std::string_view error)
                              {
                                  called = true;
                                  EXPECT_FALSE(content.has_value());
                                  // The expected message is the system's description of a missing
                                  // file, so the check depends on the exact wording the C library
                                  // uses.
                                  EXPECT_EQ(error, "No such file or directory") << "the system's text";
                              });
    EXPECT_TRUE(called);
    ASSERT_TRUE(Files().CreateDirectory(Packaged() / "folder"));
    Files().ReadPackagedAsset(Packaged() / "folder",
                              [&](std::optional<ByteBuffer> content, std::string_view error)
                              {
                                  EXPECT_FALSE(content.has_value());
                                  EXPECT_EQ(error, "Is a directory");
                              });
}

/// Platforms whose packaged assets are not plain files.
class RequestFileSystemTest : public FileSystemTest, public ::testing::WithParamInterface<PlatformKind>
{
protected:
    // The platform has to be placed in the options because the fixture builds its host from them.
    // Each parameter value therefore gets its own host.
    void Configure(HeadlessHostOptions& options) override { options.application.platform = GetParam(); }
};

// The last argument turns the platform name into the suffix of the test name, so that name must be
// unique and made of characters the test framework accepts.
INSTANTIATE_TEST_SUITE_P(RequestPlatforms, RequestFileSystemTest,
                         ::testing::Values(PlatformKind::Android, PlatformKind::Browser),
                         [](const auto& info) { return std::string(ToString(info.param)); });

TEST_P(RequestFileSystemTest, PackagedReadCompletesOnALaterFrameOnTheMainThread)
{
    ASSERT_TRUE(Files().WriteText(Packaged() / "asset.txt", "late"));
    // Zero can stand for "not delivered" because the first frame to run is counted as 1.
    std::uint64_t deliveredInFrame = 0;
    std::optional<ByteBuffer> got;
    Files().ReadPackagedAsset(Packaged() / "asset.txt",
                              [&](std::optional<ByteBuffer> content, std::string_view)
                              {
                                  EXPECT_TRUE(Host().Get<IFrameLoop>().IsMainThread());
                                  deliveredInFrame = Host().Get<IFrameLoop>().FrameCount();
                                  got = std::move(content);
                              });
    // Checked before any frame runs: a completion called inside ReadPackagedAsset would already
    // have stored something. After one frame the value must be exactly 1.
    EXPECT_EQ(deliveredInFrame, 0u);
    RunFrames(1);
    EXPECT_EQ(deliveredInFrame, 1u);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::string(got->begin(), got->end()), "late");
}

TEST_P(RequestFileSystemTest, ThrowingCompletionIsCaughtByTheLoop)
{
    // The asset does not exist, yet the completion is still called on failure, and it throws from
    // there. The exception must be absorbed by the frame and show up as an Exception entry.
    Files().ReadPackagedAsset(Packaged() / "none", [](std::optional<ByteBuffer>, std::string_view)
                              { throw std::runtime_error("completion failed"); });
    EXPECT_NO_THROW(RunFrames(1));
    EXPECT_TRUE(Log().Contains(LogType::Exception, "completion failed"));
}

} // namespace
} // namespace Keldra::Platform
