#pragma once
/// @file HeadlessLog.h
/// @brief Thread-safe engine log with pluggable sinks, plus the console and capture sinks.

#include "keldra/platform/engine/Log.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Keldra::Platform
{

class HeadlessLog final : public ILog
{
public:
    HeadlessLog();
    ~HeadlessLog() override;

    void Write(LogType type, std::string_view text, std::string_view stackTrace = {}) override;
    LogSinkId AddSink(LogSink sink) override;
    void RemoveSink(LogSinkId id) override;
    LogSubscriptionId SubscribeMainThread(LogMessageHandler handler) override;
    void Unsubscribe(LogSubscriptionId id) override;
    void SetMainThread(std::thread::id id) override;

private:
    struct SinkEntry
    {
        LogSinkId id;
        std::shared_ptr<const LogSink> sink;
    };
    struct HandlerEntry
    {
        LogSubscriptionId id;
        std::shared_ptr<const LogMessageHandler> handler;
    };
    using SinkList = std::vector<SinkEntry>;
    using HandlerList = std::vector<HandlerEntry>;

    mutable std::mutex m_Mutex;
    std::shared_ptr<const SinkList> m_Sinks;       // copy-on-write under m_Mutex
    std::shared_ptr<const HandlerList> m_Handlers; // copy-on-write under m_Mutex
    std::thread::id m_MainThread;
    std::uint64_t m_NextId = 1;
};

/// Writes entries to stderr: "[Warning] text" and the stack trace on following lines.
/// Entries below `minType` severity are skipped (Error is most severe).
LogSink MakeConsoleSink(LogType least = LogType::Log);

/// Records entries for tests.
class CaptureSink
{
public:
    struct Entry
    {
        LogType type;
        std::string text;
        std::string stackTrace;
        std::thread::id thread;
        bool mainThread;
    };

    /// A sink that appends to this capture. The capture must outlive its registration.
    LogSink Sink();

    std::vector<Entry> Entries() const;
    std::vector<std::string> Texts(LogType type) const;
    /// True when some entry of `type` contains `fragment`.
    bool Contains(LogType type, std::string_view fragment) const;
    std::size_t Count(LogType type) const;
    void Clear();

private:
    mutable std::mutex m_Mutex;
    std::vector<Entry> m_Entries;
};

} // namespace Keldra::Platform
