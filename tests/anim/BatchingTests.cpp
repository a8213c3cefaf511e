/*
 * Drives the batcher of AnimationInstancingAotMgr against a headless renderer that records draws,
 * meshes and material copies. The fixture imports bone textures for prototype "p"; its Instance
 * helper fills the vertex caches and then registers a component whose playback state the tests set
 * by hand. Frame runs one manager update and returns the draws it added, whose counts, order,
 * materials and parameters are then compared. The instance list is walked from its end, so the
 * instance registered last comes first in the draws, and many expected values depend on that.
 */
#include "keldra/anim/AnimationBatching.h"
#include "keldra/anim/AnimationInstancing.h"
#include "keldra/anim/AnimationInstancingAotMgr.h"
#include "keldra/anim/AnimationManager.h"
#include "keldra/anim/AnimationNameHash.h"
#include "keldra/anim/BakedAnimationFile.h"
#include "keldra/platform/render/ShaderProperty.h"
#include "keldra/platform/render/headless/HeadlessRender.h"
#include "support/HostFixture.h"

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

namespace Keldra::ObjectSystem
{
namespace
{

namespace Render = Platform::Render;

/// An instance whose playback state the test sets by hand: initialised without the start-up path.
class BatchedInstance : public AnimationInstancing
{
public:
    BatchedInstance() { m_IsInitialized = true; }

protected:
    void Start() override {}
};

class Batching : public Testing::HostTest
{
protected:
    void SetUp() override
    {
        // The host has to be up first, because the renderer is looked up in it below.
        HostTest::SetUp();
        m_Mgr = &AnimationInstancingAotMgr::CreateInstance();
        m_Render = dynamic_cast<Render::HeadlessRender*>(Host().Find<Render::IRender>());
        ASSERT_NE(m_Render, nullptr);
        // Prototype "p": two bone-texture slots.
        BakedDataWriter writer;
        // Only the texture section is written, without clips or extra bones: slot count 2, block
        // width 4, block height 1, then for each slot its width, height, data length and pixels. 8
        // x 1 pixels at 8 bytes give the 64 bytes.
        writer.Int32(2);
        writer.Int32(4);
        writer.Int32(1);
        for (int t = 0; t < 2; ++t)
        {
            writer.Int32(8);
            writer.Int32(1);
            writer.Int32(64);
            writer.Bytes(std::vector<std::uint8_t>(64, 0));
        }
        BakedDataReader reader(writer.Data());
        m_Mgr->ImportAnimationTexture("p", reader);
        Render::MeshDesc mesh;
        mesh.name = "body";
        mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
        // Two sub-meshes make each package produce two draws, one per material, which is the
        // factor of two in most expected counts.
        mesh.subMeshes.resize(2);
        mesh.subMeshes[0].indices = {0, 1, 2};
        mesh.subMeshes[1].indices = {0, 2, 1};
        m_Mesh = m_Render->CreateMesh(mesh);
        m_A = m_Render->CreateMaterial("A", "Crowd/Skinned");
        m_B = m_Render->CreateMaterial("B", "Crowd/Skinned");
        // The list is shared by all instances the helper makes. The distinct start values 10 and
        // 40 let a test tell from a parameter which clip it was computed from.
        m_Clips = std::make_shared<std::vector<AnimationInfo>>(2);
        (*m_Clips)[0].animationIndex = 10;
        (*m_Clips)[1].animationIndex = 40;
        (*m_Clips)[1].textureIndex = 1;
    }
    void TearDown() override
    {
        // The singletons outlive the fixture object, so they are destroyed here to keep pools and
        // settings from reaching the next test. This happens before the host goes down, while the
        // renderer is still available to them.
        AnimationInstancingAotMgr::DestroyInstance();
        AnimationManager::DestroyInstance();
        HostTest::TearDown();
    }

