// The 2×2×2 and custom lattices: placement, identity, moved control points, guards.
#include "MeshModifySupport.h"
#include "keldra/meshmodify/MeshModifyFFD.h"
#include "keldra/meshmodify/MeshModifyMgr.h"
#include "keldra/platform/mesh/Mesh.h"
#include "support/HostFixture.h"

namespace Keldra::Testing
{
namespace
{

using namespace Rendering;

class LatticeTest : public HostTest
{
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        root = &Platform::Scene().CreateObject("root");
        mesh = std::make_shared<Platform::Mesh>(Platform::Mesh::Box({-1, -1, -1}, {1, 1, 1}, 3));
        root->AddComponent<Platform::MeshFilterComponent>(mesh);
        start = mesh->Vertices();
    }

    Platform::SceneObject* root = nullptr;
    std::shared_ptr<Platform::Mesh> mesh;
    std::vector<glm::vec3> start;
    // x spans -1..1 on every axis; (u, v, w) = (p + 1) / 2.
    const SharedVertices probe =
        Shared({{-1, -1, -1}, {1, 1, 1}, {0, 0, 0}, {1, 0, -1}, {0.5f, 0.5f, 0.5f}, {1, 1, 0}});
};

TEST_F(LatticeTest, TwoByTwoPlacesCornersAndReproducesTheMesh)
{
    auto& mgr = root->AddComponent<MeshModifyMgr>();
    mgr.useBeterMod = true;
    auto& ffd = root->AddComponent<MeshModifyFFD2x2x2>();
    RunFrames(1);
    // Corners written back in their numbering.
    const glm::vec3 expected[8] = {{-1, -1, -1}, {-1, -1, 1}, {-1, 1, 1}, {-1, 1, -1},
                                   {1, -1, -1},  {1, -1, 1},  {1, 1, 1},  {1, 1, -1}};
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_EQ(ffd.Corner(i), expected[i]) << "corner " << i;
    }
    EXPECT_TRUE(ffd.resetStartPos);
    ExpectVertices(mesh->Vertices(), start, 1e-5f);
    // Frame 2 starts from the placed handles (not the authored zeros) and settles.
    RunFrames(2);
    ExpectVertices(mesh->Vertices(), start, 1e-5f);
    EXPECT_TRUE(ffd.modifyData.isOldVertex);
}

TEST_F(LatticeTest, TwoByTwoMovedCornerMovesOnlyItsOctant)
{
    auto& ffd = root->AddComponent<MeshModifyFFD2x2x2>();
    ffd.ModifyEffect(probe, nullptr); // placement on the probe's box
    ffd.helperpoint6 += glm::vec3(1, 1, 1);
    // Weight of corner 6 = u v w.
    ExpectVertices(*ffd.ModifyEffect(probe, nullptr), {{-1, -1, -1},
                                                       {2, 2, 2},
                                                       {0.125f, 0.125f, 0.125f},
                                                       {1, 0, -1},
                                                       {0.921875f, 0.921875f, 0.921875f},
                                                       {1.5f, 1.5f, 0.5f}});
    ffd.helperpoint6 -= glm::vec3(1, 1, 1);
    ffd.helperpoint1 = {-1, -1, 3}; // corner (0,0,1): weight (1-u)(1-v)w, along z by 2
    ExpectVertices(*ffd.ModifyEffect(probe, nullptr),
                   {{-1, -1, -1}, {1, 1, 1}, {0, 0, 0.25f}, {1, 0, -1}, {0.5f, 0.5f, 0.59375f}, {1, 1, 0}});
    // Empty input passes through.
    const SharedVertices none = Shared({});
    EXPECT_EQ(ffd.ModifyEffect(none, nullptr), none);
}

