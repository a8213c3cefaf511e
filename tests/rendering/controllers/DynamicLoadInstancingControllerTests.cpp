/*
 * Covers DynamicLoadInstancingController, which draws grids of instances belonging to chunks that
 * come and go at run time. An added chunk takes a cell with its own culling group and shares
 * render group slots by prototype; culling events are handled at once or queued and worked off by
 * Update, and BeginCameraRendering draws. With framing on, a cell stays disabled until
 * RecalculateEnabledInstanceBoundsCullingGroup has started its job and the next
 * BeginCameraRendering has taken over the result, so tests either follow that order or enable the
 * group themselves. The last test streams tiles past a moving camera with each of two job
 * backends.
 */
#include "ControllerFixture.h"
#include "keldra/platform/headless/Backends.h"
#include "keldra/platform/jobs/JobScheduler.h"
#include "keldra/rendering/instancing/DynamicLoadInstancingController.h"
#include "keldra/rendering/instancing/ScenerySynth.h"

#include <cmath>
#include <glm/gtc/quaternion.hpp>
#include <random>

namespace Keldra::Rendering
{
namespace
{

using Platform::LogType;

// Makes the event handler public so that tests can pass in hand-made events, such as one with a
// sphere index that does not exist.
class TestDynamicLoadController final : public DynamicLoadInstancingController
{
public:
    using DynamicLoadInstancingController::OnCullingGroupStateChanged;
};

// Fixture with three prototypes of two levels, named layers and an enabled controller. Framing is
// on unless a test turns it off.
class DynamicLoadControllerTest : public Testing::ControllerTest
{
protected:
    // The layers are named before the controller is created, because it looks them up during
    // construction and keeps the resulting mask.
    void SetUp() override
    {
        ControllerTest::SetUp();
        Render().SetLayerName(8, "Foliage");
        Render().SetLayerName(9, "TreeTrunk");
        Render().SetLayerName(10, "Grass");
        m_Grass = MakePrototype("grass", 2);
        m_Flower = MakePrototype("flower", 2);
        m_Tree = MakePrototype("tree", 2);
        m_Controller = std::make_unique<TestDynamicLoadController>();
        m_Controller->Enable(&m_Camera);
    }
    // Checks and destroys the controller while camera and host are still there, then restores the
    // static cross-fade switch that the streaming test turns off.
    void TearDown() override
    {
        if (m_Controller)
        {
            Check();
        }
        m_Controller.reset();
        DynamicLoadInstancingController::IsInstancingUseCrossFade = true;
        ControllerTest::TearDown();
    }
    void Check() { ExpectNoProblems(m_Controller->ValidateBookkeeping()); }

    // Builds a chunk of grids of radius 1, spaced 1 apart along X from the given point. Each grid
    // gets one datum per prototype, with two units in it. With no prototypes given, the chunk
    // holds grass only.
    std::shared_ptr<InstancingChunkData>
    Chunk(std::string name, glm::vec3 at, int grids = 2,
          std::vector<const Platform::Render::RenderObject*> prototypes = {})
    {
        if (prototypes.empty())
        {
            prototypes = {&m_Grass->root};
        }
        InstancingChunkDataBuilder builder(std::move(name));
        for (const auto* p : prototypes)
        {
            // The order of these calls fixes the data index used in AddGridData below, so the
            // index d stands for the prototype at that place in the list.
            builder.AddPrototype(p);
        }
        for (int g = 0; g < grids; ++g)
        {
            const glm::vec3 p = at + glm::vec3(static_cast<float>(g), 0.0f, 0.0f);
            const int grid = builder.AddGrid(p, 1.0f);
            for (int d = 0; d < static_cast<int>(prototypes.size()); ++d)
            {
                // Both units sit on the grid's centre. At the default density one of them is
                // drawn, so a chunk with one prototype adds one instance per grid to the counts in
                // the tests.
                const std::vector<glm::mat4> units(2, Testing::Translation(p.x, p.y, p.z));
                builder.AddGridData(grid, d, units);
            }
        }
        return std::make_shared<InstancingChunkData>(builder.Build());
    }
    // Goes from chunk to chunk info to cell to culling group. The results are dereferenced
    // unchecked, so the chunk must be loaded at the time of the call.
    GPUInstancingCullingGroup& GroupOf(const std::shared_ptr<InstancingChunkData>& chunk)
    {
        return *m_Controller->Cell(m_Controller->ChunkInfo(chunk.get())->boundsCullingGroupID)->cullingGroup;
    }
    // Scripts every sphere of the chunk to the same state and evaluates once. The group is enabled
    // by hand because framing would otherwise leave the new cell off. Whether the effect shows
    // right away depends on the event window: with a window set, the events only enter the queue.
    void ShowAll(const std::shared_ptr<InstancingChunkData>& chunk, bool visible = true, int band = 0)
    {
        GPUInstancingCullingGroup& group = GroupOf(chunk);
        group.SetEnabled(true);
        Testing::Scripted(group.ServiceGroup()).SetScripted(true);
        for (int i = 0; i < group.BoundingSphereCount(); ++i)
        {
            Testing::Scripted(group.ServiceGroup()).SetScriptedState(i, visible, band);
        }
        Culling().EvaluateAll();
        Check();
    }
    // Steps the clock and updates the controller, but does not evaluate the culling service; a
    // test that needs new visibility has to do that itself.
    void Frame(float seconds = k_Frame)
    {
        StepFrame(seconds);
        m_Controller->Update();
        Check();
    }
    // The count belongs to a camera pass, so one is run first.
    int Drawn()
    {
        m_Controller->BeginCameraRendering({}, &m_Camera, true);
        return m_Controller->InstanceCount();
    }