    AnimationInstancing* Instance(const std::string& prototype = "p",
                                  std::vector<AnimatedRendererDesc> renderers = {})
    {
        // With no renderers given, the instance gets the two-material body mesh. Calls with the
        // same prototype and renderers therefore share one cache.
        if (renderers.empty())
            renderers = {{"body", m_Mesh, {m_A, m_B}}};
        auto* instance = &Platform::Scene().CreateObject("crowd").AddComponent<BatchedInstance>();
        instance->prototypeName = prototype;
        instance->aniInfo = m_Clips;
        instance->currentAniIndex = 0;
        instance->lodInfo.resize(1);
        // This fills the level with its vertex caches, which the instance then holds on to. It
        // comes before AddInstance so that the instance is registered with something to draw.
        m_Mgr->Batcher().AddMeshVertex(prototype, instance->lodInfo[0], renderers);
        m_Mgr->Batcher().AddInstance(*instance);
        return instance;
    }
    std::vector<Render::DrawRecord> Frame()
    {
        // The renderer's draw list keeps growing over frames, so the earlier size marks where this
        // update's records begin.
        const std::size_t before = m_Render->Draws().size();
        m_Mgr->Update();
        return {m_Render->Draws().begin() + static_cast<std::ptrdiff_t>(before), m_Render->Draws().end()};
    }
    Render::MaterialHandle SourceOf(Render::MaterialHandle copy) const
    {
        // Packages draw with copies of the materials, so a test has to trace a drawn handle back
        // to the original. A handle that is not a copy gives a default handle.
        for (const auto& record : m_Render->MaterialCopies())
            if (record.copy == copy)
                return record.source;
        return {};
    }

