#pragma once
/// @file MeshModifyMgr.h
/// @brief Runs the deformers of an object and its children over a mesh every frame.

#include "keldra/meshmodify/MeshModify.h"
#include "keldra/platform/mesh/Mesh.h"
#include "keldra/platform/scene/WeakRef.h"

#include <vector>

namespace Keldra::Rendering
{

/// Keeps the mesh's start vertices, runs the enabled deformers found on its object and its
/// descendants (depth first, each object before its children, components in order), writes the
/// result into the mesh, recomputes its normals and bounds and calls `Mesh::Apply`.
///
/// In caching mode (`useBeterMod`) a stage whose input and parameters did not change hands on
/// its cached output. When the active stages differ from the previous frame's (a stage was
/// enabled, disabled, added or removed) every stage computes again.
class MeshModifyMgr : public Platform::Component
{
public:
    /// The mesh holder; when not set, the first one on this object or its parents.
    Platform::WeakRef<Platform::MeshFilterComponent> meshFilter;
    bool useBeterMod = false;
    bool updateModifyList = false;
    std::vector<Platform::WeakRef<MeshModify>> modifies;

    /// Collects the deformers again.
    void CollectModifies();
    /// One frame of work (what `Update` runs); starts the manager first when needed.
    void UpdateMesh();

    /// The record of the last frame.
    const ModifyData& CurrentData() const noexcept { return m_ModifyData; }
    /// The mesh's vertices as found at start (null before start or without a mesh).
    const SharedVertices& StartVertices() const noexcept { return m_VertexsStart; }

protected:
    void Start() override;
    void Update() override { UpdateMesh(); }

private:
    bool Setup();

    ModifyData m_ModifyData;
    SharedVertices m_VertexsStart;
    std::vector<MeshModify*> m_Active;
    std::vector<MeshModify*> m_LastActive;
    bool m_Started = false;
    bool m_Ready = false;
    bool m_LastMode = false;
};

} // namespace Keldra::Rendering
