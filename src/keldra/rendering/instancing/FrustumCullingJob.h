#pragma once
/// @file FrustumCullingJob.h
/// @brief Data-parallel test of axis-aligned boxes against six frustum planes.

#include "keldra/platform/jobs/JobScheduler.h"

#include <array>
#include <cstdint>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>
#include <vector>

namespace Keldra::Rendering
{

/// One run of the box test. The element count is `positions.size()`; `extends` and `results`
/// must have at least as many elements (`Resize` keeps them in step).
///
/// A box is outside when, for some plane (unit normal n, distance w), n·c + w + Σ|n_i|·e_i < 0;
/// a box that straddles a plane counts as inside.
///
/// Threads: `Execute`/`ExecuteRange` run on job workers; each writes only its own `results`
/// elements. The owner must not touch the four arrays between scheduling and completion.
/// `results` holds bytes, not bits, so neighbouring elements can be written concurrently.
struct FrustumCullingJob
{
    /// Six planes: xyz = inward unit normal, w = plane distance.
    std::array<glm::vec4, 6> frustumPlanes{};
    /// Box centres.
    std::vector<glm::vec3> positions;
    /// Box half extents.
    std::vector<glm::vec3> extends;
    /// 1 when the box is not entirely outside any plane, else 0.
    std::vector<std::uint8_t> results;

    /// Sizes the three arrays to `count` elements (new elements zeroed).
    void Resize(int count);
    int Count() const noexcept { return static_cast<int>(positions.size()); }
    /// Frees the three arrays (the planes stay).
    void Release() noexcept;

    /// Evaluates one element (stops at the first plane that rejects the box).
    void Execute(int index) noexcept;
    /// Evaluates [begin, end) without branches, 8 boxes at a time (AVX2 or the x86-64 baseline,
    /// NEON on aarch64); the same results as Execute, bit for bit.
    void ExecuteRange(int begin, int end) noexcept;
    /// Evaluates [begin, end) one element at a time through Execute: the reference for ExecuteRange.
    void ExecuteRangeScalar(int begin, int end) noexcept;
    /// The path ExecuteRange runs on this processor: "avx2", "baseline", "neon" or "scalar".
    static const char* VectorPath() noexcept;

    /// Schedules the run over every element in ranges of `innerBatch`. The job must stay alive and
    /// untouched until the returned handle completes (or goes away, which completes it).
    Platform::Jobs::JobHandle Schedule(Platform::Jobs::IJobScheduler& scheduler, int innerBatch = 8);
};

} // namespace Keldra::Rendering
