// Paths, the path-form deformer, the mover, the bone chain and the Bézier mover.
#include "MeshModifySupport.h"
#include "keldra/meshmodify/BezierCurveMove.h"
#include "keldra/meshmodify/MeshModifyMgr.h"
#include "keldra/meshmodify/MeshModifyPath.h"
#include "keldra/platform/mesh/Mesh.h"
#include "keldra/platform/render/Render.h"
#include "keldra/platform/scene/TransformOps.h"
#include "support/HostFixture.h"

namespace Keldra::Testing
{
namespace
{

using namespace Rendering;

class PathTest : public HostTest
{
protected:
    void Configure(Platform::HeadlessHostOptions& options) override { options.fixedDeltaTime = 0.5; }

    /// A line object whose children sit at `points` (world positions).
    MeshModifyLine& MakeLine(const std::vector<glm::vec3>& points, const glm::vec3& at = glm::vec3(0.0f))
    {
        Platform::SceneObject& o = Platform::Scene().CreateObject("line");
        o.SetPosition(at);
        for (const auto& p : points)
        {
            Platform::Scene().CreateObject("p", &o).SetPosition(p);
        }
        auto& line = o.AddComponent<MeshModifyLine>();
        line.RebuildCurve();
        return line;
    }
};

TEST_F(PathTest, SetCurveGoldenAndGuards)
{
    CurveData data;
    const std::vector<glm::vec3> points = {{0, 0, 0}, {3, 0, 0}, {3, 4, 0}};
    data.SetCurve(points);
    EXPECT_FLOAT_EQ(data.lineLength, 7.0f);
    ASSERT_EQ(data.x.Length(), 3u);
    EXPECT_FLOAT_EQ(data.x.Key(0).time, 0.0f);
    EXPECT_FLOAT_EQ(data.x.Key(1).time, 3.0f / 7.0f);
    EXPECT_FLOAT_EQ(data.x.Key(2).time, 1.0f);
    EXPECT_EQ(data.m_PointLenth, (std::vector<float>{0.0f, 3.0f, 7.0f}));
    ExpectNear(data.GetCurvePoint(3.0f / 7.0f), {3, 0, 0}, 1e-6f);
    ExpectNear(data.GetCurvePoint(1.0f), {3, 4, 0}, 1e-6f);
    ExpectNear(data.GetCurvePoint(5.0f), {3, 4, 0}, 1e-6f, "held past the end");
    const auto version = data.Version();

    // One point, or points that coincide, leave the path alone.
    data.SetCurve(std::vector<glm::vec3>{{1, 1, 1}});
    data.SetCurve(std::vector<glm::vec3>{{2, 2, 2}, {2, 2, 2}, {2, 2, 2}});
    EXPECT_FLOAT_EQ(data.lineLength, 7.0f);
    EXPECT_EQ(data.Version(), version);
    ExpectNear(data.GetCurvePoint(1.0f), {3, 4, 0}, 1e-6f);

    // A fresh path is the (0,0,0)-(1,1,1) diagonal.
    ExpectNear(CurveData{}.GetCurvePoint(0.5f), {0.5f, 0.5f, 0.5f}, 1e-6f);
}

TEST_F(PathTest, LineFollowsItsChildrenAndReportsDirection)
{
    // Children at local (0,0,0) and (10,0,0) under an object at (0,2,0).
    auto& line = MakeLine({{0, 2, 0}, {10, 2, 0}});
    RunFrames(1); // Start builds the path too
    ExpectNear(line.GetPosOnCuve(0.25f), {2.5f, 2, 0});
    ExpectNear(line.GetPosForward(0.5f), {1, 0, 0});
    EXPECT_EQ(line.GetPosForward(1.0f), line.GetPosForward(0.9999f));
    EXPECT_EQ(line.GetPosForward(-3.0f), line.GetPosForward(0.0f));
    ExpectNear(line.GetPosForward(1.0f), {1, 0, 0});
    // Rebuilt every frame only when asked to.
    line.Object().Child(1).SetPosition({0, 2, 10});
    RunFrames(1);
    ExpectNear(line.GetPosOnCuve(1.0f), {10, 2, 0});
    line.updateCurve = true;
    RunFrames(1);
    ExpectNear(line.GetPosOnCuve(1.0f), {0, 2, 10});
    EXPECT_FLOAT_EQ(line.curveData.lineLength, 10.0f);
}

TEST_F(PathTest, MoveOnPathTable)
{
    auto& line = MakeLine({{0, 0, 0}, {10, 0, 0}});
    Platform::SceneObject& o = Platform::Scene().CreateObject("mover");
    auto& mover = o.AddComponent<MeshModifyMoveOnPath>();
    mover.Apply(); // no path: nothing, no crash
    EXPECT_EQ(o.Position(), glm::vec3(0.0f));
    mover.path = line.WeakAs<MeshModifyLine>();
    const struct
    {
        float percent;
        bool loop;
        float x;
    } table[] = {{30, false, 3},    {150, false, 10}, {150, true, 5},
                 {-25, true, 7.5f}, {-25, false, 0},  {200, true, 0}};
    for (const auto& row : table)
    {
        mover.path100 = row.percent;
        mover.loop = row.loop;
        mover.Apply();
        ExpectNear(o.Position(), {row.x, 0, 0}, 1e-4f, std::to_string(row.percent));
    }
    mover.path100 = 40;
    mover.lookforward = true;
    mover.rotate = 90.0f;
    mover.Apply();
    ExpectNear(Platform::Forward(o), {1, 0, 0});
    // Facing +x the right is -z; rolled 90 degrees about forward it turns to +y.
    ExpectNear(Platform::Right(o), {0, 1, 0});
}

TEST_F(PathTest, BoneChainContinuesStraightPastTheEnds)
{
    // An L-shaped path whose last leg runs along +z: L = 20.
    auto& line = MakeLine({{0, 0, 0}, {10, 0, 0}, {10, 0, 10}});
    auto& chain = Platform::Scene().CreateObject("chain").AddComponent<MeshModifyIKSkinLine>();
    chain.Apply(); // no path
    std::vector<Platform::SceneObject*> bones;
    for (float x : {0.0f, 1.0f, 3.0f})
    {
        bones.push_back(&Platform::Scene().CreateObject("bone"));
        bones.back()->SetPosition({x, 0, 0});
        chain.bones.push_back(bones.back()->Weak());
    }
    chain.path = line.WeakAs<MeshModifyLine>();
    RunFrames(1); // Start measures 0, 1, 3
    EXPECT_EQ(chain.bonesZ, (std::vector<float>{0, 1, 3}));

    // a = 0.95, 1.0, 1.1: the last two run on along the end direction (+z).
    chain.pathT = 95.0f;
    chain.Apply();
    ExpectNear(bones[1]->Position(), {10, 0, 10}, 1e-3f);
    ExpectNear(bones[2]->Position(), {10, 0, 12}, 1e-2f);
    ExpectNear(Platform::Forward(*bones[2]), {0, 0, 1}, 1e-2f);
    // Before the start: back along the start direction (-x from the first point).
    chain.pathT = -20.0f;
    chain.Apply();
    ExpectNear(bones[0]->Position(), {-4, 0, 0}, 1e-2f);
    ExpectNear(Platform::Forward(*bones[0]), {1, 0, 0}, 1e-3f);
    // Looping wraps instead: a = 1.1 -> 0.1, on the first leg. The smooth tangents round the
    // corner: by hand, x = 0.128*0.5*20 + 0.104*10 - 0.032*0.5*10, z = -0.032*0.5*10.
    chain.loop = true;
    chain.pathT = 95.0f;
    chain.Apply();
    ExpectNear(bones[2]->Position(), {2.16f, 0, -0.16f}, 1e-3f);
    // The extra rotation is applied in the bone's own axes after facing.
    chain.loop = false;
    chain.pathT = 0.0f;
    chain.rotate = {0, 0, 90};
    chain.Apply();
    ExpectNear(Platform::Forward(*bones[0]), {1, 0, 0}, 1e-2f);
    ExpectNear(Platform::Right(*bones[0]), {0, 1, 0}, 1e-2f);
}

TEST_F(PathTest, BoneChainOnAPathOfNoLengthDoesNothing)
{
    auto& line = MakeLine({{1, 1, 1}, {1, 1, 1}});
    auto& chain = Platform::Scene().CreateObject("chain").AddComponent<MeshModifyIKSkinLine>();
    Platform::SceneObject& bone = Platform::Scene().CreateObject("bone");
    bone.SetPosition({5, 5, 5});
    chain.bones.push_back(bone.Weak());
    chain.path = line.WeakAs<MeshModifyLine>();
    RunFrames(2);
    EXPECT_EQ(bone.Position(), glm::vec3(5, 5, 5));
}

class PathFormTest : public PathTest
{
protected:
    void SetUp() override
    {
        PathTest::SetUp();
        holder = &Platform::Scene().CreateObject("holder");
        form = &Platform::Scene().CreateObject("form").AddComponent<MeshModifyPathForm>();
        line = &MakeLine({{0, 0, 0}, {0, 0, 10}});
        form->path = line->WeakAs<MeshModifyLine>();
        RunFrames(1);
    }

