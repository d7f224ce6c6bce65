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

#include <utility>

#include "detector/kernel_exp_avx512.h"
#include "detector/network_stage.h"

namespace facescan {

namespace {

// The patches of up to kDotBlock candidates; a missing one reads as zeros.
struct RawPatches {
    const uint8_t* patches[kDotBlock];
};

// acc + the products of p's unsigned and w's signed bytes, four to a lane.
// Written out because GCC 12, given the intrinsic in a loop of many
// accumulators, copies each accumulator to another register and back at
// every step.
inline __m512i dotAdd(__m512i acc, __m512i p, __m512i w) {
    asm("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(p), "v"(w));
    return acc;
}

template <int kRows, int kColumns>
inline void zeroAccumulators(__m512i (&acc)[kRows][kColumns]) {
#pragma GCC unroll 16
    for (int i = 0; i < kRows; ++i)
#pragma GCC unroll 2
        for (int j = 0; j < kColumns; ++j) acc[i][j] = _mm512_setzero_si512();
}

// Stages of fewer than kLaneUnits units: each 16-pixel block of a patch,
// repeated in a register's four 128-bit lanes, meets the same block of four
// units at once (stage.quadWeights), so a register's lanes hold partial
// sums of four units for one candidate and the patches need no gathering
// into lanes.  A pass takes kQuads groups of four units through the eight
// candidates' patches: 16 accumulators for two groups.

// Block b of a patch in each 128-bit lane: 22 from the patch's start, then
// the 16 pixels that end it; nothing past the patch is read.
inline __m512i patchBlock(const uint8_t* patch, int b) {
    const int start = b + 1 < kQuadBlocks ? 16 * b : kLastQuadBlockStart;
    return _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(patch + start)));
}

// Per 128-bit lane i: the sums of the four elements of lane i of r0, r1,
// r2 and r3, in that order.
inline __m512i laneTotals(__m512i r0, __m512i r1, __m512i r2, __m512i r3) {
    const __m512i a = _mm512_add_epi32(_mm512_unpacklo_epi32(r0, r1), _mm512_unpackhi_epi32(r0, r1));
    const __m512i b = _mm512_add_epi32(_mm512_unpacklo_epi32(r2, r3), _mm512_unpackhi_epi32(r2, r3));
    return _mm512_add_epi32(_mm512_unpacklo_epi64(a, b), _mm512_unpackhi_epi64(a, b));
}

// The dot products of kQuads groups of four units with kCount (4 or 8)
// patches: acc[k][q] holds, in 128-bit lane i, four partial sums of unit
// 4q + i of the pass with patch k.
template <int kCount, int kQuads>
struct QuadDots {
    __m512i acc[kCount][kQuads];

    QuadDots() { zeroAccumulators(acc); }

    // Blocks first up to end; weights: the pass's first group's blocks, the
    // others following.
    void blocks(const RawPatches& raw, const int8_t* weights, int first = 0, int end = kQuadBlocks) {
        for (int b = first; b < end; ++b) {
            __m512i w[kQuads];
#pragma GCC unroll 2
            for (int q = 0; q < kQuads; ++q) w[q] = _mm512_loadu_si512(weights + (q * kQuadBlocks + b) * 64);
#pragma GCC unroll 8
            for (int k = 0; k < kCount; ++k) {
                const __m512i p = patchBlock(raw.patches[k], b);
#pragma GCC unroll 2
                for (int q = 0; q < kQuads; ++q) acc[k][q] = dotAdd(acc[k][q], p, w[q]);
            }
        }
    }

