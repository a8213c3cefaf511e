#pragma once
/// @file RectTransform.h
/// @brief UI layout: rect transforms (anchors, pivot, size), canvases and canvas scalers.
///
/// A `RectTransform` places its object's rectangle inside the rectangle of its nearest ancestor
/// with a rect transform (or its canvas). Layout is computed on request from the current values,
/// the screen size and the canvas scaler, so it is never stale:
///
///     anchor box  = parent rect min + parent size × (anchorMin, anchorMax)
///     size        = anchor box size + sizeDelta
///     pivot point = anchor box min + anchor box size × pivot + anchoredPosition   (parent space)
///     rect        = (−pivot × size, size)                                           (own space)
///
/// Each object's own space is its parent's, moved to its pivot point and scaled by its local
/// scale (x, y). Rotation is not applied to UI rectangles. An object without a rect transform
/// between two that have one passes its parent's rectangle through unchanged.
///
/// A root canvas covers the screen: its rectangle is the screen size divided by its scale
/// factor, which its `CanvasScaler` computes (constant pixel size, or scale with the screen
/// size, matching width (0) or height (1) or a blend in log space).
///
/// Threads: main thread only, like the scene.

#include "keldra/platform/scene/Scene.h"

#include <glm/vec2.hpp>
#include <optional>

namespace Keldra::Platform::UI
{

/// An axis-aligned rectangle; `position` is its minimum corner (bottom left).
struct Rect
{
    glm::vec2 position{0.0f};
    glm::vec2 size{0.0f};

    glm::vec2 Min() const { return position; }
    glm::vec2 Max() const { return position + size; }
    glm::vec2 Center() const { return position + size * 0.5f; }
    /// Inclusive on every edge, as the engine's screen-point test is.
    bool Contains(glm::vec2 point) const
    {
        return point.x >= position.x && point.y >= position.y && point.x <= position.x + size.x &&
               point.y <= position.y + size.y;
    }
    friend bool operator==(const Rect&, const Rect&) = default;
};

class Canvas;
class CanvasScaler;

class RectTransform final : public Component
{
public:
    glm::vec2 anchorMin{0.5f, 0.5f};
    glm::vec2 anchorMax{0.5f, 0.5f};
    glm::vec2 pivot{0.5f, 0.5f};
    glm::vec2 anchoredPosition{0.0f};
    glm::vec2 sizeDelta{100.0f, 100.0f};

    /// Lower-left corner relative to the lower-left anchor.
    glm::vec2 OffsetMin() const { return anchoredPosition - sizeDelta * pivot; }
    /// Upper-right corner relative to the upper-right anchor.
    glm::vec2 OffsetMax() const { return anchoredPosition + sizeDelta * (glm::vec2(1.0f) - pivot); }
    /// Moves the lower-left corner, keeping the upper-right one.
    void SetOffsetMin(glm::vec2 value);
    /// Moves the upper-right corner, keeping the lower-left one.
    void SetOffsetMax(glm::vec2 value);

    /// This rectangle in its own space (see the file comment).
    Rect LocalRect() const;
    /// This rectangle in screen pixels, origin bottom left.
    Rect ScreenRect() const;
    /// The canvas this rectangle belongs to (the nearest on this object or an ancestor), or null.
    Canvas* GetCanvas() const;
};

/// The root of a UI tree. A root canvas (no canvas above it) covers the screen.
class Canvas final : public Component
{
public:
    /// Canvases with a higher order are on top (raycasts see them first).
    int sortingOrder = 0;

    bool IsRootCanvas() const;
    /// The screen-pixels-per-canvas-unit factor: the scaler's, or 1 without one.
    float ScaleFactor() const;
    /// The canvas rectangle in canvas units (the screen size over the scale factor) for a root
    /// canvas; a nested canvas lays out like any rect transform.
    glm::vec2 CanvasSize() const;
};

/// Decides the scale factor of the canvas on its object.
class CanvasScaler final : public Component
{
public:
    enum class ScaleMode : std::uint8_t
    {
        ConstantPixelSize,
        ScaleWithScreenSize,
    };

    ScaleMode uiScaleMode = ScaleMode::ScaleWithScreenSize;
    /// Constant pixel size: the factor itself.
    float scaleFactor = 1.0f;
    /// Scale with screen size: the layout size the UI was made for.
    glm::vec2 referenceResolution{800.0f, 600.0f};
    /// Scale with screen size: 0 matches width, 1 matches height, between blends (log space).
    float matchWidthOrHeight = 0.0f;

    /// The factor for a screen of this size.
    float ComputeScaleFactor(glm::vec2 screenSize) const;
};

/// The screen's size in pixels, from the host's screen facility (1920 × 1080 without one).
glm::vec2 ScreenSizeInPixels();

} // namespace Keldra::Platform::UI
