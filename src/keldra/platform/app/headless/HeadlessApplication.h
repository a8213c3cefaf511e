#pragma once
/// @file HeadlessApplication.h
/// @brief Settable records behind the application, screen and reachability facilities.

#include "keldra/platform/app/Application.h"
#include "keldra/platform/app/Reachability.h"
#include "keldra/platform/app/Screen.h"

#include <atomic>
#include <mutex>

namespace Keldra::Platform
{

/// Threads: every call is safe from any thread.
class HeadlessApplication final : public IApplication
{
public:
    explicit HeadlessApplication(ApplicationInfo info = {}) : m_Info(std::move(info)) {}

    ApplicationInfo Info() const override
    {
        std::lock_guard lock(m_Mutex);
        return m_Info;
    }
    void SetInfo(ApplicationInfo info) override
    {
        std::lock_guard lock(m_Mutex);
        m_Info = std::move(info);
    }

private:
    mutable std::mutex m_Mutex;
    ApplicationInfo m_Info;
};

/// Threads: every call is safe from any thread.
class HeadlessScreen final : public IScreen
{
public:
    explicit HeadlessScreen(ScreenInfo info = {}) : m_Info(info) {}

    ScreenInfo Info() const override
    {
        std::lock_guard lock(m_Mutex);
        return m_Info;
    }
    void SetInfo(const ScreenInfo& info) override
    {
        std::lock_guard lock(m_Mutex);
        m_Info = info;
    }

private:
    mutable std::mutex m_Mutex;
    ScreenInfo m_Info;
};

/// Threads: every call is safe from any thread.
class HeadlessReachability final : public IReachability
{
public:
    NetworkReachability Reachability() const override { return m_Value.load(std::memory_order_relaxed); }
    void SetReachability(NetworkReachability value) override
    {
        m_Value.store(value, std::memory_order_relaxed);
    }

private:
    std::atomic<NetworkReachability> m_Value{NetworkReachability::ViaLocalAreaNetwork};
};

} // namespace Keldra::Platform
