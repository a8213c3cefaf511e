// keldra-animbake run as a user runs it: write a prototype, dump it, and its refusals.
#ifdef KELDRA_ANIMBAKE_PATH
#include "ToolProcess.h"
#include "keldra/anim/AnimationNameHash.h"
#include "keldra/anim/BakedAnimationFile.h"
#include "support/HostFixture.h"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace
{

using Keldra::Tools::Test::RunTool;
using Json = nlohmann::json;

// A prototype that reaches the cases below: a chain of three bones, a turning clip with one event,
// a keyed clip and a clip in a second texture. Frames are packed one clip after another within a
// texture, so walk takes 0 to 9 of texture 0, idle takes 10 to 14, and die starts again at 0 in
// texture 1. Changing a frame count shifts the indices and matrix arguments the tests use.
constexpr const char* k_Spec = R"({"name":"soldier",
 "bones":[{"name":"root"},{"name":"spine","parent":0,"position":[0,1,0]},{"name":"v_weapon","parent":1,"position":[0.5,0,0]}],
 "clips":[{"name":"walk","frames":10,"fps":30,"wrapMode":2,"rootMotion":true,"velocity":[0,0,1],
           "rotate":{"bone":"spine","axis":[0,1,0],"degreesPerSecond":90},
           "events":[{"function":"OnStep","time":0.1,"int":3,"float":0.5,"string":"left","object":"fx"}]},
          {"name":"idle","frames":5,"keys":[{"bone":"spine","frame":0,"position":[0,1,0]},{"bone":"spine","frame":4,"position":[0,2,0]}]},
          {"name":"die","frames":3,"texture":1}],
 "extraBones":["v_weapon"]})";

class AnimBakeTool : public ::testing::Test
{
protected:
    std::string Path(const std::string& name) { return (m_Temp.Path() / name).string(); }
    // The stream is a temporary that dies at the end of the statement, so the text is flushed and
    // the file closed before a tool run opens it.
    void WriteText(const std::string& name, const std::string& text) { std::ofstream(Path(name)) << text; }
    Keldra::Testing::TempDir m_Temp;
};

TEST_F(AnimBakeTool, WrittenFilesDumpTheirRecordsAndMatrices)
{
    WriteText("spec.json", k_Spec);
    const auto write = RunTool({KELDRA_ANIMBAKE_PATH, "write", Path("spec.json"), Path("out")});
    ASSERT_EQ(write.exitCode, 0) << write.err;
    // A matrix argument reads texture:frame:bone. 0:14:1 is idle's last frame, 10 + 4, for the
    // spine; 0:3:1 is walk's frame 3 for the spine; 1:2:2 is die's last frame for v_weapon.
    const auto dump = RunTool({KELDRA_ANIMBAKE_PATH, "dump", Path("out/ani_tex_soldier"), "--matrix",
                               "0:14:1", "--matrix", "0:3:1", "--matrix", "1:2:2"});
    ASSERT_EQ(dump.exitCode, 0) << dump.err;
    const Json out = Json::parse(dump.out);
    ASSERT_EQ(out["clips"].size(), 3u);
    // Sorted by the name hash.
    for (std::size_t i = 1; i < 3; ++i)
    {
        // Less-or-equal rather than less, since two names may share a hash. The clips are looked
        // up by name below and not by position.
        EXPECT_LE(
            Keldra::ObjectSystem::AnimationNameHash(out["clips"][i - 1]["animationName"].get<std::string>()),
            Keldra::ObjectSystem::AnimationNameHash(out["clips"][i]["animationName"].get<std::string>()));
    }
    for (const Json& clip : out["clips"])
    {
        if (clip["animationName"] == "idle")
        {
            EXPECT_EQ(clip["animationIndex"], 10); // after walk's 10 frames in slot 0
            EXPECT_EQ(clip["textureIndex"], 0);
        }
        if (clip["animationName"] == "walk")
        {
            EXPECT_EQ(clip["rootMotion"], true);
            EXPECT_EQ(clip["wrapMode"], 2);
            ASSERT_EQ(clip["eventList"].size(), 1u);
            EXPECT_EQ(clip["eventList"][0]["function"], "OnStep");
            EXPECT_EQ(clip["eventList"][0]["intParameter"], 3);
            EXPECT_EQ(clip["eventList"][0]["objectParameter"], "fx");
        }
    }
    EXPECT_EQ(out["extraBone"], Json::array({"v_weapon"}));
    // A bone matrix takes four pixels, so a frame of three bones takes 3 x 4 = 12. The 48-pixel
    // width holds four such blocks side by side.
    EXPECT_EQ(out["blockWidth"], 12);
    EXPECT_EQ(out["blockHeight"], 1);
    ASSERT_EQ(out["textures"].size(), 2u);
    EXPECT_EQ(out["textures"][0]["width"], 48);
    ASSERT_EQ(out["matrices"].size(), 3u);
    // idle's last frame: the spine moved from y 1 to y 2, so its skinning matrix translates by +1.
    const Json& lifted = out["matrices"][0]["rows"];
    EXPECT_FLOAT_EQ(lifted[1][3].get<float>(), 1.0f);
    EXPECT_FLOAT_EQ(lifted[0][0].get<float>(), 1.0f);
    // walk frame 3 at 90 degrees per second: the spine has turned 9 degrees about y.
    const Json& turned = out["matrices"][1]["rows"];
    // 3 / 30 s x 90 degrees gives the 9. Row 0 of a turn about y holds cos in column 0 and sin in
    // column 2, and the y axis stays as it was.
    EXPECT_NEAR(turned[0][0].get<float>(), std::cos(glm::radians(9.0f)), 1e-3);
    EXPECT_NEAR(turned[0][2].get<float>(), std::sin(glm::radians(9.0f)), 1e-3);
    EXPECT_NEAR(turned[1][1].get<float>(), 1.0f, 1e-3);
    // die is alone in slot 1 and holds the bind pose: identity.
    const Json& bind = out["matrices"][2]["rows"];
    EXPECT_EQ(bind, Json::parse("[[1,0,0,0],[0,1,0,0],[0,0,1,0]]"));

    // The bone track file reads back: key 0, the extra bone, walk's 10 frames at 30 per second.
    std::ifstream tracks(Path("out/ani_bone_soldier"), std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(tracks)), {});
    Keldra::ObjectSystem::BakedDataReader reader(bytes);
    Keldra::ObjectSystem::BoneTrackMap map;
    Keldra::ObjectSystem::ReadBoneTrackFile(reader, map);
    // Checked before map[0] is used, because operator[] would insert an empty entry for a key that
    // is not there.
    ASSERT_EQ(map.count(0), 1u);
    ASSERT_EQ(map[0].size(), 1u);
    EXPECT_EQ(map[0][0].boneName, "v_weapon");
    ASSERT_EQ(map[0][0].frameInfoList.size(), 10u);
    EXPECT_FLOAT_EQ(map[0][0].frameInfoList[3].time, 3.0f / 30.0f);
}

