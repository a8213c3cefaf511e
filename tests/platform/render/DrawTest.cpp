/*
 * Checks what the headless renderer keeps about the draws, culls and frames sent to it. The
 * fixture installs a renderer into the test host and prepares a two-part mesh, a material and ten
 * matrices; the tests send calls to a renderer and then read its record lists, its counters and
 * the host's log. A record carries the frame number given before it, so a frame has to begin
 * before the draws meant to belong to it.
 */
#include "keldra/platform/engine/headless/HeadlessFrameLoop.h"
#include "keldra/platform/render/ShaderProperty.h"
#include "keldra/platform/render/headless/HeadlessRender.h"
#include "support/HostFixture.h"

#include <glm/ext/matrix_transform.hpp>
#include <gtest/gtest.h>
#include <vector>

namespace Keldra::Platform::Render
{
namespace
{

class RenderDrawTest : public Testing::HostTest
{
protected:
    void SetUp() override
    {
        // The base set-up comes first because the installation below works on Host().
        HostTest::SetUp();
        render = InstallHeadlessRender(Host());
        MeshDesc desc;
        desc.name = "Tree";
        desc.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
        // Both sub-meshes share the three vertices with opposite winding, which makes 1 the last
        // valid sub-mesh index and 2 the first invalid one.
        desc.subMeshes.push_back({{0, 1, 2}, false, {}});
        desc.subMeshes.push_back({{0, 2, 1}, false, {}});
        mesh = render->CreateMesh(desc);
        material = render->CreateMaterial("Leaves", "Nature/Tree");
        for (int i = 0; i < 10; ++i)
        {
            // Matrix i moves by i along x. glm stores columns, so an instance can be recognised
            // later by matrix[3][0] == i.
            matrices.push_back(glm::translate(glm::mat4(1.0f), glm::vec3(static_cast<float>(i), 0.0f, 0.0f)));
        }
    }

    // Gives a call that is valid for counts up to the ten matrices. Tests change one field at a
    // time from here; fields not set keep their defaults, so there is no property block unless a
    // test adds one.
    DrawInstancedCall Call(int count)
    {
        DrawInstancedCall call;
        call.mesh = mesh;
        call.subMeshIndex = 1;
        call.material = material;
        call.matrices = matrices;
        call.count = count;
        return call;
    }

