// The first stage's correlations and scores in AVX2.  The correlations are
// exact integers or the scalar order of single-precision operations; the
// score only replaces the double-precision exponential by a bounded
// approximation where the window is certainly rejected, and computes the
// exact one in vectors where their rounding is certain.
#include "detector/kernels_avx2.h"

#if defined(__x86_64__) && defined(FACESCAN_HAVE_AVX2)

#include <immintrin.h>

#include <array>
#include <cmath>

#include "detector/first_stage.h"

namespace facescan {

namespace {

constexpr int kHalf = kWindow / 2;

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
    for (int u = 0; u < 3; ++u) acc[u][0] = acc[u][1] = _mm256_setzero_si256();
    for (int k = 0; k < 10; ++k) {
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pairs + 2 * k));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pairs + 2 * k + 8));
        for (int u = 0; u < 3; ++u) {
            acc[u][0] = _mm256_add_epi32(acc[u][0], _mm256_madd_epi16(v0, w.pair[u][k]));
            acc[u][1] = _mm256_add_epi32(acc[u][1], _mm256_madd_epi16(v1, w.pair[u][k]));
        }
        // Keeps each pair's products added as they are formed: left to
        // itself the compiler forms all sixty first and, with sixteen
        // registers, sends most of them to the stack and back.
        for (int u = 0; u < 3; ++u) asm("" : "+x"(acc[u][0]), "+x"(acc[u][1]));
    }
    for (int u = 0; u < 3; ++u) {
        _mm256_storeu_ps(out[u] + x, _mm256_cvtepi32_ps(acc[u][0]));
        _mm256_storeu_ps(out[u] + x + 8, _mm256_cvtepi32_ps(acc[u][1]));
    }
}

