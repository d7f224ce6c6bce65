// The last stage's squared distances in AVX2, folded in the scalar twin's
// order, so the same bits.
#include "detector/kernels_avx2.h"

#if defined(__x86_64__) && defined(FACESCAN_HAVE_AVX2)

#include <immintrin.h>

#include "detector/final_stage.h"
#include "detector/kernel_exp_avx2.h"

namespace facescan {

namespace {

// The squared distances of four scaled patches to one unit: the eight
// partial sums of each patch in registers, folded in the scalar twin's
// order for the four at once, then each patch's last square added.
__m128 unitDistances(const float* const patches[kDistanceBlock], const int8_t* weights, __m256 step) {
    __m256 acc[kDistanceBlock];
    for (__m256& a : acc) a = _mm256_setzero_ps();
    for (int i = 0; i + 8 <= kWindowPixels - 1; i += 8) {
        const __m256 w = _mm256_mul_ps(
            _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(weights + i)))), step);
        for (int k = 0; k < kDistanceBlock; ++k) {
            const __m256 diff = _mm256_sub_ps(_mm256_load_ps(patches[k] + i), w);
            acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(diff, diff));
        }
    }
    // Per patch: four = lower + upper half, then (f0 + f2) + (f1 + f3), as
    // foldPartials does, here with the four patches transposed into lanes.
    __m128 f[kDistanceBlock];
    for (int k = 0; k < kDistanceBlock; ++k) f[k] = _mm_add_ps(_mm256_castps256_ps128(acc[k]), _mm256_extractf128_ps(acc[k], 1));
    _MM_TRANSPOSE4_PS(f[0], f[1], f[2], f[3]);
    const __m128 folded = _mm_add_ps(_mm_add_ps(f[0], f[2]), _mm_add_ps(f[1], f[3]));
    const float lastWeight = static_cast<float>(weights[kWindowPixels - 1]) * _mm256_cvtss_f32(step);
    const __m128 last = _mm_sub_ps(_mm_setr_ps(patches[0][kWindowPixels - 1], patches[1][kWindowPixels - 1],
                                               patches[2][kWindowPixels - 1], patches[3][kWindowPixels - 1]),
                                   _mm_set1_ps(lastWeight));
    return _mm_add_ps(folded, _mm_mul_ps(last, last));
}

} // namespace

float patchDistanceAvx2(const uint8_t patch[kWindowPixels], float invDev, const int8_t weights[kWindowPixels],
                        float dequantScale) {
    const __m256 scale = _mm256_set1_ps(invDev);
    const __m256 step = _mm256_set1_ps(dequantScale);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i + 8 <= kWindowPixels - 1; i += 8) {
        const __m256 p = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(patch + i))));
        const __m256 w = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(weights + i))));
        const __m256 diff = _mm256_sub_ps(_mm256_mul_ps(p, scale), _mm256_mul_ps(w, step));
        acc = _mm256_add_ps(acc, _mm256_mul_ps(diff, diff));
    }
    __m128 four = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
    __m128 two = _mm_add_ps(four, _mm_movehl_ps(four, four));
    const float folded = _mm_cvtss_f32(two) + _mm_cvtss_f32(_mm_shuffle_ps(two, two, 1));
    const float last = static_cast<float>(patch[kWindowPixels - 1]) * invDev -
                       static_cast<float>(weights[kWindowPixels - 1]) * dequantScale;
    return folded + last * last;
}

void finalSumsAvx2(const float* scaledPatches, int patchCount, const NetStage& stage, float* sums) {
    // Missing patches of a short block repeat the first; their lanes are
    // computed and dropped.
    const float* patches[kDistanceBlock];
    for (int k = 0; k < kDistanceBlock; ++k) patches[k] = scaledPatches + (k < patchCount ? k : 0) * kScaledPatchStride;
    const __m256 step = _mm256_set1_ps(stage.dequantScale);
    const __m256d scale = _mm256_set1_pd(kKernelScale);
    for (int32_t u = 0; u < stage.nhidden; ++u) {
        const __m128 d = unitDistances(patches, stage.inputWeights + int64_t(u) * kWindowPixels, step);
        alignas(16) float terms[kDistanceBlock];
        const __m128 z = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(d), scale));
        _mm_store_ps(terms, _mm_mul_ps(kernelExp4(z), _mm_set1_ps(stage.hiddenWeights[u])));
        for (int k = 0; k < patchCount; ++k) sums[k] = sums[k] + terms[k];
    }
}

} // namespace facescan

#endif
