/*
 * Bakes a JSON description of a skeleton and its clips into two byte buffers, one with clip data
 * and bone textures and one with bone tracks, and writes them as files. The description is first
 * checked and turned into bones and clips; then each frame is posed from parent to child and its
 * skinning matrices are stored as texels. The tracks come from the same posing code, so both
 * outputs agree on the motion. A bone's index ties everything together: parent links, key lists
 * and texel addresses use it. A bad description throws, while a failed write is returned as text.
 */
#include "AnimBake.h"

#include "common/ToolSupport.h"
#include "keldra/anim/BakedAnimationFile.h"
#include "keldra/anim/BoneTextureLayout.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/packing.hpp>
#include <glm/gtc/quaternion.hpp>
#include <span>
#include <string_view>

namespace Keldra::Tools
{
namespace
{

using namespace Keldra::ObjectSystem;
using Json = nlohmann::json;

// Applied to each texture slot by itself, before its memory is allocated.
constexpr std::uint64_t k_MaxTextureBytes = 256ULL << 20;

// Null means the field was left out, because callers pass an empty Json as the default of value().
// An element that is not a number throws a JSON exception, which BakePrototype converts.
glm::vec3 Vec3(const Json& value, glm::vec3 fallback)
{
    if (value.is_null())
        return fallback;
    if (!value.is_array() || value.size() != 3)
        throw AnimBakeError("expected [x,y,z], got " + value.dump());
    return {value[0].get<float>(), value[1].get<float>(), value[2].get<float>()};
}

// The description has w last but the glm constructor takes it first, hence index 3 in front.
// Normalizing matters because mat4_cast gives a pure rotation only for unit length.
glm::quat Quat(const Json& value)
{
    if (value.is_null())
        return glm::quat(1, 0, 0, 0);
    if (!value.is_array() || value.size() != 4)
        throw AnimBakeError("expected [x,y,z,w], got " + value.dump());
    return glm::normalize(glm::quat(value[3].get<float>(), value[0].get<float>(), value[1].get<float>(),
                                    value[2].get<float>()));
}

// Bind pose of one bone relative to its parent. A negative `parent` marks a root.
struct Bone
{
    std::string name;
    int parent = -1;
    glm::vec3 position{0};
    glm::quat rotation{1, 0, 0, 0};
};

// A full local pose that replaces the bind pose at `frame`; it is not an offset added to it.
struct Key
{
    int frame;
    glm::vec3 position;
    glm::quat rotation;
};

// `keys` has one list per bone, in bone order. Each must be sorted with no frame twice, because
// PoseAt divides by the gap between neighbours. A `rotateBone` of -1 means no bone spins.
struct Clip
{
    AnimationInfo info;
    std::vector<std::vector<Key>> keys; // per bone
    int rotateBone = -1;
    glm::vec3 rotateAxis{0, 1, 0};
    float degreesPerSecond = 0;
};

// Rotates first, then moves, and never scales, so the upper 3x3 part of any product of these
// matrices is a plain rotation.
glm::mat4 Trs(glm::vec3 p, glm::quat q)
{
    return glm::translate(glm::mat4(1.0f), p) * glm::mat4_cast(q);
}

// One pass is enough because a parent has a lower index than its children, which Bake enforces. In
// another order a child would use a parent matrix not yet computed.
std::vector<glm::mat4> World(const std::vector<Bone>& bones, const std::vector<glm::mat4>& local)
{
    std::vector<glm::mat4> world(bones.size());
    for (std::size_t b = 0; b < bones.size(); ++b)
    {
        world[b] =
            bones[b].parent < 0 ? local[b] : world[static_cast<std::size_t>(bones[b].parent)] * local[b];
    }
    return world;
}

// Each bone starts from its bind pose, which its keys replace and the clip's spin then turns.
// Frames before the first key or after the last hold that key.
std::vector<glm::mat4> PoseAt(const std::vector<Bone>& bones, const Clip& clip, int frame)
{
    std::vector<glm::mat4> local(bones.size());
    for (std::size_t b = 0; b < bones.size(); ++b)
    {
        glm::vec3 p = bones[b].position;
        glm::quat q = bones[b].rotation;
        const auto& keys = clip.keys[b];
        if (!keys.empty())
        {
            std::size_t i = 0;
            // Finds the last key not after `frame`. With keys on 0, 10 and 30, frame 15 gives i =
            // 1 and a weight of (15 - 10) / (30 - 10) = 0.25.
            while (i + 1 < keys.size() && keys[i + 1].frame <= frame)
                ++i;
            // Frames before the first key need their own test: i is 0 there too, and blending
            // would use a negative weight.
            if (frame <= keys.front().frame || i + 1 == keys.size())
            {
                const Key& k = frame <= keys.front().frame ? keys.front() : keys[i];
                p = k.position;
                q = k.rotation;
            }
            else
            {
                const Key& a = keys[i];
                const Key& c = keys[i + 1];
                const float w = static_cast<float>(frame - a.frame) / static_cast<float>(c.frame - a.frame);
                p = glm::mix(a.position, c.position, w);
                q = glm::slerp(a.rotation, c.rotation, w);
            }
        }
        // Multiplying on the right turns the bone about its own axes, on top of the keyed pose. At
        // 30 fps and 90 degrees per second, frame 15 is 0.5 s, so 45 degrees. The fps test avoids
        // a division by zero.
        if (static_cast<int>(b) == clip.rotateBone && clip.info.fps > 0)
        {
            const float seconds = static_cast<float>(frame) / static_cast<float>(clip.info.fps);
            q = q * glm::angleAxis(glm::radians(clip.degreesPerSecond * seconds),
                                   glm::normalize(clip.rotateAxis));
        }
        local[b] = Trs(p, q);
    }
    return World(bones, local);
}

// Takes an index or a name; if two bones share a name, the lower index wins. Any other JSON type
// makes get<std::string> throw.
int BoneIndex(const std::vector<Bone>& bones, const Json& value)
{
    if (value.is_number_integer())
    {
        const int index = value.get<int>();
        if (index < 0 || index >= static_cast<int>(bones.size()))
            throw AnimBakeError("bone index " + std::to_string(index) + " out of range");
        return index;
    }
    const std::string name = value.get<std::string>();
    for (std::size_t b = 0; b < bones.size(); ++b)
    {
        if (bones[b].name == name)
            return static_cast<int>(b);
    }
    throw AnimBakeError("no bone named \"" + name + "\"");
}

BakedPrototype Bake(const Json& spec)
{
    const std::string name = spec.at("name").get<std::string>();
    // The name becomes the end of two file names, so a slash would lead out of the chosen
    // directory.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        throw AnimBakeError("\"name\" must be a plain file name part");
    std::vector<Bone> bones;
    for (const Json& item : spec.at("bones"))
    {
        Bone bone;
        bone.name = item.at("name").get<std::string>();
        bone.parent = item.value("parent", -1);
        // `bones` holds only the earlier bones here, so a bone named as its own parent is refused
        // as well.
        if (bone.parent >= static_cast<int>(bones.size()))
            throw AnimBakeError("bone \"" + bone.name + "\": a parent must come before its children");
        bone.position = Vec3(item.value("position", Json()), glm::vec3(0));
        bone.rotation = Quat(item.value("rotation", Json()));
        bones.push_back(bone);
    }
    if (bones.empty() || bones.size() > 1024)
        throw AnimBakeError("\"bones\" must hold 1 to 1024 bones");
    const bool half = spec.value("format", std::string("half")) == "half";
    if (!half && spec.value("format", std::string()) != "rgba32")
        throw AnimBakeError("\"format\" must be \"half\" or \"rgba32\"");
    const int bonesPerRow = spec.value("bonesPerRow", std::min<int>(static_cast<int>(bones.size()), 8));
    const int blocksPerRow = spec.value("blocksPerRow", 4);
    if (bonesPerRow < 1 || bonesPerRow > 256 || blocksPerRow < 1 || blocksPerRow > 256)
        throw AnimBakeError("\"bonesPerRow\" and \"blocksPerRow\" must be 1 to 256");
    // One frame fills one block, with four texels across per bone. For 20 bones, 8 bones per row
    // and 4 blocks per row, a block is 32 wide and (20 + 7) / 8 = 3 high, and the texture is 128
    // wide.
    const int blockWidth = 4 * bonesPerRow;
    const int blockHeight = (static_cast<int>(bones.size()) + bonesPerRow - 1) / bonesPerRow;
    const int width = blockWidth * blocksPerRow;

    std::vector<glm::mat4> bindLocal(bones.size());
    for (std::size_t b = 0; b < bones.size(); ++b)
        bindLocal[b] = Trs(bones[b].position, bones[b].rotation);
    const std::vector<glm::mat4> bindWorld = World(bones, bindLocal);

    std::vector<Clip> clips;
    std::vector<int> framesPerSlot;
    for (const Json& item : spec.at("clips"))
    {
        Clip clip;
        clip.keys.resize(bones.size());
        AnimationInfo& info = clip.info;
        info.animationName = item.at("name").get<std::string>();
        info.totalFrame = item.at("frames").get<int>();
        info.fps = item.value("fps", 30);
        info.wrapMode = static_cast<WrapMode>(item.value("wrapMode", 0));
        info.textureIndex = item.value("texture", 0);
        info.rootMotion = item.value("rootMotion", false);
        if (info.totalFrame < 1 || info.totalFrame > 100000 || info.textureIndex < 0 ||
            info.textureIndex > 64)
            throw AnimBakeError("clip \"" + info.animationName +
                                "\": \"frames\" 1..100000, \"texture\" 0..64");
        // Slots are created on demand. A number that no clip uses keeps 0 frames but still gets a
        // texture, because a slot's number is its position in the list.
        if (static_cast<int>(framesPerSlot.size()) <= info.textureIndex)
            framesPerSlot.resize(static_cast<std::size_t>(info.textureIndex) + 1, 0);
        // Must be read before the total grows: the clip starts where the slot's earlier clips end.
        // Clips of 30 and 20 frames on one slot start at 0 and 30, and the total becomes 50.
        info.animationIndex = framesPerSlot[static_cast<std::size_t>(info.textureIndex)];
        framesPerSlot[static_cast<std::size_t>(info.textureIndex)] += info.totalFrame;
        // The description gives one vector per quantity, repeated here for every frame of the
        // clip.
        if (info.rootMotion)
        {
            info.velocity.assign(static_cast<std::size_t>(info.totalFrame),
                                 Vec3(item.value("velocity", Json()), glm::vec3(0)));
            info.angularVelocity.assign(static_cast<std::size_t>(info.totalFrame),
                                        Vec3(item.value("angularVelocity", Json()), glm::vec3(0)));
        }
        for (const Json& key : item.value("keys", Json::array()))
        {
            const int bone = BoneIndex(bones, key.at("bone"));
            const auto b = static_cast<std::size_t>(bone);
            // A part left out comes from the bind pose, not from the neighbouring keys, so a key
            // with only a position also brings the rotation back to bind.
            clip.keys[b].push_back({key.at("frame").get<int>(),
                                    Vec3(key.value("position", Json()), bones[b].position),
                                    key.contains("rotation") ? Quat(key["rotation"]) : bones[b].rotation});
        }
        for (auto& keys : clip.keys)
        {
            // Lets the description list keys in any order, and puts equal frames side by side,
            // where the loop below can find them.
            std::stable_sort(keys.begin(), keys.end(),
                             [](const Key& a, const Key& c) { return a.frame < c.frame; });
            for (std::size_t i = 1; i < keys.size(); ++i)
                if (keys[i].frame == keys[i - 1].frame)
                    throw AnimBakeError("clip \"" + info.animationName +
                                        "\": two keys of one bone on one frame");
        }
        if (item.contains("rotate"))
        {
            const Json& rotate = item["rotate"];
            clip.rotateBone = BoneIndex(bones, rotate.at("bone"));
            clip.rotateAxis = Vec3(rotate.value("axis", Json()), glm::vec3(0, 1, 0));
            clip.degreesPerSecond = rotate.value("degreesPerSecond", 90.0f);
        }
        for (const Json& event : item.value("events", Json::array()))
        {
            AnimationEvent e;
            e.function = event.at("function").get<std::string>();
            e.time = event.value("time", 0.0f);
            e.intParameter = event.value("int", 0);
            e.floatParameter = event.value("float", 0.0f);
            e.stringParameter = event.value("string", std::string());
            e.objectParameter = event.value("object", std::string());
            info.eventList.push_back(e);
        }
        clips.push_back(std::move(clip));
    }
    if (clips.empty())
        throw AnimBakeError("\"clips\" must hold at least one clip");

    // Bone textures: every slot holds its clips' frames one after another.
    const int bpp = half ? 8 : 4;
    std::vector<std::vector<std::uint8_t>> pixels(framesPerSlot.size());
    std::vector<int> heights(framesPerSlot.size());
    for (std::size_t slot = 0; slot < framesPerSlot.size(); ++slot)
    {
        // An unused slot counts as one frame, so its texture does not get zero height.
        const int frames = std::max(framesPerSlot[slot], 1);
        // Rounds up to whole rows of blocks: 50 frames at 4 per row need 13 rows, and a block
        // height of 3 makes 39 pixels.
        heights[slot] = (frames + blocksPerRow - 1) / blocksPerRow * blockHeight;
        // Multiplies in 64 bits so that the size test sees the true product. A half-float texture
        // of 128 by 39 takes 128 * 39 * 8 = 39936 bytes.
        const std::uint64_t bytes =
            static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(heights[slot]) * bpp;
        if (bytes > k_MaxTextureBytes)
            throw AnimBakeError("the bone textures would exceed 256 MiB");
        pixels[slot].assign(bytes, 0);
    }
    for (const Clip& clip : clips)
    {
        auto& data = pixels[static_cast<std::size_t>(clip.info.textureIndex)];
        for (int f = 0; f < clip.info.totalFrame; ++f)
        {
            const std::vector<glm::mat4> world = PoseAt(bones, clip, f);
            for (std::size_t b = 0; b < bones.size(); ++b)
            {
                // Takes a vertex from the bind pose into the bone's space and then to the animated
                // pose. A bone still in its bind pose gives the identity, up to rounding.
                const glm::mat4 skin = world[b] * glm::inverse(bindWorld[b]);
                const auto texel = BoneTexelAddress(width, blockWidth, blockHeight,
                                                    clip.info.animationIndex + f, static_cast<int>(b));
                // Each texel holds one matrix row. The fourth row is always 0, 0, 0, 1 for these
                // matrices and is not stored, although the block has room for four texels per
                // bone.
                for (int row = 0; row < 3; ++row)
                {
                    std::uint8_t* pixel =
                        data.data() + (static_cast<std::size_t>(texel->y) * static_cast<std::size_t>(width) +
                                       static_cast<std::size_t>(texel->x + row)) *
                                          static_cast<std::size_t>(bpp);
                    for (int column = 0; column < 4; ++column)
                    {
                        // glm indexes by column first, so this reads along a row; column 3 carries
                        // the translation.
                        const float value = skin[column][row];
                        if (half)
                        {
                            // Stored low byte first on any machine: 1.0 packs to 0x3C00 and
                            // becomes the bytes 00 3C.
                            const std::uint16_t h = static_cast<std::uint16_t>(glm::packHalf1x16(value));
                            pixel[2 * column] = static_cast<std::uint8_t>(h & 0xff);
                            pixel[2 * column + 1] = static_cast<std::uint8_t>(h >> 8);
                        }
                        else
                        {
                            // The clamp keeps the result within one byte: 0.5 scales to 127.5 and
                            // rounds to 128.
                            pixel[column] = static_cast<std::uint8_t>(
                                std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f));
                        }
                    }
                }
            }
        }
    }

