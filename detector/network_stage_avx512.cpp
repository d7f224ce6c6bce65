// The network stages' dot products with the 8-bit dot-product instructions
// of AVX-512 VNNI (unsigned pixels times signed weights, four products added
// into each 32-bit lane): exact integers, so any order of summation gives
// the scalar bits.  The unit arithmetic follows the scalar steps lane by
// lane: for stages of fewer than sixteen units, two units of eight
// candidates to a register; for larger ones, sixteen units of one
// candidate.
#include "detector/kernels_avx512.h"

#if defined(__x86_64__) && defined(FACESCAN_HAVE_AVX512)

#include <immintrin.h>

#include "detector/kernel_exp_avx512.h"
#include "detector/network_stage.h"

namespace facescan {

namespace {

// A patch is read in 23 blocks of 16 pixels: 22 from its start, then the 16
// that end at the patch's end, whose first 7, counted already, meet weights
// read as zeros; nothing past the patch or the unit's weights is read.
constexpr int kBlocks = 23;
constexpr int kLastBlockStart = kWindowPixels - 16;
constexpr __mmask16 kLastBlockWeights = 0xff80;

// Candidates go four to a register, one to each 128-bit lane, so that one
// unit's 16 weights, repeated in the four lanes, meet all four.
constexpr int kGroupPatches = 4;
constexpr int kGroups = kDotBlock / kGroupPatches;

// Units are taken kUnitsAtOnce at a time, so that each block of patches,
// once in a register, meets that many units' weights.
constexpr int kUnitsAtOnce = 8;

// Where the patches' blocks come from: gathered from the raw patches as
// they are read, or read from a copy gathered once for all units.  Storing
// the copy costs about as much as gathering twice, so stages of fewer units
// than this gather as they read.
constexpr int kUnitsForGatheredCopy = 12;

// Block b of the patches of one group, patch q in lane q; a missing patch
// (past count) reads as zeros.
struct RawPatches {
    const uint8_t* patches[kDotBlock];
    // Block b, which starts at pixel start.
    __m512i block(int g, int /*b*/, int start) const {
        auto lane = [&](int q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(patches[g * kGroupPatches + q] + start)); };
        __m512i v = _mm512_castsi128_si512(lane(0));
        v = _mm512_inserti32x4(v, lane(1), 1);
        v = _mm512_inserti32x4(v, lane(2), 2);
        return _mm512_inserti32x4(v, lane(3), 3);
    }
};

struct GatheredPatches {
    const __m512i* blocks; // kGroups x kBlocks, as RawPatches gives them
    __m512i block(int g, int b, int /*start*/) const { return _mm512_load_si512(blocks + g * kBlocks + b); }
};

// acc + the products of p's unsigned and w's signed bytes, four to a lane.
// Written out because GCC 12, given the intrinsic in a loop of many
// accumulators, copies each accumulator to another register and back at
// every step.
inline __m512i dotAdd(__m512i acc, __m512i p, __m512i w) {
    asm("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(p), "v"(w));
    return acc;
}

// One unit's 16 weights from pixel start on, in each 128-bit lane.
inline __m512i weightBlock(const int8_t* weights, int start) {
    return _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + start)));
}
// The last block's: zeros where the block repeats pixels counted already.
inline __m512i lastWeightBlock(const int8_t* weights) {
    return _mm512_broadcast_i32x4(_mm_maskz_loadu_epi8(kLastBlockWeights, weights + kLastBlockStart));
}

template <int kRows, int kColumns>
inline void zeroAccumulators(__m512i (&acc)[kRows][kColumns]) {
#pragma GCC unroll 16
    for (int i = 0; i < kRows; ++i)
#pragma GCC unroll 2
        for (int j = 0; j < kColumns; ++j) acc[i][j] = _mm512_setzero_si512();
}

