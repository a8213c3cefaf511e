// The demo player drawing with the OpenGL ES backend: `--render gles --capture DIR` writes PNG
// frames of the field, and the crowd adds its characters to them.
#include "support/Emulation.h"

#if KELDRA_PLAYER_HAS_GLES
#include "keldra/platform/render/gles/PngImage.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Keldra::PlayerCapture
{
namespace
{

namespace fs = std::filesystem;
using Platform::Render::RgbaImage;

/// Runs `args` with its output into `log`; the exit code, or -1 when it did not end within the
/// deadline (it is killed then).
int RunProgram(const std::vector<std::string>& args, const fs::path& log, std::chrono::seconds deadline)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
    {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    const std::string logPath = log.string();
    const pid_t pid = fork();
    if (pid == 0)
    {
        if (std::FILE* out = std::freopen(logPath.c_str(), "w", stdout))
        {
            dup2(fileno(out), STDERR_FILENO);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    const auto end = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() > end)
        {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Text(const fs::path& file)
{
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class PlayerCaptureTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KELDRA_SKIP_SUBPROCESSES_UNDER_EMULATION();
        std::random_device random;
        m_Root = fs::temp_directory_path() /
                 ("keldra-capture-test-" + std::to_string(getpid()) + "-" + std::to_string(random()));
        fs::create_directories(m_Root);
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_Root, ec);
    }

    /// A fresh demo directory and a run of 30 frames captured every 10th at 160x90; the frames.
    std::vector<RgbaImage> Capture(const std::string& name, int crowd)
    {
        const fs::path demo = m_Root / name;
        fs::create_directories(demo / "persistent");
        fs::copy_file(fs::path(KELDRA_DEMO_DIR) / "config.json", demo / "config.json");
        fs::copy(fs::path(KELDRA_DEMO_DIR) / "package", demo / "package", fs::copy_options::recursive);
        const fs::path frames = m_Root / (name + "-frames");
        const fs::path log = m_Root / (name + ".log");
        const int code =
            RunProgram({KELDRA_PLAYER, "--demo", demo.string(), "--frames", "30", "--crowd",
                        std::to_string(crowd), "--render", "gles", "--capture", frames.string(),
                        "--capture-every", "10", "--size", "160x90", "--zoom", "3", "--timeout", "60"},
                       log, std::chrono::seconds(90));
        EXPECT_EQ(code, 0) << Text(log);
        std::vector<RgbaImage> images;
        for (const char* file : {"frame_000010.png", "frame_000020.png", "frame_000030.png"})
        {
            RgbaImage image;
            std::string error;
            EXPECT_TRUE(Platform::Render::ReadPng(frames / file, image, error)) << file << ": " << error;
            EXPECT_EQ(image.width, 160);
            EXPECT_EQ(image.height, 90);
            images.push_back(std::move(image));
        }
        return images;
    }

    fs::path m_Root;
};

/// Pixels that differ from the frame's top-left corner (the sky: nothing is drawn that high).
int Drawn(const RgbaImage& image)
{
    if (image.pixels.empty())
    {
        return 0;
    }
    const std::uint8_t* sky = image.At(0, 0);
    int n = 0;
    for (int y = 0; y < image.height; ++y)
    {
        for (int x = 0; x < image.width; ++x)
        {
            const std::uint8_t* p = image.At(x, y);
            n += (p[0] != sky[0] || p[1] != sky[1] || p[2] != sky[2]) ? 1 : 0;
        }
    }
    return n;
}

int Differing(const RgbaImage& a, const RgbaImage& b)
{
    if (a.pixels.size() != b.pixels.size())
    {
        return -1;
    }
    int n = 0;
    for (std::size_t i = 0; i < a.pixels.size(); i += 4)
    {
        n += (a.pixels[i] != b.pixels[i] || a.pixels[i + 1] != b.pixels[i + 1] ||
              a.pixels[i + 2] != b.pixels[i + 2])
                 ? 1
                 : 0;
    }
    return n;
}

TEST_F(PlayerCaptureTest, FramesShowTheFieldAndTheCrowdAddsItsCharacters)
{
    const std::vector<RgbaImage> field = Capture("field", 0);
    const std::vector<RgbaImage> crowd = Capture("crowd", 400);
    ASSERT_EQ(field.size(), crowd.size());
    for (std::size_t i = 0; i < field.size(); ++i)
    {
        // The scenery covers part of each frame; the same run with a crowd differs only where
        // characters stand (everything else is deterministic).
        const int drawn = Drawn(field[i]);
        EXPECT_GT(drawn, 160 * 90 / 100) << "frame " << (i + 1) * 10;
        EXPECT_LT(drawn, 160 * 90) << "frame " << (i + 1) * 10;
        EXPECT_GT(Differing(field[i], crowd[i]), 0) << "frame " << (i + 1) * 10;
    }
}

} // namespace
} // namespace Keldra::PlayerCapture

#endif
