// The UI widgets: the shadow-and-outline effect's counts, order and alpha, the canvas scaler's
// modes and clamps, the scale button through real pointer input, the background fitter and the
// sprite flip-book.
#include "keldra/ui/UiWidgets.h"

#include "keldra/platform/ui/RectTransform.h"
#include "keldra/platform/ui/UiVertex.h"
#include "keldra/platform/ui/Widgets.h"
#include "keldra/platform/ui/headless/HeadlessUserInterface.h"
#include "support/HostFixture.h"

namespace Keldra::Testing
{
namespace
{

using namespace Core::AOT;
using namespace Platform::UI;
using Platform::SceneObject;

// Fixture for the tests below: a headless host with a portrait 1080 x 1920 screen and frames of
// 0.02 s. Expected numbers further down are worked out from these values, such as the button's
// quarter steps and the flip-book's two-frame rhythm, so a change here moves them.
class UiWidgetsTest : public HostTest
{
protected:
    void Configure(Platform::HeadlessHostOptions& options) override
    {
        options.screen.width = 1080;
        options.screen.height = 1920;
        options.screen.mainDisplay = Platform::DisplayInfo{1080, 1920, 1080, 1920};
        options.fixedDeltaTime = 0.02;
    }

    SceneObject& MakeCanvas()
    {
        SceneObject& object = Platform::Scene().CreateObject("Canvas");
        object.AddComponent<RectTransform>();
        object.AddComponent<Canvas>();
        return object;
    }
    // Both anchors sit at the parent's centre, so the parent adds nothing and sizeDelta is the
    // full size: {100, 40} spans -50..50 by -20..20, as GraphicMeshRunsItsEffects expects.
    RectTransform& Box(SceneObject& parent, const char* name, glm::vec2 size)
    {
        SceneObject& object = Platform::Scene().CreateObject(name, &parent);
        auto& rect = object.AddComponent<RectTransform>();
        rect.anchorMin = rect.anchorMax = glm::vec2(0.5f);
        rect.sizeDelta = size;
        return rect;
    }
    // The cast to a reference throws std::bad_cast if the host supplies a different
    // implementation, so a wrong setup fails at once.
    HeadlessUserInterface& Ui() { return dynamic_cast<HeadlessUserInterface&>(Host().Get<IUserInterface>()); }
};

// Vertex i sits at (i, 10i, 0) with uv x = i, so a vertex in the output can be traced back to its
// source. The colour tells the graphic's own vertices from the black copies.
std::vector<UiVertex> SixVertices(std::uint8_t alpha = 255)
{
    std::vector<UiVertex> v;
    for (int i = 0; i < 6; ++i)
    {
        v.push_back({{float(i), float(10 * i), 0.0f}, {200, 100, 50, alpha}, {float(i), 0, 0, 0}});
    }
    return v;
}

TEST_F(UiWidgetsTest, ColorConversionRoundsHalfToEvenAndClamps)
{
    EXPECT_EQ(ToColorU8({0.5f, 0.0f, 1.0f, 2.0f}), ColorU8(128, 0, 255, 255));   // 127.5 -> 128
    EXPECT_EQ(ToColorU8({-1.0f, 0.25f, 0.75f, 1.0f}), ColorU8(0, 64, 191, 255)); // 63.75, 191.25
    // 0.5 and 2.5 go to the even neighbours 0 and 2, where rounding half up would give 1 and 3.
    // NaN fails ordinary range comparisons and still has to come out as 0.
    EXPECT_EQ(ToColorU8({0.5f / 255.0f, 2.5f / 255.0f, 1.0f / 255.0f, std::nanf("")}), ColorU8(0, 2, 1, 0));
}

TEST_F(UiWidgetsTest, OutlineAndShadowCountsAndOrder)
{
    SceneObject& object = Platform::Scene().CreateObject("label");
    auto& effect = object.AddComponent<OutlineAndShadowAOT>();
    struct Case
    {
        const char* what;
        bool shadow, outline;
        glm::vec2 shadowDistance, outlineDistance;
        // A copy of the mesh adds 6 vertices: one copy for the shadow, eight for the outline, and
        // the source itself stays. So 6 + 48 + 6 = 60, without the shadow 54, without the outline
        // 12.
        std::size_t count;
    };
    const Case cases[] = {
        {"defaults: shadow and outline", true, true, {0, -2}, {1, 1}, 60},
        {"shadow at (0, 0) draws no shadow", true, true, {0, 0}, {1, 1}, 54},
        {"a shadow offset within 1e-5 counts as none", true, true, {0, 5e-6f}, {1, 1}, 54},
        {"outline off", true, false, {0, -2}, {1, 1}, 12},
        {"outline at (0, 0)", true, true, {0, -2}, {0, 0}, 12},
        {"both off", false, false, {0, -2}, {1, 1}, 6},
    };
    // One effect serves the whole table, so each case writes all four settings and nothing carries
    // over from the case before.
    for (const Case& c : cases)
    {
        effect.UseShadowColor(c.shadow);
        effect.UseOutlineColor(c.outline);
        effect.ShadowDistance(c.shadowDistance);
        effect.OutlineDistance(c.outlineDistance);
        VertexHelper vh(SixVertices());
        effect.ModifyMesh(vh);
        EXPECT_EQ(vh.Stream().size(), c.count) << c.what;
        // the graphic's own vertices come last, unchanged
        const auto source = SixVertices();
        EXPECT_TRUE(std::equal(source.begin(), source.end(), vh.Stream().end() - 6)) << c.what;
    }

    effect.UseShadowColor(true);
    effect.UseOutlineColor(true);
    effect.ShadowDistance({0, -2});
    effect.OutlineDistance({1, 1});
    VertexHelper vh(SixVertices());
    effect.ModifyMesh(vh);
    const auto& out = vh.Stream();
    // Block k of six vertices is the mesh moved by offsets[k]: the shadow first, then the
    // outline's four corners, its four sides and last the unmoved source. In block 1, vertex 2
    // moves from (2, 20) to (3, 21).
    const glm::vec2 offsets[] = {{0, -2}, {1, 1},  {1, -1}, {-1, 1}, {-1, -1},
                                 {1, 0},  {-1, 0}, {0, 1},  {0, -1}, {0, 0}};
    for (std::size_t block = 0; block < 10; ++block)
    {
        for (std::size_t i = 0; i < 6; ++i)
        {
            const UiVertex& v = out[block * 6 + i];
            EXPECT_EQ(v.position,
                      glm::vec3(float(i) + offsets[block].x, float(10 * i) + offsets[block].y, 0.0f))
                << "block " << block << " vertex " << i;
            EXPECT_EQ(v.uv0.x, float(i));
            const ColorU8 expected = block == 9 ? ColorU8(200, 100, 50, 255) : ColorU8(0, 0, 0, 128);
            EXPECT_EQ(v.color, expected) << "block " << block;
        }
    }

    // No frame runs between the disable and the call, so ModifyMesh has to honour the new state at
    // once.
    effect.SetEnabled(false);
    VertexHelper untouched(SixVertices());
    effect.ModifyMesh(untouched);
    EXPECT_EQ(untouched.Stream(), SixVertices()) << "an inactive effect leaves the mesh alone";
}

// With the shadow off, the stream is 48 outline vertices followed by the 6 own ones, so front()
// shows the derived alpha and back() the untouched one.
TEST_F(UiWidgetsTest, OutlineAlphaTable)
{
    SceneObject& object = Platform::Scene().CreateObject("label");
    auto& effect = object.AddComponent<OutlineAndShadowAOT>();
    effect.UseShadowColor(false);
    struct Case
    {
        bool useGraphicAlpha;
        // Becomes a byte first, rounded as in ToColorU8: 0.5 gives 128 and 0.25 gives 64. Only
        // then is it multiplied with the vertex alpha.
        float outlineAlpha;
        std::uint8_t vertexAlpha;
        std::uint8_t expected;
    };
    const Case cases[] = {
        {true, 0.5f, 128, 64},   // 128 * 128 / 255 = 64 (integer)
        {true, 0.5f, 255, 128},  // the outline's own alpha
        {true, 1.0f, 77, 77},    // 255 * x / 255 = x
        {true, 0.5f, 0, 0},      // a transparent vertex stays transparent
        {true, 0.5f, 1, 0},      // 128 / 255 truncates
        {false, 0.5f, 0, 128},   // the outline's alpha regardless of the vertex
        {false, 0.25f, 200, 64}, // 63.75 -> 64
    };
    for (const Case& c : cases)
    {
        effect.UseGraphicAlpha(c.useGraphicAlpha);
        effect.OutlineColor({0, 0, 0, c.outlineAlpha});
        VertexHelper vh(SixVertices(c.vertexAlpha));
        effect.ModifyMesh(vh);
        ASSERT_EQ(vh.Stream().size(), 54u);
        EXPECT_EQ(vh.Stream().front().color.a, c.expected)
            << c.useGraphicAlpha << " " << c.outlineAlpha << " " << int(c.vertexAlpha);
        EXPECT_EQ(vh.Stream().back().color.a, c.vertexAlpha);
    }
}

TEST_F(UiWidgetsTest, GraphicMeshRunsItsEffects)
{
    SceneObject& canvas = MakeCanvas();
    RectTransform& rect = Box(canvas, "label", {100, 40});
    auto& image = rect.Object().AddComponent<Image>();
    image.color = {1, 1, 1, 0.5f};
    VertexHelper vh;
    image.BuildMesh(vh);
    ASSERT_EQ(vh.CurrentVertCount(), 6);
    EXPECT_EQ(vh.Stream()[0].position, glm::vec3(-50, -20, 0));
    EXPECT_EQ(vh.Stream()[2].position, glm::vec3(50, 20, 0));
    rect.Object().AddComponent<OutlineAndShadowAOT>();
    // The same helper is filled a second time. A count of 60 and not 66 shows that BuildMesh drops
    // the earlier contents.
    image.BuildMesh(vh);
    EXPECT_EQ(vh.CurrentVertCount(), 60);
    EXPECT_EQ(vh.Stream().front().color.a, 64) << "shadow alpha 128 x vertex alpha 128 / 255";
}

TEST_F(UiWidgetsTest, CanvasScalerModesAndClamps)
{
    SceneObject& canvas = MakeCanvas();
    RectTransform& canvasRect = Box(canvas, "canvasRect", {1080, 1920});
    RectTransform& target = Box(canvas, "target", {100, 100});
    // The 7 is there to catch a scaler that writes z; the cases expect it back unchanged.
    target.Object().SetLocalScale({1, 1, 7});
    struct Case
    {
        const char* what;
        glm::vec2 canvasSize;
        std::function<void(UIScaleWithCanvasAOT&)> setup;
        glm::vec3 scale;
    };
    // The height ratio against the default reference, which the expected values put at 720 x 1560.
    // The width ratio of a 1080 x 1920 canvas is 1080 / 720 = 1.5, so Fit takes the smaller 1.2308
    // and Expand the larger 1.5.
    const float fit = 1920.0f / 1560.0f;
    // With useAspectAdaptMode left on, the canvas shape picks the mode: 1080 / 1920 = 0.5625 is
    // wider than 720 / 1560 = 0.4615 and gives Fit, while 720 / 2000 = 0.36 is narrower and gives
    // Expand. The default clamp of 0.8..1.2 would hide the raw ratio, so several cases turn it
    // off.
    const Case cases[] = {
        {"defaults on 1080x1920: wide, Fit 1.2308, clamped to 1.2", {1080, 1920}, {}, {1.2f, 1.2f, 7}},
        {"unclamped Fit", {1080, 1920}, [](auto& s) { s.clampScale = false; }, {fit, fit, 7}},
        {"a wide canvas: Fit to 0.6923, clamped to 0.8", {1920, 1080}, {}, {0.8f, 0.8f, 7}},
        {"a narrow canvas: Expand",
         {720, 2000},
         [](auto& s) { s.clampScale = false; },
         {2000.0f / 1560.0f, 2000.0f / 1560.0f, 7}},
        {"fixed Expand",
         {1080, 1920},
         [](auto& s)
         {
             s.useAspectAdaptMode = false;
             s.adaptMode = UIScaleAdaptMode::Expand;
             s.maxScale = 2.0f;
         },
         {1.5f, 1.5f, 7}},
        {"fixed Match halfway: the geometric mean",
         {1080, 1920},
         [](auto& s)
         {
             s.useAspectAdaptMode = false;
             s.adaptMode = UIScaleAdaptMode::Match;
             s.clampScale = false;
         },
         {std::sqrt(1.5f * fit), std::sqrt(1.5f * fit), 7}},
        {"Match clamps its blend to 0..1",
         {1080, 1920},
         [](auto& s)
         {
             s.useAspectAdaptMode = false;
             s.adaptMode = UIScaleAdaptMode::Match;
             s.clampScale = false;
             // Clamped to 1, the blend takes the height ratio alone, hence fit. Unclamped, 3 would
             // extrapolate to about 0.829.
             s.matchWidthOrHeight = 3.0f;
         },
         {fit, fit, 7}},
        {"a disabled axis is unchanged", {1080, 1920}, [](auto& s) { s.scaleY = false; }, {1.2f, 1, 7}},
        {"a zero canvas leaves the target", {0, 1920}, {}, {1, 1, 7}},
        {"a zero reference leaves the target",
         {1080, 1920},
         [](auto& s) {
             s.referenceResolution = {0, 1560};
         },
         {1, 1, 7}},
    };
    for (const Case& c : cases)
    {
        // Reset, so a case that must leave the target alone sees 1 and not the scale the previous
        // case wrote.
        target.Object().SetLocalScale({1, 1, 7});
        canvasRect.sizeDelta = c.canvasSize;
        SceneObject& holder = Platform::Scene().CreateObject("scaler", &canvas);
        // The holder stays inactive while the references and settings are filled in; otherwise the
        // scaler could apply before it knows its target.
        holder.SetActive(false);
        auto& scaler = holder.AddComponent<UIScaleWithCanvasAOT>();
        scaler.targetRectTransform = target.WeakAs<RectTransform>();
        scaler.canvasRect = canvasRect.WeakAs<RectTransform>();
        // An empty function stands for the defaults; calling it would throw
        // std::bad_function_call.
        if (c.setup)
        {
            c.setup(scaler);
        }
        holder.SetActive(true); // awake and enabled: applies at once
        const glm::vec3 s = target.Object().LocalScale();
        EXPECT_NEAR(s.x, c.scale.x, 1e-4f) << c.what;
        EXPECT_NEAR(s.y, c.scale.y, 1e-4f) << c.what;
        EXPECT_EQ(s.z, c.scale.z) << c.what;
        // The old scaler has to be gone before the next case, as two live ones would write the
        // same target.
        Platform::Scene().Destroy(holder);
        RunFrames(1);
    }

    // After the first frame the scaler follows the canvas size once per frame.
    SceneObject& holder = Platform::Scene().CreateObject("follower", &canvas);
    auto& scaler = holder.AddComponent<UIScaleWithCanvasAOT>();
    scaler.targetRectTransform = target.WeakAs<RectTransform>();
    scaler.canvasRect = canvasRect.WeakAs<RectTransform>();
    scaler.clampScale = false;
    canvasRect.sizeDelta = {1080, 1920};
    scaler.SyncEnabled();
    RunFrames(1);
    EXPECT_NEAR(target.Object().LocalScale().x, fit, 1e-4f);
    // The canvas now equals the reference size, so both ratios are 1 and one frame must be enough
    // to show it.
    canvasRect.sizeDelta = {720, 1560};
    RunFrames(1);
    EXPECT_NEAR(target.Object().LocalScale().x, 1.0f, 1e-5f);
}

// Puts one AotScaleButton in the middle of the screen and drives it with queued pointer events, so
// a press passes through the event system before it reaches the button. The two pointers are not
// owned; their objects belong to the scene.
class ScaleButtonTest : public UiWidgetsTest
{
protected:
    void SetUp() override
    {
        UiWidgetsTest::SetUp();
        SceneObject& system = Platform::Scene().CreateObject("EventSystem");
        system.AddComponent<EventSystem>();
        system.AddComponent<StandaloneInputModule>();
        canvas = &MakeCanvas();
        RectTransform& rect = Box(*canvas, "button", {200, 100});
        // Set before the component is added, and not 1 on x and y, so a button that restored a
        // constant scale instead of the recorded one would fail.
        rect.Object().SetLocalScale({2, 2, 1});
        rect.Object().AddComponent<Image>();
        button = &rect.Object().AddComponent<AotScaleButton>();
        RunFrames(1);
    }
    glm::vec3 Scale() const { return button->Object().LocalScale(); }
    // Queues whatever pointer action it is given, not only a press, and nothing reaches the button
    // until a frame runs. The default position is the centre of the 1080 x 1920 screen, which
    // stays over the button while it shrinks.
    void Press(PointerAction action, glm::vec2 at = {540, 960}, PointerButton which = PointerButton::Left)
    {
        Ui().QueuePointer({action, at, 0, which});
    }

