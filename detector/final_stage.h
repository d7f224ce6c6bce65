// The last stage: Gaussian-kernel units on the normalised patch, scaled by
// the candidate's inverse deviation, with the distances formed directly.
#pragma once

#include <cstdint>

#include "detector/detector_state.h"

namespace facescan {

// Squared distance between the scaled patch and one unit's dequantised
// weights: single-precision differences, their squares added by fused
// multiply-adds into eight interleaved partial sums (element i into sum
// i mod 8), folded as ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)).
float patchDistance(const uint8_t patch[kWindowPixels], float invDev, const int8_t weights[kWindowPixels],
                    float dequantScale);
float patchDistanceScalar(const uint8_t patch[kWindowPixels], float invDev, const int8_t weights[kWindowPixels],
                          float dequantScale);

// Writes stage.scaledWeights from the quantised weights: each unit's 361
// weights times dequantScale in single precision, as the distance forms
// them, then zeros up to kWideUnitStride.
void scaleUnitWeights(const int8_t* inputWeights, int32_t nhidden, float dequantScale, float* scaledWeights);

// Patches are scored kDistanceBlock at a time, each already scaled by its
// inverse deviation (patch[i] * invDev in single precision, padded with zeros
// to kScaledPatchStride), so that each unit's weights are read once for all
// of them.
constexpr int kDistanceBlock = 8;
constexpr int kScaledPatchStride = kWideUnitStride;
void scalePatch(const uint8_t patch[kWindowPixels], float invDev, float scaled[kScaledPatchStride]);

// a x b + c rounded once to single precision, as a fused multiply-add
// rounds it, for the scalar twins that must give the vector kernels' bits.
// The C library's fmaf is not used: some (mingw-w64's) round its result
// twice, a unit in the last place off.  fusedMultiplyAdd rounds the exact
// product's double sum to single where that cannot go wrong and otherwise
// takes the general method: the double sum rounded to odd (moved to its odd
// neighbour towards the exact sum when inexact), after which rounding to
// single is the correct rounding of the exact value.
float fusedMultiplyAdd(float a, float b, float c);
float fusedMultiplyAddByRoundingToOdd(float a, float b, float c);

// One unit's output for its squared distance d.
float finalUnitOutput(float d, float hiddenWeight);

// The scalar twin of the last stage's sum kernel: for each of patchCount (at
// most kDistanceBlock) scaled patches, the outputs of the units, their
// distances as patchDistance forms them, added in unit order to sums[k].
void finalSumsScalar(const float* scaledPatches, int patchCount, const NetStage& stage, float* sums);

// Replaces the score of every live candidate among the first count with the
// final stage output.
void evaluateFinalStage(Candidate* candidates, int32_t count, NetStage stage);

} // namespace facescan
