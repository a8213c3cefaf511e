#pragma once
/// @file GameViewManagerAOT.h
/// @brief The first screen's view manager: opens and closes full-screen views by key, loads
/// missing ones through the hot-update resource manager reached by name, keeps the canvas
/// scaler's width-or-height match in step with the screen, and is the boot's loading-UI handler.
///
/// View keys move between unknown, loading, present-inactive and present-active: `Open` loads an
/// unknown key (only the last `Open` callback of a loading key is called) and shows a present one;
/// `Close` hides a present view, and a key closed while loading is hidden as soon as it arrives.
///
/// Threads: main thread only.

#include "keldra/platform/scene/Scene.h"

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Keldra::Platform::UI
{
class RectTransform;
}

namespace Keldra::Core
{

/// Base of every view: `Open`/`Close` call the overridable hooks (which do nothing by default).
class GameViewAOTBase : public Platform::Component
{
public:
    void Open() { OnOpen(); }
    void Close() { OnClose(); }

protected:
    virtual void OnOpen() {}
    virtual void OnClose() {}
};

struct GameViewKeys
{
    static constexpr std::string_view LoginView = "LoginView_Initial";
    static constexpr std::string_view AOTInitView = "AOTInitView";
    static constexpr std::string_view ServerListView = "ServerListView_Initial";
    static constexpr std::string_view NoticeView = "NoticeView_Initial";
    static constexpr std::string_view ComplianceView = "ComplianceView_Initial";
    static constexpr std::string_view ProcedureMsgBoxView = "ProcedureMsgBoxView_Initial";
    static constexpr std::string_view QuestionTipsView = "QuestionTipsView_Initial";
    static constexpr std::string_view ProcedureWaitingView = "ProcedureWaitingView_Initial";
};

class GameViewManagerAOT final : public Platform::Component
{
public:
    using OpenCallback = std::function<void(GameViewAOTBase& view)>;
    /// Completion of the resource manager's instantiation: the created object (null on failure)
    /// and the user value given to the call.
    using InstantiateCompletion =
        std::function<void(Platform::SceneObject* object, const std::any& userData)>;
    /// The resource manager's "InstantiateAsync": key, completion, 32-bit integer, user value,
    /// parent, predicate on the created object, bool.
    using InstantiateAsyncSignature = void(std::string_view key, InstantiateCompletion onComplete,
                                           std::int32_t, std::any userData, Platform::SceneObject* parent,
                                           std::function<bool(Platform::SceneObject&)> predicate, bool);

    static constexpr std::string_view k_ResourceManagerTypeName =
        "Keldra.ResourceManagement.KDResourceManager";
    static constexpr std::string_view k_InstantiateAsyncMethodName = "InstantiateAsync";
    static constexpr int k_ScreenLayoutCheckInterval = 5;

    /// The live manager, or null.
    static GameViewManagerAOT* Instance() noexcept { return s_Instance; }

    /// The views placed in the template (set before the manager comes to life).
    std::vector<Platform::WeakRef<GameViewAOTBase>> views;
    std::map<std::string, Platform::WeakRef<GameViewAOTBase>, std::less<>> viewMapByString;

    /// Keys whose loading is under way, with the callback of the latest `Open` (may be empty).
    static std::map<std::string, OpenCallback, std::less<>> m_LoadingViews;
    /// The resolved "InstantiateAsync", cached after the first successful lookup.
    static std::function<InstantiateAsyncSignature> s_InstantiateAsyncMethod;

    void Open(std::string_view viewKey, OpenCallback onOpen = {});
    void Close(std::string_view viewKey);
    /// Closes every key not in `excludes` (empty: every key).
    void CloseAll(std::span<const std::string_view> excludes = {});
    /// Closes every key whose live view is not the view of `keepViewKey`.
    void CloseAllExcept(std::string_view keepViewKey);
    bool IsViewActive(std::string_view viewKey) const;

    /// Stretches a rectangle over its parent: scale 1, anchored position 0, anchors (0,0)-(1,1),
    /// offsets 0.
    static void SetRectSafeArea(Platform::UI::RectTransform& rect);

    /// Forgets the static state (a new run, or a test).
    static void ResetStatics();

    ~GameViewManagerAOT() override;

protected:
    void Awake() override;
    void Update() override;
    void OnDestroy() override;

private:
    void CheckScreenLayout();
    void ShowView(GameViewAOTBase& view);
    bool InstantiateView(std::string_view viewKey);
    void OnViewInstantiated(Platform::SceneObject* object, const std::string& viewKey);

    static GameViewManagerAOT* s_Instance;

    int m_ScreenLayoutCheckFrame = 0;
    bool m_HasCachedMatchHeight = false;
    bool m_CachedMatchHeight = false;
};

} // namespace Keldra::Core
