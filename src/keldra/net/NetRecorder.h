#pragma once
/// @file NetRecorder.h
/// @brief Optional per-protocol statistics of sent and received messages.
///
/// Only while active: a send or receive counts one message for its protocol id; a receive's
/// dispatch time is added to its entry. Threads: main thread.

#include <cstdint>
#include <map>

namespace Keldra::Net
{

struct ProtoDebugInfo
{
    std::int32_t protoID = 0;
    std::int32_t count = 0;
    double costTime = 0; ///< milliseconds
};

class NetRecorder
{
public:
    using ProtoInfoMap = std::map<std::int32_t, ProtoDebugInfo>;

    /// Switches recording on or off and empties both maps.
    static void OpenRecorder(bool value);
    static bool IsRecorderActive() noexcept { return s_RecorderActive; }
    /// The send map when true, else the receive map.
    static const ProtoInfoMap& GetProtoInfo(bool isGetSendInfo);
    static void RecorderSendProtoInfo(std::int32_t protocolID);
    /// −1 counts one received message; any other value adds to the entry's cost (creating the
    /// entry when there is none).
    static void RecorderReceiveProtoInfo(std::int32_t protocolID, double costTime);
    static void ClearRecorderInfo();

private:
    static void RecorderProtoInfo(ProtoInfoMap& map, std::int32_t protocolID, double costTime);

    static ProtoInfoMap s_SendDebugProtoInfoMap;
    static ProtoInfoMap s_ReceiveDebugProtoInfoMap;
    static bool s_RecorderActive;
};

} // namespace Keldra::Net
