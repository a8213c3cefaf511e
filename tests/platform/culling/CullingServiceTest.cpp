/*
 * Checks the CPU culling service through a group driven by hand, through the raw kernel and
 * through a host's frame loop. In the group tests the caller owns the sphere array and the camera
 * and changes them with plain stores; EvaluateAll then compares fresh results with the stored
 * state and sends the group's handler an event for each difference. A test must therefore set the
 * sphere count and camera before evaluating, and read any old state it wants beforehand. The
 * kernel test repeats the arithmetic in scalar form and compares state words and change lists.
 */
#include "keldra/platform/culling/cpu/CpuCullingService.h"
#include "keldra/platform/culling/cpu/CullingKernel.h"
#include "keldra/platform/engine/headless/HeadlessFrameLoop.h"
#include "keldra/platform/render/Camera.h"
#include "support/HostFixture.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace Keldra::Platform::Culling
{
namespace
{

using Render::Camera;

// The group keeps pointers into this fixture: the sphere array and the camera. Members are
// destroyed in reverse order of declaration, so the group goes before the spheres, the service and
// the camera; keep that order when adding members.
class CullingServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        camera.fieldOfView = 90.0f;
        camera.aspect = 1.0f;
        camera.nearClipPlane = 0.1f;
        camera.farClipPlane = 1000.0f;
        // Sized before data() is taken, because a later resize could reallocate and leave the
        // group reading a stale array. The 16 also becomes the group's capacity, to which larger
        // counts are clamped.
        spheres.resize(16);
        group = service.CreateGroup();
        group->SetBoundingSpheres(spheres.data(), static_cast<int>(spheres.size()));
        group->SetTargetCamera(&camera);
        group->SetDistanceReferencePoint(&camera);
        group->SetStateChangedHandler(
            [this](const CullingGroupEvent& e)
            {
                // The service's state already holds the new values when the event arrives.
                EXPECT_EQ(group->IsVisible(e.index), e.isVisible);
                events.push_back(e);
            });
    }

    // Clears the log first, so the result holds the events of this one pass. It is returned by
    // value, which lets a test keep one pass's events while running the next.
    std::vector<CullingGroupEvent> Evaluate()
    {
        events.clear();
        service.EvaluateAll();
        return events;
    }

    Camera camera;
    CpuCullingService service;
    std::vector<BoundingSphere> spheres;
    std::unique_ptr<ICullingGroup> group;
    std::vector<CullingGroupEvent> events;
};

// The rule under test is that a sphere's band is the number of thresholds its centre distance has
// reached. With 10 and 20, 9.99 gives band 0, 10.0 gives 1 and 20.0 gives 2.
TEST_F(CullingServiceTest, BandIsByCentreDistanceAndThresholdBelongsToFartherBand)
{
    const float thresholds[] = {10.0f, 20.0f};
    group->SetBoundingDistances(thresholds);
    struct Case
    {
        float distance;
        float radius;
        int band;
    };
    const Case cases[] = {
        {5.0f, 1.0f, 0},  {9.99f, 1.0f, 0}, {10.0f, 1.0f, 1},
        {15.0f, 1.0f, 1}, {12.0f, 8.0f, 1}, // the surface is at 4, the centre decides
        {20.0f, 1.0f, 2}, {25.0f, 0.0f, 2}, {900.0f, 1.0f, 2},
    };
    const int n = static_cast<int>(std::size(cases));
    for (int i = 0; i < n; ++i)
    {
        spheres[static_cast<std::size_t>(i)] = {{0.0f, 0.0f, cases[i].distance}, cases[i].radius};
    }
    group->SetBoundingSphereCount(n);
    Evaluate();
    for (int i = 0; i < n; ++i)
    {
        EXPECT_EQ(group->GetDistance(i), cases[i].band) << "distance " << cases[i].distance;
        EXPECT_TRUE(group->IsVisible(i));
    }

    // Without thresholds, or without a reference point, everything is band 0.
    group->SetBoundingDistances({});
    Evaluate();
    EXPECT_EQ(group->GetDistance(5), 0);
    group->SetBoundingDistances(thresholds);
    group->SetDistanceReferencePoint(static_cast<const Camera*>(nullptr));
    Evaluate();
    EXPECT_EQ(group->GetDistance(5), 0);
    // A fixed reference point.
    group->SetDistanceReferencePoint(glm::vec3(0.0f, 0.0f, 30.0f));
    Evaluate();
    EXPECT_EQ(group->GetDistance(0), 2); // 25 away
    EXPECT_EQ(group->GetDistance(3), 1); // 15 away
}

