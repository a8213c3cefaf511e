#pragma once
/// @file IcmpPinger.h
/// @brief One ICMP echo round: start it, poll whether it is done, read the round-trip time.
///
/// `IcmpPinger` sends one echo request from a background thread, over an unprivileged datagram
/// ICMP socket where the system allows it and a raw socket otherwise; when neither may be opened,
/// or no answer comes within the time-out, the round finishes with −1. Destroying it cancels the
/// round without waiting for it (the round's thread ends within about 50 ms).
///
/// Time: the time-out and the round-trip time are read on the host's clock, taken at `Start`.
///
/// Threads: one owner thread; the round runs on its own thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace Keldra::Platform
{
class IClock;
}

namespace Keldra::Net
{

class IIcmpPinger
{
public:
    virtual ~IIcmpPinger() = default;
    /// Starts the round to an IPv4 address in dotted form.
    virtual void Start(const std::string& ipv4) = 0;
    virtual bool IsDone() const = 0;
    /// Round-trip time in milliseconds; −1 when the round failed or is not done.
    virtual std::int32_t TimeMs() const = 0;
};

class IcmpPinger final : public IIcmpPinger
{
public:
    explicit IcmpPinger(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    ~IcmpPinger() override;

    void Start(const std::string& ipv4) override;
    bool IsDone() const override { return m_State->done.load(std::memory_order_acquire); }
    std::int32_t TimeMs() const override
    {
        return IsDone() ? m_State->timeMs.load(std::memory_order_acquire) : -1;
    }

private:
    struct State
    {
        std::atomic<bool> cancel{false};
        std::atomic<bool> done{false};
        std::atomic<std::int32_t> timeMs{-1};
    };
    static void Run(std::shared_ptr<State> state, std::shared_ptr<const Platform::IClock> clock,
                    std::string ipv4, std::chrono::milliseconds timeout) noexcept;

    std::chrono::milliseconds m_Timeout;
    std::shared_ptr<State> m_State = std::make_shared<State>();
    bool m_Started = false;
};

} // namespace Keldra::Net