// The dot products of kUnits units with the patches of kUsedGroups groups,
// block by block: acc[u][g] holds, in its 128-bit lane q, four partial sums
// of unit u's dot product with patch q of group g.
template <int kUsedGroups, int kUnits>
struct UnitDots {
    __m512i acc[kUnits][kUsedGroups];

    UnitDots() { zeroAccumulators(acc); }

    // The full blocks from first up to end (at most kBlocks - 1).
    template <typename Patches>
    void blocks(const Patches& patches, const int8_t* const* weights, int first, int end) {
        for (int b = first; b < end; ++b) {
            __m512i p[kUsedGroups];
#pragma GCC unroll 2
            for (int g = 0; g < kUsedGroups; ++g) p[g] = patches.block(g, b, 16 * b);
#pragma GCC unroll 16
            for (int u = 0; u < kUnits; ++u) {
                const __m512i w = weightBlock(weights[u], 16 * b);
#pragma GCC unroll 2
                for (int g = 0; g < kUsedGroups; ++g) acc[u][g] = dotAdd(acc[u][g], p[g], w);
            }
        }
    }

    template <typename Patches>
    void lastBlock(const Patches& patches, const int8_t* const* weights) {
        __m512i p[kUsedGroups];
        for (int g = 0; g < kUsedGroups; ++g) p[g] = patches.block(g, kBlocks - 1, kLastBlockStart);
        for (int u = 0; u < kUnits; ++u) {
            const __m512i w = lastWeightBlock(weights[u]);
            for (int g = 0; g < kUsedGroups; ++g) acc[u][g] = dotAdd(acc[u][g], p[g], w);
        }
    }

    // Unit u's accumulators for both groups, zeros for an unused one.
    void unit(int u, __m512i out[kGroups]) const {
        for (int g = 0; g < kGroups; ++g) out[g] = g < kUsedGroups ? acc[u][g] : _mm512_setzero_si512();
    }
};

// Two units' dot products for the eight candidates, lanes 0 to 7 unit u's
// for candidates 0 to 7, lanes 8 to 15 unit v's, from their accumulators.
inline __m512i pairDots(const __m512i u[kGroups], const __m512i v[kGroups]) {
    // Per 128-bit lane q: the two halves of each accumulator's four sums...
    const __m512i x = _mm512_add_epi32(_mm512_unpacklo_epi64(u[0], u[1]), _mm512_unpackhi_epi64(u[0], u[1]));
    const __m512i y = _mm512_add_epi32(_mm512_unpacklo_epi64(v[0], v[1]), _mm512_unpackhi_epi64(v[0], v[1]));
    // ... then the totals of unit u for candidates q and 4 + q, of unit v
    // for the same, in elements 4q to 4q + 3 ...
    const __m512 xf = _mm512_castsi512_ps(x), yf = _mm512_castsi512_ps(y);
    const __m512i even = _mm512_castps_si512(_mm512_shuffle_ps(xf, yf, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m512i odd = _mm512_castps_si512(_mm512_shuffle_ps(xf, yf, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m512i totals = _mm512_add_epi32(even, odd);
    // ... put in candidate order.
    const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    return _mm512_permutexvar_epi32(order, totals);
}

inline __m512 pairOf(float first, float second) {
    return _mm512_mask_blend_ps(0xff00, _mm512_set1_ps(first), _mm512_set1_ps(second));
}

// Units u (lanes 0 to 7) and v (lanes 8 to 15): the unit arithmetic of
// unitOutput, each step the same single- or double-precision operation.
struct UnitLanes {
    __m512 mean;        // the eight candidates' means, twice
    __m512 twiceInvDev; // and their doubled inverse deviations
    __m512 step;

    __m512 output(__m512i dots, const NetStage& stage, int32_t u, int32_t v) const {
        __m512 out = exponents(dots, stage, u, v);
        kernelExps16<1>(&out);
        return _mm512_mul_ps(out, pairOf(stage.hiddenWeights[u], stage.hiddenWeights[v]));
    }

    // The outputs of kPairs unit pairs from unit u on, every step for all of
    // them before the next (see kernelExps16).
    template <int kPairs>
    void outputs(const __m512i dots[kPairs], const NetStage& stage, int32_t u, __m512 out[kPairs]) const {
        for (int i = 0; i < kPairs; ++i) out[i] = exponents(dots[i], stage, u + 2 * i, u + 2 * i + 1);
        kernelExps16<kPairs>(out);
        for (int i = 0; i < kPairs; ++i)
            out[i] = _mm512_mul_ps(out[i], pairOf(stage.hiddenWeights[u + 2 * i], stage.hiddenWeights[u + 2 * i + 1]));
    }

private:
    // The units' exponents, as unitOutput forms them.
    __m512 exponents(__m512i dots, const NetStage& stage, int32_t u, int32_t v) const {
        __m512 t = _mm512_sub_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(dots), step),
                                 _mm512_mul_ps(pairOf(stage.weightSum[u], stage.weightSum[v]), mean));
        t = _mm512_mul_ps(t, twiceInvDev);
        const __m512 d =
            _mm512_sub_ps(pairOf(stage.weightSquareSum[u] + 361.0f, stage.weightSquareSum[v] + 361.0f), t);
        return kernelArgument16(d);
    }
};

inline __m256 lowLanes(__m512 x) {
    return _mm512_castps512_ps256(x);
}
inline __m256 highLanes(__m512 x) {
    return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1));
}
inline __m512 twice(__m256 x) {
    return _mm512_castpd_ps(_mm512_broadcast_f64x4(_mm256_castps_pd(x)));
}

