#pragma once
/// @file InstancingFixture.h
/// @brief Fixtures for the instancing tests: a host with the recording render facility and the
/// culling service, and a builder of source objects (prototypes) with one or more LOD levels.

#include "keldra/platform/clock/ManualClock.h"
#include "keldra/platform/render/Render.h"
#include "keldra/platform/render/RenderComponents.h"
#include "keldra/platform/render/headless/HeadlessRender.h"
#include "keldra/rendering/instancing/GPUInstancingRenderGroup.h"
#include "support/HostFixture.h"
#include "support/ScriptedCulling.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace Keldra::Testing
{

/// A source object: a root with optional LOD group; each level is one child object with a
/// renderer and a mesh filter, with a distinct mesh per level and one material per sub-mesh.
struct Prototype
{
    struct Part
    {
        Platform::Render::RenderObject object;
        Platform::Render::Renderer renderer;
        Platform::Render::MeshFilter filter;
    };
    Platform::Render::RenderObject root;
    Platform::Render::LodGroup lodGroup;
    std::vector<std::unique_ptr<Part>> parts; // one per level (or per child without a LOD group)
    std::vector<Platform::Render::MeshHandle> meshes;
    std::vector<std::vector<Platform::Render::MaterialHandle>> materials; // [part][sub-mesh]

    Prototype() = default;
    Prototype(const Prototype&) = delete;
    Prototype& operator=(const Prototype&) = delete;
};

class InstancingTest : public HostTest
{
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        m_Render = Platform::Render::InstallHeadlessRender(Host());
        m_Culling = InstallScriptedCullingService(Host(), false); // tests evaluate explicitly
        Rendering::GPUInstancingRenderGroup::ResetForTests();
    }
    void TearDown() override
    {
        Rendering::GPUInstancingRenderGroup::ResetForTests();
        m_Culling.reset();
        m_Render.reset();
        HostTest::TearDown();
    }

    /// The host runs on a manual clock: time moves only through `StepFrame`.
    void Configure(Platform::HeadlessHostOptions& options) override { options.clock = m_Clock; }

    /// Advances the host's clock by `seconds` and runs one frame of the host's loop, so the
    /// instancing code reads `seconds` as the frame's delta time and engine time moves on by it
    /// (the loop's first frame has a delta of 0).
    void StepFrame(double seconds)
    {
        m_Clock->Advance(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
        Loop().Step();
    }
    /// Runs frames of no duration until the loop's frame count reaches `frame`.
    void StepToFrame(std::uint64_t frame)
    {
        while (Loop().FrameCount() < frame)
        {
            StepFrame(0.0);
        }
    }

    Platform::Render::HeadlessRender& Render() { return *m_Render; }
    ScriptedCullingService& Culling() { return *m_Culling; }

    /// A prototype with `lods` levels in a LOD group (0: no LOD group, `parts` children drawn as
    /// one level). Each part has a mesh with `subMeshes` sub-meshes and as many materials.
    std::unique_ptr<Prototype> MakePrototype(const std::string& name, int lods, int parts = 1,
                                             int subMeshes = 1, int layer = 0)
    {
        auto p = std::make_unique<Prototype>();
        p->root.name = name;
        p->root.layer = layer;
        const int count = lods > 0 ? lods : parts;
        for (int i = 0; i < count; ++i)
        {
            auto part = std::make_unique<Prototype::Part>();
            part->object.name = name + "_part" + std::to_string(i);
            part->object.layer = layer;
            Platform::Render::MeshDesc desc;
            desc.name = part->object.name + "_mesh";
            desc.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
            for (int s = 0; s < subMeshes; ++s)
            {
                Platform::Render::SubMeshDesc sub;
                sub.indices = {0, 1, 2};
                desc.subMeshes.push_back(sub);
            }
            const auto mesh = m_Render->CreateMesh(std::move(desc));
            std::vector<Platform::Render::MaterialHandle> materials;
            for (int s = 0; s < subMeshes; ++s)
            {
                materials.push_back(
                    m_Render->CreateMaterial(part->object.name + "_mat" + std::to_string(s), "Lit"));
            }
            part->filter.sharedMesh = mesh;
            part->renderer.name = part->object.name + "_renderer";
            part->renderer.owner = &part->object;
            part->renderer.sharedMaterials = materials;
            part->renderer.shadowCastingMode = Platform::Render::ShadowCastingMode::On;
            part->object.renderer = &part->renderer;
            part->object.meshFilter = &part->filter;
            p->root.AddChild(part->object);
            p->meshes.push_back(mesh);
            p->materials.push_back(materials);
            if (lods > 0)
            {
                Platform::Render::LodLevel level;
                level.renderers.push_back(&part->renderer);
                p->lodGroup.lods.push_back(level);
            }
            p->parts.push_back(std::move(part));
        }
        if (lods > 0)
        {
            p->root.lodGroup = &p->lodGroup;
        }
        return p;
    }

    /// The materials a group drew mesh `mesh` with, in first-draw order.
    std::vector<Platform::Render::MaterialHandle> DrawnMaterials(Platform::Render::MeshHandle mesh) const
    {
        std::vector<Platform::Render::MaterialHandle> out;
        for (const auto& d : m_Render->Draws())
        {
            if (d.mesh == mesh && std::find(out.begin(), out.end(), d.material) == out.end())
            {
                out.push_back(d.material);
            }
        }
        return out;
    }

    /// Instances drawn of `mesh` in the recorded draws.
    int InstancesOf(Platform::Render::MeshHandle mesh) const
    {
        int n = 0;
        for (const auto& d : m_Render->Draws())
        {
            n += d.mesh == mesh ? d.count : 0;
        }
        return n;
    }

private:
    std::shared_ptr<Platform::ManualClock> m_Clock = std::make_shared<Platform::ManualClock>();
    std::shared_ptr<Platform::Render::HeadlessRender> m_Render;
    std::shared_ptr<ScriptedCullingService> m_Culling;
};

inline glm::mat4 Translation(float x, float y = 0.0f, float z = 0.0f)
{
    glm::mat4 m(1.0f);
    m[3] = glm::vec4(x, y, z, 1.0f);
    return m;
}

} // namespace Keldra::Testing
