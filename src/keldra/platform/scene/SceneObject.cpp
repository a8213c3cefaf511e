/*
 * Implements the scene tree: objects own their children and components, report state changes to
 * the scene, and work out world transforms on demand. One parentless hidden root sits above the
 * tree, and code here tests for it with a null parent pointer. World values are not cached; each
 * query walks up the parents, while the active-in-hierarchy flag is cached and pushed down the
 * subtree when it changes. Changes to activity or parent first settle the stored state, then tell
 * the scene. A shared life record lets weak handles and running routines notice that their target
 * has gone.
 */
#include "keldra/platform/scene/Scene.h"

#include <algorithm>
#include <glm/gtc/matrix_transform.hpp>

namespace Keldra::Platform
{

// --- Component ------------------------------------------------------------------------------

Component::~Component()
{
    // The record is shared, so handles that still hold it can read this flag after the component's
    // memory is freed.
    m_Life->alive = false;
}

// Stores the new value before telling the scene, so a callback that queries the component sees it.
// While unattached, just the flag changes.
void Component::SetEnabled(bool enabled)
{
    if (m_Enabled == enabled)
    {
        return;
    }
    m_Enabled = enabled;
    if (m_Object != nullptr)
    {
        m_Object->Scene().OnComponentEnabledChanged(*this);
    }
}

bool Component::IsActiveAndEnabled() const
{
    return m_Enabled && m_Object != nullptr && m_Object->ActiveInHierarchy();
}

// Wraps the routine in a check of the owner's life record before each step. Returns 0 when the
// routine is empty or the component has no object yet. The wrapper looks at destruction alone, so
// disabling the component does not end the routine here.
RoutineId Component::StartRoutine(Routine routine)
{
    if (!routine || m_Object == nullptr)
    {
        return 0;
    }
    // The lambdas hold the life record rather than `this`, which may be freed before the loop next
    // calls them.
    std::shared_ptr<const ObjectLife> life = m_Life;
    auto gone = [life] { return !life->alive || life->destroyRequested; };
    return m_Object->Scene().Loop().StartRoutine(
        [gone, routine = std::move(routine)]() mutable -> RoutineWait
        {
            if (gone())
            {
                return RoutineWait::Done();
            }
            RoutineWait wait = routine();
            if (wait.GetKind() == RoutineWait::Kind::Until)
            {
                // Never evaluate the caller's predicate once its owner is gone.
                wait.Predicate() = [gone, predicate = std::move(wait.Predicate())]
                { return gone() || predicate(); };
            }
            return wait;
        });
}

// --- SceneObject ----------------------------------------------------------------------------

SceneObject::SceneObject(IScene& scene, std::string name) : m_Scene(&scene), m_Name(std::move(name)) {}

SceneObject::~SceneObject()
{
    // Cleared before the teardown below, so a weak handle used by a dying child or component
    // already reads this object as gone.
    m_Life->alive = false;
    // Children first, then components, each freed in reverse order of creation.
    while (!m_Children.empty())
    {
        // Popping from the back fixes the order, which the vector's own destructor does not
        // promise.
        m_Children.pop_back();
    }
    while (!m_Components.empty())
    {
        m_Components.pop_back();
    }
}

// Recomputes the cached flag from this object's own switch and its parent's cached flag. The
// parent must therefore be up to date first, which is why the flag is written before the
// recursion.
void SceneObject::RefreshActiveInHierarchy()
{
    const bool now = m_Active && (m_Parent == nullptr || m_Parent->m_ActiveInHierarchy);
    if (now == m_ActiveInHierarchy)
    {
        return; // the subtree's flags follow from this one's, so they hold too
    }
    m_ActiveInHierarchy = now;
    m_Scene->OnActiveInHierarchyChanged(*this);
    for (const auto& child : m_Children)
    {
        child->RefreshActiveInHierarchy();
    }
}

void SceneObject::SetActive(bool active)
{
    if (m_Active == active)
    {
        return;
    }
    m_Active = active;
    // Remembered because switching on an object under an inactive parent changes m_Active but
    // leaves it inactive in the hierarchy; OnActivated is then skipped. Otherwise it fires after
    // the whole subtree's flags have settled.
    const bool wasActive = m_ActiveInHierarchy;
    RefreshActiveInHierarchy();
    if (!wasActive && m_ActiveInHierarchy)
    {
        m_Scene->OnActivated(*this);
    }
    m_Scene->OnHierarchyChangeDone(*this);
}

void SceneObject::SetLayer(int layer)
{
    if (m_Layer == layer)
    {
        return;
    }
    m_Layer = layer;
    // By index: a listener may add components.
    for (std::size_t i = 0; i < m_Components.size(); ++i)
    {
        m_Components[i]->OnLayerChanged();
    }
}

// Gives null for a top-level object, keeping the hidden root out of callers' sight.
SceneObject* SceneObject::Parent() const
{
    return (m_Parent != nullptr && m_Parent->m_Parent != nullptr) ? m_Parent : nullptr;
}

// Moves this object to the end of the new parent's children; null means top level. Returns false,
// with nothing changed, for a target in another scene, for the hidden root itself, or for a target
// that is this object or one of its descendants, which would close a loop.
bool SceneObject::SetParent(SceneObject* parent, bool worldPositionStays)
{
    SceneObject* target = parent != nullptr ? parent : &m_Scene->HiddenRoot();
    if (&target->Scene() != m_Scene || m_Parent == nullptr)
    {
        return false;
    }
    for (const SceneObject* o = target; o != nullptr; o = o->m_Parent)
    {
        if (o == this)
        {
            return false;
        }
    }
    const bool wasActive = ActiveInHierarchy();
    // World values have to be read while the old parent chain is still in place.
    const glm::vec3 worldPosition = Position();
    const glm::quat worldRotation = Rotation();
    const glm::vec3 worldScale = LossyScale();

    auto& siblings = m_Parent->m_Children;
    auto it =
        std::find_if(siblings.begin(), siblings.end(), [this](const auto& c) { return c.get() == this; });
    // Ownership is held here between the two lists, so erasing the emptied slot does not destroy
    // this object.
    std::unique_ptr<SceneObject> self = std::move(*it);
    siblings.erase(it);
    target->m_Children.push_back(std::move(self));
    m_Parent = target;
    RefreshActiveInHierarchy();

    if (worldPositionStays)
    {
        const glm::vec3 parentScale = target->LossyScale();
        // A world scale of 6 under a parent scale of 2 gives a local 3; under a parent scale of 0
        // the 6 is kept, avoiding a division by zero.
        const auto safeDiv = [](float a, float b) { return b != 0.0f ? a / b : a; };
        m_LocalScale = {safeDiv(worldScale.x, parentScale.x), safeDiv(worldScale.y, parentScale.y),
                        safeDiv(worldScale.z, parentScale.z)};
        // Both setters convert through m_Parent, so they must run after it points at the new
        // parent.
        SetRotation(worldRotation);
        SetPosition(worldPosition);
    }
    // Comes after the transform is restored, so activation code sees the final placement.
    if (!wasActive && ActiveInHierarchy())
    {
        m_Scene->OnActivated(*this);
    }
    m_Scene->OnHierarchyChangeDone(*this);
    return true;
}

std::size_t SceneObject::SiblingIndex() const
{
    if (m_Parent == nullptr)
    {
        return 0;
    }
    const auto& siblings = m_Parent->m_Children;
    for (std::size_t i = 0; i < siblings.size(); ++i)
    {
        if (siblings[i].get() == this)
        {
            return i;
        }
    }
    return 0;
}

void SceneObject::SetSiblingIndex(std::size_t index)
{
    if (m_Parent == nullptr)
    {
        return;
    }
    auto& siblings = m_Parent->m_Children;
    const std::size_t from = SiblingIndex();
    // Clamps to the last slot. The list holds at least this object, so the subtraction cannot
    // wrap.
    const std::size_t to = std::min(index, siblings.size() - 1);
    if (from < to)
    {
        // Moving A from 0 to 2 in A B C D rotates the first three slots and gives B C A D; the
        // others keep their relative order.
        std::rotate(siblings.begin() + static_cast<std::ptrdiff_t>(from),
                    siblings.begin() + static_cast<std::ptrdiff_t>(from) + 1,
                    siblings.begin() + static_cast<std::ptrdiff_t>(to) + 1);
    }
    else if (to < from)
    {
        // Moving D from 3 to 1 in A B C D gives A D B C.
        std::rotate(siblings.begin() + static_cast<std::ptrdiff_t>(to),
                    siblings.begin() + static_cast<std::ptrdiff_t>(from),
                    siblings.begin() + static_cast<std::ptrdiff_t>(from) + 1);
    }
}

void SceneObject::SetAsLastSibling()
{
    if (m_Parent != nullptr)
    {
        SetSiblingIndex(m_Parent->m_Children.size() - 1);
    }
}

// Walks one name per slash-separated segment, taking the first match among the children. For "a/b"
// it finds "a" here, then "b" under it. An empty path gives null, and a trailing slash is ignored
// because nothing is left to look up.
SceneObject* SceneObject::FindChild(std::string_view path) const
{
    const SceneObject* current = this;
    while (!path.empty())
    {
        const auto slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
        const SceneObject* next = nullptr;
        for (const auto& child : current->m_Children)
        {
            if (child->m_Name == segment)
            {
                next = child.get();
                break;
            }
        }
        if (next == nullptr)
        {
            return nullptr;
        }
        current = next;
    }
    return current == this ? nullptr : const_cast<SceneObject*>(current);
}

glm::mat4 SceneObject::LocalMatrix() const
{
    // T * R * S written out: the rotation's columns scaled, the translation as the last column.
    const glm::mat3 r = glm::mat3_cast(m_LocalRotation);
    return {glm::vec4(r[0] * m_LocalScale.x, 0.0f), glm::vec4(r[1] * m_LocalScale.y, 0.0f),
            glm::vec4(r[2] * m_LocalScale.z, 0.0f), glm::vec4(m_LocalPosition, 1.0f)};
}

// The hidden root (the one object without a parent) holds the identity transform, so the walks
// below stop beneath it.

glm::mat4 SceneObject::LocalToWorldMatrix() const
{
    glm::mat4 m = LocalMatrix();
    for (const SceneObject* o = m_Parent; o != nullptr && o->m_Parent != nullptr; o = o->m_Parent)
    {
        // Each ancestor multiplies from the left, so the innermost transform applies first to a
        // point.
        m = o->LocalMatrix() * m;
    }
    return m;
}

glm::mat4 SceneObject::WorldToLocalMatrix() const
{
    return glm::inverse(LocalToWorldMatrix());
}

glm::vec3 SceneObject::Position() const
{
    if (m_Parent == nullptr || m_Parent->m_Parent == nullptr)
    {
        return m_LocalPosition;
    }
    // The fourth column is where the local origin lands: local x 1 under a top-level, unrotated
    // parent at x 10 with scale 2 gives 12.
    return glm::vec3(LocalToWorldMatrix()[3]);
}

glm::quat SceneObject::Rotation() const
{
    glm::quat q = m_LocalRotation;
    for (const SceneObject* o = m_Parent; o != nullptr && o->m_Parent != nullptr; o = o->m_Parent)
    {
        q = o->m_LocalRotation * q;
    }
    return q;
}

// Multiplies scales axis by axis and leaves rotations out, so it can differ from the world matrix
// when a rotated object sits under a non-uniform scale.
glm::vec3 SceneObject::LossyScale() const
{
    glm::vec3 s = m_LocalScale;
    for (const SceneObject* o = m_Parent; o != nullptr && o->m_Parent != nullptr; o = o->m_Parent)
    {
        s *= o->m_LocalScale;
    }
    return s;
}

void SceneObject::SetPosition(const glm::vec3& position)
{
    if (m_Parent == nullptr || m_Parent->m_Parent == nullptr)
    {
        m_LocalPosition = position;
        return;
    }
    m_LocalPosition = glm::vec3(glm::inverse(m_Parent->LocalToWorldMatrix()) * glm::vec4(position, 1.0f));
}

void SceneObject::SetRotation(const glm::quat& rotation)
{
    if (m_Parent == nullptr)
    {
        m_LocalRotation = rotation;
        return;
    }
    if (m_Parent->m_Parent == nullptr)
    {
        m_LocalRotation = glm::normalize(rotation);
        return;
    }
    // Rotation() composes parent * local, so the parent's inverse on the left recovers the local
    // part. Normalizing keeps rounding error from building up.
    m_LocalRotation = glm::normalize(glm::inverse(m_Parent->Rotation()) * rotation);
}

// Takes ownership and links the component back to this object before the scene hears of it, so the
// callback finds it fully attached. The reference stays valid through the move because the
// component itself does not move.
void SceneObject::Attach(std::unique_ptr<Component> component, ComponentPhases phases)
{
    Component& ref = *component;
    ref.m_Object = this;
    ref.m_Phases = phases;
    m_Components.push_back(std::move(component));
    m_Scene->OnComponentAttached(ref);
}

} // namespace Keldra::Platform
