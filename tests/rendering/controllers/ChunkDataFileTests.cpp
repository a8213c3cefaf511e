/*
 * Checks that InstancingChunkDataLoader turns chunks into bytes and back without loss, and that it
 * refuses damaged input with a precise reason. Most tests start from a generated chunk and damage
 * either the chunk before Serialize or the bytes after it, then pass the result to Load. Serialize
 * writes bad values as they are; the checking happens in Load. Prototypes are stored by name, so
 * loading takes a resolver that maps names to live objects. The last test covers the scenery
 * generator that supplies the sample chunks.
 */
#include "ControllerFixture.h"
#include "keldra/platform/io/FileSystem.h"
#include "keldra/rendering/instancing/InstancingChunkDataFile.h"
#include "keldra/rendering/instancing/ScenerySynth.h"

#include <cstring>
#include <functional>
#include <limits>

namespace Keldra::Rendering
{
namespace
{

using Platform::LogType;
using Loader = InstancingChunkDataLoader;

class ChunkDataFileTest : public Testing::ControllerTest
{
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        m_Rock = MakePrototype("rock", 1);
        m_Bush = MakePrototype("bush", 2);
    }
    // The returned function captures this and hands out pointers into the fixture's prototypes, so
    // it must not outlive the fixture. An unknown name gives null, which Load reports as an error.
    Loader::PrototypeResolver Resolver()
    {
        return [this](std::string_view name) -> const Platform::Render::RenderObject*
        {
            if (name == "rock")
                return &m_Rock->root;
            if (name == "bush")
                return &m_Bush->root;
            return nullptr;
        };
    }
    // Builds a chunk with every list filled. An area of 16 x 16 at spacing 8 gives 2 x 2 = 4
    // grids, each with one entry per prototype and three units per entry; the tests below index
    // into exactly this shape.
    InstancingChunkData Sample()
    {
        SceneryParams params;
        params.name = "sample";
        params.prototypes = {&m_Rock->root, &m_Bush->root};
        params.size = glm::vec2(16.0f);
        params.gridSpacing = 8.0f;
        params.unitsPerGrid = 3;
        InstancingChunkData chunk = MakeScenery(params);
        chunk.lightProbeList.resize(1);
        // A light probe is 27 floats, so element 26 is the last one and would be lost first if a
        // probe were written too short.
        chunk.lightProbeList[0][26] = 0.5f;
        chunk.occlusionProbeList.push_back(glm::vec4(1, 2, 3, 4));
        chunk.brushCollectionName = "brushes";
        chunk.lodDistanceLow = glm::vec2(10, 20);
        return chunk;
    }

