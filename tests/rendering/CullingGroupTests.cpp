/*
 * Checks culling groups together with the service that evaluates them. A group holds spheres;
 * EvaluateAll works out visibility and a distance band for each, and the group's callback hears
 * only about spheres whose state differs from the last one. A new sphere counts as invisible in
 * band 0, so the first pass reports those that are visible or lie beyond the first threshold. The
 * last test leaves groups aside and compares the frustum job on two schedulers with a direct call.
 */
#include "InstancingFixture.h"
#include "keldra/platform/headless/Backends.h"
#include "keldra/platform/jobs/JobScheduler.h"
#include "keldra/rendering/instancing/FrustumCullingJob.h"
#include "keldra/rendering/instancing/GPUInstancingCullingGroup.h"

#include <gtest/gtest.h>

namespace Keldra::Rendering
{
namespace
{

using Platform::LogType;

// The id is the one given to the group, which tells apart groups that share a callback target.
struct Received
{
    int id;
    CullingGroupEvent event;
};

class CullingGroupTest : public Testing::InstancingTest
{
protected:
    // The callback keeps a pointer to the fixture, which outlives the groups because they are
    // locals of the test bodies.
    CullingStateChangedCallback Collect()
    {
        return [this](int id, const CullingGroupEvent& e) { m_Events.push_back({id, e}); };
    }
    std::vector<Received> m_Events;

