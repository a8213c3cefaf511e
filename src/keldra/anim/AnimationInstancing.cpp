/*
 * Plays baked clips for one character of an instanced crowd: it gathers the character's renderers,
 * hands their meshes to the batcher and computes the frame numbers each draw reads. Initialize
 * collects the LOD levels and registers with the manager; InitializeAnimation then fetches the
 * clip data, merges the bone list and starts the first clip. Each frame UpdateAnimation advances
 * the frame, moves attached instances, delivers clip events and places objects hung on bones, in
 * that order. Positions in the merged bone list double as bone indices into the baked matrices, so
 * every user of a bone index depends on the order MergeBone builds. Vertex caches are held through
 * shared pointers in lodInfo, one position per renderer, skinned ones first.
 */
#include "keldra/anim/AnimationInstancing.h"

#include "keldra/anim/AnimationInstancingAotMgr.h"
#include "keldra/anim/AnimationManager.h"
#include "keldra/anim/AnimationNameHash.h"
#include "keldra/core/Logger.h"
#include "keldra/platform/animators/SkeletalAnimator.h"
#include "keldra/platform/engine/FrameLoop.h"
#include "keldra/platform/engine/Log.h"
#include "keldra/platform/render/RendererComponent.h"
#include "keldra/platform/render/SceneRenderers.h"

#include <algorithm>
#include <cmath>
#include <glm/gtc/constants.hpp>