    // These own the prototypes. Chunks hold plain pointers to them, so a chunk is usable only
    // while the fixture lives.
    std::unique_ptr<Testing::Prototype> m_Rock;
    std::unique_ptr<Testing::Prototype> m_Bush;
};

TEST_F(ChunkDataFileTest, RoundTripThroughTheHostFileSystem)
{
    const InstancingChunkData chunk = Sample();
    const auto path = Temp() / "sample.kicd";
    ASSERT_TRUE(Loader::SaveFile(path, chunk));
    const InstancingChunkDataLoadResult loaded = Loader::LoadFile(path, Resolver());
    ASSERT_TRUE(loaded) << loaded.error;
    const InstancingChunkData& back = *loaded.chunk;
    EXPECT_EQ(back.name, "sample");
    EXPECT_EQ(back.brushCollectionName, "brushes");
    EXPECT_TRUE(back.isGrass);
    EXPECT_EQ(back.lodDistanceLow, glm::vec2(10, 20));
    EXPECT_EQ(loaded.prototypeNames, (std::vector<std::string>{"rock", "bush"}));
    // Compares pointers: the resolver has to lead each stored name back to the very object the
    // chunk was built with.
    EXPECT_EQ(back.prototypeList, chunk.prototypeList);
    EXPECT_FLOAT_EQ(back.lightProbeList[0][26], 0.5f);
    EXPECT_EQ(back.occlusionProbeList[0], glm::vec4(1, 2, 3, 4));
    ASSERT_EQ(back.gridList.size(), 4u);
    for (std::size_t g = 0; g < back.gridList.size(); ++g)
    {
        const InstancingGrid& a = chunk.gridList[g];
        const InstancingGrid& b = back.gridList[g];
        // Exact comparison is intended, since floats have to survive the file bit for bit.
        EXPECT_EQ(a.position, b.position);
        EXPECT_EQ(a.radius, b.radius);
        ASSERT_EQ(b.gridDataList.size(), 2u);
        for (std::size_t d = 0; d < 2; ++d)
        {
            EXPECT_EQ(b.gridDataList[d].prototypeIndex, a.gridDataList[d].prototypeIndex);
            ASSERT_EQ(b.gridDataList[d].renderUnitList.size(), 3u);
            for (std::size_t u = 0; u < 3; ++u)
            {
                EXPECT_EQ(b.gridDataList[d].renderUnitList[u].matrix,
                          a.gridDataList[d].renderUnitList[u].matrix);
            }
        }
        EXPECT_EQ(b.lodFadeValue, -1.0f); // no runtime state in the file
    }
    // A file that does not exist gives a failed result that the caller can test, not an exception.
    EXPECT_FALSE(Loader::LoadFile(Temp() / "missing.kicd", Resolver()));
}

TEST_F(ChunkDataFileTest, StoredFixtureKeepsItsForm)
{
    // A stored file catches what a round trip cannot: if reader and writer changed in the same
    // way, the round trip would still pass while existing files became unreadable.
    const auto path = std::filesystem::path(KELDRA_CONTROLLER_TEST_DATA) / "props_v1.kicd";
    const auto bytes = Host().Get<Platform::IFileSystem>().ReadBytes(path);
    ASSERT_TRUE(bytes.has_value());
    const InstancingChunkDataLoadResult loaded = Loader::Load(*bytes, Resolver(), "props_v1");
    ASSERT_TRUE(loaded) << loaded.error;
    EXPECT_EQ(loaded.chunk->name, "fixture_props");
    EXPECT_EQ(loaded.prototypeNames, (std::vector<std::string>{"rock", "bush"}));
    ASSERT_EQ(loaded.chunk->gridList.size(), 3u);
    EXPECT_EQ(loaded.chunk->gridList[1].gridDataList[0].prototypeIndex, 1); // props take prototypes in turn
    EXPECT_FLOAT_EQ(loaded.chunk->gridList[0].radius, 1.0f);
    // Writing what was read gives the stored bytes back.
    EXPECT_EQ(Loader::Serialize(*loaded.chunk, loaded.prototypeNames), *bytes);
}

TEST_F(ChunkDataFileTest, InvalidValuesAreRefusedWithTheirReason)
{
    struct Case
    {
        const char* reason;
        // A std::function is needed here because some of the lambdas capture nan.
        std::function<void(InstancingChunkData&)> corrupt;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The indices follow the shape of Sample: with two prototypes, 2 is the first index past the
    // end, and gridList[3] and renderUnitList[2] are the last of their lists, so checks that stop
    // early would be noticed.
    const std::vector<Case> cases = {
        {"prototypeIndex out of range", [](auto& c) { c.gridList[1].gridDataList[0].prototypeIndex = 2; }},
        {"prototypeIndex out of range", [](auto& c) { c.gridList[0].gridDataList[1].prototypeIndex = -1; }},
        {"grid position out of range", [](auto& c) { c.gridList[2].position.x = 3.0e9f; }},
        {"grid position out of range", [](auto& c) { c.gridList[2].position.z = -2.0e6f; }},
        {"value not finite: grid position", [nan](auto& c) { c.gridList[0].position.y = nan; }},
        {"grid radius out of range", [](auto& c) { c.gridList[3].radius = -1.0f; }},
        {"value not finite: grid radius",
         [](auto& c) { c.gridList[3].radius = std::numeric_limits<float>::infinity(); }},
        {"matrix not finite",
         [nan](auto& c) { c.gridList[1].gridDataList[1].renderUnitList[2].matrix[3][1] = nan; }},
        {"invalid LOD distance preset: lodDistanceUltra",
         [](auto& c) { c.lodDistanceUltra = glm::vec2(0, 0); }},
        {"invalid LOD distance preset: lodDistanceHigh",
         [](auto& c) { c.lodDistanceHigh = glm::vec2(10, -5); }},
        {"invalid LOD distance preset: lodDistanceMedium",
         [](auto& c) { c.lodDistanceMedium = glm::vec2(60, 30); }},
        {"value not finite: lodDistanceLow", [nan](auto& c) { c.lodDistanceLow = glm::vec2(10, nan); }},
        {"maxLOD out of range", [](auto& c) { c.maxLOD = 15; }},
        {"string too long: name", [](auto& c) { c.name.assign(5000, 'x'); }},
        {"value not finite: light probe", [nan](auto& c) { c.lightProbeList[0][3] = nan; }},
    };
    for (const Case& test : cases)
    {
        // Each case gets a fresh chunk, so that one corruption cannot hide the next.
        InstancingChunkData chunk = Sample();
        test.corrupt(chunk);
        Log().Clear();
        const auto result = Loader::Load(Loader::Serialize(chunk), Resolver(), "bad.kicd");
        EXPECT_FALSE(result) << test.reason;
        // Searches for the reason inside the message, so an error may carry further detail around
        // it.
        EXPECT_NE(result.error.find(test.reason), std::string::npos) << result.error << " / " << test.reason;
        EXPECT_TRUE(
            Log().Contains(LogType::Error, "[InstancingChunkDataLoader](Load)invalid chunk data:[bad.kicd]"))
            << test.reason;
    }
}

TEST_F(ChunkDataFileTest, MalformedBytesAreRefusedAtEveryLength)
{
    const std::vector<std::uint8_t> good = Loader::Serialize(Sample());
    // Without this check the refusals below would prove nothing, since the undamaged bytes might
    // be refused too.
    ASSERT_TRUE(Loader::Load(good, Resolver(), "good"));
    // Every truncation is refused without reading past the data.
    for (std::size_t n = 0; n < good.size(); ++n)
    {
        const auto result = Loader::Load(std::span<const std::uint8_t>(good.data(), n), Resolver(), "cut");
        ASSERT_FALSE(result) << n;
    }
    // Overwrites four bytes in a new copy of the good data on each call, so that patches do not
    // add up. memcpy avoids any demand on the alignment of the offset.
    auto patched = [&](std::size_t offset, std::uint32_t value)
    {
        std::vector<std::uint8_t> bytes = good;
        std::memcpy(bytes.data() + offset, &value, 4);
        return Loader::Load(bytes, Resolver(), "patched");
    };
    // The words at offsets 0, 4 and 8 are the file marker, the version and the flags. One is
    // changed at a time while the rest stay valid, so each error can be tied to its own check.
    EXPECT_EQ(patched(0, 0x44434B4Bu).error, "not a chunk data file");
    EXPECT_EQ(patched(4, 2).error, "unknown version 2");
    EXPECT_EQ(patched(8, 4).error, "unknown flags");
    std::vector<std::uint8_t> trailing = good;
    trailing.push_back(0);
    EXPECT_EQ(Loader::Load(trailing, Resolver(), "t").error, "trailing bytes");

    // A huge count is refused before anything is allocated.
    InstancingChunkData empty;
    empty.name = "e";
    std::vector<std::uint8_t> bytes = Loader::Serialize(empty);
    const std::uint32_t huge = 0xFFFFFFFFu;
    // The grid count is the last field of a chunk without grids, so it fills the final four bytes.
    std::memcpy(bytes.data() + bytes.size() - 4, &huge, 4);
    EXPECT_EQ(Loader::Load(bytes, Resolver(), "huge").error, "count beyond the data: grids");

    // Unknown prototype names are refused with a resolver, kept null without one.
    InstancingChunkData stranger = Sample();
    const std::vector<std::string> names{"rock", "ghost"};
    // The names passed here are written in place of the prototypes' own, which puts a name into
    // the file that the resolver does not know.
    const auto withNames = Loader::Serialize(stranger, names);
    EXPECT_EQ(Loader::Load(withNames, Resolver(), "s").error, "unknown prototype ghost");
    // Loading without a resolver allows a file to be inspected when its prototypes are not at
    // hand: the pointers stay null and the names are kept.
    const auto inspected = Loader::Load(withNames, nullptr, "s");
    ASSERT_TRUE(inspected);
    EXPECT_EQ(inspected.chunk->prototypeList[1], nullptr);
    EXPECT_EQ(inspected.prototypeNames[1], "ghost");
}

TEST_F(ChunkDataFileTest, CountsBeyondTheRemainingBytesAreRefusedBeforeAllocation)
{
    // Chunks whose last fields are the counts under test, followed by spare bytes.
    InstancingChunkData empty;
    empty.name = "e";
    // Each chunk adds one level of nesting with an empty list at the end, so the count of that
    // inner list becomes the last word of the bytes.
    InstancingChunkData oneGrid = empty;
    oneGrid.gridList.resize(1);
    InstancingChunkData oneDatum = oneGrid;
    oneDatum.prototypeList.push_back(nullptr);
    oneDatum.gridList[0].gridDataList.resize(1);
    const std::vector<std::uint8_t> emptyBytes = Loader::Serialize(empty);
    const std::vector<std::uint8_t> gridBytes = Loader::Serialize(oneGrid);
    const std::vector<std::uint8_t> datumBytes = Loader::Serialize(oneDatum);
    struct Case
    {
        const char* what;
        const std::vector<std::uint8_t>& bytes;
        std::size_t fromEnd; ///< where the count lies, counted from the end of `bytes`
        std::size_t recordBytes;
    };
    // In the empty chunk the four list counts lie next to each other, which gives the offsets 16,
    // 12, 8 and 4 from the end. The last column is the least a record can take: a grid, for
    // instance, needs 16 bytes for position and radius plus 4 for its own count.
    const Case cases[] = {
        {"prototypes", emptyBytes, 16, 4},       {"light probes", emptyBytes, 12, 27 * 4},
        {"occlusion probes", emptyBytes, 8, 16}, {"grids", emptyBytes, 4, 16 + 4},
        {"grid data", gridBytes, 4, 4 + 4},      {"render units", datumBytes, 4, 16 * 4},
    };
    constexpr std::size_t k_Spare = 1000;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> bytes = c.bytes;
        bytes.resize(bytes.size() + k_Spare, 0);
        const std::size_t offset = c.bytes.size() - c.fromEnd;
        // Bytes after the count divided by the smallest record. For prototypes that is 16 + 1000 -
        // 4 = 1012 bytes, or 253 records of 4; for light probes 1008 / 108 gives 9, so 10 is
        // refused.
        const std::size_t fits = (bytes.size() - offset - 4) / c.recordBytes;
        // Rewrites the count in the same buffer, so both calls below see identical bytes apart
        // from that one word.
        auto load = [&](std::size_t count)
        {
            const auto value = static_cast<std::uint32_t>(count);
            std::memcpy(bytes.data() + offset, &value, 4);
            return Loader::Load(bytes, nullptr, "counted");
        };
        // As many records as the bytes could hold pass the count check (and fail, if at all,
        // on what they hold); one more is refused by the count itself.
        EXPECT_EQ(load(fits).error.find("count beyond the data"), std::string::npos);
        EXPECT_EQ(load(fits + 1).error, std::string("count beyond the data: ") + c.what);
    }
}

TEST_F(ChunkDataFileTest, SceneryIsDeterministicAndShapedByKind)
{
    SceneryParams params;
    params.prototypes = {&m_Rock->root, &m_Bush->root};
    params.size = glm::vec2(40.0f, 20.0f);
    params.gridSpacing = 10.0f;
    params.unitsPerGrid = 5;
    const InstancingChunkData grass = MakeScenery(params);
    // Two separate runs with equal parameters must agree byte for byte, which rules out any hidden
    // random state between calls.
    EXPECT_EQ(Loader::Serialize(grass), Loader::Serialize(MakeScenery(params)));
    // 40 / 10 columns times 20 / 10 rows give 8 grids.
    ASSERT_EQ(grass.gridList.size(), 8u);
    for (const InstancingGrid& grid : grass.gridList)
    {
        ASSERT_EQ(grid.gridDataList.size(), 2u);
        EXPECT_EQ(grid.gridDataList[1].renderUnitList.size(), 5u);
        for (const auto& unit : grid.gridDataList[0].renderUnitList)
        {
            // Units scatter at most half the grid spacing from the centre along x: 10 / 2 = 5.
            EXPECT_LE(std::fabs(unit.matrix[3][0] - grid.position.x), 5.0f);
        }
    }
    params.seed = 2;
    EXPECT_NE(Loader::Serialize(grass), Loader::Serialize(MakeScenery(params)));

    params.kind = SceneryKind::Forest;
    // A forest takes its number of grids from count, where grass derives it from size and spacing.
    params.count = 7;
    const InstancingChunkData forest = MakeScenery(params);
    ASSERT_EQ(forest.gridList.size(), 7u);
    EXPECT_EQ(forest.gridList[0].gridDataList.size(), 2u); // trunk and crown at one place
    EXPECT_FALSE(forest.isGrass);
    for (const InstancingGrid& grid : forest.gridList)
    {
        EXPECT_GE(grid.position.x, 0.0f);
        EXPECT_LE(grid.position.x, 40.0f);
    }
    const auto tiles = MakeSceneryTiles(params, 2, 3, 50.0f);
    ASSERT_EQ(tiles.size(), 6u);
    // Index 5 is the last of 2 x 3 tiles, so its tile indices are 1 and 2. With tiles 50 wide its
    // z range starts at 2 x 50 = 100.
    EXPECT_EQ(tiles[5]->name, "scenery_1_2");
    EXPECT_GE(tiles[5]->gridList[0].position.z, 100.0f);
}

} // namespace
} // namespace Keldra::Rendering
