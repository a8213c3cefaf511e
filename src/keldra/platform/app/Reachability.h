#pragma once
/// @file Reachability.h
/// @brief Whether the device can reach the network, and over which kind of link.

#include "keldra/platform/Host.h"

#include <cstdint>

namespace Keldra::Platform
{

enum class NetworkReachability : std::uint8_t
{
    NotReachable,
    ViaCarrierDataNetwork,
    ViaLocalAreaNetwork,
};

/// The reachability facility. The headless one reports the local area network until told otherwise.
///
/// Threads: every call is safe from any thread.
class IReachability
{
public:
    static constexpr Facility k_Facility = Facility::Reachability;
    virtual ~IReachability() = default;

    virtual NetworkReachability Reachability() const = 0;
    virtual void SetReachability(NetworkReachability value) = 0;

    bool IsReachable() const { return Reachability() != NetworkReachability::NotReachable; }
};

} // namespace Keldra::Platform
