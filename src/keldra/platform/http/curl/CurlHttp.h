#pragma once
/// @file CurlHttp.h
/// @brief The HTTP facility on libcurl's multi interface, polled from the frame loop.
///
/// Transfers never block the main thread: `Poll` drives every running transfer without waiting
/// (name resolution runs on libcurl's resolver threads). Only http and https are spoken, also on
/// redirects; https verifies the peer's certificate and host name. URLs of the form "file://path"
/// or an absolute path read a local file instead (the packaged assets of a device build are read
/// this way); they complete in a later frame like a network request.

#include "keldra/platform/engine/FrameLoop.h"
#include "keldra/platform/http/Http.h"

#include <cstddef>
#include <memory>
#include <string>

namespace Keldra::Platform
{

struct CurlHttpOptions
{
    /// Transfers running at once; later requests wait in issue order. At least 1.
    std::size_t maxConcurrent = 8;
    /// A larger response body fails the request with a data-processing error.
    std::size_t maxBodyBytes = 16u * 1024u * 1024u;
    /// Certificate authority file for https (empty: the system's store).
    std::string caInfo;
    /// Serve "file://" URLs and absolute paths from the local file system.
    bool allowFileUrls = true;
};

class CurlHttp final : public IHttp
{
public:
    explicit CurlHttp(CurlHttpOptions options = {});
    ~CurlHttp() override;
    CurlHttp(const CurlHttp&) = delete;
    CurlHttp& operator=(const CurlHttp&) = delete;

    /// Polls once per frame in the `Tasks` phase of `loop` until this object is destroyed or
    /// attached elsewhere. `loop` must outlive this object. Main thread.
    void AttachTo(IFrameLoop& loop);
    /// As above, and keeps `loop` alive while attached.
    void AttachTo(std::shared_ptr<IFrameLoop> loop);

    HttpRequest Send(HttpRequestSpec spec, HttpCompletion onComplete = {}) override;
    void Poll() override;
    std::size_t Pending() const noexcept override;

    /// Transfers running on the network right now (at most `maxConcurrent`).
    std::size_t Running() const noexcept;

    struct Impl;

private:
    std::unique_ptr<Impl> m_Impl;
};

/// Installs a `CurlHttp` as the host's HTTP facility, polled by the host's frame loop when it has
/// one. Returns the installed facility.
std::shared_ptr<CurlHttp> InstallCurlHttp(Host& host, CurlHttpOptions options = {});

} // namespace Keldra::Platform
