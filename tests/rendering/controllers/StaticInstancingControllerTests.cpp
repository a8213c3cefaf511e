/*
 * Exercises the static instancing controller from chunk data to recorded draws. Each test builds
 * chunks of grids, lets the controller sort them into cells, and then drives it by hand: a frustum
 * job enables cells, culling events show or hide grids, and Update and BeginCameraRendering
 * advance and draw the result. A cell starts disabled, so tests that report grid events first run
 * a culling job. Bookkeeping is validated after each simulated frame and again at teardown, so a
 * test can fail there even when its own expectations hold. The last tests cover coordinate packing
 * and a long camera flight on two job backends.
 */
#include "ControllerFixture.h"
#include "keldra/platform/headless/Backends.h"
#include "keldra/platform/jobs/JobScheduler.h"
#include "keldra/rendering/instancing/ScenerySynth.h"
#include "keldra/rendering/instancing/StaticInstancingController.h"

#include <cmath>
#include <glm/gtc/quaternion.hpp>
#include <limits>
#include <set>

namespace Keldra::Rendering
{
namespace
{

using Platform::LogType;

// Owns two prototypes and a fresh controller per test. The controller is created but not enabled,
// because tests fill instanceChunkDataList and adjust settings before the first build.
class StaticControllerTest : public Testing::ControllerTest
{
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        m_Grass = MakePrototype("grass", 2);
        m_Flower = MakePrototype("flower", 2);
        m_Controller = std::make_unique<StaticInstancingController>();
    }
    void TearDown() override
    {
        // The controller is validated once more while it still exists, then destroyed before the
        // base fixture shuts down. A test may have reset it already, hence the null check.
        if (m_Controller)
        {
            Check();
        }
        m_Controller.reset();
        // This flag is static and outlives the controller, so it is put back here; otherwise a
        // test that turned it off would change the ones run after it.
        StaticInstancingController::IsInstancingUseCrossFade = true;
        ControllerTest::TearDown();
    }
    void Check() { ExpectNoProblems(m_Controller->ValidateBookkeeping()); }

    /// A chunk with one grid (one datum of `units` units of prototype `proto`) per position.
    std::shared_ptr<InstancingChunkData> Chunk(const std::vector<glm::vec3>& positions, int units = 2,
                                               int proto = 0)
    {
        InstancingChunkDataBuilder builder("chunk");
        builder.AddPrototype(&m_Grass->root);
        builder.AddPrototype(&m_Flower->root);
        for (const glm::vec3& p : positions)
        {
            // Grids are added in the order of the positions, so grid i of the chunk belongs to
            // positions[i]. Its units share one matrix, since these tests count instances and do
            // not look at where they stand.
            const int grid = builder.AddGrid(p, 0.5f);
            std::vector<glm::mat4> matrices(static_cast<std::size_t>(units),
                                            Testing::Translation(p.x, p.y, p.z));
            builder.AddGridData(grid, proto, matrices);
        }
        return std::make_shared<InstancingChunkData>(builder.Build());
    }

    /// Enables every cell through a job whose camera sees everything.
    void EnableAllCells()
    {
        // An unrotated camera looks along +z; a quarter turn about x takes +z to -y, so from y =
        // 1000 it faces the ground.
        Platform::Render::Camera wide;
        wide.position = glm::vec3(0, 1000, 0);
        wide.rotation = glm::angleAxis(glm::half_pi<float>(), glm::vec3(1, 0, 0)); // looking down
        wide.fieldOfView = 170.0f;
        wide.farClipPlane = 100000.0f;
        // The camera is 1000 units up, far beyond the usual last distance of 45, so the last
        // distance is raised to 5000 while the job runs. The usual pair is set again afterwards so
        // that later steps work with normal bands.
        m_Controller->SetLODDistance(std::vector<float>{20, 45, 5000});
        m_Controller->RecalculateEnabledInstanceBoundsCullingGroup(&wide);
        // Finishes the job started above and applies its result to the cells. Passing false for
        // the main-camera flag means nothing is drawn, so no draw records are left behind.
        m_Controller->BeginCameraRendering({}, &wide, false);
        m_Controller->SetLODDistance(std::vector<float>{20, 45});
    }

