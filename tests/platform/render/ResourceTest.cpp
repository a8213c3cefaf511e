/*
 * Checks the resources behind the draws: property ids and blocks, materials, meshes, textures,
 * layer names and searches through the object tree. Creating or copying a resource returns a
 * handle that tests false on refusal, and destroying the resource makes its handle stale without
 * disturbing copies. Refusals that are logged are read back through the host's log.
 */
#include "keldra/platform/render/PropertyBlock.h"
#include "keldra/platform/render/RenderComponents.h"
#include "keldra/platform/render/ShaderProperty.h"
#include "keldra/platform/render/headless/HeadlessRender.h"
#include "support/HostFixture.h"

#include <cstddef>
#include <gtest/gtest.h>
#include <vector>

namespace Keldra::Platform::Render
{
namespace
{

class RenderResourceTest : public Testing::HostTest
{
protected:
    // GoogleTest builds a new fixture for each test, so live counts, slots and copy lists start
    // afresh every time.
    HeadlessRender render;
};

TEST(ShaderPropertyTest, IdsAreStableDistinctAndNamed)
{
    const int fade = ShaderPropertyId("_LODFadeValue");
    const int custom = ShaderPropertyId("_CustomValue");
    EXPECT_GT(fade, 0);
    EXPECT_NE(fade, custom);
    // This string is put together at run time and has its own storage, so an equal id shows that
    // names are matched by content and not by address.
    EXPECT_EQ(ShaderPropertyId(std::string("_LODFade") + "Value"), fade);
    EXPECT_EQ(ShaderPropertyName(fade), "_LODFadeValue");
    EXPECT_TRUE(ShaderPropertyName(0).empty());
    // An id far above those handed out here gives an empty name, as does 0, which is never a valid
    // id for these names.
    EXPECT_TRUE(ShaderPropertyName(1 << 30).empty());
}

// An id holds one kind of value at a time: setting another kind replaces the old value, and
// reading the wrong kind gives an empty result.
TEST(PropertyBlockTest, KindsReplaceAndClearForgets)
{
    PropertyBlock block;
    EXPECT_TRUE(block.IsEmpty());
    const float fades[] = {0.25f, 0.5f, 1.0f};
    const glm::vec4 params[] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    block.SetFloats(1, fades);
    block.SetVectors(2, params);
    block.SetTexture(3, TextureHandle{7, 1});
    block.SetInt(4, 9);

    ASSERT_EQ(block.GetFloats(1).size(), 3u);
    EXPECT_EQ(block.GetFloats(1)[2], 1.0f);
    ASSERT_EQ(block.GetVectors(2).size(), 2u);
    EXPECT_EQ(block.GetVectors(2)[1].w, 8.0f);
    EXPECT_EQ(block.GetTexture(3), (TextureHandle{7, 1}));
    // An integer can be read back as a float, so 9 comes out as 9.0.
    EXPECT_EQ(block.GetFloat(4), 9.0f);
    // A property read as another kind is absent.
    EXPECT_TRUE(block.GetVectors(1).empty());
    EXPECT_TRUE(block.GetFloats(3).empty());

    block.SetFloat(2, 3.5f); // same id, new kind
    EXPECT_TRUE(block.GetVectors(2).empty());
    EXPECT_EQ(block.GetFloat(2), 3.5f);

    block.Clear();
    EXPECT_TRUE(block.IsEmpty());
    EXPECT_FALSE(block.Has(1));
    EXPECT_TRUE(block.GetFloats(1).empty());
    // The second argument is the fallback returned when the property is absent.
    EXPECT_EQ(block.GetFloat(1, -1.0f), -1.0f);
    // Id 1 held three floats before the clear; exactly one must be there now, with nothing left of
    // the old array.
    block.SetFloat(1, 2.0f);
    ASSERT_EQ(block.GetFloats(1).size(), 1u);
    EXPECT_EQ(block.GetFloats(1)[0], 2.0f);
}

// Gives the source a keyword, a vector, a texture and an integer, checks them on the copy, then
// changes the copy and checks that the source has not moved.
TEST_F(RenderResourceTest, MaterialCopyIsNewIdentityWithSameState)
{
    const int color = ShaderPropertyId("_Color");
    const int tex = ShaderPropertyId("_MainTex");
    const MaterialHandle source = render.CreateMaterial("Grass", "Nature/Grass");
    render.EnableKeyword(source, "A");
    render.SetVector(source, color, {1, 0, 0, 1});
    render.SetTexture(source, tex, TextureHandle{3, 1});
    render.SetInt(source, ShaderPropertyId("_Mode"), 2);

    const MaterialHandle copy = render.CopyMaterial(source);
    ASSERT_TRUE(copy);
    EXPECT_NE(copy, source);
    EXPECT_EQ(render.MaterialName(copy), "Grass");
    EXPECT_EQ(render.MaterialShader(copy), "Nature/Grass");
    EXPECT_TRUE(render.IsKeywordEnabled(copy, "A"));
    EXPECT_EQ(render.GetVector(copy, color), glm::vec4(1, 0, 0, 1));
    EXPECT_EQ(render.GetTexture(copy, tex), (TextureHandle{3, 1}));
    EXPECT_EQ(render.GetInt(copy, ShaderPropertyId("_Mode")), 2);

    render.EnableKeyword(copy, "LOD_FADE_CROSSFADE");
    render.SetInstancing(copy, true);
    // The id holds a vector in both materials. Writing a float replaces it in the copy only, so
    // the source must still return its vector.
    render.SetFloat(copy, color, 0.5f);
    EXPECT_FALSE(render.IsKeywordEnabled(source, "LOD_FADE_CROSSFADE"));
    EXPECT_FALSE(render.IsInstancingEnabled(source));
    EXPECT_EQ(render.GetVector(source, color), glm::vec4(1, 0, 0, 1));
    // The vectors are compared element by element, so the order of the keywords counts too.
    EXPECT_EQ(render.Keywords(copy), (std::vector<std::string>{"A", "LOD_FADE_CROSSFADE"}));
    render.DisableKeyword(copy, "A");
    EXPECT_EQ(render.Keywords(copy), (std::vector<std::string>{"LOD_FADE_CROSSFADE"}));

    ASSERT_EQ(render.MaterialCopies().size(), 1u);
    EXPECT_EQ(render.MaterialCopies()[0].source, source);
    EXPECT_EQ(render.MaterialCopies()[0].copy, copy);
}

TEST_F(RenderResourceTest, DestroyedMaterialGoesStaleAndSlotReuseGetsNewHandle)
{
    const MaterialHandle a = render.CreateMaterial("A", "S");
    EXPECT_EQ(render.LiveMaterialCount(), 1);
    render.DestroyMaterial(a);
    render.DestroyMaterial(a); // second destruction is not recorded
    EXPECT_FALSE(render.IsAlive(a));
    EXPECT_EQ(render.LiveMaterialCount(), 0);
    ASSERT_EQ(render.MaterialDestructions().size(), 1u);
    EXPECT_EQ(render.MaterialDestructions()[0], a);

    // Calls on a stale handle do nothing.
    render.EnableKeyword(a, "K");
    EXPECT_FALSE(render.IsKeywordEnabled(a, "K"));
    // Copying a stale material returns a handle that tests false instead of creating an empty
    // material.
    EXPECT_FALSE(render.CopyMaterial(a));
    EXPECT_TRUE(render.MaterialName(a).empty());

    const MaterialHandle b = render.CreateMaterial("B", "S");
    EXPECT_EQ(b.index, a.index); // the slot is reused ...
    // The indices are equal, so the difference lies in the rest of the handle. Code that compared
    // indices alone would take the dead material for the new one.
    EXPECT_NE(b, a);             // ... but the old handle stays stale
    EXPECT_FALSE(render.IsAlive(a));
    EXPECT_TRUE(render.IsAlive(b));
}

TEST_F(RenderResourceTest, MeshesKeepSubMeshesBoundsAndRefuseBadIndices)
{
    MeshDesc desc;
    desc.name = "Rock";
    desc.vertices = {{0, 0, 0}, {2, 0, 0}, {0, 4, 0}, {10, 10, 10}};
    desc.subMeshes.push_back({{0, 1, 2}, false, {}});
    desc.subMeshes.push_back({{1, 2, 3}, false, {}});
    const MeshHandle mesh = render.CreateMesh(desc);
    ASSERT_TRUE(mesh);
    EXPECT_EQ(render.SubMeshCount(mesh), 2);
    // Bounds are written as centre and half-size: the vertices reach from 0 to 10 on each axis,
    // which gives 5 and 5.
    EXPECT_EQ(render.MeshBounds(mesh), (Bounds{{5, 5, 5}, {5, 5, 5}}));
    // Sub-mesh 0 uses only the first three vertices. They span 0 to 2 in x, 0 to 4 in y and
    // nothing in z, hence centre and half-size (1, 2, 0); the far vertex must not widen it.
    EXPECT_EQ(render.GetMesh(mesh)->desc.subMeshes[0].bounds, (Bounds{{1, 2, 0}, {1, 2, 0}}));

    // uv channel 1 and colours: exactly one per vertex.
    const std::vector<glm::vec4> four(4, glm::vec4(1.0f));
    const std::vector<glm::vec4> three(3, glm::vec4(1.0f));
    EXPECT_TRUE(render.SetMeshUVs(mesh, 1, four));
    EXPECT_FALSE(render.SetMeshUVs(mesh, 1, three));
    // The number of entries is right here, so it is the channel, 4, that is refused.
    EXPECT_FALSE(render.SetMeshUVs(mesh, 4, four));
    EXPECT_TRUE(render.SetMeshColors(mesh, four));
    EXPECT_FALSE(render.SetMeshColors(mesh, three));

    const MeshHandle copy = render.CopyMesh(mesh);
    ASSERT_TRUE(copy);
    EXPECT_NE(copy, mesh);
    // The UVs were set after the mesh was created, so the copy must take the mesh's current data
    // and not just its first description.
    EXPECT_EQ(render.GetMesh(copy)->desc.uvs[1].size(), 4u);
    render.DestroyMesh(mesh);
    EXPECT_EQ(render.GetMesh(mesh), nullptr);
    EXPECT_NE(render.GetMesh(copy), nullptr);

    MeshDesc bad = desc;
    // With four vertices the highest valid index is 3. One bad index in the second sub-mesh is
    // enough to refuse the whole mesh.
    bad.subMeshes[1].indices.push_back(4);
    EXPECT_FALSE(render.CreateMesh(bad));
    EXPECT_TRUE(Log().Contains(LogType::Error, "[Render](CreateMesh)index out of range, mesh:[Rock]"));

    // A mesh described with no sub-meshes still reports one.
    MeshDesc empty;
    const MeshHandle bare = render.CreateMesh(empty);
    EXPECT_EQ(render.SubMeshCount(bare), 1);
}

TEST_F(RenderResourceTest, TexturesFromRawPixelsCheckTheirSize)
{
    // Two by three pixels with four 4-byte floats each take 2 * 3 * 16 = 96 bytes.
    std::vector<std::byte> pixels(2 * 3 * 16);
    // A single marked byte shows that the contents arrive, not only the right size.
    pixels[5] = std::byte{42};
    TextureDesc desc{"Bones", 2, 3, TextureFormat::RGBAFloat, true, pixels, {}};
    const TextureHandle tex = render.CreateTexture(desc);
    ASSERT_TRUE(tex);
    const TextureData* data = render.GetTextureData(tex);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->width, 2);
    EXPECT_EQ(data->pixels.size(), pixels.size());
    EXPECT_EQ(data->pixels[5], std::byte{42});