    SceneObject* canvas = nullptr;
    AotScaleButton* button = nullptr;
};

TEST_F(ScaleButtonTest, PressShrinksOverEightyMillisecondsAndReleaseRestores)
{
    EXPECT_EQ(button->InitialScale(), glm::vec3(2, 2, 1));
    Press(PointerAction::Down);
    RunFrames(1); // the press arrives; the animation's first step adds this frame's 0.02 s
    // A press takes the scale linearly to 0.85 of its initial value in 0.08 s: x loses 0.3 of 2 in
    // total, so a quarter of that after 0.02 s leaves 1.925, and three quarters after 0.06 s leave
    // 1.775.
    EXPECT_NEAR(Scale().x, 2.0f - 0.3f * 0.25f, 1e-5f);
    EXPECT_NEAR(Scale().z, 1.0f - 0.15f * 0.25f, 1e-5f) << "z scales too, towards 0.85 of 1";
    RunFrames(2);
    EXPECT_NEAR(Scale().x, 2.0f - 0.3f * 0.75f, 1e-5f);
    RunFrames(2); // t reaches 0.08 (within float rounding, one more frame at most)
    EXPECT_EQ(Scale(), glm::vec3(2, 2, 1) * 0.85f) << "set exactly at the end";
    EXPECT_FALSE(button->IsAnimating());

    int clicks = 0;
    // Added between press and release, since the click is reported on the release.
    button->onClick.AddListener([&] { ++clicks; });
    Press(PointerAction::Up);
    RunFrames(6);
    EXPECT_EQ(Scale(), glm::vec3(2, 2, 1));
    EXPECT_EQ(clicks, 1) << "still a button";
}

TEST_F(ScaleButtonTest, IgnoresOtherButtonsAndNonInteractable)
{
    Press(PointerAction::Down, {540, 960}, PointerButton::Right);
    RunFrames(3);
    EXPECT_EQ(Scale(), glm::vec3(2, 2, 1));
    Press(PointerAction::Up, {540, 960}, PointerButton::Right);
    button->interactable = false;
    Press(PointerAction::Down);
    // Looked at after each frame, because a shrink that began and went back would escape a single
    // check at the end.
    for (int frame = 0; frame < 6; ++frame)
    {
        RunFrames(1);
        EXPECT_EQ(Scale(), glm::vec3(2, 2, 1)) << frame;
    }
}

TEST_F(ScaleButtonTest, ExitAndDisableRestoreTheInitialScale)
{
    Press(PointerAction::Down);
    RunFrames(6);
    ASSERT_EQ(Scale(), glm::vec3(2, 2, 1) * 0.85f);
    Press(PointerAction::Move, {10, 10}); // off the button: exit
    RunFrames(6);
    EXPECT_EQ(Scale(), glm::vec3(2, 2, 1));
    // Ends the press away from the button, so the next Down starts a fresh one.
    Press(PointerAction::Up, {10, 10});
    RunFrames(1);

    Press(PointerAction::Down);
    // 0.04 of 0.08 s: the disable has to catch the animation halfway.
    RunFrames(2);
    ASSERT_TRUE(button->IsAnimating());
    button->SetEnabled(false);
    // SyncEnabled applies the disable at once, so the scale must be back before another frame has
    // run.
    button->SyncEnabled();
    EXPECT_FALSE(button->IsAnimating());
    EXPECT_EQ(Scale(), glm::vec3(2, 2, 1));
    RunFrames(3);
    EXPECT_EQ(Scale(), glm::vec3(2, 2, 1)) << "no step after the disable";

    // Disabled without an explicit sync: seen at the next frame start, before routines step.
    button->SetEnabled(true);
    RunFrames(1);
    // The press from before the disable was never released, so an Up comes first. Both events are
    // handled in the next frame, which leaves the button shrinking when its object is deactivated.
    Press(PointerAction::Up);
    Press(PointerAction::Down);
    RunFrames(1);
    button->Object().SetActive(false);
    RunFrames(1);
    EXPECT_EQ(Scale(), glm::vec3(2, 2, 1));
    EXPECT_FALSE(button->IsAnimating());
}

TEST_F(UiWidgetsTest, BackgroundFitsTheScreen)
{
    struct Case
    {
        const char* what;
        glm::ivec2 screen;
        glm::vec2 design;
        bool isAuto;
        glm::vec3 scale;
        bool stretched, centred;
    };
    // Height to width of the screen over that of the design: 1.7778 / 2.1667 = 0.8205. Below 1 the
    // screen is the wider one; 1080 x 2400 gives 2.2222 / 2.1667, above 1, and is stretched
    // instead.
    const float portrait = (1920.0f / 1080.0f) / (1560.0f / 720.0f);
    const Case cases[] = {
        {"auto, screen wider than the design: centred and scaled",
         {1080, 1920},
         {720, 1560},
         true,
         {portrait, portrait, 1},
         false,
         true},
        {"auto, screen taller than the design: stretched",
         {1080, 2400},
         {720, 1560},
         true,
         {1, 1, 1},
         true,
         false},
        {"not auto: scaled only", {1080, 1920}, {720, 1560}, false, {portrait, portrait, 1}, false, false},
        {"a zero design width: untouched", {1080, 1920}, {0, 1560}, true, {3, 3, 3}, false, false},
    };
    for (const Case& c : cases)
    {
        // Only width and height change; the other screen fields keep the host's values. This comes
        // before the frame in which the background fits itself.
        Platform::ScreenInfo info = Host().Get<Platform::IScreen>().Info();
        info.width = c.screen.x;
        info.height = c.screen.y;
        Host().Get<Platform::IScreen>().SetInfo(info);
        SceneObject& canvas = MakeCanvas();
        RectTransform& rect = Box(canvas, "bg", {10, 10});
        // Start values unlike the results of a fit, so a field that was written can be told from
        // one left alone. Scale z, for example, goes from 3 to 1 except in the untouched case.
        rect.anchorMin = {0.2f, 0.2f};
        rect.anchorMax = {0.3f, 0.3f};
        rect.pivot = {0, 0};
        rect.anchoredPosition = {5, 5};
        rect.Object().SetLocalScale({3, 3, 3});
        auto& bg = rect.Object().AddComponent<AOTUIBackground>();
        bg.desginResolution = c.design;
        bg.isAuto = c.isAuto;
        RunFrames(1);
        const glm::vec3 s = rect.Object().LocalScale();
        EXPECT_NEAR(s.x, c.scale.x, 1e-5f) << c.what;
        EXPECT_NEAR(s.y, c.scale.y, 1e-5f) << c.what;
        EXPECT_EQ(s.z, c.scale.z) << c.what;
        if (c.stretched)
        {
            EXPECT_EQ(rect.anchorMin, glm::vec2(0)) << c.what;
            EXPECT_EQ(rect.anchorMax, glm::vec2(1)) << c.what;
            EXPECT_EQ(rect.OffsetMin(), glm::vec2(0)) << c.what;
            EXPECT_EQ(rect.OffsetMax(), glm::vec2(0)) << c.what;
        }
        if (c.centred)
        {
            EXPECT_EQ(rect.anchorMin, glm::vec2(0.5f)) << c.what;
            EXPECT_EQ(rect.pivot, glm::vec2(0.5f)) << c.what;
            EXPECT_EQ(rect.sizeDelta, c.design) << c.what;
            EXPECT_EQ(rect.anchoredPosition, glm::vec2(0)) << c.what;
        }
        // Without auto, or with a zero design width, the layout must stay at its start values;
        // only the scale differs between the two.
        if (!c.stretched && !c.centred)
        {
            EXPECT_EQ(rect.anchorMin, glm::vec2(0.2f)) << c.what;
            EXPECT_EQ(rect.anchoredPosition, glm::vec2(5)) << c.what;
        }
        Platform::Scene().Destroy(canvas);
        RunFrames(1);
    }
}

TEST_F(UiWidgetsTest, FrameAnimationFlipsEveryIntervalAndFreezesFarAway)
{
    SceneObject& canvas = MakeCanvas();
    RectTransform& rect = Box(canvas, "flip", {10, 10});
    auto& image = rect.Object().AddComponent<Image>();
    auto& flip = rect.Object().AddComponent<FrameAnimation>();
    flip.actor = image.WeakAs<Image>();
    flip.sprites = {"s0", "s1", "s2"};
    std::vector<std::string> shown;
    // The index starts at 0 and moves on before a sprite is shown, so "s1" appears first and "s0"
    // only after the wrap. Until then the image keeps its empty sprite.
    for (int frame = 0; frame < 9; ++frame)
    {
        RunFrames(1);
        shown.push_back(image.sprite);
    }
    // Start and the first Update share a frame; a change every second frame after that.
    EXPECT_EQ(shown, (std::vector<std::string>{"", "", "s1", "s1", "s2", "s2", "s0", "s0", "s1"}));

    // 101 and -100 lie on either side of the limit: the distance is taken without its sign, and
    // exactly 100 still animates.
    rect.Object().SetPosition({0, 0, 101});
    RunFrames(4);
    EXPECT_EQ(image.sprite, "s1") << "farther than 100 from z = 0: frozen";
    rect.Object().SetPosition({0, 0, -100});
    // One frame suffices although changes are two frames apart, so the interval has to run on
    // while the flip-book is frozen.
    RunFrames(1);
    EXPECT_EQ(image.sprite, "s2") << "100 is still near";

    flip.sprites.clear();
    RunFrames(4); // an empty list changes nothing (no division by zero)
    EXPECT_EQ(image.sprite, "s2");
    // The index stays at "s2" instead of falling back to 0.
    EXPECT_EQ(flip.FrameIndex(), 2);
}

} // namespace
} // namespace Keldra::Testing
