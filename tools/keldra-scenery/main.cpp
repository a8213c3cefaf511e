// keldra-scenery: writes chunk-data files of generated scenery and prints what a file holds.
#include "common/ToolOptions.h"
#include "common/ToolSupport.h"
#include "keldra/rendering/instancing/InstancingChunkDataFile.h"
#include "keldra/rendering/instancing/ScenerySynth.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace
{

using namespace Keldra::Rendering;

// Generates scenery into a chunk-data file, or loads such a file and prints its totals. Generating
// parses the options, checks coordinates and the computed file size, builds and serializes the
// chunk, loads the bytes back and only then writes them. Inspecting reads a size-capped file
// through the same loader and counts what it holds. Wrong arguments are thrown as Usage and become
// status 2 in main, while the commands print and return their own read, load and write failures.
enum ExitCode : int
{
    k_Ok = 0,
    k_Invalid = 1,
    k_Usage = 2,
    k_Failure = 3,
};

/// Largest chunk-data file written or read here.
constexpr std::uint64_t k_MaxFileBytes = 256ULL << 20;

// The limits appear here as plain text, so they have to be kept in step with the loader's
// constants, k_MaxFileBytes and the option ranges in Generate.
constexpr const char* k_Help = R"(usage: keldra-scenery <command> [options]

Commands:
  generate --kind grass|forest|props --out <file> [options]
      Writes a chunk-data file ("KICD" version 1) of generated scenery. The parameters are checked
      against the loader's limits before anything is generated (coordinates within +-1000000,
      names up to 4096 bytes, at most 256 MiB of file), the chunk is loaded back before it is
      written, and the file is replaced only once it is complete.
      --name <text>            chunk name (default "scenery")
      --prototypes <a,b,...>   prototype names (default "proto0")
      --origin <x,z>           corner of the area (default 0,0)
      --size <x,z>             extent of the area (default 64,64)
      --spacing <m>            grass only: grid spacing (default 4)
      --units <n>              grass only: units per prototype and grid (default 8)
      --count <n>              forest and props only: number of grids (default 100)
      --seed <n>               random seed (default 1)
  inspect <file>
      Checks a chunk-data file (a regular file of at most 256 MiB) and prints its counts.

Values follow their option or an '=' (--count=10); whole numbers are decimal or 0x hex. An
option given twice or one that does not apply to the kind is refused. Also --help, --version.

Exit status:
  0   success
  1   inspect: the file is refused by the loader (the reason follows)
  2   usage error, or parameters beyond the loader's limits (the limit is named)
  3   input/output error (the file and the OS reason follow)
)";

// Thrown for arguments that cannot be used, whether they fail to parse or exceed a limit; main
// prints the message with a pointer to --help.
struct Usage
{
    std::string message;
};

using Keldra::Tools::ParseDecimal;
using Keldra::Tools::ParseUnsigned;

constexpr double k_Max = InstancingChunkDataLoader::k_MaxCoordinate;

