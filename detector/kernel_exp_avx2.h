// kernelExp in four SSE lanes, step for step the scalar function, so the
// same bits; shared by the network stages and the last stage.
#pragma once

#include <immintrin.h>

#include "detector/kernel_exp.h"

namespace facescan {

// kernelExp in four lanes, step for step.
inline __m128 kernelExp4(__m128 x) {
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

} // namespace facescan
