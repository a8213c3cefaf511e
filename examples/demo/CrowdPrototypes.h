#pragma once
// The crowd's two character prototypes: one skeleton (proportioned per prototype) and three clips
// each. The build bakes them (CrowdBake.cpp, through keldra-animbake's library) and the crowd step
// builds its characters' bones and bind poses from the same tables, so both agree on the order.

#include <array>
#include <glm/glm.hpp>
#include <string_view>

namespace Keldra::Demo::Crowd
{

inline constexpr int k_BoneCount = 8;
inline constexpr std::array<std::string_view, k_BoneCount> k_BoneNames = {
    "Root", "Hips", "Spine", "Head", "LeftLeg", "RightLeg", "LeftHand", "RightHand"};
inline constexpr std::array<int, k_BoneCount> k_BoneParents = {-1, 0, 1, 2, 1, 1, 2, 2};
/// The skinned mesh moves the first seven bones; the last is an extra bone (baked after them)
/// that carries the attachment.
inline constexpr int k_SkinnedBones = 7;
inline constexpr std::string_view k_AttachBone = "RightHand";

inline constexpr std::string_view k_IdleClip = "Idle";
inline constexpr std::string_view k_WalkClip = "Walk";
/// The walk's event, fired as each foot comes down.
inline constexpr std::string_view k_FootstepEvent = "OnFootstep";

struct Prototype
{
    std::string_view name;
    float height;           ///< scales the bind pose
    std::string_view third; ///< the third clip
    int idleFrames;
    int walkFrames;
    float walkSpeed;    ///< metres per second, root motion along +z
    float swingDegrees; ///< legs and arm during the walk
};

inline constexpr std::array<Prototype, 2> k_Prototypes = {
    Prototype{"DemoKnight", 1.1f, "LookAround", 60, 30, 1.5f, 25.0f},
    Prototype{"DemoPeasant", 0.95f, "Work", 48, 36, 1.1f, 20.0f},
};

/// Bind position of `bone`, local to its parent.
inline glm::vec3 BindPosition(int bone, float height)
{
    switch (bone)
    {
    case 1:
        return {0.0f, 0.95f * height, 0.0f};
    case 2:
        return {0.0f, 0.3f * height, 0.0f};
    case 3:
        return {0.0f, 0.4f * height, 0.0f};
    case 4:
        return {-0.12f, 0.0f, 0.0f};
    case 5:
        return {0.12f, 0.0f, 0.0f};
    case 6:
        return {-0.3f, 0.25f * height, 0.0f};
    case 7:
        return {0.3f, 0.25f * height, 0.0f};
    default:
        return {0.0f, 0.0f, 0.0f};
    }
}

} // namespace Keldra::Demo::Crowd
