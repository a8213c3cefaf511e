#pragma once
/// @file Http.h
/// @brief The engine's HTTP request facility: GET and POST with completion on the main thread.
///
/// A request is issued with `IHttp::Send` and owned by the returned `HttpRequest` handle. Releasing
/// the handle (destroying it or calling `Release`) aborts a transfer still in flight; `Detach`
/// hands ownership to the facility, which releases the request right after its completion call.
///
/// Completion: when a request is already complete when it is issued (a malformed request, an
/// unusable URL), its completion call runs inside `Send`, before `Send` returns. Otherwise it runs
/// on the main thread in a later frame, when the facility is polled by the frame loop.

#include "keldra/platform/Host.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Keldra::Platform
{

enum class HttpMethod : std::uint8_t
{
    Get,
    Post,
};

/// Outcome category of a request, as the engine reports it.
enum class HttpResult : std::uint8_t
{
    InProgress,          ///< not finished yet
    Success,             ///< a response with a status below 400 arrived in full
    ConnectionError,     ///< no usable response: resolve, connect, TLS, time-out, abort
    ProtocolError,       ///< the server answered with a status of 400 or above
    DataProcessingError, ///< the response arrived but its handler rejected it
};

std::string_view ToString(HttpResult result) noexcept;

struct HttpRequestSpec
{
    HttpMethod method = HttpMethod::Get;
    /// Bytes that are not legal in a URL are percent-encoded at send time; legal ones stay as given.
    std::string url;
    std::string body; ///< POST body, sent as is
    std::vector<std::pair<std::string, std::string>> headers;
    /// Whole-transfer limit once the transfer starts; zero means none.
    std::chrono::milliseconds timeout{0};

    static HttpRequestSpec Get(std::string url, std::chrono::milliseconds timeout = {})
    {
        HttpRequestSpec spec;
        spec.url = std::move(url);
        spec.timeout = timeout;
        return spec;
    }
    static HttpRequestSpec Post(std::string url, std::string body, std::string contentType,
                                std::chrono::milliseconds timeout = {})
    {
        HttpRequestSpec spec;
        spec.method = HttpMethod::Post;
        spec.url = std::move(url);
        spec.body = std::move(body);
        spec.headers.emplace_back("Content-Type", std::move(contentType));
        spec.timeout = timeout;
        return spec;
    }
};

/// What a finished (or running) request reports. Filled on the main thread.
struct HttpResponse
{
    HttpResult result = HttpResult::InProgress;
    bool isDone = false;
    long statusCode = 0;
    std::string url;          ///< the URL as sent (after encoding of illegal bytes)
    std::string error;        ///< the request's error text; empty on success
    std::string handlerError; ///< the response handler's error text, for data-processing errors
    bool hasHandler = true;   ///< a response handler buffered the body
    std::string body;         ///< the buffered response body
};

/// Called once on the main thread when the request completes (see the file comment for when).
using HttpCompletion = std::function<void(const HttpResponse&)>;

namespace detail
{
/// One request as the facility tracks it. Implemented by each backend.
class HttpTransfer
{
public:
    virtual ~HttpTransfer() = default;
    virtual const HttpResponse& Response() const noexcept = 0;
    /// The owner lets go: abort unless detached and still running.
    virtual void Abandon(bool keepRunning) noexcept = 0;
};
} // namespace detail

/// Move-only owner of one request. Main thread only.
class HttpRequest
{
public:
    HttpRequest() noexcept = default;
    explicit HttpRequest(std::shared_ptr<detail::HttpTransfer> transfer) noexcept : m_Transfer(std::move(transfer)) {}
    HttpRequest(HttpRequest&& other) noexcept = default;
    HttpRequest& operator=(HttpRequest&& other) noexcept
    {
        if (this != &other)
        {
            Release();
            m_Transfer = std::move(other.m_Transfer);
        }
        return *this;
    }
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;
    ~HttpRequest() { Release(); }

    explicit operator bool() const noexcept { return m_Transfer != nullptr; }
    bool IsDone() const noexcept { return m_Transfer && m_Transfer->Response().isDone; }
    /// The response so far. Requires a held request.
    const HttpResponse& Response() const noexcept { return m_Transfer->Response(); }

    /// Aborts the transfer if it is still running and forgets it. No completion call follows.
    void Release() noexcept
    {
        if (m_Transfer)
        {
            m_Transfer->Abandon(false);
            m_Transfer.reset();
        }
    }

    /// Lets the transfer run to completion; the facility releases it after the completion call.
    void Detach() noexcept
    {
        if (m_Transfer)
        {
            m_Transfer->Abandon(true);
            m_Transfer.reset();
        }
    }

private:
    std::shared_ptr<detail::HttpTransfer> m_Transfer;
};

/// The HTTP facility.
///
/// Threads: main thread only. Completion calls run on the main thread. The facility never writes
/// to the engine log, so reporters that send logged errors cannot feed on their own failures.
/// Capacity: a bounded number of transfers run at once; the rest wait in issue order.
class IHttp
{
public:
    static constexpr Facility k_Facility = Facility::Http;
    virtual ~IHttp() = default;

    /// Issues a request. `onComplete` may be empty.
    virtual HttpRequest Send(HttpRequestSpec spec, HttpCompletion onComplete = {}) = 0;

    /// Drives transfers and runs due completion calls. The frame loop calls this once per frame.
    virtual void Poll() = 0;

    /// Requests issued and not yet completed (running and waiting).
    virtual std::size_t Pending() const noexcept = 0;
};

/// Percent-encodes the bytes that may not appear in a URL: controls, space, DEL, bytes of 0x80 and
/// above, and `"` `<` `>` `\` `^` `` ` `` `{` `|` `}`. Every other character, `%` included, stays.
std::string EncodeIllegalUrlBytes(std::string_view url);

} // namespace Keldra::Platform
