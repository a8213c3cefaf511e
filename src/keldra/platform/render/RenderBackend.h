#pragma once
/// @file RenderBackend.h
/// @brief The common half of every render backend: `IRender` answered from one `RenderStore`,
/// draws checked by the shared validation, counters, layers, the main camera and frames. A
/// backend derives from it and implements the device half (what an accepted draw does).

#include "keldra/platform/render/DrawValidation.h"
#include "keldra/platform/render/Render.h"
#include "keldra/platform/render/RenderStore.h"

#include <array>
#include <cstdint>
#include <string>

namespace Keldra::Platform::Render
{

class RenderBackend : public IRender
{
public:
    using IRender::CreateMaterial;

    RenderBackend(const RenderBackend&) = delete;
    RenderBackend& operator=(const RenderBackend&) = delete;

    const RenderStore& Store() const noexcept { return m_Store; }
    /// Materials currently alive.
    int LiveMaterialCount() const noexcept { return m_Store.LiveMaterialCount(); }
    /// Zeroes `Stats()` and `FrameStats()` (resources stay).
    void ResetStats() noexcept;
    /// The frame begun last (0 before any).
    std::uint64_t CurrentFrame() const noexcept { return m_Frame; }
    bool IsFrameOpen() const noexcept { return m_FrameOpen; }

    // ---- IRender ----
    RenderCaps Caps() const override { return m_Caps; }
    const RenderStats& Stats() const override { return m_Stats; }
    const RenderStats& FrameStats() const override { return m_LastFrame; }

    MeshHandle CreateMesh(MeshDesc desc) override;
    MeshHandle CreateMeshBuffers(const MeshBuffersDesc& desc) override;
    MeshHandle CopyMesh(MeshHandle source) override;
    void DestroyMesh(MeshHandle mesh) override;
    const MeshInfo* GetMeshInfo(MeshHandle mesh) const override;
    const MeshData* GetMesh(MeshHandle mesh) const override;
    const MeshBuffers* GetMeshBuffers(MeshHandle mesh) const override;
    void ReleaseMeshCpuCopy(MeshHandle mesh) override;
    bool SetMeshUVs(MeshHandle mesh, int channel, std::span<const glm::vec4> uvs) override;
    bool SetMeshColors(MeshHandle mesh, std::span<const glm::vec4> colors) override;
    bool UpdateMeshVertices(MeshHandle mesh, int firstVertex, std::span<const std::byte> vertices) override;
    bool UpdateMeshIndices(MeshHandle mesh, int firstIndex, std::span<const std::byte> indices) override;
    bool SetSubMeshes(MeshHandle mesh, std::span<const SubMeshRange> subMeshes) override;

    ShaderHandle FindShader(std::string_view name) override;
    std::string_view ShaderName(ShaderHandle shader) const override { return m_Store.ShaderName(shader); }
    ShaderHandle VariantShader(ShaderVariantHandle variant) const override
    {
        return m_Store.VariantShader(variant);
    }
    std::span<const std::string> VariantKeywords(ShaderVariantHandle variant) const override
    {
        return m_Store.VariantKeywords(variant);
    }

    MaterialHandle CreateMaterial(std::string_view name, ShaderHandle shader) override;
    MaterialHandle CopyMaterial(MaterialHandle source) override;
    void DestroyMaterial(MaterialHandle material) override;
    bool IsAlive(MaterialHandle material) const override;
    std::string_view MaterialName(MaterialHandle material) const override;
    std::string_view MaterialShader(MaterialHandle material) const override;
    ShaderHandle MaterialShaderHandle(MaterialHandle material) const override;
    ShaderVariantHandle MaterialVariant(MaterialHandle material) const override;
    void EnableKeyword(MaterialHandle material, std::string_view keyword) override;
    void DisableKeyword(MaterialHandle material, std::string_view keyword) override;
    bool IsKeywordEnabled(MaterialHandle material, std::string_view keyword) const override;
    std::vector<std::string> Keywords(MaterialHandle material) const override;
    void SetInstancing(MaterialHandle material, bool enabled) override;
    bool IsInstancingEnabled(MaterialHandle material) const override;
    void SetFloat(MaterialHandle material, int propertyId, float value) override;
    void SetInt(MaterialHandle material, int propertyId, int value) override;
    void SetVector(MaterialHandle material, int propertyId, const glm::vec4& value) override;
    void SetTexture(MaterialHandle material, int propertyId, TextureHandle texture) override;
    bool HasProperty(MaterialHandle material, int propertyId) const override;
    float GetFloat(MaterialHandle material, int propertyId) const override;
    int GetInt(MaterialHandle material, int propertyId) const override;
    glm::vec4 GetVector(MaterialHandle material, int propertyId) const override;
    TextureHandle GetTexture(MaterialHandle material, int propertyId) const override;

