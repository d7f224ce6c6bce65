// The first stage's correlations and scores in AVX-512.  The row pass sums
// four taps at a time with the 8-bit dot-product instruction, exact in 32
// bits; the column pass keeps the scalar order of single-precision
// operations; the score only replaces the double-precision exponential by
// a bounded approximation where the window is certainly rejected.
#include "detector/kernels_avx512.h"

#if defined(__x86_64__) && defined(FACESCAN_HAVE_AVX512)

#include <immintrin.h>

#include <cmath>

#include "detector/first_stage.h"

namespace facescan {

namespace {

constexpr int kHalf = kWindow / 2;

constexpr int roundUp(int value, int step) {
    return (value + step - 1) / step * step;
}

// quads[i] = p[i] | p[i + 1] << 8 | p[i + 2] << 16 | p[i + 3] << 24 for
// i < end (a multiple of 16): the unsigned operand of one dot product over
// four adjacent taps.  Each 128-bit lane picks its four quads out of the
// 16 bytes loaded for it; lanes 0 and 1 read from i, lanes 2 and 3 from
// i + 8, so no lane needs a byte past the 11th of its load.
void preparePixelQuads(const uint8_t* p, int end, int32_t* quads) {
    const __m512i pick = _mm512_set_epi8(10, 9, 8, 7, 9, 8, 7, 6, 8, 7, 6, 5, 7, 6, 5, 4,  // lane 3
                                         6, 5, 4, 3, 5, 4, 3, 2, 4, 3, 2, 1, 3, 2, 1, 0,   // lane 2
                                         10, 9, 8, 7, 9, 8, 7, 6, 8, 7, 6, 5, 7, 6, 5, 4,  // lane 1
                                         6, 5, 4, 3, 5, 4, 3, 2, 4, 3, 2, 1, 3, 2, 1, 0);  // lane 0
    for (int i = 0; i < end; i += 16) {
        const __m256i low = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
        const __m256i high = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 8)));
        const __m512i bytes = _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
        _mm512_storeu_si512(quads + i, _mm512_shuffle_epi8(bytes, pick));
    }
}

// The horizontal weights of the three units as dot-product operands: taps
// 4g to 4g + 3 in group g, the taps past 18 zero.
struct QuadWeights {
    __m512i group[3][kTapQuads];
};

QuadWeights quadWeights() {
    QuadWeights w;
    for (int u = 0; u < 3; ++u)
        for (int g = 0; g < kTapQuads; ++g) w.group[u][g] = _mm512_set1_epi32(int32_t(horizontalTapQuad(u, g)));
    return w;
}

const QuadWeights& horizontalQuadWeights() {
    static const QuadWeights weights = quadWeights();
    return weights;
}

// 32 centres of all three units from the quads of their first taps: each
// dot product adds four exact products to the exact 32-bit sum, stored as
// the float that holds it exactly.  The quads from x + 4g are cut out of
// three loads at x, x + 16 and x + 32 rather than loaded across cache lines.
inline void rowBlock32(const int32_t* quads, const __m512i w[3][kTapQuads], float* const out[3], int x) {
    const __m512i a = _mm512_loadu_si512(quads);
    const __m512i b = _mm512_loadu_si512(quads + 16);
    const __m512i c = _mm512_loadu_si512(quads + 32);
    const __m512i first[kTapQuads] = {a, _mm512_alignr_epi32(b, a, 4), _mm512_alignr_epi32(b, a, 8),
                                       _mm512_alignr_epi32(b, a, 12), b};
    const __m512i second[kTapQuads] = {b, _mm512_alignr_epi32(c, b, 4), _mm512_alignr_epi32(c, b, 8),
                                        _mm512_alignr_epi32(c, b, 12), c};
    __m512i acc[3][2];
    for (int u = 0; u < 3; ++u) acc[u][0] = acc[u][1] = _mm512_setzero_si512();
#pragma GCC unroll 5
    for (int g = 0; g < kTapQuads; ++g) {
#pragma GCC unroll 3
        for (int u = 0; u < 3; ++u) {
            acc[u][0] = _mm512_dpbusd_epi32(acc[u][0], first[g], w[u][g]);
            acc[u][1] = _mm512_dpbusd_epi32(acc[u][1], second[g], w[u][g]);
        }
    }
    for (int u = 0; u < 3; ++u) {
        _mm512_storeu_ps(out[u] + x, _mm512_cvtepi32_ps(acc[u][0]));
        _mm512_storeu_ps(out[u] + x + 16, _mm512_cvtepi32_ps(acc[u][1]));
    }
}

