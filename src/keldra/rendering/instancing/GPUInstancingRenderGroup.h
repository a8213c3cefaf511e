#pragma once
/// @file GPUInstancingRenderGroup.h
/// @brief Instanced drawing of one source object: per-LOD draw descriptions, batches of instance
/// matrices, and per-instance fade and custom values.

#include "keldra/platform/render/Camera.h"
#include "keldra/platform/render/PropertyBlock.h"
#include "keldra/platform/render/Render.h"
#include "keldra/platform/render/RenderComponents.h"
#include "keldra/platform/render/RenderTypes.h"
#include "keldra/rendering/instancing/LODFadeValue.h"

#include <glm/mat4x4.hpp>
#include <memory>
#include <string_view>
#include <vector>

namespace Keldra::Rendering
{

/// Draws any number of copies of one source object with instanced draws.
///
/// Per LOD level the group keeps the meshes and material lists of the source's renderers and the
/// copies' matrices cut into batches of N (`m_MaxDrawMeshInstancedCount`). Each non-empty batch
/// becomes one instanced draw per mesh and material. An instance is identified by (level, index);
/// index i sits in batch i / N at position i mod N, and indices stay dense: removal moves the
/// level's last instance into the freed index (swap-back).
///
/// A fade group also keeps one fade value per instance, sent as the per-instance stream
/// "_LODFadeValue" with the materials switched to "LOD_FADE_CROSSFADE"; a group with custom values
/// sends one float per instance as the stream "_CustomValue". Each stream holds exactly the
/// batch's instances (element i belongs to the draw's instance i).
///
/// Storage: every batch holds N slots from the start, fade values and property blocks are reused,
/// so adding, removing, fading and drawing allocate nothing once the batches exist.
///
/// Contract: level, index and count arguments must be valid (a level below `MaxLODLevel`, an
/// index below the level's count). Main thread only; the group is not copyable.
class GPUInstancingRenderGroup
{
public:
    static constexpr int k_DefaultMaxDrawMeshInstancedCount = 500;
    static constexpr std::string_view k_LODFadeKeyWord = "LOD_FADE_CROSSFADE";

    /// Normal draws cast shadows (the level's mode) while true; off otherwise. Read at each draw.
    static bool IsInstancingShadowCastingModeOn;
    /// Replace every material by `s_DebugMaterial` in the debug draw (when one is set).
    static bool EnableDebugLitShader;
    static Platform::Render::MaterialHandle s_DebugMaterial;

    /// Shader property ids of "_LODFadeValue" and "_CustomValue" (looked up once).
    static int ShaderPropertyLODFadeValue();
    static int ShaderPropertyCustomValue();
    /// The process-wide pool of fade value batches (at most 100 idle).
    static LODFadeValuePool& ObjectPool();
    /// Restores the static switches and empties the pool (test fixtures).
    static void ResetForTests();

    /// Builds the per-level draw descriptions from `go` (see the file's implementation notes for
    /// the logged failures). A null `go` logs an error and gives a group without levels.
    /// `maxDrawMeshInstancedCount` below 1 is refused (error, 500 used); a fade group holds at
    /// most 500 per batch (error, clamped). `useLightProbes` has no effect. `forceOffShader`
    /// forces shadow casting off.
    GPUInstancingRenderGroup(const Platform::Render::RenderObject* go, bool lodFade,
                             bool useLightProbes = false,
                             int maxDrawMeshInstancedCount = k_DefaultMaxDrawMeshInstancedCount,
                             bool isGrass = false, bool useCustomValue = false, bool forceOffShader = false);
    /// Destroys the material copies the group made and returns its fade values to the pool.
    ~GPUInstancingRenderGroup();
    GPUInstancingRenderGroup(const GPUInstancingRenderGroup&) = delete;
    GPUInstancingRenderGroup& operator=(const GPUInstancingRenderGroup&) = delete;

    const Platform::Render::RenderObject* Asset() const noexcept { return m_Asset; }
    int MaxLODLevel() const noexcept { return static_cast<int>(m_Levels.size()); }
    bool HasLevel(int lod) const noexcept { return lod >= 0 && lod < MaxLODLevel(); }
    bool IsLODFadeGroup() const noexcept { return m_LODFade; }
    bool UseCustomValue() const noexcept { return m_UseCustomValue; }
    int MaxDrawMeshInstancedCount() const noexcept { return m_MaxDrawMeshInstancedCount; }

    int ID = 0;

