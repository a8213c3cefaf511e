/*
 * Classifies axis-aligned boxes, held as parallel arrays of centres and half extents, against six
 * planes and writes one byte per box. The arrays are sized and filled first, then Schedule hands
 * index ranges to the job scheduler and each range runs through ExecuteRange. That call goes to a
 * kernel chosen by processor architecture, which takes eight boxes per step and finishes the
 * remainder singly. Execute states the test in its plainest form, and the kernels repeat its
 * arithmetic in the same order so that both give equal bytes.
 */
#include "keldra/rendering/instancing/FrustumCullingJob.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

// Compiled with -ffp-contract=off (see the folder's CMakeLists.txt): the vector paths round after
// every multiply and add in the order `Execute` does, so they give its results bit for bit. They
// test "outside" (s < 0) as Execute does, so a NaN sum rejects no box on any path.

namespace Keldra::Rendering
{

void FrustumCullingJob::Resize(int count)
{
    // A negative count becomes 0 before the cast, which would otherwise turn it into a huge size.
    // Resizing may move the arrays, so it must not happen while a scheduled run is using them.
    const auto n = static_cast<std::size_t>(std::max(count, 0));
    positions.resize(n);
    extends.resize(n);
    results.resize(n);
}

void FrustumCullingJob::Release() noexcept
{
    positions = {};
    extends = {};
    results = {};
}

Platform::Jobs::JobHandle FrustumCullingJob::Schedule(Platform::Jobs::IJobScheduler& scheduler,
                                                      int innerBatch)
{
    // The lambda holds a pointer to this job, not a copy, so workers read the planes and arrays in
    // place. A range of 8 fills one vector step; a range of 12 leaves 4 boxes to the slower single
    // loop.
    return scheduler.ScheduleParallelFor(Count(), innerBatch,
                                         [this](int begin, int end) { ExecuteRange(begin, end); });
}

void FrustumCullingJob::Execute(int index) noexcept
{
    const auto i = static_cast<std::size_t>(index);
    const glm::vec3 c = positions[i];
    const glm::vec3 e = extends[i];
    for (const glm::vec4& p : frustumPlanes)
    {
        // The first part is the centre's signed distance to the plane, the bracket is how far the
        // box reaches along the normal, so s belongs to the corner lying deepest inside. With
        // plane (1, 0, 0, 5) and x extent 2, a centre at x = -6 gives -6 + 5 + 2 = 1 and passes,
        // while x = -8 gives -1 and is rejected.
        const float s = p.x * c.x + p.y * c.y + p.z * c.z + p.w +
                        (std::fabs(p.x) * e.x + std::fabs(p.y) * e.y + std::fabs(p.z) * e.z);
        // A box that just touches the plane has s equal to 0 and is kept.
        if (s < 0.0f)
        {
            results[i] = 0;
            return;
        }
    }
    results[i] = 1;
}

void FrustumCullingJob::ExecuteRangeScalar(int begin, int end) noexcept
{
    for (int i = begin; i < end; ++i)
    {
        Execute(i);
    }
}

namespace
{
// The kernels step through the vectors as a plain run of floats. A padded 16-byte vec3 would shift
// every component after the first box.
static_assert(sizeof(glm::vec3) == 12, "boxes are read as packed 3-float triples");

#if defined(__aarch64__)

constexpr const char* k_VectorPath = "neon";

// Eight boxes at a time as two quads: a de-interleaving load gives the x, y, z lanes of four
// centres (or extents); all six planes are evaluated without branches.
void BoxesAgainstPlanes(const glm::vec4* planes, const glm::vec3* positions, const glm::vec3* extends,
                        std::uint8_t* results, int begin, int end) noexcept
{
    float32x4_t nx[6], ny[6], nz[6], w[6], ax[6], ay[6], az[6];
    // Plane components are spread over whole vectors once per range, so the box loop only
    // multiplies and adds.
    for (int k = 0; k < 6; ++k)
    {
        nx[k] = vdupq_n_f32(planes[k].x);
        ny[k] = vdupq_n_f32(planes[k].y);
        nz[k] = vdupq_n_f32(planes[k].z);
        w[k] = vdupq_n_f32(planes[k].w);
        ax[k] = vdupq_n_f32(std::fabs(planes[k].x));
        ay[k] = vdupq_n_f32(std::fabs(planes[k].y));
        az[k] = vdupq_n_f32(std::fabs(planes[k].z));
    }
    const float32x4_t zero = vdupq_n_f32(0.0f);
    const auto four = [&](int at) __attribute__((always_inline))
    {
        // Reads 12 consecutive floats, which are four boxes, and sorts them into one register per
        // axis.
        const float32x4x3_t c = vld3q_f32(reinterpret_cast<const float*>(positions + at));
        const float32x4x3_t e = vld3q_f32(reinterpret_cast<const float*>(extends + at));
        uint32x4_t outside = vdupq_n_u32(0u);
#pragma GCC unroll 6
        for (int k = 0; k < 6; ++k)
        {
            // The grouping is ((x + y) + z) + w, with the reach summed separately and added last,
            // as in Execute. Regrouping the terms could change the rounding and flip boxes that
            // lie close to a plane.
            const float32x4_t centre =
                vaddq_f32(vaddq_f32(vaddq_f32(vmulq_f32(nx[k], c.val[0]), vmulq_f32(ny[k], c.val[1])),
                                    vmulq_f32(nz[k], c.val[2])),
                          w[k]);
            const float32x4_t reach =
                vaddq_f32(vaddq_f32(vmulq_f32(ax[k], e.val[0]), vmulq_f32(ay[k], e.val[1])),
                          vmulq_f32(az[k], e.val[2]));
            // A lane set by one plane stays set, which stands in for the early return of Execute.
            outside = vorrq_u32(outside, vcltq_f32(vaddq_f32(centre, reach), zero));
        }
        return vmvnq_u32(outside);
    };
    int i = begin;
    // The bound keeps whole steps inside the range, because a wider store would overwrite results
    // owned by another worker. For begin 0 and end 20 the steps start at 0 and 8, and boxes 16 to
    // 19 go to the loop below.
    for (; i + 8 <= end; i += 8)
    {
        const uint32x4_t lo = four(i);
        const uint32x4_t hi = four(i + 4);
        // Each lane is all ones or all zeros, so halving its width twice keeps its meaning:
        // 0xFFFFFFFF becomes 0xFF, and the mask with 1 stores 1.
        const uint8x8_t bytes = vmovn_u16(vcombine_u16(vmovn_u32(lo), vmovn_u32(hi)));
        vst1_u8(results + i, vand_u8(bytes, vdup_n_u8(1)));
    }
    for (; i < end; ++i)
    {
        const glm::vec3 c = positions[i];
        const glm::vec3 e = extends[i];
        bool inside = true;
        for (int k = 0; k < 6; ++k)
        {
            const glm::vec4& p = planes[k];
            const float s = p.x * c.x + p.y * c.y + p.z * c.z + p.w +
                            (std::fabs(p.x) * e.x + std::fabs(p.y) * e.y + std::fabs(p.z) * e.z);
            // Written as a negated "less than" because s >= 0 would be false for NaN and reject
            // the box.
            inside = inside && !(s < 0.0f);
        }
        results[i] = static_cast<std::uint8_t>(inside);
    }
}

#elif defined(__x86_64__)

using Float8 = float __attribute__((vector_size(32)));
using Int8 = std::int32_t __attribute__((vector_size(32)));
using Byte8 = std::uint8_t __attribute__((vector_size(8)));
using Float8u = float __attribute__((vector_size(32), aligned(4), may_alias));

// Built for AVX2 and for the baseline, picked at load time through an ifunc. Not under
// ThreadSanitizer: the resolver would run before the sanitizer's runtime is ready.
#if defined(__SANITIZE_THREAD__)
#define KELDRA_BOX_KERNEL_CLONES
#else
#define KELDRA_BOX_KERNEL_CLONES __attribute__((target_clones("avx2", "default")))
#endif

// Eight boxes at a time: the 3-float centres and extents are loaded as three vectors each and
// de-interleaved into x, y, z lanes; all six planes are evaluated without branches.
KELDRA_BOX_KERNEL_CLONES void BoxesAgainstPlanes(const glm::vec4* planes, const glm::vec3* positions,
                                                 const glm::vec3* extends, std::uint8_t* results, int begin,
                                                 int end) noexcept
{
    Float8 nx[6], ny[6], nz[6], w[6], ax[6], ay[6], az[6];
    for (int k = 0; k < 6; ++k)
    {
        // Adding a scalar to a zero vector copies it into all eight lanes. A component of -0
        // becomes +0, which cannot change the outcome of s < 0.
        nx[k] = Float8{} + planes[k].x;
        ny[k] = Float8{} + planes[k].y;
        nz[k] = Float8{} + planes[k].z;
        w[k] = Float8{} + planes[k].w;
        ax[k] = Float8{} + std::fabs(planes[k].x);
        ay[k] = Float8{} + std::fabs(planes[k].y);
        az[k] = Float8{} + std::fabs(planes[k].z);
    }
    const auto split = [](const glm::vec3* p, Float8& x, Float8& y, Float8& z) __attribute__((always_inline))
    {
        // Eight boxes are 24 floats, or three vectors. The element type is declared with 4-byte
        // alignment and may_alias because the vec3 arrays promise no 32-byte alignment.
        const auto* rows = reinterpret_cast<const Float8u*>(p);
        const Float8 v0 = rows[0], v1 = rows[1], v2 = rows[2];
        // Indices 0 to 7 pick from the first operand and 8 to 15 from the second. The x values sit
        // at floats 0, 3, 6, 9, 12, 15, 18 and 21: the first shuffle collects six, and the second
        // takes floats 18 and 21 from v2 as indices 8 + 2 and 8 + 5. The trailing zeros here are
        // fillers that the second shuffle replaces.
        const Float8 x01 = __builtin_shuffle(v0, v1, Int8{0, 3, 6, 9, 12, 15, 0, 0});
        const Float8 y01 = __builtin_shuffle(v0, v1, Int8{1, 4, 7, 10, 13, 0, 0, 0});
        const Float8 z01 = __builtin_shuffle(v0, v1, Int8{2, 5, 8, 11, 14, 0, 0, 0});
        x = __builtin_shuffle(x01, v2, Int8{0, 1, 2, 3, 4, 5, 10, 13});
        y = __builtin_shuffle(y01, v2, Int8{0, 1, 2, 3, 4, 8, 11, 14});
        z = __builtin_shuffle(z01, v2, Int8{0, 1, 2, 3, 4, 9, 12, 15});
    };
    int i = begin;
    for (; i + 8 <= end; i += 8)
    {
        Float8 cx, cy, cz, ex, ey, ez;
        split(positions + i, cx, cy, cz);
        split(extends + i, ex, ey, ez);
        Int8 outside{};
#pragma GCC unroll 6
        for (int k = 0; k < 6; ++k)
        {
            const Float8 s =
                nx[k] * cx + ny[k] * cy + nz[k] * cz + w[k] + (ax[k] * ex + ay[k] * ey + az[k] * ez);
            outside |= s < 0.0f;
        }
        // A comparison yields -1 for true, so a rejected lane gives ~(-1) & 1 = 0 and a kept lane
        // ~0 & 1 = 1, before narrowing to bytes.
        const Byte8 bytes = __builtin_convertvector(~outside & 1, Byte8);
        std::memcpy(results + i, &bytes, sizeof(bytes));
    }
    // Handles the last zero to seven boxes with the expression of Execute, so a box's result does
    // not depend on how the ranges were cut.
    for (; i < end; ++i)
    {
        const glm::vec3 c = positions[i];
        const glm::vec3 e = extends[i];
        bool inside = true;
        for (int k = 0; k < 6; ++k)
        {
            const glm::vec4& p = planes[k];
            const float s = p.x * c.x + p.y * c.y + p.z * c.z + p.w +
                            (std::fabs(p.x) * e.x + std::fabs(p.y) * e.y + std::fabs(p.z) * e.z);
            inside = inside && !(s < 0.0f);
        }
        results[i] = static_cast<std::uint8_t>(inside);
    }
}

#else

constexpr const char* k_VectorPath = "scalar";

#endif
} // namespace

const char* FrustumCullingJob::VectorPath() noexcept
{
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx2") ? "avx2" : "baseline";
#else
    return k_VectorPath;
#endif
}

void FrustumCullingJob::ExecuteRange(int begin, int end) noexcept
{
#if defined(__aarch64__) || defined(__x86_64__)
    BoxesAgainstPlanes(frustumPlanes.data(), positions.data(), extends.data(), results.data(), begin, end);
#else
    ExecuteRangeScalar(begin, end);
#endif
}

} // namespace Keldra::Rendering
