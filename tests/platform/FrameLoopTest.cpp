/*
 * Drives the frame loop one frame at a time and checks what runs in it, in which order and on
 * which thread. Work enters as posted tasks, phase callbacks or routines, and RunFrames executes
 * it on the test's own thread, so most results can be kept in plain locals. A routine takes its
 * first step inside StartRoutine and later steps in the frames its returned wait selects. Tests
 * about time use a manual clock and a fixed frame duration, which makes frame time exact and
 * leaves real time standing still until the clock is advanced.
 */
#include "keldra/platform/engine/FrameLoop.h"

#include "keldra/platform/clock/ManualClock.h"
#include "support/HostFixture.h"
#include "support/Wait.h"

#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

namespace Keldra::Platform
{
namespace
{

using Testing::HostTest;

class FrameLoopTest : public HostTest
{
protected:
    IFrameLoop& Frames() { return Host().Get<IFrameLoop>(); }
};

/// Same fixture on a manual clock with a fixed frame duration of 0.1 s.
class ManualFrameLoopTest : public FrameLoopTest
{
protected:
    void Configure(HeadlessHostOptions& options) override
    {
        // The test keeps its own pointer to the clock, so it can advance real time while the host
        // is running. The member initializer has created the clock before this override can be
        // reached.
        options.clock = m_Clock;
        // Frame time comes from this value and not from the clock, so scaled time moves 0.1 s per
        // frame even while the clock stands still.
        options.fixedDeltaTime = 0.1;
    }
    std::shared_ptr<ManualClock> m_Clock = std::make_shared<ManualClock>();
};

TEST_F(FrameLoopTest, PhasesRunInFixedOrderEveryFrame)
{
    std::vector<std::string> order;
    // The phases are listed in a scrambled order, so a loop that simply ran callbacks in
    // registration order would fail.
    const std::pair<FramePhase, const char*> phases[] = {
        {FramePhase::Destroy, "destroy"}, {FramePhase::LateUpdate, "late"},
        {FramePhase::EndOfFrame, "end"},  {FramePhase::Routines, "routines-cb"},
        {FramePhase::Update, "update"},   {FramePhase::Start, "start"},
        {FramePhase::Tasks, "tasks-cb"},
    };
    for (const auto& [phase, name] : phases)
    {
        Frames().AddFrameCallback(phase, [&order, name = std::string(name)] { order.push_back(name); });
    }
    // The first step happens here, outside any frame, and is not recorded. Otherwise "routine"
    // would appear before everything else in the first frame's list.
    Frames().StartRoutine(
        [&order, first = true]() mutable
        {
            if (!first)
            {
                order.push_back("routine");
            }
            first = false;
            return RoutineWait::NextFrame();
        });
    Frames().Post([&] { order.push_back("task"); });

    RunFrames(1);
    // A posted task comes before the callbacks of the Tasks phase, and a routine step comes after
    // the callbacks of the Routines phase. Both are registered last, so the position comes from
    // the loop.
    const std::vector<std::string> expected = {"task",    "tasks-cb", "start", "update", "routines-cb",
                                               "routine", "late",     "end",   "destroy"};
    EXPECT_EQ(order, expected);
    order.clear();
    RunFrames(1);
    std::vector<std::string> second(expected.begin() + 1, expected.end()); // the task ran once only
    EXPECT_EQ(order, second);
    EXPECT_EQ(Frames().FrameCount(), 2u);
}

TEST_F(FrameLoopTest, TasksPostedFromManyThreadsRunOnceOnTheMainThreadInPostOrder)
{
    constexpr int k_Threads = 8;
    constexpr int k_PerThread = 500;
    // Tasks fill this map and the wait condition reads it, both on the main thread, so it needs no
    // lock. The workers only post.
    std::map<int, std::vector<int>> seen; // main thread only
    int offMain = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < k_Threads; ++t)
    {
        workers.emplace_back(
            [&, t]
            {
                for (int i = 0; i < k_PerThread; ++i)
                {
                    Frames().Post(
                        [&, t, i]
                        {
                            // Counts the tasks that ran on a wrong thread, so one stray task among
                            // the 4000 makes the final check fail.
                            offMain += Frames().IsMainThread() ? 0 : 1;
                            seen[t].push_back(i);
                        });
                }
            });
    }
    // Frames run while the workers post.
    const bool all = Keldra::Testing::WaitUntil(
        [&]
        {
            bool done = true;
            for (int t = 0; t < k_Threads; ++t)
            {
                done = done && seen[t].size() == k_PerThread;
            }
            return done;
        },
        [&] { RunFrames(1); });
    // The workers are joined before the assertion below, because a failed ASSERT returns from the
    // test and destroying a joinable std::thread terminates the process.
    for (auto& w : workers)
    {
        w.join();
    }
    ASSERT_TRUE(all) << "every posted task ran";
    // One more frame after all posting has ended gives any task queued twice a chance to run, so
    // the exact size check below would notice it.
    RunFrames(1);
    EXPECT_EQ(offMain, 0);
    for (int t = 0; t < k_Threads; ++t)
    {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(k_PerThread));
        // Order is promised per posting thread only. With 500 entries, each list should hold 0 to
        // 499 in rising order, while tasks of different threads may interleave freely.
        EXPECT_TRUE(std::is_sorted(seen[t].begin(), seen[t].end())) << "thread " << t;
    }
    EXPECT_EQ(Loop().PendingTaskCount(), 0u);
}