// Vertical taps of one unit for 16 centres of rows of centres at once:
// each ring row is loaded once and multiplied by tap j - r for row r below
// the first.  Every output sums its 19 products in increasing j from zero,
// each product and sum rounded, as the scalar twin does.  One vector a row
// keeps the 19 weights and the sums in registers.
template <int outputRows>
void columnBlock16(const float* const* rows, const __m512 weights[kWindow], float* const* out, int x) {
    __m512 acc[outputRows];
    for (int r = 0; r < outputRows; ++r) acc[r] = _mm512_setzero_ps();
#pragma GCC unroll 32
    for (int j = 0; j < kWindow + outputRows - 1; ++j) {
        const __m512 v = _mm512_loadu_ps(rows[j] + x);
#pragma GCC unroll 4
        for (int r = 0; r < outputRows; ++r) {
            if (j - r < 0 || j - r >= kWindow) continue;
            acc[r] = _mm512_add_ps(acc[r], _mm512_mul_ps(v, weights[j - r]));
        }
        // Keeps the rows' sums step by step side by side: left to itself
        // the compiler runs each row's 19 dependent sums one row after the
        // other, and the processor waits on each.
#pragma GCC unroll 4
        for (int r = 0; r < outputRows; ++r) asm("" : "+v"(acc[r]));
    }
    for (int r = 0; r < outputRows; ++r) _mm512_storeu_ps(out[3 * r] + x, acc[r]);
}

template <int outputRows>
void columnPass(const float* const* rows, const __m512 weights[kWindow], int end, float* const* out) {
    for (int x = kHalf; x < end; x += 16) columnBlock16<outputRows>(rows, weights, out, x);
}

} // namespace

// The centres run in blocks of 32, to column 9 + count rounded up to 32;
// the quads they read reach index count + 46 and the pixels count + 54,
// within the row's padding.
void firstStageRowPassAvx512(const uint8_t* row, int width, int32_t* quads, float* const out[3]) {
    const int end = roundUp(width - 2 * kHalf, 32);
    preparePixelQuads(row, end + 16, quads);
    // The fifteen weight vectors stay in registers for the whole row.
    __m512i w[3][kTapQuads];
    for (int u = 0; u < 3; ++u)
        for (int g = 0; g < kTapQuads; ++g) w[u][g] = horizontalQuadWeights().group[u][g];
    for (int x = 0; x < end; x += 32) rowBlock32(quads + x, w, out, kHalf + x);
}

void firstStageColumnPassAvx512(const float* const rows[3 * kBandRingRows], int outputRows, int count,
                                float* const out[3 * kCentreRowsAtOnce]) {
    static_assert(kCentreRowsAtOnce == 4, "the passes below cover 1 to 4 rows");
    const int end = kHalf + roundUp(count, 32);
    for (int u = 0; u < 3; ++u) {
        const float* const* unitRows = rows + u * kBandRingRows;
        __m512 weights[kWindow];
        for (int j = 0; j < kWindow; ++j) weights[j] = _mm512_set1_ps(float(kFirstStageUnits[u].vertical[j]));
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

struct WindowBlock {
    __m512 m, r, response[3];
};

// The lanes of one block of sixteen windows within the row; the others
// are read as zeros, and a zero inverse deviation never passes.
WindowBlock loadBlock(const float* means, const float* invDevs, const float* const responses[3], int i,
                      __mmask16 inRow) {
    return WindowBlock{_mm512_maskz_loadu_ps(inRow, means + i), _mm512_maskz_loadu_ps(inRow, invDevs + i),
                       {_mm512_maskz_loadu_ps(inRow, responses[0] + i), _mm512_maskz_loadu_ps(inRow, responses[1] + i),
                        _mm512_maskz_loadu_ps(inRow, responses[2] + i)}};
}

// The units' exponents z = -0.005 d of `blocks` blocks of sixteen windows,
// d and z exactly as the scalar score forms them; unit u of block b in
// z[3b + u].
template <int blocks>
void unitArguments(const WindowBlock w[blocks], __m512 z[3 * blocks]) {
#pragma GCC unroll 4
    for (int b = 0; b < blocks; ++b) {
        const __m512 v = _mm512_mul_ps(_mm512_set1_ps(2.0f), w[b].r);
#pragma GCC unroll 3
        for (int u = 0; u < 3; ++u) {
            const FirstStageUnit& unit = kFirstStageUnits[u];
            const __m512 centred = _mm512_sub_ps(w[b].response[u], _mm512_mul_ps(_mm512_set1_ps(unit.k), w[b].m));
            const __m512 d = _mm512_sub_ps(_mm512_set1_ps(unit.c),
                                           _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(unit.s), v), centred));
            z[3 * b + u] = _mm512_mul_ps(_mm512_set1_ps(float(kKernelScale)), d);
        }
    }
}

