#pragma once
/// @file BezierCurveMove.h
/// @brief A chain of cubic Bézier segments, and a component that moves its object along one at a
/// fixed speed or in a fixed time.

#include "keldra/platform/engine/FrameLoop.h"
#include "keldra/platform/mesh/Mesh.h"
#include "keldra/platform/scene/Scene.h"
#include "keldra/platform/scene/WeakRef.h"

#include <cstdint>
#include <glm/vec3.hpp>
#include <memory>
#include <span>
#include <vector>

namespace Keldra::Rendering
{

/// Cubic segments through world points: p0, c, c, p1, c, c, p2, ... (3n + 1 points; extra
/// points at the end are ignored). `length` is measured by sampling each segment.
class BezierCurve : public Platform::Component
{
public:
    void SetPoints(std::span<const glm::vec3> points);
    const std::vector<glm::vec3>& Points() const noexcept { return m_Points; }

    /// Total arc length (0 without a segment).
    float length() const noexcept { return m_Length; }
    /// The point at `t` in 0..1 (limited): segment ⌊t·n⌋ at its local parameter. With fewer than
    /// four points: the one point, or the origin.
    glm::vec3 GetPointAt(float t) const noexcept;

private:
    std::vector<glm::vec3> m_Points;
    float m_Length = 0.0f;
};

enum class MoveStyle : std::int32_t
{
    FixedSpeed = 0,
    FixedTime = 1,
};

/// Moves the object along `curve` after the frame's other work (`LateUpdate`). Past the end of a
/// non-looping run it jumps to the start and disables itself. A jump back resets the trail of a
/// trail renderer on the object or a child: its time is 0 for the rest of that frame and restored
/// at the end of the frame, so the jump leaves no streak.
///
/// `OnEnable` (called when the component starts running again after a frame or more without
/// running, or explicitly) restarts the run at the current game time.
class BezierCurveMove : public Platform::Component
{
public:
    Platform::WeakRef<BezierCurve> curve;
    MoveStyle moveStyle = MoveStyle::FixedSpeed;
    bool loop = false;
    float speed = 0.0f; ///< units per second
    float time = 0.0f;  ///< seconds per run
    float startTime = 0.0f;
    float lastT = 0.0f;

    void OnEnable();
    /// One frame of movement (what `LateUpdate` runs).
    void PostUpdate();

protected:
    void LateUpdate() override;

private:
    struct TrailReset
    {
        Platform::WeakRef<Platform::TrailRenderer> trail;
        float savedTime = 0.0f;
        Platform::FrameCallbackId callback = 0;
    };

    void ResetTrail();
    float Now() const;

    std::uint64_t m_LastFrame = 0;
    std::shared_ptr<TrailReset> m_TrailReset;
};

} // namespace Keldra::Rendering
