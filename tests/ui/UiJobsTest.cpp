// The placement and proximity jobs: the proximity table, the raycast hit/miss table, length checks
// before scheduling and a parallel run against the inline one.
#include "keldra/ui/UiJobs.h"

#include "keldra/platform/headless/Backends.h"
#include "keldra/platform/scene/Scene.h"
#include "support/HostFixture.h"

#include <random>

namespace Keldra::Testing
{
namespace
{

using Core::AOT::FindMinDistanceJob;
using Core::AOT::RaycastHit;
using Core::AOT::SetRaycastPositionJob;
using Platform::Jobs::JobBackend;

struct Element
{
    glm::vec3 pos;
    std::int32_t kind;
    float radius;
};

// Splits the elements into the parallel arrays the job works on, runs it and returns one index per
// element. The arrays are locals, so the job has to complete before this function returns.
std::vector<std::int32_t> RunProximity(const std::vector<Element>& elements,
                                       Platform::Jobs::IJobScheduler& scheduler, int batch = 16)
{
    std::vector<glm::vec3> pos;
    std::vector<std::int32_t> kind;
    std::vector<float> radius;
    for (const Element& e : elements)
    {
        pos.push_back(e.pos);
        kind.push_back(e.kind);
        radius.push_back(e.radius);
    }
    // The job writes 0 for "no match", so the slots start at -1: an element the job skipped shows
    // up as -1 instead of passing for a miss.
    std::vector<std::int32_t> result(elements.size(), -1);
    FindMinDistanceJob job{pos, kind, radius, result};
    auto handle = job.Schedule(scheduler, batch);
    // EXPECT rather than ASSERT, because ASSERT needs a void function. The check below then keeps
    // an empty handle from being dereferenced.
    EXPECT_TRUE(handle.has_value());
    if (handle)
    {
        handle->Complete();
    }
    return result;
}

class UiJobsTest : public HostTest
{
protected:
    std::unique_ptr<Platform::Jobs::IJobScheduler> inlineJobs =
        Platform::Jobs::CreateJobScheduler(JobBackend::Inline);
    std::unique_ptr<Platform::Jobs::IJobScheduler> tbbJobs =
        Platform::Jobs::CreateJobScheduler(JobBackend::Tbb);
};

TEST_F(UiJobsTest, ProximityTable)
{
    struct Case
    {
        const char* what;
        std::vector<Element> elements;
        std::vector<std::int32_t> expected;
    };
    // The radius that counts is the searcher's: in the first case element 0 has radius 4, rejects
    // the 4 at distance 5 and takes the one at distance 3, index 2, though that one's own radius
    // is 0. In the last case element 1 is sqrt(3 * 1.44), about 2.08, away and outside radius 2,
    // so element 2 at 1.9 wins. Leaving out x or y would shrink 2.08 to about 1.70 and pick
    // element 1.
    const std::vector<Case> cases = {
        {"3 finds the nearer 4 inside its radius",
         {{{0, 0, 0}, 3, 4.0f}, {{5, 0, 0}, 4, 0.0f}, {{0, 3, 0}, 4, 0.0f}},
         {2, 0, 0}},
        {"strictly inside: at distance 3 with radius 3 there is no match",
         {{{0, 0, 0}, 3, 3.0f}, {{5, 0, 0}, 4, 0.0f}, {{0, 3, 0}, 4, 0.0f}},
         {0, 0, 0}},
        {"4 and 401 look for 3, a 3 looks for both",
         {{{0, 0, 0}, 401, 10.0f}, {{1, 0, 0}, 4, 10.0f}, {{2, 0, 0}, 401, 10.0f}, {{4, 0, 0}, 3, 10.0f}},
         {3, 3, 3, 2}},
        {"401 ignores 4 and 401",
         {{{0, 0, 0}, 401, 10.0f}, {{1, 0, 0}, 4, 10.0f}, {{1, 1, 0}, 401, 10.0f}},
         {0, 0, 0}},
        {"kind 0 is never a candidate, and neither is i itself",
         {{{0, 0, 0}, 0, 10.0f}, {{1, 0, 0}, 3, 10.0f}, {{1, 0, 0}, 0, 10.0f}, {{9, 0, 0}, 4, 10.0f}},
         {0, 3, 0, 1}},
        {"a tie keeps the lower index",
         {{{0, 0, 0}, 3, 10.0f}, {{0, 0, 2}, 4, 0.0f}, {{0, 2, 0}, 4, 0.0f}, {{2, 0, 0}, 4, 0.0f}},
         {1, 0, 0, 0}},
        {"a match with element 0 reads the same as no match",
         {{{0, 0, 0}, 4, 0.0f}, {{1, 0, 0}, 3, 5.0f}, {{50, 0, 0}, 3, 5.0f}},
         {0, 0, 0}},
        {"other kinds look for nothing; a negative radius never matches",
         {{{0, 0, 0}, 7, 10.0f}, {{1, 0, 0}, 3, -1.0f}, {{1, 1, 0}, 4, 10.0f}},
         {0, 0, 1}},
        {"distance is three-dimensional",
         {{{0, 0, 0}, 3, 2.0f}, {{1.2f, 1.2f, 1.2f}, 4, 0.0f}, {{0, 0, 1.9f}, 4, 0.0f}},
         {2, 0, 0}},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(RunProximity(c.elements, *inlineJobs), c.expected) << c.what;
        // A batch size of 1 splits even these tiny tables, so the elements can be spread over
        // workers.
        EXPECT_EQ(RunProximity(c.elements, *tbbJobs, 1), c.expected) << c.what << " (workers)";
    }
}

TEST_F(UiJobsTest, ProximityWorkersMatchInlineOnARandomSet)
{
    // The fixed seed makes a failure repeatable with the same standard library.
    std::mt19937 random(20261225);
    std::uniform_real_distribution<float> coord(-50.0f, 50.0f);
    // Starts below zero so that the set also contains negative radii, which must find nothing.
    std::uniform_real_distribution<float> radius(-1.0f, 30.0f);
    const std::int32_t kinds[] = {0, 3, 4, 401, 5};
    std::vector<Element> elements(2000);
    for (Element& e : elements)
    {
        // Braced initializers are evaluated left to right, so the random draws happen in a fixed
        // order. As constructor arguments in parentheses they could come in any order. The 5 has
        // to match the length of `kinds`.
        e = {{coord(random), coord(random), coord(random)}, kinds[random() % 5], radius(random)};
    }
    const auto expected = RunProximity(elements, *inlineJobs);
    // 2000 is not a multiple of 7, so equal batches of 7 cannot cover the range and the uneven
    // remainder is tested too.
    EXPECT_EQ(RunProximity(elements, *tbbJobs, 7), expected);
    EXPECT_EQ(RunProximity(elements, Host().Get<Platform::Jobs::IJobScheduler>(), 64), expected);
    // Guards against a set in which nearly everything reads 0, where equal results would prove
    // little. A match with element 0 is not counted, so the true number can be higher.
    EXPECT_GT(std::count_if(expected.begin(), expected.end(), [](std::int32_t r) { return r != 0; }), 100)
        << "the set exercises matches";
}

TEST_F(UiJobsTest, MismatchedLengthsAreRefusedBeforeScheduling)
{
    std::vector<glm::vec3> pos(4);
    std::vector<std::int32_t> kind(4, 3);
    std::vector<float> radius(4, 1.0f);
    std::vector<std::int32_t> shortResult(3, -1);
    std::vector<std::int32_t> result(4, -1);
    // Each row shortens a different array: the result to 3, the kinds to 3, the radii to 2 and the
    // positions to 1. Every one of the four lengths therefore has to take part in the check.
    const std::vector<FindMinDistanceJob> bad = {
        {pos, kind, radius, shortResult},
        {pos, std::span(kind).first(3), radius, result},
        {pos, kind, std::span(radius).first(2), result},
        {std::span(pos).first(1), kind, radius, result},
    };
    for (const FindMinDistanceJob& job : bad)
    {
        Log().Clear();
        EXPECT_FALSE(job.LengthsMatch());
        EXPECT_FALSE(job.Schedule(*tbbJobs, 1).has_value());
        EXPECT_TRUE(
            Log().Contains(Platform::LogType::Error, "[FindMinDistanceJob](Schedule) array lengths differ"));
    }
    // Both results still hold their -1 fill, so the refusal came before a single element was
    // written.
    EXPECT_EQ(shortResult, std::vector<std::int32_t>(3, -1));
    EXPECT_EQ(result, std::vector<std::int32_t>(4, -1));

    Platform::IScene& scene = Host().Get<Platform::IScene>();
    std::vector<Platform::SceneObject*> transforms = {&scene.CreateObject("a"), &scene.CreateObject("b")};
    // One hit for two transforms. Its height of 9 must not reach even the first object, which does
    // have a hit.
    const std::vector<RaycastHit> hits = {{{0, 9, 0}, 1}};
    SetRaycastPositionJob raycast{hits};
    Log().Clear();
    EXPECT_FALSE(raycast.Schedule(*tbbJobs, transforms, 1).has_value());
    EXPECT_TRUE(Log().Contains(Platform::LogType::Error,
                               "[SetRaycastPositionJob](Schedule) recast has 1 results for 2"));
    EXPECT_EQ(transforms[0]->Position(), glm::vec3(0.0f));
}

TEST_F(UiJobsTest, RaycastSetsTheHeightOfHitsAndLeavesMisses)
{
    Platform::IScene& scene = Host().Get<Platform::IScene>();
    Platform::SceneObject& parent = scene.CreateObject("ground");
    // Every third object hangs below this offset parent. A job that wrote world heights as local
    // ones would put those objects 10 too high.
    parent.SetLocalPosition({100, 10, 0});
    std::vector<Platform::SceneObject*> transforms;
    std::vector<RaycastHit> hits;
    for (int i = 0; i < 300; ++i)
    {
        Platform::SceneObject& object =
            scene.CreateObject("unit" + std::to_string(i), i % 3 == 0 ? &parent : nullptr);
        object.SetPosition({float(i), 50.0f, float(-i)});
        transforms.push_back(&object);
        // every other one hits, at a height other than its own; the hit's x and z are ignored
        hits.push_back({{-1000.0f, float(i) * 0.5f, 1000.0f}, i % 2 == 0 ? 1000 + i : 0});
    }
    SetRaycastPositionJob job{hits};
    auto handle = job.Schedule(*tbbJobs, transforms, 8);
    ASSERT_TRUE(handle.has_value());
    handle->Complete();
    for (int i = 0; i < 300; ++i)
    {
        // A non-zero second field in the hit marks a hit, 0 a miss. Object 4 hits and moves to
        // height 4 * 0.5 = 2, while object 3 misses and stays at 50; x and z remain as set in both
        // cases.
        const glm::vec3 expected{float(i), i % 2 == 0 ? float(i) * 0.5f : 50.0f, float(-i)};
        const glm::vec3 actual = transforms[static_cast<std::size_t>(i)]->Position();
        // Compared with a tolerance, since the world position of a parented object is worked out
        // through the parent's offset and may round.
        EXPECT_NEAR(actual.x, expected.x, 1e-4f) << i;
        EXPECT_NEAR(actual.y, expected.y, 1e-4f) << i;
        EXPECT_NEAR(actual.z, expected.z, 1e-4f) << i;
    }
}

} // namespace
} // namespace Keldra::Testing
