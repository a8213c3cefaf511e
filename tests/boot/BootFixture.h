/*
 * Plays several application starts inside one test, over files that stay on disk between them. A
 * test usually places a module with PlaceModule, opens a run with StartRun and calls CreateLoader,
 * then checks the captured log lines and Events(). The roots, the signing keys and the recorded
 * events last for the whole test, while the host, its scope, the log sink and the hook handles are
 * dropped by EndRun and, for the first three, made anew by StartRun. Host(), Log() and the log
 * queries dereference pointers that are null outside a run, so they need a StartRun first.
 */
#pragma once
// A boot test fixture: real persistent and packaged roots in a temporary directory, one headless
// host per simulated start ("run"), the native module runtime, a signing key and test modules.

#include "BootTestSupport.h"
#include "keldra/boot/AssemblyLoader.h"
#include "keldra/boot/Base64.h"
#include "keldra/boot/HotUpdateAssemblyInfoDefine.h"
#include "keldra/boot/IOUtil.h"
#include "keldra/boot/ModuleSignature.h"
#include "keldra/boot/TessikAESEncrypt.h"
#include "keldra/boot/TessikXOREncrypt.h"
#include "keldra/platform/engine/headless/HeadlessFrameLoop.h"
#include "keldra/platform/engine/headless/HeadlessLog.h"
#include "keldra/platform/headless/HeadlessHost.h"
#include "keldra/platform/runtime/headless/NativeModuleRuntime.h"

#include <gtest/gtest.h>

namespace Keldra::Testing
{

class BootTest : public ::testing::Test
{
protected:
    enum class Root
    {
        Persistent,
        Packaged
    };

    void SetUp() override
    {
        // Each test gets its own pair: Config() publishes the public half and PlaceModule signs
        // with the private half, so the two match without any shared key file.
        m_Keys = Core::ModuleSignature::GenerateKeyPair();
        m_PersistentRoot = m_Temp.Path() / "persistent";
        m_PackagedRoot = m_Temp.Path() / "package" / "StreamingAssets";
        std::filesystem::create_directories(m_PersistentRoot);
        std::filesystem::create_directories(m_PackagedRoot);
    }

    void TearDown() override
    {
        // Ends the run explicitly, because plain member destruction would take the log sink down
        // before the host whose log still refers to it. The hook handlers also capture this and
        // must be gone before the fixture is.
        EndRun();
        // The cipher keys are static and outlast the fixture, so a key left here would carry over
        // into the next test.
        Core::TessikXOREncrypt::SetConfiguredKey({});
        Core::TessikXOREncrypt::SetKey({});
        Core::TessikAESEncrypt::SetConfiguredKey({}, {});
    }

    /// Starts a simulated process run: fresh per-run state and a new host over the same roots.
    void StartRun(const std::string& version = "1.0.0",
                  Platform::PlatformKind platform = Platform::PlatformKind::Other,
                  bool developerBuild = false)
    {
        // A second StartRun in the same test closes the earlier run first. On the first call there
        // is nothing to close and this has no effect.
        EndRun();
        // Answers kept for a whole run, such as the persistent path and the first-start result,
        // must be forgotten here, or the new run would still see those of the previous one.
        Core::ResetBootRunState();
        Platform::HeadlessHostOptions options;
        options.console = false;
        options.application.version = version;
        options.application.platform = platform;
        options.application.developerBuild = developerBuild;
        // An override has to be set before StartRun. It changes only what the host reports:
        // EntryPath and PlaceModule go on using m_PersistentRoot.
        options.application.persistentDataPath = m_PersistentRootOverride.value_or(m_PersistentRoot);
        options.application.streamingAssetsPath = m_PackagedRoot;
        m_Host = Platform::CreateHeadlessHost(options);
        // A runtime the host already provides is kept; the native one only fills the gap.
        if (m_Host->Find<Platform::IModuleRuntime>() == nullptr)
        {
            m_Host->Set<Platform::IModuleRuntime>(Platform::CreateNativeModuleRuntime());
        }
        m_Scope = std::make_unique<Platform::ScopedHost>(*m_Host);
        // A new sink for each run makes log counts start from zero. It is attached after the host
        // is built, so lines logged during host creation are not captured.
        m_Log = std::make_unique<Platform::CaptureSink>();
        m_Host->Get<Platform::ILog>().AddSink(m_Log->Sink());
    }