// Splits at commas and keeps empty parts: "a,,b" gives "a", "" and "b", and an empty text gives
// one empty part. The result therefore has at least one element.
std::vector<std::string> Split(std::string_view text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The comparison includes the end so that a trailing comma yields a last empty part. For "a,b"
    // (size 3) start goes 0, 2, 4 and the loop ends, because the last part moves start past the
    // size.
    while (start <= text.size())
    {
        const std::size_t comma = text.find(',', start);
        const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
        parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Makes a setter for an "x,z" option. It stores a reference to the target, which must outlive the
// parse, and the z value goes into the vector's y component.
Keldra::Tools::ToolCommandLine::Setter Pair(glm::vec2& target, double min, double max)
{
    return [&target, min, max](const std::string& text) -> std::string
    {
        const auto parts = Split(text);
        if (parts.size() != 2)
        {
            return "expected x,z";
        }
        double x = 0;
        double z = 0;
        std::string error = ParseDecimal(parts[0], min, max, x);
        if (error.empty())
        {
            error = ParseDecimal(parts[1], min, max, z);
        }
        // Runs even after an error, when a part may still be 0; the returned error is what tells
        // the parser to refuse the value. The range was checked in double, before the narrowing to
        // float.
        target = {static_cast<float>(x), static_cast<float>(z)};
        return error.empty() ? error : error + " for each of x and z";
    };
}

/// The file size the chunk `params` describe will have, computed without building it.
double PlannedBytes(const SceneryParams& params, const std::vector<std::string>& names, double& grids)
{
    // Sums in double, because the largest accepted options would overflow 64-bit integers. With
    // the name "scenery" and the prototype "proto0" the fixed part is 79 bytes and the prototype
    // name adds 10, so 89 bytes come before the grids. These sizes must match what Serialize
    // writes, or the limit check in Generate is off.
    double bytes = 48 + 4 + static_cast<double>(params.name.size()) + 4 + 4 + 4 + 4 + 4;
    for (const std::string& name : names)
    {
        bytes += 4 + static_cast<double>(name.size());
    }
    const double prototypes = static_cast<double>(names.size());
    if (params.kind == SceneryKind::GrassField)
    {
        // Part of a spacing still needs a whole grid, and a size of 0 still gives one: 65 at
        // spacing 4 is 16.25, so 17 grids. The spacing is at least 0.01 when it comes from the
        // option, so the division stays finite.
        const double nx = std::max(1.0, std::ceil(static_cast<double>(params.size.x) / params.gridSpacing));
        const double nz = std::max(1.0, std::ceil(static_cast<double>(params.size.y) / params.gridSpacing));
        grids = nx * nz;
        // For a 64 by 64 area, spacing 4, one prototype and 8 units: 16 * 16 = 256 grids of 20 + 8
        // + 64 * 8 = 540 bytes, which is 138240 bytes plus the 89 above.
        return bytes + grids * (20 + prototypes * (8 + 64.0 * params.unitsPerGrid));
    }
    grids = params.count;
    // A forest grid has one data block per prototype, a props grid just one, and each block has a
    // single unit. With three prototypes a forest grid takes 20 + 3 * 72 = 236 bytes and a props
    // grid 92.
    const double data = params.kind == SceneryKind::Forest ? prototypes : 1;
    return bytes + grids * (20 + data * (8 + 64));
}

// Returns the exit status for input that was accepted and throws Usage for options it refuses. No
// output is written until the generated bytes have passed the loader.
int Generate(const std::vector<std::string>& args)
{
    SceneryParams params;
    std::vector<std::string> names{"proto0"};
    std::string out;
    std::string kind;
    Keldra::Tools::ToolCommandLine command("keldra-scenery generate", "", "");
    // The setters write straight into the locals above, which live until the parse is done. The
    // AppliesWhen conditions are lambdas so that they read the kind when they are called, not its
    // default at the time they are registered.
    command
        .Value("--kind", "K", "",
               [&](const std::string& value) -> std::string
               {
                   // Kept as text besides params.kind, because the enum has a value even when
                   // --kind was not given; the empty string shows that case later.
                   kind = value;
                   if (value == "grass")
                       params.kind = SceneryKind::GrassField;
                   else if (value == "forest")
                       params.kind = SceneryKind::Forest;
                   else if (value == "props")
                       params.kind = SceneryKind::Props;
                   else
                       return "expected grass, forest or props";
                   return {};
               })
        .Value("--out", "FILE", "",
               [&](const std::string& value) -> std::string
               {
                   out = value;
                   return value.empty() ? "expected a file name" : "";
               })
        .Value("--name", "TEXT", "",
               [&](const std::string& value) -> std::string
               {
                   params.name = value;
                   return value.size() > InstancingChunkDataLoader::k_MaxStringLength
                              ? "longer than the 4096 bytes a chunk name may have"
                              : "";
               })
        .Value("--prototypes", "A,B", "",
               [&](const std::string& value) -> std::string
               {
                   // Replaces the default "proto0" instead of adding to it. Empty names between
                   // commas are kept as prototypes.
                   names = Split(value);
                   for (const std::string& name : names)
                   {
                       if (name.size() > InstancingChunkDataLoader::k_MaxStringLength)
                       {
                           return "a name is longer than the 4096 bytes a prototype name may have";
                       }
                   }
                   return names.size() > 4096 ? "more than 4096 prototypes" : "";
               })
        .Value("--origin", "X,Z", "", Pair(params.origin, -k_Max, k_Max))
        .Value("--size", "X,Z", "", Pair(params.size, 0, 2 * k_Max))
        .Value("--spacing", "M", "",
               [&](const std::string& value) -> std::string
               {
                   double spacing = 0;
                   std::string error = ParseDecimal(value, 0, k_Max, spacing);
                   params.gridSpacing = static_cast<float>(spacing);
                   // ParseDecimal accepts 0 and up, so the smallest spacing is enforced here:
                   // 0.005 parses but is refused. The lower bound keeps the grid count in
                   // PlannedBytes finite.
                   return error.empty() && spacing < 0.01 ? "expected at least 0.01" : error;
               })
        .Value("--units", "N", "", Keldra::Tools::NumberInto(params.unitsPerGrid, 0, 1 << 20))
        .Value("--count", "N", "", Keldra::Tools::NumberInto(params.count, 0, 1 << 30))
        .Value("--seed", "N", "", Keldra::Tools::NumberInto(params.seed, 0, ~0ULL))
        .AppliesWhen(
            "--spacing", [&] { return params.kind == SceneryKind::GrassField; },
            "applies to --kind grass only")
        .AppliesWhen(
            "--units", [&] { return params.kind == SceneryKind::GrassField; }, "applies to --kind grass only")
        .AppliesWhen(
            "--count", [&] { return params.kind != SceneryKind::GrassField; },
            "applies to --kind forest and props only");
    std::string error;
    if (const auto exit = command.Parse(args, &error))
    {
        if (*exit == 0)
        {
            return k_Ok;
        }
        throw Usage{error};
    }
    // The parser does not know that these two are required, so their absence is found here.
    if (kind.empty() || out.empty())
    {
        throw Usage{"generate needs --kind and --out"};
    }
    // The loader's limits, before anything is generated: every coordinate (grid centres, units
    // jittered by up to a spacing, radii) within its bound.
    const double reach = params.kind == SceneryKind::GrassField ? 2.0 * params.gridSpacing : 4.0;
    // Axis 0 is x and axis 1 is z. With grass at spacing 4 the reach is 8, so origin 999990 and
    // size 64 give 999990 + 64 + 8 = 1000062, which is refused. The message shows the larger
    // distance of the two ends.
    for (int axis = 0; axis < 2; ++axis)
    {
        const double low = params.origin[axis];
        const double high = low + static_cast<double>(params.size[axis]) + reach;
        if (low - reach < -k_Max || high > k_Max)
        {
            throw Usage{"--origin and --size reach " +
                        std::to_string(static_cast<long long>(std::max(-low + reach, high))) +
                        ", beyond the +-1000000 a chunk-data coordinate may have"};
        }
    }
    double grids = 0;
    const double bytes = PlannedBytes(params, names, grids);
    // Refuses before memory is taken for the chunk. For example, 256 grass grids with 20000 units
    // of one prototype need 256 * 1280028 bytes, about 328 million, which is over the limit of
    // 268435456.
    if (grids > 0xffffffffULL || bytes > static_cast<double>(k_MaxFileBytes))
    {
        // The cap of 1e18 keeps the conversion to a 64-bit integer defined, since the computed
        // size can be far larger than that type holds.
        throw Usage{
            "these parameters make " +
            Keldra::Tools::ByteSize(static_cast<std::uint64_t>(std::min(bytes, 1e18))) + " (" +
            std::to_string(static_cast<unsigned long long>(grids)) +
            " grids), more than the 256 MiB a chunk-data file may hold here: lower --units, --count or "
            "--size, or raise --spacing"};
    }

    // One null entry per name: the generator gets the number of prototypes from this list, while
    // the names themselves go to Serialize, in the same order.
    params.prototypes.assign(names.size(), nullptr);
    const InstancingChunkData chunk = MakeScenery(params);
    const std::vector<std::uint8_t> file = InstancingChunkDataLoader::Serialize(chunk, names);
    // Never write what the loader would refuse.
    if (const InstancingChunkDataLoadResult check = InstancingChunkDataLoader::Load(file, nullptr, out);
        !check)
    {
        std::cerr << "keldra-scenery: not written: the loader would refuse the generated chunk: "
                  << check.error << "\n";
        // Not a usage error: the options passed the checks above, so a refusal at this point is
        // reported as status 3.
        return k_Failure;
    }
    if (const std::string problem = Keldra::Tools::WriteFileAtomically(
            out, std::string_view(reinterpret_cast<const char*>(file.data()), file.size()), false);
        !problem.empty())
    {
        std::cerr << "keldra-scenery: " << problem << "\n";
        return k_Failure;
    }
    std::cout << out << ": " << chunk.gridList.size() << " grids, " << file.size() << " bytes\n";
    return k_Ok;
}

// Keeps two failures apart: a file that cannot be read returns k_Failure, and one that was read
// but refused by the loader returns k_Invalid.
int Inspect(const std::vector<std::string>& args)
{
    std::vector<std::string> files;
    Keldra::Tools::ToolCommandLine command("keldra-scenery inspect", "", "");
    command.Positionals("<file>", 1, files);
    std::string error;
    if (const auto exit = command.Parse(args, &error))
    {
        if (*exit == 0)
        {
            return k_Ok;
        }
        throw Usage{"inspect: " + error};
    }
    const std::string& path = files[0];
    const Keldra::Tools::BoundedRead read =
        Keldra::Tools::ReadBoundedFile(path, k_MaxFileBytes, "chunk-data file");
    if (!read.bytes)
    {
        std::cerr << "keldra-scenery: " << read.error << "\n";
        return k_Failure;
    }
    // The null argument stands where a caller could supply more than the bytes; the counts and
    // names below come from the load result alone.
    const InstancingChunkDataLoadResult result = InstancingChunkDataLoader::Load(*read.bytes, nullptr, path);
    if (!result)
    {
        std::cerr << "keldra-scenery: " << path << " refused: " << result.error << "\n";
        return k_Invalid;
    }
    // Totals over the whole chunk: each grid adds its number of data blocks, and each block adds
    // its units. A forest of 100 grids with 3 prototypes gives 300 grid data and 300 units. The
    // chunk is read only after the result was tested.
    std::size_t data = 0;
    std::size_t units = 0;
    for (const InstancingGrid& grid : result.chunk->gridList)
    {
        data += grid.gridDataList.size();
        for (const InstancingGridData& d : grid.gridDataList)
        {
            units += d.renderUnitList.size();
        }
    }
    std::cout << "name: " << result.chunk->name << "\nprototypes:";
    for (const std::string& name : result.prototypeNames)
    {
        std::cout << ' ' << name;
    }
    std::cout << "\ngrids: " << result.chunk->gridList.size() << "\ngrid data: " << data
              << "\nunits: " << units << "\ngrass: " << (result.chunk->isGrass ? "yes" : "no") << "\n";
    return k_Ok;
}

} // namespace

int main(int argc, char** argv)
{
    // Leaves out the program name, so args[0] is the command.
    std::vector<std::string> args(argv + 1, argv + argc);
    try
    {
        if (args.empty() || args[0] == "--help" || args[0] == "-h")
        {
            (args.empty() ? std::cerr : std::cout) << k_Help;
            // Running without arguments is a usage error, with the help on stderr and status 2;
            // asking for help prints it on stdout and returns 0.
            return args.empty() ? k_Usage : k_Ok;
        }
        if (args[0] == "--version")
        {
            std::cout << "keldra-scenery " << Keldra::Tools::ToolVersion() << "\n";
            return k_Ok;
        }
        // A copy, not a reference: the erase below shifts the elements, and a reference would then
        // name the first option.
        const std::string command = args[0];
        args.erase(args.begin());
        // Searched before the command runs, so "generate --help" works without --kind and --out.
        if (std::find(args.begin(), args.end(), "--help") != args.end())
        {
            std::cout << k_Help;
            return k_Ok;
        }
        if (command == "generate")
        {
            return Generate(args);
        }
        if (command == "inspect")
        {
            return Inspect(args);
        }
        throw Usage{"unknown command '" + command + "' (the commands are generate and inspect)"};
    }
    catch (const Usage& usage)
    {
        std::cerr << "keldra-scenery: " << usage.message << "\n(see --help)\n";
        return k_Usage;
    }
    catch (const std::bad_alloc&)
    {
        std::cerr << "keldra-scenery: out of memory\n";
        return k_Failure;
    }
    catch (const std::exception& e)
    {
        // Takes the remaining standard exceptions, so that they end with a message and status 3
        // instead of terminating the program.
        std::cerr << "keldra-scenery: " << e.what() << "\n";
        return k_Failure;
    }
}
