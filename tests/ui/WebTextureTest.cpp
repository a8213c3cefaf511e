// The web texture: downloads from a real HTTP server on loopback, the retry count and its single
// error line, connection errors, bad image data, replacement of a running download and the
// textures it owns.
#include "keldra/platform/http/Http.h"
#include "keldra/platform/render/Render.h"
#include "keldra/ui/UiWidgets.h"
#include "platform/http/LoopbackServer.h"
#include "support/HostFixture.h"

#include <png.h>

namespace Keldra::Testing
{
namespace
{

using namespace Core::AOT;
using namespace Platform::Render;
using Platform::UI::RawImage;

// The tests look for this at the very start of a logged line, so it has to match the downloader's
// text to the letter.
constexpr const char* k_ErrorPrefix = "[UIWebTextureDownloader](DownloadImage)DownloadImage Error-> ";

/// A PNG of `width` x `height` whose pixel (x, y) counting from the top is (x, y, 7, 255).
std::string MakePng(int width, int height)
{
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (int y = 0; y < height; ++y)
    {
        for (int x = 0; x < width; ++x)
        {
            std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                     static_cast<std::size_t>(x)) *
                                    4];
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(y);
            p[2] = 7;
            p[3] = 255;
        }
    }
    png_image image{};
    // libpng's simplified API refuses the structure unless its version is set.
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // Called twice: with a null buffer it only reports the size needed, then it writes into a
    // buffer of that size. The zero row stride means tightly packed rows, the top one first.
    EXPECT_NE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr), 0);
    std::string out(size, '\0');
    EXPECT_NE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr), 0);
    out.resize(size);
    return out;
}

// Fixture with one object carrying a RawImage and a downloader, and a loopback server that answers
// by path. The server's threads run Serve while the test thread steps the host's loop, so the
// answer counts sit behind the mutex.
class WebTextureTest : public HostTest
{
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        render = &Host().Get<IRender>();
        holder = &Platform::Scene().CreateObject("avatar");
        image = &holder->AddComponent<RawImage>();
        downloader = &holder->AddComponent<UIWebTextureDownloaderAOT>();
        server.SetHandler([this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
    }
    void TearDown() override
    {
        // Held responses are let go before the host is taken down, so no request is left waiting
        // for its answer during the teardown.
        server.ReleaseResponses();
        HostTest::TearDown();
    }

    void Serve(const httplib::Request& req, httplib::Response& res)
    {
        std::lock_guard lock(mutex);
        // Counts this request too: "/third.png" gets status 500 for n = 1 and 2 and the image from
        // n = 3 on.
        const int n = ++hits[req.path];
        if (req.path == "/ok.png" || (req.path == "/third.png" && n >= 3))
        {
            res.set_content(MakePng(3, 2), "image/png");
        }
        else if (req.path == "/b.png")
        {
            res.set_content(MakePng(5, 4), "image/png");
        }
        else if (req.path == "/huge.png")
        {
            // 5000 pixels wide, past the 4096 named in the expected error, yet small in bytes, so
            // the check on dimensions fails and not the body cap.
            res.set_content(MakePng(5000, 1), "image/png");
        }
        else if (req.path == "/broken.png")
        {
            std::string body = MakePng(3, 2);
            body.resize(body.size() / 2); // cut mid-data
            res.set_content(body, "image/png");
        }
        else if (req.path == "/big.png")
        {
            std::string body = MakePng(3, 2);
            body.resize((16u << 20) + 1); // past the HTTP facility's body cap: the transfer is cut
            res.set_content(body, "image/png");
        }
        else if (req.path == "/text.png")
        {
            res.set_content("<html>not an image</html>", "text/html");
        }
        else
        {
            res.status = req.path == "/third.png" ? 500 : 404;
            res.set_content("missing", "text/plain");
        }
    }
    /// Requests received for `path` (recorded on arrival, also while responses are held).
    int Hits(const std::string& path) const
    {
        const auto requests = server.Requests();
        return static_cast<int>(std::count_if(requests.begin(), requests.end(),
                                              [&](const RecordedRequest& r) { return r.path == path; }));
    }

    // Steps the loop until no download runs, for at most five seconds. True means only that the
    // download ended; whether it succeeded has to be read from the texture or the try count.
    bool RunUntilIdle()
    {
        return PumpUntil([this] { Loop().Step(); }, [this] { return !downloader->IsDownloading(); },
                         std::chrono::seconds(5));
    }

    std::mutex mutex;
    std::map<std::string, int> hits; ///< answers so far per path (the server's threads write it)
    LoopbackServer server;           ///< after what its handler uses: it stops first
    // Not owned: image and downloader go with holder, so a test must not use them once it has
    // destroyed it.
    IRender* render = nullptr;
    Platform::SceneObject* holder = nullptr;
    RawImage* image = nullptr;
    UIWebTextureDownloaderAOT* downloader = nullptr;
};

TEST_F(WebTextureTest, ShowsTheDownloadedTextureOpaque)
{
    downloader->SetUrl(server.Url("/ok.png"));
    // Checked before the loop is stepped: SetUrl itself has to hide the image.
    EXPECT_EQ(image->color.a, 0.0f) << "transparent while loading";
    ASSERT_TRUE(RunUntilIdle());
    const TextureHandle texture = downloader->RuntimeTexture();
    ASSERT_TRUE(texture);
    EXPECT_EQ(image->texture, texture);
    EXPECT_EQ(image->color, glm::vec4(1.0f));
    const TextureInfo* info = render->GetTextureInfo(texture);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->width, 3);
    EXPECT_EQ(info->height, 2);
    // Pixel x of stored row r starts at byte 4 * (3 * r + x), and its second byte is the source y.
    // Byte 1 is in row 0 with y = 1, byte 13 in row 1 with y = 0, and byte 8 is the red of x = 2,
    // so columns are not mirrored.
    const TextureData* data = render->GetTextureData(texture);
    ASSERT_NE(data, nullptr);
    // Rows bottom-up: the first stored row is the image's bottom row (y = 1).
    EXPECT_EQ(std::to_integer<int>(data->pixels[1]), 1);
    EXPECT_EQ(std::to_integer<int>(data->pixels[4 * 3 + 1]), 0);
    EXPECT_EQ(std::to_integer<int>(data->pixels[4 * 2 + 0]), 2);
    EXPECT_EQ(Hits("/ok.png"), 1);
    EXPECT_EQ(Log().Count(Platform::LogType::Error), 0u);
}

