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

// The integers wrap where the scalar twin's do not, but the sums are the
// same; the last steps, fewer than eight, are the scalar twin's.
void windowSumsStepAvx2(const uint32_t* enteringSums, const uint32_t* enteringSquareSums, const uint32_t* leavingSums,
                        const uint32_t* leavingSquareSums, int count, uint32_t* windowSums, uint32_t* windowSquareSums) {
    auto load = [](const uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); };
    int x = 0;
    for (; x + 8 <= count; x += 8) {
        const __m256i s = _mm256_add_epi32(load(windowSums + x), _mm256_sub_epi32(load(enteringSums + x), load(leavingSums + x)));
        const __m256i q = _mm256_add_epi32(load(windowSquareSums + x),
                                           _mm256_sub_epi32(load(enteringSquareSums + x), load(leavingSquareSums + x)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(windowSums + x), s);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(windowSquareSums + x), q);
    }
    windowSumsStepScalar(enteringSums + x, enteringSquareSums + x, leavingSums + x, leavingSquareSums + x, count - x,
                         windowSums + x, windowSquareSums + x);
}

namespace {

// Running sums within eight lanes: lane i gets the sum of lanes 0 to i.
__m256i inclusiveSums8(__m256i v) {
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 4));
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 8));
    // The upper four lanes add the last of the lower four.
    return _mm256_add_epi32(v, _mm256_permute2x128_si256(_mm256_shuffle_epi32(v, 0xff), v, 0x08));
}

} // namespace

// The running sums of the scalar twin eight steps at a time: the sum at
// x + 1 is the one at x plus the entering pixel p[x + 10] less the leaving
// p[x - 9], so the eight sums after x are the sum at x plus the running
// sums of their eight differences.  The integers wrap where the scalar
// twin's do not, but their sums are the same.  The last steps, fewer than
// eight, are the scalar twin's, so no pixel past the row is read.
void windowRowSumsAvx2(const uint8_t* p, int width, uint32_t* sums, uint32_t* squareSums) {
    constexpr int kHalf = kWindow / 2;
    firstWindowRowSums(p, sums, squareSums);
    const int last = width - kHalf - 1;
    __m256i carry = _mm256_set1_epi32(int32_t(sums[kHalf]));
    __m256i squareCarry = _mm256_set1_epi32(int32_t(squareSums[kHalf]));
    int x = kHalf;
    for (; x + 8 <= last; x += 8) {
        const __m256i entering =
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + x + kHalf + 1)));
        const __m256i leaving = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + x - kHalf)));
        const __m256i step = _mm256_sub_epi32(entering, leaving);
        const __m256i squareStep =
            _mm256_sub_epi32(_mm256_mullo_epi32(entering, entering), _mm256_mullo_epi32(leaving, leaving));
        const __m256i next = _mm256_add_epi32(carry, inclusiveSums8(step));
        const __m256i squareNext = _mm256_add_epi32(squareCarry, inclusiveSums8(squareStep));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + x + 1), next);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(squareSums + x + 1), squareNext);
        carry = _mm256_permutevar8x32_epi32(next, _mm256_set1_epi32(7));
        squareCarry = _mm256_permutevar8x32_epi32(squareNext, _mm256_set1_epi32(7));
    }
    continueWindowRowSums(p, x, last, sums, squareSums);
}

} // namespace facescan

#endif
