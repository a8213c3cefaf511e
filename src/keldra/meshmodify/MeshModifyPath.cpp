/*
 * Turns a list of points into a curve over normalised length and places things along it: mesh
 * vertices, decorations, a single object or a chain of bones. MeshModifyLine gathers its
 * children's positions and CurveData turns them into keyframes; the followers hold a weak
 * reference to the line and sample it at a position plus a small step ahead to get a direction.
 * Followers turn percentages into 0..1 positions by dividing by 100. The path must have been built
 * before the mesh deformer or the bone chain does anything, since both return early while its
 * length is zero.
 */
#include "keldra/meshmodify/MeshModifyPath.h"

#include "keldra/platform/render/Render.h"
#include "keldra/platform/scene/TransformOps.h"

#include <algorithm>
#include <cmath>
#include <glm/geometric.hpp>

namespace Keldra::Rendering
{
namespace
{

// Step between the two samples that give a direction, in normalised path units: on a path 10 long
// it is about 0.001.
constexpr float k_Ahead = 0.0001f;

/// Wraps a path position into 0..1 (1 and above: modulo 1; below 0: modulo 1, plus 1).
float Wrap01(float a) noexcept
{
    if (a >= 1.0f)
    {
        return std::fmod(a, 1.0f);
    }
    if (a < 0.0f)
    {
        // fmod keeps the sign of its first argument, so -0.25 stays -0.25 and becomes 0.75 here. A
        // negative whole number gives 1, not 0.
        return std::fmod(a, 1.0f) + 1.0f;
    }
    return a;
}

const Platform::Render::Camera* MainCamera()
{
    // Null when there is no current host, no render facility or no main camera; the caller then
    // leaves the holder where it is.
    Platform::Host* host = Platform::Host::TryCurrent();
    auto* render = host != nullptr ? host->Find<Platform::Render::IRender>() : nullptr;
    return render != nullptr ? render->MainCamera() : nullptr;
}

} // namespace

// --- curve data -----------------------------------------------------------------------------

void CurveData::SetCurve(std::span<const glm::vec3> points)
{
    if (points.size() < 2)
    {
        return;
    }
    // Running length at each point. Points spaced 1 and then 3 apart give 0, 1, 4, and so key
    // times 0, 0.25 and 1.
    std::vector<float> cumulative(points.size(), 0.0f);
    for (std::size_t i = 1; i < points.size(); ++i)
    {
        cumulative[i] = cumulative[i - 1] + glm::distance(points[i - 1], points[i]);
    }
    const float total = cumulative.back();
    // Written as a negated test so that a NaN total is refused too.
    if (!(total > 0.0f) || !std::isfinite(total))
    {
        return; // coincident points: key times would divide by zero
    }
    Platform::KeyframeCurve cx;
    Platform::KeyframeCurve cy;
    Platform::KeyframeCurve cz;
    for (std::size_t i = 0; i < points.size(); ++i)
    {
        const float t = cumulative[i] / total;
        cx.AddKey(t, points[i].x);
        cy.AddKey(t, points[i].y);
        cz.AddKey(t, points[i].z);
    }
    // The new curves are built in locals and moved in only now, so the early returns above cannot
    // leave a half-built path.
    x = std::move(cx);
    y = std::move(cy);
    z = std::move(cz);
    lineLength = total;
    m_PointLenth = std::move(cumulative);
    // MeshModifyPathForm compares this number to notice that the path changed although the line is
    // the same object.
    ++m_Version;
}

glm::vec3 CurveData::GetCurvePoint(float t) const noexcept
{
    return {x.Evaluate(t), y.Evaluate(t), z.Evaluate(t)};
}

// --- line -----------------------------------------------------------------------------------

void MeshModifyLine::RebuildCurve()
{
    Platform::SceneObject& self = Object();
    m_Childs.clear();
    m_ChildsPoints.clear();
    for (std::size_t i = 0; i < self.ChildCount(); ++i)
    {
        Platform::SceneObject& child = self.Child(i);
        m_Childs.push_back(child.Weak());
        m_ChildsPoints.push_back(child.Position());
    }
    // With fewer than two children SetCurve returns early, so the curve may be older than the two
    // lists filled here.
    curveData.SetCurve(m_ChildsPoints);
}

void MeshModifyLine::Update()
{
    if (updateCurve)
    {
        RebuildCurve();
    }
}

glm::vec3 MeshModifyLine::GetPosForward(float t) const noexcept
{
    // The upper limit leaves room for the step ahead: at t = 1 both samples would hold the end
    // value and the direction would be zero.
    t = std::clamp(t, 0.0f, 0.9999f);
    const glm::vec3 d = curveData.GetCurvePoint(t + k_Ahead) - curveData.GetCurvePoint(t);
    const float length = glm::length(d);
    // Avoids dividing by almost nothing. On a straight, evenly run path the step covers 0.0001 of
    // the length, so the path must be longer than about 0.1 to give a direction.
    return length > 1e-5f ? d / length : glm::vec3(0.0f);
}

// --- path form ------------------------------------------------------------------------------

void MeshModifyPathForm::Start()
{
    if (radiuCurve.Empty())
    {
        radiuCurve = Platform::KeyframeCurve::Linear(0.0f, 0.0f, 1.0f, 1.0f);
    }
    EnsureHelper();
    m_OldStep = pathFormStep + 1.0f; // the first frame reads as changed
    m_OldPath = path.Get();
    m_OldPathVersion = m_OldPath != nullptr ? m_OldPath->curveData.Version() : 0;
}

Platform::SceneObject& MeshModifyPathForm::EnsureHelper()
{
    Platform::SceneObject* h = helper.Get();
    // An object already marked for destruction may still be reachable through the weak reference,
    // so it is replaced as well.
    if (h == nullptr || h->IsDestroyRequested())
    {
        h = &Object().Scene().CreateObject("pathform_helper", &Object());
        helper = h->Weak();
    }
    return *h;
}

void MeshModifyPathForm::GetBoolOldData()
{
    const MeshModifyLine* line = path.Get();
    const std::uint64_t version = line != nullptr ? line->curveData.Version() : 0;
    // Following the camera moves the holder as part of the deformation, so with that option on the
    // output is never treated as old.
    isOldData = m_OldAxis == useAxis && m_OldStep == pathFormStep && m_OldLoop == loop &&
                m_OldScale == scale && m_OldRotate == rotate && m_OldTwist == twist &&
                m_OldRadiuByCurve == radiuByCurve && m_OldPath == line && m_OldPathVersion == version &&
                !followCameraForward;
    // The values are stored whatever the result, so one change is reported once and the next
    // unchanged call reads as old. The path pointer is kept only for comparison and is not
    // dereferenced.
    m_OldAxis = useAxis;
    m_OldStep = pathFormStep;
    m_OldLoop = loop;
    m_OldScale = scale;
    m_OldRotate = rotate;
    m_OldTwist = twist;
    m_OldRadiuByCurve = radiuByCurve;
    m_OldPath = line;
    m_OldPathVersion = version;
}

void MeshModifyPathForm::PlaceEffectObjs()
{
    const MeshModifyLine* line = path.Get();
    if (line == nullptr)
    {
        return;
    }
    float step = pathFormStep / 100.0f;
    if (loop)
    {
        step = std::fmod(step, 1.0f);
    }
    for (const EffectObj& e : effectObjs)
    {
        Platform::SceneObject* o = e.transform.Get();
        if (o == nullptr)
        {
            continue;
        }
        const float s = e.offsetTemporal + step;
        const glm::vec3 p = line->GetPosOnCuve(s);
        // The object first goes to the bare path point and is turned along the path, because the
        // offset below is measured along its own right, up and forward axes.
        o->SetPosition(p);
        Platform::LookAt(*o, p + line->GetPosForward(s));
        o->SetPosition(p + Platform::Right(*o) * e.offsetPos.x + Platform::Up(*o) * e.offsetPos.y +
                       Platform::Forward(*o) * e.offsetPos.z);
        // The roll comes after the offset, so it spins the object in place and does not swing the
        // offset around the path.
        Platform::RotateAboutOwnAxis(*o, glm::vec3(0.0f, 0.0f, 1.0f), e.rotation);
        if (e.scaleByCurve)
        {
            o->SetLocalScale(glm::vec3(1.0f) * radiuCurve.Evaluate(s));
        }
    }
}

SharedVertices MeshModifyPathForm::ModifyEffect(const SharedVertices& vectors,
                                                Platform::SceneObject* transform)
{
    const MeshModifyLine* line = path.Get();
    if (vectors == nullptr || line == nullptr)
    {
        return vectors;
    }
    const float length = line->curveData.lineLength;
    if (!(length > 0.0f))
    {
        return vectors; // no path built yet
    }
    Platform::SceneObject& h = EnsureHelper();
    PlaceEffectObjs();

    glm::vec3 holderPos(0.0f);
    if (transform != nullptr)
    {
        // The vertices are worked out in world space. With the holder's rotation cleared,
        // subtracting its position is enough to bring them into its space, provided no scale is
        // applied.
        transform->SetRotation(glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
        if (followCameraForward)
        {
            const Platform::Render::Camera* camera = mainCamera != nullptr ? mainCamera : MainCamera();
            if (camera != nullptr)
            {
                transform->SetPosition(camera->position + 10.0f * camera->Forward());
            }
        }
        // Read after the camera step, which may just have moved the holder.
        holderPos = transform->Position();
    }

    // A negative scale reverses the mesh along the path. Mirroring the sideways coordinate as well
    // keeps the handedness, so triangles do not turn inside out.
    const float m = scale >= 0.0f ? 1.0f : -1.0f;
    const CurveData& curve = line->curveData;
    // Starting values for a vertex whose sample gives no direction, and for an empty input, where
    // the helper then stays as it is.
    glm::quat look = h.Rotation();
    glm::quat rolled = look;
    glm::vec3 point = h.Position();
    std::shared_ptr<Vertices> out = AcquireOutput(vectors->size());
    const Vertices& in = *vectors;
    for (std::size_t n = 0; n < in.size(); ++n)
    {
        const glm::vec3& v = in[n];
        float c = 0.0f;
        float b = 0.0f;
        float a = 0.0f;
        // c runs along the path, b goes sideways and a goes up. Each case is a cyclic shift of x,
        // y, z, so choosing another axis does not mirror the mesh.
        switch (useAxis)
        {
        case Axis::z:
            c = v.z, b = v.x, a = v.y;
            break;
        case Axis::y:
            c = v.y, b = v.z, a = v.x;
            break;
        case Axis::x:
            c = v.x, b = v.y, a = v.z;
            break;
        }
        // Start position plus the vertex's share of the path. With a step of 25 percent, length
        // 10, scale 1 and c = 2 this is 0.25 + 0.2 = 0.45.
        float s = pathFormStep / 100.0f + c / length * scale;
        if (loop)
        {
            s = Wrap01(s);
        }
        point = curve.GetCurvePoint(s);
        const glm::vec3 ahead = curve.GetCurvePoint(s + k_Ahead) - point;
        // Squared form of a minimum length of 1e-5, which spares a square root per vertex.
        if (glm::dot(ahead, ahead) >= 1e-10f)
        {
            look = Platform::LookRotation(ahead); // else: keep the last direction, as LookAt does
        }
        // Degrees. With rotate 30 and twist 90 the vertex at s = 0.5 is rolled by 75. The clamp
        // stops the twist from growing for vertices beyond the ends.
        const float roll = rotate + std::clamp(s, 0.0f, 1.0f) * twist;
        rolled = look * glm::angleAxis(roll * k_Deg2Rad, glm::vec3(0.0f, 0.0f, 1.0f));
        const glm::vec3 right = rolled * glm::vec3(1.0f, 0.0f, 0.0f);
        const glm::vec3 up = rolled * glm::vec3(0.0f, 1.0f, 0.0f);
        // The radius scales only the cross-section, not the position along the path.
        const float r = radiuByCurve ? radiuCurve.Evaluate(s) : 1.0f;
        (*out)[n] = point + r * (b * right * m + a * up) - holderPos;
    }
    // The helper ends where the last vertex put it.
    h.SetPosition(point);
    h.SetRotation(rolled);
    return out;
}

// --- mover ----------------------------------------------------------------------------------

void MeshModifyMoveOnPath::Apply()
{
    const MeshModifyLine* line = path.Get();
    if (line == nullptr)
    {
        return;
    }
    float a = path100 / 100.0f;
    if (loop)
    {
        a = std::fmod(a, 1.0f);
        // fmod leaves negative input negative: path100 = -25 gives -0.25 and then 0.75.
        if (a < 0.0f)
        {
            a += 1.0f;
        }
    }
    Platform::SceneObject& self = Object();
    self.SetPosition(line->GetPosOnCuve(a));
    if (lookforward)
    {
        Platform::LookAt(self, line->GetPosOnCuve(a + k_Ahead));
        // Must follow LookAt, which sets the whole rotation and would wipe out the roll.
        Platform::RotateAboutOwnAxis(self, glm::vec3(0.0f, 0.0f, 1.0f), rotate);
    }
}

// --- bone chain -----------------------------------------------------------------------------

void MeshModifyIKSkinLine::MeasureBones()
{
    bonesZ.assign(bones.size(), 0.0f);
    // Running sum of the gaps between neighbours: bones 2 and then 3 apart give 0, 2, 5. A missing
    // bone makes the gaps on both its sides count as 0. Writing the test as i + 1 < size avoids an
    // unsigned wrap for an empty list.
    for (std::size_t i = 0; i + 1 < bones.size(); ++i)
    {
        const Platform::SceneObject* b0 = bones[i].Get();
        const Platform::SceneObject* b1 = bones[i + 1].Get();
        const float d =
            (b0 != nullptr && b1 != nullptr) ? glm::distance(b0->Position(), b1->Position()) : 0.0f;
        bonesZ[i + 1] = bonesZ[i] + d;
    }
}

void MeshModifyIKSkinLine::Apply()
{
    const MeshModifyLine* line = path.Get();
    if (line == nullptr)
    {
        return;
    }
    const float length = line->curveData.lineLength;
    if (!(length > 0.0f))
    {
        return;
    }
    // bones can be edited after MeasureBones ran, so only entries with a measured distance are
    // placed.
    const std::size_t count = std::min(bones.size(), bonesZ.size());
    for (std::size_t i = 0; i < count; ++i)
    {
        Platform::SceneObject* bone = bones[i].Get();
        if (bone == nullptr)
        {
            continue;
        }
        // With pathT 50, a bone 2 from the first one, scale 1 and length 10, a is 0.5 + 0.2 = 0.7.
        float a = pathT / 100.0f + bonesZ[i] * scale / length;
        glm::vec3 p = line->GetPosOnCuve(a);
        glm::vec3 q = line->GetPosOnCuve(a + k_Ahead);
        if (loop)
        {
            a = Wrap01(a);
            p = line->GetPosOnCuve(a);
            // Both samples are taken again, since those above used the unwrapped position.
            q = line->GetPosOnCuve(a + k_Ahead);
        }
        else if (a >= 1.0f)
        {
            const glm::vec3 f = line->GetPosForward(a);
            // p holds the last point here. For a = 1.2 on a path 10 long the bone goes 2 units
            // beyond it.
            p = p + (a - 1.0f) * f * length;
            // Only the direction from p to q matters to LookAt, so the distance just has to be
            // positive.
            q = p + a * f * length;
        }
        else if (a < 0.0f)
        {
            const glm::vec3 f = line->GetPosForward(a);
            // a is negative, so this steps back from the first point: a = -0.2 on length 10 is 2
            // units before it. q stays near the path's start, so the bone looks towards the path.
            p = p + a * f * length;
        }
        bone->SetPosition(p);
        Platform::LookAt(*bone, q);
        Platform::RotateSelf(*bone, rotate);
    }
}

} // namespace Keldra::Rendering
