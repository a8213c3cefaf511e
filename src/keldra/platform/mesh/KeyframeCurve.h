#pragma once
/// @file KeyframeCurve.h
/// @brief A keyframe curve: keys of (time, value, tangents) evaluated as a cubic Hermite spline.
///
/// Keys added by time and value get automatic smooth tangents (the slope through the two
/// neighbouring keys; one-sided at the ends), recomputed as keys are added, so a two-key curve is
/// a straight line. Outside the key range the curve holds the value of the first or last key.
/// An empty curve evaluates to 0, a one-key curve to its value.

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace Keldra::Platform
{

struct Keyframe
{
    float time = 0.0f;
    float value = 0.0f;
    float inTangent = 0.0f;  ///< slope arriving at the key
    float outTangent = 0.0f; ///< slope leaving the key
};

class KeyframeCurve
{
public:
    KeyframeCurve() = default;
    /// Keys with their own tangents (sorted by time; keys at an existing time are dropped).
    KeyframeCurve(std::initializer_list<Keyframe> keys);

    /// The straight two-key curve through (t0, v0) and (t1, v1).
    static KeyframeCurve Linear(float t0, float v0, float t1, float v1);

    /// Adds a key with smooth tangents; returns its index, or -1 when a key at `time` exists
    /// (or `time` is not finite).
    int AddKey(float time, float value);
    /// Adds a key with the tangents given; same result as above.
    int AddKey(const Keyframe& key);
    void Clear()
    {
        m_Keys.clear();
        m_Auto.clear();
    }

    std::size_t Length() const noexcept { return m_Keys.size(); }
    bool Empty() const noexcept { return m_Keys.empty(); }
    const Keyframe& Key(std::size_t index) const { return m_Keys.at(index); }
    const std::vector<Keyframe>& Keys() const noexcept { return m_Keys; }

    float Evaluate(float time) const noexcept;

    friend bool operator==(const KeyframeCurve& a, const KeyframeCurve& b);

private:
    int Insert(const Keyframe& key, bool automatic);
    void SmoothTangent(std::size_t index);

    std::vector<Keyframe> m_Keys;
    std::vector<bool> m_Auto; ///< tangents of this key follow its neighbours
};

bool operator==(const Keyframe& a, const Keyframe& b);

} // namespace Keldra::Platform