// The bound's terms alpha_u exp(z_u) of the three units for `blocks`
// blocks of sixteen windows, unit u of block b in t[3b + u].  The scores
// take their time from how many operations of the multiplying pipes lie
// between a window's loads and its decision, so each step here is chosen
// for few of them and a short chain, its roundings free:
// - y = z log2 e straight from the window's values as y0 - yr r c for
//   c = response - k m, in three fused steps: it and the scalar's z, each
//   with its own roundings, differ by a few units in their last places,
//   under 3e-5 of the exponential for |z| <= 87;
// - exp(z) = 2^n 2^f with n = round(y) and f = y - n, exact;
// - 2^f = e^(f ln 2) from the AVX2 kernel's polynomial in r = f ln 2
//   (5e-7), written in f, its two halves side by side and alpha folded
//   into its coefficients;
// - no clamp: past |z| = 87 a term is infinite, NaN, of either sign or
//   zero where exp(z) underflows, and an extreme one shows in the terms'
//   magnitude, which sends the window to the exact score.
template <int blocks>
void approximateTerms(const WindowBlock w[blocks], __m512 t[3 * blocks]) {
    constexpr int chains = 3 * blocks;
    __m512 n[chains], f[chains], f2[chains];
#pragma GCC unroll 4
    for (int b = 0; b < blocks; ++b) {
#pragma GCC unroll 3
        for (int u = 0; u < 3; ++u) {
            const FirstStageBoundTerm& term = kFirstStageBoundTerms[u];
            const __m512 c = _mm512_fnmadd_ps(_mm512_set1_ps(kFirstStageUnits[u].k), w[b].m, w[b].response[u]);
            const __m512 y = _mm512_fnmadd_ps(_mm512_set1_ps(term.yr), _mm512_mul_ps(w[b].r, c), _mm512_set1_ps(term.y0));
            n[3 * b + u] = _mm512_roundscale_ps(y, _MM_FROUND_TO_NEAREST_INT);
            f[3 * b + u] = _mm512_sub_ps(y, n[3 * b + u]);
        }
    }
#pragma GCC unroll 12
    for (int c = 0; c < chains; ++c) f2[c] = _mm512_mul_ps(f[c], f[c]);
#pragma GCC unroll 12
    for (int c = 0; c < chains; ++c) {
        const FirstStageBoundTerm& term = kFirstStageBoundTerms[c % 3];
        const __m512 high =
            _mm512_fmadd_ps(_mm512_set1_ps(term.polynomial[0]), f[c], _mm512_set1_ps(term.polynomial[1]));
        const __m512 low = _mm512_fmadd_ps(_mm512_set1_ps(term.polynomial[2]), f[c], _mm512_set1_ps(term.polynomial[3]));
        const __m512 p = _mm512_fmadd_ps(high, f2[c], low);
        const __m512 linear = _mm512_fmadd_ps(_mm512_set1_ps(term.linear[1]), f[c], _mm512_set1_ps(term.linear[0]));
        t[c] = _mm512_scalef_ps(_mm512_fmadd_ps(p, f2[c], linear), n[c]);
    }
}

