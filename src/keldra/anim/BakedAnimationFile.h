#pragma once
/// @file BakedAnimationFile.h
/// @brief The baked animation file ("ani_tex_" + prototype) and the bone track file
/// ("ani_bone_" + prototype): readers over `BakedDataReader` and writers for content tools.
///
/// Baked animation file, little-endian, three sections in order:
/// clips (count, per clip name, start frame, texture slot, total frames, fps, root motion,
/// wrap mode, root velocities when root motion, events), extra bones (present flag, names,
/// column-major bind poses), bone textures (count, block width, block height, per texture
/// width, height, data length, pixels row 0 first).

#include "keldra/anim/AnimationData.h"
#include "keldra/anim/BakedDataReader.h"

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace Keldra::ObjectSystem
{

inline constexpr std::string_view k_BakedAnimationAddressPrefix = "ani_tex_";
inline constexpr std::string_view k_BoneTrackAddressPrefix = "ani_bone_";
inline constexpr std::string_view k_BoneTextureNamePrefix = "gputex_";

/// Bytes per pixel of the two bone texture formats.
inline constexpr int k_BoneTextureHalfBytesPerPixel = 8;  ///< RGBA, 16-bit floats
inline constexpr int k_BoneTextureUnormBytesPerPixel = 4; ///< RGBA, 8-bit unorm (OpenGL ES 2.0)

/// Section 1: the clips, each with its name hash set, sorted by `ComparerHash` (stable).
std::vector<AnimationInfo> ReadAnimationInfoList(BakedDataReader& reader);

/// Section 2.
ExtraBoneInfo ReadExtraBoneInfo(BakedDataReader& reader);

/// One texture of section 3; `pixels` points into the reader's bytes and holds exactly
/// width × height × bytes-per-pixel bytes (extra bytes in the file are skipped).
struct BakedBoneTexture
{
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::span<const std::uint8_t> pixels;
};

struct BakedBoneTextureSection
{
    std::int32_t blockWidth = 0;
    std::int32_t blockHeight = 0;
    std::vector<BakedBoneTexture> textures;
};

/// Section 3 for textures of `bytesPerPixel`: every texture must have a positive size and at
/// least width × height × bytesPerPixel bytes of data.
BakedBoneTextureSection ReadBoneTextureSection(BakedDataReader& reader, int bytesPerPixel);

/// Section 3 read past without looking at the pixels (a prototype whose textures are loaded).
void SkipBoneTextureSection(BakedDataReader& reader);

/// A whole baked animation file.
struct BakedAnimationFile
{
    std::vector<AnimationInfo> clips;
    ExtraBoneInfo extraBones;
    bool hasExtraBones = false;
    BakedBoneTextureSection textures;
};

/// Reads all three sections; bytes after section 3 are refused.
BakedAnimationFile ReadBakedAnimationFile(std::span<const std::uint8_t> bytes, int bytesPerPixel);

/// The bone track file: entries by key. A key read twice fails; entries read before the
/// failure stay in `tracks`.
using BoneTrackMap = std::unordered_map<std::int32_t, std::vector<AnimationBoneInfo>>;
void ReadBoneTrackFile(BakedDataReader& reader, BoneTrackMap& tracks);

/// Writes the formats above (content tools and tests).
class BakedDataWriter
{
public:
    void Int32(std::int32_t value);
    void Float(float value);
    void Bool(bool value);
    void String(std::string_view text);
    void Bytes(std::span<const std::uint8_t> bytes);

    void AnimationInfoList(std::span<const AnimationInfo> clips);
    /// `info` null: the "not present" flag only.
    void ExtraBones(const ExtraBoneInfo* info);
    void BoneTextureSection(const BakedBoneTextureSection& section);

    struct TrackEntry
    {
        std::string name;
        std::int32_t key = 0;
        std::vector<AnimationBoneInfo> bones;
    };
    void BoneTrackFile(std::span<const TrackEntry> entries);

    const std::vector<std::uint8_t>& Data() const noexcept { return m_Data; }
    std::vector<std::uint8_t> Take() noexcept { return std::move(m_Data); }

private:
    std::vector<std::uint8_t> m_Data;
};

} // namespace Keldra::ObjectSystem