namespace Keldra::ObjectSystem
{

namespace Render = Platform::Render;
using Platform::SceneObject;
using Platform::WeakRef;

namespace
{

constexpr std::string_view k_PrototypeNull = "The prototype is NULL. Please select the prototype first.";
constexpr std::string_view k_OnlyMeshRenderer = "This is only a MeshRenderer, it has no animations.";
constexpr std::string_view k_AttachmentNull = "attachment is null.";
constexpr std::string_view k_CantFindBone = "Can't find the bone.";
constexpr std::string_view k_NoRenderer = "The attachment doesn't have a Renderer";
constexpr std::string_view k_NoVertexCache = "Can't find the VertexCache.";

// Without a host or a registered log the text is dropped, so this can be called during start-up
// and shutdown.
void EngineError(std::string_view text)
{
    if (Platform::Host* host = Platform::Host::TryCurrent())
    {
        if (Platform::ILog* log = host->Find<Platform::ILog>())
        {
            log->Error(text);
        }
    }
}

void EngineWarning(const std::string& text)
{
    if (Platform::Host* host = Platform::Host::TryCurrent())
    {
        if (Platform::ILog* log = host->Find<Platform::ILog>())
        {
            log->Warning(text);
        }
    }
}

// Prefers the renderer the manager already holds and asks the host when there is no manager. The
// result can be null, so callers test it.
Render::IRender* HostRender()
{
    if (AnimationInstancingAotMgr* mgr = AnimationInstancingAotMgr::Instance())
    {
        return &mgr->Render();
    }
    Platform::Host* host = Platform::Host::TryCurrent();
    return host != nullptr ? host->Find<Render::IRender>() : nullptr;
}

// Gives 0 when no frame loop is available; playback then stands still instead of jumping.
float FrameDeltaTime()
{
    Platform::Host* host = Platform::Host::TryCurrent();
    Platform::IFrameLoop* loop = host != nullptr ? host->Find<Platform::IFrameLoop>() : nullptr;
    return loop != nullptr ? static_cast<float>(loop->Time().deltaTime) : 0.0f;
}

/// The rotation whose +Z axis points along `forward` and whose +Y axis leans to `up`; identity
/// when either is zero or they are parallel.
glm::quat LookRotation(const glm::vec3& forward, const glm::vec3& up)
{
    const float fl = glm::length(forward);
    // Written as a negated comparison so that a NaN length also ends in the identity rotation
    // instead of passing the test.
    if (!(fl > 1e-12f))
    {
        return {1.0f, 0.0f, 0.0f, 0.0f};
    }
    const glm::vec3 f = forward / fl;
    // With up = (0, 1, 0) and f = (0, 0, 1) this cross product gives (1, 0, 0), the right axis.
    // Swapping the operands would mirror the basis, and quat_cast needs a proper rotation.
    // Parallel inputs give length 0 and are caught below.
    const glm::vec3 r = glm::cross(up, f);
    const float rl = glm::length(r);
    if (!(rl > 1e-12f))
    {
        return {1.0f, 0.0f, 0.0f, 0.0f};
    }
    const glm::vec3 x = r / rl;
    // Recomputed from the two unit axes, so the basis is orthogonal even when `up` was merely
    // leaning in the right direction.
    const glm::vec3 y = glm::cross(f, x);
    return glm::normalize(glm::quat_cast(glm::mat3(x, y, f)));
}

/// Euler angles in radians, applied about z, then x, then y (q = qY·qX·qZ). Axes of angle 0 are
/// skipped: root motion usually turns about y only.
glm::quat EulerZXY(const glm::vec3& radians)
{
    const auto half = [](float angle, float& sin, float& cos)
    {
        // For angle 0 the outputs keep the preset sin 0 and cos 1, the exact half-angle values. A
        // turn of pi/2 about y alone gives sy = cy = 0.7071 and the quaternion (w 0.7071, y
        // 0.7071).
        if (angle != 0.0f)
        {
            ::sincosf(angle * 0.5f, &sin, &cos);
        }
    };
    float sx = 0.0f, cx = 1.0f, sy = 0.0f, cy = 1.0f, sz = 0.0f, cz = 1.0f;
    half(radians.x, sx, cx);
    half(radians.y, sy, cy);
    half(radians.z, sz, cz);
    // qY·qX, then · qZ, written out.
    const float w = cy * cx;
    const float x = cy * sx;
    const float y = sy * cx;
    const float z = -sy * sx;
    return {w * cz - z * sz, x * cz + y * sz, y * cz - x * sz, z * cz + w * sz};
}

/// a·b (Hamilton product), inline.
glm::quat Multiply(const glm::quat& a, const glm::quat& b)
{
    return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
            a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

/// q applied to v.
glm::vec3 Rotate(const glm::quat& q, const glm::vec3& v)
{
    // Uses the cross product form of q·v·q⁻¹, which holds for unit quaternions; a quaternion of
    // another length would also scale the vector.
    const glm::vec3 u(q.x, q.y, q.z);
    const glm::vec3 c = glm::cross(u, v);
    return v + 2.0f * (q.w * c + glm::cross(u, c));
}

/// World position and rotation; a root object's are its local ones (the scene's hidden root does
/// not move), without composing matrices.
glm::vec3 WorldPosition(const SceneObject& object)
{
    return object.Parent() == nullptr ? object.LocalPosition() : object.Position();
}

glm::quat WorldRotation(const SceneObject& object)
{
    return object.Parent() == nullptr ? object.LocalRotation() : object.Rotation();
}

/// Normalised lerp along the shorter arc.
glm::quat Nlerp(const glm::quat& a, glm::quat b, float t)
{
    // q and -q are the same rotation, but blending across opposite signs would take the long way
    // round. Flipping b when the dot product is negative keeps the blend on the short arc.
    if (glm::dot(a, b) < 0.0f)
    {
        b = -b;
    }
    const glm::quat q(a.w + (b.w - a.w) * t, a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t,
                      a.z + (b.z - a.z) * t);
    const float len = glm::length(q);
    // Opposite inputs can cancel to length 0 halfway; identity is returned then, as dividing would
    // give NaN.
    return len > 0.0f ? q / len : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
}

// Takes the rotation out of a matrix that may carry scale: each of the three columns is brought to
// unit length before the conversion, because quat_cast expects a pure rotation. The translation
// column is ignored.
glm::quat MatrixRotation(const glm::mat4& m)
{
    glm::vec3 c0(m[0]);
    glm::vec3 c1(m[1]);
    glm::vec3 c2(m[2]);
    const auto unit = [](glm::vec3 v)
    {
        const float l = glm::length(v);
        // A zero column, from a scale of 0, is left as it is to avoid a division by zero.
        return l > 0.0f ? v / l : v;
    };
    return glm::normalize(glm::quat_cast(glm::mat3(unit(c0), unit(c1), unit(c2))));
}

/// q or -q, whichever has its largest component positive (the sign `MatrixRotation` gives; ties
/// go to w, then x, y, z).
glm::quat Canonical(const glm::quat& q)
{
    // Example: (w 0.1, x -0.9, y 0, z 0) has x as its largest component and x is negative, so the
    // negated quaternion is returned. The strict comparison below is what lets w win a tie.
    float biggest = q.w;
    for (const float c : {q.x, q.y, q.z})
    {
        if (std::abs(c) > std::abs(biggest))
        {
            biggest = c;
        }
    }
    return biggest < 0.0f ? -q : q;
}

// The is_transparent tag, together with std::equal_to<>, lets the map be searched with a
// string_view, so a lookup of a known name builds no temporary string.
struct StringHash
{
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// One table shared by all instances and created on first use. It has no lock, so name lookups
// belong on a single thread.
std::unordered_map<std::string, std::int32_t, StringHash, std::equal_to<>>& Name2HashCodeMap()
{
    static std::unordered_map<std::string, std::int32_t, StringHash, std::equal_to<>> s_Name2HashCodeMap;
    return s_Name2HashCodeMap;
}

// Replaces the value of a key already present and appends otherwise, so a key occurs once and the
// list keeps the order of first use. The search is linear, which suits a handful of entries.
template <class Map, class Value> void SetValue(Map& map, int key, const Value& value)
{
    for (auto& [id, stored] : map)
    {
        if (id == key)
        {
            stored = value;
            return;
        }
    }
    map.emplace_back(key, value);
}

} // namespace

AnimationInstancing::AnimationInstancing() = default;
AnimationInstancing::~AnimationInstancing() = default;

// Remembers the hash of each name it has seen, so playing a clip by name costs a lookup after the
// first time. Entries are never removed.
std::int32_t AnimationInstancing::NameHash(std::string_view name)
{
    auto& map = Name2HashCodeMap();
    if (const auto found = map.find(name); found != map.end())
    {
        return found->second;
    }
    const std::int32_t hash = AnimationNameHash(name);
    map.emplace(std::string(name), hash);
    return hash;
}

std::int64_t AnimationInstancing::GetNameCode(std::string_view prototypeName,
                                              std::string_view meshRenderName) noexcept
{
    // The namespace qualifier matters: an unqualified call would find this member function first
    // and recurse without end.
    return ObjectSystem::GetNameCode(prototypeName, meshRenderName);
}

// Packs the key as 16 bits of clip, 16 bits of bone and 32 bits of frame, from the top down. Clip
// 1, frame 3, bone 2 gives 0x0001000200000003. Clip and bone indices above 65535 would wrap and
// share keys with smaller ones.
std::int64_t AnimationInstancing::MakeCacheId(int clipIndex, int frame, int bone) noexcept
{
    // The inner casts to the narrow unsigned types come first so that a negative value cannot
    // sign-extend and overwrite the neighbouring fields.
    const std::uint64_t key = (static_cast<std::uint64_t>(static_cast<std::uint16_t>(clipIndex)) << 48) |
                              (static_cast<std::uint64_t>(static_cast<std::uint16_t>(bone)) << 32) |
                              static_cast<std::uint64_t>(static_cast<std::uint32_t>(frame));
    return static_cast<std::int64_t>(key);
}

Platform::SkeletalAnimator* AnimationInstancing::Animator() const noexcept
{
    // The cast relies on Start, which stores a SkeletalAnimator in this handle.
    return static_cast<Platform::SkeletalAnimator*>(m_Animator.Get());
}

// --- life cycle -------------------------------------------------------------------------------

void AnimationInstancing::Start()
{
    if (auto* animator = Object().GetComponent<Platform::SkeletalAnimator>())
    {
        m_Animator = animator->Weak();
        AnimationInstancingAotMgr* mgr = AnimationInstancingAotMgr::Instance();
        if (mgr != nullptr && mgr->UseInstancing())
        {
            // With instancing on, poses come from the bone textures, so the animator's own
            // evaluation is switched off while the component stays reachable through Animator().
            animator->SetEnabled(false);
        }
    }
    if (!m_IsInitialized)
    {
        Initialize();
    }
}

void AnimationInstancing::OnEnable()
{
    // Enabling puts the play speed back to 1 and overwrites a value set earlier; OnDisable sets it
    // to 0. m_SpeedParameter is separate, so a paused clip stays paused across a disable and
    // enable.
    playSpeed = 1.0f;
    visible = true;
    for (const auto& attachment : m_ListAttachment)
    {
        if (AnimationInstancing* a = attachment.Get())
        {
            a->Object().SetActive(true);
        }
    }
}

void AnimationInstancing::OnDisable()
{
    // Playback is frozen by the speed factor, and current clip and frame are kept, so enabling
    // again continues from the same frame. Attached instances are switched off along with their
    // parent.
    playSpeed = 0.0f;
    visible = false;
    for (const auto& attachment : m_ListAttachment)
    {
        if (AnimationInstancing* a = attachment.Get())
        {
            a->Object().SetActive(false);
        }
    }
}

void AnimationInstancing::OnDestroy()
{
    if (m_IsInitialized)
    {
        // Destroy handles the parent link, the attachments and the manager's list. It clears
        // m_IsInitialized, so an explicit Destroy followed by the component's own destruction
        // takes the other branch here.
        Destroy();
    }
    else
    {
        // Never initialised (or destroyed before): still leave the parent and the manager's list.
        if (AnimationInstancing* parent = parentInstance.Get())
        {
            parent->Deattach(*this);
        }
        if (AnimationInstancingAotMgr* mgr = AnimationInstancingAotMgr::Instance())
        {
            mgr->Batcher().RemoveInstance(this);
        }
    }
    // Objects hung on bones belong to others; just the weak handles and their bind data are
    // dropped.
    m_AttachMap.clear();
}

void AnimationInstancing::Initialize()
{
    if (m_IsInitialized)
    {
        return;
    }
    // Room is taken up front so that the usual few events and attachments cause no allocation
    // during playback.
    m_CurrentEvent.reserve(8);
    m_ListAttachment.reserve(4);
    boundingSphere = {glm::vec3(0.0f), 1.0f};
    layer = Object().Layer();

    Render::IRender* render = HostRender();
    if (render != nullptr)
    {
        // The quality setting can lower the bones per vertex but not raise it: with two bones
        // allowed, an instance already set to 1 stays at 1.
        switch (render->GetSkinWeights())
        {
        case Render::SkinWeights::OneBone:
            bonePerVertex = 1;
            break;
        case Render::SkinWeights::TwoBones:
            bonePerVertex = std::min(bonePerVertex, 2);
            break;
        default:
            break;
        }
    }
    // Must run before CalcBoundingSphere, which grows the sphere over the renderers of LOD 0, and
    // both before registration with the manager, so that the instance is complete when it is
    // listed.
    CollectLods(render);
    visible = true;
    if (render != nullptr)
    {
        CalcBoundingSphere(*render);
    }
    m_Destroyed = false;
    if (AnimationInstancingAotMgr* mgr = AnimationInstancingAotMgr::Instance())
    {
        mgr->AddInstance(*this);
    }
    // Set last: playback by name, the fades and OnLayerChanged do nothing until this flag is true.
    m_IsInitialized = true;
}

void AnimationInstancing::CollectLods(Render::IRender* render)
{
    (void)render;
    // Rebuilds the list from scratch. A LOD group supplies one LodInfo per level; without one, the
    // whole subtree of the object becomes a single level 0.
    lodInfo.clear();
    SceneObject& self = Object();
    const auto filterOf = [](const SceneObject& object)
    {
        Render::MeshFilterComponent* filter = object.GetComponent<Render::MeshFilterComponent>();
        return filter != nullptr ? filter->WeakAs<Render::MeshFilterComponent>()
                                 : WeakRef<Render::MeshFilterComponent>{};
    };
    if (auto* group = self.GetComponent<Render::LodGroupComponent>())
    {
        lodInfo.reserve(group->lods.size());
        for (std::size_t i = 0; i < group->lods.size(); ++i)
        {
            LodInfo info;
            info.lodLevel = static_cast<int>(i);
            for (const auto& entry : group->lods[i].renderers)
            {
                Platform::Component* component = entry.Get();
                if (component == nullptr)
                {
                    // A renderer destroyed since the group was set up is left out entirely, so it
                    // takes no position in the lists.
                    continue;
                }
                if (auto* skinned = dynamic_cast<Render::SkinnedMeshRendererComponent*>(component))
                {
                    info.skinnedMeshRenderer.push_back(
                        skinned->WeakAs<Render::SkinnedMeshRendererComponent>());
                }
                else if (auto* mesh = dynamic_cast<Render::RendererComponent*>(component))
                {
                    info.meshRenderer.push_back(mesh->WeakAs<Render::RendererComponent>());
                    // The mesh source of a level's mesh renderer: the filter on its own object.
                    info.meshFilter.push_back(filterOf(mesh->Object()));
                }
                // The source renderers are switched off because the batcher draws their meshes
                // instead; left on, the character would be drawn twice.
                component->SetEnabled(false);
            }
            const std::size_t positions = info.skinnedMeshRenderer.size() + info.meshRenderer.size();
            // Every renderer gets a null position now. Later code finds the cache of mesh renderer
            // j at index skinned count + j, so these lists must keep the length and order of the
            // renderer lists.
            info.vertexCacheList.assign(positions, nullptr);
            info.materialBlockList.assign(positions, nullptr);
            lodInfo.push_back(std::move(info));
        }
        return;
    }
    // Walks the subtree depth first with an explicit stack, parents before children.
    LodInfo info;
    std::vector<SceneObject*> stack{&self};
    while (!stack.empty())
    {
        SceneObject* object = stack.back();
        stack.pop_back();
        for (auto* skinned : object->GetComponents<Render::SkinnedMeshRendererComponent>())
        {
            info.skinnedMeshRenderer.push_back(skinned->WeakAs<Render::SkinnedMeshRendererComponent>());
        }
        // Plain mesh renderers are gathered on request here, whereas the LOD group path above
        // takes them whatever this flag says.
        if (needMeshFilter)
        {
            for (auto* mesh : object->GetComponents<Render::RendererComponent>())
            {
                info.meshRenderer.push_back(mesh->WeakAs<Render::RendererComponent>());
                info.meshFilter.push_back(filterOf(*object));
            }
        }
        // Children are pushed last to first so that the first child is popped first. The visit
        // order fixes the renderer order, and through it the cache positions and the merged bone
        // order.
        for (std::size_t c = object->ChildCount(); c > 0; --c)
        {
            stack.push_back(&object->Child(c - 1));
        }
    }
    for (const auto& r : info.skinnedMeshRenderer)
    {
        r->SetEnabled(false);
    }
    for (const auto& r : info.meshRenderer)
    {
        r->SetEnabled(false);
    }
    const std::size_t positions = info.skinnedMeshRenderer.size() + info.meshRenderer.size();
    info.vertexCacheList.assign(positions, nullptr);
    info.materialBlockList.assign(positions, nullptr);
    lodInfo.push_back(std::move(info));
}

void AnimationInstancing::CalcBoundingSphere(const Render::IRender& render)
{
    // A box of edge 1 at the instance, grown over LOD 0's renderers.
    const glm::vec3 at = Object().Position();
    glm::vec3 lo = at - glm::vec3(0.5f);
    glm::vec3 hi = at + glm::vec3(0.5f);
    const auto grow = [&](const Render::Bounds& b)
    {
        lo = glm::min(lo, b.Min());
        hi = glm::max(hi, b.Max());
    };
    if (!lodInfo.empty())
    {
        for (const auto& r : lodInfo[0].meshRenderer)
        {
            if (r)
            {
                grow(r->WorldBounds(render));
            }
        }
        for (const auto& r : lodInfo[0].skinnedMeshRenderer)
        {
            if (r)
            {
                grow(r->WorldBounds(render));
            }
        }
    }
    const glm::vec3 size = hi - lo;
    boundingSphere.center = at;
    // The radius is the longest full edge of the box, not half of it. With no renderers the box
    // has edge 1 and the radius is 1; a box of 2 by 3 by 1 gives 3. The centre stays at the
    // object's position even when the box extends further to one side.
    boundingSphere.radius = std::max({size.x, size.y, size.z});
}

void AnimationInstancing::InitializeAnimation(bool useShadow, CompletionCallback completion)
{
    // Stored before anything is registered, because Prepare copies it to the vertex caches through
    // ApplyRenderSettings.
    shadowCastingMode = useShadow ? Render::ShadowCastingMode::On : Render::ShadowCastingMode::Off;
    if (prototypeName.empty())
    {
        EngineError(k_PrototypeNull);
    }
    m_IsMeshRender = false;
    // LOD 0 decides, so Initialize must have filled lodInfo before this call.
    const bool hasSkinned = !lodInfo.empty() && !lodInfo[0].skinnedMeshRenderer.empty();
    if (!hasSkinned)
    {
        EngineError(k_OnlyMeshRenderer);
        // Lets IsPlaying report true for an instance that has no clips at all. Its meshes are
        // registered without bones or bind poses, and completion is called before the function
        // returns.
        m_IsMeshRender = true;
        RegisterMeshes(prototypeName, {}, {}, {}, 0);
        AnimationManager::Instance().RegisterAnimationInstancingUser(prototypeName);
        m_RegisteredPrototypeResources = true;
        if (completion)
        {
            completion(true);
        }
        return;
    }
    // The clip data may arrive after this instance is gone, so the callback holds a weak handle
    // and looks the instance up again instead of capturing `this`.
    WeakRef<AnimationInstancing> self = WeakAs<AnimationInstancing>();
    AnimationManager::Instance().FindAnimationInfo(
        prototypeName,
        [self, completion = std::move(completion)](std::shared_ptr<InstanceAnimationInfo> data)
        {
            AnimationInstancing* instance = self.Get();
            AnimationInstancingAotMgr* mgr = AnimationInstancingAotMgr::Instance();
            // An instance destroyed or being destroyed, or a manager that has shut down, ends the
            // request here: completion hears false and nothing is touched.
            if (instance == nullptr || self.IsDestroyRequested() || mgr == nullptr || mgr->IsDestroyed())
            {
                if (completion)
                {
                    completion(false);
                }
                return;
            }
            if (data != nullptr)
            {
                instance->ApplyData(*data);
            }
            // Lets FindAnimationInfo search the list; until now it answered -1 for every name. It
            // has to be set before StartFirstClip, which looks its clip up by name.
            instance->m_SearchReady = true;
            instance->StartFirstClip();
            if (completion)
            {
                completion(true);
            }
            // completion may have destroyed the instance, so the handle is read again before
            // InitializeCallback is used.
            if (AnimationInstancing* again = self.Get(); again != nullptr && again->InitializeCallback)
            {
                again->InitializeCallback();
            }
        });
}

void AnimationInstancing::ApplyData(const InstanceAnimationInfo& data)
{
    aniInfo = data.listAniInfo;
    Prepare(data.listAniInfo, data.extraBoneInfo);
    boneTextureIndex = data.boneTextureIndex;
    // The matrix cache is shared with the data record, so a bone matrix read for one instance is
    // found by others that hold the same cache.
    m_BoneMatrix4x4Cache = data.boneMatrix4x4Cache;
    AnimationManager::Instance().RegisterAnimationInstancingUser(prototypeName);
    // Remembers that this instance counts as a user of the prototype, so that Destroy gives the
    // registration back exactly once.
    m_RegisteredPrototypeResources = true;
}

void AnimationInstancing::StartFirstClip()
{
    // A name requested while the data was loading is kept in m_CurrentAnimationName and played
    // now. With no request, or a name the list lacks, the battle idle clip is tried.
    if (m_CurrentAnimationName.empty() || FindAnimationInfo(NameHash(m_CurrentAnimationName)) < 0)
    {
        PlayAnimationByName(k_BattleIdleAnimationName);
    }
    else
    {
        // Works on a copy, so the view passed on does not refer to the member while playback is
        // being changed.
        const std::string name = m_CurrentAnimationName;
        PlayAnimationByName(name);
    }
}

void AnimationInstancing::Prepare(std::shared_ptr<const std::vector<AnimationInfo>> clipList,
                                  std::shared_ptr<const ExtraBoneInfo> extraBoneInfo)
{
    if (IsDestroyRequested())
    {
        return;
    }
    aniInfo = std::move(clipList);
    m_ExtraBoneInfo = std::move(extraBoneInfo);
    // m_CurrentClip points into the clip list, so it must be taken anew whenever aniInfo is
    // replaced; the old list may be freed with its last holder.
    RefreshCurrentClip();
    std::vector<glm::mat4> bindPose;
    bindPose.reserve(150);
    // The bone names and bind poses have to be merged before RegisterMeshes, which passes both on;
    // a new cache stores the bind poses, and Attach later reads them back.
    MergeBone(&bindPose);
    RegisterMeshes(prototypeName, {}, m_AllTransformsName, bindPose, 0);
    ApplyRenderSettings();
}

// Builds the merged bone list: first the distinct bones of LOD 0's skinned renderers in order of
// appearance, then the extra bones. Names, transforms and, when asked for, bind poses are
// parallel, and a position in them is the bone index used elsewhere. Pass null to get the names
// without the poses.
void AnimationInstancing::MergeBone(std::vector<glm::mat4>* bindPose)
{
    m_AllTransformsName.clear();
    m_AllTransforms.clear();
    if (bindPose != nullptr)
    {
        bindPose->clear();
    }
    if (!lodInfo.empty())
    {
        for (const auto& ref : lodInfo[0].skinnedMeshRenderer)
        {
            Render::SkinnedMeshRendererComponent* renderer = ref.Get();
            if (renderer == nullptr)
            {
                continue;
            }
            // A bone without a bind pose is skipped, so both lists stay in step.
            const std::size_t count = std::min(renderer->bones.size(), renderer->sharedBindPoses.size());
            for (std::size_t j = 0; j < count; ++j)
            {
                const auto& bone = renderer->bones[j];
                if (!bone)
                {
                    continue;
                }
                // Two renderers may share a skeleton, so a bone already listed is not added again.
                // If renderer A uses bones 0 and 1 and renderer B uses bones 1 and 2, the list has
                // three entries. A repeated bone takes the bind pose of the later renderer.
                const auto found = std::find(m_AllTransforms.begin(), m_AllTransforms.end(), bone);
                if (found != m_AllTransforms.end())
                {
                    if (bindPose != nullptr)
                    {
                        (*bindPose)[static_cast<std::size_t>(found - m_AllTransforms.begin())] =
                            renderer->sharedBindPoses[j];
                    }
                    continue;
                }
                m_AllTransforms.push_back(bone);
                m_AllTransformsName.push_back(bone->Name());
                if (bindPose != nullptr)
                {
                    bindPose->push_back(renderer->sharedBindPoses[j]);
                }
            }
            renderer->SetEnabled(false);
        }
    }
    if (m_ExtraBoneInfo != nullptr)
    {
        const ExtraBoneInfo& extra = *m_ExtraBoneInfo;
        for (std::size_t i = 0; i < extra.extraBone.size(); ++i)
        {
            const std::string& name = extra.extraBone[i];
            SceneObject* first = nullptr;
            int matches = 0;
            std::vector<SceneObject*> stack{&Object()};
            while (!stack.empty())
            {
                SceneObject* object = stack.back();
                stack.pop_back();
                if (object->Name() == name)
                {
                    ++matches;
                    // The first match in depth-first order wins. The walk goes on after it so that
                    // duplicates are counted and reported.
                    first = first != nullptr ? first : object;
                }
                for (std::size_t c = object->ChildCount(); c > 0; --c)
                {
                    stack.push_back(&object->Child(c - 1));
                }
            }
            if (matches != 1)
            {
                EngineWarning("[AnimationInstancing](MergeBone) extra bone " + name + " matches " +
                              std::to_string(matches) + " transforms under " + Object().Name());
            }
            // One position per extra bone, as baked: a missing one keeps its place empty.
            m_AllTransforms.push_back(first != nullptr ? first->Weak() : WeakRef<SceneObject>{});
            m_AllTransformsName.push_back(name);
            if (bindPose != nullptr)
            {
                // A missing pose becomes identity, so the bind poses keep the same length as the
                // names.
                bindPose->push_back(i < extra.extraBindPose.size() ? extra.extraBindPose[i]
                                                                   : glm::mat4(1.0f));
            }
        }
    }
}

// Describes the renderers of each LOD level to the batcher, which fills that level's cache and
// block lists. The alias and parent code are part of the cache key; both stay at their neutral
// values for a character of its own and are set for an attachment.
void AnimationInstancing::RegisterMeshes(const std::string& prototype, const std::string& alias,
                                         std::span<const std::string> bones,
                                         std::span<const glm::mat4> bindPose, std::int64_t parentCode)
{
    AnimationInstancingAotMgr* mgr = AnimationInstancingAotMgr::Instance();
    if (mgr == nullptr)
    {
        return;
    }
    std::vector<AnimatedRendererDesc> descs;
    for (LodInfo& level : lodInfo)
    {
        descs.clear();
        for (const auto& ref : level.skinnedMeshRenderer)
        {
            AnimatedRendererDesc desc;
            if (const Render::SkinnedMeshRendererComponent* r = ref.Get())
            {
                desc.name = r->Object().Name();
                desc.mesh = r->sharedMesh;
                desc.materials = r->sharedMaterials;
            }
            // Pushed even when the renderer is gone: an empty description keeps later renderers at
            // their positions in the cache list.
            descs.push_back(std::move(desc));
        }
        for (std::size_t j = 0; j < level.meshRenderer.size(); ++j)
        {
            AnimatedRendererDesc desc;
            if (const Render::RendererComponent* r = level.meshRenderer[j].Get())
            {
                desc.name = r->Object().Name();
                const Render::MeshFilterComponent* filter =
                    j < level.meshFilter.size() ? level.meshFilter[j].Get() : nullptr;
                // The mesh of the filter on the renderer's own object takes precedence; the
                // renderer's own mesh is the fallback.
                desc.mesh = filter != nullptr ? filter->sharedMesh : r->mesh;
                desc.materials = r->materials;
                desc.rigid = true;
                if (const SceneObject* parent = r->Object().Parent())
                {
                    // A rigid part follows the bone named like its parent object, which the
                    // batcher looks for among the `bones` passed along.
                    desc.parentName = parent->Name();
                }
            }
            descs.push_back(std::move(desc));
        }
        mgr->Batcher().AddMeshVertex(prototype, level, descs, alias, bones, bindPose, parentCode);
    }
}

void AnimationInstancing::ApplyRenderSettings() const
{
    // Shadow mode and layer live on the vertex cache, not on the instance, so a change affects
    // everything drawn from that cache. Positions without a cache are skipped.
    for (const LodInfo& level : lodInfo)
    {
        for (const auto& cache : level.vertexCacheList)
        {
            if (cache != nullptr)
            {
                cache->shadowCastingMode = shadowCastingMode;
                cache->receiveShadow = receiveShadow;
                cache->layer = layer;
            }
        }
    }
}

void AnimationInstancing::SetLayer(int objectLayer)
{
    if (objectLayer == layer)
    {
        return;
    }
    layer = objectLayer;
    for (const LodInfo& level : lodInfo)
    {
        for (const auto& cache : level.vertexCacheList)
        {
            if (cache != nullptr)
            {
                cache->layer = layer;
            }
        }
    }
}

void AnimationInstancing::OnLayerChanged()
{
    // The object tells of its layer changes (paused or not), so playback never polls it.
    if (m_IsInitialized)
    {
        // Before initialisation nothing needs to be passed on, because Initialize reads the
        // object's layer itself.
        SetLayer(Object().Layer());
    }
}

void AnimationInstancing::Destroy()
{
    // Leaves the manager first, so that nothing is drawn from an instance that is half taken down.
    // The flag set at the end and the cleared registration make it possible to initialise the
    // instance again.
    if (AnimationInstancingAotMgr* mgr = AnimationInstancingAotMgr::Instance())
    {
        if (!mgr->IsDestroyed())
        {
            mgr->RemoveInstance(*this);
        }
    }
    if (m_RegisteredPrototypeResources)
    {
        // Uses TryInstance so that a teardown after the manager's own end does not bring it back
        // to life.
        if (AnimationManager* manager = AnimationManager::TryInstance())
        {
            manager->UnregisterAnimationInstancingUser(prototypeName);
        }
        m_RegisteredPrototypeResources = false;
    }
    if (AnimationInstancing* parent = parentInstance.Get())
    {
        // The parent removes this instance from its list and resets the caches that followed its
        // skeleton; the Reset below covers a parent that no longer listed it.
        parent->Deattach(*this);
    }
    parentInstance.Reset();
    // Attachments lose their parent with it.
    while (!m_ListAttachment.empty())
    {
        const WeakRef<AnimationInstancing> attachment = m_ListAttachment.back();
        // Deattach erases a live entry itself, while a dead handle has to be popped here, so each
        // pass shortens the list. The handle is copied first because the list element goes away
        // during the call.
        if (AnimationInstancing* a = attachment.Get())
        {
            Deattach(*a);
        }
        else
        {
            m_ListAttachment.pop_back();
        }
    }
    m_CurrentEvent.clear();
    currentEnableKeyWordMap.clear();
    m_KeywordId = 0;
    materialEffectFloatDataMap.clear();
    materialEffectTexturesDataMap.clear();
    materialEffectVector4DataMap.clear();
    // Destroy may be called from inside an event receiver. FireEvents has then moved the delegate
    // into a local, so clearing the member would have no effect; the flag tells it not to put the
    // receiver back.
    if (m_Firing)
    {
        m_DropDelegate = true;
    }
    else
    {
        eventDelegate = nullptr;
    }
    m_IsInitialized = false;
    visible = false;
    currentAniIndex = -1;
    m_CurrentClip = nullptr;
    m_Destroyed = true;
}

// --- playback ---------------------------------------------------------------------------------

void AnimationInstancing::RefreshCurrentClip() noexcept
{
    // Caches a pointer to the current clip so that the per-frame code needs no bounds check. Any
    // change of aniInfo or currentAniIndex has to be followed by an update of this pointer.
    m_CurrentClip =
        aniInfo != nullptr && currentAniIndex >= 0 && currentAniIndex < static_cast<int>(aniInfo->size())
            ? &(*aniInfo)[static_cast<std::size_t>(currentAniIndex)]
            : nullptr;
}

int AnimationInstancing::GetAnimationCount() const noexcept
{
    return aniInfo != nullptr ? static_cast<int>(aniInfo->size()) : 0;
}

const AnimationInfo* AnimationInstancing::GetCurrentAnimationInfo() const noexcept
{
    if (aniInfo != nullptr && currentAniIndex >= 0 && currentAniIndex < static_cast<int>(aniInfo->size()))
    {
        return &(*aniInfo)[static_cast<std::size_t>(currentAniIndex)];
    }
    return nullptr;
}

const AnimationInfo* AnimationInstancing::GetPreAnimationInfo() const noexcept
{
    if (aniInfo != nullptr && preAniIndex >= 0 && preAniIndex < static_cast<int>(aniInfo->size()))
    {
        return &(*aniInfo)[static_cast<std::size_t>(preAniIndex)];
    }
    return nullptr;
}

int AnimationInstancing::FindAnimationInfo(std::string_view name) const
{
    return FindAnimationInfo(NameHash(name));
}

// Binary search by name hash, which needs the list in ascending signed order, as ComparerHash
// defines it. A miss returns the complement of the insertion position, so a result is valid when
// it is >= 0: a miss at position 0 gives -1, one at position 3 gives -4.
int AnimationInstancing::FindAnimationInfo(int hash) const
{
    if (aniInfo == nullptr || !m_SearchReady)
    {
        return -1;
    }
    const auto& list = *aniInfo;
    const auto it =
        std::lower_bound(list.begin(), list.end(), hash,
                         [](const AnimationInfo& info, int h) { return info.animationNameHash < h; });
    const int position = static_cast<int>(it - list.begin());
    if (it != list.end() && it->animationNameHash == hash)
    {
        return position;
    }
    return ~position; // negative: where it would go
}

void AnimationInstancing::PlayAnimation(std::string_view name)
{
    if (!m_IsInitialized)
    {
        return;
    }
    // Stored even when the clip cannot be found yet; StartFirstClip picks the name up once the
    // clip data has arrived.
    m_CurrentAnimationName.assign(name);
    PlayAnimationByName(name);
}

void AnimationInstancing::PlayAnimationByName(std::string_view name)
{
    const int position = FindAnimationInfo(NameHash(name));
    if (position >= 0)
    {
        PlayAnimation(position);
    }
}

// Starts a clip at frame 0 with no blend and notes where the previous one stood. Indices outside
// the list change nothing, and the one equal to the count is also logged.
void AnimationInstancing::PlayAnimation(int animationIndex)
{
    if (aniInfo == nullptr || animationIndex < 0)
    {
        return;
    }
    const int count = static_cast<int>(aniInfo->size());
    if (animationIndex == count)
    {
        Core::AOT::Logger::LogErrorFormat("The requested animation index is out of the count. index:{0}",
                                          animationIndex);
        return;
    }
    if (animationIndex > count)
    {
        return;
    }
    const AnimationInfo& clip = (*aniInfo)[static_cast<std::size_t>(animationIndex)];
    // Asking for the loop that is already running does not restart it, so callers may repeat the
    // request each frame. A clip with another wrap mode does start over.
    if (clip.wrapMode == WrapMode::Loop && animationIndex == currentAniIndex)
    {
        return;
    }
    m_TransitionDuration = 0.0f;
    transitionProgress = 1.0f;
    m_IsInTransition = false;
    // The event cursor goes back to the start, so the new clip's events fire from its beginning.
    m_EventIndex = -1;
    // The previous clip and frame must be taken before curFrame and currentAniIndex are
    // overwritten below; they are the source pose of a cross fade. The frame is rounded to a whole
    // one: 12.6 is kept as 13.
    preAniIndex = currentAniIndex;
    preAniFrame = static_cast<float>(static_cast<int>(curFrame + 0.5f));
    m_PreAniTextureIndex = aniTextureIndex;
    curFrame = 0.0f;
    currentAniIndex = animationIndex;
    m_CurrentClip = &clip;
    aniTextureIndex = clip.textureIndex;
    // Also ends a pause, and undoes the negative speed a ping-pong clip may have left behind.
    m_SpeedParameter = 1.0f;
    m_WrapMode = static_cast<int>(clip.wrapMode);
    // When an event receiver starts a clip, emptying this list makes FireEvents stop delivering
    // the remaining events of the old clip.
    m_CurrentEvent.clear();
    // Attachment caches keep their parent's bone texture entry: batching takes the slot from the
    // parent each frame, so nothing is rewritten here.
}

void AnimationInstancing::CrossFade(std::string_view animationName, float duration)
{
    if (!m_IsInitialized)
    {
        return;
    }
    m_CurrentAnimationName.assign(animationName);
    const int position = FindAnimationInfo(NameHash(animationName));
    if (position < 0)
    {
        return;
    }
    CrossFade(position, duration);
}

void AnimationInstancing::CrossFade(int animationIndex, float duration)
{
    if (!m_IsInitialized || aniInfo == nullptr || animationIndex < 0 ||
        animationIndex >= static_cast<int>(aniInfo->size()))
    {
        if (animationIndex == GetAnimationCount())
        {
            PlayAnimation(animationIndex); // logs the out-of-count error
        }
        return;
    }
    // Comes first because it resets the fade state to finished; the fade set up below would be
    // lost if the order were reversed. It also records the previous clip that the fade starts
    // from.
    PlayAnimation(animationIndex);
    if (duration > 0.0f)
    {
        m_TransitionTimer = 0.0f;
        m_IsInTransition = true;
        transitionProgress = 0.0f;
    }
    else
    {
        // A duration of zero or less switches at once.
        transitionProgress = 1.0f;
    }
    m_TransitionDuration = duration;
}

float AnimationInstancing::GetAnimLength(std::string_view name) const
{
    if (!m_IsInitialized)
    {
        return 0.0f;
    }
    const int position = FindAnimationInfo(AnimationNameHash(name));
    if (position < 0 || position >= GetAnimationCount())
    {
        return 0.0f;
    }
    const AnimationInfo& clip = (*aniInfo)[static_cast<std::size_t>(position)];
    if (clip.fps <= 0)
    {
        return 0.0f;
    }
    // Frames over frames per second: 45 frames at 30 fps last 1.5 seconds. An unknown name, a clip
    // without a frame rate or an uninitialised instance gives 0.
    return static_cast<float>(std::max(clip.totalFrame, 0)) / static_cast<float>(clip.fps);
}

void AnimationInstancing::Pause()
{
    // The speed is kept so that Resume restores it together with its sign, which for a ping-pong
    // clip is the direction of play.
    m_CacheParameter = m_SpeedParameter;
    m_SpeedParameter = 0.0f;
}

void AnimationInstancing::Resume()
{
    m_SpeedParameter = m_CacheParameter;
}

void AnimationInstancing::Stop()
{
    // Unlike Pause, this forgets the clip and its frame. With m_CurrentClip null, UpdateAnimation
    // returns at once, so attachments are no longer moved either.
    currentAniIndex = -1;
    preAniIndex = -1;
    m_EventIndex = -1;
    curFrame = 0.0f;
    m_CurrentClip = nullptr;
}

bool AnimationInstancing::IsPlaying() const noexcept
{
    // A paused clip still counts as playing, and so does an initialised instance made of plain
    // mesh renderers.
    return m_IsInitialized && (currentAniIndex >= 0 || m_IsMeshRender);
}

// Packs what a draw needs to pick its pose: x is the current frame and y the previous one, both
// counted over all baked clips, z is the fade progress and w is 0. An attachment takes its
// parent's values so that it samples the same pose.
glm::vec4 AnimationInstancing::AnimParams() const noexcept
{
    if (const AnimationInstancing* parent = parentInstance.Get())
    {
        if (parent != this)
        {
            return parent->AnimParams();
        }
    }
    const auto start = [this](int index) -> float
    {
        if (aniInfo == nullptr || index < 0 || index >= static_cast<int>(aniInfo->size()))
        {
            return -1.0f;
        }
        return static_cast<float>((*aniInfo)[static_cast<std::size_t>(index)].animationIndex);
    };
    const float current = start(currentAniIndex);
    const float previous = start(preAniIndex);
    // A clip starting at global frame 120 with curFrame 3.5 gives x = 123.5. Without a previous
    // clip y is -1, a value no real frame has.
    return {current < 0.0f ? curFrame : curFrame + current, previous < 0.0f ? -1.0f : preAniFrame + previous,
            transitionProgress, 0.0f};
}

// --- per frame --------------------------------------------------------------------------------

void AnimationInstancing::UpdateAnimation()
{
    UpdateAnimation(FrameDeltaTime());
}

// Moves curFrame by speed times time times frame rate and applies the wrap mode at the ends. At 30
// fps and normal speed, 0.1 seconds advances it by 3 frames. A clip without a frame rate stays
// where it is.
void AnimationInstancing::AdvanceFrame(const AnimationInfo& clip, float deltaTime) noexcept
{
    const float fps = clip.fps > 0 ? static_cast<float>(clip.fps) : 0.0f;
    curFrame += playSpeed * m_SpeedParameter * deltaTime * fps;
    // The last frame that can be sampled is totalFrame - 1; the max keeps the range valid for an
    // empty clip, since the clamp at the end needs last >= 0.
    const float last = static_cast<float>(std::max(clip.totalFrame - 1, 0));
    switch (m_WrapMode)
    {
    case static_cast<int>(WrapMode::Default):
    case static_cast<int>(WrapMode::Once):
        if (curFrame < 0.0f || curFrame > last)
        {
            // Stops the advance at either end; the clamp below then holds the clip on its first or
            // last frame.
            Pause();
        }
        break;
    case static_cast<int>(WrapMode::Loop):
        if (curFrame < 0.0f)
        {
            curFrame += last;
            m_EventIndex = -1; // a new cycle
        }
        else if (curFrame > last)
        {
            // The overshoot is carried into the next cycle: with last = 30, frame 30.5 becomes
            // 0.5. One cycle is taken off per step, and the clamp catches a longer jump.
            curFrame -= last;
            m_EventIndex = -1;
        }
        break;
    case static_cast<int>(WrapMode::PingPong):
        if (curFrame < 0.0f)
        {
            m_SpeedParameter = std::abs(m_SpeedParameter);
            curFrame = std::abs(curFrame);
        }
        else if (curFrame > last)
        {
            m_SpeedParameter = -std::abs(m_SpeedParameter);
            // Mirrors the overshoot at the end: with last = 30, frame 31 becomes 29, and the
            // negative speed plays the clip backwards until it passes 0.
            curFrame = 2.0f * last - curFrame;
        }
        break;
    default:
        // Other modes, such as ClampForever, rely on the clamp alone and keep their speed.
        break;
    }
    curFrame = std::clamp(curFrame, 0.0f, last);
}

void AnimationInstancing::UpdateAnimation(float deltaTime)
{
    // The order below matters: the frame is advanced before events and bone placement read it, and
    // events come before the bone objects because a receiver may change the clip.
    const AnimationInfo* clip = m_CurrentClip;
    if (clip == nullptr)
    {
        return;
    }
    // Paused: no advance and no events, but what hangs on the instance still follows it.
    if (m_SpeedParameter != 0.0f)
    {
        if (m_IsInTransition)
        {
            m_TransitionTimer += deltaTime;
            transitionProgress =
                m_TransitionDuration > 0.0f ? std::min(m_TransitionTimer / m_TransitionDuration, 1.0f) : 1.0f;
            if (transitionProgress >= 1.0f)
            {
                m_IsInTransition = false;
                // With the fade done there is no previous clip, and AnimParams reports -1 for it.
                preAniIndex = -1;
                preAniFrame = -1.0f;
            }
        }
        AdvanceFrame(*clip, deltaTime);
    }
    if (!m_ListAttachment.empty())
    {
        const SceneObject& self = Object();
        const glm::vec3 position = WorldPosition(self);
        const glm::quat rotation = WorldRotation(self);
        for (const auto& attachment : m_ListAttachment)
        {
            if (AnimationInstancing* a = attachment.Get())
            {
                // Attached instances get the character's own transform, not the bone's: their mesh
                // copy was moved into the bone's bind space when attached, and their pose comes
                // from the parent's frame values.
                a->Object().SetPosition(position);
                a->Object().SetRotation(rotation);
            }
        }
    }
    if (m_SpeedParameter != 0.0f && !clip->eventList.empty())
    {
        FireEvents(*clip);
    }
    // The clip is tested again because an event receiver may have called Stop or Destroy, and
    // UpdateAttachments dereferences it.
    if (!m_AttachMap.empty() && m_CurrentClip != nullptr)
    {
        UpdateAttachments();
    }
}

void AnimationInstancing::FireEvents(const AnimationInfo& clip)
{
    // A non-empty list means events are being delivered right now, so an update started by a
    // receiver does not begin a second round.
    if (!m_CurrentEvent.empty() || clip.fps <= 0)
    {
        return;
    }
    const float now = curFrame / static_cast<float>(clip.fps);
    const auto& events = clip.eventList;
    // The cursor is -1 at the start of a cycle and is treated as 0.
    std::size_t i = static_cast<std::size_t>(std::max(m_EventIndex, 0));
    for (; i < events.size(); ++i)
    {
        // Stopping at the first later event assumes the list is in ascending order of time. At 30
        // fps and frame 15 the time is 0.5 s, so events at 0.2 and 0.5 are collected, one at 0.7
        // waits, and the cursor becomes 2.
        if (events[i].time > now)
        {
            break;
        }
        m_CurrentEvent.push_back(&events[i]);
    }
    // The cursor passes every collected event: each fires once per cycle.
    m_EventIndex = static_cast<int>(i);
    if (m_CurrentEvent.empty())
    {
        return;
    }
    // The receiver may replace the clip, destroy or create instances: keep the clip list alive and
    // call a moved-out receiver, so neither can be freed under the call.
    const std::shared_ptr<const std::vector<AnimationInfo>> keep = aniInfo;
    const WeakRef<AnimationInstancing> self = WeakAs<AnimationInstancing>();
    AnimationEventDelegate receiver = std::move(eventDelegate);
    eventDelegate = nullptr;
    m_Firing = true;
    const std::size_t size = m_CurrentEvent.size();
    // Delivers the collected events from the latest to the earliest.
    for (std::size_t k = size; k-- > 0;)
    {
        // PlayAnimation and Destroy empty the list, so a changed size means the collected events
        // no longer apply. The test has to come before the list is indexed.
        if (!receiver || m_CurrentEvent.size() != size)
        {
            break;
        }
        const AnimationEvent& event = *m_CurrentEvent[k];
        receiver(clip.animationName, event.function, event.stringParameter, event.floatParameter,
                 event.intParameter);
        // If the receiver destroyed this instance, no member may be touched any more, not even to
        // reset m_Firing. The locals keep the clip list and the receiver valid until the return.
        if (!self.IsAlive())
        {
            return;
        }
    }
    m_Firing = false;
    // Set by Destroy during the calls: the receiver is let go with this function instead of being
    // restored.
    if (m_DropDelegate)
    {
        m_DropDelegate = false;
    }
    else if (!eventDelegate)
    {
        eventDelegate = std::move(receiver); // not replaced during the calls
    }
    m_CurrentEvent.clear();
}

void AnimationInstancing::UpdateLod(const glm::vec3& cameraPosition)
{
    UpdateLod(cameraPosition, FrameDeltaTime());
}

void AnimationInstancing::UpdateLod(const glm::vec3& cameraPosition, float deltaTime)
{
    m_LodFrequencyCount += deltaTime;
    // The level is reconsidered once the accumulated time exceeds the interval, not on every
    // frame. When there are no levels, nothing is chosen.
    if (!(m_LodFrequencyCount > k_LodCalculateFrequency) || lodInfo.empty())
    {
        return;
    }
    const glm::vec3 d = cameraPosition - WorldPosition(Object());
    const float d2 = glm::dot(d, d);
    // Compares squared distances and so avoids a square root: level 0 up to about 7.1 units, level
    // 1 up to about 22.4, level 2 beyond.
    const int level = d2 < 50.0f ? 0 : (d2 < 500.0f ? 1 : 2);
    m_LodFrequencyCount = 0.0f;
    // A character with fewer levels uses its last one: with two levels, a far instance gets level
    // 1.
    lodLevel = std::min(level, static_cast<int>(lodInfo.size()) - 1);
}

void AnimationInstancing::UpdateRootMotion(float deltaTime)
{
    // Computes the motion of this step and leaves it in the delta and root fields; the object
    // itself is not moved here.
    const AnimationInfo* clip = m_CurrentClip;
    if (clip == nullptr || !clip->rootMotion)
    {
        return;
    }
    const int f0 = static_cast<int>(curFrame);
    const int f1 = f0 + 1;
    // Both neighbouring frames must exist. On the last frame there is no next one, and the fields
    // keep the values of the previous step.
    if (f1 >= clip->totalFrame || f0 < 0 || f1 >= static_cast<int>(clip->velocity.size()) ||
        f1 >= static_cast<int>(clip->angularVelocity.size()))
    {
        return;
    }
    const float t = std::clamp(curFrame - static_cast<float>(f0), 0.0f, 1.0f);
    const glm::vec3& a0 = clip->angularVelocity[static_cast<std::size_t>(f0)];
    const glm::vec3& a1 = clip->angularVelocity[static_cast<std::size_t>(f1)];
    const glm::vec3& v0 = clip->velocity[static_cast<std::size_t>(f0)];
    const glm::vec3& v1 = clip->velocity[static_cast<std::size_t>(f1)];
    // The blended angular velocity is in degrees per second: 90 degrees per second over 0.02
    // seconds is a turn of 1.8 degrees, converted to radians for EulerZXY.
    deltaRotation = EulerZXY((a0 + (a1 - a0) * t) * (deltaTime * (glm::pi<float>() / 180.0f)));
    const SceneObject& self = Object();
    const bool root = self.Parent() == nullptr;
    const glm::quat world = root ? self.LocalRotation() : self.Rotation();
    // The turn is applied on the right, so it is about the character's own axes. The velocity
    // below is rotated by the new orientation, which makes it relative to where the character now
    // faces.
    rootRotation = Multiply(world, deltaRotation);
    deltaPosition = Rotate(rootRotation, (v0 + (v1 - v0) * t) * deltaTime);
    rootPosition = (root ? self.LocalPosition() : self.Position()) + deltaPosition;
}

// --- attachments ------------------------------------------------------------------------------

const BoneMatrixSample* AnimationInstancing::ReadMatrixFromTex(int clipIndex, int frame, int bone)
{
    // Looks in the shared cache first and reads the bone texture on a miss. `frame` counts over
    // all baked clips, and the texture slot is the current clip's, so clipIndex should be the
    // current clip. Returns null when there is no manager or no matrix. The pointer is good until
    // the next insert.
    const std::int64_t key = MakeCacheId(clipIndex, frame, bone);
    if (m_BoneMatrix4x4Cache != nullptr)
    {
        if (const BoneMatrixSample* found = m_BoneMatrix4x4Cache->Find(key))
        {
            return found;
        }
    }
    AnimationInstancingAotMgr* mgr = AnimationInstancingAotMgr::Instance();
    if (mgr == nullptr)
    {
        return nullptr;
    }
    const std::optional<glm::mat4> matrix =
        mgr->ReadBoneMatrix(boneTextureIndex, aniTextureIndex, frame, bone);
    if (!matrix)
    {
        return nullptr;
    }
    if (m_BoneMatrix4x4Cache == nullptr)
    {
        m_BoneMatrix4x4Cache = std::make_shared<BoneMatrixCache>();
    }
    // The rotation is extracted once here and stored with the matrix, so later frames skip that
    // work.
    return &m_BoneMatrix4x4Cache->Insert(key, BoneMatrixSample{*matrix, MatrixRotation(*matrix)});
}

void AnimationInstancing::UpdateAttachments()
{
    const AnimationInfo& clip = *m_CurrentClip;
    const SceneObject& self = Object();
    // Read once for all attachments; it takes points from the character's model space to the
    // world.
    const glm::mat4 L = self.LocalToWorldMatrix();
    // With a positive uniform scale on every level up to the root, the world matrix is a rotation
    // times a scale, so the rotation of (world * bone) is the world rotation times the bone's own
    // (cached with the matrix). Otherwise the product's columns are taken apart.
    bool uniform = true;
    for (const SceneObject* o = &self; o != nullptr && uniform; o = o->Parent())
    {
        const glm::vec3& s = o->LocalScale();
        uniform = s.x > 0.0f && s.x == s.y && s.x == s.z;
    }
    const glm::quat worldRotation = glm::normalize(WorldRotation(self));
    // Clip-local frame plus the clip's global start: frame 3.25 of a clip starting at 120 gives F
    // = 123.25, so f0 is 123 and the blend factor 0.25.
    const float F = curFrame + static_cast<float>(clip.animationIndex);
    const int f0 = static_cast<int>(F);
    const float a = std::clamp(F - static_cast<float>(f0), 0.0f, 1.0f);
    // The next frame never passes the clip's last frame.
    const int lastFrame = clip.animationIndex + std::max(clip.totalFrame - 1, 0);
    // If that clip has 4 frames, its last one is 123, and f1 stays at 123 instead of reaching into
    // the clip baked after it.
    const int f1 = std::min(f0 + 1, lastFrame);
    for (std::size_t i = 0; i < m_AttachMap.size(); ++i)
    {
        SceneObject* object = m_AttachMap[i].first.Get();
        const BindData& bind = m_AttachMap[i].second;
        if (object == nullptr || bind.boneIndex < 0)
        {
            continue;
        }
        const BoneMatrixSample* s0 = ReadMatrixFromTex(currentAniIndex, f0, bind.boneIndex);
        if (s0 == nullptr)
        {
            continue;
        }
        const BoneMatrixSample n0 = *s0; // copied before the next insert may rehash
        const BoneMatrixSample* n1 = ReadMatrixFromTex(currentAniIndex, f1, bind.boneIndex);
        if (n1 == nullptr)
        {
            continue;
        }
        const glm::vec4 offset(bind.toModelSpaceOffset, 1.0f);
        // The offset is a point in model space at bind time. The bone matrix moves it to its
        // animated place and L on to the world; the two results are then blended.
        const glm::vec3 position =
            glm::mix(glm::vec3(L * (n0.matrix * offset)), glm::vec3(L * (n1->matrix * offset)), a);
        const glm::quat r0 =
            uniform ? Canonical(Multiply(worldRotation, n0.rotation)) : MatrixRotation(L * n0.matrix);
        const glm::quat r1 =
            uniform ? Canonical(Multiply(worldRotation, n1->rotation)) : MatrixRotation(L * n1->matrix);
        const glm::quat rotation = Nlerp(r0 * bind.toModelSpaceRotation, r1 * bind.toModelSpaceRotation, a);
        object->SetPosition(position);
        object->SetRotation(rotation);
    }
}

// Hangs a plain object on a bone. It stores the bone's rest position and rotation in model space,
// from which UpdateAttachments places the object each frame. An object already hung is left on its
// present bone.
void AnimationInstancing::Attach(std::string_view boneName, SceneObject* attachment)
{
    if (attachment == nullptr)
    {
        EngineError(k_AttachmentNull);
        return;
    }
    for (const auto& [object, bind] : m_AttachMap)
    {
        if (object.Get() == attachment)
        {
            return;
        }
    }
    if (m_AllTransformsName.empty())
    {
        MergeBone(nullptr);
    }
    const std::int32_t hash = NameHash(boneName);
    int bone = -1;
    for (std::size_t i = 0; i < m_AllTransformsName.size(); ++i)
    {
        if (NameHash(m_AllTransformsName[i]) == hash)
        {
            bone = static_cast<int>(i);
            break;
        }
    }
    if (bone < 0 || lodInfo.empty() || lodInfo[0].skinnedMeshRenderer.empty())
    {
        return;
    }
    // Zero stands for not yet computed.
    if (m_SelfLod0RenderHashCode == 0)
    {
        if (const Render::SkinnedMeshRendererComponent* first = lodInfo[0].skinnedMeshRenderer[0].Get())
        {
            m_SelfLod0RenderHashCode = GetNameCode(prototypeName, first->Object().Name());
        }
    }
    const VertexCache* cache =
        lodInfo[0].vertexCacheList.empty() ? nullptr : lodInfo[0].vertexCacheList[0].get();
    if (cache == nullptr || bone >= static_cast<int>(cache->bindPose.size()))
    {
        return; // no cache or no bind pose for the bone: nothing to place it by
    }
    // The bind pose takes model space to bone space, so its inverse holds the bone's rest
    // placement in model space: column 3 is the position, column 2 the forward axis and column 1
    // the up axis.
    const glm::mat4 M = glm::inverse(cache->bindPose[static_cast<std::size_t>(bone)]);
    BindData bind;
    bind.boneIndex = bone;
    bind.toModelSpaceOffset = glm::vec3(M[3]);
    bind.toModelSpaceRotation = LookRotation(glm::vec3(M[2]), glm::vec3(M[1]));
    m_AttachMap.emplace_back(attachment->Weak(), bind);
}

void AnimationInstancing::DeAttach(SceneObject* attachment)
{
    // Also sweeps out entries whose object has been destroyed in the meantime.
    std::erase_if(m_AttachMap, [attachment](const auto& item)
                  { return !item.first.IsAlive() || item.first.Get() == attachment; });
}

// Attaches another instanced character part to a bone: links the two instances, then gives the
// part's mesh renderers caches of their own, bound to the bone and to this instance's bone
// textures.
void AnimationInstancing::Attach(std::string_view boneName, AnimationInstancing& attachment)
{
    if (m_AllTransformsName.empty())
    {
        MergeBone(nullptr);
    }
    const std::int32_t b = NameHash(boneName);
    int bone = -1;
    for (std::size_t i = 0; i < m_AllTransformsName.size(); ++i)
    {
        if (NameHash(m_AllTransformsName[i]) == b)
        {
            bone = static_cast<int>(i);
            break;
        }
    }
    if (bone < 0)
    {
        EngineError(k_CantFindBone);
        return;
    }
    if (attachment.lodInfo.empty() ||
        (attachment.lodInfo[0].meshRenderer.empty() && attachment.lodInfo[0].skinnedMeshRenderer.empty()))
    {
        EngineError(k_NoRenderer);
        return;
    }
    AnimationInstancingAotMgr* mgr = AnimationInstancingAotMgr::Instance();
    VertexCache* parentCache = !lodInfo.empty() && !lodInfo[0].vertexCacheList.empty()
                                   ? lodInfo[0].vertexCacheList[0].get()
                                   : nullptr;
    if (AnimationInstancing* old = attachment.parentInstance.Get(); old != nullptr && old != this)
    {
        // An instance has one parent at a time, so it leaves the old one before the link is
        // overwritten.
        old->Deattach(attachment);
    }
    attachment.parentInstance = WeakAs<AnimationInstancing>();
    if (std::find(m_ListAttachment.begin(), m_ListAttachment.end(),
                  attachment.WeakAs<AnimationInstancing>()) == m_ListAttachment.end())
    {
        m_ListAttachment.push_back(attachment.WeakAs<AnimationInstancing>());
    }
    if (mgr == nullptr || parentCache == nullptr)
    {
        return; // nothing to bind to yet
    }
    const LodInfo& att0 = attachment.lodInfo[0];
    std::string firstName;
    if (!att0.meshRenderer.empty())
    {
        if (const auto* r = att0.meshRenderer[0].Get())
        {
            firstName = r->Object().Name();
        }
    }
    else if (const auto* r = att0.skinnedMeshRenderer[0].Get())
    {
        firstName = r->Object().Name();
    }
    // The bone name serves as the alias, so the same prototype on another bone gets a separate
    // cache; each holds a mesh copy moved into its own bone's space.
    const std::string alias(boneName);
    const std::int64_t parentCode = parentCache->nameCode;
    // Has to be asked before RegisterMeshes, which creates the missing caches. A cache that
    // already existed was bound earlier and keeps its mesh copy.
    const bool existed =
        mgr->Batcher().FindVertexCache(attachment.prototypeName, firstName, alias, parentCode) != nullptr;
    attachment.RegisterMeshes(attachment.prototypeName, alias, {}, {}, parentCode);
    for (LodInfo& level : attachment.lodInfo)
    {
        const std::size_t skinned = level.skinnedMeshRenderer.size();
        for (std::size_t j = 0; j < level.meshRenderer.size(); ++j)
        {
            // Mesh renderers follow the skinned ones in the cache list: with 2 skinned renderers,
            // mesh renderer 0 is at position 2.
            const std::size_t at = skinned + j;
            VertexCache* cache =
                at < level.vertexCacheList.size() ? level.vertexCacheList[at].get() : nullptr;
            if (cache == nullptr)
            {
                EngineError(k_NoVertexCache);
                continue;
            }
            if (!existed)
            {
                const Render::MeshFilterComponent* filter =
                    j < level.meshFilter.size() ? level.meshFilter[j].Get() : nullptr;
                const Render::RendererComponent* renderer = level.meshRenderer[j].Get();
                const Render::MeshHandle mesh =
                    filter != nullptr ? filter->sharedMesh
                                      : (renderer != nullptr ? renderer->mesh : Render::MeshHandle{});
                mgr->Batcher().BindAttachment(*parentCache, *cache, mesh, bone);
            }
            // The part must sample its parent's bone textures, since it is drawn with the parent's
            // frame values.
            mgr->Batcher().SetCacheBoneTextureIndex(*cache, parentCache->boneTextureIndex);
        }
    }
}

void AnimationInstancing::DetachAttachmentCaches(AnimationInstancing& attachment)
{
    AnimationInstancingAotMgr* mgr = AnimationInstancingAotMgr::Instance();
    if (mgr == nullptr)
    {
        return;
    }
    for (LodInfo& level : attachment.lodInfo)
    {
        const std::size_t skinned = level.skinnedMeshRenderer.size();
        // Starts after the skinned renderers, matching the positions Attach assigned an entry to.
        // Index -1 leaves a cache without a bone texture.
        for (std::size_t at = skinned; at < level.vertexCacheList.size(); ++at)
        {
            if (VertexCache* cache = level.vertexCacheList[at].get())
            {
                mgr->Batcher().SetCacheBoneTextureIndex(*cache, -1);
            }
        }
    }
}

// Takes an instance off this parent: hides it, clears its parent link and resets its caches. An
// instance that is not listed is left untouched, so repeated calls do no harm.
void AnimationInstancing::Deattach(AnimationInstancing& attachment)
{
    const auto found =
        std::find(m_ListAttachment.begin(), m_ListAttachment.end(), attachment.WeakAs<AnimationInstancing>());
    if (found == m_ListAttachment.end())
    {
        return;
    }
    attachment.visible = false;
    attachment.parentInstance.Reset();
    DetachAttachmentCaches(attachment);
    m_ListAttachment.erase(found);
}

// --- material effects -------------------------------------------------------------------------

void AnimationInstancing::EnableKeyword(std::string_view keyword)
{
    // Keywords are counted, so several effects may enable the same one and it stays on until the
    // last of them disables it.
    for (auto& [name, count] : currentEnableKeyWordMap)
    {
        if (name == keyword)
        {
            ++count;
            return;
        }
    }
    currentEnableKeyWordMap.emplace_back(std::string(keyword), 1);
    const std::string key(keyword);
    // The combined id changes just when a keyword first appears: id 1 and then id 2 give 3. A
    // keyword missing from the table adds 0.
    m_KeywordId |= MaterialEffectKeywordId(std::span<const std::string>(&key, 1));
}

void AnimationInstancing::DisableKeyword(std::string_view keyword)
{
    for (auto it = currentEnableKeyWordMap.begin(); it != currentEnableKeyWordMap.end(); ++it)
    {
        if (it->first != keyword)
        {
            continue;
        }
        if (it->second < 2)
        {
            currentEnableKeyWordMap.erase(it);
            // The id is rebuilt from the keywords that remain: with ids 1 and 2 enabled, removing
            // the second brings it from 3 back to 1.
            m_KeywordId = 0;
            for (const auto& [name, count] : currentEnableKeyWordMap)
            {
                m_KeywordId |= MaterialEffectKeywordId(std::span<const std::string>(&name, 1));
            }
        }
        else
        {
            --it->second;
        }
        // Leaving here is required as well as quick, since the erase above has invalidated the
        // iterator.
        return;
    }
}

// Joins the names without a separator, in the order they were enabled, so the same set enabled in
// another order gives a different string.
std::string AnimationInstancing::GetKeywordString() const
{
    std::string out;
    for (const auto& [name, count] : currentEnableKeyWordMap)
    {
        out += name;
    }
    return out;
}

// This setter and the three after it keep one value per shader property id; setting the same id
// again replaces the earlier value.
void AnimationInstancing::SetMaterialValueByFloat(int keyID, float value)
{
    SetValue(materialEffectFloatDataMap, keyID, value);
}

void AnimationInstancing::SetMaterialValueByVector4(int keyID, const glm::vec4& value)
{
    SetValue(materialEffectVector4DataMap, keyID, value);
}

void AnimationInstancing::SetMaterialValueByInt(int keyID, int value)
{
    SetValue(materialEffectIntDataMap, keyID, value);
}

void AnimationInstancing::SetMaterialValueByTexture(int keyID, Render::TextureHandle texture)
{
    SetValue(materialEffectTexturesDataMap, keyID, texture);
}

} // namespace Keldra::ObjectSystem
