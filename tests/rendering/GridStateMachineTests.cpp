/*
 * Sends visibility and distance-band changes through a grid instancing controller and checks where
 * the units end up: in the common group, in the fade group or in neither. Build makes the slots,
 * the grids and a culling group. Report then scripts the culling state of one grid and evaluates,
 * and the culling group's callback passes the resulting event to the controller. Frames moves the
 * clock and lets the controller advance its fades. Some tests build events by hand for
 * combinations that the scripted state would not produce at that point. The controller's
 * bookkeeping is validated after each Report, after each frame of Frames and at teardown.
 */
#include "InstancingFixture.h"
#include "keldra/rendering/instancing/GPUInstancingCullingGroup.h"
#include "keldra/rendering/instancing/GridInstancingControllerBase.h"
#include "keldra/rendering/instancing/InstancingChunkData.h"

#include <gtest/gtest.h>
#include <random>

namespace Keldra::Rendering
{
namespace
{

using Platform::LogType;
using Group = GPUInstancingRenderGroup;

/// The smallest controller: one render-group slot per prototype, nothing else.
class TestGridController final : public GridInstancingControllerBase
{
public:
    // The fade group gets its fade flag from lodFadeTime at the moment the slot is added. A test
    // that changes the time later, such as the one with non-positive times, therefore keeps groups
    // that were built for fading.
    int AddSlot(const Platform::Render::RenderObject* prototype)
    {
        return AddRenderGroupSlot(std::make_unique<Group>(prototype, false),
                                  std::make_unique<Group>(prototype, lodFadeTime > 0.0f));
    }
    int RecorderSize(int slot, int lod, bool fade) const
    {
        const auto& list = fade ? m_LODFadeRenderGroupIndexRecordList : m_RenderGroupIndexRecordList;
        return list[static_cast<std::size_t>(slot)][static_cast<std::size_t>(lod)].Size();
    }
    // Reads the fade record list only. Comparing the returned pointers before and after a
    // transition shows whether the same units still hold the same indices, which instance counts
    // alone cannot show.
    const InstancingRenderUnit* RecorderEntry(int slot, int lod, int index) const
    {
        return m_LODFadeRenderGroupIndexRecordList[static_cast<std::size_t>(slot)]
                                                  [static_cast<std::size_t>(lod)][index];
    }
    using GridInstancingControllerBase::ClearRenderGroups;
    using GridInstancingControllerBase::SetRenderGroupSlot;

protected:
    std::string_view ControllerName() const override { return "StaticInstancingController"; }
};

// In the comments of these tests, S is a settled grid, FI one that fades in, FO one that fades out
// and X(a -> b) a cross-fade from level a to level b. Both scripted state and grid state carry
// over from one Report to the next within a test, so the order of the reports matters.
class GridStateMachineTest : public Testing::InstancingTest
{
protected:
    static constexpr float k_Frame = 1.0f / 60.0f;

    void SetUp() override
    {
        // Has to run first: it installs the render facility, with which MakePrototype creates its
        // meshes and materials, and the host loop that StepFrame drives.
        Testing::InstancingTest::SetUp();
        m_Controller = std::make_unique<TestGridController>();
        StepFrame(0.0); // the first frame of the loop has no duration
        m_Prototypes.push_back(MakePrototype("grass", 2));
        m_Prototypes.push_back(MakePrototype("flower", 2));
    }

    void TearDown() override
    {
        // The check needs a live controller, so it comes before the resets. The culling group goes
        // before the controller because its callback uses the controller, and the base fixture
        // releases the render facility last.
        ExpectConsistent();
        m_Culling.reset();
        m_Controller.reset();
        Testing::InstancingTest::TearDown();
    }

    void ExpectConsistent()
    {
        if (m_Controller == nullptr)
        {
            return;
        }
        const std::vector<std::string> problems = m_Controller->ValidateBookkeeping();
        EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    }

