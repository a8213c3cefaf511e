// The split-version record: parser, byte-order mark, text form, and the request routine against a
// real HTTP server on loopback.
#include "keldra/boot/AssemblyLoader.h"
#include "keldra/boot/GameSplitVersionData.h"
#include "keldra/platform/http/Http.h"
#include "platform/http/LoopbackServer.h"
#include "support/HostFixture.h"

namespace Keldra::Testing
{
namespace
{

using Core::GameSplitVersionData;

// One input with the record expected from it. For input that does not parse, version and flag hold
// the defaults of a new record.
struct ParseCase
{
    const char* name;
    std::optional<std::string> text;
    bool parsed;
    std::vector<std::string> servers;
    std::string version;
    bool flag;
};

TEST(SplitVersionParse, Table)
{
    const std::string bom = "\xEF\xBB\xBF";
    // Three fields split by colons: servers split by bars, version, flag. " a | b :1.2.3: TRUE"
    // gives a and b, 1.2.3 and true, with the spaces trimmed. Two fields are too few, while
    // anything after the third is ignored. In these cases the flag is true for "true" in either
    // letter case and for 1, and false for yes, false and 0.
    const ParseCase cases[] = {
        {"spaces and upper case", " a | b :1.2.3: TRUE", true, {"a", "b"}, "1.2.3", true},
        {"two fields", "a|b:1.2.3", false, {}, "", true},
        {"flag yes is false", "a:1.2.3:yes", true, {"a"}, "1.2.3", false},
        {"flag 1", "a:2:1", true, {"a"}, "2", true},
        {"flag false", "a:2:false", true, {"a"}, "2", false},
        {"extra fields ignored", "a:2:true:x:y", true, {"a"}, "2", true},
        {"empty entries kept", "a||b::0", true, {"a", "", "b"}, "", false},
        {"unicode white space trimmed",
         "\xE3\x80\x80"
         "a\xC2\xA0|\tb\xE2\x80\x83:\xE2\x80\xA8"
         "9 :\r\ntrue\n",
         true,
         {"a", "b"},
         "9",
         true},
        {"exactly a byte-order mark", bom, false, {}, "", true},
        {"empty", "", false, {}, "", true},
        {"absent", std::nullopt, false, {}, "", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        GameSplitVersionData data;
        // Must be gone afterwards even if parsing fails, which shows that the record is replaced
        // and not just filled in.
        data.TargetVersion = "stale";
        // The view borrows the text of the case, which outlives the call. An absent text stays
        // distinct from an empty one.
        const std::optional<std::string_view> value =
            c.text ? std::optional<std::string_view>(*c.text) : std::nullopt;
        EXPECT_EQ(GameSplitVersionData::TryParse(value, data), c.parsed);
        if (c.parsed)
        {
            ASSERT_TRUE(data.ServerList.has_value());
            EXPECT_EQ(*data.ServerList, c.servers);
        }
        else
        {
            EXPECT_FALSE(data.ServerList.has_value()); // a new record with the defaults
        }
        EXPECT_EQ(data.TargetVersion, c.version);
        EXPECT_EQ(data.NeedRequestServer, c.flag);
    }
}

TEST(SplitVersionParse, ByteOrderMarkAndText)
{
    const std::string bom = "\xEF\xBB\xBF";
    EXPECT_EQ(GameSplitVersionData::RemoveBOM(bom), bom); // only dropped from longer data
    EXPECT_EQ(GameSplitVersionData::RemoveBOM(bom + "a:b:c"), "a:b:c");
    EXPECT_EQ(GameSplitVersionData::RemoveBOM(std::string("ab")), "ab");
    // There is no terminating zero after the x, so the length has to come from the span.
    const std::uint8_t bytes[] = {0xEF, 0xBB, 0xBF, 'x'};
    EXPECT_EQ(GameSplitVersionData::RemoveBOM(std::span<const std::uint8_t>(bytes)), "x");

    GameSplitVersionData withBom;
    GameSplitVersionData without;
    ASSERT_TRUE(
        GameSplitVersionData::TryParse(GameSplitVersionData::RemoveBOM(bom + "s1|s2:3.0:1"), withBom));
    ASSERT_TRUE(GameSplitVersionData::TryParse("s1|s2:3.0:1", without));
    EXPECT_EQ(withBom, without);

    EXPECT_EQ(without.ToString(), "ServerList:[s1,s2] TargetVersion:3.0 NeedRequestServer:True");
    // A new record has no server list at all, yet prints the same brackets as an empty one, and
    // its flag starts as true.
    EXPECT_EQ(GameSplitVersionData().ToString(), "ServerList:[] TargetVersion: NeedRequestServer:True");
    GameSplitVersionData off;
    ASSERT_TRUE(GameSplitVersionData::TryParse("a:1:0", off));
    EXPECT_EQ(off.ToString(), "ServerList:[a] TargetVersion:1 NeedRequestServer:False");
}

class SplitVersionRequestTest : public HostTest
{
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        ASSERT_NE(Host().Find<Platform::IHttp>(), nullptr);
    }

    /// A boot component with this base-URL list (its launch stays pending: no view, no handler).
    void Boot(std::vector<std::string> hosts, bool withConfig = true)
    {
        // Stays null when no configuration is wanted, which is a different case from a
        // configuration with an empty list.
        std::shared_ptr<Core::GameLoaderConfig> config;
        if (withConfig)
        {
            config = std::make_shared<Core::GameLoaderConfig>();
            config->hostNameList = std::move(hosts);
        }
        // The request routine is given only a callback and a timeout, so the base URLs have to
        // come from this component.
        Platform::Scene().CreateObject("AssemblyLoader").AddComponent<Core::AssemblyLoader>(config, nullptr);
    }

    struct Outcome
    {
        // Counted because empty data alone cannot tell an answer of nothing from no answer yet.
        int calls = 0;
        std::optional<GameSplitVersionData> data;
    };

    Platform::RoutineId Start(Outcome& outcome,
                              std::chrono::milliseconds timeout = GameSplitVersionData::k_RequestTimeout)
    {
        // The callback writes through a reference, so the Outcome must live until the routine has
        // finished or been stopped.
        return Loop().StartRoutine(GameSplitVersionData::HttpRequestRoutine(
            [&outcome](std::optional<GameSplitVersionData> data)
            {
                ++outcome.calls;
                outcome.data = std::move(data);
            },
            timeout));
    }

    bool RunUntil(const std::function<bool()>& done)
    {
        // Routines advance only when the loop is stepped, so waiting means stepping it, here for
        // five seconds at most.
        return PumpUntil([this] { Loop().Step(); }, done, std::chrono::seconds(5));
    }

    LoopbackServer m_Server;
};

TEST_F(SplitVersionRequestTest, FetchesAndParsesTheFirstBaseUrlsFile)
{
    struct Served
    {
        const char* name;
        int status;
        std::string body;
        std::optional<std::string> expected; // ToString of the result; none: nothing
    };
    const std::string bom = "\xEF\xBB\xBF";
    // The 404 body and the oversized one would both parse, so their empty results must come from
    // the status and the size. The oversized body is nine characters plus k_MaxResponseBytes, just
    // above the limit, and its tail would count as an ignored fourth field.
    const Served served[] = {
        {"plain", 200, " a | b :1.2.3: TRUE", "ServerList:[a,b] TargetVersion:1.2.3 NeedRequestServer:True"},
        {"byte-order mark", 200, bom + "a:7:0", "ServerList:[a] TargetVersion:7 NeedRequestServer:False"},
        {"only a byte-order mark", 200, bom, std::nullopt},
        {"two fields", 200, "a|b:1.2.3", std::nullopt},
        {"empty body", 200, "", std::nullopt},
        {"not found", 404, "a:1:true", std::nullopt},
        {"too large", 200, "a:1:true:" + std::string(GameSplitVersionData::k_MaxResponseBytes, 'x'),
         std::nullopt},
    };
    // Only the first entry leads to the test server. The second must not be needed, even when the
    // first gives no usable answer.
    Boot({m_Server.Url(""), "http://127.0.0.1:1"});
    for (const auto& s : served)
    {
        SCOPED_TRACE(s.name);
        // Forgets the previous case's requests, so the count below is for this case alone.
        m_Server.Clear();
        // The handler keeps its own copies: the server thread reads them.
        m_Server.SetHandler(
            [status = s.status, body = s.body](const httplib::Request&, httplib::Response& res)
            {
                res.status = status;
                res.set_content(body, "text/plain");
            });
        Outcome outcome;
        Start(outcome);
        EXPECT_EQ(outcome.calls, 0); // resumes in a later frame
        ASSERT_TRUE(RunUntil([&] { return outcome.calls > 0; }));
        // One more frame after the answer, to show that the callback does not run a second time.
        Loop().Step();
        EXPECT_EQ(outcome.calls, 1);
        ASSERT_EQ(outcome.data.has_value(), s.expected.has_value());
        if (s.expected)
        {
            EXPECT_EQ(outcome.data->ToString(), *s.expected);
        }
        ASSERT_EQ(m_Server.Count(), 1u);
        EXPECT_EQ(m_Server.Requests()[0].method, "GET");
        EXPECT_EQ(m_Server.Requests()[0].target, "/sc.txt");
        // The finished request must be released in the failing cases too.
        EXPECT_EQ(Platform::Service<Platform::IHttp>().Pending(), 0u);
    }
}

TEST_F(SplitVersionRequestTest, NoBaseUrlAnswersNothingAtOnce)
{
    struct Setup
    {
        const char* name;
        bool boot;
        bool config;
    };
    for (const Setup setup :
         {Setup{"no boot component", false, false}, Setup{"no configuration", true, false},
          Setup{"empty base-URL list", true, true}})
    {
        SCOPED_TRACE(setup.name);
        if (setup.boot)
        {
            Boot({}, setup.config);
        }
        Outcome outcome;
        // Filled beforehand, so finding it empty proves that the callback replaced it.
        outcome.data = GameSplitVersionData();
        EXPECT_EQ(Start(outcome), 0u); // finished inside its first step
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_FALSE(outcome.data.has_value());
        // Removes this case's component and steps the loop, so the next case starts without it.
        // The first case has none, hence the check for null.
        if (auto* loader = Core::AssemblyLoader::Instance())
        {
            Platform::Scene().Destroy(loader->Object());
            Loop().Step();
        }
    }
    EXPECT_EQ(m_Server.Count(), 0u);
}

TEST_F(SplitVersionRequestTest, RefusedConnectionAnswersNothing)
{
    Boot({"http://127.0.0.1:1"});
    Outcome outcome;
    Start(outcome);
    ASSERT_TRUE(RunUntil([&] { return outcome.calls > 0; }));
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.data.has_value());
}

TEST_F(SplitVersionRequestTest, TimeOutAnswersNothing)
{
    // The server takes the request but holds its answer back, so only the timeout can end it. At
    // 200 milliseconds it falls well within the five seconds RunUntil waits.
    m_Server.HoldResponses();
    Boot({m_Server.Url("")});
    Outcome outcome;
    Start(outcome, std::chrono::milliseconds(200));
    ASSERT_TRUE(RunUntil([&] { return outcome.calls > 0; }));
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.data.has_value());
    // Released only after the checks, so a late answer cannot have caused the result.
    m_Server.ReleaseResponses();
}