    // May be called with no run open, since the handle list is then empty and resetting null
    // pointers does nothing. m_Events is left alone, so events add up across the runs of a test.
    void EndRun()
    {
        for (auto& [list, handle] : m_HookHandles)
        {
            list->Remove(handle);
        }
        m_HookHandles.clear();
        // The order matters: the scope refers to the host and goes first, and the sink goes last
        // because the host's log holds it until the host is destroyed.
        m_Scope.reset();
        m_Host.reset();
        m_Log.reset();
    }

    Platform::Host& Host() { return *m_Host; }
    Platform::CaptureSink& Log() { return *m_Log; }

    /// A configuration with the test's public key and XOR key.
    std::shared_ptr<Core::GameLoaderConfig> Config() const
    {
        // Every call builds a new object, so a test can change fields in one configuration without
        // touching another. Both keys travel as Base64 text, the form the configuration file uses.
        auto config = std::make_shared<Core::GameLoaderConfig>();
        config->moduleSignPublicKey = Core::Base64::Encode(m_Keys.publicKey);
        config->assemblyXorKey = Core::Base64::Encode(TestXorKey());
        return config;
    }

    // Only builds the path. The directories below the root do not exist until WriteBytes creates
    // them.
    std::string EntryPath(Root root) const
    {
        const auto base = root == Root::Persistent ? m_PersistentRoot : m_PackagedRoot;
        return (base / "Assemblies" / "HotUpdateAssemblies" / "Keldra.HybridCLRCustom.Runtime.dll.bytes")
            .string();
    }

    // OtherKey gives a well-formed signature made with a throwaway key pair, so it fails against
    // the public key in Config() for its signer and not for its shape.
    enum class Signature
    {
        Valid,
        Missing,
        OtherKey,
    };

    /// Writes the scrambled module and (unless told otherwise) its signature into a root.
    void PlaceModule(Root root, const char* modulePath, Signature signature = Signature::Valid)
    {
        // ReadBytes gives an empty result for a missing file, so the assertion catches a wrong
        // module path. A failed ASSERT here returns from this helper only; the calling test keeps
        // running.
        const Core::Bytes plain = ReadBytes(modulePath);
        ASSERT_FALSE(plain.empty()) << modulePath;
        // EncryptInternal changes its buffer in place, so it gets a copy. The plain bytes are
        // still needed below, because the signature covers the module before scrambling.
        Core::Bytes scrambled = plain;
        ASSERT_TRUE(Core::TessikXOREncrypt::EncryptInternal(scrambled, TestXorKey()).has_value());
        WriteBytes(EntryPath(root), scrambled);
        const std::string sigPath = EntryPath(root) + ".sig";
        // Clears a signature left by an earlier PlaceModule on the same root; without this,
        // Missing could leave a valid one behind. Removing a file that does not exist is not an
        // error.
        std::filesystem::remove(sigPath);
        if (signature == Signature::Valid)
        {
            WriteBytes(sigPath, Core::ModuleSignature::Sign(m_Keys.privateKey, plain));
        }
        else if (signature == Signature::OtherKey)
        {
            WriteBytes(sigPath, Core::ModuleSignature::Sign(
                                    Core::ModuleSignature::GenerateKeyPair().privateKey, plain));
        }
    }

    /// Records the boot hooks into `Events()` ("1000", "1010", "1020") until the run ends.
    void RecordHooks()
    {
        // Call this after StartRun, and again for each later run, because StartRun goes through
        // EndRun, which removes the handlers. Each handle is stored with its list so that EndRun
        // can take it out of the right one.
        auto& hooks = Core::AssemblyLoader::Hooks();
        m_HookHandles.emplace_back(&hooks.BootStarted,
                                   hooks.BootStarted.Add([this] { m_Events.push_back("1000"); }));
        m_HookHandles.emplace_back(&hooks.EntryLoadStarted,
                                   hooks.EntryLoadStarted.Add([this] { m_Events.push_back("1010"); }));
        m_HookHandles.emplace_back(&hooks.EntryLoaded,
                                   hooks.EntryLoaded.Add([this] { m_Events.push_back("1020"); }));
    }
    void AddHook(Core::CallbackList& list, std::function<void()> handler)
    {
        // EndRun removes this handler too, so whatever it captures must live until the run ends.
        m_HookHandles.emplace_back(&list, list.Add(std::move(handler)));
    }

