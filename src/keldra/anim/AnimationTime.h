#pragma once
/// @file AnimationTime.h
/// @brief Unscaled seconds since start-up, from the host's frame loop (0 without one).

#include "keldra/platform/Host.h"
#include "keldra/platform/engine/FrameLoop.h"

namespace Keldra::ObjectSystem::Detail
{

inline double UnscaledTime()
{
    Platform::Host* host = Platform::Host::TryCurrent();
    Platform::IFrameLoop* loop = host != nullptr ? host->Find<Platform::IFrameLoop>() : nullptr;
    return loop != nullptr ? loop->Time().unscaledTime : 0.0;
}

} // namespace Keldra::ObjectSystem::Detail
