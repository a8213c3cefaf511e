/*
 * Builds the loading screen in code as a tree of scene objects. The returned template carries a
 * build function that creates canvas, view and widgets from the outside in, placing the rectangles
 * below the canvas through AddRect. Once the parts exist, they are linked to the progress bar, the
 * view and the manager by handle, not looked up by object name.
 */
#include "keldra/boot/LoadingViewTemplate.h"

#include "keldra/boot/AOTInitView.h"
#include "keldra/boot/GameViewManagerAOT.h"
#include "keldra/boot/InitialLocalization.h"
#include "keldra/platform/ui/RectTransform.h"
#include "keldra/platform/ui/Widgets.h"

namespace Keldra::Core
{

namespace
{

using Platform::SceneObject;
using namespace Platform::UI;

/// A child with a rect transform anchored at `anchorMin`-`anchorMax`, `size` wide and high
/// around its anchor point, moved by `position`.
RectTransform& AddRect(SceneObject& parent, std::string_view name, glm::vec2 anchorMin, glm::vec2 anchorMax,
                       glm::vec2 size, glm::vec2 position = glm::vec2(0.0f))
{
    SceneObject& object = parent.Scene().CreateObject(std::string(name), &parent);
    auto& rect = object.AddComponent<RectTransform>();
    // Anchors are fractions of the parent. Where min and max coincide, size is the extent itself;
    // where they differ, size is added to the anchored span, so -160 across a 1080-wide parent
    // gives 1080 - 160 = 920.
    rect.anchorMin = anchorMin;
    rect.anchorMax = anchorMax;
    rect.sizeDelta = size;
    rect.anchoredPosition = position;
    return rect;
}

} // namespace

std::shared_ptr<const Platform::SceneTemplate> MakeLoadingViewTemplate()
{
    auto view = std::make_shared<Platform::SceneTemplate>();
    view->name = "AOTInitView";
    // Captures nothing, so each call works from root alone and shares no objects with earlier
    // calls.
    view->build = [](SceneObject& root)
    {
        SceneObject& canvasObject = root.Scene().CreateObject(std::string(LoadingViewNames::Canvas), &root);
        canvasObject.AddComponent<RectTransform>();
        canvasObject.AddComponent<Canvas>();
        auto& scaler = canvasObject.AddComponent<CanvasScaler>();
        scaler.uiScaleMode = CanvasScaler::ScaleMode::ScaleWithScreenSize;
        scaler.referenceResolution = {1080.0f, 1920.0f};
        auto& manager = canvasObject.AddComponent<GameViewManagerAOT>();

        RectTransform& viewRect = AddRect(canvasObject, LoadingViewNames::View, {0, 0}, {1, 1}, {0, 0});
        SceneObject& viewObject = viewRect.Object();
        viewObject.AddComponent<Image>().color = {0.05f, 0.05f, 0.08f, 1.0f};
        auto& initView = viewObject.AddComponent<AOTInitView>();

        // Error notice (hidden until an error), with its text and retry button.
        RectTransform& notice =
            AddRect(viewObject, LoadingViewNames::FailedNotice, {0.5f, 0.5f}, {0.5f, 0.5f}, {800, 400});
        notice.Object().AddComponent<Image>();
        // Starts at 0.4 of the notice's 400 units, 160 up, which clears the retry button: centred
        // at 80 and 100 high, that one ends at 130.
        RectTransform& errorText =
            AddRect(notice.Object(), LoadingViewNames::ErrorText, {0, 0.4f}, {1, 1}, {0, 0});
        auto& error = errorText.Object().AddComponent<Text>();
        error.raycastTarget = false;
        RectTransform& retry = AddRect(notice.Object(), LoadingViewNames::RetryButton, {0.5f, 0.0f},
                                       {0.5f, 0.0f}, {300, 100}, {0, 80});
        auto& retryImage = retry.Object().AddComponent<Image>();
        auto& retryButton = retry.Object().AddComponent<Button>();
        retryButton.targetGraphic = retryImage.WeakAs<Graphic>();
        auto& retryLabel =
            AddRect(retry.Object(), "Label", {0, 0}, {1, 1}, {0, 0}).Object().AddComponent<Text>();
        // The label covers the whole button; with raycasts off it does not take the hit from the
        // image beneath.
        retryLabel.raycastTarget = false;
        notice.Object().SetActive(false);

        // Version text (bottom right) and clear-cache button (top right, hidden by the view).
        auto& version = AddRect(viewObject, LoadingViewNames::Version, {1, 0}, {1, 0}, {300, 60}, {-160, 40})
                            .Object()
                            .AddComponent<Text>();
        version.raycastTarget = false;
        // Centred 110 left of and 50 below the corner, so half of 200 × 80 leaves a margin of 10
        // on both sides.
        RectTransform& clear =
            AddRect(viewObject, LoadingViewNames::ClearCache, {1, 1}, {1, 1}, {200, 80}, {-110, -50});
        clear.Object().AddComponent<Image>();
        auto& clearButton = clear.Object().AddComponent<Button>();
        // The start-up tip under the progress bar, filled from the fixed texts.
        SceneObject& tip =
            AddRect(viewObject, LoadingViewNames::Tip, {0, 0}, {1, 0}, {-160, 60}, {0, 60}).Object();
        tip.AddComponent<Text>().raycastTarget = false;
        // Start reads the key, so it must be set before then. The component looks for Text on its
        // own object, hence both sit on the tip.
        tip.AddComponent<InitialLocalizationAOT>().key = "L_73";

        // Progress bar: notice text above a slider at the bottom.
        RectTransform& progress =
            AddRect(viewObject, LoadingViewNames::ProgressNode, {0, 0}, {1, 0}, {-160, 160}, {0, 200});
        // The node is centred at 200 and 160 high, so it spans 120 to 280 and stays above the tip,
        // which spans 30 to 90.
        auto& bar = progress.Object().AddComponent<AOTInitProgressBar>();
        auto& noticeText =
            AddRect(progress.Object(), LoadingViewNames::ProgressNotice, {0, 0.5f}, {1, 1}, {0, 0})
                .Object()
                .AddComponent<Text>();
        noticeText.raycastTarget = false;
        RectTransform& sliderRect =
            AddRect(progress.Object(), LoadingViewNames::ProgressSlider, {0, 0}, {1, 0.5f}, {0, 0});
        sliderRect.Object().AddComponent<Image>();
        auto& slider = sliderRect.Object().AddComponent<Slider>();
        // The slider just displays progress and takes no input from the player.
        slider.interactable = false;

        bar.m_Notice = noticeText.WeakAs<Text>();
        bar.m_Progress = slider.WeakAs<Slider>();
        // These are weak handles, so the view refers to its parts without keeping them alive. A
        // replaced widget must be linked again here.
        initView.m_FailedNoticeGO = notice.Object().Weak();
        initView.m_ProgressNode = progress.Object().Weak();
        initView.m_RetryButton = retryButton.WeakAs<Button>();
        initView.m_ErrorText = error.WeakAs<Text>();
        initView.txtVersion = version.WeakAs<Text>();
        initView.btnClearCache = clearButton.WeakAs<Button>();
        // Comes last, so the manager receives a view whose links are already filled in.
        manager.views.push_back(initView.WeakAs<GameViewAOTBase>());
    };
    return view;
}

} // namespace Keldra::Core
