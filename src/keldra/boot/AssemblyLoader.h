#pragma once
/// @file AssemblyLoader.h
/// @brief The boot component: from its creation to the entry method of the game module.
///
/// Creating the component (its `Awake`) runs the start sequence: log the version, set
/// `Instance`, raise *boot started*, instantiate the loading view, run the initialisation process,
/// prepare the loading UI, clear stale hot-update files on the first start of a new version,
/// raise *entry load started*, read the entry module (persistent root first, packaged root
/// second), raise *entry loaded*, unscramble it, check its signature, load it and invoke
/// `Keldra.Core.GameLoaderEntry.Start`.
///
/// A downloaded (persistent) module whose signature does not verify is logged and treated as
/// absent: the packaged module is used. A packaged module that does not verify stops the boot.
/// `allowUnsignedModule` in the configuration skips the check, in developer builds only.
///
/// Threads: main thread. Hook handlers and `InitCallback` may be added from any thread.

#include "keldra/boot/CallbackList.h"
#include "keldra/boot/CryptoErrors.h"
#include "keldra/boot/GameLoaderConfig.h"
#include "keldra/platform/runtime/ModuleRuntime.h"
#include "keldra/platform/scene/Scene.h"

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace Keldra::Core
{

class AssemblyLoader final : public Platform::Component
{
public:
    static constexpr std::string_view k_GameLoaderAssemblyName = "Keldra.HybridCLRCustom.Runtime";
    static constexpr std::string_view k_GameLoaderAssemblyFileName =
        "Keldra.HybridCLRCustom.Runtime.dll.bytes";
    static constexpr std::string_view k_GameLoaderEntryTypeName = "Keldra.Core.GameLoaderEntry";
    static constexpr std::string_view k_GameLoaderEntryMethod = "Start";
    /// Key of the first-start check that guards the hot-update root.
    static constexpr std::string_view k_FirstEnterCheckKey = "Assembly";

    /// The three points of the start sequence where telemetry acts. A handler that throws is
    /// logged as an exception entry; the other handlers and the boot go on.
    struct BootHooks
    {
        CallbackList BootStarted;      ///< before the loading view is created
        CallbackList EntryLoadStarted; ///< before the entry module is read
        CallbackList EntryLoaded;      ///< entry data at hand, before it is unscrambled
    };
    static BootHooks& Hooks();

    /// `config` and `initView` are what the scene assigns; either may be null.
    AssemblyLoader(std::shared_ptr<GameLoaderConfig> config,
                   std::shared_ptr<const Platform::SceneTemplate> initView);
    ~AssemblyLoader() override;

    /// The live boot component, or null before creation and after destruction.
    static AssemblyLoader* Instance() noexcept { return s_Instance; }
    /// Set when the start sequence runs; nothing here reads it.
    static inline bool s_EnableHybridCLR = false;

    std::shared_ptr<GameLoaderConfig> gameLoaderConfig;
    std::shared_ptr<const Platform::SceneTemplate> initViewGo;
    /// The canvas root of the instantiated loading view (its "Canvas" object, else its root).
    Platform::WeakRef<Platform::SceneObject> canvas;
    /// Invoked once by the initialisation process; an exception stops the rest of the boot.
    CallbackList InitCallback;

    bool Inited() const noexcept { return m_Inited; }
    bool IsLaunchPending() const noexcept { return m_PendingGameLoaderLaunch; }
    /// The loaded entry module, once `Start` has been found (null before).
    std::shared_ptr<const Platform::Module> LoadedAssembly() const noexcept { return m_Assembly; }

    /// Unscrambles in place; nothing for empty data.
    static std::optional<std::span<std::uint8_t>> GetDecryptAssemblyBytes(std::span<std::uint8_t> data);

    /// Stores the loading-UI handler; when a launch is pending, runs it now (handler, then load).
    void RegisterGameLoaderUIHandler(std::function<void()> handler);
    /// Loads the entry module and enters the game, without the UI handler. Each call launches
    /// once more (a call while a packaged read is outstanding starts a second load).
    void Launch();

protected:
    void Awake() override;
    void OnDestroy() override;

private:
    struct LaunchAttempt;

    void CreateView();
    void InitProcess();
    void StartGameLoaderUIAndLaunch();
    void StartLoadAssembly();
    bool DeleteHotUpdateAssemblyDirectory();
    void OnLoadAssemblyDataCallback(const std::shared_ptr<LaunchAttempt>& attempt,
                                    const std::string& filePath, std::optional<Bytes> data);
    void OnSignatureLoaded(const std::shared_ptr<LaunchAttempt>& attempt, const std::string& filePath,
                           const std::shared_ptr<Bytes>& assembly, std::optional<Bytes> signature);
    bool IsUnsignedAllowed() const;
    bool VerifyAssembly(const std::string& filePath, const Bytes& assembly,
                        const std::optional<Bytes>& signature) const;
    void LoadAndEnter(const std::string& filePath, const Bytes& assembly);
    void EnterGame(const std::shared_ptr<const Platform::Module>& assembly);

    static AssemblyLoader* s_Instance;

    std::function<void()> m_GameLoaderUIHandler;
    bool m_PendingGameLoaderLaunch = false;
    bool m_Inited = false;
    std::shared_ptr<const Platform::Module> m_Assembly;
};

} // namespace Keldra::Core
