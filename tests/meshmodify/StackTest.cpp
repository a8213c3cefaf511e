// The manager: stack order, write-back with normals, caching of unchanged stages and its
// invalidation, and the guards around a missing mesh.
#include "MeshModifySupport.h"
#include "keldra/meshmodify/MeshModifyDeformers.h"
#include "keldra/meshmodify/MeshModifyMgr.h"
#include "keldra/platform/mesh/Mesh.h"
#include "support/HostFixture.h"

namespace Keldra::Testing
{
namespace
{

using namespace Rendering;

/// Adds `step` to every vertex and counts the evaluations.
class SpyModify : public MeshModify
{
public:
    glm::vec3 step{0.0f};
    int computed = 0;
    Platform::SceneObject* seen = nullptr; ///< the holder passed in

    SharedVertices ModifyEffect(const SharedVertices& vectors, Platform::SceneObject* transform) override
    {
        ++computed;
        seen = transform;
        auto out = std::make_shared<Vertices>(*vectors);
        for (auto& v : *out)
        {
            v += step;
        }
        return out;
    }
    void GetBoolOldData() override
    {
        isOldData = NearlyEqual(step, m_Old);
        m_Old = step;
    }
    using MeshModify::ModifyEffect;

private:
    glm::vec3 m_Old{0.0f};
};

class StackTest : public HostTest
{
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        root = &Platform::Scene().CreateObject("root");
        mesh = std::make_shared<Platform::Mesh>(Platform::Mesh::Box({-1, -1, -1}, {1, 1, 1}, 2));
        root->AddComponent<Platform::MeshFilterComponent>(mesh);
        start = mesh->Vertices();
    }

    std::vector<glm::vec3> Shifted(const glm::vec3& by) const
    {
        std::vector<glm::vec3> out = start;
        for (auto& v : out)
        {
            v += by;
        }
        return out;
    }

    Platform::SceneObject* root = nullptr;
    std::shared_ptr<Platform::Mesh> mesh;
    std::vector<glm::vec3> start;
};

TEST_F(StackTest, RunsStagesInHierarchyOrderAndWritesBack)
{
    // Order: root's components, then child a (and its child), then child b.
    auto& mgr = root->AddComponent<MeshModifyMgr>();
    auto& scale = root->AddComponent<MeshModifyTransform>();
    scale.scale = {2, 2, 2};
    Platform::SceneObject& a = Platform::Scene().CreateObject("a", root);
    Platform::SceneObject& b = Platform::Scene().CreateObject("b", root);
    auto& offset = b.AddComponent<MeshModifyTransform>();
    offset.offset = {0, 10, 0};
    auto& rotate = Platform::Scene().CreateObject("a1", &a).AddComponent<MeshModifyTransform>();
    rotate.rotation = {0, 0, 90};
    int uploads = 0;
    mesh->SetUploadHook([&](const Platform::Mesh&) { ++uploads; });

    RunFrames(1);
    ASSERT_EQ(mgr.modifies.size(), 3u);
    EXPECT_EQ(mgr.modifies[1].Get(), &rotate);
    // (x, y, z) -> 2(x, y, z) -> rotated about z by 90: (-2y, 2x, 2z) -> + (0, 10, 0).
    std::vector<glm::vec3> expected;
    for (const auto& v : start)
    {
        expected.push_back({-2.0f * v.y, 2.0f * v.x + 10.0f, 2.0f * v.z});
    }
    ExpectVertices(mesh->Vertices(), expected, 1e-5f);
    EXPECT_EQ(mesh->Bounds().min, glm::vec3(-2, 8, -2));
    EXPECT_EQ(uploads, 1);
    // The normals were recomputed on the deformed mesh: a box's normals still point outwards.
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        const glm::vec3 c = mesh->Vertices()[i] - glm::vec3(0, 10, 0);
        EXPECT_NEAR(glm::dot(mesh->Normals()[i], c) / 2.0f, 1.0f, 1e-4f);
    }
    // The start vertices are kept: the next frame deforms the original again, not the result.
    RunFrames(1);
    ExpectVertices(mesh->Vertices(), expected, 1e-5f);

    // Disabled stages and inactive objects are skipped.
    rotate.SetEnabled(false);
    b.SetActive(false);
    RunFrames(1);
    std::vector<glm::vec3> doubled;
    for (const auto& v : start)
    {
        doubled.push_back(v * 2.0f);
    }
    ExpectVertices(mesh->Vertices(), doubled, 1e-5f);
}

