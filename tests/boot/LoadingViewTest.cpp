// The first screen: the view manager (open and close by key, loading through the resource manager
// reached by name), the loading view and its progress bar, on the headless scene and UI.
#include "keldra/boot/AOTInitView.h"
#include "keldra/boot/AssemblyLoader.h"
#include "keldra/boot/GameViewManagerAOT.h"
#include "keldra/boot/HotUpdateTypeRegistry.h"
#include "keldra/boot/LoadingViewTemplate.h"
#include "keldra/platform/app/Screen.h"
#include "keldra/platform/ui/headless/HeadlessUserInterface.h"
#include "support/HostFixture.h"

#include <cmath>
#include <limits>

namespace Keldra::Testing
{
namespace
{

using Core::AOTInitProgressBar;
using Core::AOTInitView;
using Core::GameViewAOTBase;
using Core::GameViewManagerAOT;
using Platform::SceneObject;
namespace UI = Platform::UI;

// Counts the open and close hooks, so a test can tell a view that was really opened or closed from
// one whose object was merely activated or hidden.
class CountingView final : public GameViewAOTBase
{
public:
    int opened = 0;
    int closed = 0;

protected:
    void OnOpen() override { ++opened; }
    void OnClose() override { ++closed; }
};

/// The hot-update resource manager, registered by name with the exact "InstantiateAsync" signature.
class FakeResourceManager
{
public:
    // Selects how a request ends. The value is read when the request arrives and again in Deliver,
    // so changing it between the two affects requests that are already queued.
    enum class Mode
    {
        AtOnce,  ///< completes inside the call
        Later,   ///< completes when `Deliver` is called
        Nothing, ///< completes at once without an object
        Throws,
    };

    Mode mode = Mode::AtOnce;
    /// Object name per key (default: the key); keys listed in `bare` get no view component.
    std::map<std::string, std::string> names;
    // Objects for these keys are still created, which lets a test reach the case where loading
    // succeeds but no view is found on the result.
    std::set<std::string> bare;
    int calls = 0;
    std::vector<std::tuple<std::string, std::int32_t, bool, bool>> arguments; // key, int, parent set, flag

    // The registered function captures this object, so the registry entry must not be used after
    // the fake is gone. The fixture clears the registry in TearDown, before its members are
    // destroyed.
    void Register()
    {
        auto& type = Core::HotUpdateTypeRegistry::Instance().RegisterType(
            "Game.HotUpdate", GameViewManagerAOT::k_ResourceManagerTypeName);
        // The method is stored under its full signature, and the manager finds it only if that
        // matches exactly. LoadFailures registers the same name with another signature to show the
        // difference.
        type.SetMethod<GameViewManagerAOT::InstantiateAsyncSignature>(
            "InstantiateAsync",
            [this](std::string_view key, GameViewManagerAOT::InstantiateCompletion done, std::int32_t number,
                   std::any user, SceneObject* parent, std::function<bool(SceneObject&)> predicate, bool flag)
            {
                // Counted before the throw, so `calls` includes requests that fail.
                ++calls;
                arguments.emplace_back(std::string(key), number, parent != nullptr, flag);
                EXPECT_FALSE(predicate);
                if (mode == Mode::Throws)
                {
                    throw std::runtime_error("bundle missing");
                }
                // Requests are queued in the immediate modes too, so objects are built and
                // completions called in one place, Deliver.
                m_Pending.push_back({std::string(key), std::move(done), std::move(user)});
                if (mode != Mode::Later)
                {
                    Deliver();
                }
            });
    }

