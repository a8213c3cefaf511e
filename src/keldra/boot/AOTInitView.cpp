/*
 * Runs the boot loading screen from two components, each of which registers itself as its class's
 * instance in Awake and switches itself off if another already holds that place. The view passes
 * progress to whichever bar is registered, so progress sent while there is no bar is lost. On
 * failure OnError stores a retry callback, which the retry button consumes or CloseError drops.
 * The version text is stored outside the view objects, so FullVersion can be read before a view
 * exists and after it is gone.
 */
#include "keldra/boot/AOTInitView.h"

#include "keldra/platform/engine/Log.h"

#include <cmath>
#include <limits>

namespace Keldra::Core
{

AOTInitView* AOTInitView::s_Instance = nullptr;
AOTInitProgressBar* AOTInitProgressBar::s_Instance = nullptr;

namespace
{

std::string& StoredVersion()
{
    static std::string version;
    return version;
}

} // namespace

// --- AOTInitView -----------------------------------------------------------------------------

AOTInitView::~AOTInitView()
{
    // A duplicate that Awake turned away also ends here; the comparison keeps it from clearing the
    // first view's registration.
    if (s_Instance == this)
    {
        s_Instance = nullptr;
    }
}

CallbackList& AOTInitView::VersionSet()
{
    static CallbackList list;
    return list;
}

const std::string& AOTInitView::FullVersion()
{
    return StoredVersion();
}

void AOTInitView::Awake()
{
    if (auto* clear = btnClearCache.Get())
    {
        clear->Object().SetActive(false);
    }
    if (s_Instance != nullptr && s_Instance != this)
    {
        Platform::EngineLog().Error(k_DuplicateMessage);
        SetEnabled(false);
        return;
    }
    s_Instance = this;
}

void AOTInitView::Start()
{
    if (auto* retry = m_RetryButton.Get())
    {
        // The button may outlive the view; a click then finds the weak reference empty and does
        // nothing.
        retry->onClick.AddListener(
            [self = WeakAs<AOTInitView>()]
            {
                if (AOTInitView* view = self.Get())
                {
                    view->OnRetry();
                }
            });
    }
    if (Platform::UI::EventSystem::Current() == nullptr)
    {
        Platform::SceneObject& system = Platform::Scene().CreateObject("EventSystem");
        system.AddComponent<Platform::UI::EventSystem>();
        system.AddComponent<Platform::UI::StandaloneInputModule>();
    }
}

void AOTInitView::OnDestroy()
{
    if (s_Instance == this)
    {
        s_Instance = nullptr;
    }
}

void AOTInitView::OnRetry()
{
    // The notice is hidden and the callback emptied before the call, because the callback may fail
    // again and call OnError, which shows the notice and stores a new callback; resetting
    // afterwards would wipe out both.
    if (auto* notice = m_FailedNoticeGO.Get())
    {
        notice->SetActive(false);
    }
    std::function<void()> callback = std::move(m_OnClickCallback);
    m_OnClickCallback = nullptr;
    if (callback)
    {
        callback();
    }
}

void AOTInitView::SetClearCacheCall(std::function<void()> call)
{
    if (auto* clear = btnClearCache.Get())
    {
        clear->onClick.AddListener(std::move(call));
    }
}

void AOTInitView::OnProgress(float percent)
{
    if (AOTInitProgressBar* bar = AOTInitProgressBar::Instance())
    {
        bar->OnProgress(percent);
    }
}

void AOTInitView::ShowNotice(std::string_view notice)
{
    (void)notice;
}

void AOTInitView::OnError(std::string_view error, std::function<void()> onClick)
{
    if (auto* notice = m_FailedNoticeGO.Get())
    {
        notice->SetActive(true);
    }
    if (auto* text = m_ErrorText.Get())
    {
        text->text = std::string(error);
    }
    m_OnClickCallback = std::move(onClick);
}

void AOTInitView::CloseError()
{
    auto* notice = m_FailedNoticeGO.Get();
    if (notice != nullptr && notice->ActiveSelf())
    {
        notice->SetActive(false);
        m_OnClickCallback = nullptr;
    }
}

void AOTInitView::ResetInitProgressBar() {}

void AOTInitView::SetVisible(bool visible)
{
    Object().SetActive(visible);
}

void AOTInitView::ShowEnterGameLoading()
{
    SetVisible(true);
    CloseError();
    OnProgress(0.05f);
}

void AOTInitView::SetVersion(std::string_view version)
{
    if (auto* text = txtVersion.Get())
    {
        text->text = std::string(version);
    }
    // Stored before the listeners run, so that they read the new version from FullVersion.
    StoredVersion() = std::string(version);
    VersionSet().InvokeGuarded("AOTInitView.SetVersion");
}

// --- AOTInitProgressBar ----------------------------------------------------------------------

AOTInitProgressBar::~AOTInitProgressBar()
{
    if (s_Instance == this)
    {
        s_Instance = nullptr;
    }
}

void AOTInitProgressBar::Awake()
{
    if (s_Instance != nullptr && s_Instance != this)
    {
        Platform::EngineLog().Error(k_DuplicateMessage);
        SetEnabled(false);
        return;
    }
    s_Instance = this;
    if (auto* slider = m_Progress.Get())
    {
        slider->SetValue(k_MinProgress);
    }
}

void AOTInitProgressBar::OnDestroy()
{
    if (s_Instance == this)
    {
        s_Instance = nullptr;
    }
}

// The single-precision rounding changes results: 0.29f × 100 is just under 29 and would floor to
// 28 in higher precision, but as a float it rounds to 29.
std::int32_t AOTInitProgressBar::WholePercent(float percent) noexcept
{
    // volatile keeps the product in single precision whatever the compiler's excess precision.
    volatile float scaled = percent * 100.0f;
    const float whole = std::floor(static_cast<float>(scaled));
    if (std::isnan(whole))
    {
        return 0;
    }
    constexpr float k_Limit = 2147483648.0f; // 2^31
    // The two limit tests differ because −2^31 fits a 32-bit integer and 2^31 does not; converting
    // a float beyond the range is undefined behaviour.
    if (whole >= k_Limit)
    {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (whole < -k_Limit)
    {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(whole);
}

std::string AOTInitProgressBar::NoticeText(float percent)
{
    std::string text(k_NoticeFormat);
    // k_NoticeFormat must contain {0}: with no match, replace would throw std::out_of_range. The
    // percent sign after it stays, so 0.5 gives a text ending in 50%.
    const auto at = text.find("{0}");
    text.replace(at, 3, std::to_string(WholePercent(percent)));
    return text;
}

void AOTInitProgressBar::OnProgress(float percent)
{
    if (auto* notice = m_Notice.Get())
    {
        notice->text = NoticeText(percent);
    }
    if (auto* slider = m_Progress.Get())
    {
        // The argument is a fraction: 0 puts the slider at 0.02, 0.5 at 0.5 and 1 at 0.98. It is
        // not clamped here.
        slider->SetValue(k_MinProgress + percent * k_ProgressSpan);
    }
}

void AOTInitProgressBar::ShowNotice(std::string_view notice)
{
    (void)notice;
}

void AOTInitProgressBar::SetVisible(bool visible)
{
    Object().SetActive(visible);
}

// Switches only the slider component, while SetVisible turns the whole object on or off.
void AOTInitProgressBar::SetProgressVisible(bool visible)
{
    if (auto* slider = m_Progress.Get())
    {
        slider->SetEnabled(visible);
    }
}

} // namespace Keldra::Core
