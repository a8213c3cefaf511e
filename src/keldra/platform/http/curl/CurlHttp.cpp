/*
 * Runs HTTP transfers on one libcurl multi handle without blocking, driven by a poll in the frame
 * loop's Tasks phase. Send prepares a transfer and either starts it, queues it behind the
 * concurrency limit, or sets it aside as a local file read. Poll advances the network, reads the
 * files, then makes the completion calls for whatever has finished. Shared pointers in the lists
 * keep a transfer alive after its handle detaches, while a back pointer to the facility lets a
 * released handle abort it; that pointer is cleared at dispatch or when the facility is destroyed.
 * The lists have no lock, so all calls belong on one thread.
 */
#include "keldra/platform/http/curl/CurlHttp.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <deque>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

namespace Keldra::Platform
{
namespace
{

constexpr long k_MaxRedirects = 10;
constexpr std::string_view k_FileScheme = "file://";

// Runs libcurl's process-wide setup once, however many facilities are created, and before the
// first multi handle exists.
void GlobalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsFileUrl(std::string_view url) noexcept
{
    return url.starts_with(k_FileScheme) || url.starts_with('/');
}

std::string_view FilePath(std::string_view url) noexcept
{
    return url.starts_with(k_FileScheme) ? url.substr(k_FileScheme.size()) : url;
}

} // namespace

class CurlTransfer;

struct CurlHttp::Impl
{
    explicit Impl(CurlHttpOptions opts) : options(std::move(opts))
    {
        // With a limit of 0, Send would put every network request in the waiting list and nothing
        // would ever start it.
        options.maxConcurrent = std::max<std::size_t>(options.maxConcurrent, 1);
        GlobalInit();
        multi = curl_multi_init();
    }
    ~Impl();

    void Start(const std::shared_ptr<CurlTransfer>& transfer);
    void StartWaiting();
    void Perform();
    void ReadDone();
    void ServeFiles();
    void Abandon(CurlTransfer* transfer, bool keepRunning) noexcept;
    void Dispatch(const std::shared_ptr<CurlTransfer>& transfer, std::exception_ptr& firstError) noexcept;

    CurlHttpOptions options;
    CURLM* multi = nullptr;
    // A transfer sits in at most one of these lists. Waiting ones have an easy handle that is not
    // yet in the multi handle, running ones have theirs added, and finished ones have a final
    // response and a completion call still due.
    std::deque<std::shared_ptr<CurlTransfer>> waiting;
    std::vector<std::shared_ptr<CurlTransfer>> running;
    std::vector<std::shared_ptr<CurlTransfer>> files;
    std::vector<std::shared_ptr<CurlTransfer>> finished;
    // The batch whose completion calls Poll is making. It is apart from finished so that those
    // calls can change the other lists without upsetting the loop over this one.
    std::vector<std::shared_ptr<CurlTransfer>> dispatching;
    IFrameLoop* loop = nullptr;
    // Set only when attached through a shared pointer. It keeps the loop alive until the
    // destructor has removed the frame callback; with the reference overload the caller must see
    // to that.
    std::shared_ptr<IFrameLoop> loopOwner;
    FrameCallbackId pollId = 0;
};

// One request with the libcurl state it needs. Libcurl holds raw pointers to this object, its
// error buffer and its POST body, so the transfer must stay at one address and outlive its easy
// handle.
class CurlTransfer final : public detail::HttpTransfer
{
public:
    CurlTransfer(CurlHttp::Impl* owner, HttpRequestSpec spec, HttpCompletion onComplete)
        : m_Owner(owner), m_Spec(std::move(spec)), m_OnComplete(std::move(onComplete))
    {
        m_ErrorBuffer.fill('\0');
    }
    ~CurlTransfer() override { ReleaseEasy(); }

    const HttpResponse& Response() const noexcept override { return m_Response; }
    void Abandon(bool keepRunning) noexcept override
    {
        if (m_Owner != nullptr)
        {
            m_Owner->Abandon(this, keepRunning);
        }
    }

