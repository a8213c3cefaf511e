/*
 * Drives the static logging entry points and reads back what the host's log captured, as
 * "<type>:<text>" lines. The log level is static state that outlives a test, so the fixture sets
 * it on the way in and on the way out, inside the lifetime of the host. The tests that log compare
 * the whole captured list, so a missing, extra or reordered line fails just as a wrong text does.
 * The last two tests turn to formatting that is re-entered from a sink and formatting shared by
 * several threads.
 */
#include "keldra/core/Logger.h"
#include "support/HostFixture.h"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Keldra::Core::AOT::KeldraLogLevel;
using Keldra::Core::AOT::Logger;
using Keldra::Core::AOT::LogValue;
using Keldra::Core::AOT::LogValueArray;
using Keldra::Platform::LogType;

class LoggerTest : public Keldra::Testing::HostTest
{
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        // Debug lets debug and info messages through, which the expected lists below count on. The
        // host comes first because captured lines are read from it.
        Logger::SetLogLevel(KeldraLogLevel::Debug);
    }
    void TearDown() override
    {
        // The level table ends at 255, which would silence everything but errors in a later test
        // if it were left in place.
        Logger::SetLogLevel(KeldraLogLevel::Debug);
        HostTest::TearDown();
    }

    // Every captured entry as "<type>:<text>".
    std::vector<std::string> Lines()
    {
        std::vector<std::string> lines;
        for (const auto& entry : Log().Entries())
        {
            lines.push_back(std::string(Keldra::Platform::ToString(entry.type)) + ":" + entry.text);
        }
        return lines;
    }

    // Logs debug, info, warning and then the errors, in that fixed order. The digits show that the
    // arguments arrived, not just the text.
    static void LogEveryLevel()
    {
        Logger::LogDebug("d");
        Logger::LogInfoFormat("i{0}", 1);
        Logger::LogWarning({LogValue("w"), LogValue(2)});
        // Every error entry point: errors pass at every level.
        Logger::LogErrorFormat("e{0}{1}", 3, 4);
        Logger::LogError("e");
        Logger::LogError({LogValue("e"), LogValue(5)});
        // The array holds one value, the number 6. LogValueArray takes a pointer and a count, so
        // the count of 1 must match it.
        const LogValue six[] = {LogValue(6)};
        Logger::LogError(LogValueArray(six, 1));
        Logger::LogErrorFormat("e{0}", LogValueArray(six, 1));
    }
};

TEST_F(LoggerTest, LevelFilterAndSeverityMapping)
{
    struct Case
    {
        int level;
        std::vector<std::string> expected;
    };
    // Level n drops the severities below n: 1 loses debug, 2 loses info as well, and from 3 up
    // only errors are left. 4 and 255 show that no higher number turns errors off.
    const Case cases[] = {
        {0, {"Log:d", "Log:i1", "Warning:w\t2"}},
        {1, {"Log:i1", "Warning:w\t2"}},
        {2, {"Warning:w\t2"}},
        {3, {}},
        {4, {}},
        {255, {}},
    };
    // These follow the rest at every level. "e{0}{1}" with 3 and 4 gives e34, while the list of e
    // and 5 is joined by a tab.
    const std::vector<std::string> errors = {"Error:e34", "Error:e", "Error:e\t5", "Error:6", "Error:e6"};
    for (const Case& c : cases)
    {
        Log().Clear();
        Logger::SetLogLevel(static_cast<std::uint8_t>(c.level));
        LogEveryLevel();
        std::vector<std::string> expected = c.expected;
        // Errors go at the end because LogEveryLevel logs them last.
        expected.insert(expected.end(), errors.begin(), errors.end());
        EXPECT_EQ(Lines(), expected) << "level " << c.level;
    }
}

TEST_F(LoggerTest, HelperWritesInvalidLevelAsError)
{
    Logger::DefaultLogHelper helper;
    // A level outside the enumeration replaces the message with an error naming the number, so
    // "lost" is not written. The next call shows that the helper still works afterwards.
    helper.Log(static_cast<KeldraLogLevel>(7), "lost");
    helper.Log(KeldraLogLevel::Debug, "debug");
    EXPECT_EQ(Lines(), (std::vector<std::string>{"Error:Invalid LogLevel:[7]", "Log:debug"}));
}