TEST_F(CullingServiceTest, VisibilityIsSphereAgainstAllSixPlanes)
{
    struct Case
    {
        BoundingSphere sphere;
        bool visible;
    };
    // With a 90° square frustum the left plane through the origin has normal (√½, 0, √½).
    const float s = std::sqrt(0.5f);
    const Case cases[] = {
        {{{0, 0, 50}, 1}, true},
        {{{0, 0, -5}, 1}, false},                  // behind
        {{{0, 0, -5}, 5.5f}, true},                // behind but reaching past the near plane
        {{{-60, 0, 50}, 1}, false},                // left of the frustum
        {{{-60, 0, 50}, 10.0f * s + 0.01f}, true}, // just reaching the left plane
        {{{0, 0, 1005}, 4.0f}, false},             // beyond far
        {{{0, 0, 1003}, 4.0f}, true},              // straddles far
        {{{0, 70, 50}, 1}, false},                 // above
    };
    const int n = static_cast<int>(std::size(cases));
    for (int i = 0; i < n; ++i)
    {
        spheres[static_cast<std::size_t>(i)] = cases[i].sphere;
    }
    group->SetBoundingSphereCount(n);
    Evaluate();
    for (int i = 0; i < n; ++i)
    {
        EXPECT_EQ(group->IsVisible(i), cases[i].visible) << i;
    }

    // The far plane comes from the far clip at evaluation time.
    camera.SetFarClip(40.0f);
    Evaluate();
    EXPECT_FALSE(group->IsVisible(0));
}

TEST_F(CullingServiceTest, EventsOnlyOnChangeWithPreviousState)
{
    const float thresholds[] = {10.0f};
    group->SetBoundingDistances(thresholds);
    spheres[0] = {{0, 0, 5}, 1};   // visible, band 0
    spheres[1] = {{0, 0, -50}, 1}; // invisible, band 1
    spheres[2] = {{0, 0, -5}, 1};  // invisible, band 0: same as a new slot, so no event
    group->SetBoundingSphereCount(3);
    // Raising the count doesn't evaluate anything: new slots read as invisible in band 0 until the
    // next pass, and the first events are measured against that.
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_FALSE(group->IsVisible(i));
        EXPECT_EQ(group->GetDistance(i), 0);
    }

    std::vector<CullingGroupEvent> first = Evaluate();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].index, 0);
    EXPECT_TRUE(first[0].isVisible);
    EXPECT_FALSE(first[0].wasVisible);
    EXPECT_TRUE(first[0].hasBecomeVisible);
    EXPECT_FALSE(first[0].hasBecomeInvisible);
    EXPECT_EQ(first[0].currentDistance, 0);
    EXPECT_EQ(first[0].previousDistance, 0);
    // A band change alone raises an event even for a hidden sphere: slot 1 goes from band 0 to 1
    // and neither visibility flag is set.
    EXPECT_EQ(first[1].index, 1);
    EXPECT_FALSE(first[1].isVisible);
    EXPECT_FALSE(first[1].hasBecomeVisible);
    EXPECT_FALSE(first[1].hasBecomeInvisible);
    EXPECT_EQ(first[1].currentDistance, 1);
    EXPECT_EQ(first[1].previousDistance, 0);

    EXPECT_TRUE(Evaluate().empty()); // nothing moved

    // Moving is a plain store; the next evaluation reports the change against the stored state.
    spheres[0].position.z = 15.0f; // band 0 -> 1, still visible
    spheres[1].position.z = 50.0f; // becomes visible, band stays 1
    const bool wasVisible0 = group->IsVisible(0);
    const int wasBand0 = group->GetDistance(0);
    std::vector<CullingGroupEvent> moved = Evaluate();
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[0].wasVisible, wasVisible0);
    EXPECT_EQ(moved[0].previousDistance, wasBand0);
    EXPECT_TRUE(moved[0].isVisible);
    EXPECT_FALSE(moved[0].hasBecomeVisible);
    EXPECT_EQ(moved[0].currentDistance, 1);
    EXPECT_TRUE(moved[1].hasBecomeVisible);
    EXPECT_EQ(moved[1].previousDistance, 1);

    spheres[0].position.z = -15.0f;
    std::vector<CullingGroupEvent> hidden = Evaluate();
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_TRUE(hidden[0].hasBecomeInvisible);
    EXPECT_TRUE(hidden[0].wasVisible);
}

