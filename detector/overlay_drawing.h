// Drawing of the results back into the captured frame.  Positions are grey
// image positions, written through the same reversal as the grey conversion,
// so what is drawn lands where the detector found it on screen.
#pragma once

#include <cstdint>

#include "detector/detector_state.h"

namespace facescan {

// A red one-pixel square outline of half side r around grey pixel (cx, cy).
// Nothing is clipped: the whole box must lie inside the picture.  Does
// nothing when r is negative.
void drawBox(uint8_t* frame, int width, int height, int cx, int cy, int r);

// Copies the patches of the first detections (at most width / 20) as grey
// 19 x 19 squares along the top of the picture, first one at the left of the
// screen.  Draws nothing on a frame less than 19 rows high.
void drawThumbnails(uint8_t* frame, int width, int height, const Candidate* candidates,
                    const Detection* detections, int detectionCount);

} // namespace facescan
