// The stable-vertex quad mesh: the fixed index pattern, growth up to the 16-bit limit, hiding and
// showing, the two upload paths and the guards around a missing mesh or layout.
#include "keldra/platform/render/Render.h"
#include "keldra/ui/KDUIBaseMeshUseStableVertsList.h"
#include "support/HostFixture.h"

#include <cstring>

namespace Keldra::Testing
{
namespace
{

using namespace Platform::Render;
using Core::AOT::KDUIBaseMeshUseStableVertsList;

// Position takes 12 bytes, color 4 and uv 8. The member order matters as much as the size: the
// tests hand whole vertices to the mesh and read the renderer's bytes back as this struct, so it
// has to agree with `LineLayout()` attribute for attribute.
struct LineVertex
{
    glm::vec3 Pos{0.0f};
    std::uint32_t color = 0;
    glm::vec2 uv{0.0f};
};
// 12 + 4 + 8 leaves no room for padding. `Uploaded()` divides a byte count by this size and two
// tests compare vertices with `memcmp`, so a padding byte would upset both.
static_assert(sizeof(LineVertex) == 24);

// Lists the attributes in the member order of `LineVertex`. The four UNorm8 color channels share
// the one 32-bit `color` member.
VertexLayout LineLayout()
{
    return VertexLayout{{{VertexAttribute::Position, VertexFormat::Float32, 3},
                         {VertexAttribute::Color, VertexFormat::UNorm8, 4},
                         {VertexAttribute::UV0, VertexFormat::Float32, 2}}};
}

class LineMesh : public KDUIBaseMeshUseStableVertsList<LineVertex>
{
public:
    // The name ends up on both the mesh and the scene object, and some tests look the object up as
    // "lines". Give each mesh its own name when a test holds two.
    explicit LineMesh(MaterialHandle material, std::string name = "lines")
        : m_Material(material), m_Name(std::move(name))
    {
        // Set at construction, so it is in place before any `InitMesh` creates a mesh whose
        // buffers the tests read back.
        SetMeshReadable(true);
    }
    // The first test depends on these arguments: "UI" must resolve to layer 5, 7 comes back as the
    // sorting order and 2.0f as the uniform local scale.
    void CreateOneMeshInSubClass() override { DoCreateOneMesh(m_Material, "UI", 7, m_Name, 2.0f); }

private:
    MaterialHandle m_Material;
    std::string m_Name;
};

/// Uses the base's own `CreateOneMeshInSubClass`.
class NoMesh : public KDUIBaseMeshUseStableVertsList<LineVertex>
{
};

class StableVertsMeshTest : public HostTest
{
protected:
    void SetUp() override
    {
        // The base goes first because the next line already asks `Host()` for the renderer.
        HostTest::SetUp();
        render = &Host().Get<IRender>();
        // Registers the layer name that `LineMesh` passes on. The renderer is later expected on
        // layer 5, which it can reach by name alone.
        render->SetLayerName(5, "UI");
        material = render->CreateMaterial("line", "Unlit/Line");
    }

    // Returns a view into the renderer's own vertex buffer, not a copy, so take a new one after
    // each upload or growth instead of keeping it. A mesh without buffers gives an empty span.
    std::span<const LineVertex> Uploaded(const LineMesh& mesh) const
    {
        const MeshBuffers* buffers = render->GetMeshBuffers(mesh.Mesh());
        if (buffers == nullptr)
        {
            return {};
        }
        return {reinterpret_cast<const LineVertex*>(buffers->vertices.data()),
                buffers->vertices.size() / sizeof(LineVertex)};
    }
    // Copies the index bytes into 16-bit values, two bytes each. With no buffers the vector stays
    // empty, and the emptiness check then also keeps the null pointer from being read.
    std::vector<std::uint16_t> UploadedIndices(const LineMesh& mesh) const
    {
        const MeshBuffers* buffers = render->GetMeshBuffers(mesh.Mesh());
        std::vector<std::uint16_t> out(buffers != nullptr ? buffers->indices.size() / 2 : 0);
        if (!out.empty())
        {
            std::memcpy(out.data(), buffers->indices.data(), buffers->indices.size());
        }
        return out;
    }