    // Units 2j and 2j + 1 of the pass, j < 2 kQuads, for the eight
    // candidates: lanes 0 to 7 the first's dot products, 8 to 15 the
    // second's; zeros for the candidates past kCount.
    void unitPairs(__m512i pairs[2 * kQuads]) const {
        for (int q = 0; q < kQuads; ++q) {
            // Lane 4i + m: unit 4q + i with candidate 4h + m.
            __m512i half[2] = {_mm512_setzero_si512(), _mm512_setzero_si512()};
            for (int h = 0; 4 * h < kCount; ++h)
                half[h] = laneTotals(acc[4 * h][q], acc[4 * h + 1][q], acc[4 * h + 2][q], acc[4 * h + 3][q]);
            const __m512i low = _mm512_shuffle_i32x4(half[0], half[1], _MM_SHUFFLE(1, 0, 1, 0));
            const __m512i high = _mm512_shuffle_i32x4(half[0], half[1], _MM_SHUFFLE(3, 2, 3, 2));
            pairs[2 * q] = _mm512_shuffle_i32x4(low, low, _MM_SHUFFLE(3, 1, 2, 0));
            pairs[2 * q + 1] = _mm512_shuffle_i32x4(high, high, _MM_SHUFFLE(3, 1, 2, 0));
        }
    }
};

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

// a plus the outputs of units u (low lanes) and v (high lanes), in that order.
inline __m256 addPair(__m256 a, __m512 outputs) {
    return _mm256_add_ps(_mm256_add_ps(a, lowLanes(outputs)), highLanes(outputs));
}

// a plus the outputs of the count units from u on (at most 2 kPairs), in
// unit order, from their dot products in unit pairs.
template <int kPairs>
__m256 addUnitPairs(__m256 a, const __m512i pairs[kPairs], const NetStage& stage, const UnitLanes& lanes, int32_t u,
                    int count) {
    if (count == 2 * kPairs) {
        __m512 outputs[kPairs];
        lanes.outputs<kPairs>(pairs, stage, u, outputs);
        for (int j = 0; j < kPairs; ++j) a = addPair(a, outputs[j]);
        return a;
    }
    for (int j = 0; 2 * j < count; ++j) {
        const int32_t first = u + 2 * j;
        if (2 * j + 1 == count) return _mm256_add_ps(a, lowLanes(lanes.output(pairs[j], stage, first, first)));
        a = addPair(a, lanes.output(pairs[j], stage, first, first + 1));
    }
    return a;
}

// One pass: the units of kQuads groups from unit u on, added to a.
template <int kCount, int kQuads>
__m256 quadPass(const RawPatches& raw, const NetStage& stage, const UnitLanes& lanes, int32_t u, __m256 a) {
    QuadDots<kCount, kQuads> dots;
    dots.blocks(raw, stage.quadWeights + int64_t(u / kQuadUnits) * kQuadBlocks * 64);
    __m512i pairs[2 * kQuads];
    dots.unitPairs(pairs);
    const int32_t left = stage.nhidden - u;
    return addUnitPairs<2 * kQuads>(a, pairs, stage, lanes, u, left < kQuads * kQuadUnits ? left : kQuads * kQuadUnits);
}

template <int kCount>
void quadSums(const RawPatches& raw, const NetStage& stage, const float* means, const float* twiceInvDevs,
              float* sums) {
    const UnitLanes lanes{twice(_mm256_loadu_ps(means)), twice(_mm256_loadu_ps(twiceInvDevs)),
                          _mm512_set1_ps(stage.dequantScale)};
    __m256 a = _mm256_loadu_ps(sums);
    int32_t u = 0;
    for (; stage.nhidden - u > kQuadUnits; u += 2 * kQuadUnits) a = quadPass<kCount, 2>(raw, stage, lanes, u, a);
    if (u < stage.nhidden) a = quadPass<kCount, 1>(raw, stage, lanes, u, a);
    _mm256_storeu_ps(sums, a);
}

// Stages of eight units, as the model's first two are, take a batch's full
// blocks in a pipeline: each block's unit arithmetic (four unit pairs, the
// steps of UnitLanes and kernelExps16, one lane for one lane) is taken step
// by step between the 23 steps of the next block's dot products.  Taken
// after them, as quadSums does, its chains of dependent steps would leave
// the dot-product units idle for their whole length: the processor cannot
// hold enough of the following dot products in flight to cover them.
constexpr int kPipelinedUnits = 2 * kQuadUnits;

struct PipelinedArithmetic {
    __m512i dots[kQuadUnits]; // unit pairs 0-1, 2-3, 4-5, 6-7, as unitPairs gives them
    __m512 x[kQuadUnits], n[kQuadUnits], r[kQuadUnits], p[kQuadUnits];
    __mmask16 nan[kQuadUnits], low[kQuadUnits];
    __m512 mean, twiceInvDev; // the block's eight candidates', twice
    __m256 sums;
    float* out;

