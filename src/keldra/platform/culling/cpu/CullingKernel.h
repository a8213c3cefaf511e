#pragma once
/// @file CullingKernel.h
/// @brief The per-sphere state computation of the culling service, exposed for tests and benchmarks.

#include "keldra/platform/culling/CullingService.h"

#include <cstdint>

namespace Keldra::Platform::Culling::Detail
{

/// Inputs of one pass over a sphere array.
struct KernelInput
{
    const BoundingSphere* spheres = nullptr;
    int count = 0;
    /// Six planes as (nx, ny, nz, d), inward unit normals.
    const float* planes = nullptr;
    /// Distance reference point (x, y, z).
    float reference[3] = {0.0f, 0.0f, 0.0f};
    /// Squared band thresholds, ascending; none means every sphere is in band 0.
    const float* thresholdsSq = nullptr;
    int thresholdCount = 0;
};

/// State word of a sphere: band << 1 | visible.
inline constexpr std::uint32_t k_VisibleBit = 1u;

inline constexpr std::uint32_t StateWord(bool visible, int band) noexcept
{
    return (static_cast<std::uint32_t>(band) << 1) | (visible ? k_VisibleBit : 0u);
}

/// Computes the state word of every sphere, compares it with `state` and stores it there. For
/// every sphere whose word changed, appends its index to `changed` and its previous word to
/// `previous` (both need room for `count` entries). Returns the number of changed spheres.
/// Branch-free over the spheres (8 at a time with AVX2 or the x86-64 baseline, 4 with NEON on
/// aarch64); only changed spheres take a branch. Same results as `EvaluateSpheresScalar`, bit for
/// bit (every path rounds after each operation, in the same order).
int EvaluateSpheres(const KernelInput& in, std::uint32_t* state, std::uint32_t* changed,
                    std::uint32_t* previous) noexcept;

/// The same pass one sphere at a time: the reference the vector paths are held to.
int EvaluateSpheresScalar(const KernelInput& in, std::uint32_t* state, std::uint32_t* changed,
                          std::uint32_t* previous) noexcept;

/// The path `EvaluateSpheres` runs on this processor: "avx2", "baseline" (x86-64 without AVX2),
/// "neon" (aarch64) or "scalar" (other processors).
const char* KernelPath() noexcept;

} // namespace Keldra::Platform::Culling::Detail