    ExtraBoneInfo extra;
    for (const Json& boneName : spec.value("extraBones", Json::array()))
    {
        const auto b = static_cast<std::size_t>(BoneIndex(bones, boneName));
        // Name and inverse bind pose are added together, so both lists share one index.
        extra.extraBone.push_back(bones[b].name);
        extra.extraBindPose.push_back(glm::inverse(bindWorld[b]));
    }

    BakedDataWriter baked;
    std::vector<AnimationInfo> infos;
    for (const Clip& clip : clips)
        infos.push_back(clip.info);
    baked.AnimationInfoList(infos);
    // A null pointer marks a description without "extraBones"; an empty array there still passes
    // an empty list.
    baked.ExtraBones(spec.contains("extraBones") ? &extra : nullptr);
    BakedBoneTextureSection section;
    section.blockWidth = blockWidth;
    section.blockHeight = blockHeight;
    for (std::size_t slot = 0; slot < pixels.size(); ++slot)
        section.textures.push_back({width, heights[slot], pixels[slot]});
    baked.BoneTextureSection(section);

    // Bone tracks of the first clip, model space (relative to the first bone's parent space).
    BakedDataWriter::TrackEntry entry;
    entry.name = name;
    entry.key = 0;
    // The fallback applies only when "tracks" is absent. An empty "tracks" array gives no tracks
    // at all.
    const Json trackNames =
        spec.contains("tracks") ? spec["tracks"] : spec.value("extraBones", Json::array());
    const Clip& first = clips.front();
    for (const Json& boneName : trackNames)
    {
        const auto b = static_cast<std::size_t>(BoneIndex(bones, boneName));
        AnimationBoneInfo track;
        track.boneName = bones[b].name;
        for (int f = 0; f < first.info.totalFrame; ++f)
        {
            // Poses the whole skeleton for one bone, because its model-space matrix depends on its
            // ancestors.
            const glm::mat4 world = PoseAt(bones, first, f)[b];
            BoneFrameInfo key;
            // Track time runs at 30 frames per second whatever the clip's fps: frame 45 gets 1.5.
            key.time = static_cast<float>(f) / 30.0f;
            key.localPosition = glm::vec3(world[3]);
            key.localRotation = glm::normalize(glm::quat_cast(glm::mat3(world)));
            track.frameInfoList.push_back(key);
        }
        entry.bones.push_back(std::move(track));
    }
    BakedDataWriter tracks;
    tracks.BoneTrackFile(std::span(&entry, 1));