    // A camera at the origin looking along +Z.
    Platform::Render::Camera m_Camera;
};

TEST_F(CullingGroupTest, AParkedGroupIsSilentAndReusedLikeANewOne)
{
    const float distances[] = {20.0f, 45.0f};
    // The callback needs the group that is still being constructed. It captures this pointer by
    // reference, so the pointer has to be set before the first evaluation.
    GPUInstancingCullingGroup* self = nullptr;
    int delivered = 0;
    GPUInstancingCullingGroup group(
        &m_Camera,
        [&](int id, const CullingGroupEvent& e)
        {
            m_Events.push_back({id, e});
            if (++delivered == 1)
            {
                self->Park(); // from inside the delivery: the rest of the pass is dropped
            }
        },
        distances, 3);
    self = &group;
    // Three equal spheres would give three events; only one arrives because the group parks itself
    // during the first.
    for (int i = 0; i < 3; ++i)
    {
        group.AddBoundingSphere({0.0f, 0.0f, 10.0f}, 1.0f);
    }
    Culling().EvaluateAll();
    ASSERT_EQ(m_Events.size(), 1u);
    EXPECT_FALSE(group.Enabled());
    EXPECT_EQ(group.BoundingSphereCount(), 0);
    Culling().EvaluateAll();
    EXPECT_EQ(m_Events.size(), 1u);

    m_Events.clear();
    const float nearer[] = {5.0f};
    // Reuse takes a camera, thresholds and an id but no callback, so the original one stays in
    // use. Its counter is already past 1, so it does not park the group again.
    group.Reuse(&m_Camera, nearer, 9);
    // The returned span is the group's own storage: writing to it places the spheres without
    // further calls.
    const std::span<BoundingSphere> spheres = group.ResizeBoundingSpheres(2);
    ASSERT_EQ(spheres.size(), 2u);
    EXPECT_EQ(group.Capacity(), 128); // kept
    spheres[0] = BoundingSphere{{0.0f, 0.0f, 10.0f}, 1.0f};
    spheres[1] = BoundingSphere{{0.0f, 0.0f, -10.0f}, 1.0f};
    EXPECT_FALSE(group.IsVisible(0)); // fresh, not the visible state of before
    EXPECT_EQ(group.GetDistance(0), 0);
    Culling().EvaluateAll();
    ASSERT_EQ(m_Events.size(), 2u); // both slots changed from the fresh state
    EXPECT_EQ(m_Events[0].id, 9);
    EXPECT_TRUE(m_Events[0].event.isVisible);
    EXPECT_FALSE(m_Events[0].event.wasVisible);
    EXPECT_EQ(m_Events[0].event.currentDistance, 1); // the new thresholds
    // Out of view, yet 10 away and so in band 1; the change of band alone is enough for an event.
    EXPECT_FALSE(m_Events[1].event.isVisible);
}

TEST_F(CullingGroupTest, GrowsPastTheDefaultCapacityAndTheServiceSeesTheNewArray)
{
    const float distances[] = {20.0f, 45.0f};
    GPUInstancingCullingGroup group(&m_Camera, Collect(), distances, 7);
    EXPECT_TRUE(group.Enabled());
    EXPECT_EQ(group.Capacity(), 128);
    // Fills the default capacity exactly, so the next sphere is the one that forces the array to
    // grow.
    for (int i = 0; i < 128; ++i)
    {
        ASSERT_EQ(group.AddBoundingSphere({0.0f, 0.0f, -100.0f}, 1.0f), i); // behind the camera
    }
    // Placed in front of the camera, unlike the others, so its event proves that the evaluation
    // reads the grown array.
    EXPECT_EQ(group.AddBoundingSphere({0.0f, 0.0f, 30.0f}, 1.0f), 128);
    EXPECT_EQ(group.Capacity(), 256);
    Culling().EvaluateAll();
    // Every sphere behind the camera moved to band 2 (invisible); sphere 128 became visible.
    ASSERT_EQ(m_Events.size(), 129u);
    EXPECT_FALSE(m_Events[0].event.isVisible);
    EXPECT_EQ(m_Events[0].event.currentDistance, 2);
    // Events arrive in index order; the last one is the new sphere, visible in band 1.
    const Received& last = m_Events.back();
    EXPECT_EQ(last.id, 7);
    EXPECT_EQ(last.event.index, 128);
    EXPECT_TRUE(last.event.isVisible);
    EXPECT_FALSE(last.event.wasVisible);
    EXPECT_EQ(last.event.currentDistance, 1);
    EXPECT_EQ(last.event.previousDistance, 0);
    EXPECT_TRUE(group.IsVisible(128));
    EXPECT_EQ(group.GetDistance(128), 1);
}

TEST_F(CullingGroupTest, BandsAreMeasuredToTheCentreAndAThresholdBelongsToTheFartherBand)
{
    const float distances[] = {20.0f, 45.0f};
    GPUInstancingCullingGroup group(&m_Camera, Collect(), distances, 0);
    // The values sit on and just beside the thresholds 20 and 45. With radius 10 the sphere at 45
    // begins at 35, which would be band 1 if distance were taken to the surface; band 2 is
    // expected.
    const float at[] = {5.0f, 19.99f, 20.0f, 44.0f, 45.0f, 80.0f};
    for (float z : at)
    {
        group.AddBoundingSphere({0.0f, 0.0f, z}, 10.0f); // the radius does not move the band
    }
    Culling().EvaluateAll();
    const int expected[] = {0, 0, 1, 1, 2, 2};
    for (int i = 0; i < 6; ++i)
    {
        EXPECT_TRUE(group.IsVisible(i)) << i;
        EXPECT_EQ(group.GetDistance(i), expected[i]) << i;
    }
    // Moving a sphere is a plain store read at the next evaluation.
    m_Events.clear();
    group.UpdateBoundingSphere(0, {0.0f, 0.0f, 50.0f});
    EXPECT_EQ(group.BoundingSpheres()[0].radius, 10.0f); // radius kept
    Culling().EvaluateAll();
    // Only the moved sphere reports, and it goes from band 0 to band 2 in one event, with none for
    // band 1.
    ASSERT_EQ(m_Events.size(), 1u);
    EXPECT_EQ(m_Events[0].event.currentDistance, 2);
    EXPECT_EQ(m_Events[0].event.previousDistance, 0);
    group.UpdateBoundingSphere(0, {0.0f, 0.0f, 50.0f}, 3.0f);
    EXPECT_EQ(group.BoundingSpheres()[0].radius, 3.0f);
}

TEST_F(CullingGroupTest, SwapBackEraseMovesSpheresAndTheirState)
{
    GPUInstancingCullingGroup group(&m_Camera, Collect(), {}, 0);
    group.AddBoundingSphere({1.0f, 0.0f, 0.0f}, 1.0f); // A
    group.AddBoundingSphere({2.0f, 0.0f, 0.0f}, 1.0f); // B
    group.AddBoundingSphere({3.0f, 0.0f, 0.0f}, 1.0f); // C
    auto* service = &Testing::Scripted(group.ServiceGroup());
    ASSERT_NE(service, nullptr);
    // Scripted states replace the computed ones, so exactly one sphere, C, changes, whatever the
    // camera sees.
    service->SetScripted(true);
    service->SetScriptedState(2, true, 0);
    Culling().EvaluateAll();
    ASSERT_EQ(m_Events.size(), 1u);

    // The last sphere takes the freed slot, so the order is not kept and an index held for the
    // last sphere is out of date afterwards.
    group.EraseSwapBack(0);
    EXPECT_EQ(group.BoundingSphereCount(), 2);
    EXPECT_EQ(group.BoundingSpheres()[0].position.x, 3.0f); // C, B
    EXPECT_EQ(group.BoundingSpheres()[1].position.x, 2.0f);
    // If the state stayed behind, slot 0 would still show the invisible state of A.
    EXPECT_TRUE(group.IsVisible(0)); // C's state moved along
    EXPECT_FALSE(group.IsVisible(1));
    group.EraseSwapBack(1); // the last index only shrinks the count
    EXPECT_EQ(group.BoundingSphereCount(), 1);
    EXPECT_EQ(group.BoundingSpheres()[0].position.x, 3.0f);
}

TEST_F(CullingGroupTest, InvalidIndicesAreLoggedWithIndexAndCount)
{
    GPUInstancingCullingGroup group(&m_Camera, Collect(), {}, 0);
    group.AddBoundingSphere({0.0f, 0.0f, 5.0f}, 1.0f);
    // With one sphere, index 1 is the first one past the end. Reads answer -1 or false, and the
    // two changing calls leave the group as it was.
    EXPECT_EQ(group.GetDistance(1), -1);
    EXPECT_FALSE(group.IsVisible(1));
    group.UpdateBoundingSphere(1, {0.0f, 0.0f, 0.0f});
    group.EraseSwapBack(1);
    const auto errors = Log().Texts(LogType::Error);
    // The brackets hold the index and then the count. The order follows the calls above, one
    // message for each.
    const std::vector<std::string> expected = {
        "[GPUInstancingCullingGroup](GetDistance)Invalid index:[1][1]",
        "[GPUInstancingCullingGroup](IsVisible)Invalid index:[1][1]",
        "[GPUInstancingCullingGroup](UpdateBoundingSphereInternal)Invalid index:[1][1]",
        "[GPUInstancingCullingGroup](EraseSwapBackInternal)Invalid index:[1][1]",
    };
    EXPECT_EQ(errors, expected);
    EXPECT_EQ(group.BoundingSphereCount(), 1);
}

TEST_F(CullingGroupTest, GivenArraysNullCamerasAndDisabledGroups)
{
    // A given array of length 0 grows to the default capacity.
    GPUInstancingCullingGroup empty(nullptr, Collect(), std::vector<BoundingSphere>{}, {}, 1);
    // The growth has to cope with a length of 0, where plain doubling would never get anywhere.
    EXPECT_EQ(empty.AddBoundingSphere({0.0f, 0.0f, 10.0f}, 1.0f), 0);
    EXPECT_EQ(empty.Capacity(), 128);
    // A null camera reports nothing until a camera is given.
    Culling().EvaluateAll();
    EXPECT_TRUE(m_Events.empty());
    // The sphere was added without a camera and has kept its fresh state, so the first pass with
    // one reports it.
    empty.RefreshTargetCamera(&m_Camera);
    Culling().EvaluateAll();
    ASSERT_EQ(m_Events.size(), 1u);
    EXPECT_EQ(m_Events[0].id, 1);

    // A given array: count = its length.
    std::vector<BoundingSphere> spheres(3, BoundingSphere{{0.0f, 0.0f, 10.0f}, 1.0f});
    GPUInstancingCullingGroup given(&m_Camera, Collect(), std::move(spheres), {}, 2);
    EXPECT_EQ(given.BoundingSphereCount(), 3);
    given.SetEnabled(false);
    EXPECT_FALSE(given.Enabled());
    m_Events.clear();
    Culling().EvaluateAll();
    EXPECT_TRUE(m_Events.empty());
    given.SetEnabled(true);
    Culling().EvaluateAll();
    // The spheres were kept but not evaluated while disabled, so all three still differ from the
    // fresh state. The other group is evaluated too, but its sphere has not changed and adds
    // nothing.
    EXPECT_EQ(m_Events.size(), 3u);

    // After Dispose nothing more is evaluated and Enabled no longer changes.
    given.Dispose();
    given.SetEnabled(false);
    EXPECT_TRUE(given.Enabled());
}

// Runs the frustum job on both job backends; results must match the serial evaluation.
TEST(FrustumCullingJobSchedulingTest, BothBackendsMatchTheSerialResult)
{
    FrustumCullingJob job;
    // Each plane is an inward normal and a distance, so the six together enclose the cube from -10
    // to 10 on every axis.
    job.frustumPlanes = {glm::vec4(1, 0, 0, 10),  glm::vec4(-1, 0, 0, 10), glm::vec4(0, 1, 0, 10),
                         glm::vec4(0, -1, 0, 10), glm::vec4(0, 0, 1, 10),  glm::vec4(0, 0, -1, 10)};
    // A prime count cannot be cut into equal batches of more than one element, so an uneven last
    // range is covered too.
    const int n = 10007;
    job.Resize(n);
    for (int i = 0; i < n; ++i)
    {
        // The pattern is repeatable and spreads x and z over -20..20, with extents of 0, 1 or 2,
        // so the set reaches well inside and well outside the cube.
        const float t = static_cast<float>(i);
        job.positions[static_cast<std::size_t>(i)] = {std::fmod(t * 1.37f, 40.0f) - 20.0f, 0.0f,
                                                      std::fmod(t * 0.73f, 40.0f) - 20.0f};
        job.extends[static_cast<std::size_t>(i)] = glm::vec3(std::fmod(t, 3.0f));
    }
    job.ExecuteRange(0, n);
    // A copy, because the scheduled runs below write into the same results.
    const std::vector<std::uint8_t> serial = job.results;
    for (const auto backend : {Platform::Jobs::JobBackend::Inline, Platform::Jobs::JobBackend::Tbb})
    {
        SCOPED_TRACE(static_cast<int>(backend));
        auto scheduler = Platform::Jobs::CreateJobScheduler(backend, 4);
        // Wipes the previous results, so a run that skips elements cannot match by means of
        // leftovers.
        std::fill(job.results.begin(), job.results.end(), std::uint8_t{9});
        Platform::Jobs::JobHandle handle = job.Schedule(*scheduler);
        // Waits for the work to end; the results must not be read, nor the scheduler destroyed at
        // the end of the loop body, before that.
        handle.Complete();
        EXPECT_EQ(job.results, serial);
    }
}

} // namespace
} // namespace Keldra::Rendering
