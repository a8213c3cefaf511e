/*
 * Generates instancing chunks from parameters and a seed, either as one chunk or as a
 * row-by-column set of tiles. Grass fills a regular lattice of grids with many jittered units per
 * prototype, while the other kinds scatter grids at random with one unit per grid data. Each chunk
 * draws from a single generator in loop order, so adding or removing a draw changes whatever is
 * placed after it. The tile builder only varies the parameters and calls the chunk builder for
 * each tile.
 */
#include "keldra/rendering/instancing/ScenerySynth.h"

#include <algorithm>
#include <cmath>
#include <glm/gtc/matrix_transform.hpp>

namespace Keldra::Rendering
{

namespace
{

/// SplitMix64: small, fast and identical everywhere.
class Random
{
public:
    explicit Random(std::uint64_t seed) : m_State(seed) {}

    std::uint64_t Next() noexcept
    {
        // The state only steps by a constant; the mixing below works on a copy, and unsigned
        // overflow wraps by definition.
        std::uint64_t z = (m_State += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    /// Uniform in [0, 1).
    float Unit() noexcept { return static_cast<float>(Next() >> 40) * (1.0f / 16777216.0f); }
    float Range(float lo, float hi) noexcept { return lo + (hi - lo) * Unit(); }

private:
    std::uint64_t m_State;
};

glm::mat4 Transform(const glm::vec3& position, float yawDegrees, float scale)
{
    // Each call multiplies on the right, so a vertex is scaled first, then turned about Y, then
    // moved to the position.
    glm::mat4 m = glm::translate(glm::mat4(1.0f), position);
    m = glm::rotate(m, glm::radians(yawDegrees), glm::vec3(0.0f, 1.0f, 0.0f));
    return glm::scale(m, glm::vec3(scale));
}

void AddUnit(InstancingGridData& data, const glm::mat4& matrix)
{
    InstancingRenderUnit unit;
    unit.matrix = matrix;
    data.renderUnitList.push_back(unit);
}

} // namespace

InstancingChunkData MakeScenery(const SceneryParams& params)
{
    InstancingChunkData chunk;
    chunk.name = params.name;
    chunk.prototypeList = params.prototypes;
    if (chunk.prototypeList.empty())
    {
        // A null entry keeps the count at 1 or more; without it the modulo for props would divide
        // by zero and the other kinds would produce grids with no data.
        chunk.prototypeList.push_back(nullptr);
    }
    chunk.isGrass = params.kind == SceneryKind::GrassField;
    const int prototypes = static_cast<int>(chunk.prototypeList.size());
    Random random(params.seed);

    switch (params.kind)
    {
    case SceneryKind::GrassField:
    {
        // Zero, negative and NaN spacings fail the comparison and take the fallback, so the
        // divisions below stay valid.
        const float spacing = params.gridSpacing > 0.0f ? params.gridSpacing : 4.0f;
        // Rounding up covers the whole area, so the last cells may overhang it: size 10 with
        // spacing 4 gives 3 cells, with centres 2, 6 and 10 from the origin, covering 12.
        const int nx = std::max(1, static_cast<int>(std::ceil(params.size.x / spacing)));
        const int nz = std::max(1, static_cast<int>(std::ceil(params.size.y / spacing)));
        const int units = std::max(0, params.unitsPerGrid);
        chunk.gridList.reserve(static_cast<std::size_t>(nx) * static_cast<std::size_t>(nz));
        for (int ix = 0; ix < nx; ++ix)
        {
            for (int iz = 0; iz < nz; ++iz)
            {
                InstancingGrid grid;
                grid.position = {params.origin.x + (static_cast<float>(ix) + 0.5f) * spacing, params.height,
                                 params.origin.y + (static_cast<float>(iz) + 0.5f) * spacing};
                // Half the diagonal of the square cell, so the sphere reaches its corners: spacing
                // 4 gives about 2.83. It bounds the unit positions, not the extent of their
                // meshes.
                grid.radius = spacing * 0.70710678f;
                for (int p = 0; p < prototypes; ++p)
                {
                    InstancingGridData data;
                    data.prototypeIndex = p;
                    data.renderUnitList.reserve(static_cast<std::size_t>(units));
                    for (int u = 0; u < units; ++u)
                    {
                        // Offsets stay within half a spacing of the centre, which keeps the unit
                        // in its cell. As the places are random, the first units of the list, the
                        // ones kept at a lower density, are still spread over the cell.
                        const glm::vec3 at =
                            grid.position + glm::vec3(random.Range(-0.5f, 0.5f) * spacing, 0.0f,
                                                      random.Range(-0.5f, 0.5f) * spacing);
                        AddUnit(data, Transform(at, random.Range(0.0f, 360.0f), random.Range(0.8f, 1.2f)));
                    }
                    grid.gridDataList.push_back(std::move(data));
                }
                chunk.gridList.push_back(std::move(grid));
            }
        }
        break;
    }
    case SceneryKind::Forest:
    case SceneryKind::Props:
    {
        const int count = std::max(0, params.count);
        chunk.gridList.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
        {
            InstancingGrid grid;
            grid.position = {params.origin.x + random.Unit() * params.size.x, params.height,
                             params.origin.y + random.Unit() * params.size.y};
            const float yaw = random.Range(0.0f, 360.0f);
            const glm::mat4 matrix = Transform(grid.position, yaw, random.Range(0.8f, 1.25f));
            if (params.kind == SceneryKind::Forest)
            {
                grid.radius = 3.0f;
                for (int p = 0; p < prototypes; ++p)
                {
                    // Every prototype gets the same matrix, so they stand together as one object
                    // that is culled and faded as a whole.
                    InstancingGridData data;
                    data.prototypeIndex = p;
                    AddUnit(data, matrix);
                    grid.gridDataList.push_back(std::move(data));
                }
            }
            else
            {
                grid.radius = 1.0f;
                InstancingGridData data;
                // Prototypes are taken in turn: with 3 of them, i = 4 gives prototype 1.
                data.prototypeIndex = i % prototypes;
                AddUnit(data, matrix);
                grid.gridDataList.push_back(std::move(data));
            }
            chunk.gridList.push_back(std::move(grid));
        }
        break;
    }
    }
    return chunk;
}

std::vector<std::shared_ptr<InstancingChunkData>> MakeSceneryTiles(const SceneryParams& params, int tilesX,
                                                                   int tilesZ, float tileSize)
{
    std::vector<std::shared_ptr<InstancingChunkData>> tiles;
    // Negative counts are clamped before the cast, which would otherwise turn them into huge
    // sizes; the loops then add no tiles.
    tiles.reserve(static_cast<std::size_t>(std::max(0, tilesX)) *
                  static_cast<std::size_t>(std::max(0, tilesZ)));
    for (int ix = 0; ix < tilesX; ++ix)
    {
        for (int iz = 0; iz < tilesZ; ++iz)
        {
            // Fields not overwritten here apply to each tile in full: a count of 100 over 2 by 2
            // tiles places 400 grids. The incoming size is replaced by the tile size.
            SceneryParams tile = params;
            tile.origin = params.origin +
                          glm::vec2(static_cast<float>(ix) * tileSize, static_cast<float>(iz) * tileSize);
            tile.size = glm::vec2(tileSize);
            tile.name = params.name + "_" + std::to_string(ix) + "_" + std::to_string(iz);
            // Gives each tile its own seed as long as tilesZ is at most 7919; tile (1, 2) adds
            // 7921 to the scaled base seed.
            tile.seed = params.seed * 1000003ull + static_cast<std::uint64_t>(ix) * 7919ull +
                        static_cast<std::uint64_t>(iz);
            tiles.push_back(std::make_shared<InstancingChunkData>(MakeScenery(tile)));
        }
    }
    return tiles;
}

} // namespace Keldra::Rendering