    IRender* render = nullptr;
    MaterialHandle material;
};

// Quad q owns vertex slots 4q to 4q+3 and is drawn as two triangles sharing the edge between its
// first and third slot. For q = 1 that gives 4, 5, 6 and 6, 7, 4. The size is asserted first so
// that the loop stays inside the vector. A failed ASSERT leaves this helper, but the calling test
// goes on.
void ExpectQuadPattern(const std::vector<std::uint16_t>& indices, int quads)
{
    ASSERT_EQ(indices.size(), static_cast<std::size_t>(quads) * 6);
    for (int q = 0; q < quads; ++q)
    {
        // The largest mesh tested has 16384 quads, so b reaches 16383 * 4 = 65532 and b + 3 is
        // 65535, the last value 16 bits can hold.
        const auto b = static_cast<std::uint16_t>(q * 4);
        const std::uint16_t expected[6] = {b,
                                           static_cast<std::uint16_t>(b + 1),
                                           static_cast<std::uint16_t>(b + 2),
                                           static_cast<std::uint16_t>(b + 2),
                                           static_cast<std::uint16_t>(b + 3),
                                           b};
        for (int k = 0; k < 6; ++k)
        {
            ASSERT_EQ(indices[static_cast<std::size_t>(q * 6 + k)], expected[k])
                << "quad " << q << " slot " << k;
        }
    }
}

// The starting capacity is 4096 slots, which makes 4096 / 4 = 1024 quads and 1024 * 6 = 6144
// indices.
TEST_F(StableVertsMeshTest, InitMeshWritesTheQuadPatternAndAnUnculledDynamicMesh)
{
    LineMesh mesh(material);
    EXPECT_EQ(mesh.VertCount(), 4096);
    EXPECT_EQ(mesh.GetTriangleArray().size(), 6144u);
    // Puts a non-zero position into slot 5 beforehand. Without it, the later check for zero would
    // pass even if `InitMesh` left the vertices alone.
    mesh.GetVertexDataArray()[5].Pos = {1, 2, 3};
    mesh.SetVertexDescriptors(LineLayout());
    mesh.InitMesh();

    // The first two quads are written out by hand, so the pattern is also checked without relying
    // on the arithmetic in `ExpectQuadPattern`.
    const std::vector<std::uint16_t> first(mesh.GetTriangleArray().begin(),
                                           mesh.GetTriangleArray().begin() + 12);
    EXPECT_EQ(first, (std::vector<std::uint16_t>{0, 1, 2, 2, 3, 0, 4, 5, 6, 6, 7, 4}));
    ExpectQuadPattern(mesh.GetTriangleArray(), 1024);
    ExpectQuadPattern(UploadedIndices(mesh), 1024);
    EXPECT_EQ(mesh.GetVertexDataArray()[5].Pos, glm::vec3(0.0f)) << "InitMesh collapses every quad";

    const MeshInfo* info = render->GetMeshInfo(mesh.Mesh());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->name, "lines");
    EXPECT_EQ(info->layout, LineLayout());
    EXPECT_EQ(info->indexFormat, IndexFormat::UInt16);
    EXPECT_EQ(info->usage, BufferUsage::Dynamic);
    EXPECT_EQ(info->vertexCount, 4096);
    ASSERT_EQ(info->SubMeshCount(), 1);
    EXPECT_EQ(info->subMeshes[0].firstIndex, 0);
    EXPECT_EQ(info->subMeshes[0].indexCount, 6144);
    // Extents are half the edge length: 1e9 / 2 = 5e8. With bounds this large the mesh stays in
    // view wherever its vertices are moved, and nobody has to recompute them.
    EXPECT_EQ(info->subMeshes[0].bounds.extents, glm::vec3(5e8f)) << "a box of edge 1e9 around the origin";
    EXPECT_EQ(info->subMeshes[0].bounds.center, glm::vec3(0.0f));
    EXPECT_TRUE(mesh.IsGraphicsBufferSupported());