inline const int8_t* unitWeights(const NetStage& stage, int32_t u) {
    return stage.inputWeights + int64_t(u) * kWindowPixels;
}

template <int kUsedGroups, int kUnits>
__m512i pairDotsOf(const UnitDots<kUsedGroups, kUnits>& dots, int i, int j) {
    __m512i first[kGroups], second[kGroups];
    dots.unit(i, first);
    dots.unit(j, second);
    return pairDots(first, second);
}

// a plus the outputs of units u (low lanes) and v (high lanes), in that order.
inline __m256 addPair(__m256 a, __m512 outputs) {
    return _mm256_add_ps(_mm256_add_ps(a, lowLanes(outputs)), highLanes(outputs));
}

// kUnits consecutive units from u on, their outputs added to a in unit order.
template <int kUsedGroups, int kUnits, typename Patches>
__m256 addUnits(__m256 a, const Patches& patches, const NetStage& stage, const UnitLanes& lanes, int32_t u) {
    const int8_t* weights[kUnits];
    for (int i = 0; i < kUnits; ++i) weights[i] = unitWeights(stage, u + i);
    UnitDots<kUsedGroups, kUnits> dots;
    dots.blocks(patches, weights, 0, kBlocks - 1);
    dots.lastBlock(patches, weights);
    for (int i = 0; i + 1 < kUnits; i += 2) a = addPair(a, lanes.output(pairDotsOf(dots, i, i + 1), stage, u + i, u + i + 1));
    if (kUnits % 2 == 1) {
        const __m512 outputs = lanes.output(pairDotsOf(dots, kUnits - 1, kUnits - 1), stage, u + kUnits - 1, u + kUnits - 1);
        a = _mm256_add_ps(a, lowLanes(outputs));
    }
    return a;
}

// The last stage.nhidden - u units, fewer than kUnitsAtOnce, kUnits or fewer.
template <int kUsedGroups, int kUnits, typename Patches>
__m256 addRemainingUnits(__m256 a, const Patches& patches, const NetStage& stage, const UnitLanes& lanes, int32_t u) {
    if constexpr (kUnits == 0) {
        return a;
    } else {
        if (stage.nhidden - u == kUnits) return addUnits<kUsedGroups, kUnits>(a, patches, stage, lanes, u);
        return addRemainingUnits<kUsedGroups, kUnits - 1>(a, patches, stage, lanes, u);
    }
}