    TextureHandle CreateTexture(const TextureDesc& desc) override;
    void DestroyTexture(TextureHandle texture) override;
    const TextureInfo* GetTextureInfo(TextureHandle texture) const override;
    const TextureData* GetTextureData(TextureHandle texture) const override;
    void ReleaseTextureCpuCopy(TextureHandle texture) override;
    bool SetTextureSampling(TextureHandle texture, TextureFilter filter, TextureWrap wrap) override;

    int LayerByName(std::string_view name) const override;
    std::string_view LayerName(int layer) const override;
    bool SetLayerName(int layer, std::string_view name) override;

    Camera* MainCamera() const override { return m_MainCamera; }
    void SetMainCamera(Camera* camera) override { m_MainCamera = camera; }
    SkinWeights GetSkinWeights() const override { return m_SkinWeights; }
    void SetSkinWeights(SkinWeights weights) override { m_SkinWeights = weights; }

    void BeginFrame(std::uint64_t frame) override;
    void EndFrame() override;
    void Cull(const CullingParameters& parameters) override;
    void DrawMeshInstanced(const DrawInstancedCall& call) override;
    void DrawMesh(const DrawMeshCall& call) override;

protected:
    explicit RenderBackend(const RenderCaps& caps);
    ~RenderBackend() override = default;

    /// A device that only counts sets this false: accepted draws then skip the draw hooks.
    void SetDeviceDraws(bool draws) noexcept { m_DeviceDraws = draws; }

    // ---- the device half; every hook runs after the store and the counters are updated, and
    // only for what the store accepted ----
    virtual void OnBeginFrame(std::uint64_t frame) { (void)frame; }
    virtual void OnEndFrame() {}
    virtual void OnCull(const CullingParameters& parameters) { (void)parameters; }
    /// An accepted instanced draw (`material` is the material's state at draw time).
    virtual void OnDrawInstanced(const DrawInstancedCall& call, const StoredMaterial& material) = 0;
    /// An accepted single draw.
    virtual void OnDrawMesh(const DrawMeshCall& call, const StoredMaterial& material) = 0;
    virtual void OnMaterialCopied(MaterialHandle source, MaterialHandle copy) { (void)source, (void)copy; }
    virtual void OnMaterialDestroyed(MaterialHandle material) { (void)material; }
    /// A new mesh (also a copy) with its full data, readable or not.
    virtual void OnMeshCreated(MeshHandle mesh, const MeshUpload& upload) { (void)mesh, (void)upload; }
    /// One attribute of a `CreateMesh` mesh replaced (`SetMeshUVs`, `SetMeshColors`).
    virtual void OnMeshAttributeSet(MeshHandle mesh, VertexAttribute attribute,
                                    std::span<const glm::vec4> values)
    {
        (void)mesh, (void)attribute, (void)values;
    }
    /// A range of a dynamic mesh's vertices (`indices` false) or indices rewritten.
    virtual void OnMeshBufferUpdated(MeshHandle mesh, bool indices, int first,
                                     std::span<const std::byte> data)
    {
        (void)mesh, (void)indices, (void)first, (void)data;
    }
    virtual void OnMeshDestroyed(MeshHandle mesh) { (void)mesh; }
    /// A new texture with its pixels, readable or not.
    virtual void OnTextureCreated(TextureHandle texture, const TextureInfo& info,
                                  std::span<const std::byte> pixels)
    {
        (void)texture, (void)info, (void)pixels;
    }
    /// Filter or wrap changed (see the texture's info).
    virtual void OnTextureSamplingChanged(TextureHandle texture, const TextureInfo& info)
    {
        (void)texture, (void)info;
    }
    virtual void OnTextureDestroyed(TextureHandle texture) { (void)texture; }
    /// The variant `material` draws with (resolved and counted on first use).
    ShaderVariantHandle Variant(const StoredMaterial& material) const
    {
        return material.variantStale ? ResolveVariant(material) : material.variant;
    }

private:
    /// Hands a new mesh's data to the device, then drops the copy of an unreadable mesh.
    void AnnounceMesh(MeshHandle mesh);
    ShaderVariantHandle ResolveVariant(const StoredMaterial& material) const;

    RenderCaps m_Caps;
    RenderStore m_Store;
    mutable RenderStats m_Stats; // the variant count moves when a variant is first resolved
    RenderStats m_AtFrameStart;
    RenderStats m_LastFrame;
    DrawStateTracker m_Bindings;
    std::uint64_t m_Frame = 0;
    bool m_FrameOpen = false;
    bool m_DeviceDraws = true;
    std::array<std::string, k_LayerCount> m_Layers;
    Camera* m_MainCamera = nullptr;
    SkinWeights m_SkinWeights = SkinWeights::FourBones;
};

} // namespace Keldra::Platform::Render
