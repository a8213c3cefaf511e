#pragma once
/// @file FrameLoop.h
/// @brief The engine's frame loop: time, frame count, per-frame callbacks and main-thread tasks.

#include "keldra/platform/Host.h"

#include <cstdint>
#include <functional>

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
/// Threads: `Post` and `IsMainThread` are safe from any thread; everything else is main-thread only.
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

    /// Calls `callback` in `phase` of every frame until removed. Removing during a frame is safe:
    /// a removed callback is not called again.
    virtual FrameCallbackId AddFrameCallback(FramePhase phase, std::function<void()> callback) = 0;
    virtual void RemoveFrameCallback(FrameCallbackId id) = 0;
};

} // namespace Keldra::Platform
