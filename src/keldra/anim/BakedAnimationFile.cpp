/*
 * Converts baked animation and bone track data between bytes and records, with a writer method to
 * mirror each reader. The readers share one cursor, the `BakedDataReader`, so sections must be
 * read in file order and each function leaves the cursor where the next begins. Counts from the
 * file are checked against the bytes that remain before they size a vector. The writers append to
 * a single buffer in call order, so the caller must call the section methods in the order the
 * readers expect. A change to a field's order or width has to be made in the reader, the writer
 * and the minimum sizes together.
 */
#include "keldra/anim/BakedAnimationFile.h"

#include "keldra/anim/AnimationNameHash.h"

#include <algorithm>
#include <bit>
#include <glm/gtc/type_ptr.hpp>

namespace Keldra::ObjectSystem
{

namespace
{

// Smallest encodings, used to bound counts by the bytes that remain.
constexpr std::size_t k_MinClipBytes = 1 + 4 * 4 + 1 + 4 + 4;
// 15 bytes: three empty strings at one length byte each, plus two floats and an int.
constexpr std::size_t k_MinEventBytes = 1 + 4 + 4 + 1 + 4 + 1;
constexpr std::size_t k_RootMotionFrameBytes = 6 * 4;
// An empty name plus a 64-byte matrix. The two lie in separate runs in the file, so this bounds
// their sum, not their position.
constexpr std::size_t k_MinExtraBoneBytes = 1 + 16 * 4;
constexpr std::size_t k_TextureHeaderBytes = 3 * 4;
// Empty name, key and bone count: 9 bytes for an entry without bones.
constexpr std::size_t k_MinTrackEntryBytes = 1 + 4 + 4;
constexpr std::size_t k_MinTrackBoneBytes = 1 + 4;
// Time, three position and four rotation components, 32 bytes a frame.
constexpr std::size_t k_TrackFrameBytes = 8 * 4;

} // namespace

// Reads the clips in file order, then hashes and sorts them, so positions in the result need not
// match positions in the file. Code that needs a clip's place in the texture must use its stored
// fields, not its index here.
std::vector<AnimationInfo> ReadAnimationInfoList(BakedDataReader& reader)
{
    // The count sizes the vector before a single clip is read, hence the lower bound of 26 bytes
    // per clip: with 100 bytes left, no more than 3 clips can follow.
    const std::int32_t count = reader.ReadCount("clip count", k_MinClipBytes);
    std::vector<AnimationInfo> clips(static_cast<std::size_t>(count));
    for (AnimationInfo& clip : clips)
    {
        clip.animationName = reader.ReadString("clip name");
        clip.animationIndex = reader.ReadInt32("clip start frame");
        clip.textureIndex = reader.ReadInt32("clip texture index");
        // Taken before the read, so that a failure found later can point at the frame total
        // instead of at the cursor.
        const std::size_t framesAt = reader.Position();
        clip.totalFrame = reader.ReadInt32("clip total frames");
        clip.fps = reader.ReadInt32("clip fps");
        clip.rootMotion = reader.ReadBool("clip root motion");
        clip.wrapMode = static_cast<WrapMode>(reader.ReadInt32("clip wrap mode"));
        if (clip.rootMotion)
        {
            // The velocity arrays have no count of their own; the frame total serves as one and so
            // needs the same bound. Dividing the remaining bytes avoids a product that could
            // overflow: 240 bytes left allow at most 10 frames. The negative test comes first
            // because the cast to unsigned would turn -1 into a huge number.
            if (clip.totalFrame < 0 ||
                static_cast<std::uint64_t>(clip.totalFrame) > reader.Remaining() / k_RootMotionFrameBytes)
            {
                reader.FailAt("clip total frames " + std::to_string(clip.totalFrame) +
                                  " does not fit the root velocities in the bytes that remain",
                              framesAt);
            }
            clip.velocity.resize(static_cast<std::size_t>(clip.totalFrame));
            clip.angularVelocity.resize(static_cast<std::size_t>(clip.totalFrame));
            // Linear and angular velocity are interleaved per frame, six floats at a time, not
            // stored as two arrays.
            for (std::int32_t f = 0; f < clip.totalFrame; ++f)
            {
                glm::vec3& v = clip.velocity[static_cast<std::size_t>(f)];
                glm::vec3& w = clip.angularVelocity[static_cast<std::size_t>(f)];
                v.x = reader.ReadFloat("root velocity");
                v.y = reader.ReadFloat("root velocity");
                v.z = reader.ReadFloat("root velocity");
                w.x = reader.ReadFloat("root angular velocity");
                w.y = reader.ReadFloat("root angular velocity");
                w.z = reader.ReadFloat("root angular velocity");
            }
        }
        const std::int32_t events = reader.ReadCount("event count", k_MinEventBytes);
        clip.eventList.resize(static_cast<std::size_t>(events));
        for (AnimationEvent& event : clip.eventList)
        {
            event.function = reader.ReadString("event function");
            event.floatParameter = reader.ReadFloat("event float parameter");
            event.intParameter = reader.ReadInt32("event int parameter");
            event.stringParameter = reader.ReadString("event string parameter");
            event.time = reader.ReadFloat("event time");
            event.objectParameter = reader.ReadString("event object parameter");
        }
    }
    // The file holds no hashes. They are computed here from the names, before the sort that
    // depends on them.
    for (AnimationInfo& clip : clips)
    {
        clip.animationNameHash = AnimationNameHash(clip.animationName);
    }
    // Stable, so clips that compare equal, such as two whose names hash alike, keep their file
    // order and a lookup gives the same result on each load.
    std::stable_sort(clips.begin(), clips.end(), ComparerHash{});
    return clips;
}

// Reads the present flag, then all names, then all bind poses; name i belongs to pose i. An absent
// section and a present one with zero bones both come back empty, so a caller that must tell them
// apart has to look at the flag itself.
ExtraBoneInfo ReadExtraBoneInfo(BakedDataReader& reader)
{
    ExtraBoneInfo info;
    if (!reader.ReadBool("extra bones present"))
    {
        return info;
    }
    const std::int32_t count = reader.ReadCount("extra bone count", k_MinExtraBoneBytes);
    info.extraBone.resize(static_cast<std::size_t>(count));
    for (std::string& name : info.extraBone)
    {
        name = reader.ReadString("extra bone name");
    }
    // The first bound assumed empty names, so the poses are checked again once the names have been
    // consumed. For example, 2 bones pass with 130 bytes left, but two 10-character names take 22
    // of them, and the remaining 108 hold one 64-byte pose, not two.
    if (static_cast<std::uint64_t>(count) > reader.Remaining() / (16 * 4))
    {
        reader.Fail("short read: " + std::to_string(count) + " extra bind poses need " +
                    std::to_string(static_cast<std::uint64_t>(count) * 64) + " bytes, " +
                    std::to_string(reader.Remaining()) + " remain");
    }
    info.extraBindPose.resize(static_cast<std::size_t>(count));
    for (glm::mat4& pose : info.extraBindPose)
    {
        float* m = glm::value_ptr(pose); // column-major, as stored
        for (int i = 0; i < 16; ++i)
        {
            m[i] = reader.ReadFloat("extra bind pose");
        }
    }
    return info;
}

// Reads the block size and the textures without copying pixels: each texture gets a view into the
// reader's bytes. `bytesPerPixel` is not stored in the file, so the caller must pass the value of
// the format the file was baked for.
BakedBoneTextureSection ReadBoneTextureSection(BakedDataReader& reader, int bytesPerPixel)
{
    BakedBoneTextureSection section;
    // A loose bound of 4 bytes per texture. The two block sizes still lie between the count and
    // the first header, and the full 12 bytes per header are checked after them.
    const std::int32_t count = reader.ReadCount("texture count", k_TextureHeaderBytes - 4 * 2);
    section.blockWidth = reader.ReadInt32("block width");
    section.blockHeight = reader.ReadInt32("block height");
    if (static_cast<std::uint64_t>(count) > reader.Remaining() / k_TextureHeaderBytes)
    {
        reader.Fail("texture count " + std::to_string(count) + " does not fit the bytes that remain");
    }
    section.textures.resize(static_cast<std::size_t>(count));
    for (BakedBoneTexture& texture : section.textures)
    {
        const std::size_t at = reader.Position();
        texture.width = reader.ReadInt32("texture width");
        texture.height = reader.ReadInt32("texture height");
        if (texture.width <= 0 || texture.height <= 0)
        {
            reader.FailAt("texture size " + std::to_string(texture.width) + "x" +
                              std::to_string(texture.height) + " is not positive",
                          at);
        }
        const std::size_t lengthAt = reader.Position();
        const std::int32_t length = reader.ReadCount("texture data length", 1);
        // A 4x2 texture at 8 bytes per pixel needs 64 bytes. A stored length of 60 fails, while 80
        // is accepted.
        const std::uint64_t needed = static_cast<std::uint64_t>(texture.width) *
                                     static_cast<std::uint64_t>(texture.height) *
                                     static_cast<std::uint64_t>(bytesPerPixel);
        if (static_cast<std::uint64_t>(length) < needed)
        {
            reader.FailAt("texture data length " + std::to_string(length) + " is shorter than the " +
                              std::to_string(needed) + " bytes of a " + std::to_string(texture.width) + "x" +
                              std::to_string(texture.height) + " texture",
                          lengthAt);
        }
        // The whole stored length is consumed, even when it exceeds what the texture needs, or the
        // next header would be read from the middle of this data. The view is then cut to the
        // needed bytes.
        const auto data = reader.ReadBytes(static_cast<std::size_t>(length), "texture data");
        texture.pixels = data.first(static_cast<std::size_t>(needed));
    }
    return section;
}

// Moves the cursor to the end of the section by following the stored lengths. Unlike
// `ReadBoneTextureSection` it compares neither the dimensions nor the data length with a pixel
// format, so it needs no `bytesPerPixel`.
void SkipBoneTextureSection(BakedDataReader& reader)
{
    // No per-texture minimum is applied here; the count is held against the 12-byte headers once
    // the block sizes are past.
    const std::int32_t count = reader.ReadCount("texture count", 0);
    reader.ReadInt32("block width");
    reader.ReadInt32("block height");
    if (static_cast<std::uint64_t>(count) > reader.Remaining() / k_TextureHeaderBytes)
    {
        reader.Fail("texture count " + std::to_string(count) + " does not fit the bytes that remain");
    }
    for (std::int32_t i = 0; i < count; ++i)
    {
        reader.ReadInt32("texture width");
        reader.ReadInt32("texture height");
        const std::int32_t length = reader.ReadCount("texture data length", 1);
        reader.Skip(static_cast<std::size_t>(length), "texture data");
    }
}

// Runs the three section readers in file order over one cursor. The result's textures still point
// into `bytes`, so the caller must keep that buffer alive and unchanged for as long as the pixels
// are used.
BakedAnimationFile ReadBakedAnimationFile(std::span<const std::uint8_t> bytes, int bytesPerPixel)
{
    BakedDataReader reader(bytes);
    BakedAnimationFile file;
    file.clips = ReadAnimationInfoList(reader);
    // Remembers where the present flag lies, because `ReadExtraBoneInfo` does not report it. The
    // byte is looked at only after that call has read past it, so the index is within `bytes`.
    const std::size_t extraAt = reader.Position();
    file.extraBones = ReadExtraBoneInfo(reader);
    file.hasExtraBones = bytes[extraAt] != 0;
    file.textures = ReadBoneTextureSection(reader, bytesPerPixel);
    // Leftover bytes mean the file and the reader disagree about the layout, even if each field
    // looked plausible.
    if (!reader.AtEnd())
    {
        reader.Fail(std::to_string(reader.Remaining()) + " bytes after the bone textures");
    }
    return file;
}

// Adds entries to `tracks` one at a time, each only once all its bones are read, so a failure
// midway leaves no half-filled entry. Keys are tested against the map itself: one that was there
// before the call counts as a duplicate too.
void ReadBoneTrackFile(BakedDataReader& reader, BoneTrackMap& tracks)
{
    const std::int32_t entries = reader.ReadCount("bone track entry count", k_MinTrackEntryBytes);
    for (std::int32_t e = 0; e < entries; ++e)
    {
        // Read only to move the cursor on; entries are identified by key, and the name is dropped.
        reader.ReadString("bone track entry name");
        const std::size_t keyAt = reader.Position();
        const std::int32_t key = reader.ReadInt32("bone track key");
        const std::int32_t boneCount = reader.ReadCount("bone track bone count", k_MinTrackBoneBytes);
        std::vector<AnimationBoneInfo> bones(static_cast<std::size_t>(boneCount));
        for (AnimationBoneInfo& bone : bones)
        {
            bone.boneName = reader.ReadString("bone track bone name");
            const std::int32_t frames = reader.ReadCount("bone track frame count", k_TrackFrameBytes);
            bone.frameInfoList.resize(static_cast<std::size_t>(frames));
            for (BoneFrameInfo& frame : bone.frameInfoList)
            {
                frame.time = reader.ReadFloat("bone track time");
                frame.localPosition.x = reader.ReadFloat("bone track position");
                frame.localPosition.y = reader.ReadFloat("bone track position");
                frame.localPosition.z = reader.ReadFloat("bone track position");
                // Stored as x, y, z, w. Assigning by member avoids glm's quaternion constructor,
                // which takes w first.
                frame.localRotation.x = reader.ReadFloat("bone track rotation");
                frame.localRotation.y = reader.ReadFloat("bone track rotation");
                frame.localRotation.z = reader.ReadFloat("bone track rotation");
                frame.localRotation.w = reader.ReadFloat("bone track rotation");
            }
        }
        // `emplace` leaves an existing entry untouched, so the first bones under a key survive
        // when the second are refused.
        if (!tracks.emplace(key, std::move(bones)).second)
        {
            reader.FailAt("bone track key " + std::to_string(key) + " appears twice", keyAt);
        }
    }
}

// ---- writer ----------------------------------------------------------------------------------

void BakedDataWriter::Int32(std::int32_t value)
{
    // Shifting the value out byte by byte, lowest first, gives little-endian output on any host:
    // 258 becomes 02 01 00 00. The unsigned copy keeps the bit pattern of negative values, so -2
    // becomes FE FF FF FF.
    const auto bits = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i)
    {
        m_Data.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
}

void BakedDataWriter::Float(float value)
{
    // Writes the bit pattern, not a converted number, so the value survives exactly: 1.0f is
    // 0x3F800000 and comes out as 00 00 80 3F.
    Int32(static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(value)));
}

