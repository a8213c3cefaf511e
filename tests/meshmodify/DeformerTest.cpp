// Each deformer's formula against vertex tables worked out independently (a short script in
// double precision; values written here).
#include "MeshModifySupport.h"
#include "keldra/meshmodify/MeshModifyDeformers.h"
#include "keldra/meshmodify/MeshModifyFFD.h"
#include "keldra/meshmodify/MeshModifyPath.h"
#include "support/HostFixture.h"

namespace Keldra::Testing
{
namespace
{

using namespace Rendering;

class DeformerTest : public HostTest
{
protected:
    template <class T> T& Make() { return Platform::Scene().CreateObject("d").AddComponent<T>(); }
};

TEST_F(DeformerTest, Helpers)
{
    const std::vector<glm::vec3> v = {{1, 2, 3}, {-1, 5, 3}, {0, -2, 3}};
    const MeshSize box = MeshModify::GetMeshSize(v);
    EXPECT_EQ(box.min, glm::vec3(-1, -2, 3));
    EXPECT_EQ(box.max, glm::vec3(1, 5, 3));
    EXPECT_EQ(box.length, glm::vec3(2, 7, 0));
    const MeshSize empty = MeshModify::GetMeshSize(std::vector<glm::vec3>{});
    EXPECT_EQ(empty.length, glm::vec3(0.0f));

    EXPECT_FLOAT_EQ(MeshModify::GetTonMeshSize(box, {0, 0, 0}, Axis::x), 0.5f);
    EXPECT_FLOAT_EQ(MeshModify::GetTonMeshSize(box, {9, 0, 0}, Axis::x), 1.0f) << "limited to 1";
    EXPECT_FLOAT_EQ(MeshModify::GetTonMeshSize(box, {0, -9, 0}, Axis::y), 0.0f) << "limited to 0";
    EXPECT_FLOAT_EQ(MeshModify::GetTonMeshSize(box, {0, 0, 7}, Axis::z), 0.0f) << "flat box";
    EXPECT_FLOAT_EQ(MeshModify::GetTonMeshSize(box, {0, 0, 7}, static_cast<Axis>(5)), 0.0f);
    ExpectNear(MeshModify::GetTonMeshSize(box, {0.5f, 1.5f, 3.0f}), {0.75f, 0.5f, 0.0f});

    // Rotation formulas, with z's handedness unlike x and y.
    ExpectNear(MeshModify::RotationVector(glm::vec3(0, 1, 0), 90.0f, Axis::x), {0, 0, -1});
    ExpectNear(MeshModify::RotationVector(glm::vec3(1, 0, 0), 90.0f, Axis::y), {0, 0, -1});
    ExpectNear(MeshModify::RotationVector(glm::vec3(1, 0, 0), 90.0f, Axis::z), {0, 1, 0});
    ExpectNear(MeshModify::RotationVector(glm::vec3(1, 2, 3), 720.0f, Axis::z), {1, 2, 3});
    EXPECT_EQ(MeshModify::RotationVector(glm::vec3(1, 2, 3), 30.0f, static_cast<Axis>(7)), glm::vec3(0.0f));
    const SharedVertices in = Shared({{1, 2, 3}});
    EXPECT_EQ(MeshModify::RotationVector(in, -360.0f, Axis::x), in) << "a whole turn hands back the array";
    EXPECT_EQ(MeshModify::RotationVector(in, glm::vec3(0.0f)), in);
    EXPECT_NE(MeshModify::RotationVector(in, glm::vec3(0, 0, 90)), in);

    // Bézier: none, one point, two points (a lerp), a quadratic, and t limited.
    EXPECT_EQ(MeshModify::GetPointOnBizerCurve({}, 0.5f), glm::vec3(0.0f));
    const std::vector<glm::vec3> one = {{4, 5, 6}};
    EXPECT_EQ(MeshModify::GetPointOnBizerCurve(one, 0.3f), glm::vec3(4, 5, 6));
    const std::vector<glm::vec3> two = {{0, 0, 0}, {10, -2, 4}};
    ExpectNear(MeshModify::GetPointOnBizerCurve(two, 0.25f), {2.5f, -0.5f, 1.0f});
    const std::vector<glm::vec3> three = {{0, 0, 0}, {1, 2, 0}, {2, 0, 0}};
    ExpectNear(MeshModify::GetPointOnBizerCurve(three, 0.5f), {1.0f, 1.0f, 0.0f});
    ExpectNear(MeshModify::GetPointOnBizerCurve(three, 3.0f), {2.0f, 0.0f, 0.0f});
    std::vector<glm::vec3> many(40, glm::vec3(1.0f));
    ExpectNear(MeshModify::GetPointOnBizerCurve(many, 0.7f), {1, 1, 1}, 1e-5f,
               "more points than the inline scratch");
}

TEST_F(DeformerTest, BendTable)
{
    const SharedVertices in =
        Shared({{-1, 0, 0}, {0, 0, 0}, {1, 0, 0}, {-1, 0.5f, 0.25f}, {0.5f, -0.5f, 1}, {1, 1, -1}});
    auto& bend = Make<MeshModifyBend>();
    bend.angle = 90.0f;
    bend.axis = Axis::x;
    ExpectVertices(*bend.ModifyEffect(in, nullptr), {{-0.900316f, -0.372923f, 0.0f},
                                                     {0.0f, 0.0f, 0.0f},
                                                     {0.900316f, -0.372923f, 0.0f},
                                                     {-1.253870f, -0.019370f, 0.25f},
                                                     {0.295906f, -0.558859f, 1.0f},
                                                     {1.607423f, 0.334184f, -1.0f}});
    EXPECT_NEAR(bend.BendRadius(), 4.0f / 3.14159265f, 1e-5f);
    EXPECT_NEAR(bend.AngleMin(), -45.0f * k_Deg2Rad, 1e-6f);
    EXPECT_NEAR(bend.AngleMax(), 45.0f * k_Deg2Rad, 1e-6f);
    ExpectNear(bend.BendCenter(), {0.0f, -4.0f / 3.14159265f, 0.0f});

    // A bend plane turned by 30 degrees about x.
    bend.dirction = 30.0f;
    ExpectVertices(*bend.ModifyEffect(in, nullptr), {{-0.900316f, -0.322961f, -0.186462f},
                                                     {0.0f, 0.0f, 0.0f},
                                                     {0.900316f, -0.322961f, -0.186462f},
                                                     {-1.294891f, 0.035497f, -0.018181f},
                                                     {0.512883f, -0.588351f, 0.948991f},
                                                     {1.159135f, 0.584196f, -1.240065f}});
    // 360 is no turn at all: the same as 0.
    bend.dirction = 360.0f;
    const auto turned = *bend.ModifyEffect(in, nullptr);
    bend.dirction = 0.0f;
    ExpectVertices(turned, *bend.ModifyEffect(in, nullptr), 1e-6f);

    // Axes y and z, negative angle, a mesh not centred on the axis.
    const SharedVertices in2 = Shared({{0, -1, 0}, {0.5f, 0, 0.5f}, {0, 2, 1}, {1, 1, -1}});
    bend.angle = -120.0f;
    bend.axis = Axis::y;
    ExpectVertices(*bend.ModifyEffect(in2, nullptr), {{0.0f, -0.920725f, 0.335117f},
                                                      {0.5f, 0.0f, 0.5f},
                                                      {0.0f, 0.425825f, 1.357310f},
                                                      {1.0f, 1.563513f, -0.430928f}});
    bend.angle = 60.0f;
    bend.axis = Axis::z;
    ExpectVertices(*bend.ModifyEffect(in2, nullptr), {{0.0f, -1.0f, 0.0f},
                                                      {0.417886f, 0.0f, 0.623717f},
                                                      {-0.255873f, 2.0f, 0.954930f},
                                                      {0.610153f, 1.0f, -1.454930f}});

    // Angle 0 hands the input array itself on.
    bend.angle = 0.0f;
    EXPECT_EQ(bend.ModifyEffect(in, nullptr), in);
}

TEST_F(DeformerTest, BendFlatAlongItsAxisStaysFinite)
{
    // Every vertex at x = 2: L = 0, so the spread term is 0 and the radius 0.
    const SharedVertices flat = Shared({{2, 0, 0}, {2, 1, 0}, {2, -1, 3}});
    auto& bend = Make<MeshModifyBend>();
    bend.angle = 90.0f;
    const auto out = *bend.ModifyEffect(flat, nullptr);
    // R = 0, θ = -45°: (y sin θ, y cos θ, z).
    ExpectVertices(out, {{0, 0, 0}, {-0.707107f, 0.707107f, 0}, {0.707107f, -0.707107f, 3}});
    EXPECT_TRUE(std::isfinite(bend.BendRadius()));
    // An empty mesh passes through.
    const SharedVertices none = Shared({});
    EXPECT_EQ(bend.ModifyEffect(none, nullptr), none);
}

TEST_F(DeformerTest, TwistTable)
{
    const SharedVertices in = Shared({{1, 0, 0}, {1, 0, 1}, {0, 1, 2}, {1, 1, 4}, {-1, 0.5f, 3}});
    auto& twist = Make<MeshModifyTwist>();
    twist.angle = 90.0f;
    twist.axis = Axis::y;
    ExpectVertices(*twist.ModifyEffect(in, nullptr),
                   {{1, 0, 0}, {1, 0, 1}, {2, 1, 0}, {4, 1, -1}, {1.414214f, 0.5f, 2.828427f}});
    twist.axis = Axis::z;
    ExpectVertices(*twist.ModifyEffect(in, nullptr), {{1, 0, 0},
                                                      {0.923880f, 0.382683f, 1},
                                                      {-0.707107f, 0.707107f, 2},
                                                      {-1, 1, 4},
                                                      {-0.844623f, -0.732538f, 3}});
    // Flipped: the minimum end turns by the full angle, the maximum end not at all.
    twist.filp = true;
    ExpectVertices(*twist.ModifyEffect(in, nullptr), {{0, 1, 0},
                                                      {0.382683f, 0.923880f, 1},
                                                      {-0.707107f, 0.707107f, 2},
                                                      {1, 1, 4},
                                                      {-1.115221f, 0.079256f, 3}});
    // Clamp with min above max: the parameter itself is lowered, every t becomes 0.25.
    twist.filp = false;
    twist.angle = 180.0f;
    twist.effectClamp = true;
    twist.clampMin = 0.6f;
    twist.clampMax = 0.25f;
    ExpectVertices(*twist.ModifyEffect(in, nullptr), {{0.707107f, 0.707107f, 0},
                                                      {0.707107f, 0.707107f, 1},
                                                      {-0.707107f, 0.707107f, 2},
                                                      {0, 1.414214f, 4},
                                                      {-1.060660f, -0.353553f, 3}});
    EXPECT_EQ(twist.clampMin, 0.25f);
    twist.angle = 0.0f;
    EXPECT_EQ(twist.ModifyEffect(in, nullptr), in);
}

TEST_F(DeformerTest, SpherizeTable)
{
    auto& sphere = Make<MeshModifySphere>();
    sphere.sphere = {{0, 0, 0}, 1.0f};
    const SharedVertices in =
        Shared({{0.5f, 0, 0}, {2, 0, 0}, {0, 0, 0}, {0, -0.3f, 0.4f}, {1, 0, 0}, {0, 0, 1e-6f}});
    // Inside moves onto the sphere; outside and on the surface stay; the centre (and anything
    // within 1e-5 of it) lands on the centre.
    ExpectVertices(*sphere.ModifyEffect(in, nullptr),
                   {{1, 0, 0}, {2, 0, 0}, {0, 0, 0}, {0, -0.6f, 0.8f}, {1, 0, 0}, {0, 0, 0}}, 1e-6f);
    sphere.sphere = {{1, 1, 1}, 2.0f};
    ExpectVertices(*sphere.ModifyEffect(Shared({{1, 1, 2}, {2, 2, 2}}), nullptr),
                   {{1, 1, 3}, {2.154701f, 2.154701f, 2.154701f}});
}

TEST_F(DeformerTest, TransformTable)
{
    auto& xf = Make<MeshModifyTransform>();
    const SharedVertices in = Shared({{1, 0, 0}, {0, 1, 0}, {1, 2, 3}});
    xf.scale = {2, 1, 1};
    xf.offset = {1, 0, 0};
    xf.rotation = {90, 0, 0};
    ExpectVertices(*xf.ModifyEffect(in, nullptr), {{3, 0, 0}, {1, 0, -1}, {3, 3, -2}});
    xf.scale = {1, 1, 1};
    xf.offset = {0, 0, 0};
    xf.rotation = {0, 0, 90};
    ExpectVertices(*xf.ModifyEffect(in, nullptr), {{0, 1, 0}, {-1, 0, 0}, {-2, 1, 3}});
    xf.scale = {1, -1, 0.5f};
    xf.offset = {0, 1, 2};
    xf.rotation = {30, 45, 60};
    ExpectVertices(*xf.ModifyEffect(in, nullptr), {{-0.826876f, 2.299859f, 0.164085f},
                                                   {-0.253653f, 1.560660f, 1.224745f},
                                                   {0.836437f, 3.216701f, 1.789750f}});
}

TEST_F(DeformerTest, CurveOffsetAndScaleTables)
{
    // x spans 0..4, so t = x / 4; the curve is the straight (0,0)-(1,1) line filled in at start.
    const SharedVertices in = Shared({{0, 1, 2}, {1, 1, 2}, {2, -1, 2}, {3, 0, -2}, {4, 2, 1}});
    auto& offset = Make<MeshModifyCurvetoOffset>();
    RunFrames(1); // Start: empty curves become (0,0)-(1,1)
    ASSERT_EQ(offset.effect.curve.Length(), 2u);
    offset.effect.strength = 2.0f;
    offset.effect.y = true;
    // y += 2 t
    ExpectVertices(*offset.ModifyEffect(in, nullptr),
                   {{0, 1, 2}, {1, 1.5f, 2}, {2, 0, 2}, {3, 1.5f, -2}, {4, 4, 1}});
    // offset 0.5 with looping: s = 0.5 + t wraps past 1 (t = 0.75 -> 0.25, t = 1 -> 0.5).
    offset.effect.offset = 0.5f;
    offset.effect.offsetLoop = true;
    ExpectVertices(*offset.ModifyEffect(in, nullptr),
                   {{0, 2, 2}, {1, 2.5f, 2}, {2, 1, 2}, {3, 0.5f, -2}, {4, 3, 1}});
    // Negative offset wraps below 0: s = t - 0.75 + 1 for t < 0.75.
    offset.effect.offset = -0.75f;
    ExpectVertices(*offset.ModifyEffect(in, nullptr),
                   {{0, 1.5f, 2}, {1, 2, 2}, {2, 0.5f, 2}, {3, 0, -2}, {4, 2.5f, 1}});
    // Without the loop the curve holds its end values: s = 1.5 evaluates to 1.
    offset.effect.offset = 0.5f;
    offset.effect.offsetLoop = false;
    ExpectVertices(*offset.ModifyEffect(in, nullptr),
                   {{0, 2, 2}, {1, 2.5f, 2}, {2, 1, 2}, {3, 2, -2}, {4, 4, 1}});

    auto& scale = Make<MeshModifyCurvetoScale>();
    RunFrames(1);
    scale.effect.strength = 3.0f;
    scale.effect.x = true;
    scale.effect.z = true;
    scale.effect.useMul = true;
    // k = curveMul(t) * curve(t) * 3 = 3 t^2, multiplying x and z.
    ExpectVertices(*scale.ModifyEffect(in, nullptr),
                   {{0, 1, 0}, {0.1875f, 1, 0.375f}, {1.5f, -1, 1.5f}, {5.0625f, 0, -3.375f}, {12, 2, 3}});
    scale.effect.strength = 0.0f;
    EXPECT_EQ(scale.ModifyEffect(in, nullptr), in);
}

TEST_F(DeformerTest, CurveAnimationPhaseAdvancesPerVertex)
{
    auto& offset = Make<MeshModifyCurvetoOffset>();
    RunFrames(1);
    offset.effect.strength = 1.0f;
    offset.effect.x = true;
    offset.effect.aniOffset = true;
    offset.effect.aniOffsetSpeed = 300.0f; // x 0.001 x frame time 1 = 0.3 per vertex
    offset.frameTimeOverride = 1.0f;
    // All at t = 0 along z (flat box): s = aniT after its advance: 0.3, 0.6, 0.9, then 1.2 > 1
    // restarts at 0.
    const SharedVertices in = Shared({{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}});
    offset.effect.axis = Axis::z;
    ExpectVertices(*offset.ModifyEffect(in, nullptr),
                   {{0.3f, 0, 0}, {0.6f, 0, 0}, {0.9f, 0, 0}, {0, 0, 0}, {0.3f, 0, 0}});
    EXPECT_NEAR(offset.effect.AniT(), 0.3f, 1e-6f);
}

TEST_F(DeformerTest, ChangeDetectionStartsChangedThenSettles)
{
    // Each deformer: after Start the remembered copy differs (first frame computes), then equal
    // parameters read as unchanged, and an edit reads as changed once.
    struct Case
    {
        const char* name;
        MeshModify* modify;
        std::function<void()> edit;
    };
    auto& bend = Make<MeshModifyBend>();
    bend.angle = 30.0f;
    auto& twist = Make<MeshModifyTwist>();
    auto& sphere = Make<MeshModifySphere>();
    auto& xf = Make<MeshModifyTransform>();
    xf.offset = {1, 2, 3};
    auto& offset = Make<MeshModifyCurvetoOffset>();
    auto& ffd = Make<MeshModifyFFD2x2x2>();
    auto& form = Make<MeshModifyPathForm>();
    RunFrames(1);
    ffd.resetStartPos = true; // placed already
    const Case cases[] = {
        {"bend", &bend, [&] { bend.dirction = 5.0f; }},
        {"twist", &twist, [&] { twist.clampMax = 0.5f; }},
        {"sphere", &sphere, [&] { sphere.sphere.center.x += 1e-3f; }},
        {"transform", &xf, [&] { xf.scale.z = 2.0f; }},
        {"curve", &offset, [&] { offset.effect.curve.AddKey(0.5f, 3.0f); }},
        {"ffd2", &ffd, [&] { ffd.helperpoint3.y += 0.5f; }},
        {"pathform", &form, [&] { form.twist = 10.0f; }},
    };
    for (const Case& c : cases)
    {
        c.modify->GetBoolOldData();
        EXPECT_FALSE(c.modify->isOldData) << c.name << ": first frame";
        c.modify->GetBoolOldData();
        EXPECT_TRUE(c.modify->isOldData) << c.name;
        c.edit();
        c.modify->GetBoolOldData();
        EXPECT_FALSE(c.modify->isOldData) << c.name << ": edited";
        c.modify->GetBoolOldData();
        EXPECT_TRUE(c.modify->isOldData) << c.name << ": settled";
    }
    // Below the 1e-10 squared difference a vector reads as equal.
    sphere.sphere.center.x += 1e-6f;
    sphere.GetBoolOldData();
    EXPECT_TRUE(sphere.isOldData);
    // ... but the copy is kept while equal, so small steps add up until they show.
    bool noticed = false;
    for (int i = 0; i < 30 && !noticed; ++i)
    {
        sphere.sphere.center.x += 1e-6f;
        sphere.GetBoolOldData();
        noticed = !sphere.isOldData;
    }
    EXPECT_TRUE(noticed);
    // An animated curve is changed every frame.
    offset.effect.aniOffset = true;
    for (int i = 0; i < 3; ++i)
    {
        offset.GetBoolOldData();
        EXPECT_FALSE(offset.isOldData);
    }
}

TEST_F(DeformerTest, PathFormWithoutALengthPassesThrough)
{
    Platform::SceneObject& lineObject = Platform::Scene().CreateObject("line");
    Platform::Scene().CreateObject("a", &lineObject).SetPosition({1, 1, 1});
    Platform::Scene().CreateObject("b", &lineObject).SetPosition({1, 1, 1});
    auto& line = lineObject.AddComponent<MeshModifyLine>();
    auto& form = Make<MeshModifyPathForm>();
    form.path = line.WeakAs<MeshModifyLine>();
    RunFrames(1);
    EXPECT_EQ(line.curveData.lineLength, 0.0f);
    const SharedVertices in = Shared({{0, 0, 1}, {1, 0, 2}});
    EXPECT_EQ(form.ModifyEffect(in, nullptr), in);
}

TEST_F(DeformerTest, LatticesOnDegenerateInput)
{
    auto& custom = Make<MeshModifyFFDCustom>();
    const SharedVertices none = Shared({});
    EXPECT_EQ(custom.ModifyEffect(none, nullptr), none);
    EXPECT_TRUE(custom.helpers.empty()) << "nothing built for an empty mesh";
    // A flat sheet (z = 0 everywhere): the lattice is flat on z, every vertex at w = 0.
    const SharedVertices sheet = Shared({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.25f, 0.75f, 0}});
    ExpectVertices(*custom.ModifyEffect(sheet, nullptr), *sheet, 1e-6f);
    auto& ffd = Make<MeshModifyFFD2x2x2>();
    ExpectVertices(*ffd.ModifyEffect(sheet, nullptr), *sheet, 1e-6f);
    const SharedVertices point = Shared({{3, 3, 3}});
    auto& ffd2 = Make<MeshModifyFFD2x2x2>();
    ExpectVertices(*ffd2.ModifyEffect(point, nullptr), *point, 0.0f);
}

} // namespace
} // namespace Keldra::Testing
