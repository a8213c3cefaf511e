/*
 * Wraps vertex lists for modifier calls and compares float vectors within an absolute tolerance,
 * with ExpectVertices passing each pair to ExpectNear.
 */
#pragma once
/// @file MeshModifySupport.h
/// @brief Shared helpers of the mesh-modifier tests.

#include "keldra/meshmodify/MeshModify.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace Keldra::Testing
{

// Each call allocates a new buffer, so a test for pass-through by pointer must keep and reuse one
// result.
inline Rendering::SharedVertices Shared(std::vector<glm::vec3> v)
{
    return std::make_shared<const Rendering::Vertices>(std::move(v));
}

inline std::string Show(const glm::vec3& v)
{
    return "(" + std::to_string(v.x) + ", " + std::to_string(v.y) + ", " + std::to_string(v.z) + ")";
}

inline void ExpectNear(const glm::vec3& actual, const glm::vec3& expected, float tolerance = 1e-4f,
                       const std::string& what = {})
{
    // The tolerance holds per axis, not for the distance, and a failed axis does not stop the
    // other two checks.
    EXPECT_NEAR(actual.x, expected.x, tolerance) << what << " " << Show(actual) << " vs " << Show(expected);
    EXPECT_NEAR(actual.y, expected.y, tolerance) << what << " " << Show(actual) << " vs " << Show(expected);
    EXPECT_NEAR(actual.z, expected.z, tolerance) << what << " " << Show(actual) << " vs " << Show(expected);
}

inline void ExpectVertices(const std::vector<glm::vec3>& actual, const std::vector<glm::vec3>& expected,
                           float tolerance = 1e-4f)
{
    // Stops before expected[i] could run past its end; the fatal failure leaves only this helper,
    // and the calling test goes on.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i)
    {
        ExpectNear(actual[i], expected[i], tolerance, "vertex " + std::to_string(i));
    }
}

} // namespace Keldra::Testing
