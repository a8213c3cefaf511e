// The UI facility: layout from anchors, pivot, size and the canvas scaler; raycasts; pointer events
// through the event system to buttons and sliders.
#include "keldra/platform/app/Screen.h"
#include "keldra/platform/ui/RectTransform.h"
#include "keldra/platform/ui/Widgets.h"
#include "keldra/platform/ui/headless/HeadlessUserInterface.h"
#include "support/HostFixture.h"

namespace Keldra::Testing
{
namespace
{

using Platform::SceneObject;
using namespace Platform::UI;

// Uses a 1080x1920 portrait screen. A canvas without a scaler maps one unit to one pixel, with the
// origin at the bottom left and y pointing up, so the expected rectangles can be worked out by
// hand.
class UiTest : public HostTest
{
protected:
    void Configure(Platform::HeadlessHostOptions& options) override
    {
        options.screen.width = 1080;
        options.screen.height = 1920;
        options.screen.mainDisplay = Platform::DisplayInfo{1080, 1920, 1080, 1920};
    }

    SceneObject& MakeCanvas(int sortingOrder = 0)
    {
        SceneObject& object = Platform::Scene().CreateObject("Canvas");
        object.AddComponent<RectTransform>();
        object.AddComponent<Canvas>().sortingOrder = sortingOrder;
        return object;
    }

    // The size is the anchored share of the parent plus sizeDelta, and position moves the pivot
    // away from the anchors. With anchors 0..1 and sizeDelta -40 on a 1080 wide parent the width
    // is 1040, and a centred pivot leaves 20 on either side.
    RectTransform& Child(SceneObject& parent, const char* name, glm::vec2 anchorMin, glm::vec2 anchorMax,
                         glm::vec2 sizeDelta, glm::vec2 position = {}, glm::vec2 pivot = {0.5f, 0.5f})
    {
        SceneObject& object = Platform::Scene().CreateObject(name, &parent);
        auto& rect = object.AddComponent<RectTransform>();
        rect.anchorMin = anchorMin;
        rect.anchorMax = anchorMax;
        rect.sizeDelta = sizeDelta;
        rect.anchoredPosition = position;
        rect.pivot = pivot;
        return rect;
    }

    // Kept apart from canvas creation so that a test can first check what happens to input while
    // no event system exists.
    void AddEventSystem()
    {
        SceneObject& system = Platform::Scene().CreateObject("EventSystem");
        system.AddComponent<EventSystem>();
        system.AddComponent<StandaloneInputModule>();
    }

    // The cast is on a reference, so a host with another user interface throws std::bad_cast here
    // instead of handing out a null.
    HeadlessUserInterface& Ui() { return dynamic_cast<HeadlessUserInterface&>(Host().Get<IUserInterface>()); }
};

TEST_F(UiTest, LayoutFromAnchorsPivotAndSize)
{
    SceneObject& canvas = MakeCanvas();
    struct Case
    {
        const char* name;
        glm::vec2 anchorMin, anchorMax, sizeDelta, position, pivot;
        Rect screen;
    };
    // The centred box starts at 540 - 50 = 490 and 960 - 25 = 935. For the top-right case the
    // pivot lands at (1070, 1910) and is the box's own upper corner, so the origin is that point
    // minus the size: (870, 1830).
    const Case cases[] = {
        {"centred box", {0.5f, 0.5f}, {0.5f, 0.5f}, {100, 50}, {0, 0}, {0.5f, 0.5f}, {{490, 935}, {100, 50}}},
        {"stretched", {0, 0}, {1, 1}, {0, 0}, {0, 0}, {0.5f, 0.5f}, {{0, 0}, {1080, 1920}}},
        {"stretched with margins",
         {0, 0},
         {1, 1},
         {-40, -100},
         {0, 0},
         {0.5f, 0.5f},
         {{20, 50}, {1040, 1820}}},
        {"bottom strip", {0, 0}, {1, 0}, {0, 200}, {0, 100}, {0.5f, 0.5f}, {{0, 0}, {1080, 200}}},
        {"top-right corner, pivot at its corner",
         {1, 1},
         {1, 1},
         {200, 80},
         {-10, -10},
         {1, 1},
         {{870, 1830}, {200, 80}}},
        {"left half", {0, 0}, {0.5f, 1}, {0, 0}, {0, 0}, {0, 0}, {{0, 0}, {540, 1920}}},
    };
    // The children stay on the canvas from case to case; siblings do not affect each other's
    // layout.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        RectTransform& rect =
            Child(canvas, c.name, c.anchorMin, c.anchorMax, c.sizeDelta, c.position, c.pivot);
        EXPECT_EQ(rect.ScreenRect(), c.screen);
    }

