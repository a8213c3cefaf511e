/*
 * Accumulates message counts and dispatch time per protocol id in two maps, one for sends and one
 * for receives, both updated through RecorderProtoInfo. The maps are statics without a lock, and
 * GetProtoInfo returns a live reference that later records and clears change.
 */
#include "keldra/net/NetRecorder.h"

namespace Keldra::Net
{

NetRecorder::ProtoInfoMap NetRecorder::s_SendDebugProtoInfoMap;
NetRecorder::ProtoInfoMap NetRecorder::s_ReceiveDebugProtoInfoMap;
bool NetRecorder::s_RecorderActive = false;

void NetRecorder::OpenRecorder(bool value)
{
    s_RecorderActive = value;
    ClearRecorderInfo();
}

const NetRecorder::ProtoInfoMap& NetRecorder::GetProtoInfo(bool isGetSendInfo)
{
    return isGetSendInfo ? s_SendDebugProtoInfoMap : s_ReceiveDebugProtoInfoMap;
}

void NetRecorder::RecorderSendProtoInfo(std::int32_t protocolID)
{
    RecorderProtoInfo(s_SendDebugProtoInfoMap, protocolID, -1);
}

void NetRecorder::RecorderReceiveProtoInfo(std::int32_t protocolID, double costTime)
{
    RecorderProtoInfo(s_ReceiveDebugProtoInfoMap, protocolID, costTime);
}

void NetRecorder::ClearRecorderInfo()
{
    s_SendDebugProtoInfoMap.clear();
    s_ReceiveDebugProtoInfoMap.clear();
}

void NetRecorder::RecorderProtoInfo(ProtoInfoMap& map, std::int32_t protocolID, double costTime)
{
    if (!s_RecorderActive)
    {
        return;
    }
    auto [it, added] = map.try_emplace(protocolID, ProtoDebugInfo{protocolID, 0, 0});
    // Minus one selects counting, so a received message takes two calls: -1 and then 2.5 leave
    // count 1 and costTime 2.5.
    if (costTime == -1)
    {
        ++it->second.count;
    }
    else
    {
        it->second.costTime += costTime;
    }
    (void)added;
}

} // namespace Keldra::Net
