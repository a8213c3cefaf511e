// keldra-demo-crowdbake OUTDIR: bakes the crowd's prototypes (CrowdPrototypes.h) into OUTDIR
// through keldra-animbake's library. Run by the build.
#include "AnimBake.h"
#include "CrowdPrototypes.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace
{

using Json = nlohmann::json;
using namespace Keldra::Demo::Crowd;

/// [x, y, z, w] of a rotation by `degrees` about the unit axis `axis`.
Json Rotation(glm::vec3 axis, float degrees)
{
    // A quaternion stores the sine and cosine of half the angle: 90 degrees about x gives roughly
    // [0.707, 0, 0, 0.707]. The axis must have unit length, or the result is no longer a unit
    // quaternion.
    const float half = glm::radians(degrees) * 0.5f;
    const float s = std::sin(half);
    return Json::array({axis.x * s, axis.y * s, axis.z * s, std::cos(half)});
}

Json Key(std::string_view bone, int frame, glm::vec3 axis, float degrees)
{
    return {{"bone", bone}, {"frame", frame}, {"rotation", Rotation(axis, degrees)}};
}

/// A looping clip whose bones swing from `degrees` to -`degrees` and back (a bone listed with a
/// negative sign swings the other way).
Json Swing(std::string_view name, int frames, std::initializer_list<std::pair<std::string_view, float>> bones,
           glm::vec3 axis)
{
    Json keys = Json::array();
    for (const auto& [bone, degrees] : bones)
    {
        // Frames count from 0, so the last key sits at frames - 1. It stops at 0.9 of the start
        // angle because the loop then goes on to frame 0. The 30-frame walk with 25 degrees gets
        // 25 at frame 0, -25 at frame 15 and 22.5 at frame 29.
        keys.push_back(Key(bone, 0, axis, degrees));
        keys.push_back(Key(bone, frames / 2, axis, -degrees));
        keys.push_back(Key(bone, frames - 1, axis, degrees * 0.9f));
    }
    return {{"name", name}, {"frames", frames}, {"fps", 30}, {"wrapMode", 2}, {"keys", keys}};
}

// Builds the JSON that BakePrototype reads. Bones go in by table index, so a parent index refers
// to an earlier entry of the same array. Clip times assume the 30 fps that Swing writes: the
// second footstep falls at 15 / 30 = 0.5 s for a 36- or 30-frame walk's half of 15, and at 18 / 30
// = 0.6 s for a half of 18.
Json Description(const Prototype& p)
{
    const glm::vec3 x(1.0f, 0.0f, 0.0f);
    const glm::vec3 y(0.0f, 1.0f, 0.0f);
    Json bones = Json::array();
    for (int b = 0; b < k_BoneCount; ++b)
    {
        const glm::vec3 at = BindPosition(b, p.height);
        bones.push_back({{"name", k_BoneNames[static_cast<std::size_t>(b)]},
                         {"parent", k_BoneParents[static_cast<std::size_t>(b)]},
                         {"position", Json::array({at.x, at.y, at.z})}});
    }
    Json idle = Swing(k_IdleClip, p.idleFrames, {{"Spine", 2.0f}}, x);
    // The right leg gets the negated angle, so the legs are in opposite phase: at frame 0 one is
    // at +25 degrees and the other at -25 for DemoKnight.
    Json walk = Swing(
        k_WalkClip, p.walkFrames,
        {{"LeftLeg", p.swingDegrees}, {"RightLeg", -p.swingDegrees}, {"RightHand", -p.swingDegrees}}, x);
    walk["rootMotion"] = true;
    walk["velocity"] = Json::array({0.0f, 0.0f, p.walkSpeed});
    // One footstep as each foot comes down: at the start and halfway.
    walk["events"] = Json::array({{{"function", k_FootstepEvent}, {"time", 0.0f}, {"int", 0}},
                                  {{"function", k_FootstepEvent},
                                   {"time", static_cast<float>(p.walkFrames / 2) / 30.0f},
                                   {"int", 1}}});
    // Any third clip name other than "Work" gets the 60-frame head turn about y.
    Json third = p.third == "Work" ? Swing(p.third, 40, {{"Spine", 20.0f}, {"RightHand", -40.0f}}, x)
                                   : Swing(p.third, 60, {{"Head", 40.0f}}, y);
    return {{"name", p.name},
            {"bones", bones},
            {"clips", Json::array({idle, walk, third})},
            {"extraBones", Json::array({k_AttachBone})}};
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: keldra-demo-crowdbake OUTDIR\n");
        return 2;
    }
    try
    {
        for (const Prototype& prototype : k_Prototypes)
        {
            const Keldra::Tools::BakedPrototype baked = Keldra::Tools::BakePrototype(Description(prototype));
            // An empty string means success. The first problem ends the run, and files written for
            // earlier prototypes stay in OUTDIR.
            if (const std::string problem = Keldra::Tools::WriteBakedPrototype(baked, argv[1]);
                !problem.empty())
            {
                std::fprintf(stderr, "keldra-demo-crowdbake: %s\n", problem.c_str());
                return 3;
            }
            std::printf("baked %s: %zu + %zu bytes\n", baked.name.c_str(), baked.animationFile.size(),
                        baked.boneTrackFile.size());
        }
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "keldra-demo-crowdbake: %s\n", e.what());
        return 1;
    }
    return 0;
}
