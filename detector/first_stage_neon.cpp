// The first stage's correlations and scores in NEON.  The correlations are
// exact integers or the scalar order of single-precision operations; the
// score only replaces the double-precision exponential by the kernels'
// single-precision one where the window is certainly rejected.
#include "detector/kernels_neon.h"

#if defined(__aarch64__) && defined(FACESCAN_HAVE_NEON)

#include <arm_neon.h>

#include "detector/first_stage.h"
#include "detector/kernel_exp_neon.h"

namespace facescan {

namespace {

constexpr int kHalf = kWindow / 2;

// Sixteen outputs of one or more units' horizontal correlations as exact
// 32-bit sums: sums[u][q] holds outputs 4q to 4q + 3 of unit u.  The pixels
// of each tap are loaded and widened once for all the units.
template <int units>
void correlate16(const uint8_t* p, const int16_t weights[units][kWindow], int32x4_t sums[units][4]) {
    for (int u = 0; u < units; ++u)
        for (int q = 0; q < 4; ++q) sums[u][q] = vdupq_n_s32(0);
    for (int i = 0; i < kWindow; ++i) {
        const uint8x16_t v = vld1q_u8(p + i);
        const int16x8_t low = vreinterpretq_s16_u16(vmovl_u8(vget_low_u8(v)));
        const int16x8_t high = vreinterpretq_s16_u16(vmovl_high_u8(v));
        for (int u = 0; u < units; ++u) {
            const int16_t w = weights[u][i];
            sums[u][0] = vmlal_n_s16(sums[u][0], vget_low_s16(low), w);
            sums[u][1] = vmlal_high_n_s16(sums[u][1], low, w);
            sums[u][2] = vmlal_n_s16(sums[u][2], vget_low_s16(high), w);
            sums[u][3] = vmlal_high_n_s16(sums[u][3], high, w);
        }
    }
}

int32_t correlateOne(const uint8_t* p, const int8_t weights[kWindow]) {
    int32_t sum = 0;
    for (int i = 0; i < kWindow; ++i) sum += int32_t(weights[i]) * int32_t(p[i]);
    return sum;
}

// Four elements of an image of exact integers, held as int32_t or as float
// (both convert exactly).
float32x4_t loadAsFloats(const int32_t* p) {
    return vcvtq_f32_s32(vld1q_s32(p));
}

float32x4_t loadAsFloats(const float* p) {
    return vld1q_f32(p);
}

// The vertical taps of `blocks` adjacent groups of 4 centres, each sum in
// tap order, a product and an addition per tap.  The groups are
// independent chains whose additions overlap.
template <int blocks, typename Element>
void correlateColumnBlocks(const Element* first, int64_t stride, const int8_t weights[kWindow], float* out) {
    float32x4_t acc[blocks];
    for (int b = 0; b < blocks; ++b) acc[b] = vdupq_n_f32(0.0f);
    for (int j = 0; j < kWindow; ++j) {
        const float32x4_t w = vdupq_n_f32(float(weights[j]));
        const Element* row = first + int64_t(j) * stride;
        for (int b = 0; b < blocks; ++b) acc[b] = vaddq_f32(acc[b], vmulq_f32(loadAsFloats(row + 4 * b), w));
    }
    for (int b = 0; b < blocks; ++b) vst1q_f32(out + 4 * b, acc[b]);
}

template <typename Element>
void correlateColumnsOf(const Element* in, const int8_t weights[kWindow], float* out, int width, int height) {
    const int lastCentre = width - kHalf - 1;
    for (int y = kHalf; y <= height - kHalf - 1; ++y) {
        float* outRow = out + int64_t(y) * width;
        const Element* first = in + int64_t(y - kHalf) * width;
        int x = kHalf;
        for (; x + 15 <= lastCentre; x += 16) correlateColumnBlocks<4>(first + x, width, weights, outRow + x);
        for (; x + 3 <= lastCentre; x += 4) correlateColumnBlocks<1>(first + x, width, weights, outRow + x);
        for (; x <= lastCentre; ++x) {
            float acc = 0.0f;
            for (int j = 0; j < kWindow; ++j) acc = acc + static_cast<float>(first[int64_t(j) * width + x]) * float(weights[j]);
            outRow[x] = acc;
        }
    }
}

} // namespace

void correlateRowsNeon(const uint8_t* image, const int8_t weights[kWindow], int32_t* out, int width, int height) {
    if (width < kWindow || height < 1) return;
    int16_t wide[1][kWindow];
    for (int i = 0; i < kWindow; ++i) wide[0][i] = weights[i];
    const int lastCentre = width - kHalf - 1;
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = image + int64_t(y) * width;
        int32_t* outRow = out + int64_t(y) * width;
        int x = kHalf;
        // The loads of 16 outputs reach column x + 15 + 9; stay in the row.
        for (; x + 15 <= lastCentre; x += 16) {
            int32x4_t sums[1][4];
            correlate16<1>(row + x - kHalf, wide, sums);
            for (int q = 0; q < 4; ++q) vst1q_s32(outRow + x + 4 * q, sums[0][q]);
        }
        for (; x <= lastCentre; ++x) outRow[x] = correlateOne(row + x - kHalf, weights);
    }
}

