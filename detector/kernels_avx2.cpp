// AVX2 versions of the hot kernels.  Each gives exactly the bits of its
// scalar twin: the integer kernels are exact, the float kernels perform the
// same single-precision operations on each element in the same order, and
// the first-stage row only replaces the double-precision exponential by a
// bounded approximation where the window is certainly rejected.
#include "detector/kernels.h"

#if defined(__x86_64__) && defined(FACESCAN_HAVE_AVX2)

#include <immintrin.h>

#include <cmath>

#include "detector/final_stage.h"
#include "detector/first_stage.h"
#include "detector/kernel_exp.h"
#include "detector/network_stage.h"
#include "detector/window_statistics.h"

namespace facescan {

namespace {

constexpr int kHalf = kWindow / 2;

// 16 outputs of the horizontal correlation starting at p (the first tap of
// output 0): pairs of taps through 16-bit multiply-adds into 32-bit sums.
void correlate16(const uint8_t* p, const __m256i pairWeights[9], __m256i lastWeight, int32_t* out) {
    __m256i lo = _mm256_setzero_si256();
    __m256i hi = _mm256_setzero_si256();
    for (int pair = 0; pair < 9; ++pair) {
        const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * pair)));
        const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * pair + 1)));
        lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), pairWeights[pair]));
        hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), pairWeights[pair]));
    }
    // Tap 18 alone, paired with zeros so nothing past the row is read.
    const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 18)));
    const __m256i zero = _mm256_setzero_si256();
    lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, zero), lastWeight));
    hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, zero), lastWeight));
    // lo holds outputs 0-3 and 8-11, hi 4-7 and 12-15.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), _mm256_permute2x128_si256(lo, hi, 0x31));
}

void correlateRowsAvx2(const uint8_t* image, const int8_t weights[kWindow], int32_t* out, int width, int height) {
    if (width < kWindow || height < 1) return;
    __m256i pairWeights[9];
    for (int pair = 0; pair < 9; ++pair) {
        const uint32_t w0 = uint16_t(int16_t(weights[2 * pair]));
        const uint32_t w1 = uint16_t(int16_t(weights[2 * pair + 1]));
        pairWeights[pair] = _mm256_set1_epi32(int32_t(w0 | (w1 << 16)));
    }
    const __m256i lastWeight = _mm256_set1_epi32(int32_t(uint16_t(int16_t(weights[18]))));
    const int lastCentre = width - kHalf - 1;
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = image + int64_t(y) * width;
        int32_t* outRow = out + int64_t(y) * width;
        int x = kHalf;
        // The loads of 16 outputs reach column x + 15 + 9; stay in the row.
        for (; x + 15 <= lastCentre; x += 16) correlate16(row + x - kHalf, pairWeights, lastWeight, outRow + x);
        for (; x <= lastCentre; ++x) {
            int32_t sum = 0;
            for (int i = 0; i < kWindow; ++i) sum += int32_t(weights[i]) * int32_t(row[x - kHalf + i]);
            outRow[x] = sum;
        }
    }
}

// Vertical taps of `blocks` adjacent groups of 8 centres.  The groups'
// sums are independent chains, so the additions of several overlap instead
// of each waiting for the one before.
template <int blocks>
void correlateColumnBlocks(const int32_t* first, int64_t stride, const int8_t weights[kWindow], float* out) {
    __m256 acc[blocks];
    for (int b = 0; b < blocks; ++b) acc[b] = _mm256_setzero_ps();
    for (int j = 0; j < kWindow; ++j) {
        const __m256 w = _mm256_set1_ps(float(weights[j]));
        const int32_t* row = first + int64_t(j) * stride;
        for (int b = 0; b < blocks; ++b) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 8 * b));
            acc[b] = _mm256_add_ps(acc[b], _mm256_mul_ps(_mm256_cvtepi32_ps(v), w));
        }
    }
    for (int b = 0; b < blocks; ++b) _mm256_storeu_ps(out + 8 * b, acc[b]);
}

