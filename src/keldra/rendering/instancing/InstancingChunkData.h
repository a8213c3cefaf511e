#pragma once
/// @file InstancingChunkData.h
/// @brief Chunk data of static instances: prototypes and grids, as the content tools produce them,
/// with an in-memory builder.

#include "keldra/platform/render/RenderComponents.h"
#include "keldra/rendering/instancing/InstancingGrid.h"

#include <array>
#include <glm/vec2.hpp>
#include <glm/vec4.hpp>
#include <span>
#include <string>
#include <vector>

namespace Keldra::Rendering
{

/// A chunk of static scenery. Controllers read it and write only the runtime fields of its grids.
/// While a chunk is loaded in a controller, its grid and unit arrays must not be resized (the
/// controller keeps pointers to the units) and the chunk must stay alive.
struct InstancingChunkData
{
    /// Name of the asset, used in messages.
    std::string name;
    /// Prototypes; grid data refer to them by index. Entries may be null.
    std::vector<const Platform::Render::RenderObject*> prototypeList;
    std::vector<InstancingGrid> gridList;
    /// Light-probe coefficient sets (27 floats each) and occlusion probes; not read by the controllers.
    std::vector<std::array<float, 27>> lightProbeList;
    std::vector<glm::vec4> occlusionProbeList;
    bool isGrass = false;
    bool useLightProbes = false;
    int maxLOD = 2;
    // Distance presets for the caller; not read by the controllers.
    glm::vec2 lodDistanceUltra{50.0f, 100.0f};
    glm::vec2 lodDistanceHigh{50.0f, 100.0f};
    glm::vec2 lodDistanceMedium{30.0f, 60.0f};
    glm::vec2 lodDistanceLow{30.0f, 60.0f};
    std::string brushCollectionName;
};

/// Builds chunk data in memory (tests, tools, procedural content).
class InstancingChunkDataBuilder
{
public:
    explicit InstancingChunkDataBuilder(std::string name = {}) { m_Data.name = std::move(name); }

    /// Appends a prototype and returns its index.
    int AddPrototype(const Platform::Render::RenderObject* prototype)
    {
        m_Data.prototypeList.push_back(prototype);
        return static_cast<int>(m_Data.prototypeList.size()) - 1;
    }

    /// Appends a grid and returns its index.
    int AddGrid(const glm::vec3& position, float radius)
    {
        InstancingGrid grid;
        grid.position = position;
        grid.radius = radius;
        m_Data.gridList.push_back(std::move(grid));
        return static_cast<int>(m_Data.gridList.size()) - 1;
    }

    /// Appends to grid `grid` the instances of prototype `prototypeIndex`.
    InstancingChunkDataBuilder& AddGridData(int grid, int prototypeIndex, std::span<const glm::mat4> matrices)
    {
        InstancingGridData data;
        data.prototypeIndex = prototypeIndex;
        data.renderUnitList.reserve(matrices.size());
        for (const glm::mat4& m : matrices)
        {
            InstancingRenderUnit unit;
            unit.matrix = m;
            data.renderUnitList.push_back(unit);
        }
        m_Data.gridList.at(static_cast<std::size_t>(grid)).gridDataList.push_back(std::move(data));
        return *this;
    }

    InstancingChunkDataBuilder& SetGrass(bool isGrass)
    {
        m_Data.isGrass = isGrass;
        return *this;
    }

    /// The finished chunk (the builder is left empty).
    InstancingChunkData Build() { return std::move(m_Data); }

private:
    InstancingChunkData m_Data;
};

} // namespace Keldra::Rendering
