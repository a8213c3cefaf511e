#pragma once
/// @file AnimationManager.h
/// @brief Per-prototype animation data: loaded once, shared by reference count, freed two
/// minutes after the last user leaves; and the cache of baked bone tracks.
///
/// Threads: main thread only. Load completions may run inside the request.

#include "keldra/anim/AnimationData.h"
#include "keldra/anim/BakedAnimationFile.h"
#include "keldra/platform/scene/Scene.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Keldra::ObjectSystem
{

class AnimationInstancing;

/// What every instance of a prototype shares.
struct InstanceAnimationInfo
{
    int boneTextureIndex = -1;
    std::shared_ptr<const std::vector<AnimationInfo>> listAniInfo;
    std::shared_ptr<const ExtraBoneInfo> extraBoneInfo; ///< null: none in the file
    std::shared_ptr<BoneMatrixCache> boneMatrix4x4Cache;
};

class AnimationManager
{
public:
    static constexpr double s_PrototypeReleaseDelaySeconds = 120.0;

    /// Receives the prototype's record, or null when its baked file is not available or malformed.
    using AnimationInfoCallback = std::function<void(std::shared_ptr<InstanceAnimationInfo>)>;
    using PreloadCallback = std::function<void(const std::string& prototypeName)>;

    /// Created on first use.
    static AnimationManager& Instance();
    /// The instance if one exists (never creates one).
    static AnimationManager* TryInstance() noexcept;
    /// Drops the instance (tests and shutdown); records are released without freeing textures.
    static void DestroyInstance();

    /// Delivers the record of `prototypeName`: at once when loaded, else once its baked file has
    /// been fetched and read. Concurrent requests for one prototype share one fetch and one read.
    void FindAnimationInfo(const std::string& prototypeName, AnimationInfoCallback callBack);
    /// Loads without an instance; `callBack` gets the name once the load has finished (either way).
    void PreLoadAnimationInfo(const std::string& prototypeName, PreloadCallback callBack);

    void RegisterAnimationInstancingUser(const std::string& prototypeName);
    void UnregisterAnimationInstancingUser(const std::string& prototypeName);

    /// Frees every pending prototype whose deadline has come and that has no users.
    void ProcessPendingPrototypeReleases();
    void ClearDeferredPrototypeReleases();
    bool ForceReleasePrototypeResources(const std::string& prototypeName);
    bool ForceReleaseAllPrototypeResources();

    /// Every record whose bone texture index is above `removedIndex` moves down by one.
    void OnAnimationTextureSlotRemoved(int removedIndex);

    // Inspection.
    std::shared_ptr<InstanceAnimationInfo> FindLoaded(const std::string& prototypeName) const;
    int UserCount(const std::string& prototypeName) const;
    std::optional<double> PendingReleaseDeadline(const std::string& prototypeName) const;
    std::size_t LoadedCount() const noexcept { return m_AnimationInfo.size(); }

private:
    struct PendingLoad
    {
        std::vector<AnimationInfoCallback> waiters;
    };

    void Complete(const std::string& prototypeName, std::optional<std::vector<std::uint8_t>> bytes);
    std::shared_ptr<InstanceAnimationInfo> Read(const std::string& prototypeName,
                                                const std::vector<std::uint8_t>& bytes);
    void TryReleasePrototypeResources(const std::string& prototypeName);

    // Keyed by the prototype name: names whose hashes collide stay apart.
    std::unordered_map<std::string, std::shared_ptr<InstanceAnimationInfo>> m_AnimationInfo;
    std::unordered_map<std::string, int> m_AnimationInstancingUserCountByPrototype;
    std::map<std::string, double> m_PendingPrototypeReleaseDeadline;
    std::vector<std::string> m_PendingPrototypeReleaseScratch;
    std::unordered_map<std::string, std::shared_ptr<PendingLoad>> m_PendingLoads;
};

/// Moves the hang points of a character (objects whose names start with "v_") along the baked
/// bone tracks of its prototype, so that what hangs there follows the GPU-animated body.
///
/// At `Awake` it collects the hang points below its object (the object included, hierarchy order,
/// the first of a name wins; the last "v_root" is the root) and acquires the prototype's tracks.
/// Each `LateUpdate`, after playback advanced the instance, it samples the tracks under key 0 at
/// the instance's current frame. Hang points, the root and the instance are weak: one that is gone
/// is skipped. The tracks, shared by every character of a prototype, are cached per address.
///
/// Threads: main thread only.
class AnimationInstancingBoneUpdater : public Platform::Component
{
public:
    static constexpr std::string_view k_HangPointRoot = "v_root";
    static constexpr std::string_view k_HangPointPrefix = "v_";
    static constexpr std::int32_t k_CurrentTrackKey = 0;

    /// `instance`: the animated instance whose prototype names the tracks; none: the one on the
    /// same object, looked up at `Awake`.
    explicit AnimationInstancingBoneUpdater(Platform::WeakRef<const AnimationInstancing> instance = {});

    /// Seconds of the last applied frame (0 at the clip's last frame).
    float PlayTime() const noexcept { return m_PlayTime; }
    /// The hang point of `name`, or null when there is none or it is gone.
    Platform::SceneObject* HangPoint(std::string_view name) const;
    std::size_t HangPointCount() const noexcept { return m_BoneMap.size(); }

    /// The tracks of `prototypeName` (address "ani_bone_" + name): the cached entry, or a new
    /// empty one that fills when the file arrives. A load that yields nothing removes the address
    /// from the cache only while the cache still holds this entry.
    static std::shared_ptr<BoneTrackMap> AcquireBoneTracks(const std::string& prototypeName);
    static void ReleaseCachedBoneDataForPrototype(const std::string& prototypeName);
    static bool HasCachedBoneData(const std::string& prototypeName);
    static void ResetCache();

    struct Pose
    {
        glm::vec3 position;
        glm::quat rotation;
    };
    /// The world pose of a hang point at clip frame `frame` (tracks at 30 frames per second) under
    /// a root at (`rootPosition`, `rootRotation`) whose `rootToWorld` places track positions; none
    /// unless frame + 1 is below the track's frame count.
    static std::optional<Pose> Sample(const AnimationBoneInfo& track, float frame,
                                      const glm::mat4& rootToWorld, const glm::quat& rootRotation);

protected:
    void Awake() override;
    void LateUpdate() override;

private:
    void CollectHangPoints(Platform::SceneObject& object);

    Platform::WeakRef<const AnimationInstancing> m_AnimationInstancing;
    std::shared_ptr<BoneTrackMap> m_CurrentAnimationBoneInfoMap; ///< kept even when the load fails
    const std::vector<AnimationBoneInfo>* m_CurrentAnimationBoneInfoList = nullptr;
    std::unordered_map<std::string, Platform::WeakRef<Platform::SceneObject>> m_BoneMap;
    Platform::WeakRef<Platform::SceneObject> m_HangPointRoot;
    float m_PlayTime = 0.0f;
};

} // namespace Keldra::ObjectSystem
