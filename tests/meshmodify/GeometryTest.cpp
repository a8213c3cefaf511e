// Host-layer geometry: keyframe curves, the CPU mesh and the orientation helpers.
#include "MeshModifySupport.h"
#include "keldra/platform/mesh/KeyframeCurve.h"
#include "keldra/platform/mesh/Mesh.h"
#include "keldra/platform/scene/TransformOps.h"
#include "support/HostFixture.h"

#include <cmath>
#include <glm/geometric.hpp>

namespace Keldra::Testing
{
namespace
{

using Platform::KeyframeCurve;

TEST(KeyframeCurve, SmoothTangentsAndClampedEnds)
{
    KeyframeCurve curve;
    // Added out of order: the keys sort, and the tangents follow the final neighbours.
    EXPECT_EQ(curve.AddKey(3.0f, 0.0f), 0);
    EXPECT_EQ(curve.AddKey(0.0f, 0.0f), 0);
    EXPECT_EQ(curve.AddKey(1.0f, 2.0f), 1);
    EXPECT_EQ(curve.AddKey(1.0f, 5.0f), -1) << "a second key at one time is refused";
    ASSERT_EQ(curve.Length(), 3u);
    // One-sided slopes at the ends, central difference inside: 2, 0, -1.
    EXPECT_FLOAT_EQ(curve.Key(0).outTangent, 2.0f);
    EXPECT_FLOAT_EQ(curve.Key(1).inTangent, 0.0f);
    EXPECT_FLOAT_EQ(curve.Key(2).inTangent, -1.0f);
    // Hermite values worked out by hand (h00 v0 + h10 dt m0 + h01 v1 + h11 dt m1).
    const struct
    {
        float t, value;
    } table[] = {{-1.0f, 0.0f}, {0.0f, 0.0f},     {0.5f, 1.25f}, {1.0f, 2.0f},
                 {2.0f, 1.25f}, {2.5f, 0.59375f}, {3.0f, 0.0f},  {4.0f, 0.0f}};
    for (const auto& row : table)
    {
        EXPECT_NEAR(curve.Evaluate(row.t), row.value, 1e-5f) << "t=" << row.t;
    }
}

TEST(KeyframeCurve, DefaultLinearEmptyAndOneKey)
{
    const KeyframeCurve line = KeyframeCurve::Linear(0.0f, 0.0f, 1.0f, 1.0f);
    for (float t : {0.0f, 0.25f, 0.5f, 0.9f, 1.0f})
    {
        EXPECT_NEAR(line.Evaluate(t), t, 1e-6f);
    }
    EXPECT_EQ(line.Evaluate(2.0f), 1.0f);
    EXPECT_EQ(line.Evaluate(-2.0f), 0.0f);
    EXPECT_EQ(line.Evaluate(std::nanf("")), 0.0f) << "NaN falls to the first key";
    EXPECT_EQ(KeyframeCurve{}.Evaluate(0.5f), 0.0f);
    KeyframeCurve one;
    one.AddKey(0.5f, 3.0f);
    EXPECT_EQ(one.Evaluate(0.0f), 3.0f);
    EXPECT_EQ(one.Evaluate(9.0f), 3.0f);
    EXPECT_EQ(one.AddKey(std::nanf(""), 1.0f), -1);

    // A key with its own tangents keeps them; a smooth neighbour follows it.
    KeyframeCurve mixed;
    mixed.AddKey(0.0f, 0.0f);
    mixed.AddKey(Platform::Keyframe{2.0f, 4.0f, 7.0f, 7.0f});
    EXPECT_FLOAT_EQ(mixed.Key(0).outTangent, 2.0f);
    EXPECT_FLOAT_EQ(mixed.Key(1).inTangent, 7.0f);
    // Hermite at s = 0.5, dt = 2: 0.5*0 + 0.125*2*2 + 0.5*4 - 0.125*2*7 = 0.75.
    EXPECT_NEAR(mixed.Evaluate(1.0f), 0.75f, 1e-6f);
}

TEST(Mesh, NormalsBoundsAndGuards)
{
    Platform::Mesh mesh = Platform::Mesh::Box({-1.0f, -2.0f, -3.0f}, {1.0f, 2.0f, 3.0f}, 2);
    EXPECT_EQ(mesh.VertexCount(), 6 * 9);
    EXPECT_EQ(mesh.Bounds().min, glm::vec3(-1.0f, -2.0f, -3.0f));
    EXPECT_EQ(mesh.Bounds().max, glm::vec3(1.0f, 2.0f, 3.0f));
    // Faces do not share vertices: each normal is its face's outward axis.
    for (std::size_t i = 0; i < mesh.Vertices().size(); ++i)
    {
        const glm::vec3 p = mesh.Vertices()[i] / glm::vec3(1.0f, 2.0f, 3.0f);
        const glm::vec3 n = mesh.Normals()[i];
        EXPECT_NEAR(glm::length(n), 1.0f, 1e-5f);
        EXPECT_NEAR(glm::dot(n, p), 1.0f, 1e-5f) << "normal " << Show(n) << " at " << Show(p);
    }

    // Area weighting: a big and a small triangle meeting at vertex 0 at a right angle.
    Platform::Mesh fan;
    const std::vector<glm::vec3> v = {{0, 0, 0}, {0, 4, 0}, {4, 0, 0}, {0, 0, 1}, {0, 1, 0}};
    fan.SetVertices(v);
    ASSERT_TRUE(fan.SetTriangles(std::vector<std::uint32_t>{0, 1, 2, 0, 3, 4}));
    fan.RecalculateNormals();
    // cross((0,4,0),(4,0,0)) = (0,0,-16), cross((0,0,1),(0,1,0)) = (-1,0,0); sum normalised.
    ExpectNear(fan.Normals()[0], glm::normalize(glm::vec3(-1.0f, 0.0f, -16.0f)));
    ExpectNear(fan.Normals()[3], {-1.0f, 0.0f, 0.0f});

    // Guards: bad triangle lists and normal counts change nothing.
    EXPECT_FALSE(fan.SetTriangles(std::vector<std::uint32_t>{0, 1}));
    EXPECT_FALSE(fan.SetTriangles(std::vector<std::uint32_t>{0, 1, 5}));
    EXPECT_EQ(fan.Triangles().size(), 6u);
    EXPECT_FALSE(fan.SetNormals(std::vector<glm::vec3>(2)));
    // Fewer vertices: the triangle list that reaches past them is dropped; normals reset.
    fan.SetVertices(std::vector<glm::vec3>{{0, 0, 0}, {1, 0, 0}});
    EXPECT_TRUE(fan.Triangles().empty());
    EXPECT_EQ(fan.Normals().size(), 2u);
    fan.SetVertices(std::vector<glm::vec3>{});
    EXPECT_EQ(fan.Bounds(), Platform::MeshBounds{});

    // The upload hook sees the finished mesh; read-back copies.
    int uploads = 0;
    mesh.SetUploadHook([&](const Platform::Mesh& m) { uploads += m.VertexCount(); });
    mesh.Apply();
    EXPECT_EQ(uploads, 54);
    std::vector<glm::vec3> back;
    mesh.GetVertices(back);
    EXPECT_EQ(back, mesh.Vertices());
}

class TransformOpsTest : public HostTest
{
};

TEST_F(TransformOpsTest, LookAtRollAndEuler)
{
    Platform::SceneObject& o = Platform::Scene().CreateObject("o");
    o.SetPosition({1.0f, 0.0f, 0.0f});
    Platform::LookAt(o, {1.0f, 0.0f, 5.0f});
    ExpectNear(Platform::Forward(o), {0, 0, 1});
    Platform::LookAt(o, {6.0f, 0.0f, 0.0f});
    // Left-handed: looking along +x, right is -z (right = cross(up, forward)).
    ExpectNear(Platform::Forward(o), {1, 0, 0});
    ExpectNear(Platform::Right(o), {0, 0, -1});
    ExpectNear(Platform::Up(o), {0, 1, 0});
    // A zero direction keeps the rotation; straight up still gives a valid frame.
    Platform::LookAt(o, o.Position());
    ExpectNear(Platform::Forward(o), {1, 0, 0});
    Platform::LookAt(o, {1.0f, 7.0f, 0.0f});
    ExpectNear(Platform::Forward(o), {0, 1, 0});
    EXPECT_NEAR(std::abs(glm::dot(Platform::Up(o), Platform::Forward(o))), 0.0f, 1e-5f);

    // Roll about the own forward: right turns towards up.
    Platform::LookAt(o, {1.0f, 0.0f, 9.0f});
    Platform::RotateAboutOwnAxis(o, {0, 0, 1}, 90.0f);
    ExpectNear(Platform::Right(o), {0, 1, 0});
    // Euler order Z, X, Y: (90, 90, 0) takes forward to +x... worked out as qY*qX*qZ.
    o.SetRotation(glm::quat(1, 0, 0, 0));
    Platform::RotateSelf(o, {90.0f, 90.0f, 0.0f});
    // X by 90 turns forward (0,0,1) to (0,-1,0); Y by 90 leaves that alone.
    ExpectNear(Platform::Forward(o), {0, -1, 0});
    // Up: X turns (0,1,0) to (0,0,1); Y by 90 turns that to (1,0,0).
    ExpectNear(Platform::Up(o), {1, 0, 0});
}

} // namespace
} // namespace Keldra::Testing
