// The consumer's game module ("Keldra.HybridCLRCustom.Runtime", entry Keldra.Core.GameLoaderEntry.Start).
// Start reads the game server from the preference "hello.server" (HOST:PORT, set by the player),
// connects through the client network manager, sends one message and logs the server's answer:
// "[HelloGame] done" on success, "[HelloGame] failed: ..." otherwise.
#include "keldra/net/ClientNetManager.h"
#include "keldra/net/NetBuffer.h"
#include "keldra/net/NetParseProcessor.h"
#include "keldra/net/NetSetting.h"
#include "keldra/platform/engine/Log.h"
#include "keldra/platform/io/PreferenceStore.h"
#include "keldra/platform/runtime/ModuleManifest.h"
#include "keldra/platform/scene/Scene.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace
{

using Keldra::Net::ClientNetManager;
using Keldra::Net::NetBuffer;
using Keldra::Net::NetSetting;

// Serves both directions: the send buffer is requested under this ID and the answer handler is
// registered for it.
constexpr std::int32_t k_HelloProtocolID = 100;
constexpr auto k_Timeout = std::chrono::seconds(10);

/// One connection, driven once per frame on the main thread.
class HelloSession final : public Keldra::Platform::Component
{
public:
    HelloSession(std::string host, std::uint16_t port) : m_Host(std::move(host)), m_Port(port) {}

protected:
    void Start() override
    {
        // The settings are static, and they are written before Init so that they are in place when
        // the manager starts up.
        NetSetting::s_ProtocolType = Keldra::Net::NetProtocolType::TCP;
        NetSetting::s_ProcessorTypelist = {
            Keldra::Net::ProcessorType::Of<Keldra::Net::NetParseProcessor>("NetParseProcessor")};
        NetSetting::s_IsSendPing = false;

        ClientNetManager& manager = ClientNetManager::Instance();
        manager.Init();
        // Set as soon as Init returns, so that Close tears the manager down however the session
        // ends, a refused connection included.
        m_Open = true;
        // This callback and the two below capture this, so they must not outlive the component;
        // Close unregisters them, and OnDestroy makes sure that Close runs.
        manager.Register(k_HelloProtocolID, [this](NetBuffer& buffer) { OnAnswer(buffer); });
        m_OnConnect = manager.RegisterConnect([this](std::int64_t socket) { OnConnected(socket); });
        m_OnDisconnect =
            manager.RegisterDisconnect([this](std::int64_t, std::int32_t code)
                                       { Finish("disconnected with code " + std::to_string(code)); });
        // One deadline covers both connecting and waiting for the answer, and it is not extended
        // once the connection is up.
        m_Deadline = std::chrono::steady_clock::now() + k_Timeout;
        if (manager.Connect(m_Host, m_Port) == -1)
        {
            Finish("the manager refused the connection");
        }
    }

    void Update() override
    {
        if (!m_Open)
        {
            return;
        }
        ClientNetManager::Instance().Tick();
        // m_Open is read again because a callback run by Tick may have closed the session. If the
        // answer came in this same Tick, Finish ignores the late timeout.
        if (m_Open && std::chrono::steady_clock::now() > m_Deadline)
        {
            Finish("no answer within 10 s");
        }
        // An outcome reached during Tick is closed in this same call, while one reached in Start
        // waits for the first Update.
        if (m_Done)
        {
            Close(); // outside the manager's dispatch
        }
    }

    void OnDestroy() override { Close(); }

private:
    void OnConnected(std::int64_t socket)
    {
        auto& log = Keldra::Platform::EngineLog();
        log.Info("[HelloGame] connected to " + m_Host + ":" + std::to_string(m_Port));
        NetBuffer* buffer = ClientNetManager::Instance().GetSendBuffer(k_HelloProtocolID);
        if (buffer == nullptr)
        {
            Finish("no send buffer");
            return;
        }
        buffer->WriteString("hello from the consumer game");
        ClientNetManager::Instance().Send(*buffer, socket);
    }

    void OnAnswer(NetBuffer& buffer)
    {
        auto& log = Keldra::Platform::EngineLog();
        log.Info("[HelloGame] server answered: " + buffer.ReadString());
        // An empty text means success, so each failure must pass a non-empty one.
        Finish({});
    }

    /// Logs the outcome once; the session closes in the next Update.
    void Finish(const std::string& failure)
    {
        // The first outcome wins: a disconnect that follows the answer cannot turn a logged
        // success into a failure.
        if (m_Done)
        {
            return;
        }
        m_Done = true;
        auto& log = Keldra::Platform::EngineLog();
        if (failure.empty())
        {
            log.Info("[HelloGame] done");
        }
        else
        {
            log.Error("[HelloGame] failed: " + failure);
        }
    }

    // Update and OnDestroy may both get here, so the flag makes the second call do nothing. It is
    // cleared before the teardown, which also stops a nested call from repeating it.
    void Close()
    {
        if (!m_Open)
        {
            return;
        }
        m_Open = false;
        ClientNetManager& manager = ClientNetManager::Instance();
        manager.UnRegisterConnect(m_OnConnect);
        // Removed before Destroy, so that a disconnect caused by the teardown itself is not logged
        // as a failure.
        manager.UnRegisterDisconnect(m_OnDisconnect);
        manager.UnRegister(k_HelloProtocolID);
        manager.Destroy();
    }

    std::string m_Host;
    std::uint16_t m_Port;
    // True from Init until Close, whereas m_Done records that the outcome has been logged. Between
    // the two events both are true.
    bool m_Open = false;
    bool m_Done = false;
    std::chrono::steady_clock::time_point m_Deadline;
    // Needed to unregister the connect and disconnect callbacks; the answer handler is removed by
    // its protocol ID instead.
    Keldra::Net::CallbackHandle m_OnConnect{};
    Keldra::Net::CallbackHandle m_OnDisconnect{};
};

void Start()
{
    auto& log = Keldra::Platform::EngineLog();
    const std::string server = Keldra::Platform::Preferences().GetString("hello.server");
    // Splits at the last colon: "localhost:7000" gives host "localhost" and port 7000. Text
    // without a colon, an empty preference included, is logged as a failure and no session is
    // created.
    const auto colon = server.rfind(':');
    if (colon == std::string::npos)
    {
        log.Error("[HelloGame] failed: preference hello.server is not HOST:PORT");
        return;
    }
    const std::string host = server.substr(0, colon);
    const auto port = static_cast<std::uint16_t>(std::stoul(server.substr(colon + 1)));
    log.Info("[HelloGame] started");
    // Nothing connects yet; the component's own Start does that.
    Keldra::Platform::Scene().CreateObject("HelloGame").AddComponent<HelloSession>(host, port);
}

} // namespace

// Binds the text name "Start" to the function above, so that the entry can be found by name.
KELDRA_MODULE_METHODS(GameLoaderEntry, {"Start", &Start})
KELDRA_MODULE_TYPES(KELDRA_MODULE_TYPE_ENTRY("Keldra.Core.GameLoaderEntry", GameLoaderEntry))
KELDRA_MODULE_MANIFEST("Keldra.HybridCLRCustom.Runtime")