TEST_F(SplitVersionRequestTest, AbandonedRoutineReleasesItsRequest)
{
    m_Server.HoldResponses();
    Boot({m_Server.Url("")});
    auto& http = Platform::Service<Platform::IHttp>();

    // Stopped on the frame loop.
    Outcome stopped;
    const Platform::RoutineId id = Start(stopped);
    // Waits until the request has reached the server, so the routine is stopped with a request
    // really under way.
    ASSERT_TRUE(RunUntil([&] { return m_Server.Count() == 1; }));
    EXPECT_EQ(http.Pending(), 1u);
    Loop().StopRoutine(id);
    // No frame is stepped in between: stopping has to release the request at once.
    EXPECT_EQ(http.Pending(), 0u);

    // Owned by a component that is destroyed.
    auto& owner = Platform::Scene().CreateObject("Owner").AddComponent<Platform::Component>();
    Outcome destroyed;
    owner.StartRoutine(GameSplitVersionData::HttpRequestRoutine(
        [&destroyed](std::optional<GameSplitVersionData>) { ++destroyed.calls; }));
    // The count still includes the first request, so the second one brings it to 2.
    ASSERT_TRUE(RunUntil([&] { return m_Server.Count() == 2; }));
    EXPECT_EQ(http.Pending(), 1u);
    Platform::Scene().Destroy(owner.Object());
    // Here the release may take some frames, unlike the direct stop above, so the test steps until
    // both the request and the routine are gone.
    ASSERT_TRUE(RunUntil([&] { return http.Pending() == 0 && Loop().RunningRoutineCount() == 0; }));

    m_Server.ReleaseResponses();
    // With the answers let go, a few frames give a late one the chance to arrive. Neither callback
    // may run, although both Outcomes are still alive.
    for (int i = 0; i < 5; ++i)
    {
        Loop().Step();
    }
    EXPECT_EQ(stopped.calls, 0);
    EXPECT_EQ(destroyed.calls, 0);
}

} // namespace
} // namespace Keldra::Testing
