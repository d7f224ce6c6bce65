// kernelExp in eight AVX2 lanes, step for step the scalar function, so the
// same bits; shared by the network stages and the last stage.
#pragma once

#include <immintrin.h>

#include "detector/kernel_exp.h"

namespace facescan {

// kernelExp in eight lanes of each of kChains registers, in place, step for
// step.  Lanes below kExpLow may hold any n; their scale is masked off.
// Each step is taken for every register before the next, so that their
// chains of dependent steps overlap.
template <int kChains>
inline void kernelExps8(__m256 x[kChains]) {
    __m256 nan[kChains], low[kChains], clamped[kChains], n[kChains], r[kChains], p[kChains];
#pragma GCC unroll 8
    for (int c = 0; c < kChains; ++c) {
        nan[c] = _mm256_cmp_ps(x[c], x[c], _CMP_UNORD_Q);
        low[c] = _mm256_cmp_ps(x[c], _mm256_set1_ps(kExpLow), _CMP_LT_OQ);
        clamped[c] = _mm256_min_ps(x[c], _mm256_set1_ps(kExpHigh));
        n[c] = _mm256_floor_ps(_mm256_add_ps(_mm256_mul_ps(clamped[c], _mm256_set1_ps(kExpLog2e)), _mm256_set1_ps(0.5f)));
    }
#pragma GCC unroll 8
    for (int c = 0; c < kChains; ++c) r[c] = _mm256_sub_ps(clamped[c], _mm256_mul_ps(n[c], _mm256_set1_ps(kExpLn2High)));
#pragma GCC unroll 8
    for (int c = 0; c < kChains; ++c) r[c] = _mm256_sub_ps(r[c], _mm256_mul_ps(n[c], _mm256_set1_ps(kExpLn2Low)));
#pragma GCC unroll 8
    for (int c = 0; c < kChains; ++c) p[c] = _mm256_set1_ps(kExpPolynomial[0]);
#pragma GCC unroll 5
    for (int i = 1; i < 6; ++i) {
#pragma GCC unroll 8
        for (int c = 0; c < kChains; ++c) p[c] = _mm256_add_ps(_mm256_mul_ps(p[c], r[c]), _mm256_set1_ps(kExpPolynomial[i]));
    }
#pragma GCC unroll 8
    for (int c = 0; c < kChains; ++c) {
        const __m256 er = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(p[c], _mm256_mul_ps(r[c], r[c])), r[c]), _mm256_set1_ps(1.0f));
        const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n[c]), _mm256_set1_epi32(127)), 23);
        const __m256 e = _mm256_andnot_ps(low[c], _mm256_mul_ps(er, _mm256_castsi256_ps(bits)));
        x[c] = _mm256_blendv_ps(e, x[c], nan[c]);
    }
}

inline __m256 kernelExp8(__m256 x) {
    kernelExps8<1>(&x);
    return x;
}

// float(double(d) x kKernelScale) in eight lanes: the units' exponent, its
// product formed in double precision and rounded to single, as the scalar
// steps form it.
inline __m256 kernelArgument8(__m256 d) {
    const __m256d scale = _mm256_set1_pd(kKernelScale);
    const __m128 low = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(d)), scale));
    const __m128 high = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(d, 1)), scale));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
}

} // namespace facescan
