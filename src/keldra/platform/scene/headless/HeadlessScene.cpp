#include "keldra/platform/scene/headless/HeadlessScene.h"

#include "keldra/platform/engine/Guard.h"

#include <algorithm>

namespace Keldra::Platform
{
namespace
{

constexpr std::string_view k_AwakeWhere = "Scene.Awake";
constexpr std::string_view k_StartWhere = "Scene.Start";
constexpr std::string_view k_UpdateWhere = "Scene.Update";
constexpr std::string_view k_LateUpdateWhere = "Scene.LateUpdate";
constexpr std::string_view k_OnDestroyWhere = "Scene.OnDestroy";

} // namespace

HeadlessScene::HeadlessScene(std::shared_ptr<IFrameLoop> loop, std::shared_ptr<ILog> log)
    : m_Loop(std::move(loop)), m_Log(std::move(log)), m_Root(SceneAccess::NewObject(*this, "<scene>"))
{
    m_Callbacks.push_back(m_Loop->AddFrameCallback(FramePhase::Start, [this] { RunStart(); }));
    m_Callbacks.push_back(m_Loop->AddFrameCallback(FramePhase::Update, [this] { RunUpdate(false); }));
    m_Callbacks.push_back(m_Loop->AddFrameCallback(FramePhase::LateUpdate, [this] { RunUpdate(true); }));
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
    while (!roots.empty())
    {
        DestroyObjectNow(*roots.back());
    }
}

SceneObject& HeadlessScene::CreateObject(std::string name, SceneObject* parent)
{
    SceneObject* target = parent != nullptr ? parent : m_Root.get();
    auto object = SceneAccess::NewObject(*this, std::move(name));
    SceneObject& ref = *object;
    SceneAccess::SetParentRaw(ref, target);
    SceneAccess::Children(*target).push_back(std::move(object));
    return ref;
}

SceneObject& HeadlessScene::Instantiate(const SceneTemplate& source, SceneObject* parent)
{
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
    SceneAccess::Awoken(component) = true;
    m_PendingStart.push_back(component.Weak());
    Guarded(*m_Log, k_AwakeWhere, [&] { SceneAccess::Awake(component); });
}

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
    if (!object.ActiveSelf())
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
    // Components that come to life during Start are started in this same pass.
    m_StartWalk.clear();
    for (std::size_t i = 0; i < m_PendingStart.size(); ++i)
    {
        WeakRef<Component> ref = m_PendingStart[i];
        Component* component = ref.Get();
        if (component == nullptr || component->IsDestroyRequested() || SceneAccess::Started(*component))
        {
            continue;
        }
        if (!component->IsActiveAndEnabled())
        {
            m_StartWalk.push_back(std::move(ref)); // waits until enabled
            continue;
        }
        SceneAccess::Started(*component) = true;
        Guarded(*m_Log, k_StartWhere, [&] { SceneAccess::Start(*component); });
    }
    m_PendingStart.swap(m_StartWalk);
    m_StartWalk.clear();
}

void HeadlessScene::Collect(SceneObject& object, std::vector<Component*>& out) const
{
    if (!object.ActiveSelf())
    {
        return;
    }
    for (std::size_t i = 0; i < object.ComponentCount(); ++i)
    {
        out.push_back(&object.ComponentAt(i));
    }
    for (std::size_t i = 0; i < object.ChildCount(); ++i)
    {
        Collect(object.Child(i), out);
    }
}

void HeadlessScene::RunUpdate(bool late)
{
    // Objects are freed only in the Destroy phase, so the snapshot's pointers stay valid here.
    m_UpdateWalk.clear();
    Collect(*m_Root, m_UpdateWalk);
    for (Component* component : m_UpdateWalk)
    {
        if (!SceneAccess::Started(*component) || component->IsDestroyRequested() ||
            !component->IsActiveAndEnabled())
        {
            continue;
        }
        if (late)
        {
            Guarded(*m_Log, k_LateUpdateWhere, [&] { SceneAccess::LateUpdate(*component); });
        }
        else
        {
            Guarded(*m_Log, k_UpdateWhere, [&] { SceneAccess::Update(*component); });
        }
    }
    m_UpdateWalk.clear();
}

void HeadlessScene::Destroy(SceneObject& object)
{
    ObjectLife& life = SceneAccess::Life(object);
    if (&object == m_Root.get() || life.destroyRequested || !life.alive)
    {
        return;
    }
    // The whole subtree counts as destroyed from now on: no more updates, routines end.
    MarkDestroyRequested(object);
    m_DestroyObjects.push_back(object.Weak());
}

void HeadlessScene::MarkDestroyRequested(SceneObject& object)
{
    SceneAccess::Life(object).destroyRequested = true;
    for (std::size_t i = 0; i < object.ComponentCount(); ++i)
    {
        SceneAccess::Life(object.ComponentAt(i)).destroyRequested = true;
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
    life.destroyRequested = true;
    m_DestroyComponents.push_back(component.Weak());
}

void HeadlessScene::RunDestroy()
{
    // OnDestroy may destroy more: repeat until nothing is pending.
    while (!m_DestroyComponents.empty() || !m_DestroyObjects.empty())
    {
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
            auto& list = SceneAccess::Components(component->Object());
            auto it = std::find_if(list.begin(), list.end(),
                                   [component](const auto& c) { return c.get() == component; });
            if (it != list.end())
            {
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
    ObjectLife& life = SceneAccess::Life(component);
    life.destroyRequested = true;
    if (SceneAccess::Awoken(component))
    {
        SceneAccess::Awoken(component) = false; // once only
        Guarded(*m_Log, k_OnDestroyWhere, [&] { SceneAccess::OnDestroy(component); });
    }
}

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
    auto it = std::find_if(siblings.begin(), siblings.end(),
                           [&object](const auto& c) { return c.get() == &object; });
    if (it != siblings.end())
    {
        std::unique_ptr<SceneObject> doomed = std::move(*it);
        siblings.erase(it);
    }
}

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
        count += object->ChildCount();
        for (std::size_t i = 0; i < object->ChildCount(); ++i)
        {
            stack.push_back(&object->Child(i));
        }
    }
    return count;
}

} // namespace Keldra::Platform
