#pragma once
/// @file LODFadeValue.h
/// @brief Fade values of one batch of a fade render group, and their process-wide pool.

#include <array>
#include <memory>
#include <vector>

namespace Keldra::Rendering
{

/// Fade values of one batch: element i is the fade value of the batch's instance i.
struct LODFadeValue
{
    static constexpr int k_Capacity = 500;

    bool updated = false;
    int currentCount = 0;
    std::array<float, k_Capacity> lodFadeValueList{};
};

/// Pool of `LODFadeValue` objects keeping at most `k_MaxIdle` idle ones. Ownership passes with
/// the pointer, so an object cannot be returned twice.
/// Threads: main thread only (one pool per process).
class LODFadeValuePool
{
public:
    static constexpr int k_MaxIdle = 100;

    LODFadeValuePool() { m_Idle.reserve(k_MaxIdle); }

    /// An idle object, or a new one when none is idle. The object's values are as returned.
    std::unique_ptr<LODFadeValue> Get();
    /// Takes `value` back; beyond `k_MaxIdle` idle objects it is destroyed.
    void Release(std::unique_ptr<LODFadeValue> value);

    int IdleCount() const noexcept { return static_cast<int>(m_Idle.size()); }
    /// Drops every idle object (tests).
    void ResetForTests() { m_Idle.clear(); }

private:
    std::vector<std::unique_ptr<LODFadeValue>> m_Idle;
};

} // namespace Keldra::Rendering
