// kernelExp in four NEON lanes, step for step the scalar function, so the
// same bits, and the Gaussian units' output built on it; shared by the
// first stage's bounds, the network stages and the last stage.
#pragma once

#include <arm_neon.h>

#include "detector/detector_state.h"
#include "detector/kernel_exp.h"

namespace facescan {

// Each multiply and add is its own instruction: a fused multiply-add would
// round once where the scalar function rounds twice.
inline float32x4_t kernelExp4(float32x4_t x) {
    const uint32x4_t nan = vmvnq_u32(vceqq_f32(x, x));
    const uint32x4_t low = vcltq_f32(x, vdupq_n_f32(kExpLow));
    const float32x4_t clamped = vminq_f32(x, vdupq_n_f32(kExpHigh));
    const float32x4_t n = vrndmq_f32(vaddq_f32(vmulq_f32(clamped, vdupq_n_f32(kExpLog2e)), vdupq_n_f32(0.5f)));
    float32x4_t r = vsubq_f32(clamped, vmulq_f32(n, vdupq_n_f32(kExpLn2High)));
    r = vsubq_f32(r, vmulq_f32(n, vdupq_n_f32(kExpLn2Low)));
    const float32x4_t r2 = vmulq_f32(r, r);
    float32x4_t p = vdupq_n_f32(kExpPolynomial[0]);
    for (int i = 1; i < 6; ++i) p = vaddq_f32(vmulq_f32(p, r), vdupq_n_f32(kExpPolynomial[i]));
    const float32x4_t er = vaddq_f32(vaddq_f32(vmulq_f32(p, r2), r), vdupq_n_f32(1.0f));
    // Lanes below kExpLow or NaN may hold any n (the conversion saturates);
    // their result is replaced below.
    const int32x4_t bits = vshlq_n_s32(vaddq_s32(vcvtq_s32_f32(n), vdupq_n_s32(127)), 23);
    const float32x4_t e = vmulq_f32(er, vreinterpretq_f32_s32(bits));
    return vbslq_f32(nan, x, vbslq_f32(low, vdupq_n_f32(0.0f), e));
}

// A Gaussian unit's output from its squared distance d in four lanes, as
// the stages' scalar code forms it: kernelExp(float(double(d) x
// kKernelScale)) x hiddenWeight, the scaling in double precision rounded
// once to single.
inline float32x4_t unitOutput4(float32x4_t d, float hiddenWeight) {
    const float64x2_t scale = vdupq_n_f64(kKernelScale);
    const float32x2_t low = vcvt_f32_f64(vmulq_f64(vcvt_f64_f32(vget_low_f32(d)), scale));
    const float32x4_t z = vcvt_high_f32_f64(low, vmulq_f64(vcvt_high_f64_f32(d), scale));
    return vmulq_f32(kernelExp4(z), vdupq_n_f32(hiddenWeight));
}

} // namespace facescan
