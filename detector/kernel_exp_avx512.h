// kernelExp in sixteen AVX-512 lanes, step for step the scalar function, so
// the same bits; shared by the network stages and the last stage.  Uses
// AVX-512 F only.
#pragma once

#include <immintrin.h>

#include "detector/detector_state.h"
#include "detector/kernel_exp.h"

namespace facescan {

// kernelExp in sixteen lanes of each of kChains registers, in place, step
// for step.  Lanes below kExpLow may hold any n; their scale is masked off.
// Each step is taken for every register before the next, so that the
// registers' chains of dependent steps overlap: one chain alone would wait
// on each step's latency, and the processor cannot hold enough of the
// following work in flight to cover it.
template <int kChains>
inline void kernelExps16(__m512 x[kChains]) {
    __mmask16 nan[kChains], low[kChains];
    __m512 clamped[kChains], n[kChains], r[kChains], p[kChains];
#pragma GCC unroll 16
    for (int c = 0; c < kChains; ++c) {
        nan[c] = _mm512_cmp_ps_mask(x[c], x[c], _CMP_UNORD_Q);
        low[c] = _mm512_cmp_ps_mask(x[c], _mm512_set1_ps(kExpLow), _CMP_LT_OQ);
        clamped[c] = _mm512_min_ps(x[c], _mm512_set1_ps(kExpHigh));
        n[c] = _mm512_roundscale_ps(_mm512_add_ps(_mm512_mul_ps(clamped[c], _mm512_set1_ps(kExpLog2e)), _mm512_set1_ps(0.5f)),
                                    _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    }
#pragma GCC unroll 16
    for (int c = 0; c < kChains; ++c) r[c] = _mm512_sub_ps(clamped[c], _mm512_mul_ps(n[c], _mm512_set1_ps(kExpLn2High)));
#pragma GCC unroll 16
    for (int c = 0; c < kChains; ++c) r[c] = _mm512_sub_ps(r[c], _mm512_mul_ps(n[c], _mm512_set1_ps(kExpLn2Low)));
#pragma GCC unroll 16
    for (int c = 0; c < kChains; ++c) p[c] = _mm512_set1_ps(kExpPolynomial[0]);
#pragma GCC unroll 5
    for (int i = 1; i < 6; ++i) {
#pragma GCC unroll 16
        for (int c = 0; c < kChains; ++c) p[c] = _mm512_add_ps(_mm512_mul_ps(p[c], r[c]), _mm512_set1_ps(kExpPolynomial[i]));
    }
#pragma GCC unroll 16
    for (int c = 0; c < kChains; ++c) {
        const __m512 er = _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(p[c], _mm512_mul_ps(r[c], r[c])), r[c]), _mm512_set1_ps(1.0f));
        const __m512i bits = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n[c]), _mm512_set1_epi32(127)), 23);
        const __m512 e = _mm512_maskz_mul_ps(__mmask16(~low[c]), er, _mm512_castsi512_ps(bits));
        x[c] = _mm512_mask_blend_ps(nan[c], e, x[c]);
    }
}

inline __m512 kernelExp16(__m512 x) {
    kernelExps16<1>(&x);
    return x;
}

inline __m512 kernelArgument16(__m512 d) {
    const __m512d scale = _mm512_set1_pd(kKernelScale);
    const __m256 low = _mm512_cvtpd_ps(_mm512_mul_pd(_mm512_cvtps_pd(_mm512_castps512_ps256(d)), scale));
    const __m256 high = _mm512_cvtpd_ps(
        _mm512_mul_pd(_mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(d), 1))), scale));
    return _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(low)), _mm256_castps_pd(high), 1));
}

} // namespace facescan