TEST_F(FrameLoopTest, MainThreadQueryFromOtherThreads)
{
    EXPECT_TRUE(Frames().IsMainThread());
    EXPECT_EQ(Frames().MainThreadId(), std::this_thread::get_id());
    // Starts as true so that the check fails unless the worker really stored false. The join makes
    // reading it afterwards free of a race.
    bool onWorker = true;
    std::thread([&] { onWorker = Frames().IsMainThread(); }).join();
    EXPECT_FALSE(onWorker);
}

TEST_F(FrameLoopTest, TaskPostedByATaskRunsNextFrame)
{
    int ran = 0;
    Frames().Post(
        [&]
        {
            ++ran;
            // Queued while the task queue is being run. It has to wait for the next frame, so the
            // counter goes 1, then 2, and a task that keeps reposting itself cannot hold a frame
            // forever.
            Frames().Post([&] { ++ran; });
        });
    RunFrames(1);
    EXPECT_EQ(ran, 1);
    RunFrames(1);
    EXPECT_EQ(ran, 2);
}

TEST_F(FrameLoopTest, EscapingExceptionsAreLoggedAndTheFrameGoesOn)
{
    int after = 0;
    Frames().Post([] { throw std::runtime_error("task boom"); });
    // Posted after the throwing task, so it only counts if the queue goes on past the exception.
    // The callbacks below apply the same test within a phase and across phases.
    Frames().Post([&] { ++after; });
    Frames().AddFrameCallback(FramePhase::Update, [] { throw std::logic_error("update boom"); });
    Frames().AddFrameCallback(FramePhase::Update, [&] { ++after; });
    // An exception that does not derive from std::exception must be caught as well. It carries no
    // message, so the log is searched for its type name.
    Frames().AddFrameCallback(FramePhase::LateUpdate, [] { throw 42; });
    Frames().StartRoutine(
        [n = 0]() mutable -> RoutineWait
        {
            // The step inside StartRoutine sees 0 and returns normally. The step in frame 1 sees 1
            // and throws, so the exception leaves the routine during a frame and not in
            // StartRoutine.
            if (n++ == 1)
            {
                throw std::runtime_error("routine boom");
            }
            return RoutineWait::NextFrame();
        });
    Frames().AddFrameCallback(FramePhase::EndOfFrame, [&] { ++after; });

    EXPECT_NO_THROW(RunFrames(2));
    // One task that ran once, plus the second Update callback and the EndOfFrame callback in each
    // of the two frames: 1 + 2 + 2 = 5.
    EXPECT_EQ(after, 1 + 2 + 2);
    EXPECT_TRUE(Log().Contains(LogType::Exception, "std::runtime_error: task boom"));
    EXPECT_TRUE(Log().Contains(LogType::Exception, "std::logic_error: update boom"));
    EXPECT_TRUE(Log().Contains(LogType::Exception, "int"));
    EXPECT_TRUE(Log().Contains(LogType::Exception, "routine boom"));
    EXPECT_EQ(Frames().RunningRoutineCount(), 0u); // the throwing routine ended
    const auto entries = Log().Entries();
    const auto task =
        std::find_if(entries.begin(), entries.end(),
                     [](const auto& e) { return e.text.find("task boom") != std::string::npos; });
    ASSERT_NE(task, entries.end());
    // The entry's trace names the phase the exception escaped from, which tells a reader of the
    // log where in the frame it happened.
    EXPECT_EQ(task->stackTrace, "at FrameLoop.Tasks");
}

