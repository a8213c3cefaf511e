/*
 * Answers the render interface from one RenderStore and passes accepted changes on to the derived
 * device. Creating or rewriting a resource goes to the store first, and the On hook for it follows
 * once the store has agreed. Lookups by handle fall back to null, empty or zero when the resource
 * is gone. Draws go through a validation function, then the statistics and m_Bindings, and last
 * the draw hook. BeginFrame and EndFrame bracket this work, and the difference between their
 * counter snapshots is what FrameStats returns.
 */
#include "keldra/platform/render/RenderBackend.h"

namespace Keldra::Platform::Render
{

RenderBackend::RenderBackend(const RenderCaps& caps) : m_Caps(caps)
{
    // The engine's built-in layers.
    m_Layers[0] = "Default";
    m_Layers[1] = "TransparentFX";
    m_Layers[2] = "Ignore Raycast";
    // Slot 3 is left as an empty string, so it counts as unnamed until SetLayerName fills it.
    m_Layers[4] = "Water";
    m_Layers[5] = "UI";
}

// The slow path of Variant, taken when a material's cached variant is stale. The counter is set to
// the store's total rather than incremented, because the lookup may have found an existing
// variant.
ShaderVariantHandle RenderBackend::ResolveVariant(const StoredMaterial& material) const
{
    const ShaderVariantHandle v = m_Store.MaterialVariant(material);
    m_Stats.shaderVariants = m_Store.VariantCount();
    return v;
}

void RenderBackend::ResetStats() noexcept
{
    m_Stats = {};
    // The baseline is cleared with the counters. Had it kept its old values, an EndFrame after a
    // reset inside a frame would subtract large numbers from small ones.
    m_AtFrameStart = {};
    m_LastFrame = {};
    m_Bindings.Reset();
}

// ---- meshes ----

MeshHandle RenderBackend::CreateMesh(MeshDesc desc)
{
    // The store adds the mesh's size to bytesUploaded through this reference, and leaves it alone
    // when it refuses the mesh.
    const MeshHandle h = m_Store.CreateMesh(std::move(desc), m_Stats.bytesUploaded);
    AnnounceMesh(h);
    return h;
}

MeshHandle RenderBackend::CreateMeshBuffers(const MeshBuffersDesc& desc)
{
    const MeshHandle h = m_Store.CreateMeshBuffers(desc, m_Stats.bytesUploaded);
    if (const StoredMesh* m = m_Store.Mesh(h))
    {
        // The device is fed from desc and not from the store, because the store keeps no bytes for
        // an unreadable mesh. For the same reason there is no copy to drop afterwards.
        OnMeshCreated(h, MeshUpload{&m->info, nullptr, desc.vertices, desc.indices});
    }
    return h;
}

// The source must still have its CPU copy. Otherwise the store returns a null handle, which
// AnnounceMesh ignores.
MeshHandle RenderBackend::CopyMesh(MeshHandle source)
{
    const MeshHandle h = m_Store.CopyMesh(source, m_Stats.bytesUploaded);
    AnnounceMesh(h);
    return h;
}

void RenderBackend::AnnounceMesh(MeshHandle mesh)
{
    const StoredMesh* m = m_Store.Mesh(mesh);
    if (m == nullptr)
    {
        return;
    }
    // A mesh from CreateMesh fills the attribute pointer and leaves both spans empty; a copied raw
    // mesh does the reverse. The upload points into the stored mesh, so a hook must take what it
    // needs before it returns.
    MeshUpload upload{&m->info, m->attributes ? &m->attributes->desc : nullptr, {}, {}};
    if (m->buffers)
    {
        upload.vertices = m->buffers->vertices;
        upload.indices = m->buffers->indices;
    }
    OnMeshCreated(mesh, upload);
    // This has to follow the hook, since dropping the copy first would leave upload pointing at
    // destroyed data.
    if (!m->info.readable)
    {
        m_Store.DropMeshCpuCopy(mesh);
    }
}

// When the store reports nothing destroyed the hook is skipped, so the device is not asked to
// release the same mesh twice.
void RenderBackend::DestroyMesh(MeshHandle mesh)
{
    if (m_Store.DestroyMesh(mesh))
    {
        OnMeshDestroyed(mesh);
    }
}

const MeshInfo* RenderBackend::GetMeshInfo(MeshHandle mesh) const
{
    const StoredMesh* m = m_Store.Mesh(mesh);
    return m != nullptr ? &m->info : nullptr;
}

// Null for a dead handle, for a raw mesh and once the CPU copy is gone. The pointer leads into the
// store, so it must not be used after ReleaseMeshCpuCopy or DestroyMesh.
const MeshData* RenderBackend::GetMesh(MeshHandle mesh) const
{
    const StoredMesh* m = m_Store.Mesh(mesh);
    return m != nullptr && m->attributes ? &*m->attributes : nullptr;
}

// The counterpart of GetMesh for raw meshes, with the same limits on how long the pointer may be
// kept.
const MeshBuffers* RenderBackend::GetMeshBuffers(MeshHandle mesh) const
{
    const StoredMesh* m = m_Store.Mesh(mesh);
    return m != nullptr && m->buffers ? &*m->buffers : nullptr;
}

// No hook runs, so the device is not involved. The store marks the mesh unreadable, and CopyMesh
// refuses it from then on.
void RenderBackend::ReleaseMeshCpuCopy(MeshHandle mesh)
{
    m_Store.ReleaseMeshCpuCopy(mesh);
}

bool RenderBackend::SetMeshUVs(MeshHandle mesh, int channel, std::span<const glm::vec4> uvs)
{
    if (!m_Store.SetMeshUVs(mesh, channel, uvs, m_Stats.bytesUploaded))
    {
        return false;
    }
    // Channel 2 becomes UV0 + 2, which relies on the UV attributes being consecutive in the enum.
    // The store has already limited channel to 0 through 3.
    OnMeshAttributeSet(mesh, static_cast<VertexAttribute>(static_cast<int>(VertexAttribute::UV0) + channel),
                       uvs);
    return true;
}

bool RenderBackend::SetMeshColors(MeshHandle mesh, std::span<const glm::vec4> colors)
{
    if (!m_Store.SetMeshColors(mesh, colors, m_Stats.bytesUploaded))
    {
        return false;
    }
    OnMeshAttributeSet(mesh, VertexAttribute::Color, colors);
    return true;
}

bool RenderBackend::UpdateMeshVertices(MeshHandle mesh, int firstVertex, std::span<const std::byte> vertices)
{
    if (!m_Store.UpdateMeshVertices(mesh, firstVertex, vertices, m_Stats.bytesUploaded))
    {
        return false;
    }
    // The flag names the buffer that changed, false for vertices and true for indices. The
    // position counts vertices, not bytes.
    OnMeshBufferUpdated(mesh, false, firstVertex, vertices);
    return true;
}

bool RenderBackend::UpdateMeshIndices(MeshHandle mesh, int firstIndex, std::span<const std::byte> indices)
{
    if (!m_Store.UpdateMeshIndices(mesh, firstIndex, indices, m_Stats.bytesUploaded))
    {
        return false;
    }
    OnMeshBufferUpdated(mesh, true, firstIndex, indices);
    return true;
}

// Changes the stored ranges alone: the vertex and index bytes stay as they were and no hook runs.
bool RenderBackend::SetSubMeshes(MeshHandle mesh, std::span<const SubMeshRange> subMeshes)
{
    return m_Store.SetSubMeshes(mesh, subMeshes);
}

// ---- shaders and materials ----

ShaderHandle RenderBackend::FindShader(std::string_view name)
{
    return m_Store.FindShader(name);
}

MaterialHandle RenderBackend::CreateMaterial(std::string_view name, ShaderHandle shader)
{
    const MaterialHandle h = m_Store.CreateMaterial(name, shader);
    // The keyword-free variant is resolved now: drawing a fresh material allocates nothing.
    Variant(*m_Store.Material(h));
    return h;
}

MaterialHandle RenderBackend::CopyMaterial(MaterialHandle source)
{
    const MaterialHandle h = m_Store.CopyMaterial(source);
    // A dead source yields a null handle, which is neither counted nor announced.
    if (h)
    {
        ++m_Stats.materialCopies;
        OnMaterialCopied(source, h);
    }
    return h;
}

void RenderBackend::DestroyMaterial(MaterialHandle material)
{
    if (m_Store.DestroyMaterial(material))
    {
        ++m_Stats.materialDestructions;
        OnMaterialDestroyed(material);
    }
}

bool RenderBackend::IsAlive(MaterialHandle material) const
{
    return m_Store.Material(material) != nullptr;
}

// The view points into the stored material, so it must not be kept past DestroyMaterial.
std::string_view RenderBackend::MaterialName(MaterialHandle material) const
{
    const StoredMaterial* m = m_Store.Material(material);
    return m != nullptr ? std::string_view(m->name) : std::string_view{};
}

std::string_view RenderBackend::MaterialShader(MaterialHandle material) const
{
    const StoredMaterial* m = m_Store.Material(material);
    return m != nullptr ? m_Store.ShaderName(m->shader) : std::string_view{};
}

ShaderHandle RenderBackend::MaterialShaderHandle(MaterialHandle material) const
{
    const StoredMaterial* m = m_Store.Material(material);
    return m != nullptr ? m->shader : ShaderHandle{};
}

// Although const, this may add a variant to the store and refresh the variant count, just as a
// draw would.
ShaderVariantHandle RenderBackend::MaterialVariant(MaterialHandle material) const
{
    const StoredMaterial* m = m_Store.Material(material);
    if (m == nullptr)
    {
        return {};
    }
    const ShaderVariantHandle v = m_Store.MaterialVariant(*m);
    m_Stats.shaderVariants = m_Store.VariantCount();
    return v;
}

void RenderBackend::EnableKeyword(MaterialHandle material, std::string_view keyword)
{
    m_Store.EnableKeyword(material, keyword);
}

void RenderBackend::DisableKeyword(MaterialHandle material, std::string_view keyword)
{
    m_Store.DisableKeyword(material, keyword);
}

bool RenderBackend::IsKeywordEnabled(MaterialHandle material, std::string_view keyword) const
{
    const StoredMaterial* m = m_Store.Material(material);
    return m != nullptr && m->keywords.find(keyword) != m->keywords.end();
}

// Returns copies in the set's sorted order, not in the order the keywords were enabled.
std::vector<std::string> RenderBackend::Keywords(MaterialHandle material) const
{
    const StoredMaterial* m = m_Store.Material(material);
    return m != nullptr ? std::vector<std::string>(m->keywords.begin(), m->keywords.end())
                        : std::vector<std::string>{};
}

void RenderBackend::SetInstancing(MaterialHandle material, bool enabled)
{
    if (StoredMaterial* m = m_Store.Material(material))
    {
        m->instancing = enabled;
    }
}

bool RenderBackend::IsInstancingEnabled(MaterialHandle material) const
{
    const StoredMaterial* m = m_Store.Material(material);
    return m != nullptr && m->instancing;
}

// Replaces the whole entry, kind included, so a float written over a texture makes GetTexture
// return null for that id. The value sits in x, where GetFloat reads it. A dead material is
// ignored.
void RenderBackend::SetFloat(MaterialHandle material, int propertyId, float value)
{
    if (StoredMaterial* m = m_Store.Material(material))
    {
        m->properties[propertyId] = {MaterialPropertyKind::Float, glm::vec4(value, 0.0f, 0.0f, 0.0f), {}};
    }
}

// The integer is stored as a float, so it is exact up to 16777216 in magnitude; 16777217 reads
// back as 16777216.
void RenderBackend::SetInt(MaterialHandle material, int propertyId, int value)
{
    if (StoredMaterial* m = m_Store.Material(material))
    {
        m->properties[propertyId] = {
            MaterialPropertyKind::Int, glm::vec4(static_cast<float>(value), 0.0f, 0.0f, 0.0f), {}};
    }
}

void RenderBackend::SetVector(MaterialHandle material, int propertyId, const glm::vec4& value)
{
    if (StoredMaterial* m = m_Store.Material(material))
    {
        m->properties[propertyId] = {MaterialPropertyKind::Vector, value, {}};
    }
}

void RenderBackend::SetTexture(MaterialHandle material, int propertyId, TextureHandle texture)
{
    if (StoredMaterial* m = m_Store.Material(material))
    {
        m->properties[propertyId] = {MaterialPropertyKind::Texture, glm::vec4(0.0f), texture};
    }
}

bool RenderBackend::HasProperty(MaterialHandle material, int propertyId) const
{
    const StoredMaterial* m = m_Store.Material(material);
    return m != nullptr && m->properties.count(propertyId) != 0;
}

// Reads x of whatever non-texture value is stored, so a vector (2, 3, 4, 5) reads as 2.
float RenderBackend::GetFloat(MaterialHandle material, int propertyId) const
{
    return GetVector(material, propertyId).x;
}

// The cast truncates toward zero: a property set to 2.9 with SetFloat reads as 2.
int RenderBackend::GetInt(MaterialHandle material, int propertyId) const
{
    return static_cast<int>(GetFloat(material, propertyId));
}

// A texture, an absent id and a dead material read as zero alike, so HasProperty is needed to tell
// a stored zero from a missing value.
glm::vec4 RenderBackend::GetVector(MaterialHandle material, int propertyId) const
{
    const StoredMaterial* m = m_Store.Material(material);
    if (m == nullptr)
    {
        return glm::vec4(0.0f);
    }
    const auto it = m->properties.find(propertyId);
    return it != m->properties.end() && it->second.kind != MaterialPropertyKind::Texture ? it->second.value
                                                                                         : glm::vec4(0.0f);
}

TextureHandle RenderBackend::GetTexture(MaterialHandle material, int propertyId) const
{
    const StoredMaterial* m = m_Store.Material(material);
    if (m == nullptr)
    {
        return {};
    }
    const auto it = m->properties.find(propertyId);
    return it != m->properties.end() && it->second.kind == MaterialPropertyKind::Texture ? it->second.texture
                                                                                         : TextureHandle{};
}

// ---- textures ----

TextureHandle RenderBackend::CreateTexture(const TextureDesc& desc)
{
    const TextureHandle h = m_Store.CreateTexture(desc, m_Stats.bytesUploaded);
    if (const StoredTexture* t = m_Store.Texture(h))
    {
        // The pixels come from desc, because the store keeps a copy for readable textures only.
        OnTextureCreated(h, t->info, desc.pixels);
    }
    return h;
}

void RenderBackend::DestroyTexture(TextureHandle texture)
{
    if (m_Store.DestroyTexture(texture))
    {
        OnTextureDestroyed(texture);
    }
}

const TextureInfo* RenderBackend::GetTextureInfo(TextureHandle texture) const
{
    const StoredTexture* t = m_Store.Texture(texture);
    return t != nullptr ? &t->info : nullptr;
}

const TextureData* RenderBackend::GetTextureData(TextureHandle texture) const
{
    const StoredTexture* t = m_Store.Texture(texture);
    return t != nullptr && t->data ? &*t->data : nullptr;
}

void RenderBackend::ReleaseTextureCpuCopy(TextureHandle texture)
{
    m_Store.ReleaseTextureCpuCopy(texture);
}

bool RenderBackend::SetTextureSampling(TextureHandle texture, TextureFilter filter, TextureWrap wrap)
{
    if (!m_Store.SetTextureSampling(texture, filter, wrap))
    {
        return false;
    }
    // The lookup needs no null test, since the store has just returned true for this handle.
    OnTextureSamplingChanged(texture, m_Store.Texture(texture)->info);
    return true;
}

// ---- layers ----

int RenderBackend::LayerByName(std::string_view name) const
{
    // Unnamed slots hold empty strings, so without this test an empty name would match the first
    // of them.
    if (name.empty())
    {
        return -1;
    }
    // Names need not be unique; the lowest matching slot wins.
    for (int i = 0; i < k_LayerCount; ++i)
    {
        if (m_Layers[static_cast<std::size_t>(i)] == name)
        {
            return i;
        }
    }
    return -1;
}

std::string_view RenderBackend::LayerName(int layer) const
{
    return layer >= 0 && layer < k_LayerCount ? std::string_view(m_Layers[static_cast<std::size_t>(layer)])
                                              : std::string_view{};
}

bool RenderBackend::SetLayerName(int layer, std::string_view name)
{
    if (layer < 0 || layer >= k_LayerCount)
    {
        return false;
    }
    m_Layers[static_cast<std::size_t>(layer)] = name;
    return true;
}

// ---- frame, culling and drawing ----

void RenderBackend::BeginFrame(std::uint64_t frame)
{
    // A frame still open is closed first, so its statistics and its OnEndFrame call are not lost.
    if (m_FrameOpen)
    {
        EndFrame();
    }
    m_Frame = frame;
    m_FrameOpen = true;
    // The snapshot precedes the increment below, so a frame's own difference has frames equal to
    // 1. Uploads made between EndFrame and the next BeginFrame show up in Stats but not in
    // FrameStats.
    m_AtFrameStart = m_Stats;
    ++m_Stats.frames;
    m_Bindings.Reset();
    OnBeginFrame(frame);
}

void RenderBackend::EndFrame()
{
    if (!m_FrameOpen)
    {
        return;
    }
    m_FrameOpen = false;
    // Computed before the hook runs, so OnEndFrame can already read this frame's numbers through
    // FrameStats.
    m_LastFrame = m_Stats - m_AtFrameStart;
    OnEndFrame();
}

void RenderBackend::Cull(const CullingParameters& parameters)
{
    ++m_Stats.culls;
    OnCull(parameters);
}

void RenderBackend::DrawMeshInstanced(const DrawInstancedCall& call)
{
    DrawCheck check;
    const StoredMaterial* material = CheckInstancedDraw(m_Store, m_Caps, call, check);
    if (material == nullptr)
    {
        // A null material does not have to mean a refusal: with another check result the call ends
        // without touching the counters.
        m_Stats.refusedDraws += check == DrawCheck::Refused ? 1 : 0;
        return;
    }
    ++m_Stats.instancedDraws;
    const auto count = static_cast<std::uint64_t>(call.count);
    m_Stats.instances += count;
    // A matrix takes 64 bytes, so 10 instances cost 640; one stream with 16-byte elements adds 160
    // for a total of 800.
    std::uint64_t bytes = count * sizeof(glm::mat4);
    for (const InstanceStream& s : call.instanceStreams)
    {
        bytes += count * static_cast<std::uint64_t>(StreamElementSize(s.type));
    }
    m_Stats.instanceBytes += bytes;
    // Calling Variant here makes a keyword change since the last draw take effect, and the hook
    // then sees a material whose variant is up to date.
    m_Stats.stateChanges +=
        static_cast<std::uint64_t>(m_Bindings.Bind(Variant(*material), call.material, call.mesh));
    if (m_DeviceDraws)
    {
        OnDrawInstanced(call, *material);
    }
}

void RenderBackend::DrawMesh(const DrawMeshCall& call)
{
    const StoredMaterial* material = CheckMeshDraw(m_Store, call);
    if (material == nullptr)
    {
        // Unlike the instanced path, a null material here counts as a refusal without a further
        // test.
        ++m_Stats.refusedDraws;
        return;
    }
    ++m_Stats.meshDraws;
    m_Stats.stateChanges +=
        static_cast<std::uint64_t>(m_Bindings.Bind(Variant(*material), call.material, call.mesh));
    if (m_DeviceDraws)
    {
        OnDrawMesh(call, *material);
    }
}

} // namespace Keldra::Platform::Render
