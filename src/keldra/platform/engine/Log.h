#pragma once
/// @file Log.h
/// @brief The engine log: severities, sinks and the main-thread message notification.

#include "keldra/platform/Host.h"

#include <cstdint>
#include <functional>
#include <string_view>
#include <thread>

namespace Keldra::Platform
{

/// Severity of an engine log entry (numbering as the engine's own).
enum class LogType : std::uint8_t
{
    Error = 0,
    Assert = 1,
    Warning = 2,
    Log = 3,
    Exception = 4,
};

std::string_view ToString(LogType type) noexcept;

/// One entry as a sink sees it. The views are valid for the duration of the call only.
struct LogMessage
{
    LogType type;
    std::string_view text;
    std::string_view stackTrace;
    std::thread::id thread;
    bool mainThread;
};

/// Receives every entry from every thread. Called on the logging thread; must be thread-safe.
using LogSink = std::function<void(const LogMessage&)>;

/// Receives entries logged on the main thread (condition, stack trace, type). Called on the main thread.
using LogMessageHandler = std::function<void(std::string_view condition, std::string_view stackTrace, LogType type)>;

using LogSinkId = std::uint64_t;
using LogSubscriptionId = std::uint64_t;

/// The engine log facility.
///
/// Threads: every call is safe from any thread. Sinks run on the logging thread; main-thread
/// subscribers run only for entries written on the main thread, and may log re-entrantly
/// (their own entries reach the sinks but are not fed back to subscribers).
class ILog
{
public:
    static constexpr Facility k_Facility = Facility::Log;
    virtual ~ILog() = default;

    virtual void Write(LogType type, std::string_view text, std::string_view stackTrace = {}) = 0;

    void Info(std::string_view text) { Write(LogType::Log, text); }
    void Warning(std::string_view text) { Write(LogType::Warning, text); }
    void Error(std::string_view text) { Write(LogType::Error, text); }
    void Exception(std::string_view text, std::string_view stackTrace = {})
    {
        Write(LogType::Exception, text, stackTrace);
    }

    virtual LogSinkId AddSink(LogSink sink) = 0;
    virtual void RemoveSink(LogSinkId id) = 0;

    /// The engine's "log message received" notification, for entries logged on the main thread.
    virtual LogSubscriptionId SubscribeMainThread(LogMessageHandler handler) = 0;
    virtual void Unsubscribe(LogSubscriptionId id) = 0;

    /// The thread whose entries reach main-thread subscribers.
    virtual void SetMainThread(std::thread::id id) = 0;
};

/// The current host's engine log.
inline ILog& EngineLog() { return Service<ILog>(); }

} // namespace Keldra::Platform
