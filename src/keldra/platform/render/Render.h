#pragma once
/// @file Render.h
/// @brief The engine's rendering facility: resources (meshes, materials, textures), layers, the
/// main camera, the culling pass and the draw calls.
///
/// Resources are created and destroyed through the facility and named by handles; a handle of a
/// destroyed resource is stale and every call given one does nothing and returns the neutral
/// value (null, 0, false, empty). Draw calls read their arguments during the call only: matrices
/// and property blocks may be reused as soon as the call returns.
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

// ---- meshes ----------------------------------------------------------------------------------

struct SubMeshDesc
{
    std::vector<std::uint32_t> indices; ///< triangle list into the mesh's vertices
    /// Bounds of the sub-mesh; when absent they are computed from the vertices it indexes.
    bool hasBounds = false;
    Bounds bounds;
};

struct MeshDesc
{
    std::string name;
    std::vector<glm::vec3> vertices;
    std::vector<glm::vec3> normals;            ///< empty or one per vertex
    std::vector<glm::vec4> colors;             ///< empty or one per vertex
    std::array<std::vector<glm::vec4>, 4> uvs; ///< texture-coordinate channels 0..3
    std::vector<SubMeshDesc> subMeshes;        ///< at least one is created (empty) when none given
};

/// A mesh as stored: the description plus computed bounds.
struct MeshData
{
    MeshDesc desc;
    Bounds bounds; ///< of all vertices (zero when there are none)

    int SubMeshCount() const noexcept { return static_cast<int>(desc.subMeshes.size()); }
    int VertexCount() const noexcept { return static_cast<int>(desc.vertices.size()); }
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

struct TextureDesc
{
    std::string name;
    int width = 0;
    int height = 0;
    TextureFormat format = TextureFormat::RGBA32;
    bool linear = true;
    /// Raw pixel data, rows bottom-up; exactly width × height × BytesPerPixel(format) bytes.
    std::span<const std::byte> pixels;
};

struct TextureData
{
    std::string name;
    int width = 0;
    int height = 0;
    TextureFormat format = TextureFormat::RGBA32;
    bool linear = true;
    std::vector<std::byte> pixels;
};

// ---- draws -----------------------------------------------------------------------------------

/// One instanced draw of a sub-mesh with a material.
struct DrawInstancedCall
{
    MeshHandle mesh;
    int subMeshIndex = 0;
    MaterialHandle material;
    std::span<const glm::mat4> matrices; ///< at least `count` object-to-world matrices
    int count = 0;                       ///< instances drawn: 1..k_MaxInstancesPerDraw, ≤ matrices.size()
    const PropertyBlock* properties = nullptr;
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

/// The rendering facility.
class IRender
{
public:
    static constexpr Facility k_Facility = Facility::Render;
    virtual ~IRender() = default;

    // ---- meshes ----
    /// A new mesh; index lists that reach past the vertices are refused (error logged, null).
    virtual MeshHandle CreateMesh(MeshDesc desc) = 0;
    /// A new mesh with the same data as `source` (null for a stale handle).
    virtual MeshHandle CopyMesh(MeshHandle source) = 0;
    virtual void DestroyMesh(MeshHandle mesh) = 0;
    /// The stored mesh, or null for a stale handle. Valid until the mesh changes or is destroyed.
    virtual const MeshData* GetMesh(MeshHandle mesh) const = 0;
    /// Replaces texture-coordinate channel `channel` (0..3); false for a bad channel or a length
    /// other than the vertex count (and then nothing changes).
    virtual bool SetMeshUVs(MeshHandle mesh, int channel, std::span<const glm::vec4> uvs) = 0;
    /// Replaces the vertex colours; false unless one per vertex.
    virtual bool SetMeshColors(MeshHandle mesh, std::span<const glm::vec4> colors) = 0;
    int SubMeshCount(MeshHandle mesh) const
    {
        const MeshData* m = GetMesh(mesh);
        return m != nullptr ? m->SubMeshCount() : 0;
    }
    Bounds MeshBounds(MeshHandle mesh) const
    {
        const MeshData* m = GetMesh(mesh);
        return m != nullptr ? m->bounds : Bounds{};
    }

    // ---- materials ----
    virtual MaterialHandle CreateMaterial(std::string_view name, std::string_view shader) = 0;
    /// A new material with the same shader, keywords, instancing flag and properties (null for a
    /// stale handle). The copy is a new identity: changing it leaves the source alone.
    virtual MaterialHandle CopyMaterial(MaterialHandle source) = 0;
    virtual void DestroyMaterial(MaterialHandle material) = 0;
    virtual bool IsAlive(MaterialHandle material) const = 0;
    virtual std::string_view MaterialName(MaterialHandle material) const = 0;
    virtual std::string_view MaterialShader(MaterialHandle material) const = 0;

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
    virtual const TextureData* GetTextureData(TextureHandle texture) const = 0;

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

    // ---- frame, culling and drawing ----
    /// Marks the start of frame `frame` (draws recorded afterwards belong to it).
    virtual void BeginFrame(std::uint64_t frame) = 0;
    /// The engine's culling pass for one camera and layer mask.
    virtual void Cull(const CullingParameters& parameters) = 0;
    /// Draws `call.count` instances; refused (error logged, nothing drawn) for a stale mesh or
    /// material, a sub-mesh out of range, or a count outside 1..k_MaxInstancesPerDraw or beyond the
    /// matrices given. A count of 0 draws nothing, silently.
    virtual void DrawMeshInstanced(const DrawInstancedCall& call) = 0;
    virtual void DrawMesh(const DrawMeshCall& call) = 0;
};

} // namespace Keldra::Platform::Render
