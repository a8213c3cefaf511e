/*
 * Turns chunk data into a flat byte array and back, with file access through the host on top.
 * Loading walks one Reader from front to back; after the first failed check, later reads yield
 * zeros and empty counts, so the parser can run on harmlessly and test the outcome once at the
 * end. A chunk is handed out only when the whole input has passed, so callers get a complete chunk
 * or none. Serialize writes the fields in the order in which Load reads them, so a change to one
 * needs the same change in the other.
 */
#include "keldra/rendering/instancing/InstancingChunkDataFile.h"

#include "keldra/platform/Host.h"
#include "keldra/platform/io/FileSystem.h"
#include "keldra/rendering/instancing/InstancingLog.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace Keldra::Rendering
{

namespace
{

// Reader and Writer copy numbers byte for byte with no swapping, so a big-endian build would read
// and write a different format.
static_assert(std::endian::native == std::endian::little, "the file form is read in place as little-endian");

constexpr std::uint32_t k_FlagIsGrass = 1u;
constexpr std::uint32_t k_FlagUseLightProbes = 2u;
// Smallest encoded sizes, used to bound counts before allocating. A unit is 16 floats, 64 bytes; a
// grid datum is at least its index and unit count, 8 bytes; a grid is at least position, radius
// and data count, 20 bytes. They must follow any change of the layout.
constexpr std::size_t k_UnitBytes = 16 * 4;
constexpr std::size_t k_GridDataMinBytes = 4 + 4;
constexpr std::size_t k_GridMinBytes = 16 + 4;
constexpr int k_MaxLODValue = 14;

/// Bounded reader: every read checks the remaining length; the first failure sticks.
class Reader
{
public:
    // Keeps only a view, so the bytes must outlive the reader.
    explicit Reader(std::span<const std::uint8_t> bytes) : m_Bytes(bytes) {}

    bool Ok() const noexcept { return m_Error.empty(); }
    const std::string& Error() const noexcept { return m_Error; }
    // Cannot wrap below zero, because m_Pos advances only after Raw has checked the length.
    std::size_t Remaining() const noexcept { return m_Bytes.size() - m_Pos; }
    void Fail(std::string reason)
    {
        // Keeps the first reason, since later failures are usually just consequences of it.
        if (m_Error.empty())
        {
            m_Error = std::move(reason);
        }
    }

    bool Raw(void* out, std::size_t n)
    {
        // Testing Ok() first makes a failure final: even a read that would fit is refused, and the
        // output and position stay untouched. Callers therefore preset their variables to zero.
        if (!Ok() || Remaining() < n)
        {
            Fail("truncated");
            return false;
        }
        std::memcpy(out, m_Bytes.data() + m_Pos, n);
        m_Pos += n;
        return true;
    }
    std::uint32_t U32()
    {
        std::uint32_t v = 0;
        Raw(&v, 4);
        return v;
    }
    std::int32_t I32()
    {
        std::int32_t v = 0;
        Raw(&v, 4);
        return v;
    }
    float F32(const char* what)
    {
        float v = 0.0f;
        // The value is returned even when it is not finite, so a caller that goes on to compare it
        // must test Ok() first.
        if (Raw(&v, 4) && !std::isfinite(v))
        {
            Fail(std::string("value not finite: ") + what);
        }
        return v;
    }
    /// A count whose elements (at least `minBytes` each) the remaining bytes can hold.
    std::uint32_t Count(std::size_t minBytes, const char* what)
    {
        const std::uint32_t n = U32();
        // Dividing the remaining length avoids the overflow that multiplying the count could
        // cause. With 150 bytes left and 20 per grid, at most 7 grids fit, so a count of 10 fails.
        // Returning 0 on failure makes the caller's resize and loop do nothing.
        if (Ok() && minBytes > 0 && n > Remaining() / minBytes)
        {
            Fail(std::string("count beyond the data: ") + what);
            return 0;
        }
        return Ok() ? n : 0;
    }
    std::string String(const char* what)
    {
        const std::uint32_t n = U32();
        if (!Ok())
        {
            return {};
        }
        // The length is checked before the string is allocated, so a corrupt prefix costs at most
        // k_MaxStringLength bytes. If the text itself is cut short, the result is a string of zero
        // bytes and the reader has failed.
        if (n > InstancingChunkDataLoader::k_MaxStringLength)
        {
            Fail(std::string("string too long: ") + what);
            return {};
        }
        std::string s(n, '\0');
        Raw(s.data(), n);
        return s;
    }

private:
    std::span<const std::uint8_t> m_Bytes;
    std::size_t m_Pos = 0;
    std::string m_Error;
};

// Append-only counterpart of Reader. It checks nothing, so values outside the loader's limits are
// written as they are and refused on loading.
class Writer
{
public:
    void Raw(const void* p, std::size_t n)
    {
        const auto* b = static_cast<const std::uint8_t*>(p);
        m_Out.insert(m_Out.end(), b, b + n);
    }
    void U32(std::uint32_t v) { Raw(&v, 4); }
    void I32(std::int32_t v) { Raw(&v, 4); }
    void F32(float v) { Raw(&v, 4); }
    void String(std::string_view s)
    {
        U32(static_cast<std::uint32_t>(s.size()));
        Raw(s.data(), s.size());
    }
    // Moves the buffer out, so this is the last call on a writer.
    std::vector<std::uint8_t> Take() { return std::move(m_Out); }
    void Reserve(std::size_t n) { m_Out.reserve(n); }

private:
    std::vector<std::uint8_t> m_Out;
};

glm::vec2 ReadPreset(Reader& r, const char* what)
{
    glm::vec2 v;
    v.x = r.F32(what);
    v.y = r.F32(what);
    // Equal values pass: 50 and 50 is accepted, while 60 and 30 is refused. The first value alone
    // has no lower bound.
    if (r.Ok() && (v.y <= 0.0f || v.y < v.x))
    {
        r.Fail(std::string("invalid LOD distance preset: ") + what);
    }
    return v;
}

// Both limits are included; a NaN fails both comparisons and so counts as out of range.
bool InRange(float v) noexcept
{
    return v >= -InstancingChunkDataLoader::k_MaxCoordinate &&
           v <= InstancingChunkDataLoader::k_MaxCoordinate;
}

InstancingChunkDataLoadResult Refuse(std::string_view sourceName, std::string reason)
{
    // Logs before the reason is moved into the result. The result is a fresh one, so prototype
    // names read before the failure are dropped too.
    Detail::LogError("[InstancingChunkDataLoader](Load)invalid chunk data:[{0}][{1}]", sourceName, reason);
    InstancingChunkDataLoadResult result;
    result.error = std::move(reason);
    return result;
}

} // namespace

InstancingChunkDataLoadResult InstancingChunkDataLoader::Load(std::span<const std::uint8_t> bytes,
                                                              const PrototypeResolver& resolver,
                                                              std::string_view sourceName)
{
    Reader r(bytes);
    char magic[4] = {};
    // Input shorter than four bytes gets the same answer as a wrong magic. This check and the
    // version check return at once, because nothing after them can be interpreted if they fail.
    if (!r.Raw(magic, 4) || std::memcmp(magic, k_Magic, 4) != 0)
    {
        return Refuse(sourceName, "not a chunk data file");
    }
    const std::uint32_t version = r.U32();
    // A truncated version reads as 0; testing Ok() first lets that case be reported as truncation
    // instead of as an unknown version.
    if (r.Ok() && version != k_Version)
    {
        return Refuse(sourceName, "unknown version " + std::to_string(version));
    }
    auto chunk = std::make_shared<InstancingChunkData>();
    const std::uint32_t flags = r.U32();
    // Masks out the two known bits and refuses whatever is left: flags 3 leaves 0 and passes,
    // flags 4 leaves 4 and fails.
    if (r.Ok() && (flags & ~(k_FlagIsGrass | k_FlagUseLightProbes)) != 0)
    {
        r.Fail("unknown flags");
    }
    chunk->isGrass = (flags & k_FlagIsGrass) != 0;
    chunk->useLightProbes = (flags & k_FlagUseLightProbes) != 0;
    chunk->maxLOD = r.I32();
    if (r.Ok() && (chunk->maxLOD < 0 || chunk->maxLOD > k_MaxLODValue))
    {
        r.Fail("maxLOD out of range");
    }
    chunk->lodDistanceUltra = ReadPreset(r, "lodDistanceUltra");
    chunk->lodDistanceHigh = ReadPreset(r, "lodDistanceHigh");
    chunk->lodDistanceMedium = ReadPreset(r, "lodDistanceMedium");
    chunk->lodDistanceLow = ReadPreset(r, "lodDistanceLow");
    chunk->name = r.String("name");
    chunk->brushCollectionName = r.String("brushCollectionName");

    InstancingChunkDataLoadResult result;
    // An empty name still takes its 4-byte length prefix, which gives the lower bound per
    // prototype.
    const std::uint32_t prototypeCount = r.Count(4, "prototypes");
    result.prototypeNames.reserve(prototypeCount);
    chunk->prototypeList.reserve(prototypeCount);
    for (std::uint32_t i = 0; i < prototypeCount && r.Ok(); ++i)
    {
        std::string name = r.String("prototype name");
        const Platform::Render::RenderObject* prototype = nullptr;
        if (r.Ok() && resolver)
        {
            prototype = resolver(name);
            if (prototype == nullptr)
            {
                r.Fail("unknown prototype " + name);
            }
        }
        // Pushed even when the lookup failed, which keeps both lists the same length; the loop
        // condition then ends the loop.
        chunk->prototypeList.push_back(prototype);
        result.prototypeNames.push_back(std::move(name));
    }

    const std::uint32_t lightProbes = r.Count(27 * 4, "light probes");
    chunk->lightProbeList.resize(lightProbes);
    // This loop does not stop on failure. Its length was bounded by Count, and the remaining reads
    // only store zeros.
    for (auto& probe : chunk->lightProbeList)
    {
        for (float& c : probe)
        {
            c = r.F32("light probe");
        }
    }
    const std::uint32_t occlusionProbes = r.Count(4 * 4, "occlusion probes");
    chunk->occlusionProbeList.resize(occlusionProbes);
    for (auto& probe : chunk->occlusionProbeList)
    {
        for (int k = 0; k < 4; ++k)
        {
            probe[k] = r.F32("occlusion probe");
        }
    }

    const std::uint32_t gridCount = r.Count(k_GridMinBytes, "grids");
    chunk->gridList.resize(gridCount);
    for (std::uint32_t g = 0; g < gridCount && r.Ok(); ++g)
    {
        InstancingGrid& grid = chunk->gridList[g];
        grid.position.x = r.F32("grid position");
        grid.position.y = r.F32("grid position");
        grid.position.z = r.F32("grid position");
        grid.radius = r.F32("grid radius");
        if (r.Ok() && !(InRange(grid.position.x) && InRange(grid.position.y) && InRange(grid.position.z)))
        {
            r.Fail("grid position out of range (grid " + std::to_string(g) + ")");
        }
        // A radius of 0 is accepted, as is one of exactly k_MaxCoordinate.
        if (r.Ok() && (grid.radius < 0.0f || grid.radius > k_MaxCoordinate))
        {
            r.Fail("grid radius out of range (grid " + std::to_string(g) + ")");
        }
        const std::uint32_t dataCount = r.Count(k_GridDataMinBytes, "grid data");
        grid.gridDataList.resize(dataCount);
        for (InstancingGridData& data : grid.gridDataList)
        {
            data.prototypeIndex = r.I32();
            // The sign is tested before the cast, since a negative index would turn into a huge
            // unsigned number. With an empty prototype list no index is valid, so such a chunk can
            // hold no grid data.
            if (r.Ok() && (data.prototypeIndex < 0 ||
                           static_cast<std::uint32_t>(data.prototypeIndex) >= prototypeCount))
            {
                r.Fail("prototypeIndex out of range (grid " + std::to_string(g) + ")");
            }
            const std::uint32_t units = r.Count(k_UnitBytes, "render units");
            data.renderUnitList.resize(units);
            for (InstancingRenderUnit& unit : data.renderUnitList)
            {
                float m[16];
                // Reads a whole matrix with one length check; the finite test follows per element
                // because Raw does not look at values.
                if (!r.Raw(m, sizeof m))
                {
                    break;
                }
                for (int k = 0; k < 16; ++k)
                {
                    if (!std::isfinite(m[k]))
                    {
                        r.Fail("matrix not finite (grid " + std::to_string(g) + ")");
                    }
                    // Column first, then row: k = 6 goes to column 1, row 2. Serialize uses the
                    // same mapping.
                    unit.matrix[k / 4][k % 4] = m[k];
                }
            }
            // The break above leaves only the unit loop; this one leaves the grid's data list, and
            // the grid loop then stops through its own condition.
            if (!r.Ok())
            {
                break;
            }
        }
    }
    // Leftover bytes mean that the counts and the content disagree, so the data is refused even
    // though each field was readable.
    if (r.Ok() && r.Remaining() != 0)
    {
        r.Fail("trailing bytes");
    }
    if (!r.Ok())
    {
        return Refuse(sourceName, r.Error());
    }
    // The chunk is attached only here, so a result tests true only after all checks have passed.
    result.chunk = std::move(chunk);
    return result;
}

InstancingChunkDataLoadResult InstancingChunkDataLoader::LoadFile(const std::filesystem::path& path,
                                                                  const PrototypeResolver& resolver)
{
    // The file system is looked up on each call; without a current host the load is refused like
    // any other bad input, with a logged reason.
    Platform::Host* host = Platform::Host::TryCurrent();
    Platform::IFileSystem* files = host != nullptr ? host->Find<Platform::IFileSystem>() : nullptr;
    const std::string source = path.string();
    if (files == nullptr)
    {
        return Refuse(source, "no file system");
    }
    const std::optional<Platform::ByteBuffer> bytes = files->ReadBytes(path);
    if (!bytes)
    {
        return Refuse(source, "unreadable");
    }
    return Load(*bytes, resolver, source);
}

std::vector<std::uint8_t> InstancingChunkDataLoader::Serialize(const InstancingChunkData& chunk,
                                                               std::span<const std::string> prototypeNames)
{
    Writer w;
    // Only a reservation to avoid repeated growth: 256 bytes stand for header and strings, and
    // probes are not counted. The buffer still grows if the estimate is too low. One grid with one
    // datum of 10 units adds 20 + 8 + 640 bytes.
    std::size_t estimate = 256;
    for (const InstancingGrid& grid : chunk.gridList)
    {
        estimate += k_GridMinBytes;
        for (const InstancingGridData& data : grid.gridDataList)
        {
            estimate += k_GridDataMinBytes + data.renderUnitList.size() * k_UnitBytes;
        }
    }
    w.Reserve(estimate);
    w.Raw(k_Magic, 4);
    w.U32(k_Version);
    w.U32((chunk.isGrass ? k_FlagIsGrass : 0u) | (chunk.useLightProbes ? k_FlagUseLightProbes : 0u));
    w.I32(chunk.maxLOD);
    for (const glm::vec2& preset :
         {chunk.lodDistanceUltra, chunk.lodDistanceHigh, chunk.lodDistanceMedium, chunk.lodDistanceLow})
    {
        w.F32(preset.x);
        w.F32(preset.y);
    }
    w.String(chunk.name);
    w.String(chunk.brushCollectionName);
    w.U32(static_cast<std::uint32_t>(chunk.prototypeList.size()));
    for (std::size_t i = 0; i < chunk.prototypeList.size(); ++i)
    {
        // A given name wins over the object's own, even if it is empty. The count written above
        // comes from prototypeList, so surplus names are ignored.
        if (i < prototypeNames.size())
        {
            w.String(prototypeNames[i]);
        }
        else
        {
            w.String(chunk.prototypeList[i] != nullptr ? std::string_view(chunk.prototypeList[i]->name)
                                                       : std::string_view());
        }
    }
    w.U32(static_cast<std::uint32_t>(chunk.lightProbeList.size()));
    for (const auto& probe : chunk.lightProbeList)
    {
        for (float c : probe)
        {
            w.F32(c);
        }
    }
    w.U32(static_cast<std::uint32_t>(chunk.occlusionProbeList.size()));
    for (const auto& probe : chunk.occlusionProbeList)
    {
        for (int k = 0; k < 4; ++k)
        {
            w.F32(probe[k]);
        }
    }
    w.U32(static_cast<std::uint32_t>(chunk.gridList.size()));
    for (const InstancingGrid& grid : chunk.gridList)
    {
        w.F32(grid.position.x);
        w.F32(grid.position.y);
        w.F32(grid.position.z);
        w.F32(grid.radius);
        w.U32(static_cast<std::uint32_t>(grid.gridDataList.size()));
        for (const InstancingGridData& data : grid.gridDataList)
        {
            w.I32(data.prototypeIndex);
            w.U32(static_cast<std::uint32_t>(data.renderUnitList.size()));
            for (const InstancingRenderUnit& unit : data.renderUnitList)
            {
                for (int k = 0; k < 16; ++k)
                {
                    w.F32(unit.matrix[k / 4][k % 4]);
                }
            }
        }
    }
    return w.Take();
}

bool InstancingChunkDataLoader::SaveFile(const std::filesystem::path& path, const InstancingChunkData& chunk,
                                         std::span<const std::string> prototypeNames)
{
    Platform::Host* host = Platform::Host::TryCurrent();
    Platform::IFileSystem* files = host != nullptr ? host->Find<Platform::IFileSystem>() : nullptr;
    // Checked before serializing, so no work is done when there is nowhere to write. Unlike
    // loading, this returns false without logging here.
    if (files == nullptr)
    {
        return false;
    }
    const std::vector<std::uint8_t> bytes = Serialize(chunk, prototypeNames);
    return files->WriteBytes(path, bytes);
}

} // namespace Keldra::Rendering
