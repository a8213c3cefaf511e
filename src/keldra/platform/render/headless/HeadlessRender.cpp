/*
 * Stands in for a graphics device by copying what it is asked to draw into memory instead of
 * drawing it. In recording mode the `On...` hooks append draws, culls, material copies, destroyed
 * materials and frame numbers to lists; in other modes they return without storing. The query
 * methods scan the stored draws, which accumulate across frames until `ClearRecords`. Attached to
 * a frame loop, the device begins and ends its frames from that loop's callbacks.
 */
#include "keldra/platform/render/headless/HeadlessRender.h"

#include "keldra/platform/engine/FrameLoop.h"

#include <algorithm>
#include <optional>
#include <string>

namespace Keldra::Platform::Render
{
namespace
{

/// The fields both draw calls share: target, properties, shadows, layer and camera.
template <class Call>
void RecordCommon(DrawRecord& r, const Call& call, const StoredMaterial& material, std::uint64_t frame)
{
    // Keywords and property values are copied out of the material and the block, so a record keeps
    // the state at the time of the draw even if either changes later.
    r.frame = frame;
    r.mesh = call.mesh;
    r.subMeshIndex = call.subMeshIndex;
    r.material = call.material;
    r.keywords.assign(material.keywords.begin(), material.keywords.end());
    r.materialInstancing = material.instancing;
    r.hasProperties = call.properties != nullptr;
    if (call.properties != nullptr)
    {
        call.properties->ForEach(
            [&r](int id, PropertyBlock::Kind kind, std::span<const float> floats,
                 std::span<const glm::vec4> vectors, TextureHandle texture)
            {
                r.properties.values.push_back({id,
                                               kind,
                                               false,
                                               {floats.begin(), floats.end()},
                                               {vectors.begin(), vectors.end()},
                                               texture});
            });
    }
    r.castShadows = call.castShadows;
    r.receiveShadows = call.receiveShadows;
    r.layer = call.layer;
    r.camera = call.camera;
}

} // namespace

// The position in the name table becomes the enum value, so the table has to stay in enumerator
// order. Names match exactly; an unknown one gives `nullopt`.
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

// Returns the first entry with the id. The pointer refers into `values`, so it does not survive
// changes to that list.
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

// A property of another kind gives an empty span, just like a missing one. The span views the
// snapshot's own storage and must not outlive it.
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

HeadlessRender::HeadlessRender(HeadlessRenderMode mode) : RenderBackend(RenderCaps{}), m_Mode(mode)
{
    SetDeviceDraws(mode == HeadlessRenderMode::Recording); // counting keeps only the counters
}

HeadlessRender::~HeadlessRender()
{
    // The loop's callbacks capture `this`, so they have to be removed before the object goes away.
    DetachFromFrameLoop();
}

void HeadlessRender::AttachToFrameLoop(const std::shared_ptr<IFrameLoop>& loop)
{
    // Dropping the old pair of callbacks first keeps a second attach from running each frame
    // twice. Passing null therefore just detaches.
    DetachFromFrameLoop();
    if (!loop)
    {
        return;
    }
    m_FrameLoop = loop;
    // The loop runs its callbacks only while it is alive, so the raw pointer is safe in there.
    IFrameLoop* raw = loop.get();
    // The frame number comes from the loop, so records carry its count. Beginning in the tasks
    // phase and ending in the destroy phase brackets the work the loop runs between them.
    m_BeginCallback =
        loop->AddFrameCallback(FramePhase::Tasks, [this, raw] { BeginFrame(raw->FrameCount()); });
    m_EndCallback = loop->AddFrameCallback(FramePhase::Destroy, [this] { EndFrame(); });
}

void HeadlessRender::DetachFromFrameLoop() noexcept
{
    // `lock` yields null once the loop is gone, and then there is nothing to unregister. Resetting
    // the pointer afterwards makes a repeated call do nothing, so stale callback ids are not used
    // again.
    if (const std::shared_ptr<IFrameLoop> loop = m_FrameLoop.lock())
    {
        loop->RemoveFrameCallback(m_BeginCallback);
        loop->RemoveFrameCallback(m_EndCallback);
    }
    m_FrameLoop.reset();
}

// Also resets the counters, so they and the lists start over together. Pointers from `DrawsOf` are
// invalid afterwards, while the frame loop attachment stays.
void HeadlessRender::ClearRecords()
{
    ResetStats();
    m_Draws.clear();
    m_Culls.clear();
    m_Copies.clear();
    m_Destroyed.clear();
    m_FrameMarkers.clear();
}

// Results are in draw order and point at the stored records, not at copies.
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

// Counts draw calls, not instances: one instanced draw of 500 adds 1.
int HeadlessRender::DrawCount(MeshHandle mesh, MaterialHandle material) const
{
    return static_cast<int>(std::count_if(m_Draws.begin(), m_Draws.end(),
                                          [&](const DrawRecord& d)
                                          { return d.mesh == mesh && d.material == material; }));
}

// Single-mesh draws are left out although their count is 1: instanced draws of 100 and 23 plus one
// mesh draw give 123.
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

// Collects one value per matching draw, in draw order. For draws with streams {0.1, 0.2, 0.3} and
// {0.7}, instance 2 yields just {0.3}. Draws without a value at that index are skipped, so the
// result can be shorter than `DrawCount` and its positions need not line up with `DrawsOf`. A
// single block value is found for instance 0 only; it is not spread over the others.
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

// ---- the recording device ----

void HeadlessRender::OnMaterialCopied(MaterialHandle source, MaterialHandle copy)
{
    if (m_Mode == HeadlessRenderMode::Recording)
    {
        m_Copies.push_back({source, copy});
    }
}

void HeadlessRender::OnMaterialDestroyed(MaterialHandle material)
{
    if (m_Mode == HeadlessRenderMode::Recording)
    {
        m_Destroyed.push_back(material);
    }
}

// The marker is stored even if nothing is drawn, so empty frames stay visible in the record.
void HeadlessRender::OnBeginFrame(std::uint64_t frame)
{
    if (m_Mode == HeadlessRenderMode::Recording)
    {
        m_FrameMarkers.push_back(frame);
    }
}

void HeadlessRender::OnCull(const CullingParameters& parameters)
{
    if (m_Mode == HeadlessRenderMode::Recording)
    {
        // Stamped with the current frame so that a cull can be matched to the draws of the same
        // frame.
        m_Culls.push_back({CurrentFrame(), parameters.camera, parameters.cullingMask});
    }
}

void HeadlessRender::OnDrawInstanced(const DrawInstancedCall& call, const StoredMaterial& material)
{
    if (m_Mode != HeadlessRenderMode::Recording)
    {
        return;
    }
    // The record is filled in place. Nothing else is appended to `m_Draws` before the function
    // ends, so the reference stays valid.
    DrawRecord& r = m_Draws.emplace_back();
    RecordCommon(r, call, material, CurrentFrame());
    r.instanced = true;
    r.count = call.count;
    // Copies just the first `count` matrices, as the span may be longer; it must not be shorter.
    r.matrices.assign(call.matrices.begin(), call.matrices.begin() + call.count);
    r.lightProbeUsage = call.lightProbeUsage;
    // Streams count as properties too, so a draw without a block but with streams still reports
    // them.
    r.hasProperties = r.hasProperties || !call.instanceStreams.empty();
    const auto n = static_cast<std::size_t>(call.count);
    for (const InstanceStream& s : call.instanceStreams)
    {
        // Stream values join the block's values in one list, which lets `Floats` and `Vectors`
        // find either kind by id; `perInstance` tells them apart.
        PropertySnapshot::Value& v = r.properties.values.emplace_back();
        v.id = s.propertyId;
        v.perInstance = true;
        if (s.type == StreamElement::Float)
        {
            v.kind = PropertyBlock::Kind::Float;
            // `first(n)` requires at least `count` elements in the stream. With a count of 2 and a
            // stream of 5, two values are kept.
            const std::span<const float> values = s.AsFloats().first(n);
            v.floats.assign(values.begin(), values.end());
        }
        else
        {
            v.kind = PropertyBlock::Kind::Vector;
            const std::span<const glm::vec4> values = s.AsVectors().first(n);
            v.vectors.assign(values.begin(), values.end());
        }
    }
}

// Stored in the same shape as an instanced draw, with a count of 1 and one matrix, so the queries
// can walk both without a special case. The `instanced` flag keeps the difference.
void HeadlessRender::OnDrawMesh(const DrawMeshCall& call, const StoredMaterial& material)
{
    if (m_Mode != HeadlessRenderMode::Recording)
    {
        return;
    }
    DrawRecord& r = m_Draws.emplace_back();
    RecordCommon(r, call, material, CurrentFrame());
    r.instanced = false;
    r.count = 1;
    r.matrices.push_back(call.matrix);
}

std::shared_ptr<HeadlessRender> InstallHeadlessRender(Host& host, HeadlessRenderMode mode)
{
    auto render = std::make_shared<HeadlessRender>(mode);
    // If the host yields no loop, the device is still installed but gets no frame callbacks, and
    // `BeginFrame` and `EndFrame` have to be called by hand.
    render->AttachToFrameLoop(host.Share<IFrameLoop>());
    host.Set<IRender>(render);
    return render;
}

} // namespace Keldra::Platform::Render
