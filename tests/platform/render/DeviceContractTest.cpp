// The parts of the render facility a device backend must honour: instance streams, shader
// variants, texture settings and CPU copies, raw mesh buffers, frames and counters.

#include "keldra/platform/engine/headless/HeadlessFrameLoop.h"
#include "keldra/platform/render/RenderBackend.h"
#include "keldra/platform/render/RendererComponent.h"
#include "keldra/platform/render/ShaderProperty.h"
#include "keldra/platform/render/headless/HeadlessRender.h"
#include "keldra/platform/scene/Scene.h"
#include "support/HostFixture.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace Keldra::Platform::Render
{
namespace
{

using Platform::LogType;

// Views the vector's storage without copying it, so the vector must outlive the span and must not
// be resized meanwhile.
template <class T> std::span<const std::byte> Bytes(const std::vector<T>& v)
{
    return std::as_bytes(std::span<const T>(v));
}

// Gives each test a host with the headless renderer installed, a one-triangle mesh, a material and
// eight identity matrices. Tests draw through Call and then read the renderer's records, counters
// and log.
class RenderDeviceTest : public Testing::HostTest
{
protected:
    void SetUp() override
    {
        // The base set-up comes first because the renderer is installed into the host it prepares.
        HostTest::SetUp();
        render = InstallHeadlessRender(Host());
        MeshDesc desc;
        desc.name = "Blade";
        desc.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
        desc.subMeshes.push_back({{0, 1, 2}, false, {}});
        mesh = render->CreateMesh(desc);
        material = render->CreateMaterial("Grass", "Nature/Grass");
        matrices.assign(8, glm::mat4(1.0f));
    }

    // Fills in a valid draw, so a test changes only what it is about. The count is separate from
    // the eight matrices and should not exceed them; the streams are only viewed, so their arrays
    // must stay alive until the draw.
    DrawInstancedCall Call(int count, std::span<const InstanceStream> streams = {})
    {
        DrawInstancedCall call;
        call.mesh = mesh;
        call.material = material;
        call.matrices = matrices;
        call.count = count;
        call.instanceStreams = streams;
        return call;
    }

    std::shared_ptr<HeadlessRender> render;
    MeshHandle mesh;
    MaterialHandle material;
    std::vector<glm::mat4> matrices;
    // Streams, blocks and recorded snapshots all refer to a property by this id; error messages
    // turn it back into the name.
    const int fadeId = ShaderPropertyId("_LODFadeValue");
    const int paramsId = ShaderPropertyId("_AnimParams");
};

TEST_F(RenderDeviceTest, InstanceStreamsAreRecordedPerInstanceApartFromUniformArrays)
{
    const std::vector<float> fades = {0.1f, 0.2f, 0.3f, 0.9f, 0.9f}; // two slots past the count
    const std::vector<glm::vec4> params = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
    const InstanceStream streams[] = {InstanceStream::Floats(fadeId, fades),
                                      InstanceStream::Vectors(paramsId, params)};
    PropertyBlock block;
    const float uniform[] = {7.0f, 8.0f};
    // Two values in a draw of three instances: a uniform array is not tied to the instance count.
    block.SetFloats(ShaderPropertyId("_Weights"), uniform);
    DrawInstancedCall call = Call(3, streams);
    call.properties = &block;
    render->DrawMeshInstanced(call);

    ASSERT_EQ(render->Draws().size(), 1u);
    const PropertySnapshot& p = render->Draws()[0].properties;
    // One entry from the block and two from the streams, merged into a single snapshot.
    ASSERT_EQ(p.values.size(), 3u);
    EXPECT_FALSE(p.Find(ShaderPropertyId("_Weights"))->perInstance);
    EXPECT_EQ(p.Floats(ShaderPropertyId("_Weights")).size(), 2u);
    EXPECT_TRUE(p.Find(fadeId)->perInstance);
    EXPECT_EQ(std::vector<float>(p.Floats(fadeId).begin(), p.Floats(fadeId).end()),
              (std::vector<float>{0.1f, 0.2f, 0.3f})); // only the draw's instances
    ASSERT_EQ(p.Vectors(paramsId).size(), 3u);
    EXPECT_EQ(p.Vectors(paramsId)[2], glm::vec4(9, 10, 11, 12));
    // Each instance costs 64 bytes of matrix, 4 of float and 16 of vector, so three take 252. The
    // uniform array is not counted.
    EXPECT_EQ(render->Stats().instanceBytes, 3u * (64u + 4u + 16u));

    // A draw with streams but no block still has properties.
    render->DrawMeshInstanced(Call(2, streams));
    EXPECT_TRUE(render->Draws()[1].hasProperties);
}

TEST_F(RenderDeviceTest, BadInstanceStreamsRefuseTheDraw)
{
    const std::vector<float> two = {1.0f, 2.0f};
    const std::vector<float> four = {1.0f, 2.0f, 3.0f, 4.0f};
    struct Case
    {
        const char* what;
        std::vector<InstanceStream> streams;
    };
    // Each entry has one fault when drawn with a count of 3. The stream with no data claims four
    // elements, so its length alone would pass; property id 0 stands for no property; the last
    // entry is one stream over the limit.
    const Case cases[] = {
        {"shorter than the count", {InstanceStream::Floats(fadeId, two)}},
        {"no data", {InstanceStream{fadeId, StreamElement::Float, 4, nullptr}}},
        {"property repeated", {InstanceStream::Floats(fadeId, four), InstanceStream::Floats(fadeId, four)}},
        {"no property", {InstanceStream::Floats(0, four)}},
        {"too many", std::vector<InstanceStream>(static_cast<std::size_t>(k_MaxInstanceStreams) + 1,
                                                 InstanceStream::Floats(fadeId, four))},
    };
    for (const Case& c : cases)
    {
        render->DrawMeshInstanced(Call(3, c.streams));
    }
    // A property may not be both uniform (in the block) and per instance.
    PropertyBlock block;
    // Four values suffice for three instances, so the clash with the block is the only reason to
    // refuse.
    block.SetFloats(fadeId, four);
    const InstanceStream both[] = {InstanceStream::Floats(fadeId, four)};
    DrawInstancedCall twice = Call(3, both);
    twice.properties = &block;
    render->DrawMeshInstanced(twice);
    EXPECT_TRUE(render->Draws().empty());
    // The five cases and the clash each count as one refusal, and none of them leaves a draw
    // record.
    EXPECT_EQ(render->Stats().refusedDraws, std::size(cases) + 1);
    // The count in the message is the length of the stream, 2, not the 3 instances asked for.
    EXPECT_TRUE(Log().Contains(
        LogType::Error,
        "[Render](DrawMeshInstanced)instance stream invalid, property:[_LODFadeValue] count:[2]"));
    EXPECT_TRUE(Log().Contains(LogType::Error, "[Render](DrawMeshInstanced)too many instance streams:[9]"));

    // A count of 0 stays silent whatever the streams.
    render->DrawMeshInstanced(Call(0, cases[0].streams));
    EXPECT_EQ(render->Stats().refusedDraws, std::size(cases) + 1);
}

TEST_F(RenderDeviceTest, MaterialsShareShaderVariantsByKeywords)
{
    const ShaderHandle grass = render->FindShader("Nature/Grass");
    EXPECT_EQ(render->FindShader("Nature/Grass"), grass);
    EXPECT_NE(render->FindShader("Nature/Tree"), grass);
    // An empty name gives a null handle instead of registering a shader.
    EXPECT_FALSE(render->FindShader(""));
    EXPECT_EQ(render->ShaderName(grass), "Nature/Grass");
    EXPECT_EQ(render->MaterialShaderHandle(material), grass);

    const MaterialHandle other = render->CreateMaterial("Grass2", grass);
    EXPECT_EQ(render->MaterialVariant(other), render->MaterialVariant(material));
    // Taken after both materials have asked for their variant, so the shared one without keywords
    // is already in the count.
    const std::uint64_t variants = render->Stats().shaderVariants;

    // Enabled in reverse alphabetical order on purpose; the variant must list them sorted, so that
    // the order of enabling does not matter.
    render->EnableKeyword(other, "LOD_FADE_CROSSFADE");
    render->EnableKeyword(other, "A_FIRST");
    const ShaderVariantHandle faded = render->MaterialVariant(other);
    EXPECT_NE(faded, render->MaterialVariant(material));
    EXPECT_EQ(render->VariantShader(faded), grass);
    EXPECT_EQ(std::vector<std::string>(render->VariantKeywords(faded).begin(),
                                       render->VariantKeywords(faded).end()),
              (std::vector<std::string>{"A_FIRST", "LOD_FADE_CROSSFADE"}));
    EXPECT_EQ(render->Stats().shaderVariants, variants + 1); // resolved when asked for: only {first, fade}

    // The same keywords reached another way, and a copy, reuse the variant.
    render->EnableKeyword(material, "A_FIRST");
    render->EnableKeyword(material, "LOD_FADE_CROSSFADE");
    EXPECT_EQ(render->MaterialVariant(material), faded);
    // The copy brings its keywords along and so lands on the same variant.
    EXPECT_EQ(render->MaterialVariant(render->CopyMaterial(other)), faded);
    // With both keywords off, the material must return to the variant that a fresh material of
    // this shader gets.
    render->DisableKeyword(material, "A_FIRST");
    render->DisableKeyword(material, "LOD_FADE_CROSSFADE");
    EXPECT_EQ(render->MaterialVariant(material),
              render->MaterialVariant(render->CreateMaterial("G3", grass)));
    EXPECT_EQ(render->Stats().shaderVariants, variants + 1);
    // A null material gives a null variant.
    EXPECT_FALSE(render->MaterialVariant(MaterialHandle{}));
}

TEST_F(RenderDeviceTest, TextureSettingsAndCpuCopies)
{
    // Four half floats take 8 bytes a pixel, so 64 by 16 pixels need 8192 bytes.
    std::vector<std::byte> pixels(64 * 16 * 8);
    // One marked byte shows later that the stored copy holds these pixels.
    pixels[3] = std::byte{7};
    // The last two settings are the mip chain and readability: false and true here give one level
    // and a CPU copy.
    TextureDesc desc{"gputex_knight",
                     64,
                     16,
                     TextureFormat::RGBAHalf,
                     true,
                     pixels,
                     {TextureFilter::Point, TextureWrap::Clamp, false, true}};
    const TextureHandle bones = render->CreateTexture(desc);
    ASSERT_TRUE(bones);
    ASSERT_NE(render->GetTextureData(bones), nullptr);
    EXPECT_EQ(render->GetTextureData(bones)->pixels[3], std::byte{7});
    EXPECT_EQ(render->GetTextureData(bones)->settings.filter, TextureFilter::Point);
    EXPECT_EQ(render->GetTextureInfo(bones)->mipCount, 1);

    // Releasing the copy keeps the texture drawable and described, no longer readable.
    render->ReleaseTextureCpuCopy(bones);
    EXPECT_EQ(render->GetTextureData(bones), nullptr);
    ASSERT_NE(render->GetTextureInfo(bones), nullptr);
    EXPECT_FALSE(render->GetTextureInfo(bones)->settings.readable);
    EXPECT_EQ(render->GetTextureInfo(bones)->width, 64);
    EXPECT_EQ(render->GetTextureInfo(bones)->settings.wrap, TextureWrap::Clamp);
    // Filter and wrap belong to the description rather than the pixels, so they can change after
    // the copy is gone.
    EXPECT_TRUE(render->SetTextureSampling(bones, TextureFilter::Bilinear, TextureWrap::Repeat));
    EXPECT_EQ(render->GetTextureInfo(bones)->settings.filter, TextureFilter::Bilinear);

    // Created without a copy; a mip chain down to 1×1.
    desc.name = "ground";
    desc.settings = {TextureFilter::Trilinear, TextureWrap::Repeat, true, false};
    const TextureHandle ground = render->CreateTexture(desc);
    EXPECT_EQ(render->GetTextureData(ground), nullptr);
    // The longer side sets the length of the chain; the side of 16 reaches 1 sooner and stays
    // there.
    EXPECT_EQ(render->GetTextureInfo(ground)->mipCount, 7); // 64, 32, 16, 8, 4, 2, 1
    render->DestroyTexture(ground);
    EXPECT_EQ(render->GetTextureInfo(ground), nullptr);
    // A handle to a destroyed texture is refused instead of reaching another texture.
    EXPECT_FALSE(render->SetTextureSampling(ground, TextureFilter::Point, TextureWrap::Clamp));
}

/// A UI-style vertex: 2D position, 8-bit colour, 2D texture coordinate.
struct UiVertex
{
    // Position takes 8 bytes, colour 4 and the coordinate 8, making 20 without padding; the packed
    // layout below has to describe the same bytes.
    float x, y;
    std::uint8_t rgba[4];
    float u, v;
};

// Describes a 4 by 2 rectangle as two triangles. The vertices and indices go into the caller's
// vectors and the description only views them, so both must outlive its use.
MeshBuffersDesc UiQuad(std::vector<UiVertex>& vertices, std::vector<std::uint16_t>& indices)
{
    vertices = {{0, 0, {255, 0, 0, 255}, 0, 0},
                {4, 0, {0, 255, 0, 255}, 1, 0},
                {4, 2, {0, 0, 255, 255}, 1, 1},
                {0, 2, {255, 255, 255, 255}, 0, 1}};
    // The triangles share the diagonal from corner 0 to corner 2.
    indices = {0, 1, 2, 0, 2, 3};
    MeshBuffersDesc desc;
    desc.name = "Panel";
    desc.layout.elements = {{VertexAttribute::Position, VertexFormat::Float32, 2},
                            {VertexAttribute::Color, VertexFormat::UNorm8, 4},
                            {VertexAttribute::UV0, VertexFormat::Float32, 2}};
    desc.vertexCount = 4;
    desc.vertices = Bytes(vertices);
    desc.indexFormat = IndexFormat::UInt16;
    desc.indices = Bytes(indices);
    desc.usage = BufferUsage::Dynamic;
    return desc;
}

TEST_F(RenderDeviceTest, RawBuffersWithALayout16BitIndicesAndUpdates)
{
    std::vector<UiVertex> vertices;
    std::vector<std::uint16_t> indices;
    MeshBuffersDesc desc = UiQuad(vertices, indices);
    // Checked first because the size and offset figures below hold only if the struct and the
    // layout agree.
    ASSERT_EQ(desc.layout.Stride(), static_cast<int>(sizeof(UiVertex)));
    const std::uint64_t before = render->Stats().bytesUploaded;
    const MeshHandle panel = render->CreateMeshBuffers(desc);
    ASSERT_TRUE(panel);
    // Four vertices of 20 bytes and six indices of 2 make 92 bytes.
    EXPECT_EQ(render->Stats().bytesUploaded - before, 4 * sizeof(UiVertex) + 6 * 2);
    const MeshInfo& info = *render->GetMeshInfo(panel);
    EXPECT_EQ(info.indexFormat, IndexFormat::UInt16);
    EXPECT_EQ(info.indexCount, 6);
    // The coordinate follows 8 bytes of position and 4 of colour.
    EXPECT_EQ(info.layout.Offset(VertexAttribute::UV0), 12);
    // The description names no sub-meshes, so one is made for the whole index buffer.
    EXPECT_EQ(render->SubMeshCount(panel), 1);
    // Centre, then half-size; a two-component position is read with z as 0.
    EXPECT_EQ(render->MeshBounds(panel), (Bounds{{2, 1, 0}, {2, 1, 0}}));
    EXPECT_EQ(render->GetMesh(panel), nullptr); // not an attribute mesh
    ASSERT_NE(render->GetMeshBuffers(panel), nullptr);

    // Dynamic updates: a vertex moved, the indices rewritten, two sub-meshes drawn.
    UiVertex moved = vertices[2];
    moved.x = 8;
    EXPECT_TRUE(render->UpdateMeshVertices(panel, 2, std::as_bytes(std::span<const UiVertex>(&moved, 1))));
    // Bounds follow the vertex data: the right edge has moved from 4 to 8.
    EXPECT_EQ(render->MeshBounds(panel).Max().x, 8.0f);
    const std::vector<std::uint16_t> flipped = {2, 1, 0};
    // The offset counts indices, not bytes, so entries 3 to 5 are replaced.
    EXPECT_TRUE(render->UpdateMeshIndices(panel, 3, Bytes(flipped)));
    std::uint16_t read = 0;
    // Index 3 starts at byte 6. Copying the value out avoids reading raw bytes through a pointer
    // of another type.
    std::memcpy(&read, render->GetMeshBuffers(panel)->indices.data() + 6, 2);
    EXPECT_EQ(read, 2);
    // Each range is a first index and a count; together they cover all six indices.
    const SubMeshRange halves[] = {{0, 3, false, {}}, {3, 3, false, {}}};
    EXPECT_TRUE(render->SetSubMeshes(panel, halves));
    EXPECT_EQ(render->SubMeshCount(panel), 2);
    DrawMeshCall draw;
    draw.mesh = panel;
    draw.subMeshIndex = 1;
    draw.material = material;
    render->DrawMesh(draw);
    EXPECT_EQ(render->Stats().meshDraws, 1u);

    // Updates out of range change nothing.
    EXPECT_FALSE(render->UpdateMeshVertices(panel, 4, std::as_bytes(std::span<const UiVertex>(&moved, 1))));
    // Six bytes cannot hold a whole 20-byte vertex.
    EXPECT_FALSE(render->UpdateMeshVertices(panel, 0, Bytes(flipped))); // not whole vertices
    const std::vector<std::uint16_t> past = {4};
    // The position is fine here, but the value 4 names a vertex that does not exist, so contents
    // are checked as well as ranges.
    EXPECT_FALSE(render->UpdateMeshIndices(panel, 0, Bytes(past)));
    // Three indices starting at 5 would end at 8, past the six there are.
    EXPECT_FALSE(render->UpdateMeshIndices(panel, 5, Bytes(flipped)));
    // Starting at 4, three indices end at 7, again past six; the two ranges set earlier must
    // survive the refusal.
    const SubMeshRange beyond[] = {{4, 3, false, {}}};
    EXPECT_FALSE(render->SetSubMeshes(panel, beyond));
    EXPECT_EQ(render->SubMeshCount(panel), 2);

    // A static mesh refuses updates; attribute meshes have no raw buffers to update.
    desc.usage = BufferUsage::Static;
    const MeshHandle still = render->CreateMeshBuffers(desc);
    EXPECT_FALSE(render->UpdateMeshVertices(still, 0, std::as_bytes(std::span<const UiVertex>(&moved, 1))));
    // The fixture's mesh came from CreateMesh, so it has attributes rather than raw buffers.
    EXPECT_FALSE(render->UpdateMeshIndices(mesh, 0, Bytes(flipped)));
}

TEST_F(RenderDeviceTest, RawBuffersThatDoNotFitAreRefused)
{
    std::vector<UiVertex> vertices;
    std::vector<std::uint16_t> indices;
    struct Case
    {
        const char* message;
        // Breaks a good description in one way. It also receives the index vector, because the
        // description only views the indices and cannot change their values.
        void (*spoil)(MeshBuffersDesc&, std::vector<std::uint16_t>&);
    };
    // In turn: Position listed twice, 80 bytes of vertices claimed to be three vertices (60
    // bytes), three bytes where six 16-bit indices are expected, an index of 4 with four vertices,
    // and a range ending past the last index.
    const Case cases[] = {
        {"[Render](CreateMeshBuffers)invalid vertex layout, mesh:[Panel]",
         [](MeshBuffersDesc& d, std::vector<std::uint16_t>&)
         { d.layout.elements.push_back(d.layout.elements[0]); }},
        {"[Render](CreateMeshBuffers)vertex data size mismatch, mesh:[Panel]",
         [](MeshBuffersDesc& d, std::vector<std::uint16_t>&) { d.vertexCount = 3; }},
        {"[Render](CreateMeshBuffers)index data size mismatch, mesh:[Panel]",
         [](MeshBuffersDesc& d, std::vector<std::uint16_t>&) { d.indices = d.indices.first(3); }},
        {"[Render](CreateMeshBuffers)index out of range, mesh:[Panel]",
         [](MeshBuffersDesc&, std::vector<std::uint16_t>& i) { i[5] = 4; }},
        {"[Render](CreateMeshBuffers)sub-mesh range out of range, mesh:[Panel]",
         [](MeshBuffersDesc& d, std::vector<std::uint16_t>&) {
             // Five indices from position 2 end at 7, but there are six.
             d.subMeshes = {{2, 5, false, {}}};
         }},
    };
    for (const Case& c : cases)
    {
        // Rebuilt for each case, so the damage done by one does not reach the next.
        MeshBuffersDesc desc = UiQuad(vertices, indices);
        c.spoil(desc, indices);
        EXPECT_FALSE(render->CreateMeshBuffers(desc)) << c.message;
        EXPECT_TRUE(Log().Contains(LogType::Error, c.message)) << c.message;
    }
}

TEST_F(RenderDeviceTest, MeshesWithoutACpuCopyStillDescribeAndDraw)
{
    MeshDesc desc;
    desc.name = "Crowd";
    desc.vertices = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}};
    // Negative components show that colours stay floats; an 8-bit normalised format could not hold
    // them.
    desc.colors = {{1, -0.1f, -0.1f, -0.1f}, {1, -0.1f, -0.1f, -0.1f}, {1, -0.1f, -0.1f, -0.1f}};
    desc.uvs[1] = {{3, 0, 0, 0}, {3, 0, 0, 0}, {3, 0, 0, 0}};
    desc.subMeshes.push_back({{0, 1, 2}, false, {}});
    const MeshHandle readable = render->CreateMesh(desc);
    ASSERT_NE(render->GetMesh(readable), nullptr);
    EXPECT_EQ(render->GetMesh(readable)->desc.colors[0].y, -0.1f); // float colours survive
    // Three floats of position, four of colour and four of texture coordinate: 44 bytes a vertex.
    EXPECT_EQ(render->GetMeshInfo(readable)->layout.Stride(), 12 + 16 + 16);

    render->ReleaseMeshCpuCopy(readable);
    EXPECT_EQ(render->GetMesh(readable), nullptr);
    EXPECT_EQ(render->SubMeshCount(readable), 1);
    // Sub-mesh count and bounds are kept apart from the copy, so they survive its release.
    EXPECT_EQ(render->MeshBounds(readable), (Bounds{{1, 1, 0}, {1, 1, 0}}));
    // Copying needs the source data, which is gone, so the result is a null handle and a logged
    // error.
    EXPECT_FALSE(render->CopyMesh(readable));
    EXPECT_TRUE(Log().Contains(LogType::Error, "[Render](CopyMesh)mesh not readable, mesh:[Crowd]"));
    // Attribute updates still reach the device.
    EXPECT_TRUE(render->SetMeshUVs(readable, 1, desc.uvs[1]));

    // Unreadable from the start should end in the same state as a copy released later.
    desc.readable = false;
    const MeshHandle unread = render->CreateMesh(desc);
    EXPECT_EQ(render->GetMesh(unread), nullptr);
    ASSERT_NE(render->GetMeshInfo(unread), nullptr);
    EXPECT_FALSE(render->GetMeshInfo(unread)->readable);
    DrawInstancedCall call = Call(2);
    call.mesh = unread;
    render->DrawMeshInstanced(call);
    // The draw checks need no vertex data, so the mesh is accepted like any other.
    EXPECT_EQ(render->Draws().size(), 1u);
}

