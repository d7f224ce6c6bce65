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

// Replaces the score of every live candidate among the first count with the
// final stage output.
void evaluateFinalStage(Candidate* candidates, int32_t count, NetStage stage);

} // namespace facescan
