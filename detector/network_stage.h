// A network stage: Gaussian-kernel hidden units on the contrast-normalised
// window, a weighted sum and a bias.  The normalisation is folded into the
// candidate's mean and inverse deviation and the unit's stored weight sums,
// so each unit costs one integer dot product of the raw patch.
#pragma once

#include <cstdint>

#include "detector/detector_state.h"

namespace facescan {

// Exact dot product of a raw patch with one unit's quantised weights.
int32_t patchDot(const uint8_t patch[kWindowPixels], const int8_t weights[kWindowPixels]);
int32_t patchDotScalar(const uint8_t patch[kWindowPixels], const int8_t weights[kWindowPixels]);

// Writes stage.wideWeights from the quantised weights: each unit's first
// 352 weights as 16-bit integers, then 7 zeros and its last 9, so that the
// last block of 16 lines up with the 16 pixels that end a patch (whose first
// 7 the block before counted).
void widenUnitWeights(const int8_t* inputWeights, int32_t nhidden, int16_t* wideWeights);

// Writes stage.laneWeights from the quantised weights, in the layout
// laneWeightCount describes.
void interleaveUnitWeights(const int8_t* inputWeights, int32_t nhidden, int8_t* laneWeights);

// Writes stage.quadWeights from the quantised weights, in the layout
// quadWeightCount describes.
void interleaveQuadWeights(const int8_t* inputWeights, int32_t nhidden, int8_t* quadWeights);

// Candidates are scored kDotBlock at a time, so that each unit's weights
// are read once for all of them, and go to the kernels kStageBatch at a
// time, so that a kernel can take one block's unit arithmetic while it
// forms the next block's dot products.
constexpr int kDotBlock = 8;
constexpr int kStageBatch = 4 * kDotBlock;

// A stage-sum kernel for up to kDotBlock patches ...
using StageBlockSums = void (*)(const uint8_t* const* patches, int patchCount, const NetStage& stage,
                                const float* means, const float* twiceInvDevs, float* sums);
// ... run over up to kStageBatch, a block at a time.
inline void stageSumsByBlocks(StageBlockSums blockSums, const uint8_t* const* patches, int patchCount,
                              const NetStage& stage, const float* means, const float* twiceInvDevs, float* sums) {
    for (int k = 0; k < patchCount; k += kDotBlock) {
        const int n = patchCount - k < kDotBlock ? patchCount - k : kDotBlock;
        blockSums(patches + k, n, stage, means + k, twiceInvDevs + k, sums + k);
    }
}

// One unit's output from its exact dot product with a raw patch of mean m
// and inverse deviation twiceInvDev / 2.
float unitOutput(int32_t dot, const NetStage& stage, int32_t u, float m, float twiceInvDev);

// The scalar twin of the stage-sum kernel: for each of patchCount raw
// patches, the outputs of the units added in unit order to sums[k].
void stageSumsScalar(const uint8_t* const* patches, int patchCount, const NetStage& stage, const float* means,
                     const float* twiceInvDevs, float* sums);

// The stage output for one candidate's patch, mean and inverse deviation.
float stageScore(const Candidate& candidate, const NetStage& stage);

// Replaces the score of every live candidate among the first count with the
// stage output; dead candidates (score not > 0) are skipped.  A live
// candidate whose inverse deviation is not finite (a flat patch) scores 0.
void evaluateStage(Candidate* candidates, int32_t count, NetStage stage);

} // namespace facescan