// For `blocks` blocks of sixteen windows, the lanes that may pass: not
// flat, and a score that the approximation cannot place at or below the
// threshold.  Bit 16b + i stands for lane i of block b.
template <int blocks>
uint32_t undecidedLanes(const WindowBlock w[blocks], __m512 limit) {
    __m512 terms[3 * blocks];
    approximateTerms<blocks>(w, terms);
    const __m512 edge = _mm512_sub_ps(limit, _mm512_set1_ps(1e-30f));
    uint32_t mask = 0;
#pragma GCC unroll 4
    for (int b = 0; b < blocks; ++b) {
        const __m512* t = terms + 3 * b;
        const __m512 score = _mm512_add_ps(_mm512_add_ps(t[0], t[1]), t[2]);
        const __m512 magnitude =
            _mm512_add_ps(_mm512_add_ps(_mm512_abs_ps(t[0]), _mm512_abs_ps(t[1])), _mm512_abs_ps(t[2]));
        // The approximations and the roundings of the sum stay well below
        // 1e-4 of the terms' magnitude; inside that band (less 1e-30 for
        // terms that underflow) the exact score decides, as it does wherever
        // a term overflowed or its argument was extreme (the magnitude
        // infinite or NaN).
        const __m512 reach = _mm512_fmadd_ps(magnitude, _mm512_set1_ps(1e-4f), score);
        const __mmask16 undecided = _mm512_cmp_ps_mask(reach, edge, _CMP_GT_OQ) |
                                    _mm512_cmp_ps_mask(magnitude, _mm512_set1_ps(INFINITY), _CMP_NLT_UQ);
        const __mmask16 live = undecided & _mm512_cmp_ps_mask(w[b].r, _mm512_setzero_ps(), _CMP_GT_OQ);
        mask |= uint32_t(live) << (16 * b);
    }
    return mask;
}

// exp(x) in double precision for eight lanes, within 1e-15 of the true
// value for |x| <= 700: x = n ln 2 + r with |r| <= ln 2 / 2, the product
// n ln 2 taken off in two fused steps, e^r from its Taylor series to the
// 12th power (truncated at 2e-16) and the scale 2^n applied exactly.
__m512d exponential8(__m512d x) {
    const __m512d n = _mm512_roundscale_pd(_mm512_mul_pd(x, _mm512_set1_pd(1.4426950408889634)),
                                           _MM_FROUND_TO_NEAREST_INT);
    __m512d r = _mm512_fnmadd_pd(n, _mm512_set1_pd(6.93147180559945286e-01), x);
    r = _mm512_fnmadd_pd(n, _mm512_set1_pd(2.31904681384629956e-17), r);
    __m512d p = _mm512_set1_pd(kExactExpSeries[12]);
#pragma GCC unroll 12
    for (int k = 11; k >= 0; --k) p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(kExactExpSeries[k]));
    return _mm512_scalef_pd(p, n);
}

// float(exp(double(z))) for eight lanes, the bits the scalar score's
// library exponential gives, and in safe the lanes for which that is
// certain: the argument within +-700 and every value within 2^-40 of ours
// (the library's and ours are both far closer than that to the true
// exponential) rounding to the same float.  The other lanes are for the
// library to decide.
__m256 exactExponential8(__m256 z, __mmask8& safe) {
    const __m512d x = _mm512_cvtps_pd(z);
    const __mmask8 inRange = _mm512_cmp_pd_mask(_mm512_abs_pd(x), _mm512_set1_pd(700.0), _CMP_LE_OQ);
    const __m512d e = exponential8(_mm512_maskz_mov_pd(inRange, x));
    const __m256 below = _mm512_cvtpd_ps(_mm512_mul_pd(e, _mm512_set1_pd(1.0 - 0x1p-40)));
    const __m256 above = _mm512_cvtpd_ps(_mm512_mul_pd(e, _mm512_set1_pd(1.0 + 0x1p-40)));
    safe = inRange & _mm256_cmp_ps_mask(below, above, _CMP_EQ_OQ);
    return _mm512_cvtpd_ps(e);
}

// The windows the bound could not reject, gathered in column order with
// their exponents, so that the exact exponentials run on eight such
// windows at a time: taken where they lie, eight lanes holding a single
// one of them cost as much as eight.
struct UndecidedWindows {
    static constexpr int kFlushAt = 32; // a step adds at most 32
    alignas(64) float z[3][kFlushAt + 32];
    alignas(64) int32_t column[kFlushAt + 32];
    int count = 0;