void correlateColumnsAvx2(const int32_t* in, const int8_t weights[kWindow], float* out, int width, int height) {
    if (width < kWindow || height < kWindow) return;
    const int lastCentre = width - kHalf - 1;
    for (int y = kHalf; y <= height - kHalf - 1; ++y) {
        float* outRow = out + int64_t(y) * width;
        const int32_t* first = in + int64_t(y - kHalf) * width;
        int x = kHalf;
        for (; x + 31 <= lastCentre; x += 32) correlateColumnBlocks<4>(first + x, width, weights, outRow + x);
        for (; x + 7 <= lastCentre; x += 8) correlateColumnBlocks<1>(first + x, width, weights, outRow + x);
        for (; x <= lastCentre; ++x) {
            float acc = 0.0f;
            for (int j = 0; j < kWindow; ++j) acc = acc + static_cast<float>(first[int64_t(j) * width + x]) * float(weights[j]);
            outRow[x] = acc;
        }
    }
}

// 16 row correlations of all three units at once: the interleaved pixel
// pairs are shared, only the weights differ.  The exact integer sums are
// stored converted to float, which the column pass would do to each anyway.
void correlate16Units(const uint8_t* p, const __m256i pairWeights[3][9], const __m256i lastWeight[3], float* out[3]) {
    __m256i lo[3], hi[3];
    for (int u = 0; u < 3; ++u) lo[u] = hi[u] = _mm256_setzero_si256();
    for (int pair = 0; pair < 9; ++pair) {
        const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * pair)));
        const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * pair + 1)));
        const __m256i low = _mm256_unpacklo_epi16(a, b);
        const __m256i high = _mm256_unpackhi_epi16(a, b);
        for (int u = 0; u < 3; ++u) {
            lo[u] = _mm256_add_epi32(lo[u], _mm256_madd_epi16(low, pairWeights[u][pair]));
            hi[u] = _mm256_add_epi32(hi[u], _mm256_madd_epi16(high, pairWeights[u][pair]));
        }
    }
    const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 18)));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i low = _mm256_unpacklo_epi16(a, zero);
    const __m256i high = _mm256_unpackhi_epi16(a, zero);
    for (int u = 0; u < 3; ++u) {
        const __m256i l = _mm256_add_epi32(lo[u], _mm256_madd_epi16(low, lastWeight[u]));
        const __m256i h = _mm256_add_epi32(hi[u], _mm256_madd_epi16(high, lastWeight[u]));
        _mm256_storeu_ps(out[u], _mm256_cvtepi32_ps(_mm256_permute2x128_si256(l, h, 0x20)));
        _mm256_storeu_ps(out[u] + 8, _mm256_cvtepi32_ps(_mm256_permute2x128_si256(l, h, 0x31)));
    }
}

template <int blocks>
void correlateFloatColumnBlocks(const float* first, int64_t stride, const int8_t weights[kWindow], float* out) {
    __m256 acc[blocks];
    for (int b = 0; b < blocks; ++b) acc[b] = _mm256_setzero_ps();
    for (int j = 0; j < kWindow; ++j) {
        const __m256 w = _mm256_set1_ps(float(weights[j]));
        const float* row = first + int64_t(j) * stride;
        for (int b = 0; b < blocks; ++b) acc[b] = _mm256_add_ps(acc[b], _mm256_mul_ps(_mm256_loadu_ps(row + 8 * b), w));
    }
    for (int b = 0; b < blocks; ++b) _mm256_storeu_ps(out + 8 * b, acc[b]);
}

