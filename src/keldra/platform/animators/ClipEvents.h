#pragma once
/// @file ClipEvents.h
/// @brief The events a stretch of play time passes over, for the animator stand-ins.

#include <algorithm>
#include <cmath>

namespace Keldra::Platform::Detail
{

/// Calls `fire(event)` for each event of `events` (any order; `timeOf(event)` gives its time in
/// seconds) that playing a clip of `length` seconds from play time `from` to `to` (from <= to,
/// unwrapped: a looping clip's pass n covers [n * length, (n + 1) * length)) passes over. Each
/// event fires once per pass; an event at `from` itself only when `fromIncluded` (a state that has
/// just begun). A non-looping clip ends at `length`. At most 16 whole passes are reported.
template <class Events, class TimeOf, class Fire>
void ForEachEventPassed(const Events& events, TimeOf timeOf, float from, float to, float length, bool loop,
                        bool fromIncluded, Fire fire)
{
    if (!(length > 0.0f) || !(to >= from))
    {
        return;
    }
    auto window = [&](float a, float b, bool aIncluded)
    {
        for (const auto& event : events)
        {
            const float t = timeOf(event);
            if ((aIncluded ? t >= a : t > a) && t <= b)
            {
                fire(event);
            }
        }
    };
    if (!loop)
    {
        window(from, std::min(to, length), fromIncluded);
        return;
    }
    const double passFrom = std::floor(static_cast<double>(from) / length);
    const double passTo = std::floor(static_cast<double>(to) / length);
    const float a = static_cast<float>(from - passFrom * length);
    const float b = static_cast<float>(to - passTo * length);
    if (passFrom == passTo)
    {
        window(a, b, fromIncluded);
        return;
    }
    window(a, length, fromIncluded);
    const double whole = std::min(passTo - passFrom - 1.0, 16.0);
    for (double i = 0; i < whole; i += 1.0)
    {
        window(0.0f, length, true);
    }
    window(0.0f, b, true);
}

} // namespace Keldra::Platform::Detail