    AnimationInstancingAotMgr* m_Mgr = nullptr;
    Render::HeadlessRender* m_Render = nullptr;
    Render::MeshHandle m_Mesh;
    Render::MaterialHandle m_A, m_B;
    std::shared_ptr<std::vector<AnimationInfo>> m_Clips;
    // Plain pointers that let a test reach its instances again; the components belong to the scene
    // objects.
    std::vector<AnimationInstancing*> m_Keep;
};

TEST_F(Batching, TwoHundredAndOneInstancesMakeTwoDrawsPerSubMeshWithTheirAnimParams)
{
    for (int i = 0; i < 201; ++i)
    {
        auto instance = Instance();
        instance->curFrame = static_cast<float>(i % 7);
        instance->Object().SetLocalPosition({static_cast<float>(i), 0, 0});
        m_Keep.push_back(instance);
    }
    EXPECT_EQ(m_Mgr->Batcher().PoolSize(), 1u);
    // The second pass checks that package contents are reset between updates. Left-over entries
    // would raise the counts.
    for (int frame = 0; frame < 2; ++frame)
    {
        const auto draws = Frame();
        ASSERT_EQ(draws.size(), 4u) << "frame " << frame;
        std::vector<int> counts;
        for (const auto& draw : draws)
        {
            EXPECT_TRUE(draw.instanced);
            counts.push_back(draw.count);
            const auto params = draw.properties.Vectors(AnimationInstancingAotMgr::AnimParamsId());
            ASSERT_EQ(params.size(), static_cast<std::size_t>(draw.count));
            ASSERT_TRUE(draw.properties.Find(AnimationInstancingAotMgr::AnimParamsId())->perInstance);
            for (int k = 0; k < draw.count; ++k)
            {
                // The list is walked from its end: instance 200 comes first.
                const int i = draw.count == 200 ? 200 - k : 0;
                // The first component is the clip's start index plus the current frame: instance
                // 200 has frame 200 % 7 = 4 and gets 14. The -1 stands for no previous clip to
                // blend from.
                EXPECT_EQ(params[static_cast<std::size_t>(k)],
                          glm::vec4(10.0f + static_cast<float>(i % 7), -1, 0, 0));
                EXPECT_EQ(draw.matrices[static_cast<std::size_t>(k)][3].x, static_cast<float>(i));
            }
        }
        // Packages are the outer loop and sub-meshes the inner one, hence both full draws before
        // the two draws of one.
        EXPECT_EQ(counts, (std::vector<int>{200, 200, 1, 1}));
        EXPECT_EQ(draws[0].subMeshIndex, 0);
        EXPECT_EQ(draws[1].subMeshIndex, 1);
        EXPECT_EQ(SourceOf(draws[0].material), m_A);
        EXPECT_EQ(SourceOf(draws[1].material), m_B);
        EXPECT_EQ(m_Render->GetTexture(draws[0].material, AnimationInstancingAotMgr::BoneTextureId()),
                  m_Mgr->FindTexture(0)->boneTexture[0]);
        EXPECT_EQ(m_Render->GetInt(draws[0].material, AnimationInstancingAotMgr::BoneTextureWidthId()), 8);
        EXPECT_EQ(m_Render->GetInt(draws[0].material, AnimationInstancingAotMgr::BoneTextureBlockWidthId()),
                  4);
    }
}

TEST_F(Batching, SlotsComeFromTheClipAndAttachmentsTakeTheirParentsValues)
{
    auto parent = Instance();
    parent->currentAniIndex = 1;
    parent->aniTextureIndex = 1;
    parent->curFrame = 3;
    parent->preAniIndex = 0;
    parent->preAniFrame = 2;
    parent->transitionProgress = 0.5f;
    auto child = Instance();
    // The child keeps its own defaults, clip 0 and slot 0. Drawn on its own values it would land
    // in another slot with 10 as its first parameter.
    child->parentInstance = parent->WeakAs<AnimationInstancing>();
    const auto draws = Frame();
    ASSERT_EQ(draws.size(), 2u);
    // Parent and child share slot 1, so they fall into one package.
    EXPECT_EQ(draws[0].count, 2);
    EXPECT_EQ(m_Render->GetTexture(draws[0].material, AnimationInstancingAotMgr::BoneTextureId()),
              m_Mgr->FindTexture(0)->boneTexture[1]);
    for (const glm::vec4& p : draws[0].properties.Vectors(AnimationInstancingAotMgr::AnimParamsId()))
        EXPECT_EQ(p, glm::vec4(43, 12, 0.5f, 0));
    // A slot the cache does not have is skipped, not indexed.
    parent->aniTextureIndex = 5;
    // The cache has two slots. The child follows its parent to slot 5, so neither of them is
    // drawn.
    EXPECT_TRUE(Frame().empty());
}

TEST_F(Batching, WithInstancingOffEveryInstanceIsAPlainDrawOnLayerZero)
{
    // The switch comes before the instances are made, so their packages are built for plain
    // drawing from the start.
    m_Mgr->SetUseInstancing(false);
    m_Keep = {Instance(), Instance()};
    m_Keep[1]->curFrame = 4;
    const auto draws = Frame();
    ASSERT_EQ(draws.size(), 4u); // 2 packages × 2 sub-meshes
    for (const auto& draw : draws)
    {
        EXPECT_FALSE(draw.instanced);
        EXPECT_EQ(draw.layer, 0);
        EXPECT_FALSE(draw.materialInstancing);
    }
    // Plain draws carry their parameters on the package's material instead of in instanced
    // properties. The instance registered last comes first, so this is the one at frame 4: 10 + 4
    // = 14.
    EXPECT_EQ(m_Render->GetVector(draws[0].material, AnimationInstancingAotMgr::AnimParamsId()),
              glm::vec4(14, -1, 0, 0));
}

TEST_F(Batching, PackagesKeepTheirCapacityWhenThePackageSizeGrows)
{
    m_Keep.push_back(Instance()); // packages made at 200
    m_Mgr->SetInstancingPackageSize(300);
    for (int i = 0; i < 299; ++i)
        m_Keep.push_back(Instance());
    const auto draws = Frame();
    std::vector<int> counts;
    for (const auto& draw : draws)
        counts.push_back(draw.count);
    // 300 instances in total: the existing package stays at 200 and a new one takes the other 100.
    // Had the first package grown, there would be two draws of 300.
    EXPECT_EQ(counts, (std::vector<int>{200, 200, 100, 100}));
}

TEST_F(Batching, MoreThanFiveThousandInstancesGrowTheSphereArray)
{
    for (int i = 0; i < 5001; ++i)
        m_Keep.push_back(Instance());
    EXPECT_EQ(m_Mgr->Batcher().BoundingSphereCount(), 5001u);
    int drawn = 0;
    for (const auto& draw : Frame())
        drawn += draw.count;
    // Each instance appears once for each of the two sub-meshes, whatever the split into packages.
    EXPECT_EQ(drawn, 2 * 5001);
}

TEST_F(Batching, MaterialOrderAndRendererNamesKeepBlocksAndCachesApart)
{
    // [A, B] and [B, A]: one cache, two blocks, each sub-mesh with its own material.
    m_Keep = {Instance("p", {{"body", m_Mesh, {m_A, m_B}}}), Instance("p", {{"body", m_Mesh, {m_B, m_A}}})};
    auto draws = Frame();
    ASSERT_EQ(draws.size(), 4u);
    EXPECT_EQ(SourceOf(draws[0].material), m_A);
    // Draws 0 and 1 belong to the first block and draws 2 and 3 to the second, which starts with B
    // because its material list is reversed.
    EXPECT_EQ(SourceOf(draws[2].material), m_B);
    // Two renderer names with one name code: two caches.
    std::string other;
    // Searches for a name whose code collides with that of "body" under the same prototype. The
    // pool must then tell the caches apart by the name itself.
    for (int i = 0; other.empty(); ++i)
    {
        const std::string name = "part" + std::to_string(i);
        if (name != "body" && GetNameCode("p", name) == GetNameCode("p", "body"))
            other = name;
    }
    Render::MeshDesc second;
    second.vertices = {{0, 0, 0}};
    second.subMeshes.resize(1);
    const Render::MeshHandle mesh = m_Render->CreateMesh(second);
    m_Keep.push_back(Instance("p", {{other, mesh, {m_A}}}));
    EXPECT_EQ(m_Mgr->Batcher().PoolSize(), 2u);
    draws = Frame();
    // The four draws from before plus one for the new mesh, which has a single sub-mesh.
    ASSERT_EQ(draws.size(), 5u);
    EXPECT_EQ(draws[4].mesh, mesh);
}

TEST_F(Batching, ReleasingAPrototypeDestroysItsCachesOnly)
{
    m_Keep = {Instance("p"), Instance("q")};
    EXPECT_EQ(m_Mgr->Batcher().PoolSize(), 2u);
    const auto copiesBefore = m_Render->MaterialCopies().size();
    m_Mgr->Batcher().ReleasePrototypeScopedData("p");
    EXPECT_EQ(m_Mgr->Batcher().PoolSize(), 1u);
    EXPECT_EQ(m_Mgr->Batcher().Pool()[0]->assetPrototypeName, "q");
    // p has two slots (4 copies for two sub-meshes), q none in the store (1 slot, 2 copies).
    EXPECT_EQ(m_Render->MaterialDestructions().size(), copiesBefore - 2);
    // Releasing the batcher's data leaves the imported bone texture of "p" in the manager.
    EXPECT_EQ(m_Mgr->TextureListCount(), 1);
    const auto draws = Frame();
    ASSERT_EQ(draws.size(), 2u); // q only; p's instance holds a detached cache
}

TEST_F(Batching, ASceneChangeDetachesCachesSoSurvivorsStopMakingPackages)
{
    for (int i = 0; i < 250; ++i)
        m_Keep.push_back(Instance());
    Frame();
    const auto copies = m_Render->MaterialCopies().size();
    // The pool lets go of its caches, but the instances still hold them through lodInfo, and they
    // stay alive and registered.
    m_Mgr->BeforeChangeScene(1, 2);
    EXPECT_EQ(m_Mgr->Batcher().PoolSize(), 0u);
    for (int frame = 0; frame < 5; ++frame)
        EXPECT_TRUE(Frame().empty());
    EXPECT_EQ(m_Render->MaterialCopies().size(), copies); // no new packages for the orphans
    const auto destroyedBefore = m_Render->MaterialDestructions().size();
    m_Mgr->Batcher().Clear();
    for (AnimationInstancing* instance : m_Keep)
        instance->lodInfo.clear(); // the last holders let go: the copies go with them
    // The difference equals the number of copies, so all of them survived until the last holder
    // let go and each was destroyed once.
    EXPECT_EQ(m_Render->MaterialDestructions().size() - destroyedBefore, copies);
}

} // namespace
} // namespace Keldra::ObjectSystem