void BakedDataWriter::Bool(bool value)
{
    m_Data.push_back(value ? 1 : 0);
}

// Prefixes the text with its length in bytes, not characters, in groups of 7 bits, lowest first;
// the high bit of a byte says that another follows. A length of 300 becomes AC 02: its low 7 bits
// are 0x2C, plus the 0x80 flag, then 300 >> 7 = 2.
void BakedDataWriter::String(std::string_view text)
{
    auto length = static_cast<std::uint32_t>(text.size());
    // The body runs at least once, so an empty string still writes one zero byte, the single byte
    // the minimum sizes above count for a string.
    do
    {
        std::uint8_t byte = length & 0x7f;
        length >>= 7;
        if (length != 0)
        {
            byte |= 0x80;
        }
        m_Data.push_back(byte);
    } while (length != 0);
    m_Data.insert(m_Data.end(), text.begin(), text.end());
}

// Appends raw bytes with no length; the caller writes one first where the format has it.
void BakedDataWriter::Bytes(std::span<const std::uint8_t> bytes)
{
    m_Data.insert(m_Data.end(), bytes.begin(), bytes.end());
}

// Writes clips in the order given and leaves out the name hash, which `ReadAnimationInfoList`
// computes again.
void BakedDataWriter::AnimationInfoList(std::span<const AnimationInfo> clips)
{
    Int32(static_cast<std::int32_t>(clips.size()));
    for (const AnimationInfo& clip : clips)
    {
        String(clip.animationName);
        Int32(clip.animationIndex);
        Int32(clip.textureIndex);
        Int32(clip.totalFrame);
        Int32(clip.fps);
        Bool(clip.rootMotion);
        Int32(static_cast<std::int32_t>(clip.wrapMode));
        if (clip.rootMotion)
        {
            for (std::int32_t f = 0; f < clip.totalFrame; ++f)
            {
                const auto i = static_cast<std::size_t>(f);
                // The reader expects exactly `totalFrame` pairs of velocities, so frames beyond
                // the end of either array are padded with zero; stopping early would shift every
                // field after them.
                const glm::vec3 v = i < clip.velocity.size() ? clip.velocity[i] : glm::vec3(0.0f);
                const glm::vec3 w =
                    i < clip.angularVelocity.size() ? clip.angularVelocity[i] : glm::vec3(0.0f);
                Float(v.x);
                Float(v.y);
                Float(v.z);
                Float(w.x);
                Float(w.y);
                Float(w.z);
            }
        }
        Int32(static_cast<std::int32_t>(clip.eventList.size()));
        for (const AnimationEvent& event : clip.eventList)
        {
            String(event.function);
            Float(event.floatParameter);
            Int32(event.intParameter);
            String(event.stringParameter);
            Float(event.time);
            String(event.objectParameter);
        }
    }
}