// Every unit of the stage, each lane's sum over the units in unit order.
// The units go kUnitsAtOnce at a time, and the arithmetic of each batch's
// outputs, long chains of dependent steps, is spread over the next batch's
// dot products, so that the two kinds of work overlap instead of taking
// turns.
template <int kUsedGroups, typename Patches>
void unitSums(const Patches& patches, const NetStage& stage, const float* means, const float* twiceInvDevs,
              float* sums) {
    constexpr int kPairs = kUnitsAtOnce / 2;
    const UnitLanes lanes{twice(_mm256_loadu_ps(means)), twice(_mm256_loadu_ps(twiceInvDevs)),
                          _mm512_set1_ps(stage.dequantScale)};
    __m256 a = _mm256_loadu_ps(sums);
    __m512i pending[kPairs]; // the previous batch's dot products, unit pairs
    int32_t pendingUnit = -1;
    int32_t u = 0;
    for (; u + kUnitsAtOnce <= stage.nhidden; u += kUnitsAtOnce) {
        const int8_t* weights[kUnitsAtOnce];
        for (int i = 0; i < kUnitsAtOnce; ++i) weights[i] = unitWeights(stage, u + i);
        UnitDots<kUsedGroups, kUnitsAtOnce> dots;
        if (pendingUnit >= 0) {
            __m512 outputs[kPairs];
            for (int i = 0; i < kPairs; ++i) {
                dots.blocks(patches, weights, (kBlocks - 1) * i / kPairs, (kBlocks - 1) * (i + 1) / kPairs);
                const int32_t first = pendingUnit + 2 * i;
                outputs[i] = lanes.output(pending[i], stage, first, first + 1);
            }
            for (int i = 0; i < kPairs; ++i) a = addPair(a, outputs[i]);
        } else {
            dots.blocks(patches, weights, 0, kBlocks - 1);
        }
        dots.lastBlock(patches, weights);
        for (int i = 0; i < kPairs; ++i) pending[i] = pairDotsOf(dots, 2 * i, 2 * i + 1);
        pendingUnit = u;
    }
    if (pendingUnit >= 0) {
        __m512 outputs[kPairs];
        lanes.outputs<kPairs>(pending, stage, pendingUnit, outputs);
        for (int i = 0; i < kPairs; ++i) a = addPair(a, outputs[i]);
    }
    a = addRemainingUnits<kUsedGroups, kUnitsAtOnce - 1>(a, patches, stage, lanes, u);
    _mm256_storeu_ps(sums, a);
}

template <int kUsedGroups>
void blockSums(const RawPatches& raw, const NetStage& stage, const float* means, const float* twiceInvDevs,
               float* sums) {
    if (stage.nhidden < kUnitsForGatheredCopy) {
        unitSums<kUsedGroups>(raw, stage, means, twiceInvDevs, sums);
        return;
    }
    __m512i blocks[kGroups * kBlocks];
    for (int g = 0; g < kUsedGroups; ++g)
        for (int b = 0; b < kBlocks; ++b)
            _mm512_store_si512(blocks + g * kBlocks + b, raw.block(g, b, b + 1 < kBlocks ? 16 * b : kLastBlockStart));
    unitSums<kUsedGroups>(GatheredPatches{blocks}, stage, means, twiceInvDevs, sums);
}

// Stages of kLaneUnits units or more go another way: each unit has a lane.
// Four pixels of a patch, repeated in every lane, meet the same four pixels
// of sixteen units at once, so each lane ends with one unit's whole dot
// product and no register needs folding; the unit arithmetic then runs on
// sixteen units of one candidate, and the eight candidates' outputs,
// turned so that each unit's lie together, are added to their sums unit
// after unit, in unit order.  kLaneGroups groups of sixteen units go
// through the patches together.
constexpr int kLaneGroups = 2;