    RendererComponent* renderer = mesh.MeshRenderer();
    ASSERT_NE(renderer, nullptr);
    EXPECT_EQ(renderer->mesh, mesh.Mesh());
    EXPECT_EQ(renderer->materials, std::vector<MaterialHandle>{material});
    EXPECT_EQ(renderer->castShadows, ShadowCastingMode::Off);
    EXPECT_FALSE(renderer->receiveShadows);
    EXPECT_EQ(renderer->lightProbeUsage, LightProbeUsage::Off);
    EXPECT_EQ(renderer->layer, 5);
    EXPECT_EQ(mesh.SortingOrder(), 7);
    EXPECT_EQ(renderer->Object().Name(), "lines");
    EXPECT_EQ(renderer->Object().LocalScale(), glm::vec3(2.0f));
    EXPECT_EQ(Log().Count(Platform::LogType::Error), 0u);
}

TEST_F(StableVertsMeshTest, MissingLayoutOrSubclassMeshLogsAndCreatesNothing)
{
    LineMesh mesh(material);
    // No layout has been set, so `InitMesh` has to stop before it creates anything: no mesh, no
    // renderer and no scene object may be left behind.
    mesh.InitMesh();
    EXPECT_TRUE(Log().Contains(
        Platform::LogType::Error,
        "(KDUIBaseMeshUseOneMesh)[InitMesh]子类必须先调用SetVertexDescriptors初始化mesh顶点数据结构"));
    EXPECT_FALSE(mesh.Mesh());
    EXPECT_EQ(mesh.MeshRenderer(), nullptr);
    EXPECT_EQ(Host().Get<Platform::IScene>().Find("lines"), nullptr);

    mesh.SetVertexDataToMesh(8);
    EXPECT_TRUE(Log().Contains(Platform::LogType::Error,
                               "(KDUIBaseMeshUseOneMesh)[SetVertexDataToMesh]"
                               "子类必须调用SetVertexDescriptors初始化mesh顶点数据结构"));

    // This one does have a layout, so it gets past the first guard and reaches the base's
    // `CreateOneMeshInSubClass`, which logs instead of creating a mesh.
    NoMesh bare;
    bare.SetVertexDescriptors(LineLayout());
    bare.InitMesh();
    EXPECT_TRUE(Log().Contains(Platform::LogType::Error,
                               "(KDUIBaseMeshUseOneMesh)[CreateOneMeshInSubClass]子类未实现此函数"));
    EXPECT_FALSE(bare.Mesh());
    bare.SetVertexDataToMesh(-1); // no mesh: nothing to upload into, no crash
    bare.SetVertexDataToMesh(0);
    bare.SetEnable(true);
    bare.Release();
}

// Four doublings lead from 4096 through 8192, 16384 and 32768 to 65536 slots; the fifth has to be
// refused.
TEST_F(StableVertsMeshTest, AllocateMoreDoublesKeepsDataAndStopsAtTheSixteenBitLimit)
{
    LineMesh mesh(material);
    mesh.SetVertexDescriptors(LineLayout());
    mesh.InitMesh();
    // Each slot gets a position and color derived from its index, so a vertex lost or shifted
    // during growth shows up at its exact slot.
    for (int v = 0; v < 4096; ++v)
    {
        mesh.GetVertexDataArray()[static_cast<std::size_t>(v)].Pos = {float(v), 1.0f, 2.0f};
        mesh.GetVertexDataArray()[static_cast<std::size_t>(v)].color = static_cast<std::uint32_t>(v);
    }
    ASSERT_TRUE(mesh.AllocateMore());
    EXPECT_EQ(mesh.VertCount(), 8192);
    EXPECT_EQ(mesh.GetTriangleArray().size(), 12288u);
    EXPECT_TRUE(
        Log().Contains(Platform::LogType::Log, "(KDLineMeshManager)[AllocateMore] Allocate Verts:8192"));
    // The lower half must keep its data and the added half must be all zero, which leaves the new
    // quads collapsed until someone writes them.
    for (int v = 0; v < 8192; ++v)
    {
        const LineVertex& vertex = mesh.GetVertexDataArray()[static_cast<std::size_t>(v)];
        const glm::vec3 expected = v < 4096 ? glm::vec3(float(v), 1.0f, 2.0f) : glm::vec3(0.0f);
        ASSERT_EQ(vertex.Pos, expected) << v;
        ASSERT_EQ(vertex.color, v < 4096 ? static_cast<std::uint32_t>(v) : 0u) << v;
    }
    ExpectQuadPattern(mesh.GetTriangleArray(), 2048);
    const MeshInfo* info = render->GetMeshInfo(mesh.Mesh());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->vertexCount, 8192);
    EXPECT_EQ(info->indexCount, 12288);
    EXPECT_EQ(info->subMeshes.at(0).indexCount, 12288);
    // Compares with the current `Mesh()` rather than a handle saved before the growth, so the
    // check holds whether or not growing replaces the mesh.
    EXPECT_EQ(mesh.MeshRenderer()->mesh, mesh.Mesh()) << "the renderer draws the grown mesh";
    ExpectQuadPattern(UploadedIndices(mesh), 2048);

    ASSERT_TRUE(mesh.AllocateMore());
    ASSERT_TRUE(mesh.AllocateMore());
    ASSERT_TRUE(mesh.AllocateMore());
    EXPECT_EQ(mesh.VertCount(), 65536);
    ExpectQuadPattern(UploadedIndices(mesh), 16384);
    EXPECT_EQ(UploadedIndices(mesh).back(), 65532) << "the last quad closes on its first slot";
    EXPECT_EQ(Log().Count(Platform::LogType::Error), 0u);

