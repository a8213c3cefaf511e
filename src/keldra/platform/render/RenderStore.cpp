/*
 * Holds the CPU-side record of meshes, shaders, variants, materials and textures that a render
 * backend answers from. Meshes come in two forms, attribute arrays from CreateMesh and packed
 * bytes from CreateMeshBuffers, and the raw flag decides which update calls a mesh accepts. Input
 * is checked before anything changes, so a refusal returns a null handle or false and leaves the
 * store as it was. Accepted data adds its size to the caller's uploaded counter. Shaders and
 * variants are registered once per key, while a material caches its variant until a keyword change
 * marks it stale.
 */
#include "keldra/platform/render/RenderStore.h"

#include "keldra/platform/engine/Log.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace Keldra::Platform::Render
{
namespace
{

// Grows a box over the points given to Take and returns its centre and half size, or a default
// Bounds when there were no points. Points (0, 0, 0) and (4, 2, 0) give centre (2, 1, 0) and half
// size (2, 1, 0).
class BoundsBuilder
{
public:
    void Take(const glm::vec3& v) noexcept
    {
        m_Lo = glm::min(m_Lo, v);
        m_Hi = glm::max(m_Hi, v);
        m_Any = true;
    }
    Bounds Result() const noexcept
    {
        return m_Any ? Bounds{(m_Lo + m_Hi) * 0.5f, (m_Hi - m_Lo) * 0.5f} : Bounds{};
    }

private:
    // Starting the low corner at the largest float and the high corner at the most negative one
    // lets the first point replace both. The high corner needs lowest(), because min() of a float
    // is the smallest positive normal value.
    glm::vec3 m_Lo{std::numeric_limits<float>::max()};
    glm::vec3 m_Hi{std::numeric_limits<float>::lowest()};
    bool m_Any = false;
};

// Covers the whole vertex list when indices is null, otherwise the indexed vertices. Index values
// are used untested, so the caller must have compared them with the vertex count, as CreateMesh
// does.
Bounds BoundsOf(const std::vector<glm::vec3>& vertices, const std::vector<std::uint32_t>* indices)
{
    BoundsBuilder b;
    if (indices != nullptr)
    {
        for (std::uint32_t i : *indices)
        {
            b.Take(vertices[i]);
        }
    }
    else
    {
        for (const glm::vec3& v : vertices)
        {
            b.Take(v);
        }
    }
    return b.Result();
}

// Bytes of one component, not of a whole element; a format other than Float32 counts as one byte.
int FormatSize(VertexFormat format) noexcept
{
    return format == VertexFormat::Float32 ? 4 : 1;
}

// Here i counts indices, not bytes: entry 3 of a UInt16 buffer starts at byte 6. memcpy is used
// because a byte span does not promise the alignment an integer load needs.
std::uint32_t ReadIndex(std::span<const std::byte> indices, IndexFormat format, std::size_t i) noexcept
{
    if (format == IndexFormat::UInt16)
    {
        std::uint16_t v;
        std::memcpy(&v, indices.data() + i * 2, 2);
        return v;
    }
    std::uint32_t v;
    std::memcpy(&v, indices.data() + i * 4, 4);
    return v;
}

// True for an empty buffer. The division drops an incomplete index at the end, so callers first
// test that the byte size is a whole multiple of the index size.
bool IndicesBelow(std::span<const std::byte> indices, IndexFormat format, std::uint32_t vertexCount) noexcept
{
    const std::size_t n = indices.size() / static_cast<std::size_t>(IndexSize(format));
    for (std::size_t i = 0; i < n; ++i)
    {
        if (ReadIndex(indices, format, i) >= vertexCount)
        {
            return false;
        }
    }
    return true;
}

/// The position of vertex `v` of a raw buffer (z = 0 for a 2-component position).
glm::vec3 RawPosition(const MeshBuffers& buffers, int stride, int offset, int components,
                      std::size_t v) noexcept
{
    float p[3] = {0.0f, 0.0f, 0.0f};
    // The copy is capped at three floats, so a 4-component position cannot run past p. memcpy also
    // permits an element that starts at an unaligned byte.
    std::memcpy(
        p, buffers.vertices.data() + v * static_cast<std::size_t>(stride) + static_cast<std::size_t>(offset),
        static_cast<std::size_t>(std::min(components, 3)) * sizeof(float));
    return {p[0], p[1], p[2]};
}

/// Bounds of a raw mesh's vertices (all of them, or those a range indexes); zero without a float
/// position or a CPU copy.
Bounds RawBounds(const MeshInfo& info, const MeshBuffers* buffers, const SubMeshRange* range)
{
    const VertexElement* position = info.layout.Find(VertexAttribute::Position);
    // Passing this test means the layout has a position, so the offset taken below cannot be -1.
    if (buffers == nullptr || position == nullptr || position->format != VertexFormat::Float32 ||
        position->components < 2)
    {
        return {};
    }
    const int stride = info.layout.Stride();
    const int offset = info.layout.Offset(VertexAttribute::Position);
    BoundsBuilder b;
    if (range == nullptr)
    {
        for (int v = 0; v < info.vertexCount; ++v)
        {
            b.Take(RawPosition(*buffers, stride, offset, position->components, static_cast<std::size_t>(v)));
        }
    }
    else
    {
        // The range and the index values must have been validated before, because neither
        // ReadIndex nor RawPosition tests its position in the buffer.
        for (int i = range->firstIndex; i < range->firstIndex + range->indexCount; ++i)
        {
            const std::uint32_t v =
                ReadIndex(buffers->indices, info.indexFormat, static_cast<std::size_t>(i));
            b.Take(RawPosition(*buffers, stride, offset, position->components, v));
        }
    }
    return b.Result();
}

// Comparing the count with what is left after firstIndex avoids the overflow that adding the two
// could cause. With 36 indices, a range starting at 30 may hold 6 but not 7, and an empty range
// may start at 36. An empty list of ranges passes.
bool RangesFit(std::span<const SubMeshRange> ranges, int indexCount) noexcept
{
    return std::all_of(ranges.begin(), ranges.end(),
                       [&](const SubMeshRange& r)
                       {
                           return r.firstIndex >= 0 && r.indexCount >= 0 && r.firstIndex <= indexCount &&
                                  r.indexCount <= indexCount - r.firstIndex;
                       });
}

// Lists the attributes that are present, in a fixed order and with float components. Position is
// listed even when there are no vertices. Normals and one UV channel give 3 + 3 + 4 floats, a
// stride of 40 bytes.
VertexLayout LayoutOf(const MeshDesc& desc)
{
    VertexLayout layout;
    layout.elements.push_back({VertexAttribute::Position, VertexFormat::Float32, 3});
    if (!desc.normals.empty())
    {
        layout.elements.push_back({VertexAttribute::Normal, VertexFormat::Float32, 3});
    }
    if (!desc.colors.empty())
    {
        layout.elements.push_back({VertexAttribute::Color, VertexFormat::Float32, 4});
    }
    for (std::size_t c = 0; c < desc.uvs.size(); ++c)
    {
        // An empty channel is left out while later ones keep their own attribute: with channels 0
        // and 2 filled, the layout lists UV0 and UV0 + 2.
        if (!desc.uvs[c].empty())
        {
            layout.elements.push_back(
                {static_cast<VertexAttribute>(static_cast<int>(VertexAttribute::UV0) + static_cast<int>(c)),
                 VertexFormat::Float32, 4});
        }
    }
    return layout;
}

/// Info of a `MeshDesc` mesh (sub-mesh bounds already filled in `desc`).
MeshInfo InfoOf(const MeshDesc& desc, const Bounds& bounds)
{
    MeshInfo info;
    info.name = desc.name;
    info.layout = LayoutOf(desc);
    info.indexFormat = IndexFormat::UInt32;
    info.usage = BufferUsage::Static;
    info.readable = desc.readable;
    info.vertexCount = static_cast<int>(desc.vertices.size());
    info.bounds = bounds;
    // The index lists are numbered as if joined end to end. Lists of 6 and 3 indices become the
    // ranges {0, 6} and {6, 3}, and indexCount ends at 9.
    int first = 0;
    for (const SubMeshDesc& sub : desc.subMeshes)
    {
        const int n = static_cast<int>(sub.indices.size());
        info.subMeshes.push_back({first, n, true, sub.bounds});
        first += n;
    }
    info.indexCount = first;
    return info;
}

// Size of the mesh when packed by its layout. Four vertices of 40 bytes and six 4-byte indices
// make 160 + 24 = 184 bytes. The casts come before the multiplications so that these run in 64
// bits.
std::uint64_t DescBytes(const MeshInfo& info)
{
    return static_cast<std::uint64_t>(info.vertexCount) * static_cast<std::uint64_t>(info.layout.Stride()) +
           static_cast<std::uint64_t>(info.indexCount) *
               static_cast<std::uint64_t>(IndexSize(info.indexFormat));
}

// The set iterates in sorted order, so the key does not depend on the order in which keywords were
// enabled. The newline keeps a single keyword AB apart from the pair A and B.
std::string VariantKey(ShaderHandle shader, const std::set<std::string, std::less<>>& keywords)
{
    std::string key = std::to_string(shader.index);
    for (const std::string& k : keywords)
    {
        key.push_back('\n');
        key.append(k);
    }
    return key;
}

} // namespace

// Without a current host, or with a host that has no log, the text is dropped, so callers can
// report a fault without testing for either.
void LogRenderError(std::string_view text)
{
    if (Host* host = Host::TryCurrent())
    {
        if (ILog* log = host->Find<ILog>())
        {
            log->Error(text);
        }
    }
}

int BytesPerPixel(TextureFormat format) noexcept
{
    switch (format)
    {
    case TextureFormat::R8:
        return 1;
    case TextureFormat::RGBA32:
        return 4;
    case TextureFormat::RGBAHalf:
        return 8;
    case TextureFormat::RGBAFloat:
        return 16;
    }
    // Reached only by a value that matches none of the cases above.
    return 4;
}

// Elements are packed without padding: a 3-float position and four one-byte colour components give
// 12 + 4 = 16 bytes.
int VertexLayout::Stride() const noexcept
{
    int stride = 0;
    for (const VertexElement& e : elements)
    {
        stride += e.components * FormatSize(e.format);
    }
    return stride;
}

// Sums the elements listed before the attribute, so list order is memory order. In the 16-byte
// layout described at Stride the colour starts at byte 12. An absent attribute gives -1, which
// callers must rule out before using the result as an offset.
int VertexLayout::Offset(VertexAttribute attribute) const noexcept
{
    int offset = 0;
    for (const VertexElement& e : elements)
    {
        if (e.attribute == attribute)
        {
            return offset;
        }
        offset += e.components * FormatSize(e.format);
    }
    return -1;
}

// The pointer refers to an entry of this layout, so it must not be kept while elements is being
// changed.
const VertexElement* VertexLayout::Find(VertexAttribute attribute) const noexcept
{
    for (const VertexElement& e : elements)
    {
        if (e.attribute == attribute)
        {
            return &e;
        }
    }
    return nullptr;
}

// Refuses an empty layout, component counts outside 1 to 4 and an attribute listed twice, which
// seen tracks with one bit per attribute. Duplicates matter because Find and Offset stop at the
// first match. A valid layout therefore has a stride above zero.
bool VertexLayout::IsValid() const noexcept
{
    unsigned seen = 0;
    for (const VertexElement& e : elements)
    {
        const unsigned bit = 1u << static_cast<unsigned>(e.attribute);
        if (e.components < 1 || e.components > 4 || e.attribute >= VertexAttribute::Count ||
            (seen & bit) != 0)
        {
            return false;
        }
        seen |= bit;
    }
    return !elements.empty();
}

// The later snapshot goes on the left. The fields are subtracted by hand, so a new counter needs
// its own line here before FrameStats can show its difference.
RenderStats operator-(const RenderStats& a, const RenderStats& b) noexcept
{
    RenderStats d;
    d.frames = a.frames - b.frames;
    d.instancedDraws = a.instancedDraws - b.instancedDraws;
    d.instances = a.instances - b.instances;
    d.meshDraws = a.meshDraws - b.meshDraws;
    d.culls = a.culls - b.culls;
    d.refusedDraws = a.refusedDraws - b.refusedDraws;
    d.materialCopies = a.materialCopies - b.materialCopies;
    d.materialDestructions = a.materialDestructions - b.materialDestructions;
    d.stateChanges = a.stateChanges - b.stateChanges;
    d.bytesUploaded = a.bytesUploaded - b.bytesUploaded;
    d.instanceBytes = a.instanceBytes - b.instanceBytes;
    d.shaderVariants = a.shaderVariants - b.shaderVariants;
    return d;
}

// ---- meshes ----

MeshHandle RenderStore::CreateMesh(MeshDesc desc, std::uint64_t& uploaded)
{
    const std::size_t vertexCount = desc.vertices.size();
    // This check has to come before the bounds are built, because BoundsOf reads vertices by these
    // indices without testing them.
    for (const SubMeshDesc& sub : desc.subMeshes)
    {
        if (std::any_of(sub.indices.begin(), sub.indices.end(),
                        [&](std::uint32_t i) { return i >= vertexCount; }))
        {
            LogRenderError("[Render](CreateMesh)index out of range, mesh:[" + desc.name + "]");
            return {};
        }
    }
    // An attribute is either absent or has exactly one value per vertex.
    const auto perVertex = [&](std::size_t n) { return n == 0 || n == vertexCount; };
    const bool uvsOk =
        std::all_of(desc.uvs.begin(), desc.uvs.end(), [&](const auto& uv) { return perVertex(uv.size()); });
    if (!perVertex(desc.normals.size()) || !perVertex(desc.colors.size()) || !uvsOk)
    {
        LogRenderError("[Render](CreateMesh)vertex attribute length mismatch, mesh:[" + desc.name + "]");
        return {};
    }
    // A desc without sub-meshes gets one empty entry, so the stored mesh has at least one
    // sub-mesh.
    if (desc.subMeshes.empty())
    {
        desc.subMeshes.emplace_back();
    }
    const Bounds bounds = BoundsOf(desc.vertices, nullptr);
    for (SubMeshDesc& sub : desc.subMeshes)
    {
        // Bounds supplied by the caller are kept as given. The mesh bounds above also include
        // vertices that no sub-mesh indexes.
        if (!sub.hasBounds)
        {
            sub.bounds = BoundsOf(desc.vertices, &sub.indices);
            sub.hasBounds = true;
        }
    }
    StoredMesh mesh;
    // The info has to be built before desc is moved into the stored mesh below.
    mesh.info = InfoOf(desc, bounds);
    uploaded += DescBytes(mesh.info);
    // Kept even when not readable: the backend hands it to its device, then drops it.
    mesh.attributes.emplace(MeshData{std::move(desc), bounds});
    return m_Meshes.Add(std::move(mesh));
}

// Builds a raw mesh from packed bytes. Each check prepares the next: a valid layout gives a
// non-zero stride, the size tests give whole vertices and indices, and then index values and
// ranges are compared with those counts. RawBounds relies on the outcome.
MeshHandle RenderStore::CreateMeshBuffers(const MeshBuffersDesc& desc, std::uint64_t& uploaded)
{
    const auto refuse = [&](std::string_view fault)
    {
        LogRenderError(std::string("[Render](CreateMeshBuffers)")
                           .append(fault)
                           .append(", mesh:[")
                           .append(desc.name)
                           .append("]"));
        return MeshHandle{};
    };
    if (!desc.layout.IsValid() || desc.vertexCount < 0)
    {
        return refuse("invalid vertex layout");
    }
    const auto stride = static_cast<std::uint64_t>(desc.layout.Stride());
    // The size must match exactly: 24 vertices of 32 bytes need 768 bytes, no more and no less.
    if (desc.vertices.size() != static_cast<std::uint64_t>(desc.vertexCount) * stride)
    {
        return refuse("vertex data size mismatch");
    }
    const auto indexSize = static_cast<std::size_t>(IndexSize(desc.indexFormat));
    // The index count is narrowed to int further down, so a count above the largest int is refused
    // here.
    if (desc.indices.size() % indexSize != 0 ||
        desc.indices.size() / indexSize > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    {
        return refuse("index data size mismatch");
    }
    if (!IndicesBelow(desc.indices, desc.indexFormat, static_cast<std::uint32_t>(desc.vertexCount)))
    {
        return refuse("index out of range");
    }
    const int indexCount = static_cast<int>(desc.indices.size() / indexSize);
    if (!RangesFit(desc.subMeshes, indexCount))
    {
        return refuse("sub-mesh range out of range");
    }

    StoredMesh mesh;
    mesh.raw = true;
    MeshInfo& info = mesh.info;
    info.name = desc.name;
    info.layout = desc.layout;
    info.indexFormat = desc.indexFormat;
    info.usage = desc.usage;
    info.readable = desc.readable;
    info.vertexCount = desc.vertexCount;
    info.indexCount = indexCount;
    info.subMeshes = desc.subMeshes;
    // With no ranges given, one range covers the whole index buffer. Its hasBounds is false, so
    // the loop below computes its bounds.
    if (info.subMeshes.empty())
    {
        info.subMeshes.push_back({0, indexCount, false, {}});
    }
    // Bounds come from a temporary copy when the mesh keeps none.
    MeshBuffers buffers{{desc.vertices.begin(), desc.vertices.end()},
                        {desc.indices.begin(), desc.indices.end()}};
    info.bounds = RawBounds(info, &buffers, nullptr);
    for (SubMeshRange& r : info.subMeshes)
    {
        if (!r.hasBounds)
        {
            r.bounds = RawBounds(info, &buffers, &r);
            r.hasBounds = true;
        }
    }
    uploaded += desc.vertices.size() + desc.indices.size();
    // An unreadable mesh keeps its info but no bytes, so the caller has to pass desc to the device
    // itself.
    if (desc.readable)
    {
        mesh.buffers.emplace(std::move(buffers));
    }
    return m_Meshes.Add(std::move(mesh));
}

MeshHandle RenderStore::CopyMesh(MeshHandle source, std::uint64_t& uploaded)
{
    const StoredMesh* m = m_Meshes.Get(source);
    if (m == nullptr)
    {
        return {};
    }
    // The info alone cannot supply a second mesh with data, so a mesh that has lost its CPU copy
    // is refused.
    if (!m->attributes && !m->buffers)
    {
        LogRenderError("[Render](CopyMesh)mesh not readable, mesh:[" + m->info.name + "]");
        return {};
    }
    // The copy is complete before Add runs, so nothing reads through m once Add may have moved the
    // stored entries.
    StoredMesh copy = *m;
    uploaded += DescBytes(copy.info);
    return m_Meshes.Add(std::move(copy));
}

// Frees the CPU copy but leaves info.readable alone; the backend calls it for meshes already
// marked unreadable.
void RenderStore::DropMeshCpuCopy(MeshHandle mesh)
{
    if (StoredMesh* m = m_Meshes.Get(mesh))
    {
        m->attributes.reset();
        m->buffers.reset();
    }
}

// Frees the CPU copy and clears readable so that the info agrees. Counts, layout and bounds stay
// available in info.
void RenderStore::ReleaseMeshCpuCopy(MeshHandle mesh)
{
    if (StoredMesh* m = m_Meshes.Get(mesh))
    {
        m->attributes.reset();
        m->buffers.reset();
        m->info.readable = false;
    }
}

// Needs a mesh that is not raw, a channel from 0 to 3 and exactly one value per vertex. It also
// succeeds when the CPU copy is gone: the layout and the upload count are still updated, and the
// backend passes the values to the device.
bool RenderStore::SetMeshUVs(MeshHandle mesh, int channel, std::span<const glm::vec4> uvs,
                             std::uint64_t& uploaded)
{
    StoredMesh* m = m_Meshes.Get(mesh);
    if (m == nullptr || m->raw || channel < 0 || channel >= 4 ||
        uvs.size() != static_cast<std::size_t>(m->info.vertexCount))
    {
        return false;
    }
    if (m->attributes)
    {
        m->attributes->desc.uvs[static_cast<std::size_t>(channel)].assign(uvs.begin(), uvs.end());
    }
    const auto attribute = static_cast<VertexAttribute>(static_cast<int>(VertexAttribute::UV0) + channel);
    // A channel set for the first time joins the layout and adds 16 bytes to the stride. Setting
    // it again leaves the layout unchanged.
    if (m->info.layout.Find(attribute) == nullptr)
    {
        m->info.layout.elements.push_back({attribute, VertexFormat::Float32, 4});
    }
    uploaded += uvs.size_bytes();
    return true;
}

// Follows the same rules as SetMeshUVs, with Color as the attribute that may join the layout.
bool RenderStore::SetMeshColors(MeshHandle mesh, std::span<const glm::vec4> colors, std::uint64_t& uploaded)
{
    StoredMesh* m = m_Meshes.Get(mesh);
    if (m == nullptr || m->raw || colors.size() != static_cast<std::size_t>(m->info.vertexCount))
    {
        return false;
    }
    if (m->attributes)
    {
        m->attributes->desc.colors.assign(colors.begin(), colors.end());
    }
    if (m->info.layout.Find(VertexAttribute::Color) == nullptr)
    {
        m->info.layout.elements.push_back({VertexAttribute::Color, VertexFormat::Float32, 4});
    }
    uploaded += colors.size_bytes();
    return true;
}

// Rewrites whole vertices of a raw mesh with Dynamic usage. A mesh of 100 vertices accepts 10 of
// them from vertex 90 but refuses 11.
bool RenderStore::UpdateMeshVertices(MeshHandle mesh, int firstVertex, std::span<const std::byte> vertices,
                                     std::uint64_t& uploaded)
{
    StoredMesh* m = m_Meshes.Get(mesh);
    if (m == nullptr || !m->raw || m->info.usage != BufferUsage::Dynamic)
    {
        return false;
    }
    const auto stride = static_cast<std::size_t>(m->info.layout.Stride());
    // The zero test must stand before the modulo. Comparing with the vertices that remain avoids a
    // sum that could overflow.
    if (firstVertex < 0 || firstVertex > m->info.vertexCount || stride == 0 ||
        vertices.size() % stride != 0 ||
        vertices.size() / stride > static_cast<std::size_t>(m->info.vertexCount - firstVertex))
    {
        return false;
    }
    if (m->buffers)
    {
        std::memcpy(m->buffers->vertices.data() + static_cast<std::size_t>(firstVertex) * stride,
                    vertices.data(), vertices.size());
        // Computed from the full copy, because the changed vertices alone cannot show that the box
        // has shrunk.
        m->info.bounds = RawBounds(m->info, &*m->buffers, nullptr);
    }
    uploaded += vertices.size();
    return true;
}

bool RenderStore::UpdateMeshIndices(MeshHandle mesh, int firstIndex, std::span<const std::byte> indices,
                                    std::uint64_t& uploaded)
{
    StoredMesh* m = m_Meshes.Get(mesh);
    if (m == nullptr || !m->raw || m->info.usage != BufferUsage::Dynamic)
    {
        return false;
    }
    const auto size = static_cast<std::size_t>(IndexSize(m->info.indexFormat));
    // The new values are compared with vertexCount before a byte is written, so the stored indices
    // remain valid for RawBounds. The whole-multiple test comes first because IndicesBelow would
    // overlook a partial index at the end.
    if (firstIndex < 0 || firstIndex > m->info.indexCount || indices.size() % size != 0 ||
        indices.size() / size > static_cast<std::size_t>(m->info.indexCount - firstIndex) ||
        !IndicesBelow(indices, m->info.indexFormat, static_cast<std::uint32_t>(m->info.vertexCount)))
    {
        return false;
    }
    if (m->buffers)
    {
        std::memcpy(m->buffers->indices.data() + static_cast<std::size_t>(firstIndex) * size, indices.data(),
                    indices.size());
    }
    uploaded += indices.size();
    return true;
}

// Replaces the entire range list of a raw mesh. An empty list is refused, which keeps at least one
// range on the mesh.
bool RenderStore::SetSubMeshes(MeshHandle mesh, std::span<const SubMeshRange> subMeshes)
{
    StoredMesh* m = m_Meshes.Get(mesh);
    if (m == nullptr || !m->raw || subMeshes.empty() || !RangesFit(subMeshes, m->info.indexCount))
    {
        return false;
    }
    m->info.subMeshes.assign(subMeshes.begin(), subMeshes.end());
    for (SubMeshRange& r : m->info.subMeshes)
    {
        if (!r.hasBounds)
        {
            r.bounds = RawBounds(m->info, m->buffers ? &*m->buffers : nullptr, &r);
            // Without a CPU copy RawBounds returns zero bounds, so the flag stays false and the
            // zeros are not taken for a real box.
            r.hasBounds = m->buffers.has_value();
        }
    }
    return true;
}

// ---- shaders ----

ShaderHandle RenderStore::FindShader(std::string_view name)
{
    // An empty name gets no entry, which lets Variant read an empty ShaderName as an unknown
    // handle.
    if (name.empty())
    {
        return {};
    }
    const std::string key(name);
    if (const auto it = m_ShaderByName.find(key); it != m_ShaderByName.end())
    {
        // Handle indices are one-based: the shader at position 0 becomes {1, 1}, and index 0 is
        // left out of use. The generation is fixed at 1.
        return ShaderHandle{it->second + 1, 1};
    }
    // An unknown name is registered on first use, so looking up a non-empty name does not fail.
    const auto index = static_cast<std::uint32_t>(m_Shaders.size());
    m_Shaders.push_back({key});
    m_ShaderByName.emplace(key, index);
    return ShaderHandle{index + 1, 1};
}

// Reverses the one-based numbering after the range test; a handle out of range or with another
// generation gives an empty view.
std::string_view RenderStore::ShaderName(ShaderHandle shader) const noexcept
{
    return shader.index >= 1 && shader.index <= m_Shaders.size() && shader.generation == 1
               ? std::string_view(m_Shaders[shader.index - 1].name)
               : std::string_view{};
}

// Resolves lazily: EnableKeyword and DisableKeyword only set the flag, so several keyword changes
// in a row cost one lookup here. The cached fields are written even though the material is const.
ShaderVariantHandle RenderStore::MaterialVariant(const StoredMaterial& material) const
{
    if (material.variantStale)
    {
        material.variant = Variant(material.shader, material.keywords);
        material.variantStale = false;
    }
    return material.variant;
}

// Finds or registers the variant for a shader and its keyword set, so materials with equal sets
// share one handle. A shader without a name, which includes the null handle, gives a null variant
// and adds no entry.
ShaderVariantHandle RenderStore::Variant(ShaderHandle shader,
                                         const std::set<std::string, std::less<>>& keywords) const
{
    if (ShaderName(shader).empty())
    {
        return {};
    }
    std::string key = VariantKey(shader, keywords);
    if (const auto it = m_VariantByKey.find(key); it != m_VariantByKey.end())
    {
        return ShaderVariantHandle{it->second + 1, 1};
    }
    const auto index = static_cast<std::uint32_t>(m_Variants.size());
    m_Variants.push_back({shader, {keywords.begin(), keywords.end()}});
    m_VariantByKey.emplace(std::move(key), index);
    return ShaderVariantHandle{index + 1, 1};
}

// Uses the same one-based test as ShaderName and gives a null shader for an unknown variant.
ShaderHandle RenderStore::VariantShader(ShaderVariantHandle variant) const noexcept
{
    return variant.index >= 1 && variant.index <= m_Variants.size() && variant.generation == 1
               ? m_Variants[variant.index - 1].shader
               : ShaderHandle{};
}

std::span<const std::string> RenderStore::VariantKeywords(ShaderVariantHandle variant) const noexcept
{
    return variant.index >= 1 && variant.index <= m_Variants.size() && variant.generation == 1
               ? std::span<const std::string>(m_Variants[variant.index - 1].keywords)
               : std::span<const std::string>{};
}

// ---- materials ----

MaterialHandle RenderStore::CreateMaterial(std::string_view name, ShaderHandle shader)
{
    StoredMaterial data;
    data.name = name;
    // The handle is stored untested; for one it does not know, Variant later gives a null variant.
    data.shader = shader;
    return m_Materials.Add(std::move(data));
}

MaterialHandle RenderStore::CopyMaterial(MaterialHandle source)
{
    const StoredMaterial* m = m_Materials.Get(source);
    if (m == nullptr)
    {
        return {};
    }
    // Takes over keywords, properties and the cached variant with its stale flag, so copying a
    // resolved material causes no new lookup.
    StoredMaterial copy = *m;
    return m_Materials.Add(std::move(copy));
}

void RenderStore::EnableKeyword(MaterialHandle material, std::string_view keyword)
{
    StoredMaterial* m = m_Materials.Get(material);
    // Enabling a keyword that is already on leaves the cached variant valid, which spares the next
    // draw a lookup.
    if (m != nullptr && !keyword.empty() && m->keywords.find(keyword) == m->keywords.end())
    {
        m->keywords.emplace(keyword);
        m->variantStale = true;
    }
}

void RenderStore::DisableKeyword(MaterialHandle material, std::string_view keyword)
{
    if (StoredMaterial* m = m_Materials.Get(material))
    {
        if (const auto it = m->keywords.find(keyword); it != m->keywords.end())
        {
            m->keywords.erase(it);
            // The next lookup builds the key of the smaller set, so a variant resolved earlier for
            // that set is found again.
            m->variantStale = true;
        }
    }
}

// ---- textures ----

TextureHandle RenderStore::CreateTexture(const TextureDesc& desc, std::uint64_t& uploaded)
{
    // Sizes must be positive before the unsigned casts below, which would turn a negative one into
    // a huge number.
    if (desc.width <= 0 || desc.height <= 0)
    {
        LogRenderError("[Render](CreateTexture)invalid size, texture:[" + desc.name + "]");
        return {};
    }
    // Multiplied in 64 bits; a 64 by 32 RGBA32 texture needs 64 * 32 * 4 = 8192 bytes.
    const std::uint64_t expected = static_cast<std::uint64_t>(desc.width) *
                                   static_cast<std::uint64_t>(desc.height) *
                                   static_cast<std::uint64_t>(BytesPerPixel(desc.format));
    if (desc.pixels.size() != expected)
    {
        LogRenderError("[Render](CreateTexture)pixel data size mismatch, texture:[" + desc.name +
                       "] expected:[" + std::to_string(expected) + "] got:[" +
                       std::to_string(desc.pixels.size()) + "]");
        return {};
    }
    StoredTexture texture;
    TextureInfo& info = texture.info;
    info.name = desc.name;
    info.width = desc.width;
    info.height = desc.height;
    info.format = desc.format;
    info.linear = desc.linear;
    info.settings = desc.settings;
    info.mipCount = 1;
    if (desc.settings.mipmaps)
    {
        // Adds a level for each halving of the longer side until it reaches 1. A 256 by 64 texture
        // gets 8 added levels, 9 in total; with a longer side of 5 the sizes are 5, 2 and 1, so 3
        // levels.
        for (int size = std::max(desc.width, desc.height); size > 1; size /= 2)
        {
            ++info.mipCount;
        }
    }
    if (desc.settings.readable)
    {
        texture.data.emplace(TextureData{desc.name,
                                         desc.width,
                                         desc.height,
                                         desc.format,
                                         desc.linear,
                                         desc.settings,
                                         {desc.pixels.begin(), desc.pixels.end()}});
    }
    // Counts the pixels passed in, not the further mip levels.
    uploaded += expected;
    return m_Textures.Add(std::move(texture));
}

// Clears readable along with the data so that the info does not promise pixels that are gone.
void RenderStore::ReleaseTextureCpuCopy(TextureHandle texture)
{
    if (StoredTexture* t = m_Textures.Get(texture))
    {
        t->data.reset();
        t->info.settings.readable = false;
    }
}

bool RenderStore::SetTextureSampling(TextureHandle texture, TextureFilter filter, TextureWrap wrap)
{
    StoredTexture* t = m_Textures.Get(texture);
    if (t == nullptr)
    {
        return false;
    }
    t->info.settings.filter = filter;
    t->info.settings.wrap = wrap;
    // The settings exist twice, in the info and in the CPU copy, and both must change together.
    if (t->data)
    {
        t->data->settings.filter = filter;
        t->data->settings.wrap = wrap;
    }
    return true;
}

} // namespace Keldra::Platform::Render
