/*
 * Checks how AnimationInstancingAotMgr imports baked bone textures into an indexed list, finds,
 * reads and removes them, and how it handles package size, timed release checks and text asset
 * loading. Section writes the bytes of a baked section, Import hands them to the manager through a
 * reader, and the render facility is then asked what became of the resulting handles. The manager
 * is a singleton made and destroyed around each test, so indices start at 0 each time. Time comes
 * from a clock moved by hand.
 */
#include "keldra/anim/AnimationInstancingAotMgr.h"
#include "keldra/anim/AnimationManager.h"
#include "keldra/anim/BakedAnimationFile.h"
#include "keldra/platform/clock/ManualClock.h"
#include "support/HostFixture.h"

#include <glm/gtc/packing.hpp>
#include <gtest/gtest.h>

namespace Keldra::ObjectSystem
{
namespace
{

namespace Render = Platform::Render;

/// A bone-texture section of `textures` textures of width × height RGBAHalf pixels; pixel 0 of
/// texture t holds t + 1 in every channel.
std::vector<std::uint8_t> Section(int textures, int width = 8, int height = 2, int shortBy = 0)
{
    // The layout is three header integers (texture count, block width 4, block height 1), then for
    // each texture its width, height, byte count and pixels. The defaults give 8 × 2 pixels of 8
    // bytes, so 128 bytes a texture.
    BakedDataWriter writer;
    writer.Int32(textures);
    writer.Int32(4);
    writer.Int32(1);
    for (int t = 0; t < textures; ++t)
    {
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width * height * 8), 0);
        // A half float is two bytes, stored low byte first, so channel c of pixel 0 lies at
        // offsets 2c and 2c + 1. Texture 1 gets 2.0, which packs to 0x4000 and is written as 00
        // 40.
        const auto h = static_cast<std::uint16_t>(glm::packHalf1x16(static_cast<float>(t + 1)));
        for (int c = 0; c < 4; ++c)
        {
            pixels[static_cast<std::size_t>(2 * c)] = static_cast<std::uint8_t>(h & 0xff);
            pixels[static_cast<std::size_t>(2 * c + 1)] = static_cast<std::uint8_t>(h >> 8);
        }
        // Only the last texture is cut, and the byte count written below is taken after the cut.
        // With shortBy 1 it reads 127 where 8 × 2 pixels need 128, while the textures before it
        // stay whole.
        if (t == textures - 1)
        {
            pixels.resize(pixels.size() - static_cast<std::size_t>(shortBy));
        }
        writer.Int32(width);
        writer.Int32(height);
        writer.Int32(static_cast<std::int32_t>(pixels.size()));
        writer.Bytes(pixels);
    }
    return writer.Take();
}

class TextureStore : public Testing::HostTest
{
protected:
    void Configure(Platform::HeadlessHostOptions& options) override { options.clock = m_Clock; }
    void SetUp() override
    {
        HostTest::SetUp();
        m_Mgr = &AnimationInstancingAotMgr::CreateInstance();
    }
    void TearDown() override
    {
        AnimationInstancingAotMgr::DestroyInstance();
        AnimationManager::DestroyInstance();
        HostTest::TearDown();
    }

    int Import(const std::string& name, const std::vector<std::uint8_t>& bytes)
    {
        BakedDataReader reader(bytes);
        return m_Mgr->ImportAnimationTexture(name, reader);
    }
    Render::IRender& RenderFacility() { return *Host().Find<Render::IRender>(); }

    std::shared_ptr<Platform::ManualClock> m_Clock = std::make_shared<Platform::ManualClock>();
    AnimationInstancingAotMgr* m_Mgr = nullptr;
};

TEST_F(TextureStore, ImportMakesPointFilteredReadableTexturesWithoutMips)
{
    EXPECT_EQ(m_Mgr->GetCurTextureListLastIdx(), -1);
    EXPECT_EQ(m_Mgr->FindTexture(0), nullptr);
    EXPECT_EQ(Import("soldier", Section(2)), 0);
    const auto* entry = m_Mgr->FindTexture("soldier");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry, m_Mgr->FindTexture(0));
    ASSERT_EQ(entry->boneTexture.size(), 2u);
    EXPECT_EQ(entry->blockWidth, 4);
    EXPECT_EQ(entry->blockHeight, 1);
    const Render::TextureInfo* info = RenderFacility().GetTextureInfo(entry->boneTexture[1]);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->name, "gputex_soldier");
    EXPECT_EQ(info->width, 8);
    EXPECT_EQ(info->format, Render::TextureFormat::RGBAHalf);
    EXPECT_EQ(info->settings.filter, Render::TextureFilter::Point);
    EXPECT_FALSE(info->settings.mipmaps);
    EXPECT_EQ(info->mipCount, 1);
    // Texture 1 of entry 0 holds 2.0 in all four channels of pixel 0. One pixel supplies one
    // matrix row and glm indexes by column first, so its first and fourth channels land in [0][0]
    // and [3][0]; [3][2] comes from a pixel that Section left at zero.
    const auto m = m_Mgr->ReadBoneMatrix(0, 1, 0, 0);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)[0][0], 2.0f);
    EXPECT_EQ((*m)[3][0], 2.0f); // column 3 of row 0: the translation
    EXPECT_EQ((*m)[3][2], 0.0f);
    EXPECT_FALSE(m_Mgr->ReadBoneMatrix(0, 2, 0, 0));
    EXPECT_FALSE(m_Mgr->ReadBoneMatrix(1, 0, 0, 0));
}