TEST_F(WebTextureTest, FailuresRetryThreeTimesThenLogOnceExceptConnectionErrors)
{
    struct Case
    {
        // For the server cases the path whose requests are counted; for the closed port only a
        // label.
        const char* path;
        std::string url;
        std::string logged; ///< empty: nothing logged
    };
    const Case cases[] = {
        {"/missing.png", server.Url("/missing.png"), "404"},
        {"/broken.png", server.Url("/broken.png"), "PNG"},
        {"/text.png", server.Url("/text.png"), "unsupported image format (not PNG)"},
        {"/huge.png", server.Url("/huge.png"), "exceeds the limit of 4096 per side"},
        {"/big.png", server.Url("/big.png"), "Data processing error"},
        {"closed port", "http://127.0.0.1:1/x.png", ""},
    };
    for (const Case& c : cases)
    {
        Log().Clear();
        // Made opaque again, so the transparency checked below comes from this case and not from
        // the one before.
        image->color = glm::vec4(1.0f);
        downloader->SetUrl(c.url);
        ASSERT_TRUE(RunUntilIdle()) << c.path;
        // The count goes up once per failure: the first attempt and three retries make 4.
        EXPECT_EQ(downloader->TryCount(), 4) << c.path;
        // Picks out the closed port, which never reaches the test's server. The colon matters: a
        // server port that ends in 1 puts "1/" in its URL, but not ":1/".
        if (c.url.find(":1/") == std::string::npos)
        {
            EXPECT_EQ(Hits(c.path), 4) << c.path << ": at most four attempts";
        }
        EXPECT_FALSE(downloader->RuntimeTexture()) << c.path;
        EXPECT_FALSE(image->texture) << c.path;
        EXPECT_EQ(image->color.a, 0.0f) << c.path << ": stays transparent";
        const auto errors = Log().Texts(Platform::LogType::Error);
        if (c.logged.empty())
        {
            EXPECT_TRUE(errors.empty()) << c.path << ": connection errors are not logged";
        }
        else
        {
            ASSERT_EQ(errors.size(), 1u) << c.path;
            EXPECT_EQ(errors[0].rfind(k_ErrorPrefix, 0), 0u) << errors[0];
            EXPECT_NE(errors[0].find(c.logged), std::string::npos) << errors[0];
        }
    }
}

