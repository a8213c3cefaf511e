// keldra-scenery: writes chunk-data files of generated scenery and prints what a file holds.
#include "keldra/rendering/instancing/InstancingChunkDataFile.h"
#include "keldra/rendering/instancing/ScenerySynth.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace
{

using namespace Keldra::Rendering;

enum ExitCode : int
{
    k_Ok = 0,
    k_Invalid = 1,
    k_Usage = 2,
    k_Failure = 3,
};

constexpr const char* k_Help = R"(usage: keldra-scenery <command> [options]

Commands:
  generate --kind grass|forest|props --out <file> [options]
      Writes a chunk-data file ("KICD" version 1) of generated scenery.
      --name <text>            chunk name (default "scenery")
      --prototypes <a,b,...>   prototype names (default "proto0")
      --origin <x,z>           corner of the area (default 0,0)
      --size <x,z>             extent of the area (default 64,64)
      --spacing <m>            grass: grid spacing (default 4)
      --units <n>              grass: units per prototype and grid (default 8)
      --count <n>              forest, props: number of grids (default 100)
      --seed <n>               random seed (default 1)
  inspect <file>
      Checks a chunk-data file and prints its counts; exit code 1 when it is refused.

Exit codes: 0 success, 1 invalid file, 2 usage error, 3 input/output error.
)";

struct Usage
{
    std::string message;
};

template <class T> T Number(std::string_view text, const char* what)
{
    T value{};
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size())
    {
        throw Usage{std::string("bad number for ") + what + ": " + std::string(text)};
    }
    return value;
}

std::vector<std::string> Split(std::string_view text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size())
    {
        const std::size_t comma = text.find(',', start);
        const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
        parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

glm::vec2 Pair(std::string_view text, const char* what)
{
    const auto parts = Split(text);
    if (parts.size() != 2)
    {
        throw Usage{std::string(what) + " takes x,z"};
    }
    return {Number<float>(parts[0], what), Number<float>(parts[1], what)};
}

int Generate(const std::vector<std::string_view>& args)
{
    SceneryParams params;
    std::vector<std::string> names{"proto0"};
    std::string out;
    bool hasKind = false;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const std::string_view option = args[i];
        if (i + 1 >= args.size())
        {
            throw Usage{"missing value for " + std::string(option)};
        }
        const std::string_view value = args[++i];
        if (option == "--kind")
        {
            hasKind = true;
            if (value == "grass")
                params.kind = SceneryKind::GrassField;
            else if (value == "forest")
                params.kind = SceneryKind::Forest;
            else if (value == "props")
                params.kind = SceneryKind::Props;
            else
                throw Usage{"unknown kind: " + std::string(value)};
        }
        else if (option == "--out")
            out = value;
        else if (option == "--name")
            params.name = value;
        else if (option == "--prototypes")
            names = Split(value);
        else if (option == "--origin")
            params.origin = Pair(value, "--origin");
        else if (option == "--size")
            params.size = Pair(value, "--size");
        else if (option == "--spacing")
            params.gridSpacing = Number<float>(value, "--spacing");
        else if (option == "--units")
            params.unitsPerGrid = Number<int>(value, "--units");
        else if (option == "--count")
            params.count = Number<int>(value, "--count");
        else if (option == "--seed")
            params.seed = Number<unsigned long long>(value, "--seed");
        else
            throw Usage{"unknown option: " + std::string(option)};
    }
    if (!hasKind || out.empty())
    {
        throw Usage{"generate needs --kind and --out"};
    }
    if (params.gridSpacing <= 0.0f || params.unitsPerGrid < 0 || params.count < 0 || params.size.x < 0.0f ||
        params.size.y < 0.0f)
    {
        throw Usage{"sizes, spacing and counts must not be negative (spacing above 0)"};
    }
    params.prototypes.assign(names.size(), nullptr);
    const InstancingChunkData chunk = MakeScenery(params);
    const std::vector<std::uint8_t> bytes = InstancingChunkDataLoader::Serialize(chunk, names);
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file)
    {
        std::cerr << "keldra-scenery: cannot write " << out << "\n";
        return k_Failure;
    }
    std::cout << out << ": " << chunk.gridList.size() << " grids, " << bytes.size() << " bytes\n";
    return k_Ok;
}

int Inspect(const std::vector<std::string_view>& args)
{
    if (args.size() != 1)
    {
        throw Usage{"inspect takes one file"};
    }
    const std::string path(args[0]);
    std::ifstream file(path, std::ios::binary);
    if (!file)
    {
        std::cerr << "keldra-scenery: cannot read " << path << "\n";
        return k_Failure;
    }
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                          std::istreambuf_iterator<char>());
    const InstancingChunkDataLoadResult result = InstancingChunkDataLoader::Load(bytes, nullptr, path);
    if (!result)
    {
        std::cerr << "keldra-scenery: " << path << " refused: " << result.error << "\n";
        return k_Invalid;
    }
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
    std::vector<std::string_view> args(argv + 1, argv + argc);
    try
    {
        if (args.empty() || args[0] == "--help" || args[0] == "-h")
        {
            std::cout << k_Help;
            return args.empty() ? k_Usage : k_Ok;
        }
        const std::string_view command = args[0];
        args.erase(args.begin());
        if (command == "generate")
        {
            return Generate(args);
        }
        if (command == "inspect")
        {
            return Inspect(args);
        }
        throw Usage{"unknown command: " + std::string(command)};
    }
    catch (const Usage& usage)
    {
        std::cerr << "keldra-scenery: " << usage.message << "\n" << k_Help;
        return k_Usage;
    }
    catch (const std::exception& e)
    {
        std::cerr << "keldra-scenery: " << e.what() << "\n";
        return k_Failure;
    }
}