namespace Keldra::ObjectSystem
{
namespace
{

TEST_F(Batching, RigidBindingMovesVerticesIntoTheBoneAndWritesWeightsAndIndices)
{
    Render::MeshDesc desc;
    desc.vertices = {{0, 0, 0}, {0, 0, 1}, {1, 0, 0}};
    desc.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
    desc.subMeshes.resize(1);
    desc.subMeshes[0].indices = {0, 1, 2};
    const Render::MeshHandle sword = m_Render->CreateMesh(desc);
    VertexCache parent;
    // Bone 2's bind pose: the inverse of "1 along x, turned 90 degrees about y".
    const glm::mat4 bone = glm::translate(glm::mat4(1.0f), glm::vec3(1, 0, 0)) *
                           glm::mat4_cast(glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0)));
    // A bind pose maps from mesh space into bone space, so binding applies its inverse, which is
    // the bone transform built above.
    parent.bindPose = {glm::mat4(1.0f), glm::mat4(1.0f), glm::inverse(bone)};
    VertexCache attachment;
    ASSERT_TRUE(m_Mgr->Batcher().BindAttachment(parent, attachment, sword, 2));
    const Render::MeshHandle first = attachment.mesh;
    const Render::MeshData* bound = m_Render->GetMesh(first);
    ASSERT_NE(bound, nullptr);
    // +z turns to +x under the bone's rotation, then moves 1 along x.
    EXPECT_NEAR(bound->desc.vertices[1].x, 2.0f, 1e-5);
    EXPECT_NEAR(bound->desc.vertices[1].z, 0.0f, 1e-5);
    // Normals are rotated only. With the translation added, x would be 2 instead of 1.
    EXPECT_NEAR(bound->desc.normals[0].x, 1.0f, 1e-5);
    for (std::size_t v = 0; v < 3; ++v)
    {
        // The colour channels carry the bone weights: full weight on the first bone, and a
        // negative value in the three unused ones.
        EXPECT_EQ(bound->desc.colors[v], glm::vec4(1, -0.1f, -0.1f, -0.1f));
        // The second UV set carries the bone index, here 2.
        EXPECT_EQ(bound->desc.uvs[1][v].x, 2.0f);
    }
    // Binding again replaces the copy and destroys the earlier one; the shared mesh stays.
    ASSERT_TRUE(m_Mgr->Batcher().BindAttachment(parent, attachment, sword, 1));
    EXPECT_EQ(m_Render->GetMeshInfo(first), nullptr);
    EXPECT_NE(m_Render->GetMeshInfo(sword), nullptr);
    // There are three bind poses, so 2 is the last valid bone index and 3 is refused.
    EXPECT_FALSE(m_Mgr->Batcher().BindAttachment(parent, attachment, sword, 3));
}