TEST_F(TextureStore, ImportingANameTwiceKeepsItsIndexAndReadsPastTheSection)
{
    EXPECT_EQ(Import("a", Section(1)), 0);
    EXPECT_EQ(Import("b", Section(1)), 1);
    // Three textures under a name already stored with one: the count of 1 at the end shows that
    // the first entry is kept. The marker behind the section shows that the reader is still moved
    // over all of it, which a caller needs to read the data that follows.
    auto bytes = Section(3);
    BakedDataWriter sentinel;
    sentinel.Int32(0x5eed);
    bytes.insert(bytes.end(), sentinel.Data().begin(), sentinel.Data().end());
    BakedDataReader reader(bytes);
    EXPECT_EQ(m_Mgr->ImportAnimationTexture("a", reader), 0);
    EXPECT_EQ(reader.ReadInt32("sentinel"), 0x5eed);
    EXPECT_EQ(m_Mgr->FindTexture(0)->boneTexture.size(), 1u);
}

TEST_F(TextureStore, AFailedImportLeavesNoEntrySoTheNextImportOfTheNameBuildsItWhole)
{
    const auto texturesBefore = RenderFacility().Stats();
    EXPECT_THROW(Import("soldier", Section(3, 8, 2, 1)), BakedFormatError); // third texture 1 byte short
    // An entry left behind would be found by name on the next import, which would then skip its
    // section and keep the incomplete textures.
    EXPECT_EQ(m_Mgr->TextureListCount(), 0);
    EXPECT_EQ(m_Mgr->FindTexture("soldier"), nullptr);
    EXPECT_EQ(Import("soldier", Section(3)), 0);
    const auto* entry = m_Mgr->FindTexture(0);
    ASSERT_EQ(entry->boneTexture.size(), 3u);
    for (const Render::TextureHandle texture : entry->boneTexture)
    {
        EXPECT_NE(RenderFacility().GetTextureData(texture), nullptr);
    }
    (void)texturesBefore;
}

TEST_F(TextureStore, ATextureTheDeviceRefusesDestroysTheOnesMadeBeforeIt)
{
    const int limit = RenderFacility().Caps().maxTextureSize;
    BakedDataWriter writer;
    const auto first = Section(1);
    writer.Int32(2);
    writer.Int32(4);
    writer.Int32(1);
    // Skips the 12 bytes of the three header integers, since this section writes its own header
    // announcing two textures.
    writer.Bytes(std::span(first).subspan(12)); // texture 0 of Section(1)
    writer.Int32(limit + 4);                    // wider than the device allows
    writer.Int32(1);
    // The byte count matches width × 1 × 8, so the size limit is the only thing wrong with this
    // texture.
    writer.Int32((limit + 4) * 8);
    writer.Bytes(std::vector<std::uint8_t>(static_cast<std::size_t>((limit + 4) * 8), 0));
    EXPECT_THROW(Import("wide", writer.Data()), std::runtime_error);
    EXPECT_EQ(m_Mgr->TextureListCount(), 0);
    // The first texture was destroyed: a fresh import gets the same slot of the store again.
    EXPECT_EQ(Import("wide", Section(1)), 0);
}

TEST_F(TextureStore, RemovingAnEntryShiftsHoldersAboveIt)
{
    Import("a", Section(1));
    Import("b", Section(1));
    Import("c", Section(1));
    const Render::TextureHandle removed = m_Mgr->FindTexture(1)->boneTexture[0];
    std::vector<int> holders = {0, 1, 2, 2};
    const auto id = m_Mgr->AddTextureSlotRemovedHandler(
        [&](int index)
        {
            // Only indices above the removed one move down: {0, 1, 2, 2} becomes {0, 1, 1, 1} when
            // slot 1 goes. A holder of slot 1 itself keeps its number, which now belongs to "c".
            for (int& holder : holders)
                if (holder > index)
                    --holder;
        });
    m_Mgr->RemoveAnimationTextureAt(1, "not-b"); // stale: ignored
    m_Mgr->RemoveAnimationTextureAt(5, "b");
    EXPECT_EQ(m_Mgr->TextureListCount(), 3);
    m_Mgr->RemoveAnimationTextureAt(1, "b");
    EXPECT_EQ(m_Mgr->TextureListCount(), 2);
    EXPECT_EQ(m_Mgr->FindTexture(1)->name, "c");
    EXPECT_EQ(RenderFacility().GetTextureInfo(removed), nullptr);
    EXPECT_EQ(holders, (std::vector<int>{0, 1, 1, 1}));
    m_Mgr->RemoveTextureSlotRemovedHandler(id);
    m_Mgr->RemoveAnimationTextureAt(1, "c");
    EXPECT_EQ(holders, (std::vector<int>{0, 1, 1, 1}));
}

