/*
 * Delivers each log entry to the sinks on the calling thread and then, for entries from the main
 * thread, to the subscribed handlers. Both lists are immutable once published: changes build a
 * copy and swap the pointer under m_Mutex, while Write takes the current pointers under the lock
 * and calls out after releasing it. Sinks and handlers can therefore change registrations from
 * inside a call without deadlock. The console and capture sinks are callables with a lock of their
 * own.
 */
#include "keldra/platform/engine/headless/HeadlessLog.h"

#include <algorithm>
#include <cstdio>

namespace Keldra::Platform
{

namespace
{
// Depth of main-thread notification on this thread: entries logged by a handler
// reach the sinks but are not fed back to the handlers.
thread_local int t_NotifyDepth = 0;
} // namespace

HeadlessLog::HeadlessLog()
    : m_Sinks(std::make_shared<const SinkList>()), m_Handlers(std::make_shared<const HandlerList>()),
      m_MainThread(std::this_thread::get_id())
{
}

HeadlessLog::~HeadlessLog() = default;

void HeadlessLog::Write(LogType type, std::string_view text, std::string_view stackTrace)
{
    std::shared_ptr<const SinkList> sinks;
    std::shared_ptr<const HandlerList> handlers;
    bool mainThread;
    const auto self = std::this_thread::get_id();
    {
        std::lock_guard lock(m_Mutex);
        sinks = m_Sinks;
        mainThread = self == m_MainThread;
        // Without the depth test, a handler that logs would call itself without end.
        if (mainThread && t_NotifyDepth == 0 && !m_Handlers->empty())
        {
            handlers = m_Handlers;
        }
    }
    const LogMessage message{type, text, stackTrace, self, mainThread};
    for (const auto& entry : *sinks)
    {
        try
        {
            (*entry.sink)(message);
        }
        catch (...)
        {
            // A failing sink must not take the caller down; nothing else to report to.
        }
    }
    if (handlers)
    {
        ++t_NotifyDepth;
        for (const auto& entry : *handlers)
        {
            try
            {
                (*entry.handler)(text, stackTrace, type);
            }
            catch (const std::exception& e)
            {
                std::string note = "[HeadlessLog] log message handler threw: ";
                note += e.what();
                const LogMessage failure{LogType::Exception, note, {}, self, mainThread};
                for (const auto& sink : *sinks)
                {
                    try
                    {
                        (*sink.sink)(failure);
                    }
                    catch (...)
                    {
                    }
                }
            }
            catch (...)
            {
            }
        }
        --t_NotifyDepth;
    }
}

LogSinkId HeadlessLog::AddSink(LogSink sink)
{
    std::lock_guard lock(m_Mutex);
    // Copying the list copies shared pointers, not the callables, so a sink with state keeps one
    // instance across successive versions of the list.
    auto next = std::make_shared<SinkList>(*m_Sinks);
    // Sinks and handlers draw from one counter that starts at 1, so an id names one registration
    // and 0 is not handed out.
    const LogSinkId id = m_NextId++;
    next->push_back({id, std::make_shared<const LogSink>(std::move(sink))});
    m_Sinks = std::move(next);
    return id;
}

void HeadlessLog::RemoveSink(LogSinkId id)
{
    std::lock_guard lock(m_Mutex);
    auto next = std::make_shared<SinkList>(*m_Sinks);
    // A Write that took its snapshot before this may still call the removed sink; an unknown id
    // changes nothing.
    std::erase_if(*next, [id](const SinkEntry& e) { return e.id == id; });
    m_Sinks = std::move(next);
}

LogSubscriptionId HeadlessLog::SubscribeMainThread(LogMessageHandler handler)
{
    std::lock_guard lock(m_Mutex);
    auto next = std::make_shared<HandlerList>(*m_Handlers);
    const LogSubscriptionId id = m_NextId++;
    next->push_back({id, std::make_shared<const LogMessageHandler>(std::move(handler))});
    m_Handlers = std::move(next);
    return id;
}

void HeadlessLog::Unsubscribe(LogSubscriptionId id)
{
    std::lock_guard lock(m_Mutex);
    auto next = std::make_shared<HandlerList>(*m_Handlers);
    std::erase_if(*next, [id](const HandlerEntry& e) { return e.id == id; });
    m_Handlers = std::move(next);
}

void HeadlessLog::SetMainThread(std::thread::id id)
{
    std::lock_guard lock(m_Mutex);
    // Applies to entries whose Write takes the lock after this; until the first call, the
    // constructing thread counts as the main one.
    m_MainThread = id;
}

LogSink MakeConsoleSink(LogType least)
{
    // Severity rank: Error/Exception/Assert > Warning > Log.
    auto rank = [](LogType t)
    {
        // The enum's numbers do not follow severity (Error is 0, Log is 3), hence this ranking.
        // With least set to Warning, rank 1, a Log entry at 0 is skipped and an Error at 2 is
        // printed.
        switch (t)
        {
        case LogType::Log:
            return 0;
        case LogType::Warning:
            return 1;
        default:
            return 2;
        }
    };
    // A std::function needs a copyable callable and a mutex cannot be copied, so copies of the
    // sink share one through the pointer. Holding it over both prints keeps a message and its
    // stack trace together.
    auto mutex = std::make_shared<std::mutex>();
    return [mutex, least, rank](const LogMessage& m)
    {
        if (rank(m.type) < rank(least))
        {
            return;
        }
        std::lock_guard lock(*mutex);
        const auto name = ToString(m.type);
        std::fprintf(stderr, "[%.*s] %.*s\n", static_cast<int>(name.size()), name.data(),
                     static_cast<int>(m.text.size()), m.text.data());
        if (!m.stackTrace.empty())
        {
            std::fprintf(stderr, "%.*s\n", static_cast<int>(m.stackTrace.size()), m.stackTrace.data());
        }
    };
}

LogSink CaptureSink::Sink()
{
    return [this](const LogMessage& m)
    {
        std::lock_guard lock(m_Mutex);
        // The message's views end with the call, so the text is copied into owned strings.
        m_Entries.push_back({m.type, std::string(m.text), std::string(m.stackTrace), m.thread, m.mainThread});
    };
}

std::vector<CaptureSink::Entry> CaptureSink::Entries() const
{
    std::lock_guard lock(m_Mutex);
    // Returns a copy taken under the lock, so the caller can walk it while other threads log.
    return m_Entries;
}

std::vector<std::string> CaptureSink::Texts(LogType type) const
{
    std::lock_guard lock(m_Mutex);
    std::vector<std::string> out;
    for (const auto& e : m_Entries)
    {
        if (e.type == type)
        {
            out.push_back(e.text);
        }
    }
    return out;
}

bool CaptureSink::Contains(LogType type, std::string_view fragment) const
{
    std::lock_guard lock(m_Mutex);
    return std::any_of(m_Entries.begin(), m_Entries.end(),
                       [&](const Entry& e)
                       { return e.type == type && e.text.find(fragment) != std::string::npos; });
}

std::size_t CaptureSink::Count(LogType type) const
{
    std::lock_guard lock(m_Mutex);
    return static_cast<std::size_t>(
        std::count_if(m_Entries.begin(), m_Entries.end(), [&](const Entry& e) { return e.type == type; }));
}

void CaptureSink::Clear()
{
    std::lock_guard lock(m_Mutex);
    m_Entries.clear();
}

} // namespace Keldra::Platform