    /// Slots for both prototypes, then `count` grids of `data` grid data (alternating prototypes)
    /// with `units` units each, and one culling group with a sphere per grid in scripted mode.
    void Build(int count, int data = 1, int units = 8)
    {
        for (const auto& p : m_Prototypes)
        {
            // Slots are added to a fresh controller in prototype order, so slot index and
            // prototype index agree. The assignment of indexInRenderGroupList further down relies
            // on this.
            m_Controller->AddSlot(&p->root);
        }
        InstancingChunkDataBuilder builder("chunk");
        for (const auto& p : m_Prototypes)
        {
            builder.AddPrototype(&p->root);
        }
        for (int g = 0; g < count; ++g)
        {
            const int grid = builder.AddGrid(glm::vec3(static_cast<float>(g), 0.0f, 0.0f), 1.0f);
            for (int d = 0; d < data; ++d)
            {
                std::vector<glm::mat4> matrices;
                for (int u = 0; u < units; ++u)
                {
                    matrices.push_back(Testing::Translation(static_cast<float>(g), static_cast<float>(d),
                                                            static_cast<float>(u)));
                }
                // Data alternate between the two prototypes: with three data per grid, data 0 and
                // 2 belong to prototype 0 and datum 1 to prototype 1.
                builder.AddGridData(grid, d % 2, matrices);
            }
        }
        m_Chunk = builder.Build();
        for (InstancingGrid& grid : m_Chunk.gridList)
        {
            for (InstancingGridData& gridData : grid.gridDataList)
            {
                gridData.indexInRenderGroupList = gridData.prototypeIndex; // one slot per prototype
            }
        }
        // The callback reads m_UseFade when an event is delivered, so a test can switch fading
        // between two reports. The distances are handed over here, so a test that wants other
        // bands must set m_Distances before it calls Build.
        m_Culling = std::make_unique<GPUInstancingCullingGroup>(
            &m_Camera,
            [this](int, const CullingGroupEvent& e)
            {
                m_Controller->ProcessCullingGroupEvent(e, m_Chunk.gridList[static_cast<std::size_t>(e.index)],
                                                       m_UseFade);
            },
            std::span<const float>(m_Distances), 0);
        // Spheres are added in gridList order, which makes the sphere index in an event usable as
        // the grid index in the callback above.
        for (const InstancingGrid& grid : m_Chunk.gridList)
        {
            m_Culling->AddBoundingSphere(grid.position, grid.radius);
        }
        Testing::Scripted(m_Culling->ServiceGroup()).SetScripted(true);
    }

    /// Sets what the service reports for a grid and evaluates (delivering the event, if any).
    void Report(int grid, bool visible, int band)
    {
        // Setting the state alone delivers nothing; EvaluateAll compares it with the state of the
        // last evaluation. Each event therefore has the grid's previously evaluated visibility and
        // band as its old values.
        Testing::Scripted(m_Culling->ServiceGroup()).SetScriptedState(grid, visible, band);
        Culling().EvaluateAll();
        ExpectConsistent();
    }

    void Frames(int n)
    {
        for (int i = 0; i < n; ++i)
        {
            // The clock has to move before the fades are updated, because the update takes its
            // progress from the duration of the current frame.
            StepFrame(m_FrameTime);
            m_Controller->UpdateLODFade();
            ExpectConsistent();
        }
    }

    int Common(int slot, int lod) const { return m_Controller->CommonGroup(slot)->InstanceCount(lod); }
    int Fade(int slot, int lod) const { return m_Controller->FadeGroup(slot)->InstanceCount(lod); }
    int TotalInstances() const
    {
        int n = 0;
        for (int s = 0; s < m_Controller->RenderGroupSlotCount(); ++s)
        {
            for (int l = 0; l < 2; ++l)
            {
                n += Common(s, l) + Fade(s, l);
            }
        }
        return n;
    }
    /// Fade value of unit `u` of datum 0 of grid `g` in its fade-in (or fade-out) membership.
    float FadeOf(int g, int u, bool fadein) const
    {
        // Looks the value up through the level and index stored in the unit itself, so the unit
        // must currently be in the requested membership. Datum 0 uses prototype 0, hence slot 0.
        const InstancingRenderUnit& unit = m_Chunk.gridList[static_cast<std::size_t>(g)]
                                               .gridDataList[0]
                                               .renderUnitList[static_cast<std::size_t>(u)];
        const Group& group = *m_Controller->FadeGroup(0);
        return fadein ? group.FadeValue(unit.lodInfo.GetIndexInFadeinRenderGroup(),
                                        unit.lodInfo.GetLODInFadeinRenderGroup())
                      : group.FadeValue(unit.lodInfo.GetIndexInFadeoutRenderGroup(),
                                        unit.lodInfo.GetLODInFadeoutRenderGroup());
    }
    InstancingGrid& GridAt(int g) { return m_Chunk.gridList[static_cast<std::size_t>(g)]; }

