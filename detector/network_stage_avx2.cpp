// The network stages' dot products in AVX2: exact integers, so any order of
// summation gives the scalar bits; the unit arithmetic follows the scalar
// steps lane by lane, eight candidates to a register.
#include "detector/kernels_avx2.h"

#if defined(__x86_64__) && defined(FACESCAN_HAVE_AVX2)

#include <immintrin.h>

#include "detector/network_stage.h"
#include "detector/unit_lanes_avx2.h"

namespace facescan {

namespace {

constexpr int kBlocks = kWideUnitStride / 16;          // 23 blocks of 16 weights
constexpr int kLastBlockStart = kWindowPixels - 16;     // the last block's 16 pixels end at the patch's end

// Block b of a raw patch widened to 16 bits: the last block is the 16
// pixels that end at the patch's end, whose first 7, counted already, meet
// the zeros that widenUnitWeights puts before the unit's last 9 weights;
// nothing past the patch is read.
__m256i patchBlock(const uint8_t* patch, int b) {
    const uint8_t* start = b + 1 < kBlocks ? patch + 16 * b : patch + kLastBlockStart;
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(start)));
}

// The eight lane sums of each of eight accumulators, lane k of the result
// the sum of acc[k]; exact in 32 bits, so their order is free.
__m256i laneSums(const __m256i acc[8]) {
    const __m256i q0 = _mm256_hadd_epi32(_mm256_hadd_epi32(acc[0], acc[1]), _mm256_hadd_epi32(acc[2], acc[3]));
    const __m256i q1 = _mm256_hadd_epi32(_mm256_hadd_epi32(acc[4], acc[5]), _mm256_hadd_epi32(acc[6], acc[7]));
    return _mm256_add_epi32(_mm256_permute2x128_si256(q0, q1, 0x20), _mm256_permute2x128_si256(q0, q1, 0x31));
}

// Where the patches' blocks come from: widened from the raw patch as they
// are read, or read from a copy widened once for all units.  A stage reads
// its patches from the candidate list, beyond the first-level cache, and
// from eight units on the copy pays (stage 1 at 640 x 480, eight units:
// 1.02 to 0.90 ms with it); stages of fewer units widen as they read.
constexpr int kUnitsForWidenedCopy = 8;

struct RawPatches {
    const uint8_t* const* patches;
    __m256i block(int k, int b) const { return patchBlock(patches[k], b); }
};

struct WidenedPatches {
    const int16_t* wide; // kDotBlock x kWideUnitStride, blocks as patchBlock gives them
    __m256i block(int k, int b) const {
        return _mm256_load_si256(reinterpret_cast<const __m256i*>(wide + k * kWideUnitStride + 16 * b));
    }
};

void widenPatch(const uint8_t* patch, int16_t* wide) {
    for (int b = 0; b < kBlocks; ++b) _mm256_store_si256(reinterpret_cast<__m256i*>(wide + 16 * b), patchBlock(patch, b));
}

// The dot products of kPatches patches with one unit's widened weights, one
// register of accumulators per patch; lane k holds patch k's, the lanes
// past kPatches 0.
template <int kPatches, typename Patches>
__m256i unitDots(const Patches& patches, const int16_t* weights) {
    __m256i acc[8];
    for (__m256i& a : acc) a = _mm256_setzero_si256();
    for (int b = 0; b < kBlocks; ++b) {
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + 16 * b));
        for (int k = 0; k < kPatches; ++k) acc[k] = _mm256_add_epi32(_mm256_madd_epi16(patches.block(k, b), w), acc[k]);
    }
    return laneSums(acc);
}

// Every unit of the stage for kPatches candidates, each lane's sum over the
// units in unit order.  Units go kUnitsAtOnce at a time, their dot products
// first: the arithmetic after a dot product is a long chain of dependent
// steps, and such chains side by side wait once where one after the other
// would wait each in turn.
constexpr int kUnitsAtOnce = 4;

template <int kPatches, typename Patches>
void unitSums(const Patches& patches, const NetStage& stage, const float* means, const float* twiceInvDevs,
              float* sums) {
    const UnitLanesAvx2 lanes{_mm256_loadu_ps(means), _mm256_loadu_ps(twiceInvDevs), _mm256_set1_ps(stage.dequantScale)};
    auto weights = [&](int32_t u) { return stage.wideWeights + int64_t(u) * kWideUnitStride; };
    __m256 a = _mm256_loadu_ps(sums);
    int32_t u = 0;
    for (; u + kUnitsAtOnce <= stage.nhidden; u += kUnitsAtOnce) {
        __m256i dots[kUnitsAtOnce];
        for (int i = 0; i < kUnitsAtOnce; ++i) dots[i] = unitDots<kPatches>(patches, weights(u + i));
        __m256 out[kUnitsAtOnce];
        lanes.outputs<kUnitsAtOnce>(dots, stage, u, out);
        for (int i = 0; i < kUnitsAtOnce; ++i) a = _mm256_add_ps(a, out[i]);
    }
    for (; u < stage.nhidden; ++u) {
        const __m256i dots = unitDots<kPatches>(patches, weights(u));
        __m256 out;
        lanes.outputs<1>(&dots, stage, u, &out);
        a = _mm256_add_ps(a, out);
    }
    _mm256_storeu_ps(sums, a);
}

template <int kPatches>
void blockSums(const uint8_t* const* patches, const NetStage& stage, const float* means, const float* twiceInvDevs,
               float* sums) {
    if (stage.nhidden < kUnitsForWidenedCopy) {
        unitSums<kPatches>(RawPatches{patches}, stage, means, twiceInvDevs, sums);
        return;
    }
    alignas(32) int16_t wide[kPatches * kWideUnitStride];
    for (int k = 0; k < kPatches; ++k) widenPatch(patches[k], wide + k * kWideUnitStride);
    unitSums<kPatches>(WidenedPatches{wide}, stage, means, twiceInvDevs, sums);
}

using BlockSums = void (*)(const uint8_t* const*, const NetStage&, const float*, const float*, float*);
constexpr BlockSums kBlockSums[kDotBlock + 1] = {nullptr,        blockSums<1>, blockSums<2>, blockSums<3>, blockSums<4>,
                                                 blockSums<5>, blockSums<6>, blockSums<7>, blockSums<8>};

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

namespace {

// A block of fewer than kDotBlock candidates runs the kernel for exactly
// that many, so no lane's multiply-adds are spent on a missing one; the
// missing lanes of the unit arithmetic see zeros and are dropped.
void stageBlockSumsAvx2(const uint8_t* const* patches, int patchCount, const NetStage& stage, const float* means,
                        const float* twiceInvDevs, float* sums) {
    if (patchCount < 1 || patchCount > kDotBlock) return;
    float m[kDotBlock] = {}, v[kDotBlock] = {}, a[kDotBlock] = {};
    for (int k = 0; k < patchCount; ++k) {
        m[k] = means[k];
        v[k] = twiceInvDevs[k];
        a[k] = sums[k];
    }
    kBlockSums[patchCount](patches, stage, m, v, a);
    for (int k = 0; k < patchCount; ++k) sums[k] = a[k];
}

} // namespace

void stageSumsAvx2(const uint8_t* const* patches, int patchCount, const NetStage& stage, const float* means,
                   const float* twiceInvDevs, float* sums) {
    stageSumsByBlocks(stageBlockSumsAvx2, patches, patchCount, stage, means, twiceInvDevs, sums);
}

} // namespace facescan

#endif
