#pragma once
/// @file Scene.h
/// @brief Scene objects, components and the scene facility.
///
/// A scene object has a name, an active flag, a parent and ordered children, a transform and
/// components. Components come to life with `Awake` (when first active), get `Start` once before
/// their first `Update`, then `Update` and `LateUpdate` every frame while enabled and active in
/// the hierarchy, and `OnDestroy` when destroyed. `OnBecameEnabled` runs after `Awake` and whenever
/// an awoken component becomes enabled and active in the hierarchy again, inside the call that made
/// it so; `OnBecameDisabled` when it stops being so, and before `OnDestroy` when it was enabled. `Destroy` is
/// deferred to the end of the frame: until then the target stays usable and reports `IsDestroyRequested()`.
///
/// Call order within `Update` and within `LateUpdate`: the order in which components first
/// started (their `Start` order). A component keeps its place when it is disabled and enabled
/// again, when its object is deactivated and activated again, re-parented or moved among its
/// siblings. The set a phase calls is fixed when the phase begins: a component that joins during
/// the phase (added, started, enabled, activated) is first called by the next phase; one that
/// leaves (disabled, deactivated, destroyed) is not called after that point.
///
/// Threads: the scene and everything in it is main-thread only.

#include "keldra/platform/Host.h"
#include "keldra/platform/engine/FrameLoop.h"
#include "keldra/platform/scene/WeakRef.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace Keldra::Platform
{

class IScene;
class SceneObject;
struct SceneAccess;

/// The per-frame phases a component takes part in (a bit set).
enum class ComponentPhases : std::uint8_t
{
    None = 0,
    Update = 1,
    LateUpdate = 2,
    Both = 3,
};

constexpr ComponentPhases operator|(ComponentPhases a, ComponentPhases b)
{
    return static_cast<ComponentPhases>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr bool HasPhase(ComponentPhases set, ComponentPhases phase)
{
    return (static_cast<std::uint8_t>(set) & static_cast<std::uint8_t>(phase)) != 0;
}

/// Base of every component. Override the hooks you need; the scene calls them (exceptions that
/// escape a hook are caught and logged by the frame loop boundary).
class Component
{
public:
    Component() = default;
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;
    virtual ~Component();

    SceneObject& Object() const { return *m_Object; }
    bool IsEnabled() const { return m_Enabled; }
    void SetEnabled(bool enabled);
    /// True when enabled and its object is active in the hierarchy.
    bool IsActiveAndEnabled() const;
    bool IsDestroyRequested() const { return m_Life->destroyRequested; }

    /// The phases this component is called in, fixed when it is added: a phase whose hook its
    /// type does not override costs it nothing per frame.
    ComponentPhases Phases() const { return m_Phases; }

    /// The phases a component of type `T` takes part in: those whose hook `T` (or a base between
    /// `T` and `Component`) overrides. When that cannot be told (a hook redeclared with other
    /// parameters), the phase is included.
    template <class T> static constexpr ComponentPhases PhasesOf()
    {
        static_assert(std::is_base_of_v<Component, T>);
        ComponentPhases phases = ComponentPhases::None;
        if (!InheritsHook<T, 0>())
        {
            phases = phases | ComponentPhases::Update;
        }
        if (!InheritsHook<T, 1>())
        {
            phases = phases | ComponentPhases::LateUpdate;
        }
        return phases;
    }

    WeakRef<Component> Weak() { return {this, m_Life}; }
    /// A weak handle typed as the derived component `T` (which this must be).
    template <class T> WeakRef<T> WeakAs() { return {static_cast<T*>(this), m_Life}; }

    /// Starts a routine on the frame loop that ends when this component is destroyed.
    RoutineId StartRoutine(Routine routine);

    /// Components up to 512 bytes come from blocks of a pool, one run of blocks per size class
    /// (multiples of 64 bytes, 64-byte aligned), so components made one after another lie next to
    /// each other and a phase walk reads memory in order. Any thread.
    static void* operator new(std::size_t size);
    static void* operator new(std::size_t size, std::align_val_t alignment);
    static void operator delete(void* block, std::size_t size) noexcept;
    static void operator delete(void* block, std::size_t size, std::align_val_t alignment) noexcept;

protected:
    virtual void Awake() {}
    virtual void Start() {}
    virtual void Update() {}
    virtual void LateUpdate() {}
    virtual void OnDestroy() {}
    /// The component became enabled and active in the hierarchy (after `Awake`, before `Start`).
    /// (Not named `OnEnable`: UI behaviours and some components keep hooks of that name with
    /// their own timing.)
    virtual void OnBecameEnabled() {}
    /// The component stopped being enabled and active in the hierarchy, or is being destroyed.
    virtual void OnBecameDisabled() {}
    /// The object's layer changed (called inside `SceneObject::SetLayer`, whatever the state).
    virtual void OnLayerChanged() {}

private:
    friend class SceneObject;
    friend struct SceneAccess;

    /// True when `T` inherits hook `Hook` (0: `Update`, 1: `LateUpdate`) from this class. A hook
    /// `T` overrides is either a member of another class or not accessible from here.
    template <class T, int Hook> static constexpr bool InheritsHook()
    {
        if constexpr (Hook == 0)
        {
            if constexpr (requires { &T::Update; })
            {
                return std::is_same_v<decltype(&T::Update), void (Component::*)()>;
            }
        }
        else if constexpr (requires { &T::LateUpdate; })
        {
            return std::is_same_v<decltype(&T::LateUpdate), void (Component::*)()>;
        }
        return false;
    }

    SceneObject* m_Object = nullptr;
    std::shared_ptr<ObjectLife> m_Life = std::make_shared<ObjectLife>();
    std::uint64_t m_Order = 0; // place in the phase lists, given at the first Start (0: none yet)
    ComponentPhases m_Phases = ComponentPhases::Both;
    bool m_Enabled = true;
    bool m_Awoken = false;
    bool m_Started = false;
    bool m_StartQueued = false;    // waiting in the scene's Start queue
    bool m_Listed = false;         // in the scene's lists of the phases in m_Phases
    bool m_EnableNotified = false; // OnBecameEnabled ran and OnBecameDisabled has not yet
};

/// A node of the scene. Created, owned and freed by the scene (`IScene::CreateObject`).
class SceneObject
{
public:
    SceneObject(const SceneObject&) = delete;
    SceneObject& operator=(const SceneObject&) = delete;
    ~SceneObject();

    IScene& Scene() const { return *m_Scene; }

    const std::string& Name() const { return m_Name; }
    void SetName(std::string name) { m_Name = std::move(name); }

    /// The render layer (0..31 by convention; any value is stored).
    int Layer() const { return m_Layer; }
    /// Sets the layer; on a change the object's components hear of it (`OnLayerChanged`).
    void SetLayer(int layer);

    bool ActiveSelf() const { return m_Active; }
    /// Active and every ancestor active (kept up to date on changes, so this is one read).
    bool ActiveInHierarchy() const { return m_ActiveInHierarchy; }
    void SetActive(bool active);

    bool IsDestroyRequested() const { return m_Life->destroyRequested; }
    WeakRef<SceneObject> Weak() { return {this, m_Life}; }

    // --- hierarchy ---------------------------------------------------------------------------

    /// The parent, or null for a root object.
    SceneObject* Parent() const;
    /// Moves this object under `parent` (null: to the roots), as its last child. With
    /// `worldPositionStays` the world position, rotation and scale are kept. Refused (false) when
    /// `parent` is this object or one of its descendants.
    bool SetParent(SceneObject* parent, bool worldPositionStays = true);
    std::size_t ChildCount() const { return m_Children.size(); }
    SceneObject& Child(std::size_t index) const { return *m_Children.at(index); }
    std::size_t SiblingIndex() const;
    void SetSiblingIndex(std::size_t index);
    void SetAsLastSibling();
    void SetAsFirstSibling() { SetSiblingIndex(0); }
    /// A direct child by name, or a descendant by a "a/b/c" path; null when absent.
    SceneObject* FindChild(std::string_view path) const;

    // --- transform ---------------------------------------------------------------------------

    const glm::vec3& LocalPosition() const { return m_LocalPosition; }
    const glm::quat& LocalRotation() const { return m_LocalRotation; }
    const glm::vec3& LocalScale() const { return m_LocalScale; }
    void SetLocalPosition(const glm::vec3& position) { m_LocalPosition = position; }
    void SetLocalRotation(const glm::quat& rotation) { m_LocalRotation = rotation; }
    void SetLocalScale(const glm::vec3& scale) { m_LocalScale = scale; }

    glm::mat4 LocalMatrix() const;
    glm::mat4 LocalToWorldMatrix() const;
    glm::mat4 WorldToLocalMatrix() const;
    glm::vec3 Position() const;
    glm::quat Rotation() const;
    /// World scale, approximated as the product of the local scales (as engines report it).
    glm::vec3 LossyScale() const;
    void SetPosition(const glm::vec3& position);
    void SetRotation(const glm::quat& rotation);

    // --- components --------------------------------------------------------------------------

    /// Adds a component. `Awake` runs inside this call when the object is active in the
    /// hierarchy (inside `Instantiate`: after the whole tree is built).
    template <class T, class... Args> T& AddComponent(Args&&... args)
    {
        auto component = std::make_unique<T>(std::forward<Args>(args)...);
        T& ref = *component;
        Attach(std::move(component), Component::PhasesOf<T>());
        return ref;
    }

    /// The first component of type `T` (or derived from it), or null. A component whose
    /// destruction is pending is still found until the end of the frame.
    template <class T> T* GetComponent() const
    {
        for (const auto& c : m_Components)
        {
            if (auto* t = dynamic_cast<T*>(c.get()))
            {
                return t;
            }
        }
        return nullptr;
    }

    /// Every component of type `T` (or derived from it), in the order added.
    template <class T> std::vector<T*> GetComponents() const
    {
        std::vector<T*> found;
        for (const auto& c : m_Components)
        {
            if (auto* t = dynamic_cast<T*>(c.get()))
            {
                found.push_back(t);
            }
        }
        return found;
    }

    /// The first `T` on this object or any ancestor, or null.
    template <class T> T* GetComponentInParent() const
    {
        for (const SceneObject* o = this; o != nullptr && o->m_Parent != nullptr; o = o->m_Parent)
        {
            if (T* t = o->GetComponent<T>())
            {
                return t;
            }
        }
        return nullptr;
    }

    /// The first `T` on this object or any descendant (depth first, in child order), or null.
    template <class T> T* GetComponentInChildren() const
    {
        if (T* t = GetComponent<T>())
        {
            return t;
        }
        for (const auto& child : m_Children)
        {
            if (T* t = child->GetComponentInChildren<T>())
            {
                return t;
            }
        }
        return nullptr;
    }

    std::size_t ComponentCount() const { return m_Components.size(); }
    Component& ComponentAt(std::size_t index) const { return *m_Components.at(index); }

private:
    friend struct SceneAccess;
    SceneObject(IScene& scene, std::string name);
    void Attach(std::unique_ptr<Component> component, ComponentPhases phases);
    /// Recomputes the active-in-hierarchy flag from the parent's, and the subtree's when it
    /// changes, telling the scene about every object whose flag changed.
    void RefreshActiveInHierarchy();

    IScene* m_Scene;
    std::string m_Name;
    std::shared_ptr<ObjectLife> m_Life = std::make_shared<ObjectLife>();
    int m_Layer = 0;
    bool m_Active = true;
    bool m_ActiveInHierarchy = true;
    SceneObject* m_Parent = nullptr; // the scene's hidden root for root objects
    std::vector<std::unique_ptr<SceneObject>> m_Children;
    std::vector<std::unique_ptr<Component>> m_Components;
    glm::vec3 m_LocalPosition{0.0f};
    glm::quat m_LocalRotation{1.0f, 0.0f, 0.0f, 0.0f};
    glm::vec3 m_LocalScale{1.0f};
};

/// A template: a factory that builds an object tree under the root it is given.
struct SceneTemplate
{
    std::string name;
    std::function<void(SceneObject& root)> build;
};

/// The scene facility.
class IScene
{
public:
    static constexpr Facility k_Facility = Facility::Scene;
    virtual ~IScene() = default;

    /// A new active object, as the last child of `parent` (null: a new root).
    virtual SceneObject& CreateObject(std::string name, SceneObject* parent = nullptr) = 0;

    /// Builds a live copy of `source`: a root named `source.name` + "(Clone)" under `parent`,
    /// filled by `source.build`. The components of the new tree are awoken, in tree order, before
    /// this call returns. When `build` throws, the partial tree is destroyed and the exception
    /// propagates.
    virtual SceneObject& Instantiate(const SceneTemplate& source, SceneObject* parent = nullptr) = 0;

    /// Destroys the object (with its children and components) at the end of this frame.
    virtual void Destroy(SceneObject& object) = 0;
    /// Destroys one component at the end of this frame.
    virtual void Destroy(Component& component) = 0;

    /// The first object active in the hierarchy with this name (roots first, depth first), or null.
    virtual SceneObject* Find(std::string_view name) const = 0;

    virtual std::size_t RootCount() const = 0;
    virtual SceneObject& Root(std::size_t index) const = 0;

    /// The first component of type `T` in the scene (depth first over the roots), or null.
    template <class T> T* FindFirst() const
    {
        for (std::size_t i = 0; i < RootCount(); ++i)
        {
            if (T* t = Root(i).GetComponentInChildren<T>())
            {
                return t;
            }
        }
        return nullptr;
    }

protected:
    friend class SceneObject;
    friend class Component;
    /// The hidden parent of the root objects.
    virtual SceneObject& HiddenRoot() const = 0;
    /// A component was attached to `object`.
    virtual void OnComponentAttached(Component& component) = 0;
    /// A component's enabled flag changed.
    virtual void OnComponentEnabledChanged(Component& component) = 0;
    /// `object`'s active-in-hierarchy flag changed (called for every object of a subtree whose
    /// flag changed, before `OnActivated`; no component hook may run in here).
    virtual void OnActiveInHierarchyChanged(SceneObject& object) = 0;
    /// `object` became active in the hierarchy.
    virtual void OnActivated(SceneObject& object) = 0;
    /// A change of activity or parent of `object` is complete (after `OnActivated`, if any):
    /// component hooks may run again.
    virtual void OnHierarchyChangeDone(SceneObject& object) { (void)object; }
    virtual IFrameLoop& Loop() const = 0;
};

/// The current host's scene.
inline IScene& Scene()
{
    return Service<IScene>();
}

/// Construction and hook access for scene implementations.
struct SceneAccess
{
    static std::unique_ptr<SceneObject> NewObject(IScene& scene, std::string name)
    {
        return std::unique_ptr<SceneObject>(new SceneObject(scene, std::move(name)));
    }
    static std::vector<std::unique_ptr<SceneObject>>& Children(SceneObject& o) { return o.m_Children; }
    static std::vector<std::unique_ptr<Component>>& Components(SceneObject& o) { return o.m_Components; }
    /// Sets the parent of a new object (no children, no components yet) and its
    /// active-in-hierarchy flag from the parent's.
    static void SetParentRaw(SceneObject& o, SceneObject* parent)
    {
        o.m_Parent = parent;
        o.m_ActiveInHierarchy = o.m_Active && (parent == nullptr || parent->m_ActiveInHierarchy);
    }
    static SceneObject* ParentRaw(const SceneObject& o) { return o.m_Parent; }
    static ObjectLife& Life(SceneObject& o) { return *o.m_Life; }
    static ObjectLife& Life(Component& c) { return *c.m_Life; }
    static bool& Awoken(Component& c) { return c.m_Awoken; }
    static bool& Started(Component& c) { return c.m_Started; }
    static bool& StartQueued(Component& c) { return c.m_StartQueued; }
    static bool& Listed(Component& c) { return c.m_Listed; }
    static std::uint64_t& Order(Component& c) { return c.m_Order; }
    static void Awake(Component& c) { c.Awake(); }
    static void Start(Component& c) { c.Start(); }
    static void Update(Component& c) { c.Update(); }
    static void LateUpdate(Component& c) { c.LateUpdate(); }
    static void OnDestroy(Component& c) { c.OnDestroy(); }
    static void OnBecameEnabled(Component& c) { c.OnBecameEnabled(); }
    static void OnBecameDisabled(Component& c) { c.OnBecameDisabled(); }
    static bool& EnableNotified(Component& c) { return c.m_EnableNotified; }
};

} // namespace Keldra::Platform