    std::vector<glm::vec3> Run(const std::vector<glm::vec3>& v)
    {
        return *form->ModifyEffect(Shared(v), holder);
    }

    Platform::SceneObject* holder = nullptr;
    MeshModifyPathForm* form = nullptr;
    MeshModifyLine* line = nullptr;
    const std::vector<glm::vec3> mesh = {{1, 0, 0}, {0, 1, 2}, {-1, 0.5f, 5}, {0.5f, -1, 9}};
};

TEST_F(PathFormTest, StraightPathTable)
{
    ASSERT_NE(form->helper.Get(), nullptr);
    EXPECT_EQ(form->helper->Name(), "pathform_helper");
    // Along +z with scale 1: unchanged.
    ExpectVertices(Run(mesh), mesh);
    // Scale -1 from the far end mirrors b: (-x, y, 10 - z).
    form->scale = -1.0f;
    form->pathFormStep = 100.0f;
    ExpectVertices(Run(mesh), {{-1, 0, 10}, {0, 1, 8}, {1, 0.5f, 5}, {-0.5f, -1, 1}});
    // A roll of 90 degrees: right becomes up, up becomes -x: (-y, x, z).
    form->scale = 1.0f;
    form->pathFormStep = 0.0f;
    form->rotate = 90.0f;
    ExpectVertices(Run(mesh), {{0, 1, 0}, {-1, 0, 2}, {-0.5f, -1, 5}, {1, 0.5f, 9}});
    // Twist 180 over the path: the roll is 180 s, s = z / 10.
    form->rotate = 0.0f;
    form->twist = 180.0f;
    ExpectVertices(Run({{1, 0, 5}, {0, 1, 10}}), {{0, 1, 5}, {0, -1, 10}});
    // Cross-section scaled by the default radius curve r = s.
    form->twist = 0.0f;
    form->radiuByCurve = true;
    ExpectVertices(Run(mesh), {{0, 0, 0}, {0, 0.2f, 2}, {-0.5f, 0.25f, 5}, {0.45f, -0.9f, 9}});
    form->radiuByCurve = false;
    // Axis x lays x along the path: c = x, b = y, a = z.
    form->useAxis = Axis::x;
    ExpectVertices(Run({{2, 1, 3}}), {{1, 3, 2}});
    // Relative to the holder, whose rotation is reset.
    form->useAxis = Axis::z;
    holder->SetPosition({5, 0, 0});
    holder->SetRotation(Platform::EulerRotation({0, 45, 0}));
    ExpectVertices(Run({{1, 0, 3}}), {{-4, 0, 3}});
    ExpectNear(holder->Rotation() * glm::vec3(0, 0, 1), {0, 0, 1});
    // No path: the input itself.
    form->path.Reset();
    const SharedVertices in = Shared(mesh);
    EXPECT_EQ(form->ModifyEffect(in, holder), in);
}

TEST_F(PathFormTest, DecorationsAndCamera)
{
    Platform::SceneObject& deco = Platform::Scene().CreateObject("deco");
    form->effectObjs.push_back({deco.Weak(), 0.5f, 90.0f, {1, 0, 0}, true});
    form->pathFormStep = 10.0f;
    Run(mesh);
    // s = 0.6: at (0,0,6), facing +z, moved 1 along its right (+x), then rolled 90 degrees.
    ExpectNear(deco.Position(), {1, 0, 6});
    ExpectNear(Platform::Forward(deco), {0, 0, 1});
    ExpectNear(Platform::Right(deco), {0, 1, 0});
    ExpectNear(deco.LocalScale(), {0.6f, 0.6f, 0.6f});

    // Following the camera puts the holder 10 units in front of it.
    Platform::Render::Camera camera;
    camera.position = {0, 0, -20};
    Platform::Service<Platform::Render::IRender>().SetMainCamera(&camera);
    form->followCameraForward = true;
    form->pathFormStep = 0.0f;
    ExpectVertices(Run({{1, 0, 0}}), {{1, 0, 10}});
    ExpectNear(holder->Position(), {0, 0, -10});
    Platform::Service<Platform::Render::IRender>().SetMainCamera(nullptr);
}

TEST_F(PathFormTest, CachingNoticesARebuiltPath)
{
    auto& filter = holder->AddComponent<Platform::MeshFilterComponent>(std::make_shared<Platform::Mesh>());
    filter.mesh->SetVertices(mesh);
    auto& mgr = holder->AddComponent<MeshModifyMgr>();
    mgr.useBeterMod = true;
    RunFrames(1); // Start collects the holder's own stages: none
    mgr.modifies = {form->WeakAs<MeshModify>()};
    RunFrames(2);
    ExpectVertices(filter.mesh->Vertices(), mesh);
    EXPECT_TRUE(mgr.CurrentData().isOldVertex);
    // The path moves 3 along x: the cached stage must recompute.
    line->Object().SetPosition({3, 0, 0});
    line->updateCurve = true;
    RunFrames(2);
    ExpectNear(filter.mesh->Vertices()[0], {4, 0, 0}, 1e-3f); // float forward difference
}

TEST_F(PathTest, BezierMoverFixedTimeJumpsBackDisablesAndResetsTheTrail)
{
    Platform::SceneObject& curveObject = Platform::Scene().CreateObject("curve");
    auto& curve = curveObject.AddComponent<BezierCurve>();
    curve.SetPoints(std::vector<glm::vec3>{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}});
    EXPECT_NEAR(curve.length(), 3.0f, 1e-4f);
    Platform::SceneObject& o = Platform::Scene().CreateObject("mover");
    auto& trail = Platform::Scene().CreateObject("trail", &o).AddComponent<Platform::TrailRenderer>();
    trail.time = 0.7f;
    auto& mover = o.AddComponent<BezierCurveMove>();
    mover.curve = curve.WeakAs<BezierCurve>();
    mover.moveStyle = MoveStyle::FixedTime;
    mover.time = 2.0f;

