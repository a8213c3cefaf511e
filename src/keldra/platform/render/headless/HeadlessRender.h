#pragma once
/// @file HeadlessRender.h
/// @brief The headless render facility: a resource store with a recording or a counting device.
///
/// Recording: every draw is kept with a copy of its matrices and a snapshot of its property block
/// taken at draw time, together with culling passes, material copies and destructions and frame
/// markers, for tests to inspect. Counting: only counters, nothing copied, for benchmarks.

#include "keldra/platform/Host.h"
#include "keldra/platform/render/Render.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Keldra::Platform
{
class IFrameLoop;
}

namespace Keldra::Platform::Render
{

enum class HeadlessRenderMode : std::uint8_t
{
    Recording,
    Counting,
    Count
};

inline constexpr std::array<std::string_view, static_cast<std::size_t>(HeadlessRenderMode::Count)>
    k_HeadlessRenderModeNames = {"recording", "counting"};

/// The mode named `name` ("recording", "counting"), or nullopt.
std::optional<HeadlessRenderMode> HeadlessRenderModeByName(std::string_view name) noexcept;

/// A property block as it was at draw time.
struct PropertySnapshot
{
    struct Value
    {
        int id = 0;
        PropertyBlock::Kind kind = PropertyBlock::Kind::Float;
        std::vector<float> floats;
        std::vector<glm::vec4> vectors;
        TextureHandle texture;
    };
    std::vector<Value> values;

    const Value* Find(int propertyId) const noexcept;
    /// The floats of property `propertyId`, or empty.
    std::span<const float> Floats(int propertyId) const noexcept;
    std::span<const glm::vec4> Vectors(int propertyId) const noexcept;
};

/// One recorded draw (instanced, or single with `instanced` false and one matrix).
struct DrawRecord
{
    std::uint64_t frame = 0;
    bool instanced = true;
    MeshHandle mesh;
    int subMeshIndex = 0;
    MaterialHandle material;
    std::vector<std::string> keywords; ///< the material's keywords at draw time, sorted
    bool materialInstancing = false;   ///< the material's instancing flag at draw time
    int count = 0;
    std::vector<glm::mat4> matrices; ///< copy of matrices[0..count)
    bool hasProperties = false;      ///< a block was passed (possibly empty)
    PropertySnapshot properties;
    ShadowCastingMode castShadows = ShadowCastingMode::On;
    bool receiveShadows = true;
    int layer = 0;
    const Camera* camera = nullptr;
    LightProbeUsage lightProbeUsage = LightProbeUsage::Off;
};

struct CullRecord
{
    std::uint64_t frame = 0;
    const Camera* camera = nullptr;
    std::uint32_t cullingMask = 0;
};

struct MaterialCopyRecord
{
    MaterialHandle source;
    MaterialHandle copy;
};

/// Counters kept in both modes.
struct RenderCounters
{
    std::uint64_t frames = 0;
    std::uint64_t instancedDraws = 0;
    std::uint64_t instances = 0;
    std::uint64_t meshDraws = 0;
    std::uint64_t culls = 0;
    std::uint64_t refusedDraws = 0;
    std::uint64_t materialCopies = 0;
    std::uint64_t materialDestructions = 0;
};

class HeadlessRender final : public IRender
{
public:
    explicit HeadlessRender(HeadlessRenderMode mode = HeadlessRenderMode::Recording);
    ~HeadlessRender() override;
    HeadlessRender(const HeadlessRender&) = delete;
    HeadlessRender& operator=(const HeadlessRender&) = delete;

    HeadlessRenderMode Mode() const noexcept { return m_Mode; }

    /// Marks the start of every frame of `loop` (`BeginFrame` with its frame count, before any
    /// other work of the frame), until `DetachFromFrameLoop` or destruction. Attaching again replaces the
    /// attachment.
    void AttachToFrameLoop(const std::shared_ptr<IFrameLoop>& loop);
    void DetachFromFrameLoop() noexcept;