TEST_F(LoggerTest, EntryPointsWriteExpectedText)
{
    const char* nullText = nullptr;
    const std::optional<int> none;
    Logger::LogInfoFormat(nullText, 1, 2); // null format: empty line
    Logger::LogInfoFormat("", 1);          // empty format: empty line
    Logger::LogDebug(LogValueArray{});     // absent array: empty line
    Logger::LogDebug({});                  // empty array: empty line
    // In a list, a null is spelled "null"; as a format item, an absent value leaves nothing at
    // all, so the two must not share one conversion.
    Logger::LogDebug({LogValue("a"), LogValue(nullptr), LogValue(3)});
    Logger::LogInfo(nullText);                               // null message: empty line
    Logger::LogInfoFormat("{0}|{1}|{2}", true, false, none); // absent value inside an item: nothing
    Logger::LogInfoFormat("{0} {1} {2}", "x", 2.5, -7LL);
    // "{{" gives a brace, {0} gives c and "}}" gives the closing brace, hence "{c}".
    Logger::LogInfoFormat("{{{0}}} {1}", 'c', 1.5F);
    const LogValue values[] = {LogValue(1), LogValue(2), LogValue(3), LogValue(4)};
    Logger::LogWarningFormat("{3}{2}{1}{0}", LogValueArray(values, 4));
    Logger::LogErrorFormat("{0}", LogValueArray{}); // absent array: format as it stands
    // Empty lines look alike, so only their number and position in the full list prove that each
    // call wrote exactly one.
    EXPECT_EQ(Lines(), (std::vector<std::string>{"Log:", "Log:", "Log:", "Log:", "Log:a\tnull\t3",
                                                 "Log:", "Log:True|False|", "Log:x 2.5 -7", "Log:{c} 1.5",
                                                 "Warning:4321", "Error:{0}"}));
}

TEST_F(LoggerTest, StringHelpers)
{
    struct Case
    {
        std::string actual;
        std::string expected;
    };
    // The middle value is absent: formatting skips it and gives "a3", joining spells it out and
    // gives "a, null, 3".
    const LogValue three[] = {LogValue("a"), LogValue(), LogValue(3U)};
    const Case cases[] = {
        {Logger::StringFormat(nullptr, 1), ""},
        {Logger::StringFormat("", 1, 2), ""},
        {Logger::StringFormat("{0}-{1}", 1, "b"), "1-b"},
        {Logger::StringFormat("keep {0}", LogValueArray{}), "keep {0}"},
        {Logger::StringFormat("", LogValueArray{}), ""},
        {Logger::StringFormat("{0}{1}{2}", LogValueArray(three, 3)), "a3"},
        {Logger::StringConcat(LogValueArray{}, ","), ""},
        {Logger::StringConcat(LogValueArray(three, 0), ","), ""},
        {Logger::StringConcat(LogValueArray(three, 3), ", "), "a, null, 3"},
        // Value text: invariant floats, round-trip shortest, integer extremes.
        {Logger::StringFormat("{0} {1}", 0.1, -0.0), "0.1 -0"},
        {Logger::StringFormat("{0} {1}", 1e21, 1.0F / 3.0F), "1E+21 0.33333334"},
        {Logger::StringFormat("{0} {1}", INT64_MIN, UINT64_MAX), "-9223372036854775808 18446744073709551615"},
        {Logger::StringFormat("{0} {1}", std::nan(""), -HUGE_VAL), "NaN -Infinity"},
        {Logger::StringFormat("{0:X4} {1:D3}", 255, 7), "00FF 007"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.actual, c.expected);
    }
}

