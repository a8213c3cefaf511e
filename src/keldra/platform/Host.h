#pragma once
/// @file Host.h
/// @brief The locator through which framework code reaches every platform facility.
///
/// A host owns the platform services of one run: the headless player, a test,
/// or an engine adapter. Framework code never constructs a facility itself; it
/// asks the current host, the way game code reaches engine statics.
///
/// Every facility interface declares `static constexpr Facility k_Facility`.
/// `Host::Get<T>()` returns the installed service or aborts with a clear
/// message; `Host::Find<T>()` returns null when the facility is absent.
///
/// Threads: install and replace services on the main thread before other
/// threads start; lookups are safe from any thread.

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

namespace Keldra::Platform
{

/// One slot per platform facility. Keep in step with `k_FacilityNames`.
enum class Facility : std::size_t
{
    Log,
    FrameLoop,
    Scene,
    Application,
    FileSystem,
    Preferences,
    Clock,
    Reachability,
    Screen,
    Http,
    Render,
    Culling,
    Jobs,
    JavaBridge,
    ModuleRuntime,
    CrashReporter,
    Animation,
    UI,
    Count
};

inline constexpr std::array<std::string_view, static_cast<std::size_t>(Facility::Count)> k_FacilityNames = {
    "Log",  "FrameLoop", "Scene",   "Application", "FileSystem", "Preferences",   "Clock",        "Reachability", "Screen",
    "Http", "Render",    "Culling", "Jobs",        "JavaBridge", "ModuleRuntime", "CrashReporter", "Animation",
    "UI"};
static_assert(k_FacilityNames.back() == "UI", "facility names out of step with Facility");

template <class T>
concept FacilityInterface = requires {
    { T::k_Facility } -> std::convertible_to<Facility>;
};

class Host
{
public:
    Host() = default;
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    /// Shuts down (see `Shutdown`), then uninstalls itself if it is current.
    ~Host();

    /// Releases every service: the scene first (its `OnDestroy` hooks may still use every other
    /// facility, and the host is still current if it was), then the others in reverse facility
    /// order, so the log outlives everything that logs. Main thread, after other threads stopped.
    /// Idempotent.
    void Shutdown();

    /// Installs (or with null, removes) the service of a facility.
    template <FacilityInterface T> void Set(std::shared_ptr<T> service)
    {
        m_Services[Index(T::k_Facility)] = std::static_pointer_cast<void>(std::move(service));
    }

    /// The service of a facility, or null when none is installed.
    template <FacilityInterface T> T* Find() const
    {
        return static_cast<T*>(m_Services[Index(T::k_Facility)].get());
    }

    /// Shared ownership of a facility's service (null when absent).
    template <FacilityInterface T> std::shared_ptr<T> Share() const
    {
        return std::static_pointer_cast<T>(m_Services[Index(T::k_Facility)]);
    }

    /// The service of a facility; aborts with the facility's name when absent.
    template <FacilityInterface T> T& Get() const
    {
        T* service = Find<T>();
        if (service == nullptr)
        {
            Missing(T::k_Facility);
        }
        return *service;
    }

    /// The host of this run; aborts when none is installed.
    static Host& Current();
    /// The host of this run, or null.
    static Host* TryCurrent() noexcept { return s_Current.load(std::memory_order_acquire); }
    /// Makes `host` current (null uninstalls). The caller keeps ownership.
    static void Install(Host* host) noexcept { s_Current.store(host, std::memory_order_release); }

private:
    static constexpr std::size_t Index(Facility f) { return static_cast<std::size_t>(f); }
    [[noreturn]] static void Missing(Facility f);

    std::array<std::shared_ptr<void>, static_cast<std::size_t>(Facility::Count)> m_Services;
    static std::atomic<Host*> s_Current;
};

/// Installs a host for a scope and restores the previous one afterwards.
class ScopedHost
{
public:
    explicit ScopedHost(Host& host) noexcept : m_Previous(Host::TryCurrent()) { Host::Install(&host); }
    ~ScopedHost() { Host::Install(m_Previous); }
    ScopedHost(const ScopedHost&) = delete;
    ScopedHost& operator=(const ScopedHost&) = delete;

private:
    Host* m_Previous;
};

/// Shorthand for `Host::Current().Get<T>()`.
template <FacilityInterface T> T& Service() { return Host::Current().Get<T>(); }

} // namespace Keldra::Platform