    // Nested rectangles and scale: a child of the bottom strip, and a scaled parent.
    RectTransform& strip = Child(canvas, "strip", {0, 0}, {1, 0}, {0, 200}, {0, 100});
    // The anchors take the upper half of the 200 high strip, giving y 100..200, and -80 trims the
    // width to 1000, starting at x 40. LocalRect is measured from the child's own pivot, hence the
    // origin at (-500, -50).
    RectTransform& inner = Child(strip.Object(), "inner", {0, 0.5f}, {1, 1}, {-80, 0});
    EXPECT_EQ(inner.ScreenRect(), (Rect{{40, 100}, {1000, 100}}));
    EXPECT_EQ(inner.LocalRect(), (Rect{{-500, -50}, {1000, 100}}));
    strip.Object().SetLocalScale({0.5f, 0.5f, 1.0f});
    // The strip shrinks around its pivot (540, 100): its rectangle and the child's halve.
    EXPECT_EQ(strip.ScreenRect(), (Rect{{270, 50}, {540, 100}}));
    // The child scales about the strip's pivot, not its own: x is 540 + (40 - 540) * 0.5 = 290,
    // while y 100 lies level with the pivot and stays.
    EXPECT_EQ(inner.ScreenRect(), (Rect{{290, 100}, {500, 50}}));

    // Offsets move one corner and keep the other.
    RectTransform& box = Child(canvas, "box", {0, 0}, {1, 1}, {0, 0});
    box.SetOffsetMin({10, 20});
    box.SetOffsetMax({-30, -40});
    EXPECT_EQ(box.OffsetMin(), glm::vec2(10, 20));
    EXPECT_EQ(box.OffsetMax(), glm::vec2(-30, -40));
    // Offsets are distances from the anchors, here the screen corners: the width is 1080 - 10 - 30
    // = 1040 and the height 1920 - 20 - 40 = 1860.
    EXPECT_EQ(box.ScreenRect(), (Rect{{10, 20}, {1040, 1860}}));