// Vertical taps of one unit for 16 centres of rows of centres at once:
// each ring row is loaded once and multiplied by tap j - r for row r below
// the first.  Every output sums its 19 products in increasing j from zero,
// as the scalar twin does.
template <int outputRows>
void columnBlock16(const float* const* rows, const __m256 weights[kWindow], float* const* out, int x) {
    __m256 acc[outputRows][2];
    for (int r = 0; r < outputRows; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
    // Unrolled whole, so that which taps meet which rows is settled at
    // compile time.
#pragma GCC unroll 32
    for (int j = 0; j < kWindow + outputRows - 1; ++j) {
        const __m256 v0 = _mm256_loadu_ps(rows[j] + x);
        const __m256 v1 = _mm256_loadu_ps(rows[j] + x + 8);
#pragma GCC unroll 4
        for (int r = 0; r < outputRows; ++r) {
            if (j - r < 0 || j - r >= kWindow) continue;
            acc[r][0] = _mm256_add_ps(acc[r][0], _mm256_mul_ps(v0, weights[j - r]));
            acc[r][1] = _mm256_add_ps(acc[r][1], _mm256_mul_ps(v1, weights[j - r]));
        }
        // Keeps the rows' sums step by step side by side: left to itself
        // the compiler runs each row's 19 dependent sums one row after the
        // other, and the processor waits on each.
#pragma GCC unroll 4
        for (int r = 0; r < outputRows; ++r) asm("" : "+x"(acc[r][0]), "+x"(acc[r][1]));
    }
    for (int r = 0; r < outputRows; ++r) {
        _mm256_storeu_ps(out[3 * r] + x, acc[r][0]);
        _mm256_storeu_ps(out[3 * r] + x + 8, acc[r][1]);
    }
}

template <int outputRows>
void columnPass(const float* const* rows, const __m256 weights[kWindow], int end, float* const* out) {
    for (int x = kHalf; x < end; x += 16) columnBlock16<outputRows>(rows, weights, out, x);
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
                              float* const out[3 * kCentreRowsAtOnce]) {
    static_assert(kCentreRowsAtOnce == 4, "the passes below cover 1 to 4 rows");
    const int end = kHalf + roundUp(count, 32);
    for (int u = 0; u < 3; ++u) {
        const float* const* unitRows = rows + u * kBandRingRows;
        __m256 weights[kWindow];
        for (int j = 0; j < kWindow; ++j) weights[j] = _mm256_set1_ps(float(kFirstStageUnits[u].vertical[j]));
        float* const* unitOut = out + u;
        switch (outputRows) {
        case 4: columnPass<4>(unitRows, weights, end, unitOut); break;
        case 3: columnPass<3>(unitRows, weights, end, unitOut); break;
        case 2: columnPass<2>(unitRows, weights, end, unitOut); break;
        default: columnPass<1>(unitRows, weights, end, unitOut); break;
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

struct WindowBlock {
    __m256 m, r, response[3];
};

WindowBlock loadBlock(const float* means, const float* invDevs, const float* const responses[3], int i) {
    return WindowBlock{_mm256_loadu_ps(means + i), _mm256_loadu_ps(invDevs + i),
                       {_mm256_loadu_ps(responses[0] + i), _mm256_loadu_ps(responses[1] + i),
                        _mm256_loadu_ps(responses[2] + i)}};
}

// The last block reads only the row's own lanes.
WindowBlock loadPartialBlock(const float* means, const float* invDevs, const float* const responses[3], int i,
                             int count) {
    const __m256i inRow = laneMask(count - i);
    return WindowBlock{_mm256_maskload_ps(means + i, inRow), _mm256_maskload_ps(invDevs + i, inRow),
                       {_mm256_maskload_ps(responses[0] + i, inRow), _mm256_maskload_ps(responses[1] + i, inRow),
                        _mm256_maskload_ps(responses[2] + i, inRow)}};
}

// The units' exponents z = -0.005 d of `blocks` blocks of eight windows,
// d and z exactly as the scalar score forms them; unit u of block b in
// z[3b + u].
template <int blocks>
void unitArguments(const WindowBlock w[blocks], __m256 z[3 * blocks]) {
#pragma GCC unroll 4
    for (int b = 0; b < blocks; ++b) {
        const __m256 v = _mm256_mul_ps(_mm256_set1_ps(2.0f), w[b].r);
#pragma GCC unroll 3
        for (int u = 0; u < 3; ++u) {
            const FirstStageUnit& unit = kFirstStageUnits[u];
            const __m256 centred = _mm256_sub_ps(w[b].response[u], _mm256_mul_ps(_mm256_set1_ps(unit.k), w[b].m));
            const __m256 d = _mm256_sub_ps(_mm256_set1_ps(unit.c),
                                           _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(unit.s), v), centred));
            z[3 * b + u] = _mm256_mul_ps(_mm256_set1_ps(float(kKernelScale)), d);
        }
    }
}

// The bound's terms alpha_u exp(z_u) of the three units for `blocks`
// blocks of eight windows, unit u of block b in t[3b + u], in few
// multiplying steps and a short chain, as the scores take their time from
// those (kFirstStageBoundTerms), their roundings free:
// - y = z log2 e straight from the window's values as y0 - yr r c for
//   c = response - k m, in three fused steps: it and the scalar's z, each
//   with its own roundings, differ by a few units in their last places,
//   under 3e-5 of the exponential for |z| <= 87;
// - y held to [-126, 127], so that 2^n is a normal float; below, exp(z) is
//   under 2^-125 and so is the term, above, the term overflows, as every
//   unit's weight exceeds 2;
// - exp(z) = 2^n 2^f with n = round(y) and f = y - n, exact, and 2^f from
//   the bounded polynomial (5e-7) in f, its two halves side by side and
//   alpha folded in.
template <int blocks>
void approximateTerms(const WindowBlock w[blocks], __m256 t[3 * blocks]) {
    constexpr int chains = 3 * blocks;
    __m256 n[chains], f[chains], f2[chains];
#pragma GCC unroll 4
    for (int b = 0; b < blocks; ++b) {
#pragma GCC unroll 3
        for (int u = 0; u < 3; ++u) {
            const FirstStageBoundTerm& term = kFirstStageBoundTerms[u];
            const __m256 c = _mm256_fnmadd_ps(_mm256_set1_ps(kFirstStageUnits[u].k), w[b].m, w[b].response[u]);
            __m256 y = _mm256_fnmadd_ps(_mm256_set1_ps(term.yr), _mm256_mul_ps(w[b].r, c), _mm256_set1_ps(term.y0));
            y = _mm256_min_ps(_mm256_max_ps(y, _mm256_set1_ps(-126.0f)), _mm256_set1_ps(127.0f));
            n[3 * b + u] = _mm256_round_ps(y, _MM_FROUND_TO_NEAREST_INT);
            f[3 * b + u] = _mm256_sub_ps(y, n[3 * b + u]);
        }
    }
#pragma GCC unroll 12
    for (int c = 0; c < chains; ++c) f2[c] = _mm256_mul_ps(f[c], f[c]);
#pragma GCC unroll 12
    for (int c = 0; c < chains; ++c) {
        const FirstStageBoundTerm& term = kFirstStageBoundTerms[c % 3];
        const __m256 high =
            _mm256_fmadd_ps(_mm256_set1_ps(term.polynomial[0]), f[c], _mm256_set1_ps(term.polynomial[1]));
        const __m256 low = _mm256_fmadd_ps(_mm256_set1_ps(term.polynomial[2]), f[c], _mm256_set1_ps(term.polynomial[3]));
        const __m256 p = _mm256_fmadd_ps(high, f2[c], low);
        const __m256 linear = _mm256_fmadd_ps(_mm256_set1_ps(term.linear[1]), f[c], _mm256_set1_ps(term.linear[0]));
        const __m256i scale = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n[c]), _mm256_set1_epi32(127)), 23);
        t[c] = _mm256_mul_ps(_mm256_fmadd_ps(p, f2[c], linear), _mm256_castsi256_ps(scale));
    }
}

