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

constexpr int roundUp(int value, int step) {
    return (value + step - 1) / step * step;
}

// pairs[i] = p[i] | p[i + 1] << 16 for i < end (a multiple of 16): the
// operands of one 16-bit multiply-add for two adjacent taps, prepared once
// per row for every tap pair and every unit.
void preparePixelPairs(const uint8_t* p, int end, int32_t* pairs) {
    for (int i = 0; i < end; i += 16) {
        const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
        const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1)));
        const __m256i low = _mm256_unpacklo_epi16(a, b);  // pairs i to i + 3 and i + 8 to i + 11
        const __m256i high = _mm256_unpackhi_epi16(a, b); // pairs i + 4 to i + 7 and i + 12 to i + 15
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pairs + i), _mm256_permute2x128_si256(low, high, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pairs + i + 8), _mm256_permute2x128_si256(low, high, 0x31));
    }
}

// The horizontal weights of the three units as multiply-add operands: taps
// 2k and 2k + 1 in pair k, tap 18 with a zero in pair 9.
struct PairWeights {
    __m256i pair[3][10];
};

PairWeights pairWeights() {
    PairWeights w;
    for (int u = 0; u < 3; ++u) {
        const int8_t* h = kFirstStageUnits[u].horizontal;
        for (int k = 0; k < 10; ++k) {
            const uint32_t w0 = uint16_t(int16_t(h[2 * k]));
            const uint32_t w1 = k < 9 ? uint16_t(int16_t(h[2 * k + 1])) : 0u;
            w.pair[u][k] = _mm256_set1_epi32(int32_t(w0 | (w1 << 16)));
        }
    }
    return w;
}

const PairWeights& horizontalWeights() {
    static const PairWeights weights = pairWeights();
    return weights;
}

// 16 centres of all three units from the pairs of their first taps: the
// sums are exact integers, stored as the floats that hold them exactly.
void rowBlock16(const int32_t* pairs, const PairWeights& w, float* const out[3], int x) {
    __m256i acc[3][2];
    for (int k = 0; k < 10; ++k) {
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pairs + 2 * k));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pairs + 2 * k + 8));
        for (int u = 0; u < 3; ++u) {
            const __m256i p0 = _mm256_madd_epi16(v0, w.pair[u][k]);
            const __m256i p1 = _mm256_madd_epi16(v1, w.pair[u][k]);
            acc[u][0] = k == 0 ? p0 : _mm256_add_epi32(acc[u][0], p0);
            acc[u][1] = k == 0 ? p1 : _mm256_add_epi32(acc[u][1], p1);
        }
    }
    for (int u = 0; u < 3; ++u) {
        _mm256_storeu_ps(out[u] + x, _mm256_cvtepi32_ps(acc[u][0]));
        _mm256_storeu_ps(out[u] + x + 8, _mm256_cvtepi32_ps(acc[u][1]));
    }
}

// Vertical taps of one unit for blocks of 32 centres, two rows of centres
// at once: each ring row is loaded once and multiplied by tap j for the
// upper row and tap j - 1 for the lower.  Every output sums its 19
// products in increasing j, as the scalar twin does.
template <int outputRows>
void columnBlock32(const float* const* rows, const int8_t* weights, float* out0, float* out1, int x) {
    __m256 acc[2][4];
    for (int r = 0; r < 2; ++r)
        for (int b = 0; b < 4; ++b) acc[r][b] = _mm256_setzero_ps();
    for (int j = 0; j < kWindow + outputRows - 1; ++j) {
        __m256 v[4];
        for (int b = 0; b < 4; ++b) v[b] = _mm256_loadu_ps(rows[j] + x + 8 * b);
        if (j < kWindow) {
            const __m256 w = _mm256_set1_ps(float(weights[j]));
            for (int b = 0; b < 4; ++b) acc[0][b] = _mm256_add_ps(acc[0][b], _mm256_mul_ps(v[b], w));
        }
        if (outputRows == 2 && j >= 1) {
            const __m256 w = _mm256_set1_ps(float(weights[j - 1]));
            for (int b = 0; b < 4; ++b) acc[1][b] = _mm256_add_ps(acc[1][b], _mm256_mul_ps(v[b], w));
        }
    }
    for (int b = 0; b < 4; ++b) _mm256_storeu_ps(out0 + x + 8 * b, acc[0][b]);
    if (outputRows == 2)
        for (int b = 0; b < 4; ++b) _mm256_storeu_ps(out1 + x + 8 * b, acc[1][b]);
}

} // namespace