void correlateFloatColumns(const float* in, const int8_t weights[kWindow], float* out, int width, int height) {
    const int lastCentre = width - kHalf - 1;
    for (int y = kHalf; y <= height - kHalf - 1; ++y) {
        float* outRow = out + int64_t(y) * width;
        const float* first = in + int64_t(y - kHalf) * width;
        int x = kHalf;
        for (; x + 31 <= lastCentre; x += 32) correlateFloatColumnBlocks<4>(first + x, width, weights, outRow + x);
        for (; x + 7 <= lastCentre; x += 8) correlateFloatColumnBlocks<1>(first + x, width, weights, outRow + x);
        for (; x <= lastCentre; ++x) {
            float acc = 0.0f;
            for (int j = 0; j < kWindow; ++j) acc = acc + first[int64_t(j) * width + x] * float(weights[j]);
            outRow[x] = acc;
        }
    }
}

void firstStageResponsesAvx2(const uint8_t* image, int width, int height, const ScratchBuffers& scratch) {
    if (width < kWindow || height < kWindow) return;
    float* const* rows = scratch.rowResponses;
    __m256i pairWeights[3][9];
    __m256i lastWeight[3];
    for (int u = 0; u < 3; ++u) {
        const int8_t* w = kFirstStageUnits[u].horizontal;
        for (int pair = 0; pair < 9; ++pair) {
            const uint32_t w0 = uint16_t(int16_t(w[2 * pair]));
            const uint32_t w1 = uint16_t(int16_t(w[2 * pair + 1]));
            pairWeights[u][pair] = _mm256_set1_epi32(int32_t(w0 | (w1 << 16)));
        }
        lastWeight[u] = _mm256_set1_epi32(int32_t(uint16_t(int16_t(w[18]))));
    }
    const int lastCentre = width - kHalf - 1;
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = image + int64_t(y) * width;
        float* out[3] = {rows[0] + int64_t(y) * width, rows[1] + int64_t(y) * width, rows[2] + int64_t(y) * width};
        int x = kHalf;
        for (; x + 15 <= lastCentre; x += 16) {
            float* at[3] = {out[0] + x, out[1] + x, out[2] + x};
            correlate16Units(row + x - kHalf, pairWeights, lastWeight, at);
        }
        for (; x <= lastCentre; ++x) {
            for (int u = 0; u < 3; ++u) {
                int32_t sum = 0;
                for (int i = 0; i < kWindow; ++i) sum += int32_t(kFirstStageUnits[u].horizontal[i]) * int32_t(row[x - kHalf + i]);
                out[u][x] = static_cast<float>(sum);
            }
        }
    }
    for (int u = 0; u < 3; ++u) {
        correlateFloatColumns(rows[u], kFirstStageUnits[u].vertical, scratch.responses[u], width, height);
    }
}

void windowOutputsAvx2(const uint32_t* sums, const uint32_t* squareSums, int count, float* means, float* invDevs) {
    const __m256 inverseCount = _mm256_set1_ps(1.0f / 361.0f);
    const __m256d threshold = _mm256_set1_pd(double(kFlatLimit));
    const __m256 numerator = _mm256_set1_ps(kSquaredWindowPixels);
    const __m256 flat = _mm256_set1_ps(kFlatWindow);
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        // Sums stay below 2^31, so the signed conversions are exact.
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + i));
        const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(squareSums + i));
        _mm256_storeu_ps(means + i, _mm256_mul_ps(_mm256_cvtepi32_ps(s), inverseCount));
        // 361 Q - S^2 is below 2^34 and so exact in double precision.
        __m128 parts[2];
        __m128 passes[2];
        for (int half = 0; half < 2; ++half) {
            const __m128i s4 = half == 0 ? _mm256_castsi256_si128(s) : _mm256_extracti128_si256(s, 1);
            const __m128i q4 = half == 0 ? _mm256_castsi256_si128(q) : _mm256_extracti128_si256(q, 1);
            const __m256d sd = _mm256_cvtepi32_pd(s4);
            const __m256d d = _mm256_sub_pd(_mm256_mul_pd(_mm256_set1_pd(361.0), _mm256_cvtepi32_pd(q4)),
                                            _mm256_mul_pd(sd, sd));
            parts[half] = _mm256_cvtpd_ps(d);
            passes[half] = _mm256_cvtpd_ps(_mm256_and_pd(_mm256_cmp_pd(d, threshold, _CMP_GT_OQ), _mm256_set1_pd(1.0)));
        }
        const __m256 d = _mm256_set_m128(parts[1], parts[0]);
        const __m256 pass = _mm256_cmp_ps(_mm256_set_m128(passes[1], passes[0]), _mm256_setzero_ps(), _CMP_GT_OQ);
        const __m256 inv = _mm256_sqrt_ps(_mm256_div_ps(numerator, d));
        _mm256_storeu_ps(invDevs + i, _mm256_blendv_ps(flat, inv, pass));
    }
    windowOutputsScalar(sums + i, squareSums + i, count - i, means + i, invDevs + i);
}

