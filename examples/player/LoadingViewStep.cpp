/*
 * Follows the loading view through boot and records each stage as a text line stamped with the
 * frame number. The constructor subscribes to two loader hooks that move progress to 0.3 and 0.6.
 * GameStarted then moves it to 0.8 and either closes the view at once or starts the split-version
 * request, whose callback sets 1.0 and closes. Print turns the collected lines and flags into a
 * pass or fail, so it gives a final answer only once Busy is false. The hooks and the request
 * callback hold a pointer to this object, which therefore must not move.
 */
#include "LoadingViewStep.h"

#include "keldra/boot/AOTInitView.h"
#include "keldra/boot/AssemblyLoader.h"
#include "keldra/boot/GameViewManagerAOT.h"
#include "keldra/boot/InitialLocalization.h"
#include "keldra/boot/LoadingViewTemplate.h"

namespace Keldra::Player
{

using Core::AOTInitProgressBar;
using Core::AOTInitView;
using Core::GameViewManagerAOT;

LoadingViewStep::LoadingViewStep(bool fetchSplitVersion, std::string version)
    : m_FetchSplitVersion(fetchSplitVersion), m_Version(std::move(version))
{
    auto& hooks = Core::AssemblyLoader::Hooks();
    // Both hooks run after the loading-UI handler has opened the view.
    m_EntryLoadStarted = hooks.EntryLoadStarted.Add(
        [this]
        {
            GameViewManagerAOT* manager = GameViewManagerAOT::Instance();
            // A missing manager counts as not opened. The flag then stays false, GameStarted does
            // nothing, and Print names the boot as the cause.
            m_Opened = manager != nullptr && manager->IsViewActive(Core::GameViewKeys::AOTInitView);
            if (!m_Opened)
            {
                return;
            }
            AOTInitView::Instance()->SetVersion(m_Version);
            Step("open AOTInitView, version " + m_Version + ", " +
                 std::string(Core::InitialLocalStr::Get("L_35")));
            Progress(0.3f);
        });
    m_EntryLoaded = hooks.EntryLoaded.Add([this] { Progress(0.6f); });
}

LoadingViewStep::~LoadingViewStep()
{
    auto& hooks = Core::AssemblyLoader::Hooks();
    // The hook callbacks capture this object, so they are taken off the list before it goes away.
    hooks.EntryLoadStarted.Remove(m_EntryLoadStarted);
    hooks.EntryLoaded.Remove(m_EntryLoaded);
    // Non-zero only while a request is outstanding, because its callback sets the id back to zero.
    // Stopping it keeps that callback from running on a destroyed object.
    if (m_Routine != 0)
    {
        Platform::Service<Platform::IFrameLoop>().StopRoutine(m_Routine); // releases its request
    }
}

std::shared_ptr<const Platform::SceneTemplate> LoadingViewStep::ViewTemplate() const
{
    return Core::MakeLoadingViewTemplate();
}

void LoadingViewStep::Step(std::string text)
{
    m_Steps.push_back({Platform::Service<Platform::IFrameLoop>().FrameCount(), std::move(text)});
}

void LoadingViewStep::Progress(float percent)
{
    AOTInitView* view = AOTInitView::Instance();
    AOTInitProgressBar* bar = AOTInitProgressBar::Instance();
    if (view == nullptr || bar == nullptr)
    {
        return;
    }
    // The view is updated first, so the notice and slider read below already show the new state.
    // The recorded line is the notice text plus, for example, " (slider 0.30)".
    view->OnProgress(percent);
    const auto* notice = bar->m_Notice.Get();
    const auto* slider = bar->m_Progress.Get();
    char value[32];
    std::snprintf(value, sizeof value, " (slider %.2f)", slider != nullptr ? slider->Value() : 0.0f);
    Step((notice != nullptr ? notice->text : std::string("?")) + value);
}

void LoadingViewStep::GameStarted()
{
    if (!m_Opened)
    {
        return;
    }
    Progress(0.8f);
    if (!m_FetchSplitVersion)
    {
        Step("split version: skipped (no local server)");
        Close();
        return;
    }
    m_Fetching = true;
    Step("GET " +
         (Core::AssemblyLoader::Instance()->gameLoaderConfig->hostNameList.empty()
              ? std::string("(no base URL)")
              : Core::AssemblyLoader::Instance()->gameLoaderConfig->hostNameList.front()) +
         std::string(Core::GameSplitVersionData::k_FileName));
    m_Routine =
        Platform::Service<Platform::IFrameLoop>().StartRoutine(Core::GameSplitVersionData::HttpRequestRoutine(
            [this](std::optional<Core::GameSplitVersionData> data)
            {
                m_Routine = 0;
                m_Fetching = false;
                m_Fetched = true;
                // Stays empty when the request brought no record; m_Fetched tells that case from a
                // request that has not answered yet.
                m_SplitVersion = std::move(data);
                Step("split version: " +
                     (m_SplitVersion ? m_SplitVersion->ToString() : std::string("nothing")));
                Progress(1.0f);
                Close();
            }));
}

void LoadingViewStep::Close()
{
    if (GameViewManagerAOT* manager = GameViewManagerAOT::Instance())
    {
        manager->Close(Core::GameViewKeys::AOTInitView);
        // Asks the manager again instead of assuming that Close worked, since Print reports a view
        // that stayed open as a failure.
        m_Closed = !manager->IsViewActive(Core::GameViewKeys::AOTInitView);
        Step(m_Closed ? "close AOTInitView" : "AOTInitView did not close");
    }
}

bool LoadingViewStep::Print(std::FILE* out) const
{
    std::fprintf(out, "== loading view\n");
    for (const auto& step : m_Steps)
    {
        std::fprintf(out, "  frame %-4llu %s\n", static_cast<unsigned long long>(step.frame),
                     step.text.c_str());
    }
    if (m_FetchSplitVersion)
    {
        std::fprintf(out, "split version  %s\n",
                     m_SplitVersion ? m_SplitVersion->ToString().c_str()
                                    : (m_Fetched ? "nothing" : "no answer"));
    }
    // A split-version record is required only when the fetch was asked for. The message below
    // names the first condition that failed, in the order open, close, record.
    const bool ok = m_Opened && m_Closed && (!m_FetchSplitVersion || m_SplitVersion.has_value());
    if (!ok)
    {
        std::fprintf(out, "  failed: loading view: %s\n",
                     !m_Opened   ? "the view did not open at boot"
                     : !m_Closed ? "the view did not close when the game started"
                                 : "no split-version record from the local server");
    }
    std::fflush(out);
    return ok;
}

} // namespace Keldra::Player
