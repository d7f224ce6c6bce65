// Merging of close detections after the last stage, so that one face is
// drawn as one box.
#pragma once

#include <cstdint>

#include "detector/detector_state.h"

namespace facescan {

// Folds each detection into the first surviving one whose centre lies
// closer (city-block) than a fifth of the larger of their sizes, averaging
// centre and size and keeping the higher confidence, then packs the
// survivors in their order.  removed and
// mergeCount are working arrays of at least detectionCount entries.
void eliminateOverlaps(Detection* detections, int32_t& detectionCount, uint8_t* removed, int32_t* mergeCount);

} // namespace facescan
