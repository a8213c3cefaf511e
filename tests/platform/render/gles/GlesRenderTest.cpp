// The OpenGL ES device drawing for real on the software rasterizer: per-instance fade and custom
// values, the dithered cross-fade, bone-texture skinning, refusals, and a small scene against a
// stored image.

#include "keldra/platform/render/gles/GlesRender.h"

#include "keldra/platform/engine/headless/HeadlessFrameLoop.h"
#include "keldra/platform/headless/Backends.h"
#include "keldra/platform/headless/HeadlessHost.h"
#include "keldra/platform/render/ShaderProperty.h"
#include "keldra/platform/render/gles/PngImage.h"
#include "support/HostFixture.h"

#include <cstdlib>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/packing.hpp>
#include <gtest/gtest.h>
#include <vector>

namespace Keldra::Platform::Render
{
namespace
{

using Platform::LogType;

constexpr int k_Size = 64;

// Compares with exact black, the clear colour, and ignores alpha. Geometry that is shaded pure
// black therefore counts as background too.
bool IsBackground(const std::uint8_t* p)
{
    return p[0] == 0 && p[1] == 0 && p[2] == 0;
}

// Gives each test a 64 by 64 device, a camera looking at the origin, a unit quad and an instanced
// "Unlit" material. Tests draw through DrawFrame and judge the picture by Covered, Centroid or
// single pixels at PixelOf.
class GlesRenderTest : public Testing::HostTest
{
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        GlesRenderOptions options;
        options.width = k_Size;
        options.height = k_Size;
        options.clearColor = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
        render = GlesRender::Create(options);
        // After a fatal failure here GoogleTest skips the test body but still calls TearDown.
        ASSERT_NE(render, nullptr) << "no OpenGL ES 3 context";
        camera.position = {0.0f, 0.0f, -10.0f};
        camera.aspect = 1.0f;
        // The device keeps working from this camera object: a test may change its fields later, as
        // the small scene does, without setting it again.
        render->SetMainCamera(&camera);
        // A unit quad in the XY plane, centred on the origin.
        MeshDesc desc;
        desc.name = "Quad";
        desc.vertices = {{-0.5f, -0.5f, 0}, {0.5f, -0.5f, 0}, {0.5f, 0.5f, 0}, {-0.5f, 0.5f, 0}};
        desc.subMeshes.push_back({{0, 1, 2, 0, 2, 3}, false, {}});
        quad = render->CreateMesh(desc);
        unlit = render->CreateMaterial("Flat", "Unlit");
        // The colour is black, so the quad becomes visible only through the red that _CustomValue
        // brings. A test that draws without a custom stream and looks at pixels has to set another
        // colour first.
        render->SetVector(unlit, ShaderPropertyId("_Color"), {0.0f, 0.0f, 0.0f, 1.0f});
        render->SetInstancing(unlit, true);
    }

    void TearDown() override
    {
        // The device is released while the host is still up, the reverse of the set-up order.
        render.reset();
        HostTest::TearDown();
    }

    /// The pixel a world point lands on (rows top-down), as the device projects it.
    glm::vec2 PixelOf(const glm::vec3& world) const
    {
        // The same left-handed projection with OpenGL's -1 to 1 depth range. The literal aspect of
        // 1 matches both the square image and camera.aspect.
        const glm::mat4 vp = glm::perspectiveLH_NO(glm::radians(camera.fieldOfView), 1.0f,
                                                   camera.nearClipPlane, camera.farClipPlane) *
                             camera.ViewMatrix();
        const glm::vec4 clip = vp * glm::vec4(world, 1.0f);
        const glm::vec2 ndc = glm::vec2(clip) / clip.w;
        // The y axis is flipped because image rows run from the top down; the origin lands on (32,
        // 32).
        return {(ndc.x * 0.5f + 0.5f) * k_Size, (0.5f - ndc.y * 0.5f) * k_Size};
    }