    /// Appends an instance to level `lod`; returns its index plus one. In a fade group its fade
    /// value starts at 0.
    int AddMatrix(const glm::mat4& matrix, int lod);
    /// Appends a custom value to level `lod` (nothing without custom values); call right after
    /// `AddMatrix`.
    void AddCustomValue(float value, int lod);
    bool UpdateMatrix(const glm::mat4& matrix, int index, int lod);
    /// False (nothing changed) without custom values or for a level that does not exist.
    bool UpdateCustomValue(float value, int index, int lod);
    /// Writes an instance's fade value and marks its batch updated. False (no-op) in a group
    /// built without fade.
    bool UpdateLODFadeValue(int index, float value, int lod);
    /// Removes an instance by moving the level's last instance into its index.
    bool EraseSwapBack(int index, int lod);
    /// Exchanges the matrix batches of two levels (only the matrices; fade and custom values
    /// stay). Nothing calls it.
    void SwapLOD(int lod1, int lod2);
    /// Per-instance light probes are never used; kept for callers.
    void AddLightProbeAndOcclusionProbe(int lod) noexcept { (void)lod; }

    /// Empties every level (batches and property blocks stay allocated). With `destroy`, also
    /// destroys the material copies the group made; the group then draws nothing.
    void Clear(bool destroy);

    /// Draws every non-empty batch with the group's settings; returns the instances drawn.
    int DrawMeshInstanced(const Platform::Render::Camera* camera);
    /// Debug draw: the caller's shadow, receive and probe settings, no fade values. `layer` is
    /// not used (the level's layer is).
    void DrawMeshInstanced(const Platform::Render::Camera* camera, int layer,
                           Platform::Render::ShadowCastingMode shadowCastingMode, bool receiveShadows,
                           Platform::Render::LightProbeUsage lightProbeUsage);

    // Inspection (tests, controllers' consistency checks).
    int InstanceCount(int lod) const noexcept;
    int BatchCount(int lod) const noexcept;
    int PropertyBlockCount(int lod) const noexcept;
    int FadeValueCount(int lod) const noexcept;
    const glm::mat4& Matrix(int index, int lod) const;
    float FadeValue(int index, int lod) const;
    float CustomValue(int index, int lod) const;
    int MeshCount(int lod) const noexcept;

private:
    struct Batch
    {
        std::unique_ptr<glm::mat4[]> matrices; // N slots
        std::unique_ptr<float[]> customValues; // N slots when custom values are on
        int count = 0;
        int customCount = 0;
    };
    struct Level
    {
        // Draw description; empty when the level's renderers were missing.
        std::vector<Platform::Render::MeshHandle> meshList;
        std::vector<std::vector<Platform::Render::MaterialHandle>> materialList;
        Platform::Render::ShadowCastingMode shadowCastingMode = Platform::Render::ShadowCastingMode::Off;
        int layer = 0;
        Platform::Render::LightProbeUsage lightProbeUsage = Platform::Render::LightProbeUsage::Off;

        std::vector<Batch> matrixList;
        int instanceCount = 0;
        int customCount = 0;

        // Fade group only: one block per batch (reused), one fade value per non-empty batch.
        std::vector<std::unique_ptr<Platform::Render::PropertyBlock>> propertyBlocks;
        std::vector<std::unique_ptr<LODFadeValue>> fadeValues;
    };

    void Build(const Platform::Render::RenderObject& go, bool forceOffShader);
    bool BuildLevel(Level& level, const std::vector<Platform::Render::Renderer*>& renderers,
                    bool forceOffShader);
    Batch& EnsureBatch(Level& level, int batchIndex);
    void ReleaseFadeValues(Level& level);
    void DestroyOwnedMaterials();
    template <class DrawOne> void DrawLevels(bool withFade, DrawOne&& drawOne);

    std::shared_ptr<Platform::Render::IRender> m_Render; // kept alive to destroy the copies
    const Platform::Render::RenderObject* m_Asset = nullptr;
    std::vector<Level> m_Levels;
    int m_MaxDrawMeshInstancedCount = k_DefaultMaxDrawMeshInstancedCount;
    bool m_LODFade = false;
    bool m_UseLightProbes = false;
    bool m_UseCustomValue = false;
    bool m_IsGrass = false;
    /// The materials in the draw descriptions are copies made by this group.
    bool m_OwnsMaterials = false;
    std::unique_ptr<Platform::Render::PropertyBlock> m_MaterialPropertyBlock;
};

} // namespace Keldra::Rendering
