#pragma once
// Shared set-up of the fuzz targets: a host whose engine log drops every entry, so logging on
// malformed input costs little and prints nothing.

#include "keldra/platform/Host.h"
#include "keldra/platform/engine/Log.h"

#include <memory>

namespace Keldra::Fuzz
{

class NullLog final : public Platform::ILog
{
public:
    void Write(Platform::LogType, std::string_view, std::string_view) override {}
    Platform::LogSinkId AddSink(Platform::LogSink) override { return 1; }
    void RemoveSink(Platform::LogSinkId) override {}
    Platform::LogSubscriptionId SubscribeMainThread(Platform::LogMessageHandler) override { return 1; }
    void Unsubscribe(Platform::LogSubscriptionId) override {}
    void SetMainThread(std::thread::id) override {}
};

inline void InstallQuietHost()
{
    static Platform::Host s_Host;
    s_Host.Set<Platform::ILog>(std::make_shared<NullLog>());
    Platform::Host::Install(&s_Host);
}

} // namespace Keldra::Fuzz