    // Frames every 0.5 s: t = 0, 0.25, 0.5, 0.75, 1, then 1.25 > 1 at 2.5 s.
    std::vector<float> trailInFrame;
    Platform::Service<Platform::IFrameLoop>().AddFrameCallback(Platform::FramePhase::LateUpdate,
                                                               [&] { trailInFrame.push_back(trail.time); });
    for (float x : {0.0f, 0.75f, 1.5f, 2.25f, 3.0f})
    {
        RunFrames(1);
        ExpectNear(o.Position(), {x, 0, 0}, 1e-4f);
        EXPECT_TRUE(mover.IsEnabled());
    }
    RunFrames(1);
    EXPECT_FALSE(mover.IsEnabled());
    ExpectNear(o.Position(), {0, 0, 0});
    ASSERT_EQ(trailInFrame.size(), 6u);
    EXPECT_EQ(trailInFrame[4], 0.7f);
    EXPECT_EQ(trailInFrame[5], 0.0f) << "reset in the frame of the jump";
    EXPECT_EQ(trail.time, 0.7f) << "restored at the end of that frame";

    // Enabled again: a new run starts at the current time.
    mover.SetEnabled(true);
    RunFrames(2);
    ExpectNear(o.Position(), {0.75f, 0, 0}, 1e-4f);
}

TEST_F(PathTest, BezierMoverLoopsAndGuards)
{
    Platform::SceneObject& curveObject = Platform::Scene().CreateObject("curve");
    auto& curve = curveObject.AddComponent<BezierCurve>();
    curve.SetPoints(std::vector<glm::vec3>{{0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {0, 0, 3}});
    Platform::SceneObject& o = Platform::Scene().CreateObject("mover");
    auto& trail = o.AddComponent<Platform::TrailRenderer>();
    trail.time = 2.0f;
    auto& mover = o.AddComponent<BezierCurveMove>();
    mover.curve = curve.WeakAs<BezierCurve>();
    mover.loop = true;
    mover.speed = 2.0f; // 1 unit per frame: 0, 1, 2, then 3 mod 3 = 0 (a jump back)
    std::vector<float> trailInFrame;
    Platform::Service<Platform::IFrameLoop>().AddFrameCallback(Platform::FramePhase::LateUpdate,
                                                               [&] { trailInFrame.push_back(trail.time); });
    RunFrames(4);
    EXPECT_TRUE(mover.IsEnabled());
    ExpectNear(o.Position(), {0, 0, 0}, 1e-4f);
    EXPECT_EQ(trailInFrame, (std::vector<float>{2.0f, 2.0f, 2.0f, 0.0f}));
    EXPECT_EQ(trail.time, 2.0f);

    // A curve without length (FixedSpeed) or no curve at all: no NaN, no move.
    curve.SetPoints(std::vector<glm::vec3>(4, glm::vec3(1, 2, 3)));
    RunFrames(1);
    ExpectNear(o.Position(), {1, 2, 3});
    mover.curve.Reset();
    o.SetPosition({9, 9, 9});
    RunFrames(1);
    EXPECT_EQ(o.Position(), glm::vec3(9, 9, 9));
}

} // namespace
} // namespace Keldra::Testing