TEST_F(FrameLoopTest, CallbackRemovedDuringItsPhaseIsNotCalledAgain)
{
    std::vector<int> calls;
    // Both ids are captured by reference because they are assigned only after the first callback
    // has been created. It does not run before RunFrames, and by then second is set.
    FrameCallbackId second = 0;
    FrameCallbackId added = 0;
    const FrameCallbackId first = Frames().AddFrameCallback(
        FramePhase::Update,
        [&]
        {
            calls.push_back(1);
            // Runs again in frame 2 with an id that is already gone, so removing an unknown
            // callback has to be harmless.
            Frames().RemoveFrameCallback(second); // removes a later one before it is reached
            if (added == 0)
            {
                added = Frames().AddFrameCallback(FramePhase::Update, [&] { calls.push_back(3); });
            }
        });
    second = Frames().AddFrameCallback(FramePhase::Update, [&] { calls.push_back(2); });

    RunFrames(1);
    EXPECT_EQ(calls, (std::vector<int>{1})); // the one added during the phase waits a frame
    RunFrames(1);
    // Frame 1 records 1 alone, since callback 2 was removed before its turn and callback 3 was
    // added too late. Frame 2 adds 1 and then 3.
    EXPECT_EQ(calls, (std::vector<int>{1, 1, 3}));
    Frames().RemoveFrameCallback(first);
    Frames().RemoveFrameCallback(added);
    RunFrames(1);
    EXPECT_EQ(calls.size(), 3u);
}

TEST_F(FrameLoopTest, NestedStepIsRefused)
{
    int frames = 0;
    Frames().AddFrameCallback(FramePhase::Update,
                              [&]
                              {
                                  ++frames;
                                  // The refused call must return without running any phase. If it
                                  // ran Update again, this callback would call itself without end.
                                  Loop().Step();
                              });
    RunFrames(1);
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(Frames().FrameCount(), 1u);
    EXPECT_TRUE(Log().Contains(LogType::Error, "inside a frame"));
}

TEST_F(FrameLoopTest, QuitStopsRunFrames)
{
    Frames().AddFrameCallback(FramePhase::EndOfFrame,
                              [&]
                              {
                                  // The counter already includes the current frame, so the request
                                  // is made at the end of the third frame, and RunFrames returns
                                  // with 97 of its 100 frames not run.
                                  if (Frames().FrameCount() == 3)
                                  {
                                      Loop().RequestQuit();
                                  }
                              });
    RunFrames(100);
    EXPECT_EQ(Frames().FrameCount(), 3u);
}

