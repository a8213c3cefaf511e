/*
 * Measures a chain of cubic segments and moves an object along it by elapsed game time. SetPoints
 * caches the length; LateUpdate detects a new run and calls PostUpdate, which turns the time since
 * startTime into a curve parameter, compares it with lastT and places the object. Jumps back go
 * through ResetTrail, which zeroes the trail's time until an end-of-frame callback restores it.
 */
#include "keldra/meshmodify/BezierCurveMove.h"

#include "keldra/platform/mesh/Mesh.h"
#include "keldra/platform/scene/TransformOps.h"

#include <algorithm>
#include <cmath>
#include <glm/geometric.hpp>

namespace Keldra::Rendering
{
namespace
{

constexpr int k_SamplesPerSegment = 64;

glm::vec3 Cubic(const glm::vec3* p, float u) noexcept
{
    const float v = 1.0f - u;
    return v * v * v * p[0] + 3.0f * v * v * u * p[1] + 3.0f * v * u * u * p[2] + u * u * u * p[3];
}

} // namespace

void BezierCurve::SetPoints(std::span<const glm::vec3> points)
{
    m_Points.assign(points.begin(), points.end());
    m_Length = 0.0f;
    // The size test comes first because size() - 1 would wrap around on an empty list.
    // Neighbouring segments share an end point, so 7 points give (7 - 1) / 3 = 2 segments.
    const std::size_t segments = m_Points.size() >= 4 ? (m_Points.size() - 1) / 3 : 0;
    for (std::size_t s = 0; s < segments; ++s)
    {
        glm::vec3 previous = m_Points[s * 3];
        for (int i = 1; i <= k_SamplesPerSegment; ++i)
        {
            const glm::vec3 p = Cubic(&m_Points[s * 3], static_cast<float>(i) / k_SamplesPerSegment);
            m_Length += glm::distance(previous, p);
            previous = p;
        }
    }
}

glm::vec3 BezierCurve::GetPointAt(float t) const noexcept
{
    if (m_Points.size() < 4)
    {
        return m_Points.empty() ? glm::vec3(0.0f) : m_Points.front();
    }
    const std::size_t segments = (m_Points.size() - 1) / 3;
    const float x = std::clamp(t, 0.0f, 1.0f) * static_cast<float>(segments);
    // With 3 segments, t = 0.5 gives x = 1.5: segment 1 at 0.5. At t = 1, x is 3 and the limit
    // picks segment 2 at 1, the last end point.
    const std::size_t s = std::min(static_cast<std::size_t>(x), segments - 1);
    return Cubic(&m_Points[s * 3], x - static_cast<float>(s));
}

float BezierCurveMove::Now() const
{
    return static_cast<float>(Platform::Service<Platform::IFrameLoop>().Time().time);
}

void BezierCurveMove::OnEnable()
{
    startTime = Now();
}

void BezierCurveMove::LateUpdate()
{
    const std::uint64_t frame = Platform::Service<Platform::IFrameLoop>().FrameCount();
    // A gap in the frame numbers means missed updates: after frame 10, frame 11 carries on, but
    // frame 12 restarts the run.
    if (m_LastFrame == 0 || frame > m_LastFrame + 1)
    {
        OnEnable(); // first frame of a (new) run
    }
    m_LastFrame = frame;
    PostUpdate();
}

void BezierCurveMove::PostUpdate()
{
    const BezierCurve* c = curve.Get();
    if (c == nullptr)
    {
        return;
    }
    const float now = Now();
    const float len = c->length();
    // Stays 0 when the chosen style lacks a positive time, speed or length, which holds the object
    // at the start.
    float t = 0.0f;
    if (moveStyle == MoveStyle::FixedTime && time > 0.0f)
    {
        float e = now - startTime;
        if (loop)
        {
            e = std::fmod(e, time);
        }
        t = e / time;
    }
    else if (moveStyle == MoveStyle::FixedSpeed && speed > 0.0f && len > 0.0f)
    {
        const float d = speed * (now - startTime);
        t = loop ? std::fmod(d, len) / len : d / len;
    }
    Platform::SceneObject& self = Object();
    if (t > 1.0f)
    {
        ResetTrail();
        self.SetPosition(c->GetPointAt(0.0f));
        SetEnabled(false);
        // Forces a restart even if the component is enabled again for the very next frame.
        m_LastFrame = 0;
        return;
    }
    // A loop wraps from, say, 0.98 to 0.02. OnEnable leaves lastT alone, so a restart from further
    // along also counts as a jump back.
    if (t < lastT)
    {
        ResetTrail();
    }
    const glm::vec3 p = c->GetPointAt(t);
    // Turns before moving: once the object stands on p, no direction towards it is left.
    Platform::LookAt(self, p);
    self.SetPosition(p);
    lastT = t;
}

void BezierCurveMove::ResetTrail()
{
    // A nonzero id means a restore is still pending. Saving again now would record the 0 set below
    // as the duration to restore.
    if (m_TrailReset != nullptr && m_TrailReset->callback != 0)
    {
        return; // already reset this frame: keep the saved duration
    }
    auto* trail = Object().GetComponentInChildren<Platform::TrailRenderer>();
    if (trail == nullptr)
    {
        return;
    }
    Platform::IFrameLoop& loop = Platform::Service<Platform::IFrameLoop>();
    // The restore does not depend on this component: it runs even if the mover is destroyed.
    auto reset = std::make_shared<TrailReset>();
    reset->trail = trail->WeakAs<Platform::TrailRenderer>();
    reset->savedTime = trail->time;
    trail->time = 0.0f;
    reset->callback = loop.AddFrameCallback(Platform::FramePhase::EndOfFrame,
                                            [reset, &loop]
                                            {
                                                if (auto* t = reset->trail.Get())
                                                {
                                                    t->time = reset->savedTime;
                                                }
                                                loop.RemoveFrameCallback(reset->callback);
                                                reset->callback = 0;
                                            });
    m_TrailReset = std::move(reset);
}

} // namespace Keldra::Rendering
