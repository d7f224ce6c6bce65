// Normalisation of the patches before the last stage: a light 3 x 3
// smoothing, removal of the best-fitting brightness plane, and histogram
// equalisation back into bytes.
#pragma once

#include <cstdint>

#include "detector/detector_state.h"

namespace facescan {

// Inverse deviation of values spread uniformly over 0..255, sqrt(12) / 255
// in single precision: how the last stage scales the equalised pixels.
constexpr float kNormalisedInvDev = 0.0135847125f;

// The least-squares plane fit as three 361-entry vectors: c_q = sum p[i] Bq[i]
// gives the plane c0 X + c1 Y + c2 with X = column + 1, Y = row + 1.
struct LightingBasis {
    float b[3][kWindowPixels];
};
extern const LightingBasis lightingBasis;

void smoothPatch(uint8_t patch[kWindowPixels]);
void correctLighting(const uint8_t patch[kWindowPixels], float values[kWindowPixels]);
void equaliseHistogram(const float values[kWindowPixels], uint8_t patch[kWindowPixels]);

// Normalises the patch of every live candidate among the first count in
// place and sets its inverse deviation to kNormalisedInvDev.
void normalisePatches(Candidate* candidates, int32_t count);

} // namespace facescan
