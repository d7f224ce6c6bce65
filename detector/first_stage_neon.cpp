// The first stage's banded passes and row scores in NEON.  The row
// correlations are exact integers and the column correlations the scalar
// order of single-precision operations, so both give the scalar twins'
// bits; the row scores replace the double-precision exponential by a
// bounded approximation only where a window is certainly rejected, and
// list the exact score of every other window.
#include "detector/kernels_neon.h"

#if defined(__aarch64__) && defined(FACESCAN_HAVE_NEON)

#include <arm_neon.h>

#include <cmath>

#include "detector/first_stage.h"

namespace facescan {

namespace {

constexpr int kHalf = kWindow / 2;

constexpr int roundUp(int value, int step) {
    return (value + step - 1) / step * step;
}

// The horizontal weights by tap: lane u of tap i is unit u's weight i,
// widened to 16 bits, so that one load serves a tap's three units and each
// multiply-accumulate takes its weight by lane.
struct RowWeights {
    int16_t taps[kWindow][4];
};

RowWeights rowWeights() {
    RowWeights w = {};
    for (int i = 0; i < kWindow; ++i)
        for (int u = 0; u < 3; ++u) w.taps[i][u] = kFirstStageUnits[u].horizontal[i];
    return w;
}

const RowWeights& horizontalWeights() {
    static const RowWeights weights = rowWeights();
    return weights;
}

// Unit u's weight in lane u of w times the pixels under one tap of 16
// centres, low (centres 0 to 7) and high (8 to 15), added to its sums.
// The products and sums are exact in 32 bits.
template <int u>
void addUnitTap(int16x8_t low, int16x8_t high, int16x4_t w, int32x4_t acc[4]) {
    acc[0] = vmlal_lane_s16(acc[0], vget_low_s16(low), w, u);
    acc[1] = vmlal_high_lane_s16(acc[1], low, w, u);
    acc[2] = vmlal_lane_s16(acc[2], vget_low_s16(high), w, u);
    acc[3] = vmlal_high_lane_s16(acc[3], high, w, u);
}

// 16 centres of all three units from the pixel under their first tap on:
// the pixels under each tap are loaded and widened once for the three
// units, and the sums stored as the floats that hold them exactly.  The
// taps run as a loop: unrolled whole, the compiler hoisted every load above
// the multiply-accumulates and spilled the sums.
void rowBlock16(const uint8_t* p, const RowWeights& weights, float* const out[3], int x) {
    int32x4_t acc[3][4];
    for (auto& unit : acc)
        for (int32x4_t& a : unit) a = vdupq_n_s32(0);
    for (int i = 0; i < kWindow; ++i) {
        const uint8x16_t v = vld1q_u8(p + i);
        const int16x8_t low = vreinterpretq_s16_u16(vmovl_u8(vget_low_u8(v)));
        const int16x8_t high = vreinterpretq_s16_u16(vmovl_high_u8(v));
        const int16x4_t w = vld1_s16(weights.taps[i]);
        addUnitTap<0>(low, high, w, acc[0]);
        addUnitTap<1>(low, high, w, acc[1]);
        addUnitTap<2>(low, high, w, acc[2]);
    }
    for (int u = 0; u < 3; ++u)
        for (int q = 0; q < 4; ++q) vst1q_f32(out[u] + x + 4 * q, vcvtq_f32_s32(acc[u][q]));
}

// One row of 16 centres of one unit: the 19 products of each summed in
// increasing tap order from zero, a rounded product and a rounded sum each
// (never a fused multiply-add, which would round once), as the scalar
// twin does.  Each ring row is loaded for each row of centres it serves;
// the multiplies, not the loads, bound this loop.
void columnBlock16(const float* const* rows, const float weights[kWindow], float* out, int x) {
    float32x4_t acc[4];
    for (float32x4_t& a : acc) a = vdupq_n_f32(0.0f);
    for (int j = 0; j < kWindow; ++j) {
        const float32x4_t w = vld1q_dup_f32(weights + j);
        const float* row = rows[j] + x;
        for (int q = 0; q < 4; ++q) acc[q] = vaddq_f32(acc[q], vmulq_f32(vld1q_f32(row + 4 * q), w));
    }
    for (int q = 0; q < 4; ++q) vst1q_f32(out + x + 4 * q, acc[q]);
}

} // namespace

// The centres run in blocks of 16, to column 9 + count rounded up to 16;
// the pixels they read reach count + 32, within the row's padding.
void firstStageRowPassNeon(const uint8_t* row, int width, int32_t*, float* const out[3]) {
    const int end = roundUp(width - 2 * kHalf, 16);
    const RowWeights& w = horizontalWeights();
    // Copied, so that the stores need not reload them.
    float* const targets[3] = {out[0], out[1], out[2]};
    for (int x = 0; x < end; x += 16) rowBlock16(row + x, w, targets, kHalf + x);
}

void firstStageColumnPassNeon(const float* const rows[3 * kBandRingRows], int outputRows, int count,
                              float* const out[3 * kCentreRowsAtOnce]) {
    const int end = kHalf + roundUp(count, 16);
    for (int u = 0; u < 3; ++u) {
        float weights[kWindow];
        for (int j = 0; j < kWindow; ++j) weights[j] = float(kFirstStageUnits[u].vertical[j]);
        for (int r = 0; r < outputRows; ++r) {
            const float* const* unitRows = rows + u * kBandRingRows + r;
            for (int x = kHalf; x < end; x += 16) columnBlock16(unitRows, weights, out[r * 3 + u], x);
        }
    }
}

namespace {

// exp(z) for z in [-87, 88] with a relative error below 5e-7 (2.1e-7 at
// worst over every float of that range), for `chains`
// vectors at once, step by step across them so that their dependency
// chains overlap: Cody-Waite reduction to |r| <= ln 2 / 2 and
// 1 + r + r^2 p(r) with p of degree 3 fitted to e^r on that interval, the
// approximation of the AVX2 path, enough to decide every window whose
// score is not within the error bound of the threshold.
template <int chains>
void approximateExp(float32x4_t z[chains]) {
    float32x4_t n[chains], r[chains], p[chains];
    for (int c = 0; c < chains; ++c) {
        z[c] = vminq_f32(vmaxq_f32(z[c], vdupq_n_f32(-87.0f)), vdupq_n_f32(88.0f));
        n[c] = vrndnq_f32(vmulq_f32(z[c], vdupq_n_f32(1.44269504f)));
    }
    for (int c = 0; c < chains; ++c) r[c] = vsubq_f32(z[c], vmulq_f32(n[c], vdupq_n_f32(0.693359375f)));
    for (int c = 0; c < chains; ++c) r[c] = vsubq_f32(r[c], vmulq_f32(n[c], vdupq_n_f32(-2.12194440e-4f)));
    for (int c = 0; c < chains; ++c) p[c] = vdupq_n_f32(kBoundedExpPolynomial[0]);
    for (int k = 1; k < 4; ++k) {
        for (int c = 0; c < chains; ++c)
            p[c] = vaddq_f32(vmulq_f32(p[c], r[c]), vdupq_n_f32(kBoundedExpPolynomial[k]));
    }
    for (int c = 0; c < chains; ++c) {
        const float32x4_t e = vaddq_f32(vmulq_f32(vmulq_f32(p[c], r[c]), r[c]), vaddq_f32(r[c], vdupq_n_f32(1.0f)));
        const int32x4_t exponent = vshlq_n_s32(vaddq_s32(vcvtq_s32_f32(n[c]), vdupq_n_s32(127)), 23);
        z[c] = vmulq_f32(e, vreinterpretq_f32_s32(exponent));
    }
}

struct WindowBlock {
    float32x4_t m, r, response[3];
};

WindowBlock loadBlock(const float* means, const float* invDevs, const float* const responses[3], int i) {
    return WindowBlock{vld1q_f32(means + i),
                       vld1q_f32(invDevs + i),
                       {vld1q_f32(responses[0] + i), vld1q_f32(responses[1] + i), vld1q_f32(responses[2] + i)}};
}

constexpr int kBlocks = 2; // blocks of four windows scored at once
constexpr int kStep = 4 * kBlocks; // windows a step

// For kBlocks blocks of four windows, the lanes that may pass: not flat,
// and a score that the approximation cannot place at or below the
// threshold.  Lanes whose terms are not all finite are always left to the
// exact score, which alone knows whether they overflow.
void undecidedLanes(const WindowBlock w[kBlocks], float32x4_t limit, uint32x4_t live[kBlocks]) {
    float32x4_t terms[3 * kBlocks];
    for (int b = 0; b < kBlocks; ++b) {
        const float32x4_t v = vmulq_f32(vdupq_n_f32(2.0f), w[b].r);
        for (int u = 0; u < 3; ++u) {
            const FirstStageUnit& unit = kFirstStageUnits[u];
            // d and z exactly as the scalar score forms them.
            const float32x4_t centred = vsubq_f32(w[b].response[u], vmulq_f32(vdupq_n_f32(unit.k), w[b].m));
            const float32x4_t d =
                vsubq_f32(vdupq_n_f32(unit.c), vmulq_f32(vmulq_f32(vdupq_n_f32(unit.s), v), centred));
            terms[3 * b + u] = vmulq_f32(vdupq_n_f32(float(kKernelScale)), d);
        }
    }
    approximateExp<3 * kBlocks>(terms);
    for (int b = 0; b < kBlocks; ++b) {
        float32x4_t score = vdupq_n_f32(0.0f);
        float32x4_t magnitude = vdupq_n_f32(0.0f);
        for (int u = 0; u < 3; ++u) {
            const float32x4_t term = vmulq_f32(vdupq_n_f32(kFirstStageUnits[u].alpha), terms[3 * b + u]);
            score = vaddq_f32(score, term);
            magnitude = vaddq_f32(magnitude, vabsq_f32(term));
        }
        // The approximation and the roundings of the sum stay far below
        // 1e-5 of the terms' magnitude; inside that band the exact score
        // decides.  Every other window is certainly at or below the
        // threshold.
        const float32x4_t band = vaddq_f32(vmulq_f32(magnitude, vdupq_n_f32(1e-5f)), vdupq_n_f32(1e-30f));
        const uint32x4_t finite = vcltq_f32(magnitude, vdupq_n_f32(INFINITY));
        const uint32x4_t undecided = vornq_u32(vcgtq_f32(score, vsubq_f32(limit, band)), finite);
        live[b] = vandq_u32(undecided, vcgtq_f32(w[b].r, vdupq_n_f32(0.0f)));
    }
}

// Bit 4b + i of the result stands for lane i of block b.
int laneBits(const uint32x4_t live[kBlocks]) {
    const uint32x4_t bits = {1, 2, 4, 8};
    int mask = 0;
    for (int b = 0; b < kBlocks; ++b) mask |= int(vaddvq_u32(vandq_u32(live[b], bits))) << (4 * b);
    return mask;
}

// One step of kStep windows from window i of the arrays, listed at column
// first on.
int scoreStep(const float* means, const float* invDevs, const float* const responses[3], int i, int first,
              float32x4_t limit, float threshold, float* scores, int32_t* columns, int passing) {
    WindowBlock w[kBlocks];
    for (int b = 0; b < kBlocks; ++b) w[b] = loadBlock(means, invDevs, responses, i + 4 * b);
    uint32x4_t live[kBlocks];
    undecidedLanes(w, limit, live);
    uint32x4_t any = live[0];
    for (int b = 1; b < kBlocks; ++b) any = vorrq_u32(any, live[b]);
    if (vmaxvq_u32(any) == 0) return passing;
    const float* const at[3] = {responses[0] + i, responses[1] + i, responses[2] + i};
    return listScalarScores(uint32_t(laneBits(live)), means + i, invDevs + i, at, first, threshold, scores, columns,
                            passing);
}

} // namespace

// kStep windows a step, so the blocks' exponentials overlap.  The last,
// partial step scores a copy of the row's remaining windows padded with
// flat ones (inverse deviation zero, never passing), so that nothing past
// the row is read.
int firstStageRowNeon(const float* means, const float* invDevs, const float* responseA, const float* responseB,
                      const float* responseC, int count, float threshold, float* scores, int32_t* columns) {
    const float* const responses[3] = {responseA, responseB, responseC};
    const float32x4_t limit = vdupq_n_f32(threshold);
    int passing = 0;
    int i = 0;
    for (; i + kStep <= count; i += kStep)
        passing = scoreStep(means, invDevs, responses, i, i, limit, threshold, scores, columns, passing);
    if (i < count) {
        float tail[5][kStep] = {};
        const float* const sources[5] = {means, invDevs, responseA, responseB, responseC};
        for (int k = 0; k < 5; ++k)
            for (int x = i; x < count; ++x) tail[k][x - i] = sources[k][x];
        const float* const tailResponses[3] = {tail[2], tail[3], tail[4]};
        passing = scoreStep(tail[0], tail[1], tailResponses, 0, i, limit, threshold, scores, columns, passing);
    }
    return passing;
}

} // namespace facescan

#endif
