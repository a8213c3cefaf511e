/*
 * Runs the curl-based HTTP client against a loopback server in the same process. Send returns a
 * request handle, and Poll has to be called repeatedly for transfers to move on and their
 * callbacks to run, so a typical test sends, pumps until the callback has set a flag, and then
 * compares the response with what the server recorded. Requests that can't start are the exception
 * and finish inside Send. Where a test needs requests to stay in flight, it makes the server hold
 * its responses first. Other cases cover the concurrency limit, release, URL encoding and local
 * files.
 */
#include "platform/http/LoopbackServer.h"

#include "keldra/platform/http/curl/CurlHttp.h"

#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace Keldra::Platform
{
namespace
{

using Testing::LoopbackServer;
using Testing::PumpUntil;

class CurlHttpTest : public ::testing::Test
{
protected:
    // Hands Poll to PumpUntil as the step that moves transfers on. The callers assert the result,
    // so a done condition not met within the limit ends the test there.
    bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        return PumpUntil([this] { m_Http->Poll(); }, done, limit);
    }

    // Declared before the client so that it is destroyed after it: the client drops its transfers
    // while the server still exists.
    LoopbackServer m_Server;
    std::unique_ptr<CurlHttp> m_Http = std::make_unique<CurlHttp>();
};

TEST_F(CurlHttpTest, GetDeliversBodyInALaterPoll)
{
    m_Server.SetHandler([](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    std::optional<HttpResponse> got;
    HttpRequest request = m_Http->Send(HttpRequestSpec::Get(m_Server.Url("/a"), std::chrono::seconds(5)),
                                       [&](const HttpResponse& r) { got = r; });
    EXPECT_FALSE(got.has_value()) << "a network request does not complete inside Send";
    ASSERT_TRUE(Pump([&] { return got.has_value(); }));

    EXPECT_EQ(got->result, HttpResult::Success);
    EXPECT_EQ(got->statusCode, 200);
    EXPECT_EQ(got->body, "hello");
    EXPECT_TRUE(got->error.empty());
    EXPECT_TRUE(request.IsDone());
    EXPECT_EQ(request.Response().body, "hello");
    EXPECT_EQ(m_Http->Pending(), 0u);
}

TEST_F(CurlHttpTest, PostSendsBodyAndHeadersAsGiven)
{
    // An empty value, separators and raw bytes above 0x7F: the body must arrive byte for byte,
    // with no form encoding applied.
    const std::string body = "traceId=&error=a&b=c\xE4\xB8\xAD";
    bool done = false;
    HttpRequest request = m_Http->Send(
        HttpRequestSpec::Post(m_Server.Url("/log"), body, "text/html; charset=utf-8", std::chrono::seconds(5)),
                                       [&](const HttpResponse&) { done = true; });
    ASSERT_TRUE(Pump([&] { return done; }));

    const auto requests = m_Server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/log");
    EXPECT_EQ(requests[0].contentType, "text/html; charset=utf-8");
    EXPECT_EQ(requests[0].body, body);
}

TEST_F(CurlHttpTest, FailuresFallIntoTheirCategories)
{
    m_Server.SetHandler([](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/missing")
        {
            res.status = 404;
        }
        else if (req.path == "/big")
        {
            res.set_content(std::string(4096, 'x'), "text/plain");
        }
        else if (req.path == "/slow")
        {
            // Longer than the 200 ms timeout of the /slow case below, so the client gives up
            // first.
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
        }
    });
    // A port that was bound once and is closed now refuses connections.
    int closedPort = 0;
    {
        LoopbackServer gone;
        closedPort = gone.Port();
    }
    CurlHttpOptions options;
    // A quarter of the 4096 bytes that /big returns, so that response breaks the limit although
    // the server answered normally.
    options.maxBodyBytes = 1024;
    m_Http = std::make_unique<CurlHttp>(options);

    struct Case
    {
        std::string url;
        HttpResult result;
        std::chrono::milliseconds timeout;
    };
    const std::vector<Case> cases = {
        {m_Server.Url("/missing"), HttpResult::ProtocolError, std::chrono::seconds(5)},
        {"http://127.0.0.1:" + std::to_string(closedPort) + "/", HttpResult::ConnectionError, std::chrono::seconds(5)},
        {m_Server.Url("/slow"), HttpResult::ConnectionError, std::chrono::milliseconds(200)},
        {m_Server.Url("/big"), HttpResult::DataProcessingError, std::chrono::seconds(5)},
    };
    // Sized up front and written by index, because the four requests may finish in any order.
    std::vector<std::optional<HttpResponse>> got(cases.size());
    std::vector<HttpRequest> requests;
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        requests.push_back(m_Http->Send(HttpRequestSpec::Get(cases[i].url, cases[i].timeout),
                                        [&got, i](const HttpResponse& r) { got[i] = r; }));
    }
    ASSERT_TRUE(Pump([&] { return std::all_of(got.begin(), got.end(), [](const auto& g) { return g.has_value(); }); }));

    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE(cases[i].url);
        EXPECT_EQ(got[i]->result, cases[i].result);
        EXPECT_TRUE(got[i]->isDone);
        EXPECT_FALSE(got[i]->error.empty());
    }
    EXPECT_EQ(got[0]->statusCode, 404);
    EXPECT_EQ(got[0]->error, "HTTP/1.1 404 Not Found");
    EXPECT_FALSE(got[3]->handlerError.empty());
}

TEST_F(CurlHttpTest, RequestsThatCannotStartCompleteInsideSend)
{
    for (const std::string url : {"", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"})
    {
        SCOPED_TRACE(url);
        std::optional<HttpResponse> got;
        HttpRequest request = m_Http->Send(HttpRequestSpec::Get(url), [&](const HttpResponse& r) { got = r; });
        // Asserted with no Poll in between: the callback has already run when Send returns, so
        // callers must be ready for it that early.
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->result, HttpResult::ConnectionError);
        EXPECT_FALSE(got->error.empty());
        EXPECT_TRUE(request.IsDone());
    }
    EXPECT_EQ(m_Server.Count(), 0u);
}

TEST_F(CurlHttpTest, SlowEndpointNeitherBlocksPollNorLosesQueuedRequests)
{
    // Set before any request goes out, so that none can be answered early and free a slot.
    m_Server.HoldResponses();
    CurlHttpOptions options;
    options.maxConcurrent = 2;
    m_Http = std::make_unique<CurlHttp>(options);

    constexpr int k_Count = 7;
    int completed = 0;
    for (int i = 0; i < k_Count; ++i)
    {
        m_Http->Send(HttpRequestSpec::Get(m_Server.Url("/" + std::to_string(i)), std::chrono::seconds(20)),
                     [&](const HttpResponse& r) {
                         EXPECT_EQ(r.result, HttpResult::Success);
                         ++completed;
                     })
            .Detach();
    }
    // The server holds both running requests; every Poll returns while they wait.
    ASSERT_TRUE(Pump([&] { return m_Server.Count() == 2; }));
    for (int i = 0; i < 20; ++i)
    {
        m_Http->Poll();
    }
    // Of seven requests two run and five wait. Pending counts both kinds, hence 7, while Running
    // stays at the limit of 2 however often Poll is called.
    EXPECT_EQ(m_Server.Count(), 2u);
    EXPECT_EQ(m_Http->Running(), 2u);
    EXPECT_EQ(m_Http->Pending(), static_cast<std::size_t>(k_Count));
    EXPECT_EQ(completed, 0);

    m_Server.ReleaseResponses();
    ASSERT_TRUE(Pump([&] { return completed == k_Count; }));
    EXPECT_EQ(m_Server.Count(), static_cast<std::size_t>(k_Count));
    EXPECT_EQ(m_Http->Pending(), 0u);
}

TEST_F(CurlHttpTest, WaitingRequestsStartInIssueOrder)
{
    CurlHttpOptions options;
    // With one slot the next request can't start until the last one ends, so both the callback
    // order and the order seen by the server must equal the issue order.
    options.maxConcurrent = 1;
    m_Http = std::make_unique<CurlHttp>(options);
    std::vector<int> completions;
    for (int i = 0; i < 6; ++i)
    {
        m_Http->Send(HttpRequestSpec::Get(m_Server.Url("/" + std::to_string(i))),
                     [&completions, i](const HttpResponse&) { completions.push_back(i); })
            .Detach();
    }
    ASSERT_TRUE(Pump([&] { return completions.size() == 6; }));
    EXPECT_EQ(completions, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    std::vector<std::string> paths;
    for (const auto& r : m_Server.Requests())
    {
        paths.push_back(r.path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/0", "/1", "/2", "/3", "/4", "/5"}));
}

TEST_F(CurlHttpTest, ReleasedRequestsAreAbortedWithoutCompletion)
{
    m_Server.HoldResponses();
    CurlHttpOptions options;
    options.maxConcurrent = 1;
    m_Http = std::make_unique<CurlHttp>(options);

    int calls = 0;
    HttpRequest running = m_Http->Send(HttpRequestSpec::Get(m_Server.Url("/run")), [&](const HttpResponse&) { ++calls; });
    HttpRequest waiting = m_Http->Send(HttpRequestSpec::Get(m_Server.Url("/wait")), [&](const HttpResponse&) { ++calls; });
    ASSERT_TRUE(Pump([&] { return m_Server.Count() == 1; }));
    EXPECT_EQ(m_Http->Pending(), 2u);

    // The waiting request is released first, so nothing is queued that could start when the
    // running one gives up its slot.
    waiting.Release();
    running.Release();
    EXPECT_FALSE(running);
    EXPECT_EQ(m_Http->Pending(), 0u);
    m_Server.ReleaseResponses();
    // Gives a wrongly kept callback the chance to run before the zero count is checked.
    for (int i = 0; i < 50; ++i)
    {
        m_Http->Poll();
    }
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(m_Server.Count(), 1u) << "the released waiting request never went out";
}

TEST_F(CurlHttpTest, CompletionMayReleaseItsOwnRequestAndIssueAnother)
{
    // Both handles are declared ahead of Send because the callback uses them by reference. By the
    // time it runs, first is already assigned, since a network request doesn't complete inside
    // Send.
    HttpRequest first;
    HttpRequest second;
    bool secondDone = false;
    first = m_Http->Send(HttpRequestSpec::Get(m_Server.Url("/1")), [&](const HttpResponse&) {
        first.Release();
        second = m_Http->Send(HttpRequestSpec::Get(m_Server.Url("/2")), [&](const HttpResponse&) { secondDone = true; });
    });
    ASSERT_TRUE(Pump([&] { return secondDone; }));
    EXPECT_FALSE(first);
    EXPECT_EQ(m_Server.Count(), 2u);
}

TEST(UrlEncodingTest, OnlyIllegalBytesAreEncoded)
{
    // Only bytes that can't stand in a URL are replaced, each by % and two hex digits: a space
    // becomes %20 and a three-byte character becomes three escapes. Existing escapes such as %41
    // stay as they are, so they aren't encoded twice.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://h:80/p?a=1&b=2", "http://h:80/p?a=1&b=2"},
        {"http://h/?m=Galaxy S9", "http://h/?m=Galaxy%20S9"},
        {"http://h/?m=\xE5\x9E\x8B", "http://h/?m=%E5%9E%8B"},
        {"http://h/?q=\"<>\\^`{|}", "http://h/?q=%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {"http://h/?c=\t\x01\x7F", "http://h/?c=%09%01%7F"},
        {"http://h/?k=%41#frag[x]~-._!$'()*+,;@", "http://h/?k=%41#frag[x]~-._!$'()*+,;@"},
    };
    for (const auto& [in, out] : cases)
    {
        EXPECT_EQ(EncodeIllegalUrlBytes(in), out) << in;
    }
}

TEST_F(CurlHttpTest, IllegalUrlBytesArriveEncodedAndDecodeToTheOriginalText)
{
    bool done = false;
    HttpResult result = HttpResult::InProgress;
    const std::string url = m_Server.Url("/c?") + "type=1000&phone_model=Galaxy S9 \xE5\x9E\x8B&step=3";
    HttpRequest request = m_Http->Send(HttpRequestSpec::Get(url), [&](const HttpResponse& r) {
        done = true;
        result = r.result;
    });
    ASSERT_TRUE(Pump([&] { return done; }));
    EXPECT_EQ(result, HttpResult::Success);
    ASSERT_EQ(m_Server.Count(), 1u);
    EXPECT_EQ(m_Server.Requests()[0].target, "/c?type=1000&phone_model=Galaxy%20S9%20%E5%9E%8B&step=3");
    EXPECT_EQ(m_Server.Requests()[0].Param("phone_model"), "Galaxy S9 \xE5\x9E\x8B");
}

TEST_F(CurlHttpTest, FileUrlsReadLocalFilesInALaterPoll)
{
    // The process id and the fixture's address keep test runs at the same time out of each other's
    // directory.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("keldra_http_" + std::to_string(::getpid()) + "_" +
                      std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(dir);
    const auto file = dir / "entry.bytes";
    {
        std::ofstream out(file, std::ios::binary);
        // The length is given because the data starts with a zero byte: without it the string
        // would end there and the file would be empty. Two control bytes and seven letters make 9.
        out << std::string("\x00\x01payload", 9);
    }
    std::optional<HttpResponse> found;
    std::optional<HttpResponse> missing;
    HttpRequest a = m_Http->Send(HttpRequestSpec::Get("file://" + file.string()), [&](const HttpResponse& r) { found = r; });
    // A bare path with no scheme. Send accepts it, and the failure comes in the Poll, as a
    // ConnectionError, because the file doesn't exist.
    HttpRequest b = m_Http->Send(HttpRequestSpec::Get((dir / "none").string()), [&](const HttpResponse& r) { missing = r; });
    EXPECT_FALSE(found || missing);
    m_Http->Poll();
    ASSERT_TRUE(found && missing);
    EXPECT_EQ(found->result, HttpResult::Success);
    EXPECT_EQ(found->body, std::string("\x00\x01payload", 9));
    EXPECT_EQ(missing->result, HttpResult::ConnectionError);
    std::filesystem::remove_all(dir);
}

TEST_F(CurlHttpTest, DestroyingTheFacilityLeavesHeldRequestsAborted)
{
    m_Server.HoldResponses();
    HttpRequest held = m_Http->Send(HttpRequestSpec::Get(m_Server.Url("/")));
    ASSERT_TRUE(Pump([&] { return m_Server.Count() == 1; }));
    // The client goes while the server still holds the response, so the request can't have
    // succeeded. Its handle stays usable: it reports done with a ConnectionError and can still be
    // released.
    m_Http.reset();
    m_Server.ReleaseResponses();
    EXPECT_TRUE(held.IsDone());
    EXPECT_EQ(held.Response().result, HttpResult::ConnectionError);
    held.Release();

    // A request completed before the facility went away is released afterwards without harm.
    m_Http = std::make_unique<CurlHttp>();
    bool done = false;
    HttpRequest completed = m_Http->Send(HttpRequestSpec::Get(m_Server.Url("/")), [&](const HttpResponse&) { done = true; });
    ASSERT_TRUE(Pump([&] { return done; }));
    m_Http.reset();
    // The response stays readable through the handle after the client that produced it is gone.
    EXPECT_EQ(completed.Response().result, HttpResult::Success);
    completed.Release();
}

} // namespace
} // namespace Keldra::Platform