    // The description only views the bytes, so the vector has to outlive it. One byte is cut off
    // here, leaving 95 where 96 are needed.
    desc.pixels = std::span<const std::byte>(pixels).first(pixels.size() - 1);
    EXPECT_FALSE(render.CreateTexture(desc));
    EXPECT_TRUE(Log().Contains(LogType::Error, "pixel data size mismatch, texture:[Bones]"));
    desc.pixels = pixels;
    // The full pixel data is back in place, so the zero width is what makes this description
    // invalid.
    desc.width = 0;
    EXPECT_FALSE(render.CreateTexture(desc));

    render.DestroyTexture(tex);
    EXPECT_EQ(render.GetTextureData(tex), nullptr);
}

TEST_F(RenderResourceTest, LayersByName)
{
    EXPECT_EQ(render.LayerByName("Default"), 0);
    EXPECT_EQ(render.LayerByName("UI"), 5);
    EXPECT_EQ(render.LayerByName("Grass"), -1);
    EXPECT_EQ(render.LayerByName(""), -1); // unnamed layers are not found by the empty name
    // The same name gave -1 above; lookups find it once a layer carries it.
    EXPECT_TRUE(render.SetLayerName(12, "Grass"));
    EXPECT_EQ(render.LayerByName("Grass"), 12);
    EXPECT_EQ(render.LayerName(12), "Grass");
    // 32 and -1 lie just outside the layer range 0 to 31, and setting a name there reports
    // failure.
    EXPECT_FALSE(render.SetLayerName(32, "X"));
    EXPECT_FALSE(render.SetLayerName(-1, "X"));
    EXPECT_TRUE(render.LayerName(32).empty());
}

TEST(RenderComponentsTest, RenderersAndMeshFiltersInPreOrder)
{
    // The tree holds pointers to these local objects, so the searches below are checked by
    // address.
    Renderer rootR, childR, grandR, siblingR;
    MeshFilter deepFilter{MeshHandle{9, 1}}, siblingFilter{MeshHandle{8, 1}};
    RenderObject root, child, grand, sibling;
    root.renderer = &rootR;
    child.renderer = &childR;
    grand.renderer = &grandR;
    grand.meshFilter = &deepFilter;
    sibling.renderer = &siblingR;
    sibling.meshFilter = &siblingFilter;
    root.AddChild(child);
    child.AddChild(grand);
    root.AddChild(sibling);

    const std::vector<Renderer*> found = GetRenderersInChildren(root);
    // Each object comes before its children, and children keep the order in which they were added.
    // A level-by-level walk would put siblingR ahead of grandR.
    EXPECT_EQ(found, (std::vector<Renderer*>{&rootR, &childR, &grandR, &siblingR}));
    EXPECT_EQ(FindMeshFilterInChildren(root), &deepFilter); // depth first: the child's subtree comes first
    // The search includes the object it starts from.
    EXPECT_EQ(FindMeshFilterInChildren(sibling), &siblingFilter);
    EXPECT_EQ(grand.parent, &child);
}

TEST(HeadlessRenderModeTest, ModesByName)
{
    EXPECT_EQ(HeadlessRenderModeByName("recording"), HeadlessRenderMode::Recording);
    EXPECT_EQ(HeadlessRenderModeByName("counting"), HeadlessRenderMode::Counting);
    // An unknown name gives an empty result instead of falling back to one of the modes.
    EXPECT_FALSE(HeadlessRenderModeByName("gl"));
}

} // namespace
} // namespace Keldra::Platform::Render