TEST_F(RenderDeviceTest, FramesEndAfterTheirWorkAndCountStateChanges)
{
    const MaterialHandle other = render->CreateMaterial("Other", "Nature/Grass");
    // The same shader with an extra keyword gives this material a variant of its own, so switching
    // to it changes more than the material.
    render->EnableKeyword(other, "LOD_FADE_CROSSFADE");
    // The draws are issued in the last phase of the frame and still have to count towards that
    // frame, so the renderer must end its frame after these callbacks.
    const FrameCallbackId draws = Loop().AddFrameCallback(FramePhase::EndOfFrame,
                                                          [&]
                                                          {
                                                              render->DrawMeshInstanced(Call(4)); // 3
                                                              render->DrawMeshInstanced(Call(4)); // 0
                                                              DrawInstancedCall c = Call(2);
                                                              // The mesh stays the same while material and variant
                                                              // both change, which makes two changes here and two
                                                              // more on the way back.
                                                              c.material = other;
                                                              render->DrawMeshInstanced(c);       // 2
                                                              render->DrawMeshInstanced(Call(1)); // 2
                                                          });
    EXPECT_EQ(render->FrameStats().Draws(), 0u); // nothing ended yet
    RunFrames(2);
    // The callback captures the test's locals by reference, so it is removed once the frames have
    // run.
    Loop().RemoveFrameCallback(draws);
    // FrameStats covers just the last frame that ended, while Stats adds up over both.
    const RenderStats& last = render->FrameStats();
    EXPECT_EQ(last.frames, 1u);
    EXPECT_EQ(last.instancedDraws, 4u);
    // 4 + 4 + 2 + 1 instances in one frame.
    EXPECT_EQ(last.instances, 11u);
    // 3 + 0 + 2 + 2. A second frame that inherited the bindings of the first would begin with
    // fewer than three changes.
    EXPECT_EQ(last.stateChanges, 7u); // the count starts again each frame
    EXPECT_EQ(render->Stats().instancedDraws, 8u);
    EXPECT_EQ(render->Stats().stateChanges, 14u);
    EXPECT_FALSE(render->IsFrameOpen());

    // Without a loop: BeginFrame ends an open frame; EndFrame without one does nothing.
    render->DetachFromFrameLoop();
    render->BeginFrame(100);
    render->DrawMeshInstanced(Call(5));
    // Opening frame 101 closes frame 100, whose five instances become the latest statistics.
    render->BeginFrame(101);
    EXPECT_EQ(render->FrameStats().instances, 5u);
    render->EndFrame();
    // Frame 101 had no draws, so its figures replace the five.
    EXPECT_EQ(render->FrameStats().instances, 0u);
    render->EndFrame();
    // The extra EndFrame had no open frame, so the statistics still describe frame 101.
    EXPECT_EQ(render->FrameStats().frames, 1u);
}