// For `blocks` blocks of eight windows, the lanes that may pass: not flat,
// and a score that the approximation cannot place at or below the
// threshold.  Bit 8b + i stands for lane i of block b.
template <int blocks>
int undecidedLanes(const WindowBlock w[blocks], __m256 limit) {
    __m256 terms[3 * blocks];
    approximateTerms<blocks>(w, terms);
    const __m256 edge = _mm256_sub_ps(limit, _mm256_set1_ps(1e-30f));
    const __m256 sign = _mm256_set1_ps(-0.0f);
    int mask = 0;
#pragma GCC unroll 4
    for (int b = 0; b < blocks; ++b) {
        const __m256* t = terms + 3 * b;
        const __m256 score = _mm256_add_ps(_mm256_add_ps(t[0], t[1]), t[2]);
        const __m256 magnitude = _mm256_add_ps(
            _mm256_add_ps(_mm256_andnot_ps(sign, t[0]), _mm256_andnot_ps(sign, t[1])), _mm256_andnot_ps(sign, t[2]));
        // The approximations and the roundings of the sum stay well below
        // 1e-4 of the terms' magnitude; inside that band (less 1e-30 for
        // terms that underflow) the exact score decides, as it does
        // wherever a term overflowed (the magnitude infinite or NaN).
        // Every other window is certainly at or below the threshold.
        const __m256 reach = _mm256_fmadd_ps(magnitude, _mm256_set1_ps(1e-4f), score);
        const __m256 undecided = _mm256_or_ps(_mm256_cmp_ps(reach, edge, _CMP_GT_OQ),
                                              _mm256_cmp_ps(magnitude, _mm256_set1_ps(INFINITY), _CMP_NLT_UQ));
        const __m256 live = _mm256_and_ps(undecided, _mm256_cmp_ps(w[b].r, _mm256_setzero_ps(), _CMP_GT_OQ));
        mask |= _mm256_movemask_ps(live) << (8 * b);
    }
    return mask;
}

// exp(x) in double precision for four lanes, within 1e-15 of the true
// value for |x| <= 700: x = n ln 2 + r with |r| <= ln 2 / 2, the product
// n ln 2 taken off in two fused steps, e^r from its Taylor series to the
// 12th power (truncated at 2e-16) and the scale 2^n, a normal number for
// such n, applied exactly.
__m256d exponential4(__m256d x) {
    const __m256d n =
        _mm256_round_pd(_mm256_mul_pd(x, _mm256_set1_pd(1.4426950408889634)), _MM_FROUND_TO_NEAREST_INT);
    __m256d r = _mm256_fnmadd_pd(n, _mm256_set1_pd(6.93147180559945286e-01), x);
    r = _mm256_fnmadd_pd(n, _mm256_set1_pd(2.31904681384629956e-17), r);
    __m256d p = _mm256_set1_pd(kExactExpSeries[12]);
#pragma GCC unroll 12
    for (int k = 11; k >= 0; --k) p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(kExactExpSeries[k]));
    const __m256i exponent = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_cvtpd_epi32(n)), _mm256_set1_epi64x(1023));
    return _mm256_mul_pd(p, _mm256_castsi256_pd(_mm256_slli_epi64(exponent, 52)));
}

