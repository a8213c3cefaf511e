#pragma once
/// @file MeshModifyFFD.h
/// @brief Lattice deformers: a 2×2×2 trilinear lattice and a custom Bézier lattice whose control
/// points are helper scene objects.

#include "keldra/meshmodify/MeshModify.h"
#include "keldra/platform/scene/WeakRef.h"

#include <array>
#include <glm/vec3.hpp>
#include <string>
#include <vector>

namespace Keldra::Rendering
{

/// Corners: 0 (−,−,−) 1 (−,−,+) 2 (−,+,+) 3 (−,+,−) 4 (+,−,−) 5 (+,−,+) 6 (+,+,+) 7 (+,+,−).
/// The first evaluation with `resetStartPos` false places the corners on the input's box (and
/// writes them back into the `helperpoint` fields).
class MeshModifyFFD2x2x2 : public MeshModify
{
public:
    glm::vec3 helperpoint0{0.0f}, helperpoint1{0.0f}, helperpoint2{0.0f}, helperpoint3{0.0f};
    glm::vec3 helperpoint4{0.0f}, helperpoint5{0.0f}, helperpoint6{0.0f}, helperpoint7{0.0f};
    bool resetStartPos = false;

    SharedVertices ModifyEffect(const SharedVertices& vectors, Platform::SceneObject* transform) override;
    void GetBoolOldData() override;
    using MeshModify::ModifyEffect;

    glm::vec3& Corner(int index) noexcept;
    const MeshSize& Box() const noexcept { return m_MeshSize; }

protected:
    void Start() override;

private:
    std::array<glm::vec3, 8> m_Corners{};
    std::array<glm::vec3, 8> m_OldHelperPoint{};
    MeshSize m_MeshSize;
};

/// A Bézier lattice of `ffdCount` points per axis (x ≥ 2, 2 ≤ y ≤ x, z ≥ 2). The control points
/// are child objects of a helper parent ("ffd{x}x{y}x{z}") made on the first evaluation, placed
/// on the input's box; moving them (their local positions) deforms the mesh.
class MeshModifyFFDCustom : public MeshModify
{
public:
    glm::ivec3 ffdCount{2, 2, 2};
    Platform::WeakRef<Platform::SceneObject> helperTop;
    std::vector<Platform::WeakRef<Platform::SceneObject>> helpers;

    SharedVertices ModifyEffect(const SharedVertices& vectors, Platform::SceneObject* transform) override;
    void GetBoolOldData() override;
    using MeshModify::ModifyEffect;

    /// Limits the counts as described above.
    void FFDcoutClamp() noexcept;
    bool CreateHelpers() const noexcept { return m_CreateHelpers; }
    /// Switching off rebuilds the helpers (`NewHelpers`).
    void SetCreateHelpers(bool on);
    /// Rebuilds the helper objects for the current counts over the last input's box.
    void NewHelpers();

    /// The grid dimensions the helpers were built with (zero before).
    const glm::ivec3& GridSize() const noexcept { return m_GridSize; }
    /// The helper of lattice index (i, j, k), or null.
    Platform::SceneObject* Helper(int i, int j, int k) const;

protected:
    void Start() override;

private:
    void StartSet(const Vertices& input);
    void Build(const MeshSize& box, bool announce);
    std::string TopName() const;

    bool m_CreateHelpers = true;
    bool m_StartSet = false;
    glm::ivec3 m_GridSize{0};
    MeshSize m_Box;
    std::vector<glm::vec3> m_HelpersPos;
    std::vector<glm::vec3> m_HelperPointCache; ///< control points by lattice index
    std::vector<glm::vec3> m_Points;           ///< scratch for one Bézier row
    std::vector<glm::vec3> m_Yz;               ///< row results of one vertex
};

} // namespace Keldra::Rendering
