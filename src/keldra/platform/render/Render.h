#pragma once
/// @file Render.h
/// @brief The engine's rendering facility: resources (meshes, shaders, materials, textures),
/// layers, the main camera, frames, the culling pass and the draw calls.
///
/// Resources are created and destroyed through the facility and named by handles; a handle of a
/// destroyed resource is stale and every call given one does nothing and returns the neutral
/// value (null, 0, false, empty). Draw calls read their arguments during the call only: matrices,
/// property blocks and instance streams may be reused as soon as the call returns.
///
/// Every backend stores resources in one `RenderStore` and checks draws with the shared draw
/// validation (RenderBackend.h), so handles, refusals, log texts and counters agree across them.
///
/// Threads: main thread only (`ShaderPropertyId` in ShaderProperty.h is the exception).

#include "keldra/platform/Host.h"
#include "keldra/platform/render/Camera.h"
#include "keldra/platform/render/PropertyBlock.h"
#include "keldra/platform/render/RenderTypes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec4.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Keldra::Platform::Render
{

/// The most instances one instanced draw accepts (the engine's limit).
inline constexpr int k_MaxInstancesPerDraw = 1023;
/// The most per-instance streams one instanced draw carries.
inline constexpr int k_MaxInstanceStreams = 8;

// ---- meshes ----------------------------------------------------------------------------------

/// What a vertex element feeds.
enum class VertexAttribute : std::uint8_t
{
    Position,
    Normal,
    Color,
    UV0,
    UV1,
    UV2,
    UV3,
    Count
};

/// How a vertex element's components are stored.
enum class VertexFormat : std::uint8_t
{
    Float32, ///< 4 bytes per component
    UNorm8,  ///< 1 byte per component, read as 0..1
};

struct VertexElement
{
    VertexAttribute attribute = VertexAttribute::Position;
    VertexFormat format = VertexFormat::Float32;
    int components = 3; ///< 1..4
    friend bool operator==(const VertexElement&, const VertexElement&) = default;
};

/// The elements of one interleaved vertex, in memory order, each attribute at most once.
struct VertexLayout
{
    std::vector<VertexElement> elements;

    /// Bytes of one vertex.
    int Stride() const noexcept;
    /// Byte offset of `attribute` in a vertex, or -1 when the layout lacks it.
    int Offset(VertexAttribute attribute) const noexcept;
    const VertexElement* Find(VertexAttribute attribute) const noexcept;
    /// True when every element has 1..4 components and no attribute repeats.
    bool IsValid() const noexcept;
    friend bool operator==(const VertexLayout&, const VertexLayout&) = default;
};

enum class IndexFormat : std::uint8_t
{
    UInt16,
    UInt32,
};

/// Bytes of one index of `format`.
constexpr int IndexSize(IndexFormat format) noexcept
{
    return format == IndexFormat::UInt16 ? 2 : 4;
}

/// Static buffers are written once; dynamic ones accept `UpdateMeshVertices`/`UpdateMeshIndices`.
enum class BufferUsage : std::uint8_t
{
    Static,
    Dynamic,
};

struct SubMeshDesc
{
    std::vector<std::uint32_t> indices; ///< triangle list into the mesh's vertices
    /// Bounds of the sub-mesh; when absent they are computed from the vertices it indexes.
    bool hasBounds = false;
    Bounds bounds;
};

/// A mesh given attribute by attribute (32-bit indices, one float array per attribute). Its
/// layout is Position (3 floats), then Normal (3), Color (4) and UV0..UV3 (4 each) for the
/// attributes given.
struct MeshDesc
{
    std::string name;
    std::vector<glm::vec3> vertices;
    std::vector<glm::vec3> normals;            ///< empty or one per vertex
    std::vector<glm::vec4> colors;             ///< empty or one per vertex (float colours)
    std::array<std::vector<glm::vec4>, 4> uvs; ///< texture-coordinate channels 0..3
    std::vector<SubMeshDesc> subMeshes;        ///< at least one is created (empty) when none given
    /// Keep a CPU copy readable through `GetMesh` (and needed by `CopyMesh`).
    bool readable = true;
};

/// A range of a mesh's index buffer drawn as one sub-mesh.
struct SubMeshRange
{
    int firstIndex = 0;
    int indexCount = 0;
    /// Bounds of the range; when absent they are computed from the vertices it indexes (only
    /// while the mesh has a CPU copy and a float position).
    bool hasBounds = false;
    Bounds bounds;
};

/// A mesh given as raw buffers: interleaved vertices in `layout`, 16- or 32-bit indices.
struct MeshBuffersDesc
{
    std::string name;
    VertexLayout layout;
    int vertexCount = 0;
    std::span<const std::byte> vertices; ///< vertexCount × layout.Stride() bytes
    IndexFormat indexFormat = IndexFormat::UInt16;
    std::span<const std::byte> indices;  ///< a whole number of indices, each below vertexCount
    std::vector<SubMeshRange> subMeshes; ///< one over every index when none given
    BufferUsage usage = BufferUsage::Static;
    bool readable = true;
};

/// What the facility knows of every mesh, CPU copy or not.
struct MeshInfo
{
    std::string name;
    VertexLayout layout;
    IndexFormat indexFormat = IndexFormat::UInt32;
    BufferUsage usage = BufferUsage::Static;
    bool readable = true; ///< a CPU copy is kept
    int vertexCount = 0;
    int indexCount = 0;
    std::vector<SubMeshRange> subMeshes; ///< ranges with bounds
    Bounds bounds;                       ///< of all vertices (zero when there are none or unknown)

    int SubMeshCount() const noexcept { return static_cast<int>(subMeshes.size()); }
};

/// The CPU copy of a mesh created from a `MeshDesc`: the description plus computed bounds.
struct MeshData
{
    MeshDesc desc;
    Bounds bounds; ///< of all vertices (zero when there are none)

    int SubMeshCount() const noexcept { return static_cast<int>(desc.subMeshes.size()); }
    int VertexCount() const noexcept { return static_cast<int>(desc.vertices.size()); }
};

/// The CPU copy of a mesh created from raw buffers.
struct MeshBuffers
{
    std::vector<std::byte> vertices;
    std::vector<std::byte> indices;
};

/// A mesh's data as a device receives it at creation: the attribute form or the raw buffers.
/// Valid during the call only.
struct MeshUpload
{
    const MeshInfo* info = nullptr;
    const MeshDesc* attributes = nullptr; ///< meshes made by `CreateMesh` or copied from one
    std::span<const std::byte> vertices;  ///< meshes made by `CreateMeshBuffers`
    std::span<const std::byte> indices;
};

// ---- textures --------------------------------------------------------------------------------

enum class TextureFormat : std::uint8_t
{
    R8,        ///< 1 byte per pixel
    RGBA32,    ///< 4 bytes per pixel
    RGBAHalf,  ///< 8 bytes per pixel
    RGBAFloat, ///< 16 bytes per pixel
};

/// Bytes per pixel of `format`.
int BytesPerPixel(TextureFormat format) noexcept;

enum class TextureFilter : std::uint8_t
{
    Point, ///< nearest texel (data textures such as baked bone matrices)
    Bilinear,
    Trilinear, ///< bilinear between mip levels
};

enum class TextureWrap : std::uint8_t
{
    Repeat,
    Clamp,
    Mirror,
};

/// How a texture is sampled and stored.
struct TextureSettings
{
    TextureFilter filter = TextureFilter::Bilinear;
    TextureWrap wrap = TextureWrap::Repeat;
    bool mipmaps = false; ///< a full mip chain generated from the pixels
    /// Keep a CPU copy readable through `GetTextureData` until `ReleaseTextureCpuCopy`.
    bool readable = true;
    friend bool operator==(const TextureSettings&, const TextureSettings&) = default;
};

struct TextureDesc
{
    std::string name;
    int width = 0;
    int height = 0;
    TextureFormat format = TextureFormat::RGBA32;
    bool linear = true;
    /// Raw pixel data, rows bottom-up; exactly width × height × BytesPerPixel(format) bytes.
    std::span<const std::byte> pixels;
    TextureSettings settings;
};

/// What the facility knows of every texture, CPU copy or not.
struct TextureInfo
{
    std::string name;
    int width = 0;
    int height = 0;
    TextureFormat format = TextureFormat::RGBA32;
    bool linear = true;
    TextureSettings settings;
    int mipCount = 1;
};

/// A texture's CPU copy.
struct TextureData
{
    std::string name;
    int width = 0;
    int height = 0;
    TextureFormat format = TextureFormat::RGBA32;
    bool linear = true;
    TextureSettings settings;
    std::vector<std::byte> pixels;
};

// ---- draws -----------------------------------------------------------------------------------

/// The element type of a per-instance stream.
enum class StreamElement : std::uint8_t
{
    Float,  ///< one float per instance
    Float4, ///< one 4-float vector per instance
};

/// Bytes of one element of `type`.
constexpr int StreamElementSize(StreamElement type) noexcept
{
    return type == StreamElement::Float ? 4 : 16;
}

/// Per-instance data of an instanced draw: element i belongs to the draw's instance i. A stream
/// is distinct from a property block's arrays, which are uniform for the whole draw.
struct InstanceStream
{
    int propertyId = 0; ///< the shader property it feeds (`ShaderPropertyId`)
    StreamElement type = StreamElement::Float;
    int count = 0;              ///< elements at `data`; at least the draw's instance count
    const void* data = nullptr; ///< read during the draw call only

    static InstanceStream Floats(int propertyId, std::span<const float> values) noexcept
    {
        return {propertyId, StreamElement::Float, static_cast<int>(values.size()), values.data()};
    }
    static InstanceStream Vectors(int propertyId, std::span<const glm::vec4> values) noexcept
    {
        return {propertyId, StreamElement::Float4, static_cast<int>(values.size()), values.data()};
    }
    std::span<const float> AsFloats() const noexcept
    {
        return type == StreamElement::Float
                   ? std::span<const float>(static_cast<const float*>(data), static_cast<std::size_t>(count))
                   : std::span<const float>{};
    }
    std::span<const glm::vec4> AsVectors() const noexcept
    {
        return type == StreamElement::Float4 ? std::span<const glm::vec4>(static_cast<const glm::vec4*>(data),
                                                                          static_cast<std::size_t>(count))
                                             : std::span<const glm::vec4>{};
    }
};

/// One instanced draw of a sub-mesh with a material.
struct DrawInstancedCall
{
    MeshHandle mesh;
    int subMeshIndex = 0;
    MaterialHandle material;
    std::span<const glm::mat4> matrices; ///< at least `count` object-to-world matrices
    int count = 0;                       ///< instances drawn: 1..k_MaxInstancesPerDraw, ≤ matrices.size()
    const PropertyBlock* properties = nullptr;       ///< uniform values for the whole draw
    std::span<const InstanceStream> instanceStreams; ///< per-instance values
    ShadowCastingMode castShadows = ShadowCastingMode::On;
    bool receiveShadows = true;
    int layer = 0;
    const Camera* camera = nullptr; ///< null: every camera
    LightProbeUsage lightProbeUsage = LightProbeUsage::BlendProbes;
};

/// One single (non-instanced) draw.
struct DrawMeshCall
{
    MeshHandle mesh;
    int subMeshIndex = 0;
    MaterialHandle material;
    glm::mat4 matrix{1.0f};
    const PropertyBlock* properties = nullptr;
    ShadowCastingMode castShadows = ShadowCastingMode::On;
    bool receiveShadows = true;
    int layer = 0;
    const Camera* camera = nullptr;
};

/// What a backend can do; callers adapt to it instead of asking which backend runs.
struct RenderCaps
{
    int maxInstancesPerDraw = k_MaxInstancesPerDraw;
    int maxInstanceStreams = k_MaxInstanceStreams;
    int maxTextureSize = 4096;
    bool instancing = true;        ///< instanced draws are drawn as such
    bool halfFloatTextures = true; ///< RGBAHalf can be created (false: use RGBA32)
    bool floatTextures = true;     ///< RGBAFloat can be created
    bool uint32Indices = true;     ///< 32-bit index buffers
    bool drawsPixels = false;      ///< a real device draws (the headless backends only count)
};

/// Counters of a render facility. `Stats()` counts since creation (or the last reset);
/// `FrameStats()` the last frame closed by `EndFrame`.
struct RenderStats
{
    std::uint64_t frames = 0;         ///< frames begun
    std::uint64_t instancedDraws = 0; ///< accepted instanced draws
    std::uint64_t instances = 0;      ///< instances over accepted instanced draws
    std::uint64_t meshDraws = 0;      ///< accepted single draws
    std::uint64_t culls = 0;
    std::uint64_t refusedDraws = 0;
    std::uint64_t materialCopies = 0;
    std::uint64_t materialDestructions = 0;
    /// Binding changes between consecutive accepted draws of a frame: each change of shader
    /// variant, of material and of mesh counts one (a frame's first draw counts all three).
    std::uint64_t stateChanges = 0;
    /// Resource bytes sent to the device: mesh and texture data at creation and every update.
    std::uint64_t bytesUploaded = 0;
    /// Per-draw instance bytes: the matrices and instance streams of accepted instanced draws.
    std::uint64_t instanceBytes = 0;
    std::uint64_t shaderVariants = 0; ///< distinct shader variants created

    /// Every draw accepted (instanced and single).
    std::uint64_t Draws() const noexcept { return instancedDraws + meshDraws; }
    friend RenderStats operator-(const RenderStats& a, const RenderStats& b) noexcept;
};

/// The quality setting of how many bones may move one vertex of a skinned mesh (the engine's
/// values).
enum class SkinWeights : std::uint8_t
{
    OneBone = 1,
    TwoBones = 2,
    FourBones = 4,
    Unlimited = 255,
};

/// The rendering facility.
class IRender
{
public:
    static constexpr Facility k_Facility = Facility::Render;
    virtual ~IRender() = default;

    virtual RenderCaps Caps() const = 0;
    virtual const RenderStats& Stats() const = 0;
    /// The counters of the last frame closed by `EndFrame` (zero before the first).
    virtual const RenderStats& FrameStats() const = 0;

    // ---- meshes ----
    /// A new mesh; index lists that reach past the vertices are refused (error logged, null).
    virtual MeshHandle CreateMesh(MeshDesc desc) = 0;
    /// A new mesh from raw buffers; a bad layout, buffer sizes that do not match, an index past
    /// the vertices or a sub-mesh range past the indices is refused (error logged, null).
    virtual MeshHandle CreateMeshBuffers(const MeshBuffersDesc& desc) = 0;
    /// A new mesh with the same data as `source` (null for a stale handle or one without a CPU copy).
    virtual MeshHandle CopyMesh(MeshHandle source) = 0;
    virtual void DestroyMesh(MeshHandle mesh) = 0;
    /// The mesh's layout, sub-meshes and bounds, or null for a stale handle.
    virtual const MeshInfo* GetMeshInfo(MeshHandle mesh) const = 0;
    /// The CPU copy of a mesh made by `CreateMesh`, or null (stale, raw buffers, or not readable).
    /// Valid until the mesh changes or is destroyed.
    virtual const MeshData* GetMesh(MeshHandle mesh) const = 0;
    /// The CPU copy of a mesh made by `CreateMeshBuffers`, or null.
    virtual const MeshBuffers* GetMeshBuffers(MeshHandle mesh) const = 0;
    /// Drops a mesh's CPU copy (the device keeps drawing it).
    virtual void ReleaseMeshCpuCopy(MeshHandle mesh) = 0;
    /// Replaces texture-coordinate channel `channel` (0..3) of a `CreateMesh` mesh; false for a bad
    /// channel, a raw-buffer mesh or a length other than the vertex count (and then nothing changes).
    virtual bool SetMeshUVs(MeshHandle mesh, int channel, std::span<const glm::vec4> uvs) = 0;
    /// Replaces the vertex colours; false unless one per vertex.
    virtual bool SetMeshColors(MeshHandle mesh, std::span<const glm::vec4> colors) = 0;
    /// Overwrites vertices from `firstVertex` of a dynamic raw-buffer mesh; false (nothing changes)
    /// for a static mesh, a size that is not whole vertices or a range past the vertices.
    virtual bool UpdateMeshVertices(MeshHandle mesh, int firstVertex,
                                    std::span<const std::byte> vertices) = 0;
    /// Overwrites indices from `firstIndex` of a dynamic raw-buffer mesh; false (nothing changes)
    /// for a static mesh, a range past the indices or an index past the vertices.
    virtual bool UpdateMeshIndices(MeshHandle mesh, int firstIndex, std::span<const std::byte> indices) = 0;
    /// Replaces the sub-mesh ranges of a raw-buffer mesh; false (nothing changes) for a range past
    /// the indices.
    virtual bool SetSubMeshes(MeshHandle mesh, std::span<const SubMeshRange> subMeshes) = 0;
    int SubMeshCount(MeshHandle mesh) const
    {
        const MeshInfo* m = GetMeshInfo(mesh);
        return m != nullptr ? m->SubMeshCount() : 0;
    }
    Bounds MeshBounds(MeshHandle mesh) const
    {
        const MeshInfo* m = GetMeshInfo(mesh);
        return m != nullptr ? m->bounds : Bounds{};
    }

    // ---- shaders ----
    /// The shader named `name` (registered on first use); null for an empty name.
    virtual ShaderHandle FindShader(std::string_view name) = 0;
    virtual std::string_view ShaderName(ShaderHandle shader) const = 0;
    /// The shader of a variant, or null.
    virtual ShaderHandle VariantShader(ShaderVariantHandle variant) const = 0;
    /// The enabled keywords of a variant, sorted (empty for a stale handle).
    virtual std::span<const std::string> VariantKeywords(ShaderVariantHandle variant) const = 0;

    // ---- materials ----
    virtual MaterialHandle CreateMaterial(std::string_view name, ShaderHandle shader) = 0;
    MaterialHandle CreateMaterial(std::string_view name, std::string_view shader)
    {
        return CreateMaterial(name, FindShader(shader));
    }
    /// A new material with the same shader, keywords, instancing flag and properties (null for a
    /// stale handle). The copy is a new identity: changing it leaves the source alone.
    virtual MaterialHandle CopyMaterial(MaterialHandle source) = 0;
    virtual void DestroyMaterial(MaterialHandle material) = 0;
    virtual bool IsAlive(MaterialHandle material) const = 0;
    virtual std::string_view MaterialName(MaterialHandle material) const = 0;
    virtual std::string_view MaterialShader(MaterialHandle material) const = 0;
    virtual ShaderHandle MaterialShaderHandle(MaterialHandle material) const = 0;
    /// The variant the material draws with: its shader plus its enabled keywords.
    virtual ShaderVariantHandle MaterialVariant(MaterialHandle material) const = 0;

    virtual void EnableKeyword(MaterialHandle material, std::string_view keyword) = 0;
    virtual void DisableKeyword(MaterialHandle material, std::string_view keyword) = 0;
    virtual bool IsKeywordEnabled(MaterialHandle material, std::string_view keyword) const = 0;
    /// The enabled keywords, sorted.
    virtual std::vector<std::string> Keywords(MaterialHandle material) const = 0;

    virtual void SetInstancing(MaterialHandle material, bool enabled) = 0;
    virtual bool IsInstancingEnabled(MaterialHandle material) const = 0;

    virtual void SetFloat(MaterialHandle material, int propertyId, float value) = 0;
    virtual void SetInt(MaterialHandle material, int propertyId, int value) = 0;
    virtual void SetVector(MaterialHandle material, int propertyId, const glm::vec4& value) = 0;
    virtual void SetTexture(MaterialHandle material, int propertyId, TextureHandle texture) = 0;
    virtual bool HasProperty(MaterialHandle material, int propertyId) const = 0;
    virtual float GetFloat(MaterialHandle material, int propertyId) const = 0;
    virtual int GetInt(MaterialHandle material, int propertyId) const = 0;
    virtual glm::vec4 GetVector(MaterialHandle material, int propertyId) const = 0;
    virtual TextureHandle GetTexture(MaterialHandle material, int propertyId) const = 0;

    // ---- textures ----
    /// A texture from raw pixels; a size that is not positive or pixel data of the wrong length
    /// is refused (error logged, null).
    virtual TextureHandle CreateTexture(const TextureDesc& desc) = 0;
    virtual void DestroyTexture(TextureHandle texture) = 0;
    /// The texture's size, format and settings, or null for a stale handle.
    virtual const TextureInfo* GetTextureInfo(TextureHandle texture) const = 0;
    /// The CPU copy, or null (stale handle, or not readable).
    virtual const TextureData* GetTextureData(TextureHandle texture) const = 0;
    /// Drops the CPU copy (the texture stays usable for drawing; it is no longer readable).
    virtual void ReleaseTextureCpuCopy(TextureHandle texture) = 0;
    /// Changes filter and wrap (mips and readability are fixed at creation); false when stale.
    virtual bool SetTextureSampling(TextureHandle texture, TextureFilter filter, TextureWrap wrap) = 0;

    // ---- layers ----
    /// The layer named `name`, or -1.
    virtual int LayerByName(std::string_view name) const = 0;
    /// The name of layer `layer`, or empty.
    virtual std::string_view LayerName(int layer) const = 0;
    /// Names layer `layer` (0..k_LayerCount-1); false for a layer out of range.
    virtual bool SetLayerName(int layer, std::string_view name) = 0;

    // ---- cameras ----
    /// The main camera, or null.
    virtual Camera* MainCamera() const = 0;
    virtual void SetMainCamera(Camera* camera) = 0;

    // ---- quality settings ----
    /// Bones per vertex of skinned meshes (four unless set).
    virtual SkinWeights GetSkinWeights() const = 0;
    virtual void SetSkinWeights(SkinWeights weights) = 0;

    // ---- frame, culling and drawing ----
    /// Marks the start of frame `frame` (draws recorded afterwards belong to it). A frame still
    /// open is ended first.
    virtual void BeginFrame(std::uint64_t frame) = 0;
    /// Ends the open frame: a device presents it; its counters become `FrameStats()`. Nothing
    /// happens without an open frame.
    virtual void EndFrame() = 0;
    /// The engine's culling pass for one camera and layer mask.
    virtual void Cull(const CullingParameters& parameters) = 0;
    /// Draws `call.count` instances; refused (error logged, nothing drawn) for a stale mesh or
    /// material, a sub-mesh out of range, a count outside 1..k_MaxInstancesPerDraw or beyond the
    /// matrices given, or an instance stream that is shorter than the count, has no data, or
    /// repeats a property (of another stream or of the block), or more streams than
    /// `Caps().maxInstanceStreams`. A count of 0 draws nothing, silently.
    virtual void DrawMeshInstanced(const DrawInstancedCall& call) = 0;
    virtual void DrawMesh(const DrawMeshCall& call) = 0;
};

} // namespace Keldra::Platform::Render