TEST_F(RenderDeviceTest, CapsDescribeTheHeadlessBackends)
{
    const RenderCaps caps = render->Caps();
    EXPECT_EQ(caps.maxInstancesPerDraw, k_MaxInstancesPerDraw);
    EXPECT_EQ(caps.maxInstanceStreams, k_MaxInstanceStreams);
    EXPECT_TRUE(caps.halfFloatTextures);
    EXPECT_TRUE(caps.uint32Indices);
    EXPECT_FALSE(caps.drawsPixels);
    // The same limits must be visible through the interface that the host hands out.
    const IRender& facility = Host().Get<IRender>();
    EXPECT_EQ(facility.Caps().maxInstancesPerDraw, caps.maxInstancesPerDraw);
}

/// A device that keeps what the common half hands it, as a GPU backend would upload it.
class ProbeDevice final : public RenderBackend
{
public:
    ProbeDevice() : RenderBackend(RenderCaps{}) {}

    // Filled from attribute meshes; a mesh made from raw buffers leaves it unchanged.
    std::vector<glm::vec3> uploadedPositions;
    std::vector<std::byte> uploadedVertices;
    std::vector<std::byte> uploadedPixels;
    std::vector<std::byte> updatedIndices;
    std::vector<glm::vec4> setColors;
    TextureFilter filter = TextureFilter::Bilinear;
    int destroyedMeshes = 0;
    int destroyedTextures = 0;
    int draws = 0;
    // Variant of the last instanced draw that passed the shared checks; plain mesh draws do not
    // set it.
    ShaderVariantHandle lastVariant;
    int frames = 0;

protected:
    // The shared half has already checked the call and resolved the variant by the time this runs.
    void OnDrawInstanced(const DrawInstancedCall&, const StoredMaterial& material) override
    {
        ++draws;
        lastVariant = material.variant;
    }
    void OnDrawMesh(const DrawMeshCall&, const StoredMaterial&) override { ++draws; }
    void OnEndFrame() override { ++frames; }
    void OnMeshCreated(MeshHandle, const MeshUpload& upload) override
    {
        // The attribute description is optional in an upload, so it is tested before use, while
        // the packed vertex bytes are taken in either case.
        if (upload.attributes != nullptr)
        {
            uploadedPositions = upload.attributes->vertices;
        }
        // Copied because the span belongs to the caller and need not stay valid after the hook
        // returns.
        uploadedVertices.assign(upload.vertices.begin(), upload.vertices.end());
    }
    void OnMeshAttributeSet(MeshHandle, VertexAttribute attribute, std::span<const glm::vec4> values) override
    {
        if (attribute == VertexAttribute::Color)
        {
            setColors.assign(values.begin(), values.end());
        }
    }
    // Serves both vertex and index updates; the flag tells them apart, and only index data is
    // kept.
    void OnMeshBufferUpdated(MeshHandle, bool indices, int, std::span<const std::byte> data) override
    {
        if (indices)
        {
            updatedIndices.assign(data.begin(), data.end());
        }
    }
    void OnMeshDestroyed(MeshHandle) override { ++destroyedMeshes; }
    void OnTextureCreated(TextureHandle, const TextureInfo&, std::span<const std::byte> pixels) override
    {
        uploadedPixels.assign(pixels.begin(), pixels.end());
    }
    void OnTextureSamplingChanged(TextureHandle, const TextureInfo& info) override
    {
        filter = info.settings.filter;
    }
    void OnTextureDestroyed(TextureHandle) override { ++destroyedTextures; }
};

