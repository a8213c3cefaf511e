/*
 * Loads baked animation data by prototype name, shares one record among its requesters, counts
 * users, and frees a prototype's data some time after the last user leaves. Bytes come from the
 * loader of AnimationInstancingAotMgr, which may answer inside the call or much later, so both
 * kinds of load register their entry before asking and look it up again on completion. Release
 * drops the record, the batching data, the bone texture and the cached bone tracks together. The
 * bone updater gathers hang points and shared tracks in Awake, then poses those points each
 * LateUpdate from the instance's current frame.
 */
#include "keldra/anim/AnimationManager.h"

#include "keldra/anim/AnimationBatching.h"
#include "keldra/anim/AnimationInstancing.h"
#include "keldra/anim/AnimationInstancingAotMgr.h"
#include "keldra/anim/AnimationTime.h"
#include "keldra/platform/engine/Log.h"

#include <algorithm>
#include <cmath>

namespace Keldra::ObjectSystem
{

namespace
{

// Holds null until Instance() first runs and again after DestroyInstance(), so code reached from a
// late completion must test the slot instead of calling Instance(), which would create a new
// manager.
std::unique_ptr<AnimationManager>& ManagerSlot()
{
    static std::unique_ptr<AnimationManager> s_Instance;
    return s_Instance;
}

// The host and its log are looked up on each call, and the message is dropped when either is
// absent, so logging works with no host running.
void LogEngine(Platform::LogType type, const std::string& text)
{
    if (Platform::Host* host = Platform::Host::TryCurrent())
    {
        if (Platform::ILog* log = host->Find<Platform::ILog>())
        {
            log->Write(type, text);
        }
    }
}

using BoneTrackCache = std::unordered_map<std::string, std::shared_ptr<BoneTrackMap>>;
// Keys are full addresses (prefix plus prototype name), not bare prototype names. Values are
// shared, so erasing an entry leaves the map alive for updaters that still hold it.
BoneTrackCache& BoneTrackCacheMap()
{
    static BoneTrackCache s_AnimationBoneInfoMap;
    return s_AnimationBoneInfoMap;
}

} // namespace

AnimationManager& AnimationManager::Instance()
{
    auto& slot = ManagerSlot();
    if (!slot)
    {
        slot = std::make_unique<AnimationManager>();
        slot->m_PendingPrototypeReleaseScratch.reserve(8);
    }
    return *slot;
}

// Unlike Instance(), does not create the manager; the result is null before first use and after
// destruction.
AnimationManager* AnimationManager::TryInstance() noexcept
{
    return ManagerSlot().get();
}

// Loads in flight outlive the manager because their completions own the PendingLoad; when
// answered, they give their waiters null.
void AnimationManager::DestroyInstance()
{
    ManagerSlot().reset();
}

// A loaded record is answered inside the call, a load in progress gains another waiter, and
// anything else starts a load. The callback may therefore run before this returns, and it receives
// null when loading fails.
void AnimationManager::FindAnimationInfo(const std::string& prototypeName, AnimationInfoCallback callBack)
{
    // An empty callback becomes a no-op, so the waiter loops can call each entry without testing
    // it.
    if (!callBack)
    {
        callBack = [](std::shared_ptr<InstanceAnimationInfo>) {};
    }
    if (auto found = m_AnimationInfo.find(prototypeName); found != m_AnimationInfo.end())
    {
        callBack(found->second);
        return;
    }
    // Joining the existing load keeps it to one request and one texture import per name, however
    // many callers ask meanwhile.
    if (auto pending = m_PendingLoads.find(prototypeName); pending != m_PendingLoads.end())
    {
        pending->second->waiters.push_back(std::move(callBack));
        return;
    }
    auto load = std::make_shared<PendingLoad>();
    load->waiters.push_back(std::move(callBack));
    // Must come before the loader is called: a loader that answers at once runs the completion
    // inside LoadTextAssetAsync, and that completion looks for this entry.
    m_PendingLoads.emplace(prototypeName, load);
    AnimationInstancingAotMgr* mgr = AnimationInstancingAotMgr::Instance();
    const std::string address = std::string(k_BakedAnimationAddressPrefix) + prototypeName;
    // The completion finds the manager again: it may be answered after a reset.
    const auto complete = [prototypeName, load](std::optional<std::vector<std::uint8_t>> bytes)
    {
        auto& slot = ManagerSlot();
        if (slot)
        {
            auto pending = slot->m_PendingLoads.find(prototypeName);
            // Comparing the pointer as well as the name tells this load from a newer one for the
            // same prototype, for example one started by a manager created after a reset. The
            // captured reference keeps the address from being reused.
            if (pending != slot->m_PendingLoads.end() && pending->second == load)
            {
                slot->Complete(prototypeName, std::move(bytes));
                return;
            }
        }
        // Not this manager's load any more: its waiters still get an answer.
        const auto waiters = std::move(load->waiters);
        // The list was moved out first, so a second answer to the same completion finds no waiters
        // left to call.
        for (const auto& waiter : waiters)
        {
            waiter(nullptr);
        }
    };
    if (mgr == nullptr)
    {
        // No manager, no loader: answered with nothing at once.
        m_PendingLoads.erase(prototypeName);
        // The pending entry is already gone here, so a waiter that asks for the same prototype
        // again starts a fresh request instead of joining this finished one.
        const auto waiters = std::move(load->waiters);
        for (const auto& waiter : waiters)
        {
            waiter(nullptr);
        }
        return;
    }
    mgr->LoadTextAssetAsync(address, complete);
}

// Requires a pending entry for prototypeName, since the lookup result is used unchecked; the
// completion in FindAnimationInfo tests for it first. Turns the bytes into a record, stores it and
// answers the waiters in the order they asked.
void AnimationManager::Complete(const std::string& prototypeName,
                                std::optional<std::vector<std::uint8_t>> bytes)
{
    const auto pending = m_PendingLoads.find(prototypeName);
    // This copy keeps the load and its waiters alive once the map entry is erased.
    const std::shared_ptr<PendingLoad> load = pending->second;
    m_PendingLoads.erase(pending);
    std::shared_ptr<InstanceAnimationInfo> record;
    // A record already stored wins over the new bytes, so holders of the shared record and later
    // callers keep seeing the same object.
    if (auto found = m_AnimationInfo.find(prototypeName); found != m_AnimationInfo.end())
    {
        record = found->second;
    }
    else if (bytes)
    {
        record = Read(prototypeName, *bytes);
        // A failed read is not stored, so the next request for this prototype loads it again.
        if (record)
        {
            m_AnimationInfo.emplace(prototypeName, record);
        }
    }
    const auto waiters = std::move(load->waiters);
    // Only locals are used from here on, so a waiter may call back into the manager and change its
    // maps.
    for (const auto& waiter : waiters)
    {
        waiter(record);
    }
}

// Reads the sections in file order: clip list, optional extra bones, bone textures. Each reader
// call leaves the position where the next one begins, so the order cannot change. Returns null,
// after logging, when a section throws.
std::shared_ptr<InstanceAnimationInfo> AnimationManager::Read(const std::string& prototypeName,
                                                              const std::vector<std::uint8_t>& bytes)
{
    AnimationInstancingAotMgr* mgr = AnimationInstancingAotMgr::Instance();
    if (mgr == nullptr || mgr->IsDestroyed())
    {
        return nullptr;
    }
    try
    {
        BakedDataReader reader(bytes);
        auto record = std::make_shared<InstanceAnimationInfo>();
        record->listAniInfo =
            std::make_shared<const std::vector<AnimationInfo>>(ReadAnimationInfoList(reader));
        // Peeks at the section's first byte before ReadExtraBoneInfo moves past it; non-zero means
        // extra bones are present. Testing Remaining() first keeps the index inside the bytes. The
        // section is read either way, because the texture import must start after it.
        const bool hasExtra = reader.Remaining() > 0 && bytes[reader.Position()] != 0;
        ExtraBoneInfo extra = ReadExtraBoneInfo(reader);
        if (hasExtra)
        {
            record->extraBoneInfo = std::make_shared<const ExtraBoneInfo>(std::move(extra));
        }
        // The import checks its whole section first and leaves nothing behind when it fails.
        record->boneTextureIndex = mgr->ImportAnimationTexture(prototypeName, reader);
        record->boneMatrix4x4Cache = std::make_shared<BoneMatrixCache>();
        return record;
    }
    catch (const std::exception& e)
    {
        LogEngine(Platform::LogType::Exception, e.what());
        LogEngine(Platform::LogType::Error, "[AnimationManager](FindAnimationInfo) baked animation file of " +
                                                prototypeName + " not loaded: " + e.what());
        return nullptr;
    }
}

// The callback gets only the name and also runs when the load failed; use FindLoaded to learn
// whether a record exists.
void AnimationManager::PreLoadAnimationInfo(const std::string& prototypeName, PreloadCallback callBack)
{
    FindAnimationInfo(prototypeName,
                      [prototypeName, callBack = std::move(callBack)](std::shared_ptr<InstanceAnimationInfo>)
                      {
                          if (callBack)
                          {
                              callBack(prototypeName);
                          }
                      });
}

// Taking a user cancels a release already scheduled for the prototype, so data reused within the
// delay is not loaded again. Each call needs one matching unregister.
void AnimationManager::RegisterAnimationInstancingUser(const std::string& prototypeName)
{
    if (prototypeName.empty())
    {
        return;
    }
    m_PendingPrototypeReleaseDeadline.erase(prototypeName);
    ++m_AnimationInstancingUserCountByPrototype[prototypeName];
}

// Drops one user. A count of 3 becomes 2 and nothing else happens; a count of 1 removes the entry
// and starts the release delay. Unknown names are ignored, so a surplus unregister neither goes
// negative nor moves an existing deadline.
void AnimationManager::UnregisterAnimationInstancingUser(const std::string& prototypeName)
{
    if (prototypeName.empty())
    {
        return;
    }
    const auto found = m_AnimationInstancingUserCountByPrototype.find(prototypeName);
    if (found == m_AnimationInstancingUserCountByPrototype.end())
    {
        return;
    }
    if (found->second - 1 > 0)
    {
        --found->second;
        return;
    }
    m_AnimationInstancingUserCountByPrototype.erase(found);
    // Nothing is freed here; a later ProcessPendingPrototypeReleases call does that once the
    // deadline has passed.
    m_PendingPrototypeReleaseDeadline[prototypeName] =
        Detail::UnscaledTime() + s_PrototypeReleaseDelaySeconds;
}

// Frees prototypes whose delay has run out. Release happens at the first call at or after the
// deadline, so the real delay also depends on how often this is called.
void AnimationManager::ProcessPendingPrototypeReleases()
{
    if (m_PendingPrototypeReleaseDeadline.empty())
    {
        return;
    }
    const double now = Detail::UnscaledTime();
    // Due names are collected first because erasing from the deadline map while walking it would
    // invalidate the iterator. The scratch vector is a member so that its capacity is reused.
    m_PendingPrototypeReleaseScratch.clear();
    for (const auto& [name, deadline] : m_PendingPrototypeReleaseDeadline)
    {
        if (deadline <= now)
        {
            m_PendingPrototypeReleaseScratch.push_back(name);
        }
    }
    for (const std::string& name : m_PendingPrototypeReleaseScratch)
    {
        m_PendingPrototypeReleaseDeadline.erase(name);
        const auto users = m_AnimationInstancingUserCountByPrototype.find(name);
        // A prototype with users loses its deadline but keeps its data; it is queued again when
        // its last user leaves.
        if (users == m_AnimationInstancingUserCountByPrototype.end() || users->second <= 0)
        {
            TryReleasePrototypeResources(name);
        }
    }
    m_PendingPrototypeReleaseScratch.clear();
}

// Forgets the deadlines without freeing anything. A prototype dropped this way stays loaded until
// a later unregister queues it again, and ForceReleasePrototypeResources returns false for it
// meanwhile.
void AnimationManager::ClearDeferredPrototypeReleases()
{
    m_PendingPrototypeReleaseDeadline.clear();
    m_PendingPrototypeReleaseScratch.clear();
}

// Skips the delay, but only for a prototype already waiting for release. Returns false for an
// empty name, one not queued, or one still in use; in the last case the deadline is dropped too.
bool AnimationManager::ForceReleasePrototypeResources(const std::string& prototypeName)
{
    if (prototypeName.empty() || !m_PendingPrototypeReleaseDeadline.contains(prototypeName))
    {
        return false;
    }
    m_PendingPrototypeReleaseDeadline.erase(prototypeName);
    const auto users = m_AnimationInstancingUserCountByPrototype.find(prototypeName);
    if (users != m_AnimationInstancingUserCountByPrototype.end() && users->second > 0)
    {
        LogEngine(Platform::LogType::Warning,
                  "[AnimationManager] ForceReleasePrototypeResources: removed from "
                  "pending queue without freeing (still referenced, count=" +
                      std::to_string(users->second) + "): " + prototypeName);
        return false;
    }
    TryReleasePrototypeResources(prototypeName);
    return true;
}

// Returns true when the queue held anything at the start, even if each name turned out to be in
// use and nothing was freed.
bool AnimationManager::ForceReleaseAllPrototypeResources()
{
    if (m_PendingPrototypeReleaseDeadline.empty())
    {
        return false;
    }
    // Works on a copy of the names, since the loop erases from the map they come from.
    std::vector<std::string> names;
    for (const auto& entry : m_PendingPrototypeReleaseDeadline)
    {
        names.push_back(entry.first);
    }
    for (const std::string& name : names)
    {
        if (!m_PendingPrototypeReleaseDeadline.contains(name))
        {
            continue;
        }
        m_PendingPrototypeReleaseDeadline.erase(name);
        const auto users = m_AnimationInstancingUserCountByPrototype.find(name);
        if (users != m_AnimationInstancingUserCountByPrototype.end() && users->second > 0)
        {
            LogEngine(Platform::LogType::Warning,
                      "[AnimationManager] ForceReleaseAllPrototypeResources: removed "
                      "from pending without freeing (still referenced, count=" +
                          std::to_string(users->second) + "): " + name);
            continue;
        }
        TryReleasePrototypeResources(name);
    }
    return true;
}

// Drops what is kept for the prototype without checking users; callers do that first. With no
// record loaded the index stays -1 and only the texture step is skipped.
void AnimationManager::TryReleasePrototypeResources(const std::string& prototypeName)
{
    int index = -1;
    if (auto found = m_AnimationInfo.find(prototypeName); found != m_AnimationInfo.end())
    {
        // Holders of the shared lists keep them; only the manager's reference goes.
        index = found->second->boneTextureIndex;
        // The index is copied out before this line because erasing may destroy the record.
        m_AnimationInfo.erase(found);
    }
    if (AnimationInstancingAotMgr* mgr = AnimationInstancingAotMgr::Instance())
    {
        mgr->Batcher().ReleasePrototypeScopedData(prototypeName);
        if (index >= 0)
        {
            // The name goes along with the index so that an entry belonging to another prototype
            // is not removed by mistake.
            mgr->RemoveAnimationTextureAt(index, prototypeName);
        }
    }
    AnimationInstancingBoneUpdater::ReleaseCachedBoneDataForPrototype(prototypeName);
}

// Keeps stored indices in step after a texture entry is removed. With index 2 removed, a record at
// 5 moves to 4 while one at 1 stays. The record is changed in place, so everyone sharing it sees
// the new index.
void AnimationManager::OnAnimationTextureSlotRemoved(int removedIndex)
{
    for (auto& [name, record] : m_AnimationInfo)
    {
        if (record->boneTextureIndex > removedIndex)
        {
            --record->boneTextureIndex;
        }
    }
}

// Does not start a load; null covers unknown, still loading and failed prototypes alike.
std::shared_ptr<InstanceAnimationInfo> AnimationManager::FindLoaded(const std::string& prototypeName) const
{
    const auto found = m_AnimationInfo.find(prototypeName);
    return found != m_AnimationInfo.end() ? found->second : nullptr;
}

int AnimationManager::UserCount(const std::string& prototypeName) const
{
    const auto found = m_AnimationInstancingUserCountByPrototype.find(prototypeName);
    return found != m_AnimationInstancingUserCountByPrototype.end() ? found->second : 0;
}

// The value is on the unscaled clock, comparable with Detail::UnscaledTime(), and is not a
// remaining duration.
std::optional<double> AnimationManager::PendingReleaseDeadline(const std::string& prototypeName) const
{
    const auto found = m_PendingPrototypeReleaseDeadline.find(prototypeName);
    return found != m_PendingPrototypeReleaseDeadline.end() ? std::optional<double>(found->second)
                                                            : std::nullopt;
}

// ---- bone tracks -----------------------------------------------------------------------------

std::shared_ptr<BoneTrackMap>
AnimationInstancingBoneUpdater::AcquireBoneTracks(const std::string& prototypeName)
{
    // The map is returned at once and may still be empty; the completion fills that same object
    // later, so updaters holding it see the tracks without asking again.
    const std::string address = std::string(k_BoneTrackAddressPrefix) + prototypeName;
    BoneTrackCache& cache = BoneTrackCacheMap();
    if (auto found = cache.find(address); found != cache.end())
    {
        return found->second;
    }
    auto entry = std::make_shared<BoneTrackMap>();
    // Stored before loading so that other updaters share this map and a completion running inside
    // the call can find it.
    cache.emplace(address, entry);
    const auto complete =
        [address, weak = std::weak_ptr<BoneTrackMap>(entry)](std::optional<std::vector<std::uint8_t>> bytes)
    {
        BoneTrackCache& map = BoneTrackCacheMap();
        const auto found = map.find(address);
        const std::shared_ptr<BoneTrackMap> mine = weak.lock();
        // True only while the cache still holds this load's own map, not one acquired for the
        // address after a release.
        const bool current = found != map.end() && found->second == mine;
        if (!bytes)
        {
            // Only this load's entry goes; a newer one for the address stays.
            if (current)
            {
                map.erase(found);
            }
            return;
        }
        // Neither the cache nor an updater holds the map any more, so parsing would serve nobody.
        // The weak reference is what lets an unused map go while its load is running.
        if (mine == nullptr)
        {
            return;
        }
        try
        {
            BakedDataReader reader(*bytes);
            ReadBoneTrackFile(reader, *mine);
        }
        catch (const std::exception& e)
        {
            LogEngine(Platform::LogType::Exception, e.what());
        }
    };
    if (AnimationInstancingAotMgr* mgr = AnimationInstancingAotMgr::Instance())
    {
        mgr->LoadTextAssetAsync(address, complete);
    }
    else
    {
        // Without a manager no load was started; removing the entry lets the next request try
        // again, while this caller keeps an empty map.
        cache.erase(address);
    }
    return entry;
}

void AnimationInstancingBoneUpdater::ReleaseCachedBoneDataForPrototype(const std::string& prototypeName)
{
    if (prototypeName.empty())
    {
        return;
    }
    BoneTrackCacheMap().erase(std::string(k_BoneTrackAddressPrefix) + prototypeName);
}

bool AnimationInstancingBoneUpdater::HasCachedBoneData(const std::string& prototypeName)
{
    return BoneTrackCacheMap().contains(std::string(k_BoneTrackAddressPrefix) + prototypeName);
}

// A load still in flight fills its map if an updater holds it; otherwise the bytes are dropped.
void AnimationInstancingBoneUpdater::ResetCache()
{
    BoneTrackCacheMap().clear();
}

AnimationInstancingBoneUpdater::AnimationInstancingBoneUpdater(
    Platform::WeakRef<const AnimationInstancing> instance)
    : m_AnimationInstancing(std::move(instance))
{
}

// Null both for a name not found by the Awake walk and for a hang point destroyed since.
Platform::SceneObject* AnimationInstancingBoneUpdater::HangPoint(std::string_view name) const
{
    const auto found = m_BoneMap.find(std::string(name));
    return found == m_BoneMap.end() ? nullptr : found->second.Get();
}

// Walks the object and its descendants, parents before children. Weak references are stored, so
// the map does not keep scene objects alive.
void AnimationInstancingBoneUpdater::CollectHangPoints(Platform::SceneObject& object)
{
    const std::string& name = object.Name();
    if (name.starts_with(k_HangPointPrefix))
    {
        // With duplicate names the first object met in the walk keeps the entry.
        m_BoneMap.try_emplace(name, object.Weak());
        // Tested inside the prefix check, so the root is found only because its name carries the
        // same prefix.
        if (name == k_HangPointRoot)
        {
            m_HangPointRoot = object.Weak();
        }
    }
    for (std::size_t i = 0; i < object.ChildCount(); ++i)
    {
        CollectHangPoints(object.Child(i));
    }
}

void AnimationInstancingBoneUpdater::Awake()
{
    CollectHangPoints(Object());
    // A reference given to the constructor takes precedence; otherwise the component on the same
    // object is used.
    if (!m_AnimationInstancing)
    {
        if (AnimationInstancing* own = Object().GetComponent<AnimationInstancing>())
        {
            m_AnimationInstancing = own->WeakAs<AnimationInstancing>();
        }
    }
    if (const AnimationInstancing* instance = m_AnimationInstancing.Get())
    {
        // The prototype name is read here, so it must be set on the instance before Awake runs.
        m_CurrentAnimationBoneInfoMap = AcquireBoneTracks(instance->prototypeName);
    }
}

void AnimationInstancingBoneUpdater::LateUpdate()
{
    // Cleared first so that an early return cannot leave last frame's pointer behind.
    m_CurrentAnimationBoneInfoList = nullptr;
    const AnimationInstancing* instance = m_AnimationInstancing.Get();
    if (instance == nullptr || m_CurrentAnimationBoneInfoMap == nullptr)
    {
        return;
    }
    // While the load is running the map has no such key, and the hang points simply keep their
    // pose.
    const auto entry = m_CurrentAnimationBoneInfoMap->find(k_CurrentTrackKey);
    if (entry == m_CurrentAnimationBoneInfoMap->end())
    {
        return;
    }
    m_CurrentAnimationBoneInfoList = &entry->second;
    // Without a current clip or a live root there is nothing to place the tracks by.
    const auto& clips = instance->aniInfo;
    // The negative test must come before the cast, which would turn -1 into a huge index.
    if (clips == nullptr || instance->currentAniIndex < 0 ||
        static_cast<std::size_t>(instance->currentAniIndex) >= clips->size())
    {
        return;
    }
    Platform::SceneObject* root = m_HangPointRoot.Get();
    if (root == nullptr)
    {
        return;
    }
    const float frame = instance->curFrame;
    // An exact match with the clip's last frame, 29 for a totalFrame of 30, resets the play time
    // and leaves the points where they are. A frame of 28.9 still goes on to sampling.
    if (frame ==
        static_cast<float>((*clips)[static_cast<std::size_t>(instance->currentAniIndex)].totalFrame - 1))
    {
        m_PlayTime = 0.0f;
        return;
    }
    const glm::mat4 rootToWorld = root->LocalToWorldMatrix();
    const glm::quat rootRotation = root->Rotation();
    // Hang points right under the root (the usual rig) take their local pose through the root's
    // inverse, worked out once here: the same arithmetic as a world set, without one per point.
    const glm::mat4 worldToRoot = glm::inverse(rootToWorld);
    const glm::quat rootRotationInverse = glm::inverse(rootRotation);
    for (const AnimationBoneInfo& track : *m_CurrentAnimationBoneInfoList)
    {
        const auto found = m_BoneMap.find(track.boneName);
        if (found == m_BoneMap.end())
        {
            // Logged on each LateUpdate that reaches this track, and the remaining tracks are
            // still placed.
            LogEngine(Platform::LogType::Error,
                      "[InstancingAnimator]找不到挂点 " + Object().Name() + "--" + track.boneName);
            continue;
        }
        Platform::SceneObject* point = found->second.Get();
        if (point == nullptr)
        {
            continue; // destroyed since the set-up
        }
        const std::optional<Pose> pose = Sample(track, frame, rootToWorld, rootRotation);
        if (!pose)
        {
            continue;
        }
        // Frames count at 30 per second, so frame 45 gives 1.5 s. The value changes only when a
        // track was actually sampled.
        m_PlayTime = frame / 30.0f;
        if (point->Parent() == root)
        {
            // The sampled pose is in world space, so the root's inverse brings it back to the
            // child's local space.
            point->SetLocalPosition(glm::vec3(worldToRoot * glm::vec4(pose->position, 1.0f)));
            point->SetLocalRotation(glm::normalize(rootRotationInverse * pose->rotation));
        }
        else
        {
            // For a point deeper in the hierarchy the root's inverse would give a pose relative to
            // the wrong parent, so the world pose is set instead.
            point->SetPosition(pose->position);
            point->SetRotation(pose->rotation);
        }
    }
}

std::optional<AnimationInstancingBoneUpdater::Pose>
AnimationInstancingBoneUpdater::Sample(const AnimationBoneInfo& track, float frame,
                                       const glm::mat4& rootToWorld, const glm::quat& rootRotation)
{
    // Ensures that key i + 1 exists: with 30 keys frame 28.9 passes and 29 does not, and an empty
    // track yields nothing. The negated comparisons also reject NaN, which would pass the plain
    // opposite tests.
    if (!(frame >= 0.0f) || !(frame + 1.0f < static_cast<float>(track.frameInfoList.size())))
    {
        return std::nullopt;
    }
    const float t = frame / 30.0f;
    const auto i = static_cast<std::size_t>(std::floor(frame));
    const BoneFrameInfo& a = track.frameInfoList[i];
    const BoneFrameInfo& b = track.frameInfoList[i + 1];
    const glm::vec3 pA = glm::vec3(rootToWorld * glm::vec4(a.localPosition, 1.0f));
    const glm::vec3 pB = glm::vec3(rootToWorld * glm::vec4(b.localPosition, 1.0f));
    // Equal key times give an infinite or NaN weight; the comparisons below then pick A or B.
    const float w = 1.0f - (b.time - t) / (b.time - a.time);
    const glm::quat qA = rootRotation * a.localRotation;
    // Starts as key A, which is the answer when the weight is negative or NaN.
    Pose pose{pA, qA};
    if (w >= 0.0f)
    {
        // The cap at 1 stops the position from running past key B and turns an infinite weight
        // into B itself.
        pose.position = glm::mix(pA, pB, std::min(w, 1.0f));
        glm::quat qB = rootRotation * b.localRotation;
        // q and -q are the same rotation; flipping the sign when the dot product is negative makes
        // the blend take the shorter way round.
        if (glm::dot(qA, qB) < 0.0f)
        {
            qB = -qB;
        }
        const float k = std::clamp(w, 0.0f, 1.0f);
        const glm::vec4 q = glm::mix(glm::vec4(qA.x, qA.y, qA.z, qA.w), glm::vec4(qB.x, qB.y, qB.z, qB.w), k);
        // Blending by component shortens the quaternion, so it is normalised again. The vector
        // holds x, y, z, w while this constructor takes w first.
        pose.rotation = glm::normalize(glm::quat(q.w, q.x, q.y, q.z));
    }
    return pose;
}

} // namespace Keldra::ObjectSystem
