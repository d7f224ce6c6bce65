// The last stage's squared distances in AVX-512 with FMA, in the scalar
// twin's order and rounding, so the same bits as it and as the AVX2 kernel:
// two units to a register, eight lanes each, each lane the partial sum of
// the elements i mod 8 of one candidate's distance to one unit, fused
// multiply-adds block after block, the eight partial sums folded pairwise
// as the scalar twin folds them.
#include "detector/kernels_avx512.h"

#if defined(__x86_64__) && defined(FACESCAN_HAVE_AVX512)

#include <immintrin.h>

#include "detector/final_stage.h"
#include "detector/kernel_exp_avx512.h"

namespace facescan {

namespace {

constexpr int kBlocks = kWideUnitStride / 8; // 46 blocks of 8, the last holding element 360 and zeros

// Two units share a register, the first in the low eight lanes, and each
// block of a candidate's patch, repeated in both halves, meets both at
// once; the two units' blocks, loaded together, serve all eight candidates,
// and kUnitsAtOnce units go through the patches together.
constexpr int kUnitsAtOnce = 6;

alignas(64) const float kZeros[kScaledPatchStride] = {};

inline __m512 twice(const float* eight) {
    return _mm512_castpd_ps(_mm512_broadcast_f64x4(_mm256_loadu_pd(reinterpret_cast<const double*>(eight))));
}

inline __m512 unitPair(const float* first, const float* second) {
    const __m512 low = _mm512_castps256_ps512(_mm256_loadu_ps(first));
    return _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(low), _mm256_castps_pd(_mm256_loadu_ps(second)), 1));
}

// The pairwise sums of hadd, 128-bit lane by lane: [x0 + x1, x2 + x3, y0 +
// y1, y2 + y3].
inline __m512 pairSums(__m512 x, __m512 y) {
    return _mm512_add_ps(_mm512_shuffle_ps(x, y, _MM_SHUFFLE(2, 0, 2, 0)), _mm512_shuffle_ps(x, y, _MM_SHUFFLE(3, 1, 3, 1)));
}

// The distances of a pair of units for the eight candidates, lanes 0 to 7
// the first unit's, from the eight candidates' partial sums: each
// candidate's eight folded as ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)).
inline __m512 pairDistances(const __m512 acc[kDistanceBlock]) {
    // 128-bit lane 0: ((s0 + s1) + (s2 + s3)) of the first unit for
    // candidates 0 to 3, lane 1 its ((s4 + s5) + (s6 + s7)), lanes 2 and 3
    // the same of the second unit; then the same for candidates 4 to 7.
    const __m512 low = pairSums(pairSums(acc[0], acc[1]), pairSums(acc[2], acc[3]));
    const __m512 high = pairSums(pairSums(acc[4], acc[5]), pairSums(acc[6], acc[7]));
    const __m512 firsts = _mm512_shuffle_f32x4(low, high, _MM_SHUFFLE(2, 0, 2, 0));
    const __m512 seconds = _mm512_shuffle_f32x4(low, high, _MM_SHUFFLE(3, 1, 3, 1));
    // first unit 0 to 3, second unit 0 to 3, first unit 4 to 7, second unit 4 to 7
    const __m512 d = _mm512_add_ps(firsts, seconds);
    return _mm512_shuffle_f32x4(d, d, _MM_SHUFFLE(3, 1, 2, 0));
}

inline __m512 unitPairOf(float first, float second) {
    return _mm512_mask_blend_ps(0xff00, _mm512_set1_ps(first), _mm512_set1_ps(second));
}

inline __m256 lowLanes(__m512 x) {
    return _mm512_castps512_ps256(x);
}
inline __m256 highLanes(__m512 x) {
    return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1));
}

// kUnits consecutive units from u on for the first kPatches candidates
// (their blocks as blockSums writes them out), their outputs added to a in
// unit order.  An odd unit out is paired with zero weights, whose lanes are
// dropped.
template <int kPatches, int kUnits>
__m256 addUnits(__m256 a, const float* patches, const NetStage& stage, int32_t u) {
    constexpr int kPairs = (kUnits + 1) / 2;
    const float* weights[2 * kPairs];
    for (int i = 0; i < 2 * kPairs; ++i) weights[i] = i < kUnits ? stage.scaledWeights + int64_t(u + i) * kWideUnitStride : kZeros;
    __m512 acc[kPairs][kDistanceBlock];
    for (int j = 0; j < kPairs; ++j)
        for (int k = 0; k < kDistanceBlock; ++k) acc[j][k] = _mm512_setzero_ps();
    for (int b = 0; b < kBlocks; ++b) {
        __m512 w[kPairs];
#pragma GCC unroll 4
        for (int j = 0; j < kPairs; ++j) w[j] = unitPair(weights[2 * j] + 8 * b, weights[2 * j + 1] + 8 * b);
#pragma GCC unroll 8
        for (int k = 0; k < kPatches; ++k) {
            __m512 p = _mm512_load_ps(patches + (k * kBlocks + b) * 16);
            // Keeps the block in a register: GCC 12 would load it again for
            // every unit, and the loads, not the arithmetic, then set the pace.
            asm("" : "+v"(p));
#pragma GCC unroll 4
            for (int j = 0; j < kPairs; ++j) {
                const __m512 diff = _mm512_sub_ps(p, w[j]);
                acc[j][k] = _mm512_fmadd_ps(diff, diff, acc[j][k]);
            }
        }
    }
    // The pairs' exponentials side by side, every step for all of them
    // before the next (see kernelExps16).
    __m512 outputs[kPairs];
    for (int j = 0; j < kPairs; ++j) outputs[j] = kernelArgument16(pairDistances(acc[j]));
    kernelExps16<kPairs>(outputs);
    for (int j = 0; j < kPairs; ++j) {
        const int first = 2 * j, second = 2 * j + 1;
        const float secondWeight = second < kUnits ? stage.hiddenWeights[u + second] : 0.0f;
        outputs[j] = _mm512_mul_ps(outputs[j], unitPairOf(stage.hiddenWeights[u + first], secondWeight));
        a = _mm256_add_ps(a, lowLanes(outputs[j]));
        if (second < kUnits) a = _mm256_add_ps(a, highLanes(outputs[j]));
    }
    return a;
}