    // Step kStep of kSteps: UnitLanes::exponents, kernelExps16, the output
    // weights and the sums in unit order, as quadSums takes them.
    static constexpr int kSteps = 18;
    template <int kStep>
    void step(const NetStage& stage) {
        if constexpr (kStep == 0) {
            for (int c = 0; c < kQuadUnits; ++c)
                x[c] = _mm512_sub_ps(
                    _mm512_mul_ps(_mm512_cvtepi32_ps(dots[c]), _mm512_set1_ps(stage.dequantScale)),
                    _mm512_mul_ps(pairOf(stage.weightSum[2 * c], stage.weightSum[2 * c + 1]), mean));
        } else if constexpr (kStep == 1) {
            for (int c = 0; c < kQuadUnits; ++c)
                x[c] = _mm512_sub_ps(
                    pairOf(stage.weightSquareSum[2 * c] + 361.0f, stage.weightSquareSum[2 * c + 1] + 361.0f),
                    _mm512_mul_ps(x[c], twiceInvDev));
        } else if constexpr (kStep == 2) {
            for (int c = 0; c < kQuadUnits; ++c) x[c] = kernelArgument16(x[c]);
        } else if constexpr (kStep == 3) {
            for (int c = 0; c < kQuadUnits; ++c) {
                nan[c] = _mm512_cmp_ps_mask(x[c], x[c], _CMP_UNORD_Q);
                low[c] = _mm512_cmp_ps_mask(x[c], _mm512_set1_ps(kExpLow), _CMP_LT_OQ);
                r[c] = _mm512_min_ps(x[c], _mm512_set1_ps(kExpHigh)); // clamped, until step 4
                n[c] = _mm512_roundscale_ps(
                    _mm512_add_ps(_mm512_mul_ps(r[c], _mm512_set1_ps(kExpLog2e)), _mm512_set1_ps(0.5f)),
                    _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
            }
        } else if constexpr (kStep == 4) {
            for (int c = 0; c < kQuadUnits; ++c)
                r[c] = _mm512_sub_ps(r[c], _mm512_mul_ps(n[c], _mm512_set1_ps(kExpLn2High)));
        } else if constexpr (kStep == 5) {
            for (int c = 0; c < kQuadUnits; ++c) {
                r[c] = _mm512_sub_ps(r[c], _mm512_mul_ps(n[c], _mm512_set1_ps(kExpLn2Low)));
                p[c] = _mm512_set1_ps(kExpPolynomial[0]);
            }
        } else if constexpr (kStep <= 10) {
            for (int c = 0; c < kQuadUnits; ++c)
                p[c] = _mm512_add_ps(_mm512_mul_ps(p[c], r[c]), _mm512_set1_ps(kExpPolynomial[kStep - 5]));
        } else if constexpr (kStep == 11) {
            for (int c = 0; c < kQuadUnits; ++c) {
                const __m512 er = _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(p[c], _mm512_mul_ps(r[c], r[c])), r[c]),
                                                _mm512_set1_ps(1.0f));
                const __m512i bits =
                    _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n[c]), _mm512_set1_epi32(127)), 23);
                const __m512 e = _mm512_maskz_mul_ps(__mmask16(~low[c]), er, _mm512_castsi512_ps(bits));
                x[c] = _mm512_mask_blend_ps(nan[c], e, x[c]);
            }
        } else if constexpr (kStep == 12) {
            for (int c = 0; c < kQuadUnits; ++c)
                x[c] = _mm512_mul_ps(x[c], pairOf(stage.hiddenWeights[2 * c], stage.hiddenWeights[2 * c + 1]));
        } else if constexpr (kStep < 13 + kQuadUnits) {
            sums = addPair(sums, x[kStep - 13]);
        } else {
            _mm256_storeu_ps(out, sums);
        }
    }

    template <int... kStep>
    void allSteps(const NetStage& stage, std::integer_sequence<int, kStep...>) {
        (step<kStep>(stage), ...);
    }
};
static_assert(PipelinedArithmetic::kSteps <= kQuadBlocks, "a step after each block of dot products");