TEST_F(LoggerTest, MalformedFormatsNeverThrowAndStayVerbatim)
{
    struct Case
    {
        const char* format;
        const char* expected;
    };
    // Only "v" is passed, so index 0 is the one that resolves. A bad item stays as written while
    // good ones beside it are still replaced. Width 3 pads on the left to "  v", and -3 pads on
    // the right to "v  ".
    const Case cases[] = {
        {"{1}", "{1}"},                     // index past the values
        {"{0", "{0"},                       // unclosed
        {"a{}b", "a{}b"},                   // empty item
        {"{x}", "{x}"},                     // not a number
        {"{-1}", "{-1}"},                   // negative index
        {"}{0}{", "}v{"},                   // lone braces around a good item
        {"{99999999999}", "{99999999999}"}, // index overflow
        {"{0,}", "{0,}"},                   // missing width
        {"[{0,3}][{0,-3}]", "[  v][v  ]"},
        {"{{0}}", "{0}"},
    };
    for (const Case& c : cases)
    {
        Log().Clear();
        EXPECT_NO_THROW(Logger::LogInfoFormat(c.format, "v"));
        EXPECT_EQ(Lines(), (std::vector<std::string>{std::string("Log:") + c.expected})) << c.format;
    }
}

TEST_F(LoggerTest, SwitchNames)
{
    // Compared as literal text, so changing a constant's value fails here even if the C++ uses
    // still agree with each other.
    EXPECT_EQ(Logger::k_EnableDebugAndAboveLogScriptingDefineSymbol, "ENABLE_DEBUG_AND_ABOVE_LOG");
    EXPECT_EQ(Logger::k_EnableInfoAndAboveLogScriptingDefineSymbol, "ENABLE_INFO_AND_ABOVE_LOG");
    EXPECT_EQ(Logger::k_EnableWarningAndAboveLogScriptingDefineSymbol, "ENABLE_WARNING_AND_ABOVE_LOG");
    EXPECT_EQ(Logger::k_EnableErrorAndAboveLogScriptingDefineSymbol, "ENABLE_ERROR_AND_ABOVE_LOG");
}

// A sink that logs again while the outer message is being written must not overwrite it.
TEST_F(LoggerTest, ReentrantLoggingFromSinkKeepsOuterText)
{
    std::vector<std::string> seen;
    bool inner = false;
    Host().Get<Keldra::Platform::ILog>().AddSink(
        [&](const Keldra::Platform::LogMessage& message)
        {
            // Stored before the nested call, so the outer text is seen[0] and the inner one
            // seen[1].
            seen.emplace_back(message.text);
            if (!inner)
            {
                // Set before logging: the nested message comes back to this sink, which would
                // otherwise recurse without end.
                inner = true;
                Logger::LogInfoFormat("inner {0}", 2);
            }
        });
    // The outer text is 308 characters (8 + 300) against 7 for the inner one, so a mix-up of the
    // two would show.
    Logger::LogInfoFormat("outer {0} {1}", 1, std::string(300, 'x'));
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0], "outer 1 " + std::string(300, 'x'));
    EXPECT_EQ(seen[1], "inner 2");
}

TEST_F(LoggerTest, ThreadsFormatConcurrentlyWithoutCorruption)
{
    constexpr int k_Threads = 4;
    constexpr int k_Messages = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_Threads; ++t)
    {
        threads.emplace_back(
            [t]
            {
                for (int i = 0; i < k_Messages; ++i)
                {
                    // The tail is 0, 40, 80 or 120 characters long depending on the thread, so
                    // text taken from another thread's message does not match.
                    Logger::LogInfoFormat("t{0} m{1} {2}", t, i,
                                          std::string(static_cast<std::size_t>(t * 40), 'a'));
                    if (i == k_Messages / 2)
                    {
                        Logger::SetLogLevel(KeldraLogLevel::Debug); // racing writers of the level
                    }
                }
            });
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
    // next[t] is the message number due from thread t. Lines of different threads may interleave
    // freely, but those of one thread must keep their order.
    std::vector<int> next(k_Threads, 0);
    for (const auto& entry : Log().Entries())
    {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(entry.text.c_str(), "t%d m%d", &t, &i), 2) << entry.text;
        ASSERT_TRUE(t >= 0 && t < k_Threads);
        EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++);
        const std::string expected = "t" + std::to_string(t) + " m" + std::to_string(i) + " " +
                                     std::string(static_cast<std::size_t>(t * 40), 'a');
        EXPECT_EQ(entry.text, expected);
    }
    // A thread that lost its last messages would still pass the order check above; only the final
    // count of 500 reveals it.
    for (int count : next)
    {
        EXPECT_EQ(count, k_Messages);
    }
}

} // namespace
