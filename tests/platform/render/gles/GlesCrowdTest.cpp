// The crowd's instanced draws drawn for real: a baked bone texture imported by the animation
// manager, batching's packages with their "_AnimParams" stream and bone-texture properties, and the
// device's skinned shader. Every instance must land where the CPU bone read of its frame (or of
// its cross-fade between two frames) puts it, and a rigid attachment must follow its bone alone.

#include "keldra/anim/AnimationBatching.h"
#include "keldra/anim/AnimationInstancing.h"
#include "keldra/anim/AnimationInstancingAotMgr.h"
#include "keldra/anim/AnimationManager.h"
#include "keldra/anim/BakedAnimationFile.h"
#include "keldra/anim/BakedDataReader.h"
#include "keldra/anim/BoneTextureLayout.h"
#include "keldra/platform/render/ShaderProperty.h"
#include "keldra/platform/render/gles/GlesRender.h"
#include "keldra/platform/scene/Scene.h"
#include "support/HostFixture.h"

#include <cmath>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/packing.hpp>
#include <gtest/gtest.h>
#include <vector>

namespace Keldra::ObjectSystem
{
namespace
{

namespace Render = Platform::Render;

// The sizes depend on each other: a row of 32 texels holds four blocks of 8, one block per frame,
// so ten frames take three rows (4 + 4 + 2) at block height 1. A change to the frame count or to a
// width means working out k_TextureHeight again.
constexpr int k_Size = 128;
constexpr int k_Frames = 10;
constexpr int k_BlockWidth = 8; // two bones per frame
constexpr int k_TextureWidth = 32;
constexpr int k_TextureHeight = 3;

/// Bone 0 turns about z and moves; bone 1 only moves, elsewhere.
glm::mat4 BakedBone(int frame, int bone)
{
    const float f = static_cast<float>(frame);
    if (bone == 0)
    {
        // The point is turned first and moved afterwards. In frame 5 the point (1, 0, 0) turns 180
        // degrees to (-1, 0, 0) and then moves by (0.125, 0.25, 0) to (-0.875, 0.25, 0).
        return glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(0.125f * f - 0.5f, 0.25f, 0.0f)),
                           glm::radians(36.0f * f), glm::vec3(0.0f, 0.0f, 1.0f));
    }
    // Frame 4 gives (-0.75, 0, 0) here but (0, 0.25, 0) for bone 0, so a vertex that follows the
    // wrong bone lands visibly off.
    return glm::translate(glm::mat4(1.0f), glm::vec3(-0.75f, -0.5f + 0.125f * f, 0.0f));
}

/// The bone-texture section of a baked file: rows 0..2 of every bone matrix as half floats.
std::vector<std::uint8_t> BakedPixels()
{
    // Four half floats per texel. Zero bits are also the half float 0.0, so texels that receive no
    // matrix row read as zero.
    std::vector<std::uint16_t> halfs(static_cast<std::size_t>(k_TextureWidth * k_TextureHeight * 4), 0);
    for (int frame = 0; frame < k_Frames; ++frame)
    {
        for (int bone = 0; bone < 2; ++bone)
        {
            // The address is that of the first of three neighbouring texels; the loop below puts
            // one matrix row into each.
            const auto at = BoneTexelAddress(k_TextureWidth, k_BlockWidth, 1, frame, bone);
            const glm::mat4 m = BakedBone(frame, bone);
            for (int row = 0; row < 3; ++row)
            {
                for (int column = 0; column < 4; ++column)
                {
                    // glm indexes the column first, hence m[column][row]. The translation is
                    // column 3 and so ends up in the fourth channel of the three texels.
                    halfs[static_cast<std::size_t>(((at->y * k_TextureWidth) + at->x + row) * 4 + column)] =
                        glm::packHalf1x16(m[column][row]);
                }
            }
        }
    }
    // The bytes are copied out because halfs ends with this function: 32 * 3 * 4 * 2 = 768 bytes,
    // in the machine's own byte order.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(halfs.data());
    return {bytes, bytes + halfs.size() * sizeof(std::uint16_t)};
}

/// An instance whose playback state the test sets by hand: initialised without the start-up path.
class PosedInstance : public AnimationInstancing
{
public:
    PosedInstance() { m_IsInitialized = true; }

protected:
    void Start() override {}
};