    /// Draws `count` instances of `mesh` with `material` in one frame and reads the frame back.
    RgbaImage DrawFrame(MeshHandle mesh, MaterialHandle material, std::span<const glm::mat4> matrices,
                        int count, std::span<const InstanceStream> streams = {},
                        const PropertyBlock* block = nullptr)
    {
        // Each call is a complete frame with its own rising number, so no earlier draw is left in
        // the picture that is read back. The number also decides which frames are captured and how
        // their files are named.
        render->BeginFrame(++frame);
        DrawInstancedCall call;
        call.mesh = mesh;
        call.material = material;
        call.matrices = matrices;
        call.count = count;
        call.instanceStreams = streams;
        // A null block means the draw has no shared properties beyond those of its material.
        call.properties = block;
        render->DrawMeshInstanced(call);
        render->EndFrame();
        return render->ReadPixels();
    }

    // Counts the pixels that differ from the background, which lets a test compare areas without
    // knowing the outline.
    static int Covered(const RgbaImage& image)
    {
        int n = 0;
        for (int y = 0; y < image.height; ++y)
        {
            for (int x = 0; x < image.width; ++x)
            {
                n += IsBackground(image.At(x, y)) ? 0 : 1;
            }
        }
        return n;
    }

    /// Mean position of the covered pixels.
    static glm::vec2 Centroid(const RgbaImage& image)
    {
        glm::vec2 sum(0.0f);
        int n = 0;
        for (int y = 0; y < image.height; ++y)
        {
            for (int x = 0; x < image.width; ++x)
            {
                if (!IsBackground(image.At(x, y)))
                {
                    // Measured at pixel centres, to agree with the coordinates of PixelOf.
                    sum += glm::vec2(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f);
                    ++n;
                }
            }
        }
        // An empty picture gives (-1, -1), a point outside the image, so a comparison with a
        // position inside it fails instead of dividing by zero.
        return n > 0 ? sum / static_cast<float>(n) : glm::vec2(-1.0f);
    }

