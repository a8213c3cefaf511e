// Chunk-data files ("KICD"): the input is a whole file. It is loaded without a resolver and with
// one that knows every name; a file that loads must serialize back to the same bytes.

#include "FuzzSupport.h"

#include "keldra/platform/render/RenderComponents.h"
#include "keldra/rendering/instancing/InstancingChunkDataFile.h"

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>
#include <string_view>

using Keldra::Rendering::InstancingChunkDataLoader;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Keldra::Fuzz::InstallQuietHost();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Keldra::Platform::Render::RenderObject s_Prototype{};
    const std::span<const std::uint8_t> bytes(data, size);

    const auto inspected = InstancingChunkDataLoader::Load(bytes, nullptr, "fuzz");
    const auto resolved = InstancingChunkDataLoader::Load(
        bytes, [](std::string_view) { return &s_Prototype; }, "fuzz");
    if (static_cast<bool>(inspected) != static_cast<bool>(resolved))
    {
        std::abort(); // a resolver that knows every name changes nothing else
    }
    if (!resolved)
    {
        if (resolved.error.empty() || inspected.error != resolved.error)
        {
            std::abort(); // a refusal always has its reason
        }
        return 0;
    }
    const auto again = InstancingChunkDataLoader::Serialize(*resolved.chunk, resolved.prototypeNames);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data))
    {
        std::abort(); // what was read is written back unchanged
    }
    return 0;
}
