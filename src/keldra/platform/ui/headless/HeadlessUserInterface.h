#pragma once
/// @file HeadlessUserInterface.h
/// @brief The UI facility of the headless player and of tests: queued pointer input, raycasts
/// over the scene's canvases, and pointer-event delivery to the topmost raycast target.

#include "keldra/platform/engine/FrameLoop.h"
#include "keldra/platform/ui/UserInterface.h"
#include "keldra/platform/ui/Widgets.h"

#include <map>
#include <memory>
#include <vector>

namespace Keldra::Platform::UI
{

/// Press, release and click follow the engine's rules: the press goes to the nearest pointer-down
/// handler at or above the topmost target, the release to the handler that took the press, and a
/// click to the press's click handler when the release happens over that same handler. Movement
/// while pressed goes to the drag handler found at the press.
class HeadlessUserInterface final : public IUserInterface
{
public:
    /// Delivers queued input in the `Update` phase of every frame of `loop` (null: only when
    /// `ProcessInput` is called).
    explicit HeadlessUserInterface(std::shared_ptr<IFrameLoop> loop);
    ~HeadlessUserInterface() override;

    void QueuePointer(const PointerInput& input) override { m_Queue.push_back(input); }
    void ProcessInput() override;
    std::vector<RaycastHit> RaycastAll(glm::vec2 screenPoint) const override;
    EventSystem* CurrentEventSystem() const override;
    void RegisterEventSystem(EventSystem& system) override;
    void UnregisterEventSystem(EventSystem& system) override;

    /// Queues a press and a release at one point (a tap).
    void Tap(glm::vec2 position, int pointerId = 0);

private:
    struct PointerState
    {
        WeakRef<Component> down;
        WeakRef<Component> click;
        WeakRef<Component> drag;
        WeakRef<Component> hover; ///< the exit handler under the pointer at its last event
        glm::vec2 pressPosition{0.0f};
        glm::vec2 lastPosition{0.0f};
    };

    void Deliver(const PointerInput& input);

    std::shared_ptr<IFrameLoop> m_Loop;
    FrameCallbackId m_Callback = 0;
    std::vector<PointerInput> m_Queue;
    std::vector<PointerInput> m_Delivering;
    std::vector<WeakRef<EventSystem>> m_Systems;
    std::map<int, PointerState> m_Pointers;
};

/// Installs a headless UI facility on `host` (replacing any), driven by the host's frame loop.
std::shared_ptr<HeadlessUserInterface> InstallHeadlessUserInterface(Host& host);

} // namespace Keldra::Platform::UI