TEST_F(Batching, CreateInstanceClonesTheTemplateAtTheOriginWithIdentityRotation)
{
    Platform::SceneTemplate crowd{"crowd", [](Platform::SceneObject& root)
                                  {
                                      // The template places its root away from the origin and
                                      // turns it, so the checks below can tell a reset from an
                                      // untouched default.
                                      root.SetPosition({3, 4, 5});
                                      root.SetRotation(glm::angleAxis(1.0f, glm::vec3(0, 1, 0)));
                                      Platform::SceneObject& hand = root.Scene().CreateObject("hand", &root);
                                      hand.SetLocalPosition({0, 1, 0});
                                  }};
    Platform::SceneObject& first = m_Mgr->CreateInstance(crowd);
    Platform::SceneObject& second = m_Mgr->CreateInstance(crowd);
    EXPECT_NE(&first, &second);
    EXPECT_EQ(first.Name(), "crowd(Clone)");
    EXPECT_EQ(first.Position(), glm::vec3(0.0f));
    EXPECT_EQ(first.Rotation(), glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
    ASSERT_EQ(first.ChildCount(), 1u);
    EXPECT_EQ(first.Child(0).Name(), "hand");
    // The child keeps its local offset below the reset root. Had the root stayed at (3, 4, 5), the
    // hand would be at (3, 5, 5); the turn about y does not move a point on that axis.
    EXPECT_NEAR(glm::length(first.Child(0).Position() - glm::vec3(0, 1, 0)), 0.0f, 1e-5f);
    ASSERT_EQ(second.ChildCount(), 1u);
    EXPECT_NE(&second.Child(0), &first.Child(0));
}

TEST_F(Batching, DrawsCarryTheShadowSettingsAndLayerOfTheInstance)
{
    auto instance = Instance();
    instance->shadowCastingMode = Render::ShadowCastingMode::Off;
    instance->receiveShadow = false;
    instance->layer = 9;
    // The fields above are set directly, and this call carries them to the caches. SetLayer
    // further down takes effect without it.
    instance->ApplyRenderSettings();
    std::vector<Render::DrawRecord> draws = Frame();
    ASSERT_FALSE(draws.empty());
    for (const auto& draw : draws)
    {
        EXPECT_EQ(draw.castShadows, Render::ShadowCastingMode::Off);
        EXPECT_FALSE(draw.receiveShadows);
        EXPECT_EQ(draw.layer, 9);
    }
    // The object moved to another layer: the caches follow, the shadow settings stay.
    instance->SetLayer(4);
    draws = Frame();
    ASSERT_FALSE(draws.empty());
    for (const auto& draw : draws)
    {
        EXPECT_EQ(draw.layer, 4);
        EXPECT_EQ(draw.castShadows, Render::ShadowCastingMode::Off);
    }
}

TEST_F(Batching, RigidRenderersBindToTheBoneNamedLikeTheirParentWhenRegistered)
{
    Render::MeshDesc desc;
    desc.vertices = {{0, 0, 0}, {0, 0, 1}, {1, 0, 0}};
    desc.subMeshes.resize(1);
    desc.subMeshes[0].indices = {0, 1, 2};
    const Render::MeshHandle sword = m_Render->CreateMesh(desc);
    const Render::MeshHandle shield = m_Render->CreateMesh(desc);
    const std::vector<std::string> bones = {"root", "hand_r", "hand_l"};
    // The two hands sit at heights 2 and 5, so the y of a bound vertex tells which bone was used.
    // The mesh itself lies at y = 0.
    const std::vector<glm::mat4> bindPose = {
        glm::mat4(1.0f), glm::inverse(glm::translate(glm::mat4(1.0f), glm::vec3(0, 2, 0))),
        glm::inverse(glm::translate(glm::mat4(1.0f), glm::vec3(0, 5, 0)))};
    AnimatedRendererDesc rigid{"sword", sword, {m_A}};
    rigid.rigid = true;
    rigid.parentName = "hand_l";
    AnimatedRendererDesc unbound{"shield", shield, {m_A}};
    unbound.rigid = true;
    unbound.parentName = "no_such_bone";
    const std::vector<AnimatedRendererDesc> renderers = {{"body", m_Mesh, {m_A, m_B}}, rigid, unbound};
    LodInfo lod;
    m_Mgr->Batcher().AddMeshVertex("p", lod, renderers, {}, bones, bindPose);
    ASSERT_EQ(lod.vertexCacheList.size(), 3u);
    const VertexCache& body = *lod.vertexCacheList[0];
    EXPECT_EQ(body.mesh, m_Mesh);
    EXPECT_FALSE(body.ownsMeshInstance);
    EXPECT_EQ(body.bindPose.size(), 3u);
    // The sword sits on bone 2 ("hand_l"), not bone 1, on its own copy of the mesh.
    const VertexCache& bound = *lod.vertexCacheList[1];
    ASSERT_NE(bound.mesh, sword);
    EXPECT_TRUE(bound.ownsMeshInstance);
    const Render::MeshData* copy = m_Render->GetMesh(bound.mesh);
    ASSERT_NE(copy, nullptr);
    for (std::size_t v = 0; v < 3; ++v)
    {
        EXPECT_NEAR(copy->desc.vertices[v].y, 5.0f, 1e-5);
        EXPECT_EQ(copy->desc.colors[v], glm::vec4(1, -0.1f, -0.1f, -0.1f));
        EXPECT_EQ(copy->desc.uvs[1][v].x, 2.0f);
    }
    // No bone of that name: the shared mesh stays as it is.
    EXPECT_EQ(lod.vertexCacheList[2]->mesh, shield);
    EXPECT_FALSE(lod.vertexCacheList[2]->ownsMeshInstance);
    // A second instance reuses the bound cache instead of binding again.
    LodInfo again;
    m_Mgr->Batcher().AddMeshVertex("p", again, renderers, {}, bones, bindPose);
    // Comparing the cache objects, not just the meshes, shows that both levels share one cache and
    // that no second copy of the mesh was made.
    EXPECT_EQ(again.vertexCacheList[1], lod.vertexCacheList[1]);
    EXPECT_EQ(again.vertexCacheList[1]->mesh, bound.mesh);
}

} // namespace
} // namespace Keldra::ObjectSystem

