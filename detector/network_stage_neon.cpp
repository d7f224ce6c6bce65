// The network stages' dot products in NEON: exact integers, so any order of
// summation gives the scalar bits; the unit arithmetic follows the scalar
// steps lane by lane.
#include "detector/kernels_neon.h"

#if defined(__aarch64__) && defined(FACESCAN_HAVE_NEON)

#include <arm_neon.h>

#include "detector/kernel_exp_neon.h"
#include "detector/network_stage.h"

namespace facescan {

namespace {

constexpr int kWholeBlocks = kWindowPixels / 16;   // 22 blocks of 16 weights
constexpr int kTail = kWindowPixels - 16 * kWholeBlocks; // and 9 more

// acc + the products of 16 widened pixels with 16 weights, exact in 32 bits.
int32x4_t addProducts(int32x4_t acc, int16x8_t pixelsLow, int16x8_t pixelsHigh, int16x8_t weightsLow,
                      int16x8_t weightsHigh) {
    acc = vmlal_s16(acc, vget_low_s16(pixelsLow), vget_low_s16(weightsLow));
    acc = vmlal_high_s16(acc, pixelsLow, weightsLow);
    acc = vmlal_s16(acc, vget_low_s16(pixelsHigh), vget_low_s16(weightsHigh));
    return vmlal_high_s16(acc, pixelsHigh, weightsHigh);
}

// The four dot products of one unit's weights with four widened patches.
// The last 9 weights are read as the block of 16 ending at the last
// weight, shifted down with zeros behind them: nothing is read past the
// unit, and the patches are padded with zeros past 361.
int32x4_t unitDots(const int16_t* const patches[kDotBlock], const int8_t* weights) {
    int32x4_t acc[kDotBlock];
    for (int32x4_t& a : acc) a = vdupq_n_s32(0);
    auto addBlock = [&](int at, int8x16_t w) {
        const int16x8_t low = vmovl_s8(vget_low_s8(w));
        const int16x8_t high = vmovl_high_s8(w);
        for (int k = 0; k < kDotBlock; ++k) {
            acc[k] = addProducts(acc[k], vld1q_s16(patches[k] + at), vld1q_s16(patches[k] + at + 8), low, high);
        }
    };
    for (int b = 0; b < kWholeBlocks; ++b) addBlock(16 * b, vld1q_s8(weights + 16 * b));
    const int8x16_t last = vld1q_s8(weights + kWindowPixels - 16);
    addBlock(16 * kWholeBlocks, vextq_s8(last, vdupq_n_s8(0), 16 - kTail));
    return vpaddq_s32(vpaddq_s32(acc[0], acc[1]), vpaddq_s32(acc[2], acc[3]));
}

} // namespace

int32_t patchDotNeon(const uint8_t patch[kWindowPixels], const int8_t weights[kWindowPixels]) {
    int32x4_t acc = vdupq_n_s32(0);
    for (int b = 0; b < kWholeBlocks; ++b) {
        const uint8x16_t p = vld1q_u8(patch + 16 * b);
        const int8x16_t w = vld1q_s8(weights + 16 * b);
        acc = addProducts(acc, vreinterpretq_s16_u16(vmovl_u8(vget_low_u8(p))), vreinterpretq_s16_u16(vmovl_high_u8(p)),
                          vmovl_s8(vget_low_s8(w)), vmovl_high_s8(w));
    }
    int32_t dot = vaddvq_s32(acc);
    for (int i = 16 * kWholeBlocks; i < kWindowPixels; ++i) dot += int32_t(patch[i]) * int32_t(weights[i]);
    return dot;
}

// The unit arithmetic of unitOutput for four candidates at once, each step
// the same single- or double-precision operation, so the same bits.  Each
// lane's sum runs over the units in order, as the scalar sums do.
void stageSumsNeon(const int16_t* widenedPatches, int patchCount, const NetStage& stage, const float* means,
                   const float* twiceInvDevs, float* sums) {
    // Missing candidates of a short block repeat the first one; their
    // lanes are computed and dropped.
    const int16_t* patches[kDotBlock];
    float m[kDotBlock], v[kDotBlock], a[kDotBlock];
    for (int k = 0; k < kDotBlock; ++k) {
        const int from = k < patchCount ? k : 0;
        patches[k] = widenedPatches + from * kWidePatchStride;
        m[k] = means[from];
        v[k] = twiceInvDevs[from];
        a[k] = sums[from];
    }
    const float32x4_t mean = vld1q_f32(m);
    const float32x4_t twiceInvDev = vld1q_f32(v);
    const float32x4_t step = vdupq_n_f32(stage.dequantScale);
    float32x4_t total = vld1q_f32(a);
    for (int32_t u = 0; u < stage.nhidden; ++u) {
        const int32x4_t dots = unitDots(patches, stage.inputWeights + int64_t(u) * kWindowPixels);
        float32x4_t t =
            vsubq_f32(vmulq_f32(vcvtq_f32_s32(dots), step), vmulq_f32(vdupq_n_f32(stage.weightSum[u]), mean));
        t = vmulq_f32(t, twiceInvDev);
        const float32x4_t d = vsubq_f32(vdupq_n_f32(stage.weightSquareSum[u] + 361.0f), t);
        total = vaddq_f32(total, unitOutput4(d, stage.hiddenWeights[u]));
    }
    vst1q_f32(a, total);
    for (int k = 0; k < patchCount; ++k) sums[k] = a[k];
}

} // namespace facescan

#endif