    std::shared_ptr<GlesRender> render;
    Camera camera;
    MeshHandle quad;
    MaterialHandle unlit;
    std::uint64_t frame = 0;
    const int fadeId = ShaderPropertyId("_LODFadeValue");
    const int customId = ShaderPropertyId("_CustomValue");
};

TEST_F(GlesRenderTest, DrawsPixelsAndCompilesEachVariantOnce)
{
    EXPECT_TRUE(render->Caps().drawsPixels);
    // Four units wide, the quad covers the middle of the image but leaves the corner pixel (1, 1)
    // free, so one picture shows both drawn and cleared pixels.
    const std::vector<glm::mat4> one(1, glm::scale(glm::mat4(1.0f), glm::vec3(4.0f)));
    const std::vector<float> custom = {1.0f};
    const InstanceStream streams[] = {InstanceStream::Floats(customId, custom)};
    const RgbaImage image = DrawFrame(quad, unlit, one, 1, streams);
    const std::uint8_t* centre = image.At(k_Size / 2, k_Size / 2);
    EXPECT_EQ(centre[0], 255);
    EXPECT_TRUE(IsBackground(image.At(1, 1)));
    // The repeated draw uses the same shader variant and must not raise the compile count.
    DrawFrame(quad, unlit, one, 1, streams);
    EXPECT_EQ(render->DeviceStats().programsCompiled, 1);
    // A keyword selects another variant of the same shader, so the next draw brings the count to
    // exactly 2.
    render->EnableKeyword(unlit, "LOD_FADE_CROSSFADE");
    DrawFrame(quad, unlit, one, 1, streams);
    EXPECT_EQ(render->DeviceStats().programsCompiled, 2);
    EXPECT_EQ(render->DeviceStats().programFailures, 0);
}

TEST_F(GlesRenderTest, CrossFadeDithersTheCoveredPixelsByTheInstanceFade)
{
    render->EnableKeyword(unlit, "LOD_FADE_CROSSFADE");
    const std::vector<glm::mat4> one(1, glm::scale(glm::mat4(1.0f), glm::vec3(4.0f)));
    const std::vector<float> white = {1.0f};
    struct Case
    {
        float fade;
        double low;
        double high;
    };
    // Fades of 0 and 1 must be exact: no pixel or every pixel. In between, the dither pattern
    // meets the quad's edges unevenly, so the share may be off by 0.05.
    const Case cases[] = {{1.0f, 1.0, 1.0}, {0.0f, 0.0, 0.0}, {0.5f, 0.45, 0.55}, {0.25f, 0.2, 0.3}};
    std::vector<float> full = {1.0f};
    const InstanceStream fullStreams[] = {InstanceStream::Floats(customId, white),
                                          InstanceStream::Floats(fadeId, full)};
    // The quad at full fade is the measure for the shares below. Dividing by it removes the quad's
    // size on screen from the result.
    const int covered = Covered(DrawFrame(quad, unlit, one, 1, fullStreams));
    // With more than 200 pixels, one pixel changes the share by less than half a percent, well
    // inside the tolerance.
    ASSERT_GT(covered, 200);
    for (const Case& k : cases)
    {
        const std::vector<float> fade = {k.fade};
        const InstanceStream streams[] = {InstanceStream::Floats(customId, white),
                                          InstanceStream::Floats(fadeId, fade)};
        const double share = static_cast<double>(Covered(DrawFrame(quad, unlit, one, 1, streams))) / covered;
        EXPECT_GE(share, k.low) << "fade " << k.fade;
        EXPECT_LE(share, k.high) << "fade " << k.fade;
    }
    // Fade values of a property-block array reach their instances too.
    PropertyBlock block;
    const std::vector<float> blockFade = {0.0f, 1.0f};
    // The fades now come from the block and not from a stream, while the custom values still come
    // from a stream, so both sources feed one draw.
    block.SetFloats(fadeId, blockFade);
    // The quads are one unit wide and three units apart, so the pixel sampled in one cannot belong
    // to the other.
    const std::vector<glm::mat4> two = {glm::translate(glm::mat4(1.0f), {-1.5f, 0, 0}),
                                        glm::translate(glm::mat4(1.0f), {1.5f, 0, 0})};
    const std::vector<float> customs = {1.0f, 1.0f};
    const InstanceStream customStreams[] = {InstanceStream::Floats(customId, customs)};
    const RgbaImage image = DrawFrame(quad, unlit, two, 2, customStreams, &block);
    const glm::vec2 left = PixelOf({-1.5f, 0, 0});
    const glm::vec2 right = PixelOf({1.5f, 0, 0});
    // Instance 0 has fade 0 and must vanish, while instance 1 has fade 1 and must stay. Swapped or
    // shared values would fail one of the two checks.
    EXPECT_TRUE(IsBackground(image.At(static_cast<int>(left.x), static_cast<int>(left.y))));
    EXPECT_FALSE(IsBackground(image.At(static_cast<int>(right.x), static_cast<int>(right.y))));
}

TEST_F(GlesRenderTest, CustomValueReachesItsInstance)
{
    // The centres are two units apart and the quads one unit wide, so they do not overlap and each
    // sampled pixel shows one instance's value.
    const std::vector<glm::mat4> three = {glm::translate(glm::mat4(1.0f), {-2.0f, 0, 0}), glm::mat4(1.0f),
                                          glm::translate(glm::mat4(1.0f), {2.0f, 0, 0})};
    const std::vector<float> values = {0.25f, 0.5f, 1.0f};
    const InstanceStream streams[] = {InstanceStream::Floats(customId, values)};
    const RgbaImage image = DrawFrame(quad, unlit, three, 3, streams);
    for (int i = 0; i < 3; ++i)
    {
        const glm::vec2 p = PixelOf(glm::vec3(three[static_cast<std::size_t>(i)][3]));
        const int red = image.At(static_cast<int>(p.x), static_cast<int>(p.y))[0];
        // The value arrives as red on a scale of 255: 0.25 becomes 63.75 and 0.5 becomes 127.5.
        // The tolerance of 1.5 takes in the rounding to whole numbers.
        EXPECT_NEAR(red, values[static_cast<std::size_t>(i)] * 255.0f, 1.5) << "instance " << i;
    }
}

TEST_F(GlesRenderTest, ViewZoomMovesPointsAwayFromTheCentreByItsFactor)
{
    // No custom value is streamed here, so the black default colour would leave nothing for
    // Centroid to find.
    render->SetVector(unlit, ShaderPropertyId("_Color"), {1.0f, 1.0f, 1.0f, 1.0f});
    const std::vector<glm::mat4> one = {
        glm::scale(glm::translate(glm::mat4(1.0f), {1.5f, 1.0f, 0}), glm::vec3(0.5f))};
    // Zoom scales about the middle of the image, so positions are compared as offsets from (32,
    // 32). The quad sits off both axes to give x and y an offset that can double.
    const glm::vec2 centre(k_Size * 0.5f);
    const glm::vec2 plain = Centroid(DrawFrame(quad, unlit, one, 1)) - centre;
    render->SetViewZoom(2.0f);
    const glm::vec2 zoomed = Centroid(DrawFrame(quad, unlit, one, 1)) - centre;
    render->SetViewZoom(0.5f); // clamped: no wider than the camera
    const glm::vec2 clamped = Centroid(DrawFrame(quad, unlit, one, 1)) - centre;
    EXPECT_NEAR(zoomed.x, 2.0f * plain.x, 1.0);
    EXPECT_NEAR(zoomed.y, 2.0f * plain.y, 1.0);
    // After the clamp the picture must match the plain one, not the zoom of 2 that was set just
    // before.
    EXPECT_NEAR(clamped.x, plain.x, 0.5);
    EXPECT_NEAR(clamped.y, plain.y, 0.5);
}

// A bone texture of `frames` frames, one bone each, whose matrix translates by `offsets[f]`;
// laid out as the CPU bone read expects (block 8x1: two bones per pixel row, frames side by side).
TextureHandle MakeBoneTexture(IRender& render, const std::vector<glm::vec3>& offsets, int blockWidth,
                              int blockHeight, int width, int height)
{
    // The texture starts out as zeros, so the fourth texel of each bone, which the loops skip,
    // holds a defined value.
    std::vector<std::uint16_t> halfs(static_cast<std::size_t>(width * height * 4), glm::packHalf1x16(0.0f));
    const int blocksPerRow = width / blockWidth;
    // A bone takes four texels in a row, three for its matrix rows and one left unused, so a block
    // of width 8 holds two bones side by side.
    const int bonesPerRow = blockWidth / 4;
    for (int f = 0; f < static_cast<int>(offsets.size()); ++f)
    {
        for (int bone = 0; bone < 2; ++bone)
        {
            // Frames fill a row of blocks before the next row begins. With width 16 and blocks of
            // 8x1, frame 3 gives r = 1, x = 8 * (3 - 2) = 8 and y = 1; its bone 1 follows at x =
            // 12.
            const int r = f / blocksPerRow;
            const int x = blockWidth * (f - r * blocksPerRow) + 4 * (bone % bonesPerRow);
            const int y = r * blockHeight + bone / bonesPerRow;
            // Bone 1 is put 100 units away, so even a small weight on it would throw the mesh far
            // from the expected place.
            const glm::vec3 t = bone == 0 ? offsets[static_cast<std::size_t>(f)] : glm::vec3(100.0f);
            // Written out by rows, with the translation as the fourth value of each, the order in
            // which the channels are filled.
            const float rows[3][4] = {{1, 0, 0, t.x}, {0, 1, 0, t.y}, {0, 0, 1, t.z}};
            for (int row = 0; row < 3; ++row)
            {
                for (int c = 0; c < 4; ++c)
                {
                    halfs[static_cast<std::size_t>(((y * width) + x + row) * 4 + c)] =
                        glm::packHalf1x16(rows[row][c]);
                }
            }
        }
    }
    TextureDesc desc;
    desc.name = "Bones";
    desc.width = width;
    desc.height = height;
    desc.format = TextureFormat::RGBAHalf;
    // This is a view of the local array, which lives until the function returns.
    desc.pixels = std::as_bytes(std::span<const std::uint16_t>(halfs));
    // Neighbouring texels hold different matrix rows, so they must be read singly; filtering would
    // mix them.
    desc.settings.filter = TextureFilter::Point;
    desc.settings.wrap = TextureWrap::Clamp;
    desc.settings.readable = false;
    return render.CreateTexture(desc);
}

TEST_F(GlesRenderTest, SkinnedVertexLandsWhereTheBakedMatrixPutsIt)
{
    // Frames 0..4 in a 16x2 texture of 8x1 blocks: frame 3 sits in block row 1.
    const std::vector<glm::vec3> offsets = {{-2, 0, 0}, {0, 2, 0}, {2, -2, 0}, {2, 2, 0}, {-2, -2, 0}};
    // Five frames at two blocks per row need three rows, hence the height of 3; frame 4 sits alone
    // in the last one.
    const TextureHandle bones = MakeBoneTexture(*render, offsets, 8, 1, 16, 3);
    ASSERT_TRUE(bones);
    MeshDesc desc;
    desc.name = "Skinned";
    desc.vertices = {{-0.3f, -0.3f, 0}, {0.3f, -0.3f, 0}, {0.3f, 0.3f, 0}, {-0.3f, 0.3f, 0}};
    desc.colors.assign(4, glm::vec4(1, 0, 0, 0)); // all weight on the first bone
    desc.uvs[1].assign(4, glm::vec4(0, 1, 1, 1)); // bone 0 first; bone 1 (far away) unweighted
    desc.subMeshes.push_back({{0, 1, 2, 0, 2, 3}, false, {}});
    const MeshHandle mesh = render->CreateMesh(desc);
    const MaterialHandle crowd = render->CreateMaterial("Crowd", "LitSkinned");
    render->SetTexture(crowd, ShaderPropertyId("_boneTexture"), bones);
    // The shader works out texel positions from these four numbers, so they must repeat the sizes
    // given to MakeBoneTexture.
    render->SetInt(crowd, ShaderPropertyId("_boneTextureWidth"), 16);
    render->SetInt(crowd, ShaderPropertyId("_boneTextureHeight"), 3);
    render->SetInt(crowd, ShaderPropertyId("_boneTextureBlockWidth"), 8);
    render->SetInt(crowd, ShaderPropertyId("_boneTextureBlockHeight"), 1);
    const std::vector<glm::mat4> one(1, glm::mat4(1.0f));
    PropertyBlock block;
    const int paramsId = ShaderPropertyId("_AnimParams");
    for (int f = 0; f < static_cast<int>(offsets.size()); ++f)
    {
        // The vector holds the frame, the frame to fade from and the progress of the fade. With -1
        // as the second value there is no cross-fade and the pose is that of frame f alone.
        block.SetVectors(paramsId, std::vector<glm::vec4>{{static_cast<float>(f), -1.0f, 0.0f, 0.0f}});
        const glm::vec2 at = Centroid(DrawFrame(mesh, crowd, one, 1, {}, &block));
        // The mesh is centred on the origin and drawn with an identity matrix, so its centre lands
        // exactly at the frame's offset.
        const glm::vec2 expected = PixelOf(offsets[static_cast<std::size_t>(f)]);
        EXPECT_NEAR(at.x, expected.x, 1.0) << "frame " << f;
        EXPECT_NEAR(at.y, expected.y, 1.0) << "frame " << f;
    }
    // Halfway from frame 1 to frame 3 lands between them; per-instance streams work as blocks do.
    const std::vector<glm::vec4> params = {{3.0f, 1.0f, 0.5f, 0.0f}};
    // Here the same property comes as one value per instance, with no block passed at all.
    const InstanceStream streams[] = {InstanceStream::Vectors(paramsId, params)};
    const glm::vec2 at = Centroid(DrawFrame(mesh, crowd, one, 1, streams));
    // Frame 1 moves to (0, 2, 0) and frame 3 to (2, 2, 0), so progress 0.5 must land at (1, 2, 0).
    const glm::vec2 expected = PixelOf((offsets[1] + offsets[3]) * 0.5f);
    EXPECT_NEAR(at.x, expected.x, 1.0);
    EXPECT_NEAR(at.y, expected.y, 1.0);
}

TEST_F(GlesRenderTest, RefusedDrawsDrawNothing)
{
    const std::vector<glm::mat4> two(2, glm::scale(glm::mat4(1.0f), glm::vec3(4.0f)));
    // Custom values of 1 would make the quad bright red, so a draw that wrongly went through would
    // show up in Covered.
    const std::vector<float> white = {1.0f, 1.0f};
    const std::vector<float> shortStream = {1.0f};
    const InstanceStream whiteStreams[] = {InstanceStream::Floats(customId, white)};
    const InstanceStream shortStreams[] = {InstanceStream::Floats(customId, shortStream)};
    struct Case
    {
        const char* what;
        MeshHandle mesh;
        int count;
        std::span<const InstanceStream> streams;
        const char* message;
    };
    // Each case breaks one rule and keeps the others: three instances for two matrices, a handle
    // the device never gave out, and one stream value for two instances. That way the logged
    // message can be tied to its cause.
    const Case cases[] = {
        {"count beyond matrices", quad, 3, whiteStreams, "instance count out of range:[3] matrices:[2]"},
        {"stale mesh", MeshHandle{99, 1}, 1, whiteStreams, "mesh invalid"},
        {"short stream", quad, 2, shortStreams, "instance stream"},
    };
    for (const Case& k : cases)
    {
        const RgbaImage image = DrawFrame(k.mesh, unlit, two, k.count, k.streams);
        EXPECT_EQ(Covered(image), 0) << k.what;
        EXPECT_TRUE(Log().Contains(LogType::Error, k.message)) << k.what;
    }
    // One refusal per case is expected, so this is read before the extra draw below.
    EXPECT_EQ(render->Stats().refusedDraws, std::size(cases));
    // A destroyed mesh is stale on the device too.
    render->DestroyMesh(quad);
    // The call itself is valid and the handle worked until now, so the empty picture comes from
    // the destroyed mesh alone.
    EXPECT_EQ(Covered(DrawFrame(quad, unlit, two, 1, whiteStreams)), 0);
}

TEST_F(GlesRenderTest, SmallSceneMatchesTheStoredImage)
{
    // Lit triangles of three colours, one instanced batch each, one of them cross-fading.
    MeshDesc desc;
    desc.name = "Blade";
    desc.vertices = {{-0.5f, 0.0f, 0.0f}, {0.5f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}};
    desc.subMeshes.push_back({{0, 1, 2}, false, {}});
    const MeshHandle blade = render->CreateMesh(desc);
    // The camera is raised and tilted 25 degrees down, so the three rows at z = 0, 1.5 and 3
    // appear above one another and not hidden behind the first.
    camera.position = {0.0f, 2.2f, -3.5f};
    camera.rotation = glm::angleAxis(glm::radians(25.0f), glm::vec3(1, 0, 0));
    const glm::vec4 colours[] = {{0.3f, 0.8f, 0.3f, 1}, {0.9f, 0.6f, 0.2f, 1}, {0.3f, 0.4f, 0.9f, 1}};
    render->BeginFrame(++frame);
    for (int m = 0; m < 3; ++m)
    {
        const MaterialHandle lit = render->CreateMaterial("Lit" + std::to_string(m), "Lit");
        render->SetVector(lit, ShaderPropertyId("_Color"), colours[m]);
        if (m == 2)
        {
            // The keyword is set for the last batch alone, though fade values are streamed to all
            // three.
            render->EnableKeyword(lit, "LOD_FADE_CROSSFADE");
        }
        std::vector<glm::mat4> matrices;
        std::vector<float> fades;
        for (int i = 0; i < 5; ++i)
        {
            // Five blades per row at x = -2 to 2, each turned 25 degrees further than the one
            // before, so the light meets them at different angles.
            const glm::vec3 at(static_cast<float>(i) - 2.0f, 0.0f, static_cast<float>(m) * 1.5f);
            matrices.push_back(
                glm::rotate(glm::translate(glm::mat4(1.0f), at), glm::radians(25.0f * i), {0, 1, 0}));
            // The fades run from 0.2 to 1.0, which puts five densities of the dither pattern into
            // the image.
            fades.push_back(0.2f * static_cast<float>(i + 1));
        }
        const InstanceStream streams[] = {InstanceStream::Floats(fadeId, fades)};
        DrawInstancedCall call;
        call.mesh = blade;
        call.material = lit;
        call.matrices = matrices;
        call.count = 5;
        call.instanceStreams = streams;
        render->DrawMeshInstanced(call);
    }
    render->EndFrame();
    const RgbaImage image = render->ReadPixels();
    const std::filesystem::path golden = std::filesystem::path(KELDRA_GLES_GOLDEN_DIR) / "small_scene.png";
    std::string error;
    // With the variable set, the stored image is replaced by the current one and the comparison
    // below still runs, against the file just written. Such a run accepts the new picture and does
    // not test it against the old one.
    if (std::getenv("KELDRA_UPDATE_GOLDEN") != nullptr)
    {
        ASSERT_TRUE(WritePng(golden, image, error)) << error;
    }
    RgbaImage expected;
    ASSERT_TRUE(ReadPng(golden, expected, error)) << error;
    // Equal sizes are required before the pixel loop, which uses one index for both images.
    ASSERT_EQ(expected.width, image.width);
    ASSERT_EQ(expected.height, image.height);
    // Rasterizers may differ by a step of rounding on edges: a channel may be off by 8, and at most
    // 1% of the pixels may differ more.
    int off = 0;
    // Steps through RGBA pixels and compares the three colour channels. The break counts a pixel
    // once, however many of its channels are off.
    for (std::size_t i = 0; i < image.pixels.size(); i += 4)
    {
        for (std::size_t c = 0; c < 3; ++c)
        {
            if (std::abs(int(image.pixels[i + c]) - int(expected.pixels[i + c])) > 8)
            {
                ++off;
                break;
            }
        }
    }
    // For 64 by 64 pixels the integer division gives 16384 / 4 / 100 = 40, so up to 40 pixels may
    // differ.
    EXPECT_LE(off, static_cast<int>(image.pixels.size() / 4 / 100));
    // Reading the written file back gives the same pixels.
    const std::filesystem::path copy = Temp().Path() / "copy.png";
    ASSERT_TRUE(WritePng(copy, image, error)) << error;
    RgbaImage again;
    ASSERT_TRUE(ReadPng(copy, again, error)) << error;
    // No tolerance here: PNG is lossless, so the round trip must return identical bytes, alpha
    // included.
    EXPECT_EQ(again.pixels, image.pixels);
}

TEST_F(GlesRenderTest, CapturesFramesAsPng)
{
    // The second argument is the interval: of the four frames drawn below, numbers 2 and 4 are
    // written.
    render->SetCapture(Temp().Path() / "frames", 2);
    const std::vector<glm::mat4> one(1, glm::scale(glm::mat4(1.0f), glm::vec3(4.0f)));
    for (int i = 0; i < 4; ++i)
    {
        DrawFrame(quad, unlit, one, 1);
    }
    EXPECT_EQ(render->DeviceStats().framesCaptured, 2u);
    RgbaImage image;
    std::string error;
    // The file name carries the frame number with six digits. Frame 1 falls outside the interval,
    // so its file must be absent.
    ASSERT_TRUE(ReadPng(Temp().Path() / "frames" / "frame_000002.png", image, error)) << error;
    EXPECT_EQ(image.width, k_Size);
    EXPECT_FALSE(std::filesystem::exists(Temp().Path() / "frames" / "frame_000001.png"));
}

// Uses no fixture, because the device must come from the host's own backend table and not from a
// direct call to GlesRender::Create.
TEST(GlesBackendTableTest, TheHostInstallsTheDeviceAtTheScreenSize)
{
    ASSERT_TRUE(BackendInfo(Backend::RenderGles).available());
    Testing::TempDir dir;
    HeadlessHostOptions options = Testing::HostTest::OptionsFor(dir.Path());
    // A size that is neither square nor the fixture's, so a default or swapped width and height
    // would be noticed.
    options.screen.width = 48;
    options.screen.height = 32;
    options.backends = {Backend::RenderGles};
    const std::unique_ptr<Host> host = CreateHeadlessHost(options);
    const ScopedHost scope(*host);
    // The host is asked for the general interface; the cast gives null if a different backend was
    // installed. The pointer is borrowed from the host.
    auto* render = dynamic_cast<GlesRender*>(host->Find<IRender>());
    ASSERT_NE(render, nullptr);
    EXPECT_EQ(render->Options().width, 48);
    EXPECT_EQ(render->ReadPixels().height, 32);
    // Attached to the host's frame loop: frames begin and end with it.
    HeadlessLoop(*host)->RunFrames(3);
    // The test never calls BeginFrame or EndFrame itself, so a count of 3 can come only from the
    // host's loop.
    EXPECT_EQ(render->Stats().frames, 3u);
    host->Shutdown();
}

} // namespace
} // namespace Keldra::Platform::Render