// The centres run in blocks of 32, to column 9 + count rounded up to 32;
// the pairs they read reach column count + 48 and the pixels count + 63,
// within the row's padding.
void firstStageRowPassAvx2(const uint8_t* row, int width, int32_t* pairs, float* const out[3]) {
    const int end = roundUp(width - 2 * kHalf, 32);
    preparePixelPairs(row, end + 32, pairs);
    const PairWeights& w = horizontalWeights();
    for (int x = 0; x < end; x += 16) rowBlock16(pairs + x, w, out, kHalf + x);
}

void firstStageColumnPassAvx2(const float* const rows[3 * kBandRingRows], int outputRows, int count,
                              float* const out[6]) {
    const int end = kHalf + roundUp(count, 32);
    for (int u = 0; u < 3; ++u) {
        const float* const* unitRows = rows + u * kBandRingRows;
        const int8_t* weights = kFirstStageUnits[u].vertical;
        for (int x = kHalf; x < end; x += 32) {
            if (outputRows == 2) {
                columnBlock32<2>(unitRows, weights, out[u], out[3 + u], x);
            } else {
                columnBlock32<1>(unitRows, weights, out[u], nullptr, x);
            }
        }
    }
}

namespace {

// Eight lanes of count - i, the rest zero: a zero inverse deviation marks
// the lanes past the row as not passing.
__m256i laneMask(int remaining) {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(remaining), lanes);
}

} // namespace

int firstStageRowAvx2(const float* means, const float* invDevs, const float* responseA, const float* responseB,
                      const float* responseC, int count, float threshold, float* scores, int32_t* columns) {
    const float* responses[3] = {responseA, responseB, responseC};
    const __m256 limit = _mm256_set1_ps(threshold);
    int passing = 0;
    for (int i = 0; i < count; i += 8) {
        // The last block reads only the row's own lanes.
        const __m256i inRow = laneMask(count - i);
        const __m256 m = _mm256_maskload_ps(means + i, inRow);
        const __m256 r = _mm256_maskload_ps(invDevs + i, inRow);
        const __m256 v = _mm256_mul_ps(_mm256_set1_ps(2.0f), r);
        __m256 score = _mm256_setzero_ps();
        __m256 magnitude = _mm256_setzero_ps();
        for (int u = 0; u < 3; ++u) {
            const FirstStageUnit& unit = kFirstStageUnits[u];
            // d and z exactly as the scalar score forms them.
            const __m256 centred = _mm256_sub_ps(_mm256_maskload_ps(responses[u] + i, inRow),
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
        // decides, as do windows whose terms overflowed.  Every other
        // window is certainly at or below the threshold.
        const __m256 band = _mm256_add_ps(_mm256_mul_ps(magnitude, _mm256_set1_ps(1e-5f)), _mm256_set1_ps(1e-30f));
        const __m256 undecided = _mm256_or_ps(_mm256_cmp_ps(score, _mm256_sub_ps(limit, band), _CMP_GT_OQ),
                                              _mm256_cmp_ps(magnitude, magnitude, _CMP_UNORD_Q));
        const __m256 live = _mm256_and_ps(undecided, _mm256_cmp_ps(r, _mm256_setzero_ps(), _CMP_GT_OQ));
        for (int mask = _mm256_movemask_ps(live); mask != 0; mask &= mask - 1) {
            const int x = i + __builtin_ctz(mask);
            const float exact = firstStageScore(means[x], invDevs[x], responseA[x], responseB[x], responseC[x]);
            if (!(exact > threshold)) continue;
            scores[passing] = exact;
            columns[passing++] = x;
        }
    }
    return passing;
}

} // namespace facescan

#endif