TEST_F(RenderDeviceTest, ADeviceGetsTheDataOfUnreadableResourcesAndTheSameChecks)
{
    // A second backend beside the fixture's renderer, built directly and not installed in the
    // host, so its counters start at zero.
    ProbeDevice device;
    MeshDesc desc;
    desc.name = "Hidden";
    desc.vertices = {{0, 0, 0}, {3, 0, 0}, {0, 3, 0}};
    desc.subMeshes.push_back({{0, 1, 2}, false, {}});
    desc.readable = false;
    const MeshHandle hidden = device.CreateMesh(desc);
    EXPECT_EQ(device.uploadedPositions, desc.vertices); // the device saw the data ...
    EXPECT_EQ(device.GetMesh(hidden), nullptr);         // ... the store kept no copy
    // Values below zero must reach the device unclamped, one for each of the three vertices.
    const std::vector<glm::vec4> colors(3, glm::vec4(1, -0.1f, -0.1f, -0.1f));
    // The mesh keeps no CPU copy, so the update has to go straight to the device.
    EXPECT_TRUE(device.SetMeshColors(hidden, colors));
    EXPECT_EQ(device.setColors, colors);

    std::vector<UiVertex> vertices;
    std::vector<std::uint16_t> indices;
    MeshBuffersDesc raw = UiQuad(vertices, indices);
    raw.readable = false;
    const MeshHandle panel = device.CreateMeshBuffers(raw);
    EXPECT_EQ(device.uploadedVertices.size(), 4 * sizeof(UiVertex));
    EXPECT_EQ(device.GetMeshBuffers(panel), nullptr);
    const std::vector<std::uint16_t> flipped = {2, 1, 0};
    // The indices are still checked and passed on, although the stored bytes cannot be read back.
    EXPECT_TRUE(device.UpdateMeshIndices(panel, 0, Bytes(flipped)));
    // The hook receives only the three changed indices of 2 bytes, not the whole buffer of six.
    EXPECT_EQ(device.updatedIndices.size(), 6u);

    // 4 by 4 pixels at 4 bytes each, filled with one value so the upload can be compared whole.
    std::vector<std::byte> pixels(4 * 4 * 4, std::byte{9});
    const TextureHandle tex =
        device.CreateTexture({"t",
                              4,
                              4,
                              TextureFormat::RGBA32,
                              true,
                              pixels,
                              {TextureFilter::Point, TextureWrap::Clamp, false, false}});
    EXPECT_EQ(device.uploadedPixels, pixels);
    EXPECT_EQ(device.GetTextureData(tex), nullptr);
    device.SetTextureSampling(tex, TextureFilter::Trilinear, TextureWrap::Clamp);
    EXPECT_EQ(device.filter, TextureFilter::Trilinear);

    // Draws go through the shared checks; accepted ones reach the device with their variant.
    const MaterialHandle mat = device.CreateMaterial("M", "Lit");
    device.EnableKeyword(mat, "LOD_FADE_CROSSFADE");
    DrawInstancedCall call;
    call.mesh = hidden;
    call.material = mat;
    // The fixture's matrices serve here too; two of the eight are used.
    call.matrices = matrices;
    call.count = 2;
    device.BeginFrame(1);
    device.DrawMeshInstanced(call);
    // The mesh has a single sub-mesh, so 3 is out of range and the call must stop before the
    // device hook.
    call.subMeshIndex = 3;
    device.DrawMeshInstanced(call);
    device.EndFrame();
    // Two draws were issued and one arrived; the other appears in the frame's refused count
    // instead.
    EXPECT_EQ(device.draws, 1);
    // The keyword was enabled before the draw, so the device must see the variant that includes
    // it.
    EXPECT_EQ(device.lastVariant, device.MaterialVariant(mat));
    EXPECT_TRUE(Log().Contains(LogType::Error, "[Render](DrawMeshInstanced)sub-mesh index out of range"));
    EXPECT_EQ(device.FrameStats().refusedDraws, 1u);
    EXPECT_EQ(device.frames, 1);

    device.DestroyMesh(hidden);
    device.DestroyMesh(hidden); // stale: not announced again
    device.DestroyTexture(tex);
    EXPECT_EQ(device.destroyedMeshes, 1);
    EXPECT_EQ(device.destroyedTextures, 1);
}

