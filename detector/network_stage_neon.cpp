// The network stages' dot product in NEON: exact integers, so any order of
// summation gives the scalar bits.
#include "detector/kernels_neon.h"

#if defined(__aarch64__) && defined(FACESCAN_HAVE_NEON)

#include <arm_neon.h>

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

} // namespace facescan

#endif
