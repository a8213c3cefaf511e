/*
 * Drives GPUInstancingRenderGroup through adds, erases, fades, clears and draws, then checks its
 * counters and the draw calls that the fixture's Render() recorded. The instances of a LOD level
 * have a gapless index; dividing it by the batch size gives the batch, and the remainder gives the
 * position inside it. Erasing fills the hole with the last instance, so matrix, fade value and
 * custom value have to move together. Draw records and log entries pile up during a test, so tests
 * clear them before a step whose output they count or search. The pool of fade arrays and the
 * shadow switch are static and shared between groups.
 */
#include "InstancingFixture.h"
#include "keldra/rendering/instancing/GPUInstancingRenderGroup.h"

#include <gtest/gtest.h>

namespace Keldra::Rendering
{
namespace
{

using Platform::LogType;
using Platform::Render::ShadowCastingMode;
using Group = GPUInstancingRenderGroup;

// The two ids are the keys under which a recorded property block's float arrays are looked up, so
// a test can read what the group handed to the shader.
class RenderGroupTest : public Testing::InstancingTest
{
protected:
    int FadeId() const { return Group::ShaderPropertyLODFadeValue(); }
    int CustomId() const { return Group::ShaderPropertyCustomValue(); }
};

TEST_F(RenderGroupTest, BatchesOf500AndSwapBackAcrossBatches)
{
    auto proto = MakePrototype("rock", 1);
    Group group(&proto->root, false);
    ASSERT_EQ(group.MaxLODLevel(), 1);
    for (int i = 0; i < 500; ++i)
    {
        // AddMatrix returns the level's new instance count, not the index, so the instance just
        // added sits at the returned value minus one. The x translation equals that index, which
        // lets later checks tell instances apart.
        ASSERT_EQ(group.AddMatrix(Testing::Translation(static_cast<float>(i)), 0), i + 1);
    }
    EXPECT_EQ(group.BatchCount(0), 1);
    // The default batch size is 500, so index 500 gives batch 500 / 500 = 1 at position 500 % 500
    // = 0 and opens a second batch.
    EXPECT_EQ(group.AddMatrix(Testing::Translation(500.0f), 0), 501);
    EXPECT_EQ(group.BatchCount(0), 2);

    group.EraseSwapBack(3, 0);
    EXPECT_EQ(group.InstanceCount(0), 500);
    // Matrices are column-major: column 3 holds the translation, so [3][0] is x.
    EXPECT_EQ(group.Matrix(3, 0)[3][0], 500.0f); // instance 500 moved into batch 0, position 3
    EXPECT_EQ(group.BatchCount(0), 2);           // batch 1 is empty but stays

    EXPECT_EQ(group.DrawMeshInstanced(nullptr), 500);
    const auto& draws = Render().Draws();
    ASSERT_EQ(draws.size(), 1u); // the empty batch is not drawn
    EXPECT_EQ(draws[0].count, 500);
    EXPECT_EQ(draws[0].matrices[3][3][0], 500.0f);
    // With neither fade nor custom values there is no per-instance data to pass, so the draw
    // carries no property block.
    EXPECT_FALSE(draws[0].hasProperties);

    // The next add refills batch 1.
    EXPECT_EQ(group.AddMatrix(Testing::Translation(9.0f), 0), 501);
    EXPECT_EQ(group.BatchCount(0), 2);
    // Erasing the last instance only shrinks the level.
    group.EraseSwapBack(500, 0);
    EXPECT_EQ(group.InstanceCount(0), 500);
    // Instance 499 still has its own x, which shows that erasing the last index moved nothing.
    EXPECT_EQ(group.Matrix(499, 0)[3][0], 499.0f);
}

TEST_F(RenderGroupTest, DrawsOnePerBatchMeshAndMaterialWithTheLevelsSettings)
{
    // One LOD level with one renderer, two materials and layer 5. The two materials make two
    // sub-meshes, so each batch needs two draws.
    auto proto = MakePrototype("bush", 1, 1, 2, 5);
    Group group(&proto->root, false);
    for (int i = 0; i < 1200; ++i)
    {
        group.AddMatrix(Testing::Translation(static_cast<float>(i)), 0);
    }
    Platform::Render::Camera camera;
    // The return value counts instances once, however many sub-meshes draw them: 1200 here,
    // although the recorded draws add up to 2400.
    EXPECT_EQ(group.DrawMeshInstanced(&camera), 1200);
    const auto& draws = Render().Draws();
    ASSERT_EQ(draws.size(), 6u); // 3 batches x 1 mesh x 2 materials
    // Draws run batch by batch with the materials inside each batch. Draw i therefore belongs to
    // batch i / 2 and sub-mesh i % 2, and the last batch holds 1200 - 2 x 500 = 200 instances.
    const int expectedCounts[] = {500, 500, 500, 500, 200, 200};
    for (std::size_t i = 0; i < draws.size(); ++i)
    {
        EXPECT_EQ(draws[i].count, expectedCounts[i]);
        EXPECT_EQ(draws[i].subMeshIndex, static_cast<int>(i % 2));
        EXPECT_EQ(draws[i].layer, 5);
        EXPECT_EQ(draws[i].camera, &camera);
        EXPECT_EQ(draws[i].castShadows, ShadowCastingMode::On);
        EXPECT_TRUE(draws[i].receiveShadows);
        EXPECT_EQ(draws[i].lightProbeUsage, Platform::Render::LightProbeUsage::Off);
        EXPECT_TRUE(draws[i].materialInstancing);
        // Copies, not the source's materials.
        EXPECT_NE(draws[i].material, proto->materials[0][i % 2]);
    }
    // Draw 4 is the first one of batch 2, whose first instance has index 2 x 500 = 1000.
    EXPECT_EQ(draws[4].matrices.front()[3][0], 1000.0f);

    // The shadow switch applies at the next draw, without a rebuild.
    Render().ClearRecords();
    // The switch is a static member, so it reaches existing groups as well as new ones.
    Group::IsInstancingShadowCastingModeOn = false;
    group.DrawMeshInstanced(&camera);
    for (const auto& d : Render().Draws())
    {
        EXPECT_EQ(d.castShadows, ShadowCastingMode::Off);
    }

    // The debug draw uses the caller's settings and the level's layer.
    Render().ClearRecords();
    // The 9 passed here does not reach the records: the layer stays 5, as set on the prototype.
    group.DrawMeshInstanced(&camera, 9, ShadowCastingMode::TwoSided, false,
                            Platform::Render::LightProbeUsage::BlendProbes);
    ASSERT_EQ(Render().Draws().size(), 6u);
    EXPECT_EQ(Render().Draws()[0].castShadows, ShadowCastingMode::TwoSided);
    EXPECT_FALSE(Render().Draws()[0].receiveShadows);
    EXPECT_EQ(Render().Draws()[0].layer, 5);
    EXPECT_EQ(Render().Draws()[0].lightProbeUsage, Platform::Render::LightProbeUsage::BlendProbes);
}

TEST_F(RenderGroupTest, FadeValuesPerInstanceAndReusedBlocks)
{
    auto proto = MakePrototype("grass", 1);
    // The second constructor argument makes this a fade group, which keeps one property block and
    // one fade array per batch: 501 instances give two of each.
    Group group(&proto->root, true);
    for (int i = 0; i < 501; ++i)
    {
        group.AddMatrix(Testing::Translation(static_cast<float>(i)), 0);
    }
    EXPECT_EQ(group.PropertyBlockCount(0), 2);
    EXPECT_EQ(group.FadeValueCount(0), 2);

    // Only batch 0 is written: batch 1 draws without a block.
    group.UpdateLODFadeValue(7, 0.25f, 0);
    group.DrawMeshInstanced(nullptr);
    const auto mesh = proto->meshes[0];
    const auto materials = DrawnMaterials(mesh);
    ASSERT_EQ(materials.size(), 1u);
    EXPECT_TRUE(Render().IsKeywordEnabled(materials[0], Group::k_LODFadeKeyWord));
    // The fade keyword goes on the group's copy only. Enabling it on the source material would
    // change everything else drawn with that material.
    EXPECT_FALSE(Render().IsKeywordEnabled(proto->materials[0][0], Group::k_LODFadeKeyWord));
    const auto& draws = Render().Draws();
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_TRUE(draws[0].hasProperties);
    EXPECT_EQ(draws[0].properties.Floats(FadeId()).size(), 500u);
    EXPECT_EQ(draws[0].properties.Floats(FadeId())[7], 0.25f);
    // Position 8 was never written, so it holds the starting value 0 while its neighbour holds
    // 0.25.
    EXPECT_EQ(draws[0].properties.Floats(FadeId())[8], 0.0f);
    EXPECT_FALSE(draws[1].hasProperties);

    // Erasing the only instance of batch 1 returns its fade value; the re-add reuses block 1.
    const int idleBefore = Group::ObjectPool().IdleCount();
    group.EraseSwapBack(500, 0);
    EXPECT_EQ(group.FadeValueCount(0), 1);
    EXPECT_EQ(Group::ObjectPool().IdleCount(), idleBefore + 1);
    group.AddMatrix(Testing::Translation(1.0f), 0);
    EXPECT_EQ(group.FadeValueCount(0), 2);
    EXPECT_EQ(group.PropertyBlockCount(0), 2);
    EXPECT_EQ(Group::ObjectPool().IdleCount(), idleBefore);
    EXPECT_EQ(group.FadeValue(500, 0), 0.0f); // a new instance starts at 0

    // Fade episodes that empty and refill the level never add blocks.
    for (int episode = 0; episode < 5; ++episode)
    {
        group.Clear(false);
        for (int i = 0; i < 700; ++i)
        {
            group.AddMatrix(Testing::Translation(0.0f), 0);
        }
    }
    // 700 instances need two batches of 500. Five rounds that each added blocks would have left
    // more than two.
    EXPECT_EQ(group.PropertyBlockCount(0), 2);
}

TEST_F(RenderGroupTest, FadeValueFollowsTheInstanceMovedBySwapBack)
{
    auto proto = MakePrototype("grass", 1);
    Group group(&proto->root, true);
    for (int i = 0; i < 1000; ++i)
    {
        group.AddMatrix(Testing::Translation(static_cast<float>(i)), 0);
        // Both x and fade value are derived from the index, so a matrix and a fade value that
        // drift apart can be noticed.
        group.UpdateLODFadeValue(i, static_cast<float>(i) / 1000.0f, 0);
    }
    // Batch 0 full, batch 1 emptied from the back: its fade value goes back to the pool.
    for (int i = 999; i >= 500; --i)
    {
        group.EraseSwapBack(i, 0);
    }
    EXPECT_EQ(group.FadeValueCount(0), 1);
    // The next add lands in batch 1 position 0 and must get a fresh fade value.
    EXPECT_EQ(group.AddMatrix(Testing::Translation(-1.0f), 0), 501);
    EXPECT_EQ(group.FadeValueCount(0), 2);
    group.UpdateLODFadeValue(500, 0.5f, 0);
    EXPECT_EQ(group.FadeValue(500, 0), 0.5f);
    // Erasing index 2 moves instance 500 (and its fade value) into batch 0.
    group.EraseSwapBack(2, 0);
    EXPECT_EQ(group.Matrix(2, 0)[3][0], -1.0f);
    EXPECT_EQ(group.FadeValue(2, 0), 0.5f);
    // Batch 1 is empty again after the move, so its array is released. The 0.5 has to be copied
    // into batch 0 before that happens.
    EXPECT_EQ(group.FadeValueCount(0), 1);
}

TEST_F(RenderGroupTest, LODTableAndBadSourceData)
{
    {
        auto three = MakePrototype("tree", 3);
        Group group(&three->root, false);
        // Only two levels are supported: the third LOD is dropped with one warning and the group
        // stays usable.
        EXPECT_EQ(group.MaxLODLevel(), 2);
        EXPECT_EQ(Log().Count(LogType::Warning), 1u);
        EXPECT_TRUE(Log().Contains(
            LogType::Warning,
            "[GPUInstancingGroup](GPUInstancingGroup)LOD >= 2, Not Support Yet, gameObject:[tree]"));
    }
    {
        auto one = MakePrototype("stone", 1);
        Group group(&one->root, false);
        EXPECT_EQ(group.MaxLODLevel(), 1);
    }
    {
        // No LOD group: one level from every renderer of the object and its children.
        auto flat = MakePrototype("fence", 0, 3);
        Group group(&flat->root, false);
        EXPECT_EQ(group.MaxLODLevel(), 1);
        EXPECT_EQ(group.MeshCount(0), 3);
    }
    Log().Clear();

    struct Case
    {
        const char* name;
        // A plain function pointer is enough because none of the lambdas below captures anything.
        void (*breakIt)(Testing::Prototype&);
        const char* message;
    };
    const Case cases[] = {
        {"missing renderer", [](Testing::Prototype& p) { p.lodGroup.lods[1].renderers = {nullptr}; },
         "[GPUInstancingGroup](AddGPUInstancingDrawInfo)MeshRenderer not found, gameObject:[null]"},
        {"empty LOD", [](Testing::Prototype& p) { p.lodGroup.lods[1].renderers.clear(); },
         "[GPUInstancingGroup](GPUInstancingGroup)LOD Renderer null, gameObject:[proto]"},
        {"missing mesh", [](Testing::Prototype& p) { p.parts[1]->filter.sharedMesh = {}; },
         "[GPUInstancingGroup](AddGPUInstancingDrawInfo)MeshFilter not found, gameObject:[proto_part1]"},
        {"missing first material",
         [](Testing::Prototype& p) { p.parts[1]->renderer.sharedMaterials[0] = {}; },
         "[GPUInstancingGroup](AddGPUInstancingDrawInfo)MeshRenderer not found, gameObject:[proto_part1]"},
        {"missing second material",
         [](Testing::Prototype& p) { p.parts[1]->renderer.sharedMaterials[1] = {}; },
         "[GPUInstancingGroup](AddGPUInstancingDrawInfo)material null, renderer:[proto_part1_renderer]"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Log().Clear();
        Render().ClearRecords();
        // Two LOD levels with one renderer each, so parts[1] and lods[1] both belong to level 1.
        // Each case breaks that level and leaves level 0 intact for comparison.
        auto proto = MakePrototype("proto", 2, 1, 2);
        c.breakIt(*proto);
        // Counted after the prototype is built, so the sources are included and only the group's
        // copies can change the number.
        const int liveBefore = Render().LiveMaterialCount();
        {
            Group group(&proto->root, true);
            EXPECT_TRUE(Log().Contains(LogType::Error, c.message));
            ASSERT_EQ(group.MaxLODLevel(), 2);
            // The broken level still tracks instances, draws nothing and does not crash.
            EXPECT_EQ(group.AddMatrix(Testing::Translation(1.0f), 1), 1);
            group.UpdateLODFadeValue(0, 0.5f, 1);
            group.AddMatrix(Testing::Translation(2.0f), 0);
            // Both levels hold one instance, but only level 0 can draw, so the result is 1.
            EXPECT_EQ(group.DrawMeshInstanced(nullptr), 1);
            EXPECT_EQ(InstancesOf(proto->meshes[1]), 0);
            EXPECT_EQ(InstancesOf(proto->meshes[0]), 2); // two sub-meshes of level 0
            group.EraseSwapBack(0, 1);
            EXPECT_EQ(group.InstanceCount(1), 0);
        }
        EXPECT_EQ(Render().LiveMaterialCount(), liveBefore) << "copies must not leak";
    }

    Log().Clear();
    // A null source object is logged as an error and leaves a group with no levels, which can
    // still be asked to draw.
    Group none(nullptr, true);
    EXPECT_TRUE(Log().Contains(LogType::Error, "[GPUInstancingGroup](GPUInstancingGroup)go null"));
    EXPECT_EQ(none.MaxLODLevel(), 0);
    EXPECT_EQ(none.DrawMeshInstanced(nullptr), 0);
}

TEST_F(RenderGroupTest, MaterialCopiesBelongToTheGroup)
{
    auto proto = MakePrototype("prop", 2, 1, 2);
    // Two levels with one renderer of two materials each give four source materials, hence the
    // four copies expected below.
    const int sources = Render().LiveMaterialCount();
    struct Case
    {
        const char* name;
        bool lodFade;
        bool isGrass;
        int copies;
    };
    const Case cases[] = {
        {"common", false, false, 4},
        {"fade", true, false, 4},
        {"fade grass", true, true, 4},
        {"grass without fade uses the source", false, true, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        {
            Group group(&proto->root, c.lodFade, false, 500, c.isGrass);
            EXPECT_EQ(Render().LiveMaterialCount(), sources + c.copies);
            group.AddMatrix(Testing::Translation(0.0f), 0);
            Render().ClearRecords();
            group.DrawMeshInstanced(nullptr);
            const auto drawn = DrawnMaterials(proto->meshes[0]);
            ASSERT_EQ(drawn.size(), 2u);
            // The drawn material is the source itself exactly when the group made no copies.
            EXPECT_EQ(drawn[0] == proto->materials[0][0], c.copies == 0);
        }
        // The group has been destroyed at the end of the inner block, so its copies must be gone
        // while the sources live on.
        EXPECT_EQ(Render().LiveMaterialCount(), sources);
        for (const auto& m : proto->materials)
        {
            EXPECT_TRUE(Render().IsAlive(m[0]));
        }
    }
    // Clear(true) destroys the copies at once and the group draws nothing afterwards.
    Group group(&proto->root, false);
    group.AddMatrix(Testing::Translation(0.0f), 0);
    group.Clear(true);
    EXPECT_EQ(Render().LiveMaterialCount(), sources);
    group.AddMatrix(Testing::Translation(0.0f), 0);
    EXPECT_EQ(group.DrawMeshInstanced(nullptr), 0);
}

TEST_F(RenderGroupTest, BatchSizeLimitsAndCustomValues)
{
    auto proto = MakePrototype("flower", 1);
    {
        // The fourth argument is the batch size. Zero falls back to 500, a fade group asking for
        // 600 gets 500, and a plain group asking for 2000 is held to the platform's limit per
        // draw.
        Group group(&proto->root, false, false, 0);
        EXPECT_TRUE(Log().Contains(LogType::Error, "Invalid maxDrawMeshInstancedCount:[0]"));
        EXPECT_EQ(group.MaxDrawMeshInstancedCount(), 500);
    }
    {
        Group group(&proto->root, true, false, 600);
        EXPECT_TRUE(Log().Contains(LogType::Error, "Invalid maxDrawMeshInstancedCount:[600]"));
        EXPECT_EQ(group.MaxDrawMeshInstancedCount(), 500);
    }
    {
        Group group(&proto->root, false, false, 2000);
        EXPECT_TRUE(Log().Contains(LogType::Error, "Invalid maxDrawMeshInstancedCount:[2000]"));
        EXPECT_EQ(group.MaxDrawMeshInstancedCount(), Platform::Render::k_MaxInstancesPerDraw);
    }
    {
        Group group(&proto->root, false, false, 4);
        EXPECT_FALSE(group.UpdateCustomValue(1.0f, 0, 0));  // custom values off
        EXPECT_FALSE(group.UpdateLODFadeValue(0, 1.0f, 0)); // not a fade group
    }

    Render().ClearRecords();
    // Batch size 4 with fade and custom values on: indices 0 to 3 fall in batch 0, indices 4 and 5
    // in batch 1.
    Group group(&proto->root, true, false, 4, false, true);
    for (int i = 0; i < 6; ++i)
    {
        group.AddMatrix(Testing::Translation(static_cast<float>(i)), 0);
        // Custom values are appended separately from matrices, so each AddMatrix needs its
        // AddCustomValue to keep both lists aligned by index.
        group.AddCustomValue(10.0f + static_cast<float>(i), 0);
    }
    EXPECT_TRUE(group.UpdateCustomValue(42.0f, 5, 0));
    // The prototype has a single level, so level 1 is refused by the return value.
    EXPECT_FALSE(group.UpdateCustomValue(1.0f, 0, 1));
    group.UpdateLODFadeValue(1, 0.5f, 0);
    group.EraseSwapBack(0, 0); // instance 5 (custom 42) moves to index 0
    EXPECT_EQ(group.CustomValue(0, 0), 42.0f);
    group.DrawMeshInstanced(nullptr);
    const auto& draws = Render().Draws();
    ASSERT_EQ(draws.size(), 2u);
    // Batch 0 has fade values: its block carries both arrays.
    EXPECT_EQ(draws[0].properties.Floats(FadeId())[1], 0.5f);
    ASSERT_EQ(draws[0].properties.Floats(CustomId()).size(), 4u);
    EXPECT_EQ(draws[0].properties.Floats(CustomId())[0], 42.0f);
    // Batch 1 was never faded: the shared custom-value block.
    EXPECT_TRUE(draws[1].hasProperties);
    EXPECT_TRUE(draws[1].properties.Floats(FadeId()).empty());
    // After the swap batch 1 holds only instance 4, whose custom value is 10 + 4 = 14.
    EXPECT_EQ(draws[1].properties.Floats(CustomId())[0], 14.0f);
}

} // namespace
} // namespace Keldra::Rendering
