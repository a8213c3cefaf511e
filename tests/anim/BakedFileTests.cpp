/*
 * Pins the binary layout of baked animation data and the addressing of bone matrices inside a bone
 * texture. A hand-written file is read field by field and then written back and compared byte by
 * byte, so a mistake shared by reader and writer cannot hide. Other tests cut those bytes short or
 * feed in bad counts, lengths and duplicate keys, and expect a BakedFormatError. The layout tests
 * follow a frame and bone to a texel, and from there to a decoded matrix.
 */
#include "keldra/anim/AnimationNameHash.h"
#include "keldra/anim/BakedAnimationFile.h"
#include "keldra/anim/BoneTextureLayout.h"

#include <cstring>
#include <gtest/gtest.h>

namespace Keldra::ObjectSystem
{
namespace
{

/// One clip "a" (start 0, slot 0, 1 frame, 30 fps, no root motion, loop), no events, no extra
/// bones, one 4x1 RGBAHalf texture whose first pixel holds 1.0 in every channel.
std::vector<std::uint8_t> GoldenFile()
{
    // The fields ahead of the pixels take 56 bytes: 4 for the clip count, 27 for the clip, 1 for
    // the extra-bones flag and 24 for the texture section. With 32 bytes of pixels the file is 88
    // bytes long.
    std::vector<std::uint8_t> bytes = {
        1,  0,   0, 0, // clip count
        1,  'a',       // name: 7-bit length 1
        0,  0,   0, 0, // start frame
        0,  0,   0, 0, // texture index
        1,  0,   0, 0, // total frames
        30, 0,   0, 0, // fps
        0,             // root motion
        2,  0,   0, 0, // wrap mode
        0,  0,   0, 0, // event count
        0,             // extra bones absent
        1,  0,   0, 0, // texture count
        4,  0,   0, 0, // block width
        1,  0,   0, 0, // block height
        4,  0,   0, 0, // width
        1,  0,   0, 0, // height
        32, 0,   0, 0, // data length
    };
    // The step is 2 because each pass appends the two bytes of one channel, so i < 8 selects
    // exactly the four channels of pixel 0.
    for (int i = 0; i < 32; i += 2)
    {
        // 1.0 as binary16 (0x3c00), little-endian, in pixel 0; zero elsewhere.
        const bool first = i < 8;
        bytes.push_back(0x00);
        bytes.push_back(first ? 0x3c : 0x00);
    }
    return bytes;
}

TEST(BakedAnimationFile, GoldenBytesPinFieldOrderAndStringPrefix)
{
    const auto bytes = GoldenFile();
    const BakedAnimationFile file = ReadBakedAnimationFile(bytes, k_BoneTextureHalfBytesPerPixel);
    ASSERT_EQ(file.clips.size(), 1u);
    const AnimationInfo& clip = file.clips[0];
    EXPECT_EQ(clip.animationName, "a");
    // The file stores no hash, so this value has to be derived from the name.
    EXPECT_EQ(clip.animationNameHash, AnimationNameHash("a"));
    EXPECT_EQ(clip.totalFrame, 1);
    EXPECT_EQ(clip.fps, 30);
    EXPECT_EQ(clip.wrapMode, WrapMode::Loop);
    EXPECT_FALSE(clip.rootMotion);
    EXPECT_FALSE(file.hasExtraBones);
    EXPECT_EQ(file.textures.blockWidth, 4);
    ASSERT_EQ(file.textures.textures.size(), 1u);
    EXPECT_EQ(file.textures.textures[0].pixels.size(), 32u);

    // The writer produces the same bytes.
    BakedDataWriter writer;
    // The three sections must be written in the order the reader consumes them. The null pointer
    // stands for absent extra bones and yields the single zero byte of the golden file.
    writer.AnimationInfoList(file.clips);
    writer.ExtraBones(nullptr);
    writer.BoneTextureSection(file.textures);
    EXPECT_EQ(writer.Data(), bytes);
}

TEST(BakedAnimationFile, RecordsRoundTripAndClipsSortBySignedHash)
{
    std::vector<AnimationInfo> clips(4);
    const char* names[] = {"walk", "run", "idle", "attack"};
    for (int i = 0; i < 4; ++i)
    {
        clips[i].animationName = names[i];
        clips[i].animationIndex = 10 * i;
        clips[i].totalFrame = 3;
        clips[i].fps = 15;
        clips[i].wrapMode = WrapMode::PingPong;
    }
    clips[1].rootMotion = true;
    // One velocity and one angular velocity for each of the 3 frames. The golden file shows that a
    // clip without root motion has no such data after its wrap mode.
    clips[1].velocity = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    clips[1].angularVelocity = {{0, 90, 0}, {0, 180, 0}, {0, 270, 0}};
    clips[2].eventList.push_back({"OnFoot", 7, 0.25f, "s", "o", 0.5f});
    ExtraBoneInfo extra;
    extra.extraBone = {"v_hand"};
    glm::mat4 pose(1.0f);
    pose[3] = glm::vec4(1, 2, 3, 1); // translation in column 3
    extra.extraBindPose = {pose};
    BakedDataWriter writer;
    writer.AnimationInfoList(clips);
    writer.ExtraBones(&extra);
    // Even without textures the section is written, because a texture count follows the extra
    // bones in the file.
    writer.BoneTextureSection({});
    const BakedAnimationFile file = ReadBakedAnimationFile(writer.Data(), 8);

    ASSERT_EQ(file.clips.size(), 4u);
    // Clips come back in hash order rather than in the order written, so the loop further down
    // finds them by name. Equal neighbours are allowed.
    for (std::size_t i = 1; i < file.clips.size(); ++i)
    {
        EXPECT_LE(file.clips[i - 1].animationNameHash, file.clips[i].animationNameHash);
    }
    for (const AnimationInfo& clip : file.clips)
    {
        EXPECT_EQ(clip.animationNameHash, AnimationNameHash(clip.animationName));
        if (clip.animationName == "run")
        {
            ASSERT_EQ(clip.velocity.size(), 3u);
            EXPECT_EQ(clip.velocity[1], glm::vec3(4, 5, 6));
            EXPECT_EQ(clip.angularVelocity[2], glm::vec3(0, 270, 0));
        }
        if (clip.animationName == "idle")
        {
            ASSERT_EQ(clip.eventList.size(), 1u);
            const AnimationEvent& e = clip.eventList[0];
            EXPECT_EQ(e.function, "OnFoot");
            EXPECT_EQ(e.intParameter, 7);
            EXPECT_EQ(e.floatParameter, 0.25f);
            EXPECT_EQ(e.stringParameter, "s");
            EXPECT_EQ(e.objectParameter, "o");
            EXPECT_EQ(e.time, 0.5f);
        }
    }
    ASSERT_TRUE(file.hasExtraBones);
    EXPECT_EQ(file.extraBones.extraBone, std::vector<std::string>{"v_hand"});
    // Column 3 is the translation; finding it there shows that the matrix was not transposed on
    // the way through the file.
    EXPECT_EQ(file.extraBones.extraBindPose[0][3], glm::vec4(1, 2, 3, 1));
}

TEST(BakedAnimationFile, EveryTruncationFailsCleanlyWithItsOffset)
{
    const auto bytes = GoldenFile();
    // Lengths run from 0 to 87; the full 88 bytes are left out because they read successfully. An
    // exception of another type is not caught here and fails the test.
    for (std::size_t length = 0; length < bytes.size(); ++length)
    {
        const std::vector<std::uint8_t> cut(bytes.begin(),
                                            bytes.begin() + static_cast<std::ptrdiff_t>(length));
        try
        {
            ReadBakedAnimationFile(cut, 8);
            ADD_FAILURE() << "a file cut to " << length << " bytes was read";
        }
        catch (const BakedFormatError& e)
        {
            // The reported position may be the end of the cut data but not beyond it.
            EXPECT_LE(e.Offset(), length);
        }
    }
}

TEST(BakedDataReader, RefusesBadCountsAndLengthsBeforeAllocating)
{
    struct Case
    {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::size_t offset;
    };
    // The offset tells which check fired. A bad length prefix is reported where the prefix starts,
    // at byte 4 after the clip count, while a string that does not fit is reported at byte 5, just
    // past its prefix. In the fourth case the five bytes carry 28 + 4 set bits, which is -1 as a
    // signed 32-bit number.
    const std::vector<Case> cases = {
        {"negative clip count", {0xff, 0xff, 0xff, 0xff}, 0},
        {"huge clip count", {0xff, 0xff, 0xff, 0x7f}, 0},
        {"6-byte string length", {1, 0, 0, 0, 0x81, 0x80, 0x80, 0x80, 0x80, 0x00}, 4},
        {"negative string length", {1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0x0f}, 4},
        {"string longer than the file", {1, 0, 0, 0, 0x7f, 'a'}, 5},
    };
    for (const Case& c : cases)
    {
        // Padding, so that the clip count fits and the string is what fails.
        std::vector<std::uint8_t> bytes = c.bytes;
        // The count cases keep their bare 4 bytes, so no clip could fit behind the count.
        bytes.resize(std::max<std::size_t>(bytes.size(), c.offset == 0 ? 0 : 64), 0);
        if (std::string_view(c.what) == "string longer than the file")
        {
            bytes.resize(64, 0);
            bytes[4] = 0x7f; // 127 bytes, 59 remain
        }
        try
        {
            ReadBakedAnimationFile(bytes, 8);
            ADD_FAILURE() << c.what << " was read";
        }
        catch (const BakedFormatError& e)
        {
            EXPECT_EQ(e.Offset(), c.offset) << c.what << ": " << e.what();
        }
    }
}

TEST(BakedAnimationFile, TextureDataShorterThanItsSizeFails)
{
    BakedDataWriter writer;
    writer.AnimationInfoList({});
    writer.ExtraBones(nullptr);
    writer.Int32(1);  // texture count
    writer.Int32(4);  // block width
    writer.Int32(1);  // block height
    writer.Int32(4);  // width
    writer.Int32(1);  // height
    writer.Int32(16); // data length: half of 4x1 RGBAHalf
    writer.Bytes(std::vector<std::uint8_t>(16, 0));
    // At 8 bytes per pixel a 4x1 texture needs 32 bytes and only 16 are given; at 4 bytes per
    // pixel 16 is exactly enough.
    EXPECT_THROW(ReadBakedAnimationFile(writer.Data(), 8), BakedFormatError);
    // The same data is enough for 8-bit unorm pixels.
    EXPECT_NO_THROW(ReadBakedAnimationFile(writer.Data(), 4));
}

TEST(BoneTrackFile, ReadsEntriesAndADuplicateKeyFailsKeepingEarlierOnes)
{
    AnimationBoneInfo bone{
        "v_hand", {{0.0f, {1, 2, 3}, glm::quat(1, 0, 0, 0)}, {1.0f / 30, {4, 5, 6}, glm::quat(0, 0, 1, 0)}}};
    // The third entry repeats prototype "p" with index 0. Its bone list is empty, so overwriting
    // the first entry would show up as a lost bone.
    std::vector<BakedDataWriter::TrackEntry> entries = {{"p", 0, {bone}}, {"p", 3, {}}, {"p", 0, {}}};
    BakedDataWriter writer;
    writer.BoneTrackFile(entries);
    BoneTrackMap tracks;
    BakedDataReader reader(writer.Data());
    EXPECT_THROW(ReadBoneTrackFile(reader, tracks), BakedFormatError);
    // Indices 0 and 3 were stored before the duplicate was met, and the exception does not roll
    // them back. Index 3 counts although it has no bones.
    ASSERT_EQ(tracks.size(), 2u);
    ASSERT_EQ(tracks[0].size(), 1u);
    EXPECT_EQ(tracks[0][0].boneName, "v_hand");
    EXPECT_EQ(tracks[0][0].frameInfoList[1].localPosition, glm::vec3(4, 5, 6));
    // The glm::quat constructor takes w first, so (0, 0, 1, 0) is a quaternion with y = 1.
    EXPECT_EQ(tracks[0][0].frameInfoList[1].localRotation.y, 1.0f);
}

TEST(BoneTextureLayout, AddressesFollowTheBlockLayout)
{
    struct Case
    {
        int width, blockWidth, blockHeight, frame, bone;
        BoneTexel expected;
    };
    // A bone takes 4 texels of a pixel row. For the first case a texture row holds 64 / 16 = 4
    // blocks and a block row 16 / 4 = 4 bones. Frame 5 starts at (16, 8), bone 9 adds (4, 2), and
    // the result is (20, 10).
    const Case cases[] = {
        {64, 16, 8, 5, 9, {20, 10}},                             // frame 5 is block 1 of block-row 1
        {64, 16, 8, 0, 0, {0, 0}},   {64, 16, 8, 0, 3, {12, 0}}, // last bone of a pixel row
        {64, 16, 8, 0, 4, {0, 1}},                               // first bone of the next
        {64, 16, 8, 3, 31, {60, 7}},                             // last block of a block-row, last bone
        {64, 16, 8, 4, 0, {0, 8}},                               // second block-row
        {70, 16, 8, 4, 0, {0, 8}}, // width not a multiple of the block: 4 blocks per row
    };
    for (const Case& c : cases)
    {
        const auto texel = BoneTexelAddress(c.width, c.blockWidth, c.blockHeight, c.frame, c.bone);
        ASSERT_TRUE(texel.has_value());
        EXPECT_EQ(*texel, c.expected) << "frame " << c.frame << " bone " << c.bone;
    }
}

TEST(BoneTextureLayout, BlockSizesThatWouldDivideByZeroGiveNoAddress)
{
    EXPECT_FALSE(BoneTexelAddress(64, 3, 8, 1, 1)); // no bone fits a block row
    EXPECT_FALSE(BoneTexelAddress(64, 0, 8, 1, 1));
    EXPECT_FALSE(BoneTexelAddress(8, 16, 8, 1, 1)); // no block fits a texture row
    EXPECT_FALSE(BoneTexelAddress(64, 16, 0, 1, 1));
    EXPECT_FALSE(BoneTexelAddress(64, 16, 8, -1, 1));
    const std::vector<std::byte> pixels(64 * 8 * 8);
    EXPECT_FALSE(ReadBoneMatrix({pixels, 64, 8, BoneTexelFormat::Half, 2, 8}, 0, 0));
    // With 4 blocks per row, frame 4 starts at pixel row 8, but the texture only has rows 0 to 7.
    // The address exists and the read still has to be refused.
    EXPECT_FALSE(ReadBoneMatrix({pixels, 64, 8, BoneTexelFormat::Half, 16, 8}, 4, 0)); // row 8 of 8
}

TEST(BoneTextureLayout, DecodesHalfAndUnormPixelsAsRowsOfTheMatrix)
{
    // A 4x1 texture with one bone: rows 0..2 hold (1,2,3,4), (5,6,7,8), (-0.5, 0, 65504, 2^-24).
    const float rows[3][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {-0.5f, 0, 65504.0f, 5.9604645e-8f}};
    const std::uint16_t halves[3][4] = {
        {0x3c00, 0x4000, 0x4200, 0x4400}, {0x4500, 0x4600, 0x4700, 0x4800}, {0xb800, 0x0000, 0x7bff, 0x0001}};
    std::vector<std::byte> pixels(4 * 8);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
        {
            // Pixel r holds matrix row r and channel c its column, low byte first: row 1, column 2
            // lies in bytes 12 and 13.
            pixels[static_cast<std::size_t>(r * 8 + 2 * c)] = std::byte(halves[r][c] & 0xff);
            pixels[static_cast<std::size_t>(r * 8 + 2 * c + 1)] = std::byte(halves[r][c] >> 8);
        }
    const auto m = ReadBoneMatrix({pixels, 4, 1, BoneTexelFormat::Half, 4, 1}, 0, 0);
    ASSERT_TRUE(m);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ((*m)[c][r], rows[r][c]) << r << "," << c;
    // The bottom row is supplied by the decoder. The fourth pixel is all zero, so the 1 in the
    // corner cannot come from the texture.
    EXPECT_EQ((*m)[0][3], 0.0f);
    EXPECT_EQ((*m)[3][3], 1.0f);

    std::vector<std::byte> unorm(4 * 4, std::byte{255});
    // Byte 1 is the second channel of pixel 0, which is row 0, column 1 of the matrix, or [1][0]
    // in glm's column-first indexing.
    unorm[1] = std::byte{0};
    const auto u = ReadBoneMatrix({unorm, 4, 1, BoneTexelFormat::Unorm8, 4, 1}, 0, 0);
    ASSERT_TRUE(u);
    EXPECT_EQ((*u)[0][0], 1.0f);
    EXPECT_EQ((*u)[1][0], 0.0f);
}

TEST(AnimationNameHash, IsDeterministicAndSpreadsNames)
{
    EXPECT_EQ(AnimationNameHash("walk"), AnimationNameHash(std::string("walk")));
    EXPECT_NE(AnimationNameHash("walk"), AnimationNameHash("walK"));
    // The explicit length makes this a one-character name, so a zero character has to count
    // towards the hash.
    EXPECT_NE(AnimationNameHash(""), AnimationNameHash(std::string_view("\0", 1)));
}

} // namespace
} // namespace Keldra::ObjectSystem
