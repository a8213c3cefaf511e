#pragma once
/// @file MeshModifyDeformers.h
/// @brief Bend, twist, spherize, transform and the curve-driven offset and scale deformers.

#include "keldra/meshmodify/MeshModify.h"
#include "keldra/platform/mesh/KeyframeCurve.h"

namespace Keldra::Rendering
{

/// Bends the mesh along `axis` into an arc of `angle` degrees; `dirction` turns the bend plane
/// about the axis.
class MeshModifyBend : public MeshModify
{
public:
    float angle = 0.0f;
    float dirction = 0.0f;
    Axis axis = Axis::x;

    SharedVertices ModifyEffect(const SharedVertices& vectors, Platform::SceneObject* transform) override;
    void GetBoolOldData() override;
    using MeshModify::ModifyEffect;

    float BendRadius() const noexcept { return m_BendRadiu; }
    const glm::vec3& BendCenter() const noexcept { return m_BendCenter; }
    float AngleMin() const noexcept { return m_AngleMin; }
    float AngleMax() const noexcept { return m_AngleMax; }

protected:
    void Start() override;

private:
    float m_OldAngle = 1.0f;
    float m_OldDirction = 0.0f;
    Axis m_OldAxis = Axis::x;
    float m_BendRadiu = 0.0f;
    glm::vec3 m_BendCenter{0.0f};
    float m_AngleMin = 0.0f; ///< radians
    float m_AngleMax = 0.0f; ///< radians
};

/// Twists the mesh about `axis`, from 0 at the axis minimum to `angle` at its maximum.
class MeshModifyTwist : public MeshModify
{
public:
    float angle = 0.0f;
    Axis axis = Axis::x;
    bool filp = false;
    bool effectClamp = false;
    float clampMin = 0.0f;
    float clampMax = 1.0f;

    SharedVertices ModifyEffect(const SharedVertices& vectors, Platform::SceneObject* transform) override;
    void GetBoolOldData() override;
    using MeshModify::ModifyEffect;

protected:
    void Start() override;

private:
    float m_OldAngle = 1.0f;
    Axis m_OldAxis = Axis::x;
    bool m_OldFilp = false;
    bool m_OldEffectClamp = false;
    float m_OldClampMin = 0.0f;
    float m_OldClampMax = 1.0f;
};

struct Sphere
{
    glm::vec3 center{0.0f};
    float radiu = 0.0f;
};

/// Pushes the vertices inside the sphere onto its surface.
class MeshModifySphere : public MeshModify
{
public:
    Sphere sphere;

    SharedVertices ModifyEffect(const SharedVertices& vectors, Platform::SceneObject* transform) override;
    void GetBoolOldData() override;
    using MeshModify::ModifyEffect;

protected:
    void Start() override;

private:
    Sphere m_OldSphere{glm::vec3(0.0f), 1.0f};
};

/// Scales, offsets, then rotates the mesh (x, then y, then z).
class MeshModifyTransform : public MeshModify
{
public:
    glm::vec3 offset{0.0f};
    glm::vec3 rotation{0.0f};
    glm::vec3 scale{1.0f};

    SharedVertices ModifyEffect(const SharedVertices& vectors, Platform::SceneObject* transform) override;
    void GetBoolOldData() override;
    using MeshModify::ModifyEffect;

protected:
    void Start() override;

private:
    glm::vec3 offset2{0.0f};
    glm::vec3 rot2{0.0f};
    glm::vec3 scale2{1.0f};
};

/// A keyframe curve over the normalised position on an axis, applied to chosen components.
struct CurvetoEffect
{
    float strength = 0.0f;
    Platform::KeyframeCurve curve;
    bool useMul = false;
    Platform::KeyframeCurve curveMul;
    Axis axis = Axis::x;
    bool x = false;
    bool y = false;
    bool z = false;
    float offset = 0.0f;
    bool offsetLoop = false;
    bool aniOffset = false;
    float aniOffsetSpeed = 0.0f;

    /// The animation phase (advanced per vertex call while `aniOffset` is on).
    float AniT() const noexcept { return aniT; }
    void SetAniT(float t) noexcept { aniT = t; }

    /// `v` offset (add) or scaled (multiply) by the curve at `t`; `frameTime` drives the phase.
    glm::vec3 ScaleVector(const glm::vec3& v, float t, bool mode_scale, float frameTime);
    /// Replaces empty curves by the straight (0, 0)-(1, 1) curve.
    void FillEmptyCurves();

    bool SameParameters(const CurvetoEffect& other) const;

private:
    float aniT = 0.0f;
};

/// Shared part of the two curve deformers.
class MeshModifyCurveto : public MeshModify
{
public:
    CurvetoEffect effect;

    SharedVertices ModifyEffect(const SharedVertices& vectors, Platform::SceneObject* transform) override;
    void GetBoolOldData() override;
    using MeshModify::ModifyEffect;

    /// Frame time override for tests and tools (negative: the frame loop's delta time).
    float frameTimeOverride = -1.0f;

protected:
    explicit MeshModifyCurveto(bool scaleMode) : m_ScaleMode(scaleMode) {}
    void Start() override;

private:
    bool m_ScaleMode;
    CurvetoEffect m_Old;
};

class MeshModifyCurvetoOffset : public MeshModifyCurveto
{
public:
    MeshModifyCurvetoOffset() : MeshModifyCurveto(false) {}
};

class MeshModifyCurvetoScale : public MeshModifyCurveto
{
public:
    MeshModifyCurvetoScale() : MeshModifyCurveto(true) {}
};

} // namespace Keldra::Rendering