// A null `info` and an empty one differ in the file: null writes the flag 0 alone, an empty record
// writes the flag 1 and a count of 0, which reads back with `hasExtraBones` set.
void BakedDataWriter::ExtraBones(const ExtraBoneInfo* info)
{
    Bool(info != nullptr);
    if (info == nullptr)
    {
        return;
    }
    Int32(static_cast<std::int32_t>(info->extraBone.size()));
    for (const std::string& name : info->extraBone)
    {
        String(name);
    }
    // The name count governs both runs. A bone without a pose gets the identity matrix, and poses
    // beyond the last name are not written.
    for (std::size_t i = 0; i < info->extraBone.size(); ++i)
    {
        const glm::mat4 pose = i < info->extraBindPose.size() ? info->extraBindPose[i] : glm::mat4(1.0f);
        const float* m = glm::value_ptr(pose);
        for (int k = 0; k < 16; ++k)
        {
            Float(m[k]);
        }
    }
}

// Stores the actual size of `pixels` as the data length without comparing it with the dimensions.
// `ReadBoneTextureSection` refuses a texture whose data is shorter than its size demands, so the
// caller must supply full pixels.
void BakedDataWriter::BoneTextureSection(const BakedBoneTextureSection& section)
{
    Int32(static_cast<std::int32_t>(section.textures.size()));
    Int32(section.blockWidth);
    Int32(section.blockHeight);
    for (const BakedBoneTexture& texture : section.textures)
    {
        Int32(texture.width);
        Int32(texture.height);
        Int32(static_cast<std::int32_t>(texture.pixels.size()));
        Bytes(texture.pixels);
    }
}

// Keys must differ between entries: they are written as given, and `ReadBoneTrackFile` fails on
// the second use of one.
void BakedDataWriter::BoneTrackFile(std::span<const TrackEntry> entries)
{
    Int32(static_cast<std::int32_t>(entries.size()));
    for (const TrackEntry& entry : entries)
    {
        String(entry.name);
        Int32(entry.key);
        Int32(static_cast<std::int32_t>(entry.bones.size()));
        for (const AnimationBoneInfo& bone : entry.bones)
        {
            String(bone.boneName);
            Int32(static_cast<std::int32_t>(bone.frameInfoList.size()));
            for (const BoneFrameInfo& frame : bone.frameInfoList)
            {
                Float(frame.time);
                Float(frame.localPosition.x);
                Float(frame.localPosition.y);
                Float(frame.localPosition.z);
                Float(frame.localRotation.x);
                Float(frame.localRotation.y);
                Float(frame.localRotation.z);
                Float(frame.localRotation.w);
            }
        }
    }
}

} // namespace Keldra::ObjectSystem
