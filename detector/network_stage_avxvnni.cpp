// The network stages' dot products with the 8-bit dot-product instructions
// of AVX-VNNI, for processors that have them on 256-bit registers without
// AVX-512 (unsigned pixels times signed weights, four products added into
// each 32-bit lane): exact integers, so any order of summation gives the
// scalar bits.  Each 16-pixel block of a patch, repeated in both 128-bit
// lanes, meets the same block of two units at once (stage.quadWeights), so
// the patches are neither widened nor gathered into lanes; the unit
// arithmetic is the AVX2 kernel's, eight candidates to a register.
#include "detector/kernels_avxvnni.h"

#if defined(__x86_64__) && defined(FACESCAN_HAVE_AVXVNNI)

#include <immintrin.h>

#include "detector/network_stage.h"
#include "detector/unit_lanes_avx2.h"

namespace facescan {

namespace {

constexpr int kHalfBlock = kDotBlock / 2;

// Block b of a patch in both 128-bit lanes: 22 from the patch's start, then
// the 16 pixels that end it; nothing past the patch is read.
inline __m256i patchBlock(const uint8_t* patch, int b) {
    const int start = b + 1 < kQuadBlocks ? 16 * b : kLastQuadBlockStart;
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(patch + start)));
}

// The dot products of one group of four units with four patches: acc[k][r]
// holds, in 128-bit lane i, four partial sums of unit 2r + i of the group
// with patch k.
struct QuadDots {
    __m256i acc[kHalfBlock][2];

    // weights: the group's blocks.
    QuadDots(const uint8_t* const* patches, const int8_t* weights) {
        for (auto& row : acc) row[0] = row[1] = _mm256_setzero_si256();
        for (int b = 0; b < kQuadBlocks; ++b) {
            const int8_t* block = weights + b * 64;
            const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
            const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
            for (int k = 0; k < kHalfBlock; ++k) {
                const __m256i p = patchBlock(patches[k], b);
                acc[k][0] = _mm256_dpbusd_avx_epi32(acc[k][0], p, low);
                acc[k][1] = _mm256_dpbusd_avx_epi32(acc[k][1], p, high);
            }
        }
    }

    // Lane k of the low 128 bits: unit 2r's dot product with patch k, of
    // the high 128 bits unit 2r + 1's.
    __m256i totals(int r) const {
        return _mm256_hadd_epi32(_mm256_hadd_epi32(acc[0][r], acc[1][r]), _mm256_hadd_epi32(acc[2][r], acc[3][r]));
    }
};

// a plus the outputs of kUnits units from u on, in unit order.
template <int kUnits>
__m256 addUnits(__m256 a, const __m256i dots[kUnits], const NetStage& stage, const UnitLanesAvx2& lanes, int32_t u) {
    __m256 out[kUnits];
    lanes.outputs<kUnits>(dots, stage, u, out);
    for (int i = 0; i < kUnits; ++i) a = _mm256_add_ps(a, out[i]);
    return a;
}

// The group of four units from u on: its dot products with the eight
// patches (the second four only where there are more than four), their
// outputs added to a in unit order.
template <bool kSecondHalf>
__m256 addGroup(__m256 a, const uint8_t* const* patches, const NetStage& stage, const UnitLanesAvx2& lanes,
                int32_t u) {
    const int8_t* weights = stage.quadWeights + int64_t(u / kQuadUnits) * kQuadBlocks * 64;
    const QuadDots first(patches, weights);
    __m256i second[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
    if constexpr (kSecondHalf) {
        const QuadDots dots(patches + kHalfBlock, weights);
        second[0] = dots.totals(0);
        second[1] = dots.totals(1);
    }
    __m256i unitDots[kQuadUnits];
    for (int r = 0; r < 2; ++r) {
        const __m256i t = first.totals(r);
        unitDots[2 * r] = _mm256_permute2x128_si256(t, second[r], 0x20);
        unitDots[2 * r + 1] = _mm256_permute2x128_si256(t, second[r], 0x31);
    }
    switch (stage.nhidden - u) {
    case 1: return addUnits<1>(a, unitDots, stage, lanes, u);
    case 2: return addUnits<2>(a, unitDots, stage, lanes, u);
    case 3: return addUnits<3>(a, unitDots, stage, lanes, u);
    default: return addUnits<4>(a, unitDots, stage, lanes, u);
    }
}

template <bool kSecondHalf>
void groupSums(const uint8_t* const* patches, const NetStage& stage, const float* means, const float* twiceInvDevs,
               float* sums) {
    const UnitLanesAvx2 lanes{_mm256_loadu_ps(means), _mm256_loadu_ps(twiceInvDevs),
                              _mm256_set1_ps(stage.dequantScale)};
    __m256 a = _mm256_loadu_ps(sums);
    for (int32_t u = 0; u < stage.nhidden; u += kQuadUnits) a = addGroup<kSecondHalf>(a, patches, stage, lanes, u);
    _mm256_storeu_ps(sums, a);
}

// A block of four candidates or fewer forms the dot products of four; the
// missing candidates read as a zero patch, their lanes see zeros in the
// unit arithmetic and are dropped.
void stageBlockSumsAvxVnni(const uint8_t* const* patches, int patchCount, const NetStage& stage, const float* means,
                           const float* twiceInvDevs, float* sums) {
    if (patchCount < 1 || patchCount > kDotBlock) return;
    static const uint8_t kZeroPatch[kWindowPixels] = {};
    const uint8_t* raw[kDotBlock];
    float m[kDotBlock] = {}, v[kDotBlock] = {}, a[kDotBlock] = {};
    for (int k = 0; k < kDotBlock; ++k) raw[k] = k < patchCount ? patches[k] : kZeroPatch;
    for (int k = 0; k < patchCount; ++k) {
        m[k] = means[k];
        v[k] = twiceInvDevs[k];
        a[k] = sums[k];
    }
    if (patchCount <= kHalfBlock) {
        groupSums<false>(raw, stage, m, v, a);
    } else {
        groupSums<true>(raw, stage, m, v, a);
    }
    for (int k = 0; k < patchCount; ++k) sums[k] = a[k];
}

} // namespace

void stageSumsAvxVnni(const uint8_t* const* patches, int patchCount, const NetStage& stage, const float* means,
                      const float* twiceInvDevs, float* sums) {
    stageSumsByBlocks(stageBlockSumsAvxVnni, patches, patchCount, stage, means, twiceInvDevs, sums);
}

} // namespace facescan

#endif