// Sets up a device, an animation manager with one imported bone texture, and a skinned body mesh.
// A test adds instances, draws them with Frame, and compares the Centroid found in the image with
// PixelOf the point that CpuBone predicts.
class GlesCrowdTest : public Testing::HostTest
{
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        Render::GlesRenderOptions options;
        options.width = k_Size;
        options.height = k_Size;
        options.clearColor = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
        m_Render = Render::GlesRender::Create(options);
        // A fatal failure here makes GoogleTest skip the test body, but TearDown still runs.
        ASSERT_NE(m_Render, nullptr) << "no OpenGL ES 3 context";
        m_Camera.position = {0.0f, 0.0f, -10.0f};
        m_Camera.aspect = 1.0f;
        // The device gets the camera's address and PixelOf reads the same object, so the drawn and
        // the predicted projection share their settings.
        m_Render->SetMainCamera(&m_Camera);
        Host().Set<Render::IRender>(m_Render);
        m_Mgr = &AnimationInstancingAotMgr::CreateInstance();

        const std::vector<std::uint8_t> pixels = BakedPixels();
        BakedBoneTextureSection section;
        section.blockWidth = k_BlockWidth;
        section.blockHeight = 1;
        section.textures.push_back({k_TextureWidth, k_TextureHeight, pixels});
        BakedDataWriter writer;
        writer.BoneTextureSection(section);
        // Writing and reading back in memory means the import starts from serialised bytes, not
        // from a structure filled in by hand.
        BakedDataReader reader(writer.Data());
        ASSERT_EQ(m_Mgr->ImportAnimationTexture("crowd", reader), 0);

        // Two clips in the texture: frames 0..5 and 6..9.
        m_Clips = std::make_shared<std::vector<AnimationInfo>>(2);
        (*m_Clips)[0].animationIndex = 0;
        (*m_Clips)[1].animationIndex = 6;

        // A small square 1 m right of the bone, skinned to bone 0 (bone 1 listed, unweighted).
        Render::MeshDesc body;
        body.name = "Body";
        body.vertices = {{0.8f, -0.2f, 0}, {1.2f, -0.2f, 0}, {1.2f, 0.2f, 0}, {0.8f, 0.2f, 0}};
        // The colour channels carry the four bone weights and uvs[1] the four matching bone
        // indices, so slot 0, which names bone 0, has the whole weight.
        body.colors.assign(4, glm::vec4(1, 0, 0, 0));
        body.uvs[1].assign(4, glm::vec4(0, 1, 1, 1));
        body.subMeshes.push_back({{0, 1, 2, 0, 2, 3}, false, {}});
        m_Body = m_Render->CreateMesh(body);
        m_Material = m_Render->CreateMaterial("CrowdBody", "Crowd/Skinned");
        // Centroid finds drawn pixels by their not being black, so the material needs a colour
        // that stands out from the clear colour.
        m_Render->SetVector(m_Material, Render::ShaderPropertyId("_Color"), {1.0f, 1.0f, 1.0f, 1.0f});
        m_Render->SetInstancing(m_Material, true);
    }

    void TearDown() override
    {
        // Set-up is undone from the end: the managers first, then the device, then the host.
        AnimationInstancingAotMgr::DestroyInstance();
        AnimationManager::DestroyInstance();
        m_Render.reset();
        HostTest::TearDown();
    }

    // Creates one instance that starts on clip 0 and enters its renderers under the shared "crowd"
    // name. Bones and bind pose are needed for a rigid attachment, which is tied to its bone by
    // name; the skinned body leaves them empty. Tests change the playback fields through the
    // returned reference before they call Frame.
    AnimationInstancing& AddInstance(const glm::vec3& at, std::span<const AnimatedRendererDesc> renderers,
                                     std::span<const std::string> bones = {},
                                     std::span<const glm::mat4> bindPose = {})
    {
        auto& instance = Platform::Scene().CreateObject("crowd").AddComponent<PosedInstance>();
        instance.Object().SetLocalPosition(at);
        instance.prototypeName = "crowd";
        instance.aniInfo = m_Clips;
        instance.currentAniIndex = 0;
        // The detail level has to exist before lodInfo[0] can be handed to the batcher.
        instance.lodInfo.resize(1);
        m_Mgr->Batcher().AddMeshVertex("crowd", instance.lodInfo[0], renderers, {}, bones, bindPose);
        m_Mgr->Batcher().AddInstance(instance);
        return instance;
    }

    Render::RgbaImage Frame()
    {
        // The manager's update issues the draws, so it must run between BeginFrame and EndFrame.
        // The counter is raised first, which makes the first frame number 1.
        m_Render->BeginFrame(++m_Frame);
        m_Mgr->Update();
        m_Render->EndFrame();
        return m_Render->ReadPixels();
    }

    /// The bone matrix the CPU read decodes from the device's copy of the texture.
    glm::mat4 CpuBone(int frame, int bone) const
    {
        const Render::TextureHandle texture = m_Mgr->FindTexture(0)->boneTexture[0];
        const Render::TextureData* data = m_Render->GetTextureData(texture);
        if (data == nullptr)
        {
            // A fatal assertion needs a function that returns void, so this one records a plain
            // failure and returns a zero matrix to let the caller go on.
            ADD_FAILURE() << "the bone texture keeps no CPU copy";
            return glm::mat4(0.0f);
        }
        BoneTextureView view;
        view.pixels = data->pixels;
        view.width = k_TextureWidth;
        view.height = k_TextureHeight;
        view.blockWidth = k_BlockWidth;
        view.blockHeight = 1;
        const auto m = ReadBoneMatrix(view, frame, bone);
        EXPECT_TRUE(m.has_value());
        return m.value_or(glm::mat4(0.0f));
    }

    glm::vec2 PixelOf(const glm::vec3& world) const
    {
        // Rebuilds the device's projection on the CPU: left-handed, with clip depth from -1 to 1
        // as OpenGL uses it.
        const glm::mat4 vp = glm::perspectiveLH_NO(glm::radians(m_Camera.fieldOfView), 1.0f,
                                                   m_Camera.nearClipPlane, m_Camera.farClipPlane) *
                             m_Camera.ViewMatrix();
        const glm::vec4 clip = vp * glm::vec4(world, 1.0f);
        const glm::vec2 ndc = glm::vec2(clip) / clip.w;
        // Image rows run from the top down while ndc.y points up, hence the flip: ndc.y = 1 gives
        // row 0, and the middle of the view gives (64, 64).
        return {(ndc.x * 0.5f + 0.5f) * k_Size, (0.5f - ndc.y * 0.5f) * k_Size};
    }

    /// Mean position and count of the drawn pixels within `radius` pixels (a square) of `around`.
    static std::pair<glm::vec2, int> Centroid(const Render::RgbaImage& image, glm::vec2 around, float radius)
    {
        glm::vec2 sum(0.0f);
        int n = 0;
        for (int y = 0; y < image.height; ++y)
        {
            for (int x = 0; x < image.width; ++x)
            {
                // Half a pixel is added to measure at pixel centres, in the same coordinates
                // PixelOf returns.
                const glm::vec2 p(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f);
                const std::uint8_t* c = image.At(x, y);
                // Alpha is left out because the clear colour itself has alpha 1.
                if ((c[0] | c[1] | c[2]) != 0 && std::abs(p.x - around.x) <= radius &&
                    std::abs(p.y - around.y) <= radius)
                {
                    sum += p;
                    ++n;
                }
            }
        }
        // With nothing drawn the position is (-1, -1), outside the image, and the count of 0 tells
        // the caller why.
        return {n > 0 ? sum / static_cast<float>(n) : glm::vec2(-1.0f), n};
    }

    std::shared_ptr<Render::GlesRender> m_Render;
    Render::Camera m_Camera;
    AnimationInstancingAotMgr* m_Mgr = nullptr;
    // One clip list serves the instances, and the tests read it to turn a clip's own frame number
    // into a frame of the texture.
    std::shared_ptr<std::vector<AnimationInfo>> m_Clips;
    Render::MeshHandle m_Body;
    Render::MaterialHandle m_Material;
    std::uint64_t m_Frame = 0;
};

