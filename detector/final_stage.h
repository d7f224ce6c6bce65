// The last stage: Gaussian-kernel units on the normalised patch, scaled by
// the candidate's inverse deviation, with the distances formed directly.
#pragma once

#include <cstdint>

#include "detector/detector_state.h"

namespace facescan {

// Squared distance between the scaled patch and one unit's dequantised
// weights: single-precision differences and squares, summed in eight
// interleaved partial sums.
float patchDistance(const uint8_t patch[kWindowPixels], float invDev, const int8_t weights[kWindowPixels],
                    float dequantScale);
float patchDistanceScalar(const uint8_t patch[kWindowPixels], float invDev, const int8_t weights[kWindowPixels],
                          float dequantScale);

// Distances of up to kDistanceBlock patches, each already scaled by its
// inverse deviation (patch[i] * invDev in single precision, padded with zeros
// to kScaledPatchStride), to one unit: the same arithmetic and summation
// order as patchDistance, so the same bits.
constexpr int kDistanceBlock = 4;
constexpr int kScaledPatchStride = 368;
void scalePatch(const uint8_t patch[kWindowPixels], float invDev, float scaled[kScaledPatchStride]);
void patchDistancesScalar(const float* scaledPatches, int patchCount, const int8_t weights[kWindowPixels],
                          float dequantScale, float* distances);

// One unit's output for its squared distance d.
float finalUnitOutput(float d, float hiddenWeight);

// The scalar twin of the last stage's sum kernel: every unit's distances by
// patchDistancesScalar and its outputs added in unit order.
void finalSumsScalar(const float* scaledPatches, int patchCount, const NetStage& stage, float* sums);

// Replaces the score of every live candidate among the first count with the
// final stage output.
void evaluateFinalStage(Candidate* candidates, int32_t count, NetStage stage);

} // namespace facescan
