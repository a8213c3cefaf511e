/*
 * Delivers queued pointer input to UI components, driven by the frame loop when there is one. Each
 * input is raycast against the scene's canvases as they stand at that moment, and the topmost hit
 * is the starting point for finding handlers on it or its ancestors. A press records its handlers
 * per pointer id, later moves and the release use that record, and the release deletes it.
 * Components are remembered through weak references, because handlers may destroy objects between
 * two inputs.
 */
#include "keldra/platform/ui/headless/HeadlessUserInterface.h"

#include "keldra/platform/scene/Scene.h"

#include <algorithm>

namespace Keldra::Platform::UI
{

namespace
{

/// The nearest active, enabled component implementing `Handler` on `from` or an ancestor.
template <class Handler> Component* FindHandler(SceneObject* from)
{
    for (SceneObject* o = from; o != nullptr; o = o->Parent())
    {
        for (std::size_t i = 0; i < o->ComponentCount(); ++i)
        {
            Component& c = o->ComponentAt(i);
            // The handler interfaces do not derive from Component, so the match is a cross-cast.
            // On one object the first matching component wins, and disabled ones are passed over
            // in favour of an ancestor's.
            if (dynamic_cast<Handler*>(&c) != nullptr && c.IsActiveAndEnabled() && !c.IsDestroyRequested())
            {
                return &c;
            }
        }
    }
    return nullptr;
}

// Checks a remembered handler again at delivery: it yields null when the component has gone or
// been disabled since it was recorded.
template <class Handler> Handler* Live(const WeakRef<Component>& ref)
{
    Component* c = ref.Get();
    return c != nullptr && c->IsActiveAndEnabled() ? dynamic_cast<Handler*>(c) : nullptr;
}

WeakRef<Component> WeakOf(Component* c)
{
    return c != nullptr ? c->Weak() : WeakRef<Component>();
}

void CollectHits(SceneObject& object, glm::vec2 point, const Canvas* rootCanvas, std::size_t& depth,
                 std::vector<RaycastHit>& hits)
{
    // Returning here skips the whole subtree, so children of an inactive object are not visited.
    if (!object.ActiveSelf() || object.IsDestroyRequested())
    {
        return;
    }
    // Only the outermost enabled canvas is taken. A canvas nested below it does not replace it, so
    // hits there carry the outer canvas's sorting order.
    if (rootCanvas == nullptr)
    {
        if (const auto* canvas = object.GetComponent<Canvas>();
            canvas != nullptr && canvas->IsActiveAndEnabled())
        {
            rootCanvas = canvas;
        }
    }
    if (rootCanvas != nullptr)
    {
        for (Graphic* graphic : object.GetComponents<Graphic>())
        {
            // Counted before the tests, so graphics that cannot be hit still take a place in the
            // drawing order. The counter runs on across all scene roots, which settles ties
            // between canvases of equal sorting order: the later root is on top.
            ++depth;
            const RectTransform* rect = graphic->GetRectTransform();
            if (graphic->raycastTarget && graphic->IsActiveAndEnabled() && rect != nullptr &&
                rect->ScreenRect().Contains(point))
            {
                hits.push_back({graphic, &object, rootCanvas->sortingOrder, depth});
            }
        }
    }
    for (std::size_t i = 0; i < object.ChildCount(); ++i)
    {
        CollectHits(object.Child(i), point, rootCanvas, depth, hits);
    }
}

} // namespace

HeadlessUserInterface::HeadlessUserInterface(std::shared_ptr<IFrameLoop> loop) : m_Loop(std::move(loop))
{
    if (m_Loop)
    {
        m_Callback = m_Loop->AddFrameCallback(FramePhase::Update, [this] { ProcessInput(); });
    }
}

HeadlessUserInterface::~HeadlessUserInterface()
{
    // The callback captures this. Holding the loop by shared pointer keeps it alive until the
    // callback is removed here.
    if (m_Loop)
    {
        m_Loop->RemoveFrameCallback(m_Callback);
    }
}

void HeadlessUserInterface::Tap(glm::vec2 position, int pointerId)
{
    QueuePointer({PointerAction::Down, position, pointerId});
    // The release is raycast separately, after the press handlers have run, so a target they hide
    // gets no click.
    QueuePointer({PointerAction::Up, position, pointerId});
}

std::vector<RaycastHit> HeadlessUserInterface::RaycastAll(glm::vec2 screenPoint) const
{
    std::vector<RaycastHit> hits;
    const Host* host = Host::TryCurrent();
    const IScene* scene = host != nullptr ? host->Find<IScene>() : nullptr;
    if (scene == nullptr)
    {
        return hits;
    }
    std::size_t depth = 0;
    for (std::size_t i = 0; i < scene->RootCount(); ++i)
    {
        CollectHits(scene->Root(i), screenPoint, nullptr, depth, hits);
    }
    std::stable_sort(hits.begin(), hits.end(),
                     [](const RaycastHit& a, const RaycastHit& b) {
                         // Hits with (order, depth) of (0, 5), (1, 2) and (0, 7) come out as (1,
                         // 2), (0, 7), (0, 5).
                         return a.sortingOrder != b.sortingOrder ? a.sortingOrder > b.sortingOrder
                                                                 : a.depth > b.depth;
                     });
    return hits;
}

EventSystem* HeadlessUserInterface::CurrentEventSystem() const
{
    // Registration order decides. A disabled system keeps its place in the list and becomes
    // current again once re-enabled, ahead of later ones.
    for (const auto& ref : m_Systems)
    {
        EventSystem* system = ref.Get();
        if (system != nullptr && !system->IsDestroyRequested() && system->IsActiveAndEnabled())
        {
            return system;
        }
    }
    return nullptr;
}

void HeadlessUserInterface::RegisterEventSystem(EventSystem& system)
{
    std::erase_if(m_Systems, [](const WeakRef<EventSystem>& ref) { return !ref.IsAlive(); });
    const auto weak = system.WeakAs<EventSystem>();
    if (std::find(m_Systems.begin(), m_Systems.end(), weak) == m_Systems.end())
    {
        m_Systems.push_back(weak);
    }
}

void HeadlessUserInterface::UnregisterEventSystem(EventSystem& system)
{
    const auto weak = system.WeakAs<EventSystem>();
    std::erase_if(m_Systems, [&](const WeakRef<EventSystem>& ref) { return !ref.IsAlive() || ref == weak; });
}

void HeadlessUserInterface::ProcessInput()
{
    if (m_Queue.empty())
    {
        return;
    }
    // Swapped out before delivery, so input queued by a handler goes to the other vector and waits
    // for the next call instead of disturbing the loop below.
    m_Delivering.swap(m_Queue);
    EventSystem* system = CurrentEventSystem();
    const auto* module = system != nullptr ? system->Object().GetComponent<StandaloneInputModule>() : nullptr;
    if (module != nullptr && module->IsEnabled())
    {
        for (const PointerInput& input : m_Delivering)
        {
            Deliver(input);
        }
    }
    m_Delivering.clear();
}

void HeadlessUserInterface::Deliver(const PointerInput& input)
{
    const auto hits = RaycastAll(input.position);
    SceneObject* current = hits.empty() ? nullptr : hits.front().object;
    PointerState& state = m_Pointers[input.pointerId];

    PointerEventData data;
    data.pointerId = input.pointerId;
    data.button = input.button;
    data.position = input.position;
    data.delta = input.position - state.lastPosition;
    data.pressPosition = state.pressPosition;
    data.pointerCurrentRaycast = current;
    state.lastPosition = input.position;

    // Exit: the handler under the pointer changed since its last event.
    Component* hover = FindHandler<IPointerExitHandler>(current);
    // Moving between two children of the same exit handler finds the same component both times, so
    // no exit is sent.
    if (Component* before = state.hover.Get(); before != nullptr && before != hover)
    {
        if (auto* exit = Live<IPointerExitHandler>(state.hover))
        {
            exit->OnPointerExit(data);
        }
    }
    state.hover = WeakOf(hover);

    switch (input.action)
    {
    case PointerAction::Down:
    {
        state.pressPosition = input.position;
        data.pressPosition = input.position;
        Component* down = FindHandler<IPointerDownHandler>(current);
        Component* click = FindHandler<IPointerClickHandler>(current);
        state.down = WeakOf(down);
        state.click = WeakOf(click);
        state.drag = WeakOf(FindHandler<IDragHandler>(current));
        // The press belongs to the down handler, or to the click handler when nothing takes the
        // down event, as with a plain button.
        Component* press = down != nullptr ? down : click;
        data.pointerPress = press != nullptr ? &press->Object() : nullptr;
        if (auto* handler = dynamic_cast<IPointerDownHandler*>(down))
        {
            handler->OnPointerDown(data);
        }
        break;
    }
    case PointerAction::Move:
        if (auto* drag = Live<IDragHandler>(state.drag))
        {
            drag->OnDrag(data);
        }
        break;
    case PointerAction::Up:
    {
        // The release follows the press, not the pointer: the search for an up handler starts at
        // the pressed object even when the pointer is now elsewhere.
        Component* press = state.down.Get() != nullptr ? state.down.Get() : state.click.Get();
        data.pointerPress = press != nullptr ? &press->Object() : nullptr;
        if (press != nullptr)
        {
            if (Component* up = FindHandler<IPointerUpHandler>(&press->Object()))
            {
                dynamic_cast<IPointerUpHandler*>(up)->OnPointerUp(data);
            }
        }
        auto* click = Live<IPointerClickHandler>(state.click);
        // Compares handlers, not hit objects: pressing a button's label and releasing on its
        // background still clicks, since both lead to the same button.
        if (click != nullptr && FindHandler<IPointerClickHandler>(current) == state.click.Get())
        {
            click->OnPointerClick(data);
        }
        // A released pointer leaves whatever it was over.
        if (auto* exit = Live<IPointerExitHandler>(state.hover))
        {
            exit->OnPointerExit(data);
        }
        // Forgets the pointer, so moves after the release find no drag handler until the next
        // press.
        m_Pointers.erase(input.pointerId);
        break;
    }
    }
}

std::shared_ptr<HeadlessUserInterface> InstallHeadlessUserInterface(Host& host)
{
    auto ui = std::make_shared<HeadlessUserInterface>(host.Share<IFrameLoop>());
    host.Set<IUserInterface>(ui);
    return ui;
}

} // namespace Keldra::Platform::UI