    void Deliver()
    {
        // The queue is moved out before any completion runs. A completion may open another view,
        // which pushes to m_Pending; iterating over the member itself would then risk invalid
        // iterators.
        auto pending = std::move(m_Pending);
        // A moved-from vector is valid but its content is unspecified, so it is emptied
        // explicitly.
        m_Pending.clear();
        for (auto& p : pending)
        {
            SceneObject* object = nullptr;
            if (mode != Mode::Nothing)
            {
                // The count check comes first because operator[] would insert an empty name for a
                // key that has no entry.
                const auto name = names.count(p.key) ? names[p.key] : p.key;
                object = &Platform::Scene().CreateObject(name);
                object->AddComponent<UI::RectTransform>();
                if (!bare.count(p.key))
                {
                    object->AddComponent<CountingView>();
                }
            }
            // In Nothing mode `object` is still null here, which is how a failed load is reported.
            // The user value goes back exactly as it came with the request.
            p.done(object, p.user);
        }
    }

private:
    struct Pending
    {
        std::string key;
        GameViewManagerAOT::InstantiateCompletion done;
        std::any user;
    };
    std::vector<Pending> m_Pending;
};

class LoadingViewTest : public HostTest
{
protected:
    // The base set-up comes first because SetScreen needs the host's screen service. Manager
    // statics and the type registry are process-wide, so what an earlier test left there is
    // dropped before anything boots.
    void SetUp() override
    {
        HostTest::SetUp();
        GameViewManagerAOT::ResetStatics();
        Core::HotUpdateTypeRegistry::Instance().Clear();
        // The default of 1080 by 1920 has a ratio of 0.5625, for which the layout matches height.
        // The layout tests start from that state.
        SetScreen(1080, 1920);
    }
    // The statics are reset after the base tear-down, so anything written to them during that step
    // is dropped as well.
    void TearDown() override
    {
        HostTest::TearDown();
        GameViewManagerAOT::ResetStatics();
        Core::HotUpdateTypeRegistry::Instance().Clear();
    }

    // Starts from a fresh ScreenInfo, so fields not set here return to their defaults on each
    // call. The orientation stays Portrait even for the 1920 by 1080 case; only the sizes vary.
    void SetScreen(int width, int height)
    {
        Platform::ScreenInfo info;
        info.width = width;
        info.height = height;
        info.orientation = Platform::ScreenOrientation::Portrait;
        info.mainDisplay = Platform::DisplayInfo{width, height, width, height};
        Host().Get<Platform::IScreen>().SetInfo(info);
    }

    /// The boot component with the loading-view template, as the engine creates it.
    Core::AssemblyLoader& Boot(bool withView = true)
    {
        // Without a template the loader has no view to open and its launch stays pending until a
        // manager appears.
        return Platform::Scene()
            .CreateObject("AssemblyLoader")
            .AddComponent<Core::AssemblyLoader>(nullptr,
                                                withView ? Core::MakeLoadingViewTemplate() : nullptr);
    }

    // Call this only once a manager exists, for instance after Boot() with the view template.
    GameViewManagerAOT& Manager()
    {
        EXPECT_NE(GameViewManagerAOT::Instance(), nullptr);
        return *GameViewManagerAOT::Instance();
    }

    UI::HeadlessUserInterface& Ui()
    {
        // The reference cast throws std::bad_cast if the host runs another user interface, so the
        // test fails at once instead of tapping on nothing.
        return dynamic_cast<UI::HeadlessUserInterface&>(Host().Get<UI::IUserInterface>());
    }

    // Taps the centre of the object's rectangle on screen. The object needs a RectTransform, and
    // callers run a frame afterwards before they check the effect.
    void Tap(const SceneObject& object)
    {
        Ui().Tap(object.GetComponent<UI::RectTransform>()->ScreenRect().Center());
    }

    // Compares whole messages, not parts of them, so a changed prefix or key in the text makes the
    // check fail. The const_cast is there because Log() is not callable on a const fixture.
    bool HasError(std::string_view text) const
    {
        const auto errors = const_cast<LoadingViewTest*>(this)->Log().Texts(Platform::LogType::Error);
        return std::find(errors.begin(), errors.end(), text) != errors.end();
    }