namespace Keldra::ObjectSystem
{
namespace
{

TEST(MaterialEffectKeywords, TheIdIsTheOrOfTheKnownKeywords)
{
    const struct
    {
        std::vector<std::string> keywords;
        std::uint32_t id;
    } cases[] = {
        {{}, 0u},
        {{"_DISSOLVE_ON"}, 2u},
        {{"_ROLE_BATTLE_EFFECT"}, 1u},
        {{"_DISSOLVE_ON", "_ROLE_BATTLE_EFFECT"}, 3u},
        {{"_OUTLINE"}, 0u},
        {{"_OUTLINE", "_DISSOLVE_ON"}, 2u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MaterialEffectKeywordId(c.keywords), c.id) << ::testing::PrintToString(c.keywords);
}

TEST_F(Batching, MaterialEffectsDrawInGroupsByKeywordIdWithTheirValues)
{
    const int fade = Render::ShaderPropertyId("_DissolveAmount");
    const int mode = Render::ShaderPropertyId("_DissolveMode");
    const int tint = Render::ShaderPropertyId("_BattleTint");
    const int noise = Render::ShaderPropertyId("_DissolveNoise");
    // A bone texture serves as the noise texture simply because it is a valid handle at hand.
    const Render::TextureHandle texture = m_Mgr->FindTexture(0)->boneTexture[1];
    auto plain = Instance();
    auto b = Instance();
    b->EnableKeyword("_DISSOLVE_ON");
    b->SetMaterialValueByFloat(fade, 0.25f);
    b->SetMaterialValueByInt(mode, 3);
    b->SetMaterialValueByTexture(noise, texture);
    auto c = Instance();
    c->EnableKeyword("_DISSOLVE_ON");
    c->SetMaterialValueByFloat(fade, 0.75f);
    c->SetMaterialValueByInt(mode, 7);
    c->curFrame = 2;
    auto d = Instance();
    // The keywords are enabled in the reverse of the order expected in the draw, so the draw's
    // list cannot simply follow the order of the calls.
    d->EnableKeyword("_ROLE_BATTLE_EFFECT");
    d->EnableKeyword("_DISSOLVE_ON");
    d->SetMaterialValueByVector4(tint, glm::vec4(1, 0, 0, 1));
    m_Keep = {plain, b, c, d};
    for (int frame = 0; frame < 2; ++frame)
    {
        const auto draws = Frame();
        // Per sub-mesh: the plain draw, then the groups in the order first used (the list is
        // walked from its end, so d's id 3 comes before id 2).
        ASSERT_EQ(draws.size(), 6u) << "frame " << frame;
        for (int s = 0; s < 2; ++s)
        {
            // Each sub-mesh has three consecutive draws: for s = 1 they are draws 3, 4 and 5.
            const auto& plainDraw = draws[static_cast<std::size_t>(3 * s)];
            const auto& both = draws[static_cast<std::size_t>(3 * s + 1)];
            const auto& dissolve = draws[static_cast<std::size_t>(3 * s + 2)];
            EXPECT_EQ(plainDraw.count, 1);
            EXPECT_TRUE(plainDraw.keywords.empty());
            EXPECT_EQ(both.count, 1);
            EXPECT_EQ(both.keywords, (std::vector<std::string>{"_DISSOLVE_ON", "_ROLE_BATTLE_EFFECT"}));
            EXPECT_EQ(both.properties.Vectors(tint).size(), 1u);
            EXPECT_EQ(both.properties.Vectors(tint)[0], glm::vec4(1, 0, 0, 1));
            EXPECT_EQ(dissolve.count, 2);
            EXPECT_EQ(dissolve.keywords, (std::vector<std::string>{"_DISSOLVE_ON"}));
            for (const auto* draw : {&both, &dissolve})
            {
                EXPECT_TRUE(draw->instanced);
                EXPECT_EQ(draw->subMeshIndex, s);
                // Two steps back: the group's material is a copy of the package's material, which
                // is itself a copy of the original.
                EXPECT_EQ(SourceOf(SourceOf(draw->material)), s == 0 ? m_A : m_B);
                EXPECT_EQ(m_Render->GetTexture(draw->material, AnimationInstancingAotMgr::BoneTextureId()),
                          m_Mgr->FindTexture(0)->boneTexture[0]);
            }
            // c is written first (the walk goes backwards); the later b's int holds for the group.
            const auto floats = dissolve.properties.Floats(fade);
            ASSERT_EQ(floats.size(), 2u);
            EXPECT_EQ(floats[0], 0.75f);
            EXPECT_EQ(floats[1], 0.25f);
            ASSERT_NE(dissolve.properties.Find(mode), nullptr);
            // Floats are stored for each instance, but an int is a single value for the whole
            // draw. With c written first and b second, b's 3 replaces c's 7.
            EXPECT_FALSE(dissolve.properties.Find(mode)->perInstance);
            EXPECT_EQ(dissolve.properties.Floats(mode)[0], 3.0f);
            ASSERT_NE(dissolve.properties.Find(noise), nullptr);
            EXPECT_EQ(dissolve.properties.Find(noise)->texture, texture);
            const auto params = dissolve.properties.Vectors(AnimationInstancingAotMgr::AnimParamsId());
            ASSERT_EQ(params.size(), 2u);
            // In the same order as the floats: c at 10 + 2, then b at 10 + 0. The two lists have
            // to agree, since both are indexed by instance.
            EXPECT_EQ(params[0], glm::vec4(12, -1, 0, 0));
            EXPECT_EQ(params[1], glm::vec4(10, -1, 0, 0));
        }
    }
    const auto& map = m_Mgr->Batcher().Pool()[0]->blocks[0]->packageList[0][0].materialEffectRenderGroupMap;
    // Still two groups after two updates, so the second frame reused those of the first. They are
    // kept in order of first use, not sorted by id.
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map[0].first, 3u);
    EXPECT_EQ(map[1].first, 2u);
    // Releasing the prototype destroys the groups' material copies with the packages'.
    const auto copies = m_Render->MaterialCopies().size();
    const auto destroyed = m_Render->MaterialDestructions().size();
    m_Mgr->Batcher().ReleasePrototypeScopedData("p");
    // All copies that were still alive before the release are gone after it.
    EXPECT_EQ(m_Render->MaterialDestructions().size() - destroyed, copies - destroyed);
}

TEST_F(Batching, AFullGroupOpensAnotherForTheSameKeywords)
{
    for (int i = 0; i < 201; ++i)
    {
        auto instance = Instance();
        instance->EnableKeyword("_DISSOLVE_ON");
        m_Keep.push_back(instance);
    }
    std::vector<int> counts;
    for (const auto& draw : Frame())
        counts.push_back(draw.count);
    // Unlike full packages, which give 200, 200, 1, 1, both groups live in one package. Each
    // sub-mesh therefore draws its two groups before the next sub-mesh begins.
    EXPECT_EQ(counts, (std::vector<int>{200, 1, 200, 1}));
}

TEST_F(Batching, KeywordsThatAreAllUnknownDrawAsPlainData)
{
    auto effect = Instance();
    effect->EnableKeyword("_OUTLINE");
    m_Keep = {Instance(), effect};
    const auto draws = Frame();
    ASSERT_EQ(draws.size(), 2u);
    for (const auto& draw : draws)
        EXPECT_EQ(draw.count, 2);
    // The id of the unknown keyword is 0, so the instance joins the plain data and no group is
    // opened for it.
    EXPECT_TRUE(
        m_Mgr->Batcher().Pool()[0]->blocks[0]->packageList[0][0].materialEffectRenderGroupMap.empty());
}

TEST_F(Batching, WithInstancingOffMaterialEffectsArePlainDraws)
{
    m_Mgr->SetUseInstancing(false);
    auto effect = Instance();
    effect->EnableKeyword("_DISSOLVE_ON");
    effect->curFrame = 4;
    m_Keep = {Instance(), effect};
    const auto draws = Frame();
    ASSERT_EQ(draws.size(), 4u); // 2 packages × 2 sub-meshes, none lost
    for (const auto& draw : draws)
        EXPECT_FALSE(draw.instanced);
    // The effect instance was registered first, so the backwards walk puts it in package 1.
    EXPECT_EQ(m_Render->GetVector(draws[2].material, AnimationInstancingAotMgr::AnimParamsId()),
              glm::vec4(14, -1, 0, 0));
}

} // namespace
} // namespace Keldra::ObjectSystem