TEST_F(WebTextureTest, ASuccessAfterTwoFailuresIsShown)
{
    downloader->SetUrl(server.Url("/third.png"));
    ASSERT_TRUE(RunUntilIdle());
    EXPECT_EQ(Hits("/third.png"), 3);
    // Failures are counted, not attempts: two failed and the third succeeded.
    EXPECT_EQ(downloader->TryCount(), 2);
    EXPECT_TRUE(image->texture);
    EXPECT_EQ(image->color, glm::vec4(1.0f));
    EXPECT_EQ(Log().Count(Platform::LogType::Error), 0u);
}

TEST_F(WebTextureTest, ANewUrlAbortsTheRunningDownloadAndReplacesTheOwnedTexture)
{
    downloader->SetUrl(server.Url("/ok.png"));
    ASSERT_TRUE(RunUntilIdle());
    const TextureHandle first = downloader->RuntimeTexture();
    ASSERT_TRUE(first);

    server.HoldResponses();
    downloader->SetUrl(server.Url("/missing.png"));
    // Waits until the request has reached the server, so it is really in flight when the next
    // SetUrl replaces it.
    ASSERT_TRUE(PumpUntil([this] { Loop().Step(); }, [this] { return Hits("/missing.png") == 1; }));
    downloader->SetUrl(server.Url("/b.png")); // replaces the held request
    server.ReleaseResponses();
    ASSERT_TRUE(RunUntilIdle());
    // Extra frames give the stopped download's late answer a chance to cause a retry before the
    // hits are checked.
    RunFrames(3);
    EXPECT_EQ(Hits("/missing.png"), 1) << "the stopped download does not retry";
    const TextureHandle second = downloader->RuntimeTexture();
    ASSERT_TRUE(second);
    EXPECT_EQ(render->GetTextureInfo(second)->width, 5);
    EXPECT_EQ(render->GetTextureInfo(first), nullptr) << "the replaced texture is destroyed";
    EXPECT_EQ(image->texture, second);
    EXPECT_EQ(Log().Count(Platform::LogType::Error), 0u);

    Platform::Scene().Destroy(*holder);
    RunFrames(1);
    EXPECT_EQ(render->GetTextureInfo(second), nullptr) << "destroying the component frees its texture";
}

TEST_F(WebTextureTest, DisableOrDestroyMidFlightLeavesNothingBehind)
{
    server.HoldResponses();
    downloader->SetUrl(server.Url("/ok.png"));
    ASSERT_TRUE(PumpUntil([this] { Loop().Step(); }, [this] { return Hits("/ok.png") == 1; }));
    // SetEnabled with SyncEnabled has to end the download at once, before the held answer is
    // released.
    downloader->SetEnabled(false);
    downloader->SyncEnabled();
    EXPECT_FALSE(downloader->IsDownloading());
    server.ReleaseResponses();
    RunFrames(5);
    EXPECT_FALSE(downloader->RuntimeTexture());
    EXPECT_FALSE(image->texture);

    downloader->SetEnabled(true);
    server.HoldResponses();
    downloader->SetUrl(server.Url("/ok.png"));
    // Two, because the recorded requests include the one from the first half of this test.
    ASSERT_TRUE(PumpUntil([this] { Loop().Step(); }, [this] { return Hits("/ok.png") == 2; }));
    Platform::Scene().Destroy(*holder);
    RunFrames(1);
    server.ReleaseResponses();
    RunFrames(5);
    // The HTTP facility may keep no request for a component that is gone.
    EXPECT_EQ(Host().Get<Platform::IHttp>().Pending(), 0u);
    EXPECT_EQ(Log().Count(Platform::LogType::Error), 0u);
}

TEST_F(WebTextureTest, WithoutATargetNothingIsRequested)
{
    // This object has no RawImage, so SetUrl has nowhere to show a result and must not start a
    // request.
    Platform::SceneObject& bare = Platform::Scene().CreateObject("bare");
    auto& lonely = bare.AddComponent<UIWebTextureDownloaderAOT>();
    lonely.SetUrl(server.Url("/ok.png"));
    EXPECT_FALSE(lonely.IsDownloading());
    RunFrames(2);
    EXPECT_EQ(Hits("/ok.png"), 0);
}

} // namespace
} // namespace Keldra::Testing