TEST_F(LatticeTest, CustomBuildsNamedHelpersAndReproducesTheMesh)
{
    auto& mgr = root->AddComponent<MeshModifyMgr>();
    mgr.useBeterMod = true;
    Platform::SceneObject& holder = Platform::Scene().CreateObject("lattice", root);
    auto& ffd = holder.AddComponent<MeshModifyFFDCustom>();
    ffd.ffdCount = {3, 5, 2}; // y is limited to x
    ffd.GetBoolOldData();
    EXPECT_FALSE(ffd.isOldData) << "no helpers yet: changed";
    RunFrames(1);
    EXPECT_EQ(ffd.ffdCount, glm::ivec3(3, 3, 2));
    ASSERT_NE(ffd.helperTop.Get(), nullptr);
    EXPECT_EQ(ffd.helperTop->Name(), "ffd3x3x2");
    EXPECT_EQ(ffd.helperTop->Parent(), &holder);
    ASSERT_EQ(ffd.helpers.size(), 18u);
    // Created in i, j, k nesting order at box fractions.
    EXPECT_EQ(ffd.helpers[0]->Name(), "ffd3x3x2_0x0x0");
    EXPECT_EQ(ffd.helpers[1]->Name(), "ffd3x3x2_0x0x1");
    EXPECT_EQ(ffd.helpers[2]->Name(), "ffd3x3x2_0x1x0");
    EXPECT_EQ(ffd.helpers[17]->Name(), "ffd3x3x2_2x2x1");
    EXPECT_EQ(ffd.helpers[1]->LocalPosition(), glm::vec3(-1, -1, 1));
    EXPECT_EQ(ffd.helpers[6]->LocalPosition(), glm::vec3(0, -1, -1)); // (1, 0, 0)
    EXPECT_EQ(ffd.helpers[8]->LocalPosition(), glm::vec3(0, 0, -1));  // (1, 1, 0)
    ExpectVertices(mesh->Vertices(), start, 1e-5f);
    RunFrames(1);
    EXPECT_TRUE(ffd.modifyData.isOldVertex) << "untouched helpers: cached";
}

TEST_F(LatticeTest, CustomMovedHelperFollowsBernsteinWeights)
{
    Platform::SceneObject& holder = Platform::Scene().CreateObject("lattice", root);
    auto& ffd = holder.AddComponent<MeshModifyFFDCustom>();
    ffd.ffdCount = {3, 2, 2};
    ffd.ModifyEffect(probe, nullptr);
    ASSERT_EQ(ffd.GridSize(), glm::ivec3(3, 2, 2));
    // Helper (1, 0, 0) up by 1: weight 2u(1-u) (1-v) (1-w).
    ffd.Helper(1, 0, 0)->SetLocalPosition(ffd.Helper(1, 0, 0)->LocalPosition() + glm::vec3(0, 1, 0));
    ExpectVertices(
        *ffd.ModifyEffect(probe, nullptr),
        {{-1, -1, -1}, {1, 1, 1}, {0, 0.125f, 0}, {1, 0, -1}, {0.5f, 0.5234375f, 0.5f}, {1, 1, 0}});
    // The counts edited after the build: evaluation keeps the built grid (no reach past it).
    ffd.ffdCount = {6, 6, 6};
    EXPECT_EQ(ffd.ModifyEffect(probe, nullptr)->size(), probe->size());
    EXPECT_EQ(ffd.GridSize(), glm::ivec3(3, 2, 2));
}

TEST_F(LatticeTest, CustomRebuildAnnouncesTheNewHelpers)
{
    Platform::SceneObject& holder = Platform::Scene().CreateObject("lattice", root);
    auto& ffd = holder.AddComponent<MeshModifyFFDCustom>();
    ffd.ModifyEffect(probe, nullptr);
    ASSERT_EQ(ffd.helpers.size(), 8u);
    Platform::SceneObject* old = ffd.helpers[0].Get();
    ffd.ffdCount = {4, 1, 3};
    ffd.SetCreateHelpers(true); // no switch-off: nothing happens
    EXPECT_EQ(ffd.helpers.size(), 8u);
    ffd.SetCreateHelpers(false);
    EXPECT_TRUE(
        Log().Contains(Platform::LogType::Log, "ffd4x2x3 生成辅助控制点完成！一共生成24个辅助控制点"));
    ASSERT_EQ(ffd.helpers.size(), 24u);
    EXPECT_TRUE(old->IsDestroyRequested());
    EXPECT_EQ(ffd.helpers[23]->Name(), "ffd4x2x3_3x1x2");
    EXPECT_EQ(ffd.GridSize(), glm::ivec3(4, 2, 3));
    ExpectVertices(*ffd.ModifyEffect(probe, nullptr), *probe, 1e-5f);
    RunFrames(1); // the old helpers go at the end of the frame
    EXPECT_EQ(ffd.helperTop->ChildCount(), 24u);
}

} // namespace
} // namespace Keldra::Testing
