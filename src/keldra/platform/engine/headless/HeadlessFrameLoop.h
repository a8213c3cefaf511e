#pragma once
/// @file HeadlessFrameLoop.h
/// @brief The frame loop of the headless player and of tests: frames run when `Step` is called.

#include "keldra/platform/clock/Clock.h"
#include "keldra/platform/engine/FrameLoop.h"
#include "keldra/platform/engine/Log.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace Keldra::Platform
{

struct HeadlessFrameLoopOptions
{
    /// Duration of every frame in seconds; 0 measures each frame with the clock's steady time.
    double fixedDeltaTime = 0.0;
};

/// One frame (`Step`) runs the phases of `FramePhase` in order: posted tasks, `Start`, `Update`,
/// routines, `LateUpdate`, end of frame, deferred destruction. Every exception escaping a task,
/// callback or routine is written to the log as an exception entry and the frame goes on.
///
/// Threads: `Post`, `IsMainThread`, `MainThreadId` from any thread; the rest on the main thread
/// (the constructing thread). `Step` must not be called from inside a frame.
class HeadlessFrameLoop final : public IFrameLoop
{
public:
    HeadlessFrameLoop(std::shared_ptr<ILog> log, std::shared_ptr<const IClock> clock,
                      HeadlessFrameLoopOptions options = {});
    ~HeadlessFrameLoop() override;

    const FrameTime& Time() const override { return m_Time; }
    double RealtimeSinceStartup() const override;
    void SetTimeScale(double scale) override;
    void Post(MainThreadTask task) override;
    bool IsMainThread() const override;
    std::thread::id MainThreadId() const override { return m_MainThread; }
    FrameCallbackId AddFrameCallback(FramePhase phase, std::function<void()> callback) override;
    void RemoveFrameCallback(FrameCallbackId id) override;
    RoutineId StartRoutine(Routine routine) override;
    void StopRoutine(RoutineId id) override;
    bool IsRoutineRunning(RoutineId id) const override;
    std::size_t RunningRoutineCount() const override;

    /// Runs one frame. Refused (with an error entry) from inside a frame.
    void Step();
    /// Runs `frames` frames, or fewer when a quit is requested.
    void RunFrames(std::uint64_t frames);

    /// Asks the player to stop after the current frame. Any thread.
    void RequestQuit() { m_QuitRequested.store(true, std::memory_order_relaxed); }
    bool QuitRequested() const { return m_QuitRequested.load(std::memory_order_relaxed); }

    /// Tasks posted and not yet run. Any thread.
    std::size_t PendingTaskCount() const;

    ILog& Log() const { return *m_Log; }

private:
    static constexpr std::size_t k_PhaseCount = static_cast<std::size_t>(FramePhase::Destroy) + 1;

    struct CallbackEntry
    {
        FrameCallbackId id;
        std::function<void()> callback;
    };
    struct RoutineEntry
    {
        RoutineId id;
        Routine routine;
        RoutineWait wait;
        std::uint64_t startFrame;
        double startTime;
        bool stopped;
    };

    void AdvanceTime();
    void RunTasks();
    void RunCallbacks(FramePhase phase);
    void RunRoutines();
    bool ReadyToResume(RoutineEntry& entry);
    /// Steps a routine once; false when it has ended (done, or threw).
    bool StepRoutine(RoutineEntry& entry);
    void CompactRoutines();

    std::shared_ptr<ILog> m_Log;
    std::shared_ptr<const IClock> m_Clock;
    HeadlessFrameLoopOptions m_Options;
    std::thread::id m_MainThread;
    std::chrono::nanoseconds m_StartSteady{};
    std::chrono::nanoseconds m_LastFrameSteady{};
    FrameTime m_Time;
    std::atomic<bool> m_QuitRequested{false};
    bool m_InFrame = false;

    mutable std::mutex m_TaskMutex;
    std::vector<MainThreadTask> m_Tasks;        // guarded by m_TaskMutex
    std::vector<MainThreadTask> m_RunningTasks; // main thread only, reused every frame

    std::array<std::vector<CallbackEntry>, k_PhaseCount> m_Callbacks;
    std::array<std::vector<CallbackEntry>, k_PhaseCount> m_AddedCallbacks;
    int m_RunningPhase = -1;
    bool m_CallbacksRemoved = false;
    FrameCallbackId m_NextCallbackId = 1;

    std::vector<RoutineEntry> m_Routines;
    std::vector<RoutineEntry> m_StartedRoutines; // started while routines were being stepped
    bool m_SteppingRoutines = false;
    RoutineId m_NextRoutineId = 1;
};

} // namespace Keldra::Platform