TEST_F(CullingServiceTest, EraseSwapBackMovesStateAndBoundsAreChecked)
{
    spheres[0] = {{0, 0, -5}, 1}; // A: invisible
    spheres[1] = {{0, 0, 5}, 1};  // B: visible
    spheres[2] = {{0, 0, 6}, 1};  // C: visible
    group->SetBoundingSphereCount(3);
    Evaluate();
    spheres[0] = spheres[2]; // the caller moves the sphere, the service moves the state
    group->EraseSwapBack(0);
    EXPECT_EQ(group->BoundingSphereCount(), 2);
    // A was hidden and C visible, so true here means slot 0 took over the last slot's state. Had
    // the state stayed behind, the next pass would report a false change.
    EXPECT_TRUE(group->IsVisible(0));
    EXPECT_TRUE(Evaluate().empty()); // C keeps reporting visible at its new index

    // These are below the range, exactly at the count of 2, and past the capacity of 16. Lookups
    // answer false and -1, a value no real band has, and erasing does nothing.
    for (int bad : {-1, 2, 100})
    {
        EXPECT_FALSE(group->IsVisible(bad));
        EXPECT_EQ(group->GetDistance(bad), -1);
        group->EraseSwapBack(bad);
        EXPECT_EQ(group->BoundingSphereCount(), 2);
    }

    // A slot that re-enters the range starts invisible in band 0 whatever it held before.
    group->SetBoundingSphereCount(3);
    EXPECT_FALSE(group->IsVisible(2));
    EXPECT_EQ(group->GetDistance(2), 0);
    group->SetBoundingSphereCount(1000); // clamped to the capacity
    EXPECT_EQ(group->BoundingSphereCount(), 16);
}

TEST_F(CullingServiceTest, DisabledOrCameralessGroupsAreSkippedAndKeepState)
{
    spheres[0] = {{0, 0, 5}, 1};
    group->SetBoundingSphereCount(1);
    group->SetEnabled(false);
    EXPECT_TRUE(Evaluate().empty());
    EXPECT_FALSE(group->IsVisible(0));
    group->SetEnabled(true);
    EXPECT_EQ(Evaluate().size(), 1u);

    // The sphere moves behind the camera while the group has none, so the stored state stays
    // visible. The change isn't lost: the first pass after the camera returns compares against
    // that kept state and reports it.
    spheres[0].position.z = -5.0f;
    group->SetTargetCamera(nullptr);
    EXPECT_TRUE(Evaluate().empty());
    EXPECT_TRUE(group->IsVisible(0));
    group->SetTargetCamera(&camera);
    EXPECT_EQ(Evaluate().size(), 1u);
}

