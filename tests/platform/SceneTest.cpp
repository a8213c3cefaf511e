#include "keldra/platform/scene/Scene.h"

#include "keldra/platform/scene/headless/HeadlessScene.h"
#include "support/HostFixture.h"

#include <glm/gtc/constants.hpp>
#include <stdexcept>
#include <string>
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
    Probe(std::vector<std::string>& journal, std::string tag) : m_Journal(journal), m_Tag(std::move(tag)) {}

    std::function<void()> onAwake;
    std::function<void()> onUpdate;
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
    void LateUpdate() override { Note("LateUpdate"); }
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

class Marker : public Component
{
};

class SceneTest : public HostTest
{
protected:
    IScene& World() { return Host().Get<IScene>(); }
    std::vector<std::string> m_Journal;
};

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

    parent.AddComponent<Probe>(m_Journal, "parent").onUpdate = [&]
    {
        World().Destroy(parent);
        Host().Get<IFrameLoop>().AddFrameCallback(FramePhase::EndOfFrame,
                                                  [&] { seenAliveInLateUpdate = childRef.IsAlive(); });
    };
    RunFrames(1);
    EXPECT_TRUE(seenAliveInLateUpdate);
    EXPECT_FALSE(parentRef);
    EXPECT_FALSE(childRef.IsAlive());
    EXPECT_EQ(probeRef.Get(), nullptr);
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
    EXPECT_EQ(std::count(m_Journal.begin(), m_Journal.end(), "p.OnDestroy"), 1);
    EXPECT_EQ(std::count(m_Journal.begin(), m_Journal.end(), "p.Update"), 0);
}

TEST_F(SceneTest, OnDestroyThatDestroysMoreIsFollowedInTheSameFrame)
{
    SceneObject& a = World().CreateObject("a");
    SceneObject& b = World().CreateObject("b");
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
    child.AddComponent<Probe>(m_Journal, "c");
    EXPECT_FALSE(child.ActiveInHierarchy());
    EXPECT_TRUE(child.ActiveSelf());
    RunFrames(2);
    EXPECT_TRUE(m_Journal.empty());
    EXPECT_EQ(World().Find("child"), nullptr); // only active objects are found

    parent.SetActive(true);
    EXPECT_EQ(m_Journal, (std::vector<std::string>{"c.Awake"}));
    RunFrames(1);
    EXPECT_EQ(m_Journal, (std::vector<std::string>{"c.Awake", "c.Start", "c.Update", "c.LateUpdate"}));
    EXPECT_EQ(World().Find("child"), &child);
}

TEST_F(SceneTest, DisabledComponentStartsWhenEnabled)
{
    SceneObject& object = World().CreateObject("o");
    auto& probe = object.AddComponent<Probe>(m_Journal, "p");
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

    a.SetAsLastSibling();
    EXPECT_EQ(&root.Child(0), &b);
    EXPECT_EQ(&root.Child(2), &a);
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
    EXPECT_NEAR(world.x, 10.0f, 1e-5f);
    EXPECT_NEAR(world.y, 2.0f, 1e-5f);
    EXPECT_NEAR(world.z, 0.0f, 1e-5f);
    EXPECT_NEAR(child.LossyScale().x, 2.0f, 1e-6f);

    child.SetPosition({0.0f, 0.0f, 5.0f});
    EXPECT_NEAR(glm::length(child.Position() - glm::vec3(0.0f, 0.0f, 5.0f)), 0.0f, 1e-5f);

    const glm::vec3 before = child.Position();
    const glm::quat rotationBefore = child.Rotation();
    ASSERT_TRUE(child.SetParent(nullptr, true));
    EXPECT_NEAR(glm::length(child.Position() - before), 0.0f, 1e-5f);
    EXPECT_NEAR(std::abs(glm::dot(child.Rotation(), rotationBefore)), 1.0f, 1e-5f);
    EXPECT_NEAR(child.LocalScale().x, 2.0f, 1e-6f);

    ASSERT_TRUE(child.SetParent(&parent, false)); // local values kept, world moves
    EXPECT_NEAR(child.LocalScale().x, 2.0f, 1e-6f);
    EXPECT_NEAR(child.LossyScale().x, 4.0f, 1e-5f);
}

TEST_F(SceneTest, InstantiateAwakesTheWholeTreeAfterBuilding)
{
    SceneTemplate view{"LoadingView", [this](SceneObject& root)
                       {
                           root.AddComponent<Probe>(m_Journal, "root").onAwake = [&root, this]
                           {
                               // Siblings built later already exist when Awake runs.
                               m_Journal.push_back(root.FindChild("canvas") != nullptr ? "canvas-ready"
                                                                                       : "no-canvas");
                           };
                           SceneObject& canvas = root.Scene().CreateObject("canvas", &root);
                           canvas.AddComponent<Probe>(m_Journal, "canvas");
                           m_Journal.push_back("built");
                       }};
    SceneObject& clone = World().Instantiate(view);
    EXPECT_EQ(clone.Name(), "LoadingView(Clone)");
    SceneObject* canvas = clone.FindChild("canvas");
    ASSERT_NE(canvas, nullptr);
    EXPECT_EQ(canvas->GetComponentInParent<Probe>(), canvas->GetComponent<Probe>());
    EXPECT_EQ(clone.GetComponentInChildren<Probe>(), clone.GetComponent<Probe>());
    EXPECT_EQ(clone.GetComponents<Component>().size(), 1u);
    EXPECT_EQ(clone.GetComponent<Marker>(), nullptr);
    EXPECT_EQ(m_Journal, (std::vector<std::string>{"built", "root.Awake", "canvas-ready", "canvas.Awake"}));
    EXPECT_NE(World().FindFirst<Probe>(), nullptr);

    SceneObject& second = World().Instantiate(view, &clone);
    EXPECT_EQ(second.Parent(), &clone);
    EXPECT_EQ(clone.ChildCount(), 2u);
}

TEST_F(SceneTest, InstantiateThatThrowsLeavesNothingBehind)
{
    SceneTemplate broken{"Broken", [this](SceneObject& root)
                         {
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
    const int callsBefore = predicateCalls;
    World().Destroy(object);
    RunFrames(3);
    EXPECT_EQ(predicateCalls, callsBefore); // never asked once the owner is gone
    EXPECT_EQ(Host().Get<IFrameLoop>().RunningRoutineCount(), 0u);
}

TEST_F(SceneTest, TearingDownTheSceneCallsOnDestroy)
{
    {
        auto loop = Host().Share<IFrameLoop>();
        auto scene = std::make_unique<HeadlessScene>(loop, Host().Share<ILog>());
        scene->CreateObject("o").AddComponent<Probe>(m_Journal, "p");
        SceneObject& inactive = scene->CreateObject("sleeping");
        inactive.SetActive(false);
        inactive.AddComponent<Probe>(m_Journal, "never-awoken");
        EXPECT_EQ(scene->ObjectCount(), 2u);
    }
    EXPECT_EQ(m_Journal, (std::vector<std::string>{"p.Awake", "p.OnDestroy"}));
    RunFrames(1); // its frame callbacks are gone
}

} // namespace
} // namespace Keldra::Platform