    /// Builds the easy handle; false (with the response completed) when that fails.
    bool Prepare(const CurlHttpOptions& options);
    void Finish(CURLcode code, std::size_t maxBody);
    void Fail(std::string error)
    {
        m_Response.result = HttpResult::ConnectionError;
        m_Response.error = std::move(error);
        m_Response.isDone = true;
    }
    void ServeFile();
    // Can be called repeatedly, as the pointers are nulled. The easy handle goes first because it
    // still refers to the header list. A handle that was added to the multi handle must be removed
    // from it before this call.
    void ReleaseEasy() noexcept
    {
        if (m_Easy != nullptr)
        {
            curl_easy_cleanup(m_Easy);
            m_Easy = nullptr;
        }
        if (m_Headers != nullptr)
        {
            curl_slist_free_all(m_Headers);
            m_Headers = nullptr;
        }
    }

    CURL* Easy() const noexcept { return m_Easy; }
    bool IsFile() const noexcept { return m_IsFile; }
    // Leaves an empty function behind, so the completion call can be made at most once.
    HttpCompletion TakeCompletion() noexcept { return std::exchange(m_OnComplete, {}); }
    // Cuts the link to a facility that is being destroyed, so a handle that outlives it no longer
    // calls into it. A response that was already done is kept; an unfinished one reads as aborted,
    // with no completion call.
    void Orphan() noexcept
    {
        m_Owner = nullptr;
        if (!m_Response.isDone)
        {
            Fail("Request aborted");
        }
    }

    bool detached = false;
    bool abandoned = false;

private:
    static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self) noexcept;
    static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self) noexcept;

    CurlHttp::Impl* m_Owner;
    HttpRequestSpec m_Spec;
    HttpCompletion m_OnComplete;
    HttpResponse m_Response;
    CURL* m_Easy = nullptr;
    curl_slist* m_Headers = nullptr;
    std::array<char, CURL_ERROR_SIZE> m_ErrorBuffer{};
    std::string m_StatusLine;
    std::size_t m_MaxBody = 0;
    bool m_BodyOverflow = false;
    bool m_IsFile = false;

    friend struct CurlHttp::Impl;
};

std::size_t CurlTransfer::OnBody(char* data, std::size_t size, std::size_t count, void* self) noexcept
{
    auto& transfer = *static_cast<CurlTransfer*>(self);
    const std::size_t bytes = size * count;
    // Checked before appending, so the buffer never grows past the limit. With a limit of 100 and
    // 90 bytes held, a chunk of 10 fits and one of 11 stops the transfer.
    if (transfer.m_Response.body.size() + bytes > transfer.m_MaxBody)
    {
        transfer.m_BodyOverflow = true;
        return 0; // aborts the transfer with a write error
    }
    try
    {
        transfer.m_Response.body.append(data, bytes);
    }
    catch (...)
    {
        transfer.m_BodyOverflow = true;
        return 0;
    }
    return bytes;
}

// Keeps the latest status line as error text for Finish. After a redirect the final response's
// line replaces the earlier one, so "HTTP/1.1 302 Found" gives way to "HTTP/1.1 404 Not Found".
// Returning the full byte count tells libcurl to carry on.
std::size_t CurlTransfer::OnHeader(char* data, std::size_t size, std::size_t count, void* self) noexcept
{
    auto& transfer = *static_cast<CurlTransfer*>(self);
    const std::size_t bytes = size * count;
    std::string_view line(data, bytes);
    if (line.starts_with("HTTP/"))
    {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        {
            line.remove_suffix(1);
        }
        try
        {
            transfer.m_StatusLine.assign(line);
        }
        catch (...)
        {
            transfer.m_StatusLine.clear();
        }
    }
    return bytes;
}

