// The network stages' dot products in AVX2: exact integers, so any order of
// summation gives the scalar bits; the unit arithmetic follows the scalar
// steps lane by lane.
#include "detector/kernels_avx2.h"

#if defined(__x86_64__) && defined(FACESCAN_HAVE_AVX2)

#include <immintrin.h>

#include "detector/kernel_exp_avx2.h"
#include "detector/network_stage.h"

namespace facescan {

namespace {

// The four dot products of one unit's weights with four widened patches,
// exact in 32 bits, so their order of summation is free.  The 361 weights
// are read as 22 whole blocks of 16 and one block ending at the last
// weight whose first 7 lanes, counted already, are masked off: nothing is
// read past the unit.
__m128i unitDots(const int16_t* const patches[kDotBlock], const int8_t* weights) {
    constexpr int kLastBlock = kWindowPixels - 16;
    __m256i acc[kDotBlock];
    for (__m256i& a : acc) a = _mm256_setzero_si256();
    for (int i = 0; i + 16 <= kWindowPixels; i += 16) {
        const __m256i w = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + i)));
        for (int k = 0; k < kDotBlock; ++k) {
            const __m256i p = _mm256_load_si256(reinterpret_cast<const __m256i*>(patches[k] + i));
            acc[k] = _mm256_add_epi32(acc[k], _mm256_madd_epi16(p, w));
        }
    }
    const __m256i fresh = _mm256_setr_epi16(0, 0, 0, 0, 0, 0, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i w = _mm256_and_si256(
        fresh, _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + kLastBlock))));
    for (int k = 0; k < kDotBlock; ++k) {
        const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(patches[k] + kLastBlock));
        acc[k] = _mm256_add_epi32(acc[k], _mm256_madd_epi16(p, w));
    }
    const __m256i sums = _mm256_hadd_epi32(_mm256_hadd_epi32(acc[0], acc[1]), _mm256_hadd_epi32(acc[2], acc[3]));
    return _mm_add_epi32(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
}

} // namespace

int32_t patchDotAvx2(const uint8_t patch[kWindowPixels], const int8_t weights[kWindowPixels]) {
    __m256i acc = _mm256_setzero_si256();
    int i = 0;
    for (; i + 16 <= kWindowPixels; i += 16) {
        const __m256i p = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(patch + i)));
        const __m256i w = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + i)));
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(p, w));
    }
    __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4e));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xb1));
    int32_t dot = _mm_cvtsi128_si32(sum);
    for (; i < kWindowPixels; ++i) dot += int32_t(patch[i]) * int32_t(weights[i]);
    return dot;
}

// The unit arithmetic of unitOutput for four candidates at once, each step
// the same single- or double-precision operation, so the same bits; only
// the exponential and the sums stay scalar, the sums in unit order.
void stageSumsAvx2(const int16_t* widenedPatches, int patchCount, const NetStage& stage, const float* means,
                   const float* twiceInvDevs, float* sums) {
    // Missing candidates of a short block repeat the first one; their
    // lanes are computed and dropped.
    const int16_t* patches[kDotBlock];
    float m[kDotBlock], v[kDotBlock];
    for (int k = 0; k < kDotBlock; ++k) {
        const int from = k < patchCount ? k : 0;
        patches[k] = widenedPatches + from * kWidePatchStride;
        m[k] = means[from];
        v[k] = twiceInvDevs[from];
    }
    const __m128 mean = _mm_loadu_ps(m);
    const __m128 twiceInvDev = _mm_loadu_ps(v);
    const __m128 step = _mm_set1_ps(stage.dequantScale);
    const __m256d scale = _mm256_set1_pd(kKernelScale);
    for (int32_t u = 0; u < stage.nhidden; ++u) {
        const __m128i dots = unitDots(patches, stage.inputWeights + int64_t(u) * kWindowPixels);
        __m128 t = _mm_sub_ps(_mm_mul_ps(_mm_cvtepi32_ps(dots), step), _mm_mul_ps(_mm_set1_ps(stage.weightSum[u]), mean));
        t = _mm_mul_ps(t, twiceInvDev);
        const __m128 d = _mm_sub_ps(_mm_set1_ps(stage.weightSquareSum[u] + 361.0f), t);
        alignas(16) float terms[kDotBlock];
        const __m128 z = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(d), scale));
        _mm_store_ps(terms, _mm_mul_ps(kernelExp4(z), _mm_set1_ps(stage.hiddenWeights[u])));
        for (int k = 0; k < patchCount; ++k) sums[k] = sums[k] + terms[k];
    }
}

} // namespace facescan

#endif