// exp(z) for z in [-87, 88] with a relative error below 2e-7: Cody-Waite
// reduction and a degree-6 polynomial, enough to decide every window whose
// score is not within the error bound of the threshold.
__m256 approximateExp(__m256 z) {
    z = _mm256_min_ps(_mm256_max_ps(z, _mm256_set1_ps(-87.0f)), _mm256_set1_ps(88.0f));
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(z, _mm256_set1_ps(1.44269504f)), _MM_FROUND_TO_NEAREST_INT);
    __m256 r = _mm256_sub_ps(z, _mm256_mul_ps(n, _mm256_set1_ps(0.693359375f)));
    r = _mm256_sub_ps(r, _mm256_mul_ps(n, _mm256_set1_ps(-2.12194440e-4f)));
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(5.0000001201e-1f));
    p = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(p, r), r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    const __m256i exponent = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(p, _mm256_castsi256_ps(exponent));
}

int firstStageRowAvx2(const float* means, const float* invDevs, const float* responseA, const float* responseB,
                       const float* responseC, int count, float threshold, float* scores) {
    const float* responses[3] = {responseA, responseB, responseC};
    const __m256 limit = _mm256_set1_ps(threshold);
    int passing = 0;
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 m = _mm256_loadu_ps(means + i);
        const __m256 r = _mm256_loadu_ps(invDevs + i);
        const __m256 v = _mm256_mul_ps(_mm256_set1_ps(2.0f), r);
        __m256 score = _mm256_setzero_ps();
        __m256 magnitude = _mm256_setzero_ps();
        for (int u = 0; u < 3; ++u) {
            const FirstStageUnit& unit = kFirstStageUnits[u];
            // d and z exactly as the scalar score forms them.
            const __m256 centred = _mm256_sub_ps(_mm256_loadu_ps(responses[u] + i),
                                                 _mm256_mul_ps(_mm256_set1_ps(unit.k), m));
            const __m256 d = _mm256_sub_ps(_mm256_set1_ps(unit.c),
                                           _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(unit.s), v), centred));
            const __m256 term = _mm256_mul_ps(_mm256_set1_ps(unit.alpha),
                                              approximateExp(_mm256_mul_ps(_mm256_set1_ps(float(kKernelScale)), d)));
            score = _mm256_add_ps(score, term);
            magnitude = _mm256_add_ps(magnitude, _mm256_andnot_ps(_mm256_set1_ps(-0.0f), term));
        }
        // The approximation and the roundings of the sum stay far below
        // 1e-5 of the terms' magnitude; inside that band the exact score
        // decides, as do windows whose terms overflowed.
        const __m256 band = _mm256_add_ps(_mm256_mul_ps(magnitude, _mm256_set1_ps(1e-5f)), _mm256_set1_ps(1e-30f));
        const __m256 undecided = _mm256_or_ps(_mm256_cmp_ps(score, _mm256_sub_ps(limit, band), _CMP_GT_OQ),
                                              _mm256_cmp_ps(magnitude, magnitude, _CMP_UNORD_Q));
        const __m256 live = _mm256_and_ps(undecided, _mm256_cmp_ps(r, _mm256_setzero_ps(), _CMP_GT_OQ));
        // scores may be responseA itself: finish the eight lanes before
        // storing any of them.
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, _mm256_min_ps(score, limit));
        for (int mask = _mm256_movemask_ps(live); mask != 0; mask &= mask - 1) {
            const int x = i + __builtin_ctz(mask);
            lanes[x - i] = firstStageScore(means[x], invDevs[x], responseA[x], responseB[x], responseC[x]);
        }
        const __m256 finished = _mm256_load_ps(lanes);
        _mm256_storeu_ps(scores + i, finished);
        passing += __builtin_popcount(_mm256_movemask_ps(_mm256_and_ps(
            _mm256_cmp_ps(finished, limit, _CMP_GT_OQ), _mm256_cmp_ps(r, _mm256_setzero_ps(), _CMP_GT_OQ))));
    }
    return passing + firstStageRowScalar(means + i, invDevs + i, responseA + i, responseB + i, responseC + i,
                                         count - i, threshold, scores + i);
}