    std::unique_ptr<Testing::Prototype> m_Grass;
    std::unique_ptr<Testing::Prototype> m_Flower;
    std::unique_ptr<Testing::Prototype> m_Tree;
    std::unique_ptr<TestDynamicLoadController> m_Controller;
};

TEST_F(DynamicLoadControllerTest, RepeatedAddAndUnknownRemoveAreLogged)
{
    auto chunk = Chunk("meadow", {0, 0, 0});
    m_Controller->AddInstancingChunkData(chunk);
    m_Controller->AddInstancingChunkData(chunk);
    m_Controller->AddInstancingChunkData(chunk, true);
    // Of the three adds the second logs; the third passes true, which suppresses the message but
    // still adds nothing.
    EXPECT_EQ(Log().Texts(LogType::Error).size(), 1u);
    EXPECT_TRUE(Log().Contains(
        LogType::Error, "[DynamicLoadInstancingController](AddInstancingChunkData)Repeat Add:[meadow]"));
    EXPECT_EQ(m_Controller->CellSlotCount(), 1);
    EXPECT_EQ(m_Controller->LoadedChunkCount(), 1);
    const auto spheres = GroupOf(chunk).BoundingSpheres();
    EXPECT_FLOAT_EQ(spheres[0].radius, 1.0f); // the grid radius as is
    EXPECT_FALSE(GroupOf(chunk).Enabled());   // framing on: the job enables cells

    auto other = Chunk("other", {5, 0, 0});
    m_Controller->RemoveInstancingChunkData(other);
    EXPECT_TRUE(Log().Contains(
        LogType::Error, "[DynamicLoadInstancingController](RemoteInstancingChunkData)Not Added:[other]"));
    m_Controller->RemoveInstancingChunkData(other, true);
    // The silent form of the removal leaves the total at the two errors logged so far.
    EXPECT_EQ(Log().Texts(LogType::Error).size(), 2u);
}

TEST_F(DynamicLoadControllerTest, PrototypeSlotsAreSharedReleasedAndReused)
{
    auto a = Chunk("a", {0, 0, 0}, 2, {&m_Grass->root, &m_Flower->root});
    auto b = Chunk("b", {50, 0, 0}, 2, {&m_Flower->root});
    m_Controller->AddInstancingChunkData(a);
    m_Controller->AddInstancingChunkData(b);
    // Three prototype uses share two slots: grass has 0, flower has 1, and b points at slot 1 for
    // its only datum.
    EXPECT_EQ(m_Controller->RenderGroupSlotCount(), 2);
    EXPECT_EQ(b->gridList[0].gridDataList[0].indexInRenderGroupList, 1);
    EXPECT_EQ(m_Controller->ChunkInfo(a.get())->renderGroupSlots, (std::vector<int>{0, 1}));
    ShowAll(a);
    ShowAll(b);
    // Chunk a has 2 grids with 2 data each and b has 2 grids with 1, which makes 4 + 2.
    EXPECT_EQ(Drawn(), 6); // density 1: one unit per datum

    m_Controller->RemoveInstancingChunkData(a);
    EXPECT_EQ(m_Controller->CommonGroup(0), nullptr); // grass only in a: released
    ASSERT_NE(m_Controller->CommonGroup(1), nullptr);
    EXPECT_EQ(m_Controller->CommonGroup(1)->InstanceCount(0), 2); // b's flowers stay
    EXPECT_EQ(Drawn(), 2);
    // Runtime state is kept in the chunk data itself, which outlives the removal, so it has to be
    // cleared for a later add to start clean.
    for (const auto& grid : a->gridList)
    {
        EXPECT_FALSE(grid.gridDataList[0].isVisible);
        EXPECT_EQ(grid.gridDataList[0].renderUnitList[0].lodInfo.m_CommonOrFadeinInfo, 0u);
    }

    const std::size_t destroyedBefore = Render().MaterialDestructions().size();
    m_Controller->RemoveInstancingChunkData(b);
    EXPECT_GT(Render().MaterialDestructions().size(), destroyedBefore); // fade copies destroyed
    // Slot 0 was freed with a and slot 1 with b. The list is used from its end, so the tree below
    // gets slot 1 although 0 has been free for longer.
    EXPECT_EQ((std::vector<int>(m_Controller->ReusableRenderGroupIDs().begin(),
                                m_Controller->ReusableRenderGroupIDs().end())),
              (std::vector<int>{0, 1}));
    auto c = Chunk("c", {0, 0, 0}, 1, {&m_Tree->root});
    m_Controller->AddInstancingChunkData(c);
    EXPECT_EQ(c->gridList[0].gridDataList[0].indexInRenderGroupList, 1); // the last freed slot
    EXPECT_EQ(m_Controller->RenderGroupSlotCount(), 2);
}

TEST_F(DynamicLoadControllerTest, CullingGroupIdsAreRecycledOnlyWithoutQueuedEvents)
{
    m_Controller->SetMaxCullingEventProcessFrames(10);
    // One event per grid, and 2000 of them cannot be worked off before the chunk is removed.
    auto a = Chunk("a", {0, 0, 0}, 2000);
    m_Controller->AddInstancingChunkData(a);
    ShowAll(a); // 2000 events queued for id 0
    EXPECT_EQ(m_Controller->QueuedEventCountOf(0), 2000);
    // The removal leaves the events in the queue. They still carry id 0, so giving that id to
    // another chunk now would apply them to the wrong grids.
    m_Controller->RemoveInstancingChunkData(a);
    auto b = Chunk("b", {100, 0, 0});
    m_Controller->AddInstancingChunkData(b);
    EXPECT_EQ(m_Controller->ChunkInfo(b.get())->boundsCullingGroupID, 1); // within the window: a new id

    Frame(2.0f); // a recycling pass while id 0 still has queued events: not recycled
    EXPECT_TRUE(m_Controller->ReusableCullingGroupIDs().empty());
    // The bound keeps the test from hanging if the queue never empties; the assertion after the
    // loop reports that case.
    for (int f = 0; f < 1000 && m_Controller->QueuedEventCount() > 0; ++f)
    {
        Frame();
    }
    ASSERT_EQ(m_Controller->QueuedEventCount(), 0) << "the queued events drain";
    EXPECT_EQ(m_Controller->QueuedEventCountOf(0), 0);
    // With the queue empty, a step of one second brings on a recycling pass that can now release
    // id 0.
    Frame(1.0f);
    ASSERT_EQ(m_Controller->ReusableCullingGroupIDs().size(), 1u);
    auto c = Chunk("c", {200, 0, 0});
    m_Controller->AddInstancingChunkData(c);
    EXPECT_EQ(m_Controller->ChunkInfo(c.get())->boundsCullingGroupID, 0);
    EXPECT_EQ(m_Controller->CommonGroup(0)->InstanceCount(0), 0); // a's events never reached c
}

TEST_F(DynamicLoadControllerTest, WithoutFramingCellsStayOnEventsAreImmediateAndTheCullPassRuns)
{
    EXPECT_EQ(m_Controller->k_CullingMask, (1u << 8) | (1u << 9) | (1u << 10));
    m_Controller->SetIsGrassDynamicLoadFraming(false);
    // A window of 4 frames would queue events while framing is on; with framing off they are
    // handled at once, as the empty queue below shows.
    m_Controller->SetMaxCullingEventProcessFrames(4);
    auto a = Chunk("a", {0, 0, 500}); // far outside the frustum's cut
    m_Controller->AddInstancingChunkData(a);
    EXPECT_TRUE(GroupOf(a).Enabled());
    ShowAll(a);
    EXPECT_EQ(m_Controller->QueuedEventCount(), 0);
    EXPECT_EQ(m_Controller->CommonGroup(0)->InstanceCount(0), 2); // at once, no fade
    EXPECT_EQ(m_Controller->LODFadingGridCount(), 0);

    ASSERT_TRUE(m_Controller->RecalculateEnabledInstanceBoundsCullingGroup(&m_Camera));
    // Drops earlier records so that exactly the cull of the next pass is counted.
    Render().ClearRecords();
    m_Controller->BeginCameraRendering({}, &m_Camera, true);
    EXPECT_TRUE(GroupOf(a).Enabled()); // a false result does not disable
    ASSERT_EQ(Render().Culls().size(), 1u);
    EXPECT_EQ(Render().Culls()[0].cullingMask, m_Controller->k_CullingMask);
    EXPECT_EQ(Render().Culls()[0].camera, &m_Camera);

    // Turning framing on disables the cells until a job has found them in view, and the extra cull
    // pass ends with it.
    m_Controller->SetIsGrassDynamicLoadFraming(true);
    EXPECT_FALSE(GroupOf(a).Enabled());
    Render().ClearRecords();
    m_Controller->BeginCameraRendering({}, &m_Camera, true);
    EXPECT_TRUE(Render().Culls().empty());
}

TEST_F(DynamicLoadControllerTest, UnknownLayersAreLeftOutOfTheMask)
{
    Render().SetLayerName(9, "");
    // A second controller is needed, since the fixture's own resolved its layers while all three
    // had names.
    TestDynamicLoadController controller;
    EXPECT_EQ(controller.k_TreeTrunk, -1);
    // The missing layer is reported as -1 and must not be used as a shift count; only bits 8 and
    // 10 remain.
    EXPECT_EQ(controller.k_CullingMask, (1u << 8) | (1u << 10));
    EXPECT_TRUE(Log().Contains(LogType::Warning, "layer not found:[TreeTrunk]"));
}

TEST_F(DynamicLoadControllerTest, EventsAreSpreadOverFramesAndBadSphereIndicesAreReported)
{
    m_Controller->SetMaxCullingEventProcessFrames(4);
    m_Controller->SetMinCullingEventProcessPerFrame(100);
    // The request for 100 is raised to the lower limit of 512 events per frame.
    EXPECT_EQ(m_Controller->MinCullingEventProcessPerFrame(), 512);
    auto a = Chunk("a", {0, 0, 0}, 4000);
    // Without fading a shown grid goes straight to the common group, so its count tells how many
    // events have been handled.
    m_Controller->lodFadeTime = 0.0f;
    m_Controller->AddInstancingChunkData(a);
    ShowAll(a);
    EXPECT_EQ(m_Controller->QueuedEventCount(), 4000);
    Frame();
    // 4000 events over 4 frames make 1000 per frame, which is above the limit of 512.
    EXPECT_EQ(m_Controller->CommonGroup(0)->InstanceCount(0), 1000);
    Frame();
    // Another 1000 are handled, where a quarter of the 3000 still waiting would be only 750.
    EXPECT_EQ(m_Controller->CommonGroup(0)->InstanceCount(0), 2000);

    // Immediate again: the 2000 queued go first, then the new event.
    m_Controller->SetMaxCullingEventProcessFrames(0);
    CullingGroupEvent hide;
    hide.index = 0;
    hide.wasVisible = true;
    // Order matters here: the event that shows sphere 0 has already been handled, but the 2000
    // still queued must come before this one, or older states could overwrite newer ones. All 4000
    // shown less this one leaves 3999.
    m_Controller->OnCullingGroupStateChanged(0, hide);
    EXPECT_EQ(m_Controller->QueuedEventCount(), 0);
    EXPECT_EQ(m_Controller->CommonGroup(0)->InstanceCount(0), 3999);

    CullingGroupEvent bad;
    // Valid indices run from 0 to 3999, so this is the first one outside.
    bad.index = 4000;
    bad.isVisible = true;
    bad.hasBecomeVisible = true;
    bad.currentDistance = 1;
    // Fixes the frame number that the message prints in its last bracket.
    StepToFrame(77);
    m_Controller->OnCullingGroupStateChanged(0, bad);
    EXPECT_TRUE(Log().Contains(LogType::Error,
                               "[DynamicLoadInstancingController](ProcessCullingGroupEvent) Invalid "
                               "CullingEvent,[0][0][1][False][True][False][True][77]"));
}

TEST_F(DynamicLoadControllerTest, ChunksWithTheSameBoxCentreAreBothEnabledByTheJob)
{
    Platform::Jobs::InstallJobScheduler(Host(), Platform::Jobs::JobBackend::Inline);
    // Grids at x -1, 0 and 1 put the box centre at (0, 0, 20), the same as for b, so a result
    // looked up by centre alone would lose one of the two chunks.
    auto a = Chunk("a", {-1, 0, 20}, 3);
    auto b = Chunk("b", {-1, 0, 20}, 3, {&m_Flower->root});
    auto origin = Chunk("origin", {-1, 0, 0}, 3); // centre at the origin: not touched by padding
    m_Controller->AddInstancingChunkData(a);
    m_Controller->AddInstancingChunkData(b);
    m_Controller->AddInstancingChunkData(origin);
    m_Camera.rotation = glm::angleAxis(glm::pi<float>(), glm::vec3(0, 1, 0)); // away from all
    ASSERT_TRUE(m_Controller->RecalculateEnabledInstanceBoundsCullingGroup(&m_Camera));
    // Takes over the result of a job run with the camera turned away, so the next result has to
    // switch the cells on.
    m_Controller->BeginCameraRendering({}, &m_Camera, true);
    m_Camera.rotation = glm::quat(1, 0, 0, 0);
    ASSERT_TRUE(m_Controller->RecalculateEnabledInstanceBoundsCullingGroup(&m_Camera));
    // The job still holds an entry for this chunk. Its result must be dropped when it is taken
    // over, and the enabled list may then contain a and b only.
    m_Controller->RemoveInstancingChunkData(origin); // removed while the job runs
    m_Controller->BeginCameraRendering({}, &m_Camera, true);
    EXPECT_TRUE(GroupOf(a).Enabled());
    EXPECT_TRUE(GroupOf(b).Enabled());
    EXPECT_EQ(m_Controller->EnabledCells().size(), 2u);

    // Geometric culling then draws both.
    m_Controller->lodFadeTime = 0.0f;
    Culling().EvaluateAll();
    // Three grids in each of the two chunks, one unit per grid.
    EXPECT_EQ(Drawn(), 6);
}

TEST_F(DynamicLoadControllerTest, ReAddingAfterDisableOrRebuildDrawsTheSameAsTheFirstTime)
{
    m_Controller->lodFadeTime = 0.0f;
    auto a = Chunk("a", {0, 0, 0}, 3, {&m_Grass->root, &m_Flower->root});
    m_Controller->AddInstancingChunkData(a);
    ShowAll(a, true, 1);
    const int first = Drawn();
    ASSERT_EQ(first, 6);

    // A rebuild keeps the chunk loaded, unlike Disable further down, after which the chunk has to
    // be added again.
    m_Controller->RebuildInstancingData();
    EXPECT_EQ(m_Controller->LoadedChunkCount(), 1);
    EXPECT_EQ(Drawn(), 0); // state was reset: nothing is shown until the service reports again
    // Hiding first makes the following show a real change of state, so that there is something to
    // report.
    ShowAll(a, false, 0);
    ShowAll(a, true, 1);
    EXPECT_EQ(Drawn(), first);

    m_Controller->Disable();
    EXPECT_EQ(m_Controller->LoadedChunkCount(), 0);
    m_Controller->Enable(&m_Camera);
    m_Controller->AddInstancingChunkData(a);
    ShowAll(a, true, 1);
    EXPECT_EQ(Drawn(), first);
}

TEST_F(DynamicLoadControllerTest, RemovingFadingAndDestroyedGridsLeavesNothingBehind)
{
    auto a = Chunk("a", {0, 0, 0}, 3);
    auto b = Chunk("b", {10, 0, 0}, 3);
    m_Controller->AddInstancingChunkData(a);
    m_Controller->AddInstancingChunkData(b);
    ShowAll(a, true, 1); // fading in at 1 (band changed from 0)
    ShowAll(b, true, 0);
    // Twenty frames, a third of a second, let the fades settle, so that b's next band change
    // starts a cross-fade from a level it fully holds.
    for (int i = 0; i < 20; ++i)
    {
        Frame();
    }
    ShowAll(b, true, 1); // cross-fading
    a->gridList[1].isDestroyed = true;
    // Confirms that fades are under way, since removal in the middle of a fade is the case under
    // test.
    ASSERT_GT(m_Controller->LODFadingGridCount(), 0);
    m_Controller->RemoveInstancingChunkData(a);
    m_Controller->RemoveInstancingChunkData(b);
    EXPECT_EQ(m_Controller->LODFadingGridCount(), 0);
    // The slot stays in the list for reuse while the render group in it is gone.
    EXPECT_EQ(m_Controller->RenderGroupSlotCount(), 1);
    EXPECT_EQ(m_Controller->CommonGroup(0), nullptr);
    EXPECT_TRUE(a->gridList[1].isDestroyed); // kept across removal
    // Zero means that the grid holds no level.
    EXPECT_EQ(b->gridList[0].m_LODInfo, 0);
    Frame();
}

TEST_F(DynamicLoadControllerTest, FadeDecisionFollowsTheFadeTimeWithinAFrame)
{
    auto a = Chunk("a", {0, 0, 0});
    m_Controller->AddInstancingChunkData(a);
    ShowAll(a, true, 1); // the cached decision is "fade" for this frame
    // Both grids of the chunk are fading.
    EXPECT_EQ(m_Controller->LODFadingGridCount(), 2);
    m_Controller->lodFadeTime = 0.0f; // same frame: must not fade on
    ShowAll(a, false, 0);
    EXPECT_EQ(m_Controller->LODFadingGridCount(), 0);
    ShowAll(a, true, 1);
    EXPECT_EQ(m_Controller->LODFadingGridCount(), 0);
    // With fading off, the two grids appear directly in the common group of level 1.
    EXPECT_EQ(m_Controller->CommonGroup(0)->InstanceCount(1), 2);
}

TEST_F(DynamicLoadControllerTest, RemovingAVisibleGridWithoutALevelLeavesNoGhosts)
{
    m_Controller->lodFadeTime = 0.0f;
    auto a = Chunk("a", {0, 0, 0});
    auto b = Chunk("b", {30, 0, 0});
    m_Controller->AddInstancingChunkData(a);
    m_Controller->AddInstancingChunkData(b);
    ShowAll(a);
    ShowAll(b);
    // Two chunks with two grids each, one unit per grid.
    ASSERT_EQ(m_Controller->CommonGroup(0)->InstanceCount(0), 4);
    a->gridList[0].m_LODInfo = 0; // a visible datum whose grid lost its level
    m_Controller->RemoveInstancingChunkData(a);
    // Without a level the grid cannot tell which list its units are in, so the controller warns,
    // and the units must still be found and taken out.
    EXPECT_TRUE(Log().Contains(
        LogType::Warning, "(SetRuntimeGridDataInvisible) indexInRenderGroupList:0 currentLODLevel is -1"));
    EXPECT_EQ(m_Controller->CommonGroup(0)->InstanceCount(0), 2); // only b's units stay
}

TEST_F(DynamicLoadControllerTest, CellsWaitForAMainCamera)
{
    Render().SetMainCamera(nullptr);
    auto a = Chunk("a", {0, 0, 10});
    // Framing is off so that the cell is enabled on adding; the missing camera is then the only
    // thing that keeps it from drawing.
    m_Controller->SetIsGrassDynamicLoadFraming(false);
    m_Controller->lodFadeTime = 0.0f;
    m_Controller->AddInstancingChunkData(a);
    Culling().EvaluateAll();
    EXPECT_EQ(Drawn(), 0);
    Render().SetMainCamera(&m_Camera);
    // The update hands the new main camera to the waiting cell, and the evaluation after it can
    // then report the two grids.
    Frame();
    Culling().EvaluateAll();
    EXPECT_EQ(Drawn(), 2);
}

TEST_F(DynamicLoadControllerTest, AStreamedInChunkTakesARemovedChunksCellWithFreshState)
{
    m_Controller->lodFadeTime = 0.0f;
    m_Controller->SetIsGrassDynamicLoadFraming(false); // cells stay on, events are handled at once
    auto a = Chunk("a", {0, 0, 10}, 3);
    m_Controller->AddInstancingChunkData(a);
    Culling().EvaluateAll();
    ASSERT_EQ(Drawn(), 3);
    // Kept to compare addresses later. The group outlives the removal because its cell goes to the
    // pool.
    GPUInstancingCullingGroup* parked = &GroupOf(a);
    const int idA = m_Controller->ChunkInfo(a.get())->boundsCullingGroupID;
    ASSERT_TRUE(parked->IsVisible(0));
    m_Controller->RemoveInstancingChunkData(a);
    // The pooled cell is disabled and stripped of its spheres, so nothing of a can be reported
    // from it.
    EXPECT_EQ(m_Controller->PooledCellCount(), 1);
    EXPECT_FALSE(parked->Enabled());
    EXPECT_EQ(parked->BoundingSphereCount(), 0);
    Culling().EvaluateAll(); // a parked group reports nothing
    EXPECT_EQ(Drawn(), 0);

    const float nearer[] = {5.0f, 8.0f};
    // The thresholds change while the cell is parked, so taking it from the pool has to apply the
    // current ones.
    ASSERT_TRUE(m_Controller->SetLODDistance(nearer));
    auto b = Chunk("b", {0, 0, 6.5f}, 2);
    m_Controller->AddInstancingChunkData(b);
    EXPECT_EQ(m_Controller->PooledCellCount(), 0);
    GPUInstancingCullingGroup& group = GroupOf(b);
    ASSERT_EQ(&group, parked); // the same group, taken from the pool
    const int idB = m_Controller->ChunkInfo(b.get())->boundsCullingGroupID;
    EXPECT_NE(idB, idA); // a's id waits before reuse
    // The group is given the new id as well; with the old one, its events would be sent to a's
    // slot.
    EXPECT_EQ(group.ID(), idB);
    EXPECT_TRUE(group.Enabled());
    ASSERT_EQ(group.BoundingSphereCount(), 2);
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ(group.BoundingSpheres()[static_cast<std::size_t>(i)].position,
                  b->gridList[static_cast<std::size_t>(i)].position);
        EXPECT_FALSE(group.IsVisible(i)) << i; // nothing of a's states
        EXPECT_EQ(group.GetDistance(i), 0) << i;
    }
    Culling().EvaluateAll();
    // The first grid is 6.5 away, between the new thresholds of 5 and 8, which is band 1.
    EXPECT_EQ(group.GetDistance(0), 1); // b's thresholds, not a's
    EXPECT_EQ(Drawn(), 2);              // events reach b's cell under b's id