bool CurlTransfer::Prepare(const CurlHttpOptions& options)
{
    m_MaxBody = options.maxBodyBytes;
    if (m_Spec.url.empty())
    {
        Fail("Cannot send a request without a URL");
        return false;
    }
    if (options.allowFileUrls && IsFileUrl(m_Spec.url))
    {
        m_IsFile = true;
        m_Response.url = m_Spec.url;
        return true;
    }
    m_Response.url = EncodeIllegalUrlBytes(m_Spec.url);

    m_Easy = curl_easy_init();
    if (m_Easy == nullptr)
    {
        Fail("Cannot create a transfer");
        return false;
    }
    // From here on a failure leaves the easy handle in place; the destructor frees it.
    curl_easy_setopt(m_Easy, CURLOPT_PRIVATE, this);
    curl_easy_setopt(m_Easy, CURLOPT_ERRORBUFFER, m_ErrorBuffer.data());
    curl_easy_setopt(m_Easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_Easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Checked separately for redirects, so a server cannot send the transfer on to another scheme.
    curl_easy_setopt(m_Easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(m_Easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(m_Easy, CURLOPT_MAXREDIRS, k_MaxRedirects);
    curl_easy_setopt(m_Easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(m_Easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.caInfo.empty())
    {
        curl_easy_setopt(m_Easy, CURLOPT_CAINFO, options.caInfo.c_str());
    }
    curl_easy_setopt(m_Easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(m_Easy, CURLOPT_WRITEFUNCTION, &CurlTransfer::OnBody);
    curl_easy_setopt(m_Easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(m_Easy, CURLOPT_HEADERFUNCTION, &CurlTransfer::OnHeader);
    curl_easy_setopt(m_Easy, CURLOPT_HEADERDATA, this);
    if (m_Spec.timeout.count() > 0)
    {
        // The time starts with the transfer, so time spent in the waiting list does not count
        // against it.
        curl_easy_setopt(m_Easy, CURLOPT_TIMEOUT_MS, static_cast<long>(m_Spec.timeout.count()));
    }
    if (m_Spec.method == HttpMethod::Post)
    {
        curl_easy_setopt(m_Easy, CURLOPT_POST, 1L);
        // The explicit size lets the body contain zero bytes; libcurl would otherwise measure it
        // with strlen.
        curl_easy_setopt(m_Easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_Spec.body.size()));
        // Libcurl does not copy this data. It reads from m_Spec.body, which must stay unchanged
        // until the transfer ends.
        curl_easy_setopt(m_Easy, CURLOPT_POSTFIELDS, m_Spec.body.data());
        // A header name with nothing after the colon removes libcurl's own header. Without this,
        // larger POSTs could pause for a "100 Continue" reply before sending the body.
        m_Headers = curl_slist_append(m_Headers, "Expect:");
    }
    for (const auto& [name, value] : m_Spec.headers)
    {
        const std::string line = name + ": " + value;
        // On failure the append returns null and leaves the old list intact, so the list is
        // replaced only on success.
        if (curl_slist* more = curl_slist_append(m_Headers, line.c_str()))
        {
            m_Headers = more;
        }
    }
    if (m_Headers != nullptr)
    {
        curl_easy_setopt(m_Easy, CURLOPT_HTTPHEADER, m_Headers);
    }
    if (curl_easy_setopt(m_Easy, CURLOPT_URL, m_Response.url.c_str()) != CURLE_OK)
    {
        Fail(curl_easy_strerror(CURLE_URL_MALFORMAT));
        return false;
    }
    return true;
}

// Must run before the easy handle is released, since the status is read from it. The body limit is
// tested first because libcurl reports it as a plain write error, which would otherwise count as a
// connection error. A status such as 404 arrives with CURLE_OK, so it is judged last.
void CurlTransfer::Finish(CURLcode code, std::size_t maxBody)
{
    m_Response.isDone = true;
    long status = 0;
    curl_easy_getinfo(m_Easy, CURLINFO_RESPONSE_CODE, &status);
    m_Response.statusCode = status;
    if (code == CURLE_WRITE_ERROR && m_BodyOverflow)
    {
        m_Response.result = HttpResult::DataProcessingError;
        m_Response.error = "Data processing error, see the response handler's error";
        m_Response.handlerError = "Response body exceeds " + std::to_string(maxBody) + " bytes";
        return;
    }
    if (code != CURLE_OK)
    {
        m_Response.result = HttpResult::ConnectionError;
        // The buffer holds the more specific message, but libcurl does not fill it for every
        // error; the generic text covers the rest.
        m_Response.error = m_ErrorBuffer[0] != '\0' ? std::string(m_ErrorBuffer.data()) : curl_easy_strerror(code);
        return;
    }
    if (status >= 400)
    {
        m_Response.result = HttpResult::ProtocolError;
        m_Response.error = m_StatusLine.empty() ? "HTTP " + std::to_string(status) : m_StatusLine;
        return;
    }
    m_Response.result = HttpResult::Success;
}

// Imitates an HTTP response: a file that was read gets status 200, an unreadable one a connection
// error with status 0, and one over the limit the same error texts as an oversized download.
void CurlTransfer::ServeFile()
{
    std::ifstream in(std::string(FilePath(m_Spec.url)), std::ios::binary);
    m_Response.isDone = true;
    if (!in)
    {
        m_Response.result = HttpResult::ConnectionError;
        m_Response.error = "Cannot read file: " + m_Spec.url;
        return;
    }
    m_Response.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (m_Response.body.size() > m_MaxBody)
    {
        m_Response.body.clear();
        m_Response.result = HttpResult::DataProcessingError;
        m_Response.error = "Data processing error, see the response handler's error";
        m_Response.handlerError = "Response body exceeds " + std::to_string(m_MaxBody) + " bytes";
        return;
    }
    m_Response.statusCode = 200;
    m_Response.result = HttpResult::Success;
}

// Every handle must leave the multi handle before it is cleaned up, and the multi handle itself
// goes last. No completion calls are made here.
CurlHttp::Impl::~Impl()
{
    auto orphan = [this](const std::shared_ptr<CurlTransfer>& transfer) {
        if (transfer->Easy() != nullptr)
        {
            curl_multi_remove_handle(multi, transfer->Easy());
        }
        transfer->ReleaseEasy();
        transfer->Orphan();
    };
    for (auto* list : {&running, &files, &finished, &dispatching})
    {
        std::for_each(list->begin(), list->end(), orphan);
    }
    // Separate from the loop above only because this list is a deque. These handles were never
    // added to the multi handle, and removing such a handle has no effect.
    std::for_each(waiting.begin(), waiting.end(), orphan);
    curl_multi_cleanup(multi);
}

// Requires a prepared transfer. On failure it goes to finished instead of running, so its
// completion call is still made by the usual path.
void CurlHttp::Impl::Start(const std::shared_ptr<CurlTransfer>& transfer)
{
    if (curl_multi_add_handle(multi, transfer->Easy()) != CURLM_OK)
    {
        transfer->ReleaseEasy();
        transfer->Fail("Cannot start the transfer");
        finished.push_back(transfer);
        return;
    }
    running.push_back(transfer);
}

// Fills free slots in issue order. A transfer that fails to start takes no slot, so the loop moves
// on to the next one.
void CurlHttp::Impl::StartWaiting()
{
    while (running.size() < options.maxConcurrent && !waiting.empty())
    {
        auto next = std::move(waiting.front());
        waiting.pop_front();
        Start(next);
    }
}

void CurlHttp::Impl::Perform()
{
    // Finished transfers free their slot for waiting ones, which start in the same call.
    for (int round = 0; round < 4 && !running.empty(); ++round)
    {
        int stillRunning = 0;
        // Does only the work that is possible now and returns without waiting for the network, so
        // it does not hold up the frame.
        curl_multi_perform(multi, &stillRunning);
        const std::size_t before = running.size();
        ReadDone();
        if (running.size() == before || waiting.empty())
        {
            break;
        }
        StartWaiting();
    }
}

void CurlHttp::Impl::ReadDone()
{
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left))
    {
        if (msg->msg != CURLMSG_DONE)
        {
            continue;
        }
        // Copied out first, because the message is no longer valid once its handle is removed from
        // the multi handle.
        CURL* easy = msg->easy_handle;
        const CURLcode code = msg->data.result;
        auto it = std::find_if(running.begin(), running.end(),
                               [easy](const std::shared_ptr<CurlTransfer>& t) { return t->Easy() == easy; });
        curl_multi_remove_handle(multi, easy);
        if (it == running.end())
        {
            continue;
        }
        auto transfer = std::move(*it);
        running.erase(it);
        transfer->Finish(code, options.maxBodyBytes);
        transfer->ReleaseEasy();
        finished.push_back(std::move(transfer));
    }
    StartWaiting();
}

// Reads the queued files in full during the poll, outside the concurrency limit.
void CurlHttp::Impl::ServeFiles()
{
    for (auto& transfer : files)
    {
        transfer->ServeFile();
        finished.push_back(std::move(transfer));
    }
    files.clear();
}

// Called by a handle that is letting go. On release it drops the completion call, then looks for
// the transfer in each list; a running one gives up its slot to the next waiting request. The
// pointer stays valid because the handle resets its own reference only afterwards.
void CurlHttp::Impl::Abandon(CurlTransfer* transfer, bool keepRunning) noexcept
{
    if (keepRunning)
    {
        // Nothing else is needed to keep it going: the list that holds the transfer shares its
        // ownership until dispatch.
        transfer->detached = true;
        return;
    }
    transfer->abandoned = true;
    // Held until return so that the callback's captures are destroyed after the lists have been
    // updated. A captured HttpRequest would re-enter this function from its destructor.
    HttpCompletion dropped = transfer->TakeCompletion();
    auto same = [transfer](const std::shared_ptr<CurlTransfer>& t) { return t.get() == transfer; };
    if (auto it = std::find_if(running.begin(), running.end(), same); it != running.end())
    {
        auto held = std::move(*it);
        running.erase(it);
        curl_multi_remove_handle(multi, held->Easy());
        held->ReleaseEasy();
        held->Fail("Request aborted");
        StartWaiting();
        return;
    }
    if (auto it = std::find_if(waiting.begin(), waiting.end(), same); it != waiting.end())
    {
        (*it)->Fail("Request aborted");
        waiting.erase(it);
        return;
    }
    for (auto* list : {&files, &finished})
    {
        if (auto it = std::find_if(list->begin(), list->end(), same); it != list->end())
        {
            list->erase(it);
            return;
        }
    }
    // Already being dispatched: the dispatcher skips abandoned transfers.
}

void CurlHttp::Impl::Dispatch(const std::shared_ptr<CurlTransfer>& transfer, std::exception_ptr& firstError) noexcept
{
    // Out of every list now: a later release must not reach back into this facility.
    transfer->m_Owner = nullptr;
    // An earlier completion call in the same batch may have released this request.
    if (transfer->abandoned)
    {
        return;
    }
    HttpCompletion onComplete = transfer->TakeCompletion();
    if (!onComplete)
    {
        return;
    }
    try
    {
        onComplete(transfer->Response());
    }
    catch (...)
    {
        // Later exceptions are dropped. Keeping the first and carrying on lets the rest of the
        // batch get their calls before the caller rethrows it.
        if (!firstError)
        {
            firstError = std::current_exception();
        }
    }
}

CurlHttp::CurlHttp(CurlHttpOptions options) : m_Impl(std::make_unique<Impl>(std::move(options))) {}

CurlHttp::~CurlHttp()
{
    // The frame callback captures this object, so it must be gone before the object is.
    if (m_Impl->loop != nullptr)
    {
        m_Impl->loop->RemoveFrameCallback(m_Impl->pollId);
    }
}

// Moves the poll to another loop. The old callback is removed before the old loop's shared
// reference is dropped, as that may be the last one.
void CurlHttp::AttachTo(IFrameLoop& loop)
{
    if (m_Impl->loop != nullptr)
    {
        m_Impl->loop->RemoveFrameCallback(m_Impl->pollId);
    }
    m_Impl->loop = &loop;
    m_Impl->loopOwner.reset();
    m_Impl->pollId = loop.AddFrameCallback(FramePhase::Tasks, [this] { Poll(); });
}

void CurlHttp::AttachTo(std::shared_ptr<IFrameLoop> loop)
{
    if (!loop)
    {
        return;
    }
    AttachTo(*loop);
    // Set after the other overload, which clears the owner.
    m_Impl->loopOwner = std::move(loop);
}

std::shared_ptr<CurlHttp> InstallCurlHttp(Host& host, CurlHttpOptions options)
{
    auto http = std::make_shared<CurlHttp>(std::move(options));
    // Without a frame loop on the host this does nothing, and Poll must then be called by hand.
    http->AttachTo(host.Share<IFrameLoop>());
    host.Set<IHttp>(http);
    return http;
}

HttpRequest CurlHttp::Send(HttpRequestSpec spec, HttpCompletion onComplete)
{
    Impl& impl = *m_Impl;
    auto transfer = std::make_shared<CurlTransfer>(&impl, std::move(spec), std::move(onComplete));
    HttpRequest handle(transfer);

    if (!transfer->Prepare(impl.options))
    {
        std::exception_ptr error;
        impl.Dispatch(transfer, error);
        if (error)
        {
            // The caller gets no handle in this case. Destroying the local one has no effect, as
            // Dispatch has already cut the transfer's link to the facility.
            std::rethrow_exception(error);
        }
        return handle;
    }
    if (transfer->IsFile())
    {
        // Read at the next Poll, so a file request does not complete inside Send.
        impl.files.push_back(transfer);
        return handle;
    }
    if (impl.running.size() >= impl.options.maxConcurrent)
    {
        impl.waiting.push_back(transfer);
        return handle;
    }
    impl.Start(transfer);
    if (!impl.running.empty())
    {
        int stillRunning = 0;
        // This advances the other running transfers as well. Any that finish stay in the finished
        // list for the next Poll; only the new one may complete here.
        curl_multi_perform(impl.multi, &stillRunning);
        impl.ReadDone();
    }
    // Complete already (for instance a URL the transfer layer rejects): handle it inside this call.
    auto it = std::find(impl.finished.begin(), impl.finished.end(), transfer);
    if (it != impl.finished.end())
    {
        impl.finished.erase(it);
        std::exception_ptr error;
        impl.Dispatch(transfer, error);
        if (error)
        {
            std::rethrow_exception(error);
        }
    }
    return handle;
}

void CurlHttp::Poll()
{
    Impl& impl = *m_Impl;
    if (impl.running.empty() && impl.files.empty() && impl.finished.empty())
    {
        return;
    }
    // Network results are queued ahead of files, so their completion calls come first within a
    // frame.
    impl.Perform();
    impl.ServeFiles();

    // Completion calls may issue or release requests; they work on the live lists meanwhile.
    impl.dispatching.swap(impl.finished);
    std::exception_ptr error;
    for (const auto& transfer : impl.dispatching)
    {
        impl.Dispatch(transfer, error);
    }
    // Emptied before rethrowing, so a throwing completion call does not leave old transfers behind
    // for the next swap.
    impl.dispatching.clear();
    if (error)
    {
        std::rethrow_exception(error);
    }
}

// Leaves out the batch being dispatched: if three requests finish in one poll and nothing else is
// queued, the first completion call already sees 0.
std::size_t CurlHttp::Pending() const noexcept
{
    const Impl& impl = *m_Impl;
    return impl.waiting.size() + impl.running.size() + impl.files.size() + impl.finished.size();
}

std::size_t CurlHttp::Running() const noexcept { return m_Impl->running.size(); }

} // namespace Keldra::Platform
