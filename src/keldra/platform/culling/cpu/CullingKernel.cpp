#include "keldra/platform/culling/cpu/CullingKernel.h"

#include <cstring>

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

// Compiled with -ffp-contract=off (see the facility's CMakeLists.txt): every path rounds after
// each multiply and add, so the vector paths give the scalar path's results bit for bit.

namespace Keldra::Platform::Culling::Detail
{

int EvaluateSpheresScalar(const KernelInput& in, std::uint32_t* state, std::uint32_t* changed,
                          std::uint32_t* previous) noexcept
{
    int changes = 0;
    for (int i = 0; i < in.count; ++i)
    {
        const BoundingSphere& sphere = in.spheres[i];
        const float x = sphere.position.x, y = sphere.position.y, z = sphere.position.z;
        bool visible = true;
        for (int p = 0; p < 6; ++p)
        {
            const float* plane = in.planes + p * 4;
            const float s = x * plane[0] + y * plane[1] + z * plane[2] + plane[3] + sphere.radius;
            visible = visible && s >= 0.0f;
        }
        const float dx = x - in.reference[0];
        const float dy = y - in.reference[1];
        const float dz = z - in.reference[2];
        const float d2 = dx * dx + dy * dy + dz * dz;
        int band = 0;
        for (int k = 0; k < in.thresholdCount; ++k)
        {
            band += d2 >= in.thresholdsSq[k] ? 1 : 0;
        }
        const std::uint32_t word = StateWord(visible, band);
        if (word != state[i])
        {
            changed[changes] = static_cast<std::uint32_t>(i);
            previous[changes] = state[i];
            ++changes;
            state[i] = word;
        }
    }
    return changes;
}

#if defined(__aarch64__)

const char* KernelPath() noexcept
{
    return "neon";
}

// Four spheres at a time: one de-interleaving load gives the x, y, z and radius lanes.
int EvaluateSpheres(const KernelInput& in, std::uint32_t* state, std::uint32_t* changed,
                    std::uint32_t* previous) noexcept
{
    constexpr int k_Lanes = 4;
    float32x4_t px[6], py[6], pz[6], pw[6];
    for (int p = 0; p < 6; ++p)
    {
        px[p] = vdupq_n_f32(in.planes[p * 4 + 0]);
        py[p] = vdupq_n_f32(in.planes[p * 4 + 1]);
        pz[p] = vdupq_n_f32(in.planes[p * 4 + 2]);
        pw[p] = vdupq_n_f32(in.planes[p * 4 + 3]);
    }
    const float32x4_t refX = vdupq_n_f32(in.reference[0]);
    const float32x4_t refY = vdupq_n_f32(in.reference[1]);
    const float32x4_t refZ = vdupq_n_f32(in.reference[2]);
    const float32x4_t zero = vdupq_n_f32(0.0f);
    const uint32x4_t one = vdupq_n_u32(1u);
    const uint32x4_t laneBits = {1u, 2u, 4u, 8u};
    const float* thresholdsSq = in.thresholdsSq;
    const int thresholds = in.thresholdCount;
    int changes = 0;

    // Four spheres from `spheres`; writes their words to `word`, returns the lanes that differ
    // from `old` (which may be `word`: it is read first).
    const auto block = [&](const BoundingSphere* spheres, const std::uint32_t* old, std::uint32_t* word)
        __attribute__((always_inline))
    {
        const float32x4x4_t v = vld4q_f32(reinterpret_cast<const float*>(spheres));
        const float32x4_t x = v.val[0], y = v.val[1], z = v.val[2], r = v.val[3];
        uint32x4_t inside = vdupq_n_u32(~0u);
#pragma GCC unroll 6
        for (int p = 0; p < 6; ++p)
        {
            const float32x4_t s = vaddq_f32(
                vaddq_f32(vaddq_f32(vaddq_f32(vmulq_f32(x, px[p]), vmulq_f32(y, py[p])), vmulq_f32(z, pz[p])),
                          pw[p]),
                r);
            inside = vandq_u32(inside, vcgeq_f32(s, zero));
        }
        const float32x4_t dx = vsubq_f32(x, refX);
        const float32x4_t dy = vsubq_f32(y, refY);
        const float32x4_t dz = vsubq_f32(z, refZ);
        const float32x4_t d2 = vaddq_f32(vaddq_f32(vmulq_f32(dx, dx), vmulq_f32(dy, dy)), vmulq_f32(dz, dz));
        uint32x4_t band = vdupq_n_u32(0u);
        for (int k = 0; k < thresholds; ++k)
        {
            band = vsubq_u32(band, vcgeq_f32(d2, vdupq_n_f32(thresholdsSq[k]))); // true is all ones
        }
        const uint32x4_t next = vorrq_u32(vshlq_n_u32(band, 1), vandq_u32(inside, one));
        const uint32x4_t before = vld1q_u32(old);
        vst1q_u32(word, next);
        return vaddvq_u32(vbicq_u32(laneBits, vceqq_u32(next, before)));
    };

#elif defined(__x86_64__)

namespace
{

constexpr int k_Lanes = 8;
using Float8 = float __attribute__((vector_size(32)));
using Int8 = std::int32_t __attribute__((vector_size(32)));
// Unaligned views of the caller's arrays.
using Float8u = float __attribute__((vector_size(32), aligned(4), may_alias));
using Int8u = std::int32_t __attribute__((vector_size(32), aligned(4), may_alias));

} // namespace

const char* KernelPath() noexcept
{
    return __builtin_cpu_supports("avx2") ? "avx2" : "baseline";
}

// Built for AVX2 and for the baseline; the loader picks the best one the CPU supports.
__attribute__((target_clones("avx2", "default"))) int EvaluateSpheres(const KernelInput& in,
                                                                      std::uint32_t* state,
                                                                      std::uint32_t* changed,
                                                                      std::uint32_t* previous) noexcept
{
    // Plane and reference components broadcast once across the lanes.
    Float8 px[6], py[6], pz[6], pw[6];
    for (int p = 0; p < 6; ++p)
    {
        px[p] = Float8{} + in.planes[p * 4 + 0];
        py[p] = Float8{} + in.planes[p * 4 + 1];
        pz[p] = Float8{} + in.planes[p * 4 + 2];
        pw[p] = Float8{} + in.planes[p * 4 + 3];
    }
    const Float8 refX = Float8{} + in.reference[0];
    const Float8 refY = Float8{} + in.reference[1];
    const Float8 refZ = Float8{} + in.reference[2];
    const float* thresholdsSq = in.thresholdsSq;
    const int thresholds = in.thresholdCount;
    int changes = 0;

    // Eight spheres from `spheres`; writes their words to `word`, returns the lanes that differ
    // from `old`.
    const auto block = [&](const BoundingSphere* spheres, const std::uint32_t* old, std::uint32_t* word)
        __attribute__((always_inline))
    {
        // Four rows of two spheres each, transposed to x, y, z, r lanes.
        const auto* rows = reinterpret_cast<const Float8u*>(spheres);
        const Float8 r0 = rows[0], r1 = rows[1], r2 = rows[2], r3 = rows[3];
        const Float8 xy01 = __builtin_shuffle(r0, r1, Int8{0, 4, 8, 12, 1, 5, 9, 13});
        const Float8 xy23 = __builtin_shuffle(r2, r3, Int8{0, 4, 8, 12, 1, 5, 9, 13});
        const Float8 zr01 = __builtin_shuffle(r0, r1, Int8{2, 6, 10, 14, 3, 7, 11, 15});
        const Float8 zr23 = __builtin_shuffle(r2, r3, Int8{2, 6, 10, 14, 3, 7, 11, 15});
        const Float8 x = __builtin_shuffle(xy01, xy23, Int8{0, 1, 2, 3, 8, 9, 10, 11});
        const Float8 y = __builtin_shuffle(xy01, xy23, Int8{4, 5, 6, 7, 12, 13, 14, 15});
        const Float8 z = __builtin_shuffle(zr01, zr23, Int8{0, 1, 2, 3, 8, 9, 10, 11});
        const Float8 r = __builtin_shuffle(zr01, zr23, Int8{4, 5, 6, 7, 12, 13, 14, 15});

        // Visible when no plane has the sphere entirely on its outer side: n·c + d >= -r for all six.
        Int8 inside = Int8{} - 1;
#pragma GCC unroll 6
        for (int p = 0; p < 6; ++p)
        {
            const Float8 s = x * px[p] + y * py[p] + z * pz[p] + pw[p] + r;
            inside &= s >= 0.0f;
        }

        // Band: thresholds at or below the centre distance (compared squared, so no root).
        const Float8 dx = x - refX;
        const Float8 dy = y - refY;
        const Float8 dz = z - refZ;
        const Float8 d2 = dx * dx + dy * dy + dz * dz;
        Int8 band{};
        for (int k = 0; k < thresholds; ++k)
        {
            band -= d2 >= thresholdsSq[k]; // comparisons yield -1 for true
        }

        const Int8 next = (band << 1) | (inside & 1);
        const Int8 before = *reinterpret_cast<const Int8u*>(old);
        *reinterpret_cast<Int8u*>(word) = next;
        const Int8 differs = (next != before) & Int8{1, 2, 4, 8, 16, 32, 64, 128};
        unsigned mask = 0;
        for (int l = 0; l < k_Lanes; ++l)
        {
            mask |= static_cast<unsigned>(differs[l]);
        }
        return mask;
    };

#endif

#if defined(__aarch64__) || defined(__x86_64__)
    const auto report = [&](int base, unsigned mask, const std::uint32_t* before)
    {
        while (mask != 0)
        {
            const int l = __builtin_ctz(mask);
            mask &= mask - 1;
            changed[changes] = static_cast<std::uint32_t>(base + l);
            previous[changes] = before[l];
            ++changes;
        }
    };

    const int full = in.count - in.count % k_Lanes;
    for (int base = 0; base < full; base += k_Lanes)
    {
        std::uint32_t before[k_Lanes];
        std::memcpy(before, state + base, sizeof(before));
        const unsigned mask = block(in.spheres + base, state + base, state + base);
        if (mask != 0) [[unlikely]]
        {
            // `state` now holds the new words; the old ones are reconstructed from the copy.
            report(base, mask, before);
        }
    }
    if (full < in.count)
    {
        // The tail through the same code, zero-padded; only its real lanes are kept.
        const int lanes = in.count - full;
        BoundingSphere spheres[k_Lanes] = {};
        std::uint32_t before[k_Lanes] = {};
        std::uint32_t word[k_Lanes];
        for (int l = 0; l < lanes; ++l)
        {
            spheres[l] = in.spheres[full + l];
            before[l] = state[full + l];
        }
        const unsigned mask = block(spheres, before, word) & ((1u << lanes) - 1u);
        for (int l = 0; l < lanes; ++l)
        {
            state[full + l] = word[l];
        }
        report(full, mask, before);
    }
    return changes;
}

#else

    const char* KernelPath() noexcept
    {
        return "scalar";
    }

    int EvaluateSpheres(const KernelInput& in, std::uint32_t* state, std::uint32_t* changed,
                        std::uint32_t* previous) noexcept
    {
        return EvaluateSpheresScalar(in, state, changed, previous);
    }

#endif

} // namespace Keldra::Platform::Culling::Detail
