// Re-extraction: one fresh 19 x 19 patch per group, sampled at the group's
// centre and size from the half-resolution pyramid.
#pragma once

#include <cstdint>

#include "detector/detector_state.h"

namespace facescan {

// Nearest-neighbour sample of the window of side size centred at (x, y),
// frame pixels, from the coarsest half-resolution image on which the window
// spans at most 38 pixels.  Rows and columns are clamped to that image's
// (frameHeight >> j) x (frameWidth >> j) area.
void samplePatch(float x, float y, float size, uint8_t patch[kWindowPixels], const uint8_t* const halfImages[kHalfCount],
                 int32_t frameWidth, int32_t frameHeight);

// Writes candidate i for group i of the detection list: centre and size in
// frame pixels, the sampled patch with its mean and inverse deviation, score
// 1; the candidate count becomes the group count.
void reextractPatches(const Detection* detections, int32_t detectionCount, Candidate* candidates,
                      int32_t& candidateCount, const uint8_t* const halfImages[kHalfCount], int32_t frameWidth,
                      int32_t frameHeight);

} // namespace facescan
