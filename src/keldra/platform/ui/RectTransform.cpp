/*
 * Works out where UI objects lie on the screen from anchors, pivots and scales. FrameOf climbs the
 * parents until it meets a root canvas, or falls back to the plain screen, and builds each
 * object's frame from its parent's on the way back. Nothing is cached, so each query reflects the
 * current fields and screen size.
 */
#include "keldra/platform/ui/RectTransform.h"

#include "keldra/platform/app/Screen.h"

#include <algorithm>
#include <cmath>

namespace Keldra::Platform::UI
{

namespace
{

/// An object's own space as seen from the screen: screen = origin + local × scale.
struct Frame
{
    Rect rect;          ///< the object's rectangle in its own space
    glm::vec2 origin{}; ///< screen position of the own space's (0, 0)
    glm::vec2 scale{1.0f};
};

Frame ScreenFrame()
{
    Frame frame;
    frame.rect = {glm::vec2(0.0f), ScreenSizeInPixels()};
    return frame;
}

Frame FrameOf(const SceneObject& object)
{
    const auto* rect = object.GetComponent<RectTransform>();
    if (const auto* canvas = object.GetComponent<Canvas>(); canvas != nullptr && canvas->IsRootCanvas())
    {
        const glm::vec2 size = canvas->CanvasSize();
        const glm::vec2 pivot = rect != nullptr ? rect->pivot : glm::vec2(0.5f);
        const float factor = canvas->ScaleFactor();
        Frame frame;
        frame.rect = {-pivot * size, size};
        frame.scale = glm::vec2(factor);
        // Puts the canvas' minimum corner at screen (0, 0) for any pivot. With a 1920x1080 screen,
        // factor 2 and pivot 0.5, the size is 960x540, the origin (960, 540), and the corner 960 -
        // 480 * 2 = 0.
        frame.origin = pivot * size * factor;
        return frame;
    }
    const SceneObject* parent = object.Parent();
    Frame outer = parent != nullptr ? FrameOf(*parent) : ScreenFrame();
    if (rect == nullptr)
    {
        // An object without a RectTransform passes its parent's frame on, so its children are laid
        // out against that.
        return outer;
    }
    // The anchors pick a box inside the parent's rectangle. On one axis, a parent from -50 to 50
    // with anchors 0 and 1, pivot 0.5 and anchoredPosition 10 gives a box from -50, 100 long, and
    // a pivot point at 10.
    const glm::vec2 boxMin = outer.rect.position + outer.rect.size * rect->anchorMin;
    const glm::vec2 boxSize = outer.rect.size * (rect->anchorMax - rect->anchorMin);
    const glm::vec2 pivotPoint = boxMin + boxSize * rect->pivot + rect->anchoredPosition;
    const glm::vec3& localScale = object.LocalScale();

    Frame frame;
    frame.rect = rect->LocalRect();
    frame.origin = outer.origin + pivotPoint * outer.scale;
    frame.scale = outer.scale * glm::vec2(localScale.x, localScale.y);
    return frame;
}

glm::vec2 ParentSize(const SceneObject& object)
{
    const SceneObject* parent = object.Parent();
    return parent != nullptr ? FrameOf(*parent).rect.size : ScreenSizeInPixels();
}

} // namespace

glm::vec2 ScreenSizeInPixels()
{
    const Host* host = Host::TryCurrent();
    const IScreen* screen = host != nullptr ? host->Find<IScreen>() : nullptr;
    if (screen == nullptr)
    {
        return {1920.0f, 1080.0f};
    }
    const ScreenInfo info = screen->Info();
    return {static_cast<float>(info.width), static_cast<float>(info.height)};
}

// --- RectTransform ---------------------------------------------------------------------------

void RectTransform::SetOffsetMin(glm::vec2 value)
{
    // Moves the minimum edges and leaves the maximum ones. With pivot 0.5, size 100 and an offset
    // of 10, the size becomes 90 and the position moves by 5, so edges -50 and 50 become -40 and
    // 50.
    const glm::vec2 offset = value - OffsetMin();
    sizeDelta -= offset;
    anchoredPosition += offset * (glm::vec2(1.0f) - pivot);
}

void RectTransform::SetOffsetMax(glm::vec2 value)
{
    const glm::vec2 offset = value - OffsetMax();
    sizeDelta += offset;
    anchoredPosition += offset * pivot;
}

Rect RectTransform::LocalRect() const
{
    // With both anchors equal the first term is 0, and sizeDelta alone is the size.
    const glm::vec2 size = ParentSize(Object()) * (anchorMax - anchorMin) + sizeDelta;
    return {-pivot * size, size};
}

Rect RectTransform::ScreenRect() const
{
    const Frame frame = FrameOf(Object());
    Rect screen{frame.origin + frame.rect.position * frame.scale, frame.rect.size * frame.scale};
    // A negative scale or size mirrors the rectangle; keep the minimum corner first.
    for (int axis = 0; axis < 2; ++axis)
    {
        // A position of 100 with size -40 becomes position 60 with size 40.
        if (screen.size[axis] < 0.0f)
        {
            screen.position[axis] += screen.size[axis];
            screen.size[axis] = -screen.size[axis];
        }
    }
    return screen;
}

Canvas* RectTransform::GetCanvas() const
{
    return Object().GetComponentInParent<Canvas>();
}

// --- Canvas ----------------------------------------------------------------------------------

bool Canvas::IsRootCanvas() const
{
    // The search starts at the parent, so the object's own canvas does not count.
    const SceneObject* parent = Object().Parent();
    return parent == nullptr || parent->GetComponentInParent<Canvas>() == nullptr;
}

float Canvas::ScaleFactor() const
{
    const auto* scaler = Object().GetComponent<CanvasScaler>();
    if (scaler == nullptr || !scaler->IsEnabled())
    {
        return 1.0f;
    }
    const float factor = scaler->ComputeScaleFactor(ScreenSizeInPixels());
    // Falling back to 1 keeps the factor finite and positive, which CanvasSize needs as it divides
    // by it.
    return std::isfinite(factor) && factor > 0.0f ? factor : 1.0f;
}

glm::vec2 Canvas::CanvasSize() const
{
    return ScreenSizeInPixels() / ScaleFactor();
}

// --- CanvasScaler ----------------------------------------------------------------------------

float CanvasScaler::ComputeScaleFactor(glm::vec2 screenSize) const
{
    if (uiScaleMode == ScaleMode::ConstantPixelSize)
    {
        return scaleFactor;
    }
    // Zero or negative sizes would give the logarithms below no usable value.
    if (referenceResolution.x <= 0.0f || referenceResolution.y <= 0.0f || screenSize.x <= 0.0f ||
        screenSize.y <= 0.0f)
    {
        return 1.0f;
    }
    const float logWidth = std::log2(screenSize.x / referenceResolution.x);
    const float logHeight = std::log2(screenSize.y / referenceResolution.y);
    const float match = std::clamp(matchWidthOrHeight, 0.0f, 1.0f);
    // Blends in log space, so equal ratios weigh the same. With ratios 4 and 1 and a match of 0.5,
    // the logs 2 and 0 blend to 1, giving a factor of 2.
    return std::exp2(logWidth + (logHeight - logWidth) * match);
}

} // namespace Keldra::Platform::UI