void correlateColumnsNeon(const int32_t* in, const int8_t weights[kWindow], float* out, int width, int height) {
    if (width < kWindow || height < kWindow) return;
    correlateColumnsOf(in, weights, out, width, height);
}

// The three units' row correlations at once into float images (which hold
// the integers exactly), then each unit's column pass.
void firstStageResponsesNeon(const uint8_t* image, int width, int height, const ScratchBuffers& scratch) {
    if (width < kWindow || height < kWindow) return;
    float* const* rows = scratch.rowResponses;
    int16_t wide[3][kWindow];
    for (int u = 0; u < 3; ++u)
        for (int i = 0; i < kWindow; ++i) wide[u][i] = kFirstStageUnits[u].horizontal[i];
    const int lastCentre = width - kHalf - 1;
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = image + int64_t(y) * width;
        const int64_t offset = int64_t(y) * width;
        int x = kHalf;
        for (; x + 15 <= lastCentre; x += 16) {
            int32x4_t sums[3][4];
            correlate16<3>(row + x - kHalf, wide, sums);
            for (int u = 0; u < 3; ++u)
                for (int q = 0; q < 4; ++q) vst1q_f32(rows[u] + offset + x + 4 * q, vcvtq_f32_s32(sums[u][q]));
        }
        for (; x <= lastCentre; ++x) {
            for (int u = 0; u < 3; ++u) {
                rows[u][offset + x] = static_cast<float>(correlateOne(row + x - kHalf, kFirstStageUnits[u].horizontal));
            }
        }
    }
    for (int u = 0; u < 3; ++u) {
        correlateColumnsOf(rows[u], kFirstStageUnits[u].vertical, scratch.responses[u], width, height);
    }
}

int firstStageRowNeon(const float* means, const float* invDevs, const float* responseA, const float* responseB,
                      const float* responseC, int count, float threshold, float* scores) {
    const float* responses[3] = {responseA, responseB, responseC};
    const float32x4_t limit = vdupq_n_f32(threshold);
    const float32x4_t zero = vdupq_n_f32(0.0f);
    int passing = 0;
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const float32x4_t m = vld1q_f32(means + i);
        const float32x4_t r = vld1q_f32(invDevs + i);
        const float32x4_t v = vmulq_f32(vdupq_n_f32(2.0f), r);
        float32x4_t score = zero;
        float32x4_t magnitude = zero;
        for (int u = 0; u < 3; ++u) {
            const FirstStageUnit& unit = kFirstStageUnits[u];
            // d and z exactly as the scalar score forms them.
            const float32x4_t centred = vsubq_f32(vld1q_f32(responses[u] + i), vmulq_f32(vdupq_n_f32(unit.k), m));
            const float32x4_t d =
                vsubq_f32(vdupq_n_f32(unit.c), vmulq_f32(vmulq_f32(vdupq_n_f32(unit.s), v), centred));
            const float32x4_t z = vmulq_f32(vdupq_n_f32(float(kKernelScale)), d);
            const float32x4_t term = vmulq_f32(vdupq_n_f32(unit.alpha), kernelExp4(z));
            score = vaddq_f32(score, term);
            magnitude = vaddq_f32(magnitude, vabsq_f32(term));
        }
        // The exponential's error and the roundings of the sum stay far
        // below 1e-5 of the terms' magnitude; inside that band the exact
        // score decides, as it does for NaNs.  Where the exponential clamps
        // its argument, every unit's output weight (at least 4 in
        // magnitude) takes the term past the largest float either way.
        const float32x4_t band = vaddq_f32(vmulq_f32(magnitude, vdupq_n_f32(1e-5f)), vdupq_n_f32(1e-30f));
        const uint32x4_t undecided =
            vorrq_u32(vcgtq_f32(score, vsubq_f32(limit, band)), vmvnq_u32(vceqq_f32(magnitude, magnitude)));
        const uint32x4_t live = vandq_u32(undecided, vcgtq_f32(r, zero));
        // scores may be responseA itself: finish the four lanes before
        // storing any of them.  A NaN score is stored as the threshold.
        float lanes[4];
        vst1q_f32(lanes, vminnmq_f32(score, limit));
        if (vmaxvq_u32(live) != 0) {
            uint32_t liveLanes[4];
            vst1q_u32(liveLanes, live);
            for (int lane = 0; lane < 4; ++lane) {
                const int x = i + lane;
                if (liveLanes[lane] != 0)
                    lanes[lane] = firstStageScore(means[x], invDevs[x], responseA[x], responseB[x], responseC[x]);
            }
        }
        const float32x4_t finished = vld1q_f32(lanes);
        vst1q_f32(scores + i, finished);
        const uint32x4_t passes = vandq_u32(vcgtq_f32(finished, limit), vcgtq_f32(r, zero));
        passing += int(vaddvq_u32(vshrq_n_u32(passes, 31)));
    }
    return passing + firstStageRowScalar(means + i, invDevs + i, responseA + i, responseB + i, responseC + i,
                                         count - i, threshold, scores + i);
}

} // namespace facescan

#endif