// The dot products' block kBlock, then, if a block is pending, its step
// kBlock of arithmetic.
template <int kBlock>
void dotsAndStep(QuadDots<kDotBlock, 2>& dots, const RawPatches& raw, const int8_t* weights,
                 PipelinedArithmetic& pending, bool waiting, const NetStage& stage) {
    dots.blocks(raw, weights, kBlock, kBlock + 1);
    if constexpr (kBlock < PipelinedArithmetic::kSteps) {
        if (waiting) pending.step<kBlock>(stage);
    }
}

template <int... kBlock>
void dotsAndSteps(QuadDots<kDotBlock, 2>& dots, const RawPatches& raw, const int8_t* weights,
                  PipelinedArithmetic& pending, bool waiting, const NetStage& stage,
                  std::integer_sequence<int, kBlock...>) {
    (dotsAndStep<kBlock>(dots, raw, weights, pending, waiting, stage), ...);
}

// blocks full blocks of kDotBlock candidates of a stage of kPipelinedUnits
// units.
void pipelinedSums(const uint8_t* const* patches, int blocks, const NetStage& stage, const float* means,
                   const float* twiceInvDevs, float* sums) {
    PipelinedArithmetic pending;
    bool waiting = false;
    for (int b = 0; b < blocks; ++b) {
        RawPatches raw;
        for (int k = 0; k < kDotBlock; ++k) raw.patches[k] = patches[kDotBlock * b + k];
        QuadDots<kDotBlock, 2> dots;
        dotsAndSteps(dots, raw, stage.quadWeights, pending, waiting, stage,
                     std::make_integer_sequence<int, kQuadBlocks>{});
        dots.unitPairs(pending.dots);
        pending.mean = twice(_mm256_loadu_ps(means + kDotBlock * b));
        pending.twiceInvDev = twice(_mm256_loadu_ps(twiceInvDevs + kDotBlock * b));
        pending.sums = _mm256_loadu_ps(sums + kDotBlock * b);
        pending.out = sums + kDotBlock * b;
        waiting = true;
    }
    if (waiting) pending.allSteps(stage, std::make_integer_sequence<int, PipelinedArithmetic::kSteps>{});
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

namespace {

// A block of fewer than kDotBlock candidates runs one group of four where
// it can; the missing candidates read as a zero patch, their lanes see
// zeros in the unit arithmetic and are dropped.
void stageBlockSumsAvx512(const uint8_t* const* patches, int patchCount, const NetStage& stage, const float* means,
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
    } else if (patchCount <= kDotBlock / 2) {
        quadSums<kDotBlock / 2>(raw, stage, m, v, a);
    } else {
        quadSums<kDotBlock>(raw, stage, m, v, a);
    }
    for (int k = 0; k < patchCount; ++k) sums[k] = a[k];
}

} // namespace

// A batch's full blocks of an eight-unit stage go through the pipeline,
// the rest a block at a time.
void stageSumsAvx512(const uint8_t* const* patches, int patchCount, const NetStage& stage, const float* means,
                     const float* twiceInvDevs, float* sums) {
    int done = 0;
    if (stage.nhidden == kPipelinedUnits) {
        done = patchCount / kDotBlock * kDotBlock;
        pipelinedSums(patches, done / kDotBlock, stage, means, twiceInvDevs, sums);
    }
    stageSumsByBlocks(stageBlockSumsAvx512, patches + done, patchCount - done, stage, means + done, twiceInvDevs + done,
                      sums + done);
}

} // namespace facescan

#endif