    /// A loading view whose view manager registers the UI handler at its creation.
    std::shared_ptr<const Platform::SceneTemplate> ViewTemplate()
    {
        auto view = std::make_shared<Platform::SceneTemplate>();
        view->name = "AOTInitView";
        // Captures the fixture, so the template must not be built after the test is over. Building
        // adds a Canvas under the given root, and the ViewManager on it registers the UI handler
        // when it awakes.
        view->build = [this](Platform::SceneObject& root)
        {
            Platform::SceneObject& canvas = root.Scene().CreateObject("Canvas", &root);
            canvas.AddComponent<ViewManager>(this);
        };
        return view;
    }

    /// Creates the boot component as the engine does; its start sequence runs in this call.
    Core::AssemblyLoader& CreateLoader(std::shared_ptr<Core::GameLoaderConfig> config,
                                       std::shared_ptr<const Platform::SceneTemplate> view)
    {
        Platform::SceneObject& object = Platform::Scene().CreateObject("AssemblyLoader");
        return object.AddComponent<Core::AssemblyLoader>(std::move(config), std::move(view));
    }

    /// Runs frames until `done` or the frame budget is spent.
    template <class Pred> void StepUntil(Pred done, int frames = 10)
    {
        // The condition is tested before each step, so no frame runs if it already holds. Running
        // out of frames is not a failure in itself; the caller must check the outcome afterwards.
        auto* loop = Platform::HeadlessLoop(*m_Host);
        ASSERT_NE(loop, nullptr);
        for (int i = 0; i < frames && !done(); ++i)
        {
            loop->Step();
        }
    }

    std::size_t StartCount(std::string_view tag = {}) const
    {
        // Whole lines are compared, not fragments. With no tag, "[GameLoaderEntry] Start v2" is
        // not counted; with the tag "v2", it is the only text that is.
        const std::string text =
            tag.empty() ? "[GameLoaderEntry] Start" : "[GameLoaderEntry] Start " + std::string(tag);
        const auto texts = m_Log->Texts(Platform::LogType::Log);
        return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
    }

    bool HasError(std::string_view fragment) const
    {
        return m_Log->Contains(Platform::LogType::Error, fragment);
    }
    bool HasInfo(std::string_view fragment) const
    {
        return m_Log->Contains(Platform::LogType::Log, fragment);
    }

    std::vector<std::string>& Events() { return m_Events; }

    // Declared before the other members, so it is destroyed after them and the directory outlives
    // whatever uses its paths.
    TempDir m_Temp;
    std::filesystem::path m_PersistentRoot;
    std::filesystem::path m_PackagedRoot;
    std::optional<std::filesystem::path> m_PersistentRootOverride;
    Core::ModuleSignature::KeyPair m_Keys;

private:
    class ViewManager final : public Platform::Component
    {
    public:
        explicit ViewManager(BootTest* test) : m_Test(test) {}

    protected:
        void Awake() override
        {
            // Instance() is dereferenced unchecked, so the loader must already be registered when
            // its view is built. The handler adds "ui" to the same list as the hooks, which lets a
            // test check their relative order.
            Core::AssemblyLoader::Instance()->RegisterGameLoaderUIHandler(
                [test = m_Test] { test->m_Events.push_back("ui"); });
        }

    private:
        BootTest* m_Test;
    };

    std::unique_ptr<Platform::Host> m_Host;
    std::unique_ptr<Platform::ScopedHost> m_Scope;
    std::unique_ptr<Platform::CaptureSink> m_Log;
    std::vector<std::pair<Core::CallbackList*, Core::CallbackList::Handle>> m_HookHandles;
    std::vector<std::string> m_Events;
};

} // namespace Keldra::Testing
