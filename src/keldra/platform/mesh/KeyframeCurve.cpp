/*
 * Keeps keys in strictly increasing time order and evaluates the cubic Hermite segment around a
 * given time. Both AddKey overloads and the constructor go through Insert, which refuses unusable
 * times and has SmoothTangent refresh the automatic keys nearby. Evaluate relies on that order for
 * its binary search and on distinct times for its division.
 */
#include "keldra/platform/mesh/KeyframeCurve.h"

#include <algorithm>
#include <cmath>

namespace Keldra::Platform
{

bool operator==(const Keyframe& a, const Keyframe& b)
{
    return a.time == b.time && a.value == b.value && a.inTangent == b.inTangent &&
           a.outTangent == b.outTangent;
}

bool operator==(const KeyframeCurve& a, const KeyframeCurve& b)
{
    // The automatic flags are not compared, so equal curves may still react differently to the
    // next key.
    return a.m_Keys == b.m_Keys;
}

KeyframeCurve::KeyframeCurve(std::initializer_list<Keyframe> keys)
{
    for (const Keyframe& k : keys)
    {
        Insert(k, false);
    }
}

KeyframeCurve KeyframeCurve::Linear(float t0, float v0, float t1, float v1)
{
    KeyframeCurve curve;
    curve.AddKey(t0, v0);
    curve.AddKey(t1, v1);
    return curve;
}

int KeyframeCurve::AddKey(float time, float value)
{
    return Insert(Keyframe{time, value, 0.0f, 0.0f}, true);
}

int KeyframeCurve::AddKey(const Keyframe& key)
{
    return Insert(key, false);
}

int KeyframeCurve::Insert(const Keyframe& key, bool automatic)
{
    if (!std::isfinite(key.time))
    {
        return -1;
    }
    const auto it = std::lower_bound(m_Keys.begin(), m_Keys.end(), key.time,
                                     [](const Keyframe& k, float t) { return k.time < t; });
    if (it != m_Keys.end() && it->time == key.time)
    {
        return -1;
    }
    const auto index = it - m_Keys.begin();
    m_Keys.insert(it, key);
    // m_Auto runs parallel to m_Keys, so the flag goes in at the same index.
    m_Auto.insert(m_Auto.begin() + index, automatic);
    // The new key and its two neighbours see a new neighbourhood.
    const auto i = static_cast<std::size_t>(index);
    for (std::size_t j = (i == 0 ? 0 : i - 1); j <= i + 1 && j < m_Keys.size(); ++j)
    {
        if (m_Auto[j])
        {
            SmoothTangent(j);
        }
    }
    return static_cast<int>(index);
}

void KeyframeCurve::SmoothTangent(std::size_t i)
{
    const std::size_t n = m_Keys.size();
    float slope = 0.0f;
    if (n >= 2)
    {
        // At an end the key stands in for its missing neighbour. Keys (0, 0), (1, 2), (4, 4) get
        // slopes 2, 1 and 2/3.
        const Keyframe& a = m_Keys[i == 0 ? 0 : i - 1];
        const Keyframe& b = m_Keys[i + 1 < n ? i + 1 : n - 1];
        slope = (b.value - a.value) / (b.time - a.time); // times are distinct
    }
    m_Keys[i].inTangent = slope;
    m_Keys[i].outTangent = slope;
}

float KeyframeCurve::Evaluate(float time) const noexcept
{
    if (m_Keys.empty())
    {
        return 0.0f;
    }
    if (!(time > m_Keys.front().time)) // also NaN
    {
        return m_Keys.front().value;
    }
    if (time >= m_Keys.back().time)
    {
        return m_Keys.back().value;
    }
    // The time lies strictly between the first and last key here, so the result is neither begin
    // nor end and both neighbours exist.
    const auto it = std::upper_bound(m_Keys.begin(), m_Keys.end(), time,
                                     [](float t, const Keyframe& k) { return t < k.time; });
    const Keyframe& k1 = *it;
    const Keyframe& k0 = *(it - 1);
    const float dt = k1.time - k0.time;
    const float s = (time - k0.time) / dt;
    const float s2 = s * s;
    const float s3 = s2 * s;
    const float h00 = 2.0f * s3 - 3.0f * s2 + 1.0f;
    const float h10 = s3 - 2.0f * s2 + s;
    const float h01 = -2.0f * s3 + 3.0f * s2;
    const float h11 = s3 - s2;
    // Tangents are slopes per unit of time, so dt scales them to the segment. For automatic keys
    // (0, 0) and (2, 4), time 1 gives 0 + 0.5 + 2 - 0.5 = 2.
    return h00 * k0.value + h10 * dt * k0.outTangent + h01 * k1.value + h11 * dt * k1.inTangent;
}

} // namespace Keldra::Platform
