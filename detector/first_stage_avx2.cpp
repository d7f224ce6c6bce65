// The first stage's correlations and scores in AVX2.  The correlations are
// exact integers or the scalar order of single-precision operations; the
// score only replaces the double-precision exponential by a bounded
// approximation where the window is certainly rejected.
#include "detector/kernels_avx2.h"

#if defined(__x86_64__) && defined(FACESCAN_HAVE_AVX2)

#include <immintrin.h>

#include "detector/first_stage.h"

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

} // namespace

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

} // namespace facescan

#endif
