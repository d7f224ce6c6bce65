// The captured frame to the detector's grey image.
#pragma once

#include <cstdint>

namespace facescan {

// Writes width x height grey bytes: frame pixel i (bytes blue, green, red,
// bottom-up rows) becomes grey pixel n - 1 - i, so the grey image is the
// picture on screen upright and mirrored left to right.  Does nothing when
// width x height is not positive.
// Through the kernel table: every table gives the scalar twin's bytes.
void convertToGrey(const uint8_t* frame, int width, int height, uint8_t* grey);
void convertToGreyScalar(const uint8_t* frame, int width, int height, uint8_t* grey);

} // namespace facescan
