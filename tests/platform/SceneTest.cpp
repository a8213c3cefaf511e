/*
 * Runs a scene through whole frames and checks what its objects and components do: hook order,
 * deferred destruction, activation, hierarchy, transforms, templates and phase lists. Many tests
 * attach components that write their hook calls into a journal held by the fixture, step the host
 * with RunFrames, and compare the journal with an expected sequence; clearing it between steps
 * limits the comparison to what came after. Activation and Awake take effect inside the call that
 * causes them, Start and the updates need a frame, and freeing waits for the end of one. The
 * random test replaces fixed sequences by a simple model of the expected calls.
 */
#include "keldra/platform/scene/Scene.h"

#include "keldra/platform/scene/headless/HeadlessScene.h"
#include "support/HostFixture.h"

#include <algorithm>
#include <glm/gtc/constants.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Keldra::Platform
{
namespace
{

using Testing::HostTest;

/// Records its hooks as "<tag>.<Hook>" into a shared journal.
class Probe : public Component
{
public:
    // The journal is held by reference and must outlive the component, since OnDestroy still
    // writes to it when the scene frees the object.
    Probe(std::vector<std::string>& journal, std::string tag) : m_Journal(journal), m_Tag(std::move(tag)) {}

    // Optional extra work, run inside the hook after its journal entry is written, so the entry
    // stays even if the callback throws. On an active object Awake runs inside AddComponent,
    // before the caller can assign onAwake; it takes effect where awakening is held back, as in a
    // template's build function.
    std::function<void()> onAwake;
    std::function<void()> onUpdate;
    std::function<void()> onLateUpdate;
    std::function<void()> onDestroy;

protected:
    void Awake() override
    {
        Note("Awake");
        if (onAwake)
        {
            onAwake();
        }
    }
    void Start() override { Note("Start"); }
    void Update() override
    {
        Note("Update");
        if (onUpdate)
        {
            onUpdate();
        }
    }
    void LateUpdate() override
    {
        Note("LateUpdate");
        if (onLateUpdate)
        {
            onLateUpdate();
        }
    }
    void OnDestroy() override
    {
        Note("OnDestroy");
        if (onDestroy)
        {
            onDestroy();
        }
    }

private:
    void Note(const char* hook) { m_Journal.push_back(m_Tag + "." + hook); }
    std::vector<std::string>& m_Journal;
    std::string m_Tag;
};

// Overrides no hook, so it takes part in no phase. It serves as the plain component for lookups,
// for bulk and for allocation on other threads.
class Marker : public Component
{
};

/// Hooks of one phase only, or none: which phases a type takes part in follows from its overrides.
class UpdateOnly : public Component
{
protected:
    void Update() override {}
};

class LateOnly : public Component
{
public:
    void LateUpdate() override {} // public overrides count as well
};

// Inherits its Update override without declaring one, to check that phases are found through base
// classes too.
class FromUpdateOnly final : public UpdateOnly
{
};

class AwakeOnly final : public Component
{
protected:
    void Awake() override {}
};

class SceneTest : public HostTest
{
protected:
    IScene& World() { return Host().Get<IScene>(); }
    // Gives access to the phase list counts. The cast to a reference throws std::bad_cast if the
    // host runs another scene type, so a test fails there and has no null to handle.
    HeadlessScene& Headless() { return dynamic_cast<HeadlessScene&>(World()); }
    /// The journal entries of one hook, as their tags, in order.
    std::vector<std::string> Calls(const std::string& hook) const
    {
        std::vector<std::string> tags;
        for (const std::string& entry : m_Journal)
        {
            // The last dot separates tag from hook, so a tag may hold dots itself. An entry
            // without a dot, such as "end", gives npos; npos + 1 wraps to 0, so the whole entry is
            // compared and matches no hook name.
            const auto dot = entry.rfind('.');
            if (entry.substr(dot + 1) == hook)
            {
                tags.push_back(entry.substr(0, dot));
            }
        }
        return tags;
    }
    std::vector<std::string> m_Journal;
};

using Tags = std::vector<std::string>;

// Covers the life of one component: Awake when added, Start once before its first Update, both
// updates in each frame, and OnDestroy after the frame's EndOfFrame callbacks.
TEST_F(SceneTest, HooksFollowTheFrame)
{
    SceneObject& object = World().CreateObject("a");
    object.AddComponent<Probe>(m_Journal, "a");
    EXPECT_EQ(m_Journal, (std::vector<std::string>{"a.Awake"})); // inside AddComponent
    Host().Get<IFrameLoop>().AddFrameCallback(FramePhase::EndOfFrame, [&] { m_Journal.push_back("end"); });

    RunFrames(2);
    EXPECT_EQ(m_Journal, (std::vector<std::string>{"a.Awake", "a.Start", "a.Update", "a.LateUpdate", "end",
                                                   "a.Update", "a.LateUpdate", "end"}));
    m_Journal.clear();
    World().Destroy(object);
    EXPECT_TRUE(object.IsDestroyRequested());
    EXPECT_TRUE(m_Journal.empty()); // deferred
    RunFrames(1);
    // Destroy requested outside a frame: the next frame skips its updates and frees it at the end.
    EXPECT_EQ(m_Journal, (std::vector<std::string>{"end", "a.OnDestroy"}));
}

TEST_F(SceneTest, DestroyIsDeferredToTheEndOfTheFrameAndWeakHandlesTell)
{
    SceneObject& parent = World().CreateObject("parent");
    SceneObject& child = World().CreateObject("child", &parent);
    auto& probe = child.AddComponent<Probe>(m_Journal, "child");
    WeakRef<SceneObject> parentRef = parent.Weak();
    WeakRef<SceneObject> childRef = child.Weak();
    WeakRef<Probe> probeRef = probe.WeakAs<Probe>();
    bool seenAliveInLateUpdate = false;

    // The request comes from the parent's own Update, so the scene is in the middle of its walk.
    // Freeing at once would destroy the component whose hook is still running.
    parent.AddComponent<Probe>(m_Journal, "parent").onUpdate = [&]
    {
        World().Destroy(parent);
        // Registered during Update, this runs in the EndOfFrame phase of the same frame. It still
        // finds the child alive, because the tree is freed after these callbacks; the flag is set
        // here and not in LateUpdate.
        Host().Get<IFrameLoop>().AddFrameCallback(FramePhase::EndOfFrame,
                                                  [&] { seenAliveInLateUpdate = childRef.IsAlive(); });
    };
    RunFrames(1);
    EXPECT_TRUE(seenAliveInLateUpdate);
    EXPECT_FALSE(parentRef);
    EXPECT_FALSE(childRef.IsAlive());
    EXPECT_EQ(probeRef.Get(), nullptr);
    // A handle whose target is gone still answers true, so this one question covers both requested
    // and freed targets. The random test filters its handles by it.
    EXPECT_TRUE(probeRef.IsDestroyRequested());
    EXPECT_EQ(World().RootCount(), 0u);
    EXPECT_NE(std::find(m_Journal.begin(), m_Journal.end(), "child.OnDestroy"), m_Journal.end());
    EXPECT_EQ(std::count(m_Journal.begin(), m_Journal.end(), "child.OnDestroy"), 1);
}

TEST_F(SceneTest, DestroyingOneComponentKeepsTheObject)
{
    SceneObject& object = World().CreateObject("o");
    auto& probe = object.AddComponent<Probe>(m_Journal, "p");
    object.AddComponent<Marker>();
    auto ref = probe.WeakAs<Probe>();
    World().Destroy(probe);
    World().Destroy(probe); // twice is harmless
    RunFrames(1);
    EXPECT_FALSE(ref);
    EXPECT_EQ(object.GetComponent<Probe>(), nullptr);
    EXPECT_NE(object.GetComponent<Marker>(), nullptr);
    // Awake ran when the probe was added, so OnDestroy is due. The request came before the first
    // frame, so there was no Update.
    EXPECT_EQ(std::count(m_Journal.begin(), m_Journal.end(), "p.OnDestroy"), 1);
    EXPECT_EQ(std::count(m_Journal.begin(), m_Journal.end(), "p.Update"), 0);
}

TEST_F(SceneTest, OnDestroyThatDestroysMoreIsFollowedInTheSameFrame)
{
    SceneObject& a = World().CreateObject("a");
    SceneObject& b = World().CreateObject("b");
    // The hook runs while the end of the frame is freeing a, so b is requested in the middle of
    // that work. The scene has to go on until no request is left, or b would last into another
    // frame.
    a.AddComponent<Probe>(m_Journal, "a").onDestroy = [&] { World().Destroy(b); };
    b.AddComponent<Probe>(m_Journal, "b");
    World().Destroy(a);
    RunFrames(1);
    EXPECT_EQ(World().RootCount(), 0u);
    EXPECT_EQ(std::count(m_Journal.begin(), m_Journal.end(), "b.OnDestroy"), 1);
}

TEST_F(SceneTest, InactiveObjectsSleepUntilActivated)
{
    SceneObject& parent = World().CreateObject("parent");
    parent.SetActive(false);
    SceneObject& child = World().CreateObject("child", &parent);
    // The child is active itself but its parent is not, so adding the component does not awake it.
    child.AddComponent<Probe>(m_Journal, "c");
    EXPECT_FALSE(child.ActiveInHierarchy());
    EXPECT_TRUE(child.ActiveSelf());
    RunFrames(2);
    EXPECT_TRUE(m_Journal.empty());
    EXPECT_EQ(World().Find("child"), nullptr); // only active objects are found

    parent.SetActive(true);
    // Awake runs inside SetActive, without waiting for a frame; Start comes with the next one.
    EXPECT_EQ(m_Journal, (std::vector<std::string>{"c.Awake"}));
    RunFrames(1);
    EXPECT_EQ(m_Journal, (std::vector<std::string>{"c.Awake", "c.Start", "c.Update", "c.LateUpdate"}));
    EXPECT_EQ(World().Find("child"), &child);
}

TEST_F(SceneTest, DisabledComponentStartsWhenEnabled)
{
    SceneObject& object = World().CreateObject("o");
    auto& probe = object.AddComponent<Probe>(m_Journal, "p");
    // The component was enabled when added, so Awake has already run. Disabling it holds back
    // Start as well as the updates.
    probe.SetEnabled(false);
    RunFrames(2);
    EXPECT_EQ(m_Journal, (std::vector<std::string>{"p.Awake"}));
    probe.SetEnabled(true);
    RunFrames(1);
    EXPECT_EQ(m_Journal, (std::vector<std::string>{"p.Awake", "p.Start", "p.Update", "p.LateUpdate"}));
}

TEST_F(SceneTest, ThrowingHookIsLoggedAndOthersStillRun)
{
    SceneObject& object = World().CreateObject("o");
    // Both components sit on one object and the throwing one comes first, so its exception must
    // not end the walk. The entry bad.LateUpdate shows that it also keeps taking part in the same
    // frame.
    object.AddComponent<Probe>(m_Journal, "bad").onUpdate = [] { throw std::runtime_error("hook failed"); };
    object.AddComponent<Probe>(m_Journal, "good");
    RunFrames(1);
    EXPECT_TRUE(Log().Contains(LogType::Exception, "hook failed"));
    EXPECT_NE(std::find(m_Journal.begin(), m_Journal.end(), "good.Update"), m_Journal.end());
    EXPECT_NE(std::find(m_Journal.begin(), m_Journal.end(), "bad.LateUpdate"), m_Journal.end());
}

TEST_F(SceneTest, HierarchyOrderAndFind)
{
    SceneObject& root = World().CreateObject("root");
    SceneObject& a = World().CreateObject("a", &root);
    SceneObject& b = World().CreateObject("b", &root);
    SceneObject& c = World().CreateObject("c", &root);
    World().CreateObject("leaf", &b);
    EXPECT_EQ(root.ChildCount(), 3u);
    EXPECT_EQ(b.Parent(), &root);
    EXPECT_EQ(root.Parent(), nullptr);

    // The children go from a, b, c to b, c, a.
    a.SetAsLastSibling();
    EXPECT_EQ(&root.Child(0), &b);
    EXPECT_EQ(&root.Child(2), &a);
    // Now the order is c, b, a, so c has index 0 and a keeps index 2.
    c.SetAsFirstSibling();
    EXPECT_EQ(c.SiblingIndex(), 0u);
    EXPECT_EQ(a.SiblingIndex(), 2u);
    EXPECT_EQ(root.FindChild("b/leaf"), &b.Child(0));
    EXPECT_EQ(root.FindChild("b/nothing"), nullptr);
    EXPECT_EQ(World().Find("leaf"), &b.Child(0));

    // Cycles are refused; moving to the roots works.
    EXPECT_FALSE(root.SetParent(&b.Child(0)));
    EXPECT_FALSE(root.SetParent(&root));
    EXPECT_TRUE(b.SetParent(nullptr));
    // With b moved out, the roots are root and b, and root keeps c and a. The refused calls above
    // must have changed nothing for these counts to hold.
    EXPECT_EQ(World().RootCount(), 2u);
    EXPECT_EQ(b.Parent(), nullptr);
    EXPECT_EQ(root.ChildCount(), 2u);
}

TEST_F(SceneTest, TransformsComposeAndSurviveReparenting)
{
    SceneObject& parent = World().CreateObject("parent");
    parent.SetLocalPosition({10.0f, 0.0f, 0.0f});
    parent.SetLocalRotation(glm::angleAxis(glm::half_pi<float>(), glm::vec3(0.0f, 0.0f, 1.0f)));
    parent.SetLocalScale({2.0f, 2.0f, 2.0f});
    SceneObject& child = World().CreateObject("child", &parent);
    child.SetLocalPosition({1.0f, 0.0f, 0.0f});

    // 90 degrees about z turns +x into +y; scale 2 doubles the offset.
    const glm::vec3 world = child.Position();
    // The offset (1, 0, 0) scaled by 2 is (2, 0, 0), turned it is (0, 2, 0), and the parent's
    // position moves it to (10, 2, 0).
    EXPECT_NEAR(world.x, 10.0f, 1e-5f);
    EXPECT_NEAR(world.y, 2.0f, 1e-5f);
    EXPECT_NEAR(world.z, 0.0f, 1e-5f);
    EXPECT_NEAR(child.LossyScale().x, 2.0f, 1e-6f);

    // A world position set on a child has to be taken back through the parent's transform to find
    // the local value; reading it again checks both directions.
    child.SetPosition({0.0f, 0.0f, 5.0f});
    EXPECT_NEAR(glm::length(child.Position() - glm::vec3(0.0f, 0.0f, 5.0f)), 0.0f, 1e-5f);

    const glm::vec3 before = child.Position();
    const glm::quat rotationBefore = child.Rotation();
    // With true the world pose is kept, so the local values are rewritten: the child's local scale
    // of 1 becomes 2, taking over the factor the parent supplied.
    ASSERT_TRUE(child.SetParent(nullptr, true));
    EXPECT_NEAR(glm::length(child.Position() - before), 0.0f, 1e-5f);
    // A quaternion and its negative are the same rotation, so the dot product is compared by its
    // absolute value.
    EXPECT_NEAR(std::abs(glm::dot(child.Rotation(), rotationBefore)), 1.0f, 1e-5f);
    EXPECT_NEAR(child.LocalScale().x, 2.0f, 1e-6f);

    ASSERT_TRUE(child.SetParent(&parent, false)); // local values kept, world moves
    EXPECT_NEAR(child.LocalScale().x, 2.0f, 1e-6f);
    EXPECT_NEAR(child.LossyScale().x, 4.0f, 1e-5f);
}

/// Counts the layer changes its object tells of, and reads the layer it is told of.
class LayerListener : public Component
{
public:
    std::vector<int> heard;

protected:
    // Reads the layer back from the object, so the new value must already be stored when the hook
    // runs.
    void OnLayerChanged() override { heard.push_back(Object().Layer()); }
};

TEST_F(SceneTest, LayerChangesAreToldToEveryComponentOnce)
{
    SceneObject& object = World().CreateObject("o");
    auto& a = object.AddComponent<LayerListener>();
    auto& b = object.AddComponent<LayerListener>();
    b.SetEnabled(false); // told whatever its state
    object.SetLayer(5);
    object.SetLayer(5); // no change: nothing told
    object.SetLayer(0);
    EXPECT_EQ(a.heard, (std::vector<int>{5, 0}));
    EXPECT_EQ(b.heard, (std::vector<int>{5, 0}));
    World().Destroy(object);
}

/// The world matrix as general products: T * R * S per level, composed up to the scene root.
glm::mat4 ReferenceWorld(const SceneObject& object)
{
    glm::mat4 m(1.0f);
    // Walks from the object to the root and multiplies each level on the left, which gives a * (b
    // * c) for a chain of three. Float products can round differently when grouped otherwise, and
    // the test compares with EXPECT_EQ, so the grouping matters.
    for (const SceneObject* o = &object; o != nullptr; o = o->Parent())
    {
        glm::mat4 local = glm::translate(glm::mat4(1.0f), o->LocalPosition());
        local *= glm::mat4_cast(o->LocalRotation());
        m = glm::scale(local, o->LocalScale()) * m;
    }
    return m;
}

TEST_F(SceneTest, WorldTransformsMatchTheGeneralProducts)
{
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> value(-3.0f, 3.0f);
    // The range keeps clear of zero, since setting a world position on c below has to invert the
    // scales above it.
    std::uniform_real_distribution<float> scale(0.25f, 2.0f);
    const auto randomise = [&](SceneObject& o)
    {
        o.SetLocalPosition({value(rng), value(rng), value(rng)});
        o.SetLocalRotation(glm::normalize(glm::quat(value(rng), value(rng), value(rng), value(rng))));
        o.SetLocalScale({scale(rng), scale(rng), scale(rng)});
    };
    for (int round = 0; round < 50; ++round)
    {
        SceneObject& a = World().CreateObject("a");
        SceneObject& b = World().CreateObject("b", &a);
        SceneObject& c = World().CreateObject("c", &b);
        randomise(a);
        randomise(b);
        randomise(c);
        for (const SceneObject* o : {&a, &b, &c})
        {
            const glm::mat4 expected = ReferenceWorld(*o);
            const glm::mat4 world = o->LocalToWorldMatrix();
            for (int col = 0; col < 4; ++col)
            {
                for (int row = 0; row < 4; ++row)
                {
                    // Equal values (a zero's sign may differ).
                    EXPECT_EQ(world[col][row], expected[col][row]) << o->Name() << " " << col << row;
                }
                // Column 3 of the matrix holds the translation. As col runs from 0 to 3, col % 3
                // picks x, y, z and then x again.
                EXPECT_EQ(o->Position()[col % 3], glm::vec3(expected[3])[col % 3]) << o->Name();
            }
        }
        // A root object takes world values as they are given, the rotation normalised.
        const glm::vec3 position{value(rng), value(rng), value(rng)};
        // The first argument is w, so this is the identity at length 2; SetRotation has to
        // normalise it to (1, 0, 0, 0).
        const glm::quat rotation(2.0f, 0.0f, 0.0f, 0.0f);
        a.SetPosition(position);
        a.SetRotation(rotation);
        EXPECT_EQ(a.LocalPosition(), position);
        EXPECT_EQ(a.LocalRotation(), glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
        EXPECT_EQ(a.Rotation(), a.LocalRotation());
        EXPECT_EQ(a.LossyScale(), a.LocalScale());
        // A child's world set lands within rounding of the value.
        c.SetPosition(position);
        EXPECT_NEAR(glm::length(c.Position() - position), 0.0f, 1e-4f);
        // This is a request, and no frame runs in the loop, so the trees of earlier rounds stay
        // beside the new one. Each round therefore works through its own references and not by
        // name.
        World().Destroy(a);
    }
}

TEST_F(SceneTest, InstantiateAwakesTheWholeTreeAfterBuilding)
{
    SceneTemplate view{"LoadingView", [this](SceneObject& root)
                       {
                           // Assigning onAwake after AddComponent works here because awakening is
                           // held back while the build function runs. The lambda refers to the
                           // root object itself and not to the parameter, so it stays valid after
                           // the build function returns.
                           root.AddComponent<Probe>(m_Journal, "root").onAwake = [&root, this]
                           {
                               // Siblings built later already exist when Awake runs.
                               m_Journal.push_back(root.FindChild("canvas") != nullptr ? "canvas-ready"
                                                                                       : "no-canvas");
                           };
                           SceneObject& canvas = root.Scene().CreateObject("canvas", &root);
                           canvas.AddComponent<Probe>(m_Journal, "canvas");
                           // Comes first in the expected journal, which shows that no Awake ran
                           // during the build.
                           m_Journal.push_back("built");
                       }};
    SceneObject& clone = World().Instantiate(view);
    EXPECT_EQ(clone.Name(), "LoadingView(Clone)");
    SceneObject* canvas = clone.FindChild("canvas");
    ASSERT_NE(canvas, nullptr);
    // Both searches begin with the object they are called on, so each finds its own Probe before
    // one above or below it.
    EXPECT_EQ(canvas->GetComponentInParent<Probe>(), canvas->GetComponent<Probe>());
    EXPECT_EQ(clone.GetComponentInChildren<Probe>(), clone.GetComponent<Probe>());
    // Asking for the base type matches whatever is attached to the object itself; the canvas's
    // Probe is not counted.
    EXPECT_EQ(clone.GetComponents<Component>().size(), 1u);
    EXPECT_EQ(clone.GetComponent<Marker>(), nullptr);
    EXPECT_EQ(m_Journal, (std::vector<std::string>{"built", "root.Awake", "canvas-ready", "canvas.Awake"}));
    EXPECT_NE(World().FindFirst<Probe>(), nullptr);

    // With a parent given, the new clone becomes its child beside canvas, hence two children.
    SceneObject& second = World().Instantiate(view, &clone);
    EXPECT_EQ(second.Parent(), &clone);
    EXPECT_EQ(clone.ChildCount(), 2u);
}

TEST_F(SceneTest, InstantiateThatThrowsLeavesNothingBehind)
{
    SceneTemplate broken{"Broken", [this](SceneObject& root)
                         {
                             // The probe is already attached when the build throws, so a
                             // half-built tree has to be taken apart before the exception reaches
                             // the caller.
                             root.AddComponent<Probe>(m_Journal, "root");
                             throw std::runtime_error("bad template");
                         }};
    EXPECT_THROW(World().Instantiate(broken), std::runtime_error);
    EXPECT_EQ(World().RootCount(), 0u);
    EXPECT_TRUE(m_Journal.empty()); // never awoken, so no OnDestroy either
    RunFrames(1);
    World().CreateObject("after").AddComponent<Probe>(m_Journal, "after");
    EXPECT_EQ(m_Journal, (std::vector<std::string>{"after.Awake"})); // awakening is not left suspended
}

TEST_F(SceneTest, ComponentRoutineEndsWithItsComponent)
{
    SceneObject& object = World().CreateObject("o");
    auto& probe = object.AddComponent<Probe>(m_Journal, "p");
    int steps = 0;
    int predicateCalls = 0;
    probe.StartRoutine(
        [&]
        {
            // The predicate stays false, so the routine takes one step and then waits. The
            // predicate count shows whether it is still being asked.
            ++steps;
            return RoutineWait::Until(
                [&]
                {
                    ++predicateCalls;
                    return false;
                });
        });
    RunFrames(2);
    EXPECT_EQ(steps, 1);
    // Taken before the request. The three frames that follow include the one that frees the
    // object, and even that one must not ask again.
    const int callsBefore = predicateCalls;
    World().Destroy(object);
    RunFrames(3);
    EXPECT_EQ(predicateCalls, callsBefore); // never asked once the owner is gone
    EXPECT_EQ(Host().Get<IFrameLoop>().RunningRoutineCount(), 0u);
}

TEST_F(SceneTest, PhasesFollowTheOverriddenHooks)
{
    static_assert(Component::PhasesOf<Probe>() == ComponentPhases::Both);
    static_assert(Component::PhasesOf<Marker>() == ComponentPhases::None);
    static_assert(Component::PhasesOf<AwakeOnly>() == ComponentPhases::None);
    static_assert(Component::PhasesOf<UpdateOnly>() == ComponentPhases::Update);
    static_assert(Component::PhasesOf<FromUpdateOnly>() == ComponentPhases::Update);
    static_assert(Component::PhasesOf<LateOnly>() == ComponentPhases::LateUpdate);

    SceneObject& object = World().CreateObject("o");
    for (int i = 0; i < 100; ++i)
    {
        object.AddComponent<Marker>();
        object.AddComponent<AwakeOnly>();
    }
    auto& update = object.AddComponent<FromUpdateOnly>();
    auto& late = object.AddComponent<LateOnly>();
    object.AddComponent<Probe>(m_Journal, "p");
    EXPECT_EQ(update.Phases(), ComponentPhases::Update);
    RunFrames(1);
    // 200 components that override neither hook are in no phase list.
    EXPECT_EQ(Headless().UpdateCount(), 2u);
    // Update holds the FromUpdateOnly and the Probe; LateUpdate holds the LateOnly and the Probe.
    EXPECT_EQ(Headless().LateUpdateCount(), 2u);

    // From here on no frame runs: the counts must follow each change at once. That includes the
    // destroy request at the end, although the component itself is freed later.
    late.SetEnabled(false);
    EXPECT_EQ(Headless().LateUpdateCount(), 1u);
    object.SetActive(false);
    EXPECT_EQ(Headless().UpdateCount(), 0u);
    EXPECT_EQ(Headless().LateUpdateCount(), 0u);
    // This brings back both Update members, but late is still disabled, so LateUpdate holds the
    // Probe alone.
    object.SetActive(true);
    EXPECT_EQ(Headless().UpdateCount(), 2u);
    EXPECT_EQ(Headless().LateUpdateCount(), 1u);
    World().Destroy(update);
    EXPECT_EQ(Headless().UpdateCount(), 1u);
}

TEST_F(SceneTest, CallsRunInStartOrderWhateverHappensToTheTree)
{
    // Tree order (a, a/child, b) differs from start order (b, a, child).
    SceneObject& a = World().CreateObject("a");
    SceneObject& b = World().CreateObject("b");
    SceneObject& child = World().CreateObject("child", &a);
    // Adding in the order b, a, child sets the start order, which the rest of the test expects to
    // see unchanged.
    auto& pb = b.AddComponent<Probe>(m_Journal, "b");
    a.AddComponent<Probe>(m_Journal, "a");
    child.AddComponent<Probe>(m_Journal, "child");
    RunFrames(1);
    EXPECT_EQ(Calls("Start"), (Tags{"b", "a", "child"}));
    EXPECT_EQ(Calls("Update"), (Tags{"b", "a", "child"}));
    EXPECT_EQ(Calls("LateUpdate"), (Tags{"b", "a", "child"}));

    // Each of these keeps every component's place.
    pb.SetEnabled(false);
    pb.SetEnabled(true);
    b.SetActive(false);
    // b sits out a whole frame here, so its place must outlast a real absence and not just a quick
    // toggle.
    RunFrames(1);
    b.SetActive(true);
    ASSERT_TRUE(child.SetParent(&b));
    ASSERT_TRUE(a.SetParent(&b));
    a.SetAsFirstSibling();
    b.SetAsLastSibling();
    m_Journal.clear();
    RunFrames(1);
    EXPECT_EQ(Calls("Update"), (Tags{"b", "a", "child"}));
    EXPECT_EQ(Calls("LateUpdate"), (Tags{"b", "a", "child"}));

    // A component started later comes last, wherever it sits in the tree.
    World().CreateObject("first").AddComponent<Probe>(m_Journal, "late");
    // The newest root is the last one, so this moves "first" to the front of the tree, where a
    // walk in tree order would reach it before the others.
    World().Root(World().RootCount() - 1).SetAsFirstSibling();
    m_Journal.clear();
    RunFrames(1);
    EXPECT_EQ(Calls("Update"), (Tags{"b", "a", "child", "late"}));
}

TEST_F(SceneTest, ReparentingUnderAnInactiveParentStopsAndResumesUpdates)
{
    SceneObject& sleeping = World().CreateObject("sleeping");
    sleeping.SetActive(false);
    SceneObject& mover = World().CreateObject("mover");
    SceneObject& below = World().CreateObject("below", &mover);
    mover.AddComponent<Probe>(m_Journal, "mover");
    auto& belowProbe = below.AddComponent<Probe>(m_Journal, "below");
    RunFrames(1);

    // The move changes the state of the whole branch: below sits two levels down and was not
    // touched itself.
    ASSERT_TRUE(mover.SetParent(&sleeping));
    EXPECT_FALSE(mover.ActiveInHierarchy());
    EXPECT_FALSE(below.ActiveInHierarchy());
    EXPECT_FALSE(belowProbe.IsActiveAndEnabled());
    m_Journal.clear();
    RunFrames(2);
    EXPECT_TRUE(m_Journal.empty());

    // Enabling or deactivating inside the inactive branch changes nothing until it is active.
    belowProbe.SetEnabled(false);
    belowProbe.SetEnabled(true);
    below.SetActive(false);
    below.SetActive(true);
    RunFrames(1);
    EXPECT_TRUE(m_Journal.empty());

    ASSERT_TRUE(mover.SetParent(nullptr));
    EXPECT_TRUE(below.ActiveInHierarchy());
    RunFrames(1);
    // Back in place, without a second Awake or Start.
    EXPECT_EQ(m_Journal, (Tags{"mover.Update", "below.Update", "mover.LateUpdate", "below.LateUpdate"}));

    // A branch never active before is awoken when moved under an active parent.
    SceneObject& fresh = World().CreateObject("fresh", &sleeping);
    fresh.AddComponent<Probe>(m_Journal, "fresh");
    m_Journal.clear();
    // Awake runs inside SetParent, as it does inside SetActive. Start comes with the next frame,
    // and fresh is called last because the other two started before it.
    ASSERT_TRUE(fresh.SetParent(&mover));
    EXPECT_EQ(m_Journal, (Tags{"fresh.Awake"}));
    RunFrames(1);
    EXPECT_EQ(Calls("Start"), (Tags{"fresh"}));
    EXPECT_EQ(Calls("Update"), (Tags{"mover", "below", "fresh"}));

    // Moved under the inactive parent by an earlier component during the walk: skipped from then on.
    mover.GetComponent<Probe>()->onUpdate = [&] { below.SetParent(&sleeping); };
    m_Journal.clear();
    RunFrames(1);
    EXPECT_EQ(Calls("Update"), (Tags{"mover", "fresh"}));
    EXPECT_EQ(Calls("LateUpdate"), (Tags{"mover", "fresh"}));
}

TEST_F(SceneTest, JoiningDuringAWalkTakesEffectFromTheNextPhase)
{
    SceneObject& object = World().CreateObject("o");
    SceneObject& other = World().CreateObject("other");
    auto& first = object.AddComponent<Probe>(m_Journal, "first");
    auto& disabled = object.AddComponent<Probe>(m_Journal, "disabled");
    other.AddComponent<Probe>(m_Journal, "other");
    RunFrames(1);
    disabled.SetEnabled(false);
    other.SetActive(false);

    // Enabled and activated during Update: not called by this Update, called from LateUpdate on.
    first.onUpdate = [&]
    {
        disabled.SetEnabled(true);
        other.SetActive(true);
        first.onUpdate = nullptr;
    };
    m_Journal.clear();
    RunFrames(1);
    EXPECT_EQ(Calls("Update"), (Tags{"first"}));
    EXPECT_EQ(Calls("LateUpdate"), (Tags{"first", "disabled", "other"}));

    // Disabled and enabled again within one walk: it left, so this walk does not call it.
    first.onUpdate = [&]
    {
        // After these two calls the component is enabled just as before, so its state alone does
        // not tell that it left. The scene has to remember the leaving for the rest of the walk.
        disabled.SetEnabled(false);
        disabled.SetEnabled(true);
    };
    m_Journal.clear();
    RunFrames(1);
    EXPECT_EQ(Calls("Update"), (Tags{"first", "other"}));
    EXPECT_EQ(Calls("LateUpdate"), (Tags{"first", "disabled", "other"}));

    // Added during Update: awoken at once, started and called from the next frame.
    first.onUpdate = [&]
    {
        // Object and component are made inside the walk, so the scene grows while it is being run
        // through. The new component must not be reached before its Start.
        World().CreateObject("added").AddComponent<Probe>(m_Journal, "added");
        first.onUpdate = nullptr;
    };
    m_Journal.clear();
    RunFrames(1);
    EXPECT_EQ(Calls("Awake"), (Tags{"added"}));
    EXPECT_EQ(Calls("Update"), (Tags{"first", "disabled", "other"}));
    EXPECT_EQ(Calls("LateUpdate"), (Tags{"first", "disabled", "other"}));
    m_Journal.clear();
    RunFrames(1);
    EXPECT_EQ(Calls("Start"), (Tags{"added"}));
    EXPECT_EQ(Calls("Update"), (Tags{"first", "disabled", "other", "added"}));

    // A component that was disabled when awoken starts in the frame after it is enabled.
    auto& late = World().CreateObject("late").AddComponent<Probe>(m_Journal, "late");
    late.SetEnabled(false);
    RunFrames(2);
    first.onLateUpdate = [&]
    {
        // LateUpdate comes after the starts of its frame, so this component's Start falls in the
        // next one.
        late.SetEnabled(true);
        first.onLateUpdate = nullptr;
    };
    m_Journal.clear();
    RunFrames(1);
    EXPECT_TRUE(Calls("Start").empty());
    m_Journal.clear();
    RunFrames(1);
    EXPECT_EQ(Calls("Start"), (Tags{"late"}));
    EXPECT_EQ(Calls("Update").back(), "late");
}

TEST_F(SceneTest, LeavingDuringAWalkSkipsTheComponentFromThenOn)
{
    struct Case
    {
        const char* name;
        // Takes next out of the walk in one particular way. It is called from the Update of a
        // component that runs before next.
        std::function<void(IScene&, SceneObject& nextObject, Probe& next)> leave;
        // Whether next is expected to get OnDestroy by the end of that frame.
        bool destroyed;
    };
    const std::vector<Case> cases = {
        {"destroy component", [](IScene& w, SceneObject&, Probe& p) { w.Destroy(p); }, true},
        {"destroy object", [](IScene& w, SceneObject& o, Probe&) { w.Destroy(o); }, true},
        {"disable", [](IScene&, SceneObject&, Probe& p) { p.SetEnabled(false); }, false},
        {"deactivate", [](IScene&, SceneObject& o, Probe&) { o.SetActive(false); }, false},
        {"deactivate parent", [](IScene&, SceneObject& o, Probe&) { o.Parent()->SetActive(false); }, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_Journal.clear();
        SceneObject& holder = World().CreateObject("holder");
        SceneObject& earlierObject = World().CreateObject("earlier", &holder);
        // next gets a parent of its own, so that deactivating this parent leaves earlier and last
        // active.
        SceneObject& nextObject = World().CreateObject("next", &World().CreateObject("nextParent", &holder));
        SceneObject& lastObject = World().CreateObject("last", &holder);
        auto& earlier = earlierObject.AddComponent<Probe>(m_Journal, "earlier");
        auto& next = nextObject.AddComponent<Probe>(m_Journal, "next");
        lastObject.AddComponent<Probe>(m_Journal, "last");
        // Starts the three in the order they were added, before the hook is installed, so that
        // next stands between the other two in the walk.
        RunFrames(1);
        earlier.onUpdate = [&] { c.leave(World(), nextObject, next); };
        m_Journal.clear();
        RunFrames(1);
        EXPECT_EQ(Calls("Update"), (Tags{"earlier", "last"}));
        EXPECT_EQ(Calls("LateUpdate"), (Tags{"earlier", "last"}));
        EXPECT_EQ(Calls("OnDestroy"), c.destroyed ? Tags{"next"} : Tags{});
        // The hook refers to this round's objects, so it is taken away before they are destroyed.
        earlier.onUpdate = nullptr;
        World().Destroy(holder);
        RunFrames(1);
    }
    // The rounds must leave nothing behind in the list or among the roots, also where next was
    // disabled or inactive when its holder was destroyed.
    EXPECT_EQ(Headless().UpdateCount(), 0u);
    EXPECT_EQ(World().RootCount(), 0u);
}

/// Counts its calls and checks, when called, that it may be called at all.
class Tracker : public Component
{
public:
    // Shared by all trackers and not reset, so the indices tell the order of starts and not
    // positions in a list. Counting from 1 leaves 0 to mean not started.
    static inline std::uint64_t s_Starts = 0;
    std::uint64_t startIndex = 0;
    std::uint64_t updates = 0;
    std::uint64_t lateUpdates = 0;
    std::function<void()> during; // run inside its hooks

protected:
    void Start() override { startIndex = ++s_Starts; }
    // The update hooks of the derived types come through here. The checks stand before during,
    // which may itself disable this component or request its destruction.
    void Called(std::uint64_t& counter)
    {
        EXPECT_NE(startIndex, 0u) << "called before Start";
        EXPECT_TRUE(IsActiveAndEnabled() && !IsDestroyRequested()) << "called while it should not be";
        ++counter;
        if (during)
        {
            during();
        }
    }
};

class TrackBoth final : public Tracker
{
protected:
    void Update() override { Called(updates); }
    void LateUpdate() override { Called(lateUpdates); }
};

class TrackUpdate final : public Tracker
{
protected:
    void Update() override { Called(updates); }
};

class TrackLate final : public Tracker
{
protected:
    void LateUpdate() override { Called(lateUpdates); }
};

// Counts its Start but belongs to no phase, so the test expects both of its call counts to stay 0.
class TrackNone final : public Tracker
{
};

TEST_F(SceneTest, RandomChangesKeepThePhaseListsInStepWithTheScene)
{
    // The fixed seed repeats the same sequence of changes with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 random(20261225);
    // Gives an index from 0 to n - 1. n must not be 0, as n - 1 would wrap; the callers test for
    // empty lists first.
    const auto pick = [&](std::size_t n)
    { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    std::vector<WeakRef<SceneObject>> objects;
    std::vector<WeakRef<Tracker>> trackers;
    std::vector<std::uint64_t> order; // start indices of the frame's calls; 0 between phases
    const auto addTracker = [&](SceneObject& o)
    {
        Tracker* t = nullptr;
        switch (pick(4))
        {
        case 0:
            t = &o.AddComponent<TrackBoth>();
            break;
        case 1:
            t = &o.AddComponent<TrackUpdate>();
            break;
        case 2:
            t = &o.AddComponent<TrackLate>();
            break;
        default:
            t = &o.AddComponent<TrackNone>();
            break;
        }
        trackers.push_back(t->WeakAs<Tracker>());
    };
    // Drops handles whose target is requested or already freed. It has to run after a frame before
    // handles are followed again, because that frame may have freed targets.
    const auto live = [](auto& refs)
    { std::erase_if(refs, [](const auto& r) { return r.IsDestroyRequested(); }); };
    // Makes up to the given number of random changes. A target destroyed by an earlier step is
    // still in the lists and may be picked again; it can be followed because freeing waits for the
    // end of a frame.
    const auto mutate = [&](int steps)
    {
        for (int i = 0; i < steps && !objects.empty() && !trackers.empty(); ++i)
        {
            SceneObject& o = *objects[pick(objects.size())];
            Tracker& t = *trackers[pick(trackers.size())];
            switch (pick(10))
            {
            case 0:
                t.SetEnabled(!t.IsEnabled());
                break;
            case 1:
            case 2:
                o.SetActive(!o.ActiveSelf());
                break;
            case 3:
                // One time in four the object moves to the roots. Otherwise the pick may be the
                // object itself or one below it; SetParent refuses those, and the result is
                // ignored.
                o.SetParent(pick(4) == 0 ? nullptr : objects[pick(objects.size())].Get());
                break;
            case 4:
                o.SetSiblingIndex(pick(4));
                break;
            case 5:
                addTracker(o);
                break;
            case 6:
                objects.push_back(World().CreateObject("o", &o).Weak());
                break;
            case 7:
                World().Destroy(t);
                break;
            case 8:
                // An object takes its whole branch with it; on average this is reached in one step
                // of thirty.
                if (pick(3) == 0)
                {
                    World().Destroy(o);
                }
                break;
            default:
                t.SetEnabled(true);
                break;
            }
        }
    };

    for (int i = 0; i < 40; ++i)
    {
        SceneObject* parent = objects.empty() || pick(3) == 0 ? nullptr : objects[pick(objects.size())].Get();
        objects.push_back(World().CreateObject("o", parent).Weak());
        addTracker(*objects.back());
    }
    std::uint64_t checked = 0;
    for (int frame = 0; frame < 300; ++frame)
    {
        live(objects);
        live(trackers);
        // Destruction takes trackers away, so the list is filled up to 60 before each frame, each
        // new tracker on a root of its own.
        while (trackers.size() < 60)
        {
            objects.push_back(World().CreateObject("o").Weak());
            addTracker(*objects.back());
        }
        mutate(16);
        live(objects);
        live(trackers);
        for (const auto& o : objects)
        {
            // Works the state out afresh from the parents: an object is active in the hierarchy if
            // it and everything above it are active themselves. The scene's own answer must agree
            // after each batch of changes.
            bool expected = true;
            for (const SceneObject* p = o.Get(); p != nullptr; p = p->Parent())
            {
                expected = expected && p->ActiveSelf();
            }
            ASSERT_EQ(o->ActiveInHierarchy(), expected);
        }
        // Odd frames change the scene from inside the hooks as well.
        const bool inWalk = frame % 2 == 1;
        // The state before the frame, by index in trackers: the two call counts, and whether calls
        // are expected. These lists line up with trackers as long as the frame adds none, which
        // holds for even frames.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> before;
        std::vector<bool> runnable;
        for (const auto& t : trackers)
        {
            before.emplace_back(t->updates, t->lateUpdates);
            runnable.push_back(t->IsActiveAndEnabled());
            t->during = nullptr;
            if (inWalk && pick(8) == 0)
            {
                // About one tracker in eight changes the scene from inside its hooks. self is a
                // pointer to the component and not to its handle, so it does not depend on
                // trackers, which mutate may grow and move.
                t->during = [&, self = t.Get()]
                {
                    order.push_back(self->startIndex);
                    mutate(1);
                };
            }
            else
            {
                t->during = [&order, self = t.Get()] { order.push_back(self->startIndex); };
            }
        }
        order.clear();
        // Writes a 0 between the Update and LateUpdate calls, so the two walks are not compared
        // with each other. Trackers 3 and 7 give 3, 7, 0, 3, 7; without the 0, the step from 7 to
        // 3 would look like a wrong order.
        const FrameCallbackId between =
            Host().Get<IFrameLoop>().AddFrameCallback(FramePhase::Routines, [&] { order.push_back(0); });
        RunFrames(1);
        Host().Get<IFrameLoop>().RemoveFrameCallback(between);
        // Start order within each phase; nothing twice.
        for (std::size_t i = 1; i < order.size(); ++i)
        {
            if (order[i - 1] != 0 && order[i] != 0)
            {
                // Strictly less, so a component called twice in a row fails as well.
                ASSERT_LT(order[i - 1], order[i]);
            }
        }
        // Changes inside the walk make the counts unknown beforehand. For these frames the order
        // above and the checks in Called are what is tested.
        if (inWalk)
        {
            continue;
        }
        // Without changes during the frame every runnable component is called once per phase.
        for (std::size_t i = 0; i < trackers.size(); ++i)
        {
            Tracker* t = trackers[i].Get();
            // A tracker freed at the end of the frame has no counters left to read.
            if (t == nullptr)
            {
                continue;
            }
            const bool update = runnable[i] && HasPhase(t->Phases(), ComponentPhases::Update);
            const bool late = runnable[i] && HasPhase(t->Phases(), ComponentPhases::LateUpdate);
            // The counters grow over the whole run, so the difference is what this frame added:
            // one call if the tracker was runnable and takes part in the phase, otherwise none.
            ASSERT_EQ(t->updates - before[i].first, update ? 1u : 0u) << "frame " << frame;
            ASSERT_EQ(t->lateUpdates - before[i].second, late ? 1u : 0u) << "frame " << frame;
            checked += (update ? 1 : 0) + (late ? 1 : 0);
        }
    }
    // Keeps the test from passing with next to nothing checked, for instance if hardly a tracker
    // had been runnable.
    EXPECT_GT(checked, 1000u); // the walk really ran
}

// An alignment of 128 is more than plain operator new gives on common platforms, so the allocation
// has to respect the type's own alignment.
class alignas(128) WideAligned final : public Component
{
public:
    unsigned char bytes[200] = {};
};

class Large final : public Component
{
public:
    unsigned char bytes[2000] = {};
};

TEST_F(SceneTest, ComponentsOfEverySizeAndAlignmentAllocateFromAnyThread)
{
    SceneObject& object = World().CreateObject("o");
    for (int i = 0; i < 50; ++i)
    {
        auto& wide = object.AddComponent<WideAligned>();
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&wide) % alignof(WideAligned), 0u);
        // Writes the last byte, so a block that is too small would be written past its end, where
        // memory checking can notice it.
        wide.bytes[199] = 1;
        object.AddComponent<Large>().bytes[1999] = 1;
        object.AddComponent<Marker>();
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
    {
        // The components made here are attached to no object, so the threads share the allocation
        // but not the scene. Each thread frees what it made itself.
        threads.emplace_back(
            []
            {
                std::vector<std::unique_ptr<Component>> made;
                for (int i = 0; i < 2000; ++i)
                {
                    made.push_back(std::make_unique<Marker>());
                    // Every third step frees the middle element, so blocks come back in another
                    // order than they were handed out. Of the 2000, 667 go this way and the other
                    // 1333 when the vector ends.
                    if (i % 3 == 0)
                    {
                        made.erase(made.begin() + static_cast<std::ptrdiff_t>(made.size() / 2));
                    }
                }
            });
    }
    for (std::thread& thread : threads)
    {
        // Destroying a std::thread that is still joinable ends the program, so both are joined
        // before the vector goes out of scope.
        thread.join();
    }
    World().Destroy(object);
    RunFrames(1);
    EXPECT_EQ(World().RootCount(), 0u);
}

/// Records Awake, OnBecameEnabled (as OnEnable), OnBecameDisabled (as OnDisable) and OnDestroy.
class EnableProbe final : public Component
{
public:
    EnableProbe(std::vector<std::string>& journal, std::string tag)
        : m_Journal(journal), m_Tag(std::move(tag))
    {
    }

protected:
    void Awake() override { m_Journal.push_back(m_Tag + ".Awake"); }
    void OnBecameEnabled() override { m_Journal.push_back(m_Tag + ".OnEnable"); }
    void OnBecameDisabled() override { m_Journal.push_back(m_Tag + ".OnDisable"); }
    void OnDestroy() override { m_Journal.push_back(m_Tag + ".OnDestroy"); }

private:
    std::vector<std::string>& m_Journal;
    std::string m_Tag;
};

TEST_F(SceneTest, EnableHooksFollowTheEnabledAndActiveState)
{
    SceneObject& parent = World().CreateObject("parent");
    SceneObject& child = World().CreateObject("child", &parent);
    SceneObject& other = World().CreateObject("other");
    auto& probe = child.AddComponent<EnableProbe>(m_Journal, "c");
    EXPECT_EQ(m_Journal, (Tags{"c.Awake", "c.OnEnable"}));
    m_Journal.clear();
    probe.SetEnabled(false);
    probe.SetEnabled(false);
    probe.SetEnabled(true);
    parent.SetActive(false);
    probe.SetEnabled(false); // inactive: nothing to tell
    probe.SetEnabled(true);
    parent.SetActive(true);
    other.SetActive(false);
    child.SetParent(&other); // under an inactive parent
    child.SetParent(nullptr);
    // Three pairs: from the component's own switch, from the parent's activation, and from the
    // move under the inactive object and out again. The repeated SetEnabled(false) and the toggles
    // under the inactive parent leave no entry.
    EXPECT_EQ(m_Journal,
              (Tags{"c.OnDisable", "c.OnEnable", "c.OnDisable", "c.OnEnable", "c.OnDisable", "c.OnEnable"}));
    // Destruction: OnDisable first while enabled; a disabled one only gets OnDestroy.
    m_Journal.clear();
    // child is an active root again, so this component is awoken and enabled when added. Those
    // entries and its OnDisable are cleared before the destruction starts.
    auto& off = child.AddComponent<EnableProbe>(m_Journal, "d");
    off.SetEnabled(false);
    m_Journal.clear();
    World().Destroy(child);
    RunFrames(1);
    EXPECT_EQ(m_Journal, (Tags{"c.OnDisable", "c.OnDestroy", "d.OnDestroy"}));
    // Components of an instantiated tree are enabled after the whole tree is awoken.
    m_Journal.clear();
    World().Instantiate({"t", [this](SceneObject& root)
                         {
                             root.AddComponent<EnableProbe>(m_Journal, "r");
                             World().CreateObject("k", &root).AddComponent<EnableProbe>(m_Journal, "k");
                         }});
    // Each component gets its OnEnable right after its own Awake: r is finished before k is
    // awoken.
    EXPECT_EQ(m_Journal, (Tags{"r.Awake", "r.OnEnable", "k.Awake", "k.OnEnable"}));
}

TEST_F(SceneTest, TearingDownTheSceneCallsOnDestroy)
{
    {
        auto loop = Host().Share<IFrameLoop>();
        // A second scene on the host's frame loop and log, owned by this block, so its destructor
        // runs at the closing brace without a frame in between.
        auto scene = std::make_unique<HeadlessScene>(loop, Host().Share<ILog>());
        scene->CreateObject("o").AddComponent<Probe>(m_Journal, "p");
        SceneObject& inactive = scene->CreateObject("sleeping");
        inactive.SetActive(false);
        // Its object is inactive, so it is not awoken, and a component that had no Awake gets no
        // OnDestroy either.
        inactive.AddComponent<Probe>(m_Journal, "never-awoken");
        EXPECT_EQ(scene->ObjectCount(), 2u);
    }
    EXPECT_EQ(m_Journal, (std::vector<std::string>{"p.Awake", "p.OnDestroy"}));
    // The loop outlives the scene, so a callback left behind would run here on a destroyed scene.
    RunFrames(1); // its frame callbacks are gone
}

} // namespace
} // namespace Keldra::Platform