TEST_F(StackTest, CachingComputesEachStageOnceAndKeepsTheResult)
{
    auto& mgr = root->AddComponent<MeshModifyMgr>();
    mgr.useBeterMod = true;
    auto& s1 = root->AddComponent<SpyModify>();
    auto& s2 = root->AddComponent<SpyModify>();
    auto& s3 = root->AddComponent<SpyModify>();
    s1.step = {1, 0, 0};
    // s2's step is zero: its change detection sees "unchanged" from the start, so only the
    // first-evaluation rule makes it compute.
    s3.step = {0, 0, 1};

    for (int frame = 0; frame < 3; ++frame)
    {
        RunFrames(1);
        // Frames 2 and 3 keep the deformed mesh (a shared cache record would undo it).
        ExpectVertices(mesh->Vertices(), Shifted({1, 0, 1}), 1e-6f);
    }
    EXPECT_EQ(s1.computed, 1);
    EXPECT_EQ(s2.computed, 1);
    EXPECT_EQ(s3.computed, 1);
    // Every stage, not just the first, is given the mesh holder.
    EXPECT_EQ(s1.seen, root);
    EXPECT_EQ(s3.seen, root);
    EXPECT_EQ(mgr.CurrentData().transform, root);
    EXPECT_TRUE(mgr.CurrentData().isOldVertex);

    // A parameter change recomputes that stage and the ones after it, not the ones before.
    s2.step = {0, 5, 0};
    RunFrames(1);
    EXPECT_EQ(s1.computed, 1);
    EXPECT_EQ(s2.computed, 2);
    EXPECT_EQ(s3.computed, 2);
    ExpectVertices(mesh->Vertices(), Shifted({1, 5, 1}), 1e-6f);

    // Toggling the middle stage off and on again recomputes downstream each time.
    s2.SetEnabled(false);
    RunFrames(1);
    ExpectVertices(mesh->Vertices(), Shifted({1, 0, 1}), 1e-6f);
    EXPECT_EQ(s3.computed, 3);
    s2.SetEnabled(true);
    RunFrames(1);
    ExpectVertices(mesh->Vertices(), Shifted({1, 5, 1}), 1e-6f);
    EXPECT_EQ(s3.computed, 4);
    RunFrames(1);
    EXPECT_EQ(s3.computed, 4) << "settled again";

    // Switching caching off computes every stage every frame; on again starts fresh.
    mgr.useBeterMod = false;
    RunFrames(2);
    EXPECT_EQ(s1.computed, 1 + 2 + 2);
    mgr.useBeterMod = true;
    s1.step = {2, 0, 0};
    RunFrames(1);
    ExpectVertices(mesh->Vertices(), Shifted({2, 5, 1}), 1e-6f);
}

TEST_F(StackTest, FirstFrameComputesForAZeroOffsetTransform)
{
    // offset 0, rotation 0, scale 1: the "offset x 2" perturbation changes nothing, yet the
    // first frame must produce the mesh, and the second must keep it.
    auto& mgr = root->AddComponent<MeshModifyMgr>();
    mgr.useBeterMod = true;
    root->AddComponent<MeshModifyTransform>();
    auto& spy = root->AddComponent<SpyModify>();
    spy.step = {0, 0, 3};
    RunFrames(2);
    ExpectVertices(mesh->Vertices(), Shifted({0, 0, 3}), 1e-6f);
    EXPECT_EQ(spy.computed, 1);
}

TEST_F(StackTest, CachedStageReusesItsOwnArrayWhenRecomputing)
{
    auto& mgr = root->AddComponent<MeshModifyMgr>();
    mgr.useBeterMod = true;
    auto& twist = root->AddComponent<MeshModifyTwist>();
    twist.angle = 30.0f;
    RunFrames(1);
    const Vertices* first = twist.modifyData.vertexs.get();
    twist.angle = 40.0f;
    RunFrames(1);
    EXPECT_EQ(twist.modifyData.vertexs.get(), first) << "no one else holds it: written in place";
    // Someone holding the old output keeps it intact; the stage writes a new array.
    const SharedVertices held = twist.modifyData.vertexs;
    const Vertices copy = *held;
    twist.angle = 50.0f;
    RunFrames(1);
    EXPECT_NE(twist.modifyData.vertexs, held);
    EXPECT_EQ(*held, copy);
}

TEST_F(StackTest, UpdatedListPicksUpNewStages)
{
    auto& mgr = root->AddComponent<MeshModifyMgr>();
    RunFrames(1);
    EXPECT_TRUE(mgr.modifies.empty());
    ExpectVertices(mesh->Vertices(), start, 0.0f);
    auto& spy = Platform::Scene().CreateObject("late", root).AddComponent<SpyModify>();
    spy.step = {0, 1, 0};
    RunFrames(1);
    ExpectVertices(mesh->Vertices(), start, 0.0f); // the list is kept unless asked to update
    mgr.updateModifyList = true;
    RunFrames(1);
    ExpectVertices(mesh->Vertices(), Shifted({0, 1, 0}), 1e-6f);
    // A destroyed stage drops out.
    Platform::Scene().Destroy(spy);
    RunFrames(2);
    ExpectVertices(mesh->Vertices(), start, 1e-6f);
}

TEST_F(StackTest, FindsTheMeshOnAParentAndIdlesWithoutOne)
{
    Platform::SceneObject& child = Platform::Scene().CreateObject("child", root);
    auto& mgr = child.AddComponent<MeshModifyMgr>();
    auto& spy = child.AddComponent<SpyModify>();
    spy.step = {1, 1, 1};
    RunFrames(1);
    EXPECT_EQ(mgr.meshFilter.Get(), root->GetComponent<Platform::MeshFilterComponent>());
    ExpectVertices(mesh->Vertices(), Shifted({1, 1, 1}), 1e-6f);

    Platform::SceneObject& lonely = Platform::Scene().CreateObject("lonely");
    lonely.AddComponent<MeshModifyMgr>();
    auto& idle = lonely.AddComponent<SpyModify>();
    Log().Clear();
    RunFrames(3);
    EXPECT_EQ(idle.computed, 0);
    EXPECT_EQ(Log().Count(Platform::LogType::Error), 1u) << "logged once, not every frame";
}

} // namespace
} // namespace Keldra::Testing
