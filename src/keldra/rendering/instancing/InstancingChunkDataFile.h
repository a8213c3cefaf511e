#pragma once
/// @file InstancingChunkDataFile.h
/// @brief The chunk-data file ("KICD"): a compact, versioned binary form of `InstancingChunkData`,
/// with a loader that checks every count, index and value before anything is used.
///
/// Layout, version 1 (all integers little-endian, floats IEEE-754 binary32 little-endian):
///
///     header   char[4] "KICD", u32 version (= 1), u32 flags (bit 0 isGrass, bit 1 useLightProbes,
///              other bits must be 0), i32 maxLOD,
///              f32[2] lodDistanceUltra, f32[2] lodDistanceHigh, f32[2] lodDistanceMedium,
///              f32[2] lodDistanceLow
///     string   name, string brushCollectionName            (string = u32 length + UTF-8 bytes)
///     u32      prototype count, then one string (the prototype's name) per prototype
///     u32      light-probe count, then 27 f32 per probe
///     u32      occlusion-probe count, then 4 f32 per probe
///     u32      grid count, then per grid:
///                  f32[3] position, f32 radius, u32 grid-data count, then per grid datum:
///                      i32 prototypeIndex, u32 unit count, then 16 f32 per unit (column-major matrix)
///
/// The file holds no runtime state: loaded grids start hidden, not fading, not destroyed.
///
/// The loader refuses (logs one error naming the source and the reason, returns no chunk):
/// a wrong magic, an unknown version or unknown flag bits; a count that the remaining bytes
/// cannot hold (checked before anything is allocated); strings above `k_MaxStringLength`;
/// a value that is not finite; a distance preset whose last value is not positive or whose values
/// decrease; a position coordinate beyond ±`k_MaxCoordinate`; a negative radius or one beyond
/// `k_MaxCoordinate`; a `prototypeIndex` outside the prototype list; bytes after the last grid.
/// `maxLOD` must lie in 0..14.
///
/// Prototypes are stored by name and resolved through the caller's resolver; a name the resolver
/// does not know is refused too (the scenery would silently not draw). Without a resolver every
/// prototype stays null (inspection tools); controllers skip grid data of null prototypes.
///
/// Threads: any thread (the loader touches no shared state except the engine log).

#include "keldra/rendering/instancing/InstancingChunkData.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Keldra::Rendering
{

/// A loaded chunk and its prototype names (parallel to `prototypeList`).
struct InstancingChunkDataLoadResult
{
    std::shared_ptr<InstancingChunkData> chunk;
    std::vector<std::string> prototypeNames;
    /// Why the chunk was refused (empty on success).
    std::string error;

    explicit operator bool() const noexcept { return chunk != nullptr; }
};

class InstancingChunkDataLoader
{
public:
    static constexpr char k_Magic[4] = {'K', 'I', 'C', 'D'};
    static constexpr std::uint32_t k_Version = 1;
    /// Largest accepted |coordinate| and radius: far beyond any playable world, small enough that
    /// cell layouts over the range stay bounded.
    static constexpr float k_MaxCoordinate = 1.0e6f;
    static constexpr std::uint32_t k_MaxStringLength = 4096;

    /// Prototype name -> source object (null: unknown).
    using PrototypeResolver = std::function<const Platform::Render::RenderObject*(std::string_view name)>;

    /// Parses `bytes`; `sourceName` names the data in the error message.
    static InstancingChunkDataLoadResult Load(std::span<const std::uint8_t> bytes,
                                              const PrototypeResolver& resolver, std::string_view sourceName);
    /// Reads `path` through the host's file system and parses it.
    static InstancingChunkDataLoadResult LoadFile(const std::filesystem::path& path,
                                                  const PrototypeResolver& resolver);

    /// The file form of `chunk`. `prototypeNames` names each prototype (missing entries are
    /// written as the prototype object's name, or empty).
    static std::vector<std::uint8_t> Serialize(const InstancingChunkData& chunk,
                                               std::span<const std::string> prototypeNames = {});
    /// Writes the file form through the host's file system; false when it could not be written.
    static bool SaveFile(const std::filesystem::path& path, const InstancingChunkData& chunk,
                         std::span<const std::string> prototypeNames = {});
};

} // namespace Keldra::Rendering
