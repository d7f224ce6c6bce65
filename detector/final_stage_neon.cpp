// The last stage's squared distances in NEON, in the scalar twin's order and
// rounding: fused multiply-adds into eight interleaved partial sums, folded
// pairwise, so the same bits.  vfmaq_f32 rounds once, as the scalar twin's
// fusedMultiplyAdd does; every other step is a plain multiply, add or
// subtract, as in the scalar code.
#include "detector/kernels_neon.h"

#if defined(__aarch64__) && defined(FACESCAN_HAVE_NEON)

#include <arm_neon.h>

#include "detector/final_stage.h"
#include "detector/kernel_exp_neon.h"

namespace facescan {

namespace {

constexpr int kBlocks = kWideUnitStride / 8;      // 46 blocks of 8, the last holding element 360 and zeros
constexpr int kWholeBlocks = kWindowPixels / 8;   // 45 blocks of 8 in the 361 of a raw patch

// Partial sums 0-3 and 4-7 of the scalar twin, one per lane.
struct Partials {
    float32x4_t low;
    float32x4_t high;
};

Partials noPartials() {
    return {vdupq_n_f32(0.0f), vdupq_n_f32(0.0f)};
}

Partials addSquares(Partials acc, float32x4_t diffLow, float32x4_t diffHigh) {
    return {vfmaq_f32(acc.low, diffLow, diffLow), vfmaq_f32(acc.high, diffHigh, diffHigh)};
}

// (s0 + s1, s2 + s3, s4 + s5, s6 + s7): the first step of the fold.
float32x4_t pairSums(Partials acc) {
    return vpaddq_f32(acc.low, acc.high);
}

// Lane k: patch k's eight partial sums folded as the scalar twin folds them,
// ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)).
float32x4_t foldFour(const Partials acc[4]) {
    const float32x4_t ab = vpaddq_f32(pairSums(acc[0]), pairSums(acc[1]));
    const float32x4_t cd = vpaddq_f32(pairSums(acc[2]), pairSums(acc[3]));
    return vpaddq_f32(ab, cd);
}

// The squared distances of kPatches scaled patches to one unit's scaled
// weights, one pair of partial-sum registers per patch; lane k of the
// result holds patch k's (k < 4 in low, the rest in high), the lanes past
// kPatches 0.
template <int kPatches>
Partials unitDistances(const float* patches, const float* weights) {
    Partials acc[8];
    for (Partials& a : acc) a = noPartials();
    for (int b = 0; b < kBlocks; ++b) {
        const float32x4_t wLow = vld1q_f32(weights + 8 * b);
        const float32x4_t wHigh = vld1q_f32(weights + 8 * b + 4);
        for (int k = 0; k < kPatches; ++k) {
            const float* p = patches + k * kScaledPatchStride + 8 * b;
            acc[k] = addSquares(acc[k], vsubq_f32(vld1q_f32(p), wLow), vsubq_f32(vld1q_f32(p + 4), wHigh));
        }
    }
    return {foldFour(acc), foldFour(acc + 4)};
}

// Every unit for kPatches patches, each lane's sum over the units in unit
// order.  Units go in pairs, both distances first, so that the two chains
// of dependent steps from a distance to a unit's output wait side by side.
template <int kPatches>
void blockSums(const float* patches, const NetStage& stage, float* sums) {
    auto weights = [&](int32_t u) { return stage.scaledWeights + int64_t(u) * kWideUnitStride; };
    const float* hidden = stage.hiddenWeights;
    float32x4_t low = vld1q_f32(sums), high = vld1q_f32(sums + 4);
    int32_t u = 0;
    for (; u + 1 < stage.nhidden; u += 2) {
        const Partials first = unitDistances<kPatches>(patches, weights(u));
        const Partials second = unitDistances<kPatches>(patches, weights(u + 1));
        low = vaddq_f32(vaddq_f32(low, unitOutput4(first.low, hidden[u])), unitOutput4(second.low, hidden[u + 1]));
        if (kPatches > 4) {
            high = vaddq_f32(vaddq_f32(high, unitOutput4(first.high, hidden[u])),
                             unitOutput4(second.high, hidden[u + 1]));
        }
    }
    if (u < stage.nhidden) {
        const Partials last = unitDistances<kPatches>(patches, weights(u));
        low = vaddq_f32(low, unitOutput4(last.low, hidden[u]));
        if (kPatches > 4) high = vaddq_f32(high, unitOutput4(last.high, hidden[u]));
    }
    vst1q_f32(sums, low);
    vst1q_f32(sums + 4, high);
}

using BlockSums = void (*)(const float*, const NetStage&, float*);
constexpr BlockSums kBlockSums[kDistanceBlock + 1] = {nullptr,      blockSums<1>, blockSums<2>,
                                                      blockSums<3>, blockSums<4>, blockSums<5>,
                                                      blockSums<6>, blockSums<7>, blockSums<8>};

// Eight pixels and eight weights from `at`, each made a float, scaled and
// differenced as the scalar twin does: float(p) * invDev - float(w) * step.
Partials differences(const uint8_t* patch, const int8_t* weights, int at, float32x4_t scale, float32x4_t step) {
    const uint16x8_t p = vmovl_u8(vld1_u8(patch + at));
    const int16x8_t w = vmovl_s8(vld1_s8(weights + at));
    const float32x4_t pLow = vmulq_f32(vcvtq_f32_u32(vmovl_u16(vget_low_u16(p))), scale);
    const float32x4_t pHigh = vmulq_f32(vcvtq_f32_u32(vmovl_high_u16(p)), scale);
    const float32x4_t wLow = vmulq_f32(vcvtq_f32_s32(vmovl_s16(vget_low_s16(w))), step);
    const float32x4_t wHigh = vmulq_f32(vcvtq_f32_s32(vmovl_high_s16(w)), step);
    return {vsubq_f32(pLow, wLow), vsubq_f32(pHigh, wHigh)};
}

} // namespace

float patchDistanceNeon(const uint8_t patch[kWindowPixels], float invDev, const int8_t weights[kWindowPixels],
                        float dequantScale) {
    const float32x4_t scale = vdupq_n_f32(invDev);
    const float32x4_t step = vdupq_n_f32(dequantScale);
    Partials acc = noPartials();
    for (int b = 0; b < kWholeBlocks; ++b) {
        const Partials diff = differences(patch, weights, 8 * b, scale, step);
        acc = addSquares(acc, diff.low, diff.high);
    }
    // Element 360 goes into partial sum 0 alone; the other lanes add 0 x 0,
    // which leaves their sums as they are even where invDev is not finite.
    const float last = static_cast<float>(patch[kWindowPixels - 1]) * invDev -
                       static_cast<float>(weights[kWindowPixels - 1]) * dequantScale;
    const float32x4_t lastLane = vsetq_lane_f32(last, vdupq_n_f32(0.0f), 0);
    acc.low = vfmaq_f32(acc.low, lastLane, lastLane);
    const float32x4_t pairs = pairSums(acc);
    const float32x4_t quads = vpaddq_f32(pairs, pairs);
    return vgetq_lane_f32(quads, 0) + vgetq_lane_f32(quads, 1);
}

// A block of fewer than kDistanceBlock patches runs the kernel for exactly
// that many; the missing lanes see zero distances and are dropped.
void finalSumsNeon(const float* scaledPatches, int patchCount, const NetStage& stage, float* sums) {
    if (patchCount < 1 || patchCount > kDistanceBlock) return;
    float a[kDistanceBlock] = {};
    for (int k = 0; k < patchCount; ++k) a[k] = sums[k];
    kBlockSums[patchCount](scaledPatches, stage, a);
    for (int k = 0; k < patchCount; ++k) sums[k] = a[k];
}

} // namespace facescan

#endif
