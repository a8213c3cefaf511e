#pragma once
/// @file ScenerySynth.h
/// @brief Deterministic scenery for tests, benchmarks and tools: grass fields, forests and prop
/// scatters as chunk data.
///
/// The same parameters give the same chunk on every platform (own random generator, no standard
/// distributions).

#include "keldra/rendering/instancing/InstancingChunkData.h"

#include <cstdint>
#include <glm/vec2.hpp>
#include <memory>
#include <string>
#include <vector>

namespace Keldra::Rendering
{

enum class SceneryKind : std::uint8_t
{
    /// Grids on a square lattice of `gridSpacing`; each grid holds `unitsPerGrid` jittered units of
    /// every prototype.
    GrassField,
    /// `count` trees at random places; each tree is one grid with one unit of every prototype
    /// (trunk, crown, ...) at the same transform.
    Forest,
    /// `count` props at random places; each is one grid with one unit of one prototype, taken in turn.
    Props,
};

struct SceneryParams
{
    SceneryKind kind = SceneryKind::GrassField;
    std::string name = "scenery";
    /// Prototypes of the chunk (at least one; null entries are allowed and stay null).
    std::vector<const Platform::Render::RenderObject*> prototypes;
    /// The x/z area covered: [origin, origin + size].
    glm::vec2 origin{0.0f};
    glm::vec2 size{64.0f};
    float height = 0.0f;
    /// Grass: lattice spacing (and grid diameter).
    float gridSpacing = 4.0f;
    /// Grass: units per prototype and grid.
    int unitsPerGrid = 8;
    /// Forest and props: number of grids.
    int count = 100;
    std::uint64_t seed = 1;
};

/// Builds the chunk `params` describe. Grass grids have radius spacing·√2/2, trees 3, props 1.
InstancingChunkData MakeScenery(const SceneryParams& params);

/// A square of `tilesX` × `tilesZ` chunks of side `tileSize` starting at `params.origin`, each
/// built from `params` with its own origin, name ("<name>_<ix>_<iz>") and seed.
std::vector<std::shared_ptr<InstancingChunkData>> MakeSceneryTiles(const SceneryParams& params, int tilesX,
                                                                   int tilesZ, float tileSize);

} // namespace Keldra::Rendering