    // The lanes of one block of sixteen windows from column first.
    void add(__mmask16 lanes, const __m512 blockZ[3], int first) {
        if (lanes == 0) return;
        for (int u = 0; u < 3; ++u) _mm512_storeu_ps(z[u] + count, _mm512_maskz_compress_ps(lanes, blockZ[u]));
        const __m512i columns = _mm512_add_epi32(_mm512_set1_epi32(first),
                                                 _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
        _mm512_storeu_si512(column + count, _mm512_maskz_compress_epi32(lanes, columns));
        count += __builtin_popcount(lanes);
    }

    // The exact scores of the eight windows from i on (fewer at the end),
    // in the scalar score's steps; those that pass are listed in order.  A
    // window whose vector exponential is not sure takes the scalar score.
    int listGroup(int i, const float* means, const float* invDevs, const float* const responses[3], float threshold,
                  float* scores, int32_t* columns, int passing) const {
        const int n = count - i < 8 ? count - i : 8;
        const __mmask8 wanted = __mmask8((1u << n) - 1);
        __m256 terms[3];
        __mmask8 safe = 0xff;
        for (int u = 0; u < 3; ++u) {
            __mmask8 sure;
            const __m256 e = exactExponential8(_mm256_loadu_ps(z[u] + i), sure);
            safe &= sure;
            terms[u] = _mm256_mul_ps(_mm256_set1_ps(kFirstStageUnits[u].alpha), e);
        }
        alignas(32) float score[8];
        _mm256_store_ps(score, _mm256_add_ps(_mm256_add_ps(terms[0], terms[1]), terms[2]));
        for (uint32_t unsure = wanted & ~safe; unsure != 0; unsure &= unsure - 1) {
            const int k = __builtin_ctz(unsure);
            const int c = column[i + k];
            score[k] = firstStageScore(means[c], invDevs[c], responses[0][c], responses[1][c], responses[2][c]);
        }
        const __m256 all = _mm256_load_ps(score);
        const __mmask8 pass = wanted & _mm256_cmp_ps_mask(all, _mm256_set1_ps(threshold), _CMP_GT_OQ);
        _mm256_mask_compressstoreu_ps(scores + passing, pass, all);
        _mm256_mask_compressstoreu_epi32(columns + passing, pass, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(column + i)));
        return passing + __builtin_popcount(pass);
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

// 32 windows a step, so the two blocks' exponentials overlap; a step whose
// windows are all flat is passed over before any arithmetic.  The windows
// the bound cannot reject are scored exactly eight at a time as they
// gather, in column order.
int firstStageRowAvx512(const float* means, const float* invDevs, const float* responseA, const float* responseB,
                        const float* responseC, int count, float threshold, float* scores, int32_t* columns) {
    const float* const responses[3] = {responseA, responseB, responseC};
    const __m512 limit = _mm512_set1_ps(threshold);
    UndecidedWindows undecided;
    int passing = 0;
    for (int i = 0; i < count; i += 32) {
        const int left = count - i;
        const __mmask16 first = left >= 16 ? __mmask16(0xffff) : __mmask16((1u << left) - 1);
        const __mmask16 second = left >= 32 ? __mmask16(0xffff) : left > 16 ? __mmask16((1u << (left - 16)) - 1) : 0;
        const __mmask16 live =
            _mm512_mask_cmp_ps_mask(first, _mm512_maskz_loadu_ps(first, invDevs + i), _mm512_setzero_ps(), _CMP_GT_OQ) |
            _mm512_mask_cmp_ps_mask(second, _mm512_maskz_loadu_ps(second, invDevs + i + 16), _mm512_setzero_ps(),
                                    _CMP_GT_OQ);
        if (live == 0) continue;
        const WindowBlock w[2] = {loadBlock(means, invDevs, responses, i, first),
                                  loadBlock(means, invDevs, responses, i + 16, second)};
        const uint32_t mask = undecidedLanes<2>(w, limit);
        if (mask == 0) continue;
        __m512 z[6];
        unitArguments<2>(w, z);
        undecided.add(__mmask16(mask), z, i);
        undecided.add(__mmask16(mask >> 16), z + 3, i + 16);
        if (undecided.count >= UndecidedWindows::kFlushAt)
            passing = undecided.flush(false, means, invDevs, responses, threshold, scores, columns, passing);
    }
    return undecided.flush(true, means, invDevs, responses, threshold, scores, columns, passing);
}

} // namespace facescan

#endif
