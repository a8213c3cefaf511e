/*
 * Checks the geometry a camera hands to culling: six inward-facing frustum planes computed from
 * its lens and pose, and the refusal to give culling parameters when the lens or state is
 * unusable. SquareCamera supplies a frustum simple enough to work out by hand, and Inside applies
 * the planes to a point. Planes are a snapshot, so a test recalculates them after changing the
 * camera.
 */
#include "keldra/platform/render/Camera.h"

#include <cmath>
#include <glm/gtc/quaternion.hpp>
#include <glm/trigonometric.hpp>
#include <gtest/gtest.h>

namespace Keldra::Platform::Render
{
namespace
{

// With 90° and a square aspect the half-width at depth z is z itself, since tan 45° is 1.
Camera SquareCamera()
{
    Camera c;
    c.fieldOfView = 90.0f;
    c.aspect = 1.0f;
    c.nearClipPlane = 1.0f;
    c.farClipPlane = 100.0f;
    return c;
}

// A point is inside when no plane has it on the negative side; a point exactly on a plane counts
// as inside.
bool Inside(const std::array<Plane, 6>& planes, const glm::vec3& p)
{
    for (const Plane& plane : planes)
    {
        if (plane.GetDistanceToPoint(p) < 0.0f)
        {
            return false;
        }
    }
    return true;
}

TEST(CameraTest, PlanesAreUnitInwardInEngineOrder)
{
    const Camera c = SquareCamera();
    const std::array<Plane, 6> planes = CalculateFrustumPlanes(c);
    for (const Plane& p : planes)
    {
        EXPECT_NEAR(glm::length(p.normal), 1.0f, 1e-5f);
        EXPECT_GT(p.GetDistanceToPoint({0.0f, 0.0f, 50.0f}),
                  0.0f); // a point on the axis is inside every plane
    }
    // left, right, bottom, top, near, far; with a 90° square frustum the side normals are at 45°.
    const float h = std::sqrt(0.5f);
    // The left plane's normal (h, 0, h) leans right and forward, towards the inside; h is about
    // 0.7071, which keeps it at unit length.
    const glm::vec3 expected[6] = {{h, 0, h}, {-h, 0, h}, {0, h, h}, {0, -h, h}, {0, 0, 1}, {0, 0, -1}};
    for (int i = 0; i < 6; ++i)
    {
        EXPECT_NEAR(planes[i].normal.x, expected[i].x, 1e-4f) << i;
        EXPECT_NEAR(planes[i].normal.y, expected[i].y, 1e-4f) << i;
        EXPECT_NEAR(planes[i].normal.z, expected[i].z, 1e-4f) << i;
    }
    // Signed distance is dot(normal, point) + distance, so z - 1 is zero on the near plane and 100
    // - z on the far one.
    EXPECT_NEAR(planes[4].distance, -1.0f, 1e-3f);  // near at z = 1
    EXPECT_NEAR(planes[5].distance, 100.0f, 1e-2f); // far at z = 100
}

TEST(CameraTest, ContainmentFollowsPoseAndCurrentFarClip)
{
    Camera c = SquareCamera();
    struct Case
    {
        glm::vec3 point;
        bool inside;
    };
    // At z = 50 the sides lie at ±50, so 49 is inside and 51 outside; the first row tests the near
    // and far limits and a point behind the camera.
    const Case cases[] = {
        {{0, 0, 50}, true},   {{0, 0, 0.5f}, false}, {{0, 0, 101}, false}, {{0, 0, -10}, false},
        {{-49, 0, 50}, true}, {{-51, 0, 50}, false}, {{0, 49, 50}, true},  {{0, 51, 50}, false},
    };
    const std::array<Plane, 6> planes = CalculateFrustumPlanes(c);
    for (const Case& k : cases)
    {
        EXPECT_EQ(Inside(planes, k.point), k.inside) << k.point.x << "," << k.point.y << "," << k.point.z;
    }

    c.SetFarClip(10.0f);
    EXPECT_FLOAT_EQ(c.FarClip(), 10.0f);
    const std::array<Plane, 6> near = CalculateFrustumPlanes(c);
    EXPECT_TRUE(Inside(near, {0, 0, 9}));
    EXPECT_FALSE(Inside(near, {0, 0, 11}));
    EXPECT_NEAR(near[5].distance, 10.0f, 1e-3f);

    // Turned 90° about +Y the camera looks along +X and sits at (0, 0, 5).
    c.SetFarClip(100.0f);
    c.position = {0.0f, 0.0f, 5.0f};
    c.rotation = glm::angleAxis(glm::radians(90.0f), glm::vec3(0.0f, 1.0f, 0.0f));
    const std::array<Plane, 6> turned = CalculateFrustumPlanes(c);
    EXPECT_NEAR(c.Forward().x, 1.0f, 1e-5f);
    EXPECT_TRUE(Inside(turned, {50, 0, 5}));
    // This point was 50 units straight ahead before the turn; now it lies off to the side.
    EXPECT_FALSE(Inside(turned, {0, 0, 55}));
}

TEST(CameraTest, CullingParametersOnlyForUsableCameras)
{
    CullingParameters out;
    Camera ok = SquareCamera();
    ok.cullingMask = 0x10u;
    ASSERT_TRUE(ok.GetCullingParameters(out));
    EXPECT_EQ(out.camera, &ok);
    EXPECT_EQ(out.cullingMask, 0x10u);

    // Breaks one setting of a good camera and reports whether the call both refused and left the
    // output untouched.
    const auto broken = [](auto mutate)
    {
        Camera c = SquareCamera();
        mutate(c);
        CullingParameters p;
        p.camera = nullptr;
        const bool result = c.GetCullingParameters(p);
        return !result && p.camera == nullptr;
    };
    EXPECT_TRUE(broken([](Camera& c) { c.enabled = false; }));
    EXPECT_TRUE(broken([](Camera& c) { c.aspect = 0.0f; }));
    EXPECT_TRUE(broken([](Camera& c) { c.fieldOfView = 0.0f; }));
    EXPECT_TRUE(broken([](Camera& c) { c.nearClipPlane = 0.0f; }));
    // Equal near and far planes leave a frustum without depth.
    EXPECT_TRUE(broken([](Camera& c) { c.farClipPlane = c.nearClipPlane; }));
}

} // namespace
} // namespace Keldra::Platform::Render