    std::shared_ptr<HeadlessRender> render;
    MeshHandle mesh;
    MaterialHandle material;
    std::vector<glm::mat4> matrices;
    const int fadeId = ShaderPropertyId("_LODFadeValue");
};

// Draws twice and changes the matrices, block and keyword in between. The first record must still
// show the state at its own call, and the second the state after the changes.
TEST_F(RenderDrawTest, RecordsCopiesAndSnapshotsAtDrawTime)
{
    EXPECT_EQ(&Host().Get<IRender>(), render.get());
    Camera camera;
    render->BeginFrame(7);
    // Keywords and instancing belong to the material and not to the call, so the record has to
    // read them from the material when the draw is made.
    render->EnableKeyword(material, "LOD_FADE_CROSSFADE");
    render->SetInstancing(material, true);

    PropertyBlock block;
    std::vector<float> fades = {0.1f, 0.2f, 0.3f, 0.4f};
    block.SetFloats(fadeId, fades);
    // Ten matrices are supplied but only four are asked for, and the record must hold four.
    DrawInstancedCall call = Call(4);
    call.properties = &block;
    call.castShadows = ShadowCastingMode::Off;
    call.receiveShadows = true;
    call.layer = 9;
    call.camera = &camera;
    call.lightProbeUsage = LightProbeUsage::Off;
    render->DrawMeshInstanced(call);

    // The caller reuses its buffers and block for the next batch.
    matrices[0] = glm::mat4(0.0f);
    fades[0] = 0.9f;
    block.Clear();
    block.SetFloats(fadeId, fades);
    render->DisableKeyword(material, "LOD_FADE_CROSSFADE");
    render->DrawMeshInstanced(Call(2));

    // Asserted, not just expected, because the records are indexed right after.
    ASSERT_EQ(render->Draws().size(), 2u);
    const DrawRecord& first = render->Draws()[0];
    EXPECT_EQ(first.frame, 7u);
    EXPECT_EQ(first.mesh, mesh);
    EXPECT_EQ(first.subMeshIndex, 1);
    EXPECT_EQ(first.count, 4);
    ASSERT_EQ(first.matrices.size(), 4u);
    EXPECT_EQ(first.matrices[0][3][0], 0.0f);
    EXPECT_EQ(first.matrices[0][3][3], 1.0f); // the copy, not the overwritten buffer
    EXPECT_EQ(first.matrices[3][3][0], 3.0f);
    EXPECT_EQ(first.keywords, (std::vector<std::string>{"LOD_FADE_CROSSFADE"}));
    EXPECT_TRUE(first.materialInstancing);
    ASSERT_EQ(first.properties.Floats(fadeId).size(), 4u);
    EXPECT_FLOAT_EQ(first.properties.Floats(fadeId)[0], 0.1f);
    EXPECT_EQ(first.castShadows, ShadowCastingMode::Off);
    EXPECT_EQ(first.layer, 9);
    EXPECT_EQ(first.camera, &camera);
    EXPECT_EQ(first.lightProbeUsage, LightProbeUsage::Off);

    const DrawRecord& second = render->Draws()[1];
    EXPECT_TRUE(second.keywords.empty());
    EXPECT_FALSE(second.hasProperties);

    EXPECT_EQ(render->DrawCount(mesh, material), 2);
    // The two draws carry 4 + 2 = 6 instances, while DrawCount counts the calls themselves.
    EXPECT_EQ(render->TotalInstances(), 6u);
    // Instance 1's fade value in every draw that carries one; instance 3 is beyond the second draw.
    EXPECT_EQ(render->InstanceFloats(mesh, material, fadeId, 1), (std::vector<float>{0.2f}));
    EXPECT_EQ(render->InstanceFloats(mesh, material, fadeId, 3), (std::vector<float>{0.4f}));
    EXPECT_EQ(render->FrameMarkers(), (std::vector<std::uint64_t>{7}));
}

// Each case breaks one field of a valid three-instance call, so the logged message points to the
// check for that field.
TEST_F(RenderDrawTest, RefusesInvalidDrawsWithAnError)
{
    struct Case
    {
        const char* what;
        // The lambdas capture nothing, which lets them convert to this plain function pointer.
        void (*mutate)(DrawInstancedCall&, const RenderDrawTest&);
        const char* message;
    };
    const Case cases[] = {
        {"count beyond matrices", [](DrawInstancedCall& c, const RenderDrawTest&) { c.count = 11; },
         "instance count out of range:[11] matrices:[10]"},
        {"negative count", [](DrawInstancedCall& c, const RenderDrawTest&) { c.count = -1; },
         "instance count out of range:[-1]"},
        {"stale mesh",
         [](DrawInstancedCall& c, const RenderDrawTest&) {
             c.mesh = MeshHandle{99, 1};
         },
         "mesh invalid"},
        {"sub-mesh out of range", [](DrawInstancedCall& c, const RenderDrawTest&) { c.subMeshIndex = 2; },
         "sub-mesh index out of range"},
        {"null material", [](DrawInstancedCall& c, const RenderDrawTest&) { c.material = {}; },
         "material invalid"},
    };
    for (const Case& k : cases)
    {
        DrawInstancedCall call = Call(3);
        k.mutate(call, *this);
        render->DrawMeshInstanced(call);
        // The log is not cleared between cases, so each message must be distinct for a match to
        // prove its own case. That is why the two count cases include the number.
        EXPECT_TRUE(Log().Contains(LogType::Error, k.message)) << k.what;
    }
    EXPECT_TRUE(render->Draws().empty());
    EXPECT_EQ(render->Counters().refusedDraws, std::size(cases));

    // There are enough matrices for 1024 instances, so only the per-draw limit can refuse this
    // call. The same call passes once its count equals the limit.
    std::vector<glm::mat4> many(1024, glm::mat4(1.0f));
    DrawInstancedCall big = Call(1024);
    big.matrices = many;
    render->DrawMeshInstanced(big);
    EXPECT_TRUE(render->Draws().empty());
    big.count = k_MaxInstancesPerDraw;
    render->DrawMeshInstanced(big);
    EXPECT_EQ(render->Draws().size(), 1u);

    // Drops the errors of the refused draws, so that a count of zero speaks for the empty draw
    // alone.
    Log().Clear();
    render->DrawMeshInstanced(Call(0)); // nothing to draw, nothing to say
    EXPECT_EQ(render->Draws().size(), 1u);
    EXPECT_EQ(Log().Count(LogType::Error), 0u);

    // The fixture still holds the handle after the destruction, so Call(1) names a dead material
    // and adds no record.
    render->DestroyMaterial(material);
    render->DrawMeshInstanced(Call(1));
    EXPECT_EQ(render->Draws().size(), 1u);
}

TEST_F(RenderDrawTest, SingleDrawsAndCullingPassesAreRecorded)
{
    Camera camera;
    camera.cullingMask = 1u << 12;
    CullingParameters params;
    ASSERT_TRUE(camera.GetCullingParameters(params));
    // Begun before the cull and the draw so that the cull record can show frame 3.
    render->BeginFrame(3);
    render->Cull(params);
    DrawMeshCall single;
    single.mesh = mesh;
    single.material = material;
    single.matrix = matrices[5];
    render->DrawMesh(single);

    ASSERT_EQ(render->Culls().size(), 1u);
    EXPECT_EQ(render->Culls()[0].camera, &camera);
    EXPECT_EQ(render->Culls()[0].cullingMask, 1u << 12);
    EXPECT_EQ(render->Culls()[0].frame, 3u);
    ASSERT_EQ(render->Draws().size(), 1u);
    EXPECT_FALSE(render->Draws()[0].instanced);
    EXPECT_EQ(render->Draws()[0].matrices[0][3][0], 5.0f);
    // Only instanced draws add to the instance total; a single draw is counted in meshDraws
    // instead.
    EXPECT_EQ(render->TotalInstances(), 0u);
    EXPECT_EQ(render->Counters().meshDraws, 1u);

    // Clears the counters as well as the record lists.
    render->ClearRecords();
    EXPECT_TRUE(render->Draws().empty());
    EXPECT_EQ(render->Counters().culls, 0u);
}

TEST_F(RenderDrawTest, CountingModeCountsWithoutRecording)
{
    // A separate renderer in counting mode, since the fixture's own one records.
    HeadlessRender counting(HeadlessRenderMode::Counting);
    const MeshHandle m = counting.CreateMesh({});
    const MaterialHandle mat = counting.CreateMaterial("M", "S");
    const MaterialHandle copy = counting.CopyMaterial(mat);
    counting.DestroyMaterial(copy);
    DrawInstancedCall call;
    call.mesh = m;
    call.material = mat;
    call.matrices = matrices;
    call.count = 10;
    for (int i = 0; i < 3; ++i)
    {
        counting.DrawMeshInstanced(call);
    }
    counting.BeginFrame(1);
    EXPECT_EQ(counting.Counters().instancedDraws, 3u);
    // Three draws of ten instances each give 30, and the lists checked below stay empty all the
    // same.
    EXPECT_EQ(counting.Counters().instances, 30u);
    EXPECT_EQ(counting.Counters().materialCopies, 1u);
    EXPECT_EQ(counting.Counters().materialDestructions, 1u);
    EXPECT_EQ(counting.Counters().frames, 1u);
    EXPECT_TRUE(counting.Draws().empty());
    EXPECT_TRUE(counting.MaterialCopies().empty());
    EXPECT_TRUE(counting.FrameMarkers().empty());
}

TEST_F(RenderDrawTest, FramesOfTheHostLoopAreMarkedBeforeTheirDraws)
{
    // The result is null both when the host has no frame loop and when its loop is of another
    // kind; either way the test is skipped.
    auto* loop = dynamic_cast<HeadlessFrameLoop*>(Host().Find<IFrameLoop>());
    if (loop == nullptr)
    {
        GTEST_SKIP() << "host without a headless frame loop";
    }
    // The callback never begins a frame itself, so the number on its draw must come from the
    // loop's own marking, done before the Update phase.
    const FrameCallbackId draw =
        loop->AddFrameCallback(FramePhase::Update, [this] { render->DrawMeshInstanced(Call(1)); });
    loop->Step();
    loop->Step();
    // Removed before the last step so that the step issues no draw.
    loop->RemoveFrameCallback(draw);
    ASSERT_EQ(render->FrameMarkers().size(), 2u);
    EXPECT_EQ(render->FrameMarkers().back(), loop->FrameCount());
    ASSERT_EQ(render->Draws().size(), 2u);
    EXPECT_EQ(render->Draws()[0].frame, render->FrameMarkers()[0]);
    EXPECT_EQ(render->Draws()[1].frame, render->FrameMarkers()[1]);
    EXPECT_NE(render->Draws()[0].frame, render->Draws()[1].frame);

    // Once detached, a further step must leave the two markers as they are.
    render->DetachFromFrameLoop();
    loop->Step();
    EXPECT_EQ(render->FrameMarkers().size(), 2u);
}

// The renderer hands back the same pointer it was given, so the camera stays owned by the caller.
TEST_F(RenderDrawTest, MainCameraIsSettableAndMayBeNull)
{
    EXPECT_EQ(render->MainCamera(), nullptr);
    Camera camera;
    render->SetMainCamera(&camera);
    EXPECT_EQ(render->MainCamera(), &camera);
    render->SetMainCamera(nullptr);
    EXPECT_EQ(render->MainCamera(), nullptr);
}

} // namespace
} // namespace Keldra::Platform::Render
