// keldra-animbake: baked animation files for crowd characters, written from a JSON description
// and read back through the runtime's own reader.
#include "AnimBake.h"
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

// Process results, each reached by its own route. Write and Dump return k_Ok, k_Invalid and
// k_Failure themselves; a thrown Usage becomes k_Usage and a thrown Invalid becomes k_Invalid in
// main. A BakedFormatError that reaches main becomes k_Failure, while one raised by the reader
// inside Dump becomes k_Invalid. The numbers are the ones the help text promises to scripts, so
// the two must change together.
enum ExitCode : int
{
    k_Ok = 0,
    k_Invalid = 1,
    k_Usage = 2,
    k_Failure = 3,
};

// Upper bound for the file dump loads: 256 << 20 is 268435456 bytes, or 256 MiB. The ULL suffix
// keeps the shift in 64 bits.
constexpr std::uint64_t k_MaxFileBytes = 256ULL << 20;

// Raw string, printed exactly as laid out here. It is also the field reference that
// BakePrototype's documentation points to, so a new description field or exit status has to be
// added here too.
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

// Thrown for a wrong command line. It has no std::exception base, so only a handler that names the
// type catches it; main does, and adds the pointer to --help.
struct Usage
{
    std::string message;
};
// Thrown by Write for a description that cannot be parsed or baked. Like Usage, it is caught by
// type in main, but ends with k_Invalid and no help hint.
struct Invalid
{
    std::string message;
};

// Runs read, parse, bake and write in that order, so nothing is written to outDir unless the whole
// bake succeeded. Input and output problems are reported here and return k_Failure; description
// problems are thrown as Invalid, prefixed with the path.
int Write(const std::string& specPath, const std::string& outDir)
{
    // A description may be at most 16 MiB (16 << 20). A missing `bytes` means the read failed, and
    // `error` then holds the text to show.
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
    Keldra::Tools::BakedPrototype baked;
    try
    {
        // Only AnimBakeError is translated below. A BakedFormatError, meaning the baked bytes did
        // not read back, passes through to main and ends with k_Failure, since the description is
        // not what was refused.
        baked = Keldra::Tools::BakePrototype(spec);
    }
    catch (const Keldra::Tools::AnimBakeError& e)
    {
        throw Invalid{specPath + ": " + e.what()};
    }
    // An empty string means both files were written; other text is the problem to print.
    if (const std::string problem = Keldra::Tools::WriteBakedPrototype(baked, outDir); !problem.empty())
    {
        std::cerr << "keldra-animbake: " << problem << "\n";
        return k_Failure;
    }
    // WriteBakedPrototype returns no paths, so they are put together again from the prefixes and
    // the baked name for the report.
    const std::filesystem::path dir(outDir);
    std::cout << (dir / (std::string(k_BakedAnimationAddressPrefix) + baked.name)).string() << ": "
              << baked.animationFile.size() << " bytes\n";
    std::cout << (dir / (std::string(k_BoneTrackAddressPrefix) + baked.name)).string() << ": "
              << baked.boneTrackFile.size() << " bytes\n";
    return k_Ok;
}

// Parses the options, reads the file, and collects everything in one Json value that is printed at
// the very end. An error on the way therefore leaves stdout empty instead of holding half an
// object.
int Dump(const std::vector<std::string>& args)
{
    std::vector<std::string> files;
    // Texture, frame and bone of each --matrix, in command-line order, which is also the order of
    // the printed entries.
    std::vector<std::array<int, 3>> matrices;
    std::string format = "half";
    Keldra::Tools::ToolCommandLine command("keldra-animbake dump", "", "");
    command.Positionals("FILE", 1, files)
        .Repeated("--matrix", "T:F:B", "",
                  [&](const std::string& value) -> std::string
                  {
                      // Cuts the value at its colons. For "0:12:5" the parts are "0" (start 0,
                      // colon 1), "12" (start 2, colon 4) and "5" (start 5, to the end).
                      std::array<int, 3> parts{};
                      std::size_t start = 0;
                      for (int i = 0; i < 3; ++i)
                      {
                          const std::size_t colon = value.find(':', start);
                          // The first two parts must be followed by a colon and the third must
                          // not, so "1:2" fails at the second part and "1:2:3:4" at the third.
                          if ((i < 2) == (colon == std::string::npos))
                              return "expected T:F:B";
                          std::uint64_t number = 0;
                          // The upper limit is the largest 32-bit int, so the cast below loses
                          // nothing, and no part can be negative.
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
                   // An empty result accepts the value; other text is the error for the parser.
                   return value == "half" || value == "rgba32" ? "" : "expected half or rgba32";
               });
    std::string error;
    if (const auto exit = command.Parse(args, &error))
    {
        // The parser asked to end the run: status 0 is a normal end, and anything else is passed
        // to main as a usage error.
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
    // Chooses both the pixel size given to the reader and the texel format used to decode
    // matrices, so the two cannot disagree.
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
    // Set to an array up front so that a file without clips prints [] and not null.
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
            // Only the upper bound needs a test, because the option parser admits no negative
            // slot. A slot past the end leaves `m` empty and shares the error below with a frame
            // or bone that has no matrix.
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
            // glm indexes a matrix as [column][row], so each printed row gathers one element from
            // all four columns. The translation, column 3, comes last in each row, and the fourth
            // matrix row is left out.
            for (int row = 0; row < 3; ++row)
                rows.push_back({(*m)[0][row], (*m)[1][row], (*m)[2][row], (*m)[3][row]});
            entry["rows"] = rows;
            out["matrices"].push_back(entry);
        }
    }
    // Indented by two spaces. nlohmann::json sorts object keys, so they appear alphabetically and
    // not in the order set above.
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
            // Arguments with a leading dash are taken for mistyped options; a path that really
            // starts with one can be given as "./-name".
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
        // Only a bake gets here, since Dump handles the reader's exception itself.
        std::cerr << "keldra-animbake: the written file would not read back: " << e.what() << "\n";
        return k_Failure;
    }
}
