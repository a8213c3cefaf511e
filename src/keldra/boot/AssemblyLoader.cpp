/*
 * Boots the game module: it creates the loading view, fetches the module's bytes, decrypts them,
 * checks their signature and invokes the entry method of the loaded module. The launch begun in
 * Awake waits for a UI handler, which may be registered before or after it. Reads may finish
 * later, so the steps from StartLoadAssembly on are chained by callbacks that share one
 * LaunchAttempt and hold the loader weakly. A stored copy that fails its signature check is
 * replaced once by the packaged copy, which goes through the same steps.
 */
#include "keldra/boot/AssemblyLoader.h"

#include "keldra/boot/Base64.h"
#include "keldra/boot/FileDataLoader.h"
#include "keldra/boot/FirstEnterGameCheck.h"
#include "keldra/boot/HotUpdateAssemblyInfoDefine.h"
#include "keldra/boot/IOUtil.h"
#include "keldra/boot/ModuleSignature.h"
#include "keldra/boot/TessikXOREncrypt.h"
#include "keldra/boot/detail/BootLog.h"
#include "keldra/platform/app/Application.h"

#include <filesystem>

namespace Keldra::Core
{

using Detail::BootLogError;
using Detail::BootLogInfo;

AssemblyLoader* AssemblyLoader::s_Instance = nullptr;

/// One run of the load (step 7 onwards); shared with the callbacks of asynchronous reads.
struct AssemblyLoader::LaunchAttempt
{
    std::string persistentPath;
    // Also tells the two copies apart: a callback path equal to this one is the packaged module,
    // for which there is no further fallback.
    std::string packagedPath;
    bool entryLoadedRaised = false;
};

namespace
{

// Searches depth first and tests an object before its children, so the outermost match on a branch
// wins. Null when no object has exactly this name.
Platform::SceneObject* FindCanvas(Platform::SceneObject& root)
{
    if (root.Name() == "Canvas")
    {
        return &root;
    }
    for (std::size_t i = 0; i < root.ChildCount(); ++i)
    {
        if (Platform::SceneObject* found = FindCanvas(root.Child(i)))
        {
            return found;
        }
    }
    return nullptr;
}

std::string SignaturePath(const std::string& filePath)
{
    return filePath + std::string(ModuleSignature::k_SignatureFileSuffix);
}

} // namespace

AssemblyLoader::BootHooks& AssemblyLoader::Hooks()
{
    static BootHooks hooks;
    return hooks;
}

AssemblyLoader::AssemblyLoader(std::shared_ptr<GameLoaderConfig> config,
                               std::shared_ptr<const Platform::SceneTemplate> initView)
    : gameLoaderConfig(std::move(config)), initViewGo(std::move(initView))
{
}

AssemblyLoader::~AssemblyLoader()
{
    // A loader that woke later has taken over s_Instance by then; the comparison leaves its
    // registration in place.
    if (s_Instance == this)
    {
        s_Instance = nullptr;
    }
}

std::optional<std::span<std::uint8_t>> AssemblyLoader::GetDecryptAssemblyBytes(std::span<std::uint8_t> data)
{
    return AssemblyEncrypt::GetDecryptAssemblyBytes(data);
}

void AssemblyLoader::Awake()
{
    BootLogInfo("[AssemblyLoader] AppVersion:" + Platform::Application().Version());
    s_Instance = this;
    if (gameLoaderConfig)
    {
        // An empty string means success. The settings have to be applied before InitProcess, which
        // can lead on to the decryption; an error is only logged and the boot goes on.
        if (const std::string error = ApplyCipherSettings(*gameLoaderConfig); !error.empty())
        {
            BootLogError("[AssemblyLoader](ApplyCipherSettings)" + error);
        }
    }
    CreateView();
    InitProcess();
}

void AssemblyLoader::OnDestroy()
{
    if (s_Instance == this)
    {
        s_Instance = nullptr;
    }
}

void AssemblyLoader::CreateView()
{
    Hooks().BootStarted.InvokeGuarded("AssemblyLoader.CreateView (boot started hook)");
    if (initViewGo)
    {
        Platform::SceneObject& view = Platform::Scene().Instantiate(*initViewGo);
        Platform::SceneObject* canvasObject = FindCanvas(view);
        canvas = (canvasObject != nullptr ? *canvasObject : view).Weak();
    }
}

void AssemblyLoader::InitProcess()
{
    s_EnableHybridCLR = true;
    m_Inited = true;
    // An exception that leaves InitCallback is logged below, and the UI launch after it is
    // skipped.
    try
    {
        InitCallback.Invoke();
        StartGameLoaderUIAndLaunch();
    }
    catch (...)
    {
        Detail::BootLogCurrentException("AssemblyLoader.InitProcess");
    }
}

void AssemblyLoader::StartGameLoaderUIAndLaunch()
{
    if (!m_GameLoaderUIHandler)
    {
        m_PendingGameLoaderLaunch = true;
        return;
    }
    m_GameLoaderUIHandler();
    StartLoadAssembly();
}

void AssemblyLoader::RegisterGameLoaderUIHandler(std::function<void()> handler)
{
    m_GameLoaderUIHandler = std::move(handler);
    if (m_PendingGameLoaderLaunch)
    {
        // Cleared before the launch, so a later registration does not launch again. The order also
        // matters for an empty handler: StartGameLoaderUIAndLaunch then sets the flag anew, and
        // clearing it afterwards would lose the pending launch.
        m_PendingGameLoaderLaunch = false;
        StartGameLoaderUIAndLaunch();
    }
}

void AssemblyLoader::Launch()
{
    StartLoadAssembly();
}

// Removes the stored modules when FirstEnterGameCheck reports a first entry for this key. False
// comes only from a failed delete and stops the launch; no first entry, a refused root and a
// missing directory all return true.
bool AssemblyLoader::DeleteHotUpdateAssemblyDirectory()
{
    const std::string key(k_FirstEnterCheckKey);
    if (!FirstEnterGameCheck::IsFirstTimeEnterGame(key))
    {
        BootLogInfo("[AssemblyLoader](DeleteHotUpdateAssemblyDirectory)Not FirstEnter");
        return true;
    }
    BootLogInfo("[AssemblyLoader](DeleteHotUpdateAssemblyDirectory)FirstEnter");
    const std::string& root = HotUpdateAssemblyInfoDefine::Current().k_PersistentRootPath;
    const std::string& persistentRoot = IOUtil::PersistentDataPath();
    // A relative root would turn the recursive delete loose on the working directory.
    if (persistentRoot.empty() || !std::filesystem::path(persistentRoot).is_absolute())
    {
        BootLogError(
            "[AssemblyLoader](DeleteHotUpdateAssemblyDirectory)Refused, persistent root is not an absolute "
            "path:[" +
            root + "]");
        return true;
    }
    if (!IOUtil::DirectoryExists(root))
    {
        return true;
    }
    if (!IOUtil::DeleteDirectory(root, true))
    {
        // Forget this version so that the next start tries again; stop this one.
        FirstEnterGameCheck::ClearStoredVersion(key);
        BootLogError("[AssemblyLoader](DeleteHotUpdateAssemblyDirectory)Delete failed:[" + root + "]");
        return false;
    }
    BootLogInfo("[AssemblyLoader](DeleteHotUpdateAssemblyDirectory)Delete:[" + root + "]");
    return true;
}

void AssemblyLoader::StartLoadAssembly()
{
    // Has to come before the read, which could otherwise pick up a module that is due for removal.
    if (!DeleteHotUpdateAssemblyDirectory())
    {
        return;
    }
    Hooks().EntryLoadStarted.InvokeGuarded("AssemblyLoader.StartLoadAssembly (entry load started hook)");

    auto attempt = std::make_shared<LaunchAttempt>();
    attempt->persistentPath =
        HotUpdateAssemblyInfoDefine::GetAssemblyPersistentPath(k_GameLoaderAssemblyFileName);
    attempt->packagedPath =
        HotUpdateAssemblyInfoDefine::GetAssemblyStreamingAssetPath(k_GameLoaderAssemblyFileName);
    // The callback owns a share of the attempt, so its paths outlive this function; if the loader
    // is destroyed before the read ends, the callback does nothing.
    FileDataLoader::Load(
        attempt->persistentPath, attempt->packagedPath,
        FileDataLoader::BytesCallback(
            [self = WeakAs<AssemblyLoader>(), attempt](const std::string& path, std::optional<Bytes> data)
            {
                if (AssemblyLoader* loader = self.Get())
                {
                    loader->OnLoadAssemblyDataCallback(attempt, path, std::move(data));
                }
            }));
}

void AssemblyLoader::OnLoadAssemblyDataCallback(const std::shared_ptr<LaunchAttempt>& attempt,
                                                const std::string& filePath, std::optional<Bytes> data)
{
    if (!data)
    {
        BootLogError("[AssemblyLoader](OnLoadAssemblyDataCallback)Load [" + filePath + "] failed");
        return;
    }
    if (!attempt->entryLoadedRaised)
    {
        // Raised once per launch, also when a rejected download falls back to the packaged copy.
        attempt->entryLoadedRaised = true;
        Hooks().EntryLoaded.InvokeGuarded("AssemblyLoader.OnLoadAssemblyDataCallback (entry loaded hook)");
    }
    // Works in place: the returned value serves only as the success flag, and the signature check
    // and the module runtime take the bytes of *data as this step leaves them.
    if (!GetDecryptAssemblyBytes(*data))
    {
        BootLogError("[AssemblyLoader](LoadAssembly)Load assembly failed:[" + filePath +
                     "] empty assembly data");
        return;
    }
    auto assembly = std::make_shared<Bytes>(std::move(*data));
    if (IsUnsignedAllowed())
    {
        // No signature is read in this case; OnSignatureLoaded asks IsUnsignedAllowed again, so
        // the nullopt is not reported as missing.
        OnSignatureLoaded(attempt, filePath, assembly, std::nullopt);
        return;
    }
    // filePath names the copy that was read. A stored file's signature is read right here, and a
    // missing one stays empty for VerifyAssembly to reject; a packaged one's comes through
    // StreamingAssetDataLoader and its callback.
    const bool persistent = filePath != attempt->packagedPath;
    const std::string signaturePath = SignaturePath(filePath);
    if (persistent)
    {
        std::optional<Bytes> signature;
        if (IOUtil::FileExists(signaturePath))
        {
            signature = IOUtil::ReadAllBytes(signaturePath);
        }
        OnSignatureLoaded(attempt, filePath, assembly, std::move(signature));
        return;
    }
    StreamingAssetDataLoader::Load(
        signaturePath,
        StreamingAssetDataLoader::BytesCallback(
            [self = WeakAs<AssemblyLoader>(), attempt, filePath, assembly](std::optional<Bytes> signature)
            {
                if (AssemblyLoader* loader = self.Get())
                {
                    loader->OnSignatureLoaded(attempt, filePath, assembly, std::move(signature));
                }
            }));
}

bool AssemblyLoader::IsUnsignedAllowed() const
{
    if (!gameLoaderConfig || !gameLoaderConfig->allowUnsignedModule)
    {
        return false;
    }
    // The configuration flag alone is not enough. Outside developer builds each call with the flag
    // set logs this error and still answers false, so the signature check takes place.
    if (!Platform::Application().IsDeveloperBuild())
    {
        BootLogError(
            "[AssemblyLoader](VerifyAssembly)allowUnsignedModule is ignored outside developer builds");
        return false;
    }
    return true;
}

// A missing configuration, invalid Base64 and a key of the wrong length all end at the size check
// with false. The signature is looked at only after that, so a bad key is what gets reported even
// when the signature is missing too.
bool AssemblyLoader::VerifyAssembly(const std::string& filePath, const Bytes& assembly,
                                    const std::optional<Bytes>& signature) const
{
    Bytes publicKey;
    if (gameLoaderConfig)
    {
        try
        {
            publicKey = Base64::Decode(gameLoaderConfig->moduleSignPublicKey);
        }
        catch (const FormatError&)
        {
            publicKey.clear();
        }
    }
    if (publicKey.size() != ModuleSignature::k_PublicKeySize)
    {
        BootLogError("[AssemblyLoader](VerifyAssembly)No valid moduleSignPublicKey in the configuration");
        return false;
    }
    if (!signature)
    {
        BootLogError("[AssemblyLoader](VerifyAssembly)Signature missing:[" + SignaturePath(filePath) + "]");
        return false;
    }
    if (!ModuleSignature::Verify(publicKey, assembly, *signature))
    {
        BootLogError("[AssemblyLoader](VerifyAssembly)Signature invalid:[" + filePath + "]");
        return false;
    }
    return true;
}

// Decides which copy runs. When a stored module fails, its path differs from packagedPath, so the
// packaged module is read and comes back through OnLoadAssemblyDataCallback for its own decryption
// and signature check. If that fails too, the paths are equal and the boot stops, so an attempt
// falls back at most once.
void AssemblyLoader::OnSignatureLoaded(const std::shared_ptr<LaunchAttempt>& attempt,
                                       const std::string& filePath, const std::shared_ptr<Bytes>& assembly,
                                       std::optional<Bytes> signature)
{
    if (IsUnsignedAllowed())
    {
        BootLogInfo("[AssemblyLoader](VerifyAssembly)Signature check skipped (developer build):[" + filePath +
                    "]");
    }
    else if (!VerifyAssembly(filePath, *assembly, signature))
    {
        if (filePath != attempt->packagedPath)
        {
            BootLogError(
                "[AssemblyLoader](VerifyAssembly)Stored module rejected, using the packaged module:[" +
                attempt->packagedPath + "]");
            StreamingAssetDataLoader::Load(
                attempt->packagedPath,
                StreamingAssetDataLoader::BytesCallback(
                    [self = WeakAs<AssemblyLoader>(), attempt](std::optional<Bytes> data)
                    {
                        if (AssemblyLoader* loader = self.Get())
                        {
                            loader->OnLoadAssemblyDataCallback(attempt, attempt->packagedPath,
                                                               std::move(data));
                        }
                    }));
            return;
        }
        BootLogError("[AssemblyLoader](VerifyAssembly)Packaged module rejected, boot stopped:[" + filePath +
                     "]");
        return;
    }
    LoadAndEnter(filePath, *assembly);
}

// Reached only with a module that passed VerifyAssembly or was let through by IsUnsignedAllowed. A
// failure here is final: the packaged copy is not tried when a stored module passes the check but
// does not load.
void AssemblyLoader::LoadAndEnter(const std::string& filePath, const Bytes& assembly)
{
    Platform::Host* host = Platform::Host::TryCurrent();
    Platform::IModuleRuntime* runtime = host != nullptr ? host->Find<Platform::IModuleRuntime>() : nullptr;
    if (runtime == nullptr)
    {
        BootLogError("[AssemblyLoader](LoadAssembly)Load assembly failed:[" + filePath +
                     "] no module runtime");
        return;
    }
    Platform::ModuleLoadResult loaded = runtime->LoadModule(assembly);
    if (!loaded)
    {
        BootLogError("[AssemblyLoader](LoadAssembly)Load assembly failed:[" + filePath + "] " + loaded.error);
        return;
    }
    EnterGame(loaded.module);
}

void AssemblyLoader::EnterGame(const std::shared_ptr<const Platform::Module>& assembly)
{
    const Platform::ModuleType* type = assembly->FindType(k_GameLoaderEntryTypeName);
    if (type == nullptr)
    {
        BootLogError("[AssemblyLoader](EnterGame)Type Not Found:[" + std::string(k_GameLoaderEntryTypeName) +
                     "][" + assembly->Name() + "]");
        return;
    }
    const Platform::ModuleMethod* method = type->FindMethod(k_GameLoaderEntryMethod);
    if (method == nullptr)
    {
        BootLogError("[AssemblyLoader](EnterGame)Method Not Found:[" + std::string(k_GameLoaderEntryMethod) +
                     "]");
        return;
    }
    // Set only once both lookups have succeeded, and before Invoke, so code run by the entry
    // method already finds m_Assembly filled.
    m_Assembly = assembly;
    method->Invoke();
}

} // namespace Keldra::Core
