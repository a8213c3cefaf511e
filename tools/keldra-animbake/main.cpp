// keldra-animbake: baked animation files for crowd characters, written from a JSON description
// and read back through the runtime's own reader.
#include "common/ToolOptions.h"
#include "common/ToolSupport.h"
#include "keldra/anim/AnimationNameHash.h"
#include "keldra/anim/BakedAnimationFile.h"
#include "keldra/anim/BoneTextureLayout.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/packing.hpp>
#include <glm/gtc/quaternion.hpp>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace
{

using namespace Keldra::ObjectSystem;
using Json = nlohmann::json;

enum ExitCode : int
{
    k_Ok = 0,
    k_Invalid = 1,
    k_Usage = 2,
    k_Failure = 3,
};

constexpr std::uint64_t k_MaxFileBytes = 256ULL << 20;

constexpr const char* k_Help = R"(usage: keldra-animbake <command> [options]

Commands:
  write SPEC.json OUTDIR
      Writes OUTDIR/ani_tex_<name> (the baked animation file) and OUTDIR/ani_bone_<name> (the
      bone track file) of the prototype SPEC.json describes:
        "name"          prototype name
        "bones"         [{"name", "parent" (index, -1 for a root), "position" [x,y,z],
                          "rotation" [x,y,z,w]}]: the bind pose, local to the parent
        "clips"         [{"name", "frames", "fps", "wrapMode", "texture" (slot), "rootMotion",
                          "velocity" [x,y,z], "angularVelocity" [x,y,z] (per second, constant),
                          "keys" [{"bone", "frame", "position", "rotation"}] (linear between keys),
                          "rotate" {"bone", "axis" [x,y,z], "degreesPerSecond"} (procedural),
                          "events" [{"function", "time", "int", "float", "string", "object"}]}]
        "extraBones"    bone names whose bind poses go into the file
        "tracks"        bone names written to the bone track file (default: the extra bones),
                        key 0, frames of the first clip at 30 per second, model space
        "bonesPerRow"   bones per pixel row of a frame block (default min(bones, 8))
        "blocksPerRow"  frame blocks per texture row (default 4)
        "format"        "half" (default) or "rgba32" (OpenGL ES 2.0 devices)
  dump FILE [--matrix T:F:B]... [--format half|rgba32]
      Reads a baked animation file and prints one JSON object: "clips", "extraBone",
      "blockWidth", "blockHeight", "textures" and, per --matrix, the 3x4 matrix of bone B in
      global frame F of texture slot T as the vertex shader reads it.

Also --help, --version.

Exit status:
  0   success
  1   dump: the file is malformed (what is wrong and the byte offset follow); write: the
      description is invalid
  2   usage error
  3   input/output error
)";

struct Usage
{
    std::string message;
};
struct Invalid
{
    std::string message;
};

glm::vec3 Vec3(const Json& value, glm::vec3 fallback)
{
    if (value.is_null())
        return fallback;
    if (!value.is_array() || value.size() != 3)
        throw Invalid{"expected [x,y,z], got " + value.dump()};
    return {value[0].get<float>(), value[1].get<float>(), value[2].get<float>()};
}

glm::quat Quat(const Json& value)
{
    if (value.is_null())
        return glm::quat(1, 0, 0, 0);
    if (!value.is_array() || value.size() != 4)
        throw Invalid{"expected [x,y,z,w], got " + value.dump()};
    return glm::normalize(glm::quat(value[3].get<float>(), value[0].get<float>(), value[1].get<float>(),
                                    value[2].get<float>()));
}

struct Bone
{
    std::string name;
    int parent = -1;
    glm::vec3 position{0};
    glm::quat rotation{1, 0, 0, 0};
};

struct Key
{
    int frame;
    glm::vec3 position;
    glm::quat rotation;
};

struct Clip
{
    AnimationInfo info;
    std::vector<std::vector<Key>> keys; // per bone
    int rotateBone = -1;
    glm::vec3 rotateAxis{0, 1, 0};
    float degreesPerSecond = 0;
};

glm::mat4 Trs(glm::vec3 p, glm::quat q)
{
    return glm::translate(glm::mat4(1.0f), p) * glm::mat4_cast(q);
}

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
            while (i + 1 < keys.size() && keys[i + 1].frame <= frame)
                ++i;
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

