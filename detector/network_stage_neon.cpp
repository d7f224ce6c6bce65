// The network stages' dot products in NEON: exact integers, so any order of
// summation gives the scalar bits; the unit arithmetic follows the scalar
// steps lane by lane, eight candidates to two registers of four.
#include "detector/kernels_neon.h"

#if defined(__aarch64__) && defined(FACESCAN_HAVE_NEON)

#include <arm_neon.h>

#include "detector/kernel_exp_neon.h"
#include "detector/network_stage.h"

namespace facescan {

namespace {

constexpr int kWholeBlocks = kWindowPixels / 16;   // 22 blocks of 16 weights
constexpr int kTail = kWindowPixels - 16 * kWholeBlocks; // and 9 more

constexpr int kBlocks = kWideUnitStride / 16;      // 23 blocks of 16 widened weights
constexpr int kLastBlockStart = kWindowPixels - 16; // the last block's 16 pixels end at the patch's end

// acc + the products of 16 widened pixels with 16 weights, exact in 32 bits.
int32x4_t addProducts(int32x4_t acc, int16x8_t pixelsLow, int16x8_t pixelsHigh, int16x8_t weightsLow,
                      int16x8_t weightsHigh) {
    acc = vmlal_s16(acc, vget_low_s16(pixelsLow), vget_low_s16(weightsLow));
    acc = vmlal_high_s16(acc, pixelsLow, weightsLow);
    acc = vmlal_s16(acc, vget_low_s16(pixelsHigh), vget_low_s16(weightsHigh));
    return vmlal_high_s16(acc, pixelsHigh, weightsHigh);
}

// Block b of a raw patch, 16 pixels: the last block is the 16 that end at
// the patch's end, whose first 7, counted already, meet the zeros that
// widenUnitWeights puts before the unit's last 9 weights; nothing past the
// patch is read.
uint8x16_t patchBlock(const uint8_t* patch, int b) {
    return vld1q_u8(b + 1 < kBlocks ? patch + 16 * b : patch + kLastBlockStart);
}

int16x8_t widenedLow(uint8x16_t p) {
    return vreinterpretq_s16_u16(vmovl_u8(vget_low_u8(p)));
}

int16x8_t widenedHigh(uint8x16_t p) {
    return vreinterpretq_s16_u16(vmovl_high_u8(p));
}

// The dot products of kPatches patches with one unit's widened weights, one
// accumulator per patch; lane k of the result holds patch k's (k < 4 in
// low, the rest in high), the lanes past kPatches 0.
struct Dots {
    int32x4_t low;
    int32x4_t high;
};

template <int kPatches>
Dots unitDots(const uint8_t* const* patches, const int16_t* weights) {
    int32x4_t acc[8];
    for (int32x4_t& a : acc) a = vdupq_n_s32(0);
    for (int b = 0; b < kBlocks; ++b) {
        const int16x8_t wLow = vld1q_s16(weights + 16 * b);
        const int16x8_t wHigh = vld1q_s16(weights + 16 * b + 8);
        for (int k = 0; k < kPatches; ++k) {
            const uint8x16_t p = patchBlock(patches[k], b);
            acc[k] = addProducts(acc[k], widenedLow(p), widenedHigh(p), wLow, wHigh);
        }
    }
    // Pairwise sums of exact integers: lane k the sum of acc[k]'s lanes.
    return {vpaddq_s32(vpaddq_s32(acc[0], acc[1]), vpaddq_s32(acc[2], acc[3])),
            vpaddq_s32(vpaddq_s32(acc[4], acc[5]), vpaddq_s32(acc[6], acc[7]))};
}

// One unit's output in four lanes from its dot products: the unit
// arithmetic of unitOutput, each step the same single- or double-precision
// operation, none fused.
struct UnitLanes {
    float32x4_t mean;
    float32x4_t twiceInvDev;

