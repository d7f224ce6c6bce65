// The last stage's squared distances in NEON, folded in the scalar twin's
// order, so the same bits.
#include "detector/kernels_neon.h"

#if defined(__aarch64__) && defined(FACESCAN_HAVE_NEON)

#include <arm_neon.h>

#include "detector/final_stage.h"
#include "detector/kernel_exp_neon.h"

namespace facescan {

namespace {

// Partial sums 0-3 and 4-7 of the scalar twin, one per lane.
struct Partials {
    float32x4_t low;
    float32x4_t high;
};

Partials addSquares(Partials acc, float32x4_t diffLow, float32x4_t diffHigh) {
    return {vaddq_f32(acc.low, vmulq_f32(diffLow, diffLow)), vaddq_f32(acc.high, vmulq_f32(diffHigh, diffHigh))};
}

// Eight weights from `at`, dequantised: float(w) * step, as the scalar twin
// forms each.
Partials dequantised(const int8_t* at, float32x4_t step) {
    const int16x8_t w = vmovl_s8(vld1_s8(at));
    return {vmulq_f32(vcvtq_f32_s32(vmovl_s16(vget_low_s16(w))), step),
            vmulq_f32(vcvtq_f32_s32(vmovl_high_s16(w)), step)};
}

// Lanes (f0 + f2, f1 + f3, ...) of f = the partial sums 0-3 plus 4-7: the
// first two steps of the scalar twin's fold.
float32x4_t halfFold(Partials acc) {
    const float32x4_t f = vaddq_f32(acc.low, acc.high);
    return vaddq_f32(f, vextq_f32(f, f, 2));
}

// The squared distances of four scaled patches to one unit: the eight
// partial sums of each patch in registers, folded in the scalar twin's
// order, then each patch's last square added.
float32x4_t unitDistances(const float* const patches[kDistanceBlock], const int8_t* weights, float32x4_t step) {
    Partials acc[kDistanceBlock];
    for (Partials& a : acc) a = {vdupq_n_f32(0.0f), vdupq_n_f32(0.0f)};
    for (int i = 0; i + 8 <= kWindowPixels - 1; i += 8) {
        const Partials w = dequantised(weights + i, step);
        for (int k = 0; k < kDistanceBlock; ++k) {
            acc[k] = addSquares(acc[k], vsubq_f32(vld1q_f32(patches[k] + i), w.low),
                                vsubq_f32(vld1q_f32(patches[k] + i + 4), w.high));
        }
    }
    // Lane 0 of each pairwise sum below is (f0 + f2) + (f1 + f3) of one patch.
    const float32x4_t ab = vpaddq_f32(halfFold(acc[0]), halfFold(acc[1]));
    const float32x4_t cd = vpaddq_f32(halfFold(acc[2]), halfFold(acc[3]));
    const float32x4_t folded = vuzp1q_f32(ab, cd);
    const float lastWeight = static_cast<float>(weights[kWindowPixels - 1]) * vgetq_lane_f32(step, 0);
    const float lastValues[kDistanceBlock] = {patches[0][kWindowPixels - 1], patches[1][kWindowPixels - 1],
                                              patches[2][kWindowPixels - 1], patches[3][kWindowPixels - 1]};
    const float32x4_t last = vsubq_f32(vld1q_f32(lastValues), vdupq_n_f32(lastWeight));
    return vaddq_f32(folded, vmulq_f32(last, last));
}

} // namespace

float patchDistanceNeon(const uint8_t patch[kWindowPixels], float invDev, const int8_t weights[kWindowPixels],
                        float dequantScale) {
    const float32x4_t scale = vdupq_n_f32(invDev);
    const float32x4_t step = vdupq_n_f32(dequantScale);
    Partials acc = {vdupq_n_f32(0.0f), vdupq_n_f32(0.0f)};
    for (int i = 0; i + 8 <= kWindowPixels - 1; i += 8) {
        const uint16x8_t p = vmovl_u8(vld1_u8(patch + i));
        const float32x4_t low = vmulq_f32(vcvtq_f32_u32(vmovl_u16(vget_low_u16(p))), scale);
        const float32x4_t high = vmulq_f32(vcvtq_f32_u32(vmovl_high_u16(p)), scale);
        const Partials w = dequantised(weights + i, step);
        acc = addSquares(acc, vsubq_f32(low, w.low), vsubq_f32(high, w.high));
    }
    const float32x4_t half = halfFold(acc);
    const float folded = vgetq_lane_f32(half, 0) + vgetq_lane_f32(half, 1);
    const float last = static_cast<float>(patch[kWindowPixels - 1]) * invDev -
                       static_cast<float>(weights[kWindowPixels - 1]) * dequantScale;
    return folded + last * last;
}

// Each lane's sum runs over the units in order, as the scalar sums do.
void finalSumsNeon(const float* scaledPatches, int patchCount, const NetStage& stage, float* sums) {
    // Missing patches of a short block repeat the first; their lanes are
    // computed and dropped.
    const float* patches[kDistanceBlock];
    float a[kDistanceBlock];
    for (int k = 0; k < kDistanceBlock; ++k) {
        const int from = k < patchCount ? k : 0;
        patches[k] = scaledPatches + from * kScaledPatchStride;
        a[k] = sums[from];
    }
    const float32x4_t step = vdupq_n_f32(stage.dequantScale);
    float32x4_t total = vld1q_f32(a);
    for (int32_t u = 0; u < stage.nhidden; ++u) {
        const float32x4_t d = unitDistances(patches, stage.inputWeights + int64_t(u) * kWindowPixels, step);
        total = vaddq_f32(total, unitOutput4(d, stage.hiddenWeights[u]));
    }
    vst1q_f32(a, total);
    for (int k = 0; k < patchCount; ++k) sums[k] = a[k];
}

} // namespace facescan

#endif
