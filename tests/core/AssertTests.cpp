// KELDRA_ASSERT and the main-thread check: what a failure reports, that the condition is compiled
// out of unchecked builds, and that a main-thread entry point called from another thread is caught.

#include "keldra/core/Assert.h"
#include "keldra/core/events/EventDispatcherAOT.h"
#include "support/HostFixture.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace
{

using Keldra::Core::AssertFailure;
using Keldra::Core::AssertHandler;
using Keldra::Core::AOT::EventDispatcherAOT;

/// Failures seen by the recording handler (any thread). The texts are string literals.
std::atomic<int> g_Failures{0};
std::atomic<const char*> g_LastExpression{nullptr};
std::atomic<const char*> g_LastMessage{nullptr};
std::atomic<const char*> g_LastFunction{nullptr};
std::atomic<int> g_LastLine{0};

void RecordFailure(const AssertFailure& failure)
{
    g_LastExpression.store(failure.expression);
    g_LastMessage.store(failure.message);
    g_LastFunction.store(failure.function);
    g_LastLine.store(failure.line);
    g_Failures.fetch_add(1);
}

class AssertTest : public Keldra::Testing::HostTest
{
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        g_Failures.store(0);
        m_Previous = Keldra::Core::SetAssertHandler(&RecordFailure);
    }
    void TearDown() override
    {
        Keldra::Core::SetAssertHandler(m_Previous);
        HostTest::TearDown();
    }

private:
    AssertHandler m_Previous = nullptr;
};

TEST_F(AssertTest, AFailureReportsItsConditionMessageAndPlaceInCheckedBuildsOnly)
{
    int evaluated = 0;
    KELDRA_ASSERT(++evaluated == 1);
    KELDRA_ASSERT(evaluated == 0, "the count moved");
    const int line = __LINE__ - 1;
#if KELDRA_CHECKS
    EXPECT_EQ(evaluated, 1);
    ASSERT_EQ(g_Failures.load(), 1);
    EXPECT_STREQ(g_LastExpression.load(), "evaluated == 0");
    EXPECT_STREQ(g_LastMessage.load(), "the count moved");
    EXPECT_EQ(g_LastLine.load(), line);
    KELDRA_ASSERT(false);
    EXPECT_STREQ(g_LastMessage.load(), "") << "a check without a message reports an empty one";
#else
    (void)line;
    EXPECT_EQ(evaluated, 0) << "unchecked builds do not evaluate the condition";
    EXPECT_EQ(g_Failures.load(), 0);
#endif
}

/// A main-thread-only entry point (the event dispatcher) is fine on the main thread and caught on
/// another one; the call itself still runs (the recording handler returns).
TEST_F(AssertTest, AMainThreadEntryPointCalledFromAnotherThreadIsCaught)
{
#if !KELDRA_CHECKS
    GTEST_SKIP() << "checks are compiled out of this build";
#else
    EventDispatcherAOT dispatcher;
    EXPECT_FALSE(dispatcher.Dispatch(7));
    ASSERT_EQ(g_Failures.load(), 0) << "the host's main thread passes";

    std::thread other([&dispatcher] { dispatcher.Dispatch(7); });
    other.join();
    ASSERT_EQ(g_Failures.load(), 1);
    EXPECT_STREQ(g_LastMessage.load(), "main thread only");
    EXPECT_STREQ(g_LastExpression.load(), "::Keldra::Core::IsMainThreadOrUnknown()");
    EXPECT_STREQ(g_LastFunction.load(), "DispatchInternal");
#endif
}

TEST(AssertDefaultTest, WithoutAHostEveryThreadPasses)
{
    ASSERT_EQ(Keldra::Platform::Host::TryCurrent(), nullptr);
    bool passed = false;
    std::thread other([&passed] { passed = Keldra::Core::IsMainThreadOrUnknown(); });
    other.join();
    EXPECT_TRUE(passed);
}

#if KELDRA_CHECKS
TEST(AssertDeathTest, TheDefaultHandlerPrintsTheFailureAndAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(KELDRA_ASSERT(1 > 2, "numbers broke"),
                 "Keldra: check failed: 1 > 2 - numbers broke in .* at .*AssertTests\\.cpp:[0-9]+");
}
#endif

} // namespace
