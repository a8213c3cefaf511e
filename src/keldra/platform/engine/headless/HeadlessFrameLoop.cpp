/*
 * Runs frames on demand on one thread: Step advances time, drains posted tasks, then walks the
 * callback lists phase by phase, resuming routines between the Routines and LateUpdate callbacks.
 * Post is the way in from other threads, so only the task queue is locked; callbacks and routines
 * are plain main-thread state. User code may add or remove callbacks and routines during a walk,
 * so such additions are parked in a second list and removals only mark entries until the walk
 * ends. Guarded turns exceptions into log entries, so one failing callback does not end the frame.
 */
#include "keldra/platform/engine/headless/HeadlessFrameLoop.h"

#include "keldra/platform/engine/Guard.h"

#include <algorithm>
#include <utility>

namespace Keldra::Platform
{
namespace
{

// Indexed by the numeric value of FramePhase, so the order here must follow the enum; slot 0 also
// names posted tasks in RunTasks.
constexpr std::string_view k_PhaseWhere[] = {
    "FrameLoop.Tasks",      "FrameLoop.Start",      "FrameLoop.Update",  "FrameLoop.Routines",
    "FrameLoop.LateUpdate", "FrameLoop.EndOfFrame", "FrameLoop.Destroy",
};

} // namespace

HeadlessFrameLoop::HeadlessFrameLoop(std::shared_ptr<ILog> log, std::shared_ptr<const IClock> clock,
                                     HeadlessFrameLoopOptions options)
    : m_Log(std::move(log)), m_Clock(std::move(clock)), m_Options(options),
      m_MainThread(std::this_thread::get_id())
{
    m_StartSteady = m_Clock->Steady();
    m_LastFrameSteady = m_StartSteady;
}

HeadlessFrameLoop::~HeadlessFrameLoop() = default;

double HeadlessFrameLoop::RealtimeSinceStartup() const
{
    // Reads the clock on every call, so the value moves on within a frame, while m_Time stays
    // fixed until AdvanceTime.
    return std::chrono::duration<double>(m_Clock->Steady() - m_StartSteady).count();
}

void HeadlessFrameLoop::SetTimeScale(double scale)
{
    // A negative scale becomes 0, so scaled time can stop but not run backwards; AdvanceTime
    // applies the new value from the next frame.
    m_Time.timeScale = scale < 0.0 ? 0.0 : scale;
}

void HeadlessFrameLoop::Post(MainThreadTask task)
{
    if (!task)
    {
        return;
    }
    std::lock_guard lock(m_TaskMutex);
    m_Tasks.push_back(std::move(task));
}

bool HeadlessFrameLoop::IsMainThread() const
{
    return std::this_thread::get_id() == m_MainThread;
}

std::size_t HeadlessFrameLoop::PendingTaskCount() const
{
    std::lock_guard lock(m_TaskMutex);
    return m_Tasks.size();
}

FrameCallbackId HeadlessFrameLoop::AddFrameCallback(FramePhase phase, std::function<void()> callback)
{
    const auto index = static_cast<std::size_t>(phase);
    if (index >= k_PhaseCount || !callback)
    {
        return 0;
    }
    const FrameCallbackId id = m_NextCallbackId++;
    // Growing the list being walked could move the std::function that is running now. A callback
    // added to its own phase therefore waits in m_AddedCallbacks and first runs next frame, while
    // one added from Update to LateUpdate goes straight in and runs this frame.
    auto& target = m_RunningPhase == static_cast<int>(index) ? m_AddedCallbacks[index] : m_Callbacks[index];
    target.push_back({id, std::move(callback)});
    return id;
}

void HeadlessFrameLoop::RemoveFrameCallback(FrameCallbackId id)
{
    if (id == 0)
    {
        return;
    }
    for (std::size_t phase = 0; phase < k_PhaseCount; ++phase)
    {
        for (auto* list : {&m_Callbacks[phase], &m_AddedCallbacks[phase]})
        {
            auto it =
                std::find_if(list->begin(), list->end(), [id](const CallbackEntry& e) { return e.id == id; });
            if (it == list->end())
            {
                continue;
            }
            if (m_RunningPhase == static_cast<int>(phase) && list == &m_Callbacks[phase])
            {
                // The list is being walked: retire the entry; it is erased after the phase.
                it->id = 0;
                m_CallbacksRemoved = true;
            }
            else
            {
                list->erase(it);
            }
            return;
        }
    }
}

void HeadlessFrameLoop::Step()
{
    if (m_InFrame)
    {
        m_Log->Error("[HeadlessFrameLoop](Step) called inside a frame; ignored");
        return;
    }
    m_InFrame = true;
    AdvanceTime();
    RunTasks();
    RunCallbacks(FramePhase::Tasks);
    RunCallbacks(FramePhase::Start);
    RunCallbacks(FramePhase::Update);
    RunCallbacks(FramePhase::Routines);
    RunRoutines();
    RunCallbacks(FramePhase::LateUpdate);
    RunCallbacks(FramePhase::EndOfFrame);
    RunCallbacks(FramePhase::Destroy);
    m_InFrame = false;
}

void HeadlessFrameLoop::RunFrames(std::uint64_t frames)
{
    // The quit flag is read before each frame: a request made during a frame lets it finish, and
    // one made earlier means no frame runs.
    for (std::uint64_t i = 0; i < frames && !QuitRequested(); ++i)
    {
        Step();
    }
}

void HeadlessFrameLoop::AdvanceTime()
{
    const auto now = m_Clock->Steady();
    // A positive fixed step replaces the measured one. Otherwise the first frame gets 0, as no
    // earlier frame exists to measure from. With a step of 0.02 and a time scale of 0.5,
    // unscaledTime grows by 0.02 and time by 0.01.
    double delta = m_Options.fixedDeltaTime;
    if (delta <= 0.0)
    {
        delta = m_Time.frameCount == 0 ? 0.0 : std::chrono::duration<double>(now - m_LastFrameSteady).count();
        delta = std::max(delta, 0.0);
    }
    m_LastFrameSteady = now;
    ++m_Time.frameCount;
    m_Time.unscaledDeltaTime = delta;
    m_Time.deltaTime = delta * m_Time.timeScale;
    m_Time.unscaledTime += m_Time.unscaledDeltaTime;
    m_Time.time += m_Time.deltaTime;
}

void HeadlessFrameLoop::RunTasks()
{
    {
        // Swapping keeps the lock short: tasks run unlocked and may call Post themselves without
        // deadlock.
        std::lock_guard lock(m_TaskMutex);
        m_RunningTasks.swap(m_Tasks);
    }
    // Tasks posted while these run wait for the next frame.
    for (auto& task : m_RunningTasks)
    {
        Guarded(*m_Log, k_PhaseWhere[0], task);
        task = nullptr; // release captures now, on the main thread
    }
    m_RunningTasks.clear();
}

void HeadlessFrameLoop::RunCallbacks(FramePhase phase)
{
    const auto index = static_cast<std::size_t>(phase);
    auto& list = m_Callbacks[index];
    m_RunningPhase = static_cast<int>(index);
    // The list does not change size while walked: additions go to m_AddedCallbacks and removals
    // only retire entries.
    for (std::size_t i = 0; i < list.size(); ++i)
    {
        if (list[i].id != 0)
        {
            Guarded(*m_Log, k_PhaseWhere[index], list[i].callback);
        }
    }
    m_RunningPhase = -1;
    if (m_CallbacksRemoved)
    {
        std::erase_if(list, [](const CallbackEntry& e) { return e.id == 0; });
        m_CallbacksRemoved = false;
    }
    auto& added = m_AddedCallbacks[index];
    if (!added.empty())
    {
        std::move(added.begin(), added.end(), std::back_inserter(list));
        added.clear();
    }
}

RoutineId HeadlessFrameLoop::StartRoutine(Routine routine)
{
    if (!routine)
    {
        return 0;
    }
    // The first step runs here, inside the caller. The entry stays local until then because the
    // routine may start others and grow the vectors.
    RoutineEntry entry{m_NextRoutineId++, std::move(routine), RoutineWait::Done(), 0, 0.0, false};
    if (!StepRoutine(entry))
    {
        // Ended within its first step, by finishing or throwing: nothing is stored, and the caller
        // gets the same 0 as for an empty routine.
        return 0;
    }
    const RoutineId id = entry.id;
    (m_SteppingRoutines ? m_StartedRoutines : m_Routines).push_back(std::move(entry));
    return id;
}

void HeadlessFrameLoop::StopRoutine(RoutineId id)
{
    if (id == 0)
    {
        return;
    }
    for (auto* list : {&m_Routines, &m_StartedRoutines})
    {
        auto it =
            std::find_if(list->begin(), list->end(), [id](const RoutineEntry& e) { return e.id == id; });
        if (it == list->end() || it->stopped)
        {
            continue;
        }
        if (m_SteppingRoutines && list == &m_Routines)
        {
            it->stopped = true; // released after the walk (it may be the routine running now)
        }
        else
        {
            list->erase(it);
        }
        return;
    }
}

bool HeadlessFrameLoop::IsRoutineRunning(RoutineId id) const
{
    if (id == 0)
    {
        return false;
    }
    for (const auto* list : {&m_Routines, &m_StartedRoutines})
    {
        for (const auto& e : *list)
        {
            if (e.id == id)
            {
                return !e.stopped;
            }
        }
    }
    return false;
}

std::size_t HeadlessFrameLoop::RunningRoutineCount() const
{
    const auto running = [](const RoutineEntry& e) { return !e.stopped; };
    return static_cast<std::size_t>(
        std::count_if(m_Routines.begin(), m_Routines.end(), running) +
        std::count_if(m_StartedRoutines.begin(), m_StartedRoutines.end(), running));
}

bool HeadlessFrameLoop::StepRoutine(RoutineEntry& entry)
{
    // Stays true when the routine throws before returning a wait, so a throwing routine counts as
    // ended.
    bool finished = true;
    Guarded(*m_Log, k_PhaseWhere[static_cast<std::size_t>(FramePhase::Routines)],
            [&]
            {
                RoutineWait wait = entry.routine();
                finished = wait.GetKind() == RoutineWait::Kind::Done;
                entry.wait = std::move(wait);
            });
    entry.startFrame = m_Time.frameCount;
    // The start is taken from the clock the wait is measured by, so a time scale of 0 holds a
    // Seconds wait but not a RealSeconds one.
    entry.startTime =
        entry.wait.GetKind() == RoutineWait::Kind::RealSeconds ? RealtimeSinceStartup() : m_Time.time;
    return !finished;
}

bool HeadlessFrameLoop::ReadyToResume(RoutineEntry& entry)
{
    const RoutineWait& wait = entry.wait;
    switch (wait.GetKind())
    {
    case RoutineWait::Kind::Done:
        return false;
    case RoutineWait::Kind::Frames:
        // A routine stepped in frame 5 with a wait of 2 frames resumes in frame 7.
        return m_Time.frameCount >= entry.startFrame + wait.FrameCount();
    case RoutineWait::Kind::Seconds:
        // Waits in seconds need a later frame too, so a wait of 0 seconds does not resume in the
        // frame it began in.
        return m_Time.frameCount > entry.startFrame && m_Time.time - entry.startTime >= wait.SecondsToWait();
    case RoutineWait::Kind::RealSeconds:
        return m_Time.frameCount > entry.startFrame &&
               RealtimeSinceStartup() - entry.startTime >= wait.SecondsToWait();
    case RoutineWait::Kind::Until:
        return false; // evaluated under the guard in RunRoutines
    }
    return false;
}

void HeadlessFrameLoop::RunRoutines()
{
    m_SteppingRoutines = true;
    const auto where = k_PhaseWhere[static_cast<std::size_t>(FramePhase::Routines)];
    // Entries are only appended to m_StartedRoutines during the walk, so indices stay valid.
    for (std::size_t i = 0; i < m_Routines.size(); ++i)
    {
        auto& entry = m_Routines[i];
        if (entry.stopped)
        {
            continue;
        }
        bool ready = false;
        if (entry.wait.GetKind() == RoutineWait::Kind::Until)
        {
            // The predicate is not asked in the frame the wait began; after that it is asked once
            // per frame.
            if (m_Time.frameCount > entry.startFrame)
            {
                bool threw = !Guarded(*m_Log, where, [&] { ready = entry.wait.Predicate()(); });
                if (threw)
                {
                    // A throwing predicate ends the routine; left in place, it would be called
                    // again next frame.
                    entry.stopped = true;
                    continue;
                }
            }
        }
        else
        {
            ready = ReadyToResume(entry);
        }
        if (ready && !StepRoutine(entry))
        {
            entry.stopped = true;
        }
    }
    m_SteppingRoutines = false;
    // Routines started during the walk join m_Routines here, after the existing entries were
    // visited, so they resume next frame at the earliest.
    CompactRoutines();
}

void HeadlessFrameLoop::CompactRoutines()
{
    std::erase_if(m_Routines, [](const RoutineEntry& e) { return e.stopped; });
    if (!m_StartedRoutines.empty())
    {
        std::move(m_StartedRoutines.begin(), m_StartedRoutines.end(), std::back_inserter(m_Routines));
        m_StartedRoutines.clear();
    }
}

} // namespace Keldra::Platform
