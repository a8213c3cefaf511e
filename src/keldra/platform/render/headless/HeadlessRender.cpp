#include "keldra/platform/render/headless/HeadlessRender.h"

#include "keldra/platform/engine/FrameLoop.h"
#include "keldra/platform/engine/Log.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

namespace Keldra::Platform::Render
{
namespace
{

void LogError(std::string_view text)
{
    if (Host* host = Host::TryCurrent())
    {
        if (ILog* log = host->Find<ILog>())
        {
            log->Error(text);
        }
    }
}

// Resources by slot; a slot's generation bumps when it is freed, so old handles go stale.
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

Bounds BoundsOf(const std::vector<glm::vec3>& vertices, const std::vector<std::uint32_t>* indices)
{
    glm::vec3 lo(std::numeric_limits<float>::max());
    glm::vec3 hi(std::numeric_limits<float>::lowest());
    bool any = false;
    const auto take = [&](const glm::vec3& v)
    {
        lo = glm::min(lo, v);
        hi = glm::max(hi, v);
        any = true;
    };
    if (indices != nullptr)
    {
        for (std::uint32_t i : *indices)
        {
            take(vertices[i]);
        }
    }
    else
    {
        for (const glm::vec3& v : vertices)
        {
            take(v);
        }
    }
    if (!any)
    {
        return {};
    }
    return Bounds{(lo + hi) * 0.5f, (hi - lo) * 0.5f};
}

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

/// The fields both draw calls share: target, properties, shadows, layer and camera.
template <class Call> void RecordCommon(DrawRecord& r, const Call& call, std::uint64_t frame)
{
    r.frame = frame;
    r.mesh = call.mesh;
    r.subMeshIndex = call.subMeshIndex;
    r.material = call.material;
    r.hasProperties = call.properties != nullptr;
    if (call.properties != nullptr)
    {
        call.properties->ForEach(
            [&r](int id, PropertyBlock::Kind kind, std::span<const float> floats,
                 std::span<const glm::vec4> vectors, TextureHandle texture)
            {
                r.properties.values.push_back(
                    {id, kind, {floats.begin(), floats.end()}, {vectors.begin(), vectors.end()}, texture});
            });
    }
    r.castShadows = call.castShadows;
    r.receiveShadows = call.receiveShadows;
    r.layer = call.layer;
    r.camera = call.camera;
}

} // namespace

struct HeadlessRender::MaterialData
{
    std::string name;
    std::string shader;
    std::set<std::string, std::less<>> keywords;
    bool instancing = false;
    std::unordered_map<int, MaterialProperty> properties;
};

struct HeadlessRender::Store
{
    SlotMap<MeshData, MeshHandle> meshes;
    SlotMap<MaterialData, MaterialHandle> materials;
    SlotMap<TextureData, TextureHandle> textures;
};

std::optional<HeadlessRenderMode> HeadlessRenderModeByName(std::string_view name) noexcept
{
    for (std::size_t i = 0; i < k_HeadlessRenderModeNames.size(); ++i)
    {
        if (k_HeadlessRenderModeNames[i] == name)
        {
            return static_cast<HeadlessRenderMode>(i);
        }
    }
    return std::nullopt;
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
    return 4;
}

const PropertySnapshot::Value* PropertySnapshot::Find(int propertyId) const noexcept
{
    for (const Value& v : values)
    {
        if (v.id == propertyId)
        {
            return &v;
        }
    }
    return nullptr;
}

std::span<const float> PropertySnapshot::Floats(int propertyId) const noexcept
{
    const Value* v = Find(propertyId);
    return v != nullptr && v->kind == PropertyBlock::Kind::Float ? std::span<const float>(v->floats)
                                                                 : std::span<const float>{};
}

std::span<const glm::vec4> PropertySnapshot::Vectors(int propertyId) const noexcept
{
    const Value* v = Find(propertyId);
    return v != nullptr && v->kind == PropertyBlock::Kind::Vector ? std::span<const glm::vec4>(v->vectors)
                                                                  : std::span<const glm::vec4>{};
}

HeadlessRender::HeadlessRender(HeadlessRenderMode mode) : m_Mode(mode), m_Store(std::make_unique<Store>())
{
    // The engine's built-in layers.
    m_Layers[0] = "Default";
    m_Layers[1] = "TransparentFX";
    m_Layers[2] = "Ignore Raycast";
    m_Layers[4] = "Water";
    m_Layers[5] = "UI";
}

HeadlessRender::~HeadlessRender()
{
    DetachFromFrameLoop();
}

void HeadlessRender::AttachToFrameLoop(const std::shared_ptr<IFrameLoop>& loop)
{
    DetachFromFrameLoop();
    if (!loop)
    {
        return;
    }
    m_FrameLoop = loop;
    // The loop runs its callbacks only while it is alive, so the raw pointer is safe in there.
    IFrameLoop* raw = loop.get();
    m_FrameCallback =
        loop->AddFrameCallback(FramePhase::Tasks, [this, raw] { BeginFrame(raw->FrameCount()); });
}

void HeadlessRender::DetachFromFrameLoop() noexcept
{
    if (const std::shared_ptr<IFrameLoop> loop = m_FrameLoop.lock())
    {
        loop->RemoveFrameCallback(m_FrameCallback);
    }
    m_FrameLoop.reset();
}

void HeadlessRender::ClearRecords()
{
    m_Counters = {};
    m_Draws.clear();
    m_Culls.clear();
    m_Copies.clear();
    m_Destroyed.clear();
    m_FrameMarkers.clear();
}

std::vector<const DrawRecord*> HeadlessRender::DrawsOf(MeshHandle mesh, MaterialHandle material) const
{
    std::vector<const DrawRecord*> out;
    for (const DrawRecord& d : m_Draws)
    {
        if (d.mesh == mesh && d.material == material)
        {
            out.push_back(&d);
        }
    }
    return out;
}

int HeadlessRender::DrawCount(MeshHandle mesh, MaterialHandle material) const
{
    return static_cast<int>(std::count_if(m_Draws.begin(), m_Draws.end(),
                                          [&](const DrawRecord& d)
                                          { return d.mesh == mesh && d.material == material; }));
}

std::uint64_t HeadlessRender::TotalInstances() const
{
    std::uint64_t total = 0;
    for (const DrawRecord& d : m_Draws)
    {
        if (d.instanced)
        {
            total += static_cast<std::uint64_t>(d.count);
        }
    }
    return total;
}

std::vector<float> HeadlessRender::InstanceFloats(MeshHandle mesh, MaterialHandle material, int propertyId,
                                                  int instance) const
{
    std::vector<float> out;
    if (instance < 0)
    {
        return out;
    }
    for (const DrawRecord& d : m_Draws)
    {
        if (d.mesh != mesh || d.material != material || instance >= d.count)
        {
            continue;
        }
        const std::span<const float> values = d.properties.Floats(propertyId);
        if (static_cast<std::size_t>(instance) < values.size())
        {
            out.push_back(values[static_cast<std::size_t>(instance)]);
        }
    }
    return out;
}

int HeadlessRender::LiveMaterialCount() const noexcept
{
    return m_Store->materials.Live();
}

// ---- meshes ----

MeshHandle HeadlessRender::CreateMesh(MeshDesc desc)
{
    const std::size_t vertexCount = desc.vertices.size();
    for (const SubMeshDesc& sub : desc.subMeshes)
    {
        if (std::any_of(sub.indices.begin(), sub.indices.end(),
                        [&](std::uint32_t i) { return i >= vertexCount; }))
        {
            LogError("[Render](CreateMesh)index out of range, mesh:[" + desc.name + "]");
            return {};
        }
    }
    const auto perVertex = [&](std::size_t n) { return n == 0 || n == vertexCount; };
    bool uvsOk =
        std::all_of(desc.uvs.begin(), desc.uvs.end(), [&](const auto& uv) { return perVertex(uv.size()); });
    if (!perVertex(desc.normals.size()) || !perVertex(desc.colors.size()) || !uvsOk)
    {
        LogError("[Render](CreateMesh)vertex attribute length mismatch, mesh:[" + desc.name + "]");
        return {};
    }
    if (desc.subMeshes.empty())
    {
        desc.subMeshes.emplace_back();
    }
    MeshData data;
    data.bounds = BoundsOf(desc.vertices, nullptr);
    for (SubMeshDesc& sub : desc.subMeshes)
    {
        if (!sub.hasBounds)
        {
            sub.bounds = BoundsOf(desc.vertices, &sub.indices);
            sub.hasBounds = true;
        }
    }
    data.desc = std::move(desc);
    return m_Store->meshes.Add(std::move(data));
}

MeshHandle HeadlessRender::CopyMesh(MeshHandle source)
{
    const MeshData* m = m_Store->meshes.Get(source);
    if (m == nullptr)
    {
        return {};
    }
    MeshData copy = *m;
    return m_Store->meshes.Add(std::move(copy));
}

void HeadlessRender::DestroyMesh(MeshHandle mesh)
{
    m_Store->meshes.Remove(mesh);
}

const MeshData* HeadlessRender::GetMesh(MeshHandle mesh) const
{
    return m_Store->meshes.Get(mesh);
}

bool HeadlessRender::SetMeshUVs(MeshHandle mesh, int channel, std::span<const glm::vec4> uvs)
{
    MeshData* m = m_Store->meshes.Get(mesh);
    if (m == nullptr || channel < 0 || channel >= static_cast<int>(m->desc.uvs.size()) ||
        uvs.size() != m->desc.vertices.size())
    {
        return false;
    }
    m->desc.uvs[static_cast<std::size_t>(channel)].assign(uvs.begin(), uvs.end());
    return true;
}

bool HeadlessRender::SetMeshColors(MeshHandle mesh, std::span<const glm::vec4> colors)
{
    MeshData* m = m_Store->meshes.Get(mesh);
    if (m == nullptr || colors.size() != m->desc.vertices.size())
    {
        return false;
    }
    m->desc.colors.assign(colors.begin(), colors.end());
    return true;
}

// ---- materials ----

HeadlessRender::MaterialData* HeadlessRender::Material(MaterialHandle h) noexcept
{
    return m_Store->materials.Get(h);
}
const HeadlessRender::MaterialData* HeadlessRender::Material(MaterialHandle h) const noexcept
{
    return m_Store->materials.Get(h);
}

MaterialHandle HeadlessRender::CreateMaterial(std::string_view name, std::string_view shader)
{
    MaterialData data;
    data.name = name;
    data.shader = shader;
    return m_Store->materials.Add(std::move(data));
}

MaterialHandle HeadlessRender::CopyMaterial(MaterialHandle source)
{
    const MaterialData* m = Material(source);
    if (m == nullptr)
    {
        return {};
    }
    MaterialData copy = *m;
    const MaterialHandle h = m_Store->materials.Add(std::move(copy));
    ++m_Counters.materialCopies;
    if (m_Mode == HeadlessRenderMode::Recording)
    {
        m_Copies.push_back({source, h});
    }
    return h;
}

void HeadlessRender::DestroyMaterial(MaterialHandle material)
{
    if (m_Store->materials.Remove(material))
    {
        ++m_Counters.materialDestructions;
        if (m_Mode == HeadlessRenderMode::Recording)
        {
            m_Destroyed.push_back(material);
        }
    }
}

bool HeadlessRender::IsAlive(MaterialHandle material) const
{
    return Material(material) != nullptr;
}

std::string_view HeadlessRender::MaterialName(MaterialHandle material) const
{
    const MaterialData* m = Material(material);
    return m != nullptr ? std::string_view(m->name) : std::string_view{};
}

std::string_view HeadlessRender::MaterialShader(MaterialHandle material) const
{
    const MaterialData* m = Material(material);
    return m != nullptr ? std::string_view(m->shader) : std::string_view{};
}

void HeadlessRender::EnableKeyword(MaterialHandle material, std::string_view keyword)
{
    if (MaterialData* m = Material(material); m != nullptr && !keyword.empty())
    {
        m->keywords.emplace(keyword);
    }
}

void HeadlessRender::DisableKeyword(MaterialHandle material, std::string_view keyword)
{
    if (MaterialData* m = Material(material))
    {
        if (const auto it = m->keywords.find(keyword); it != m->keywords.end())
        {
            m->keywords.erase(it);
        }
    }
}

bool HeadlessRender::IsKeywordEnabled(MaterialHandle material, std::string_view keyword) const
{
    const MaterialData* m = Material(material);
    return m != nullptr && m->keywords.find(keyword) != m->keywords.end();
}

std::vector<std::string> HeadlessRender::Keywords(MaterialHandle material) const
{
    const MaterialData* m = Material(material);
    return m != nullptr ? std::vector<std::string>(m->keywords.begin(), m->keywords.end())
                        : std::vector<std::string>{};
}

void HeadlessRender::SetInstancing(MaterialHandle material, bool enabled)
{
    if (MaterialData* m = Material(material))
    {
        m->instancing = enabled;
    }
}

bool HeadlessRender::IsInstancingEnabled(MaterialHandle material) const
{
    const MaterialData* m = Material(material);
    return m != nullptr && m->instancing;
}

void HeadlessRender::SetFloat(MaterialHandle material, int propertyId, float value)
{
    if (MaterialData* m = Material(material))
    {
        m->properties[propertyId] = {MaterialPropertyKind::Float, glm::vec4(value, 0.0f, 0.0f, 0.0f), {}};
    }
}

void HeadlessRender::SetInt(MaterialHandle material, int propertyId, int value)
{
    if (MaterialData* m = Material(material))
    {
        m->properties[propertyId] = {
            MaterialPropertyKind::Int, glm::vec4(static_cast<float>(value), 0.0f, 0.0f, 0.0f), {}};
    }
}

void HeadlessRender::SetVector(MaterialHandle material, int propertyId, const glm::vec4& value)
{
    if (MaterialData* m = Material(material))
    {
        m->properties[propertyId] = {MaterialPropertyKind::Vector, value, {}};
    }
}

void HeadlessRender::SetTexture(MaterialHandle material, int propertyId, TextureHandle texture)
{
    if (MaterialData* m = Material(material))
    {
        m->properties[propertyId] = {MaterialPropertyKind::Texture, glm::vec4(0.0f), texture};
    }
}

bool HeadlessRender::HasProperty(MaterialHandle material, int propertyId) const
{
    const MaterialData* m = Material(material);
    return m != nullptr && m->properties.count(propertyId) != 0;
}

float HeadlessRender::GetFloat(MaterialHandle material, int propertyId) const
{
    const MaterialData* m = Material(material);
    if (m == nullptr)
    {
        return 0.0f;
    }
    const auto it = m->properties.find(propertyId);
    return it != m->properties.end() && it->second.kind != MaterialPropertyKind::Texture ? it->second.value.x
                                                                                         : 0.0f;
}

int HeadlessRender::GetInt(MaterialHandle material, int propertyId) const
{
    return static_cast<int>(GetFloat(material, propertyId));
}

glm::vec4 HeadlessRender::GetVector(MaterialHandle material, int propertyId) const
{
    const MaterialData* m = Material(material);
    if (m == nullptr)
    {
        return glm::vec4(0.0f);
    }
    const auto it = m->properties.find(propertyId);
    return it != m->properties.end() && it->second.kind != MaterialPropertyKind::Texture ? it->second.value
                                                                                         : glm::vec4(0.0f);
}

TextureHandle HeadlessRender::GetTexture(MaterialHandle material, int propertyId) const
{
    const MaterialData* m = Material(material);
    if (m == nullptr)
    {
        return {};
    }
    const auto it = m->properties.find(propertyId);
    return it != m->properties.end() && it->second.kind == MaterialPropertyKind::Texture ? it->second.texture
                                                                                         : TextureHandle{};
}

// ---- textures ----

TextureHandle HeadlessRender::CreateTexture(const TextureDesc& desc)
{
    if (desc.width <= 0 || desc.height <= 0)
    {
        LogError("[Render](CreateTexture)invalid size, texture:[" + desc.name + "]");
        return {};
    }
    const std::uint64_t expected = static_cast<std::uint64_t>(desc.width) *
                                   static_cast<std::uint64_t>(desc.height) *
                                   static_cast<std::uint64_t>(BytesPerPixel(desc.format));
    if (desc.pixels.size() != expected)
    {
        LogError("[Render](CreateTexture)pixel data size mismatch, texture:[" + desc.name + "] expected:[" +
                 std::to_string(expected) + "] got:[" + std::to_string(desc.pixels.size()) + "]");
        return {};
    }
    TextureData data;
    data.name = desc.name;
    data.width = desc.width;
    data.height = desc.height;
    data.format = desc.format;
    data.linear = desc.linear;
    data.pixels.assign(desc.pixels.begin(), desc.pixels.end());
    return m_Store->textures.Add(std::move(data));
}

void HeadlessRender::DestroyTexture(TextureHandle texture)
{
    m_Store->textures.Remove(texture);
}

const TextureData* HeadlessRender::GetTextureData(TextureHandle texture) const
{
    return m_Store->textures.Get(texture);
}

// ---- layers ----

int HeadlessRender::LayerByName(std::string_view name) const
{
    if (name.empty())
    {
        return -1;
    }
    for (int i = 0; i < k_LayerCount; ++i)
    {
        if (m_Layers[static_cast<std::size_t>(i)] == name)
        {
            return i;
        }
    }
    return -1;
}

std::string_view HeadlessRender::LayerName(int layer) const
{
    return layer >= 0 && layer < k_LayerCount ? std::string_view(m_Layers[static_cast<std::size_t>(layer)])
                                              : std::string_view{};
}

bool HeadlessRender::SetLayerName(int layer, std::string_view name)
{
    if (layer < 0 || layer >= k_LayerCount)
    {
        return false;
    }
    m_Layers[static_cast<std::size_t>(layer)] = name;
    return true;
}

// ---- frame, culling and drawing ----

void HeadlessRender::BeginFrame(std::uint64_t frame)
{
    m_Frame = frame;
    ++m_Counters.frames;
    if (m_Mode == HeadlessRenderMode::Recording)
    {
        m_FrameMarkers.push_back(frame);
    }
}

void HeadlessRender::Cull(const CullingParameters& parameters)
{
    ++m_Counters.culls;
    if (m_Mode == HeadlessRenderMode::Recording)
    {
        m_Culls.push_back({m_Frame, parameters.camera, parameters.cullingMask});
    }
}

bool HeadlessRender::CheckDraw(MeshHandle mesh, int subMesh, MaterialHandle material, std::string_view what)
{
    const MeshData* m = m_Store->meshes.Get(mesh);
    const char* fault = nullptr;
    if (m == nullptr)
    {
        fault = "mesh invalid";
    }
    else if (subMesh < 0 || subMesh >= m->SubMeshCount())
    {
        fault = "sub-mesh index out of range";
    }
    else if (Material(material) == nullptr)
    {
        fault = "material invalid";
    }
    if (fault == nullptr)
    {
        return true;
    }
    ++m_Counters.refusedDraws;
    LogError(std::string("[Render](").append(what).append(")").append(fault));
    return false;
}

void HeadlessRender::DrawMeshInstanced(const DrawInstancedCall& call)
{
    if (call.count == 0)
    {
        return;
    }
    if (call.count < 0 || call.count > k_MaxInstancesPerDraw ||
        static_cast<std::size_t>(call.count) > call.matrices.size())
    {
        ++m_Counters.refusedDraws;
        LogError("[Render](DrawMeshInstanced)instance count out of range:[" + std::to_string(call.count) +
                 "] matrices:[" + std::to_string(call.matrices.size()) + "]");
        return;
    }
    if (!CheckDraw(call.mesh, call.subMeshIndex, call.material, "DrawMeshInstanced"))
    {
        return;
    }
    ++m_Counters.instancedDraws;
    m_Counters.instances += static_cast<std::uint64_t>(call.count);
    if (m_Mode != HeadlessRenderMode::Recording)
    {
        return;
    }

    const MaterialData& mat = *Material(call.material);
    DrawRecord& r = m_Draws.emplace_back();
    RecordCommon(r, call, m_Frame);
    r.instanced = true;
    r.keywords.assign(mat.keywords.begin(), mat.keywords.end());
    r.materialInstancing = mat.instancing;
    r.count = call.count;
    r.matrices.assign(call.matrices.begin(), call.matrices.begin() + call.count);
    r.lightProbeUsage = call.lightProbeUsage;
}

void HeadlessRender::DrawMesh(const DrawMeshCall& call)
{
    if (!CheckDraw(call.mesh, call.subMeshIndex, call.material, "DrawMesh"))
    {
        return;
    }
    ++m_Counters.meshDraws;
    if (m_Mode != HeadlessRenderMode::Recording)
    {
        return;
    }
    const MaterialData& mat = *Material(call.material);
    DrawRecord& r = m_Draws.emplace_back();
    RecordCommon(r, call, m_Frame);
    r.instanced = false;
    r.keywords.assign(mat.keywords.begin(), mat.keywords.end());
    r.materialInstancing = mat.instancing;
    r.count = 1;
    r.matrices.push_back(call.matrix);
}

std::shared_ptr<HeadlessRender> InstallHeadlessRender(Host& host, HeadlessRenderMode mode)
{
    auto render = std::make_shared<HeadlessRender>(mode);
    render->AttachToFrameLoop(host.Share<IFrameLoop>());
    host.Set<IRender>(render);
    return render;
}

} // namespace Keldra::Platform::Render
