#pragma once
/// @file AOTInitView.h
/// @brief The loading view (error notice with retry, version text, clear-cache button) and its
/// progress bar.
///
/// Threads: main thread only.

#include "keldra/boot/CallbackList.h"
#include "keldra/boot/GameViewManagerAOT.h"
#include "keldra/platform/ui/Widgets.h"

#include <functional>
#include <string>
#include <string_view>

namespace Keldra::Core
{

class AOTInitView final : public GameViewAOTBase
{
public:
    static constexpr std::string_view k_ViewKey = "AOTInitView";
    /// Engine error of a second loading view (which disables itself).
    static constexpr std::string_view k_DuplicateMessage =
        "[AOTInitView](Awake) A second loading view was instantiated; it is disabled";

    static AOTInitView* Instance() noexcept { return s_Instance; }

    Platform::WeakRef<Platform::SceneObject> m_FailedNoticeGO;
    Platform::WeakRef<Platform::SceneObject> m_ProgressNode;
    Platform::WeakRef<Platform::UI::Button> m_RetryButton;
    Platform::WeakRef<Platform::UI::Text> m_ErrorText;
    Platform::WeakRef<Platform::UI::Text> txtVersion;
    Platform::WeakRef<Platform::UI::Button> btnClearCache;
    std::function<void()> m_OnClickCallback;

    /// Adds `call` to the clear-cache button's click handlers (the button stays hidden).
    void SetClearCacheCall(std::function<void()> call);
    void OnProgress(float percent);
    void ShowNotice(std::string_view notice);
    /// Shows the error notice with `error`; the retry button then hides it and calls `onClick`.
    void OnError(std::string_view error, std::function<void()> onClick);
    void CloseError();
    void ResetInitProgressBar();
    void SetVisible(bool visible);
    /// Visible, no error notice, progress 0.05.
    void ShowEnterGameLoading();
    /// Puts `version` into the version text and announces it (`VersionSet`; telemetry takes it as
    /// its reported version).
    void SetVersion(std::string_view version);

    /// Raised by `SetVersion`; `FullVersion()` holds the version.
    static CallbackList& VersionSet();
    static const std::string& FullVersion();

    ~AOTInitView() override;

protected:
    void Awake() override;
    void Start() override;
    void OnDestroy() override;

private:
    void OnRetry();

    static AOTInitView* s_Instance;
};

class AOTInitProgressBar final : public Platform::Component
{
public:
    static constexpr std::string_view k_NoticeFormat = "正在初始化游戏内容，请稍后{0}%";
    static constexpr float k_MinProgress = 0.02f;
    /// 0.98f − 0.02f in single precision.
    static constexpr float k_ProgressSpan = 0.98f - 0.02f;
    static constexpr std::string_view k_DuplicateMessage =
        "[AOTInitProgressBar](Awake) A second progress bar was instantiated; it is disabled";

    static AOTInitProgressBar* Instance() noexcept { return s_Instance; }

    Platform::WeakRef<Platform::UI::Text> m_Notice;
    Platform::WeakRef<Platform::UI::Slider> m_Progress;

    /// Notice "正在初始化游戏内容，请稍后{0}%" with the whole percentage, slider 0.02 + p × 0.96.
    void OnProgress(float percent);
    void ShowNotice(std::string_view notice);
    void SetVisible(bool visible);
    void SetProgressVisible(bool visible);

    /// ⌊percent × 100⌋ in single precision, saturated to the 32-bit range (not-a-number: 0).
    static std::int32_t WholePercent(float percent) noexcept;
    static std::string NoticeText(float percent);

    ~AOTInitProgressBar() override;

protected:
    void Awake() override;
    void OnDestroy() override;

private:
    static AOTInitProgressBar* s_Instance;
};

} // namespace Keldra::Core