template <int kPatches, int kUnits>
__m256 addRemainingUnits(__m256 a, const float* patches, const NetStage& stage, int32_t u) {
    if constexpr (kUnits == 0) {
        return a;
    } else {
        if (stage.nhidden - u == kUnits) return addUnits<kPatches, kUnits>(a, patches, stage, u);
        return addRemainingUnits<kPatches, kUnits - 1>(a, patches, stage, u);
    }
}

// Every unit for the first kPatches candidates, each lane's sum over the
// units in unit order.  Each block of each patch is first written out twice
// over, once for all units, so that the units' loops read it with plain
// loads.
template <int kPatches>
void blockSums(const float* scaledPatches, const NetStage& stage, float* sums) {
    alignas(64) float patches[kPatches * kBlocks * 16];
    for (int k = 0; k < kPatches; ++k)
        for (int b = 0; b < kBlocks; ++b)
            _mm512_store_ps(patches + (k * kBlocks + b) * 16, twice(scaledPatches + k * kScaledPatchStride + 8 * b));
    __m256 a = _mm256_loadu_ps(sums);
    int32_t u = 0;
    for (; u + kUnitsAtOnce <= stage.nhidden; u += kUnitsAtOnce) a = addUnits<kPatches, kUnitsAtOnce>(a, patches, stage, u);
    a = addRemainingUnits<kPatches, kUnitsAtOnce - 1>(a, patches, stage, u);
    _mm256_storeu_ps(sums, a);
}

using BlockSums = void (*)(const float*, const NetStage&, float*);
constexpr BlockSums kBlockSums[kDistanceBlock + 1] = {nullptr,      blockSums<1>, blockSums<2>, blockSums<3>, blockSums<4>,
                                                      blockSums<5>, blockSums<6>, blockSums<7>, blockSums<8>};

// Sixteen bytes from start as floats, under a mask of the first count.
inline __m512 bytesAsFloats(const uint8_t* start, __mmask16 mask, bool isSigned) {
    const __m128i bytes = _mm_maskz_loadu_epi8(mask, start);
    return _mm512_cvtepi32_ps(isSigned ? _mm512_cvtepi8_epi32(bytes) : _mm512_cvtepu8_epi32(bytes));
}

} // namespace

// Sixteen elements at a time, the two halves of each added in turn to the
// same eight partial sums, element i to sum i mod 8 as the scalar twin adds
// them; the last 9 elements read under a mask, the rest of their block zeros.
float patchDistanceAvx512(const uint8_t patch[kWindowPixels], float invDev, const int8_t weights[kWindowPixels],
                          float dequantScale) {
    const __m512 scale = _mm512_set1_ps(invDev);
    const __m512 step = _mm512_set1_ps(dequantScale);
    __m256 acc = _mm256_setzero_ps();
    auto addBlock = [&](__mmask16 mask, int start) {
        const __m512 p = bytesAsFloats(patch + start, mask, false);
        const __m512 w = bytesAsFloats(reinterpret_cast<const uint8_t*>(weights) + start, mask, true);
        const __m512 diff = _mm512_sub_ps(_mm512_mul_ps(p, scale), _mm512_mul_ps(w, step));
        acc = _mm256_fmadd_ps(lowLanes(diff), lowLanes(diff), acc);
        acc = _mm256_fmadd_ps(highLanes(diff), highLanes(diff), acc);
    };
    int i = 0;
    for (; i + 16 <= kWindowPixels; i += 16) addBlock(0xffff, i);
    addBlock(__mmask16((1u << (kWindowPixels - i)) - 1), i);
    // ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)).
    const __m128 lo = _mm256_castps256_ps128(acc), hi = _mm256_extractf128_ps(acc, 1);
    const __m128 pairs = _mm_hadd_ps(_mm_hadd_ps(lo, hi), _mm_setzero_ps());
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehdup_ps(pairs)));
}

// A block of fewer than kDistanceBlock patches runs the kernel for exactly
// that many; the missing lanes see zero distances and are dropped.
void finalSumsAvx512(const float* scaledPatches, int patchCount, const NetStage& stage, float* sums) {
    if (patchCount < 1 || patchCount > kDistanceBlock) return;
    float a[kDistanceBlock] = {};
    for (int k = 0; k < patchCount; ++k) a[k] = sums[k];
    kBlockSums[patchCount](scaledPatches, stage, a);
    for (int k = 0; k < patchCount; ++k) sums[k] = a[k];
}

} // namespace facescan

#endif
