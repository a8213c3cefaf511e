/*
 * Keeps a tree of objects under a hidden root and runs component hooks from four frame loop
 * callbacks. A component is awoken once its object is active, and inside Instantiate only after
 * the tree is built; the Start pass then gives it an order number and lists it for the update
 * walks. Refresh carries changes of enabled, active or destroyed state into those lists. Hooks may
 * change the scene during a walk, so the queues hold weak references and are walked by index or
 * swapped out first, and requested destruction waits for the Destroy pass.
 */
#include "keldra/platform/scene/headless/HeadlessScene.h"

#include "keldra/platform/engine/Guard.h"

#include <algorithm>
#include <iterator>

namespace Keldra::Platform
{
namespace
{

constexpr std::string_view k_AwakeWhere = "Scene.Awake";
constexpr std::string_view k_StartWhere = "Scene.Start";
constexpr std::string_view k_UpdateWhere = "Scene.Update";
constexpr std::string_view k_LateUpdateWhere = "Scene.LateUpdate";
constexpr std::string_view k_OnDestroyWhere = "Scene.OnDestroy";
constexpr std::string_view k_OnEnableWhere = "Scene.OnBecameEnabled";
constexpr std::string_view k_OnDisableWhere = "Scene.OnBecameDisabled";

} // namespace

HeadlessScene::HeadlessScene(std::shared_ptr<IFrameLoop> loop, std::shared_ptr<ILog> log)
    : m_Loop(std::move(loop)), m_Log(std::move(log)), m_Root(SceneAccess::NewObject(*this, "<scene>"))
{
    // The callbacks capture a plain `this`, so their ids are kept and the destructor removes them
    // before it tears anything down.
    m_Callbacks.push_back(m_Loop->AddFrameCallback(FramePhase::Start, [this] { RunStart(); }));
    m_Callbacks.push_back(m_Loop->AddFrameCallback(FramePhase::Update, [this] { RunUpdate(); }));
    m_Callbacks.push_back(m_Loop->AddFrameCallback(FramePhase::LateUpdate, [this] { RunLateUpdate(); }));
    m_Callbacks.push_back(m_Loop->AddFrameCallback(FramePhase::Destroy, [this] { RunDestroy(); }));
}

HeadlessScene::~HeadlessScene()
{
    for (FrameCallbackId id : m_Callbacks)
    {
        m_Loop->RemoveFrameCallback(id);
    }
    // Unload: every root goes, with OnDestroy for its awoken components.
    auto& roots = SceneAccess::Children(*m_Root);
    // Detach takes the object out of `roots`, which moves the loop forward. Roots that an
    // OnDestroy hook creates are picked up here too.
    while (!roots.empty())
    {
        DestroyObjectNow(*roots.back());
    }
}

SceneObject& HeadlessScene::CreateObject(std::string name, SceneObject* parent)
{
    SceneObject* target = parent != nullptr ? parent : m_Root.get();
    auto object = SceneAccess::NewObject(*this, std::move(name));
    // The object lives on the heap, so this reference stays good after the owning pointer moves
    // into the parent's child list.
    SceneObject& ref = *object;
    SceneAccess::SetParentRaw(ref, target);
    SceneAccess::Children(*target).push_back(std::move(object));
    return ref;
}

SceneObject& HeadlessScene::Instantiate(const SceneTemplate& source, SceneObject* parent)
{
    // Suspended before the root exists, so components attached by `build` only queue up and their
    // Awake sees the finished tree. It is a counter because a build may instantiate again: only
    // the outermost call, back at 0, flushes.
    ++m_AwakeSuspended;
    SceneObject& root = CreateObject(source.name + "(Clone)", parent);
    try
    {
        if (source.build)
        {
            source.build(root);
        }
    }
    catch (...)
    {
        --m_AwakeSuspended;
        // Nothing in the partial tree was awoken: free it without OnDestroy.
        Detach(root);
        FlushPendingAwake();
        throw;
    }
    --m_AwakeSuspended;
    FlushPendingAwake();
    return root;
}

// A nested Instantiate inside an Awake runs this again from index 0. It skips the awoken ones,
// wakes the rest and clears the list, and the outer loop then ends because the size is 0.
void HeadlessScene::FlushPendingAwake()
{
    if (m_AwakeSuspended > 0)
    {
        return;
    }
    // Awake may add components or instantiate more: walk by index over a growing list.
    for (std::size_t i = 0; i < m_PendingAwake.size(); ++i)
    {
        Component* component = m_PendingAwake[i].Get();
        // The same component can be queued twice, by attaching and by activation, hence the Awoken
        // check. One on an inactive object is dropped here and awoken by AwakeSubtree when the
        // object is activated.
        if (component != nullptr && !SceneAccess::Awoken(*component) &&
            component->Object().ActiveInHierarchy())
        {
            AwakeNow(*component);
        }
    }
    m_PendingAwake.clear();
}

void HeadlessScene::AwakeNow(Component& component)
{
    // Set before the hook runs, so a nested flush or an activation from inside Awake cannot awaken
    // the component a second time.
    SceneAccess::Awoken(component) = true;
    QueueStart(component);
    WeakRef<Component> self = component.Weak();
    Guarded(*m_Log, k_AwakeWhere, [&] { SceneAccess::Awake(component); });
    // The hook may have led to the component being freed, so the reference is used again only
    // while the weak reference is alive.
    if (self.IsAlive())
    {
        QueueEnableChange(component);
        FlushEnableChanges();
    }
}

// Compares with the state last told to the component, not with the previous state. Duplicates in
// the queue do no harm, because FlushEnableChanges compares again before it calls a hook.
void HeadlessScene::QueueEnableChange(Component& component)
{
    const bool enabled = SceneAccess::Awoken(component) && component.IsActiveAndEnabled();
    if (enabled != SceneAccess::EnableNotified(component))
    {
        m_PendingEnable.push_back(component.Weak());
    }
}

void HeadlessScene::FlushEnableChanges()
{
    if (m_FlushingEnable)
    {
        return; // the walk below reaches what a hook queues
    }
    m_FlushingEnable = true;
    for (std::size_t i = 0; i < m_PendingEnable.size(); ++i)
    {
        Component* component = m_PendingEnable[i].Get();
        if (component == nullptr || component->IsDestroyRequested())
        {
            continue; // a destroyed component gets its OnDisable with OnDestroy
        }
        // Worked out anew, since the state may have changed after queueing. A component told
        // "enabled" that was disabled and enabled again before the flush gets neither hook.
        const bool enabled = SceneAccess::Awoken(*component) && component->IsActiveAndEnabled();
        if (enabled == SceneAccess::EnableNotified(*component))
        {
            continue;
        }
        // Recorded before the hook, so a change made by the hook is compared with the new value.
        // If OnBecameEnabled disables its own component, the state is false against a recorded
        // true, so the component is queued again and told "disabled" later in this walk.
        SceneAccess::EnableNotified(*component) = enabled;
        if (enabled)
        {
            Guarded(*m_Log, k_OnEnableWhere, [&] { SceneAccess::OnBecameEnabled(*component); });
        }
        else
        {
            Guarded(*m_Log, k_OnDisableWhere, [&] { SceneAccess::OnBecameDisabled(*component); });
        }
    }
    m_PendingEnable.clear();
    m_FlushingEnable = false;
}

// OnActiveInHierarchyChanged only queues enable changes; this delivers them.
void HeadlessScene::OnHierarchyChangeDone(SceneObject& object)
{
    (void)object;
    FlushEnableChanges();
}

void HeadlessScene::QueueStart(Component& component)
{
    // The flag keeps a component in the queue at most once; RunStart clears it when it takes the
    // component out.
    if (!SceneAccess::StartQueued(component))
    {
        SceneAccess::StartQueued(component) = true;
        m_PendingStart.push_back(component.Weak());
    }
}

void HeadlessScene::Refresh(Component& component)
{
    QueueEnableChange(component);
    const bool runnable = !component.IsDestroyRequested() && component.IsActiveAndEnabled();
    if (runnable && SceneAccess::Awoken(component) && !SceneAccess::Started(component))
    {
        QueueStart(component);
    }
    // Being listed needs Started, because the order number that sorts the phase lists is given out
    // in RunStart just before the component is first listed.
    const bool listed =
        runnable && SceneAccess::Started(component) && component.Phases() != ComponentPhases::None;
    // Join and Leave run only when the listed state flips, so a component cannot enter a list
    // twice.
    if (listed == SceneAccess::Listed(component))
    {
        return;
    }
    SceneAccess::Listed(component) = listed;
    for (PhaseList* list : {&m_Update, &m_LateUpdate})
    {
        const auto phase = list == &m_Update ? ComponentPhases::Update : ComponentPhases::LateUpdate;
        // Phases() is read both when joining and when leaving. It has to name the same phases both
        // times, or an entry would stay behind in a list that is no longer visited here.
        if (!HasPhase(component.Phases(), phase))
        {
            continue;
        }
        if (listed)
        {
            list->Join(component);
        }
        else
        {
            list->Leave(component);
        }
    }
}

void HeadlessScene::MarkDestroyRequested(Component& component)
{
    // The flag has to be set first: Refresh reads it to find the component not runnable and take
    // it off the lists.
    SceneAccess::Life(component).destroyRequested = true;
    Refresh(component);
}

void HeadlessScene::UnlistSubtree(SceneObject& object)
{
    for (std::size_t i = 0; i < object.ComponentCount(); ++i)
    {
        MarkDestroyRequested(object.ComponentAt(i));
    }
    for (std::size_t i = 0; i < object.ChildCount(); ++i)
    {
        UnlistSubtree(object.Child(i));
    }
}

void HeadlessScene::OnComponentEnabledChanged(Component& component)
{
    Refresh(component);
    FlushEnableChanges();
}

void HeadlessScene::OnActiveInHierarchyChanged(SceneObject& object)
{
    for (std::size_t i = 0; i < object.ComponentCount(); ++i)
    {
        Refresh(object.ComponentAt(i));
    }
}

// On an inactive object nothing happens yet; the component is awoken when OnActivated reaches it.
void HeadlessScene::OnComponentAttached(Component& component)
{
    if (m_AwakeSuspended > 0)
    {
        m_PendingAwake.push_back(component.Weak());
    }
    else if (component.Object().ActiveInHierarchy())
    {
        AwakeNow(component);
    }
}

void HeadlessScene::OnActivated(SceneObject& object)
{
    AwakeSubtree(object);
}

void HeadlessScene::AwakeSubtree(SceneObject& object)
{
    // An inactive child ends the descent, so everything below it stays unawoken until it is
    // activated itself.
    if (!object.ActiveInHierarchy())
    {
        return;
    }
    WeakRef<SceneObject> self = object.Weak();
    for (std::size_t i = 0; i < object.ComponentCount() && self.IsAlive(); ++i)
    {
        Component& component = object.ComponentAt(i);
        if (SceneAccess::Awoken(component))
        {
            continue;
        }
        if (m_AwakeSuspended > 0)
        {
            m_PendingAwake.push_back(component.Weak());
        }
        else
        {
            AwakeNow(component);
        }
    }
    for (std::size_t i = 0; self.IsAlive() && i < object.ChildCount(); ++i)
    {
        AwakeSubtree(object.Child(i));
    }
}

void HeadlessScene::RunStart()
{
    // Components that come to life during Start are started in this same pass. One that is not
    // runnable now leaves the queue; enabling or activating it queues it again.
    for (std::size_t i = 0; i < m_PendingStart.size(); ++i)
    {
        Component* component = m_PendingStart[i].Get();
        if (component == nullptr)
        {
            continue;
        }
        // Cleared before the checks, so a component skipped now can be queued again by a later
        // Refresh, even during this pass.
        SceneAccess::StartQueued(*component) = false;
        if (component->IsDestroyRequested() || SceneAccess::Started(*component) ||
            !component->IsActiveAndEnabled())
        {
            continue;
        }
        // Order matters here: Refresh lists the component only if Started is set, and Join sorts
        // by the order number. Listing comes before the Start hook, so a Start that disables its
        // component finds the entry and removes it again.
        SceneAccess::Started(*component) = true;
        SceneAccess::Order(*component) = m_NextOrder++;
        Refresh(*component);
        Guarded(*m_Log, k_StartWhere, [&] { SceneAccess::Start(*component); });
    }
    m_PendingStart.clear();
}

void HeadlessScene::RunUpdate()
{
    m_Update.Walk([this](Component& c) { Guarded(*m_Log, k_UpdateWhere, [&] { SceneAccess::Update(c); }); });
}

// A component enabled again during the Update walk waits for the next Update walk, but this list
// is not being walked then, so the next LateUpdate walk already includes it.
void HeadlessScene::RunLateUpdate()
{
    m_LateUpdate.Walk([this](Component& c)
                      { Guarded(*m_Log, k_LateUpdateWhere, [&] { SceneAccess::LateUpdate(c); }); });
}

// --- PhaseList ------------------------------------------------------------------------------

void HeadlessScene::PhaseList::Join(Component& component)
{
    const Entry entry{&component, SceneAccess::Order(component)};
    // Appending is allowed only if it keeps the orders strictly rising. If the last entry, order
    // 9, was blanked and its component returns, 9 < 9 fails and it waits in m_Joining; appended,
    // it would sit behind a blank of the same order, where the binary search in Leave stops too
    // early.
    if (!m_Walking && (m_Entries.empty() || m_Entries.back().order < entry.order))
    {
        m_Entries.push_back(entry); // the usual case: started just now, so last in order
    }
    else
    {
        m_Joining.push_back(entry);
    }
}

void HeadlessScene::PhaseList::Leave(Component& component)
{
    // A blanked entry keeps its order, so the entries stay sorted and this search keeps working
    // between merges.
    const std::uint64_t order = SceneAccess::Order(component);
    auto it = std::lower_bound(m_Entries.begin(), m_Entries.end(), order,
                               [](const Entry& e, std::uint64_t o) { return e.order < o; });
    if (it != m_Entries.end() && it->component == &component)
    {
        it->component = nullptr;
        ++m_Blanks;
        return;
    }
    // Not among the entries, or only as its own old blank, so it may have joined since the last
    // merge. That list is unsorted, so the last element can fill the gap.
    auto joining = std::find_if(m_Joining.begin(), m_Joining.end(),
                                [&component](const Entry& e) { return e.component == &component; });
    if (joining != m_Joining.end())
    {
        *joining = m_Joining.back();
        m_Joining.pop_back();
    }
}

void HeadlessScene::PhaseList::Merge()
{
    if (m_Joining.empty())
    {
        if (m_Blanks > 0)
        {
            std::erase_if(m_Entries, [](const Entry& e) { return e.component == nullptr; });
            m_Blanks = 0;
        }
        return;
    }
    // With entries 3, blank 5, 9 and joiners 7, 5, the joiners sort to 5, 7. Entry 3 is copied,
    // the blank is dropped, 5 and 7 go in ahead of 9, and the result is 3, 5, 7, 9.
    std::sort(m_Joining.begin(), m_Joining.end(),
              [](const Entry& a, const Entry& b) { return a.order < b.order; });
    m_Merged.clear();
    m_Merged.reserve(m_Entries.size() - m_Blanks + m_Joining.size());
    auto joining = m_Joining.begin();
    for (const Entry& e : m_Entries)
    {
        if (e.component == nullptr)
        {
            continue;
        }
        for (; joining != m_Joining.end() && joining->order < e.order; ++joining)
        {
            m_Merged.push_back(*joining);
        }
        m_Merged.push_back(e);
    }
    m_Merged.insert(m_Merged.end(), joining, m_Joining.end());
    m_Entries.swap(m_Merged);
    m_Joining.clear();
    m_Blanks = 0;
}

// --- Destruction ----------------------------------------------------------------------------

void HeadlessScene::Destroy(SceneObject& object)
{
    ObjectLife& life = SceneAccess::Life(object);
    // The hidden root cannot be destroyed. Marking covers the subtree, so a later Destroy of a
    // child returns here and the child is freed with its parent.
    if (&object == m_Root.get() || life.destroyRequested || !life.alive)
    {
        return;
    }
    // The whole subtree counts as destroyed from now on: no more updates, routines end.
    MarkDestroyRequested(object);
    m_DestroyObjects.push_back(object.Weak());
}

// Runs no hooks: OnBecameDisabled and OnDestroy follow in CallOnDestroy, when the Destroy pass
// reaches the objects.
void HeadlessScene::MarkDestroyRequested(SceneObject& object)
{
    SceneAccess::Life(object).destroyRequested = true;
    for (std::size_t i = 0; i < object.ComponentCount(); ++i)
    {
        MarkDestroyRequested(object.ComponentAt(i));
    }
    for (std::size_t i = 0; i < object.ChildCount(); ++i)
    {
        MarkDestroyRequested(object.Child(i));
    }
}

void HeadlessScene::Destroy(Component& component)
{
    ObjectLife& life = SceneAccess::Life(component);
    if (life.destroyRequested || !life.alive)
    {
        return;
    }
    MarkDestroyRequested(component);
    m_DestroyComponents.push_back(component.Weak());
}

void HeadlessScene::RunDestroy()
{
    // OnDestroy may destroy more: repeat until nothing is pending.
    while (!m_DestroyComponents.empty() || !m_DestroyObjects.empty())
    {
        // Hooks append to m_DestroyComponents, which would invalidate a loop running over it.
        // After the swap they fill the other vector, and the outer loop takes that up next.
        m_DestroyComponentsWalk.swap(m_DestroyComponents);
        for (auto& ref : m_DestroyComponentsWalk)
        {
            Component* component = ref.Get();
            if (component == nullptr)
            {
                continue;
            }
            CallOnDestroy(*component);
            if (!ref.IsAlive())
            {
                continue;
            }
            // Looked up only after the hooks have run, as they may have changed the component
            // list.
            auto& list = SceneAccess::Components(component->Object());
            auto it = std::find_if(list.begin(), list.end(),
                                   [component](const auto& c) { return c.get() == component; });
            if (it != list.end())
            {
                MarkDestroyRequested(*component);
                // Moved out first, so the destructor runs at the end of this block, when the list
                // no longer holds the component.
                std::unique_ptr<Component> doomed = std::move(*it);
                list.erase(it);
            }
        }
        m_DestroyComponentsWalk.clear();

        m_DestroyObjectsWalk.swap(m_DestroyObjects);
        for (auto& ref : m_DestroyObjectsWalk)
        {
            if (SceneObject* object = ref.Get())
            {
                DestroyObjectNow(*object);
            }
        }
        m_DestroyObjectsWalk.clear();
    }
}

void HeadlessScene::CallOnDestroy(Component& component)
{
    MarkDestroyRequested(component);
    // A component that was never awoken gets neither hook. OnBecameDisabled comes before
    // OnDestroy, and only if the component was last told it is enabled.
    if (SceneAccess::Awoken(component))
    {
        SceneAccess::Awoken(component) = false; // once only
        if (SceneAccess::EnableNotified(component))
        {
            SceneAccess::EnableNotified(component) = false;
            WeakRef<Component> self = component.Weak();
            Guarded(*m_Log, k_OnDisableWhere, [&] { SceneAccess::OnBecameDisabled(component); });
            if (!self.IsAlive())
            {
                return;
            }
        }
        Guarded(*m_Log, k_OnDestroyWhere, [&] { SceneAccess::OnDestroy(component); });
    }
}

// Calls the hooks from the top down, an object's own components before its children, and frees
// nothing. The weak reference is checked before each access to the object, and the counts are read
// anew because hooks can add components or children.
void HeadlessScene::CallOnDestroy(SceneObject& object)
{
    SceneAccess::Life(object).destroyRequested = true;
    WeakRef<SceneObject> self = object.Weak();
    for (std::size_t i = 0; self.IsAlive() && i < object.ComponentCount(); ++i)
    {
        CallOnDestroy(object.ComponentAt(i));
    }
    for (std::size_t i = 0; self.IsAlive() && i < object.ChildCount(); ++i)
    {
        CallOnDestroy(object.Child(i));
    }
}

// All hooks of the subtree run while it is still attached and complete; only then is it freed in
// one piece.
void HeadlessScene::DestroyObjectNow(SceneObject& object)
{
    WeakRef<SceneObject> self = object.Weak();
    CallOnDestroy(object);
    if (self.IsAlive())
    {
        Detach(object);
    }
}

void HeadlessScene::Detach(SceneObject& object)
{
    SceneObject* parent = SceneAccess::ParentRaw(object);
    if (parent == nullptr)
    {
        return;
    }
    auto& siblings = SceneAccess::Children(*parent);
    // From the back: teardown destroys the newest objects first, so the search stays short.
    const auto found = std::find_if(siblings.rbegin(), siblings.rend(),
                                    [&object](const auto& c) { return c.get() == &object; });
    if (found != siblings.rend())
    {
        UnlistSubtree(object); // nothing freed may stay in a phase list
        // base() of a reverse iterator points one past its element: for C in A, B, C it is the
        // end, and prev gives C.
        const auto it = std::prev(found.base());
        std::unique_ptr<SceneObject> doomed = std::move(*it);
        siblings.erase(it);
    }
}

// Depth first in child order: with roots A and B and a child C of A, it visits A, C, B. Children
// are pushed in reverse so that the first is popped first. An inactive object hides its whole
// subtree, and null means no match.
SceneObject* HeadlessScene::Find(std::string_view name) const
{
    std::vector<SceneObject*> stack;
    const auto& roots = SceneAccess::Children(*m_Root);
    for (auto it = roots.rbegin(); it != roots.rend(); ++it)
    {
        stack.push_back(it->get());
    }
    while (!stack.empty())
    {
        SceneObject* object = stack.back();
        stack.pop_back();
        if (!object->ActiveSelf())
        {
            continue;
        }
        if (object->Name() == name)
        {
            return object;
        }
        for (std::size_t i = object->ChildCount(); i > 0; --i)
        {
            stack.push_back(&object->Child(i - 1));
        }
    }
    return nullptr;
}

std::size_t HeadlessScene::RootCount() const
{
    return m_Root->ChildCount();
}

SceneObject& HeadlessScene::Root(std::size_t index) const
{
    return m_Root->Child(index);
}

std::size_t HeadlessScene::ObjectCount() const
{
    std::size_t count = 0;
    std::vector<const SceneObject*> stack{m_Root.get()};
    while (!stack.empty())
    {
        const SceneObject* object = stack.back();
        stack.pop_back();
        // Adds up child counts starting at the hidden root, so the hidden root itself is not
        // counted while inactive objects are.
        count += object->ChildCount();
        for (std::size_t i = 0; i < object->ChildCount(); ++i)
        {
            stack.push_back(&object->Child(i));
        }
    }
    return count;
}

} // namespace Keldra::Platform