TEST_F(RenderDeviceTest, RendererComponentDrawsItsObjectAtItsWorldTransform)
{
    IScene& scene = Host().Get<IScene>();
    SceneObject& cart = scene.CreateObject("cart");
    cart.SetLocalPosition({10, 0, 0});
    SceneObject& wheel = scene.CreateObject("wheel", &cart);
    // The wheel is a child of the cart, so its world position is (10, 0, 0) + (0, 1, 0) = (10, 1,
    // 0).
    wheel.SetLocalPosition({0, 1, 0});
    auto& renderer = wheel.AddComponent<RendererComponent>(mesh, std::vector<MaterialHandle>{material});
    renderer.layer = 3;
    renderer.castShadows = ShadowCastingMode::Off;

    // The result is the number of sub-meshes drawn: one here, with one material slot.
    EXPECT_EQ(renderer.Draw(*render), 1);
    ASSERT_EQ(render->Draws().size(), 1u);
    const DrawRecord& d = render->Draws()[0];
    EXPECT_FALSE(d.instanced);
    EXPECT_EQ(d.mesh, mesh);
    EXPECT_EQ(d.material, material);
    EXPECT_EQ(d.layer, 3);
    EXPECT_EQ(d.castShadows, ShadowCastingMode::Off);
    // The fourth column of the matrix holds the translation, here that of the world transform
    // rather than the local one.
    EXPECT_EQ(glm::vec3(d.matrices[0][3]), glm::vec3(10, 1, 0));

    // The render-side view follows the object.
    const RenderObject& view = renderer.RenderView();
    EXPECT_EQ(view.name, "wheel");
    EXPECT_EQ(view.layer, 3);
    ASSERT_NE(FindMeshFilterInChildren(view), nullptr);
    EXPECT_EQ(FindMeshFilterInChildren(view)->sharedMesh, mesh);
    EXPECT_EQ(GetRenderersInChildren(view).front()->SharedMaterial(), material);

    // An inactive object or a disabled component draws nothing; a null material slot is skipped.
    cart.SetActive(false);
    EXPECT_EQ(renderer.Draw(*render), 0);
    EXPECT_FALSE(renderer.RenderView().active);
    // Each condition is restored before the next is tried, so each zero below has a single cause.
    cart.SetActive(true);
    renderer.SetEnabled(false);
    EXPECT_EQ(renderer.Draw(*render), 0);
    renderer.SetEnabled(true);
    renderer.materials = {MaterialHandle{}};
    EXPECT_EQ(renderer.Draw(*render), 0);
    // Still just the record of the first draw: none of the three skipped attempts left one.
    EXPECT_EQ(render->Draws().size(), 1u);
}

} // namespace
} // namespace Keldra::Platform::Render
