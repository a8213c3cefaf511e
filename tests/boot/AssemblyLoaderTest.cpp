/*
 * Boots AssemblyLoader against files on disk and checks which module ran, in what order the hooks
 * fired and what was logged. A test places modules under the persistent or packaged root, calls
 * StartRun, adjusts preferences, hooks or facilities, and then calls CreateLoader, since much of
 * the boot, often all of it, happens inside that call. The stored copy is tried first and the
 * packaged one is the fallback. Where both roots are filled they get different modules, so the
 * start counts tell which one was loaded. Files and preferences outlast a new StartRun, while
 * start counts begin again.
 */
#include "BootFixture.h"
#include "keldra/boot/FirstEnterGameCheck.h"
#include "keldra/platform/io/FileSystem.h"
#include "keldra/platform/io/PreferenceStore.h"

namespace Keldra::Testing
{
namespace
{

using Core::AssemblyLoader;
using Platform::LogType;

// "1000" is recorded even when no UI handler exists, "1010" comes before the module's bytes are
// there, and "1020" only once they have arrived, whether or not the module is then accepted.
const std::vector<std::string> k_FullOrder = {"1000", "ui", "1010", "1020"};

// Stores the version the loader compares with the running one. When they match, the start is not a
// first start and the persistent modules are kept; with another version or none stored, the loader
// deletes them before loading. Call it before CreateLoader.
void MarkStarted(const std::string& version)
{
    Platform::Preferences().SetString("bundleVersion_Assembly", version);
}

TEST_F(BootTest, StoredModuleRunsInsideTheCreationCallWithHooksInOrder)
{
    PlaceModule(Root::Persistent, KELDRA_TEST_MODULE_ALT);
    PlaceModule(Root::Packaged, KELDRA_TEST_MODULE);
    StartRun("2.0.0");
    MarkStarted("2.0.0");
    RecordHooks();

    AssemblyLoader& loader = CreateLoader(Config(), ViewTemplate());

    EXPECT_EQ(StartCount("alt"), 1u) << "the stored module ran inside the creation call";
    EXPECT_EQ(StartCount(), 0u);
    EXPECT_EQ(Events(), k_FullOrder);
    EXPECT_EQ(AssemblyLoader::Instance(), &loader);
    EXPECT_TRUE(loader.Inited());
    EXPECT_TRUE(AssemblyLoader::s_EnableHybridCLR);
    ASSERT_TRUE(loader.canvas);
    EXPECT_EQ(loader.canvas->Name(), "Canvas");
    ASSERT_NE(loader.LoadedAssembly(), nullptr);
    EXPECT_EQ(loader.LoadedAssembly()->Name(), "Keldra.HybridCLRCustom.Runtime");

    const auto infos = Log().Texts(LogType::Log);
    ASSERT_FALSE(infos.empty());
    EXPECT_EQ(infos.front(), "[AssemblyLoader] AppVersion:2.0.0");
    EXPECT_TRUE(HasInfo("[AssemblyLoader](DeleteHotUpdateAssemblyDirectory)Not FirstEnter"));
    EXPECT_FALSE(HasInfo("[StreamingAssetDataLoader]")) << "the packaged copy is never touched";
    EXPECT_EQ(Log().Count(LogType::Error), 0u);

    Platform::Scene().Destroy(loader.Object());
    StepUntil([] { return AssemblyLoader::Instance() == nullptr; }, 2);
    EXPECT_EQ(AssemblyLoader::Instance(), nullptr);
}

TEST_F(BootTest, FirstStartOfNewVersionDeletesStaleRootThenSecondStartKeepsIt)
{
    PlaceModule(Root::Persistent, KELDRA_TEST_MODULE_ALT);
    PlaceModule(Root::Packaged, KELDRA_TEST_MODULE);
    // A file other than the entry module, so that the delete is seen to take the whole directory
    // and not just one file.
    WriteBytes(m_PersistentRoot / "Assemblies" / "AOTMetadataAssemblies" / "old.dll.bytes", {1, 2, 3});
    StartRun("1.0.0");
    MarkStarted("1.0.0");
    StartRun("1.1.0"); // upgrade
    RecordHooks();

    CreateLoader(Config(), ViewTemplate());

    const std::string root = (m_PersistentRoot / "Assemblies").string();
    EXPECT_TRUE(HasInfo("[AssemblyLoader](DeleteHotUpdateAssemblyDirectory)FirstEnter"));
    EXPECT_TRUE(HasInfo("[AssemblyLoader](DeleteHotUpdateAssemblyDirectory)Delete:[" + root + "]"));
    EXPECT_FALSE(std::filesystem::exists(root));
    EXPECT_EQ(StartCount(), 1u) << "the packaged module ran";
    EXPECT_EQ(StartCount("alt"), 0u);
    EXPECT_EQ(Events(), k_FullOrder);
    EXPECT_EQ(Platform::Preferences().GetString("bundleVersion_Assembly"), "1.1.0");

    // A download arrives; the next start of the same version keeps and uses it.
    PlaceModule(Root::Persistent, KELDRA_TEST_MODULE_ALT);
    // No MarkStarted here: the boot above wrote 1.1.0 itself, and that mark now protects the
    // download.
    StartRun("1.1.0");
    CreateLoader(Config(), ViewTemplate());
    EXPECT_TRUE(HasInfo("[AssemblyLoader](DeleteHotUpdateAssemblyDirectory)Not FirstEnter"));
    EXPECT_TRUE(std::filesystem::exists(root));
    EXPECT_EQ(StartCount("alt"), 1u);
}

TEST_F(BootTest, WithoutUiHandlerNothingLoadsUntilOneIsRegistered)
{
    PlaceModule(Root::Packaged, KELDRA_TEST_MODULE);
    StartRun();
    RecordHooks();

    // A null view means no handler gets registered, so the loader initialises, raises its first
    // hook and then waits with the launch pending.
    AssemblyLoader& loader = CreateLoader(Config(), nullptr);
    EXPECT_TRUE(loader.Inited());
    EXPECT_TRUE(loader.IsLaunchPending());
    EXPECT_EQ(StartCount(), 0u);
    EXPECT_EQ(Events(), std::vector<std::string>{"1000"});

    // Registering while a launch is pending runs the handler and then the load inside this call,
    // so the counts can be checked right after it.
    loader.RegisterGameLoaderUIHandler(
        [this]
        {
            Events().push_back("ui");
            EXPECT_EQ(StartCount(), 0u) << "the handler runs before the load";
        });
    EXPECT_FALSE(loader.IsLaunchPending());
    EXPECT_EQ(StartCount(), 1u);
    EXPECT_EQ(Events(), k_FullOrder);

    // No launch pending: registering only stores the handler.
    bool replaced = false;
    loader.RegisterGameLoaderUIHandler([&] { replaced = true; });
    EXPECT_FALSE(replaced);
    EXPECT_EQ(StartCount(), 1u);

    // Launch runs the load again, without the handler.
    loader.Launch();
    EXPECT_FALSE(replaced);
    EXPECT_EQ(StartCount(), 2u);
}

TEST_F(BootTest, EntryFaultsStopTheBootWithTheirMessages)
{
    // One row per fault. With a null module no module is placed, and emptyFile then decides
    // whether a zero-length file is written in its stead, which separates a failed read from a
    // read that yields no bytes.
    struct Case
    {
        const char* name;
        const char* module; // null: no entry file at all
        bool emptyFile;
        std::vector<std::string> errors;
    };
    const std::string packaged = EntryPath(Root::Packaged);
    const Case cases[] = {
        {"no type",
         KELDRA_TEST_MODULE_NO_ENTRY_TYPE,
         false,
         {"[AssemblyLoader](EnterGame)Type Not "
          "Found:[Keldra.Core.GameLoaderEntry][Keldra.HybridCLRCustom.Runtime]"}},
        {"no method",
         KELDRA_TEST_MODULE_NO_START,
         false,
         {"[AssemblyLoader](EnterGame)Method Not Found:[Start]"}},
        {"no manifest",
         KELDRA_TEST_MODULE_NO_MANIFEST,
         false,
         {"[AssemblyLoader](LoadAssembly)Load assembly failed:"}},
        {"no data",
         nullptr,
         false,
         {"[StreamingAssetDataLoader](Load)Invalid filePath:[" + packaged + "]",
          "[AssemblyLoader](OnLoadAssemblyDataCallback)Load [" + packaged + "] failed"}},
        {"empty file",
         nullptr,
         true,
         {"[TessikXOREncrypt](EncryptInternal)Invalid data",
          "[AssemblyLoader](LoadAssembly)Load assembly failed:["}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Removes the module of the case before; otherwise "no data" would still find a file to
        // read.
        std::filesystem::remove_all(m_PackagedRoot / "Assemblies");
        if (c.module != nullptr)
        {
            PlaceModule(Root::Packaged, c.module);
        }
        if (c.emptyFile)
        {
            WriteBytes(packaged, {});
        }
        StartRun();
        AssemblyLoader& loader = CreateLoader(Config(), ViewTemplate());
        for (const std::string& error : c.errors)
        {
            EXPECT_TRUE(HasError(error)) << error;
        }
        EXPECT_EQ(StartCount(), 0u);
        EXPECT_EQ(loader.LoadedAssembly(), nullptr);
        EXPECT_EQ(Log().Count(LogType::Exception), 0u);
    }
}

TEST_F(BootTest, RejectedDownloadFallsBackToThePackagedModule)
{
    struct Case
    {
        const char* name;
        Signature signature;
        bool tamper;
        const char* error;
    };
    const Case cases[] = {
        {"unsigned", Signature::Missing, false, "[AssemblyLoader](VerifyAssembly)Signature missing:["},
        {"other key", Signature::OtherKey, false, "[AssemblyLoader](VerifyAssembly)Signature invalid:["},
        {"tampered", Signature::Valid, true, "[AssemblyLoader](VerifyAssembly)Signature invalid:["},
    };
    PlaceModule(Root::Packaged, KELDRA_TEST_MODULE);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PlaceModule(Root::Persistent, KELDRA_TEST_MODULE_ALT, c.signature);
        if (c.tamper)
        {
            Core::Bytes bytes = ReadBytes(EntryPath(Root::Persistent));
            // Flips the lowest bit of the middle byte, for example byte 500 of 1001, and leaves
            // the length alone, so only checking the content against the signature can notice it.
            // The file must not be empty, or index 0 would be out of range.
            bytes[bytes.size() / 2] ^= 0x01;
            WriteBytes(EntryPath(Root::Persistent), bytes);
        }
        StartRun();
        // Without the mark this would be a first start, and the stored module would be deleted
        // before its signature was looked at.
        MarkStarted("1.0.0");
        RecordHooks();
        // Starts the list over, so the comparison below covers one launch only and would show a
        // hook raised a second time by the fallback.
        Events().clear();
        CreateLoader(Config(), ViewTemplate());
        EXPECT_TRUE(HasError(c.error));
        EXPECT_TRUE(
            HasError("[AssemblyLoader](VerifyAssembly)Stored module rejected, using the packaged module:[" +
                     EntryPath(Root::Packaged) + "]"));
        EXPECT_EQ(StartCount("alt"), 0u);
        EXPECT_EQ(StartCount(), 1u);
        EXPECT_EQ(Events(), k_FullOrder) << "entry loaded is raised once per launch";
    }
}

TEST_F(BootTest, RejectedPackagedModuleStopsTheBoot)
{
    for (const Signature signature : {Signature::Missing, Signature::OtherKey})
    {
        PlaceModule(Root::Packaged, KELDRA_TEST_MODULE, signature);
        StartRun();
        AssemblyLoader& loader = CreateLoader(Config(), ViewTemplate());
        EXPECT_TRUE(HasError("[AssemblyLoader](VerifyAssembly)Packaged module rejected, boot stopped:[" +
                             EntryPath(Root::Packaged) + "]"));
        EXPECT_EQ(StartCount(), 0u);
        EXPECT_EQ(loader.LoadedAssembly(), nullptr);
    }

    // Without a public key nothing is trusted.
    PlaceModule(Root::Packaged, KELDRA_TEST_MODULE);
    StartRun();
    auto config = Config();
    // The module is one that boots with the full configuration, so the empty key is the only
    // reason left for the stop. It has to be cleared before CreateLoader gets the configuration.
    config->moduleSignPublicKey.clear();
    CreateLoader(config, ViewTemplate());
    EXPECT_TRUE(HasError("No valid moduleSignPublicKey"));
    EXPECT_EQ(StartCount(), 0u);
}

TEST_F(BootTest, UnsignedModulesAreAllowedOnlyInDeveloperBuilds)
{
    PlaceModule(Root::Packaged, KELDRA_TEST_MODULE, Signature::Missing);
    auto config = Config();
    config->allowUnsignedModule = true;

    // Module and configuration are the same in both runs; only the developer build flag changes,
    // and it alone decides whether the permission counts.
    StartRun("1.0.0", Platform::PlatformKind::Other, /*developerBuild=*/false);
    CreateLoader(config, ViewTemplate());
    EXPECT_TRUE(HasError("allowUnsignedModule is ignored outside developer builds"));
    EXPECT_EQ(StartCount(), 0u);

    StartRun("1.0.0", Platform::PlatformKind::Other, /*developerBuild=*/true);
    CreateLoader(config, ViewTemplate());
    EXPECT_EQ(StartCount(), 1u);
}

TEST_F(BootTest, ThrowingHookHandlersAreLoggedAndTheBootGoesOn)
{
    PlaceModule(Root::Packaged, KELDRA_TEST_MODULE);
    StartRun();
    auto& hooks = AssemblyLoader::Hooks();
    // Registered ahead of the recorder, so the full event list below also shows that a throw does
    // not cost the other handlers of a hook their call.
    AddHook(hooks.BootStarted, [] { throw std::runtime_error("telemetry init failed"); });
    RecordHooks();
    AddHook(hooks.EntryLoadStarted, [] { throw std::logic_error("click report failed"); });
    // An int is not a std::exception, so the loader has to catch anything thrown, not just
    // standard types; this is one of the three exceptions counted below.
    AddHook(hooks.EntryLoaded, [] { throw 42; });

    CreateLoader(nullptr, ViewTemplate()); // no configuration: hooks reading it must not stop the boot either
    EXPECT_EQ(Log().Count(LogType::Exception), 3u);
    EXPECT_TRUE(Log().Contains(LogType::Exception, "telemetry init failed"));
    // The list is complete although no module can pass the check without a key: the last hook
    // tells that the bytes were loaded, not that the module was accepted.
    EXPECT_EQ(Events(), k_FullOrder);
    EXPECT_TRUE(HasError("No valid moduleSignPublicKey")) << "the boot went on to the signature check";
}

TEST_F(BootTest, ThrowingInitCallbackOrEntryIsAnUnhandledInitError)
{
    PlaceModule(Root::Packaged, KELDRA_TEST_MODULE);
    StartRun();
    RecordHooks();

    // The init callback can only be attached once the component exists; the view does it.
    auto view = std::make_shared<Platform::SceneTemplate>();
    view->name = "AOTInitView";
    view->build = [this](Platform::SceneObject&)
    {
        AssemblyLoader::Instance()->InitCallback.Add([] { throw std::runtime_error("init handler failed"); });
        AssemblyLoader::Instance()->RegisterGameLoaderUIHandler([this] { Events().push_back("ui"); });
    };
    AssemblyLoader& loader = CreateLoader(Config(), view);
    // A throwing init callback leaves the loader marked as initialised, yet the launch behind it
    // is abandoned, unlike a throwing hook handler, after which the boot goes on.
    EXPECT_TRUE(loader.Inited());
    EXPECT_TRUE(Log().Contains(LogType::Exception, "init handler failed"));
    EXPECT_EQ(Events(), std::vector<std::string>{"1000"}) << "the remaining steps did not run";
    EXPECT_EQ(StartCount(), 0u);
}

TEST_F(BootTest, FirstStartDeleteIsRefusedForRelativePersistentRoot)
{
    const TempDir cwd;
    const auto previous = std::filesystem::current_path();
    // With an empty persistent root the path to delete is just "Assemblies", resolved against the
    // working directory. The directory made here sits exactly where such a delete would strike, so
    // its survival shows the refusal.
    std::filesystem::create_directories(cwd.Path() / "Assemblies" / "keep");
    std::filesystem::current_path(cwd.Path());
    PlaceModule(Root::Packaged, KELDRA_TEST_MODULE);
    m_PersistentRootOverride = std::filesystem::path();
    StartRun();
    CreateLoader(Config(), ViewTemplate());
    // Restored before the checks, and so before the temporary directory goes out of scope, because
    // the working directory is shared by the whole process.
    std::filesystem::current_path(previous);

    EXPECT_TRUE(HasError("[AssemblyLoader](DeleteHotUpdateAssemblyDirectory)Refused"));
    EXPECT_TRUE(std::filesystem::exists(cwd.Path() / "Assemblies" / "keep"));
    EXPECT_EQ(StartCount(), 1u) << "the boot goes on without the delete";
}

/// Fails directory deletes: stands in for a permission fault that root cannot produce here.
class UndeletableFileSystem final : public Platform::IFileSystem
{
public:
    explicit UndeletableFileSystem(std::shared_ptr<Platform::IFileSystem> inner) : m_Inner(std::move(inner))
    {
    }
    bool FileExists(const std::filesystem::path& p) const override { return m_Inner->FileExists(p); }
    bool DirectoryExists(const std::filesystem::path& p) const override
    {
        return m_Inner->DirectoryExists(p);
    }
    std::optional<Platform::ByteBuffer> ReadBytes(const std::filesystem::path& p) const override
    {
        return m_Inner->ReadBytes(p);
    }
    std::optional<std::string> ReadText(const std::filesystem::path& p) const override
    {
        return m_Inner->ReadText(p);
    }
    bool WriteBytes(const std::filesystem::path& p, std::span<const std::uint8_t> b) override
    {
        return m_Inner->WriteBytes(p, b);
    }
    bool WriteText(const std::filesystem::path& p, std::string_view t) override
    {
        return m_Inner->WriteText(p, t);
    }
    bool DeleteFile(const std::filesystem::path& p) override { return m_Inner->DeleteFile(p); }
    bool CreateDirectory(const std::filesystem::path& p) override { return m_Inner->CreateDirectory(p); }
    // Reports failure without touching the inner file system, so the stale files stay on disk.
    // Only this call is changed; the others are forwarded, letting the boot read and write as
    // usual.
    bool DeleteDirectory(const std::filesystem::path&, bool) override { return false; }
    void ReadPackagedAsset(const std::filesystem::path& p, Platform::PackagedAssetCallback c) override
    {
        m_Inner->ReadPackagedAsset(p, std::move(c));
    }

private:
    std::shared_ptr<Platform::IFileSystem> m_Inner;
};

TEST_F(BootTest, FailedDeleteClearsTheFirstStartMarkSoTheNextStartRetries)
{
    PlaceModule(Root::Persistent, KELDRA_TEST_MODULE_ALT);
    PlaceModule(Root::Packaged, KELDRA_TEST_MODULE);
    StartRun("3.0.0");
    Host().Set<Platform::IFileSystem>(
        std::make_shared<UndeletableFileSystem>(Host().Share<Platform::IFileSystem>()));

    CreateLoader(Config(), ViewTemplate());
    EXPECT_TRUE(HasError("[AssemblyLoader](DeleteHotUpdateAssemblyDirectory)Delete failed:["));
    // The mark is taken back after a failed delete. Had it stayed, the next start would count as a
    // repeat of 3.0.0, keep the stale module and run it.
    EXPECT_FALSE(Platform::Preferences().HasKey("bundleVersion_Assembly"));
    EXPECT_EQ(StartCount(), 0u);
    EXPECT_EQ(StartCount("alt"), 0u) << "the stale module is never loaded";

    StartRun("3.0.0");
    CreateLoader(Config(), ViewTemplate());
    EXPECT_TRUE(HasInfo("[AssemblyLoader](DeleteHotUpdateAssemblyDirectory)FirstEnter"));
    EXPECT_FALSE(std::filesystem::exists(m_PersistentRoot / "Assemblies"));
    EXPECT_EQ(StartCount(), 1u);
}

TEST_F(BootTest, AndroidPackagedModuleArrivesOnALaterFrame)
{
    PlaceModule(Root::Packaged, KELDRA_TEST_MODULE);
    StartRun("1.0.0", Platform::PlatformKind::Android);
    RecordHooks();

    AssemblyLoader& loader = CreateLoader(Config(), ViewTemplate());
    // On Android the packaged file is fetched by a web request, so CreateLoader returns with the
    // load begun but no bytes yet: the first three events are there, the last is not.
    EXPECT_EQ(StartCount(), 0u);
    EXPECT_EQ(Events(), (std::vector<std::string>{"1000", "ui", "1010"}));
    EXPECT_TRUE(HasInfo("[StreamingAssetDataLoader](LoadByVeyraWebRequest)SendWebRequest:[" +
                        EntryPath(Root::Packaged) + "]"));

    StepUntil([&] { return loader.LoadedAssembly() != nullptr; });
    EXPECT_EQ(StartCount(), 1u);
    EXPECT_EQ(Events(), k_FullOrder);
}

TEST_F(BootTest, LoaderDestroyedBeforeThePackagedReadCompletesLoadsNothing)
{
    PlaceModule(Root::Packaged, KELDRA_TEST_MODULE);
    StartRun("1.0.0", Platform::PlatformKind::Android);
    AssemblyLoader& loader = CreateLoader(Config(), ViewTemplate());
    // Destroyed while the packaged read is still pending. The condition below is never true, so
    // all four steps run and give the read time to finish; a start count of 0 then shows that a
    // late answer loads nothing.
    Platform::Scene().Destroy(loader.Object());
    StepUntil([] { return false; }, 4);
    EXPECT_EQ(AssemblyLoader::Instance(), nullptr);
    EXPECT_EQ(StartCount(), 0u);
}

} // namespace
} // namespace Keldra::Testing
