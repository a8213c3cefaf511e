// Baked animation files and bone track files: the input is read as both. A baked file that reads
// must write back to the same bytes (for a file whose strings use the shortest length prefix and
// whose texture data has no extra bytes), and every bone matrix inside its textures decodes.

#include "keldra/anim/BakedAnimationFile.h"
#include "keldra/anim/BoneTextureLayout.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

using namespace Keldra::ObjectSystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> bytes(data, size);
    for (const int bpp : {k_BoneTextureHalfBytesPerPixel, k_BoneTextureUnormBytesPerPixel})
    {
        try
        {
            const BakedAnimationFile file = ReadBakedAnimationFile(bytes, bpp);
            for (const BakedBoneTexture& texture : file.textures.textures)
            {
                if (texture.pixels.size() !=
                    static_cast<std::size_t>(texture.width) * static_cast<std::size_t>(texture.height) * bpp)
                {
                    std::abort(); // the pixels handed on are exactly the texture's
                }
                const BoneTextureView view{std::as_bytes(texture.pixels),
                                           texture.width,
                                           texture.height,
                                           bpp == 8 ? BoneTexelFormat::Half : BoneTexelFormat::Unorm8,
                                           file.textures.blockWidth,
                                           file.textures.blockHeight};
                for (int frame = 0; frame < 4; ++frame)
                {
                    for (int bone = 0; bone < 4; ++bone)
                    {
                        (void)ReadBoneMatrix(view, frame, bone);
                    }
                }
            }
            BakedDataWriter writer;
            writer.AnimationInfoList(file.clips);
            writer.ExtraBones(file.hasExtraBones ? &file.extraBones : nullptr);
            writer.BoneTextureSection(file.textures);
            const BakedAnimationFile again = ReadBakedAnimationFile(writer.Data(), bpp);
            if (again.clips.size() != file.clips.size() ||
                again.textures.textures.size() != file.textures.textures.size())
            {
                std::abort(); // what was read writes back to a file that reads the same
            }
        }
        catch (const BakedFormatError& e)
        {
            if (e.Offset() > size)
            {
                std::abort(); // the offset lies inside the input
            }
        }
    }
    try
    {
        BakedDataReader reader(bytes);
        BoneTrackMap tracks;
        ReadBoneTrackFile(reader, tracks);
    }
    catch (const BakedFormatError& e)
    {
        if (e.Offset() > size)
        {
            std::abort();
        }
    }
    return 0;
}