int32_t patchDotAvx2(const uint8_t patch[kWindowPixels], const int8_t weights[kWindowPixels]) {
    __m256i acc = _mm256_setzero_si256();
    int i = 0;
    for (; i + 16 <= kWindowPixels; i += 16) {
        const __m256i p = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(patch + i)));
        const __m256i w = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + i)));
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(p, w));
    }
    __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4e));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xb1));
    int32_t dot = _mm_cvtsi128_si32(sum);
    for (; i < kWindowPixels; ++i) dot += int32_t(patch[i]) * int32_t(weights[i]);
    return dot;
}

// kernelExp in four lanes, step for step.
__m128 kernelExp4(__m128 x) {
    const __m128 nan = _mm_cmpunord_ps(x, x);
    const __m128 low = _mm_cmplt_ps(x, _mm_set1_ps(kExpLow));
    const __m128 clamped = _mm_min_ps(x, _mm_set1_ps(kExpHigh));
    const __m128 n = _mm_floor_ps(_mm_add_ps(_mm_mul_ps(clamped, _mm_set1_ps(kExpLog2e)), _mm_set1_ps(0.5f)));
    __m128 r = _mm_sub_ps(clamped, _mm_mul_ps(n, _mm_set1_ps(kExpLn2High)));
    r = _mm_sub_ps(r, _mm_mul_ps(n, _mm_set1_ps(kExpLn2Low)));
    const __m128 r2 = _mm_mul_ps(r, r);
    __m128 p = _mm_set1_ps(kExpPolynomial[0]);
    for (int i = 1; i < 6; ++i) p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(kExpPolynomial[i]));
    const __m128 er = _mm_add_ps(_mm_add_ps(_mm_mul_ps(p, r2), r), _mm_set1_ps(1.0f));
    // Lanes below kExpLow may hold any n; their scale is masked off.
    const __m128i bits = _mm_slli_epi32(_mm_add_epi32(_mm_cvtps_epi32(n), _mm_set1_epi32(127)), 23);
    const __m128 e = _mm_andnot_ps(low, _mm_mul_ps(er, _mm_castsi128_ps(bits)));
    return _mm_blendv_ps(e, x, nan);
}

