#pragma once
/// @file NetSetting.h
/// @brief Process-wide network configuration, filled by game code before it connects.
///
/// Threads: set the fields on the main thread before the first `NetBuffer` or connection is
/// created; afterwards they are read from the network and socket completion threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

namespace Keldra::Net
{

class INetHeaderBase;
class NetProcessor;

/// Transport that the manager creates.
enum class NetProtocolType : std::int32_t
{
    TCP = 0,
    UDP = 1,
    KCP = 2,
    WebSocket = 3,
};

/// One entry of the processor list: a name (for logs) and a factory that makes one instance.
struct ProcessorType
{
    std::string name;
    std::function<std::unique_ptr<NetProcessor>()> make;

    /// A factory for `T` (default-constructible processor); `name` defaults to the type's name.
    template <class T> static ProcessorType Of(std::string name = {})
    {
        if (name.empty())
        {
            name = typeid(T).name();
        }
        return ProcessorType{std::move(name), [] { return std::unique_ptr<NetProcessor>(new T()); }};
    }
};

struct NetSetting
{
    static NetProtocolType s_ProtocolType;
    /// Header codec of every buffer and of the parse processor. Unset means `NetHeader42`.
    static std::shared_ptr<INetHeaderBase> s_NetHeader;
    /// Processor chain of each new socket, first (nearest the game) to last (nearest the wire).
    /// Not created until game code creates it.
    static std::optional<std::vector<ProcessorType>> s_ProcessorTypelist;
    static std::int32_t s_NetThreadFPS;
    /// Between its ticks the network thread also wakes for announced work (received bytes,
    /// queued sends) and runs the sockets' send and receive passes at once, so latency does not
    /// wait for the next tick. False: passes only at the tick rate. Read when the transport starts.
    static bool s_NetThreadWakeOnWork;
    /// Most buffers kept in the pool; also the pool's initial capacity.
    static std::int32_t s_NetBufferPoolMaxCount;
    static bool s_IsSendPing;
    /// Milliseconds between application pings.
    static float s_PingStep;
    /// Seconds of message dispatch work per frame.
    static float s_MsgProcessTimeSlice;
    /// Largest accepted value of a received frame-length field (header included). A peer that
    /// announces more is disconnected before anything is buffered for it.
    static std::int64_t s_MaxFrameLength;
    /// Mixing constant of the Pike cipher; must equal the server's. Comes from configuration;
    /// never logged. A chain with the encryption processor fails to build while it is unset.
    static std::optional<std::uint32_t> s_PikeGeniusNumber;

    /// Appends a processor type to `s_ProcessorTypelist`; logs an error when the list was never
    /// created.
    static void AddProcessor(ProcessorType type);

    /// The configured header codec, or the shared `NetHeader42` when none is set.
    static INetHeaderBase& Header();
};

} // namespace Keldra::Net
