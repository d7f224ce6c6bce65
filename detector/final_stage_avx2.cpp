// The last stage's squared distances in AVX2 with FMA, in the scalar twin's
// order and rounding (fused multiply-adds into eight interleaved partial
// sums, folded pairwise), so the same bits.
#include "detector/kernels_avx2.h"

#if defined(__x86_64__) && defined(FACESCAN_HAVE_AVX2)

#include <immintrin.h>

#include "detector/final_stage.h"
#include "detector/kernel_exp_avx2.h"

namespace facescan {

namespace {

constexpr int kBlocks = kWideUnitStride / 8; // 46 blocks of 8, the last holding element 360 and zeros

// Lane k: the eight partial sums of acc[k] folded as the scalar twin folds
// them, ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)).
__m256 foldPartials(const __m256 acc[8]) {
    const __m256 q0 = _mm256_hadd_ps(_mm256_hadd_ps(acc[0], acc[1]), _mm256_hadd_ps(acc[2], acc[3]));
    const __m256 q1 = _mm256_hadd_ps(_mm256_hadd_ps(acc[4], acc[5]), _mm256_hadd_ps(acc[6], acc[7]));
    return _mm256_add_ps(_mm256_permute2f128_ps(q0, q1, 0x20), _mm256_permute2f128_ps(q0, q1, 0x31));
}

// The squared distances of kPatches scaled patches to one unit's scaled
// weights, one register of partial sums per patch; lane k holds patch k's,
// the lanes past kPatches 0.
template <int kPatches>
__m256 unitDistances(const float* patches, const float* weights) {
    __m256 acc[8];
    for (__m256& a : acc) a = _mm256_setzero_ps();
    for (int b = 0; b < kBlocks; ++b) {
        const __m256 w = _mm256_loadu_ps(weights + 8 * b);
        for (int k = 0; k < kPatches; ++k) {
            const __m256 diff = _mm256_sub_ps(_mm256_loadu_ps(patches + k * kScaledPatchStride + 8 * b), w);
            acc[k] = _mm256_fmadd_ps(diff, diff, acc[k]);
        }
    }
    return foldPartials(acc);
}

// Every unit for kPatches patches, each lane's sum over the units in unit
// order.  Units go kUnitsAtOnce at a time, their distances first, then the
// chains of dependent steps from a distance to a unit's output side by
// side, each step for all of them before the next (see kernelExps8).
constexpr int kUnitsAtOnce = 4;

template <int kPatches, int kUnits>
__m256 addUnits(__m256 a, const float* patches, const NetStage& stage, int32_t u) {
    __m256 out[kUnits];
    for (int i = 0; i < kUnits; ++i)
        out[i] = kernelArgument8(unitDistances<kPatches>(patches, stage.scaledWeights + int64_t(u + i) * kWideUnitStride));
    kernelExps8<kUnits>(out);
    for (int i = 0; i < kUnits; ++i) a = _mm256_add_ps(a, _mm256_mul_ps(out[i], _mm256_set1_ps(stage.hiddenWeights[u + i])));
    return a;
}

template <int kPatches>
void blockSums(const float* patches, const NetStage& stage, float* sums) {
    __m256 a = _mm256_loadu_ps(sums);
    int32_t u = 0;
    for (; u + kUnitsAtOnce <= stage.nhidden; u += kUnitsAtOnce) a = addUnits<kPatches, kUnitsAtOnce>(a, patches, stage, u);
    for (; u < stage.nhidden; ++u) a = addUnits<kPatches, 1>(a, patches, stage, u);
    _mm256_storeu_ps(sums, a);
}

using BlockSums = void (*)(const float*, const NetStage&, float*);
constexpr BlockSums kBlockSums[kDistanceBlock + 1] = {nullptr,        blockSums<1>, blockSums<2>,
                                                      blockSums<3>,   blockSums<4>, blockSums<5>,
                                                      blockSums<6>,   blockSums<7>, blockSums<8>};

// Eight bytes ending at the patch's last element, shifted down so that lane
// 0 holds element 360 and the others 0: the last block without a read past
// the 361.
__m256 lastBlock(const uint8_t* bytes, bool isSigned) {
    const __m128i tail = _mm_srli_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + kWindowPixels - 8)), 7);
    return _mm256_cvtepi32_ps(isSigned ? _mm256_cvtepi8_epi32(tail) : _mm256_cvtepu8_epi32(tail));
}

} // namespace

float patchDistanceAvx2(const uint8_t patch[kWindowPixels], float invDev, const int8_t weights[kWindowPixels],
                        float dequantScale) {
    const __m256 scale = _mm256_set1_ps(invDev);
    const __m256 step = _mm256_set1_ps(dequantScale);
    __m256 acc = _mm256_setzero_ps();
    auto addBlock = [&](__m256 p, __m256 w) {
        const __m256 diff = _mm256_sub_ps(_mm256_mul_ps(p, scale), _mm256_mul_ps(w, step));
        acc = _mm256_fmadd_ps(diff, diff, acc);
    };
    for (int i = 0; i + 8 <= kWindowPixels; i += 8) {
        addBlock(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(patch + i)))),
                 _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(weights + i)))));
    }
    addBlock(lastBlock(patch, false), lastBlock(reinterpret_cast<const uint8_t*>(weights), true));
    const __m256 zero = _mm256_setzero_ps();
    const __m256 partials[8] = {acc, zero, zero, zero, zero, zero, zero, zero};
    return _mm256_cvtss_f32(foldPartials(partials));
}

// A block of fewer than kDistanceBlock patches runs the kernel for exactly
// that many; the missing lanes see zero distances and are dropped.
void finalSumsAvx2(const float* scaledPatches, int patchCount, const NetStage& stage, float* sums) {
    if (patchCount < 1 || patchCount > kDistanceBlock) return;
    float a[kDistanceBlock] = {};
    for (int k = 0; k < patchCount; ++k) a[k] = sums[k];
    kBlockSums[patchCount](scaledPatches, stage, a);
    for (int k = 0; k < patchCount; ++k) sums[k] = a[k];
}

} // namespace facescan

#endif