// float(exp(double(z))) for eight lanes, the bits the scalar score's
// library exponential gives, and in the bits of safe the lanes for which
// that is certain: the argument within +-700 and every value within 2^-40
// of ours (the library's and ours are both far closer than that to the
// true exponential) rounding to the same float.  The other lanes are for
// the library to decide.
__m256 exactExponential8(__m256 z, int& safe) {
    __m128 halves[2];
    safe = 0;
    for (int half = 0; half < 2; ++half) {
        const __m256d x = _mm256_cvtps_pd(half == 0 ? _mm256_castps256_ps128(z) : _mm256_extractf128_ps(z, 1));
        const __m256d inRange =
            _mm256_cmp_pd(_mm256_andnot_pd(_mm256_set1_pd(-0.0), x), _mm256_set1_pd(700.0), _CMP_LE_OQ);
        const __m256d e = exponential4(_mm256_and_pd(x, inRange));
        const __m128 below = _mm256_cvtpd_ps(_mm256_mul_pd(e, _mm256_set1_pd(1.0 - 0x1p-40)));
        const __m128 above = _mm256_cvtpd_ps(_mm256_mul_pd(e, _mm256_set1_pd(1.0 + 0x1p-40)));
        safe |= (_mm256_movemask_pd(inRange) & _mm_movemask_ps(_mm_cmpeq_ps(below, above))) << (4 * half);
        halves[half] = _mm256_cvtpd_ps(e);
    }
    return _mm256_set_m128(halves[1], halves[0]);
}

// For each set of eight lanes, the lanes in it, lowest first, as the bytes
// of a word: the lane order that packs them to the front.
constexpr std::array<uint64_t, 256> packingOrders() {
    std::array<uint64_t, 256> orders{};
    for (int lanes = 0; lanes < 256; ++lanes) {
        int at = 0;
        for (int lane = 0; lane < 8; ++lane)
            if ((lanes >> lane) & 1) orders[lanes] |= uint64_t(lane) << (8 * at++);
    }
    return orders;
}
constexpr std::array<uint64_t, 256> kPackingOrders = packingOrders();

// The lanes in lanes of x packed to the front, in order.
__m256 packLanes(__m256 x, int lanes) {
    const __m256i order = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(int64_t(kPackingOrders[lanes])));
    return _mm256_permutevar8x32_ps(x, order);
}

// The windows the bound could not reject, gathered in column order with
// their exponents, so that the exact exponentials run on eight such
// windows at a time: taken where they lie, eight lanes holding a single
// one of them cost as much as eight.
struct UndecidedWindows {
    static constexpr int kFlushAt = 32; // a step adds at most 16
    alignas(32) float z[3][kFlushAt + 16];
    alignas(32) int32_t column[kFlushAt + 16];
    int count = 0;

    // The lanes of one block of eight windows from column first.
    void add(int lanes, const __m256 blockZ[3], int first) {
        for (int u = 0; u < 3; ++u) _mm256_storeu_ps(z[u] + count, packLanes(blockZ[u], lanes));
        const __m256i columns = _mm256_add_epi32(_mm256_set1_epi32(first), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        _mm256_storeu_ps(reinterpret_cast<float*>(column + count), packLanes(_mm256_castsi256_ps(columns), lanes));
        count += __builtin_popcount(unsigned(lanes));
    }

    // The exact scores of the eight windows from i on (fewer at the end),
    // in the scalar score's steps; those that pass are listed in order.  A
    // group with a window whose vector exponential is not sure gives that
    // window the scalar score, after the upper halves of the vector
    // registers are cleared: the compiler does not know they are dirty
    // there, and the library's exponential, in SSE, would stall on them.
    int listGroup(int i, const float* means, const float* invDevs, const float* const responses[3], float threshold,
                  float* scores, int32_t* columns, int passing) const {
        const int n = count - i < 8 ? count - i : 8;
        const int wanted = (1 << n) - 1;
        const __m256i inGroup = laneMask(n);
        __m256 terms[3];
        int safe = 0xff;
        for (int u = 0; u < 3; ++u) {
            int sure;
            const __m256 e = exactExponential8(_mm256_maskload_ps(z[u] + i, inGroup), sure);
            safe &= sure;
            terms[u] = _mm256_mul_ps(_mm256_set1_ps(kFirstStageUnits[u].alpha), e);
        }
        alignas(32) float score[8];
        _mm256_store_ps(score, _mm256_add_ps(_mm256_add_ps(terms[0], terms[1]), terms[2]));
        const int unsure = wanted & ~safe;
        if (unsure != 0) _mm256_zeroupper();
        for (int lanes = unsure; lanes != 0; lanes &= lanes - 1) {
            const int k = __builtin_ctz(unsigned(lanes));
            const int c = column[i + k];
            score[k] = firstStageScore(means[c], invDevs[c], responses[0][c], responses[1][c], responses[2][c]);
        }
        for (int k = 0; k < n; ++k) {
            if (!(score[k] > threshold)) continue;
            scores[passing] = score[k];
            columns[passing++] = column[i + k];
        }
        return passing;
    }

    // Lists the whole groups of eight, or every window when all, keeping
    // the rest for later.
    int flush(bool all, const float* means, const float* invDevs, const float* const responses[3], float threshold,
              float* scores, int32_t* columns, int passing) {
        const int end = all ? count : count / 8 * 8;
        for (int i = 0; i < end; i += 8)
            passing = listGroup(i, means, invDevs, responses, threshold, scores, columns, passing);
        const int rest = count - end;
        for (int u = 0; u < 3; ++u)
            for (int k = 0; k < rest; ++k) z[u][k] = z[u][end + k];
        for (int k = 0; k < rest; ++k) column[k] = column[end + k];
        count = rest;
        return passing;
    }
};

} // namespace