// Pixels 4j to 4j + 3 of a patch in every lane.  The last chunk reads three
// bytes past the window, which meet zero weights: a candidate's statistics
// follow its patch, and the zero patch is padded.
inline __m512i pixelChunk(const uint8_t* patch, int j) {
    return _mm512_broadcastd_epi32(_mm_loadu_si32(patch + 4 * j));
}

// The dot products of kGroups groups of sixteen units with the eight
// patches: acc[k][g] holds, in lane i, unit i of group g's with patch k.
template <int kGroups>
struct LaneDots {
    __m512i acc[kDotBlock][kGroups];

    LaneDots() { zeroAccumulators(acc); }

    // The chunks of four pixels from first up to end.
    void chunks(const RawPatches& raw, const int8_t* weights, int first, int end) {
        for (int j = first; j < end; ++j) {
            __m512i w[kGroups];
#pragma GCC unroll 2
            for (int g = 0; g < kGroups; ++g) w[g] = _mm512_loadu_si512(weights + (int64_t(g) * kLaneChunks + j) * 64);
#pragma GCC unroll 8
            for (int k = 0; k < kDotBlock; ++k) {
                const __m512i p = pixelChunk(raw.patches[k], j);
#pragma GCC unroll 2
                for (int g = 0; g < kGroups; ++g) acc[k][g] = dotAdd(acc[k][g], p, w[g]);
            }
        }
    }
};

// The per-unit values of the sixteen units from u on, zeros past the stage.
struct LaneUnits {
    __m512 weightSum;
    __m512 squareSum; // plus 361, as unitOutput adds it
    __m512 hidden;

    LaneUnits(const NetStage& stage, int32_t u, __mmask16 present)
        : weightSum(_mm512_maskz_loadu_ps(present, stage.weightSum + u)),
          squareSum(_mm512_add_ps(_mm512_maskz_loadu_ps(present, stage.weightSquareSum + u), _mm512_set1_ps(361.0f))),
          hidden(_mm512_maskz_loadu_ps(present, stage.hiddenWeights + u)) {}

    // unitOutput's steps, lane by lane, for kCount candidates, every step
    // for all of them before the next (see kernelExps16).
    template <int kCount>
    void outputs(const __m512i dots[kCount], float step, const float* means, const float* twiceInvDevs,
                 __m512 out[kCount]) const {
#pragma GCC unroll 8
        for (int k = 0; k < kCount; ++k) {
            __m512 t = _mm512_sub_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(dots[k]), _mm512_set1_ps(step)),
                                     _mm512_mul_ps(weightSum, _mm512_set1_ps(means[k])));
            t = _mm512_mul_ps(t, _mm512_set1_ps(twiceInvDevs[k]));
            out[k] = kernelArgument16(_mm512_sub_ps(squareSum, t));
        }
        kernelExps16<kCount>(out);
#pragma GCC unroll 8
        for (int k = 0; k < kCount; ++k) out[k] = _mm512_mul_ps(out[k], hidden);
    }
};