TEST_F(GlesCrowdTest, InstancesOfOneDrawTakeThePoseOfTheirFrameAndCrossFade)
{
    const std::vector<AnimatedRendererDesc> renderers = {{"body", m_Body, {m_Material}}};
    struct Case
    {
        glm::vec3 at;
        int clip;
        float frame;
        // A negative clip means no cross-fade; the previous frame and the progress then play no
        // part in the expected pose.
        int previousClip;
        float previousFrame;
        float progress;
    };
    const Case cases[] = {
        {{-2.5f, 2.5f, 0.0f}, 0, 2.0f, -1, 0.0f, 0.0f},  // global frame 2
        {{2.5f, 2.5f, 0.0f}, 1, 1.0f, -1, 0.0f, 0.0f},   // global frame 7
        {{-2.5f, -2.5f, 0.0f}, 1, 0.0f, 0, 5.0f, 0.25f}, // a quarter from frame 5 to frame 6
        {{2.5f, -2.5f, 0.0f}, 0, 5.0f, -1, 0.0f, 0.0f},  // global frame 5
    };
    for (const Case& c : cases)
    {
        AnimationInstancing& instance = AddInstance(c.at, renderers);
        instance.currentAniIndex = c.clip;
        instance.curFrame = c.frame;
        instance.preAniIndex = c.previousClip;
        instance.preAniFrame = c.previousFrame;
        instance.transitionProgress = c.progress;
    }
    // Counters are compared as a difference, so whatever was counted before this frame does not
    // matter.
    const Render::RenderStats before = m_Render->Stats();
    const Render::RgbaImage image = Frame();
    const Render::RenderStats drawn = m_Render->Stats() - before;
    // Four instances in different clips and frames must still share one draw, since the pose
    // travels as per-instance data.
    EXPECT_EQ(drawn.instancedDraws, 1u);
    EXPECT_EQ(drawn.instances, 4u);
    EXPECT_EQ(m_Render->DeviceStats().programFailures, 0);

    const glm::vec4 square(1.0f, 0.0f, 0.0f, 1.0f); // the square's centre in bind space
    for (const Case& c : cases)
    {
        // Clip 1 starts at texture frame 6, so its own frame 1 is texture frame 7.
        const int frame =
            (*m_Clips)[static_cast<std::size_t>(c.clip)].animationIndex + static_cast<int>(c.frame);
        glm::mat4 skin = CpuBone(frame, 0);
        if (c.previousClip >= 0)
        {
            const glm::mat4 previous =
                CpuBone((*m_Clips)[static_cast<std::size_t>(c.previousClip)].animationIndex +
                            static_cast<int>(c.previousFrame),
                        0);
            // The matrices are blended element by element, not as rotations. For the third case
            // the centre is at (-0.875, 0.25) in frame 5 and about (-0.559, -0.338) in frame 6, so
            // a quarter of the way is about (-0.796, 0.103).
            skin = previous + (skin - previous) * c.progress;
        }
        const glm::vec2 expected = PixelOf(c.at + glm::vec3(skin * square));
        // The window is centred on the instance, not on the expected point, so a wrong pose is
        // still found and measured. It must be wide enough for the swing of the square but must
        // not reach a neighbour.
        const auto [at, pixels] = Centroid(image, PixelOf(c.at), 26.0f);
        EXPECT_GT(pixels, 8) << "instance at " << c.at.x << "," << c.at.y;
        EXPECT_NEAR(at.x, expected.x, 1.0) << "instance at " << c.at.x << "," << c.at.y;
        EXPECT_NEAR(at.y, expected.y, 1.0) << "instance at " << c.at.x << "," << c.at.y;
    }
}

