#pragma once
/// @file CrashReporter.h
/// @brief The crash-reporting SDK, reached through its four start-up operations.
///
/// The headless implementation (`crash/headless/RecordingCrashReporter.h`) records the calls and
/// reports nothing; a real SDK integration is one class implementing `ICrashReporter`.

#include "keldra/platform/Host.h"

#include <cstdint>
#include <string_view>

namespace Keldra::Platform
{

/// Threads: main thread (the SDK is started during boot).
class ICrashReporter
{
public:
    static constexpr Facility k_Facility = Facility::CrashReporter;
    virtual ~ICrashReporter() = default;

    virtual void SetDebugMode(bool enabled) = 0;
    /// Defaults for every report: release channel, application version, user id, and the delay
    /// before the SDK starts reporting, in milliseconds.
    virtual void ConfigDefault(std::string_view channel, std::string_view version, std::string_view user,
                               std::int64_t delayMs) = 0;
    virtual void Init(std::string_view appId) = 0;
    virtual void EnableExceptionHandler() = 0;
};

} // namespace Keldra::Platform