// The eight candidates' outputs of sixteen units turned so that each unit's
// outputs for the eight candidates lie together: unit i's in half i / 4 % 2
// of out[(i / 8) * 4 + i % 4].  Three exchanges of halves, each between two
// registers: adjacent lanes, pairs of lanes, 256-bit halves; then each
// register's two units put in order.
inline void unitsByCandidate(__m512 out[kDotBlock]) {
    __m512 a[kDotBlock], b[kDotBlock];
    for (int m = 0; m < kDotBlock; m += 2) {
        a[m] = _mm512_mask_blend_ps(0xaaaa, out[m], _mm512_moveldup_ps(out[m + 1]));
        a[m + 1] = _mm512_mask_blend_ps(0x5555, out[m + 1], _mm512_movehdup_ps(out[m]));
    }
    // a[4 c2 + 2 c1 + u0]: lanes (u3 u2 u1 c0).
    for (int c2 = 0; c2 < 2; ++c2)
        for (int u0 = 0; u0 < 2; ++u0) {
            const __m512d x = _mm512_castps_pd(a[4 * c2 + u0]), y = _mm512_castps_pd(a[4 * c2 + 2 + u0]);
            b[4 * c2 + u0] = _mm512_castpd_ps(_mm512_unpacklo_pd(x, y));
            b[4 * c2 + 2 + u0] = _mm512_castpd_ps(_mm512_unpackhi_pd(x, y));
        }
    // b[4 c2 + 2 u1 + u0]: lanes (u3 u2 c1 c0).
    const __m512i order = _mm512_setr_epi32(0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15);
    for (int r = 0; r < 4; ++r) {
        out[r] = _mm512_permutexvar_ps(order, _mm512_shuffle_f32x4(b[r], b[4 + r], 0x44));
        out[4 + r] = _mm512_permutexvar_ps(order, _mm512_shuffle_f32x4(b[r], b[4 + r], 0xee));
    }
}

// One pass's dot products waiting for their arithmetic: groups groups (0
// for none) from group first on.
struct PendingLanes {
    __m512i acc[kDotBlock][kLaneGroups];
    int32_t first = 0;
    int groups = 0;

    template <int kGroups>
    void take(const LaneDots<kGroups>& dots, int32_t group) {
        for (int k = 0; k < kDotBlock; ++k)
            for (int g = 0; g < kGroups; ++g) acc[k][g] = dots.acc[k][g];
        first = group;
        groups = kGroups;
    }

    int32_t units(const NetStage& stage, int g) const {
        const int32_t u = (first + g) * kLaneUnits;
        return stage.nhidden - u < kLaneUnits ? stage.nhidden - u : kLaneUnits;
    }
    LaneUnits lanes(const NetStage& stage, int g) const {
        return LaneUnits(stage, (first + g) * kLaneUnits, __mmask16((1u << units(stage, g)) - 1));
    }

    // Outputs of candidates from k on, kCount of them, of group g.
    template <int kCount>
    void outputs(const NetStage& stage, int g, int k, const float* means, const float* twiceInvDevs,
                 __m512 out[kCount]) const {
        __m512i dots[kCount];
        for (int i = 0; i < kCount; ++i) dots[i] = acc[k + i][g];
        lanes(stage, g).outputs<kCount>(dots, stage.dequantScale, means + k, twiceInvDevs + k, out);
    }

    // sums plus the outputs of group g, unit after unit.
    __m256 add(const NetStage& stage, int g, __m512 out[kDotBlock], __m256 sums) const {
        unitsByCandidate(out);
        const int32_t count = units(stage, g);
        for (int i = 0; i < count; ++i) {
            const __m512 pair = out[(i / 8) * 4 + i % 4];
            sums = _mm256_add_ps(sums, i / 4 % 2 == 0 ? lowLanes(pair) : highLanes(pair));
        }
        return sums;
    }
};

// The dot products of one pass of kGroups groups from group on, with the
// arithmetic of the pass pending before spread over them: half a group's
// candidates after each part of the chunks, four chains of dependent steps
// side by side, so that they overlap the dot products instead of waiting
// their turn.
template <int kGroups>
__m256 lanePass(const RawPatches& raw, const NetStage& stage, int32_t group, const float* means,
                const float* twiceInvDevs, PendingLanes& pending, __m256 sums) {
    constexpr int kParts = 2 * kLaneGroups;
    constexpr int kHalf = kDotBlock / 2;
    LaneDots<kGroups> dots;
    const int8_t* weights = stage.laneWeights + int64_t(group) * kLaneChunks * 64;
    if (pending.groups > 0) {
        __m512 out[kLaneGroups][kDotBlock];
        for (int q = 0; q < kParts; ++q) {
            dots.chunks(raw, weights, kLaneChunks * q / kParts, kLaneChunks * (q + 1) / kParts);
            if (q / 2 < pending.groups)
                pending.outputs<kHalf>(stage, q / 2, kHalf * (q % 2), means, twiceInvDevs, out[q / 2] + kHalf * (q % 2));
        }
        for (int g = 0; g < pending.groups; ++g) sums = pending.add(stage, g, out[g], sums);
    } else {
        dots.chunks(raw, weights, 0, kLaneChunks);
    }
    pending.take(dots, group);
    return sums;
}

