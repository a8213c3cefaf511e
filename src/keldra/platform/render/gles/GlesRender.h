#pragma once
/// @file GlesRender.h
/// @brief The OpenGL ES 3.0 render device: the shared store and checks (`RenderBackend`) drawing
/// for real into an off-screen framebuffer through EGL (surfaceless, no window or display
/// server; Mesa's llvmpipe on a desktop). Frames can be read back and saved as PNG.
///
/// Meshes live in vertex and index buffers, textures in GL textures (half-float and float ones
/// point-sampled with `texelFetch` by the skinned shader), materials draw with a built-in program
/// chosen by shader name and compiled once per variant (each enabled keyword is a `#define`).
/// Material and property-block values bind to uniforms of the same name; per-instance values
/// ("_LODFadeValue", "_CustomValue", "_AnimParams") are instanced vertex attributes fed from the
/// draw's instance streams, else from a block array of one element per instance, else from the
/// block's or the material's single value.
///
/// Threads: main thread only; the backend makes its context current on that thread.

#include "keldra/platform/Host.h"
#include "keldra/platform/render/RenderBackend.h"
#include "keldra/platform/render/gles/PngImage.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace Keldra::Platform
{
class IFrameLoop;
}

namespace Keldra::Platform::Render
{

struct GlesRenderOptions
{
    int width = 1280;
    int height = 720;
    /// Frames written as PNG into this folder ("frame_000042.png"); empty: no capture.
    std::filesystem::path captureDirectory;
    /// Every n-th frame is captured (frames whose number is a multiple of it).
    int captureEvery = 1;
    glm::vec4 clearColor{0.55f, 0.68f, 0.82f, 1.0f};
    /// The frame shows the camera's view with its field of view narrowed by this factor (1 or
    /// more): a closer look along the same line of sight, inside the frustum the framework culls
    /// and picks LODs with.
    float viewZoom = 1.0f;
};

/// What the device did, beyond the facility's counters.
struct GlesDeviceStats
{
    int programsCompiled = 0; ///< built-in program variants compiled (cached per variant)
    int programFailures = 0;  ///< variants whose program failed to compile or link
    std::uint64_t framesCaptured = 0;
};

class GlesRender final : public RenderBackend
{
public:
    /// Null (error logged) when no OpenGL ES 3 context can be made here.
    static std::shared_ptr<GlesRender> Create(const GlesRenderOptions& options = {});
    /// Whether an OpenGL ES 3 context can be made in this process (tried once).
    static bool Available() noexcept;

    ~GlesRender() override;

    const GlesRenderOptions& Options() const noexcept { return m_Options; }
    const GlesDeviceStats& DeviceStats() const noexcept { return m_Device; }
    /// Capture settings can change between frames.
    void SetCapture(std::filesystem::path directory, int every);
    /// Clamped to 1..100; takes effect with the next draw.
    void SetViewZoom(float zoom) noexcept;

    /// The colour buffer as drawn so far (rows top-down).
    RgbaImage ReadPixels();
    /// The last captured or read frame written to `path`; false with the error logged.
    bool SavePng(const std::filesystem::path& path);

    /// Begin in the tasks phase, end in the destroy phase of `loop` (as the headless device).
    void AttachToFrameLoop(const std::shared_ptr<IFrameLoop>& loop);
    void DetachFromFrameLoop() noexcept;

    struct Device; // GL objects (GlesRender.cpp)

private:
    explicit GlesRender(const GlesRenderOptions& options);

    void OnBeginFrame(std::uint64_t frame) override;
    void OnEndFrame() override;
    void OnDrawInstanced(const DrawInstancedCall& call, const StoredMaterial& material) override;
    void OnDrawMesh(const DrawMeshCall& call, const StoredMaterial& material) override;
    void OnMeshCreated(MeshHandle mesh, const MeshUpload& upload) override;
    void OnMeshAttributeSet(MeshHandle mesh, VertexAttribute attribute,
                            std::span<const glm::vec4> values) override;
    void OnMeshBufferUpdated(MeshHandle mesh, bool indices, int first,
                             std::span<const std::byte> data) override;
    void OnMeshDestroyed(MeshHandle mesh) override;
    void OnTextureCreated(TextureHandle texture, const TextureInfo& info,
                          std::span<const std::byte> pixels) override;
    void OnTextureSamplingChanged(TextureHandle texture, const TextureInfo& info) override;
    void OnTextureDestroyed(TextureHandle texture) override;

    void Draw(MeshHandle mesh, int subMeshIndex, const StoredMaterial& material,
              std::span<const glm::mat4> matrices, int count, const PropertyBlock* block,
              std::span<const InstanceStream> streams, const Camera* camera);

    GlesRenderOptions m_Options;
    GlesDeviceStats m_Device;
    std::unique_ptr<Device> m_Gl;
    std::weak_ptr<IFrameLoop> m_FrameLoop;
    std::uint64_t m_BeginCallback = 0;
    std::uint64_t m_EndCallback = 0;
    RgbaImage m_Readback;
};

/// Installs a GLES device on `host` attached to its frame loop; null (nothing installed, error
/// logged) when no context can be made.
std::shared_ptr<GlesRender> InstallGlesRender(Host& host, const GlesRenderOptions& options = {});

} // namespace Keldra::Platform::Render