    // An object without a rect transform passes its parent's rectangle through.
    SceneObject& plain = Platform::Scene().CreateObject("plain", &strip.Object());
    RectTransform& through = Child(plain, "through", {0, 0}, {1, 1}, {0, 0});
    EXPECT_EQ(through.ScreenRect(), strip.ScreenRect());
    // The canvas lookup also passes through the object that has no rect transform.
    EXPECT_EQ(through.GetCanvas(), canvas.GetComponent<Canvas>());
}

TEST_F(UiTest, CanvasScalerMatchesWidthOrHeight)
{
    SceneObject& canvas = MakeCanvas();
    auto& scaler = canvas.AddComponent<CanvasScaler>();
    scaler.referenceResolution = {1080, 1920};
    auto& screen = Host().Get<Platform::IScreen>();
    auto info = screen.Info();
    info.width = 1080;
    info.height = 2400;
    screen.SetInfo(info);
    RectTransform& full = Child(canvas, "full", {0, 0}, {1, 1}, {0, 0});
    RectTransform& box = Child(canvas, "box", {0.5f, 0.5f}, {0.5f, 0.5f}, {100, 100});

    // No frame is run between changing the scaler and reading a result, so scale and layout must
    // be up to date on each read.
    scaler.matchWidthOrHeight = 0.0f; // width 1080 -> 1080: factor 1
    EXPECT_FLOAT_EQ(canvas.GetComponent<Canvas>()->ScaleFactor(), 1.0f);
    EXPECT_EQ(box.ScreenRect().size, glm::vec2(100, 100));
    scaler.matchWidthOrHeight = 1.0f; // height 1920 -> 2400: factor 1.25
    EXPECT_FLOAT_EQ(canvas.GetComponent<Canvas>()->ScaleFactor(), 1.25f);
    // The canvas size is the screen divided by the factor: 1080 / 1.25 = 864 and 2400 / 1.25 =
    // 1920.
    EXPECT_EQ(canvas.GetComponent<Canvas>()->CanvasSize(), glm::vec2(864, 1920));
    // The side is 100 * 1.25 = 125, centred on (540, 1200), so the corner is 62.5 below and to the
    // left of that.
    EXPECT_EQ(box.ScreenRect(), (Rect{{477.5f, 1137.5f}, {125, 125}}));
    EXPECT_EQ(full.ScreenRect(), (Rect{{0, 0}, {1080, 2400}})); // a stretched child still covers the screen
    scaler.matchWidthOrHeight = 0.5f;                           // blend in log space: sqrt(1.25)
    EXPECT_NEAR(canvas.GetComponent<Canvas>()->ScaleFactor(), std::sqrt(1.25f), 1e-6f);

    scaler.uiScaleMode = CanvasScaler::ScaleMode::ConstantPixelSize;
    scaler.scaleFactor = 2.0f;
    // In this mode the reference resolution plays no part: 100 units times the fixed factor 2.
    EXPECT_EQ(box.ScreenRect().size, glm::vec2(200, 200));
}

TEST_F(UiTest, RaycastsFindTheTopmostTarget)
{
    SceneObject& canvas = MakeCanvas();
    SceneObject& back = Child(canvas, "back", {0, 0}, {1, 1}, {0, 0}).Object();
    back.AddComponent<Image>();
    SceneObject& front = Child(canvas, "front", {0.5f, 0.5f}, {0.5f, 0.5f}, {200, 200}).Object();
    front.AddComponent<Image>();
    SceneObject& label = Child(front, "label", {0, 0}, {1, 1}, {0, 0}).Object();
    // The label covers the whole of "front" but opts out of raycasts, so it must not show up in
    // the hits.
    label.AddComponent<Text>().raycastTarget = false;
    SceneObject& overlayCanvas = MakeCanvas(5);
    // Covers 0..100 on both axes, in the corner where only "back" lies beneath it.
    SceneObject& overlay = Child(overlayCanvas, "overlay", {0, 0}, {0, 0}, {100, 100}, {50, 50}).Object();
    overlay.AddComponent<Image>();

    auto names = [&](glm::vec2 point)
    {
        std::vector<std::string> out;
        for (const auto& hit : Ui().RaycastAll(point))
        {
            out.push_back(hit.object->Name());
        }
        return out;
    };
    // "front" spans 440..640 by 860..1060. Within one canvas the later sibling is on top and comes
    // first.
    EXPECT_EQ(names({540, 960}), (std::vector<std::string>{"front", "back"}));
    EXPECT_EQ(names({10, 10}), (std::vector<std::string>{"overlay", "back"}));   // higher sorting order first
    EXPECT_EQ(names({100, 100}), (std::vector<std::string>{"overlay", "back"})); // edges are inside
    EXPECT_EQ(names({101, 1900}), (std::vector<std::string>{"back"}));
    EXPECT_EQ(names({-1, 10}), std::vector<std::string>{});

    front.SetActive(false);
    EXPECT_EQ(names({540, 960}), (std::vector<std::string>{"back"}));
    // Made active again so that the disabled Image alone explains the next miss.
    front.SetActive(true);
    front.GetComponent<Image>()->SetEnabled(false);
    EXPECT_EQ(names({540, 960}), (std::vector<std::string>{"back"}));
    // Graphics outside any canvas are not hit.
    Platform::Scene().CreateObject("loose").AddComponent<RectTransform>().Object().AddComponent<Image>();
    EXPECT_EQ(names({540, 960}), (std::vector<std::string>{"back"}));
}

TEST_F(UiTest, ButtonClicksGoThroughTheEventSystem)
{
    SceneObject& canvas = MakeCanvas();
    SceneObject& buttonObject = Child(canvas, "button", {0.5f, 0.5f}, {0.5f, 0.5f}, {200, 100}).Object();
    buttonObject.AddComponent<Image>();
    auto& button = buttonObject.AddComponent<Button>();
    SceneObject& label = Child(buttonObject, "label", {0, 0}, {1, 1}, {0, 0}).Object();
    label.AddComponent<Text>(); // a raycast target above the button: clicks bubble up to it
    SceneObject& other = Child(canvas, "other", {0, 0}, {0, 0}, {100, 100}, {50, 50}).Object();
    other.AddComponent<Image>();

    int clicks = 0;
    const auto handle = button.onClick.AddListener([&] { ++clicks; });
    const glm::vec2 centre{540, 960};

    Ui().Tap(centre); // no event system yet: dropped
    RunFrames(1);
    EXPECT_EQ(clicks, 0);

    AddEventSystem();
    // Input is only queued here; the click is delivered while the next frame runs.
    Ui().Tap(centre);
    RunFrames(1);
    EXPECT_EQ(clicks, 1);

    // Press on the button, release elsewhere: no click. Press elsewhere, release on it: none.
    Ui().QueuePointer({PointerAction::Down, centre});
    // The point (50, 50) lies on "other", so both halves of the mismatched pairs hit a real
    // target. The four events are handled in queue order within one frame.
    Ui().QueuePointer({PointerAction::Up, {50, 50}});
    Ui().QueuePointer({PointerAction::Down, {50, 50}});
    Ui().QueuePointer({PointerAction::Up, centre});
    RunFrames(1);
    EXPECT_EQ(clicks, 1);

    button.interactable = false;
    Ui().Tap(centre);
    RunFrames(1);
    EXPECT_EQ(clicks, 1);
    button.interactable = true;

    // Listeners: removal by handle, and a listener that removes another during the call.
    int second = 0;
    // Declared ahead of both listeners because the first one captures it by reference and needs a
    // handle that exists only after the second has been added.
    UiEvent<>::Handle secondHandle = 0;
    button.onClick.AddListener([&] { button.onClick.RemoveListener(secondHandle); });
    secondHandle = button.onClick.AddListener([&] { ++second; });
    EXPECT_TRUE(button.onClick.RemoveListener(handle));
    // Called directly, without pointer input. The first listener removes the second before its
    // turn, so the second must not run even in this pass. The click counter was removed just above
    // and stays at 1, which leaves one listener.
    button.onClick.Invoke();
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(button.onClick.ListenerCount(), 1u);

    // A destroyed event system stops delivery again.
    Platform::Scene().Destroy(*Platform::Scene().Find("EventSystem"));
    RunFrames(1);
    EXPECT_EQ(EventSystem::Current(), nullptr);
}

TEST_F(UiTest, SliderValueRangeAndDrag)
{
    SceneObject& canvas = MakeCanvas();
    SceneObject& sliderObject = Child(canvas, "slider", {0, 0}, {1, 0}, {-80, 40}, {0, 100}).Object();
    sliderObject.AddComponent<Image>();
    auto& slider = sliderObject.AddComponent<Slider>();
    std::vector<float> heard;
    slider.onValueChanged.AddListener([&](float v) { heard.push_back(v); });

    slider.SetValue(0.25f);
    slider.SetValue(0.25f); // unchanged: no notice
    slider.SetValue(7.0f);
    slider.SetValue(std::numeric_limits<float>::quiet_NaN());
    // With the initial range 0..1, 7 is clamped to 1 and NaN becomes 0. Both differ from the value
    // before them, so both are reported.
    EXPECT_EQ(heard, (std::vector<float>{0.25f, 1.0f, 0.0f}));
    slider.SetRange(0.0f, 10.0f);
    slider.wholeNumbers = true;
    // Whole numbers round 3.4 to 3, which is 0.3 of the range 0..10.
    slider.SetValueWithoutNotify(3.4f);
    EXPECT_EQ(slider.Value(), 3.0f);
    EXPECT_FLOAT_EQ(slider.NormalizedValue(), 0.3f);

    AddEventSystem();
    heard.clear();
    // The slider spans x 40..1040: press at 40 %, drag to the end and beyond.
    Ui().QueuePointer({PointerAction::Down, {440, 100}});
    // A press or drag sets the value from the pointer's share of the width: (440 - 40) / 1000 * 10
    // = 4, and x 1040 gives 10.
    Ui().QueuePointer({PointerAction::Move, {1040, 100}});
    // Outside the slider on both axes, yet the drag still belongs to it. The value is clamped to
    // 10 again, and being unchanged it sends no third notice.
    Ui().QueuePointer({PointerAction::Move, {2000, 5}});
    Ui().QueuePointer({PointerAction::Up, {2000, 5}});
    RunFrames(1);
    EXPECT_EQ(heard, (std::vector<float>{4.0f, 10.0f}));

    slider.SetEnabled(false);
    // The left edge would set 0 on an enabled slider, so a value still at 10 shows that the press
    // was ignored.
    Ui().QueuePointer({PointerAction::Down, {40, 100}});
    RunFrames(1);
    EXPECT_EQ(slider.Value(), 10.0f);
}

} // namespace
} // namespace Keldra::Testing
