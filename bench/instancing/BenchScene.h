/*
 * Builds the source object a render group is made from: a root with one child per LOD level, each
 * child having its own one-triangle mesh and two materials from the given renderer. The
 * constructor does all the work, and afterwards only the root needs to be handed on. The parts
 * refer to each other by raw pointers into this struct, so a prototype must stay alive and in
 * place while its root is in use.
 */
#pragma once
/// @file BenchScene.h
/// @brief A source object for render-group benchmarks: LOD levels with one mesh of two sub-meshes
/// and two materials each.

#include "keldra/platform/render/Render.h"
#include "keldra/platform/render/RenderComponents.h"

#include <memory>
#include <string>
#include <vector>

namespace Keldra::Bench
{

struct BenchPrototype
{
    struct Part
    {
        Platform::Render::RenderObject object;
        Platform::Render::Renderer renderer;
        Platform::Render::MeshFilter filter;
    };
    Platform::Render::RenderObject root;
    Platform::Render::LodGroup lodGroup;
    // Each part has its own heap allocation, so the pointers stored in the root and the LOD group
    // stay valid when this vector grows.
    std::vector<std::unique_ptr<Part>> parts;

    BenchPrototype(Platform::Render::IRender& render, int lods)
    {
        root.name = "bench";
        for (int i = 0; i < lods; ++i)
        {
            auto part = std::make_unique<Part>();
            part->object.name = "bench_lod" + std::to_string(i);
            Platform::Render::MeshDesc desc;
            desc.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
            desc.subMeshes.resize(2);
            // Both sub-meshes share the three vertices; the second reverses the winding.
            desc.subMeshes[0].indices = {0, 1, 2};
            desc.subMeshes[1].indices = {0, 2, 1};
            part->filter.sharedMesh = render.CreateMesh(std::move(desc));
            part->renderer.owner = &part->object;
            part->renderer.sharedMaterials = {render.CreateMaterial("a", "Lit"),
                                              render.CreateMaterial("b", "Lit")};
            part->object.renderer = &part->renderer;
            part->object.meshFilter = &part->filter;
            root.AddChild(part->object);
            Platform::Render::LodLevel level;
            level.renderers.push_back(&part->renderer);
            lodGroup.lods.push_back(level);
            parts.push_back(std::move(part));
        }
        root.lodGroup = &lodGroup;
    }
    BenchPrototype(const BenchPrototype&) = delete;
    BenchPrototype& operator=(const BenchPrototype&) = delete;
};

} // namespace Keldra::Bench
