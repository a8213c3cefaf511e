/*
 * Checks where hot-update files are looked for and how they are read, on real files in temporary
 * directories. Paths and the version come from the application info of the running host, so a test
 * calls StartRun before it uses them. A load tries the persistent file first and then the packaged
 * one, and gives its result to a callback. That callback runs inside the call for plain files but
 * on a later frame for packaged files on Android, so the test of that case steps frames before
 * checking. Some answers are fixed for a run, and tests start further runs to see them change.
 */
#include "BootFixture.h"
#include "keldra/boot/FileDataLoader.h"
#include "keldra/boot/FirstEnterGameCheck.h"
#include "keldra/platform/app/Application.h"
#include "keldra/platform/io/PreferenceStore.h"

namespace Keldra::Testing
{
namespace
{

using Core::FileDataLoader;
using Core::HotUpdateAssemblyInfoDefine;
using Core::IOUtil;
using Platform::LogType;

using HotUpdateFilesTest = BootTest;

TEST_F(HotUpdateFilesTest, LayoutUnderBothRoots)
{
    StartRun();
    const std::string p = m_PersistentRoot.string();
    const std::string s = m_PackagedRoot.string();
    const auto& layout = HotUpdateAssemblyInfoDefine::Current();
    // Both roots carry the same folders below "Assemblies", so one relative path names a file in
    // either. The relative entries have no root and no leading slash.
    const std::pair<std::string, std::string> expected[] = {
        {layout.k_StreamingAssetRootPath, s + "/Assemblies"},
        {layout.k_PersistentRootPath, p + "/Assemblies"},
        {layout.k_AssemblyInfoStreamingAssetPath, s + "/Assemblies/hotUpdateAssemblyInfo.json"},
        {layout.k_AssemblyInfoPersistentPath, p + "/Assemblies/hotUpdateAssemblyInfo.json"},
        {layout.k_HotUpdateAssemblyRelativePath, "Assemblies/HotUpdateAssemblies"},
        {layout.k_HotUpdateAssemblyRelativePath_SPack, "Assemblies/HotUpdateAssemblies_SPack"},
        {layout.k_AOTMetadataAssemblyRelativePath, "Assemblies/AOTMetadataAssemblies"},
        {layout.k_HotUpdateAssemblyStreamingAssetPath, s + "/Assemblies/HotUpdateAssemblies"},
        {layout.k_HotUpdateAssemblyPersistentPath, p + "/Assemblies/HotUpdateAssemblies"},
        {layout.k_AOTMetadataAssemblyStreamingAssetPath, s + "/Assemblies/AOTMetadataAssemblies"},
        {layout.k_AOTMetadataAssemblyPersistentPath, p + "/Assemblies/AOTMetadataAssemblies"},
        {HotUpdateAssemblyInfoDefine::GetAssemblyPersistentPath("a.dll.bytes"),
         p + "/Assemblies/HotUpdateAssemblies/a.dll.bytes"},
        {HotUpdateAssemblyInfoDefine::GetAssemblyStreamingAssetPath("a.dll.bytes"),
         s + "/Assemblies/HotUpdateAssemblies/a.dll.bytes"},
        {HotUpdateAssemblyInfoDefine::GetAOTMetadataAssemblyPersistentPath("m.bytes"),
         p + "/Assemblies/AOTMetadataAssemblies/m.bytes"},
        {HotUpdateAssemblyInfoDefine::GetAOTMetadataAssemblyStreamingAssetPath("m.bytes"),
         s + "/Assemblies/AOTMetadataAssemblies/m.bytes"},
    };
    for (const auto& [actual, want] : expected)
    {
        EXPECT_EQ(actual, want);
    }
    // Has to come before the calls below, which pass true and thereby create the directory.
    EXPECT_FALSE(std::filesystem::exists(layout.k_PersistentRootPath)) << "plain getters create nothing";
    EXPECT_EQ(HotUpdateAssemblyInfoDefine::GetHotUpdateAssemblyPersistentPath(true),
              layout.k_HotUpdateAssemblyPersistentPath);
    EXPECT_TRUE(std::filesystem::is_directory(layout.k_HotUpdateAssemblyPersistentPath));
    HotUpdateAssemblyInfoDefine::GetAssemblyInfoPersistentPath(true);
    EXPECT_TRUE(std::filesystem::is_directory(layout.k_PersistentRootPath));
}

TEST_F(HotUpdateFilesTest, PackagedRootFallsBackToDataPath)
{
    StartRun();
    Platform::ApplicationInfo info = Platform::Application().Info();
    // An empty packaged path makes IOUtil use "StreamingAssets" below the data path instead.
    info.streamingAssetsPath.clear();
    info.dataPath = "/opt/game/Data";
    Platform::Application().SetInfo(info);
    EXPECT_EQ(IOUtil::StreamingAssetsPath(), "/opt/game/Data/StreamingAssets");
    // This first call fixes the persistent path for the run, so the change made below goes unseen
    // until another StartRun.
    EXPECT_EQ(IOUtil::PersistentDataPath(), m_PersistentRoot.string());
    info.persistentDataPath = "/elsewhere";
    Platform::Application().SetInfo(info);
    EXPECT_EQ(IOUtil::PersistentDataPath(), m_PersistentRoot.string()) << "read once per run";
}

TEST_F(HotUpdateFilesTest, PersistentFileWinsAndIsDeliveredInsideTheCall)
{
    StartRun();
    const std::string persistent = (m_PersistentRoot / "f.bytes").string();
    const std::string packaged = (m_PackagedRoot / "f.bytes").string();
    // The two files differ in content and length, so the delivered bytes show which one was read.
    WriteBytes(persistent, {1, 2, 3});
    WriteBytes(packaged, {9});

    std::vector<std::pair<std::string, std::optional<Core::Bytes>>> calls;
    // Naming BytesCallback picks the overload; the lambda takes its content as auto and would not
    // settle between bytes and text.
    FileDataLoader::Load(persistent, packaged,
                         FileDataLoader::BytesCallback([&](const std::string& path, auto content)
                                                       { calls.emplace_back(path, std::move(content)); }));
    // No frame has been stepped since Load, so one recorded call means the callback ran before
    // Load returned.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, persistent);
    EXPECT_EQ(calls[0].second, (Core::Bytes{1, 2, 3}));
    // No line from the packaged reader shows that it was not used at all once the persistent file
    // had been found.
    EXPECT_FALSE(HasInfo("[StreamingAssetDataLoader]"));
}

TEST_F(HotUpdateFilesTest, PackagedReadsOnPlainAndAndroidPlatforms)
{
    const std::string missing = (m_PersistentRoot / "none.bytes").string();
    const std::string packaged = (m_PackagedRoot / "p.txt").string();
    const std::string absent = (m_PackagedRoot / "absent.txt").string();
    // A UTF-8 byte order mark followed by "hi", five bytes in all, to tell the byte form from the
    // text form.
    WriteBytes(packaged, {0xEF, 0xBB, 0xBF, 'h', 'i'});

    for (const auto platform : {Platform::PlatformKind::Other, Platform::PlatformKind::Android})
    {
        SCOPED_TRACE(std::string(Platform::ToString(platform)));
        // A new run for each platform also brings an empty log, so the messages checked below come
        // from this pass alone.
        StartRun("1.0.0", platform);
        const bool android = platform == Platform::PlatformKind::Android;
        std::vector<std::pair<std::string, std::optional<Core::Bytes>>> bytes;
        std::vector<std::pair<std::string, std::optional<std::string>>> texts;
        FileDataLoader::Load(missing, packaged,
                             FileDataLoader::BytesCallback([&](const std::string& p, auto c)
                                                           { bytes.emplace_back(p, std::move(c)); }));
        FileDataLoader::Load(missing, packaged,
                             FileDataLoader::TextCallback([&](const std::string& p, auto c)
                                                          { texts.emplace_back(p, std::move(c)); }));
        FileDataLoader::Load(missing, absent,
                             FileDataLoader::BytesCallback([&](const std::string& p, auto c)
                                                           { bytes.emplace_back(p, std::move(c)); }));
        EXPECT_EQ(bytes.size(), android ? 0u : 2u) << "plain files are read inside the call";
        // On Android this runs the frames that complete the requests. The callbacks refer to the
        // local vectors, so they must all have arrived before this pass ends.
        StepUntil([&] { return bytes.size() == 2 && texts.size() == 1; });
        ASSERT_EQ(bytes.size(), 2u);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(bytes[0].first, packaged);
        ASSERT_TRUE(bytes[0].second.has_value());
        EXPECT_EQ(bytes[0].second->size(), 5u);
        EXPECT_EQ(texts[0].first, packaged);
        // The text form drops the byte order mark when it reads a plain file but keeps it on
        // Android. The byte form keeps all five bytes on both.
        EXPECT_EQ(texts[0].second,
                  android ? std::optional<std::string>("\xEF\xBB\xBFhi") : std::optional<std::string>("hi"));
        EXPECT_EQ(bytes[1].first, absent);
        // A failed read still calls back, with the path and no content, so a caller waiting for
        // the answer is not left hanging.
        EXPECT_FALSE(bytes[1].second.has_value());

        EXPECT_TRUE(HasInfo("[StreamingAssetDataLoader](Load)filePath:[" + packaged + "]"));
        if (android)
        {
            EXPECT_TRUE(HasInfo("[StreamingAssetDataLoader](LoadByVeyraWebRequest)SendWebRequest:[" +
                                packaged + "]"));
            // The file facility's failure text (here the system's) and the URL.
            EXPECT_TRUE(HasError("[StreamingAssetDataLoader](LoadByVeyraWebRequest)Error:[No such file or "
                                 "directory], url:[" +
                                 absent + "]"));
        }
        else
        {
            EXPECT_TRUE(HasError("[StreamingAssetDataLoader](Load)Invalid filePath:[" + absent + "]"));
        }
    }
}

TEST_F(HotUpdateFilesTest, MissingCallbackIsLoggedNotCalled)
{
    StartRun();
    FileDataLoader::Load("a", "b", FileDataLoader::BytesCallback());
    EXPECT_TRUE(HasError("[FileDataLoader](Load)Invalid callback"));
}

TEST_F(HotUpdateFilesTest, LongPathRuleAndPosixReadOfLongPaths)
{
    // 259 units pass unchanged and 260 get the prefix, in line with the classic Windows path limit
    // of 260 characters.
    EXPECT_EQ(FileDataLoader::CheckFilePath(std::string(259, 'a')), std::string(259, 'a'));
    EXPECT_EQ(FileDataLoader::CheckFilePath(std::string(260, 'a')), "\\\\?\\" + std::string(260, 'a'));
    // Counted in UTF-16 units: 130 two-byte characters are 130 units; an emoji is two.
    std::string cjk;
    for (int i = 0; i < 130; ++i)
    {
        cjk += "\xc3\xa9";
    }
    // These 130 characters take 260 bytes in UTF-8, so a rule that counted bytes would wrongly add
    // the prefix here.
    EXPECT_EQ(FileDataLoader::CheckFilePath(cjk), cjk);
    std::string emoji;
    for (int i = 0; i < 130; ++i)
    {
        emoji += "\xf0\x9f\x8e\xae";
    }
    // 130 emoji at two units each reach exactly 260, while a count of characters would stop at 130
    // and leave the prefix out.
    EXPECT_EQ(FileDataLoader::CheckFilePath(emoji), "\\\\?\\" + emoji);

    StartRun();
    std::filesystem::path deep = m_PersistentRoot;
    // Each pass adds a separator and 40 characters, which takes the whole path past the 260 limit
    // while every single name stays short enough for the file system.
    while (deep.string().size() < 300)
    {
        deep /= std::string(40, 'd');
    }
    const std::string file = (deep / "x.bytes").string();
    WriteBytes(file, {7});
    std::string received;
    FileDataLoader::Load(file, "unused",
                         FileDataLoader::BytesCallback(
                             [&](const std::string& p, auto content)
                             {
                                 received = p;
                                 EXPECT_TRUE(content.has_value());
                             }));
    // Also shows that the callback ran, since received starts out empty.
    EXPECT_EQ(received, file) << "no long-path prefix outside Windows";
}

TEST_F(HotUpdateFilesTest, FirstStartAnswersAcrossRuns)
{
    struct RunCase
    {
        const char* version;
        bool expected;
        std::size_t infoLines; // the second line appears when a version is stored
    };
    // Nothing is stored before the first run, so it answers true. The second finds the same
    // version, the third finds 1.0.0 where it runs as 1.1.0, and the fourth matches again. This
    // works only because the stored version survives StartRun.
    const RunCase runs[] = {{"1.0.0", true, 1}, {"1.0.0", false, 2}, {"1.1.0", true, 2}, {"1.1.0", false, 2}};
    for (const RunCase& run : runs)
    {
        SCOPED_TRACE(run.version);
        StartRun(run.version);
        EXPECT_EQ(Core::FirstEnterGameCheck::IsFirstTimeEnterGame("Assembly"), run.expected);
        // The running version is stored by the end of these calls, so a new comparison would
        // answer false. Getting the same answer shows that it is kept for the run.
        EXPECT_EQ(Core::FirstEnterGameCheck::IsFirstTimeEnterGame("Assembly"), run.expected)
            << "fixed for the run";
        EXPECT_EQ(Platform::Preferences().GetString("bundleVersion_Assembly"), run.version);
        // The message contains a full-width comma, written as three escaped bytes. The literal
        // must break after it, because the "b" that follows is a hex digit and would be read as
        // part of the escape.
        EXPECT_TRUE(HasInfo("[SystemInfoUtility](IsFirstTimeEnterGameByApplicationVersion) version:[" +
                            std::string(run.version) +
                            "], key:[Assembly]\xEF\xBC\x8C"
                            "bundlerVersionKey:bundleVersion_Assembly"));
        // The count covers both calls above, so the repeated question adds no line of its own.
        EXPECT_EQ(Log().Count(LogType::Log), run.infoLines);
    }
    // Other keys are independent.
    EXPECT_TRUE(Core::FirstEnterGameCheck::IsFirstTimeEnterGame("Other"));
}

TEST_F(HotUpdateFilesTest, DeleteDirectoryIgnoresItsFlag)
{
    StartRun();
    const auto tree = m_PersistentRoot / "tree";
    WriteBytes(tree / "a" / "b" / "c.bytes", {1});
    // The link leads out of the tree to the packaged root. Deletion has to remove the link itself
    // and leave the directory behind it, with keep.txt, untouched.
    std::filesystem::create_symlink(m_PackagedRoot, tree / "link");
    WriteBytes(m_PackagedRoot / "keep.txt", {1});
    // The tree is not empty and the flag is false, yet everything goes, so callers cannot use the
    // flag to protect a directory that still has content.
    EXPECT_TRUE(IOUtil::DeleteDirectory(tree.string(), false));
    EXPECT_FALSE(std::filesystem::exists(tree));
    EXPECT_TRUE(std::filesystem::exists(m_PackagedRoot / "keep.txt")) << "links are not followed";
    // ReadAllBytes throws for a missing file, whereas FileDataLoader reports one through its
    // callback.
    EXPECT_THROW(IOUtil::ReadAllBytes((m_PersistentRoot / "none").string()), Core::FileReadError);
}

} // namespace
} // namespace Keldra::Testing