// The four dot products of one unit's weights with four widened patches,
// exact in 32 bits, so their order of summation is free.  The 361 weights
// are read as 22 whole blocks of 16 and one block ending at the last
// weight whose first 7 lanes, counted already, are masked off: nothing is
// read past the unit.
__m128i unitDots(const int16_t* const patches[kDotBlock], const int8_t* weights) {
    constexpr int kLastBlock = kWindowPixels - 16;
    __m256i acc[kDotBlock];
    for (__m256i& a : acc) a = _mm256_setzero_si256();
    for (int i = 0; i + 16 <= kWindowPixels; i += 16) {
        const __m256i w = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + i)));
        for (int k = 0; k < kDotBlock; ++k) {
            const __m256i p = _mm256_load_si256(reinterpret_cast<const __m256i*>(patches[k] + i));
            acc[k] = _mm256_add_epi32(acc[k], _mm256_madd_epi16(p, w));
        }
    }
    const __m256i fresh = _mm256_setr_epi16(0, 0, 0, 0, 0, 0, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i w = _mm256_and_si256(
        fresh, _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + kLastBlock))));
    for (int k = 0; k < kDotBlock; ++k) {
        const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(patches[k] + kLastBlock));
        acc[k] = _mm256_add_epi32(acc[k], _mm256_madd_epi16(p, w));
    }
    const __m256i sums = _mm256_hadd_epi32(_mm256_hadd_epi32(acc[0], acc[1]), _mm256_hadd_epi32(acc[2], acc[3]));
    return _mm_add_epi32(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
}

// The unit arithmetic of unitOutput for four candidates at once, each step
// the same single- or double-precision operation, so the same bits; only
// the exponential and the sums stay scalar, the sums in unit order.
void stageSumsAvx2(const int16_t* widenedPatches, int patchCount, const NetStage& stage, const float* means,
                   const float* twiceInvDevs, float* sums) {
    // Missing candidates of a short block repeat the first one; their
    // lanes are computed and dropped.
    const int16_t* patches[kDotBlock];
    float m[kDotBlock], v[kDotBlock];
    for (int k = 0; k < kDotBlock; ++k) {
        const int from = k < patchCount ? k : 0;
        patches[k] = widenedPatches + from * kWidePatchStride;
        m[k] = means[from];
        v[k] = twiceInvDevs[from];
    }
    const __m128 mean = _mm_loadu_ps(m);
    const __m128 twiceInvDev = _mm_loadu_ps(v);
    const __m128 step = _mm_set1_ps(stage.dequantScale);
    const __m256d scale = _mm256_set1_pd(kKernelScale);
    for (int32_t u = 0; u < stage.nhidden; ++u) {
        const __m128i dots = unitDots(patches, stage.inputWeights + int64_t(u) * kWindowPixels);
        __m128 t = _mm_sub_ps(_mm_mul_ps(_mm_cvtepi32_ps(dots), step), _mm_mul_ps(_mm_set1_ps(stage.weightSum[u]), mean));
        t = _mm_mul_ps(t, twiceInvDev);
        const __m128 d = _mm_sub_ps(_mm_set1_ps(stage.weightSquareSum[u] + 361.0f), t);
        alignas(16) float terms[kDotBlock];
        const __m128 z = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(d), scale));
        _mm_store_ps(terms, _mm_mul_ps(kernelExp4(z), _mm_set1_ps(stage.hiddenWeights[u])));
        for (int k = 0; k < patchCount; ++k) sums[k] = sums[k] + terms[k];
    }
}

float patchDistanceAvx2(const uint8_t patch[kWindowPixels], float invDev, const int8_t weights[kWindowPixels],
                        float dequantScale) {
    const __m256 scale = _mm256_set1_ps(invDev);
    const __m256 step = _mm256_set1_ps(dequantScale);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i + 8 <= kWindowPixels - 1; i += 8) {
        const __m256 p = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(patch + i))));
        const __m256 w = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(weights + i))));
        const __m256 diff = _mm256_sub_ps(_mm256_mul_ps(p, scale), _mm256_mul_ps(w, step));
        acc = _mm256_add_ps(acc, _mm256_mul_ps(diff, diff));
    }
    __m128 four = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
    __m128 two = _mm_add_ps(four, _mm_movehl_ps(four, four));
    const float folded = _mm_cvtss_f32(two) + _mm_cvtss_f32(_mm_shuffle_ps(two, two, 1));
    const float last = static_cast<float>(patch[kWindowPixels - 1]) * invDev -
                       static_cast<float>(weights[kWindowPixels - 1]) * dequantScale;
    return folded + last * last;
}