    FakeResourceManager m_Resources;
};

TEST_F(LoadingViewTest, BootOpensTheLoadingViewThenLaunches)
{
    Core::AssemblyLoader& loader = Boot();
    // With a template the launch is finished by the time AddComponent returns, so no frame has to
    // run before the view and the manager can be checked.
    EXPECT_FALSE(loader.IsLaunchPending());
    ASSERT_NE(AOTInitView::Instance(), nullptr);
    EXPECT_TRUE(Manager().IsViewActive("AOTInitView"));
    EXPECT_TRUE(AOTInitView::Instance()->Object().ActiveInHierarchy());
    ASSERT_NE(AOTInitProgressBar::Instance(), nullptr);
    // 0.02 is what the slider shows at zero progress; see the formula in ProgressNoticeAndSlider.
    EXPECT_FLOAT_EQ(AOTInitProgressBar::Instance()->m_Progress->Value(), 0.02f);
    // The clear-cache button is hidden at creation.
    EXPECT_FALSE(AOTInitView::Instance()->btnClearCache->Object().ActiveSelf());

    // Before its first frame the view makes sure an input event system exists.
    EXPECT_EQ(Platform::Scene().Find("EventSystem"), nullptr);
    RunFrames(1);
    SceneObject* system = Platform::Scene().Find("EventSystem");
    ASSERT_NE(system, nullptr);
    EXPECT_NE(system->GetComponent<UI::StandaloneInputModule>(), nullptr);
    EXPECT_EQ(UI::EventSystem::Current(), system->GetComponent<UI::EventSystem>());
    const SceneObject* tip = AOTInitView::Instance()->Object().FindChild("Tip");
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(tip->GetComponent<UI::Text>()->text,
              "若长时间加载中进度没有反应，建议您清理缓存后重新启动游戏");

    // No resource manager is registered in this test, so reopening can succeed only because the
    // manager already knows the view and does not have to load it.
    Manager().Close("AOTInitView");
    EXPECT_FALSE(Manager().IsViewActive("AOTInitView"));
    Manager().Open("AOTInitView");
    EXPECT_TRUE(Manager().IsViewActive("AOTInitView"));
}

// Covers the opposite order from the normal boot: the loader exists first and waits, and creating
// the view, with its manager, completes the launch.
TEST_F(LoadingViewTest, ManagerPicksUpAPendingLaunch)
{
    Core::AssemblyLoader& loader = Boot(false);
    EXPECT_TRUE(loader.IsLaunchPending());
    Platform::Scene().Instantiate(*Core::MakeLoadingViewTemplate());
    EXPECT_FALSE(loader.IsLaunchPending());
    EXPECT_TRUE(Manager().IsViewActive("AOTInitView"));
}

TEST_F(LoadingViewTest, ProgressNoticeAndSlider)
{
    Boot();
    AOTInitProgressBar& bar = *AOTInitProgressBar::Instance();
    // The slider shows 0.02 + percent * 0.96, limited to 0..1: 0.5 gives 0.02 + 0.48 = 0.5, and
    // -0.5 gives -0.46, shown as 0. The notice is not limited that way; it drops the fraction
    // (0.999 becomes 99), keeps the sign, and stops at the 32-bit integer limits.
    struct Case
    {
        float percent;
        const char* number;
        float slider;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 0.29f lies slightly below 0.29, so its exact product with 100 is just under 29 but rounds to
    // 29 in single precision. Computing in double and truncating would show 28. NaN reads as 0 in
    // the notice and puts the slider at 0.0, below the 0.02 of real zero progress.
    const Case cases[] = {
        {0.5f, "50", 0.5f},
        {0.999f, "99", 0.02f + 0.999f * 0.96000004f},
        {0.29f, "29", 0.02f + 0.29f * 0.96000004f},
        {0.0f, "0", 0.02f},
        {1.0f, "100", 0.98f},
        {-0.5f, "-50", 0.0f}, // the slider keeps its range
        {nan, "0", 0.0f},
        {1e10f, "2147483647", 1.0f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.percent);
        AOTInitView::Instance()->OnProgress(c.percent);
        EXPECT_EQ(bar.m_Notice->text, std::string("正在初始化游戏内容，请稍后") + c.number + "%");
        EXPECT_FLOAT_EQ(bar.m_Progress->Value(), c.slider);
    }
    // Compared exactly because the constant is the float just above the one nearest to 0.96.
    // EXPECT_FLOAT_EQ would accept either.
    EXPECT_EQ(AOTInitProgressBar::k_ProgressSpan, 0.96000004f);
    // Values out of range stop at the integer limits; a plain cast of such a float to an integer
    // would be undefined behaviour.
    EXPECT_EQ(AOTInitProgressBar::WholePercent(-1e10f), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(AOTInitProgressBar::WholePercent(std::numeric_limits<float>::infinity()),
              std::numeric_limits<std::int32_t>::max());

    // Entering the game puts the notice at five percent, replacing whatever the last progress call
    // showed.
    AOTInitView::Instance()->ShowEnterGameLoading();
    EXPECT_EQ(bar.m_Notice->text, "正在初始化游戏内容，请稍后5%");
    // The two switches act on different levels: this one disables the slider component, while
    // SetVisible deactivates the bar's whole object.
    bar.SetProgressVisible(false);
    EXPECT_FALSE(bar.m_Progress->IsEnabled());
    bar.SetProgressVisible(true);
    bar.SetVisible(false);
    EXPECT_FALSE(bar.Object().ActiveSelf());
}

TEST_F(LoadingViewTest, LayoutDecisionTable)
{
    // Width divided by height is compared with 6/13, about 0.4615. At or below it the canvas
    // matches width (0), above it height (1). 1080 / 2340 is exactly 6/13, so that row pins which
    // side the boundary belongs to.
    const std::tuple<int, int, float> table[] = {
        {1080, 2400, 0.0f}, // 0.45: width
        {1080, 1920, 1.0f}, // 0.5625: height
        {1080, 2340, 0.0f}, // exactly 6:13 in single precision: width
        {1920, 1080, 1.0f},
    };
    for (const auto& [width, height, match] : table)
    {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        SetScreen(width, height);
        // The scaler is checked without running a frame, so the decision must already be made
        // while the view is being created.
        SceneObject& view = Platform::Scene().Instantiate(*Core::MakeLoadingViewTemplate());
        auto* scaler = view.FindChild("Canvas")->GetComponent<UI::CanvasScaler>();
        EXPECT_EQ(scaler->matchWidthOrHeight, match);
        Platform::Scene().Destroy(view);
        // Gives the destroyed view a frame to go away before the next pass creates another, since
        // a second live view would count as a duplicate.
        RunFrames(1);
    }
}

TEST_F(LoadingViewTest, LayoutIsCheckedEveryFifthFrame)
{
    Boot();
    auto* scaler = Manager().Object().GetComponent<UI::CanvasScaler>();
    auto* canvas = Manager().Object().GetComponent<UI::Canvas>();
    EXPECT_EQ(scaler->matchWidthOrHeight, 1.0f);
    EXPECT_FLOAT_EQ(canvas->ScaleFactor(), 1.0f);
    SetScreen(1080, 2400);
    // The new size has a ratio of 0.45, which calls for width, yet four frames leave the old value
    // in place. The fifth frame makes the check.
    RunFrames(4);
    EXPECT_EQ(scaler->matchWidthOrHeight, 1.0f);
    RunFrames(1);
    EXPECT_EQ(scaler->matchWidthOrHeight, 0.0f);
    EXPECT_FLOAT_EQ(canvas->ScaleFactor(), 1.0f); // matches width: 1080 / 1080
    // A value the layout never picks serves as a marker. The ten frames below include two checks,
    // and as the decision is still width, neither writes to the scaler.
    scaler->matchWidthOrHeight = 0.5f;            // the cached decision is not re-applied
    RunFrames(10);
    EXPECT_EQ(scaler->matchWidthOrHeight, 0.5f);
    // Back at 0.5625 the decision changes from width to height, so this time the scaler is written
    // and the marker disappears.
    SetScreen(1080, 1920);
    RunFrames(5);
    EXPECT_EQ(scaler->matchWidthOrHeight, 1.0f);
}

TEST_F(LoadingViewTest, LoadedViewIsReachableUnderKeyAndObjectName)
{
    Boot();
    m_Resources.Register();
    // Gives the object a name that differs from its key, so the two lookups below cannot succeed
    // by coincidence.
    m_Resources.names["NoticeView_Initial"] = "NoticePanel";
    int opened = 0;
    Manager().Open("NoticeView_Initial",
                   [&](GameViewAOTBase& view)
                   {
                       ++opened;
                       EXPECT_EQ(view.Object().Name(), "NoticePanel");
                   });
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(Manager().IsViewActive("NoticeView_Initial"));
    EXPECT_TRUE(Manager().IsViewActive("NoticePanel"));
    ASSERT_EQ(m_Resources.arguments.size(), 1u);
    // Pins what the manager passes on: the requested key, the number 0, a parent object and a true
    // flag. The fake itself checks that the predicate is empty.
    EXPECT_EQ(m_Resources.arguments[0], std::make_tuple(std::string("NoticeView_Initial"), 0, true, true));

    auto* view = dynamic_cast<CountingView*>(Manager().viewMapByString["NoticeView_Initial"].Get());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->Object().Parent(), &Manager().Object());
    EXPECT_EQ(view->opened, 1);
    // Anchors from 0 to 1 with zero offsets stretch the view over its parent, so it fills the 1080
    // by 1920 screen whatever size it was loaded with.
    const auto* rect = view->Object().GetComponent<UI::RectTransform>();
    EXPECT_EQ(rect->anchorMin, glm::vec2(0.0f));
    EXPECT_EQ(rect->anchorMax, glm::vec2(1.0f));
    EXPECT_EQ(rect->OffsetMin(), glm::vec2(0.0f));
    EXPECT_EQ(rect->OffsetMax(), glm::vec2(0.0f));
    EXPECT_EQ(rect->ScreenRect(), (UI::Rect{{0, 0}, {1080, 1920}}));

    // Key and object name lead to the same view, so closing by one makes it inactive under the
    // other, and OnClose runs once.
    Manager().Close("NoticePanel");
    EXPECT_FALSE(Manager().IsViewActive("NoticeView_Initial"));
    EXPECT_EQ(view->closed, 1);
    Manager().Open("NoticeView_Initial");
    EXPECT_EQ(m_Resources.calls, 1); // present: shown, not loaded again
    EXPECT_EQ(view->opened, 2);
    // Reopening also makes the view the last child of the manager's object.
    EXPECT_EQ(view->Object().SiblingIndex(), Manager().Object().ChildCount() - 1);
}

// A second Open for a key that is still loading logs a warning and replaces the stored callback;
// it does not send a second request. Only "second" is called on delivery, so a caller must not
// count on each of its callbacks running.
TEST_F(LoadingViewTest, OpenWhileLoadingKeepsOnlyTheLastCallback)
{
    Boot();
    m_Resources.mode = FakeResourceManager::Mode::Later;
    m_Resources.Register();
    std::vector<std::string> called;
    Manager().Open("LoginView_Initial", [&](GameViewAOTBase&) { called.push_back("first"); });
    Manager().Open("LoginView_Initial", [&](GameViewAOTBase&) { called.push_back("second"); });
    EXPECT_EQ(m_Resources.calls, 1);
    EXPECT_TRUE(Log().Contains(Platform::LogType::Warning,
                               "[GameViewManagerAOT](Open)View LoginView_Initial is loading."));
    EXPECT_FALSE(Manager().IsViewActive("LoginView_Initial"));
    m_Resources.Deliver();
    EXPECT_EQ(called, std::vector<std::string>{"second"});
    EXPECT_TRUE(Manager().IsViewActive("LoginView_Initial"));
    EXPECT_TRUE(GameViewManagerAOT::m_LoadingViews.empty());
}

// A Close during loading is remembered until the object arrives. The view is then kept in the map
// but inactive, OnClose runs without an OnOpen before it, and the callback given to Open is
// dropped.
TEST_F(LoadingViewTest, CloseWhileLoadingClosesOnArrival)
{
    Boot();
    m_Resources.mode = FakeResourceManager::Mode::Later;
    m_Resources.Register();
    int called = 0;
    Manager().Open("ServerListView_Initial", [&](GameViewAOTBase&) { ++called; });
    Manager().Close("ServerListView_Initial");
    m_Resources.Deliver();
    EXPECT_EQ(called, 0);
    auto* view = dynamic_cast<CountingView*>(Manager().viewMapByString["ServerListView_Initial"].Get());
    ASSERT_NE(view, nullptr);
    EXPECT_FALSE(view->Object().ActiveSelf());
    EXPECT_EQ(view->opened, 0);
    EXPECT_EQ(view->closed, 1);
}

// Walks through the ways a load can fail, using one key for several of them. Each failure has to
// clear the loading entry, or the next Open would only report that the view is loading.
TEST_F(LoadingViewTest, LoadFailures)
{
    Boot();
    Manager().Open("");
    EXPECT_TRUE(HasError("[GameViewManagerAOT](Open) viewKey is null or empty."));

    // Not registered: the lookup fails, the key is forgotten, and the next Open looks again.
    Manager().Open("ComplianceView_Initial");
    EXPECT_TRUE(HasError("[GameViewManagerAOT] KDResourceManager type not found."));
    EXPECT_TRUE(HasError("[GameViewManagerAOT](Open)View not found and load failed: ComplianceView_Initial"));
    EXPECT_TRUE(GameViewManagerAOT::m_LoadingViews.empty());

    // A type without the exact signature.
    Core::HotUpdateTypeRegistry::Instance()
        .RegisterType("Game.HotUpdate", GameViewManagerAOT::k_ResourceManagerTypeName)
        .SetMethod<void(std::string_view)>("InstantiateAsync", [](std::string_view) {});
    // The type is found this time but the method is not, because its registered signature differs.
    // That gives a different message from the missing type above.
    Manager().Open("ComplianceView_Initial");
    EXPECT_TRUE(HasError("[GameViewManagerAOT] KDResourceManager.InstantiateAsync method not found."));

    // Registering under the same type and method name puts the working function in place of the
    // mismatched one.
    m_Resources.Register();
    m_Resources.mode = FakeResourceManager::Mode::Nothing;
    Manager().Open("ComplianceView_Initial");
    EXPECT_TRUE(HasError("[GameViewManagerAOT](OnViewInstantiated) load failed: ComplianceView_Initial"));
    EXPECT_FALSE(Manager().IsViewActive("ComplianceView_Initial"));

    m_Resources.mode = FakeResourceManager::Mode::AtOnce;
    m_Resources.bare.insert("QuestionTipsView_Initial");
    Manager().Open("QuestionTipsView_Initial");
    EXPECT_TRUE(HasError(
        "[GameViewManagerAOT](OnViewInstantiated) GameViewAOTBase not found on QuestionTipsView_Initial"));
    // The object was already attached to the manager when the view component turned out to be
    // missing. It is still a child here because destruction is only requested at this point.
    SceneObject* bare = Manager().Object().FindChild("QuestionTipsView_Initial");
    ASSERT_NE(bare, nullptr);
    EXPECT_TRUE(bare->IsDestroyRequested());

    // The exception does not leave Open: its text is appended to the usual load error, and the
    // loading entry is removed as for the other failures.
    m_Resources.mode = FakeResourceManager::Mode::Throws;
    Manager().Open("ProcedureMsgBoxView_Initial");
    EXPECT_TRUE(HasError("[GameViewManagerAOT](Open)View not found and load failed: "
                         "ProcedureMsgBoxView_Initial, bundle missing"));
    EXPECT_TRUE(GameViewManagerAOT::m_LoadingViews.empty());

    // The earlier failures left the key unknown: it loads now.
    m_Resources.mode = FakeResourceManager::Mode::AtOnce;
    Manager().Open("ComplianceView_Initial");
    EXPECT_TRUE(Manager().IsViewActive("ComplianceView_Initial"));
}

TEST_F(LoadingViewTest, CloseAllAndCloseAllExcept)
{
    Boot();
    m_Resources.Register();
    for (const char* key : {"LoginView_Initial", "NoticeView_Initial"})
    {
        Manager().Open(key);
    }
    const std::string_view keep[] = {"NoticeView_Initial"};
    // The list holds view keys to keep; everything else that is open gets closed, including the
    // loading view itself.
    Manager().CloseAll(keep);
    EXPECT_FALSE(Manager().IsViewActive("AOTInitView"));
    EXPECT_FALSE(Manager().IsViewActive("LoginView_Initial"));
    EXPECT_TRUE(Manager().IsViewActive("NoticeView_Initial"));
    // Both closed views are reopened so that all three are active and CloseAllExcept has two to
    // close.
    Manager().Open("AOTInitView");
    Manager().Open("LoginView_Initial");
    Manager().CloseAllExcept("LoginView_Initial");
    EXPECT_TRUE(Manager().IsViewActive("LoginView_Initial"));
    EXPECT_FALSE(Manager().IsViewActive("NoticeView_Initial"));
    EXPECT_FALSE(Manager().IsViewActive("AOTInitView"));
    // Asking about an unknown or empty key is simply answered with false.
    EXPECT_FALSE(Manager().IsViewActive("unknown"));
    EXPECT_FALSE(Manager().IsViewActive(""));
}

TEST_F(LoadingViewTest, ErrorNoticeRetriesThroughTheRetryButton)
{
    Boot();
    RunFrames(1); // the view's first frame: retry wired, event system created
    AOTInitView& view = *AOTInitView::Instance();
    int retried = 0;
    // Shows the notice with the given text and stores the callback for the retry button.
    view.OnError("网络错误", [&] { ++retried; });
    SceneObject& notice = *view.m_FailedNoticeGO;
    EXPECT_TRUE(notice.ActiveSelf());
    EXPECT_EQ(view.m_ErrorText->text, "网络错误");

    // A tap beside the button does nothing; a tap on it retries once and hides the notice.
    Ui().Tap({5.0f, 5.0f});
    RunFrames(1);
    EXPECT_EQ(retried, 0);
    Tap(view.m_RetryButton->Object());
    RunFrames(1);
    EXPECT_EQ(retried, 1);
    EXPECT_FALSE(notice.ActiveSelf());
    // Shown by hand, so the button can be tapped again without passing through OnError. The count
    // stays at 1 because the first tap used up the callback.
    notice.SetActive(true); // shown again without a new callback
    Tap(view.m_RetryButton->Object());
    RunFrames(1);
    EXPECT_EQ(retried, 1);

    view.OnError("again", [&] { ++retried; });
    view.CloseError();
    EXPECT_FALSE(notice.ActiveSelf());
    notice.SetActive(true);
    Tap(view.m_RetryButton->Object());
    RunFrames(1);
    EXPECT_EQ(retried, 1); // CloseError forgot the callback
}

TEST_F(LoadingViewTest, VersionClearCacheAndDuplicates)
{
    Boot();
    AOTInitView& view = *AOTInitView::Instance();
    int announced = 0;
    const auto handle = AOTInitView::VersionSet().Add([&] { ++announced; });
    view.SetVersion("1.2.3(45)");
    // The event is static while the handler refers to a local variable, so the handler must be
    // removed before this test returns.
    AOTInitView::VersionSet().Remove(handle);
    EXPECT_EQ(view.txtVersion->text, "1.2.3(45)");
    // The version is also readable without a view instance, and it matches the text on screen.
    EXPECT_EQ(AOTInitView::FullVersion(), "1.2.3(45)");
    EXPECT_EQ(announced, 1);

    RunFrames(1);
    int cleared = 0;
    view.SetClearCacheCall([&] { ++cleared; });
    SceneObject& clear = view.btnClearCache->Object();
    // The callback is set, but the button's object is inactive from creation, so the tap must not
    // reach it.
    Tap(clear);
    RunFrames(1);
    EXPECT_EQ(cleared, 0); // hidden
    clear.SetActive(true);
    Tap(clear);
    RunFrames(1);
    EXPECT_EQ(cleared, 1);

    // Hiding and showing go through the manager's state, so IsViewActive follows them.
    // ShowEnterGameLoading brings a hidden view back by itself.
    view.SetVisible(false);
    EXPECT_FALSE(Manager().IsViewActive("AOTInitView"));
    view.ShowEnterGameLoading();
    EXPECT_TRUE(Manager().IsViewActive("AOTInitView"));

    // A second view or bar logs an engine error and disables itself; the first stays current.
    Log().Clear();
    auto& second = Platform::Scene().CreateObject("second");
    auto& otherView = second.AddComponent<AOTInitView>();
    auto& otherBar = second.AddComponent<AOTInitProgressBar>();
    // The list is compared as a whole, so it also pins the order: the view reports first because
    // it was added first, and nothing else is logged in between.
    EXPECT_EQ(Log().Texts(Platform::LogType::Error),
              (std::vector<std::string>{std::string(AOTInitView::k_DuplicateMessage),
                                        std::string(AOTInitProgressBar::k_DuplicateMessage)}));
    EXPECT_FALSE(otherView.IsEnabled());
    EXPECT_FALSE(otherBar.IsEnabled());
    EXPECT_EQ(AOTInitView::Instance(), &view);
    EXPECT_NE(AOTInitProgressBar::Instance(), &otherBar);
}

} // namespace
} // namespace Keldra::Testing
