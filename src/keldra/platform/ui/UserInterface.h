#pragma once
/// @file UserInterface.h
/// @brief The UI facility: pointer input, raycasts against the UI and the current event system.
///
/// Pointer input is queued (`QueuePointer`) and delivered once per frame (`ProcessInput`, which
/// the frame loop calls in the `Update` phase) when a current event system with an enabled
/// `StandaloneInputModule` on its object exists; without one the queued input is dropped.
///
/// Threads: main thread only.

#include "keldra/platform/Host.h"
#include "keldra/platform/scene/WeakRef.h"

#include <cstdint>
#include <glm/vec2.hpp>
#include <vector>

namespace Keldra::Platform
{
class SceneObject;
}

namespace Keldra::Platform::UI
{

class EventSystem;
class Graphic;
/// The pointer's button (touches press `Left`).
enum class PointerButton : std::uint8_t
{
    Left,
    Right,
    Middle,
};

enum class PointerAction : std::uint8_t
{
    Down,
    Move,
    Up,
};

struct PointerInput
{
    PointerAction action = PointerAction::Down;
    glm::vec2 position{0.0f}; ///< screen pixels, origin bottom left
    int pointerId = 0;
    PointerButton button = PointerButton::Left;
};

struct RaycastHit
{
    Graphic* graphic = nullptr;
    SceneObject* object = nullptr;
    int sortingOrder = 0;  ///< of the hit's root canvas
    std::size_t depth = 0; ///< drawing order within the canvas (later is on top)
};

class IUserInterface
{
public:
    static constexpr Facility k_Facility = Facility::UI;
    virtual ~IUserInterface() = default;

    /// Queues pointer input for the next `ProcessInput`.
    virtual void QueuePointer(const PointerInput& input) = 0;

    /// Delivers the queued input (see the file comment). Called once per frame.
    virtual void ProcessInput() = 0;

    /// The raycast targets under a screen point, topmost first: higher canvas sorting order
    /// first, then later in drawing order (depth-first, in child order) first.
    virtual std::vector<RaycastHit> RaycastAll(glm::vec2 screenPoint) const = 0;

    /// The event system input goes through: the first registered one that is still alive,
    /// active and enabled, or null.
    virtual EventSystem* CurrentEventSystem() const = 0;
    virtual void RegisterEventSystem(EventSystem& system) = 0;
    virtual void UnregisterEventSystem(EventSystem& system) = 0;
};

} // namespace Keldra::Platform::UI
