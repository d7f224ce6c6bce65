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

// Dot products of up to kDotBlock patches, widened to 16 bits and padded
// with zeros to kWidePatchStride, with one unit's weights; exact, so every
// kernel gives the same values as patchDot.
constexpr int kDotBlock = 4;
constexpr int kWidePatchStride = 368;
void widenPatch(const uint8_t patch[kWindowPixels], int16_t widened[kWidePatchStride]);
void patchDotsScalar(const int16_t* widenedPatches, int patchCount, const int8_t weights[kWindowPixels],
                     int32_t* dots);

// One unit's output from its exact dot product with a raw patch of mean m
// and inverse deviation twiceInvDev / 2.
float unitOutput(int32_t dot, const NetStage& stage, int32_t u, float m, float twiceInvDev);

// The scalar twin of the stage-sum kernel: every unit's dot products by
// patchDotsScalar and its outputs added in unit order.
void stageSumsScalar(const int16_t* widenedPatches, int patchCount, const NetStage& stage, const float* means,
                     const float* twiceInvDevs, float* sums);

// The stage output for one candidate's patch, mean and inverse deviation.
float stageScore(const Candidate& candidate, const NetStage& stage);

// Replaces the score of every live candidate among the first count with the
// stage output; dead candidates (score not > 0) are skipped.  A live
// candidate whose inverse deviation is not finite (a flat patch) scores 0.
void evaluateStage(Candidate* candidates, int32_t count, NetStage stage);

} // namespace facescan
