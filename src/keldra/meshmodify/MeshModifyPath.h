#pragma once
/// @file MeshModifyPath.h
/// @brief Paths through a scene object's children, and the things that follow them: a deformer
/// that lays a mesh along a path, a mover, and a bone chain.
///
/// A path is three keyframe curves (x, y, z) over normalised arc length: 0 at the first point,
/// 1 at the last. Outside 0..1 the curves hold their end values. Main thread only.

#include "keldra/meshmodify/MeshModify.h"
#include "keldra/platform/mesh/KeyframeCurve.h"
#include "keldra/platform/scene/WeakRef.h"

#include <cstdint>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>
#include <span>
#include <vector>

namespace Keldra::Platform::Render
{
class Camera;
}

namespace Keldra::Rendering
{

struct CurveData
{
    Platform::KeyframeCurve x = Platform::KeyframeCurve::Linear(0.0f, 0.0f, 1.0f, 1.0f);
    Platform::KeyframeCurve y = Platform::KeyframeCurve::Linear(0.0f, 0.0f, 1.0f, 1.0f);
    Platform::KeyframeCurve z = Platform::KeyframeCurve::Linear(0.0f, 0.0f, 1.0f, 1.0f);
    float lineLength = 0.0f;
    std::vector<float> m_PointLenth; ///< cumulative length at each point

    /// Rebuilds the curves through `points`. Fewer than two points, or a polyline of no length,
    /// leave the path as it was.
    void SetCurve(std::span<const glm::vec3> points);
    glm::vec3 GetCurvePoint(float t) const noexcept;

    /// Bumped by every rebuild (lets followers notice a new path).
    std::uint64_t Version() const noexcept { return m_Version; }

private:
    std::uint64_t m_Version = 0;
};

/// A path through the world positions of this object's children, in child order.
class MeshModifyLine : public Platform::Component
{
public:
    CurveData curveData;
    bool updateCurve = false; ///< rebuild from the children every frame

    // Editor display settings (not used at run time).
    bool gizmosUpdate = true;
    bool viewGizmos = true;
    bool viewHelps = false;
    int gizmosLineCount = 100;
    glm::vec4 gizmosColor{0.0f, 1.0f, 0.0f, 1.0f};

    /// Rebuilds the path from the children now.
    void RebuildCurve();

    glm::vec3 GetPosOnCuve(float t) const noexcept { return curveData.GetCurvePoint(t); }
    /// The unit direction of the path at `t` (limited to 0..0.9999); zero where it does not move.
    glm::vec3 GetPosForward(float t) const noexcept;

protected:
    void Start() override { RebuildCurve(); }
    void Update() override;

private:
    std::vector<Platform::WeakRef<Platform::SceneObject>> m_Childs;
    std::vector<glm::vec3> m_ChildsPoints;
};

/// A decoration placed along a path by `MeshModifyPathForm`.
struct EffectObj
{
    Platform::WeakRef<Platform::SceneObject> transform;
    float offsetTemporal = 0.0f; ///< path position offset
    float rotation = 0.0f;       ///< degrees about the path direction
    glm::vec3 offsetPos{0.0f};   ///< along its own right, up, forward
    bool scaleByCurve = false;
};

/// Lays the mesh along a path: the `useAxis` coordinate runs along the path, the other two span
/// the cross-section (b to the right, a up).
class MeshModifyPathForm : public MeshModify
{
public:
    Platform::WeakRef<Platform::SceneObject> helper;      ///< "pathform_helper" child, made when missing
    const Platform::Render::Camera* mainCamera = nullptr; ///< null: the render facility's main camera
    bool followCameraForward = false;
    Platform::WeakRef<MeshModifyLine> path;
    Axis useAxis = Axis::z;
    float pathFormStep = 0.0f; ///< percent
    bool loop = false;
    float scale = 1.0f;
    float rotate = 0.0f;
    float twist = 0.0f;
    bool radiuByCurve = false;
    Platform::KeyframeCurve radiuCurve = Platform::KeyframeCurve::Linear(0.0f, 0.0f, 1.0f, 1.0f);
    std::vector<EffectObj> effectObjs;

    SharedVertices ModifyEffect(const SharedVertices& vectors, Platform::SceneObject* transform) override;
    void GetBoolOldData() override;
    using MeshModify::ModifyEffect;

    /// Places the decoration objects for the current step.
    void PlaceEffectObjs();

protected:
    void Start() override;

private:
    Platform::SceneObject& EnsureHelper();

    Axis m_OldAxis = Axis::z;
    float m_OldStep = 0.0f;
    bool m_OldLoop = false;
    float m_OldScale = 1.0f;
    float m_OldRotate = 0.0f;
    float m_OldTwist = 0.0f;
    bool m_OldRadiuByCurve = false;
    const MeshModifyLine* m_OldPath = nullptr;
    std::uint64_t m_OldPathVersion = 0;
};

/// Moves its object to a percentage of a path.
class MeshModifyMoveOnPath : public Platform::Component
{
public:
    Platform::WeakRef<MeshModifyLine> path;
    float path100 = 0.0f;
    bool loop = false;
    bool lookforward = false;
    float rotate = 0.0f; ///< degrees about the own forward axis

    void Apply();

protected:
    void Update() override { Apply(); }
};

/// Lays a chain of bones along a path, keeping their rest spacing; past either end the chain
/// goes on straight along the end direction.
class MeshModifyIKSkinLine : public Platform::Component
{
public:
    Platform::WeakRef<MeshModifyLine> path;
    float pathT = 0.0f; ///< percent
    bool loop = false;
    float scale = 1.0f;
    glm::vec3 rotate{0.0f}; ///< degrees, in the bone's own axes
    std::vector<Platform::WeakRef<Platform::SceneObject>> bones;
    std::vector<float> bonesZ;

    /// Measures the rest distances from the bones' current world positions.
    void MeasureBones();
    void Apply();

protected:
    void Start() override { MeasureBones(); }
    void Update() override { Apply(); }
};

} // namespace Keldra::Rendering