// The squared distances of four scaled patches to one unit: the eight
// partial sums of each patch in registers, folded in the scalar twin's
// order for the four at once, then each patch's last square added.
__m128 unitDistances(const float* const patches[kDistanceBlock], const int8_t* weights, __m256 step) {
    __m256 acc[kDistanceBlock];
    for (__m256& a : acc) a = _mm256_setzero_ps();
    for (int i = 0; i + 8 <= kWindowPixels - 1; i += 8) {
        const __m256 w = _mm256_mul_ps(
            _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(weights + i)))), step);
        for (int k = 0; k < kDistanceBlock; ++k) {
            const __m256 diff = _mm256_sub_ps(_mm256_load_ps(patches[k] + i), w);
            acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(diff, diff));
        }
    }
    // Per patch: four = lower + upper half, then (f0 + f2) + (f1 + f3), as
    // foldPartials does, here with the four patches transposed into lanes.
    __m128 f[kDistanceBlock];
    for (int k = 0; k < kDistanceBlock; ++k) f[k] = _mm_add_ps(_mm256_castps256_ps128(acc[k]), _mm256_extractf128_ps(acc[k], 1));
    _MM_TRANSPOSE4_PS(f[0], f[1], f[2], f[3]);
    const __m128 folded = _mm_add_ps(_mm_add_ps(f[0], f[2]), _mm_add_ps(f[1], f[3]));
    const float lastWeight = static_cast<float>(weights[kWindowPixels - 1]) * _mm256_cvtss_f32(step);
    const __m128 last = _mm_sub_ps(_mm_setr_ps(patches[0][kWindowPixels - 1], patches[1][kWindowPixels - 1],
                                               patches[2][kWindowPixels - 1], patches[3][kWindowPixels - 1]),
                                   _mm_set1_ps(lastWeight));
    return _mm_add_ps(folded, _mm_mul_ps(last, last));
}

void finalSumsAvx2(const float* scaledPatches, int patchCount, const NetStage& stage, float* sums) {
    // Missing patches of a short block repeat the first; their lanes are
    // computed and dropped.
    const float* patches[kDistanceBlock];
    for (int k = 0; k < kDistanceBlock; ++k) patches[k] = scaledPatches + (k < patchCount ? k : 0) * kScaledPatchStride;
    const __m256 step = _mm256_set1_ps(stage.dequantScale);
    const __m256d scale = _mm256_set1_pd(kKernelScale);
    for (int32_t u = 0; u < stage.nhidden; ++u) {
        const __m128 d = unitDistances(patches, stage.inputWeights + int64_t(u) * kWindowPixels, step);
        alignas(16) float terms[kDistanceBlock];
        const __m128 z = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(d), scale));
        _mm_store_ps(terms, _mm_mul_ps(kernelExp4(z), _mm_set1_ps(stage.hiddenWeights[u])));
        for (int k = 0; k < patchCount; ++k) sums[k] = sums[k] + terms[k];
    }
}

const DetectorKernels kAvx2Kernels = {
    "avx2",           correlateRowsAvx2, correlateColumnsAvx2, firstStageResponsesAvx2, windowOutputsAvx2,
    firstStageRowAvx2, patchDotAvx2,     stageSumsAvx2,       patchDistanceAvx2, finalSumsAvx2,
};

} // namespace

const DetectorKernels* avx2Kernels() {
    return __builtin_cpu_supports("avx2") ? &kAvx2Kernels : nullptr;
}

} // namespace facescan

#else

namespace facescan {

const DetectorKernels* avx2Kernels() {
    return nullptr;
}

} // namespace facescan

#endif