void laneSums(const RawPatches& raw, const NetStage& stage, const float* means, const float* twiceInvDevs,
              float* sums) {
    const int32_t groups = (stage.nhidden + kLaneUnits - 1) / kLaneUnits;
    PendingLanes pending;
    __m256 a = _mm256_loadu_ps(sums);
    int32_t g = 0;
    for (; g + kLaneGroups <= groups; g += kLaneGroups)
        a = lanePass<kLaneGroups>(raw, stage, g, means, twiceInvDevs, pending, a);
    for (; g < groups; ++g) a = lanePass<1>(raw, stage, g, means, twiceInvDevs, pending, a);
    for (int p = 0; p < pending.groups; ++p) {
        __m512 out[kDotBlock];
        pending.outputs<kDotBlock>(stage, p, 0, means, twiceInvDevs, out);
        a = pending.add(stage, p, out, a);
    }
    _mm256_storeu_ps(sums, a);
}

} // namespace

int32_t patchDotAvx512(const uint8_t patch[kWindowPixels], const int8_t weights[kWindowPixels]) {
    // Five blocks of 64 and the last 41 pixels, read under a mask.
    constexpr int kFull = kWindowPixels / 64;
    constexpr __mmask64 kTail = (__mmask64(1) << (kWindowPixels - 64 * kFull)) - 1;
    __m512i acc = _mm512_setzero_si512();
    for (int b = 0; b < kFull; ++b)
        acc = _mm512_dpbusd_epi32(acc, _mm512_loadu_si512(patch + 64 * b), _mm512_loadu_si512(weights + 64 * b));
    acc = _mm512_dpbusd_epi32(acc, _mm512_maskz_loadu_epi8(kTail, patch + 64 * kFull),
                              _mm512_maskz_loadu_epi8(kTail, weights + 64 * kFull));
    return _mm512_reduce_add_epi32(acc);
}

// A block of fewer than kDotBlock candidates runs one group of four where
// it can; the missing candidates read as a zero patch, their lanes see
// zeros in the unit arithmetic and are dropped.
void stageSumsAvx512(const uint8_t* const* patches, int patchCount, const NetStage& stage, const float* means,
                     const float* twiceInvDevs, float* sums) {
    if (patchCount < 1 || patchCount > kDotBlock) return;
    alignas(64) static const uint8_t kZeroPatch[kWindowPixels + 3] = {};
    RawPatches raw;
    float m[kDotBlock] = {}, v[kDotBlock] = {}, a[kDotBlock] = {};
    for (int k = 0; k < kDotBlock; ++k) raw.patches[k] = k < patchCount ? patches[k] : kZeroPatch;
    for (int k = 0; k < patchCount; ++k) {
        m[k] = means[k];
        v[k] = twiceInvDevs[k];
        a[k] = sums[k];
    }
    if (stage.nhidden >= kLaneUnits) {
        laneSums(raw, stage, m, v, a);
    } else if (patchCount <= kGroupPatches) {
        blockSums<1>(raw, stage, m, v, a);
    } else {
        blockSums<kGroups>(raw, stage, m, v, a);
    }
    for (int k = 0; k < patchCount; ++k) sums[k] = a[k];
}

} // namespace facescan

#endif