    float32x4_t output(int32x4_t dots, const NetStage& stage, int32_t u) const {
        float32x4_t t = vsubq_f32(vmulq_f32(vcvtq_f32_s32(dots), vdupq_n_f32(stage.dequantScale)),
                                  vmulq_f32(vdupq_n_f32(stage.weightSum[u]), mean));
        t = vmulq_f32(t, twiceInvDev);
        const float32x4_t d = vsubq_f32(vdupq_n_f32(stage.weightSquareSum[u] + 361.0f), t);
        return unitOutput4(d, stage.hiddenWeights[u]);
    }
};

// Candidates 0-3 and 4-7 of a block.
struct Halves {
    UnitLanes low;
    UnitLanes high;
};

// Every unit of the stage for kPatches candidates, each lane's sum over the
// units in unit order.  Units go in pairs, both dot products first, so that
// the two chains of dependent steps from a dot product to a unit's output
// wait side by side.
template <int kPatches>
void blockSums(const uint8_t* const* patches, const NetStage& stage, const float* means, const float* twiceInvDevs,
               float* sums) {
    const Halves lanes{{vld1q_f32(means), vld1q_f32(twiceInvDevs)}, {vld1q_f32(means + 4), vld1q_f32(twiceInvDevs + 4)}};
    auto weights = [&](int32_t u) { return stage.wideWeights + int64_t(u) * kWideUnitStride; };
    float32x4_t low = vld1q_f32(sums), high = vld1q_f32(sums + 4);
    int32_t u = 0;
    for (; u + 1 < stage.nhidden; u += 2) {
        const Dots first = unitDots<kPatches>(patches, weights(u));
        const Dots second = unitDots<kPatches>(patches, weights(u + 1));
        low = vaddq_f32(vaddq_f32(low, lanes.low.output(first.low, stage, u)), lanes.low.output(second.low, stage, u + 1));
        if (kPatches > 4) {
            high = vaddq_f32(vaddq_f32(high, lanes.high.output(first.high, stage, u)),
                             lanes.high.output(second.high, stage, u + 1));
        }
    }
    if (u < stage.nhidden) {
        const Dots last = unitDots<kPatches>(patches, weights(u));
        low = vaddq_f32(low, lanes.low.output(last.low, stage, u));
        if (kPatches > 4) high = vaddq_f32(high, lanes.high.output(last.high, stage, u));
    }
    vst1q_f32(sums, low);
    vst1q_f32(sums + 4, high);
}

using BlockSums = void (*)(const uint8_t* const*, const NetStage&, const float*, const float*, float*);
constexpr BlockSums kBlockSums[kDotBlock + 1] = {nullptr,        blockSums<1>, blockSums<2>, blockSums<3>, blockSums<4>,
                                                 blockSums<5>, blockSums<6>, blockSums<7>, blockSums<8>};

} // namespace

int32_t patchDotNeon(const uint8_t patch[kWindowPixels], const int8_t weights[kWindowPixels]) {
    int32x4_t acc = vdupq_n_s32(0);
    for (int b = 0; b < kWholeBlocks; ++b) {
        const uint8x16_t p = vld1q_u8(patch + 16 * b);
        const int8x16_t w = vld1q_s8(weights + 16 * b);
        acc = addProducts(acc, widenedLow(p), widenedHigh(p), vmovl_s8(vget_low_s8(w)), vmovl_high_s8(w));
    }
    int32_t dot = vaddvq_s32(acc);
    for (int i = 16 * kWholeBlocks; i < 16 * kWholeBlocks + kTail; ++i) dot += int32_t(patch[i]) * int32_t(weights[i]);
    return dot;
}

namespace {

// A block of fewer than kDotBlock candidates runs the kernel for exactly
// that many, so no multiply-adds are spent on a missing one; the missing
// lanes of the unit arithmetic see zeros and are dropped.
void stageBlockSumsNeon(const uint8_t* const* patches, int patchCount, const NetStage& stage, const float* means,
                        const float* twiceInvDevs, float* sums) {
    if (patchCount < 1 || patchCount > kDotBlock) return;
    float m[kDotBlock] = {}, v[kDotBlock] = {}, a[kDotBlock] = {};
    for (int k = 0; k < patchCount; ++k) {
        m[k] = means[k];
        v[k] = twiceInvDevs[k];
        a[k] = sums[k];
    }
    kBlockSums[patchCount](patches, stage, m, v, a);
    for (int k = 0; k < patchCount; ++k) sums[k] = a[k];
}

} // namespace

void stageSumsNeon(const uint8_t* const* patches, int patchCount, const NetStage& stage, const float* means,
                   const float* twiceInvDevs, float* sums) {
    stageSumsByBlocks(stageBlockSumsNeon, patches, patchCount, stage, means, twiceInvDevs, sums);
}

} // namespace facescan

#endif