// Separates the exit codes: 1 for input that was read and refused, 2 for a wrong command line, 3
// for a file that is not there, 0 for help.
TEST_F(AnimBakeTool, MalformedFilesExitOneWithTheOffsetAndUsageErrorsExitTwo)
{
    WriteText("spec.json", k_Spec);
    ASSERT_EQ(RunTool({KELDRA_ANIMBAKE_PATH, "write", Path("spec.json"), Path("out")}).exitCode, 0);
    std::ifstream in(Path("out/ani_tex_soldier"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Five bytes off the end leave the last pixel block short. Its 384 bytes are what a 48 x 1
    // image takes at 8 bytes a pixel.
    WriteText("cut", bytes.substr(0, bytes.size() - 5));
    const auto cut = RunTool({KELDRA_ANIMBAKE_PATH, "dump", Path("cut")});
    EXPECT_EQ(cut.exitCode, 1);
    EXPECT_NE(cut.FirstErrorLine().find("short read: texture data length 384"), std::string::npos) << cut.err;
    EXPECT_NE(cut.FirstErrorLine().find(" at byte "), std::string::npos) << cut.err;

    // The argument is well formed and the file whole, but texture 0 has just 15 frames, so this
    // counts as refused input (1) and not as a usage error (2).
    const auto outside =
        RunTool({KELDRA_ANIMBAKE_PATH, "dump", Path("out/ani_tex_soldier"), "--matrix", "0:999:0"});
    EXPECT_EQ(outside.exitCode, 1);

    WriteText("bad.json", R"({"name":"x","bones":[{"name":"a","parent":3}],"clips":[]})");
    EXPECT_EQ(RunTool({KELDRA_ANIMBAKE_PATH, "write", Path("bad.json"), Path("o2")}).exitCode, 1);

    // The last two lists name the cut file, which exits 1 when it is dumped; getting 2 shows that
    // the arguments are judged before the file's content.
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 {"bake"},
                                                 {"write", Path("spec.json")},
                                                 {"dump"},
                                                 {"dump", Path("cut"), "--matrix", "1:2"},
                                                 {"dump", Path("cut"), "--format", "float"}})
    {
        std::vector<std::string> command{KELDRA_ANIMBAKE_PATH};
        command.insert(command.end(), args.begin(), args.end());
        EXPECT_EQ(RunTool(command).exitCode, 2) << (args.empty() ? "" : args[0]);
    }
    const auto help = RunTool({KELDRA_ANIMBAKE_PATH, "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("Exit status"), std::string::npos);
    EXPECT_EQ(RunTool({KELDRA_ANIMBAKE_PATH, "dump", Path("missing")}).exitCode, 3);
}

} // namespace
#endif