    // A refusal must leave the arrays and the mesh as they were: 65536 slots with 65536 / 4 * 6 =
    // 98304 indices.
    EXPECT_FALSE(mesh.AllocateMore()) << "131072 slots cannot be addressed with 16-bit indices";
    EXPECT_EQ(mesh.VertCount(), 65536);
    EXPECT_EQ(mesh.GetTriangleArray().size(), 98304u);
    EXPECT_TRUE(Log().Contains(Platform::LogType::Error, "exceeds the 16-bit index range"));
    EXPECT_EQ(render->GetMeshInfo(mesh.Mesh())->vertexCount, 65536);
}

// Neither a layout nor `InitMesh` is needed to grow. Index 6144 is the first one of quad 1024 and
// holds 1024 * 4 = 4096; index 12287 closes quad 2047 on its first slot, 8188.
TEST_F(StableVertsMeshTest, GrowthWithoutAMeshOnlyGrowsTheArrays)
{
    LineMesh mesh(material);
    ASSERT_TRUE(mesh.AllocateMore());
    EXPECT_EQ(mesh.VertCount(), 8192);
    ASSERT_EQ(mesh.GetTriangleArray().size(), 12288u);
    // the new quads carry their indices; the first ones get theirs from InitMesh
    EXPECT_EQ(mesh.GetTriangleArray()[6144], 4096);
    EXPECT_EQ(mesh.GetTriangleArray()[6145], 4097);
    EXPECT_EQ(mesh.GetTriangleArray()[12287], 8188);
    EXPECT_FALSE(mesh.Mesh());
}

TEST_F(StableVertsMeshTest, UploadsOnlyTheVertexPrefixAndHidesOnZero)
{
    LineMesh mesh(material);
    mesh.SetVertexDescriptors(LineLayout());
    mesh.InitMesh();
    // Taken by reference, so the writes below land in the mesh's own array and later changes by
    // the mesh are visible through it.
    auto& verts = mesh.GetVertexDataArray();
    for (int v = 0; v < 8; ++v)
    {
        verts[static_cast<std::size_t>(v)] =
            LineVertex{{float(v), float(-v), 0.5f}, 0xff00ff00u, {0.25f, 0.75f}};
    }
    // The stats are copied, and the difference isolates a single upload: 8 vertices of 24 bytes
    // are 192 bytes. Index data sent along would raise the figure.
    const RenderStats before = render->Stats();
    mesh.SetVertexDataToMesh(8);
    EXPECT_EQ(render->Stats().bytesUploaded - before.bytesUploaded, 8 * sizeof(LineVertex))
        << "a frame's upload is the used vertex prefix, no indices";
    EXPECT_EQ(std::memcmp(Uploaded(mesh).data(), verts.data(), 8 * sizeof(LineVertex)), 0);
    EXPECT_TRUE(mesh.MeshRenderer()->IsEnabled());
    EXPECT_EQ(mesh.UploadedVertCount(), 8);

    // A count of zero hides the mesh by disabling its renderer; the next positive count has to
    // enable it again.
    mesh.SetVertexDataToMesh(0);
    EXPECT_FALSE(mesh.MeshRenderer()->IsEnabled());
    // Collapses the quad in slots 4 to 7 by zeroing its positions. The upload that follows carries
    // the change to the renderer, and slot 3 just before it must stay untouched.
    mesh.SetVertsInvalid(4);
    mesh.SetVertexDataToMesh(8);
    EXPECT_TRUE(mesh.MeshRenderer()->IsEnabled());
    for (int v = 4; v < 8; ++v)
    {
        EXPECT_EQ(Uploaded(mesh)[static_cast<std::size_t>(v)].Pos, glm::vec3(0.0f))
            << "hidden quad, slot " << v;
        EXPECT_EQ(Uploaded(mesh)[static_cast<std::size_t>(v)].color, 0xff00ff00u)
            << "only positions collapse";
    }
    EXPECT_EQ(Uploaded(mesh)[3].Pos, glm::vec3(3.0f, -3.0f, 0.5f));

    const RenderStats beforeAll = render->Stats();
    // A count of -1 means the whole array, here 4096 * 24 = 98304 bytes, although eight vertices
    // were filled in.
    mesh.SetVertexDataToMesh(-1);
    EXPECT_EQ(render->Stats().bytesUploaded - beforeAll.bytesUploaded, 4096 * sizeof(LineVertex));
    EXPECT_EQ(mesh.MeshUploadCount(), 0) << "direct writes never re-create the mesh";
    EXPECT_EQ(Log().Count(Platform::LogType::Error), 0u);
}