    std::unique_ptr<TestGridController> m_Controller;
    std::vector<std::unique_ptr<Testing::Prototype>> m_Prototypes;
    InstancingChunkData m_Chunk;
    // Not the culling service: the base fixture has a private member of the same name, which is
    // reached through Culling().
    std::unique_ptr<GPUInstancingCullingGroup> m_Culling;
    // Two limits give three bands, 0 to 2. The prototypes have only levels 0 and 1, so a grid in
    // band 2 is beyond the last level and has nothing to draw.
    std::vector<float> m_Distances = {20.0f, 45.0f};
    Platform::Render::Camera m_Camera;
    // At 1/60 s per frame, a fade of 0.3 s takes 18 frames, and each frame adds 1/18 to the fade
    // value.
    float m_FrameTime = k_Frame;
    bool m_UseFade = true;
};

TEST_F(GridStateMachineTest, FadeInEndsOnFrame18AndSettlesInThatFrame)
{
    m_Controller->SetLODDensityValues({4, 2});
    Build(1);
    Report(0, true, 1); // hidden -> visible, band changed: fade in at 1
    EXPECT_TRUE(GridAt(0).IsLODFading());
    EXPECT_EQ(GridAt(0).GetFadeinLOD(), 1);
    // Level 1 has density 2, so 2 of the 8 units are shown. They stay out of the common group
    // until the fade has ended.
    EXPECT_EQ(Fade(0, 1), 2);
    EXPECT_EQ(Common(0, 1), 0);
    Frames(17);
    EXPECT_TRUE(GridAt(0).IsLODFading());
    EXPECT_LT(GridAt(0).lodFadeValue, 1.0f);
    EXPECT_NEAR(FadeOf(0, 0, true), 17.0f / 18.0f, 1e-5f);

    // The fade values reach the draw: one per instance, in the fade copy of level 1's material.
    m_Controller->DrawRenderGroups(&m_Camera);
    // Each level has its own mesh, so filtering by meshes[1] isolates level 1. A second material
    // here would mean that the level was also drawn outside the fade group.
    const auto fadeMaterials = DrawnMaterials(m_Prototypes[0]->meshes[1]);
    ASSERT_EQ(fadeMaterials.size(), 1u);
    EXPECT_TRUE(Render().IsKeywordEnabled(fadeMaterials[0], Group::k_LODFadeKeyWord));
    const auto values = Render().InstanceFloats(m_Prototypes[0]->meshes[1], fadeMaterials[0],
                                                Group::ShaderPropertyLODFadeValue(), 1);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_NEAR(values[0], 17.0f / 18.0f, 1e-5f);

    Frames(1);
    EXPECT_FALSE(GridAt(0).IsLODFading());
    // -1 marks a grid that is not fading. The end of the fade and the move to the common group
    // happen in the same update, so there is no frame in which the units are in neither group.
    EXPECT_EQ(GridAt(0).lodFadeValue, -1.0f);
    EXPECT_EQ(GridAt(0).m_LODInfo, 2); // settled at 1
    EXPECT_EQ(Common(0, 1), 2);
    EXPECT_EQ(Fade(0, 1), 0);
    EXPECT_TRUE(GridAt(0).gridDataList[0].isVisible);
}

TEST_F(GridStateMachineTest, SameBandAppearanceSettlesWithoutFade)
{
    Build(1, 2);
    Report(0, true, 0); // fresh slot: (visible, was not, band 0 -> 0): no fade-in
    EXPECT_FALSE(GridAt(0).IsLODFading());
    // The low nibble of m_LODInfo holds level + 1, so 1 means settled at level 0, and 0 means that
    // the grid has no level at all.
    EXPECT_EQ(GridAt(0).m_LODInfo, 1);
    EXPECT_EQ(Common(0, 0), 1); // density 1 without a density array
    EXPECT_EQ(Common(1, 0), 1);
    Report(0, false, 0); // invisible, same band: hidden at once
    EXPECT_EQ(TotalInstances(), 0);
    EXPECT_EQ(GridAt(0).m_LODInfo, 0);
}

TEST_F(GridStateMachineTest, DensityThinsLevelsAndNegativeDensityDrawsNothing)
{
    m_Controller->SetLODDensityValues({-1, 20});
    Build(1, 1, 8);
    Report(0, true, 0);
    EXPECT_FALSE(GridAt(0).IsLODFading());
    EXPECT_EQ(TotalInstances(), 0); // a negative density counts as 0
    Report(0, true, 1);
    // Level 1 asks for 20 units but the datum has 8, so min(20, 8) = 8 are drawn. Nothing fades
    // out at level 0, because no unit was shown there.
    EXPECT_EQ(Fade(0, 1), 8); // a density above the unit count is clamped by the units
    EXPECT_EQ(Fade(0, 0), 0);
    Frames(18);
    EXPECT_EQ(Common(0, 1), 8);
}

TEST_F(GridStateMachineTest, CrossFadeRunsBothPartsAndReverses)
{
    m_Controller->SetLODDensityValues({4, 2});
    Build(1);
    Report(0, true, 0);
    ASSERT_EQ(Common(0, 0), 4);
    Report(0, true, 1); // S at 0, band 0 -> 1: X(0 -> 1)
    EXPECT_EQ(Common(0, 0), 0);
    EXPECT_EQ(Fade(0, 0), 4);
    EXPECT_EQ(Fade(0, 1), 2);
    EXPECT_EQ(GridAt(0).GetFadeinLOD(), 1);
    EXPECT_EQ(GridAt(0).GetFadeoutLOD(), 0);
    Frames(6);
    EXPECT_NEAR(GridAt(0).lodFadeValue, 1.0f / 3.0f, 1e-5f);
    // Unit 0 is in both memberships at once, as fading-in copy at level 1 and as fading-out copy
    // at level 0. The two values add up to 1.
    EXPECT_NEAR(FadeOf(0, 0, true), 1.0f / 3.0f, 1e-5f);
    EXPECT_NEAR(FadeOf(0, 0, false), 2.0f / 3.0f, 1e-5f);

    Report(0, true, 0); // band 1 -> 0 while cross-fading: reverse
    // Reversing swaps the roles of the levels and turns the value v into 1 - v: 1/3 becomes 2/3.
    // The level 0 copies were at 2/3 while fading out and so continue without a jump.
    EXPECT_NEAR(GridAt(0).lodFadeValue, 2.0f / 3.0f, 1e-5f);
    EXPECT_EQ(GridAt(0).GetFadeinLOD(), 0);
    EXPECT_EQ(GridAt(0).GetFadeoutLOD(), 1);
    EXPECT_EQ(Fade(0, 0), 4); // same copies, nothing moved
    EXPECT_EQ(Fade(0, 1), 2);
    // From 2/3 the fade has 1/3 left, which is 6 frames of 1/18. The seventh leaves room for
    // rounding.
    Frames(7);
    EXPECT_FALSE(GridAt(0).IsLODFading());
    EXPECT_EQ(Common(0, 0), 4);
    EXPECT_EQ(Fade(0, 0) + Fade(0, 1), 0);
}

TEST_F(GridStateMachineTest, UnsupportedBandChangeDuringCrossFadeLeavesNoOrphans)
{
    m_Controller->SetLODDensityValues({4, 2});
    Build(1, 2);
    Report(0, true, 0);
    Report(0, true, 1); // X(0 -> 1)
    Frames(3);
    Report(0, true, 2); // band 1 -> 2 during the fade: not supported, grid unchanged
    EXPECT_TRUE(Log().Contains(
        LogType::Error,
        "[InstanceController](ProcessLODFadeChangeLODWhenFading)Not Support Situation:[0][1][1][2]"));
    EXPECT_EQ(GridAt(0).GetFadeinLOD(), 1);
    Frames(18);
    EXPECT_FALSE(GridAt(0).IsLODFading());
    // The rejected event is not replayed later, so the grid's own level and the service's band now
    // differ. This is the state that the next report starts from.
    EXPECT_EQ(Common(0, 1), 2); // settled at 1, although the service says band 2
    EXPECT_EQ(Common(1, 1), 2);

    // 2 -> 1: the units leave the common group by their own level, not by the event's band.
    Report(0, true, 1);
    // The event says that the previous band was 2 while the units are stored at level 1. Removing
    // them by the event's band would leave them behind in the common group.
    EXPECT_EQ(Common(0, 0) + Common(0, 1) + Common(1, 0) + Common(1, 1), 0);
    EXPECT_EQ(Fade(0, 1), 2);
    EXPECT_EQ(Fade(1, 1), 2);
    Frames(18);
    EXPECT_EQ(Common(0, 1), 2);
    EXPECT_EQ(Common(1, 1), 2);
    EXPECT_EQ(TotalInstances(), 4);
    Report(0, false, 1); // and it can still be hidden completely
    EXPECT_EQ(TotalInstances(), 0);
}

TEST_F(GridStateMachineTest, FadeOutTurnsAroundWithTheSameCopies)
{
    m_Controller->SetLODDensityValues({3, 1});
    Build(1);
    Report(0, true, 0);
    Report(0, false, 1); // S at 0 -> invisible with a band change: fade out at 0
    EXPECT_EQ(GridAt(0).GetFadeoutLOD(), 0);
    EXPECT_EQ(Fade(0, 0), 3);
    // isVisible turns false as soon as the fade-out starts, although the three copies are still
    // drawn until it ends.
    EXPECT_FALSE(GridAt(0).gridDataList[0].isVisible);
    Frames(6); // 0.1 s of 0.3 s
    EXPECT_NEAR(FadeOf(0, 0, false), 2.0f / 3.0f, 1e-5f);
    std::vector<const InstancingRenderUnit*> before;
    for (int i = 0; i < 3; ++i)
    {
        before.push_back(m_Controller->RecorderEntry(0, 0, i));
    }

    Report(0, true, 0); // visible at 0 again: the fading-out copies fade back in
    // Six frames of fade-out give 6/18 = 1/3, and turning around makes that 1 - 1/3 = 2/3. Another
    // 6 frames therefore finish it, which the steps of 5 and 1 below pin to the exact frame.
    EXPECT_NEAR(GridAt(0).lodFadeValue, 2.0f / 3.0f, 1e-5f);
    EXPECT_EQ(GridAt(0).GetFadeinLOD(), 0);
    EXPECT_EQ(GridAt(0).FadeoutNibble(), 0);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(m_Controller->RecorderEntry(0, 0, i), before[static_cast<std::size_t>(i)]);
        EXPECT_TRUE(before[static_cast<std::size_t>(i)]->lodInfo.IsInFadeinRenderGroup());
        EXPECT_FALSE(before[static_cast<std::size_t>(i)]->lodInfo.IsInFadeoutRenderGroup());
    }
    Frames(5);
    EXPECT_TRUE(GridAt(0).IsLODFading());
    Frames(1); // the reversed fade ends after the time already spent
    EXPECT_FALSE(GridAt(0).IsLODFading());
    EXPECT_EQ(Common(0, 0), 3);
}

TEST_F(GridStateMachineTest, VisibilityOnlyChangeWhileFadingDropsTheFade)
{
    Build(2);
    Report(0, true, 1); // FI at 1
    Report(1, true, 0);
    // Grid 1 was settled at level 0, so its fade-out runs at level 0 although the event's new band
    // is 1.
    Report(1, false, 1); // grid 1: FO at 0
    ASSERT_EQ(m_Controller->LODFadingGridCount(), 2);
    Frames(2);
    Report(0, false, 1); // invisible, same band: hidden at once
    EXPECT_FALSE(GridAt(0).IsLODFading());
    EXPECT_EQ(GridAt(0).m_LODInfo, 0);
    Report(1, true, 1); // visible, same band: shown at once at 1
    EXPECT_FALSE(GridAt(1).IsLODFading());
    EXPECT_EQ(GridAt(1).m_LODInfo, 2);
    // The one remaining instance belongs to grid 1. It is shown at the band of the event, not at
    // level 0 where the grid was fading out, and the fading copy at level 0 is gone.
    EXPECT_EQ(Common(0, 1), 1);
    EXPECT_EQ(TotalInstances(), 1);
    EXPECT_EQ(m_Controller->LODFadingGridCount(), 0);
}

TEST_F(GridStateMachineTest, FadeInAtOneThenInvisibleFromBandZeroFadesOutAtZero)
{
    m_Controller->SetLODDensityValues({3, 1});
    Build(1);
    Report(0, true, 1); // FI at 1
    Frames(4);
    const float v = GridAt(0).lodFadeValue;
    // Built by hand because the service last reported band 1, so a scripted change could not carry
    // 0 as the previous band. The grid then has to swap its fading-in unit at level 1 for the 3
    // units of level 0.
    CullingGroupEvent event;
    event.index = 0;
    event.isVisible = false;
    event.wasVisible = true;
    event.currentDistance = 1;
    event.previousDistance = 0;
    m_Controller->ProcessCullingGroupEvent(event, GridAt(0), true);
    ExpectConsistent();
    EXPECT_EQ(Fade(0, 1), 0);
    EXPECT_EQ(Fade(0, 0), 3);
    EXPECT_EQ(GridAt(0).GetFadeoutLOD(), 0);
    EXPECT_EQ(GridAt(0).lodFadeValue, v); // unchanged
    // The value stays at 4/18, so 14 more frames complete the fade-out and 18 are more than
    // enough.
    Frames(18);
    EXPECT_EQ(TotalInstances(), 0);
    EXPECT_EQ(GridAt(0).m_LODInfo, 0);
}

TEST_F(GridStateMachineTest, ImpossibleCombinationsAreLoggedAndChangeNothing)
{
    Build(1);
    InstancingGrid& grid = GridAt(0);
    Report(0, true, 0);
    Report(0, false, 1); // FO at 0
    // These events bypass the service, whose state stays invisible in band 1. That is why the
    // later Report at band 0 still arrives as an appearance with a band change. The index stays
    // unset because the grid is passed directly.
    auto event = [](bool visible, bool was, int cur, int prev)
    {
        CullingGroupEvent e;
        e.isVisible = visible;
        e.wasVisible = was;
        e.currentDistance = cur;
        e.previousDistance = prev;
        return e;
    };
    const int info = grid.m_LODInfo;
    m_Controller->ProcessCullingGroupEvent(event(false, true, 0, 1), grid,
                                           true); // fade out while only fading out
    EXPECT_TRUE(Log().Contains(
        LogType::Error, "[InstanceController](ProcessLODFadeoutWhenFading)Impossible Situation:[0][1]"));
    m_Controller->ProcessCullingGroupEvent(event(true, true, 0, 1), grid,
                                           true); // band change while fading out
    EXPECT_TRUE(Log().Contains(
        LogType::Error, "[InstanceController](ProcessLODFadeChangeLODWhenFading)Impossible Situation:[0]"));
    EXPECT_EQ(grid.m_LODInfo, info);
    EXPECT_EQ(Fade(0, 0), 1);

    Report(0, true, 0); // back to FI at 0 (same copies)
    m_Controller->ProcessCullingGroupEvent(event(true, false, 1, 0), grid, true); // fade in while fading in
    EXPECT_TRUE(Log().Contains(
        LogType::Error, "[InstanceController](ProcessLODFadeinWhenFading)Impossible Situation:[-1][1][0]"));
    m_Controller->ProcessCullingGroupEvent(event(true, true, 0, 1), grid, true); // F-1 = 0 != prev 1
    EXPECT_TRUE(
        Log().Contains(LogType::Error,
                       "[InstanceController](ProcessLODFadeChangeLODWhenFading)Impossible Situation:[0][1]"));
    EXPECT_EQ(grid.GetFadeinLOD(), 0);
    EXPECT_EQ(Fade(0, 0), 1);

    // A destroyed grid ignores events.
    grid.isDestroyed = true;
    m_Controller->ProcessCullingGroupEvent(event(false, true, 1, 0), grid, true);
    EXPECT_EQ(Fade(0, 0), 1);
}

TEST_F(GridStateMachineTest, WithoutFadeTheBandChangeKeepsTheDrawnCount)
{
    // Without fading, a band change moves the units already drawn to the new level and does not
    // count them again by density. The density applies only when a hidden datum is shown.
    m_UseFade = false;
    m_Controller->SetLODDensityValues({4, 2});
    Build(1);
    Report(0, true, 0);
    EXPECT_EQ(Common(0, 0), 4);
    Report(0, true, 1);
    EXPECT_EQ(Common(0, 0), 0);
    EXPECT_EQ(Common(0, 1), 4); // moved, not thinned
    EXPECT_EQ(GridAt(0).m_LODInfo, 2);
    Report(0, true, 2); // beyond the last level: nothing drawn
    EXPECT_EQ(TotalInstances(), 0);
    EXPECT_FALSE(GridAt(0).gridDataList[0].isVisible);
    Report(0, true, 1);
    EXPECT_EQ(Common(0, 1), 2); // shown afresh with the level's density
    EXPECT_EQ(m_Controller->LODFadingGridCount(), 0);
}

TEST_F(GridStateMachineTest, FadeBeyondTheLastLevelSettlesWithNothingDrawn)
{
    Build(1);
    Report(0, true, 2);
    EXPECT_TRUE(GridAt(0).IsLODFading());
    EXPECT_EQ(TotalInstances(), 0);
    Frames(18);
    EXPECT_FALSE(GridAt(0).IsLODFading());
    // The grid records level 2 as 2 + 1 = 3 even though no group has such a level, so its state
    // still follows the band while nothing is drawn.
    EXPECT_EQ(GridAt(0).m_LODInfo, 3);
    EXPECT_EQ(TotalInstances(), 0);
}

TEST_F(GridStateMachineTest, NonPositiveFadeTimeEndsRunningFadesAtTheNextUpdate)
{
    Build(3);
    Report(0, true, 1);
    Report(1, true, 1);
    // Grid 2 is settled at 0 first and then cross-fades, so the first round ends plain fade-ins
    // and a cross-fade in the same update.
    Report(2, true, 0);
    Report(2, true, 1);
    ASSERT_EQ(m_Controller->LODFadingGridCount(), 3);
    int band = 1;
    for (const float time : {0.0f, -1.0f})
    {
        m_Controller->lodFadeTime = time;
        Frames(1);
        EXPECT_EQ(m_Controller->LODFadingGridCount(), 0);
        EXPECT_EQ(Common(0, band), 3);
        m_Controller->lodFadeTime = 0.3f;
        // Switching the band starts three new cross-fades for the next round, so the time of -1 is
        // tried with units that settle at level 0 instead of level 1.
        band = 1 - band;
        Report(0, true, band);
        Report(1, true, band);
        Report(2, true, band);
        ASSERT_EQ(m_Controller->LODFadingGridCount(), 3);
    }
}

TEST_F(GridStateMachineTest, CustomValuesComeFromTheGridPosition)
{
    Build(0);
    // Declared before the controller below, so the source object outlives the groups built from
    // it.
    auto custom = MakePrototype("custom", 2);
    m_Controller->ClearRenderGroups(true);
    // A slot whose groups carry custom values.
    class CustomController final : public GridInstancingControllerBase
    {
    public:
        explicit CustomController(const Platform::Render::RenderObject* p)
        {
            AddRenderGroupSlot(std::make_unique<Group>(p, false, false, 500, false, true),
                               std::make_unique<Group>(p, true, false, 500, false, true));
        }

    protected:
        std::string_view ControllerName() const override { return "DynamicLoadInstancingController"; }
    } controller(&custom->root);
    controller.getCustomValueByPositionCallback = [](const glm::vec3& p) { return p.x * 10.0f; };
    InstancingGrid grid;
    grid.position = {4.0f, 0.0f, 0.0f};
    grid.gridDataList.resize(1);
    grid.gridDataList[0].renderUnitList.resize(2);
    CullingGroupEvent e;
    e.isVisible = true;
    e.currentDistance = 0;
    controller.ProcessCullingGroupEvent(e, grid, true);
    EXPECT_EQ(controller.CommonGroup(0)->CustomValue(0, 0), 40.0f);
    // A throwing callback is contained: value 1 and an error.
    controller.getCustomValueByPositionCallback = [](const glm::vec3&) -> float
    { throw std::runtime_error("boom"); };
    e.wasVisible = true;
    e.currentDistance = 1;
    e.previousDistance = 0;
    // Moving the unit to level 1 without a fade asks the callback again. The exception must not
    // leave the units half moved, which the bookkeeping check below confirms.
    controller.ProcessCullingGroupEvent(e, grid, false);
    EXPECT_EQ(controller.CommonGroup(0)->CustomValue(0, 1), 1.0f);
    EXPECT_TRUE(Log().Contains(LogType::Error, "boom"));
    EXPECT_TRUE(controller.ValidateBookkeeping().empty());
    // Removing the fade-in part of a grid that has none names the controller.
    controller.ProcessCullingGroupEvent(e, grid, true); // X(0->1) needs a settled grid: make one fading
    controller.ReleaseGrid(grid);
    EXPECT_TRUE(controller.ValidateBookkeeping().empty());
    EXPECT_EQ(controller.CommonGroup(0)->InstanceCount(0) + controller.CommonGroup(0)->InstanceCount(1), 0);
}

TEST_F(GridStateMachineTest, RandomEventStormKeepsTheBookkeeping)
{
    m_Controller->SetLODDensityValues({5, 2, 1});
    // Set before Build, which hands the distances to the culling group. Three limits give bands 0
    // to 3, and bands 2 and 3 have no level to draw.
    m_Distances = {20.0f, 45.0f, 70.0f};
    Build(40, 3, 8);
    // The fixed seed makes a failure repeatable with the same build.
    std::mt19937 random(12345);
    for (int step = 0; step < 3000; ++step)
    {
        const int grid = static_cast<int>(random() % 40);
        m_UseFade = random() % 8 != 0;
        Testing::Scripted(m_Culling->ServiceGroup())
            .SetScriptedState(grid, random() % 4 != 0, static_cast<int>(random() % 4));
        // Evaluation happens in about one step of three, so several scripted changes to a grid can
        // merge into one event that skips bands. Frame times run from 0 to 3 frames and thus
        // include updates without any progress.
        if (random() % 3 == 0)
        {
            Culling().EvaluateAll();
            m_FrameTime = static_cast<float>(random() % 4) * k_Frame;
            StepFrame(m_FrameTime);
            m_Controller->UpdateLODFade();
        }
        if (step % 50 == 0)
        {
            ExpectConsistent();
        }
    }
    Culling().EvaluateAll();
    ExpectConsistent();
    // Every drawn instance belongs to a grid: releasing all grids empties every group.
    for (InstancingGrid& grid : m_Chunk.gridList)
    {
        m_Controller->ReleaseGrid(grid);
    }
    EXPECT_EQ(TotalInstances(), 0);
    EXPECT_EQ(m_Controller->LODFadingGridCount(), 0);

    // With every unit out, a slot can be released and reused for another prototype.
    const int liveMaterials = Render().LiveMaterialCount();
    m_Controller->SetRenderGroupSlot(1, nullptr, nullptr);
    EXPECT_LT(Render().LiveMaterialCount(), liveMaterials); // the released groups' copies are gone
    m_Controller->SetRenderGroupSlot(1, std::make_unique<Group>(&m_Prototypes[0]->root, false),
                                     std::make_unique<Group>(&m_Prototypes[0]->root, true));
    // The first report brings the service to invisible in band 0, whatever the storm left there.
    // The second is then an appearance within the same band, which settles at once in the common
    // group.
    Report(1, false, 0);
    Report(1, true, 0);
    EXPECT_EQ(Common(1, 0), 5); // grid 1's second datum, density 5 at level 0
}

} // namespace
} // namespace Keldra::Rendering
