// Window means and inverse deviations in AVX2, the scalar operations in the
// same order, so the same bits.
#include "detector/kernels_avx2.h"

#if defined(__x86_64__) && defined(FACESCAN_HAVE_AVX2)

#include <immintrin.h>

#include "detector/window_statistics.h"

namespace facescan {

// The level's centre columns arrive as one run: a level 40 pixels wide gives 22 windows, two
// vectors of eight here and six for the scalar tail.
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
            // The largest S is 361 x 255 = 92055, so S^2 and 361 Q each stay near 8.5e9 and
            // neither product nor their difference is rounded.
            const __m256d d = _mm256_sub_pd(_mm256_mul_pd(_mm256_set1_pd(361.0), _mm256_cvtepi32_pd(q4)),
                                            _mm256_mul_pd(sd, sd));
            // This is the one rounding to single, matching the scalar cast from int64_t.
            parts[half] = _mm256_cvtpd_ps(d);
            // A 64-bit comparison mask cannot be narrowed to 32 bits as a float, so it becomes 1.0
            // or 0.0 first; comparing with zero below turns it back into a full mask.
            passes[half] = _mm256_cvtpd_ps(_mm256_and_pd(_mm256_cmp_pd(d, threshold, _CMP_GT_OQ), _mm256_set1_pd(1.0)));
        }
        const __m256 d = _mm256_set_m128(parts[1], parts[0]);
        const __m256 pass = _mm256_cmp_ps(_mm256_set_m128(passes[1], passes[0]), _mm256_setzero_ps(), _CMP_GT_OQ);
        // A uniform window has d = 0 and yields infinity here; the blend replaces that lane with
        // kFlatWindow.
        const __m256 inv = _mm256_sqrt_ps(_mm256_div_ps(numerator, d));
        _mm256_storeu_ps(invDevs + i, _mm256_blendv_ps(flat, inv, pass));
    }
    // The zero to seven windows left over go through the scalar code, so nothing is read or
    // written past count.
    windowOutputsScalar(sums + i, squareSums + i, count - i, means + i, invDevs + i);
}

} // namespace facescan

#endif