TEST_F(StableVertsMeshTest, GuardsOutOfRangeStartsAndCounts)
{
    LineMesh mesh(material);
    mesh.SetVertexDescriptors(LineLayout());
    mesh.InitMesh();
    auto& verts = mesh.GetVertexDataArray();
    verts[4093].Pos = {1, 1, 1};
    // A start needs three more slots behind it. 4093 would run to 4096, one past the last slot
    // 4095, so it is refused although the start itself exists.
    for (const int start : {-1, 4093, 4096, 1 << 30})
    {
        // Cleared on each pass, or the message logged for the previous start would satisfy the
        // check for this one.
        Log().Clear();
        mesh.SetVertsInvalid(start);
        EXPECT_TRUE(Log().Contains(Platform::LogType::Error, "(KDUIBaseMeshUseOneMesh)[SetVertsInvalid]"))
            << start;
    }
    EXPECT_EQ(verts[4093].Pos, glm::vec3(1.0f));
    mesh.SetVertsInvalid(4092); // the last quad is in range
    EXPECT_EQ(verts[4093].Pos, glm::vec3(0.0f));

    Log().Clear();
    // Unlike a bad start, a count that is too large still uploads: 5000 is logged and cut to the
    // 4096 slots there are.
    mesh.SetVertexDataToMesh(5000);
    EXPECT_TRUE(Log().Contains(Platform::LogType::Error, "clamped"));
    EXPECT_EQ(mesh.UploadedVertCount(), 4096);
}

TEST_F(StableVertsMeshTest, FallbackPathUploadsTheSameBytes)
{
    LineMesh direct(material, "direct");
    LineMesh fallback(material, "fallback");
    // The path is chosen before `InitMesh`, so the fallback mesh is created and filled without the
    // direct buffer writes.
    fallback.SetUseGraphicsBuffer(false);
    for (LineMesh* mesh : {&direct, &fallback})
    {
        mesh->SetVertexDescriptors(LineLayout());
        mesh->InitMesh();
        for (int v = 0; v < 64; ++v)
        {
            mesh->GetVertexDataArray()[static_cast<std::size_t>(v)] = LineVertex{
                {float(v) * 0.5f, 2.0f, float(-v)}, static_cast<std::uint32_t>(v * 7919), {0.1f, 0.9f}};
        }
        mesh->SetVertexDataToMesh(64);
    }
    EXPECT_TRUE(direct.IsGraphicsBufferSupported());
    EXPECT_FALSE(fallback.IsGraphicsBufferSupported());
    // The fallback counts its mesh uploads, while the direct path is expected to stay at 0 in the
    // prefix test. This shows that the two meshes really took different paths.
    EXPECT_GT(fallback.MeshUploadCount(), 0);
    ASSERT_EQ(Uploaded(direct).size(), Uploaded(fallback).size());
    EXPECT_EQ(std::memcmp(Uploaded(direct).data(), Uploaded(fallback).data(), Uploaded(direct).size_bytes()),
              0);
    EXPECT_EQ(UploadedIndices(direct), UploadedIndices(fallback));
    EXPECT_EQ(fallback.MeshRenderer()->mesh, fallback.Mesh());
}

TEST_F(StableVertsMeshTest, ReleaseDestroysMeshAndObjectAndLaterCallsDoNothing)
{
    LineMesh mesh(material);
    mesh.SetVertexDescriptors(LineLayout());
    mesh.InitMesh();
    // Kept because `Mesh()` is empty after `Release`, and the renderer must still be asked whether
    // the old mesh is gone.
    const MeshHandle handle = mesh.Mesh();
    ASSERT_NE(render->GetMeshInfo(handle), nullptr);
    mesh.Release();
    EXPECT_EQ(render->GetMeshInfo(handle), nullptr);
    EXPECT_FALSE(mesh.Mesh());
    // The mesh is expected to be gone at once, but the scene object is looked up after one frame,
    // which leaves room for deferred destruction.
    RunFrames(1);
    EXPECT_EQ(Host().Get<Platform::IScene>().Find("lines"), nullptr);
    mesh.SetVertexDataToMesh(16);
    mesh.SetVertexDataToMesh(0);
    mesh.SetEnable(true);
    // Growing still succeeds after `Release`, as in the case without a mesh: the arrays double and
    // nothing is created. The second `Release` below must cope with having nothing left to
    // destroy.
    EXPECT_TRUE(mesh.AllocateMore());
    EXPECT_FALSE(mesh.Mesh()) << "growth after Release builds no mesh";
    mesh.Release();
}

} // namespace
} // namespace Keldra::Testing