TEST_F(FrameLoopTest, RealTimeFollowsTheSteadyClock)
{
    const double before = Frames().RealtimeSinceStartup();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    RunFrames(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    RunFrames(1);
    EXPECT_GE(Frames().RealtimeSinceStartup() - before, 0.04);
    // The second sleep lies between the two frames, so the last frame's delta covers it. The bound
    // is a little below 0.02 to leave room for measurement.
    EXPECT_GE(Frames().Time().unscaledDeltaTime, 0.019);
    EXPECT_GE(Frames().Time().unscaledTime, Frames().Time().unscaledDeltaTime);
}

TEST_F(ManualFrameLoopTest, ScaledAndUnscaledTime)
{
    RunFrames(2);
    EXPECT_DOUBLE_EQ(Frames().Time().time, 0.2);
    Frames().SetTimeScale(0.5);
    RunFrames(2);
    const FrameTime& t = Frames().Time();
    EXPECT_DOUBLE_EQ(t.deltaTime, 0.05);
    EXPECT_DOUBLE_EQ(t.unscaledDeltaTime, 0.1);
    // Two frames at full scale give 0.2 and two at half scale give 2 * 0.05, together 0.3. A new
    // scale affects later frames only and does not rescale time already passed.
    EXPECT_DOUBLE_EQ(t.time, 0.3);
    EXPECT_NEAR(t.unscaledTime, 0.4, 1e-12);
    EXPECT_DOUBLE_EQ(Frames().RealtimeSinceStartup(), 0.0); // the manual clock did not move
    m_Clock->Advance(std::chrono::milliseconds(1500));
    EXPECT_DOUBLE_EQ(Frames().RealtimeSinceStartup(), 1.5);
}

/// Frame of the step after the first, for each wait; -1 when it never resumed in 12 frames.
TEST_F(ManualFrameLoopTest, RoutineWaits)
{
    struct Case
    {
        const char* name;
        // Holds a function and not a finished wait, so each wait is created inside the routine's
        // first step, at the frame it is measured from.
        std::function<RoutineWait()> wait;
        std::int64_t resumedAt;
    };
    bool flag = false;
    std::uint64_t base = 0;
    // The first step runs in frame 1, so a wait of 3 frames resumes in frame 4. For 0.35 scaled
    // seconds, frames 2 to 4 add only 0.3 and frame 5 reaches 0.4. The flag is set once six frames
    // have passed, so frame 7 is the first to see it.
    const Case cases[] = {
        {"next frame", [] { return RoutineWait::NextFrame(); }, 2},
        {"3 frames", [] { return RoutineWait::Frames(3); }, 4},
        {"0 frames is the next frame", [] { return RoutineWait::Frames(0); }, 2},
        {"0.35 scaled seconds", [] { return RoutineWait::Seconds(0.35); }, 5},
        {"0 seconds", [] { return RoutineWait::Seconds(0.0); }, 2},
        {"until flag", [&] { return RoutineWait::Until([&] { return flag; }); }, 7},
        {"real seconds never pass on a stopped clock", [] { return RoutineWait::RealSeconds(0.5); }, -1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        flag = false;
        std::int64_t resumedAt = -1;
        int steps = 0;
        // Started inside frame 1, so the first step runs in frame 1.
        Frames().Post(
            [&]
            {
                // The routine refers to locals of this loop iteration, so it must have ended
                // before the iteration does. The draining loop at the bottom makes sure of that.
                Frames().StartRoutine(
                    [&]() -> RoutineWait
                    {
                        if (steps++ == 0)
                        {
                            return c.wait();
                        }
                        resumedAt = static_cast<std::int64_t>(Frames().FrameCount()) -
                                    static_cast<std::int64_t>(base);
                        return RoutineWait::Done();
                    });
            });
        // The posted task has not run yet, so this is the count before frame 1 of the case, and
        // the differences below count frames from 1.
        base = Frames().FrameCount();
        for (int f = 0; f < 12; ++f)
        {
            if (Frames().FrameCount() - base == 6)
            {
                flag = true;
            }
            RunFrames(1);
        }
        EXPECT_EQ(resumedAt, c.resumedAt);
        // Two steps mean the routine waited once and then finished. One step means it is still
        // waiting, as expected for the stopped clock.
        EXPECT_EQ(steps, c.resumedAt < 0 ? 1 : 2);
        // Advancing the clock lets the 0.5 s real-time wait end too, so no routine leaks into the
        // next case. The limit of 100 turns a routine that does not end into a failure instead of
        // a hang.
        for (int f = 0; f < 100 && Frames().RunningRoutineCount() > 0; ++f)
        {
            m_Clock->Advance(std::chrono::seconds(1));
            RunFrames(1);
        }
        ASSERT_EQ(Frames().RunningRoutineCount(), 0u) << "the routine ends";
    }
}

TEST_F(ManualFrameLoopTest, StoppedRoutineReleasesItsCapturesAndIsNotSteppedAgain)
{
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    int steps = 0;
    const RoutineId id = Frames().StartRoutine(
        [&, held = std::move(held)]
        {
            ++steps;
            return RoutineWait::NextFrame();
        });
    ASSERT_NE(id, 0u);
    EXPECT_EQ(steps, 1); // first step inside StartRoutine
    RunFrames(2);
    EXPECT_EQ(steps, 3);
    EXPECT_TRUE(Frames().IsRoutineRunning(id));
    Frames().StopRoutine(id);
    EXPECT_FALSE(Frames().IsRoutineRunning(id));
    // Checked straight after StopRoutine with no frame in between: the captures are released by
    // the stop itself, not by a later cleanup.
    EXPECT_TRUE(watch.expired());
    RunFrames(2);
    EXPECT_EQ(steps, 3);
}

TEST_F(ManualFrameLoopTest, RoutineStopsItselfAndAnotherDuringAWalk)
{
    int aSteps = 0;
    int bSteps = 0;
    RoutineId a = 0;
    RoutineId b = 0;
    a = Frames().StartRoutine(
        [&]
        {
            // Routine a was started first and is stepped first. Its first step runs while both ids
            // are still 0, so the stops wait for the second step, in frame 1, when both are known.
            if (++aSteps == 2)
            {
                Frames().StopRoutine(b);
                Frames().StopRoutine(a);
            }
            // The wait returned after stopping itself must not bring the routine back, which is
            // why a still has two steps after three frames.
            return RoutineWait::NextFrame();
        });
    b = Frames().StartRoutine(
        [&]
        {
            ++bSteps;
            return RoutineWait::NextFrame();
        });
    RunFrames(3);
    EXPECT_EQ(aSteps, 2);
    EXPECT_EQ(bSteps, 1); // stopped before the walk reached it in frame 1
    EXPECT_EQ(Frames().RunningRoutineCount(), 0u);
    // A routine that finishes in its first step leaves nothing to track, so 0 is returned in place
    // of an id.
    EXPECT_EQ(Frames().StartRoutine([] { return RoutineWait::Done(); }), 0u);
}

} // namespace
} // namespace Keldra::Platform