    // Never hand out what the reader refuses.
    ReadBakedAnimationFile(baked.Data(), bpp);
    // Reached only when reading the data back did not throw; that call's result is not kept.
    BakedPrototype out;
    out.name = name;
    out.animationFile = baked.Data();
    out.boneTrackFile = tracks.Data();
    return out;
}

} // namespace

// A missing field or wrong type reaches callers as AnimBakeError, with the JSON library's text.
// Exceptions of other kinds pass through unchanged.
BakedPrototype BakePrototype(const nlohmann::json& spec)
{
    try
    {
        return Bake(spec);
    }
    catch (const Json::exception& e)
    {
        throw AnimBakeError(e.what());
    }
}

std::string WriteBakedPrototype(const BakedPrototype& baked, const std::string& directory)
{
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    // A directory that already exists is no error here.
    if (ec)
    {
        return "cannot create " + directory + ": " + ec.message();
    }
    const std::filesystem::path texPath =
        std::filesystem::path(directory) / (std::string(k_BakedAnimationAddressPrefix) + baked.name);
    const std::filesystem::path bonePath =
        std::filesystem::path(directory) / (std::string(k_BoneTrackAddressPrefix) + baked.name);
    // The pairs hold pointers so that the buffers are not copied. The first failure ends the loop,
    // so the track file is not attempted after the animation file fails.
    for (const auto& [path, data] :
         {std::pair{texPath, &baked.animationFile}, std::pair{bonePath, &baked.boneTrackFile}})
    {
        if (std::string problem = WriteFileAtomically(
                path, std::string_view(reinterpret_cast<const char*>(data->data()), data->size()), false);
            !problem.empty())
        {
            return problem;
        }
    }
    return {};
}

} // namespace Keldra::Tools
