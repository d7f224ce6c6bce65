// Window means and inverse deviations in NEON, the scalar operations in the
// same order, so the same bits.
#include "detector/kernels_neon.h"

#if defined(__aarch64__) && defined(FACESCAN_HAVE_NEON)

#include <arm_neon.h>

#include "detector/window_statistics.h"

namespace facescan {

namespace {

// 361 Q - S^2 of two windows in 64-bit integers, as the scalar code forms
// it; 361 Q and S^2 each fit an unsigned 64-bit product.
int64x2_t scaledVariance(uint32x2_t sums, uint32x2_t squareSums) {
    const uint64x2_t scaled = vmull_n_u32(squareSums, uint32_t(kWindowPixels));
    return vreinterpretq_s64_u64(vsubq_u64(scaled, vmull_u32(sums, sums)));
}

} // namespace

void windowOutputsNeon(const uint32_t* sums, const uint32_t* squareSums, int count, float* means, float* invDevs) {
    const float32x4_t inverseCount = vdupq_n_f32(1.0f / 361.0f);
    const int64x2_t flatLimit = vdupq_n_s64(kFlatLimit);
    const float32x4_t numerator = vdupq_n_f32(kSquaredWindowPixels);
    const float32x4_t flat = vdupq_n_f32(kFlatWindow);
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const uint32x4_t s = vld1q_u32(sums + i);
        const uint32x4_t q = vld1q_u32(squareSums + i);
        vst1q_f32(means + i, vmulq_f32(vcvtq_f32_u32(s), inverseCount));
        const int64x2_t low = scaledVariance(vget_low_u32(s), vget_low_u32(q));
        const int64x2_t high = scaledVariance(vget_high_u32(s), vget_high_u32(q));
        const uint32x4_t pass = vcombine_u32(vmovn_u64(vcgtq_s64(low, flatLimit)), vmovn_u64(vcgtq_s64(high, flatLimit)));
        // The window's sums keep d below 2^34, exact in double precision,
        // so going through double rounds to single once, as the scalar
        // conversion does.
        const float32x4_t d = vcvt_high_f32_f64(vcvt_f32_f64(vcvtq_f64_s64(low)), vcvtq_f64_s64(high));
        const float32x4_t inv = vsqrtq_f32(vdivq_f32(numerator, d));
        vst1q_f32(invDevs + i, vbslq_f32(pass, inv, flat));
    }
    windowOutputsScalar(sums + i, squareSums + i, count - i, means + i, invDevs + i);
}

} // namespace facescan

#endif