TEST_F(CullingServiceTest, GroupsInCreationOrderAndHandlersMayChangeThings)
{
    std::vector<std::pair<int, int>> order; // (group, index)
    std::vector<BoundingSphere> other(4, BoundingSphere{{0, 0, 5}, 1});
    std::unique_ptr<ICullingGroup> second = service.CreateGroup();
    second->SetBoundingSpheres(other.data(), 4);
    second->SetBoundingSphereCount(4);
    second->SetTargetCamera(&camera);
    std::unique_ptr<ICullingGroup> third = service.CreateGroup();
    third->SetBoundingSpheres(other.data(), 4);
    third->SetBoundingSphereCount(4);
    third->SetTargetCamera(&camera);

    spheres[0] = spheres[1] = {{0, 0, 5}, 1};
    group->SetBoundingSphereCount(2);
    group->SetStateChangedHandler([&](const CullingGroupEvent& e) { order.emplace_back(1, e.index); });
    int secondCalls = 0;
    second->SetStateChangedHandler(
        [&](const CullingGroupEvent& e)
        {
            order.emplace_back(2, e.index);
            if (++secondCalls == 2)
            {
                // The third group goes first, so the lambda reads no capture after the group
                // holding it is destroyed. Of the second group's four events only those for
                // indices 0 and 1 are delivered.
                third.reset();  // destroying a later group: it is not evaluated
                second.reset(); // destroying itself mid-delivery: no more of its events
            }
        });
    third->SetStateChangedHandler([&](const CullingGroupEvent& e) { order.emplace_back(3, e.index); });
    service.EvaluateAll();
    EXPECT_EQ(order, (std::vector<std::pair<int, int>>{{1, 0}, {1, 1}, {2, 0}, {2, 1}}));
    EXPECT_EQ(service.GroupCount(), 1);

    // A handler may replace itself; the new one takes the next delivery.
    int replaced = 0;
    // Both spheres turn hidden in one pass, giving two events, yet replaced stays 0: the swap
    // doesn't take effect within that delivery. The next pass has one event, and the new handler
    // counts it.
    group->SetStateChangedHandler(
        [&](const CullingGroupEvent&)
        { group->SetStateChangedHandler([&](const CullingGroupEvent&) { ++replaced; }); });
    spheres[0].position.z = -5.0f;
    spheres[1].position.z = -5.0f;
    service.EvaluateAll();
    EXPECT_EQ(replaced, 0);
    spheres[0].position.z = 5.0f;
    service.EvaluateAll();
    EXPECT_EQ(replaced, 1);
}

TEST(CullingServiceLifetimeTest, GroupOutlivingServiceIsDetached)
{
    std::unique_ptr<ICullingGroup> group;
    {
        CpuCullingService service;
        group = service.CreateGroup();
        EXPECT_FALSE(group->Disposed());
    }
    // The service is gone here, yet the group is still owned by the test. Dispose and the
    // destructor must both work without it.
    EXPECT_TRUE(group->Disposed());
    group->Dispose();
    group.reset();
}

