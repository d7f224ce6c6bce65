// Loading of the detector model from a MAT level-4 file into the detector
// state, and the one-time allocation and release of every detector buffer.
#pragma once

#include <string>

#include "detector/detector_state.h"

namespace facescan {

// Reads fb, nfullstages and the stages from fileName, quantises and
// transposes each stage's input weights, and allocates every buffer for
// frames of up to capacityWidth x capacityHeight pixels.  The state must be
// all zero (new, or released).  Problems with the file are written to the
// error stream and loading goes on with what could be read; the result is
// false only when the buffers could not be allocated, in which case the
// state holds nothing and no frame may be processed.
bool loadModel(DetectorState& state, const char* fileName,
               int32_t capacityWidth = kDefaultCapacityWidth,
               int32_t capacityHeight = kDefaultCapacityHeight);

// Frees every buffer and stage array and returns the state to all zero.
void releaseModel(DetectorState& state);

// The model variable name of one field of stage k, e.g. "net03_winput".
std::string stageVariableName(int k, const char* field);


} // namespace facescan