// Sixteen windows a step, so the two blocks' exponentials overlap.  The
// windows the bound cannot reject are scored exactly eight at a time as
// they gather, in column order.
int firstStageRowAvx2(const float* means, const float* invDevs, const float* responseA, const float* responseB,
                      const float* responseC, int count, float threshold, float* scores, int32_t* columns) {
    const float* const responses[3] = {responseA, responseB, responseC};
    const __m256 limit = _mm256_set1_ps(threshold);
    UndecidedWindows undecided;
    int passing = 0;
    int i = 0;
    for (; i + 16 <= count; i += 16) {
        // Flat windows lie in runs (sky, walls), so a block of them is
        // passed over before any arithmetic.
        const __m256 live = _mm256_or_ps(_mm256_cmp_ps(_mm256_loadu_ps(invDevs + i), _mm256_setzero_ps(), _CMP_GT_OQ),
                                         _mm256_cmp_ps(_mm256_loadu_ps(invDevs + i + 8), _mm256_setzero_ps(), _CMP_GT_OQ));
        if (_mm256_testz_ps(live, live)) continue;
        const WindowBlock w[2] = {loadBlock(means, invDevs, responses, i), loadBlock(means, invDevs, responses, i + 8)};
        const int mask = undecidedLanes<2>(w, limit);
        if (mask == 0) continue;
        __m256 z[6];
        unitArguments<2>(w, z);
        undecided.add(mask & 0xff, z, i);
        undecided.add(mask >> 8, z + 3, i + 8);
        if (undecided.count >= UndecidedWindows::kFlushAt)
            passing = undecided.flush(false, means, invDevs, responses, threshold, scores, columns, passing);
    }
    for (; i < count; i += 8) {
        const WindowBlock w[1] = {loadPartialBlock(means, invDevs, responses, i, count)};
        const int mask = undecidedLanes<1>(w, limit);
        if (mask == 0) continue;
        __m256 z[3];
        unitArguments<1>(w, z);
        undecided.add(mask, z, i);
    }
    return undecided.flush(true, means, invDevs, responses, threshold, scores, columns, passing);
}

// One load and one store of 32 bytes a row: each row's store runs 13 bytes
// into the next row's place, which that row's store then writes; the last
// row goes as 16 bytes and the 16 that end it, so nothing is written past
// the patch or read past the window's last row.
void copyPatchAvx2(const uint8_t* window, int64_t stride, uint8_t patch[kWindowPixels]) {
    for (int r = 0; r + 1 < kWindow; ++r) {
        const __m256i row = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + r * stride));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(patch + r * kWindow), row);
    }
    const uint8_t* last = window + (kWindow - 1) * stride;
    uint8_t* to = patch + (kWindow - 1) * kWindow;
    const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(last));
    const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(last + kWindow - 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), head);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + kWindow - 16), tail);
}

} // namespace facescan

#endif
