#pragma once
/// @file LoopbackServer.h
/// @brief A real HTTP server on 127.0.0.1 (ephemeral port) that records every request.

#include "support/Wait.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <httplib.h>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_THREAD__)
// The prebuilt server library is not instrumented; reports raised inside it (between its own worker
// threads) are about the test peer, not about the code under test.
extern "C" __attribute__((weak)) const char* __tsan_default_suppressions()
{
    return "called_from_lib:libcpp-httplib.so\n";
}
#endif

namespace Keldra::Testing
{

struct RecordedRequest
{
    std::string method;
    std::string path;
    std::string target; ///< path and query exactly as received
    std::string contentType;
    std::string body;
    std::multimap<std::string, std::string> params; ///< decoded query parameters

    std::string Param(const std::string& key) const
    {
        auto it = params.find(key);
        return it == params.end() ? std::string() : it->second;
    }
};

class LoopbackServer
{
public:
    /// Answers a request; the default replies 200 "ok".
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    explicit LoopbackServer(std::size_t threads = 16)
    {
        m_Server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
        // Headers and body go out in separate writes: without this, Nagle's algorithm and the
        // client's delayed acknowledgement hold every response on a reused connection ~40 ms.
        m_Server.set_tcp_nodelay(true);
        auto route = [this](const httplib::Request& req, httplib::Response& res) {
            Handler handler;
            {
                std::lock_guard lock(m_Mutex);
                m_Requests.push_back({req.method, req.path, req.target, req.get_header_value("Content-Type"),
                                      req.body, {req.params.begin(), req.params.end()}});
                handler = m_Handler;
            }
            {
                // A test that never releases gets its answer late rather than a hung server thread.
                const auto released = [this] { return !m_Hold; };
                std::unique_lock lock(m_Mutex);
                WaitOn(m_HoldChanged, lock, released, std::chrono::seconds(10));
            }
            if (handler)
            {
                handler(req, res);
            }
            else
            {
                res.set_content("ok", "text/plain");
            }
        };
        m_Server.Get(".*", route);
        m_Server.Post(".*", route);
        m_Port = m_Server.bind_to_any_port("127.0.0.1");
        m_Thread = std::thread([this] { m_Server.listen_after_bind(); });
        if (!WaitUntil([this] { return m_Server.is_running(); }))
        {
            m_Server.stop();
            m_Thread.join();
            throw std::runtime_error("the loopback HTTP server did not start listening");
        }
    }

    ~LoopbackServer()
    {
        ReleaseResponses();
        m_Server.stop();
        m_Thread.join();
    }

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int Port() const { return m_Port; }
    std::string Url(const std::string& path = "/") const
    {
        return "http://127.0.0.1:" + std::to_string(m_Port) + path;
    }

    void SetHandler(Handler handler)
    {
        std::lock_guard lock(m_Mutex);
        m_Handler = std::move(handler);
    }

    /// Requests are recorded at once but not answered until `ReleaseResponses` (or 10 s).
    void HoldResponses()
    {
        std::lock_guard lock(m_Mutex);
        m_Hold = true;
    }
    void ReleaseResponses()
    {
        {
            std::lock_guard lock(m_Mutex);
            m_Hold = false;
        }
        m_HoldChanged.notify_all();
    }

    std::vector<RecordedRequest> Requests() const
    {
        std::lock_guard lock(m_Mutex);
        return m_Requests;
    }
    std::size_t Count() const
    {
        std::lock_guard lock(m_Mutex);
        return m_Requests.size();
    }
    void Clear()
    {
        std::lock_guard lock(m_Mutex);
        m_Requests.clear();
    }

private:
    httplib::Server m_Server;
    int m_Port = 0;
    std::thread m_Thread;
    mutable std::mutex m_Mutex;
    std::vector<RecordedRequest> m_Requests;
    Handler m_Handler;
    std::condition_variable m_HoldChanged;
    bool m_Hold = false;
};

/// Calls `poll` until `done` holds or `limit` passes; true when `done` held.
template <class Poll, class Done>
bool PumpUntil(Poll&& poll, Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            return false;
        }
        poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace Keldra::Testing
