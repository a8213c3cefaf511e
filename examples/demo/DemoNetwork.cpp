// The network step of the demo game: fills NetSetting, connects through ClientNetManager, sends a
// few echo messages, receives the answers and measures the round trip with the application ping.
#include "DemoSteps.h"

#if KELDRA_DEMO_HAS_NET

#include "keldra/net/ClientNetManager.h"
#include "keldra/net/NetBuffer.h"
#include "keldra/net/NetHeader.h"
#include "keldra/net/NetParseProcessor.h"
#include "keldra/net/NetPikeEncryptionProcessor.h"
#include "keldra/net/NetSetting.h"
#include "keldra/platform/engine/Log.h"
#include "keldra/platform/scene/Scene.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace Keldra::Demo
{
namespace
{

using Net::ClientNetManager;
using Net::NetBuffer;
using Net::NetSetting;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t k_EchoProtocolID = 100;
constexpr std::int32_t k_PingProtocolID = 50;

double MsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The value travels inside an echo message and comes back with it. It is steady-clock time, so it
// can only be compared with readings taken on this machine.
std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

class NetworkSession;
// Not an owner. It is cleared by `OnDestroy` or `StopNetworkStep`, whichever comes first.
NetworkSession* g_Session = nullptr;

/// Drives one connection through the manager, once per frame.
class NetworkSession final : public Platform::Component
{
public:
    NetworkSession(NetworkTarget target, NetworkResult& result)
        : m_Target(std::move(target)), m_Result(result)
    {
    }

    // Unregisters the handlers, which all capture `this`, and then destroys the manager's state.
    // It must not run from inside one of the manager's callbacks; `m_Open` makes repeated calls
    // harmless. The result is left as it is.
    void Close()
    {
        if (!m_Open)
        {
            return;
        }
        m_Open = false;
        ClientNetManager& manager = ClientNetManager::Instance();
        manager.UnRegisterConnect(m_OnConnect);
        manager.UnRegisterDisconnect(m_OnDisconnect);
        manager.UnRegisterPingBuffer(m_OnPing);
        manager.UnRegister(k_EchoProtocolID);
        manager.UnRegister(k_PingProtocolID);
        manager.Destroy();
    }

protected:
    void Start() override
    {
        m_Result.state = StepState::Running;
        m_Result.transport = m_Target.transport;
        m_Result.host = m_Target.host;
        m_Result.port = m_Target.port;
        m_Result.pike = m_Target.pikeKey.has_value();
        m_Result.echoRate = m_Target.echoRate;
        // Answers and pings are recorded into room made here, so the flight's traffic does not grow
        // them.
        m_Result.echoRttMs.reserve(NetworkResult::k_MaxEchoSamples);
        // A negative ping count would turn into an enormous size in the cast, so it is raised to
        // zero first.
        m_Result.pingRttMs.reserve(static_cast<std::size_t>(std::max(m_Target.pings, 0)));
        std::string error;
        // The settings are static members of `NetSetting` and are written before the manager is
        // initialised. On failure `m_Open` is still false, so neither `Update` nor `Close` touches
        // the manager.
        if (!Configure(error))
        {
            Fail(error);
            return;
        }
        ClientNetManager& manager = ClientNetManager::Instance();
        manager.Init();
        m_Open = true;
        // All handlers are in place before `Connect`, so an event that arrives early still finds
        // its receiver.
        manager.Register(k_EchoProtocolID, [this](NetBuffer& buffer) { OnEcho(buffer); });
        manager.Register(k_PingProtocolID, [this](NetBuffer& buffer) { OnPingAnswer(buffer); });
        m_OnConnect = manager.RegisterConnect([this](std::int64_t socketID) { OnConnected(socketID); });
        m_OnDisconnect = manager.RegisterDisconnect([this](std::int64_t socketID, std::int32_t code)
                                                    { OnDisconnected(socketID, code); });
        // The ping frame is built once here and only read on the network thread afterwards.
        m_PingFrame.FlushBeforeSend(k_PingProtocolID);
        m_PingFrame.WriteInt(0x70696e67);
        m_PingFrame.PackMessage();
        m_OnPing = manager.RegisterPingBuffer(
            [this]
            {
                // Runs on the network thread, hence the atomic. Relaxed order is enough because
                // the count publishes no other data. The returned pointer is to a member, so the
                // session has to stay alive while this is registered.
                m_PingsSent.fetch_add(1, std::memory_order_relaxed);
                return &m_PingFrame;
            });

        // Taken before connecting, so both the connect time and the time-out include the call
        // itself.
        m_Started = Clock::now();
        std::int64_t socket = -1;
        try
        {
            socket =
                m_Target.transport == "ws"
                    ? manager.Connect("ws://" + m_Target.host + ":" + std::to_string(m_Target.port) + "/")
                    : manager.Connect(m_Target.host, m_Target.port);
        }
        catch (const std::exception& e)
        {
            // `Fail` only marks the result. `Start` is not running inside `Tick`, so it can close
            // the connection itself without waiting for the next `Update`.
            Fail(std::string("connect raised: ") + e.what());
            Close();
            return;
        }
        // UDP socket ids are end-point hashes and may be negative; the manager refuses with -1.
        if (socket == -1)
        {
            Fail("connect refused by the manager (no transport or no network)");
            Close();
        }
    }

    void Update() override
    {
        if (!m_Open)
        {
            return;
        }
        const auto start = Clock::now();
        const std::uint64_t allocations = DemoScenario::AllocationCount();
        // The connect, disconnect and message handlers run in here, so the result may have changed
        // by the time it returns.
        ClientNetManager::Instance().Tick();
        m_Result.pingsSent = m_PingsSent.load(std::memory_order_relaxed);
        // Each ping sends the same prebuilt frame, so the byte total is simply the count times its
        // length.
        m_Result.pingBytesSent =
            static_cast<std::uint64_t>(m_Result.pingsSent) * static_cast<std::uint64_t>(m_PingFrame.Length());
        if (m_Result.state != StepState::Running)
        {
            Close(); // failed inside a callback of Tick: the manager is torn down out here
            return;
        }
        // The instancing step decides how long traffic flows: the session sends while that flight
        // runs and winds up when it ends.
        const bool flying = DemoScenario::Results().instancing.state == StepState::Running;
        if (flying && m_Result.connected && m_Target.echoRate > 0)
        {
            SendTraffic();
        }
        DemoScenario::CurrentFrameCost().network += MsSince(start);
        DemoScenario::CurrentFrameCost().AddAllocations(FrameStage::Network, allocations);
        // Runs once, in the first frame after the flight; setting `m_FlightEnded` keeps it from
        // running again.
        if (!flying && m_FlightStarted && !m_FlightEnded)
        {
            // The flight is over: the answers still on their way get the time-out from now.
            m_FlightEnded = Clock::now();
            const double seconds = std::chrono::duration<double>(*m_FlightEnded - *m_FlightStarted).count();
            m_Result.echoRateReached = seconds > 0.0 ? static_cast<double>(m_TrafficSent) / seconds : 0.0;
        }
        // Comparing with `messagesSent` alone would be true before the connection exists, with 0
        // of 0 answered. The target counts keep the step open until the opening batch and the
        // wanted pings are in.
        if (!flying && m_Result.messagesReceived >= m_Result.messagesSent &&
            m_Result.messagesReceived >= m_Target.messages &&
            static_cast<int>(m_Result.pingRttMs.size()) >= m_Target.pings)
        {
            m_Result.state = m_Result.answersMismatched == 0 ? StepState::Done : StepState::Failed;
            if (m_Result.answersMismatched != 0)
            {
                m_Result.detail =
                    std::to_string(m_Result.answersMismatched) + " answers differ from what was sent";
            }
            Close();
            return;
        }
        const Clock::time_point since = m_FlightEnded ? *m_FlightEnded : m_Started;
        // A connected session has no time limit while the flight runs. Before the connection the
        // limit counts from `m_Started`, and after a flight with traffic from its end.
        if ((!flying || !m_Result.connected) && MsSince(since) > m_Target.timeoutSeconds * 1000.0)
        {
            // The state changes here, and the next `Update` sees it after its `Tick` and closes.
            Fail("timed out: " + std::string(!m_Result.connected ? "not connected" : "answers missing") +
                 " (" + std::to_string(m_Result.messagesReceived) + "/" +
                 std::to_string(m_Result.messagesSent) + " echoes, " +
                 std::to_string(m_Result.pingRttMs.size()) + "/" + std::to_string(m_Target.pings) +
                 " pings)");
        }
    }

    void OnDestroy() override
    {
        Close();
        if (g_Session == this)
        {
            g_Session = nullptr;
        }
    }

private:
    // Turns the target into the manager's static settings. An unknown transport name is refused
    // before anything is written.
    bool Configure(std::string& error)
    {
        if (m_Target.transport == "tcp")
        {
            NetSetting::s_ProtocolType = Net::NetProtocolType::TCP;
        }
        else if (m_Target.transport == "kcp")
        {
            NetSetting::s_ProtocolType = Net::NetProtocolType::KCP;
        }
        else if (m_Target.transport == "udp")
        {
            NetSetting::s_ProtocolType = Net::NetProtocolType::UDP;
        }
        else if (m_Target.transport == "ws")
        {
            NetSetting::s_ProtocolType = Net::NetProtocolType::WebSocket;
        }
        else
        {
            error = "unknown transport '" + m_Target.transport + "'";
            return false;
        }
        std::vector<Net::ProcessorType> chain{
            Net::ProcessorType::Of<Net::NetParseProcessor>("NetParseProcessor")};
        // The key decides two things together: the encryption processor joins the chain behind the
        // parser, and the key itself is passed on below. Without a key the setting is emptied too,
        // so none is left from an earlier session.
        if (m_Target.pikeKey)
        {
            chain.push_back(
                Net::ProcessorType::Of<Net::NetPikeEncryptionProcessor>("NetPikeEncryptionProcessor"));
        }
        NetSetting::s_ProcessorTypelist = std::move(chain);
        NetSetting::s_PikeGeniusNumber = m_Target.pikeKey;
        NetSetting::s_IsSendPing = true;
        NetSetting::s_PingStep = 100.0f;
        NetSetting::s_MsgProcessTimeSlice = 0.004f;
        return true;
    }

    void OnConnected(std::int64_t socketID)
    {
        // A second connect event, or one that arrives after a failure, must not send the opening
        // batch again or replace the socket id.
        if (m_Result.state != StepState::Running || m_Result.connected)
        {
            return;
        }
        m_Result.connected = true;
        m_Result.socketID = socketID;
        m_Result.connectMs = MsSince(m_Started);
        for (int i = 0; i < m_Target.messages; ++i)
        {
            // `SendEcho` has already marked the step failed when it returns false, so the rest of
            // the batch is dropped.
            if (!SendEcho())
            {
                return;
            }
        }
    }

    /// The flight's traffic: as many messages as the rate asks for since the flight began (at
    /// most a tenth of a second's worth in one frame: a late frame does not burst).
    void SendTraffic()
    {
        const auto now = Clock::now();
        // The clock starts with the first frame that is both flying and connected, so a slow
        // connection does not build up a backlog. Nothing is due in that first frame.
        if (!m_FlightStarted)
        {
            m_FlightStarted = now;
        }
        const double seconds = std::chrono::duration<double>(now - *m_FlightStarted).count();
        // The total due since the start, not a share per frame, so fractions are not lost: at 50
        // per second, 0.1 s makes 5 due however many frames it took.
        const auto due = static_cast<std::int64_t>(seconds * m_Target.echoRate);
        // The lower bound of 1 matters for rates under 10, where the integer division gives 0 and
        // nothing would ever be sent.
        const std::int64_t burst = std::max(1, m_Target.echoRate / 10);
        std::int64_t count = std::min(due - m_TrafficSent, burst);
        // With a rate of 200 the burst is 20. If the counter is at 100 and 160 are due, it moves
        // to 140 and the 20 sends below bring it to 160, back on schedule.
        if (due - m_TrafficSent > burst)
        {
            m_TrafficSent = due - burst; // behind: skip what a late frame missed
        }
        for (; count > 0; --count)
        {
            if (!SendEcho())
            {
                return;
            }
            ++m_TrafficSent;
        }
    }

    /// The text of echo message `sequence`: the first ones say what they are, the flight's fit
    /// the short-string room of std::string (read back without allocating).
    int EchoText(std::int32_t sequence, char (&text)[48]) const
    {
        // Sender and receiver both build the text from the sequence number, so an answer can be
        // checked without storing what was sent. The longest form is 20 characters plus an
        // 11-character number, so the buffer of 48 does not truncate and the returned length is
        // exact.
        return sequence < m_Target.messages
                   ? std::snprintf(text, sizeof text, "keldra demo message %d", static_cast<int>(sequence))
                   : std::snprintf(text, sizeof text, "echo %d", static_cast<int>(sequence));
    }

    // Writes sequence, send time and text in the order in which `OnEcho` reads them; the two have
    // to change together.
    bool SendEcho()
    {
        ClientNetManager& manager = ClientNetManager::Instance();
        NetBuffer* buffer = manager.GetSendBuffer(k_EchoProtocolID);
        if (buffer == nullptr)
        {
            Fail("no send buffer");
            return false;
        }
        // Numbers run from 0 without gaps, because the counter goes up only after a message has
        // been handed to the manager.
        const std::int32_t sequence = m_Result.messagesSent;
        char text[48];
        const int length = EchoText(sequence, text);
        buffer->WriteInt(sequence);
        buffer->WriteInt64(NowNs());
        buffer->WriteString(std::string_view(text, static_cast<std::size_t>(length)));
        manager.Send(*buffer, m_Result.socketID);
        ++m_Result.messagesSent;
        m_Result.bytesSent +=
            static_cast<std::uint64_t>(NetSetting::Header().GetHeaderLength() + buffer->BodyLength());
        return true;
    }

    void OnDisconnected(std::int64_t socketID, std::int32_t code)
    {
        // Keeps the first code if several disconnects are reported. One that comes after the step
        // has finished is noted but does not turn a success into a failure.
        if (!m_Result.disconnectCode)
        {
            m_Result.disconnectCode = code;
        }
        if (m_Result.state == StepState::Running)
        {
            Fail("disconnected (socket " + std::to_string(socketID) + ", error " + std::to_string(code) +
                 ")");
        }
    }

    void OnEcho(NetBuffer& buffer)
    {
        m_Result.bytesReceived +=
            static_cast<std::uint64_t>(NetSetting::Header().GetHeaderLength() + buffer.BodyLength());
        const std::int32_t sequence = buffer.ReadInt();
        const std::int64_t sentNs = buffer.ReadInt64();
        const std::string text = buffer.ReadString();
        char expected[48];
        const int length = EchoText(sequence, expected);
        // The answers have to come back in sending order. If 0, 2, 1 arrive, both the second and
        // the third count as mismatched, even though their texts are right. Counting goes on, and
        // `Update` judges the total at the end.
        if (sequence != m_Result.messagesReceived ||
            text != std::string_view(expected, static_cast<std::size_t>(length)))
        {
            ++m_Result.answersMismatched;
        }
        ++m_Result.messagesReceived;
        const double rtt = static_cast<double>(NowNs() - sentNs) / 1.0e6;
        // A uniform sample of every answer once the room is full (reservoir sampling).
        auto& samples = m_Result.echoRttMs;
        if (samples.size() < NetworkResult::k_MaxEchoSamples)
        {
            samples.push_back(rtt);
        }
        else
        {
            m_Sampler ^= m_Sampler << 13;
            m_Sampler ^= m_Sampler >> 7;
            m_Sampler ^= m_Sampler << 17;
            // The counter already includes this answer, so answer n gets a slot from 0 to n - 1
            // and is kept with a chance of room / n. With room for 1000, the 4000th answer
            // replaces a sample one time in four.
            const std::uint64_t slot = m_Sampler % static_cast<std::uint64_t>(m_Result.messagesReceived);
            if (slot < samples.size())
            {
                samples[slot] = rtt;
            }
        }
    }

    void OnPingAnswer(NetBuffer& buffer)
    {
        m_Result.pingBytesReceived +=
            static_cast<std::uint64_t>(NetSetting::Header().GetHeaderLength() + buffer.BodyLength());
        ++m_Result.pingsAnswered;
        // Later pings still count as answered but are not recorded, which keeps the list within
        // the room reserved in `Start`. The time itself comes from the manager, not from this
        // buffer.
        if (static_cast<int>(m_Result.pingRttMs.size()) < m_Target.pings)
        {
            m_Result.pingRttMs.push_back(ClientNetManager::Instance().GetRTT());
        }
    }

    /// Marks the step failed. The connection is closed by the next `Update`, outside the manager's
    /// `Tick` (whose callbacks may be the ones failing).
    void Fail(std::string detail)
    {
        m_Result.state = StepState::Failed;
        m_Result.detail = std::move(detail);
        Platform::EngineLog().Error("[DemoNetwork] " + m_Result.detail);
    }

    NetworkTarget m_Target;
    // Owned by the caller, which has to keep it alive for as long as the session exists.
    NetworkResult& m_Result;
    NetBuffer m_PingFrame;
    /// Pings handed to the manager, counted on the network thread.
    std::atomic<int> m_PingsSent{0};
    Net::CallbackHandle m_OnConnect{};
    Net::CallbackHandle m_OnDisconnect{};
    Net::CallbackHandle m_OnPing{};
    Clock::time_point m_Started{};
    std::optional<Clock::time_point> m_FlightStarted;
    std::optional<Clock::time_point> m_FlightEnded;
    // Position in the flight's sending schedule; the opening batch from `OnConnected` is not part
    // of it.
    std::int64_t m_TrafficSent = 0;
    // State of the xorshift that picks sample slots. It has to start non-zero, since zero would
    // repeat for ever.
    std::uint64_t m_Sampler = 0x9E3779B97F4A7C15ull;
    bool m_Open = false;
};

} // namespace

bool NetworkStepAvailable() noexcept
{
    return true;
}

void StartNetworkStep(const DemoSettings& settings, NetworkResult& result)
{
    if (!settings.network)
    {
        result.state = StepState::Skipped;
        result.detail = "no server given";
        return;
    }
    result.state = StepState::Running; // until the session's first frame
    auto& object = Platform::Scene().CreateObject("DemoNetwork");
    g_Session = &object.AddComponent<NetworkSession>(*settings.network, result);
}

void StopNetworkStep(NetworkResult& result)
{
    if (g_Session != nullptr)
    {
        g_Session->Close();
        g_Session = nullptr;
    }
    // `Close` does not touch the result here, so a session stopped half way, or one whose `Start`
    // has not run, is marked failed at this point.
    if (result.state == StepState::Running)
    {
        result.state = StepState::Failed;
        result.detail = "stopped before it finished";
    }
}

} // namespace Keldra::Demo

#else

namespace Keldra::Demo
{

bool NetworkStepAvailable() noexcept
{
    return false;
}

// Reports a skipped step, so the demo runs on without the network part.
void StartNetworkStep(const DemoSettings&, NetworkResult& result)
{
    result.state = StepState::Skipped;
    result.detail = "not available";
}

void StopNetworkStep(NetworkResult&) {}

} // namespace Keldra::Demo

#endif
