#pragma once
/// @file RenderStore.h
/// @brief The resource store every render backend keeps: meshes, shaders and their keyword
/// variants, materials and textures by handle, with the facility's checks and error texts.
///
/// A backend owns one store and answers the resource calls of `IRender` from it; a device backend
/// additionally mirrors what the store reports (uploads, destructions) in device objects. The
/// store keeps CPU copies only of resources created readable.
/// Main thread only.

#include "keldra/platform/render/Render.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Keldra::Platform::Render
{

/// Resources by slot; a slot's generation bumps when it is freed, so old handles go stale.
template <class T, class H> class SlotMap
{
public:
    H Add(T value)
    {
        std::uint32_t index;
        if (!m_Free.empty())
        {
            index = m_Free.back();
            m_Free.pop_back();
        }
        else
        {
            index = static_cast<std::uint32_t>(m_Slots.size());
            m_Slots.emplace_back();
        }
        Slot& slot = m_Slots[index];
        slot.value.emplace(std::move(value));
        ++m_Live;
        return H{index + 1, slot.generation};
    }

    T* Get(H h) noexcept
    {
        if (h.index == 0 || h.index > m_Slots.size())
        {
            return nullptr;
        }
        Slot& slot = m_Slots[h.index - 1];
        return slot.generation == h.generation && slot.value ? &*slot.value : nullptr;
    }
    const T* Get(H h) const noexcept { return const_cast<SlotMap*>(this)->Get(h); }

    bool Remove(H h)
    {
        if (Get(h) == nullptr)
        {
            return false;
        }
        Slot& slot = m_Slots[h.index - 1];
        slot.value.reset();
        ++slot.generation;
        m_Free.push_back(h.index - 1);
        --m_Live;
        return true;
    }

    int Live() const noexcept { return m_Live; }

private:
    struct Slot
    {
        std::optional<T> value;
        std::uint32_t generation = 1;
    };
    std::vector<Slot> m_Slots;
    std::vector<std::uint32_t> m_Free;
    int m_Live = 0;
};

enum class MaterialPropertyKind : std::uint8_t
{
    Float,
    Int,
    Vector,
    Texture,
};

struct MaterialProperty
{
    MaterialPropertyKind kind = MaterialPropertyKind::Float;
    glm::vec4 value{0.0f};
    TextureHandle texture;
};

struct StoredMaterial
{
    std::string name;
    ShaderHandle shader;
    /// Shader + keywords, resolved when first asked for after a keyword change (so a backend
    /// builds only the variants that are drawn or asked for).
    mutable ShaderVariantHandle variant;
    mutable bool variantStale = true;
    std::set<std::string, std::less<>> keywords;
    bool instancing = false;
    std::unordered_map<int, MaterialProperty> properties;
};

struct StoredMesh
{
    MeshInfo info;
    std::optional<MeshData> attributes; ///< CPU copy of a `CreateMesh` mesh
    std::optional<MeshBuffers> buffers; ///< CPU copy of a `CreateMeshBuffers` mesh
    bool raw = false;                   ///< made from raw buffers
};

struct StoredTexture
{
    TextureInfo info;
    std::optional<TextureData> data; ///< CPU copy while readable
};

/// The store. Resource checks log their error through the host's log and return null/false.
class RenderStore
{
public:
    // ---- meshes ----
    /// Adds a mesh; `uploaded` receives the bytes a device would send (vertices and indices). The
    /// attribute copy is kept even for an unreadable mesh until `DropMeshCpuCopy`.
    MeshHandle CreateMesh(MeshDesc desc, std::uint64_t& uploaded);
    MeshHandle CreateMeshBuffers(const MeshBuffersDesc& desc, std::uint64_t& uploaded);
    MeshHandle CopyMesh(MeshHandle source, std::uint64_t& uploaded);
    bool DestroyMesh(MeshHandle mesh) { return m_Meshes.Remove(mesh); }
    const StoredMesh* Mesh(MeshHandle mesh) const noexcept { return m_Meshes.Get(mesh); }
    void ReleaseMeshCpuCopy(MeshHandle mesh);
    /// Drops the CPU copy of a mesh created unreadable (after the device has its data).
    void DropMeshCpuCopy(MeshHandle mesh);
    bool SetMeshUVs(MeshHandle mesh, int channel, std::span<const glm::vec4> uvs, std::uint64_t& uploaded);
    bool SetMeshColors(MeshHandle mesh, std::span<const glm::vec4> colors, std::uint64_t& uploaded);
    bool UpdateMeshVertices(MeshHandle mesh, int firstVertex, std::span<const std::byte> vertices,
                            std::uint64_t& uploaded);
    bool UpdateMeshIndices(MeshHandle mesh, int firstIndex, std::span<const std::byte> indices,
                           std::uint64_t& uploaded);
    bool SetSubMeshes(MeshHandle mesh, std::span<const SubMeshRange> subMeshes);

    // ---- shaders and variants ----
    ShaderHandle FindShader(std::string_view name);
    std::string_view ShaderName(ShaderHandle shader) const noexcept;
    /// The variant of `shader` with `keywords` (sorted), created on first use.
    ShaderVariantHandle Variant(ShaderHandle shader,
                                const std::set<std::string, std::less<>>& keywords) const;
    /// The variant `material` draws with now.
    ShaderVariantHandle MaterialVariant(const StoredMaterial& material) const;
    ShaderHandle VariantShader(ShaderVariantHandle variant) const noexcept;
    std::span<const std::string> VariantKeywords(ShaderVariantHandle variant) const noexcept;
    /// Variants created so far.
    std::uint64_t VariantCount() const noexcept { return m_Variants.size(); }

    // ---- materials ----
    MaterialHandle CreateMaterial(std::string_view name, ShaderHandle shader);
    MaterialHandle CopyMaterial(MaterialHandle source);
    bool DestroyMaterial(MaterialHandle material) { return m_Materials.Remove(material); }
    StoredMaterial* Material(MaterialHandle material) noexcept { return m_Materials.Get(material); }
    const StoredMaterial* Material(MaterialHandle material) const noexcept
    {
        return m_Materials.Get(material);
    }
    void EnableKeyword(MaterialHandle material, std::string_view keyword);
    void DisableKeyword(MaterialHandle material, std::string_view keyword);
    int LiveMaterialCount() const noexcept { return m_Materials.Live(); }

    // ---- textures ----
    TextureHandle CreateTexture(const TextureDesc& desc, std::uint64_t& uploaded);
    bool DestroyTexture(TextureHandle texture) { return m_Textures.Remove(texture); }
    const StoredTexture* Texture(TextureHandle texture) const noexcept { return m_Textures.Get(texture); }
    void ReleaseTextureCpuCopy(TextureHandle texture);
    bool SetTextureSampling(TextureHandle texture, TextureFilter filter, TextureWrap wrap);

private:
    struct ShaderEntry
    {
        std::string name;
    };
    struct VariantEntry
    {
        ShaderHandle shader;
        std::vector<std::string> keywords;
    };

    SlotMap<StoredMesh, MeshHandle> m_Meshes;
    SlotMap<StoredMaterial, MaterialHandle> m_Materials;
    SlotMap<StoredTexture, TextureHandle> m_Textures;
    std::vector<ShaderEntry> m_Shaders; // never removed: a shader handle stays valid
    std::unordered_map<std::string, std::uint32_t> m_ShaderByName;
    // Interned on demand (a cache, hence mutable); never removed.
    mutable std::vector<VariantEntry> m_Variants;
    mutable std::unordered_map<std::string, std::uint32_t> m_VariantByKey;
};

/// Logs `text` as an error on the current host's log (nothing without one).
void LogRenderError(std::string_view text);

} // namespace Keldra::Platform::Render
