/*
 * Tests the scripted culling double, whose groups either follow the geometry or, once SetScripted
 * is on, take visibility and band from SetScriptedState. Scripted values are only staged:
 * EvaluateAll compares them with the stored state and raises events, just as for geometry. Each
 * test stages states, evaluates and reads the events that the fixture's handler collected for that
 * pass.
 */
#include "support/ScriptedCulling.h"

#include "keldra/platform/render/Camera.h"

#include <gtest/gtest.h>
#include <vector>

namespace Keldra::Platform::Culling
{
namespace
{

using Testing::ScriptedCullingGroup;
using Testing::ScriptedCullingService;

// The scripted double: the same events and state handling as the CPU backend, with states set
// by the test.
class ScriptedCullingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        camera.fieldOfView = 90.0f;
        camera.aspect = 1.0f;
        camera.nearClipPlane = 0.1f;
        camera.farClipPlane = 1000.0f;
        spheres.resize(16);
        owned = service.CreateGroup();
        // A borrowed pointer to the object that owned holds, in its concrete type, because the
        // tests need its scripting calls. It is valid only while owned keeps that object.
        group = &Testing::Scripted(owned.get());
        group->SetBoundingSpheres(spheres.data(), static_cast<int>(spheres.size()));
        group->SetTargetCamera(&camera);
        group->SetDistanceReferencePoint(&camera);
        group->SetStateChangedHandler(
            [this](const CullingGroupEvent& e)
            {
                EXPECT_EQ(group->IsVisible(e.index), e.isVisible);
                events.push_back(e);
            });
    }

    std::vector<CullingGroupEvent> Evaluate()
    {
        events.clear();
        service.EvaluateAll();
        return events;
    }

    Render::Camera camera;
    ScriptedCullingService service;
    std::vector<BoundingSphere> spheres;
    std::unique_ptr<ICullingGroup> owned;
    ScriptedCullingGroup* group = nullptr;
    std::vector<CullingGroupEvent> events;
};

TEST_F(ScriptedCullingTest, ScriptedModeDrivesStatesWithoutGeometry)
{
    group->SetScripted(true);
    group->SetTargetCamera(nullptr); // scripted groups need no camera
    group->SetBoundingSphereCount(3);
    group->SetScriptedState(1, true, 2);
    group->SetScriptedState(2, false, 1);
    group->SetScriptedState(99, true, 1); // ignored
    std::vector<CullingGroupEvent> e = Evaluate();
    // Three slots but two events: slot 0 was never scripted and keeps its starting state. Slot 2
    // stays invisible and is reported for its move to band 1 alone.
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].index, 1);
    EXPECT_TRUE(e[0].hasBecomeVisible);
    EXPECT_EQ(e[0].currentDistance, 2);
    EXPECT_EQ(e[1].index, 2);
    EXPECT_EQ(e[1].currentDistance, 1);
    EXPECT_TRUE(Evaluate().empty());
    // Still visible, so just the band drops from 2 to 0 and hasBecomeVisible stays false.
    group->SetScriptedState(1, true, 0);
    e = Evaluate();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].previousDistance, 2);
    EXPECT_FALSE(e[0].hasBecomeVisible);
}

TEST_F(ScriptedCullingTest, UnscriptedGroupsFollowTheGeometryAndScriptingKeepsTheirState)
{
    spheres[0] = {{0, 0, 5}, 1};
    group->SetBoundingSphereCount(1);
    std::vector<CullingGroupEvent> e = Evaluate();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_TRUE(e[0].hasBecomeVisible);

    // Scripting starts from the geometric state: the same state yields no event.
    group->SetScripted(true);
    group->SetScriptedState(0, true, 0);
    EXPECT_TRUE(Evaluate().empty());
    group->SetScriptedState(0, false, 0);
    e = Evaluate();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_TRUE(e[0].hasBecomeInvisible);
    EXPECT_FALSE(group->IsVisible(0));
}

} // namespace
} // namespace Keldra::Platform::Culling
