// The half-resolution pyramid: 8 images, each the 2 x 2 block means of the
// one before.  It feeds the scale pyramid and the patch re-extraction.
#pragma once

#include <cstdint>

#include "detector/detector_state.h"

namespace facescan {

class WorkerPool;

// Makes images 1 to 7 from image 0, which must hold the width x height grey
// frame.  Image k + 1 holds exactly (width >> (k + 1)) x (height >> (k + 1))
// pixels made from whole 2 x 2 blocks of image k; a last odd column or row of
// image k is not used, and nothing outside an image is read or written.
// With workers, image 1 is made in bands of rows side by side.
void buildHalfPyramid(int width, int height, uint8_t* const halfImages[kHalfCount], WorkerPool* workers = nullptr);

} // namespace facescan
