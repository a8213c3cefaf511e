#pragma once
/// @file DemoScenario.h
/// @brief What the demo game does once the boot has entered it, shared by the player (which sets
/// the run's settings and prints the report) and the demo game module (whose `Start` runs it).
///
/// The player fills `DemoScenario::Settings()` before the boot; the module's entry method calls
/// `DemoScenario::Start()`, which adds the network session and the instancing scene to the scene;
/// both run on the frame loop and write their results into `DemoScenario::Results()`.
///
/// Threads: main thread only.

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace Keldra::Demo
{

/// Where the network step connects.
struct NetworkTarget
{
    /// "tcp", "kcp", "ws" or "udp".
    std::string transport = "tcp";
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    /// Pike mixing constant of the server; none: frames go unencrypted.
    std::optional<std::uint32_t> pikeKey;
    /// Echo messages sent once connected.
    int messages = 8;
    /// Application pings answered before the step is done.
    int pings = 3;
    /// Echo messages per second sent while the instancing step flies (after the first ones);
    /// 0: none.
    int echoRate = 1000;
    /// Seconds before the step gives up waiting for answers (from the start, or from the end of
    /// the flight when echo traffic runs).
    double timeoutSeconds = 10.0;
};

struct DemoSettings
{
    /// Frames the camera flies through the scene.
    std::uint64_t frames = 480;
    /// None: the network step is skipped.
    std::optional<NetworkTarget> network;
    /// Directory for the generated chunk data (created when missing).
    std::string sceneryDirectory;
    int dynamicUnits = 300;
    /// Streamed scenery instances (grass and trees over the field); none: the default field
    /// (17344 instances).
    std::optional<std::uint64_t> sceneryInstances;
    /// Animated characters of the crowd (0: no crowd).
    int crowd = 2000;
    /// Where the crowd's baked prototypes are read ("ani_tex_<name>", "ani_bone_<name>").
    std::string crowdDirectory;
};

enum class StepState : std::uint8_t
{
    NotRun,  ///< the game never started it
    Skipped, ///< not available in this build, or not asked for
    Running,
    Done,
    Failed,
};

const char* ToString(StepState state) noexcept;

struct NetworkResult
{
    StepState state = StepState::NotRun;
    /// Why it was skipped or what failed.
    std::string detail;
    std::string transport;
    std::string host;
    std::uint16_t port = 0;
    bool pike = false;
    /// A connect notice arrived (socket ids of UDP are end-point hashes and may be negative).
    bool connected = false;
    std::int64_t socketID = -1;
    /// Echo messages: frames and bytes (header included) sent and answered (the first ones and
    /// the traffic of the flight).
    int messagesSent = 0;
    int messagesReceived = 0;
    int answersMismatched = 0;
    std::uint64_t bytesSent = 0;
    std::uint64_t bytesReceived = 0;
    /// Application pings: frames the manager sent (network thread) and answers received.
    int pingsSent = 0;
    int pingsAnswered = 0;
    std::uint64_t pingBytesSent = 0;
    std::uint64_t pingBytesReceived = 0;
    double connectMs = 0.0;
    /// The code of the disconnect notice, when one arrived.
    std::optional<std::int32_t> disconnectCode;
    /// Echo round trips, milliseconds, on the steady clock: from the send call to the answer's
    /// dispatch in the frame's `Tick`, so they include the wait for the next frame. At most
    /// `k_MaxEchoSamples` are kept (a uniform sample of all answers beyond that).
    std::vector<double> echoRttMs;
    static constexpr std::size_t k_MaxEchoSamples = 100000;
    /// The echo rate asked for during the flight (messages per second) and the one reached.
    int echoRate = 0;
    double echoRateReached = 0.0;
    /// Application-ping round trips (`GetRTT` when the answer is dispatched in the frame's
    /// `Tick`: the manager's steady clock, from the ping's send on the network thread).
    std::vector<double> pingRttMs;
};

/// One frame of the instancing scene.
struct InstancingFrame
{
    /// Scenery cells switched on by the frustum job.
    int visibleCells = 0;
    /// Scenery instances and dynamic units drawn.
    int sceneryInstances = 0;
    int visibleUnits = 0;
    std::uint64_t drawCalls = 0;
    std::uint64_t instances = 0;
    double updateMs = 0.0;
    double drawMs = 0.0;
    /// Scheduling the frustum job plus the culling service's pass.
    double cullingMs = 0.0;
};

struct InstancingResult
{
    StepState state = StepState::NotRun;
    std::string detail;
    /// Scenery: what was generated and loaded back from chunk-data files.
    int sceneryChunks = 0;
    std::uint64_t sceneryGrids = 0;
    std::uint64_t sceneryUnits = 0;
    std::uint64_t sceneryFileBytes = 0;
    /// Whether the scenery is drawn (the chunk-loaded controller is part of the build).
    bool sceneryDrawn = false;
    std::string sceneryDetail;
    int chunksStreamedIn = 0;
    int chunksStreamedOut = 0;
    int peakLoadedChunks = 0;
    int dynamicUnits = 0;
    int dynamicTypes = 0;
    std::vector<InstancingFrame> frames;
    /// Problems `ValidateBookkeeping` found (checked on the last frame).
    std::vector<std::string> bookkeeping;
};

/// The publisher-SDK login: init, then the login bootstrap after the init event.
struct SdkResult
{
    StepState state = StepState::NotRun;
    std::string detail;
    std::string gameId;
    std::string partnerId;
    std::string openId;
    double loginMs = 0.0;
    /// Java methods the game called and messages the SDK answered, in order (names only: the
    /// arguments carry the app key and the answers the login token).
    std::vector<std::string> calls;
    std::vector<std::string> answers;
};

/// The crowd: animated characters of two baked prototypes.
struct CrowdResult
{
    StepState state = StepState::NotRun;
    std::string detail;
    int characters = 0;
    std::vector<std::string> prototypes;
    /// Clips of the prototypes, and the characters playing a clip on the last frame.
    int clips = 0;
    int clipsPlaying = 0;
    /// Over the flight: cross-fades started, footstep events fired (and all events), attachments.
    std::uint64_t crossFades = 0;
    std::uint64_t footsteps = 0;
    std::uint64_t events = 0;
    int attachments = 0;
    /// Metres the characters walked by root motion (all together).
    double metresWalked = 0.0;
    /// Per frame of the flight: batches (instanced draws) and instances the crowd drew.
    std::vector<std::uint32_t> batches;
    std::vector<std::uint32_t> instances;
};

/// The stages of a frame's main-thread work.
enum class FrameStage : std::uint8_t
{
    Scenery,
    Culling,
    Playback,
    Batching,
    Network,
    Telemetry,
    Count,
};

/// Main-thread cost of one frame of the flight, milliseconds on the steady clock, by stage.
struct FrameCost
{
    double scenery = 0.0;   ///< scenery controllers: dynamic units and chunk streaming, update and draw
    double culling = 0.0;   ///< frustum job scheduling and the culling service's pass
    double playback = 0.0;  ///< crowd playback: clips, cross-fades, events, root motion, attachments
    double batching = 0.0;  ///< crowd batching: packages filled and drawn
    double network = 0.0;   ///< network dispatch (`Tick`) and the echo traffic sent
    double telemetry = 0.0; ///< the frame's tasks: HTTP completions, telemetry reports
    double total = 0.0;     ///< the whole frame (the loop's `Step`)
    double cpu = 0.0;       ///< CPU time of the main thread during the frame
    /// Allocations (operator new) on the main thread during the frame; -1: not counted.
    std::int64_t allocations = -1;
    /// Scenery chunks streamed in or out during the frame.
    int chunksStreamed = 0;
    /// The frame's main-thread allocations by stage (counted only when the host program counts).
    std::array<std::uint32_t, static_cast<std::size_t>(FrameStage::Count)> stageAllocations{};

    /// Adds the allocations made since `countAtStart` (an `AllocationCount()`) to `stage`.
    void AddAllocations(FrameStage stage, std::uint64_t countAtStart) noexcept;
};

struct DemoResults
{
    bool started = false;
    NetworkResult network;
    InstancingResult instancing;
    CrowdResult crowd;
    SdkResult sdk;
    /// One entry per frame of the flight (the instancing step's frames), filled by the player.
    std::vector<FrameCost> frameCosts;
};

class DemoScenario
{
public:
    static DemoSettings& Settings();
    static DemoResults& Results();
    /// The stages of the current frame add their time here; the player takes it at the end of
    /// the frame and resets it.
    static FrameCost& CurrentFrameCost();
    /// Allocations of the calling thread so far, through the counter a host program that counts
    /// them installs (0 without one).
    static std::uint64_t AllocationCount() noexcept;
    static void SetAllocationCounter(std::uint64_t (*counter)() noexcept) noexcept;

    /// Adds the network session and the instancing scene to the current host's scene.
    static void Start();
    /// True while a step is still running (the player keeps stepping frames until it is not).
    static bool Busy();
    /// Stops what still runs (closes connections, destroys controllers). Safe to call twice.
    static void Stop();

    /// Whether this build has the client network manager.
    static bool NetworkAvailable() noexcept;

    /// Prints the SDK step (state, ids, calls and answers); false when it failed.
    static bool PrintSdkReport(std::FILE* out, const SdkResult& result);
};

} // namespace Keldra::Demo
