/*
 * Draws moving copies of registered source objects by instancing, with one culling sphere per
 * instance deciding whether and at which LOD level it is drawn. AddInstanceRenderGroup registers a
 * type, CreateInstance adds an instance and its sphere, and OnCullingEvent then moves the instance
 * between the type's common and fading render groups. Setters only mark an instance; Update
 * applies the new transform and advances the fades, and BeginCameraRendering draws. The lists
 * refer to each other by stored positions and erase by moving the last entry into the hole, so an
 * erase must also correct the moved entry's index.
 */
#include "keldra/rendering/instancing/DynamicInstancingController.h"

#include "keldra/platform/Host.h"
#include "keldra/platform/engine/FrameLoop.h"
#include "keldra/rendering/instancing/InstancingLODMembership.h"
#include "keldra/rendering/instancing/InstancingLog.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <glm/gtc/matrix_transform.hpp>
#include <limits>

namespace Keldra::Rendering
{

// Shared by all controllers and read at each culling event, so a change reaches an instance at its
// next event. ProcessWithoutFade then ends a fade that is still under way.
bool DynamicInstancingController::IsInstancingUseCrossFade = true;

namespace
{
constexpr int k_CullingGroupCapacity = 128;
constexpr int k_InitialListCapacity = 256;

// Builds the text by which AddInstanceRenderGroup finds a culling group to share: distances 20 and
// 45 give "20,45". An absent list gives no key and so matches only another absent list.
std::optional<std::string> MakeLODDistanceKey(const std::optional<std::vector<float>>& lodDistance)
{
    if (!lodDistance.has_value())
    {
        return std::nullopt;
    }
    std::string key;
    char buffer[32];
    for (std::size_t i = 0; i < lodDistance->size(); ++i)
    {
        if (i > 0)
        {
            key += ',';
        }
        // to_chars writes the shortest text that reads back as the same float, so different
        // distances do not end up with the same key, as they could after rounding to fixed digits.
        // The result does not depend on the locale, and the buffer is long enough for a float in
        // this form.
        const auto r = std::to_chars(buffer, buffer + sizeof buffer, (*lodDistance)[i]);
        key.append(buffer, r.ptr);
    }
    return key;
}
} // namespace

void DynamicInstanceObject::RecalculateMatrix() noexcept
{
    // translation · rotation · scale, composed directly: the rotation's columns scaled, then the
    // translation as the last column.
    matrix = glm::mat4_cast(m_Rotation);
    // Scaling whole columns gives rotation times scale without a matrix product. For a quarter
    // turn about z and scale (2, 1, 1), the first column (0, 1, 0) becomes (0, 2, 0). The
    // translation is written last and is therefore not scaled.
    matrix[0] *= m_Scale.x;
    matrix[1] *= m_Scale.y;
    matrix[2] *= m_Scale.z;
    matrix[3] = glm::vec4(m_Position, 1.0f);
}

// ---- controller ------------------------------------------------------------------------------

DynamicInstancingController::DynamicInstancingController()
    : m_LODFadingInstanceObjectList(k_InitialListCapacity), m_FinishedFadePositions(k_InitialListCapacity)
{
    // Reserving the idle limit up front means that returning an object never has to grow the pool.
    m_Pool.reserve(k_MaxIdleInstanceObjects);
    m_InstanceID2Object.Reserve(k_InitialIdCapacity);
}

DynamicInstancingController::~DynamicInstancingController()
{
    // The culling groups hold a callback into this controller, so they are disposed here, while
    // the members it uses still exist.
    ClearAll();
}

// Reuses the most recently pooled object or allocates one, and hands ownership to m_LiveObjects.
// That vector holds unique pointers, so the returned address stays valid when it grows or
// reorders, and the other lists may keep it until DropInstance. CreateInstance has to fill in
// type, transform and id.
DynamicInstanceObject* DynamicInstancingController::TakeObject()
{
    std::unique_ptr<DynamicInstanceObject> object;
    if (!m_Pool.empty())
    {
        object = std::move(m_Pool.back());
        m_Pool.pop_back();
    }
    else
    {
        object = std::make_unique<DynamicInstanceObject>();
    }
    DynamicInstanceObject* raw = object.get();
    raw->indexInLiveList = static_cast<int>(m_LiveObjects.size());
    m_LiveObjects.push_back(std::move(object));
    return raw;
}

// Resets every link, so a reused object does not claim a place in a list it is no longer in.
// Position, rotation, scale and matrix keep their old values because CreateInstance overwrites
// them. When the pool is at its limit, the object is freed as the parameter goes out of scope.
void DynamicInstancingController::ReturnObject(std::unique_ptr<DynamicInstanceObject> object)
{
    object->isVisible = false;
    object->hasChanged = false;
    object->indexInLODFadingList = -1;
    object->lodFadeValue = 0.0f;
    object->lodInfo.Clear();
    object->indexInChangedList = -1;
    object->indexInLiveList = -1;
    object->indexInCullingGroup = -1;
    object->instanceType = -1;
    object->instanceID = 0;
    if (static_cast<int>(m_Pool.size()) < k_MaxIdleInstanceObjects)
    {
        m_Pool.push_back(std::move(object));
    }
}

// Logs an unknown id, while FindInstance returns null silently. The setters, getters and
// DestroyInstance go through here, so a call with a stale id shows up in the log.
DynamicInstanceObject* DynamicInstancingController::TryGetInstance(int instanceID) const
{
    DynamicInstanceObject* object = FindInstanceObject(instanceID);
    if (object == nullptr)
    {
        Detail::LogError("[DynamicInstancingController](TryGetInstance)invalid instanceID:[{0}][{1}]",
                         instanceID, static_cast<int>(m_InstanceID2Object.Size()));
    }
    return object;
}

const DynamicInstanceObject* DynamicInstancingController::FindInstance(int instanceID) const
{
    return FindInstanceObject(instanceID);
}

DynamicInstanceObject* DynamicInstancingController::FindInstanceObject(int instanceID) const noexcept
{
    DynamicInstanceObject* const* found = m_InstanceID2Object.Find(instanceID);
    return found != nullptr ? *found : nullptr;
}

// A released type leaves a null slot behind, so an id in range is not enough.
bool DynamicInstancingController::ValidType(int instanceType) const
{
    return instanceType >= 0 && instanceType < InstanceTypeCount() &&
           m_RenderGroupList[static_cast<std::size_t>(instanceType)] != nullptr;
}

const DynamicInstancingRenderGroup* DynamicInstancingController::RenderGroup(int instanceType) const
{
    return ValidType(instanceType) ? m_RenderGroupList[static_cast<std::size_t>(instanceType)].get()
                                   : nullptr;
}

// The culling index needs no range check: groups are appended and stay in place until ClearAll
// empties this list and the type list together.
GPUInstancingCullingGroup* DynamicInstancingController::CullingGroupOf(int instanceType) const
{
    const DynamicInstancingRenderGroup* type = RenderGroup(instanceType);
    return type != nullptr
               ? m_CullingGroupList[static_cast<std::size_t>(type->cullingGroupIndex)]->cullingGroup.get()
               : nullptr;
}

// ---- registration ----------------------------------------------------------------------------

int DynamicInstancingController::AddInstanceRenderGroup(const Platform::Render::RenderObject* source,
                                                        float radius, const glm::vec3& centerOffset,
                                                        std::optional<std::vector<float>> lodDistance,
                                                        float lodFadeTime, int batchCount)
{
    // The checks up to the source lookup come before any list is changed, so a call that returns
    // -1 leaves the controller as it was.
    if (source == nullptr)
    {
        Detail::LogError("[DynamicInstancingController](AddInstanceRenderGroup)prefab null");
        return -1;
    }
    Platform::Render::Camera* mainCamera = Detail::MainCamera();
    if (mainCamera == nullptr)
    {
        Detail::LogError("[DynamicInstancingController](AddInstanceRenderGroup)mainCamera not found");
        return -1;
    }
    // A source can be registered once. A second call logs an error and returns the existing type
    // id; its radius, LOD distances, fade time and batch count are ignored.
    if (const auto found = m_SourceMap.find(source); found != m_SourceMap.end())
    {
        Detail::LogError(
            "[DynamicInstancingController](AddInstanceRenderGroup)prefab renderGroup exist:[{0}][{1}]",
            source->name, found->second);
        return found->second;
    }

    // Types with equal LOD distances and equal radius share one culling group, and so one list of
    // spheres that can mix instances of several types. OnCullingEvent therefore reads the type
    // from the instance, not from the group.
    std::optional<std::string> key = MakeLODDistanceKey(lodDistance);
    int cullingIndex = -1;
    for (std::size_t i = 0; i < m_CullingGroupList.size(); ++i)
    {
        const DynamicInstancingCullingGroup& group = *m_CullingGroupList[i];
        // The engine's epsilon is the smallest positive float: the radius must match exactly.
        if (group.lodDistanceString == key &&
            std::fabs(group.radius - radius) < std::numeric_limits<float>::denorm_min())
        {
            cullingIndex = static_cast<int>(i);
            break;
        }
    }
    if (cullingIndex < 0)
    {
        // The index is fixed before the group is built because the culling group receives it and
        // passes it back with its events. It must equal the position that push_back gives the
        // group below.
        cullingIndex = CullingGroupCount();
        auto group = std::make_unique<DynamicInstancingCullingGroup>();
        group->lodDistanceString = std::move(key);
        group->radius = radius;
        group->centerOffset = centerOffset;
        group->instanceObjectList =
            Core::Collection::AOT::DynamicArray<DynamicInstanceObject*>(k_CullingGroupCapacity);
        const std::span<const float> distances =
            lodDistance.has_value() ? std::span<const float>(*lodDistance) : std::span<const float>();
        // The callback keeps the address of this controller, so the controller must not move while
        // the group exists.
        group->cullingGroup = std::make_unique<GPUInstancingCullingGroup>(
            mainCamera, [this](int index, const CullingGroupEvent& event) { OnCullingEvent(index, event); },
            distances, cullingIndex);
        m_CullingGroupList.push_back(std::move(group));
    }

    auto type = std::make_unique<DynamicInstancingRenderGroup>();
    type->source = source;
    type->lodFadeTime = lodFadeTime;
    type->cullingGroupIndex = cullingIndex;
    type->commonRenderGroup =
        std::make_unique<GPUInstancingRenderGroup>(source, false, false, batchCount, false, false, false);
    // One recorder list per LOD level mirrors the slots of the render group: entry p of level l is
    // the instance drawn from slot p of that level. ValidateBookkeeping checks this pairing.
    type->lodInstanceObjectList.resize(static_cast<std::size_t>(type->commonRenderGroup->MaxLODLevel()));
    // A fade time of zero or less leaves the fading group null, and instances of such a type then
    // switch levels directly in the common group.
    if (lodFadeTime > 0.0f)
    {
        type->lodFadingRenderGroup =
            std::make_unique<GPUInstancingRenderGroup>(source, true, false, batchCount, false, false, false);
        type->lodFadingInstanceObjectList.resize(
            static_cast<std::size_t>(type->lodFadingRenderGroup->MaxLODLevel()));
    }

    // Released slots are filled first: with types 0 and 2 in use and 1 released, the next
    // registration gets 1. A type id kept after its release can therefore come to name another
    // type.
    int instanceType = -1;
    for (std::size_t i = 0; i < m_RenderGroupList.size(); ++i)
    {
        if (m_RenderGroupList[i] == nullptr)
        {
            instanceType = static_cast<int>(i);
            break;
        }
    }
    if (instanceType < 0)
    {
        instanceType = InstanceTypeCount();
        // Both lists are indexed by type id and have to grow together.
        m_RenderGroupList.emplace_back();
        m_InstanceType2CullingGroupList.push_back(-1);
    }
    m_RenderGroupList[static_cast<std::size_t>(instanceType)] = std::move(type);
    m_InstanceType2CullingGroupList[static_cast<std::size_t>(instanceType)] = cullingIndex;
    m_SourceMap[source] = instanceType;
    return instanceType;
}

void DynamicInstancingController::ReleaseInstanceRenderGroup(int instanceType)
{
    if (!ValidType(instanceType))
    {
        Detail::LogError(
            "[DynamicInstancingController](ReleaseInstanceRenderGroup)Invalid instanceType:[{0}][{1}]",
            instanceType, InstanceTypeCount());
        return;
    }
    DynamicInstancingRenderGroup& type = *m_RenderGroupList[static_cast<std::size_t>(instanceType)];
    // Instances in the common group block the release: the type stays registered and the call only
    // logs. Instances that are hidden or still fading are not in these lists and are dropped
    // below.
    for (std::size_t level = 0; level < type.lodInstanceObjectList.size(); ++level)
    {
        const int count = type.lodInstanceObjectList[level].Size();
        if (count > 0)
        {
            Detail::LogError(
                "[DynamicInstancingController](ReleaseInstanceRenderGroup)exist instanceObject:[{0}][{1}]",
                static_cast<int>(level), count);
            return;
        }
    }
    // Hidden or fading instances would otherwise outlive their type.
    for (std::size_t i = m_LiveObjects.size(); i-- > 0;)
    {
        // Going backwards fits the swap in DropInstance, since the object moved into the hole
        // comes from the end and was already looked at. With objects 0 to 4, dropping 2 moves 4
        // into its place and the loop goes on with 1.
        if (i < m_LiveObjects.size() && m_LiveObjects[i]->instanceType == instanceType)
        {
            DropInstance(type, *m_LiveObjects[i]);
        }
    }
    // The map entry goes first, because the reset destroys the object that supplies the key. The
    // culling group stays even if no type uses it now: other types store positions in that list,
    // and a later type with the same distances and radius can pick it up again.
    m_SourceMap.erase(type.source);
    m_RenderGroupList[static_cast<std::size_t>(instanceType)].reset();
    m_InstanceType2CullingGroupList[static_cast<std::size_t>(instanceType)] = -1;
}

// ---- instances -------------------------------------------------------------------------------

int DynamicInstancingController::CreateInstance(int instanceType, const glm::vec3& position,
                                                const glm::quat& rotation, const glm::vec3& scale)
{
    // Returns the new instance id, or -1 if the type is invalid or the ids have run out; in both
    // cases nothing has been added yet.
    if (!ValidType(instanceType))
    {
        Detail::LogError("[DynamicInstancingController](CreateInstance)invalid instanceType:[{0}][{1}]",
                         instanceType, InstanceTypeCount());
        return -1;
    }
    // Tested before the counter moves, so the cast to int below cannot overflow: 2147483647 is the
    // last id handed out, and the next call fails.
    if (m_InstanceIDCounter >= std::numeric_limits<std::int32_t>::max())
    {
        Detail::LogError("[DynamicInstancingController](CreateInstance)instance ids exhausted:[{0}]",
                         static_cast<long long>(m_InstanceIDCounter));
        return -1;
    }
    DynamicInstancingRenderGroup& type = *m_RenderGroupList[static_cast<std::size_t>(instanceType)];
    DynamicInstancingCullingGroup& culling =
        *m_CullingGroupList[static_cast<std::size_t>(type.cullingGroupIndex)];
    // The sphere is added here and the list entry a few lines below, and DropInstance erases both
    // at one index. The two containers thus keep the same order, and indexInCullingGroup is valid
    // for either.
    const int sphere =
        culling.cullingGroup->AddBoundingSphere(position + culling.centerOffset, culling.radius);

    DynamicInstanceObject& object = *TakeObject();
    object.instanceType = instanceType;
    object.m_Position = position;
    object.m_Rotation = rotation;
    object.m_Scale = scale;
    object.hasChanged = false;
    // Computed now rather than in Update, because the instance may join a render group before this
    // method returns.
    object.RecalculateMatrix();
    object.indexInCullingGroup = culling.instanceObjectList.Add(&object);
    (void)sphere;

    const int id = static_cast<int>(++m_InstanceIDCounter);
    object.instanceID = id;
    m_InstanceID2Object[id] = &object;
    ++type.instanceCount;

    // Reads the culling state as it is at creation, so an instance already in view is drawn
    // without waiting for an event. The band has to name an existing level: with two levels, bands
    // 0 and 1 pass, and band 2 leaves the instance hidden.
    const int band = culling.cullingGroup->GetDistance(object.indexInCullingGroup);
    if (culling.cullingGroup->IsVisible(object.indexInCullingGroup) && band >= 0 && band < type.MaxLODLevel())
    {
        object.isVisible = true;
        if (type.lodFadingRenderGroup != nullptr)
        {
            object.lodFadeValue = 0.0f;
            AddToFadein(type, object, band);
            JoinFadingList(object);
        }
        else
        {
            AddToCommon(type, object, band);
        }
    }
    return id;
}

// Takes the instance out of every list that points to it, then gives the object back to the pool.
// ReturnObject comes last because it resets the stored indices that the removals need and may free
// the object; the caller must not use the reference afterwards.
void DynamicInstancingController::DropInstance(DynamicInstancingRenderGroup& type,
                                               DynamicInstanceObject& object)
{
    DynamicInstancingCullingGroup& culling =
        *m_CullingGroupList[static_cast<std::size_t>(type.cullingGroupIndex)];
    const int index = object.indexInCullingGroup;
    culling.cullingGroup->EraseSwapBack(index);
    // The sphere and the list entry are erased at the same index, so both orders still agree. With
    // entries 0 to 4 and index 1 erased, the former entry 4 now sits at 1 and has to record that,
    // or its next removal or sphere update would hit the wrong slot.
    if (DynamicInstanceObject* moved = culling.instanceObjectList.EraseSwapBack(index))
    {
        moved->indexInCullingGroup = index;
    }
    --type.instanceCount;
    // The fading test has to come first: fade-in and common membership share one word in lodInfo,
    // and the fade state decides which render group that word refers to.
    if (object.IsLODFading())
    {
        LeaveFadeGroup(type, object);
    }
    else if (object.lodInfo.IsInCommonRenderGroup())
    {
        RemoveFromCommon(type, object);
    }
    // Without this, the next UpdateTransforms would follow a pointer to a pooled or freed object.
    Unlist(object);
    m_InstanceID2Object.Erase(object.instanceID);
    const auto live = static_cast<std::size_t>(object.indexInLiveList);
    // Ownership is taken out before the hole is filled, since overwriting the slot would otherwise
    // destroy the object still in use. If the object was the last entry, its slot is now null, and
    // the guard below keeps it from being dereferenced.
    std::unique_ptr<DynamicInstanceObject> owned = std::move(m_LiveObjects[live]);
    if (live + 1 != m_LiveObjects.size())
    {
        m_LiveObjects[live] = std::move(m_LiveObjects.back());
        m_LiveObjects[live]->indexInLiveList = static_cast<int>(live);
    }
    m_LiveObjects.pop_back();
    ReturnObject(std::move(owned));
}

void DynamicInstancingController::DestroyInstance(int instanceID)
{
    DynamicInstanceObject* object = TryGetInstance(instanceID);
    if (object == nullptr)
    {
        return;
    }
    // Copied because ReturnObject resets the object's type to -1 before the callback needs it.
    const int instanceType = object->instanceType;
    DynamicInstancingRenderGroup& type = *m_RenderGroupList[static_cast<std::size_t>(instanceType)];
    DropInstance(type, *object);
    // Runs when the last instance of a type is destroyed here; instances dropped by
    // ReleaseInstanceRenderGroup do not trigger it. Nothing reads the type after the call, so a
    // callback that releases it leaves no dead reference in this method. Exceptions from the
    // callback are logged and not passed on.
    if (OnAllInstanceObjectDestroyCallback && type.instanceCount <= 0)
    {
        try
        {
            OnAllInstanceObjectDestroyCallback(instanceType);
        }
        catch (const std::exception& e)
        {
            Detail::LogError("[DynamicInstancingController](DestroyInstance)callback failed:[{0}]", e.what());
        }
        catch (...)
        {
            Detail::LogError("[DynamicInstancingController](DestroyInstance)callback failed");
        }
    }
}

// The stored index doubles as the membership mark: several setter calls before an Update make one
// entry, so the matrix and the sphere are updated once.
void DynamicInstancingController::MarkChanged(DynamicInstanceObject& object)
{
    object.hasChanged = true;
    if (object.indexInChangedList < 0)
    {
        object.indexInChangedList = static_cast<int>(m_ChangedInstanceList.size());
        m_ChangedInstanceList.push_back(&object);
    }
}

void DynamicInstancingController::Unlist(DynamicInstanceObject& object)
{
    const int at = object.indexInChangedList;
    if (at < 0)
    {
        return;
    }
    DynamicInstanceObject* last = m_ChangedInstanceList.back();
    m_ChangedInstanceList[static_cast<std::size_t>(at)] = last;
    // If the object is itself the last entry, this writes its own index, so the reset to -1 has to
    // come after it.
    last->indexInChangedList = at;
    m_ChangedInstanceList.pop_back();
    object.indexInChangedList = -1;
}

// GetPosition returns the new value at once, but the matrix and the culling sphere follow only in
// the next Update. An unknown id is logged and changes nothing. SetRotation and SetScale work in
// the same way.
void DynamicInstancingController::SetPosition(int instanceID, const glm::vec3& position)
{
    if (DynamicInstanceObject* object = TryGetInstance(instanceID))
    {
        object->m_Position = position;
        MarkChanged(*object);
    }
}

void DynamicInstancingController::SetRotation(int instanceID, const glm::quat& rotation)
{
    if (DynamicInstanceObject* object = TryGetInstance(instanceID))
    {
        object->m_Rotation = rotation;
        MarkChanged(*object);
    }
}

// Replaces all three factors, so a non-uniform scale passed to CreateInstance is overwritten.
void DynamicInstancingController::SetScale(int instanceID, float scale)
{
    if (DynamicInstanceObject* object = TryGetInstance(instanceID))
    {
        object->m_Scale = glm::vec3(scale);
        MarkChanged(*object);
    }
}

glm::vec3 DynamicInstancingController::GetPosition(int instanceID) const
{
    const DynamicInstanceObject* object = TryGetInstance(instanceID);
    return object != nullptr ? object->m_Position : glm::vec3(0.0f);
}

// An unknown id gives an all-zero quaternion. This is not the identity and not a rotation, so a
// caller can tell it from a real answer.
glm::quat DynamicInstancingController::GetRotation(int instanceID) const
{
    const DynamicInstanceObject* object = TryGetInstance(instanceID);
    return object != nullptr ? object->m_Rotation : glm::quat(0.0f, 0.0f, 0.0f, 0.0f);
}

// Reports the x factor alone: an instance created with scale (1, 2, 1) gives 1. After SetScale the
// three factors are equal.
float DynamicInstancingController::GetScale(int instanceID) const
{
    const DynamicInstanceObject* object = TryGetInstance(instanceID);
    return object != nullptr ? object->m_Scale.x : 0.0f;
}

// ---- membership ------------------------------------------------------------------------------

using DynamicMembership = LODMembership<DynamicInstanceObject>;

// Dynamic groups keep no custom values; the helper's custom value is ignored by them.
constexpr float k_NoCustomValue = 1.0f;

// This wrapper and the four after it tie each render group to its own recorder lists. Using one
// with the other's lists would put slots and recorders out of step, and later removals would then
// work on the wrong instance.
void DynamicInstancingController::AddToCommon(DynamicInstancingRenderGroup& type,
                                              DynamicInstanceObject& object, int lod)
{
    DynamicMembership::Add(type.commonRenderGroup.get(), type.lodInstanceObjectList, object, lod,
                           DynamicMembership::Part::Common, k_NoCustomValue);
}

void DynamicInstancingController::AddToFadein(DynamicInstancingRenderGroup& type,
                                              DynamicInstanceObject& object, int lod)
{
    DynamicMembership::Add(type.lodFadingRenderGroup.get(), type.lodFadingInstanceObjectList, object, lod,
                           DynamicMembership::Part::Fadein, k_NoCustomValue);
}

// Fade-in and fade-out copies share the fading group and its recorder lists. The part argument
// decides which of the two records in lodInfo names the slot, which lets one instance hold a copy
// of each kind.
void DynamicInstancingController::AddToFadeout(DynamicInstancingRenderGroup& type,
                                               DynamicInstanceObject& object, int lod)
{
    DynamicMembership::Add(type.lodFadingRenderGroup.get(), type.lodFadingInstanceObjectList, object, lod,
                           DynamicMembership::Part::Fadeout, k_NoCustomValue);
}

void DynamicInstancingController::RemoveFromCommon(DynamicInstancingRenderGroup& type,
                                                   DynamicInstanceObject& object)
{
    DynamicMembership::RemoveCommon(type.commonRenderGroup.get(), type.lodInstanceObjectList, object);
}

void DynamicInstancingController::RemoveFromFade(DynamicInstancingRenderGroup& type,
                                                 DynamicInstanceObject& object, bool fadein)
{
    DynamicMembership::RemoveFade(type.lodFadingRenderGroup.get(), type.lodFadingInstanceObjectList, object,
                                  fadein);
}

// Ends a fade completely: both copies leave the fading group, the instance leaves the fading list,
// and its fade value returns to 0. It neither adds the instance to the common group nor changes
// isVisible, so the caller has to settle what is drawn next.
void DynamicInstancingController::LeaveFadeGroup(DynamicInstancingRenderGroup& type,
                                                 DynamicInstanceObject& object)
{
    const bool fadeout = object.lodInfo.IsInFadeoutRenderGroup();
    if (object.lodInfo.IsInFadeinRenderGroup())
    {
        RemoveFromFade(type, object, true);
    }
    if (fadeout)
    {
        RemoveFromFade(type, object, false);
    }
    const int position = object.indexInLODFadingList;
    // The entry is compared with the object before the erase, so a position that no longer fits
    // cannot remove another instance.
    if (position >= 0 && position < m_LODFadingInstanceObjectList.Size() &&
        m_LODFadingInstanceObjectList[position] == &object)
    {
        if (DynamicInstanceObject* moved = m_LODFadingInstanceObjectList.EraseSwapBack(position))
        {
            moved->indexInLODFadingList = position;
        }
    }
    object.indexInLODFadingList = -1;
    object.lodFadeValue = 0.0f;
}

// Does not look for an existing entry, so the instance must not be in the list yet. The callers
// ensure this by coming here only for instances that are new or not fading.
void DynamicInstancingController::JoinFadingList(DynamicInstanceObject& object)
{
    object.indexInLODFadingList = m_LODFadingInstanceObjectList.Add(&object);
}

// ---- culling events --------------------------------------------------------------------------

void DynamicInstancingController::OnCullingEvent(int cullingGroupIndex, const CullingGroupEvent& event)
{
    if (cullingGroupIndex < 0 || cullingGroupIndex >= CullingGroupCount())
    {
        return;
    }
    DynamicInstancingCullingGroup& culling = *m_CullingGroupList[static_cast<std::size_t>(cullingGroupIndex)];
    // The event's index is a sphere index, which is also the position in instanceObjectList
    // because the two are kept in the same order.
    if (event.index < 0 || event.index >= culling.instanceObjectList.Size())
    {
        return;
    }
    DynamicInstanceObject& object = *culling.instanceObjectList[event.index];
    if (!ValidType(object.instanceType))
    {
        return;
    }
    DynamicInstancingRenderGroup& type = *m_RenderGroupList[static_cast<std::size_t>(object.instanceType)];
    const int cur = event.currentDistance;
    const int prev = event.previousDistance;
    // Folds two ways of not being drawn into one: out of view, and beyond the last level. In a
    // type with two levels, a visible instance in band 2 is out of range.
    const bool inRange = event.isVisible && cur >= 0 && cur < type.MaxLODLevel();
    const bool fade =
        type.lodFadeTime > 0.0f && IsInstancingUseCrossFade && type.lodFadingRenderGroup != nullptr;
    if (fade)
    {
        ProcessWithFade(type, object, inRange, cur, prev);
    }
    else
    {
        ProcessWithoutFade(type, object, inRange, cur);
    }
}

void DynamicInstancingController::ProcessWithoutFade(DynamicInstancingRenderGroup& type,
                                                     DynamicInstanceObject& object, bool inRange, int cur)
{
    if (object.IsLODFading())
    {
        // Cross-fading was switched off mid-fade: settle without it.
        LeaveFadeGroup(type, object);
    }
    if (inRange)
    {
        // Visibility alone is not enough for the early return. An instance that has just left a
        // fade is still marked visible but is in no render group, so it has to be added again
        // below.
        if (object.isVisible && object.lodInfo.IsInCommonRenderGroup() &&
            object.lodInfo.GetLODInCommonRenderGroup() == cur)
        {
            return;
        }
        RemoveFromCommon(type, object);
        object.isVisible = true;
        AddToCommon(type, object, cur);
    }
    else if (object.isVisible)
    {
        object.isVisible = false;
        RemoveFromCommon(type, object);
    }
}

// Compares the old visibility with the new one: staying visible changes the level, appearing fades
// in, disappearing fades out or removes, and staying hidden does nothing. Within a case, an
// instance already fading is redirected by one of the WhenFading methods, and one at rest starts a
// new fade through a Normal method.
void DynamicInstancingController::ProcessWithFade(DynamicInstancingRenderGroup& type,
                                                  DynamicInstanceObject& object, bool inRange, int cur,
                                                  int prev)
{
    const bool fading = object.IsLODFading();
    if (inRange && object.isVisible)
    {
        if (cur != prev)
        {
            fading ? ChangeWhenFading(type, object, prev, cur) : NormalChange(type, object, prev, cur);
        }
        return;
    }
    if (inRange)
    {
        // The band is unchanged, so visibility alone brought the instance back. What is left of an
        // earlier fade is dropped and a new fade-in starts at 0; with a changed band,
        // FadeinWhenFading carries the reached value over instead.
        if (cur == prev)
        {
            if (fading)
            {
                LeaveFadeGroup(type, object);
            }
            NormalFadein(type, object, cur);
        }
        else
        {
            fading ? FadeinWhenFading(type, object, cur) : NormalFadein(type, object, cur);
        }
        object.isVisible = true;
        return;
    }
    if (!object.isVisible)
    {
        return;
    }
    // A changed band lets the instance fade out, for example from band 1 to band 2 in a type with
    // two levels. If the band is the same, the instance went out of view and is removed at once
    // without a fade.
    if (cur != prev)
    {
        fading ? FadeoutWhenFading(type, object) : NormalFadeout(type, object, prev);
    }
    else if (fading)
    {
        LeaveFadeGroup(type, object);
    }
    else
    {
        RemoveFromCommon(type, object);
    }
    // Cleared although a fade-out copy may still be drawn. The flag records the state the instance
    // is heading for; UpdateLODFade removes the copy when the fade ends.
    object.isVisible = false;
}

// The instance must not be fading already, because JoinFadingList would enter it a second time.
// ProcessWithFade calls LeaveFadeGroup first where that is needed.
void DynamicInstancingController::NormalFadein(DynamicInstancingRenderGroup& type,
                                               DynamicInstanceObject& object, int cur)
{
    RemoveFromCommon(type, object);
    object.lodFadeValue = 0.0f;
    AddToFadein(type, object, cur);
    JoinFadingList(object);
}

void DynamicInstancingController::NormalFadeout(DynamicInstancingRenderGroup& type,
                                                DynamicInstanceObject& object, int prev)
{
    // The copy that was drawn fades out at the level it was drawn at.
    const int level =
        object.lodInfo.IsInCommonRenderGroup() ? object.lodInfo.GetLODInCommonRenderGroup() : prev;
    object.lodFadeValue = 0.0f;
    // The level above has to be read before this call, which takes the instance out of the common
    // group.
    RemoveFromCommon(type, object);
    AddToFadeout(type, object, level);
    JoinFadingList(object);
}

// The two copies share one fade value and one entry in the fading list. Going from level 0 to 1
// shows level 0 fading out and level 1 fading in, until UpdateLODFade ends the fade and keeps
// level 1 in the common group.
void DynamicInstancingController::NormalChange(DynamicInstancingRenderGroup& type,
                                               DynamicInstanceObject& object, int prev, int cur)
{
    const int level =
        object.lodInfo.IsInCommonRenderGroup() ? object.lodInfo.GetLODInCommonRenderGroup() : prev;
    object.lodFadeValue = 0.0f;
    RemoveFromCommon(type, object);
    AddToFadeout(type, object, level);
    AddToFadein(type, object, cur);
    JoinFadingList(object);
}

void DynamicInstancingController::FadeinWhenFading(DynamicInstancingRenderGroup& type,
                                                   DynamicInstanceObject& object, int cur)
{
    InstancingLODInfo& info = object.lodInfo;
    if (info.IsInFadeoutRenderGroup() && !info.IsInFadeinRenderGroup() &&
        info.GetLODInFadeoutRenderGroup() == cur)
    {
        info.ExchangeFadeoutToFadein(); // the same copy turns around
    }
    else
    {
        if (info.IsInFadeoutRenderGroup())
        {
            RemoveFromFade(type, object, false);
        }
        if (info.IsInFadeinRenderGroup())
        {
            RemoveFromFade(type, object, true);
        }
        // The instance is still in the fading list from the fade it had, so it gets a new copy but
        // is not joined again.
        AddToFadein(type, object, cur);
    }
    // Mirrors the progress: an instance that was 0.3 into fading out goes on fading in from 0.7
    // and does not jump back to the start. The lower bound keeps the value from turning negative.
    object.lodFadeValue = std::max(1.0f - object.lodFadeValue, 0.0f);
}

void DynamicInstancingController::FadeoutWhenFading(DynamicInstancingRenderGroup& type,
                                                    DynamicInstanceObject& object)
{
    InstancingLODInfo& info = object.lodInfo;
    const bool fadein = info.IsInFadeinRenderGroup();
    const bool fadeout = info.IsInFadeoutRenderGroup();
    if (fadein && fadeout)
    {
        // With a level change under way, the single fade-out record is already taken by the old
        // level, so the fade-in copy cannot be turned around. Both copies are removed at once.
        LeaveFadeGroup(type, object);
    }
    else if (fadein)
    {
        // The copy keeps its slot in the fading group and only changes its role, so the render
        // group and recorder lists need no update.
        info.ExchangeFadeinToFadeout();
    }
    else if (fadeout)
    {
        Detail::LogError("[InstanceController](ProcessLODFadeoutWhenFading)Invalid Situation:[{0}]",
                         info.GetLODInFadeoutRenderGroup());
    }
    else
    {
        LeaveFadeGroup(type, object);
    }
}

void DynamicInstancingController::ChangeWhenFading(DynamicInstancingRenderGroup& type,
                                                   DynamicInstanceObject& object, int prev, int cur)
{
    InstancingLODInfo& info = object.lodInfo;
    const bool fadein = info.IsInFadeinRenderGroup();
    const bool fadeout = info.IsInFadeoutRenderGroup();
    if (fadein && fadeout)
    {
        const int outLevel = info.GetLODInFadeoutRenderGroup();
        const int inLevel = info.GetLODInFadeinRenderGroup();
        // Covers an instance turning back halfway through a change. Fading from level 0 to 1 with
        // an event from 1 to 0, the outgoing level 0 equals cur and the incoming level 1 equals
        // prev, so the copies swap roles and a fade value of 0.25 becomes 0.75.
        if (outLevel == cur && inLevel == prev)
        {
            info.ExchangeFadeinAndFadeout();
            object.lodFadeValue = std::max(1.0f - object.lodFadeValue, 0.0f);
        }
        else
        {
            Detail::LogError("[DynamicInstancingController](ProcessLODFadeChangeLODWhenFading)Invalid "
                             "Situation:[{0}][{1}][{2}][{3}]",
                             outLevel, inLevel, prev, cur);
        }
    }
    else if (fadein)
    {
        // A lone fade-in moves to the new level and keeps its fade value, so the fade goes on from
        // where it was. The instance stays in the fading list.
        RemoveFromFade(type, object, true);
        AddToFadein(type, object, cur);
    }
}

// ---- per frame -------------------------------------------------------------------------------

void DynamicInstancingController::Update()
{
    // Transforms come first, so an instance that finishes its fade in UpdateLODFade enters the
    // common group with its current matrix.
    UpdateTransforms();
    UpdateLODFade();
}

void DynamicInstancingController::UpdateTransforms()
{
    for (DynamicInstanceObject* object : m_ChangedInstanceList)
    {
        // The whole list is emptied after the loop, so each object has to forget its position
        // here; otherwise MarkChanged would take it for listed and never add it again.
        object->indexInChangedList = -1;
        if (!object->hasChanged)
        {
            continue;
        }
        object->hasChanged = false;
        object->RecalculateMatrix();
        DynamicInstancingRenderGroup& type =
            *m_RenderGroupList[static_cast<std::size_t>(object->instanceType)];
        DynamicInstancingCullingGroup& culling =
            *m_CullingGroupList[static_cast<std::size_t>(type.cullingGroupIndex)];
        // The group's radius stays: a sphere's size does not follow the instance's scale.
        culling.cullingGroup->UpdateBoundingSphere(object->indexInCullingGroup,
                                                   object->m_Position + culling.centerOffset);
        const InstancingLODInfo& info = object->lodInfo;
        // A hidden instance is in neither group. Its matrix and sphere have been updated above, so
        // it appears in the right place when a later event adds it.
        if (!object->IsLODFading())
        {
            if (info.IsInCommonRenderGroup())
            {
                type.commonRenderGroup->UpdateMatrix(object->matrix, info.GetIndexInCommonRenderGroup(),
                                                     info.GetLODInCommonRenderGroup());
            }
        }
        else if (type.lodFadingRenderGroup != nullptr)
        {
            // During a level change the instance has a copy at each of two levels, and both slots
            // need the new matrix, or the outgoing copy would stay behind at the old place.
            if (info.IsInFadeinRenderGroup())
            {
                type.lodFadingRenderGroup->UpdateMatrix(object->matrix, info.GetIndexInFadeinRenderGroup(),
                                                        info.GetLODInFadeinRenderGroup());
            }
            if (info.IsInFadeoutRenderGroup())
            {
                type.lodFadingRenderGroup->UpdateMatrix(object->matrix, info.GetIndexInFadeoutRenderGroup(),
                                                        info.GetLODInFadeoutRenderGroup());
            }
        }
    }
    m_ChangedInstanceList.clear();
}

void DynamicInstancingController::UpdateLODFade()
{
    if (m_LODFadingInstanceObjectList.Empty())
    {
        return;
    }
    const float frameTime = Detail::FrameDeltaTime();
    // The first callable advances one instance and tells whether its fade is complete; the second
    // settles the instance at a finished position. Settling is kept apart because LeaveFadeGroup
    // moves the last entry into the freed position, which would disturb the walk over the list.
    LODFadeStep::Run(
        m_FinishedFadePositions, m_LODFadingInstanceObjectList.Size(),
        [&](int i)
        {
            DynamicInstanceObject& object = *m_LODFadingInstanceObjectList[i];
            DynamicInstancingRenderGroup& type =
                *m_RenderGroupList[static_cast<std::size_t>(object.instanceType)];
            const float v =
                LODFadeStep::Advance(object.lodFadeValue, LODFadeStep::Step(frameTime, type.lodFadeTime));
            object.lodFadeValue = v;
            if (GPUInstancingRenderGroup* group = type.lodFadingRenderGroup.get())
            {
                LODFadeStep::WriteFadeValues(*group, object.lodInfo, v, true, true);
            }
            return v >= 1.0f;
        },
        [&](int position)
        {
            DynamicInstanceObject& object = *m_LODFadingInstanceObjectList[position];
            DynamicInstancingRenderGroup& type =
                *m_RenderGroupList[static_cast<std::size_t>(object.instanceType)];
            // Copied before LeaveFadeGroup removes the fade-in record it comes from. If the word
            // names a slot, the instance was fading in and joins the common group at that level.
            // After a plain fade-out there is no such record, and the instance is no longer drawn.
            const std::uint32_t word = object.lodInfo.m_CommonOrFadeinInfo;
            LeaveFadeGroup(type, object);
            if (InstancingLODInfo::WordIsMember(word))
            {
                AddToCommon(type, object, InstancingLODInfo::WordLOD(word));
            }
        });
}

void DynamicInstancingController::BeginCameraRendering(const RenderContext& context,
                                                       const Platform::Render::Camera* camera,
                                                       bool isMainCamera)
{
    (void)context;
    // Leaves before the counter is reset, so drawing for other cameras keeps the main camera's
    // count.
    if (!isMainCamera)
    {
        return;
    }
    m_InstanceCount = 0;
    for (const auto& type : m_RenderGroupList)
    {
        if (type == nullptr)
        {
            continue;
        }
        // The second pointer is null for types without a fade time. During a level change both
        // copies of an instance are in the fading group.
        for (GPUInstancingRenderGroup* group :
             {type->commonRenderGroup.get(), type->lodFadingRenderGroup.get()})
        {
            if (group == nullptr)
            {
                continue;
            }
            if (DebugDrawMeshInstanced)
            {
                // The debug draw is not counted, so the instance count stays 0 while it is on.
                group->DrawMeshInstanced(camera, DebugLayer, DebugShadowCastingMode, DebugReceiveShadows,
                                         DebugLightProbeUsage);
            }
            else
            {
                m_InstanceCount += group->DrawMeshInstanced(camera);
            }
        }
    }
}

// Drops all types, culling groups and instances but keeps up to the idle limit of objects in the
// pool. The instance id counter is not reset, so an id from before the call does not come to name
// a new instance. Type ids start at 0 again, so ones kept from before must not be used.
void DynamicInstancingController::ClearAll()
{
    for (auto& culling : m_CullingGroupList)
    {
        culling->cullingGroup->Dispose();
    }
    m_CullingGroupList.clear();
    m_InstanceType2CullingGroupList.clear();
    for (auto& type : m_RenderGroupList)
    {
        if (type != nullptr)
        {
            type->commonRenderGroup->Clear(true);
            if (type->lodFadingRenderGroup != nullptr)
            {
                type->lodFadingRenderGroup->Clear(true);
            }
        }
    }
    m_RenderGroupList.clear();
    m_LODFadingInstanceObjectList.Clear();
    m_FinishedFadePositions.Clear();
    m_ChangedInstanceList.clear();
    m_SourceMap.clear();
    m_InstanceID2Object.Clear();
    // Comes after the lists of raw pointers have been emptied, since ReturnObject may free an
    // object once the pool is full.
    while (!m_LiveObjects.empty())
    {
        std::unique_ptr<DynamicInstanceObject> object = std::move(m_LiveObjects.back());
        m_LiveObjects.pop_back();
        ReturnObject(std::move(object));
    }
}

// ---- checks ----------------------------------------------------------------------------------

std::vector<std::string> DynamicInstancingController::ValidateBookkeeping() const
{
    // Changes nothing and collects one text per broken rule, so an empty result means that all the
    // checks below held.
    std::vector<std::string> problems;
    auto report = [&problems](std::string text) { problems.push_back(std::move(text)); };
    for (std::size_t t = 0; t < m_RenderGroupList.size(); ++t)
    {
        const DynamicInstancingRenderGroup* type = m_RenderGroupList[t].get();
        if (type == nullptr)
        {
            continue;
        }
        for (const bool fade : {false, true})
        {
            const GPUInstancingRenderGroup* group =
                fade ? type->lodFadingRenderGroup.get() : type->commonRenderGroup.get();
            const auto& recorders = fade ? type->lodFadingInstanceObjectList : type->lodInstanceObjectList;
            const int levels = group != nullptr ? group->MaxLODLevel() : 0;
            // On a mismatch the rest of this group is skipped, because the loop below uses the
            // group's level count to index the recorder lists.
            if (static_cast<int>(recorders.size()) != levels)
            {
                report("type " + std::to_string(t) + ": recorder levels differ from group levels");
                continue;
            }
            for (int lod = 0; lod < levels; ++lod)
            {
                const auto& recorder = recorders[static_cast<std::size_t>(lod)];
                if (recorder.Size() != group->InstanceCount(lod))
                {
                    report("type " + std::to_string(t) + (fade ? " fade" : " common") + " level " +
                           std::to_string(lod) + ": recorder size != group count");
                }
                for (int p = 0; p < recorder.Size(); ++p)
                {
                    // The word packs level and position as lodInfo stores them, so one comparison
                    // checks both. A slot of the fading group may hold either kind of copy, and
                    // there a match with the fade-out word is accepted too.
                    const std::uint32_t expected = InstancingLODInfo::MakeWord(lod, p);
                    const DynamicInstanceObject* o = recorder[p];
                    const bool ok = o != nullptr && (o->lodInfo.m_CommonOrFadeinInfo == expected ||
                                                     (fade && o->lodInfo.m_FadeoutInfo == expected));
                    // A common recorder must not hold a fading instance. The test is needed
                    // because a fade-in record uses the same word and could match by having the
                    // same level and position.
                    if (!ok || (!fade && o->IsLODFading()))
                    {
                        report("type " + std::to_string(t) + (fade ? " fade" : " common") + " level " +
                               std::to_string(lod) + ": entry " + std::to_string(p) + " does not point back");
                    }
                }
            }
        }
    }
    for (std::size_t c = 0; c < m_CullingGroupList.size(); ++c)
    {
        const DynamicInstancingCullingGroup& culling = *m_CullingGroupList[c];
        // Equal counts are needed for one index to serve as both sphere index and list position,
        // as OnCullingEvent and DropInstance assume.
        if (culling.instanceObjectList.Size() != culling.cullingGroup->BoundingSphereCount())
        {
            report("culling group " + std::to_string(c) + ": sphere count != instance count");
        }
        for (int i = 0; i < culling.instanceObjectList.Size(); ++i)
        {
            if (culling.instanceObjectList[i]->indexInCullingGroup != i)
            {
                report("culling group " + std::to_string(c) + ": entry " + std::to_string(i) +
                       " has a stale index");
            }
        }
    }
    for (int i = 0; i < m_LODFadingInstanceObjectList.Size(); ++i)
    {
        if (m_LODFadingInstanceObjectList[i]->indexInLODFadingList != i)
        {
            report("fading instance " + std::to_string(i) + " records a stale position");
        }
    }
    if (static_cast<int>(m_InstanceID2Object.Size()) != LiveInstanceCount())
    {
        report("id map size != live instance count");
    }
    for (std::size_t i = 0; i < m_LiveObjects.size(); ++i)
    {
        // Checks both directions for a live object: its own index leads back to its slot, and its
        // id leads to the same object. An id left in the map after its instance has gone shows up
        // in the size comparison above instead.
        if (m_LiveObjects[i]->indexInLiveList != static_cast<int>(i) ||
            FindInstanceObject(m_LiveObjects[i]->instanceID) != m_LiveObjects[i].get())
        {
            report("live instance " + std::to_string(i) + " is not mapped by its id");
        }
    }
    return problems;
}

} // namespace Keldra::Rendering
