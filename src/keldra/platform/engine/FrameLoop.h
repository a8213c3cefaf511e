#pragma once
/// @file FrameLoop.h
/// @brief The engine's frame loop: time, frame count, per-frame callbacks and main-thread tasks.

#include "keldra/platform/Host.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>

namespace Keldra::Platform
{

/// Phases of one frame, in the order they run.
enum class FramePhase : std::uint8_t
{
    Tasks,      ///< posted tasks and completed platform requests (HTTP, asset reads)
    Start,      ///< `Start` once for components created since the last frame
    Update,     ///< component `Update`, then frame callbacks of this phase
    Routines,   ///< stepping of running routines
    LateUpdate, ///< component `LateUpdate`, then frame callbacks of this phase
    EndOfFrame, ///< end-of-frame callbacks (rendering hooks run here in the headless player)
    Destroy,    ///< deferred destruction of scene objects
};

using FrameCallbackId = std::uint64_t;
using MainThreadTask = std::function<void()>;
using RoutineId = std::uint64_t;

/// What a routine step asks for: finish, or resume later.
class RoutineWait
{
public:
    enum class Kind : std::uint8_t
    {
        Done,        ///< the routine has finished
        Frames,      ///< resume after `frames` frames (1 = the next frame)
        Seconds,     ///< resume once scaled time has advanced by `seconds`
        RealSeconds, ///< resume once real (unscaled) time has advanced by `seconds`
        Until,       ///< resume in the first frame in which `predicate` returns true
    };

    static RoutineWait Done() { return RoutineWait(Kind::Done); }
    static RoutineWait NextFrame() { return Frames(1); }
    static RoutineWait Frames(std::uint32_t frames)
    {
        RoutineWait w(Kind::Frames);
        w.m_Frames = frames == 0 ? 1 : frames;
        return w;
    }
    static RoutineWait Seconds(double seconds)
    {
        RoutineWait w(Kind::Seconds);
        w.m_Seconds = seconds;
        return w;
    }
    static RoutineWait RealSeconds(double seconds)
    {
        RoutineWait w(Kind::RealSeconds);
        w.m_Seconds = seconds;
        return w;
    }
    static RoutineWait Until(std::function<bool()> predicate)
    {
        RoutineWait w(Kind::Until);
        w.m_Predicate = std::move(predicate);
        return w;
    }

    Kind GetKind() const { return m_Kind; }
    std::uint32_t FrameCount() const { return m_Frames; }
    double SecondsToWait() const { return m_Seconds; }
    const std::function<bool()>& Predicate() const { return m_Predicate; }
    std::function<bool()>& Predicate() { return m_Predicate; }

private:
    explicit RoutineWait(Kind kind) : m_Kind(kind) {}

    Kind m_Kind;
    std::uint32_t m_Frames = 0;
    double m_Seconds = 0.0;
    std::function<bool()> m_Predicate;
};

/// A resumable routine: each call runs one step and says when to run the next one.
/// Its captures are released when it finishes, is stopped, or throws (so a request it
/// holds is released also when the routine is abandoned while waiting).
using Routine = std::function<RoutineWait()>;

/// Time values of the current frame, in seconds unless named otherwise.
struct FrameTime
{
    std::uint64_t frameCount = 0;   ///< frames started so far (the first frame is 1 while it runs)
    double time = 0.0;              ///< scaled time since start-up, at the start of this frame
    double deltaTime = 0.0;         ///< scaled duration of the last frame
    double unscaledTime = 0.0;      ///< unscaled time since start-up
    double unscaledDeltaTime = 0.0; ///< unscaled duration of the last frame
    double timeScale = 1.0;
};

/// The frame loop facility.
///
/// Threads: `Post`, `IsMainThread` and `MainThreadId` are safe from any thread; everything else
/// is main-thread only.
/// Every exception that escapes a callback or task is caught and written to the engine log as an
/// exception entry; nothing escapes the loop.
class IFrameLoop
{
public:
    static constexpr Facility k_Facility = Facility::FrameLoop;
    virtual ~IFrameLoop() = default;

    virtual const FrameTime& Time() const = 0;
    std::uint64_t FrameCount() const { return Time().frameCount; }

    /// Real time since start-up, in seconds, from the steady clock (not frame-quantised).
    virtual double RealtimeSinceStartup() const = 0;

    virtual void SetTimeScale(double scale) = 0;

    /// Runs `task` on the main thread at the start of the next frame. Any thread.
    virtual void Post(MainThreadTask task) = 0;

    /// True on the thread that runs the frames. Any thread.
    virtual bool IsMainThread() const = 0;

    /// The thread that runs the frames. Any thread.
    virtual std::thread::id MainThreadId() const = 0;

    /// Calls `callback` in `phase` of every frame until removed. Removing during a frame is safe:
    /// a removed callback is not called again. Callbacks of one phase run in the order added;
    /// one added during its own phase first runs in the next frame.
    virtual FrameCallbackId AddFrameCallback(FramePhase phase, std::function<void()> callback) = 0;
    virtual void RemoveFrameCallback(FrameCallbackId id) = 0;

    /// Starts a routine. Its first step runs inside this call; later steps run in the
    /// `Routines` phase of the frames it waits for. A routine that throws is logged and ended.
    /// Returns 0 when the routine finished (or threw) in its first step.
    virtual RoutineId StartRoutine(Routine routine) = 0;
    /// Ends a running routine without another step; safe from inside any routine step.
    virtual void StopRoutine(RoutineId id) = 0;
    virtual bool IsRoutineRunning(RoutineId id) const = 0;
    virtual std::size_t RunningRoutineCount() const = 0;
};

} // namespace Keldra::Platform