    void ReportGrid(int cell, int index, bool visible, int band)
    {
        Report(*m_Controller->Cell(cell)->cullingGroup, index, visible, band);
    }
    // Time moves first, then Update handles queued events and fades, then the bookkeeping is
    // validated, so a broken invariant is reported in the frame that caused it.
    void Frame()
    {
        AdvanceFrame();
        m_Controller->Update();
        Check();
    }
    int Common(int slot, int lod) const { return m_Controller->CommonGroup(slot)->InstanceCount(lod); }

    // Declared before m_Controller, so they are destroyed after it. Chunks and render groups refer
    // to the prototype roots by raw pointer.
    std::unique_ptr<Testing::Prototype> m_Grass;
    std::unique_ptr<Testing::Prototype> m_Flower;
    std::unique_ptr<StaticInstancingController> m_Controller;
};

TEST_F(StaticControllerTest, BuildLaysOutCellsOverTheGridsAndKeepsOnlyOccupiedOnes)
{
    // x 0..100, z 0..40 with cell size 30: 6 × 4 = 24 candidate cells from (-30, -30).
    auto chunk = Chunk({{0, 0, 0}, {100, 0, 40}, {5, 2, 5}, {61, 0, 1}, {62, 4, 2}});
    m_Controller->instanceChunkDataList.push_back(chunk);
    m_Controller->Enable(&m_Camera);
    ASSERT_EQ(m_Controller->CellSlotCount(), 3);
    const InstanceBoundsCullingGroup* first = m_Controller->Cell(0);
    // Column and row are (position + 30) / 30 rounded down: (0, 0) gives 1, 1 and (5, 5) gives 35
    // / 30 = 1 for both, so the two grids share a cell.
    EXPECT_EQ(first->runtimeGridList.size(), 2u); // (0,0,0) and (5,2,5): candidate column 1, row 1
    EXPECT_EQ(first->bounds.center, glm::vec3(2.5f, 1.0f, 2.5f));
    EXPECT_EQ(first->bounds.extents, glm::vec3(2.5f, 1.0f, 2.5f));
    // Cell ids follow the order in which grids first reach a cell, not the column order:
    // (100,0,40) is second in the list and gets id 1, while (61,0,1) and (62,4,2) come later and
    // share id 2.
    const InstanceBoundsCullingGroup* single = m_Controller->Cell(1); // (100,0,40) alone
    EXPECT_EQ(single->bounds.center, glm::vec3(100, 0, 40));
    // Bounds are taken from grid positions alone, so a single grid would give a box of zero size.
    EXPECT_EQ(single->bounds.extents, glm::vec3(0.5f)); // a 1 × 1 × 1 box
    // Spans x 61..62, y 0..4 and z 1..2, and the extents are half of each span.
    EXPECT_EQ(m_Controller->Cell(2)->bounds.extents, glm::vec3(0.5f, 2.0f, 0.5f));
    const auto spheres = first->cullingGroup->BoundingSpheres();
    ASSERT_EQ(spheres.size(), 2u);
    EXPECT_FLOAT_EQ(spheres[0].radius, 5.0f); // ten times the grid radius
    for (int id = 0; id < 3; ++id)
    {
        EXPECT_FALSE(m_Controller->Cell(id)->cullingGroup->Enabled());
    }
    // Two slots although the grids use only grass: a slot is made for each listed prototype, used
    // or not.
    EXPECT_EQ(m_Controller->RenderGroupSlotCount(), 2);
}

TEST_F(StaticControllerTest, PrototypesAreNumberedOnceAcrossChunksAndBadIndicesAreSkipped)
{
    auto a = Chunk({{0, 0, 0}}, 2, 1);
    auto b = Chunk({{3, 0, 0}, {4, 0, 0}}, 2, 0);
    // Index 0 in b now means flower, while a reaches flower through index 1. Both must resolve to
    // slot 1, which shows that slots are matched by prototype and not by the index inside a chunk.
    std::swap(b->prototypeList[0], b->prototypeList[1]); // flower first in b
    b->gridList[1].gridDataList[0].prototypeIndex = 9;
    m_Controller->instanceChunkDataList = {a, b};
    m_Controller->Enable(&m_Camera);
    EXPECT_EQ(m_Controller->RenderGroupSlotCount(), 2);
    EXPECT_EQ(m_Controller->CommonGroup(0)->Asset(), &m_Grass->root);
    EXPECT_EQ(a->gridList[0].gridDataList[0].indexInRenderGroupList, 1);
    EXPECT_EQ(b->gridList[0].gridDataList[0].indexInRenderGroupList, 1);
    EXPECT_EQ(b->gridList[1].gridDataList[0].indexInRenderGroupList, -1);
    EXPECT_TRUE(
        Log().Contains(LogType::Error, "(BuildInstanceRuntimeData)Invalid prototypeIndex:[chunk][9]"));
    EXPECT_EQ(m_Controller->GetGrassPrototypeInfo(&a->gridList[0]), &m_Flower->root);
    EXPECT_EQ(m_Controller->GetGrassPrototypeInfo(nullptr), nullptr);

    EnableAllCells();
    for (int g = 0; g < 3; ++g)
    {
        // The three grids lie within x 0..4 and share cell 0. Index 0 is a's grid, 1 and 2 are
        // b's, and 2 carries the bad index, so its event must pass without placing anything.
        ReportGrid(0, g, true, 0);
    }
    EXPECT_EQ(Common(1, 0), 2); // one unit per datum (density 1); the bad datum places nothing
}

TEST_F(StaticControllerTest, LODSettingsAreValidatedAndBadDistancesBuildNoCells)
{
    EXPECT_FALSE(m_Controller->SetLODDistance(std::vector<float>{10, 5}));
    EXPECT_TRUE(
        Log().Contains(LogType::Error, "[InstanceController](CheckLODDistanceValid)Invalid LODDistance:[5]"));
    // A refused list leaves the previous distances in place. The density check further down relies
    // on this, as its message reports a length of 2.
    EXPECT_EQ(m_Controller->LODDistance().size(), 2u);
    EXPECT_FALSE(m_Controller->SetLODDistance({}));
    EXPECT_TRUE(
        Log().Contains(LogType::Error, "[InstanceController](CheckLODDistanceValid)LODDistance Null"));
    EXPECT_FALSE(m_Controller->SetLODDensity(std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(Log().Contains(
        LogType::Error,
        "[InstanceController](CheckLODDensityValid)LODDistance Length not Equal lodDensity Length:[2][3]"));
    EXPECT_TRUE(
        m_Controller->SetLODDistance(std::vector<float>{10, 10, 20})); // equal neighbours do not decrease
    // Leaves one distance, so the loop below can replace it with values that have no neighbour to
    // be compared with.
    EXPECT_TRUE(m_Controller->SetLODDistance(std::vector<float>{30}));

    m_Controller->instanceChunkDataList.push_back(Chunk({{0, 0, 0}, {50, 0, 50}}));
    for (const float bad :
         {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
    {
        // Without this, the message logged for an earlier value would satisfy the check for a
        // later one.
        Log().Clear();
        ASSERT_TRUE(m_Controller->SetLODDistance(std::vector<float>{bad})); // a single value passes the check
        m_Controller->BuildInstanceRuntimeData(&m_Camera, true);
        EXPECT_EQ(m_Controller->CellSlotCount(), 0) << bad;
        EXPECT_TRUE(Log().Contains(LogType::Error, "(BuildInstanceRuntimeData)Invalid cell size")) << bad;
    }
}

TEST_F(StaticControllerTest, HugeCoordinatesAreRefusedInsteadOfLoopingForever)
{
    // The x span of 6e9 gives about 2e8 columns of 30 units and the z span of 1e9 about 3.3e7
    // rows, so their product of more than 6e15 does not fit in 32 bits.
    m_Controller->instanceChunkDataList.push_back(Chunk({{-3.0e9f, 0, 0}, {3.0e9f, 0, 1.0e9f}}));
    m_Controller->Enable(&m_Camera);
    EXPECT_EQ(m_Controller->CellSlotCount(), 0);
    EXPECT_TRUE(Log().Contains(LogType::Error, "(BuildInstanceRuntimeData)Too many cells"));

    // Positions at 2^25 with cell size 30: float steps would not move; integer counts do.
    auto far = std::make_unique<StaticInstancingController>();
    // Floats are 4 apart at 2^25 and 100 is a multiple of 4, so both positions are exact and
    // really lie 100 units apart.
    far->instanceChunkDataList.push_back(Chunk({{33554432.0f, 0, 0}, {33554432.0f + 100.0f, 0, 0}}));
    far->Enable(&m_Camera);
    EXPECT_GE(far->CellSlotCount(), 1);
}

TEST_F(StaticControllerTest, EventsAreHandledAtOnceOrSpreadOverFramesInOrder)
{
    std::vector<glm::vec3> positions;
    for (int i = 0; i < 8000; ++i)
    {
        // Twenty grids per row and 400 rows 0.05 apart cover x 0..19 and z 0..19.95, which fits in
        // one cell of 30 units.
        positions.emplace_back(static_cast<float>(i % 20), 0.0f, static_cast<float>(i / 20) * 0.05f);
    }
    // With no fade time, grids go straight into the common group, so its instance count equals the
    // number of shown grids.
    m_Controller->lodFadeTime = 0.0f;
    m_Controller->instanceChunkDataList.push_back(Chunk(positions, 1));
    m_Controller->Enable(&m_Camera);
    ASSERT_EQ(m_Controller->CellSlotCount(), 1);
    EnableAllCells();
    auto& group = *m_Controller->Cell(0)->cullingGroup;
    ASSERT_TRUE(group.Enabled());

    // Frames 0: inside the callback.
    ReportGrid(0, 0, true, 0);
    EXPECT_EQ(Common(0, 0), 1);
    // Brings the count back to zero, so the totals below come only from the spread events.
    ReportGrid(0, 0, false, 0);

    m_Controller->SetMaxCullingEventProcessFrames(40);
    // A request for 40 frames is clamped to 10.
    EXPECT_EQ(m_Controller->MaxCullingEventProcessFrames(), 10);
    m_Controller->SetMaxCullingEventProcessFrames(4);
    Testing::Scripted(group.ServiceGroup()).SetScripted(true);
    for (int i = 0; i < 8000; ++i)
    {
        Testing::Scripted(group.ServiceGroup()).SetScriptedState(i, true, 0);
    }
    Culling().EvaluateAll();
    EXPECT_EQ(m_Controller->QueuedEventCount(), 8000);
    Frame();
    // 8000 events over 4 frames make 2000 per frame.
    EXPECT_EQ(Common(0, 0), 2000);
    Frame();
    EXPECT_EQ(Common(0, 0), 4000);
    // The share stays fixed for the batch. Dividing the remaining 6000 by 4 again would give 1500
    // here.
    EXPECT_EQ(m_Controller->LastFrameProcessedCullingEventCount(), 2000);

    // Immediate again while 4000 are queued: the queue goes first, so hiding the grid whose
    // "shown" event is last in the queue wins, and nothing is left for later frames.
    m_Controller->SetMaxCullingEventProcessFrames(0);
    Testing::Scripted(group.ServiceGroup()).SetScriptedState(7999, false, 0);
    Culling().EvaluateAll();
    EXPECT_EQ(m_Controller->QueuedEventCount(), 0);
    // The 4000 waiting events bring the count to 8000 and the new one hides a single grid. In the
    // opposite order, the queued show event would come last and leave 8000.
    EXPECT_EQ(Common(0, 0), 7999);
    Frame();
    EXPECT_FALSE(m_Controller->Cell(0)->runtimeGridList[7999]->gridDataList[0].isVisible);
    EXPECT_EQ(Common(0, 0), 7999);
}

TEST_F(StaticControllerTest, CellsFollowTheFrustumWithADelayedDisable)
{
    m_Controller->instanceChunkDataList.push_back(Chunk({{0, 0, 40}, {0, 0, -40}}));
    m_Controller->Enable(&m_Camera); // camera at the origin looking along +z
    ASSERT_EQ(m_Controller->CellSlotCount(), 2);
    // One full cycle: start the frustum job, let the camera pass collect it, then advance a frame
    // so that the disable delay can run down.
    auto run = [&]
    {
        m_Controller->RecalculateEnabledInstanceBoundsCullingGroup(&m_Camera);
        EXPECT_TRUE(m_Controller->IsFrustumCullingJobRunning());
        m_Controller->BeginCameraRendering({}, &m_Camera, true);
        Frame();
    };
    run();
    // Picks the cells by position, so the test does not depend on how they are numbered.
    const int front = m_Controller->Cell(0)->bounds.center.z > 0 ? 0 : 1;
    const int back = 1 - front;
    EXPECT_TRUE(m_Controller->Cell(front)->cullingGroup->Enabled());
    EXPECT_FALSE(m_Controller->Cell(back)->cullingGroup->Enabled());
    EXPECT_EQ(m_Camera.FarClip(), 1000.0f); // restored after the planes

    // Turn away for half a second and back: never disabled.
    m_Camera.rotation = glm::angleAxis(glm::pi<float>(), glm::vec3(0, 1, 0));
    for (int i = 0; i < 30; ++i)
    {
        run();
    }
    // Thirty frames are half the delay of about 60, so the cell is still enabled but its countdown
    // has begun.
    EXPECT_TRUE(m_Controller->IsWaitingForDisable(front));
    m_Camera.rotation = glm::quat(1, 0, 0, 0);
    run();
    EXPECT_FALSE(m_Controller->IsWaitingForDisable(front));
    // Ninety frames are longer than the whole delay, so a countdown that had survived the turn
    // back would disable the cell here.
    for (int i = 0; i < 90; ++i)
    {
        run();
    }
    EXPECT_TRUE(m_Controller->Cell(front)->cullingGroup->Enabled());
    // Away for longer than a second: disabled.
    m_Camera.rotation = glm::angleAxis(glm::pi<float>(), glm::vec3(0, 1, 0));
    // Two frames more than a second. The other cell is enabled again in the same stretch, since
    // only disabling is delayed.
    for (int i = 0; i < 62; ++i)
    {
        run();
    }
    EXPECT_FALSE(m_Controller->Cell(front)->cullingGroup->Enabled());
    EXPECT_TRUE(m_Controller->Cell(back)->cullingGroup->Enabled());
}

TEST_F(StaticControllerTest, DrawsCommonGroupsThenFadeGroupsForTheMainCameraOnly)
{
    auto chunk = Chunk({{0, 0, 0}, {1, 0, 0}}, 3);
    // Must be changed before Enable, because the build turns this index into a render group slot.
    chunk->gridList[1].gridDataList[0].prototypeIndex = 1;
    m_Controller->instanceChunkDataList.push_back(chunk);
    m_Controller->Enable(&m_Camera);
    EnableAllCells();
    ReportGrid(0, 0, true, 0); // fades in
    Frame();
    // Gives grid 0 time to finish its fade and settle in the common group. Grid 1 is shown
    // afterwards and advanced by one frame only, so it is still fading when the draws are
    // recorded.
    for (int i = 0; i < 18; ++i)
    {
        Frame();
    }
    ReportGrid(0, 1, true, 1); // fading in at 1
    Frame();
    Render().ClearRecords();
    m_Controller->BeginCameraRendering({}, &m_Camera, false);
    EXPECT_TRUE(Render().Draws().empty());
    m_Controller->BeginCameraRendering({}, &m_Camera, true);
    // One instance per datum although each holds three units: one settled and one fading.
    EXPECT_EQ(m_Controller->InstanceCount(), 2); // density 1 by default
    ASSERT_EQ(Render().Draws().size(), 2u);
    EXPECT_EQ(Render().Draws()[0].mesh, m_Grass->meshes[0]);  // common group of slot 0
    EXPECT_EQ(Render().Draws()[1].mesh, m_Flower->meshes[1]); // fade group of slot 1
    EXPECT_TRUE(Render().Draws()[1].hasProperties);

    m_Controller->DebugDrawMeshInstanced = true;
    m_Controller->DebugShadowCastingMode = Platform::Render::ShadowCastingMode::ShadowsOnly;
    Render().ClearRecords();
    m_Controller->BeginCameraRendering({}, &m_Camera, true);
    ASSERT_FALSE(Render().Draws().empty());
    EXPECT_EQ(Render().Draws()[0].castShadows, Platform::Render::ShadowCastingMode::ShadowsOnly);
}

TEST_F(StaticControllerTest, RebuildsOnSwitchesAndClearsEverythingOnDisable)
{
    // At x = 0 and x = 40 the grids fall into columns 30 / 30 = 1 and 70 / 30 = 2, hence two
    // cells.
    auto chunk = Chunk({{0, 0, 0}, {40, 0, 0}});
    // A public rebuild before any build runs the first-time steps.
    m_Controller->instanceChunkDataList.push_back(chunk);
    m_Controller->BuildInstanceRuntimeData(&m_Camera, false);
    EXPECT_EQ(m_Controller->RenderGroupSlotCount(), 2);
    EXPECT_EQ(m_Controller->CellSlotCount(), 2);

    // Enabling again replaces the groups (the old material copies are destroyed).
    const int live = Render().LiveMaterialCount();
    m_Controller->Enable(&m_Camera);
    m_Controller->Enable(&m_Camera);
    EXPECT_EQ(Render().LiveMaterialCount(), live);

    EnableAllCells();
    ReportGrid(0, 0, true, 0);
    // The change is noticed in one Update and carried out in the next, so the first frame only
    // marks the rebuild as pending.
    m_Controller->useCustomValue = true;
    Frame();
    EXPECT_TRUE(m_Controller->IsRebuildPending());
    Frame();
    EXPECT_FALSE(m_Controller->IsRebuildPending());
    // A rebuild keeps the chunk list, whereas Disable below empties it.
    EXPECT_EQ(m_Controller->instanceChunkDataList.size(), 1u);
    EXPECT_TRUE(m_Controller->CommonGroup(0)->UseCustomValue());
    EXPECT_FALSE(chunk->gridList[0].gridDataList[0].isVisible); // fresh runtime state

    m_Controller->Disable();
    EXPECT_TRUE(m_Controller->instanceChunkDataList.empty());
    EXPECT_EQ(m_Controller->CellSlotCount(), 0);
    EXPECT_EQ(m_Controller->RenderGroupSlotCount(), 0);
    for (const auto& record : Render().MaterialCopies())
    {
        EXPECT_FALSE(Render().IsAlive(record.copy));
    }
    std::vector<const Platform::Render::RenderObject*> list{&m_Grass->root};
    // The radius of 100 covers both former grid positions, so the empty result comes from the
    // cleared state and not from a miss. The caller's prototype list must stay as it was.
    EXPECT_TRUE(m_Controller->DestroyGrassCircle({0, 0}, 100, list).empty());
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(m_Controller->Coord2GridListMap(), nullptr);
}

TEST(InstancingCoordTest, CombineAndSplit)
{
    // The first coordinate goes in the upper 16 bits and the second in the lower 16: 3 * 65536 + 7
    // = 196615. Fractions are dropped and the height of a vec3 is ignored.
    EXPECT_EQ(ToCombineCoord(3, 7), 196615);
    EXPECT_EQ(ToCombineCoord(glm::vec3(3.9f, 100.0f, 7.2f)), 196615);
    EXPECT_EQ(ToCombineCoord(glm::vec2(3.0f, 7.0f)), 196615);
    EXPECT_EQ(GetPositionByCoord(196615), glm::vec2(3, 7));
    // The upper half keeps its sign and the lower half is read as unsigned, so a negative first
    // coordinate and the largest second one both survive the round trip.
    EXPECT_EQ(GetPositionByCoord(ToCombineCoord(-5, 65535)), glm::vec2(-5, 65535));
    // Out-of-range floats saturate instead of being undefined.
    (void)ToCombineCoord(glm::vec3(1e30f, 0, std::numeric_limits<float>::quiet_NaN()));
}

/// The camera flies over a static field while events arrive spread over frames; every frame the
/// bookkeeping must hold. Runs on both job backends.
class StaticSoakTest : public StaticControllerTest,
                       public ::testing::WithParamInterface<Platform::Jobs::JobBackend>
{
};

// Mixes frustum jobs, delayed disabling, spread events and fades in one run, checking invariants
// instead of exact counts.
TEST_P(StaticSoakTest, CameraFlightKeepsTheBookkeeping)
{
    Platform::Jobs::InstallJobScheduler(Host(), GetParam(), 4);
    SceneryParams params;
    params.prototypes = {&m_Grass->root, &m_Flower->root};
    params.size = glm::vec2(400.0f);
    params.gridSpacing = 8.0f;
    params.unitsPerGrid = 4;
    m_Controller->instanceChunkDataList.push_back(std::make_shared<InstancingChunkData>(MakeScenery(params)));
    // One entry per LOD distance; a list of another length would be refused.
    m_Controller->SetLODDensity(std::vector<int>{4, 2});
    m_Controller->SetMaxCullingEventProcessFrames(3);
    m_Camera.farClipPlane = 300.0f;
    m_Controller->Enable(&m_Camera);
    int maxFading = 0;
    for (int frame = 0; frame < 240; ++frame)
    {
        // Over 240 frames x reaches 597.5 and z swings between about 120 and 280. The camera turns
        // 0.08 radians per frame, about three full turns in total, so cells keep entering and
        // leaving the view.
        m_Camera.position =
            glm::vec3(static_cast<float>(frame) * 2.5f, 2.0f, 200.0f + 80.0f * std::sin(frame * 0.05f));
        m_Camera.rotation = glm::angleAxis(frame * 0.08f, glm::vec3(0, 1, 0));
        // Switches from spreading to immediate handling halfway through the flight, when events
        // may still be queued.
        if (frame == 120)
        {
            m_Controller->SetMaxCullingEventProcessFrames(0);
        }
        Frame();
        m_Controller->RecalculateEnabledInstanceBoundsCullingGroup(&m_Camera);
        m_Controller->BeginCameraRendering({}, &m_Camera, true);
        Culling().EvaluateAll();
        // Frame has validated the state after Update; this second check covers what the job
        // results and the new culling events changed since.
        Check();
        maxFading = std::max(maxFading, m_Controller->LODFadingGridCount());
        // Stops at the first bad frame, so one fault does not repeat its messages for the rest of
        // the flight.
        if (HasFailure())
        {
            return;
        }
    }
    // Guards against an empty pass: the invariants would also hold if no grid were ever shown or
    // faded.
    EXPECT_GT(maxFading, 10);
    EXPECT_GT(m_Controller->InstanceCount(), 0);
    EXPECT_FALSE(Log().Contains(LogType::Error, "Impossible"));
}

// The same flight runs with both backends, so a failure with only one of them points to job
// execution rather than to the controller's logic.
INSTANTIATE_TEST_SUITE_P(Backends, StaticSoakTest,
                         ::testing::Values(Platform::Jobs::JobBackend::Inline,
                                           Platform::Jobs::JobBackend::Tbb));

} // namespace
} // namespace Keldra::Rendering