TEST_F(GlesCrowdTest, RigidAttachmentFollowsItsBoneAlone)
{
    // The attachment's copy gets weights (1, -0.1, -0.1, -0.1) with bone 1 first and bone 0 in the
    // other slots: only bone 1 may move it.
    Render::MeshDesc sword;
    sword.name = "Sword";
    sword.vertices = {{-0.2f, -0.2f, 0}, {0.2f, -0.2f, 0}, {0.2f, 0.2f, 0}, {-0.2f, 0.2f, 0}};
    // The mesh has no colours or second uvs, so the weights and bone indices have to come from the
    // batcher.
    sword.subMeshes.push_back({{0, 1, 2, 0, 2, 3}, false, {}});
    const Render::MeshHandle swordMesh = m_Render->CreateMesh(sword);
    AnimatedRendererDesc rigid{"sword", swordMesh, {m_Material}};
    rigid.rigid = true;
    // The name is looked up among the bones below, where "hand" has index 1; that is why the
    // expected position reads bone 1.
    rigid.parentName = "hand";
    const std::vector<AnimatedRendererDesc> renderers = {rigid};
    const std::vector<std::string> bones = {"spine", "hand"};
    // Identity bind poses add no offset, so the bone matrix alone decides where the mesh lands.
    const std::vector<glm::mat4> bindPose(2, glm::mat4(1.0f));
    const glm::vec3 at(0.0f, 0.0f, 0.0f);
    AnimationInstancing& instance = AddInstance(at, renderers, bones, bindPose);
    ASSERT_TRUE(instance.lodInfo[0].vertexCacheList[0]->ownsMeshInstance);
    // Bone 1 is at (-0.75, -0.375) in frame 1 and at (-0.75, 0) in frame 4, so the second pass
    // also shows that a changed frame reaches the next draw.
    for (const float frame : {1.0f, 4.0f})
    {
        instance.curFrame = frame;
        const Render::RgbaImage image = Frame();
        // The sword is centred on the origin, so its centre lands at the matrix's translation,
        // column 3.
        const glm::vec2 expected = PixelOf(at + glm::vec3(CpuBone(static_cast<int>(frame), 1)[3]));
        // A single instance is on screen, so the window can cover nearly the whole 128-pixel
        // image.
        const auto [centre, pixels] = Centroid(image, PixelOf(at), 60.0f);
        EXPECT_GT(pixels, 8) << "frame " << frame;
        EXPECT_NEAR(centre.x, expected.x, 1.0) << "frame " << frame;
        EXPECT_NEAR(centre.y, expected.y, 1.0) << "frame " << frame;
    }
}

} // namespace
} // namespace Keldra::ObjectSystem