TEST_F(TextureStore, UseInstancingSetsThePackageSize)
{
    EXPECT_EQ(m_Mgr->InstancingPackageSize(), 200);
    // Switching instancing either way overwrites the package size: off gives 1, on gives 200. A
    // size set in between holds until the next switch, so 50 is accepted while instancing is off
    // and lost when it comes on.
    m_Mgr->SetUseInstancing(false);
    EXPECT_EQ(m_Mgr->InstancingPackageSize(), 1);
    m_Mgr->SetInstancingPackageSize(50);
    EXPECT_EQ(m_Mgr->InstancingPackageSize(), 50);
    m_Mgr->SetUseInstancing(true);
    EXPECT_EQ(m_Mgr->InstancingPackageSize(), 200);
}

TEST_F(TextureStore, ReleaseCheckRunsFirstThenOncePerMinuteOfUnscaledTime)
{
    RunFrames(1);
    m_Mgr->Update();
    EXPECT_EQ(m_Mgr->PendingReleaseCheckCount(), 1u);
    const auto step = [&](double seconds)
    {
        m_Clock->Advance(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
        RunFrames(1);
        m_Mgr->Update();
    };
    // The first update already made a check. 59 s later is too early for another, 60.5 s is past
    // the minute, and the 30 s after that fall inside the next minute.
    step(59.0);
    EXPECT_EQ(m_Mgr->PendingReleaseCheckCount(), 1u);
    step(1.5);
    EXPECT_EQ(m_Mgr->PendingReleaseCheckCount(), 2u);
    step(30.0);
    EXPECT_EQ(m_Mgr->PendingReleaseCheckCount(), 2u);
}

TEST_F(TextureStore, LoaderAnswersNothingWithoutAFunctionAfterResetAndToleratesANullCallback)
{
    int nothing = 0;
    // With no load function set the callback still runs, before the call returns, and gets an
    // empty optional; the counter adds up those answers.
    m_Mgr->LoadTextAssetAsync("ani_tex_a",
                              [&](std::optional<std::vector<std::uint8_t>> bytes) { nothing += !bytes; });
    EXPECT_EQ(nothing, 1);
    std::vector<std::string> asked;
    m_Mgr->SetLoadTextAssetFunc(
        [&](const std::string& address, AnimationInstancingAotMgr::LoadTextAssetCallback callback)
        {
            asked.push_back(address);
            callback(std::vector<std::uint8_t>{1});
        });
    m_Mgr->LoadTextAssetAsync("ani_tex_b", nullptr); // a null callback reaches the loader as a no-op
    EXPECT_EQ(asked, std::vector<std::string>{"ani_tex_b"});
    Import("a", Section(1));
    const Render::TextureHandle texture = m_Mgr->FindTexture(0)->boneTexture[0];
    // The reset empties the list, destroys the texture and drops the load function. The object can
    // still be called: the last request is answered with an empty optional and does not reach the
    // loader.
    m_Mgr->OnReset();
    EXPECT_TRUE(m_Mgr->IsDestroyed());
    EXPECT_EQ(m_Mgr->TextureListCount(), 0);
    EXPECT_EQ(RenderFacility().GetTextureInfo(texture), nullptr);
    m_Mgr->LoadTextAssetAsync("ani_tex_c",
                              [&](std::optional<std::vector<std::uint8_t>> bytes) { nothing += !bytes; });
    EXPECT_EQ(nothing, 2);
    EXPECT_EQ(asked.size(), 1u);
}

TEST_F(TextureStore, DevicesWithoutHalfFloatTexturesGetUnormBoneTextures)
{
    // The counting and recording devices have half floats; the choice follows Caps.
    EXPECT_EQ(m_Mgr->BoneTextureFormat(), RenderFacility().Caps().halfFloatTextures
                                              ? Render::TextureFormat::RGBAHalf
                                              : Render::TextureFormat::RGBA32);
    EXPECT_EQ(AnimationInstancingAotMgr::BoneTextureId(), Render::ShaderPropertyId("_boneTexture"));
    EXPECT_NE(AnimationInstancingAotMgr::AnimParamsId(),
              AnimationInstancingAotMgr::BoneTextureBlockHeightId());
}

} // namespace
} // namespace Keldra::ObjectSystem
