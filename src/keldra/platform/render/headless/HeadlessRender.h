#pragma once
/// @file HeadlessRender.h
/// @brief The headless render facility: the shared store and checks (`RenderBackend`) with a
/// recording or a counting device.
///
/// Recording: every draw is kept with a copy of its matrices and a snapshot of its property block
/// and instance streams taken at draw time, together with culling passes, material copies and
/// destructions and frame markers, for tests to inspect. Counting: only counters, nothing copied,
/// for benchmarks and the player. Neither draws pixels (`Caps().drawsPixels` is false); both keep
/// CPU copies only of readable resources, as a device backend does.

#include "keldra/platform/Host.h"
#include "keldra/platform/render/Render.h"
#include "keldra/platform/render/RenderBackend.h"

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

/// A property block and the instance streams of a draw as they were at draw time: the block's
/// values first (uniform), then one value per stream (`perInstance`, its first `count` elements).
struct PropertySnapshot
{
    struct Value
    {
        int id = 0;
        PropertyBlock::Kind kind = PropertyBlock::Kind::Float;
        bool perInstance = false;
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
    bool hasProperties = false;      ///< a block (possibly empty) or instance streams were passed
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

/// Counters kept in both modes (the facility's `Stats()`).
using RenderCounters = RenderStats;

class HeadlessRender final : public RenderBackend
{
public:
    explicit HeadlessRender(HeadlessRenderMode mode = HeadlessRenderMode::Recording);
    ~HeadlessRender() override;
    HeadlessRender(const HeadlessRender&) = delete;
    HeadlessRender& operator=(const HeadlessRender&) = delete;

    HeadlessRenderMode Mode() const noexcept { return m_Mode; }

    /// Marks every frame of `loop`: `BeginFrame` with its frame count before any other work of the
    /// frame, `EndFrame` after its end-of-frame work (in the destroy phase), until
    /// `DetachFromFrameLoop` or destruction. Attaching again replaces the attachment.
    void AttachToFrameLoop(const std::shared_ptr<IFrameLoop>& loop);
    void DetachFromFrameLoop() noexcept;

    // ---- what was drawn ----
    const RenderCounters& Counters() const noexcept { return Stats(); }
    const std::vector<DrawRecord>& Draws() const noexcept { return m_Draws; }
    const std::vector<CullRecord>& Culls() const noexcept { return m_Culls; }
    const std::vector<MaterialCopyRecord>& MaterialCopies() const noexcept { return m_Copies; }
    const std::vector<MaterialHandle>& MaterialDestructions() const noexcept { return m_Destroyed; }
    /// Frames begun, in order.
    const std::vector<std::uint64_t>& FrameMarkers() const noexcept { return m_FrameMarkers; }
    /// Forgets the records and zeroes the counters (`Stats()`, `FrameStats()`; resources stay).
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

protected:
    void OnBeginFrame(std::uint64_t frame) override;
    void OnCull(const CullingParameters& parameters) override;
    void OnDrawInstanced(const DrawInstancedCall& call, const StoredMaterial& material) override;
    void OnDrawMesh(const DrawMeshCall& call, const StoredMaterial& material) override;
    void OnMaterialCopied(MaterialHandle source, MaterialHandle copy) override;
    void OnMaterialDestroyed(MaterialHandle material) override;

private:
    HeadlessRenderMode m_Mode;
    std::vector<DrawRecord> m_Draws;
    std::vector<CullRecord> m_Culls;
    std::vector<MaterialCopyRecord> m_Copies;
    std::vector<MaterialHandle> m_Destroyed;
    std::vector<std::uint64_t> m_FrameMarkers;
    std::weak_ptr<IFrameLoop> m_FrameLoop; // may go away first (then there is nothing to detach)
    std::uint64_t m_BeginCallback = 0;
    std::uint64_t m_EndCallback = 0;
};

/// Installs a headless render facility on `host` (replacing any) and returns it; when the host has
/// a frame loop, every frame is marked.
std::shared_ptr<HeadlessRender>
InstallHeadlessRender(Host& host, HeadlessRenderMode mode = HeadlessRenderMode::Recording);

} // namespace Keldra::Platform::Render
