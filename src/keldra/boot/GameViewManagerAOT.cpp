/*
 * Keeps views in a map from key to weak reference and takes them through loading, showing and
 * hiding. Open shows a live view at once; otherwise it records the key as loading and calls the
 * resource manager, whose completion leads to OnViewInstantiated. That step registers the new view
 * and shows it only if the key is still recorded, so Close cancels a pending show by removing the
 * record. The loading records and the resolved method are static and outlive a single manager
 * until ResetStatics clears them. Update separately rechecks the screen layout every few frames.
 */
#include "keldra/boot/GameViewManagerAOT.h"

#include "keldra/boot/AssemblyLoader.h"
#include "keldra/boot/HotUpdateTypeRegistry.h"
#include "keldra/boot/NativeUtility.h"
#include "keldra/core/Logger.h"
#include "keldra/platform/engine/Log.h"
#include "keldra/platform/ui/RectTransform.h"

#include <algorithm>
#include <exception>

namespace Keldra::Core
{

using AOT::Logger;

GameViewManagerAOT* GameViewManagerAOT::s_Instance = nullptr;
std::map<std::string, GameViewManagerAOT::OpenCallback, std::less<>> GameViewManagerAOT::m_LoadingViews;
std::function<GameViewManagerAOT::InstantiateAsyncSignature> GameViewManagerAOT::s_InstantiateAsyncMethod;

namespace
{

// An entry whose view is gone or about to be destroyed counts as missing, though it stays in the
// map. Open therefore loads such a key again and overwrites the entry.
GameViewAOTBase* LiveView(const std::map<std::string, Platform::WeakRef<GameViewAOTBase>, std::less<>>& map,
                          std::string_view key)
{
    const auto it = map.find(key);
    if (it == map.end())
    {
        return nullptr;
    }
    GameViewAOTBase* view = it->second.Get();
    return view != nullptr && !view->IsDestroyRequested() ? view : nullptr;
}

// Copies the keys because closing a view runs its hook, which may open or close other views and
// change the map during the loop.
std::vector<std::string>
Keys(const std::map<std::string, Platform::WeakRef<GameViewAOTBase>, std::less<>>& map)
{
    std::vector<std::string> keys;
    keys.reserve(map.size());
    for (const auto& [key, view] : map)
    {
        keys.push_back(key);
    }
    return keys;
}

} // namespace

GameViewManagerAOT::~GameViewManagerAOT()
{
    // Another manager may have registered itself in the meantime; its pointer must not be cleared
    // here.
    if (s_Instance == this)
    {
        s_Instance = nullptr;
    }
}

void GameViewManagerAOT::ResetStatics()
{
    // A load still under way finds no record when it completes, so its view is registered but kept
    // hidden. The instance pointer is not touched.
    m_LoadingViews.clear();
    s_InstantiateAsyncMethod = nullptr;
}

void GameViewManagerAOT::Awake()
{
    // Views placed in the template are registered under their object's name, and for equal names
    // the last one wins. They are hidden directly, without running the close hook.
    for (const auto& ref : views)
    {
        if (GameViewAOTBase* view = ref.Get())
        {
            viewMapByString[view->Object().Name()] = ref;
            view->Object().SetActive(false);
        }
    }
    s_Instance = this;
    if (auto* boot = Platform::Scene().FindFirst<AssemblyLoader>())
    {
        // The loader may keep this handler longer than the manager lives, hence the weak
        // reference; once the manager is gone the handler does nothing.
        boot->RegisterGameLoaderUIHandler(
            [self = WeakAs<GameViewManagerAOT>()]
            {
                if (GameViewManagerAOT* manager = self.Get())
                {
                    manager->CloseAll();
                    manager->Open(GameViewKeys::AOTInitView);
                }
            });
    }
    // Sets the scaler at once instead of waiting for the first periodic check.
    CheckScreenLayout();
}

void GameViewManagerAOT::OnDestroy()
{
    if (s_Instance == this)
    {
        s_Instance = nullptr;
    }
}

void GameViewManagerAOT::Update()
{
    // With an interval of 5, successive frames see 0, 1, 2, 3 and 4; the fifth runs the check and
    // starts again at 0.
    const int before = m_ScreenLayoutCheckFrame++;
    if (before >= k_ScreenLayoutCheckInterval - 1)
    {
        m_ScreenLayoutCheckFrame = 0;
        CheckScreenLayout();
    }
}

void GameViewManagerAOT::CheckScreenLayout()
{
    const bool matchHeight = ScreenLayoutUtility::IsUIMatchHeight();
    // The separate flag makes the first call go through whatever the cached value is; later calls
    // write only when the answer changes.
    if (m_HasCachedMatchHeight && m_CachedMatchHeight == matchHeight)
    {
        return;
    }
    m_HasCachedMatchHeight = true;
    m_CachedMatchHeight = matchHeight;
    if (auto* scaler = Object().GetComponent<Platform::UI::CanvasScaler>())
    {
        scaler->matchWidthOrHeight = matchHeight ? 1.0f : 0.0f;
    }
}

// The object is active and last among its siblings before the hook runs. The hook runs on each
// call, even if the view was already showing.
void GameViewManagerAOT::ShowView(GameViewAOTBase& view)
{
    view.Object().SetActive(true);
    view.Object().SetAsLastSibling();
    view.Open();
}

void GameViewManagerAOT::Open(std::string_view viewKey, OpenCallback onOpen)
{
    if (viewKey.empty())
    {
        Logger::LogError("[GameViewManagerAOT](Open) viewKey is null or empty.");
        return;
    }
    if (GameViewAOTBase* view = LiveView(viewMapByString, viewKey))
    {
        ShowView(*view);
        if (onOpen)
        {
            onOpen(*view);
        }
        return;
    }
    // No second load is started for a key already loading. The new callback replaces the earlier
    // one, even when the new one is empty.
    if (const auto loading = m_LoadingViews.find(viewKey); loading != m_LoadingViews.end())
    {
        Platform::EngineLog().Warning("[GameViewManagerAOT](Open)View " + std::string(viewKey) +
                                      " is loading.");
        loading->second = std::move(onOpen);
        return;
    }
    const std::string key(viewKey);
    // The record must exist before the load starts: if the completion runs inside the call,
    // OnViewInstantiated already looks for it and would otherwise hide the view.
    m_LoadingViews[key] = std::move(onOpen);
    std::string failure;
    bool started = false;
    try
    {
        started = InstantiateView(key);
    }
    catch (const std::exception& e)
    {
        failure = e.what();
    }
    catch (...)
    {
        failure = "unknown exception";
    }
    // An exception counts as a load that did not start. Erasing the record lets a later Open try
    // again, and the callback is dropped without being called.
    if (!started)
    {
        m_LoadingViews.erase(key);
        std::string message =
            Logger::StringFormat("[GameViewManagerAOT](Open)View not found and load failed: {0}", key);
        if (!failure.empty())
        {
            message += ", " + failure;
        }
        Logger::LogError(message);
    }
}

bool GameViewManagerAOT::InstantiateView(std::string_view viewKey)
{
    // The method is looked up by name when first needed, first through the registry and then
    // through its assemblies. A failed lookup is not cached, so the next load repeats it.
    if (!s_InstantiateAsyncMethod)
    {
        auto& registry = HotUpdateTypeRegistry::Instance();
        const HotUpdateTypeRegistry::Type* type = registry.GetType(k_ResourceManagerTypeName);
        if (type == nullptr)
        {
            type = registry.FindTypeInAssemblies(k_ResourceManagerTypeName);
        }
        if (type == nullptr)
        {
            Logger::LogError("[GameViewManagerAOT] KDResourceManager type not found.");
            return false;
        }
        const auto* method = type->FindMethod<InstantiateAsyncSignature>(k_InstantiateAsyncMethodName);
        // The entry may exist but hold an empty function, and calling that would throw.
        if (method == nullptr || !*method)
        {
            Logger::LogError("[GameViewManagerAOT] KDResourceManager.InstantiateAsync method not found.");
            return false;
        }
        s_InstantiateAsyncMethod = *method;
    }
    // A copy: the call may replace the cache (a test, or game code re-registering).
    const auto instantiate = s_InstantiateAsyncMethod;
    InstantiateCompletion completion =
        [self = WeakAs<GameViewManagerAOT>()](Platform::SceneObject* object, const std::any& userData)
    {
        GameViewManagerAOT* manager = self.Get();
        // The pointer form of any_cast gives null for a wrong type instead of throwing, so a
        // completion with an unexpected user value is ignored.
        const std::string* key = std::any_cast<std::string>(&userData);
        if (manager != nullptr && key != nullptr)
        {
            manager->OnViewInstantiated(object, *key);
        }
    };
    // The user value must be a std::string, because the completion casts to exactly that type; a
    // string_view would not match. Returning true means only that the call was made, as the
    // outcome arrives through the completion.
    instantiate(viewKey, std::move(completion), 0, std::any(std::string(viewKey)), &Object(), {}, true);
    return true;
}

void GameViewManagerAOT::OnViewInstantiated(Platform::SceneObject* object, const std::string& viewKey)
{
    OpenCallback callback;
    bool wasLoading = false;
    // The record is removed before anything else, so a callback that opens the same key again does
    // not find it loading, and a failed load can be retried.
    if (auto it = m_LoadingViews.find(viewKey); it != m_LoadingViews.end())
    {
        wasLoading = true;
        callback = std::move(it->second);
        m_LoadingViews.erase(it);
    }
    if (object == nullptr)
    {
        Logger::LogErrorFormat("[GameViewManagerAOT](OnViewInstantiated) load failed: {0}", viewKey);
        return;
    }
    object->SetParent(&Object(), false);
    if (auto* rect = object->GetComponent<Platform::UI::RectTransform>())
    {
        SetRectSafeArea(*rect);
    }
    auto* view = object->GetComponent<GameViewAOTBase>();
    if (view == nullptr)
    {
        Logger::LogErrorFormat("[GameViewManagerAOT](OnViewInstantiated) GameViewAOTBase not found on {0}",
                               viewKey);
        Platform::Scene().Destroy(*object);
        // Without a view component nothing in the map would refer to the object, so it is
        // destroyed rather than left under the manager.
        return;
    }
    const auto weak = view->WeakAs<GameViewAOTBase>();
    // The view is registered under the requested key and also under its object name, so either one
    // finds it.
    viewMapByString[viewKey] = weak;
    if (object->Name() != viewKey)
    {
        // May replace the view of another key that has this object's name.
        viewMapByString[object->Name()] = weak;
    }
    // The record is missing if the key was closed or the statics were reset during the load; the
    // view then stays available but hidden.
    if (wasLoading)
    {
        ShowView(*view);
        if (callback)
        {
            callback(*view);
        }
    }
    else
    {
        Close(viewKey);
    }
}

void GameViewManagerAOT::Close(std::string_view viewKey)
{
    if (viewKey.empty())
    {
        return;
    }
    // Only the record and its callback go; the load itself runs on and its view arrives hidden.
    if (auto it = m_LoadingViews.find(viewKey); it != m_LoadingViews.end())
    {
        m_LoadingViews.erase(it);
    }
    GameViewAOTBase* view = LiveView(viewMapByString, viewKey);
    // A view that is already hidden is skipped, so its close hook does not run a second time.
    if (view != nullptr && view->Object().ActiveSelf())
    {
        view->Object().SetActive(false);
        view->Close();
    }
}

// Exclusion compares keys, not views: a view registered as both "A" and "B" is still closed
// through "B" when only "A" is excluded. A key that is loading and has no map entry is not
// visited, so its load continues.
void GameViewManagerAOT::CloseAll(std::span<const std::string_view> excludes)
{
    for (const std::string& key : Keys(viewMapByString))
    {
        if (std::find(excludes.begin(), excludes.end(), std::string_view(key)) == excludes.end())
        {
            Close(key);
        }
    }
}

// Compares views instead of keys, so the kept view is spared under each of its names. If
// `keepViewKey` has no live view, every live view is closed.
void GameViewManagerAOT::CloseAllExcept(std::string_view keepViewKey)
{
    const GameViewAOTBase* keep = LiveView(viewMapByString, keepViewKey);
    for (const std::string& key : Keys(viewMapByString))
    {
        const GameViewAOTBase* view = LiveView(viewMapByString, key);
        if (view != nullptr && view != keep)
        {
            Close(key);
        }
    }
}

bool GameViewManagerAOT::IsViewActive(std::string_view viewKey) const
{
    if (viewKey.empty())
    {
        return false;
    }
    const GameViewAOTBase* view = LiveView(viewMapByString, viewKey);
    return view != nullptr && view->Object().ActiveSelf();
}

void GameViewManagerAOT::SetRectSafeArea(Platform::UI::RectTransform& rect)
{
    rect.Object().SetLocalScale(glm::vec3(1.0f));
    rect.anchoredPosition = glm::vec2(0.0f);
    rect.anchorMin = glm::vec2(0.0f);
    rect.anchorMax = glm::vec2(1.0f);
    rect.SetOffsetMin(glm::vec2(0.0f));
    rect.SetOffsetMax(glm::vec2(0.0f));
}

} // namespace Keldra::Core
