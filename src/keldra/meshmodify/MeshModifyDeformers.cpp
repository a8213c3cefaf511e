/*
 * Turns a vertex array into a bent, twisted, sphere-pushed, transformed or curve-driven copy,
 * keeping the vertex count and order. The input array is never written: a pass fills an array from
 * AcquireOutput, or returns the input pointer itself when there is nothing to do. Start prepares
 * remembered copies of the parameters, and GetBoolOldData compares them with the live fields, so
 * that isOldData can tell the caching step whether a pass is needed. Bend, twist and the curve
 * effect first measure the bounding box, because a vertex's 0..1 position along one axis decides
 * how strongly it is affected.
 */
#include "keldra/meshmodify/MeshModifyDeformers.h"

#include "keldra/platform/engine/FrameLoop.h"

#include <algorithm>
#include <cmath>
#include <glm/geometric.hpp>

namespace Keldra::Rendering
{
namespace
{

constexpr float k_Pi = 3.14159265358979323846f;

// Without a current host or a registered frame loop the result is 0, so an animated curve phase
// stands still.
float FrameDeltaTime()
{
    Platform::Host* host = Platform::Host::TryCurrent();
    Platform::IFrameLoop* loop = host != nullptr ? host->Find<Platform::IFrameLoop>() : nullptr;
    return loop != nullptr ? static_cast<float>(loop->Time().deltaTime) : 0.0f;
}

// The enum type can hold other integers, and bend uses the value to index vector components, which
// exist only for 0, 1 and 2.
bool ValidAxis(Axis axis)
{
    return axis == Axis::x || axis == Axis::y || axis == Axis::z;
}

} // namespace

// --- bend -----------------------------------------------------------------------------------

void MeshModifyBend::Start()
{
    // One degree off the live value makes the first comparison fail, so the first pass counts as
    // changed.
    m_OldAngle = angle + 1.0f;
    m_OldDirction = dirction;
    m_OldAxis = axis;
}

void MeshModifyBend::GetBoolOldData()
{
    // The comparison must run before the copies are refreshed; the other way round, every frame
    // would look unchanged.
    isOldData = m_OldAngle == angle && m_OldDirction == dirction && m_OldAxis == axis;
    m_OldAngle = angle;
    m_OldDirction = dirction;
    m_OldAxis = axis;
}

SharedVertices MeshModifyBend::ModifyEffect(const SharedVertices& vectors, Platform::SceneObject* transform)
{
    (void)transform;
    // Zero degrees would mean an infinite radius, so this case must be gone before the division
    // below.
    if (vectors == nullptr || vectors->empty() || angle == 0.0f)
    {
        return vectors;
    }
    const MeshSize box = GetMeshSize(*vectors);
    const float a = angle / 2.0f;
    float e = 0.0f;
    if (ValidAxis(axis))
    {
        const int i = static_cast<int>(axis);
        const float length = box.length[i];
        const float maximum = box.max[i];
        // Arc length divided by the angle in radians. Length 2 bent by 180 degrees gives 2 / 0.5 /
        // pi * 0.5, about 0.637, and half a circle of that radius is 2 long again. A negative
        // angle gives a negative radius and so bends the other way.
        m_BendRadiu = length / (angle / 360.0f) / k_Pi * 0.5f;
        const glm::vec3 d = axis == Axis::x   ? glm::vec3(0.0f, -1.0f, 0.0f)
                            : axis == Axis::y ? glm::vec3(0.0f, 0.0f, -1.0f)
                                              : glm::vec3(-1.0f, 0.0f, 0.0f);
        m_BendCenter = m_BendRadiu * d;
        // The shift e makes coordinate 0 get angle 0, so the mesh bends around its local origin
        // and not around the box middle. For a box from 0 to 2 and 90 degrees, a is 45 and e is 45
        // * (2 - 1) / 1 = 45, so the range is 0 to 90 instead of -45 to 45.
        const float half = length / 2.0f;
        // A mesh flat along the axis has no extent to spread the angle over.
        e = half != 0.0f ? a * (maximum - half) / half : 0.0f;
    }
    m_AngleMin = (e - a) * k_Deg2Rad;
    m_AngleMax = (e + a) * k_Deg2Rad;

    const bool turn = !IsWholeTurn(dirction);
    std::shared_ptr<Vertices> out = AcquireOutput(vectors->size());
    std::copy(vectors->begin(), vectors->end(), out->begin());
    // The bend plane is fixed per axis, so the mesh is turned about the axis first and turned back
    // after the loop. Such a turn keeps the coordinate along the axis, so the box measured before
    // it still gives the right fraction.
    if (turn)
    {
        RotateInPlace(*out, dirction, axis);
    }
    const float range = m_AngleMax - m_AngleMin;
    for (glm::vec3& v : *out)
    {
        const float t = GetTonMeshSize(box, v, axis);
        const float theta = m_AngleMin + t * range;
        const float s = std::sin(theta);
        const float c = std::cos(theta);
        switch (axis)
        {
        case Axis::x:
        {
            // The y coordinate changes the radius, while x enters only through theta. At theta 0
            // the added centre cancels the radius and the result is (0, y, z). The other two axes
            // work the same way with their components rotated.
            const float r = m_BendRadiu + v.y;
            v = glm::vec3(r * s, r * c, v.z) + m_BendCenter;
            break;
        }
        case Axis::y:
        {
            const float r = m_BendRadiu + v.z;
            v = glm::vec3(v.x, r * s, r * c) + m_BendCenter;
            break;
        }
        case Axis::z:
        {
            const float r = m_BendRadiu + v.x;
            v = glm::vec3(r * c, v.y, r * s) + m_BendCenter;
            break;
        }
        }
    }
    if (turn)
    {
        RotateInPlace(*out, -dirction, axis);
    }
    return out;
}

// --- twist ----------------------------------------------------------------------------------

void MeshModifyTwist::Start()
{
    m_OldAngle = angle + 1.0f;
    m_OldAxis = axis;
    m_OldFilp = filp;
    m_OldEffectClamp = effectClamp;
    m_OldClampMin = clampMin;
    m_OldClampMax = clampMax;
}

void MeshModifyTwist::GetBoolOldData()
{
    isOldData = m_OldAngle == angle && m_OldAxis == axis && m_OldFilp == filp &&
                m_OldEffectClamp == effectClamp && m_OldClampMin == clampMin && m_OldClampMax == clampMax;
    m_OldAngle = angle;
    m_OldAxis = axis;
    m_OldFilp = filp;
    m_OldEffectClamp = effectClamp;
    m_OldClampMin = clampMin;
    m_OldClampMax = clampMax;
}

SharedVertices MeshModifyTwist::ModifyEffect(const SharedVertices& vectors, Platform::SceneObject* transform)
{
    (void)transform;
    if (vectors == nullptr || vectors->empty() || angle == 0.0f)
    {
        return vectors;
    }
    const MeshSize box = GetMeshSize(*vectors);
    if (effectClamp)
    {
        // std::clamp needs a lower bound that is not above the upper one. The write goes to the
        // public field, so a lowered minimum stays lowered after the pass.
        clampMin = std::min(clampMin, clampMax);
    }
    std::shared_ptr<Vertices> out = AcquireOutput(vectors->size());
    const Vertices& in = *vectors;
    for (std::size_t i = 0; i < in.size(); ++i)
    {
        const glm::vec3& v = in[i];
        float t = GetTonMeshSize(box, v, axis);
        if (filp)
        {
            // The unmoved end is now the axis maximum, and the minimum takes the full angle.
            t = 1.0f - t;
        }
        if (effectClamp)
        {
            // Fractions outside the window take its edge value, not 0: with 90 degrees and a
            // window of 0.25 to 0.75, everything below turns rigidly by 22.5 degrees and
            // everything above by 67.5.
            t = std::clamp(t, clampMin, clampMax);
        }
        // The window bounds may lie outside 0..1, so this second limit keeps the twist between 0
        // and the full angle.
        const float phi = angle * std::clamp(t, 0.0f, 1.0f);
        (*out)[i] = RotationVector(v, phi, axis);
    }
    return out;
}

// --- spherize -------------------------------------------------------------------------------

void MeshModifySphere::Start()
{
    m_OldSphere = sphere;
    m_OldSphere.radiu = sphere.radiu + 1.0f;
}

void MeshModifySphere::GetBoolOldData()
{
    // The copy is kept while equal, so drift below the threshold adds up until it shows.
    isOldData = NearlyEqual(m_OldSphere.center, sphere.center) && m_OldSphere.radiu == sphere.radiu;
    if (!isOldData)
    {
        m_OldSphere = sphere;
    }
}

SharedVertices MeshModifySphere::ModifyEffect(const SharedVertices& vectors, Platform::SceneObject* transform)
{
    (void)transform;
    if (vectors == nullptr)
    {
        return vectors;
    }
    std::shared_ptr<Vertices> out = AcquireOutput(vectors->size());
    const Vertices& in = *vectors;
    for (std::size_t i = 0; i < in.size(); ++i)
    {
        const glm::vec3 d = in[i] - sphere.center;
        const float distance = glm::length(d);
        // Vertices on or outside the surface are copied, and a radius of 0 or less moves nothing.
        // With the centre at the origin and radius 2, (0.5, 0, 0) goes to (2, 0, 0).
        if (distance < sphere.radiu)
        {
            // A vertex at the centre has no direction to be pushed in, and dividing by a zero
            // distance would give NaN; it is placed on the centre instead.
            const glm::vec3 direction = distance > 1e-5f ? d / distance : glm::vec3(0.0f);
            (*out)[i] = sphere.center + sphere.radiu * direction;
        }
        else
        {
            (*out)[i] = in[i];
        }
    }
    return out;
}

// --- transform ------------------------------------------------------------------------------

void MeshModifyTransform::Start()
{
    offset2 = offset * 2.0f;
    rot2 = rotation;
    scale2 = scale;
}

void MeshModifyTransform::GetBoolOldData()
{
    isOldData = NearlyEqual(offset2, offset) && NearlyEqual(rot2, rotation) && NearlyEqual(scale2, scale);
    if (!isOldData)
    {
        offset2 = offset;
        rot2 = rotation;
        scale2 = scale;
    }
}

SharedVertices MeshModifyTransform::ModifyEffect(const SharedVertices& vectors,
                                                 Platform::SceneObject* transform)
{
    (void)transform;
    if (vectors == nullptr)
    {
        return vectors;
    }
    std::shared_ptr<Vertices> out = AcquireOutput(vectors->size());
    const Vertices& in = *vectors;
    for (std::size_t i = 0; i < in.size(); ++i)
    {
        (*out)[i] = in[i] * scale + offset;
    }
    // Rotating last makes the offset turn with the mesh: with scale 2 and offset (1, 0, 0), vertex
    // (1, 0, 0) is at (3, 0, 0) here and swings about the local origin at that distance.
    RotateInPlace(*out, rotation);
    return out;
}

// --- curve offset and scale -----------------------------------------------------------------

glm::vec3 CurvetoEffect::ScaleVector(const glm::vec3& v, float t, bool mode_scale, float frameTime)
{
    // The multiplier is read at the plain position, without offset or phase, so it stays fixed on
    // the mesh while the main curve slides.
    const float m = useMul ? curveMul.Evaluate(t) : 1.0f;
    if (aniOffset)
    {
        // The step is taken per call: a frame time of 0.02 and speed 100 add 0.002 for each
        // vertex, so later vertices in a pass see a later phase. Passing 1 restarts at 0 and drops
        // the overshoot.
        aniT += frameTime * aniOffsetSpeed * 0.001f;
        if (aniT > 1.0f)
        {
            aniT = 0.0f;
        }
    }
    float s = offset + t + aniT;
    if (offsetLoop)
    {
        // std::fmod keeps the sign, hence the extra 1 for negatives: 1.25 becomes 0.25 and -0.25
        // becomes 0.75. Exactly 1 is left alone, so the end of the curve stays reachable.
        if (s > 1.0f)
        {
            s = std::fmod(s, 1.0f);
        }
        else if (s < 0.0f)
        {
            s = std::fmod(s, 1.0f) + 1.0f;
        }
    }
    const float k = m * curve.Evaluate(s) * strength;
    glm::vec3 r = v;
    const bool on[3] = {x, y, z};
    for (int i = 0; i < 3; ++i)
    {
        if (on[i])
        {
            r[i] = mode_scale ? r[i] * k : r[i] + k;
        }
    }
    return r;
}

void CurvetoEffect::FillEmptyCurves()
{
    if (curve.Empty())
    {
        curve = Platform::KeyframeCurve::Linear(0.0f, 0.0f, 1.0f, 1.0f);
    }
    if (curveMul.Empty())
    {
        curveMul = Platform::KeyframeCurve::Linear(0.0f, 0.0f, 1.0f, 1.0f);
    }
}

bool CurvetoEffect::SameParameters(const CurvetoEffect& o) const
{
    // The phase aniT is not compared, because it is running state and not a parameter.
    return strength == o.strength && curve == o.curve && useMul == o.useMul && curveMul == o.curveMul &&
           axis == o.axis && x == o.x && y == o.y && z == o.z && offset == o.offset &&
           offsetLoop == o.offsetLoop && aniOffset == o.aniOffset && aniOffsetSpeed == o.aniOffsetSpeed;
}

void MeshModifyCurveto::Start()
{
    effect.FillEmptyCurves();
    m_Old = effect;
    // The flipped flag makes the first comparison fail.
    m_Old.useMul = !effect.useMul;
}

void MeshModifyCurveto::GetBoolOldData()
{
    const bool same = effect.SameParameters(m_Old);
    if (!same)
    {
        m_Old = effect; // copies the curves only when they changed
    }
    // A moving phase changes the result without any parameter being touched, so an animated effect
    // never counts as unchanged.
    isOldData = same && !effect.aniOffset;
}

SharedVertices MeshModifyCurveto::ModifyEffect(const SharedVertices& vectors,
                                               Platform::SceneObject* transform)
{
    (void)transform;
    // In scale mode too, strength 0 means no effect; the chosen components are not multiplied by
    // 0.
    if (vectors == nullptr || vectors->empty() || effect.strength == 0.0f)
    {
        return vectors;
    }
    // An override of 0 counts as set and freezes the phase.
    const float dt = frameTimeOverride >= 0.0f ? frameTimeOverride : FrameDeltaTime();
    const MeshSize box = GetMeshSize(*vectors);
    std::shared_ptr<Vertices> out = AcquireOutput(vectors->size());
    const Vertices& in = *vectors;
    for (std::size_t i = 0; i < in.size(); ++i)
    {
        (*out)[i] = effect.ScaleVector(in[i], GetTonMeshSize(box, in[i], effect.axis), m_ScaleMode, dt);
    }
    return out;
}

} // namespace Keldra::Rendering