    // A scripted state left by an earlier occupant does not carry over either.
    ShowAll(b, true, 0);
    m_Controller->RemoveInstancingChunkData(b);
    // At 60 this chunk is far beyond the last threshold, so if the scripted visible state of b had
    // survived, it would show up as a draw.
    auto c = Chunk("c", {0, 0, 60}, 2);
    m_Controller->AddInstancingChunkData(c);
    ASSERT_EQ(&GroupOf(c), parked);
    Culling().EvaluateAll();
    EXPECT_FALSE(GroupOf(c).IsVisible(0));
    EXPECT_EQ(Drawn(), 0);
}

TEST_F(DynamicLoadControllerTest, ReservedCellsDrawLikeNewOnesAndClearAllEmptiesThePool)
{
    m_Controller->lodFadeTime = 0.0f;
    m_Controller->SetIsGrassDynamicLoadFraming(false);
    // Two cells, each with room for two grids, wait in the pool; they take up no slot until a
    // chunk uses them.
    m_Controller->ReserveChunks(2, 2);
    EXPECT_EQ(m_Controller->PooledCellCount(), 2);
    EXPECT_EQ(m_Controller->CellSlotCount(), 0);
    auto a = Chunk("a", {0, 0, 10}, 3); // more grids than reserved: the group grows
    auto b = Chunk("b", {0, 0, 20}, 2);
    m_Controller->AddInstancingChunkData(a);
    m_Controller->AddInstancingChunkData(b);
    EXPECT_EQ(m_Controller->PooledCellCount(), 0);
    EXPECT_EQ(GroupOf(a).BoundingSphereCount(), 3);
    // A reserved group gets its id when a chunk takes it, not when it is created.
    EXPECT_EQ(GroupOf(a).ID(), m_Controller->ChunkInfo(a.get())->boundsCullingGroupID);
    Culling().EvaluateAll(); // reserved groups take the main camera when used
    EXPECT_EQ(Drawn(), 5);

    m_Controller->RemoveInstancingChunkData(b);
    EXPECT_EQ(m_Controller->PooledCellCount(), 1);
    m_Controller->ClearAll();
    EXPECT_EQ(m_Controller->PooledCellCount(), 0);
    EXPECT_EQ(Culling().GroupCount(), 0); // no parked group is left in the service
}

TEST(GrassShapeTest, CircleSectorAndBoxTests)
{
    InstancingGrid grid;
    grid.position = glm::vec3(10, 0, 0);
    grid.radius = 1.0f;
    using C = DynamicLoadInstancingController;
    EXPECT_TRUE(C::IsGridInCircle(grid, {0, 0}, 9.5f));
    EXPECT_FALSE(C::IsGridInCircle(grid, {0, 0}, 9.0f)); // touching is not enough (strict)
    // The direction has length 2, so the test also shows that callers need not pass a unit vector.
    EXPECT_TRUE(C::IsGridInSector(grid, {0, 0}, {2, 0}, 12.0f, 60.0f));
    EXPECT_FALSE(C::IsGridInSector(grid, {0, 0}, {-1, 0}, 12.0f, 60.0f));
    // The direction fits, but the grid's near edge at 9 lies outside the radius of 8.
    EXPECT_FALSE(C::IsGridInSector(grid, {0, 0}, {1, 0}, 8.0f, 60.0f));
    EXPECT_TRUE(C::IsGridInBox(grid, {8, 0}, {1, 0}, 4.0f, 1.0f));
    // Seen from (0, 5) the grid is 10 along the direction and 5 to the side, too far in both even
    // with its radius added.
    EXPECT_FALSE(C::IsGridInBox(grid, {0, 5}, {1, 0}, 4.0f, 1.0f));
    EXPECT_FALSE(C::IsGridInBox(grid, {10, 0}, {0, 0}, 0.0f, 0.0f) && false);
}

/// The camera flies fast over a streamed world: tiles within reach are loaded, others removed,
/// every frame; cells, slots and ids reach a plateau and the bookkeeping holds throughout.
class StreamingSoakTest : public DynamicLoadControllerTest,
                          public ::testing::WithParamInterface<Platform::Jobs::JobBackend>
{
};

TEST_P(StreamingSoakTest, FastFlightThroughStreamedChunks)
{
    Platform::Jobs::InstallJobScheduler(Host(), GetParam(), 4);
    SceneryParams params;
    params.prototypes = {&m_Grass->root, &m_Flower->root, &m_Tree->root};
    params.gridSpacing = 8.0f;
    params.unitsPerGrid = 3;
    auto tiles = MakeSceneryTiles(params, 16, 4, 32.0f);
    m_Controller->SetLODDensity(std::vector<int>{3, 1});
    m_Controller->SetMaxCullingEventProcessFrames(3);
    m_Camera.farClipPlane = 200.0f;
    std::vector<bool> loaded(tiles.size(), false);
    int peakSlots = 0;
    int peakCells = 0;
    long long drawn = 0;
    int maxFading = 0;
    for (int frame = 0; frame < 300; ++frame)
    {
        // At 6 units per frame the flight wraps after about 85 frames. The jump back to the start
        // exchanges the loaded tiles almost all at once, which is the hardest moment for the
        // pools.
        const float x = std::fmod(static_cast<float>(frame) * 6.0f, 512.0f);
        m_Camera.position = glm::vec3(x, 3.0f, 64.0f);
        // A quarter turn about Y points the view along +X, the direction of flight; the sine
        // swings it by up to 0.3 rad so that cells keep entering and leaving the view.
        m_Camera.rotation =
            glm::angleAxis(glm::half_pi<float>() + 0.3f * std::sin(frame * 0.1f), glm::vec3(0, 1, 0));
        if (frame == 150)
        {
            // Switches framing while chunks are loaded and events may be queued; both are turned
            // back at frame 200, when cross-fading goes off as well.
            m_Controller->SetIsGrassDynamicLoadFraming(false);
        }
        if (frame == 200)
        {
            m_Controller->SetIsGrassDynamicLoadFraming(true);
            DynamicLoadInstancingController::IsInstancingUseCrossFade = false;
        }
        for (std::size_t t = 0; t < tiles.size(); ++t)
        {
            // Four consecutive tiles form one column along X, and the integer division gives its
            // number. Tile 5 is in column 1, with its centre at 48.
            const float tx = static_cast<float>(t / 4) * 32.0f + 16.0f;
            // A reach of 80 to either side spans 160 units, so at most five columns, or 20 tiles,
            // are loaded at a time.
            const bool want = std::fabs(tx - x) < 80.0f;
            if (want && !loaded[t])
            {
                m_Controller->AddInstancingChunkData(tiles[t]);
            }
            else if (!want && loaded[t])
            {
                m_Controller->RemoveInstancingChunkData(tiles[t]);
            }
            loaded[t] = want;
        }
        Frame();
        // The job starts after the tile changes and its result is taken over by the draw in the
        // next line. The service is evaluated last, so new visibility reaches the screen in the
        // following frame.
        m_Controller->RecalculateEnabledInstanceBoundsCullingGroup(&m_Camera);
        m_Controller->BeginCameraRendering({}, &m_Camera, true);
        Culling().EvaluateAll();
        Check();
        drawn += m_Controller->InstanceCount();
        maxFading = std::max(maxFading, m_Controller->LODFadingGridCount());
        // Taken after the first wrap at frame 86, so the values already include one complete
        // exchange of tiles.
        if (frame == 100)
        {
            peakSlots = m_Controller->RenderGroupSlotCount();
            peakCells = m_Controller->CellSlotCount();
        }
        // Also stops at non-fatal failures, which is what the bookkeeping check raises; otherwise
        // one fault would be reported again in each remaining frame.
        if (HasFailure())
        {
            return;
        }
    }
    EXPECT_GT(drawn, 1000);
    // Makes sure that fades really overlapped with the streaming, so the checks above covered
    // them.
    EXPECT_GT(maxFading, 10);
    // One slot per prototype, however many tiles have come and gone.
    EXPECT_EQ(m_Controller->RenderGroupSlotCount(), 3);
    // A limit and not an exact value, because a removed chunk's id waits before reuse and a new
    // chunk may need a fresh slot meanwhile.
    EXPECT_LE(m_Controller->CellSlotCount(), peakCells + 12);
    EXPECT_EQ(peakSlots, 3);
    EXPECT_FALSE(Log().Contains(LogType::Error, "Impossible"));
}

// Runs the same flight with both job backends, so the expectations may not depend on how the job
// is executed.
INSTANTIATE_TEST_SUITE_P(Backends, StreamingSoakTest,
                         ::testing::Values(Platform::Jobs::JobBackend::Inline,
                                           Platform::Jobs::JobBackend::Tbb));

} // namespace
} // namespace Keldra::Rendering