int BoneIndex(const std::vector<Bone>& bones, const Json& value)
{
    if (value.is_number_integer())
    {
        const int index = value.get<int>();
        if (index < 0 || index >= static_cast<int>(bones.size()))
            throw Invalid{"bone index " + std::to_string(index) + " out of range"};
        return index;
    }
    const std::string name = value.get<std::string>();
    for (std::size_t b = 0; b < bones.size(); ++b)
    {
        if (bones[b].name == name)
            return static_cast<int>(b);
    }
    throw Invalid{"no bone named \"" + name + "\""};
}

int Write(const std::string& specPath, const std::string& outDir)
{
    const auto read = Keldra::Tools::ReadBoundedFile(specPath, 16ULL << 20, "description");
    if (!read.bytes)
    {
        std::cerr << "keldra-animbake: " << read.error << "\n";
        return k_Failure;
    }
    Json spec;
    try
    {
        spec = Json::parse(read.bytes->begin(), read.bytes->end());
    }
    catch (const Json::exception& e)
    {
        throw Invalid{specPath + ": " + e.what()};
    }
    try
    {
        const std::string name = spec.at("name").get<std::string>();
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
            throw Invalid{"\"name\" must be a plain file name part"};
        std::vector<Bone> bones;
        for (const Json& item : spec.at("bones"))
        {
            Bone bone;
            bone.name = item.at("name").get<std::string>();
            bone.parent = item.value("parent", -1);
            if (bone.parent >= static_cast<int>(bones.size()))
                throw Invalid{"bone \"" + bone.name + "\": a parent must come before its children"};
            bone.position = Vec3(item.value("position", Json()), glm::vec3(0));
            bone.rotation = Quat(item.value("rotation", Json()));
            bones.push_back(bone);
        }
        if (bones.empty() || bones.size() > 1024)
            throw Invalid{"\"bones\" must hold 1 to 1024 bones"};
        const bool half = spec.value("format", std::string("half")) == "half";
        if (!half && spec.value("format", std::string()) != "rgba32")
            throw Invalid{"\"format\" must be \"half\" or \"rgba32\""};
        const int bonesPerRow = spec.value("bonesPerRow", std::min<int>(static_cast<int>(bones.size()), 8));
        const int blocksPerRow = spec.value("blocksPerRow", 4);
        if (bonesPerRow < 1 || bonesPerRow > 256 || blocksPerRow < 1 || blocksPerRow > 256)
            throw Invalid{"\"bonesPerRow\" and \"blocksPerRow\" must be 1 to 256"};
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
                throw Invalid{"clip \"" + info.animationName + "\": \"frames\" 1..100000, \"texture\" 0..64"};
            if (static_cast<int>(framesPerSlot.size()) <= info.textureIndex)
                framesPerSlot.resize(static_cast<std::size_t>(info.textureIndex) + 1, 0);
            info.animationIndex = framesPerSlot[static_cast<std::size_t>(info.textureIndex)];
            framesPerSlot[static_cast<std::size_t>(info.textureIndex)] += info.totalFrame;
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
                clip.keys[b].push_back(
                    {key.at("frame").get<int>(), Vec3(key.value("position", Json()), bones[b].position),
                     key.contains("rotation") ? Quat(key["rotation"]) : bones[b].rotation});
            }
            for (auto& keys : clip.keys)
            {
                std::stable_sort(keys.begin(), keys.end(),
                                 [](const Key& a, const Key& c) { return a.frame < c.frame; });
                for (std::size_t i = 1; i < keys.size(); ++i)
                    if (keys[i].frame == keys[i - 1].frame)
                        throw Invalid{"clip \"" + info.animationName +
                                      "\": two keys of one bone on one frame"};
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
            throw Invalid{"\"clips\" must hold at least one clip"};

        // Bone textures: every slot holds its clips' frames one after another.
        const int bpp = half ? 8 : 4;
        std::vector<std::vector<std::uint8_t>> pixels(framesPerSlot.size());
        std::vector<int> heights(framesPerSlot.size());
        for (std::size_t slot = 0; slot < framesPerSlot.size(); ++slot)
        {
            const int frames = std::max(framesPerSlot[slot], 1);
            heights[slot] = (frames + blocksPerRow - 1) / blocksPerRow * blockHeight;
            const std::uint64_t bytes =
                static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(heights[slot]) * bpp;
            if (bytes > k_MaxFileBytes)
                throw Invalid{"the bone textures would exceed 256 MiB"};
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
                    const glm::mat4 skin = world[b] * glm::inverse(bindWorld[b]);
                    const auto texel = BoneTexelAddress(width, blockWidth, blockHeight,
                                                        clip.info.animationIndex + f, static_cast<int>(b));
                    for (int row = 0; row < 3; ++row)
                    {
                        std::uint8_t* pixel = data.data() + (static_cast<std::size_t>(texel->y) *
                                                                 static_cast<std::size_t>(width) +
                                                             static_cast<std::size_t>(texel->x + row)) *
                                                                static_cast<std::size_t>(bpp);
                        for (int column = 0; column < 4; ++column)
                        {
                            const float value = skin[column][row];
                            if (half)
                            {
                                const std::uint16_t h = static_cast<std::uint16_t>(glm::packHalf1x16(value));
                                pixel[2 * column] = static_cast<std::uint8_t>(h & 0xff);
                                pixel[2 * column + 1] = static_cast<std::uint8_t>(h >> 8);
                            }
                            else
                            {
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
            extra.extraBone.push_back(bones[b].name);
            extra.extraBindPose.push_back(glm::inverse(bindWorld[b]));
        }

        BakedDataWriter baked;
        std::vector<AnimationInfo> infos;
        for (const Clip& clip : clips)
            infos.push_back(clip.info);
        baked.AnimationInfoList(infos);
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
                const glm::mat4 world = PoseAt(bones, first, f)[b];
                BoneFrameInfo key;
                key.time = static_cast<float>(f) / 30.0f;
                key.localPosition = glm::vec3(world[3]);
                key.localRotation = glm::normalize(glm::quat_cast(glm::mat3(world)));
                track.frameInfoList.push_back(key);
            }
            entry.bones.push_back(std::move(track));
        }
        BakedDataWriter tracks;
        tracks.BoneTrackFile(std::span(&entry, 1));

        // Never write what the reader refuses.
        ReadBakedAnimationFile(baked.Data(), bpp);
        std::filesystem::create_directories(outDir);
        const std::filesystem::path texPath =
            std::filesystem::path(outDir) / (std::string(k_BakedAnimationAddressPrefix) + name);
        const std::filesystem::path bonePath =
            std::filesystem::path(outDir) / (std::string(k_BoneTrackAddressPrefix) + name);
        for (const auto& [path, data] :
             {std::pair{texPath, &baked.Data()}, std::pair{bonePath, &tracks.Data()}})
        {
            if (const std::string problem = Keldra::Tools::WriteFileAtomically(
                    path, std::string_view(reinterpret_cast<const char*>(data->data()), data->size()), false);
                !problem.empty())
            {
                std::cerr << "keldra-animbake: " << problem << "\n";
                return k_Failure;
            }
            std::cout << path.string() << ": " << data->size() << " bytes\n";
        }
        return k_Ok;
    }
    catch (const Json::exception& e)
    {
        throw Invalid{specPath + ": " + e.what()};
    }
    catch (const std::filesystem::filesystem_error& e)
    {
        std::cerr << "keldra-animbake: " << e.what() << "\n";
        return k_Failure;
    }
}

int Dump(const std::vector<std::string>& args)
{
    std::vector<std::string> files;
    std::vector<std::array<int, 3>> matrices;
    std::string format = "half";
    Keldra::Tools::ToolCommandLine command("keldra-animbake dump", "", "");
    command.Positionals("FILE", 1, files)
        .Repeated("--matrix", "T:F:B", "",
                  [&](const std::string& value) -> std::string
                  {
                      std::array<int, 3> parts{};
                      std::size_t start = 0;
                      for (int i = 0; i < 3; ++i)
                      {
                          const std::size_t colon = value.find(':', start);
                          if ((i < 2) == (colon == std::string::npos))
                              return "expected T:F:B";
                          std::uint64_t number = 0;
                          const std::string error = Keldra::Tools::ParseUnsigned(
                              value.substr(start, i < 2 ? colon - start : std::string::npos), 0, 0x7fffffff,
                              number);
                          if (!error.empty())
                              return error;
                          parts[static_cast<std::size_t>(i)] = static_cast<int>(number);
                          start = colon + 1;
                      }
                      matrices.push_back(parts);
                      return {};
                  })
        .Value("--format", "half|rgba32", "",
               [&](const std::string& value) -> std::string
               {
                   format = value;
                   return value == "half" || value == "rgba32" ? "" : "expected half or rgba32";
               });
    std::string error;
    if (const auto exit = command.Parse(args, &error))
    {
        if (*exit == 0)
            return k_Ok;
        throw Usage{error};
    }
    const auto read = Keldra::Tools::ReadBoundedFile(files[0], k_MaxFileBytes, "baked animation file");
    if (!read.bytes)
    {
        std::cerr << "keldra-animbake: " << read.error << "\n";
        return k_Failure;
    }
    const bool half = format == "half";
    BakedAnimationFile file;
    try
    {
        file = ReadBakedAnimationFile(*read.bytes, half ? k_BoneTextureHalfBytesPerPixel
                                                        : k_BoneTextureUnormBytesPerPixel);
    }
    catch (const BakedFormatError& e)
    {
        std::cerr << "keldra-animbake: " << files[0] << ": " << e.Reason() << " at byte " << e.Offset()
                  << "\n";
        return k_Invalid;
    }
    Json out;
    out["clips"] = Json::array();
    for (const AnimationInfo& clip : file.clips)
    {
        Json events = Json::array();
        for (const AnimationEvent& e : clip.eventList)
        {
            events.push_back({{"function", e.function},
                              {"intParameter", e.intParameter},
                              {"floatParameter", e.floatParameter},
                              {"stringParameter", e.stringParameter},
                              {"objectParameter", e.objectParameter},
                              {"time", e.time}});
        }
        out["clips"].push_back({{"animationName", clip.animationName},
                                {"animationIndex", clip.animationIndex},
                                {"textureIndex", clip.textureIndex},
                                {"totalFrame", clip.totalFrame},
                                {"fps", clip.fps},
                                {"rootMotion", clip.rootMotion},
                                {"wrapMode", static_cast<int>(clip.wrapMode)},
                                {"eventList", events}});
    }
    out["extraBone"] = file.extraBones.extraBone;
    out["blockWidth"] = file.textures.blockWidth;
    out["blockHeight"] = file.textures.blockHeight;
    out["textures"] = Json::array();
    for (const BakedBoneTexture& texture : file.textures.textures)
        out["textures"].push_back({{"width", texture.width}, {"height", texture.height}});
    if (!matrices.empty())
    {
        out["matrices"] = Json::array();
        for (const auto& [t, f, b] : matrices)
        {
            Json entry = {{"texture", t}, {"frame", f}, {"bone", b}};
            std::optional<glm::mat4> m;
            if (t < static_cast<int>(file.textures.textures.size()))
            {
                const BakedBoneTexture& texture = file.textures.textures[static_cast<std::size_t>(t)];
                BoneTextureView view{std::as_bytes(texture.pixels),
                                     texture.width,
                                     texture.height,
                                     half ? BoneTexelFormat::Half : BoneTexelFormat::Unorm8,
                                     file.textures.blockWidth,
                                     file.textures.blockHeight};
                m = ReadBoneMatrix(view, f, b);
            }
            if (!m)
            {
                std::cerr << "keldra-animbake: " << files[0] << ": no matrix at texture " << t << ", frame "
                          << f << ", bone " << b << " (outside the textures)\n";
                return k_Invalid;
            }
            Json rows = Json::array();
            for (int row = 0; row < 3; ++row)
                rows.push_back({(*m)[0][row], (*m)[1][row], (*m)[2][row], (*m)[3][row]});
            entry["rows"] = rows;
            out["matrices"].push_back(entry);
        }
    }
    std::cout << out.dump(2) << "\n";
    return k_Ok;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    try
    {
        if (args.empty())
            throw Usage{"a command is needed: write or dump"};
        const std::string word = args.front();
        if (word == "--help" || word == "-h")
        {
            std::cout << k_Help;
            return k_Ok;
        }
        if (word == "--version")
        {
            std::cout << "keldra-animbake " << Keldra::Tools::ToolVersion() << "\n";
            return k_Ok;
        }
        const std::vector<std::string> rest(args.begin() + 1, args.end());
        if (word == "write")
        {
            if (rest.size() == 1 && (rest[0] == "--help" || rest[0] == "-h"))
            {
                std::cout << k_Help;
                return k_Ok;
            }
            if (rest.size() != 2 || rest[0].starts_with("-") || rest[1].starts_with("-"))
                throw Usage{"write takes SPEC.json OUTDIR"};
            return Write(rest[0], rest[1]);
        }
        if (word == "dump")
            return Dump(rest);
        throw Usage{"unknown command \"" + word + "\" (write or dump)"};
    }
    catch (const Usage& usage)
    {
        std::cerr << "keldra-animbake: " << usage.message << "\n(see --help)\n";
        return k_Usage;
    }
    catch (const Invalid& invalid)
    {
        std::cerr << "keldra-animbake: " << invalid.message << "\n";
        return k_Invalid;
    }
    catch (const BakedFormatError& e)
    {
        std::cerr << "keldra-animbake: the written file would not read back: " << e.what() << "\n";
        return k_Failure;
    }
}
