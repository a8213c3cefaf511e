#pragma once
/// @file Widgets.h
/// @brief UI elements: graphics (text, image), selectables (button, slider) and the pointer-event
/// interfaces the event system calls.
///
/// A graphic that is a raycast target and active in the hierarchy can be hit by the pointer
/// inside its rect transform's screen rectangle (see `IUserInterface::RaycastAll`). Pointer events
/// go to the nearest component on the hit object or its ancestors that handles them.
///
/// Threads: main thread only, like the scene.

#include "keldra/platform/engine/FrameLoop.h"
#include "keldra/platform/render/RenderTypes.h"
#include "keldra/platform/scene/Scene.h"
#include "keldra/platform/ui/RectTransform.h"
#include "keldra/platform/ui/UiEvent.h"
#include "keldra/platform/ui/UiVertex.h"
#include "keldra/platform/ui/UserInterface.h"

#include <glm/vec2.hpp>
#include <glm/vec4.hpp>
#include <string>

namespace Keldra::Platform::UI
{

/// One pointer's state as the handlers see it.
struct PointerEventData
{
    int pointerId = 0;
    PointerButton button = PointerButton::Left;
    glm::vec2 position{0.0f};                     ///< screen pixels, origin bottom left
    glm::vec2 pressPosition{0.0f};                ///< where the press began
    glm::vec2 delta{0.0f};                        ///< movement since the last event
    SceneObject* pointerPress = nullptr;          ///< the object that took the press (its down handler)
    SceneObject* pointerCurrentRaycast = nullptr; ///< the topmost target under the pointer
};

class IPointerDownHandler
{
public:
    virtual ~IPointerDownHandler() = default;
    virtual void OnPointerDown(PointerEventData& data) = 0;
};
class IPointerUpHandler
{
public:
    virtual ~IPointerUpHandler() = default;
    virtual void OnPointerUp(PointerEventData& data) = 0;
};
/// The pointer left the handler's object (moved onto something else, or was released).
class IPointerExitHandler
{
public:
    virtual ~IPointerExitHandler() = default;
    virtual void OnPointerExit(PointerEventData& data) = 0;
};
/// Press and release on the same handler.
class IPointerClickHandler
{
public:
    virtual ~IPointerClickHandler() = default;
    virtual void OnPointerClick(PointerEventData& data) = 0;
};
/// Movement while pressed, delivered to the handler found at the press.
class IDragHandler
{
public:
    virtual ~IDragHandler() = default;
    virtual void OnDrag(PointerEventData& data) = 0;
};

/// A UI component told when it becomes active and enabled (`OnEnable`) and when it stops being so
/// (`OnDisable`, also before destruction). `OnEnable` runs right after `Awake` when the component
/// is enabled on an active object; later changes are seen at the start of the next frame (the
/// `Tasks` phase), or at once through `SyncEnabled`. Subclasses that override `Awake` or
/// `OnDestroy` call the base first.
class UiBehaviour : public Component
{
public:
    /// Calls `OnEnable`/`OnDisable` now if the active-and-enabled state changed.
    void SyncEnabled();
    /// The state `OnEnable`/`OnDisable` last reported.
    bool EnabledSeen() const { return m_EnabledSeen; }

protected:
    virtual void OnEnable() {}
    virtual void OnDisable() {}
    void Awake() override;
    void OnDestroy() override;

private:
    FrameCallbackId m_Watch = 0;
    bool m_EnabledSeen = false;
};

class VertexHelper;

/// A component that changes the mesh of the graphic on its object when the graphic rebuilds it.
class BaseMeshEffect : public UiBehaviour
{
public:
    virtual void ModifyMesh(VertexHelper& vh) = 0;
    /// Active and enabled.
    bool IsActive() const { return IsActiveAndEnabled(); }
};

/// Something drawn on a canvas; the pointer can hit it when `raycastTarget` is set.
class Graphic : public Component
{
public:
    glm::vec4 color{1.0f};
    bool raycastTarget = true;

    RectTransform* GetRectTransform() const { return Object().GetComponent<RectTransform>(); }
    Canvas* GetCanvas() const { return Object().GetComponentInParent<Canvas>(); }

    /// Builds the graphic's mesh into `vh`: its rectangle as two triangles in `color` (nothing
    /// without a rect transform), then every mesh effect on its object in component order.
    void BuildMesh(VertexHelper& vh) const;
};

class Text final : public Graphic
{
public:
    std::string text;
    int fontSize = 14;
};

class Image final : public Graphic
{
public:
    /// The sprite's asset name (empty: a plain rectangle in `color`).
    std::string sprite;
    float fillAmount = 1.0f;
};

/// A graphic showing a texture of the render facility (it does not own it).
class RawImage final : public Graphic
{
public:
    Render::TextureHandle texture;
};

/// Base of interactive elements. A disabled or non-interactable selectable ignores the pointer.
class Selectable : public UiBehaviour
{
public:
    bool interactable = true;
    /// The graphic that shows the element's state (and is usually its raycast target).
    WeakRef<Graphic> targetGraphic;

    bool IsInteractable() const { return interactable && IsActiveAndEnabled(); }
};

class Button : public Selectable, public IPointerClickHandler
{
public:
    UiEvent<> onClick;

    void OnPointerClick(PointerEventData& data) override;
};

/// A value between `minValue` and `maxValue` (set values are clamped into the range, whole
/// numbers with `wholeNumbers`), dragged along the slider's rectangle from left to right.
class Slider final : public Selectable, public IPointerDownHandler, public IDragHandler
{
public:
    UiEvent<float> onValueChanged;
    bool wholeNumbers = false;

    float MinValue() const { return m_MinValue; }
    float MaxValue() const { return m_MaxValue; }
    /// Sets the range; the value is clamped into it (no change notice for the clamp).
    void SetRange(float minValue, float maxValue);

    float Value() const { return m_Value; }
    /// Sets the value (clamped); listeners hear of a change.
    void SetValue(float value);
    /// Sets the value (clamped) without notifying listeners.
    void SetValueWithoutNotify(float value);
    /// The value as a fraction of the range (0 for an empty range).
    float NormalizedValue() const;

    void OnPointerDown(PointerEventData& data) override;
    void OnDrag(PointerEventData& data) override;

private:
    float Clamp(float value) const;
    void SetFromPointer(const PointerEventData& data);

    float m_MinValue = 0.0f;
    float m_MaxValue = 1.0f;
    float m_Value = 0.0f;
};

/// The scene's input event system: it must be present, active and enabled, with an enabled input
/// module on its object, for the pointer to reach the UI. The first one that comes to life is
/// current (see `IUserInterface::CurrentEventSystem`).
class EventSystem final : public Component
{
public:
    /// The current event system of the host, or null.
    static EventSystem* Current();

protected:
    void Awake() override;
    void OnDestroy() override;
};

/// Turns the pointer input queued on the UI facility into pointer events (press, release, click,
/// drag), once per frame.
class StandaloneInputModule final : public Component
{
};

} // namespace Keldra::Platform::UI
