#pragma once
/// @file RecordingCrashReporter.h
/// @brief The stand-in crash-reporting SDK of the headless host.

#include "keldra/platform/crash/CrashReporter.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Keldra::Platform
{

/// The stand-in SDK: keeps every call, in order, for the player's log and for tests.
///
/// Threads: every call is safe from any thread.
class RecordingCrashReporter final : public ICrashReporter
{
public:
    enum class Op : std::uint8_t
    {
        SetDebugMode,
        ConfigDefault,
        Init,
        EnableExceptionHandler,
    };
    struct Call
    {
        Op op = Op::SetDebugMode;
        bool debug = false;
        std::string channel;
        std::string version;
        std::string user;
        std::int64_t delayMs = 0;
        std::string appId;
    };

    void SetDebugMode(bool enabled) override
    {
        Call call;
        call.op = Op::SetDebugMode;
        call.debug = enabled;
        Record(std::move(call));
    }
    void ConfigDefault(std::string_view channel, std::string_view version, std::string_view user,
                       std::int64_t delayMs) override
    {
        Call call;
        call.op = Op::ConfigDefault;
        call.channel = channel;
        call.version = version;
        call.user = user;
        call.delayMs = delayMs;
        Record(std::move(call));
    }
    void Init(std::string_view appId) override
    {
        Call call;
        call.op = Op::Init;
        call.appId = appId;
        Record(std::move(call));
    }
    void EnableExceptionHandler() override
    {
        Call call;
        call.op = Op::EnableExceptionHandler;
        Record(std::move(call));
    }

    std::vector<Call> Calls() const
    {
        std::lock_guard lock(m_Mutex);
        return m_Calls;
    }

private:
    void Record(Call call)
    {
        std::lock_guard lock(m_Mutex);
        m_Calls.push_back(std::move(call));
    }

    mutable std::mutex m_Mutex;
    std::vector<Call> m_Calls;
};

/// Installs a `RecordingCrashReporter` as the host's crash reporter.
inline void InstallRecordingCrashReporter(Host& host)
{
    host.Set<ICrashReporter>(std::make_shared<RecordingCrashReporter>());
}

} // namespace Keldra::Platform
