/*
 * Defines the defaults of the process-wide network settings and resolves the header codec in use.
 */
#include "keldra/net/NetSetting.h"

#include "keldra/core/Logger.h"
#include "keldra/net/NetHeader.h"

namespace Keldra::Net
{

NetProtocolType NetSetting::s_ProtocolType = NetProtocolType::TCP;
std::shared_ptr<INetHeaderBase> NetSetting::s_NetHeader;
std::optional<std::vector<ProcessorType>> NetSetting::s_ProcessorTypelist;
std::int32_t NetSetting::s_NetThreadFPS = 60;
bool NetSetting::s_NetThreadWakeOnWork = true;
std::int32_t NetSetting::s_NetBufferPoolMaxCount = 32;
bool NetSetting::s_IsSendPing = false;
float NetSetting::s_PingStep = 0.0f;
float NetSetting::s_MsgProcessTimeSlice = 0.0f;
// 16777216 bytes; the 64-bit first factor keeps the whole product in 64 bits.
std::int64_t NetSetting::s_MaxFrameLength = std::int64_t{16} * 1024 * 1024;
std::optional<std::uint32_t> NetSetting::s_PikeGeniusNumber;

void NetSetting::AddProcessor(ProcessorType type)
{
    if (!s_ProcessorTypelist)
    {
        Core::AOT::Logger::LogError("[NetSetting](AddProcessor) ProcessorClassTypeList Is Null!");
        return;
    }
    s_ProcessorTypelist->push_back(std::move(type));
}

INetHeaderBase& NetSetting::Header()
{
    // Built on first use and kept for the process, so a reference to it stays valid; a configured
    // codec lives only as long as s_NetHeader or another owner holds it.
    static NetHeader42 s_Default;
    INetHeaderBase* header = s_NetHeader.get();
    return header != nullptr ? *header : s_Default;
}

} // namespace Keldra::Net