// The vector kernel against a plain per-sphere computation, over counts that exercise the tail.
TEST(CullingKernelTest, MatchesScalarReference)
{
    Camera camera;
    camera.position = {3.0f, 1.0f, -2.0f};
    // A turn about a slanted axis gives plane normals with mixed components, so swapped axes in
    // the packed array would show up. The far plane at 120 lies within the spread of the
    // coordinates.
    camera.rotation = glm::angleAxis(0.7f, glm::normalize(glm::vec3(0.2f, 1.0f, 0.1f)));
    camera.farClipPlane = 120.0f;
    const std::array<Render::Plane, 6> planes = Render::CalculateFrustumPlanes(camera);
    float packed[24];
    for (std::size_t p = 0; p < 6; ++p)
    {
        packed[p * 4] = planes[p].normal.x;
        packed[p * 4 + 1] = planes[p].normal.y;
        packed[p * 4 + 2] = planes[p].normal.z;
        packed[p * 4 + 3] = planes[p].distance;
    }
    // Squares of 10, 30 and 60, since bands are chosen from squared distances without a root.
    const float thresholdsSq[] = {100.0f, 900.0f, 3600.0f};

    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> coord(-150.0f, 150.0f);
    std::uniform_real_distribution<float> radius(0.0f, 10.0f);
    for (int count : {0, 1, 7, 8, 9, 15, 16, 17, 1000})
    {
        std::vector<BoundingSphere> spheres(static_cast<std::size_t>(count));
        for (BoundingSphere& s : spheres)
        {
            s = {{coord(rng), coord(rng), coord(rng)}, radius(rng)};
        }
        // Each state word starts at 0, so the expected changes are exactly the spheres whose new
        // word isn't 0.
        std::vector<std::uint32_t> state(spheres.size() + 1, 0u);
        state.back() = 0xDEADu; // guard: the kernel writes only [0, count)
        std::vector<std::uint32_t> changed(spheres.size()), previous(spheres.size());

        Detail::KernelInput in;
        in.spheres = spheres.data();
        in.count = count;
        in.planes = packed;
        in.reference[0] = camera.position.x;
        in.reference[1] = camera.position.y;
        in.reference[2] = camera.position.z;
        in.thresholdsSq = thresholdsSq;
        in.thresholdCount = 3;
        const int changes = Detail::EvaluateSpheres(in, state.data(), changed.data(), previous.data());

        int expectedChanges = 0;
        for (int i = 0; i < count; ++i)
        {
            const BoundingSphere& s = spheres[static_cast<std::size_t>(i)];
            bool visible = true;
            for (const Render::Plane& p : planes)
            {
                visible = visible && p.GetDistanceToPoint(s.position) + s.radius >= 0.0f;
            }
            const glm::vec3 d = s.position - camera.position;
            const float d2 = d.x * d.x + d.y * d.y + d.z * d.z;
            // A d2 of 900 reaches 100 and 900 but not 3600, giving band 2. The band is computed
            // for hidden spheres too.
            int band = 0;
            for (float t : thresholdsSq)
            {
                band += d2 >= t ? 1 : 0;
            }
            const std::uint32_t word = Detail::StateWord(visible, band);
            ASSERT_EQ(state[static_cast<std::size_t>(i)], word) << "count " << count << " sphere " << i;
            if (word != 0u)
            {
                // Stops before reading entries the kernel never filled. The lists are dense and in
                // ascending sphere order, so entry n belongs to the nth changed sphere.
                ASSERT_LT(expectedChanges, changes);
                EXPECT_EQ(changed[static_cast<std::size_t>(expectedChanges)], static_cast<std::uint32_t>(i));
                EXPECT_EQ(previous[static_cast<std::size_t>(expectedChanges)], 0u);
                ++expectedChanges;
            }
        }
        EXPECT_EQ(changes, expectedChanges);
        EXPECT_EQ(state.back(), 0xDEADu);
        // Unchanged input: no changes the second time.
        EXPECT_EQ(Detail::EvaluateSpheres(in, state.data(), changed.data(), previous.data()), 0);
    }
}

} // namespace
} // namespace Keldra::Platform::Culling

namespace Keldra::Platform::Culling
{
namespace
{

class CullingFrameLoopTest : public Testing::HostTest
{
};

TEST_F(CullingFrameLoopTest, InstalledServiceEvaluatesAtTheEndOfEachFrame)
{
    auto* loop = dynamic_cast<HeadlessFrameLoop*>(Host().Find<IFrameLoop>());
    if (loop == nullptr)
    {
        GTEST_SKIP() << "host without a headless frame loop";
    }
    std::shared_ptr<CpuCullingService> service = InstallCullingService(Host());
    EXPECT_EQ(&Host().Get<ICullingService>(), service.get());

    Render::Camera camera;
    std::vector<BoundingSphere> spheres{{{0, 0, 5}, 1}};
    std::unique_ptr<ICullingGroup> group = service->CreateGroup();
    group->SetBoundingSpheres(spheres.data(), 1);
    group->SetBoundingSphereCount(1);
    group->SetTargetCamera(&camera);
    int events = 0;
    group->SetStateChangedHandler([&](const CullingGroupEvent&) { ++events; });

    // The test never calls EvaluateAll itself: each Step ends in one evaluation. The first makes
    // the sphere visible, the second finds nothing changed, and the third sees it behind the
    // camera.
    loop->Step();
    EXPECT_EQ(events, 1);
    loop->Step();
    EXPECT_EQ(events, 1);
    spheres[0].position.z = -5.0f;
    loop->Step();
    EXPECT_EQ(events, 2);

    service->DetachFromFrameLoop();
    // This move would make the sphere visible again, so an unchanged count proves that the
    // detached service is no longer evaluated.
    spheres[0].position.z = 5.0f;
    loop->Step();
    EXPECT_EQ(events, 2);
}

} // namespace
} // namespace Keldra::Platform::Culling
