// Window means and inverse deviations, and the 19-pixel row sums, in
// AVX-512: exact integers and the scalar operations in the same order, so
// the same bits.
#include "detector/kernels_avx512.h"

#if defined(__x86_64__) && defined(FACESCAN_HAVE_AVX512)

#include <immintrin.h>

#include "detector/window_statistics.h"

namespace facescan {

namespace {

constexpr int kHalf = kWindow / 2;

// 16 windows' outputs: the mean as S x (1/361) in single precision, and
// d = 361 Q - S^2, below 2^34 and so exact in double precision, tested
// against the flat limit before its conversion to single precision.
void windowOutputs16(__m512i s, __m512i q, __mmask16 lanes, float* means, float* invDevs) {
    _mm512_mask_storeu_ps(means, lanes, _mm512_mul_ps(_mm512_cvtepi32_ps(s), _mm512_set1_ps(1.0f / 361.0f)));
    __m256 parts[2];
    __mmask8 passes[2];
    for (int half = 0; half < 2; ++half) {
        const __m256i s8 = half == 0 ? _mm512_castsi512_si256(s) : _mm512_extracti64x4_epi64(s, 1);
        const __m256i q8 = half == 0 ? _mm512_castsi512_si256(q) : _mm512_extracti64x4_epi64(q, 1);
        const __m512d sd = _mm512_cvtepi32_pd(s8);
        const __m512d d = _mm512_sub_pd(_mm512_mul_pd(_mm512_set1_pd(361.0), _mm512_cvtepi32_pd(q8)),
                                        _mm512_mul_pd(sd, sd));
        parts[half] = _mm512_cvtpd_ps(d);
        passes[half] = _mm512_cmp_pd_mask(d, _mm512_set1_pd(double(kFlatLimit)), _CMP_GT_OQ);
    }
    const __m512 d = _mm512_castpd_ps(
        _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(parts[0])), _mm256_castps_pd(parts[1]), 1));
    const __mmask16 pass = __mmask16(passes[0] | (unsigned(passes[1]) << 8));
    const __m512 inv = _mm512_sqrt_ps(_mm512_div_ps(_mm512_set1_ps(kSquaredWindowPixels), d));
    _mm512_mask_storeu_ps(invDevs, lanes, _mm512_mask_blend_ps(pass, _mm512_set1_ps(kFlatWindow), inv));
}

// Running sums within sixteen lanes: lane i gets the sum of lanes 0 to i.
__m512i inclusiveSums16(__m512i v) {
    const __m512i zero = _mm512_setzero_si512();
    v = _mm512_add_epi32(v, _mm512_alignr_epi32(v, zero, 15));
    v = _mm512_add_epi32(v, _mm512_alignr_epi32(v, zero, 14));
    v = _mm512_add_epi32(v, _mm512_alignr_epi32(v, zero, 12));
    return _mm512_add_epi32(v, _mm512_alignr_epi32(v, zero, 8));
}

} // namespace

// Sums stay below 2^31, so the signed conversions are exact; the last
// block's lanes past count are neither read nor written.
void windowOutputsAvx512(const uint32_t* sums, const uint32_t* squareSums, int count, float* means, float* invDevs) {
    for (int i = 0; i < count; i += 16) {
        const int left = count - i;
        const __mmask16 lanes = left >= 16 ? __mmask16(0xffff) : __mmask16((1u << left) - 1);
        windowOutputs16(_mm512_maskz_loadu_epi32(lanes, sums + i), _mm512_maskz_loadu_epi32(lanes, squareSums + i),
                        lanes, means + i, invDevs + i);
    }
}

// The integers wrap where the scalar twin's do not, but the sums are the
// same; the last block's lanes past count are neither read nor written.
void windowSumsStepAvx512(const uint32_t* enteringSums, const uint32_t* enteringSquareSums,
                          const uint32_t* leavingSums, const uint32_t* leavingSquareSums, int count,
                          uint32_t* windowSums, uint32_t* windowSquareSums) {
    for (int x = 0; x < count; x += 16) {
        const int left = count - x;
        const __mmask16 lanes = left >= 16 ? __mmask16(0xffff) : __mmask16((1u << left) - 1);
        auto load = [lanes](const uint32_t* p) { return _mm512_maskz_loadu_epi32(lanes, p); };
        const __m512i s =
            _mm512_add_epi32(load(windowSums + x), _mm512_sub_epi32(load(enteringSums + x), load(leavingSums + x)));
        const __m512i q = _mm512_add_epi32(load(windowSquareSums + x),
                                           _mm512_sub_epi32(load(enteringSquareSums + x), load(leavingSquareSums + x)));
        _mm512_mask_storeu_epi32(windowSums + x, lanes, s);
        _mm512_mask_storeu_epi32(windowSquareSums + x, lanes, q);
    }
}

// The running sums of the scalar twin sixteen steps at a time: the sum at
// x + 1 is the one at x plus the entering pixel p[x + 10] less the leaving
// p[x - 9], so the sixteen sums after x are the sum at x plus the running
// sums of their sixteen differences.  The integers wrap where the scalar
// twin's do not, but their sums are the same.  The last block's loads and
// stores are masked to the row.
void windowRowSumsAvx512(const uint8_t* p, int width, uint32_t* sums, uint32_t* squareSums) {
    firstWindowRowSums(p, sums, squareSums);
    const int last = width - kHalf - 1;
    __m512i carry = _mm512_set1_epi32(int32_t(sums[kHalf]));
    __m512i squareCarry = _mm512_set1_epi32(int32_t(squareSums[kHalf]));
    for (int x = kHalf; x < last; x += 16) {
        const int left = last - x;
        const __mmask16 lanes = left >= 16 ? __mmask16(0xffff) : __mmask16((1u << left) - 1);
        const __m512i entering = _mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(lanes, p + x + kHalf + 1));
        const __m512i leaving = _mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(lanes, p + x - kHalf));
        const __m512i step = _mm512_sub_epi32(entering, leaving);
        const __m512i squareStep =
            _mm512_sub_epi32(_mm512_mullo_epi32(entering, entering), _mm512_mullo_epi32(leaving, leaving));
        const __m512i next = _mm512_add_epi32(carry, inclusiveSums16(step));
        const __m512i squareNext = _mm512_add_epi32(squareCarry, inclusiveSums16(squareStep));
        _mm512_mask_storeu_epi32(sums + x + 1, lanes, next);
        _mm512_mask_storeu_epi32(squareSums + x + 1, lanes, squareNext);
        carry = _mm512_permutexvar_epi32(_mm512_set1_epi32(15), next);
        squareCarry = _mm512_permutexvar_epi32(_mm512_set1_epi32(15), squareNext);
    }
}

} // namespace facescan

#endif
