// kernelExp in sixteen AVX-512 lanes, step for step the scalar function, so
// the same bits; shared by the network stages and the last stage.  Uses
// AVX-512 F only.
#pragma once

#include <immintrin.h>

#include "detector/detector_state.h"
#include "detector/kernel_exp.h"

namespace facescan {

// kernelExp in sixteen lanes, step for step.  Lanes below kExpLow may hold
// any n; their scale is masked off.
inline __m512 kernelExp16(__m512 x) {
    const __mmask16 nan = _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
    const __mmask16 low = _mm512_cmp_ps_mask(x, _mm512_set1_ps(kExpLow), _CMP_LT_OQ);
    const __m512 clamped = _mm512_min_ps(x, _mm512_set1_ps(kExpHigh));
    const __m512 n = _mm512_roundscale_ps(_mm512_add_ps(_mm512_mul_ps(clamped, _mm512_set1_ps(kExpLog2e)), _mm512_set1_ps(0.5f)),
                                          _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_sub_ps(clamped, _mm512_mul_ps(n, _mm512_set1_ps(kExpLn2High)));
    r = _mm512_sub_ps(r, _mm512_mul_ps(n, _mm512_set1_ps(kExpLn2Low)));
    const __m512 r2 = _mm512_mul_ps(r, r);
    __m512 p = _mm512_set1_ps(kExpPolynomial[0]);
    for (int i = 1; i < 6; ++i) p = _mm512_add_ps(_mm512_mul_ps(p, r), _mm512_set1_ps(kExpPolynomial[i]));
    const __m512 er = _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(p, r2), r), _mm512_set1_ps(1.0f));
    const __m512i bits = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23);
    const __m512 e = _mm512_maskz_mul_ps(__mmask16(~low), er, _mm512_castsi512_ps(bits));
    return _mm512_mask_blend_ps(nan, e, x);
}

// float(double(d) x kKernelScale) in sixteen lanes: the units' exponent,
// its product formed in double precision and rounded to single, as the
// scalar steps form it.
inline __m512 kernelArgument16(__m512 d) {
    const __m512d scale = _mm512_set1_pd(kKernelScale);
    const __m256 low = _mm512_cvtpd_ps(_mm512_mul_pd(_mm512_cvtps_pd(_mm512_castps512_ps256(d)), scale));
    const __m256 high = _mm512_cvtpd_ps(
        _mm512_mul_pd(_mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(d), 1))), scale));
    return _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(low)), _mm256_castps_pd(high), 1));
}

} // namespace facescan