    // ---- what was drawn ----
    const RenderCounters& Counters() const noexcept { return m_Counters; }
    const std::vector<DrawRecord>& Draws() const noexcept { return m_Draws; }
    const std::vector<CullRecord>& Culls() const noexcept { return m_Culls; }
    const std::vector<MaterialCopyRecord>& MaterialCopies() const noexcept { return m_Copies; }
    const std::vector<MaterialHandle>& MaterialDestructions() const noexcept { return m_Destroyed; }
    /// Frames begun, in order.
    const std::vector<std::uint64_t>& FrameMarkers() const noexcept { return m_FrameMarkers; }
    /// Forgets the records and zeroes the counters (resources stay).
    void ClearRecords();

    /// Draws recorded for (mesh, material), in order.
    std::vector<const DrawRecord*> DrawsOf(MeshHandle mesh, MaterialHandle material) const;
    /// How many draws of (mesh, material) were recorded.
    int DrawCount(MeshHandle mesh, MaterialHandle material) const;
    /// Total instances over every recorded instanced draw.
    std::uint64_t TotalInstances() const;
    /// The value of float-array property `propertyId` for instance `instance` of every recorded
    /// draw of (mesh, material) that has one, in draw order.
    std::vector<float> InstanceFloats(MeshHandle mesh, MaterialHandle material, int propertyId,
                                      int instance) const;
    /// Materials currently alive.
    int LiveMaterialCount() const noexcept;

    // ---- IRender ----
    MeshHandle CreateMesh(MeshDesc desc) override;
    MeshHandle CopyMesh(MeshHandle source) override;
    void DestroyMesh(MeshHandle mesh) override;
    const MeshData* GetMesh(MeshHandle mesh) const override;
    bool SetMeshUVs(MeshHandle mesh, int channel, std::span<const glm::vec4> uvs) override;
    bool SetMeshColors(MeshHandle mesh, std::span<const glm::vec4> colors) override;

    MaterialHandle CreateMaterial(std::string_view name, std::string_view shader) override;
    MaterialHandle CopyMaterial(MaterialHandle source) override;
    void DestroyMaterial(MaterialHandle material) override;
    bool IsAlive(MaterialHandle material) const override;
    std::string_view MaterialName(MaterialHandle material) const override;
    std::string_view MaterialShader(MaterialHandle material) const override;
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
    const TextureData* GetTextureData(TextureHandle texture) const override;

    int LayerByName(std::string_view name) const override;
    std::string_view LayerName(int layer) const override;
    bool SetLayerName(int layer, std::string_view name) override;

    Camera* MainCamera() const override { return m_MainCamera; }
    void SetMainCamera(Camera* camera) override { m_MainCamera = camera; }

    void BeginFrame(std::uint64_t frame) override;
    void Cull(const CullingParameters& parameters) override;
    void DrawMeshInstanced(const DrawInstancedCall& call) override;
    void DrawMesh(const DrawMeshCall& call) override;

private:
    struct Store;
    struct MaterialData;

    MaterialData* Material(MaterialHandle h) noexcept;
    const MaterialData* Material(MaterialHandle h) const noexcept;
    bool CheckDraw(MeshHandle mesh, int subMesh, MaterialHandle material, std::string_view what);

    HeadlessRenderMode m_Mode;
    std::unique_ptr<Store> m_Store;
    RenderCounters m_Counters;
    std::uint64_t m_Frame = 0;
    std::vector<DrawRecord> m_Draws;
    std::vector<CullRecord> m_Culls;
    std::vector<MaterialCopyRecord> m_Copies;
    std::vector<MaterialHandle> m_Destroyed;
    std::vector<std::uint64_t> m_FrameMarkers;
    std::array<std::string, k_LayerCount> m_Layers;
    Camera* m_MainCamera = nullptr;
    std::weak_ptr<IFrameLoop> m_FrameLoop; // may go away first (then there is nothing to detach)
    std::uint64_t m_FrameCallback = 0;
};

/// Installs a headless render facility on `host` (replacing any) and returns it; when the host has
/// a frame loop, every frame is marked.
std::shared_ptr<HeadlessRender>
InstallHeadlessRender(Host& host, HeadlessRenderMode mode = HeadlessRenderMode::Recording);

} // namespace Keldra::Platform::Render
