#pragma once
/// @file AnimationData.h
/// @brief Baked clip records, extra bones and bone tracks of the crowd animation.

#include <cstdint>
#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <string>
#include <unordered_map>
#include <vector>

namespace Keldra::ObjectSystem
{

/// How a clip plays past its end (stored as int32 in the baked file).
enum class WrapMode : std::int32_t
{
    Default = 0, ///< as Once
    Once = 1,
    Loop = 2,
    PingPong = 4,
    ClampForever = 8,
};

/// A clip event (this system's record, in its field order; the file order differs).
struct AnimationEvent
{
    std::string function;
    std::int32_t intParameter = 0;
    float floatParameter = 0.0f;
    std::string stringParameter;
    std::string objectParameter;
    float time = 0.0f; ///< seconds from the clip's start
};

/// One baked clip.
struct AnimationInfo
{
    std::string animationName;
    std::int32_t animationNameHash = 0;
    std::int32_t totalFrame = 0;
    std::int32_t fps = 0;
    std::int32_t animationIndex = 0; ///< global frame of the clip's first frame
    std::int32_t textureIndex = 0;   ///< slot in the prototype's bone texture array
    bool rootMotion = false;
    WrapMode wrapMode = WrapMode::Default;
    std::vector<glm::vec3> velocity;        ///< per frame, only with root motion
    std::vector<glm::vec3> angularVelocity; ///< per frame, degrees per second
    std::vector<AnimationEvent> eventList;  ///< file order
};

/// Orders clips by name hash, ascending as signed 32-bit values.
struct ComparerHash
{
    bool operator()(const AnimationInfo& a, const AnimationInfo& b) const noexcept
    {
        return a.animationNameHash < b.animationNameHash;
    }
};

/// Transforms of a character that are not bones of its skinned meshes but animate with them.
struct ExtraBoneInfo
{
    std::vector<std::string> extraBone;
    std::vector<glm::mat4> extraBindPose; ///< same length as `extraBone`
};

/// One key of a baked bone track.
struct BoneFrameInfo
{
    float time = 0.0f;
    glm::vec3 localPosition{0.0f};
    glm::quat localRotation{1.0f, 0.0f, 0.0f, 0.0f}; ///< stored x, y, z, w in the file
};

/// A bone's track in the bone track file.
struct AnimationBoneInfo
{
    std::string boneName;
    std::vector<BoneFrameInfo> frameInfoList;
};

/// A bone matrix read from the bone texture, with the rotation of its normalised columns (taken
/// once, when the matrix is read).
struct BoneMatrixSample
{
    glm::mat4 matrix{1.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
};

/// Bone matrices read from the CPU copy of a prototype's bone textures, by clip, frame and bone.
using BoneMatrixCache = std::unordered_map<std::int64_t, BoneMatrixSample>;

} // namespace Keldra::ObjectSystem
